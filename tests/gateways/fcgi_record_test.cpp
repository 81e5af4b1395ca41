// The FastCGI record codec: pairs at the one-byte/four-byte length boundary, streams cut at
// 65535 bytes, the BEGIN_REQUEST record byte for byte, and the reader fed the same bytes in
// every split, which must find the same records, refuse a bad header for good and tell a
// cut record from a whole one.
#include "gateways/fcgi_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The bytes without their last n.
bytes cut(bytes b, size_t n) {
    // The count is limited to the size, so cutting more bytes than there are gives an empty vector
    // and never an iterator before the start.
    b.erase(b.end() - static_cast<std::ptrdiff_t>(std::min(n, b.size())), b.end());
    return b;
}

// Writes just the header. The length is taken on trust and no content is added, so the caller has
// to append exactly that many bytes and then the padding.
bytes header(uint8_t type, uint16_t id, uint16_t length, uint8_t padding) {
    bytes h(KELDON_FCGI_HEADER_SIZE);
    keldon_fcgi_put_header(h.data(), type, id, length, padding);
    return h;
}

// The content's size is narrowed to 16 bits for the header, so content must stay within 65535
// bytes; the longest used here is 300. Padding is filled with 0xEE, so padding mistaken for
// content would show up in the reader's events.
bytes record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0) {
    bytes r = header(type, id, static_cast<uint16_t>(content.size()), padding);
    r.insert(r.end(), content.begin(), content.end());
    r.insert(r.end(), padding, 0xEE);
    return r;
}

bytes join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Each pair is written and read back, so the size, the encoder and the decoder have to agree. Name
// and value choose their length form independently: a 3-byte name with a 200-byte value takes 1 +
// 4 length bytes and 203 of text, 208 in all.
TEST(FcgiRecord, PairLengthsTakeOneByteBelow128AndFourAbove) {
    struct Case {
        const char* name;
        uint64_t name_length, value_length;
        uint64_t size;
        // In the four-byte form the top bit of the first byte is the mark and the other 31 bits
        // are the length. 70000 is 0x00011170, which gives 0x80, 0x01, 0x11, 0x70.
        bytes prefix;  // the length fields
    };
    const Case cases[] = {
        {"both empty", 0, 0, 2, {0, 0}},
        {"127 still one byte", 127, 1, 1 + 1 + 128, {127, 1}},
        {"128 takes four", 128, 0, 4 + 1 + 128, {0x80, 0, 0, 128, 0}},
        {"a 200-byte value, most significant byte first", 3, 200, 1 + 4 + 203, {3, 0x80, 0, 0, 200}},
        {"a 70000-byte name", 70000, 2, 4 + 1 + 70002, {0x80, 0x01, 0x11, 0x70, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT, because the buffer below is allocated from this size and a smaller one would
        // let the encoder write past its end.
        ASSERT_EQ(keldon_fcgi_pair_size(c.name_length, c.value_length), c.size);
        std::string name(c.name_length, 'n');
        std::string value(c.value_length, 'v');
        bytes out(c.size);
        ASSERT_EQ(keldon_fcgi_put_pair(out.data(), name.data(), name.size(), value.data(), value.size()),
                  c.size);
        // Both length fields stand together ahead of the texts, so comparing the prefix covers
        // them; the texts are checked by reading the pair back.
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
        size_t used = 0;
        const uint8_t* n = nullptr;
        const uint8_t* v = nullptr;
        uint32_t nl = 0;
        uint32_t vl = 0;
        ASSERT_EQ(keldon_fcgi_next_pair(out.data(), out.size(), &used, &n, &nl, &v, &vl), 1);
        EXPECT_EQ(used, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(n), nl), name);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), vl), value);
    }
    // One more than the largest length would need the marker bit. The 0 is unambiguous as a
    // refusal, since even a pair of empty strings takes 2 bytes.
    EXPECT_EQ(keldon_fcgi_pair_size(KELDON_FCGI_MAX_PAIR_LENGTH + 1, 0), 0u) << "31 bits at most";
}

TEST(FcgiRecord, PairsThatRunPastTheirBytesAreNotRead) {
    // Two one-byte lengths, the 3-byte name and the 4-byte value: 9 bytes, of which the "texts
    // cut" case below keeps 8.
    bytes whole(2 + 3 + 4);
    keldon_fcgi_put_pair(whole.data(), "abc", 3, "defg", 4);
    struct Case {
        const char* name;
        bytes data;
    };
    // Each case stops at a different stage: before the first length, before the second, inside a
    // four-byte length, inside the value. The last one declares a value of 0xffffff bytes after a
    // complete one-byte name, so the length itself must be held against what is left.
    const Case cases[] = {
        {"nothing", {}},
        {"a name length alone", {3}},
        {"a four-byte length cut", {0x80, 0}},
        {"texts cut", cut(whole, 1)},
        {"a value length beyond the bytes", {1, 0x80, 0xff, 0xff, 0xff, 'x'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no call would produce from this data, so an unchanged 99 shows that a refused
        // pair does not move the position.
        size_t used = 99;
        const uint8_t* n = nullptr;
        const uint8_t* v = nullptr;
        uint32_t nl = 0;
        uint32_t vl = 0;
        EXPECT_EQ(keldon_fcgi_next_pair(c.data.data(), c.data.size(), &used, &n, &nl, &v, &vl), 0);
        EXPECT_EQ(used, 99u) << "nothing taken";
    }
}

TEST(FcgiRecord, BeginRequestIsSixteenBytes) {
    uint8_t out[16];
    keldon_fcgi_put_begin_request(out, 0x1234, KELDON_FCGI_RESPONDER, 0);
    // The first eight bytes are the header: version 1, type 1, the id with its high byte first, a
    // content length of 8, no padding. The body is the role in two bytes, the flags, and five
    // reserved zeros.
    const bytes expected = {1, 1, 0x12, 0x34, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes(out, out + 16), expected);
}

// A stream of 70000 content bytes goes as 65535 and 4465 and the empty record; a pair may
// lie across two records, as the protocol allows.
TEST(FcgiRecord, StreamsAreCutAtTheLargestRecord) {
    struct Case {
        const char* name;
        uint64_t content;
        int with_end;
        std::vector<uint16_t> lengths;
    };
    // The end of a stream is an empty record, so content of exactly 65535 bytes gives one full
    // record and the end, with no further piece between them. Empty content without an end gives
    // no bytes at all.
    const Case cases[] = {
        {"empty, ended", 0, 1, {0}},
        {"empty, not ended", 0, 0, {}},
        {"one full record", 65535, 1, {65535, 0}},
        {"70000 bytes", 70000, 1, {65535, 4465, 0}},
        {"a STDIN piece", 1808, 0, {1808}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.content, 'x');
        for (uint64_t i = 0; i < c.content; ++i) {
            // The letters repeat every 26 bytes and 65535 is no multiple of 26, so a piece that is
            // dropped, repeated or taken from the wrong offset changes the text joined up below.
            content[i] = static_cast<char>('a' + i % 26);
        }
        // The size function and the writer must give the same total, since the writer gets no
        // buffer size to stop at.
        bytes out(keldon_fcgi_stream_size(c.content, c.with_end));
        ASSERT_EQ(keldon_fcgi_put_stream(out.data(), KELDON_FCGI_PARAMS, 7, content.data(), content.size(),
                                         c.with_end),
                  out.size());
        std::vector<uint16_t> lengths;
        std::string carried;
        for (size_t at = 0; at < out.size();) {
            // The whole header has to lie within the output before its fields are read.
            ASSERT_LE(at + KELDON_FCGI_HEADER_SIZE, out.size());
            EXPECT_EQ(out[at], 1);
            EXPECT_EQ(out[at + 1], KELDON_FCGI_PARAMS);
            EXPECT_EQ(out[at + 2] << 8 | out[at + 3], 7);
            EXPECT_EQ(out[at + 6], 0) << "no padding";
            uint16_t n = static_cast<uint16_t>(out[at + 4] << 8 | out[at + 5]);
            lengths.push_back(n);
            carried.append(reinterpret_cast<const char*>(out.data() + at + 8), n);
            // The step counts only header and content. It lands on the next header because the
            // padding was found to be 0.
            at += 8 + n;
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(carried, content);
    }
}

// The records as the reader reports them, content joined per record.
struct seen {
    // One string for a record's header and one for its end with the content, in the order the
    // reader gave them.
    std::vector<std::string> events;
    // The reader's error code, or 0 when nothing was refused.
    int32_t bad = 0;
};

// Feeds the data to a single reader in pieces and writes down what it reports. The cuts are
// offsets into the data in ascending order; the data's end is added as the last one, so an empty
// list means one piece.
seen read_all(const bytes& data, uint16_t id, const std::vector<size_t>& cuts) {
    keldon_fcgi_reader reader;
    keldon_fcgi_reader_init(&reader, id);
    seen out;
    // Lives outside the loop over the pieces, since one record's content may arrive in several of
    // them.
    std::string content;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (size_t end : ends) {
        const uint8_t* p = data.data() + start;
        size_t n = end - start;
        start = end;
        // Running out of bytes is not enough to stop. An empty record is complete once its header
        // is taken, yet its end is still to be reported, and that takes a call with n at 0.
        // Between records with nothing left, the piece is done.
        while (n > 0 || !keldon_fcgi_reader_at_boundary(&reader)) {
            size_t used = 0;
            keldon_fcgi_event ev{};
            int32_t kind = keldon_fcgi_read(&reader, p, n, &used, &ev);
            p += used;
            n -= used;
            // The next piece begins at its own offset, so the reader must have taken all of this
            // one and kept any partial header itself; bytes it left here would never be offered
            // again.
            if (kind == KELDON_FCGI_NEED_MORE) {
                break;
            }
            // Returns at once, so a refused stream never gets the "cut" event, even if it stopped
            // inside a record.
            if (kind == KELDON_FCGI_BAD) {
                out.bad = ev.error;
                return out;
            }
            if (kind == KELDON_FCGI_RECORD) {
                out.events.push_back("record " + std::to_string(ev.type) + " id " + std::to_string(ev.id) +
                                     " length " + std::to_string(ev.length) + " padding " +
                                     std::to_string(ev.padding));
            } else if (kind == KELDON_FCGI_CONTENT) {
                // How often this event comes depends on the split, so the bytes are gathered and
                // not listed; otherwise the same record would give different events.
                content.append(reinterpret_cast<const char*>(ev.data), ev.length);
            } else if (kind == KELDON_FCGI_END) {
                out.events.push_back("end " + std::to_string(ev.type) + " [" + content + "]");
                content.clear();
            }
        }
    }
    // Tells a stream that stops between records from one that stops inside a header, content or
    // padding.
    if (!keldon_fcgi_reader_at_boundary(&reader)) {
        out.events.push_back("cut");
    }
    return out;
}

// The data mixes the shapes that could upset the reader: an empty record, one with id 0 although
// the reader serves id 3, the largest padding a single byte can state, and content of zero bytes.
// They add up to 31 + 8 + 16 + 563 + 16 = 634 bytes.
TEST(FcgiRecord, ReaderFindsTheSameRecordsInEverySplit) {
    const bytes data =
        join({record(KELDON_FCGI_STDOUT, 3, "Status: 200\r\n\r\nhello", 3), record(KELDON_FCGI_STDERR, 3, ""),
              record(KELDON_FCGI_GET_VALUES_RESULT, 0, "xy", 6),
              record(KELDON_FCGI_STDOUT, 3, std::string(300, 'b'), 255),
              record(KELDON_FCGI_END_REQUEST, 3, std::string(8, '\0'))});
    const seen whole = read_all(data, 3, {});
    const std::vector<std::string> expected = {
        "record 6 id 3 length 20 padding 3",    "end 6 [Status: 200\r\n\r\nhello]",
        "record 7 id 3 length 0 padding 0",     "end 7 []",
        "record 10 id 0 length 2 padding 6",    "end 10 [xy]",
        "record 6 id 3 length 300 padding 255", "end 6 [" + std::string(300, 'b') + "]",
        "record 3 id 3 length 8 padding 0",     "end 3 [" + std::string(8, '\0') + "]",
    };
    EXPECT_EQ(whole.events, expected);
    EXPECT_EQ(whole.bad, 0);
    // Runs from 1 to 633, so each place inside a header, content or padding, and each border
    // between them, is a cut once and both pieces always hold something.
    for (size_t cut = 1; cut < data.size(); ++cut) {
        SCOPED_TRACE("one cut at " + std::to_string(cut));
        EXPECT_EQ(read_all(data, 3, {cut}).events, expected);
    }
    // Cuts at every offset make pieces of one byte, so each header is put together over eight
    // calls.
    std::vector<size_t> every;
    for (size_t i = 1; i < data.size(); ++i) {
        every.push_back(i);
    }
    EXPECT_EQ(read_all(data, 3, every).events, expected) << "a byte at a time";
}

TEST(FcgiRecord, ReaderRefusesBadHeadersForGoodAndTellsCutRecords) {
    bytes bad_version = record(KELDON_FCGI_STDOUT, 1, "x");
    bad_version[0] = 2;
    struct Case {
        const char* name;
        bytes data;
        int32_t bad;
        std::vector<std::string> events;
    };
    // The first two cases place a refused record beside a good one: what follows it is not
    // reported, what came before it is. In the cut cases the header's event has already been given
    // but no end follows, even with all the content there and just one byte of padding missing.
    const Case cases[] = {
        {"version 2",
         join({bad_version, record(KELDON_FCGI_END_REQUEST, 1, "")}),
         KELDON_FCGI_BAD_VERSION,
         {}},
        {"another request's id",
         join({record(KELDON_FCGI_STDOUT, 1, "ok"), record(KELDON_FCGI_STDOUT, 2, "no")}),
         KELDON_FCGI_BAD_ID,
         {"record 6 id 1 length 2 padding 0", "end 6 [ok]"}},
        {"a header cut short", bytes(5, 1), 0, {"cut"}},
        {"content cut short",
         cut(record(KELDON_FCGI_STDOUT, 1, "abcdef"), 2),
         0,
         {"record 6 id 1 length 6 padding 0", "cut"}},
        {"padding cut short",
         cut(record(KELDON_FCGI_STDOUT, 1, "ab", 4), 1),
         0,
         {"record 6 id 1 length 2 padding 4", "cut"}},
        {"a type of no meaning is read past",
         join({record(42, 1, "?"), record(KELDON_FCGI_END_REQUEST, 1, "")}),
         0,
         {"record 42 id 1 length 1 padding 0", "end 42 [?]", "record 3 id 1 length 0 padding 0", "end 3 []"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen s = read_all(c.data, 1, {});
        EXPECT_EQ(s.bad, c.bad);
        EXPECT_EQ(s.events, c.events);
    }
    // Once refused, nothing more is taken.
    keldon_fcgi_reader reader;
    // Id 0 makes a reader for management records, so the record with id 5 below is refused at its
    // header.
    keldon_fcgi_reader_init(&reader, 0);
    bytes other = record(KELDON_FCGI_STDOUT, 5, "x");
    size_t used = 0;
    keldon_fcgi_event ev{};
    ASSERT_EQ(keldon_fcgi_read(&reader, other.data(), other.size(), &used, &ev), KELDON_FCGI_BAD)
        << "a management reader takes id 0 only";
    bytes fine = record(KELDON_FCGI_GET_VALUES_RESULT, 0, "");
    // This record would be valid for a fresh reader with id 0. The refusal therefore comes from
    // the state the earlier error left behind, and none of its bytes are taken.
    EXPECT_EQ(keldon_fcgi_read(&reader, fine.data(), fine.size(), &used, &ev), KELDON_FCGI_BAD);
    EXPECT_EQ(used, 0u);
}

}  // namespace
