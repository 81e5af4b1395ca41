// MD5 (RFC 1321). A context belongs to one caller; nothing is allocated and nothing
// sets the last error except a null argument (EINVAL, the call then does nothing).
#pragma once

#include <cstdint>

struct keldon_md5_context {
    uint32_t count[2];   // bits hashed so far, low word first
    uint32_t state[4];   // chaining values
    uint8_t buffer[64];  // partial block
};
static_assert(sizeof(keldon_md5_context) == 88, "count, state and buffer with no padding");

// Count 0 and the four initial chaining values.
void keldon_md5_init(keldon_md5_context* ctx) noexcept;
// Adds length bytes; every complete 64-byte block goes through the transform. Null data
// is accepted only with length 0.
void keldon_md5_update(keldon_md5_context* ctx, const void* data, uint64_t length) noexcept;
// The compression function over one 64-byte block, applied to ctx->state.
void keldon_md5_transform(keldon_md5_context* ctx, const uint8_t block[64]) noexcept;
// Pads, appends the bit count and writes the 16-byte digest. The context is left as the
// padding leaves it (not wiped); init it again before reuse.
void keldon_md5_final(keldon_md5_context* ctx, uint8_t digest[16]) noexcept;
