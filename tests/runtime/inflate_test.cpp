/*
 * Checks the raw DEFLATE decoder and its zlib wrapper against three kinds of stream: output of
 * zlib itself, cut-off prefixes of that output, and blocks built bit by bit to hit particular
 * rules. The helper inflate() runs the raw decoder over exactly sized heap blocks and gathers its
 * code, lengths and bytes, so a test states just a stream and a capacity. Crafted streams come
 * from bit_writer, with dynamic_block and canonical() supplying the Huffman tables. The wrapper
 * tests reach the second entry point through a pool fixture and read failures from the error
 * value, which they set beforehand.
 */
#include "runtime/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "runtime/mempool.h"
#include "tests/support/pool_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// A copy in a heap block of exactly its size, so the sanitizer sees any access past it.
class exact {
public:
    // n_ must stay declared before p_: members are initialized in declaration order, and p_ is
    // allocated from n_. An empty vector gives a null pointer, so the decoder then sees null input
    // with length 0.
    explicit exact(const bytes& b) : n_(b.size()), p_(n_ != 0 ? new uint8_t[n_] : nullptr) {
        if (n_ != 0) {
            std::memcpy(p_.get(), b.data(), n_);
        }
    }
    // The trailing parentheses zero the block, so contents() does not read indeterminate bytes
    // even where the decoder wrote nothing.
    explicit exact(size_t n) : n_(n), p_(n != 0 ? new uint8_t[n]() : nullptr) {}
    uint8_t* get() const { return p_.get(); }
    size_t size() const { return n_; }
    bytes contents(size_t n) const { return bytes(p_.get(), p_.get() + n); }

private:
    size_t n_;
    std::unique_ptr<uint8_t[]> p_;
};

// The two lengths hold whatever the call left in its in/out arguments, so tests can tell an
// updated value from an untouched one. The bytes are filled in just for a successful decode with a
// capacity above 0.
struct result {
    int code;
    uint64_t out_length;
    uint64_t consumed;
    bytes out;
};

// Decodes into a block of exactly `capacity` bytes, or only measures when capacity < 0.
result inflate(const bytes& in, long capacity) {
    exact src(in);
    exact dst(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    // Both lengths go in as limits and come back as counts: out_length enters as the capacity,
    // consumed as the input size.
    uint64_t out_length = capacity >= 0 ? static_cast<uint64_t>(capacity) : 0;
    uint64_t consumed = in.size();
    uint8_t none = 0;
    // A null output asks for measuring, so capacity 0 needs a pointer that is not null although no
    // byte may be stored. The address of a local does that, since dst is null at size 0.
    uint8_t* out = capacity < 0 ? nullptr : (capacity == 0 ? &none : dst.get());
    int code = keldon_inflate_raw(out, &out_length, src.get(), &consumed);
    result r{code, out_length, consumed, {}};
    if (code == KELDON_INFLATE_OK && capacity > 0) {
        r.out = dst.contents(static_cast<size_t>(out_length));
    }
    return r;
}

bytes deflate_raw(const bytes& data, int level, int strategy) {
    z_stream z{};
    // Negative window bits make zlib emit bare DEFLATE data with a 32 KB window, without the zlib
    // header and trailer that keldon_inflate_raw does not expect.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The output buffer comes from deflateBound, so a single Z_FINISH call must reach the end of
    // the stream. Any other return would leave a partial stream and make later comparisons
    // meaningless.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bytes zlib_compress(const bytes& data, int level) {
    // n goes in as the buffer's capacity and compress2 replaces it with the real size, to which
    // the buffer is then cut. The result carries a 2-byte header and a 4-byte Adler-32 trailer
    // around the DEFLATE data.
    uLongf n = compressBound(data.size());
    bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), level), Z_OK);
    out.resize(n);
    return out;
}

bytes text_of(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// ---- corpus ---------------------------------------------------------------------------

struct sample {
    const char* name;
    bytes data;
};

// The generator has a fixed seed and is used in a fixed order, so repeated calls give the same
// samples. Adding a sample that draws from it shifts the random content of those after it.
std::vector<sample> corpus() {
    std::mt19937 rng(1951);
    std::vector<sample> c;
    c.push_back({"empty", {}});
    c.push_back({"one byte", {'x'}});

    static const char* words[] = {"server",     "request", "header",        "the",        "of",
                                  "keep-alive", "host",    "Content-Type:", "text/html;", "charset=utf-8",
                                  "\n",         "<p>",     "</p>"};
    std::string text;
    while (text.size() < 90000) {
        text += words[rng() % std::size(words)];
        text += ' ';
    }
    c.push_back({"text", text_of(text)});

    bytes binary;
    for (uint32_t i = 0; binary.size() < 70000; ++i) {
        // Squares plus a little noise, stored low byte first, give data whose high bytes change
        // slowly while the low ones look irregular. With 17500 values the square stays below 2^32.
        uint32_t v = i * i + (rng() % 4);
        for (int k = 0; k < 4; ++k) {
            binary.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
    }
    c.push_back({"binary", binary});

    // A stored block holds at most 65535 bytes because its length field has 16 bits, so storing
    // these 70000 takes more than one block.
    bytes random(70000);
    for (auto& b : random) {
        b = static_cast<uint8_t>(rng());
    }
    c.push_back({"random above 64 KB", random});

    // Long runs favour matches at distance 1, where the source overlaps the bytes being written.
    // The three-letter period below does the same at distance 3.
    c.push_back({"one repeated byte", bytes(150000, 'a')});
    std::string period;
    while (period.size() < 40000) {
        period += "abc";
    }
    c.push_back({"short period", text_of(period)});

    // A random stretch repeated near the far end of the 32 KB window.
    bytes far(20000);
    for (auto& b : far) {
        b = static_cast<uint8_t>(rng());
    }
    bytes spaced = far;
    spaced.insert(spaced.end(), 12700, 'z');
    spaced.insert(spaced.end(), far.begin(), far.end());
    c.push_back({"distances near 32 KB", spaced});
    return c;
}

// ---- round trips against zlib ---------------------------------------------------------

TEST(Inflate, ZlibDeflateOutputAtEveryLevelAndStrategyDecodesExactly) {
    const std::pair<const char*, int> strategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                                      {"filtered", Z_FILTERED},
                                                      {"huffman only", Z_HUFFMAN_ONLY},
                                                      {"rle", Z_RLE},
                                                      {"fixed", Z_FIXED}};
    for (const auto& s : corpus()) {
        for (int level = 0; level <= 9; ++level) {
            for (const auto& [strategy_name, strategy] : strategies) {
                SCOPED_TRACE(std::string(s.name) + ", level " + std::to_string(level) + ", " + strategy_name);
                bytes z = deflate_raw(s.data, level, strategy);

                // Measuring comes first and must agree with the real size, as a caller would use
                // it to allocate the buffer for the second pass.
                result measured = inflate(z, -1);
                ASSERT_EQ(measured.code, KELDON_INFLATE_OK);
                EXPECT_EQ(measured.out_length, s.data.size());
                EXPECT_EQ(measured.consumed, z.size());

                // For the empty sample this is a decode with capacity 0, which must succeed
                // because nothing has to be stored.
                result decoded = inflate(z, static_cast<long>(s.data.size()));
                ASSERT_EQ(decoded.code, KELDON_INFLATE_OK);
                EXPECT_EQ(decoded.consumed, z.size());
                EXPECT_TRUE(decoded.out == s.data);

                // An empty sample would turn the capacity below into -1, which inflate() takes as
                // a request to measure.
                if (!s.data.empty()) {
                    // One byte too few must be reported, not answered with truncated data. For the
                    // one-byte sample this means capacity 0 with one literal to store.
                    result short_by_one = inflate(z, static_cast<long>(s.data.size()) - 1);
                    EXPECT_EQ(short_by_one.code, KELDON_INFLATE_OUTPUT_FULL);
                    EXPECT_EQ(short_by_one.out_length, s.data.size() - 1);  // unchanged
                    EXPECT_EQ(short_by_one.consumed, z.size());
                }
            }
        }
    }
}

TEST(Inflate, EveryCutOffPrefixNeedsMoreInput) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "line " + std::to_string(i * 37 % 101) + " of the listing\n";
    }
    // One stream for each block type, because input can run out in different places: inside a
    // stored length or its data, inside a fixed code, or inside the tables of a dynamic block.
    const std::pair<const char*, bytes> streams[] = {
        {"stored", deflate_raw(text_of(text.substr(0, 700)), 0, Z_DEFAULT_STRATEGY)},
        {"fixed", deflate_raw(text_of(text.substr(0, 2000)), 6, Z_FIXED)},
        {"dynamic", deflate_raw(text_of(text), 9, Z_DEFAULT_STRATEGY)},
    };
    for (const auto& [name, z] : streams) {
        // The full length is left out, since that stream decodes. The last byte of each stream
        // holds stored data or bits of the end-of-block code, so dropping even that one leaves the
        // block unfinished. At n = 0 the source pointer is null.
        for (size_t n = 0; n < z.size(); ++n) {
            SCOPED_TRACE(std::string(name) + ", prefix of " + std::to_string(n) + " bytes");
            bytes prefix(z.begin(), z.begin() + static_cast<long>(n));
            result measured = inflate(prefix, -1);
            EXPECT_EQ(measured.code, KELDON_INFLATE_NEED_INPUT);
            EXPECT_EQ(measured.consumed, n);  // unchanged
            // The capacity is the whole text, at least as much as any of the three streams
            // produces, so a full output cannot hide the missing input.
            result decoded = inflate(prefix, static_cast<long>(text.size()));
            EXPECT_EQ(decoded.code, KELDON_INFLATE_NEED_INPUT);
            EXPECT_EQ(decoded.out_length, text.size());
            EXPECT_EQ(decoded.consumed, n);
        }
    }
}

// ---- crafted streams ------------------------------------------------------------------

// Writes DEFLATE bits: fields least significant bit first, Huffman codes most
// significant bit first.
class bit_writer {
public:
    // Low bit first: put(6, 3) writes 0, 1, 1. The caller must keep the value within count bits,
    // as higher ones are silently dropped.
    void put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bit((value >> i) & 1);
        }
    }
    // High bit first: code(6, 3) writes 1, 1, 0. Length 0 writes nothing, which is what a symbol
    // without a code gets.
    void code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            bit((code >> i) & 1);
        }
    }
    // Writes nothing itself: the unused high bits of the last byte are already 0, and with used_
    // at 0 the next bit opens a new byte.
    void align() { used_ = 0; }
    void byte(uint8_t b) {
        align();
        out_.push_back(b);
    }
    // Three bits in all: the last-block flag and then the type. A last block of type 1 gives the
    // bits 1, 1, 0, so a stream starting with it has 3 in the low bits of its first byte.
    void header(int last, int type) {
        put(static_cast<uint32_t>(last), 1);
        put(static_cast<uint32_t>(type), 2);
    }
    // A fixed-code literal/length symbol.
    void fixed(int sym) {
        // The four ranges follow the fixed code of the format, with lengths 8, 9, 7 and 8. For
        // example 'a' is 97 and gets 0x30 + 97 = 0x91 in 8 bits, and the end of block, 256, gets
        // seven zero bits.
        if (sym < 144) {
            code(0x30 + sym, 8);
        } else if (sym < 256) {
            code(0x190 + sym - 144, 9);
        } else if (sym < 280) {
            code(sym - 256, 7);
        } else {
            code(0xC0 + sym - 280, 8);
        }
    }
    // The complement is a separate argument so that a test can send a wrong one. A valid block of
    // 5 bytes has len 5 and nlen 0xFFFA, both low byte first. The data may also be shorter than
    // len announces.
    void stored(int last, uint16_t len, uint16_t nlen, const bytes& data) {
        header(last, 0);
        align();
        out_.push_back(static_cast<uint8_t>(len));
        out_.push_back(static_cast<uint8_t>(len >> 8));
        out_.push_back(static_cast<uint8_t>(nlen));
        out_.push_back(static_cast<uint8_t>(nlen >> 8));
        out_.insert(out_.end(), data.begin(), data.end());
    }
    const bytes& get() const { return out_; }

private:
    // used_ is the number of bits taken in the last byte, with 0 meaning that the next bit needs a
    // new byte. The mask brings it back to 0 after the eighth bit.
    void bit(uint32_t b) {
        if (used_ == 0) {
            out_.push_back(0);
        }
        out_.back() = static_cast<uint8_t>(out_.back() | (b << used_));
        used_ = (used_ + 1) & 7;
    }
    bytes out_;
    int used_ = 0;
};

// Canonical codes for the lengths (RFC 1951, 3.2.2): {code, length} per symbol.
std::vector<std::pair<uint32_t, int>> canonical(const std::vector<int>& lengths) {
    int count[16] = {};
    for (int l : lengths) {
        count[l]++;
    }
    // Symbols of length 0 take no code. Counting them would shift the first code of every length.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        // The first code of a length follows the last one of the shorter length, extended by a
        // bit. For lengths 1, 2, 2 the first codes are 0 for one bit and (0 + 1) << 1 = 2 for two,
        // so the symbols get 0, 10 and 11 in binary.
        code = (code + static_cast<uint32_t>(count[bits - 1])) << 1;
        next[bits] = code;
    }
    std::vector<std::pair<uint32_t, int>> codes(lengths.size());
    for (size_t sym = 0; sym < lengths.size(); ++sym) {
        if (lengths[sym] != 0) {
            // Codes of equal length go up in symbol order. Nothing here checks that the lengths
            // fit together, so over-subscribed sets can be passed in to build bad tables.
            codes[sym] = {next[lengths[sym]]++, lengths[sym]};
        }
    }
    return codes;
}

// One dynamic block. The code-length code gives 0-15 four bits each unless told
// otherwise; lengths are sent one symbol each unless explicit tokens are given.
struct dynamic_block {
    int hlit = 257;
    int hdist = 1;
    std::vector<int> cl_lengths = std::vector<int>(19, 0);
    std::vector<std::pair<int, int>> tokens;  // code-length symbol, extra value
    std::vector<int> lit_lengths;
    std::vector<int> dist_lengths;

    dynamic_block() {
        // Sixteen codes of 4 bits fill the code space exactly, so the default code is complete and
        // the code for length n is n itself. The repeat symbols 16, 17 and 18 have no code until a
        // test assigns one.
        for (int i = 0; i < 16; ++i) {
            cl_lengths[i] = 4;
        }
    }
    // Keeps hlit, hdist and the tokens in step with the two lists. Tests of bad counts or repeats
    // set those fields directly instead, and can make them disagree.
    void lengths(std::vector<int> lit, std::vector<int> dist) {
        lit_lengths = lit;
        dist_lengths = dist;
        hlit = static_cast<int>(lit.size());
        hdist = static_cast<int>(dist.size());
        tokens.clear();
        for (int l : lit) {
            tokens.push_back({l, 0});
        }
        for (int l : dist) {
            tokens.push_back({l, 0});
        }
    }
    // Writes the block header; returns the codes for the data symbols.
    void write(bit_writer& w) const {
        // The order in which the format sends the code-length code's own lengths. It differs from
        // the symbol order used to assign codes, so canonical() still gets the unpermuted list.
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        w.header(1, 2);
        // The counts travel less their minimum, in 5 bits each, so 287 is sent as 30 and 31
        // distance codes also as 30. The 15 below stands for 15 + 4 = 19 code-length entries, so
        // none is left out.
        w.put(static_cast<uint32_t>(hlit - 257), 5);
        w.put(static_cast<uint32_t>(hdist - 1), 5);
        w.put(15, 4);
        for (int sym : order) {
            w.put(static_cast<uint32_t>(cl_lengths[sym]), 3);
        }
        auto cl = canonical(cl_lengths);
        // Extra bits follow just the repeat symbols: 2 for a repeat of the previous length (3 to 6
        // times), 3 for a short run of zeros (3 to 10) and 7 for a long one (11 to 138).
        static const int extra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
        for (auto [sym, value] : tokens) {
            w.code(cl[sym].first, cl[sym].second);
            w.put(static_cast<uint32_t>(value), extra[sym]);
        }
    }
    // Rebuilds the whole code on each call, which is fine for a few symbols but slow in a long
    // loop. A symbol of length 0 writes no bits.
    void lit(bit_writer& w, int sym) const {
        auto c = canonical(lit_lengths)[sym];
        w.code(c.first, c.second);
    }
    void dist(bit_writer& w, int sym) const {
        auto c = canonical(dist_lengths)[sym];
        w.code(c.first, c.second);
    }
};

// The default of 257 entries is the smallest count a block can announce and just reaches the
// end-of-block symbol 256. A symbol beyond count throws from at().
std::vector<int> lit_lengths_with(std::initializer_list<std::pair<int, int>> set, int count = 257) {
    std::vector<int> l(count, 0);
    for (auto [sym, len] : set) {
        l.at(sym) = len;
    }
    return l;
}

struct crafted {
    const char* name;
    bytes stream;
    int code;
    bytes out;  // expected output on success, and for the produced count on errors
};

std::vector<crafted> crafted_cases() {
    std::vector<crafted> cases;
    auto add = [&](const char* name, const bit_writer& w, int code, bytes out = {}) {
        cases.push_back({name, w.get(), code, std::move(out)});
    };
    {
        bit_writer w;
        add("empty input", w, KELDON_INFLATE_NEED_INPUT);
    }
    {
        bit_writer w;
        w.header(1, 3);
        add("block type 3", w, KELDON_INFLATE_BAD_BLOCK);
    }
    {
        bit_writer w;
        w.stored(1, 5, 0, text_of("hello"));
        add("stored length without its complement", w, KELDON_INFLATE_BAD_STORED);
    }
    {
        bit_writer w;
        w.stored(1, 5, static_cast<uint16_t>(~5), text_of("hel"));
        add("stored block longer than the input", w, KELDON_INFLATE_NEED_INPUT);
    }
    {
        bit_writer w;
        // The stored block is complete but not marked as last, so the decoder has to look for
        // another header and finds no input. The two bytes already decoded do not make this a
        // success.
        w.stored(0, 2, static_cast<uint16_t>(~2), text_of("ab"));
        add("input ends before a last block", w, KELDON_INFLATE_NEED_INPUT);
    }
    {
        bit_writer w;
        w.stored(0, 2, static_cast<uint16_t>(~2), text_of("ab"));
        w.stored(1, 0, 0xFFFF, {});
        add("stored blocks with an empty last one", w, KELDON_INFLATE_OK, text_of("ab"));
    }
    // The fixed code assigns bits to both symbols, yet neither stands for a length, so they must
    // be refused after decoding. The 16 extra bits keep the input from running out first.
    for (int sym : {286, 287}) {
        bit_writer w;
        w.header(1, 1);
        w.fixed('a');
        w.fixed(sym);
        w.put(0, 16);
        add(sym == 286 ? "fixed literal/length symbol 286" : "fixed literal/length symbol 287", w,
            KELDON_INFLATE_BAD_CODE, text_of("a"));
    }
    {
        bit_writer w;
        w.header(1, 1);
        w.fixed('a');
        w.fixed(257);
        // Fixed distance codes are plain 5-bit numbers, of which 30 and 31 stand for no distance.
        // Symbol 257 before it is a length of 3.
        w.code(30, 5);
        w.put(0, 16);
        add("fixed distance code 30", w, KELDON_INFLATE_BAD_CODE, text_of("a"));
    }
    {
        bit_writer w;
        w.header(1, 1);
        w.fixed(257);
        w.code(0, 5);
        w.fixed(256);
        add("distance 1 at the start of the output", w, KELDON_INFLATE_TOO_FAR);
    }
    {
        bit_writer w;
        w.header(1, 1);
        w.fixed('a');
        w.fixed('b');
        w.fixed(257);
        w.code(2, 5);  // distance 3
        w.fixed(256);
        add("distance one past the output", w, KELDON_INFLATE_TOO_FAR, text_of("ab"));
    }
    {
        bit_writer w;
        w.header(1, 1);
        w.fixed('a');
        w.fixed('b');
        w.fixed(257);
        // Three bytes from two back: 'a', 'b', then the 'a' this same copy has just written. The
        // distance equals the output so far, the largest one allowed here.
        w.code(1, 5);  // distance 2, overlapping the copy
        w.fixed(256);
        add("distance back to the first byte", w, KELDON_INFLATE_OK, text_of("ababa"));
    }
    {
        bit_writer w;
        w.header(1, 1);
        w.fixed('a');
        w.fixed(256);
        // The first block ends after 3 + 8 + 7 = 18 bits. A decoder that went on would read this
        // header and find three bits left, too few for any fixed code, so it could not return
        // success.
        w.header(1, 1);  // after the last block: never read
        add("bits after the last block are not read", w, KELDON_INFLATE_OK, text_of("a"));
    }
    {
        dynamic_block d;
        // No code lengths follow the header, so the expected code requires the count to be refused
        // before those lengths are read. Otherwise the result would be a need for more input.
        d.hlit = 287;
        bit_writer w;
        d.write(w);
        add("287 literal/length codes", w, KELDON_INFLATE_TOO_MANY);
    }
    {
        dynamic_block d;
        d.hdist = 31;
        bit_writer w;
        d.write(w);
        add("31 distance codes", w, KELDON_INFLATE_TOO_MANY);
    }
    {
        dynamic_block d;
        d.cl_lengths = std::vector<int>(19, 0);
        // One code of one bit leaves half the code space unused. Here that is an error, while the
        // literal/length and distance codes may have a single one-bit symbol.
        d.cl_lengths[0] = 1;
        bit_writer w;
        d.write(w);
        add("incomplete code-length code", w, KELDON_INFLATE_BAD_CLCODE);
    }
    {
        dynamic_block d;
        d.cl_lengths = std::vector<int>(19, 0);
        bit_writer w;
        d.write(w);
        w.put(0, 32);
        add("code-length code without any code", w, KELDON_INFLATE_BAD_CLCODE);
    }
    {
        dynamic_block d;
        d.cl_lengths = std::vector<int>(19, 0);
        // Three codes of one bit where there is room for two.
        d.cl_lengths[0] = d.cl_lengths[1] = d.cl_lengths[2] = 1;
        bit_writer w;
        d.write(w);
        add("over-subscribed code-length code", w, KELDON_INFLATE_BAD_CLCODE);
    }
    {
        dynamic_block d;
        d.cl_lengths = std::vector<int>(19, 0);
        // Two one-bit codes form a complete code, so the table passes and the failure comes from
        // the first token, which repeats a length that does not exist.
        d.cl_lengths[16] = d.cl_lengths[1] = 1;
        d.tokens = {{16, 0}};
        bit_writer w;
        d.write(w);
        add("repeat without a previous length", w, KELDON_INFLATE_NO_PREVIOUS);
    }
    {
        dynamic_block d;
        d.cl_lengths = std::vector<int>(19, 0);
        d.cl_lengths[18] = d.cl_lengths[1] = 1;
        // Each token stands for 11 + 127 = 138 zeros. The first leaves 258 - 138 = 120 places, so
        // the second runs over.
        d.tokens = {{18, 127}, {18, 127}};  // 276 zeros of 258 lengths
        bit_writer w;
        d.write(w);
        add("zeros past the announced lengths", w, KELDON_INFLATE_REPEAT_PAST);
    }
    {
        dynamic_block d;
        d.cl_lengths = std::vector<int>(19, 0);
        d.cl_lengths[16] = d.cl_lengths[1] = 1;
        d.hlit = 257;
        d.hdist = 1;
        // With the next token, 257 of the 258 lengths are set and one place is left for three
        // repeats. The lengths would also over-subscribe the literal code, so the expected result
        // needs the repeat checked before the tables are built.
        d.tokens.assign(256, {1, 0});
        d.tokens.push_back({1, 0});
        d.tokens.push_back({16, 0});  // three more of 258
        bit_writer w;
        d.write(w);
        add("repeat past the announced lengths", w, KELDON_INFLATE_REPEAT_PAST);
    }
    {
        dynamic_block d;
        d.lengths(lit_lengths_with({{'a', 1}, {'b', 1}, {256, 1}}), {1});
        bit_writer w;
        d.write(w);
        add("over-subscribed literal/length code", w, KELDON_INFLATE_BAD_LENGTHS);
    }
    {
        dynamic_block d;
        // Two codes of two bits fill half the space. Unlike a lone one-bit symbol, an incomplete
        // code with several symbols is refused.
        d.lengths(lit_lengths_with({{'a', 2}, {256, 2}}), {1});
        bit_writer w;
        d.write(w);
        add("incomplete literal/length code with two symbols", w, KELDON_INFLATE_BAD_LENGTHS);
    }
    {
        dynamic_block d;
        // The literal/length code is complete here and in the next case, so the distance code
        // alone causes the error.
        d.lengths(lit_lengths_with({{'a', 1}, {256, 1}}), {1, 1, 1});
        bit_writer w;
        d.write(w);
        add("over-subscribed distance code", w, KELDON_INFLATE_BAD_DISTANCES);
    }
    {
        dynamic_block d;
        d.lengths(lit_lengths_with({{'a', 1}, {256, 1}}), {2, 2});
        bit_writer w;
        d.write(w);
        add("incomplete distance code with two symbols", w, KELDON_INFLATE_BAD_DISTANCES);
    }
    {
        dynamic_block d;
        d.lengths(lit_lengths_with({{256, 1}}), {1});
        bit_writer w;
        d.write(w);
        d.lit(w, 256);
        add("literal/length code of a single symbol", w, KELDON_INFLATE_OK);
    }
    {
        dynamic_block d;
        d.lengths(lit_lengths_with({{256, 1}}), {1});
        bit_writer w;
        d.write(w);
        w.code(1, 1);  // the half of the code space no symbol took
        w.put(0, 16);
        add("code outside a single-symbol code", w, KELDON_INFLATE_BAD_CODE);
    }
    {
        dynamic_block d;
        // A single distance length of 0 means the block has no distance codes. That is valid for a
        // block of literals, so the failure must come at the first match, after 'a' was produced.
        d.lengths(lit_lengths_with({{'a', 1}, {256, 2}, {258, 2}}, 259), {0});
        bit_writer w;
        d.write(w);
        d.lit(w, 'a');
        d.lit(w, 258);  // a length, but no distance code exists
        w.put(0, 16);
        add("distance from an empty distance code", w, KELDON_INFLATE_BAD_CODE, text_of("a"));
    }
    {
        dynamic_block d;
        d.lengths(lit_lengths_with({{'x', 1}, {256, 2}, {285, 2}}, 286), {1});
        bit_writer w;
        d.write(w);
        // The codes are 0 for 'x', 10 for the end and 11 for 285. One literal and 258 copies from
        // distance 1 give the 259 bytes expected.
        d.lit(w, 'x');
        d.lit(w, 285);  // 258 bytes
        d.dist(w, 0);
        d.lit(w, 256);
        add("longest match over one byte", w, KELDON_INFLATE_OK, bytes(259, 'x'));
    }
    return cases;
}

TEST(Inflate, CraftedStreams) {
    for (const auto& c : crafted_cases()) {
        SCOPED_TRACE(c.name);
        // Both modes must give the same code, so measuring has to apply the same checks, distances
        // included, although it stores no bytes.
        for (long capacity : {-1L, 4096L}) {
            SCOPED_TRACE(capacity < 0 ? "measuring" : "decoding");
            result r = inflate(c.stream, capacity);
            EXPECT_EQ(r.code, c.code);
            // Codes at or below 0 report how far decoding got. The positive ones, for missing
            // input or a full output, leave both lengths as passed, so a caller can retry with
            // larger buffers.
            if (r.code <= 0) {
                EXPECT_EQ(r.out_length, c.out.size());
                EXPECT_LE(r.consumed, c.stream.size());
            } else {
                EXPECT_EQ(r.out_length, static_cast<uint64_t>(capacity < 0 ? 0 : capacity));
                EXPECT_EQ(r.consumed, c.stream.size());
            }
            if (r.code == KELDON_INFLATE_OK && capacity > 0) {
                EXPECT_TRUE(r.out == c.out);
            }
        }
    }
}

TEST(Inflate, OutputCapacityIsNeverPassed) {
    struct Case {
        const char* name;
        bytes stream;
        size_t size;
    };
    bit_writer stored;
    stored.stored(1, 5, static_cast<uint16_t>(~5), text_of("hello"));
    bit_writer literal;
    literal.header(1, 1);
    for (char ch : std::string("abcd")) {
        literal.fixed(ch);
    }
    literal.fixed(256);
    bit_writer copy;  // 'a' and a copy of 10 more
    copy.header(1, 1);
    copy.fixed('a');
    // Length symbols from 257 start at 3 and step by one here, so 264 is 10 bytes. Capacities 1 to
    // 10 then end before or inside the copy, which must be checked as a whole or byte by byte.
    copy.fixed(264);
    copy.code(0, 5);
    copy.fixed(256);
    const Case cases[] = {
        {"stored block", stored.get(), 5},
        {"literals", literal.get(), 4},
        {"back-reference", copy.get(), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t capacity = 0; capacity < c.size; ++capacity) {
            result r = inflate(c.stream, static_cast<long>(capacity));
            EXPECT_EQ(r.code, KELDON_INFLATE_OUTPUT_FULL) << capacity;
            EXPECT_EQ(r.out_length, capacity);
            EXPECT_EQ(r.consumed, c.stream.size());
        }
        EXPECT_EQ(inflate(c.stream, static_cast<long>(c.size)).code, KELDON_INFLATE_OK);
    }
}

TEST(Inflate, NullArgumentsAreRefused) {
    ASSERT_EQ(keldon_thread_context_ensure(), 1);
    uint64_t out_length = 0;
    uint64_t in_length = 4;
    keldon_error_set(0);
    EXPECT_EQ(keldon_inflate_raw(nullptr, &out_length, nullptr, &in_length), KELDON_INFLATE_NEED_INPUT);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // A complete last block of the fixed type with nothing in it: bits 1, 1, 0 and seven zeros for
    // the end. The stream itself is valid, so the null length pointers have to cause the refusals.
    const uint8_t data[] = {3, 0};
    EXPECT_EQ(keldon_inflate_raw(nullptr, nullptr, data, &in_length), KELDON_INFLATE_NEED_INPUT);
    EXPECT_EQ(keldon_inflate_raw(nullptr, &out_length, data, nullptr), KELDON_INFLATE_NEED_INPUT);
}

// ---- the zlib wrapper -----------------------------------------------------------------

class InflateZlib : public keldon::test::PoolTest {
protected:
    // The data in an exact heap block; returns the block (pool memory) and its size.
    std::pair<const uint8_t*, uint32_t> run(const bytes& z, uint32_t length, uint32_t* size) {
        // Kept in the fixture so that the source outlives the call. The next run() frees it, while
        // earlier results remain usable because they live in the pool.
        src_ = std::make_unique<exact>(z);
        auto* out = static_cast<const uint8_t*>(keldon_inflate_zlib(pool_, src_->get(), length, size));
        return {out, size != nullptr ? *size : 0};
    }
    std::unique_ptr<exact> src_;
};

TEST_F(InflateZlib, CorpusDecodesMeasuredOrWithTheSizeGiven) {
    for (const auto& s : corpus()) {
        // An empty result is reported as null, which the assertions below would take for a
        // failure. It has its own test.
        if (s.data.empty()) {
            continue;
        }
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(std::string(s.name) + ", level " + std::to_string(level));
            bytes z = zlib_compress(s.data, level);
            auto length = static_cast<uint32_t>(z.size());

            uint32_t size = 0;
            auto [out, n] = run(z, length, &size);
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(n, s.data.size());
            EXPECT_EQ(std::memcmp(out, s.data.data(), n), 0);

            // Without a size pointer there is nowhere to report the count, so run() returns 0 for
            // it and the comparison uses the known size.
            auto [measured, ignored] = run(z, length, nullptr);
            ASSERT_NE(measured, nullptr);
            EXPECT_EQ(std::memcmp(measured, s.data.data(), s.data.size()), 0);

            size = static_cast<uint32_t>(s.data.size());
            auto [given, m] = run(z, length, &size);
            ASSERT_NE(given, nullptr);
            EXPECT_EQ(m, s.data.size());
            EXPECT_EQ(std::memcmp(given, s.data.data(), m), 0);

            // No length: the stream's own end decides.
            size = 0;
            auto [unbounded, k] = run(z, 0, &size);
            ASSERT_NE(unbounded, nullptr);
            EXPECT_EQ(k, s.data.size());
        }
    }
}

TEST_F(InflateZlib, StoredBlockInflatesToItsBytes) {
    bytes text = text_of("a zlib stream holding one stored block");
    bytes z = zlib_compress(text, 0);
    uint32_t size = 0;
    auto [out, n] = run(z, static_cast<uint32_t>(z.size()), &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytes(out, out + n), text);
}

TEST_F(InflateZlib, AdlerTrailerIsNotRead) {
    bytes text = text_of("the trailer is neither read nor checked, so it may be wrong or missing");
    bytes z = zlib_compress(text, 9);
    bytes corrupt = z;
    corrupt.back() ^= 0xFF;
    // The Adler-32 checksum takes the last four bytes. The length passed below shrinks with the
    // data, so the stream ends right where its last block does.
    bytes missing(z.begin(), z.end() - 4);
    for (const auto& [name, data] : {std::pair{"corrupt", corrupt}, std::pair{"missing", missing}}) {
        SCOPED_TRACE(name);
        uint32_t size = 0;
        auto [out, n] = run(data, static_cast<uint32_t>(data.size()), &size);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(bytes(out, out + n), text);
    }
}

TEST_F(InflateZlib, FailuresGiveNullWithEinval) {
    bytes text = text_of("some text that compresses, some text that compresses, some text");
    bytes z = zlib_compress(text, 9);
    bytes bad_type = z;
    // Byte 2 is the first after the zlib header. Its bit 0 is the last-block flag and bits 1 and 2
    // are the type, so setting both gives type 3 whatever it was.
    bad_type[2] |= 0x06;  // block type 3
    struct Case {
        const char* name;
        bytes data;
        uint32_t length;
        uint32_t size;
    };
    const Case cases[] = {
        {"cut in the middle of the block", bytes(z.begin(), z.begin() + 8), 8, 0},
        {"only the header", bytes(z.begin(), z.begin() + 2), 2, 0},
        {"one byte, shorter than the header, is refused instead of read past",
         bytes(z.begin(), z.begin() + 1), 1, 0},
        {"bad block type", bad_type, static_cast<uint32_t>(bad_type.size()), 0},
        {"size given one byte short", z, static_cast<uint32_t>(z.size()),
         static_cast<uint32_t>(text.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so that EINVAL can only come from the call under test and not
        // from the case before.
        keldon_error_set(0);
        uint32_t size = c.size;
        EXPECT_EQ(run(c.data, c.length, &size).first, nullptr);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_inflate_zlib(pool_, nullptr, 10, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(InflateZlib, EveryCutOffPrefixFails) {
    bytes text;
    for (int i = 0; i < 2000; ++i) {
        // The text repeats every six bytes, because i % 3 is fixed by i % 6. It compresses to a
        // short stream, which keeps the number of prefixes small.
        text.push_back(static_cast<uint8_t>("keldon"[i % 6] + i % 3));
    }
    bytes z = zlib_compress(text, 6);
    // The last four bytes are the trailer, which is never read.
    for (size_t n = 0; n + 4 < z.size(); ++n) {
        SCOPED_TRACE(n);
        keldon_error_set(0);
        uint32_t size = 0;
        // At n = 0 the length is 0, which otherwise means unstated, but the source is null and
        // must be refused for that. At n = 1 not even the header is complete.
        EXPECT_EQ(
            run(bytes(z.begin(), z.begin() + static_cast<long>(n)), static_cast<uint32_t>(n), &size).first,
            nullptr);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
}

TEST_F(InflateZlib, EmptyOutputGivesNullWithoutError) {
    bytes z = zlib_compress({}, 6);
    // Starts from a nonzero error to show that the call clears it. A null result is therefore
    // ambiguous alone: error 0 means empty output, EINVAL means failure.
    keldon_error_set(EPERM);
    uint32_t size = 0;
    EXPECT_EQ(run(z, static_cast<uint32_t>(z.size()), &size).first, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(keldon_error_get(), 0);
}

TEST_F(InflateZlib, GivenSizeAboveTheOutputReportsTheBytesProduced) {
    bytes text = text_of("shorter than the size given");
    bytes z = zlib_compress(text, 6);
    // The text has 27 bytes, so a given size of 100 is just an upper limit and n must come back as
    // 27.
    uint32_t size = 100;
    auto [out, n] = run(z, static_cast<uint32_t>(z.size()), &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytes(out, out + n), text);
}

// The size travels in 32 bits: a stream measuring 4 GiB or more must fail instead of
// reporting a wrapped size or allocating that much.
TEST_F(InflateZlib, OutputAboveFourGigabytesIsRefused) {
    dynamic_block d;
    d.lengths(lit_lengths_with({{'x', 1}, {256, 2}, {285, 2}}, 286), {1});
    bit_writer w;
    w.byte(0x78);
    w.byte(0x9C);
    d.write(w);
    d.lit(w, 'x');
    // 2^32 / 258 rounds down to 16647160, and one more match passes the limit: 1 + 16647161 * 258
    // = 4294967539. Cut to 32 bits that would be 243, a small and believable size.
    const uint64_t matches = (uint64_t{1} << 32) / 258 + 1;
    // The codes are looked up once here, because d.lit() and d.dist() would rebuild the tables for
    // each of the millions of matches.
    const auto longest = canonical(d.lit_lengths)[285];
    const auto nearest = canonical(d.dist_lengths)[0];
    for (uint64_t i = 0; i < matches; ++i) {
        // Length 285 and distance symbol 0 have no extra bits, so a match takes 2 + 1 = 3 bits and
        // the whole stream stays near 6 MB.
        w.code(longest.first, longest.second);
        w.code(nearest.first, nearest.second);
    }
    d.lit(w, 256);
    bytes z = w.get();

    // Skips the two header bytes for the raw decoder. Its 64-bit count must be exact, which shows
    // that the stream is valid and that the refusal below comes from its size.
    bytes raw(z.begin() + 2, z.end());
    result measured = inflate(raw, -1);
    ASSERT_EQ(measured.code, KELDON_INFLATE_OK);
    EXPECT_EQ(measured.out_length, 1 + matches * 258);

    keldon_error_set(0);
    uint32_t size = 0;
    EXPECT_EQ(run(z, static_cast<uint32_t>(z.size()), &size).first, nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
