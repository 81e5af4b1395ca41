// Canonical-Huffman DEFLATE decoder. Codes are decoded bit by bit against per-length
// counts, which keeps the tables small enough for the stack and makes every step easy
// to bound: each input read checks the input length, each output write the capacity.

#include "runtime/inflate.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLitLen = 286;  // in a dynamic block
constexpr int kMaxDist = 30;
constexpr int kFixedLitLen = 288;
constexpr int kClCodes = 19;

// Internal marker for "the input ran out"; turned into KELDON_INFLATE_NEED_INPUT at the
// entry, which is the only place that knows to leave the lengths alone.
constexpr int kShort = KELDON_INFLATE_NEED_INPUT;

struct huffman {
    uint16_t count[kMaxBits + 1];  // codes per length; count[0] counts unused symbols
    uint16_t* symbol;              // symbols ordered by code
};

struct state {
    uint8_t* out;  // null: count only
    uint64_t capacity;
    uint64_t produced;
    const uint8_t* in;
    uint64_t in_length;
    uint64_t consumed;
    uint32_t bitbuf;
    int bitcount;

    // The next n (0..16) bits, least significant first; false when the input ends.
    bool bits(int n, uint32_t& v) noexcept {
        while (bitcount < n) {
            if (consumed == in_length) {
                return false;
            }
            bitbuf |= uint32_t{in[consumed++]} << bitcount;
            bitcount += 8;
        }
        v = bitbuf & ((uint32_t{1} << n) - 1);
        bitbuf >>= n;
        bitcount -= n;
        return true;
    }
};

// One symbol, the code read most significant bit first. KELDON_INFLATE_BAD_CODE when no
// code of up to 15 bits matches.
int decode(state& s, const huffman& h, int& sym) noexcept {
    int code = 0;   // bits read so far
    int first = 0;  // first code of the current length
    int index = 0;  // index of that code's symbol
    for (int len = 1; len <= kMaxBits; ++len) {
        uint32_t bit;
        if (!s.bits(1, bit)) {
            return kShort;
        }
        code |= static_cast<int>(bit);
        int count = h.count[len];
        if (code - first < count) {
            sym = h.symbol[index + (code - first)];
            return 0;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return KELDON_INFLATE_BAD_CODE;
}

// Builds a code from n lengths. 0 for a complete code (or one without any symbol, which
// then fails when used), a positive count of missing codes for an incomplete one, and a
// negative value for an over-subscribed one.
int construct(huffman& h, const uint16_t* length, int n) noexcept {
    for (auto& c : h.count) {
        c = 0;
    }
    for (int sym = 0; sym < n; ++sym) {
        h.count[length[sym]]++;
    }
    if (h.count[0] == n) {
        return 0;
    }
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) {
            return left;
        }
    }
    uint16_t offs[kMaxBits + 1];
    offs[1] = 0;
    for (int len = 1; len < kMaxBits; ++len) {
        offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
    }
    for (int sym = 0; sym < n; ++sym) {
        if (length[sym] != 0) {
            h.symbol[offs[length[sym]]++] = static_cast<uint16_t>(sym);
        }
    }
    return left;
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The literal/length and distance codes of one block, up to its end-of-block code.
int codes(state& s, const huffman& lencode, const huffman& distcode) noexcept {
    for (;;) {
        int sym;
        if (int err = decode(s, lencode, sym); err != 0) {
            return err;
        }
        if (sym < 256) {
            if (s.out != nullptr) {
                if (s.produced == s.capacity) {
                    return KELDON_INFLATE_OUTPUT_FULL;
                }
                s.out[s.produced] = static_cast<uint8_t>(sym);
            }
            s.produced++;
            continue;
        }
        if (sym == 256) {
            return 0;
        }
        sym -= 257;
        if (sym >= 29) {  // 286 and 287 exist only in the fixed code
            return KELDON_INFLATE_BAD_CODE;
        }
        uint32_t extra;
        if (!s.bits(kLengthExtra[sym], extra)) {
            return kShort;
        }
        uint64_t len = kLengthBase[sym] + extra;
        if (int err = decode(s, distcode, sym); err != 0) {
            return err;
        }
        if (sym >= kMaxDist) {  // 30 and 31 of the fixed code
            return KELDON_INFLATE_BAD_CODE;
        }
        if (!s.bits(kDistExtra[sym], extra)) {
            return kShort;
        }
        uint64_t dist = kDistBase[sym] + extra;
        if (dist > s.produced) {
            return KELDON_INFLATE_TOO_FAR;
        }
        if (s.out != nullptr) {
            if (s.capacity - s.produced < len) {
                return KELDON_INFLATE_OUTPUT_FULL;
            }
            // Byte by byte: an overlapping copy repeats the pattern.
            for (uint64_t i = s.produced, end = s.produced + len; i < end; ++i) {
                s.out[i] = s.out[i - dist];
            }
        }
        s.produced += len;
    }
}

int stored(state& s) noexcept {
    s.bitbuf = 0;  // the rest of the current byte
    s.bitcount = 0;
    if (s.in_length - s.consumed < 4) {
        return kShort;
    }
    const uint8_t* p = s.in + s.consumed;
    uint32_t len = p[0] | uint32_t{p[1]} << 8;
    uint32_t nlen = p[2] | uint32_t{p[3]} << 8;
    if (len != (~nlen & 0xffff)) {
        return KELDON_INFLATE_BAD_STORED;
    }
    s.consumed += 4;
    if (s.in_length - s.consumed < len) {
        return kShort;
    }
    if (s.out != nullptr) {
        if (s.capacity - s.produced < len) {
            return KELDON_INFLATE_OUTPUT_FULL;
        }
        std::memcpy(s.out + s.produced, s.in + s.consumed, len);
    }
    s.produced += len;
    s.consumed += len;
    return 0;
}

struct fixed_tables {
    uint16_t lensym[kFixedLitLen];
    uint16_t distsym[kMaxDist];
    huffman lencode;
    huffman distcode;
};

// Built on first use; the initialisation of a function-local static is guarded, so two
// threads that need it first do not race.
const fixed_tables& fixed() noexcept {
    static const fixed_tables tables = [] {
        fixed_tables t;
        uint16_t lengths[kFixedLitLen];
        int sym = 0;
        for (; sym < 144; ++sym) {
            lengths[sym] = 8;
        }
        for (; sym < 256; ++sym) {
            lengths[sym] = 9;
        }
        for (; sym < 280; ++sym) {
            lengths[sym] = 7;
        }
        for (; sym < kFixedLitLen; ++sym) {
            lengths[sym] = 8;
        }
        t.lencode.symbol = t.lensym;
        construct(t.lencode, lengths, kFixedLitLen);
        for (sym = 0; sym < kMaxDist; ++sym) {
            lengths[sym] = 5;
        }
        t.distcode.symbol = t.distsym;
        construct(t.distcode, lengths, kMaxDist);
        return t;
    }();
    return tables;
}

int dynamic(state& s) noexcept {
    uint32_t nlen, ndist, ncode;
    if (!s.bits(5, nlen) || !s.bits(5, ndist) || !s.bits(4, ncode)) {
        return kShort;
    }
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > kMaxLitLen || ndist > kMaxDist) {
        return KELDON_INFLATE_TOO_MANY;
    }

    static constexpr uint8_t kOrder[kClCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint16_t lengths[kMaxLitLen + kMaxDist];
    uint16_t lensym[kMaxLitLen];
    uint16_t distsym[kMaxDist];
    huffman lencode{{}, lensym};
    huffman distcode{{}, distsym};

    uint32_t index = 0;
    for (; index < ncode; ++index) {
        uint32_t v;
        if (!s.bits(3, v)) {
            return kShort;
        }
        lengths[kOrder[index]] = static_cast<uint16_t>(v);
    }
    for (; index < kClCodes; ++index) {
        lengths[kOrder[index]] = 0;
    }
    // Complete, and not empty: a code without symbols leaves the whole code space unused.
    if (construct(lencode, lengths, kClCodes) != 0 || lencode.count[0] == kClCodes) {
        return KELDON_INFLATE_BAD_CLCODE;
    }

    // Literal/length and distance lengths form one sequence; repeats may cross between.
    uint32_t total = nlen + ndist;
    for (index = 0; index < total;) {
        int sym;
        if (int err = decode(s, lencode, sym); err != 0) {
            return err;
        }
        if (sym < 16) {
            lengths[index++] = static_cast<uint16_t>(sym);
            continue;
        }
        uint16_t len = 0;
        uint32_t repeat;
        if (sym == 16) {
            if (index == 0) {
                return KELDON_INFLATE_NO_PREVIOUS;
            }
            len = lengths[index - 1];
            if (!s.bits(2, repeat)) {
                return kShort;
            }
            repeat += 3;
        } else if (sym == 17) {
            if (!s.bits(3, repeat)) {
                return kShort;
            }
            repeat += 3;
        } else {
            if (!s.bits(7, repeat)) {
                return kShort;
            }
            repeat += 11;
        }
        if (repeat > total - index) {
            return KELDON_INFLATE_REPEAT_PAST;
        }
        while (repeat-- != 0) {
            lengths[index++] = len;
        }
    }

    // An incomplete code is accepted only when it defines exactly one symbol.
    int left = construct(lencode, lengths, static_cast<int>(nlen));
    if (left < 0 || (left > 0 && nlen - lencode.count[0] != 1)) {
        return KELDON_INFLATE_BAD_LENGTHS;
    }
    left = construct(distcode, lengths + nlen, static_cast<int>(ndist));
    if (left < 0 || (left > 0 && ndist - distcode.count[0] != 1)) {
        return KELDON_INFLATE_BAD_DISTANCES;
    }
    return codes(s, lencode, distcode);
}

}  // namespace

int keldon_inflate_raw(void* out, uint64_t* out_length, const void* source,
                       uint64_t* source_length) noexcept {
    if (out_length == nullptr || source_length == nullptr || (source == nullptr && *source_length != 0)) {
        keldon_error_set(EINVAL);
        return KELDON_INFLATE_NEED_INPUT;
    }
    state s{};
    s.out = static_cast<uint8_t*>(out);
    s.capacity = out != nullptr ? *out_length : 0;
    s.in = static_cast<const uint8_t*>(source);
    s.in_length = *source_length;

    int err;
    uint32_t last;
    do {
        uint32_t type;
        if (!s.bits(1, last) || !s.bits(2, type)) {
            err = kShort;
            break;
        }
        switch (type) {
            case 0:
                err = stored(s);
                break;
            case 1:
                err = codes(s, fixed().lencode, fixed().distcode);
                break;
            case 2:
                err = dynamic(s);
                break;
            default:
                err = KELDON_INFLATE_BAD_BLOCK;
                break;
        }
    } while (err == 0 && last == 0);

    if (err <= 0) {
        *out_length = s.produced;
        *source_length = s.consumed;
    }
    return err;
}

void* keldon_inflate_zlib(keldon_mempool* pool, const void* data, uint32_t length, uint32_t* size) noexcept {
    if (data == nullptr || length == 1) {
        return keldon::detail::fail_null<void>(EINVAL);
    }
    const uint8_t* in = static_cast<const uint8_t*>(data) + 2;
    // Without a length the stream's own end decides; the embedded data is trusted.
    const uint64_t in_length = length == 0 ? std::numeric_limits<uint64_t>::max() : uint64_t{length} - 2;

    uint64_t want = size != nullptr ? *size : 0;
    if (want == 0) {
        uint64_t consumed = in_length;
        if (keldon_inflate_raw(nullptr, &want, in, &consumed) != KELDON_INFLATE_OK) {
            return keldon::detail::fail_null<void>(EINVAL);
        }
        // The size travels in 32 bits; a larger output cannot be reported.
        if (want > std::numeric_limits<uint32_t>::max()) {
            return keldon::detail::fail_null<void>(EINVAL);
        }
    }
    if (want == 0) {
        if (size != nullptr) {
            *size = 0;
        }
        keldon_error_set(0);
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(keldon_mempool_alloc(pool, static_cast<size_t>(want)));
    if (block == nullptr) {
        return nullptr;
    }
    uint64_t produced = want;
    uint64_t consumed = in_length;
    if (keldon_inflate_raw(block, &produced, in, &consumed) != KELDON_INFLATE_OK) {
        keldon_mempool_free(pool, block);
        return keldon::detail::fail_null<void>(EINVAL);
    }
    if (size != nullptr) {
        *size = static_cast<uint32_t>(produced);
    }
    return block;
}
