/*
 * Checks the encoders, decoders and converters that work on library strings: base64, URL, HTML and
 * shell escapes, MD5, UTF and Latin-1 conversions, and the splitting of request URIs. Many tests
 * walk a table of named cases, and SCOPED_TRACE puts the name into a failure message. The class
 * str owns a library string for one scope, while convert drives the raw pointer converters over a
 * guarded buffer. Destinations often start as "x", which shows that a routine appends and that a
 * refused call leaves the old text.
 */
#include "runtime/encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "runtime/detail/form.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/text.h"

namespace {

class EncodingTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without a thread
    // context.
    void SetUp() override { ASSERT_EQ(keldon_thread_context_ensure(), 1); }
};

// A library string released at the end of the scope.
class str {
public:
    // Text given this way ends at its first zero byte, because no length is passed on.
    explicit str(const char* text = "") : s_(keldon_string_create(text)) {}
    // Starts from a string created from null and appends by length, so zero bytes inside the data
    // are kept.
    str(const void* bytes, size_t n) : s_(keldon_string_create(nullptr)) {
        keldon_string_append_bytes(s_, bytes, n);
    }
    explicit str(const std::string& bytes) : str(bytes.data(), bytes.size()) {}
    ~str() { keldon_object_release(s_); }
    // The destructor releases the one reference held here; a copy would hold the same pointer and
    // release it a second time.
    str(const str&) = delete;
    str& operator=(const str&) = delete;
    // Lets a str stand wherever a keldon_string* is expected. The pointer is only lent and must
    // not be used once the str has gone out of scope.
    operator keldon_string*() const { return s_; }
    keldon_string* operator->() const { return s_; }
    // Takes the stored length and not the first zero byte as the end, so comparisons see embedded
    // and trailing zeros.
    std::string text() const {
        return {keldon_string_cstr(s_), static_cast<size_t>(keldon_string_length(s_))};
    }

private:
    keldon_string* s_;
};

// Takes ints because values such as 0xFB do not fit a signed char, and a braced list of char would
// reject them as narrowing.
std::string bytes_of(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) {
        s += static_cast<char>(c);
    }
    return s;
}

// ---- base64 ---------------------------------------------------------------------------

TEST_F(EncodingTest, Base64EncodeExamples) {
    struct Case {
        const char* name;
        std::string in;
        int pad;
        int url_safe;
        const char* out;
    };
    // Each character carries six bits. The bytes FB FF are 111110 111111 1111, filled up with two
    // zero bits to 62, 63 and 60, which gives "+/8". The url-safe alphabet changes just the
    // characters for 62 and 63, hence "-_8". Padding rounds the text up to a multiple of four:
    // four zero bytes need six characters and two "=".
    const Case cases[] = {
        {"three bytes", "abc", 1, 0, "YWJj"},
        {"two bytes padded", "ab", 1, 0, "YWI="},
        {"two bytes unpadded", "ab", 0, 0, "YWI"},
        {"one byte padded", "a", 1, 0, "YQ=="},
        {"one byte unpadded", "a", 0, 0, "YQ"},
        {"standard alphabet", bytes_of({0xFB, 0xFF}), 1, 0, "+/8="},
        {"url-safe alphabet", bytes_of({0xFB, 0xFF}), 1, 1, "-_8="},
        {"url-safe unpadded", bytes_of({0xFB, 0xFF}), 0, 1, "-_8"},
        {"zero bytes", bytes_of({0, 0, 0, 0}), 1, 0, "AAAAAA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str out("x");
        ASSERT_EQ(keldon_string_base64_encode(out, c.in.data(), c.in.size(), c.pad, c.url_safe, 0), 1);
        EXPECT_EQ(out.text(), std::string("x") + c.out);
    }
    str out;
    // Null data counts as empty whatever length comes with it, and so does length 0: both succeed
    // and append nothing. A null destination is an error.
    EXPECT_EQ(keldon_string_base64_encode(out, nullptr, 5, 1, 0, 0), 1);
    EXPECT_EQ(keldon_string_base64_encode(out, "abc", 0, 1, 0, 0), 1);
    EXPECT_EQ(out.text(), "");
    // Cleared first, so the EINVAL below must have been set by this call and not by an earlier
    // one.
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_base64_encode(nullptr, "abc", 3, 1, 0, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(EncodingTest, Base64MatchesOpensslAndRoundTrips) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated. The
    // lengths 0 to 299 cover the three possible remainders modulo 3 and thus the three forms of
    // padding.
    std::mt19937 rng(4648);
    for (size_t n = 0; n < 300; ++n) {
        std::string data(n, '\0');
        for (auto& b : data) {
            b = static_cast<char>(rng());
        }
        // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
        // terminating zero, which the extra byte holds. For n = 4 that is 4 * 2 + 1 = 9, and the
        // resize to the returned length of 8 drops the zero again.
        std::string expect(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expect.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
        expect.resize(static_cast<size_t>(len));
        SCOPED_TRACE(n);

        str in(data);
        str padded;
        ASSERT_EQ(keldon_string_base64_encode_string(padded, in), 1);
        EXPECT_EQ(padded.text(), expect);

        std::string url = expect;
        for (auto& c : url) {
            // Derives the url-safe text from the OpenSSL result by swapping the two characters
            // that differ and then cutting the padding.
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        }
        // For an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is
        // valid there too.
        url.erase(url.find_last_not_of('=') + 1);
        str bare;
        ASSERT_EQ(keldon_string_base64_encode(bare, data.data(), n, 0, 1, 0), 1);
        EXPECT_EQ(bare.text(), n == 0 ? "" : url);

        str decoded;
        ASSERT_EQ(keldon_string_base64_decode(decoded, padded), 1);
        EXPECT_EQ(decoded.text(), data);
        // Unpadded standard text decodes the same.
        std::string unpadded = expect.substr(0, expect.find('='));
        // When n is a multiple of 3 there is no "=", find gives npos and substr takes the whole
        // text, so such lengths simply decode the same text twice.
        str plain(unpadded);
        str decoded2;
        ASSERT_EQ(keldon_string_base64_decode(decoded2, plain), 1);
        EXPECT_EQ(decoded2.text(), data);
    }
}

TEST_F(EncodingTest, Base64DecodeSkipsBytesOutsideTheAlphabet) {
    struct Case {
        const char* name;
        const char* before;
        std::string in;
        std::string out;
    };
    // Skipped bytes add no bits; the remaining characters are joined six bits at a time, and bits
    // that do not fill a byte at the end are dropped. "YWJ" has 18 bits and gives two bytes.
    // "YQ==YWI=" is read as "YQYWI", 30 bits, which gives 61 06 16 and not "a" followed by "ab".
    // As "-" and "_" are skipped too, url-safe text that contains them does not decode back to its
    // source.
    const Case cases[] = {
        {"padded", "", "YWI=", "ab"},
        {"blank inside", "", "YW Jj", "abc"},
        {"line breaks and tabs", "", "YW\r\nJ\tj", "abc"},
        {"url-safe characters are skipped, a lone 8 gives nothing", "", "-_8", ""},
        {"appends after existing text", "x", "YWI=", "xab"},
        {"bytes from 0x80 are skipped", "", bytes_of({'Y', 0xC3, 'W', 0xFF, 'J', 'j'}), "abc"},
        {"three characters give two bytes", "", "YWJ", "ab"},
        {"padding inside is skipped", "", "YQ==YWI=", "a\x06\x16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str out(c.before);
        str in(c.in);
        ASSERT_EQ(keldon_string_base64_decode(out, in), 1);
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(keldon_string_length(out), c.out.size());
    }
    str out;
    // A null source is treated as empty text and succeeds.
    EXPECT_EQ(keldon_string_base64_decode(out, nullptr), 1);
    EXPECT_EQ(out.text(), "");
}

// ---- strings given as their own source --------------------------------------------------

TEST_F(EncodingTest, StringAsItsOwnSourceIsRefused) {
    // These routines take a source string and a destination string, and appending to the string
    // being read is refused. A new routine of this shape belongs in the list.
    const std::pair<const char*, std::function<int(keldon_string*)>> routines[] = {
        {"base64_encode_string", [](keldon_string* s) { return keldon_string_base64_encode_string(s, s); }},
        {"base64_decode", [](keldon_string* s) { return keldon_string_base64_decode(s, s); }},
        {"url_encode", [](keldon_string* s) { return keldon_string_url_encode(s, s); }},
        {"html_escape", [](keldon_string* s) { return keldon_string_html_escape(s, s); }},
        {"shell_escape", [](keldon_string* s) { return keldon_string_shell_escape(s, s); }},
        {"md5_hex", [](keldon_string* s) { return keldon_string_md5_hex(s, s); }},
        {"wstring_append_utf8_string",
         [](keldon_string* s) { return keldon_wstring_append_utf8_string(s, s, 0); }},
        {"append_utf16_string", [](keldon_string* s) { return keldon_string_append_utf16_string(s, s, 0); }},
    };
    for (const auto& [name, routine] : routines) {
        SCOPED_TRACE(name);
        str s("a b");
        keldon_error_set(0);
        // EINVAL shows that the identity of the strings is what was refused. For
        // append_utf16_string the three bytes of "a b" would otherwise fail as a cut-off unit, but
        // that gives ERANGE.
        EXPECT_EQ(routine(s), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        EXPECT_EQ(s.text(), "a b");
        // Here source and destination are both null. A null source alone would pass as empty text,
        // so the 0 comes from the null destination.
        EXPECT_EQ(routine(nullptr), 0);
    }
}

// The reservation may move the destination's block: bytes taken from that block must
// be read before it moves.
TEST_F(EncodingTest, BytesFromTheDestinationItselfSurviveItsGrowth) {
    const std::pair<const char*, std::function<int(keldon_string*, const char*, size_t)>> routines[] = {
        {"base64_encode", [](keldon_string* s, const char* p,
                             size_t n) { return keldon_string_base64_encode(s, p, n, 1, 0, 1); }},
        {"append_latin1",
         [](keldon_string* s, const char* p, size_t n) { return keldon_string_append_latin1(s, p, n); }},
        {"append_utf8_as_latin1",
         [](keldon_string* s, const char* p, size_t n) {
             return keldon_string_append_utf8_as_latin1(s, p, n, 0, '?');
         }},
    };
    // Long enough that the result needs much more space: base64 turns 200 bytes into 67 groups,
    // 268 characters. The letter is ASCII, so both Latin-1 conversions reproduce it unchanged.
    std::string text(200, 'k');
    for (const auto& [name, routine] : routines) {
        SCOPED_TRACE(name);
        str expect(text);
        str scratch;
        // Builds the expected text without aliasing: the routine writes into a separate string,
        // whose text is then appended to a copy of the start text.
        ASSERT_EQ(routine(scratch, text.data(), text.size()), 1);
        ASSERT_EQ(keldon_string_append_string(expect, scratch), 1);

        str s(text);
        // The pointer and length are taken before the call and describe the text inside s, so the
        // source lies in the block that the call may move.
        ASSERT_EQ(routine(s, s->data, s->length), 1);
        EXPECT_EQ(s.text(), expect.text());
    }
}

// ---- URL ------------------------------------------------------------------------------

TEST_F(EncodingTest, UrlEncode) {
    struct Case {
        const char* name;
        std::string in;
        const char* out;
    };
    // Letters, digits and the marks !'()*-./_~ stay; the other bytes tested become "%" and two
    // uppercase hex digits. The "/" stays, so a whole path can be passed, and a blank becomes %20,
    // not "+". Because "%" is encoded itself, text that is already encoded gets encoded twice:
    // "%20" would become "%2520".
    const Case cases[] = {
        {"blank and kept marks", "a b/c~", "a%20b/c~"},
        {"byte above 0x7f", bytes_of({0xE9}), "%E9"},
        {"every kept punctuation mark", "!'()*-./_~", "!'()*-./_~"},
        {"reserved characters", "?&=#%+:", "%3F%26%3D%23%25%2B%3A"},
        {"control and zero bytes", bytes_of({0, 10, 0x7F}), "%00%0A%7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str out("x");
        str in(c.in);
        ASSERT_EQ(keldon_string_url_encode(out, in), 1);
        EXPECT_EQ(out.text(), std::string("x") + c.out);
    }
}

TEST_F(EncodingTest, UrlDecode) {
    struct Case {
        const char* name;
        const char* in;
        int form;
        bool ok;
        std::string out;
    };
    // Decoding works in place. An escape needs "%" and two hex digits inside the text, so "ab%4"
    // fails although "ab" alone is fine. In "%c3%A9" both cases of digit are read, giving the
    // bytes C3 A9. The escape %00 is refused, while url_encode does write it for a zero byte, so
    // text with zero bytes cannot make the round trip.
    const Case cases[] = {
        {"form style reads + as a blank", "a+b%2Fc", 1, true, "a b/c"},
        {"plain style keeps +", "a+b%2Fc", 0, true, "a+b/c"},
        {"either case of hex digits", "%c3%A9", 0, true, bytes_of({0xC3, 0xA9})},
        {"nothing to decode", "plain", 0, true, "plain"},
        {"percent and one digit at the end", "ab%4", 0, false, ""},
        {"percent at the end", "ab%", 0, false, ""},
        {"non-hex digits", "%zz", 0, false, ""},
        {"one non-hex digit", "%4g", 0, false, ""},
        {"escape of the zero byte", "a%00b", 1, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str s(c.in);
        keldon_error_set(0);
        int r = c.form ? keldon_string_url_decode_form(s) : keldon_string_url_decode(s);
        EXPECT_EQ(r, c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(s.text(), c.out);
        } else {
            // Malformed input is reported as ERANGE, which keeps it apart from the EINVAL for bad
            // arguments.
            EXPECT_EQ(keldon_error_get(), ERANGE);
            EXPECT_EQ(keldon_string_length(s), std::strlen(c.in));  // left as it was
        }
    }
    // Null and empty strings have nothing to decode and count as success.
    EXPECT_EQ(keldon_string_url_decode(nullptr), 1);
    str empty;
    EXPECT_EQ(keldon_string_url_decode_form(empty), 1);
}

// ---- escaping -------------------------------------------------------------------------

TEST_F(EncodingTest, HtmlAndShellEscape) {
    struct Case {
        const char* name;
        const char* in;
        const char* html;
        const char* shell;
    };
    const Case cases[] = {
        {"markup", "x<y & z", "x&lt;y &amp; z", "x<y\\ \\&\\ z"},
        {"quotes", "\"q\" 'a'", "&quot;q&quot; &#39;a&#39;", "\\\"q\\\"\\ \\'a\\'"},
        {"a backslash protects nothing", "\\<", "\\&lt;", "\\\\<"},
        {"shell specials", "(*?|)", "(*?|)", "\\(\\*\\?\\|\\)"},
        {"nothing to escape", "plain-text", "plain-text", "plain-text"},
        {"greater than", "a>b", "a&gt;b", "a>b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str in(c.in);
        str html("x");
        ASSERT_EQ(keldon_string_html_escape(html, in), 1);
        EXPECT_EQ(html.text(), std::string("x") + c.html);
        str shell("x");
        ASSERT_EQ(keldon_string_shell_escape(shell, in), 1);
        EXPECT_EQ(shell.text(), std::string("x") + c.shell);
    }
    // A null source succeeds and leaves the destination as it was.
    str out("kept");
    EXPECT_EQ(keldon_string_html_escape(out, nullptr), 1);
    EXPECT_EQ(keldon_string_shell_escape(out, nullptr), 1);
    EXPECT_EQ(out.text(), "kept");
}

TEST_F(EncodingTest, Unescape) {
    struct Case {
        const char* name;
        const char* in;
        bool ok;
        const char* out;
    };
    // A backslash is removed and the byte behind it is kept whatever it is, so of two backslashes
    // the second one stays. The four bytes a\\b thus give the three bytes a\b. A backslash at the
    // very end has no byte to keep and makes the call fail with ERANGE.
    const Case cases[] = {
        {"backslash in the middle", "a\\b", true, "ab"}, {"escaped backslash", "a\\\\b", true, "a\\b"},
        {"escaped blank", "\\ x", true, " x"},           {"backslash as the last byte", "ab\\", false, ""},
        {"nothing to remove", "abc", true, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str s(c.in);
        keldon_error_set(0);
        EXPECT_EQ(keldon_string_unescape(s), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(s.text(), c.out);
        } else {
            EXPECT_EQ(keldon_error_get(), ERANGE);
        }
    }
    EXPECT_EQ(keldon_string_unescape(nullptr), 1);
}

// The digest is appended as 32 lowercase hex digits behind the existing text.
TEST_F(EncodingTest, Md5Hex) {
    str out("x");
    str abc("abc");
    ASSERT_EQ(keldon_string_md5_hex(out, abc), 1);
    EXPECT_EQ(out.text(), "x900150983cd24fb0d6963f7d28e17f72");
    str none;
    // Unlike the encoders and escapers, which append nothing for a null source, this routine
    // hashes it as empty input and still appends 32 digits.
    ASSERT_EQ(keldon_string_md5_hex(none, nullptr), 1);
    EXPECT_EQ(none.text(), "d41d8cd98f00b204e9800998ecf8427e");
    // Binary bytes count, zero bytes included.
    str zero(std::string(1, '\0'));
    str z;
    ASSERT_EQ(keldon_string_md5_hex(z, zero), 1);
    EXPECT_EQ(z.text(), "93b885adfe0da089cdf634904fd59f71");
}

// ---- UTF-8 checks ---------------------------------------------------------------------

TEST_F(EncodingTest, Utf8Validation) {
    struct Case {
        const char* name;
        std::string in;
        int lenient;
        int strict;
        // Set on failure as well: it then tells how many sequences were complete before the bad or
        // cut-off one.
        uint64_t count;  // complete sequences before the stop
    };
    const int ok = KELDON_CONV_OK;
    const int cut = KELDON_CONV_SOURCE_EXHAUSTED;
    const int bad = KELDON_CONV_ILLEGAL;
    // Lenient mode accepts encoded surrogates and four-byte sequences, strict mode refuses both.
    // Overlong forms fail in either mode because a shorter form exists: E0 9F BF would be 0x7FF,
    // which fits in two bytes, and F0 8F BF BF would be 0xFFFF, which fits in three. F4 90 80 80
    // would be 0x110000, just past the last code point. A sequence counts as cut off only if the
    // bytes present could still begin a legal one: E2 82 could, E2 41 could not.
    const Case cases[] = {
        {"empty", "", ok, ok, 0},
        {"ascii", "abc", ok, ok, 3},
        {"two bytes", bytes_of({0xC3, 0xA9}), ok, ok, 1},
        {"euro sign", bytes_of({0xE2, 0x82, 0xAC}), ok, ok, 1},
        {"lowest three-byte", bytes_of({0xE0, 0xA0, 0x80}), ok, ok, 1},
        {"four bytes", bytes_of({0xF0, 0x9F, 0x98, 0x80}), ok, bad, 1},
        {"highest code point", bytes_of({0xF4, 0x8F, 0xBF, 0xBF}), ok, bad, 1},
        {"encoded surrogate", bytes_of({0xED, 0xA0, 0x80}), ok, bad, 1},
        {"overlong two bytes", bytes_of({0xC0, 0x80}), bad, bad, 0},
        {"overlong C1", bytes_of({0xC1, 0xBF}), bad, bad, 0},
        {"overlong three bytes", bytes_of({0xE0, 0x9F, 0xBF}), bad, bad, 0},
        {"overlong four bytes", bytes_of({0xF0, 0x8F, 0xBF, 0xBF}), bad, bad, 0},
        {"above U+10FFFF", bytes_of({0xF4, 0x90, 0x80, 0x80}), bad, bad, 0},
        {"lead byte F5", bytes_of({0xF5, 0x80, 0x80, 0x80}), bad, bad, 0},
        {"lead byte FF", bytes_of({0xFF}), bad, bad, 0},
        {"lone continuation byte", bytes_of({'a', 0x80}), bad, bad, 1},
        {"bad continuation byte", bytes_of({0xE2, 0x41, 0xAC}), bad, bad, 0},
        {"bad byte before the end", bytes_of({0xE2, 0x41}), bad, bad, 0},
        {"cut-off two bytes", bytes_of({'a', 0xC3}), cut, cut, 1},
        {"cut-off three bytes", bytes_of({0xE2, 0x82}), cut, cut, 0},
        {"cut-off four bytes", bytes_of({'x', 'y', 0xF0, 0x9F, 0x98}), cut, cut, 2},
        {"zero byte is a character", std::string("a\0b", 3), ok, ok, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* p = reinterpret_cast<const uint8_t*>(c.in.data());
        const uint8_t* end = p + c.in.size();
        EXPECT_EQ(keldon_utf8_validate(p, end, 0), c.lenient);
        EXPECT_EQ(keldon_utf8_validate(p, end, 1), c.strict);
        // A start value that no case expects, so a count of 0 must have been written by the call.
        uint64_t count = 99;
        EXPECT_EQ(keldon_utf8_count(p, end, &count), c.lenient);
        EXPECT_EQ(count, c.count);
        // An empty range has no first sequence to judge and is left out.
        if (!c.in.empty()) {
            // keldon_utf8_is_legal looks at the first sequence alone. The text 'a' 80 is therefore
            // legal here with count 1, although validating the whole range fails.
            bool first_legal = c.lenient == ok || c.count > 0;
            EXPECT_EQ(keldon_utf8_is_legal(p, end), first_legal ? 1 : 0);
        }

        str s(c.in);
        EXPECT_EQ(keldon_string_is_utf8(s, 0), c.lenient == ok ? 1 : 0);
        EXPECT_EQ(keldon_string_is_utf8(s, KELDON_UTF_STRICT), c.strict == ok ? 1 : 0);
        // The string form folds illegal and cut-off text into -1, so callers must test for that
        // before using the result as a size. Null gives 0, as empty text does.
        EXPECT_EQ(keldon_string_utf8_length(s), c.lenient == ok ? static_cast<int64_t>(c.count) : -1);
    }
    EXPECT_EQ(keldon_string_is_utf8(nullptr, 0), 1);
    EXPECT_EQ(keldon_string_utf8_length(nullptr), 0);
    // The literal is in two parts because a hex escape takes in all hex digits that follow:
    // "\xACa" would be read as a single escape.
    str mixed(
        "\xC3\xA9\xE2\x82\xAC"
        "a");
    EXPECT_EQ(keldon_string_utf8_length(mixed), 3);
}

// ---- converters -----------------------------------------------------------------------

template <class In, class Out>
struct conversion {
    int result;
    size_t consumed;  // source units consumed
    // Holds just the units the converter wrote, without the unused room.
    std::vector<Out> out;
};

// Runs a converter on a copy of the input with room for a given number of output units. The
// converter receives the addresses of its source and output positions and moves both, so the
// distance each has travelled gives the consumed count and the written output.
template <class In, class Out, class Fn>
conversion<In, Out> convert(const std::vector<In>& in, size_t room, Fn fn) {
    std::vector<In> src = in;
    std::vector<Out> dst(room + 1);  // one spare element that must stay untouched
    // The marker is cut to the width of Out, which makes it 0x5A for bytes. The end passed to the
    // converter lies before this element, so a write one unit too far changes it.
    dst[room] = static_cast<Out>(0x5A5A);
    const In* s = src.data();
    Out* d = dst.data();
    int r = fn(&s, src.data() + src.size(), &d, dst.data() + room);
    EXPECT_EQ(dst[room], static_cast<Out>(0x5A5A));
    return {r, static_cast<size_t>(s - src.data()), std::vector<Out>(dst.data(), d)};
}

std::vector<uint8_t> u8(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int c : b) {
        v.push_back(static_cast<uint8_t>(c));
    }
    return v;
}

TEST_F(EncodingTest, Utf8ToUtf16) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        int strict;
        size_t room;
        int result;
        size_t consumed;
        std::vector<uint16_t> out;
    };
    // A sequence is consumed together with the unit it yields. With room for one unit, "a"
    // followed by the euro sign stops with 1 byte consumed, so a caller can go on from there with
    // a new buffer. Lenient mode turns a four-byte sequence into one blank and not into a
    // surrogate pair, so the character is lost; strict mode stops in front of it.
    const Case cases[] = {
        {"ascii and two bytes", u8({'a', 0xC3, 0xA9}), 1, 8, KELDON_CONV_OK, 3, {0x61, 0xE9}},
        {"emoji is a blank when lenient",
         u8({'a', 0xF0, 0x9F, 0x98, 0x80, 'b'}),
         0,
         8,
         KELDON_CONV_OK,
         6,
         {0x61, 0x20, 0x62}},
        {"emoji stops strict mode at its lead byte",
         u8({'a', 0xF0, 0x9F, 0x98, 0x80, 'b'}),
         1,
         8,
         KELDON_CONV_ILLEGAL,
         1,
         {0x61}},
        {"surrogate kept when lenient", u8({0xED, 0xA0, 0x80}), 0, 8, KELDON_CONV_OK, 3, {0xD800}},
        {"surrogate refused when strict", u8({0xED, 0xA0, 0x80}), 1, 8, KELDON_CONV_ILLEGAL, 0, {}},
        {"cut-off sequence", u8({'a', 0xE2, 0x82}), 0, 8, KELDON_CONV_SOURCE_EXHAUSTED, 1, {0x61}},
        {"illegal sequence", u8({'a', 0xC0, 0x80}), 0, 8, KELDON_CONV_ILLEGAL, 1, {0x61}},
        {"full output", u8({'a', 0xE2, 0x82, 0xAC}), 0, 1, KELDON_CONV_TARGET_EXHAUSTED, 1, {0x61}},
        {"no room at all", u8({'a'}), 0, 0, KELDON_CONV_TARGET_EXHAUSTED, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = convert<uint8_t, uint16_t>(c.in, c.room, [&](auto s, auto se, auto d, auto de) {
            return keldon_utf8_to_utf16(s, se, d, de, c.strict);
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(EncodingTest, ConverterCursors) {
    const uint8_t* src = nullptr;
    uint16_t* dst = nullptr;
    EXPECT_EQ(keldon_utf8_to_utf16(&src, nullptr, &dst, nullptr, 1), KELDON_CONV_OK);  // empty areas
    keldon_error_set(0);
    // Here the address of the source position itself is null, not the position. The result code is
    // the one that illegal text gives too, so it takes the EINVAL to recognise a bad argument.
    EXPECT_EQ(keldon_utf8_to_utf16(nullptr, nullptr, &dst, nullptr, 1), KELDON_CONV_ILLEGAL);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    const uint8_t text[] = {'a'};
    // A null output position with a non-null end is refused too, and the source position must not
    // move.
    src = text;
    EXPECT_EQ(keldon_utf8_to_utf16(&src, text + 1, &dst, dst + 4, 1), KELDON_CONV_ILLEGAL);
    EXPECT_EQ(src, text);
}

TEST_F(EncodingTest, Utf8ToUtf32AndLatin1) {
    // This converter has no strict argument. It passes the surrogate through as 0xD800, and the
    // four-byte sequence keeps its value 0x10FFFF, as one UTF-32 unit can hold it.
    auto r32 = convert<uint8_t, uint32_t>(
        u8({'a', 0xED, 0xA0, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}), 8,
        [](auto s, auto se, auto d, auto de) { return keldon_utf8_to_utf32(s, se, d, de); });
    EXPECT_EQ(r32.result, KELDON_CONV_OK);
    EXPECT_EQ(r32.out, (std::vector<uint32_t>{0x61, 0xD800, 0x10FFFF}));

    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        // Written for characters above U+00FF; 0 means that there is no substitute and conversion
        // stops at such a character.
        uint8_t substitute;
        size_t room;
        int result;
        size_t consumed;
        std::vector<uint8_t> out;
    };
    const std::vector<uint8_t> e_euro = u8({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 'a'});
    // KELDON_CONV_UNREPRESENTABLE leaves the source position behind the character: 2 bytes for the
    // first and 3 for the euro sign make 5. A caller can write a replacement of its own and
    // continue. Illegal text and a full output leave the position in front of the sequence
    // instead.
    const Case cases[] = {
        {"substitute for the euro sign", e_euro, '?', 8, KELDON_CONV_OK, 6, u8({0xE9, '?', 'a'})},
        {"no substitute stops after the sequence", e_euro, 0, 8, KELDON_CONV_UNREPRESENTABLE, 5, u8({0xE9})},
        {"U+00FF is the last byte", u8({0xC3, 0xBF}), '?', 8, KELDON_CONV_OK, 2, u8({0xFF})},
        {"full output", e_euro, '?', 1, KELDON_CONV_TARGET_EXHAUSTED, 2, u8({0xE9})},
        {"illegal sequence", u8({'a', 0xFF}), '?', 8, KELDON_CONV_ILLEGAL, 1, u8({'a'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = convert<uint8_t, uint8_t>(c.in, c.room, [&](auto s, auto se, auto d, auto de) {
            return keldon_utf8_to_latin1(s, se, d, de, 1, c.substitute);
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(EncodingTest, Utf16ToUtf8AndUtf32) {
    struct Case {
        const char* name;
        std::vector<uint16_t> in;
        int strict;
        size_t room;
        int result;
        size_t consumed;
        std::vector<uint8_t> out;
        std::vector<uint32_t> out32;  // same input to UTF-32 with ample room
        int result32;
    };
    // A pair is joined as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 for D83D DE00. With three bytes
    // of room neither unit of the pair is consumed and nothing is written. A high surrogate is
    // judged by the unit behind it, so as the last unit it passes in strict mode as well and is
    // encoded alone as ED A0 BD, while before a letter it is refused.
    const Case cases[] = {
        {"surrogate pair",
         {0xD83D, 0xDE00},
         1,
         8,
         KELDON_CONV_OK,
         2,
         u8({0xF0, 0x9F, 0x98, 0x80}),
         {0x1F600},
         KELDON_CONV_OK},
        {"one to three bytes",
         {0x41, 0xE9, 0x20AC},
         1,
         8,
         KELDON_CONV_OK,
         3,
         u8({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}),
         {0x41, 0xE9, 0x20AC},
         KELDON_CONV_OK},
        {"high surrogate before a letter, strict",
         {0x41, 0xD83D, 0x61},
         1,
         8,
         KELDON_CONV_ILLEGAL,
         1,
         u8({0x41}),
         {0x41},
         KELDON_CONV_ILLEGAL},
        {"high surrogate before a letter, lenient",
         {0xD83D, 0x61},
         0,
         8,
         KELDON_CONV_OK,
         2,
         u8({0xED, 0xA0, 0xBD, 0x61}),
         {0xD83D, 0x61},
         KELDON_CONV_OK},
        {"lone low surrogate, strict", {0xDE00}, 1, 8, KELDON_CONV_ILLEGAL, 0, {}, {}, KELDON_CONV_ILLEGAL},
        {"lone low surrogate, lenient",
         {0xDE00},
         0,
         8,
         KELDON_CONV_OK,
         1,
         u8({0xED, 0xB8, 0x80}),
         {0xDE00},
         KELDON_CONV_OK},
        {"high surrogate as the last unit, strict",
         {0x61, 0xD83D},
         1,
         8,
         KELDON_CONV_OK,
         2,
         u8({0x61, 0xED, 0xA0, 0xBD}),
         {0x61, 0xD83D},
         KELDON_CONV_OK},
        {"full output",
         {0x61, 0xE9},
         1,
         2,
         KELDON_CONV_TARGET_EXHAUSTED,
         1,
         u8({0x61}),
         {0x61, 0xE9},
         KELDON_CONV_OK},
        {"pair without room for four bytes",
         {0xD83D, 0xDE00},
         1,
         3,
         KELDON_CONV_TARGET_EXHAUSTED,
         0,
         {},
         {0x1F600},
         KELDON_CONV_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = convert<uint16_t, uint8_t>(c.in, c.room, [&](auto s, auto se, auto d, auto de) {
            return keldon_utf16_to_utf8(s, se, d, de, c.strict);
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.out, c.out);
        // Eight units are ample, since an input unit yields at most one UTF-32 unit. This is why
        // the two cases with a full UTF-8 output end with KELDON_CONV_OK here.
        auto r32 = convert<uint16_t, uint32_t>(c.in, 8, [&](auto s, auto se, auto d, auto de) {
            return keldon_utf16_to_utf32(s, se, d, de, c.strict);
        });
        EXPECT_EQ(r32.result, c.result32);
        EXPECT_EQ(r32.out, c.out32);
    }
}

TEST_F(EncodingTest, Utf32ToUtf16AndUtf8) {
    struct Case {
        const char* name;
        std::vector<uint32_t> in;
        int strict;
        size_t room;
        int result;
        size_t consumed;
        std::vector<uint16_t> out;
    };
    // Strict mode has two ways to end as illegal. A value above 0xFFFF is left out and conversion
    // goes on, so all 3 units are consumed and 0x62 is still written. A surrogate stops at once
    // with the position in front of it. The result code alone does not say which happened; the
    // consumed count does.
    const Case to16[] = {
        {"plane one is a blank when lenient",
         {0x61, 0x1F600, 0x62},
         0,
         8,
         KELDON_CONV_OK,
         3,
         {0x61, 0x20, 0x62}},
        {"plane one is skipped when strict, ending illegal",
         {0x61, 0x1F600, 0x62},
         1,
         8,
         KELDON_CONV_ILLEGAL,
         3,
         {0x61, 0x62}},
        {"surrogate stops strict mode", {0x61, 0xDC00, 0x62}, 1, 8, KELDON_CONV_ILLEGAL, 1, {0x61}},
        {"surrogate kept when lenient", {0xDC00}, 0, 8, KELDON_CONV_OK, 1, {0xDC00}},
        {"full output", {0x61, 0x62}, 0, 1, KELDON_CONV_TARGET_EXHAUSTED, 1, {0x61}},
    };
    for (const auto& c : to16) {
        SCOPED_TRACE(c.name);
        auto r = convert<uint32_t, uint16_t>(c.in, c.room, [&](auto s, auto se, auto d, auto de) {
            return keldon_utf32_to_utf16(s, se, d, de, c.strict);
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.out, c.out);
    }

    struct Case8 {
        const char* name;
        std::vector<uint32_t> in;
        int strict;
        size_t room;
        int result;
        size_t consumed;
        std::vector<uint8_t> out;
    };
    // The first case takes the values on both sides of each change in length: 0x7F and 0x80, 0x7FF
    // and 0x800, 0xFFFF and 0x10000. Four bytes carry 21 bits, so 0x1FFFFF is encoded even though
    // it lies above U+10FFFF; larger values become one blank each, in strict mode too. In the last
    // case "a" leaves 2 of 3 bytes, too few for the euro sign.
    const Case8 to8[] = {
        {"sizes by value",
         {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000},
         1,
         32,
         KELDON_CONV_OK,
         6,
         u8({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 0xF0, 0x90, 0x80, 0x80})},
        {"largest four-byte value", {0x1FFFFF}, 1, 8, KELDON_CONV_OK, 1, u8({0xF7, 0xBF, 0xBF, 0xBF})},
        {"0x200000 is one blank", {0x200000, 0xFFFFFFFF}, 1, 8, KELDON_CONV_OK, 2, u8({0x20, 0x20})},
        {"surrogate refused when strict", {0x61, 0xD800}, 1, 8, KELDON_CONV_ILLEGAL, 1, u8({0x61})},
        {"surrogate encoded when lenient", {0xD800}, 0, 8, KELDON_CONV_OK, 1, u8({0xED, 0xA0, 0x80})},
        {"full output", {0x61, 0x20AC}, 0, 3, KELDON_CONV_TARGET_EXHAUSTED, 1, u8({0x61})},
    };
    for (const auto& c : to8) {
        SCOPED_TRACE(c.name);
        auto r = convert<uint32_t, uint8_t>(c.in, c.room, [&](auto s, auto se, auto d, auto de) {
            return keldon_utf32_to_utf8(s, se, d, de, c.strict);
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.out, c.out);
    }
}

// ---- string conversions ---------------------------------------------------------------

TEST_F(EncodingTest, AppendUtf8AsLatin1) {
    struct Case {
        const char* name;
        std::string in;
        uint8_t substitute;
        bool ok;
        std::string out;
    };
    // Zero bytes at the end of the source are cut before converting, so four bytes "ab\0\0" add
    // two, whereas one between letters is converted like other text. Illegal, cut-off and
    // unrepresentable input all end in ERANGE.
    const Case cases[] = {
        {"e acute and euro sign", "\xC3\xA9\xE2\x82\xAC", '?', true, bytes_of({0xE9, '?'})},
        {"trailing zero bytes are not counted", std::string("ab\0\0", 4), '?', true, "ab"},
        {"inner zero bytes count", std::string("a\0b", 3), '?', true, std::string("a\0b", 3)},
        {"invalid UTF-8", "a\xC0\x80", '?', false, ""},
        {"cut-off sequence", "a\xC3", '?', false, ""},
        {"no substitute", "\xE2\x82\xAC", 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str s("x");
        keldon_error_set(0);
        EXPECT_EQ(keldon_string_append_utf8_as_latin1(s, c.in.data(), c.in.size(), 0, c.substitute),
                  c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(s.text(), "x" + c.out);
        } else {
            EXPECT_EQ(keldon_error_get(), ERANGE);
            // The convertible "a" in front of the bad sequence must not remain either: the append
            // happens completely or not at all.
            EXPECT_EQ(s.text(), "x");
            // Index 1 is the byte behind the one-character text, so the string must still be
            // terminated after the failed attempt.
            EXPECT_EQ(s->data[1], 0);
        }
    }
    str s("x");
    EXPECT_EQ(keldon_string_append_utf8_as_latin1(s, nullptr, 3, 0, '?'), 1);
    EXPECT_EQ(s.text(), "x");
}

TEST_F(EncodingTest, AppendLatin1) {
    str s("x");
    // Bytes from 0x80 on become two bytes: E9 gives C0 | 3 and 80 | 29, that is C3 A9. The limits
    // are 7F, which stays, and 80, which becomes C2 80. With the "x" the result has 9 bytes.
    std::string in = bytes_of({'a', 0xE9, 0x7F, 0x80, 0xFF});
    ASSERT_EQ(keldon_string_append_latin1(s, in.data(), in.size()), 1);
    EXPECT_EQ(s.text(), bytes_of({'x', 'a', 0xC3, 0xA9, 0x7F, 0xC2, 0x80, 0xC3, 0xBF}));
    // Null input adds nothing even though a length of 4 is given.
    EXPECT_EQ(keldon_string_append_latin1(s, nullptr, 4), 1);
    EXPECT_EQ(keldon_string_length(s), 9u);
}

std::vector<uint16_t> units_of(const str& s) {
    // Lengths count bytes, hence the division. The terminating zero unit is part of the string's
    // length and shows up in the result.
    std::vector<uint16_t> u(keldon_string_length(s) / 2);
    // Copied because the string's bytes may not be aligned for uint16_t.
    std::memcpy(u.data(), s->data, u.size() * 2);
    return u;
}

TEST_F(EncodingTest, WstringAppendUtf8) {
    struct Case {
        const char* name;
        std::string in;
        uint32_t flags;
        int error;  // 0: success
        std::vector<uint16_t> units;
    };
    // The appended text includes a zero unit that counts in the length: "a" and e acute give 3
    // units, 6 bytes, and empty text still gives 2 bytes. Cut-off input is reported as ENOENT and
    // illegal input as ERANGE, so a caller reading in pieces can tell that more bytes are needed.
    const Case cases[] = {
        {"ascii and e acute", "a\xC3\xA9", 0, 0, {0x61, 0xE9, 0}},
        {"emoji is a blank when lenient", "\xF0\x9F\x98\x80", 0, 0, {0x20, 0}},
        {"emoji refused when strict", "a\xF0\x9F\x98\x80", KELDON_UTF_STRICT, ERANGE, {}},
        {"cut-off sequence", "ab\xE2\x82", 0, ENOENT, {}},
        {"illegal sequence", "\xFF", 0, ERANGE, {}},
        {"empty text gives the zero unit", "", 0, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str s;
        keldon_error_set(0);
        EXPECT_EQ(keldon_wstring_append_utf8(s, c.in.data(), c.in.size(), c.flags), c.error == 0 ? 1 : 0);
        if (c.error == 0) {
            EXPECT_EQ(units_of(s), c.units);
        } else {
            EXPECT_EQ(keldon_error_get(), c.error);
            // Nothing is kept from the part that did convert, such as the "ab" before a cut-off
            // sequence, nor is a zero unit added.
            EXPECT_EQ(keldon_string_length(s), 0u);
        }
    }
    // Behind text of odd length the units are written unaligned.
    str odd("x");
    // The expected bytes are x, 61 00, 62 00 and 00 00, seven in all, which is the little-endian
    // order of the units.
    ASSERT_EQ(keldon_wstring_append_utf8(odd, "ab", 2, 0), 1);
    EXPECT_EQ(odd.text(), std::string("xa\0b\0\0\0", 7));

    str utf8("\xC3\xA9t\xC3\xA9");
    str w;
    ASSERT_EQ(keldon_wstring_append_utf8_string(w, utf8, KELDON_UTF_STRICT), 1);
    EXPECT_EQ(units_of(w), (std::vector<uint16_t>{0xE9, 't', 0xE9, 0}));
    // Null differs from empty text: it adds no zero unit, so the length stays at 4 units or 8
    // bytes after both calls.
    EXPECT_EQ(keldon_wstring_append_utf8_string(w, nullptr, 0), 1);
    EXPECT_EQ(keldon_wstring_append_utf8(w, nullptr, 3, 0), 1);
    EXPECT_EQ(keldon_string_length(w), 8u);
}

TEST_F(EncodingTest, AppendUtf16) {
    struct Case {
        const char* name;
        std::vector<uint16_t> units;
        uint32_t flags;
        bool ok;
        std::string out;
    };
    // The zero unit at the end of the source is not turned into a byte of the result, which makes
    // this the counterpart of keldon_wstring_append_utf8. In the last case the "a" is convertible,
    // but the refused surrogate undoes the whole append.
    const Case cases[] = {
        {"text with its zero unit", {'h', 0xE9, 'l', 0}, 0, true, "h\xC3\xA9l"},
        {"surrogate pair", {0xD83D, 0xDE00}, KELDON_UTF_STRICT, true, "\xF0\x9F\x98\x80"},
        {"lone low surrogate, lenient", {0xDE00}, 0, true, "\xED\xB8\x80"},
        {"lone low surrogate, strict", {'a', 0xDE00}, KELDON_UTF_STRICT, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str s("x");
        keldon_error_set(0);
        // The size is given in bytes, hence twice the number of units.
        EXPECT_EQ(keldon_string_append_utf16(s, c.units.data(), c.units.size() * 2, c.flags), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(s.text(), "x" + c.out);
        } else {
            EXPECT_EQ(keldon_error_get(), ERANGE);
            EXPECT_EQ(s.text(), "x");
        }
    }
    // Units at an odd address are read as well.
    alignas(2) uint8_t raw[7] = {};
    const uint16_t ok[3] = {'o', 'k', 0};
    // With raw aligned to 2, raw + 1 is certain to be odd. Three units of 2 bytes fill the
    // remaining six of the seven bytes.
    std::memcpy(raw + 1, ok, sizeof ok);
    str s;
    ASSERT_EQ(keldon_string_append_utf16(s, raw + 1, 6, 0), 1);
    EXPECT_EQ(s.text(), "ok");
    // An odd byte count leaves a cut-off unit.
    keldon_error_set(0);
    // Five bytes are two whole units and half of the third. The call fails as a whole, so s keeps
    // the "ok" from before and does not gain a second one.
    EXPECT_EQ(keldon_string_append_utf16(s, raw + 1, 5, 0), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(s.text(), "ok");

    // Round trip through UTF-16 text.
    str utf8("r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC");
    str w;
    ASSERT_EQ(keldon_wstring_append_utf8_string(w, utf8, 0), 1);
    str back;
    // The string w ends with a zero unit that was added on the way in. It has to be dropped here,
    // or back would be one byte longer than utf8.
    ASSERT_EQ(keldon_string_append_utf16_string(back, w, 0), 1);
    EXPECT_EQ(back.text(), utf8.text());
}

// ---- request URIs ---------------------------------------------------------------------

TEST_F(EncodingTest, FormPairs) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The text is cut at "&" and each piece at its first "=", so "d=e=f" has the value "e=f". A
    // piece without "=" is a name with an empty value. Pieces with an empty name, "=x" and the gap
    // between two "&", are not passed to the callback.
    EXPECT_TRUE(keldon::detail::form_pairs("a=1&b=&=x&c&&d=e=f", [&](auto name, auto value) {
        pairs.emplace_back(name, value);
        return true;
    }));
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"a", "1"}, {"b", ""}, {"c", ""}, {"d", "e=f"}};
    EXPECT_EQ(pairs, expect);
    int calls = 0;
    // The callback returns false on its first call, as ++calls is then 1. That ends the walk
    // before "b" and becomes the result of form_pairs.
    EXPECT_FALSE(keldon::detail::form_pairs("a&b", [&](auto, auto) { return ++calls == 0; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(EncodingTest, UriSplit) {
    struct Case {
        const char* name;
        std::string uri;
        bool ok;
        std::string path;
        std::string query;
    };
    // The path is decoded and must start with "/" and be valid UTF-8: %C3%28 fails because 28
    // cannot follow C3. The query stays encoded and is left as it stands while its names and
    // values are valid, even with empty pieces. One part that is not UTF-8 makes the query be
    // rebuilt: a=%e9&b=c+d&&=z&e becomes a=%E9&b=c+d&e. Just the bad part is encoded anew, where
    // "+" turns into %20, and pieces without a name are lost.
    const Case cases[] = {
        {"decoded path, query unchanged", "/a%20b?x=1", true, "/a b", "x=1"},
        {"no query", "/x/y.html", true, "/x/y.html", ""},
        {"empty query", "/x?", true, "/x", ""},
        {"plus stays in the path", "/a+b", true, "/a+b", ""},
        {"UTF-8 path", "/%C3%A9t%C3%A9", true, "/\xC3\xA9t\xC3\xA9", ""},
        {"only the first question mark splits", "/p?a=b?c", true, "/p", "a=b?c"},
        {"valid query kept as it stands", "/p?a=%C3%A9&&=z&b=c+d", true, "/p", "a=%C3%A9&&=z&b=c+d"},
        {"non-UTF-8 value re-encoded and query rebuilt", "/p?a=%e9&b=c+d&&=z&e", true, "/p", "a=%E9&b=c+d&e"},
        {"non-UTF-8 name re-encoded", "/p?%FF+x=1", true, "/p", "%FF%20x=1"},
        {"path without a leading slash", "a/b?x=1", false, "", ""},
        {"empty URI", "", false, "", ""},
        {"query only", "?x=1", false, "", ""},
        {"path decoding to invalid UTF-8", "/%C3%28", false, "", ""},
        {"path with a bad escape", "/a%zz", false, "", ""},
        {"path with an escaped zero byte", "/a%00", false, "", ""},
        {"path with a raw zero byte is refused like an escaped one", std::string("/a\0.txt?x", 9), false, "",
         ""},
        {"query with a bad escape", "/p?a=%G1", false, "", ""},
        {"query name with a cut-off escape", "/p?a%4=1", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str uri(c.uri);
        // Both outputs start with text to show that it is replaced and not appended to, unlike
        // with the encoders above.
        str path("old path");
        str query("old query");
        keldon_error_set(0);
        EXPECT_EQ(keldon_uri_split(uri, path, query), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(path.text(), c.path);
            EXPECT_EQ(query.text(), c.query);
        } else {
            // The table does not check what path and query hold after a failure, so a caller
            // should not use them then.
            EXPECT_EQ(keldon_error_get(), ERANGE);
        }
    }
}

TEST_F(EncodingTest, UriSplitIntoTheUriItself) {
    str uri("/a%20b?x=%FF");
    str query;
    // Passing the URI as its own path output is allowed, although the path overwrites the text
    // that the query is taken from. The query must therefore come out whole while the URI shrinks
    // from 12 bytes to 4.
    ASSERT_EQ(keldon_uri_split(uri, uri, query), 1);
    EXPECT_EQ(uri.text(), "/a b");
    EXPECT_EQ(query.text(), "x=%FF");
    keldon_error_set(0);
    // A null URI is a bad argument with EINVAL, whereas an empty one is bad input with ERANGE.
    EXPECT_EQ(keldon_uri_split(nullptr, uri, query), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(EncodingTest, UriCheckComponent) {
    struct Case {
        const char* name;
        const char* in;
        bool ok;
        const char* out;
        int changed;
    };
    // The component is decoded in form style to judge it, and its text is replaced only if the
    // decoded bytes are not UTF-8. Then caf%e9 x becomes caf%E9%20x with changed set to 1. In
    // valid text the "+" stays and changed is 0. A malformed escape is an error and not a change.
    const Case cases[] = {
        {"valid text left alone", "caf%C3%A9+au+lait", true, "caf%C3%A9+au+lait", 0},
        {"Latin-1 byte re-encoded", "caf%e9 x", true, "caf%E9%20x", 1},
        {"raw byte above 0x7f re-encoded", "\xFF", true, "%FF", 1},
        {"cut-off escape", "%4", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str component(c.in);
        str scratch;
        int changed = 0;
        keldon_error_set(0);
        EXPECT_EQ(keldon_uri_check_component(component, scratch, &changed), c.ok ? 1 : 0);
        EXPECT_EQ(changed, c.changed);
        if (c.ok) {
            EXPECT_EQ(component.text(), c.out);
        } else {
            EXPECT_EQ(keldon_error_get(), ERANGE);
        }
    }
    str same("x");
    // The scratch string must be a different one from the component, because the call works on
    // both.
    EXPECT_EQ(keldon_uri_check_component(same, same, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
