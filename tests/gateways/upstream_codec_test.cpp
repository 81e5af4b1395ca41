// The upstream wire codecs fed in every split: whatever the pieces, a head parses to the
// same status and fields and ends at the same byte, a chunked body decodes to the same
// payload and ends at the same byte, and a malformed one fails at the same place.
#include "gateways/upstream_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

namespace {

// Errors are kept in the thread's context.
class CodecTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keldon_thread_context_ensure()); }
};
using UpstreamHead = CodecTest;
using UpstreamChunks = CodecTest;

// What a run of the head parser saw.
struct head_outcome {
    // Starts as MORE because the feeding loop runs for as long as that is the result.
    int result = KELDON_CODEC_MORE;
    size_t used = 0;  // bytes of the input taken by the head
    uint32_t status = 0, major = 0, minor = 0;
    std::string fields;  // "name: value\n" per field, in order
    // Compares each member, so two runs are equal only if status, version, field order and end
    // position all agree. same_in_every_split() depends on this operator.
    bool operator==(const head_outcome&) const = default;
};

head_outcome parse_head(const std::string& in, const std::vector<size_t>& cuts) {
    keldon_upstream_head h;
    head_outcome o;
    EXPECT_EQ(keldon_upstream_head_init(&h, nullptr), 1);
    size_t at = 0;
    // Ends at the first result other than MORE, so pieces behind a complete or malformed head are
    // not fed.
    for (size_t i = 0; i <= cuts.size() && o.result == KELDON_CODEC_MORE; ++i) {
        size_t end = i < cuts.size() ? cuts[i] : in.size();
        uint32_t used = 0;
        o.result = keldon_upstream_head_feed(&h, in.data() + at, static_cast<uint32_t>(end - at), &used);
        // The error is read straight after the failing call, before anything else in this thread
        // can set another.
        if (o.result == KELDON_CODEC_BAD) {
            EXPECT_EQ(keldon_error_get(), KELDON_ERR_SESSION);
        }
        // The parser counts from the start of its piece, so the offset of the piece is added. In
        // the first case of the table the head takes 48 of 53 bytes: with a cut at 40 the second
        // piece reports 8, and 40 + 8 is again 48.
        o.used = at + used;
        // Moves on by the whole piece, whatever used said. This relies on a parser that answers
        // MORE having taken all it was given; bytes it left would not be offered again and the
        // outcomes would differ between splits.
        at = end;
    }
    // Status and fields are copied only from a complete head and before it is freed. For the other
    // results they stay 0 and empty, which is what the table lists.
    if (o.result == KELDON_CODEC_DONE) {
        o.status = h.status;
        o.major = h.major;
        o.minor = h.minor;
        for (uint32_t i = 0; i < keldon_strmap_count(h.fields); ++i) {
            auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(h.fields->entries, i));
            o.fields += std::string(keldon_string_cstr(e->name)) + ": " + keldon_string_cstr(e->value) + "\n";
        }
    }
    if (o.result != KELDON_CODEC_DONE) {
        o.used = 0;  // where a failed parse stopped is not part of its contract
    }
    keldon_upstream_head_free(&h);
    return o;
}

// The input whole, in two pieces at every point, and one byte at a time: all the same.
template <class Parse>
auto same_in_every_split(const std::string& in, Parse parse) {
    // The run on the uncut input is the reference for the others. The braces make a vector of
    // offsets: {} has none, and {cut} below holds that single offset, not cut elements.
    auto whole = parse(in, {});
    // Goes from 0 up to and including the length, so an empty first piece and an empty last piece
    // are both tried. The number of runs grows with the length of the input, which makes long
    // inputs the costly ones.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_TRUE(parse(in, {cut}) == whole);
    }
    // Cuts at 1 up to length - 1 give pieces of exactly one byte, so the parser has to keep its
    // whole state between calls.
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < in.size(); ++i) {
        bytewise.push_back(i);
    }
    EXPECT_TRUE(parse(in, bytewise) == whole) << "one byte at a time";
    // Handed back so that the caller compares with the expected values once; equality with the
    // split runs has been checked by then.
    return whole;
}

TEST_F(UpstreamHead, ParsesAndStopsAtTheBodyInEverySplit) {
    struct Case {
        const char* name;
        std::string in;
        int result;
        uint32_t status;
        std::string fields;
        size_t body = 0;  // bytes after the head
    };
    // The status line, fields up to the cap with the empty line, and what they parse to.
    std::string many_fields = "HTTP/1.1 200 OK\r\n";
    std::string many_parsed;
    // Adds MAX - 2 fields, which together with the status line and the empty line make exactly MAX
    // lines. Were the cap 10, the fields would be X-1 to X-8, and 1 + 8 + 1 is 10. One more field
    // is then the first input that must be refused.
    for (uint32_t i = 1; i < KELDON_UPSTREAM_HEADERS_MAX - 1; ++i) {
        many_fields += "X-" + std::to_string(i) + ": v\r\n";
        many_parsed += "X-" + std::to_string(i) + ": v\n";
    }
    // Rows that end in BAD or MORE are checked for their result alone. The row with a NUL gives
    // its length explicitly, because a string built from the bare literal would stop at that byte.
    // Empty lines before the status line are passed over, but the last row shows that their number
    // is bounded too.
    const Case cases[] = {
        {"status, fields and a body behind", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b c\r\n\r\nhello",
         KELDON_CODEC_DONE, 200, "Content-Length: 5\nX-A: b c\n", 5},
        {"bare LF line ends", "HTTP/1.0 302 Found\nLocation: /x\n\n", KELDON_CODEC_DONE, 302,
         "Location: /x\n"},
        {"empty lines before the status line", "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", KELDON_CODEC_DONE,
         204, ""},
        {"no reason phrase", "HTTP/1.1 404\r\n\r\n", KELDON_CODEC_DONE, 404, ""},
        {"blanks around values dropped, empty value skipped",
         "HTTP/1.1 200 OK\r\nA:   x  \t\r\nB:\r\nC: \r\nD:y\r\n\r\n", KELDON_CODEC_DONE, 200, "A: x\nD: y\n"},
        {"repeated fields kept in order", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
         KELDON_CODEC_DONE, 200, "Set-Cookie: a=1\nSet-Cookie: b=2\n"},
        {"fields up to the cap", many_fields + "\r\n", KELDON_CODEC_DONE, 200, many_parsed},
        {"one field past the cap", many_fields + "X-Last: v\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"incomplete head", "HTTP/1.1 200 OK\r\nX: y\r\n", KELDON_CODEC_MORE, 0, ""},
        {"not HTTP", "ICY 200 OK\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"version without minor", "HTTP/1 200 OK\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"status glued to text", "HTTP/1.1 200OK\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"field without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"folded field line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"control byte in a value", "HTTP/1.1 200 OK\r\nA: b\x01c\r\n\r\n", KELDON_CODEC_BAD, 0, ""},
        {"NUL in a field", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 28), KELDON_CODEC_BAD, 0, ""},
        {"line over the cap",
         "HTTP/1.1 200 OK\r\nX: " + std::string(KELDON_UPSTREAM_LINE_MAX, 'a') + "\r\n\r\n", KELDON_CODEC_BAD,
         0, ""},
        {"endless empty lines",
         std::string(KELDON_UPSTREAM_HEADERS_MAX + 1, '\n') + "HTTP/1.1 200 OK\r\n\r\n", KELDON_CODEC_BAD, 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        head_outcome o = same_in_every_split(c.in, parse_head);
        EXPECT_EQ(o.result, c.result);
        if (c.result == KELDON_CODEC_DONE) {
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.fields, c.fields);
            // The body bytes must be left untaken: they belong to whoever reads the body next, so
            // the head may not count them as its own.
            EXPECT_EQ(o.used, c.in.size() - c.body);
        }
    }
}

TEST_F(UpstreamHead, CompleteOrMalformedHeadTakesNothingMore) {
    keldon_upstream_head h;
    ASSERT_EQ(keldon_upstream_head_init(&h, nullptr), 1);
    uint32_t used = 99;
    const std::string head = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_EQ(keldon_upstream_head_feed(&h, head.data(), static_cast<uint32_t>(head.size()), &used),
              KELDON_CODEC_DONE);
    // A finished parser answers DONE again and takes none of the 17 bytes. used still holds the
    // count from the first feed before this call, so the 0 expected next shows that the call wrote
    // it.
    EXPECT_EQ(keldon_upstream_head_feed(&h, "HTTP/1.1 200 OK\r\n", 17, &used), KELDON_CODEC_DONE);
    EXPECT_EQ(used, 0u);
    // The next head on the connection, after an interim one.
    keldon_upstream_head_reset(&h);
    const std::string next = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
    ASSERT_EQ(keldon_upstream_head_feed(&h, next.data(), static_cast<uint32_t>(next.size()), &used),
              KELDON_CODEC_DONE);
    // After the reset only the second head counts: its status replaces the interim 100 and its one
    // field is the only one in the map.
    EXPECT_EQ(h.status, 200u);
    EXPECT_EQ(keldon_strmap_count(h.fields), 1u);
    keldon_upstream_head_reset(&h);
    ASSERT_EQ(keldon_upstream_head_feed(&h, "garbage\n", 8, &used), KELDON_CODEC_BAD);
    // The failure sticks. Even a well-formed head gets BAD, so a caller cannot pick up again in
    // the middle of a broken stream by feeding on.
    EXPECT_EQ(keldon_upstream_head_feed(&h, next.data(), static_cast<uint32_t>(next.size()), &used),
              KELDON_CODEC_BAD);
    keldon_upstream_head_free(&h);
}

TEST_F(UpstreamHead, FramingOfTheBody) {
    // no_body is 1 for the answer to a HEAD request, which has no body whatever its fields say.
    // For a refused row kind and length are not compared, so their zeros mean nothing.
    struct Case {
        const char* name;
        std::string head;
        int no_body;
        uint32_t refusal;  // 0: accepted
        uint32_t kind;
        uint64_t length;
    };
    // 23 digits are more than a 64-bit number can hold, whose largest value has 20.
    const std::string nines(23, '9');
    // The refusal depends on the fault: 503 when the framing contradicts itself, 504 when a length
    // or coding cannot be understood, and 413 when the length is a number but too large. The edge
    // is exact, as 18446744073709551615 is accepted and one more is refused. HTTP/1.0 ignores a
    // length on its own, yet both framings together are refused there as well.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", 0, 0, KELDON_BODY_LENGTH, 12},
        {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 0, 0, KELDON_BODY_LENGTH, 0},
        {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n", 0, 0,
         KELDON_BODY_LENGTH, 7},
        {"chunked in any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n", 0, 0,
         KELDON_BODY_CHUNKED, 0},
        {"neither: until the close", "HTTP/1.1 200 OK\r\n", 0, 0, KELDON_BODY_CLOSE, 0},
        {"HTTP/1.0 ignores its length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", 0, 0, KELDON_BODY_CLOSE,
         0},
        {"HEAD has none", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", 1, 0, KELDON_BODY_NONE, 0},
        {"204 has none", "HTTP/1.1 204 No Content\r\n", 0, 0, KELDON_BODY_NONE, 0},
        {"304 has none", "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n", 0, 0, KELDON_BODY_NONE, 0},
        {"interim has none", "HTTP/1.1 103 Early Hints\r\n", 0, 0, KELDON_BODY_NONE, 0},
        {"both framings", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 0, 503, 0,
         0},
        {"both framings on HTTP/1.0",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", 0, 503, 0, 0},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n", 0, 503, 0, 0},
        {"length not decimal", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n", 0, 504, 0, 0},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +12\r\n", 0, 504, 0, 0},
        {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n", 0, 504, 0, 0},
        {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: " + nines + "\r\n", 0, 413, 0, 0},
        {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n", 0, 0,
         KELDON_BODY_LENGTH, UINT64_MAX},
        {"one past the largest", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n", 0, 413, 0, 0},
        {"coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n", 0, 504, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_upstream_head h;
        ASSERT_EQ(keldon_upstream_head_init(&h, nullptr), 1);
        // The table leaves out the empty line that ends a head, and without it the feed would
        // answer MORE and the framing could not be asked for.
        std::string in = c.head + "\r\n";
        uint32_t used = 0;
        ASSERT_EQ(keldon_upstream_head_feed(&h, in.data(), static_cast<uint32_t>(in.size()), &used),
                  KELDON_CODEC_DONE);
        keldon_body_framing f{};
        EXPECT_EQ(keldon_upstream_body_framing(&h, c.no_body, &f), c.refusal);
        if (c.refusal == 0) {
            EXPECT_EQ(f.kind, c.kind);
            EXPECT_EQ(f.length, c.length);
            // No accepted row has two different fields, so the bound catches a repeat that was
            // left in: Content-Length: 7 sent twice must end as a single entry.
            EXPECT_LE(keldon_strmap_count(h.fields), 1u) << "repeated length kept once";
        }
        keldon_upstream_head_free(&h);
    }
}

// What a run of the chunk decoder saw.
struct chunk_outcome {
    int result = KELDON_CODEC_MORE;
    std::string body;
    size_t used = 0;  // bytes up to the body's end
    bool operator==(const chunk_outcome&) const = default;
};

// Decodes in with the same cuts as parse_head(). One piece can yield several runs of data, so an
// inner loop keeps calling the decoder on what is left of the piece. The runs are joined, which
// makes the body comparable however it was divided.
chunk_outcome decode(const std::string& in, const std::vector<size_t>& cuts) {
    keldon_chunk_decoder d;
    keldon_chunk_decoder_init(&d);
    chunk_outcome o;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size() && o.result == KELDON_CODEC_MORE; ++i) {
        size_t end = i < cuts.size() ? cuts[i] : in.size();
        // The second condition matters for the last piece only. It lets the decoder be called once
        // with no bytes left, for instance after data that reached exactly to the end of the
        // input. A call without input must not answer DATA, or the loop would not end.
        while (at < end || (at == end && i == cuts.size())) {
            uint32_t used = 0;
            const char* data = nullptr;
            uint32_t length = 0;
            int r = keldon_chunk_decode(&d, in.data() + at, static_cast<uint32_t>(end - at), &used, &data,
                                        &length);
            at += used;
            // The run is copied before the next call, as data and length are overwritten by it.
            // The bytes of a size line are counted in used but never appear in the run.
            if (r == KELDON_CODEC_DATA) {
                EXPECT_GT(length, 0u);
                o.body.append(data, length);
                continue;
            }
            o.result = r;
            break;
        }
        // After MORE the piece counts as wholly taken, as in parse_head(). After DONE this also
        // moves at past the end of the body to the end of the piece, so at cannot tell where the
        // body stopped.
        at = end < at ? at : end;
        if (o.result == KELDON_CODEC_DONE) {
            break;
        }
    }
    if (o.result == KELDON_CODEC_DONE) {
        // Where the body ended: feed again from the start byte by byte to find it.
        keldon_chunk_decoder_init(&d);
        // With one byte per call DONE arrives on the very byte that ends the body. For
        // "2\r\nhi\r\n0\r\n\r\nHTTP/1.1 200" the steps are 3 bytes of size line, 4 of data with
        // its line end and 5 for the last chunk, so pos stops at 12 of 24.
        size_t pos = 0;
        for (int r = KELDON_CODEC_MORE; r != KELDON_CODEC_DONE && pos < in.size();) {
            uint32_t used = 0;
            const char* data = nullptr;
            uint32_t length = 0;
            r = keldon_chunk_decode(&d, in.data() + pos, 1, &used, &data, &length);
            pos += used;
        }
        o.used = pos;
    } else {
        // Data may have come out before a failure, such as "hel" from a chunk of size 3 that holds
        // "hello". It is dropped because the table gives no body for unfinished or malformed
        // input.
        o.body.clear();
    }
    return o;
}

TEST_F(UpstreamChunks, DecodeAndStopAtTheEndInEverySplit) {
    struct Case {
        const char* name;
        std::string in;
        int result;
        std::string body;
        size_t after = 0;  // bytes after the body
    };
    // A bare LF is accepted after a size but not after data, where CR LF is required. The size
    // beyond 64 bits is a 1 with 16 hexadecimal zeros, which is 2^64, the first value that does
    // not fit. After the last chunk only the empty line may follow, so trailer fields are refused.
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", KELDON_CODEC_DONE, "hello"},
        {"several chunks, hex of both cases", "3\r\nabc\r\na\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n",
         KELDON_CODEC_DONE, "abc0123456789ABCDEFGHIJ"},
        {"extensions and blanks after the size ignored", "5;name=v \t\r\nhello\r\n0;x\r\n\r\n",
         KELDON_CODEC_DONE, "hello"},
        {"bare LF after a size", "5\nhello\r\n0\n\r\n", KELDON_CODEC_DONE, "hello"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", KELDON_CODEC_DONE, "hello"},
        {"bytes after the body stay", "2\r\nhi\r\n0\r\n\r\nHTTP/1.1 200", KELDON_CODEC_DONE, "hi", 12},
        {"empty body", "0\r\n\r\n", KELDON_CODEC_DONE, ""},
        {"body not ended", "5\r\nhello\r\n", KELDON_CODEC_MORE, ""},
        {"size not hexadecimal", "x\r\nhello\r\n0\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"empty size line", "\r\nhello\r\n0\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"size beyond 64 bits", "10000000000000000\r\nx\r\n0\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"LF alone after data", "5\r\nhello\n0\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"trailer fields", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", KELDON_CODEC_BAD, ""},
        {"size line over the cap", "5;" + std::string(KELDON_CHUNK_LINE_MAX, 'e') + "\r\nhello\r\n0\r\n\r\n",
         KELDON_CODEC_BAD, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chunk_outcome o = same_in_every_split(c.in, decode);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.body, c.body);
        if (c.result == KELDON_CODEC_DONE) {
            // In the row with 12 bytes behind the body these must stay untaken, since they are the
            // start of the next answer on the connection.
            EXPECT_EQ(o.used, c.in.size() - c.after);
        }
    }
}

TEST_F(UpstreamChunks, LargestSizeIsAcceptedAndEndedDecoderTakesNothing) {
    keldon_chunk_decoder d;
    keldon_chunk_decoder_init(&d);
    uint32_t used = 0;
    const char* data = nullptr;
    uint32_t length = 0;
    const std::string in = "ffffffffffffffff\r\nab";
    ASSERT_EQ(keldon_chunk_decode(&d, in.data(), static_cast<uint32_t>(in.size()), &used, &data, &length),
              KELDON_CODEC_DATA);
    EXPECT_EQ(std::string(data, length), "ab");
    // Sixteen f digits are 2^64 - 1, the largest size, and two of its bytes have been delivered.
    // The exact remainder shows that the size did not wrap around while its digits were added up.
    EXPECT_EQ(d.left, UINT64_MAX - 2);

    // Starts over, since the decoder is still inside the huge chunk and would take the next bytes
    // as its data.
    keldon_chunk_decoder_init(&d);
    ASSERT_EQ(keldon_chunk_decode(&d, "0\r\n\r\n", 5, &used, &data, &length), KELDON_CODEC_DONE);
    // An ended decoder answers DONE again and must set used to 0, even though a well-formed chunk
    // is offered. Those bytes are not part of the body that ended.
    EXPECT_EQ(keldon_chunk_decode(&d, "5\r\nhello", 8, &used, &data, &length), KELDON_CODEC_DONE);
    EXPECT_EQ(used, 0u);
}

TEST_F(UpstreamChunks, SizeLinesRoundTrip) {
    // The sizes run from one digit to sixteen: 15 is the largest with a single digit, 16384 is
    // 4000 in hexadecimal, and UINT64_MAX needs all sixteen.
    for (uint64_t n : {uint64_t{1}, uint64_t{15}, uint64_t{16384}, UINT64_MAX}) {
        // Sixteen digits and CR LF are 18 bytes, so 24 leave room. The length comes from the
        // return value, and no terminating NUL is relied on.
        char line[24];
        uint32_t w = keldon_chunk_size_line(n, line);
        // One byte of payload follows the line so that the decoder has data to report. It takes
        // that byte, which leaves n - 1: for n = 1 nothing, for 16384 still 16383.
        std::string in = std::string(line, w) + "x";
        keldon_chunk_decoder d;
        keldon_chunk_decoder_init(&d);
        uint32_t used = 0;
        const char* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(keldon_chunk_decode(&d, in.data(), static_cast<uint32_t>(in.size()), &used, &data, &length),
                  KELDON_CODEC_DATA);
        EXPECT_EQ(d.left, n - 1);
    }
    char last[24];
    // For size 0 the line already includes the empty line that ends the body, so a writer adds
    // nothing after it. The string is built only once both arguments are evaluated, so the buffer
    // is filled by then.
    EXPECT_EQ(std::string(last, keldon_chunk_size_line(0, last)), "0\r\n\r\n");
}

}  // namespace
