/*
 * Checks the conversion of host names from Unicode to their "xn--" ASCII form and back, and the
 * Punycode decoder on its own. Tables drive most of the tests: a row holds a label for the trace,
 * an input and the expected result, and one loop runs the rows against one call. Failure rows also
 * check what is left in the output, because partial results are part of the contract. The last
 * checks of each kind join two directions: random labels encoded by libwind go through the
 * decoder, and whole names go to ASCII and back.
 */
#include "server/idn.h"

#include <gtest/gtest.h>

extern "C" {
#include <wind.h>
}

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/support/pool_fixture.h"

namespace {

class IdnTest : public keldon::test::PoolTest {
protected:
    keldon_string* make(const char* s) { return keldon_string_new(pool_, 0, s); }
    // The length is passed along with the pointer, so a zero byte inside the string would show up
    // in a comparison instead of cutting the text short.
    std::string text(const keldon_string* s) {
        return std::string(keldon_string_cstr(s), keldon_string_length(s));
    }
};

struct ascii_case {
    const char* name;
    const char* input;
    const char* expect;  // null: the conversion fails
};

TEST_F(IdnTest, ToAscii) {
    // 103 characters, well past the 63 that DNS allows in a label; the table expects it to come
    // back unchanged.
    const std::string long_label(63 + 40, 'a');
    // These two sit on either side of the limit: 1023 bytes must convert and 1024 must fail.
    const std::string fits(KELDON_IDN_MAX_ASCII - 1, 'b');
    const std::string too_long(KELDON_IDN_MAX_ASCII, 'b');
    const std::string long_name = long_label + ".example";
    const ascii_case cases[] = {
        {"empty name", "", ""},
        {"lower-case ASCII unchanged", "www.example.com", "www.example.com"},
        {"capitals are mapped to lower case", "WWW.Example.COM", "www.example.com"},
        {"one non-ASCII label",
         "b\xC3\xBC"
         "cher.de",
         "xn--bcher-kva.de"},
        {"capital umlaut maps before encoding",
         "B\xC3\x9C"
         "CHER.de",
         "xn--bcher-kva.de"},
        {"ideographic full stop becomes a dot", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82jp",
         "xn--wgv71a119e.jp"},
        {"full-width stop is folded to a dot",
         "a\xEF\xBC\x8E"
         "b",
         "a.b"},
        {"trailing dot stays", "example.com.", "example.com."},
        {"empty labels stay empty", "a..b", "a..b"},
        {"sharp s folds to ss",
         "stra\xC3\x9F"
         "e.de",
         "strasse.de"},
        // One code point that nameprep expands to three: more than twice the input.
        {"expansion beyond twice the input", "\xEF\xAC\x83", "ffi"},
        {"a label of 64 or more characters is not refused", long_name.c_str(), long_name.c_str()},
        {"ASCII form of 1023 bytes fits", fits.c_str(), fits.c_str()},
        {"ASCII form of 1024 bytes fails", too_long.c_str(), nullptr},
        {"private-use character is prohibited", "a\xEE\x80\x80.com", nullptr},
        {"invalid UTF-8 fails", "bad\xFF.com", nullptr},
        {"truncated UTF-8 sequence fails", "bad\xC3", nullptr},
    };
    for (const ascii_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts with text of its own, which shows that a success appends to it and a
        // failure leaves it as it was.
        keldon_string* out = make("prefix:");
        // A known error code is planted before the call, so a conversion that sets or clears the
        // code is noticed, whether it succeeds or fails.
        keldon_error_set(EPERM);
        int ok = keldon_idn_to_ascii(out, c.input);
        EXPECT_EQ(keldon_error_get(), EPERM) << "no error code is set";
        if (c.expect == nullptr) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(text(out), "prefix:") << "nothing is appended on failure";
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(text(out), std::string("prefix:") + c.expect);
        }
        keldon_object_release(out);
    }
    // A null output or a null name gives 0 like any other failed conversion.
    EXPECT_EQ(keldon_idn_to_ascii(nullptr, "a"), 0);
    keldon_string* out = make("");
    EXPECT_EQ(keldon_idn_to_ascii(out, nullptr), 0);
    keldon_object_release(out);
}

std::vector<uint32_t> points(const char* s) {
    // Widens each byte to one code point, which is right for ASCII text. The cast keeps a byte
    // above 127 from turning into a huge value where char is signed.
    std::vector<uint32_t> v;
    for (; *s; ++s) {
        v.push_back(static_cast<unsigned char>(*s));
    }
    return v;
}

struct rfc_sample {
    const char* name;
    const char* encoded;  // without "xn--"
    std::vector<uint32_t> decoded;
    // Positions count in the decoded text, not in the encoded one: in sample (L) the B is second
    // in "3B-ww4c..." but has index 2 in decoded, after 0x33 and 0x5E74.
    std::vector<unsigned char> upper;  // indexes written in upper case
};

TEST(Punycode, DecodesRfc3492Samples) {
    // The last hyphen separates the literal characters from the encoded part. In "-> $1.00 <--"
    // that is the final character, so the 11 before it, hyphens included, are copied and nothing
    // is left to decode.
    const rfc_sample samples[] = {
        {"(B) Chinese (simplified)",
         "ihqwcrb4cv8a8dqg056pqjye",
         {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587},
         {}},
        {"(L) 3<nen>B<gumi><kinpachi><sensei>",
         "3B-ww4c5e180e575a65lsy2b",
         {0x33, 0x5E74, 0x42, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F},
         {2}},
        {"(M) <amuro><namie>-with-SUPER-MONKEYS",
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n",
         {0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075, 0x2D, 0x77, 0x69, 0x74, 0x68, 0x2D, 0x53,
          0x55,   0x50,   0x45,   0x52,   0x2D,   0x4D, 0x4F, 0x4E, 0x4B, 0x45, 0x59, 0x53},
         {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23}},
        {"(S) -> $1.00 <-", "-> $1.00 <--", points("-> $1.00 <-"), {}},
        {"only basic code points", "abc-", points("abc"), {}},
        {"nothing at all", "", {}, {}},
    };
    for (const rfc_sample& s : samples) {
        SCOPED_TRACE(s.name);
        std::string in = s.encoded;
        // A decoded code point uses up at least one input character, so this room is enough; the
        // extra element keeps the buffer non-empty for the empty sample. The fill values 0xDEAD
        // and 9 differ from the expected results, so an element that was not written stands out.
        std::vector<uint32_t> out(in.size() + 1, 0xDEAD);
        std::vector<unsigned char> flags(out.size(), 9);
        // Holds the room on the way in and the number of code points written on the way out.
        uint32_t n = static_cast<uint32_t>(out.size());
        ASSERT_EQ(
            keldon_punycode_decode(static_cast<uint32_t>(in.size()), in.data(), &n, out.data(), flags.data()),
            KELDON_PUNYCODE_SUCCESS);
        ASSERT_EQ(n, s.decoded.size());
        out.resize(n);
        EXPECT_EQ(out, s.decoded);
        std::vector<unsigned char> expect_flags(n, 0);
        for (unsigned char i : s.upper) {
            expect_flags[i] = 1;
        }
        flags.resize(n);
        EXPECT_EQ(flags, expect_flags);
    }
}

struct failure_case {
    const char* name;
    std::string input;
    uint32_t room;
    int expect;
};

TEST(Punycode, RefusesBadInputSmallRoomAndOverflow) {
    // In "a-b" the digit b has the value 1, which is not below the first threshold of 1, so the
    // integer needs another digit and the input is over.
    const failure_case cases[] = {
        {"character outside the digit set after the delimiter", "abc-de!f", 16, KELDON_PUNYCODE_BAD_INPUT},
        {"input ends inside an integer", "a-b", 16, KELDON_PUNYCODE_BAD_INPUT},
        {"non-ASCII basic code point", "\xC3\xA4-ca", 16, KELDON_PUNYCODE_BAD_INPUT},
        {"more basic code points than room", "abcdef-", 3, KELDON_PUNYCODE_BIG_OUTPUT},
        {"decoded code point beyond the room", "ihqwcrb4cv8a8dqg056pqjye", 4, KELDON_PUNYCODE_BIG_OUTPUT},
        {"delta passes 4294967295", std::string(20, '9') + "a", 64, KELDON_PUNYCODE_OVERFLOW},
        {"weights pass 4294967295", "99999999a", 64, KELDON_PUNYCODE_OVERFLOW},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> out(c.room + 1);
        // The decoder is told the room of the case, one less than the vector holds.
        uint32_t n = c.room;
        EXPECT_EQ(keldon_punycode_decode(static_cast<uint32_t>(c.input.size()), c.input.data(), &n,
                                         out.data(), nullptr),
                  c.expect);
        EXPECT_EQ(n, c.room) << "the length keeps its value on failure";
    }
}

TEST(Punycode, DecodesWhatLibwindEncodes) {
    // Random labels over several scripts, encoded by the library the server uses for
    // the other direction.
    std::mt19937 rng(20240229);
    const uint32_t ranges[][2] = {
        {0x61, 0x7A}, {0xE0, 0xFF}, {0x3B1, 0x3C9}, {0x430, 0x44F}, {0x4E00, 0x9FFF}};
    for (int round = 0; round < 300; ++round) {
        std::vector<uint32_t> label;
        // 1 to 20 random code points, and one more is appended below.
        size_t len = 1 + rng() % 20;
        for (size_t i = 0; i < len; ++i) {
            const uint32_t* r = ranges[rng() % 5];
            // Both ends of a range are included: for 0x61 to 0x7A the remainder is taken by 26,
            // giving offsets 0 to 25.
            label.push_back(r[0] + rng() % (r[1] - r[0] + 1));
        }
        // A label drawn wholly from the a to z range would be encoded without the prefix, and the
        // check for "xn--" would fail.
        label.push_back(0x4E2D);  // at least one non-ASCII code point
        char buf[512];
        size_t blen = sizeof buf;
        ASSERT_EQ(wind_punycode_label_toascii(label.data(), label.size(), buf, &blen), 0);
        std::string enc(buf, blen);
        ASSERT_EQ(enc.substr(0, 4), "xn--");
        std::vector<uint32_t> out(enc.size());
        uint32_t n = static_cast<uint32_t>(out.size());
        // The decoder takes the encoding without its prefix, so the first four bytes are skipped
        // in both the pointer and the length.
        ASSERT_EQ(keldon_punycode_decode(static_cast<uint32_t>(enc.size() - 4), enc.data() + 4, &n,
                                         out.data(), nullptr),
                  KELDON_PUNYCODE_SUCCESS)
            << enc;
        out.resize(n);
        EXPECT_EQ(out, label) << enc;
    }
}

struct unicode_case {
    const char* name;
    const char* input;
    int expect;
    // Compared on failure too: the labels before the bad one stay in the output, with their dot.
    const char* output;
};

TEST_F(IdnTest, ToUnicode) {
    // Two failures worked out: "ib9b" gives 8 + 35 + 42875 + 12250 = 55168, and with the starting
    // value 128 that is 0xD800, the first surrogate. "99999a" gives 4760385 + 128, far above the
    // last code point 0x10FFFF.
    const unicode_case cases[] = {
        {"plain name unchanged", "www.example.com", 1, "www.example.com"},
        {"encoded label decoded", "xn--bcher-kva.de", 1,
         "b\xC3\xBC"
         "cher.de"},
        {"every label decoded", "xn--wgv71a119e.xn--bcher-kva", 1,
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.b\xC3\xBC"
         "cher"},
        {"prefix in capitals is not a prefix", "XN--bcher-kva.de", 1, "XN--bcher-kva.de"},
        {"empty labels and trailing dot stay", "a..b.", 1, "a..b."},
        {"bare prefix decodes to nothing", "xn--.com", 1, ".com"},
        {"bad second label keeps the first", "a.xn--ab!c.com", 0, "a."},
        {"code point beyond Unicode fails", "xn--99999a", 0, ""},
        {"surrogate code point fails", "ok.xn--ib9b", 0, "ok."},
    };
    for (const unicode_case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* in = make(c.input);
        keldon_string* out = make("");
        EXPECT_EQ(keldon_idn_to_unicode(out, in), c.expect);
        EXPECT_EQ(text(out), c.output);
        keldon_object_release(in);
        keldon_object_release(out);
    }
}

TEST_F(IdnTest, UnicodeNamesSurviveTheRoundTrip) {
    // The names are already lower-case and in composed form. The way to ASCII maps capitals and
    // folds characters, so a name it changes could not come back equal.
    const char* names[] = {
        "b\xC3\xBC"
        "cher.example",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
        "\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95",
        "mixed.\xCE\xB5\xCE\xBB.example.",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        keldon_string* ascii = make("");
        ASSERT_EQ(keldon_idn_to_ascii(ascii, name), 1);
        for (char ch : text(ascii)) {
            EXPECT_LT(static_cast<unsigned char>(ch), 128);
        }
        keldon_string* back = make("");
        ASSERT_EQ(keldon_idn_to_unicode(back, ascii), 1);
        EXPECT_EQ(text(back), name);
        keldon_object_release(ascii);
        keldon_object_release(back);
    }
}

}  // namespace
