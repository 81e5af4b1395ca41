/*
 * Hashes a byte stream with MD5 in constant memory. Init sets up the context, update may then take
 * the data in pieces of whatever length, and final pads and writes the digest. Update cuts the
 * input into 64-byte blocks for the transform and keeps a short remainder in ctx->buffer; how full
 * that buffer is follows from the bit count. Final sends its padding through update too, so the
 * last blocks take the same path.
 */
#include "runtime/md5.h"

#include <cerrno>
#include <cstring>

#include "runtime/context.h"

namespace {

// n must lie in 1 to 31, as a shift by 32 would be undefined; kShift holds 4 to 23.
constexpr uint32_t rotl(uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}

// Sines table T[i] = floor(2^32 * |sin(i + 1)|) and the per-step shift amounts.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rows are rounds and columns are the step modulo 4: step 17 is in round 1, column 1, and rotates
// by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void put_le32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void keldon_md5_init(keldon_md5_context* ctx) noexcept {
    if (ctx == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void keldon_md5_transform(keldon_md5_context* ctx, const uint8_t block[64]) noexcept {
    if (ctx == nullptr || block == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* p = block + 4 * i;
        // Words are put together from bytes, low byte first, so neither the machine's byte order
        // nor the block's alignment matters.
        x[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        uint32_t f;
        int k;  // message word of this step
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The four values move along one place. d waits in t because a is still needed in the sum
        // for b, where f also comes from the old values.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
        a = t;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

void keldon_md5_update(keldon_md5_context* ctx, const void* data, uint64_t length) noexcept {
    if (ctx == nullptr || (data == nullptr && length != 0)) {
        keldon_error_set(EINVAL);
        return;
    }
    if (length == 0) {
        return;
    }
    auto* in = static_cast<const uint8_t*>(data);
    // Taken from the old count, so it has to come before the count moves on: 24 bits mean that 3
    // bytes are waiting in the buffer.
    uint32_t used = (ctx->count[0] >> 3) & 63;
    // The bit count is kept modulo 2^64, as the padding records it.
    uint64_t bits = (uint64_t{ctx->count[1]} << 32 | ctx->count[0]) + (length << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        uint64_t room = 64 - used;
        // An input that exactly fills the buffer goes on to the transform, so between calls at
        // most 63 bytes wait here.
        if (length < room) {
            std::memcpy(ctx->buffer + used, in, length);
            return;
        }
        std::memcpy(ctx->buffer + used, in, room);
        keldon_md5_transform(ctx, ctx->buffer);
        in += room;
        length -= room;
    }
    for (; length >= 64; in += 64, length -= 64) {
        keldon_md5_transform(ctx, in);
    }
    if (length != 0) {
        std::memcpy(ctx->buffer, in, length);
    }
}

void keldon_md5_final(keldon_md5_context* ctx, uint8_t digest[16]) noexcept {
    if (ctx == nullptr || digest == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    uint8_t bits[8];
    // Saved before the padding, since update adds the padding's own bits to ctx->count.
    put_le32(bits, ctx->count[0]);
    put_le32(bits + 4, ctx->count[1]);
    // A 0x80 byte, then zeros up to 56 bytes modulo 64, then the 64-bit count.
    static constexpr uint8_t kPadding[64] = {0x80};
    uint32_t used = (ctx->count[0] >> 3) & 63;
    // Gives 1 to 64 bytes, so the 0x80 is always included: 55 used bytes take 1, while 56 take 64
    // and push the count into another block.
    uint32_t pad = used < 56 ? 56 - used : 120 - used;
    keldon_md5_update(ctx, kPadding, pad);
    keldon_md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; ++i) {
        put_le32(digest + 4 * i, ctx->state[i]);
    }
}
