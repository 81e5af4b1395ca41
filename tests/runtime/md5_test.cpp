/*
 * Checks the MD5 routines against fixed digests, against OpenSSL and through the context's own
 * fields. A context goes through init, then updates that may cut the input anywhere, then final,
 * which writes 16 bytes; digests are compared as lowercase hex strings. The last two tests skip
 * final and read state and count directly, so they also depend on the context's layout.
 */
#include "runtime/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string md5_of(const void* data, size_t n) {
    keldon_md5_context ctx;
    keldon_md5_init(&ctx);
    keldon_md5_update(&ctx, data, n);
    uint8_t digest[16];
    keldon_md5_final(&ctx, digest);
    return hex(digest, 16);
}

std::string openssl_md5(const void* data, size_t n) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    // EXPECT_EQ does not leave the helper on failure; if no length was written, this 0 makes the
    // result an empty string.
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr), 1);
    return hex(digest, len);
}

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* name;
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(md5_of(c.text, std::strlen(c.text)), c.digest);

        // The same text one byte per update.
        keldon_md5_context ctx;
        keldon_md5_init(&ctx);
        for (const char* p = c.text; *p != 0; ++p) {
            keldon_md5_update(&ctx, p, 1);
        }
        uint8_t digest[16];
        keldon_md5_final(&ctx, digest);
        EXPECT_EQ(hex(digest, 16), c.digest);
    }
}

// Around 55, 56, 63, 64 (and the second block's 119, 120, 127, 128) the 0x80 byte and
// the bit count may spill into one more block.
TEST(Md5, PaddingBoundariesMatchOpenssl) {
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) {
        // 7 is odd, so the values modulo 256 differ at all 200 positions, and a byte read from the
        // wrong offset changes the input.
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // 55 bytes plus the 0x80 byte and the 8-byte count fill exactly 64; 56 bytes need 65 and so a
    // second block.
    for (size_t n = 0; n <= 130; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(md5_of(data.data(), n), openssl_md5(data.data(), n));
    }
}

TEST(Md5, RandomDataInRandomSplitsMatchesOpenssl) {
    // The fixed seed repeats the same lengths, bytes and splits on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(1321);
    for (int round = 0; round < 200; ++round) {
        size_t n = rng() % 5000;
        std::vector<uint8_t> data(n);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        keldon_md5_context ctx;
        keldon_md5_init(&ctx);
        size_t pos = 0;
        while (pos < n) {
            // Pieces of 0 to 150 bytes, so some cross block edges and some fill blocks.
            size_t piece = std::min<size_t>(rng() % 151, n - pos);
            keldon_md5_update(&ctx, data.data() + pos, piece);
            pos += piece;
        }
        uint8_t digest[16];
        keldon_md5_final(&ctx, digest);
        SCOPED_TRACE(n);
        EXPECT_EQ(hex(digest, 16), openssl_md5(data.data(), n));
    }
}

TEST(Md5, TransformOfThePaddedBlockGivesTheDigest) {
    // The padded message is built by hand, with zeros from the initializer and 3 * 8 = 24 bits at
    // offset 56. Calling final would pad a second time.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;  // bit count, little-endian
    keldon_md5_context ctx;
    keldon_md5_init(&ctx);
    keldon_md5_transform(&ctx, block);
    uint8_t digest[16];
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            // State words go out lowest byte first: the digest bytes 90 01 50 98 come from
            // state[0] = 0x98500190.
            digest[4 * i + k] = static_cast<uint8_t>(ctx.state[i] >> (8 * k));
        }
    }
    EXPECT_EQ(hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, CountKeepsBitsLowWordFirst) {
    std::vector<uint8_t> data(1000, 'x');
    keldon_md5_context ctx;
    keldon_md5_init(&ctx);
    keldon_md5_update(&ctx, data.data(), data.size());
    keldon_md5_update(&ctx, nullptr, 0);
    EXPECT_EQ(ctx.count[0], 8000u);
    EXPECT_EQ(ctx.count[1], 0u);
    // The count carries into the high word past 2^32 bits.
    ctx.count[0] = 0xFFFFFFF8u;
    // One byte adds 8 bits, and 0xFFFFFFF8 + 8 is 2^32, which leaves 0 in the low word and carries
    // 1 into the high word.
    keldon_md5_update(&ctx, data.data(), 1);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

}  // namespace
