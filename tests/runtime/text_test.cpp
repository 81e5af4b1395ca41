/*
 * Exercises the runtime's text helpers: a case-blind hash, path splitting and cleaning, URL
 * splitting, unsigned number parsing, HTTP syntax checks and cursor-based scanners. Most tests
 * walk a table of rows, and SCOPED_TRACE names the row that failed. Functions that work on counted
 * strings get them through str, while scanners and the header splitter get raw text from buffer.
 * The runtime's error number is shared between calls, so a test sets it to 0 before the call whose
 * error it reads. Outputs often start with a marker value, which shows whether a call replaced,
 * appended to or left them alone.
 */
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

class TextTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs without the thread
    // context.
    void SetUp() override { ASSERT_EQ(keldon_thread_context_ensure(), 1); }
};

// A library string released at the end of the scope.
class str {
public:
    // The default empty text makes a fresh string to serve as an output argument.
    explicit str(const char* text = "") : s_(keldon_string_create(text)) {}
    // Gives up the reference taken at creation. Copying is deleted because two wrappers around one
    // pointer would release it twice.
    ~str() { keldon_object_release(s_); }
    str(const str&) = delete;
    str& operator=(const str&) = delete;
    operator keldon_string*() const { return s_; }
    // Builds the copy from the stored length instead of stopping at the first zero byte, so a
    // wrong length or an embedded zero shows up in a comparison.
    std::string text() const {
        return {keldon_string_cstr(s_), static_cast<size_t>(keldon_string_length(s_))};
    }

private:
    keldon_string* s_;
};

// A copy of the text in a block of exactly its size, so the sanitizer sees any read
// past the terminating zero.
class buffer {
public:
    // The size counts the terminating zero, so "abc" takes 4 bytes and the memcpy brings the
    // terminator along.
    explicit buffer(const char* text) : size_(std::strlen(text) + 1), data_(new char[size_]) {
        std::memcpy(data_.get(), text, size_);
    }
    // Hands out writable memory even from a const buffer, because the in-place functions put
    // terminators into the text.
    char* get() const { return data_.get(); }
    // The pointer must lie in this block or just past it. A cursor in front of the start would
    // turn into a huge unsigned number and fail the comparison.
    size_t offset(const char* p) const { return static_cast<size_t>(p - data_.get()); }

private:
    // Must stay declared before data_: members are initialised in declaration order, and the
    // allocation reads size_.
    size_t size_;
    std::unique_ptr<char[]> data_;
};

TEST_F(TextTest, HashNocase) {
    EXPECT_EQ(keldon_hash_nocase("Host"), keldon_hash_nocase("hOST"));
    // 97 + 98 = 195: the capital letter counts as its lower-case form, and the two byte values are
    // added.
    EXPECT_EQ(keldon_hash_nocase("Ab"), 'a' + 'b');
    // The byte has to be read as unsigned; as a signed char it would be -1 instead of 255.
    EXPECT_EQ(keldon_hash_nocase("\xff"), 255);
    EXPECT_EQ(keldon_hash_nocase(""), 0);
    EXPECT_EQ(keldon_hash_nocase(nullptr), 0);
}

// ---- paths ----------------------------------------------------------------------------

TEST_F(TextTest, PathSplit) {
    struct Case {
        const char* name;
        const char* path;
        bool want_root;
        const char* root;
        const char* dir;
        const char* file;
        const char* ext;
    };
    // The root takes all leading separators but is reported as a single "/", and the directory
    // loses its trailing one. The extension is what follows the last dot of the file name and also
    // stays in the name: "a/b.tar.gz" gives "a", "b.tar.gz" and "gz". A dot in a directory name
    // does not count.
    const Case cases[] = {
        {"absolute path", "/srv/www/index.html", true, "/", "srv/www", "index.html", "html"},
        {"without root the slash stays in the directory", "/srv/www/index.html", false, "", "/srv/www",
         "index.html", "html"},
        {"bare file name", "file.txt", true, "", "", "file.txt", "txt"},
        {"dot only in the directory", "/dir.d/file", true, "/", "dir.d", "file", ""},
        {"file directly under the root", "/file", true, "/", "", "file", ""},
        {"doubled leading slashes leave the directory", "//a/b", true, "/", "a", "b", ""},
        {"leading backslash leaves the directory", "/\\a/b", true, "/", "a", "b", ""},
        {"name starting with a dot", "/home/.bashrc", true, "/", "home", ".bashrc", "bashrc"},
        {"last dot wins", "a/b.tar.gz", true, "", "a", "b.tar.gz", "gz"},
        {"trailing slash gives an empty name", "a/b/", true, "", "a/b", "", ""},
        {"root alone", "/", true, "/", "", "", ""},
        {"empty path", "", true, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start as "junk" so that a row expecting an empty part proves the old content
        // was replaced. This differs from keldon_path_simplify, which appends.
        str path(c.path), root("junk"), dir("junk"), name("junk"), ext("junk");
        // A null root means the caller does not want it split off, and the slash then stays in the
        // directory. The cast gives both arms of the conditional a common pointer type.
        ASSERT_EQ(keldon_path_split(path, c.want_root ? static_cast<keldon_string*>(root) : nullptr, dir,
                                    name, ext),
                  1);
        if (c.want_root) {
            EXPECT_EQ(root.text(), c.root);
        } else {
            EXPECT_EQ(root.text(), "junk");
        }
        EXPECT_EQ(dir.text(), c.dir);
        EXPECT_EQ(name.text(), c.file);
        EXPECT_EQ(ext.text(), c.ext);
    }
}

TEST_F(TextTest, PathSplitArguments) {
    str path("/a/b.c"), out("junk");
    // Each output is optional, so asking for none of them still succeeds.
    EXPECT_EQ(keldon_path_split(path, nullptr, nullptr, nullptr, nullptr), 1);
    // The input may also be an output.
    ASSERT_EQ(keldon_path_split(path, nullptr, nullptr, path, nullptr), 1);
    EXPECT_EQ(path.text(), "b.c");
    keldon_error_set(0);
    // A missing input fails before any output is touched, which is why out still reads "junk"
    // below.
    EXPECT_EQ(keldon_path_split(nullptr, out, out, out, out), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(out.text(), "junk");
}

TEST_F(TextTest, PathSimplify) {
    struct Case {
        const char* name;
        const char* path;
        char separator;
        const char* expected;
    };
    // A ".." removes the name before it. When none is left, it is dropped under a root but kept in
    // a relative path: in "a/../../b" the first ".." removes "a" and the second stays, giving
    // "../b". The separator argument is used for the whole result, root included, whichever kind
    // the input had.
    const Case cases[] = {
        {"doubled separators and dots", "/a//b/./c/", '/', "/a/b/c/"},
        {"backslashes act as slashes", "a\\b\\..\\c", '/', "a/c"},
        {"joined with another separator", "/a/b", '\\', "\\a\\b"},
        {"two levels up", "/a/b/../../c", '/', "/c"},
        {"dot-dot removes the first name of a relative path", "a/../b", '/', "b"},
        {"leading dot-dot of a relative path stays", "../a", '/', "../a"},
        {"dot-dot past the start of a relative path stays", "a/../../b", '/', "../b"},
        {"several leading dot-dots stay", "../../a", '/', "../../a"},
        {"dot-dot above the root is dropped", "/../a", '/', "/a"},
        {"dot at the start", "./a", '/', "a"},
        {"dot alone", ".", '/', ""},
        {"empty path", "", '/', ""},
        {"root alone", "/", '/', "/"},
        {"doubled root", "//", '/', "/"},
        {"trailing dot keeps the trailing separator", "a/./", '/', "a/"},
        {"trailing dot-dot", "/a/b/..", '/', "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "x:" already in out must survive, because the result is appended to the output
        // string.
        str path(c.path), out("x:");
        ASSERT_EQ(keldon_path_simplify(out, path, c.separator), 1);
        EXPECT_EQ(out.text(), std::string("x:") + c.expected);
    }
}

TEST_F(TextTest, AbsolutePathReducedToItsRootKeepsTheRoot) {
    // In these paths every name cancels out or is a dot. The result must be "/" and not empty,
    // since an empty result would turn an absolute path into a relative one.
    for (const char* p : {"/a/..", "/.", "/a/b/../.."}) {
        SCOPED_TRACE(p);
        str path(p), out;
        ASSERT_EQ(keldon_path_simplify(out, path, '/'), 1);
        EXPECT_EQ(out.text(), "/");
    }
}

TEST_F(TextTest, PathClean) {
    struct Case {
        const char* name;
        const char* path;
        const char* expected;
    };
    // Backslashes separate names here too, even in what looks like the last name: "/x/a\..\b" is
    // read as x, a, .., b and becomes "/x/b". The result is written with forward slashes.
    const Case cases[] = {
        {"dot and dot-dot", "/a/./b/../c", "/a/c"},
        {"doubled separators and trailing slash", "/a//b/./c/", "/a/b/c/"},
        {"backslashes in the name", "/x/a\\..\\b", "/x/b"},
        {"backslash path without root", "\\a\\b", "/a/b"},
        {"leading backslash after the root", "/\\x", "/x"},
        {"dot-dot above the root is dropped", "/../etc/passwd", "/etc/passwd"},
        {"relative path climbing out", "a/../../b", "../b"},
        {"relative file", "file", "file"},
        {"root alone", "/", "/"},
        {"up to the root", "/a/..", "/"},
        {"empty path", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts empty, so this table cannot tell appending from replacing; the aliasing test
        // below shows that the result is appended.
        str path(c.path), out;
        ASSERT_EQ(keldon_path_clean(out, path), 1);
        EXPECT_EQ(out.text(), c.expected);
    }
}

// The root is split off before simplifying, which left the first directory of every
// absolute path without a segment before its "..".
TEST_F(TextTest, DotDotAfterTheFirstDirectoryResolvesInPathClean) {
    str path("/a/../c"), out;
    ASSERT_EQ(keldon_path_clean(out, path), 1);
    EXPECT_EQ(out.text(), "/c");
    // The first ".." removes "docs", the second finds only the root above it and is dropped, which
    // leaves "/secret".
    str path2("/docs/../../secret"), out2;
    ASSERT_EQ(keldon_path_clean(out2, path2), 1);
    EXPECT_EQ(out2.text(), "/secret");
}

TEST_F(TextTest, PathArgumentsAndAliasing) {
    str path("/a/./b"), out("keep");
    keldon_error_set(0);
    EXPECT_EQ(keldon_path_simplify(nullptr, path, '/'), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_path_simplify(out, nullptr, '/'), 0);
    EXPECT_EQ(keldon_path_clean(nullptr, path), 0);
    EXPECT_EQ(keldon_path_clean(out, nullptr), 0);
    // out was passed to two of the failing calls, so this shows that a refused call leaves its
    // output as it was.
    EXPECT_EQ(out.text(), "keep");
    // With one string as input and output, the cleaned "/a/b" is added behind the original
    // "/a/./b". A caller who wants a replacement needs a separate, empty output.
    ASSERT_EQ(keldon_path_clean(path, path), 1);
    EXPECT_EQ(path.text(), "/a/./b/a/b");
}

// ---- URLs -----------------------------------------------------------------------------

TEST_F(TextTest, UrlSplitOrigin) {
    struct Case {
        const char* name;
        const char* url;
        const char* origin;
        const char* rest;
    };
    const Case cases[] = {
        {"absolute URL", "http://h:80/x?y", "http://h:80", "/x?y"},
        {"no path", "http://h", "http://h", ""},
        {"scheme mark after a slash", "/a?u=http://x", "", "/a?u=http://x"},
        {"no scheme mark, colon", "h:80/x", "h", ":80/x"},
        {"no scheme mark, no colon", "/plain", "", "/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Different prefixes in the two outputs show that both parts are appended, and that
        // neither lands in the wrong string.
        str url(c.url), origin("o:"), rest("r:");
        ASSERT_EQ(keldon_url_split_origin(url, origin, rest), 1);
        EXPECT_EQ(origin.text(), std::string("o:") + c.origin);
        EXPECT_EQ(rest.text(), std::string("r:") + c.rest);
    }
}

TEST_F(TextTest, UrlSplit) {
    struct Case {
        const char* name;
        const char* url;
        // The expected return value. When it is 0, the remaining columns are not compared.
        int ok;
        const char* scheme;
        const char* host;
        int32_t port;
        const char* rest;
    };
    const Case cases[] = {
        {"bracketed IPv6 host with port", "http://[::1]:8080/x?y", 1, "http", "[::1]", 8080, "/x?y"},
        {"bracketed IPv6 host without port", "http://[::1]/p", 1, "http", "[::1]", 0, "/p"},
        {"name without port", "http://example.com/", 1, "http", "example.com", 0, "/"},
        {"no path", "https://h:443", 1, "https", "h", 443, ""},
        {"highest port", "https://h:65535/", 1, "https", "h", 65535, "/"},
        {"five-digit port above the range", "https://h:99999/", 1, "https", "h", 99999, "/"},
        {"six digits whose first five stay at 65534", "http://h:655349/", 1, "http", "h", 655349, "/"},
        {"empty port", "http://h:/", 1, "http", "h", 0, "/"},
        {"no scheme mark", "example.com", 1, "", "", 0, "example.com"},
        {"six digits whose first five exceed 65534", "http://h:700000/", 0, "", "", 0, ""},
        {"seven digits", "http://h:1234567/", 0, "", "", 0, ""},
        {"letter after the port", "http://h:80x/", 0, "", "", 0, ""},
        {"letter after the bracketed host", "http://[::1]x/", 0, "", "", 0, ""},
        {"bracket never closed", "http://[::1/", 0, "", "", 0, ""},
        {"unbracketed IPv6", "http://::1/", 0, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str url(c.url), scheme, host, rest;
        // No row expects -7, so the rows with port 0 prove that the call wrote the port itself.
        int32_t port = -7;
        keldon_error_set(0);
        // The second and third arguments may be null, unlike the scheme and the port, which
        // UrlArguments shows to be required.
        ASSERT_EQ(keldon_url_split(url, nullptr, nullptr, scheme, host, &port, rest), c.ok);
        if (c.ok) {
            EXPECT_EQ(scheme.text(), c.scheme);
            EXPECT_EQ(host.text(), c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(rest.text(), c.rest);
        } else {
            EXPECT_EQ(keldon_error_get(), EINVAL);
        }
    }
}

TEST_F(TextTest, UrlArguments) {
    str url("http://h/x"), a, b, c;
    int32_t port = 0;
    EXPECT_EQ(keldon_url_split(nullptr, nullptr, nullptr, a, b, &port, c), 0);
    EXPECT_EQ(keldon_url_split(url, nullptr, nullptr, a, b, nullptr, c), 0);
    EXPECT_EQ(keldon_url_split(url, nullptr, nullptr, nullptr, b, &port, c), 0);
    EXPECT_EQ(keldon_url_split_origin(url, nullptr, c), 0);
    EXPECT_EQ(keldon_url_split_origin(nullptr, a, c), 0);
    // The joined text is empty only if all three strings are, so one check covers the outputs of
    // the five refused calls.
    EXPECT_EQ(a.text() + b.text() + c.text(), "");
    // The URL may receive its own rest.
    ASSERT_EQ(keldon_url_split(url, nullptr, nullptr, a, b, &port, url), 1);
    EXPECT_EQ(url.text(), "http://h/x/x");

    EXPECT_EQ(keldon_url_has_scheme(str("http://x")), 1);
    // This text has a colon and a double slash, but not side by side, so it holds no scheme mark.
    EXPECT_EQ(keldon_url_has_scheme(str("/a:b//c")), 0);
    EXPECT_EQ(keldon_url_has_scheme(nullptr), 0);
}

// ---- numbers --------------------------------------------------------------------------

TEST_F(TextTest, Strtoul) {
    // The largest 64-bit value, 18446744073709551615, which is also what the parser returns on
    // overflow.
    constexpr uint64_t all_ones = ~uint64_t{0};
    struct Case {
        const char* name;
        const char* text;
        int base;
        bool plain;
        uint64_t value;
        // Offset of the first character not read; 0 means that no number was found.
        size_t end;
        int overflow;
    };
    // Blanks, then plus signs, then an optional prefix are skipped before the digits. "08" with
    // base 0 is octal because of its leading zero, so it stops at the 8 with value 0 and end 1.
    // "0xg" has no digit after the prefix and ends at 0, while the plain form reads "0x10" as a
    // lone zero and ends at 1. An overflowing number is still read to its last digit, as the row
    // with 21 digits shows.
    const Case cases[] = {
        {"blanks and plus signs", "  ++12", 10, false, 12, 6, 0},
        {"hexadecimal prefix picks base 16", "0x1f", 0, false, 31, 4, 0},
        {"upper-case prefix with base 16", "0X1F", 16, false, 31, 4, 0},
        {"base 16 without prefix", "1fz", 16, false, 31, 2, 0},
        {"leading zero picks base 8", "017", 0, false, 15, 3, 0},
        {"digit beyond octal ends it", "08", 0, false, 0, 1, 0},
        {"minus is no sign", "-5", 10, false, 0, 0, 0},
        {"prefix without digits", "0xg", 16, false, 0, 0, 0},
        {"empty text", "", 10, false, 0, 0, 0},
        {"other white space", "\t\n\v\f\r 7", 10, false, 7, 7, 0},
        {"letters up to base 36", "zZ", 36, false, 35 * 36 + 35, 2, 0},
        {"high byte ends the number", "12\xe9", 10, false, 12, 2, 0},
        {"largest value", "18446744073709551615", 10, false, all_ones, 20, 0},
        {"one above the largest", "18446744073709551616", 10, false, all_ones, 20, 1},
        {"21 digits", "123456789012345678901x", 10, false, all_ones, 21, 1},
        {"plain: digits only", "255", 10, true, 255, 3, 0},
        {"plain: hexadecimal", "fF", 16, true, 255, 2, 0},
        {"plain: no plus sign", "+5", 10, true, 0, 0, 0},
        {"plain: no white space", " 5", 10, true, 0, 0, 0},
        {"plain: no prefix", "0x10", 16, true, 0, 1, 0},
        {"plain: overflow", "ffffffffffffffffff", 16, true, all_ones, 18, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* end = nullptr;
        // Starts at -1 so that an expected 0 proves the flag was written.
        int overflow = -1;
        keldon_error_set(0);
        uint64_t v = c.plain ? keldon_strtoul_plain(c.text, &end, c.base, &overflow)
                             : keldon_strtoul(c.text, &end, c.base, &overflow);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end));
        EXPECT_EQ(overflow, c.overflow);
        // Finding no digits is not an error: "-5" returns 0 and leaves the error number at 0. A
        // caller tells it from a real zero by the end pointer, which has not moved.
        EXPECT_EQ(keldon_error_get(), c.overflow ? ERANGE : 0);
    }
}

TEST_F(TextTest, StrtoulArguments) {
    EXPECT_EQ(keldon_strtoul("42", nullptr, 10, nullptr), 42u);
    keldon_error_set(0);
    // Without an overflow flag, ERANGE is what separates a clamped result from a genuine largest
    // value.
    EXPECT_EQ(keldon_strtoul("99999999999999999999", nullptr, 10, nullptr), ~uint64_t{0});
    EXPECT_EQ(keldon_error_get(), ERANGE);

    const char* end = "unchanged";
    const char* const before = end;
    int overflow = 5;
    keldon_error_set(0);
    EXPECT_EQ(keldon_strtoul(nullptr, &end, 10, &overflow), 0u);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // Compares addresses, not text: null input must leave the end pointer and the overflow flag as
    // they were.
    EXPECT_EQ(end, before);
    EXPECT_EQ(overflow, 5);

    const char* text = "12";
    // Values on both sides of the accepted bases, which are 0 and 2 to 36. Unlike null text, a bad
    // base does set the end pointer, to the start of the text.
    for (int base : {1, 37, -1}) {
        SCOPED_TRACE(base);
        keldon_error_set(0);
        EXPECT_EQ(keldon_strtoul(text, &end, base, nullptr), 0u);
        EXPECT_EQ(end, text);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    keldon_error_set(0);
    // Base 0 asks for detection by prefix, and the plain form knows no prefixes, so it refuses
    // that base.
    EXPECT_EQ(keldon_strtoul_plain(text, &end, 0, nullptr), 0u);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // The fifth argument lets a plus sign through: with 1, 0 the text "+7" gives 7, while the
    // blanks in front of "  +7" stop the same call. With 0, 1 the plus sign stops it, so the
    // result is 0 again.
    EXPECT_EQ(keldon_strtoul_ex("  +7", &end, 10, nullptr, 0, 1), 0u);
    EXPECT_EQ(keldon_strtoul_ex("  +7", &end, 10, nullptr, 1, 0), 0u);
    EXPECT_EQ(keldon_strtoul_ex("+7", &end, 10, nullptr, 1, 0), 7u);
}

// ---- HTTP checks ----------------------------------------------------------------------

TEST_F(TextTest, HttpTokens) {
    struct Case {
        const char* name;
        const char* text;
        int token;
        int value;
    };
    // Names are held to the token rule and values to a looser one. A value may be empty and may
    // hold tabs, separators and bytes above 127, but not a line feed, a carriage return or the
    // delete byte.
    const Case cases[] = {
        {"method", "GET", 1, 1},
        {"header name", "X-Forwarded-For", 1, 1},
        {"all token punctuation", "!#$%&'*+-.^_`|~", 1, 1},
        {"empty", "", 0, 1},
        {"blank inside", "a b", 0, 1},
        {"colon", "Host:", 0, 1},
        {"separator slash", "a/b", 0, 1},
        {"separator quote", "a\"b", 0, 1},
        {"separator braces", "{}", 0, 1},
        {"tab", "a\tb", 0, 1},
        {"line feed", "a\nb", 0, 0},
        {"carriage return", "a\rb", 0, 0},
        {"delete byte", "a\x7f", 0, 0},
        {"high byte", "caf\xe9", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keldon_http_token_valid(c.text), c.token);
        EXPECT_EQ(keldon_http_method_name_valid(c.text), c.token);
        EXPECT_EQ(keldon_http_header_name_valid(c.text), c.token);
        EXPECT_EQ(keldon_http_header_value_valid(c.text), c.value);
    }
    // Each separator is tried alone, so one that is wrongly accepted cannot hide behind another
    // character in the same text.
    for (const char* sep :
         {"(", ")", ",", "/", ":", ";", "<", "=", ">", "?", "@", "[", "\\", "]", "{", "}", "\""}) {
        SCOPED_TRACE(sep);
        EXPECT_EQ(keldon_http_token_valid(sep), 0);
    }
    EXPECT_EQ(keldon_http_token_valid(nullptr), 0);
    EXPECT_EQ(keldon_http_header_value_valid(nullptr), 0);
}

TEST_F(TextTest, HttpHeaderValid) {
    keldon_error_set(0);
    EXPECT_EQ(keldon_http_header_valid("Host", "example"), 1);
    // A null half is left out of the check here, although the single checks above return 0 for
    // null.
    EXPECT_EQ(keldon_http_header_valid(nullptr, "x"), 1);
    EXPECT_EQ(keldon_http_header_valid("X", nullptr), 1);
    EXPECT_EQ(keldon_http_header_valid(nullptr, nullptr), 1);
    EXPECT_EQ(keldon_error_get(), 0);
    EXPECT_EQ(keldon_http_header_valid("Bad Name", "x"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    // The carriage return and line feed would end this header and start another, so the value is
    // refused.
    EXPECT_EQ(keldon_http_header_valid("X", "a\r\nInjected: 1"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(TextTest, HttpHeaderSplit) {
    struct Case {
        const char* name;
        const char* line;
        const char* header;
        const char* value;  // null: no value
    };
    // Only blanks and tabs right after the colon are skipped: "X:\t v " gives "v " with its last
    // blank kept. If nothing remains, the value is null and not an empty string, so callers must
    // test the pointer before reading it.
    const Case cases[] = {
        {"blanks after the colon", "Host:   example", "Host", "example"},
        {"tabs and blanks after the colon", "X:\t v ", "X", "v "},
        {"first colon splits", "X: a:b", "X", "a:b"},
        {"nothing after the colon", "Host:", "Host", nullptr},
        {"only blanks after the colon", "Host: \t ", "Host", nullptr},
        {"empty name", ":v", "", "v"},
        {"name not trimmed", "Host : x", "Host ", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer line(c.line);
        char* name = nullptr;
        char* value = nullptr;
        ASSERT_EQ(keldon_http_header_split(line.get(), &name, &value), 1);
        // The name is no copy: it points into the line, where a zero now stands in place of the
        // colon. The line must therefore be writable and outlive the name.
        EXPECT_EQ(name, line.get());
        EXPECT_STREQ(name, c.header);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        }
    }

    buffer line("NoColon");
    char* name = nullptr;
    char* value = nullptr;
    keldon_error_set(0);
    EXPECT_EQ(keldon_http_header_split(line.get(), &name, &value), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // The line is changed only once a colon has been found, so a refused line can still be used
    // whole.
    EXPECT_STREQ(line.get(), "NoColon");
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(keldon_http_header_split(nullptr, &name, &value), 0);
    buffer line2("A:b");
    EXPECT_EQ(keldon_http_header_split(line2.get(), nullptr, &value), 0);
    EXPECT_EQ(keldon_http_header_split(line2.get(), &name, nullptr), 0);
    // Both output pointers are checked before anything is written, so the colon is still there.
    EXPECT_STREQ(line2.get(), "A:b");
}

// ---- scanners -------------------------------------------------------------------------

TEST_F(TextTest, ScanSkipBlanks) {
    struct Case {
        const char* name;
        const char* text;
        char byte;
        size_t cursor;
    };
    // The byte returned is the one the cursor stops at; it is not consumed. A return of 0 means
    // the end of the text.
    const Case cases[] = {
        {"blanks and tabs", " \t x", 'x', 3},
        {"nothing to skip", "x", 'x', 0},
        {"only blanks", "  ", 0, 2},
        {"empty", "", 0, 0},
        {"line feed is no blank", "\nx", '\n', 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b(c.text);
        const char* cur = b.get();
        EXPECT_EQ(keldon_scan_skip_blanks(&cur), c.byte);
        EXPECT_EQ(b.offset(cur), c.cursor);
    }
}

// Row shared by the scanners that return a pointer and a length. The cursor is the expected offset
// after the call.
struct ScanCase {
    const char* name;
    const char* text;
    const char* token;  // null: none
    size_t cursor;
};

// An empty token must come back as null with length 0; callers start the length at 99, so a 0
// proves it was written. The token is cut out by length because no terminator follows it in the
// text. A failed ASSERT leaves only this helper, and the caller's loop goes on.
void expect_scan(const buffer& b, const ScanCase& c, const char* got, uint64_t length, const char* cur) {
    if (c.token == nullptr) {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(length, 0u);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got, length), c.token);
    }
    EXPECT_EQ(b.offset(cur), c.cursor);
}

TEST_F(TextTest, ScanToken) {
    // The cursor stops on the byte that ended the token. At a blank or delimiter the result is
    // null and the cursor does not move, so a loop has to step over that byte itself. The literal
    // with \x01 is split because a following "c" would be read as another hexadecimal digit.
    const ScanCase cases[] = {
        {"up to a delimiter", "abc;def", "abc", 3},
        {"up to a blank", "ab cd", "ab", 2},
        {"up to a control byte",
         "ab\x01"
         "c",
         "ab", 2},
        {"to the end", "ab", "ab", 2},
        {"high bytes are token bytes", "caf\xe9 x", "caf\xe9", 4},
        {"empty at a blank", " x", nullptr, 0},
        {"empty at a delimiter", ";x", nullptr, 0},
        {"empty text", "", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b(c.text);
        const char* cur = b.get();
        uint64_t length = 99;
        const char* got = keldon_scan_token(&cur, &length, ";,");
        expect_scan(b, c, got, length, cur);
    }
    buffer b("a;b");
    const char* cur = b.get();
    uint64_t length = 0;
    // With no delimiter set only blanks, control bytes and the end stop the token, so the
    // semicolon belongs to it.
    EXPECT_STREQ(keldon_scan_token(&cur, &length, nullptr), "a;b");
}

TEST_F(TextTest, ScanWordLen) {
    // Unlike keldon_scan_token, this one steps over the byte that ended the word: "ab cd" leaves
    // the cursor at 3. An empty word also moves it by one, so null does not by itself mean the end
    // of the text. The terminating zero is not passed.
    const ScanCase cases[] = {
        {"moves past the blank", "ab cd", "ab", 3},
        {"moves past a control byte", "ab\tc", "ab", 3},
        {"stops at the end", "ab", "ab", 2},
        {"empty word still moves past its end", " x", nullptr, 1},
        {"empty text", "", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b(c.text);
        const char* cur = b.get();
        uint64_t length = 99;
        const char* got = keldon_scan_word_len(&cur, &length);
        expect_scan(b, c, got, length, cur);
    }
}

TEST_F(TextTest, ScanWordInPlace) {
    // Each word is terminated in place by a zero over the blank after it. The cursor goes from 0
    // to 4, 7, 8 and 16; the step from 7 to 8 is the empty word between the two blanks.
    buffer b("GET /x  HTTP/1.1");
    char* cur = b.get();
    EXPECT_STREQ(keldon_scan_word(&cur), "GET");
    EXPECT_EQ(b.offset(cur), 4u);
    EXPECT_STREQ(keldon_scan_word(&cur), "/x");
    EXPECT_EQ(keldon_scan_word(&cur), nullptr);  // the second blank
    EXPECT_STREQ(keldon_scan_word(&cur), "HTTP/1.1");
    // Reading the byte at the cursor tells the end of the text from an empty word, since both
    // return null. Further calls at the end leave the cursor where it is.
    EXPECT_EQ(*cur, 0);
    EXPECT_EQ(keldon_scan_word(&cur), nullptr);
    EXPECT_EQ(b.offset(cur), 16u);
}

TEST_F(TextTest, ScanQuotedToken) {
    struct Case {
        const char* name;
        const char* text;
        const char* quotes;
        const char* token;
        size_t cursor;
    };
    // A quoted token leaves the cursor behind the closing quote. The escape byte only keeps the
    // next quote from closing and is not removed: 'x\'y' gives x\'y with the cursor at 6. Any
    // quote of the set closes, so "a'b" ends at the apostrophe. Empty quotes return null like an
    // empty token, but the cursor has moved by 2.
    const Case cases[] = {
        {"quoted with blanks", "\"a b\" c", "\"", "a b", 5},
        {"escaped quote stays in the content", "'x\\'y' z", "'", "x\\'y", 6},
        {"any quote of the set closes", "\"a'b\"", "\"'", "a", 3},
        {"unclosed quote runs to the end", "\"ab", "\"", "ab", 3},
        {"escape just before the end", "\"ab\\", "\"", "ab\\", 4},
        {"empty quotes", "\"\"x", "\"", nullptr, 2},
        {"unquoted token stops at a delimiter", "abc;d", "\"", "abc", 3},
        {"no quote set", "\"a\"", nullptr, "\"a\"", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b(c.text);
        const char* cur = b.get();
        uint64_t length = 99;
        const char* got = keldon_scan_quoted_token(&cur, &length, c.quotes, ";", '\\');
        // Only the fields the shared check needs are passed on, in the order ScanCase declares
        // them.
        expect_scan(b, {c.name, c.text, c.token, c.cursor}, got, length, cur);
    }
}

TEST_F(TextTest, ScanQuotedLen) {
    struct Case {
        const char* name;
        const char* text;
        bool dquote;
        const char* token;
        size_t cursor;
    };
    // Here only the quote that opened the token closes it, so 'a"b' keeps its inner double quote.
    // An unquoted token leaves the cursor on the blank after it: "abc def" stops at 3.
    const Case cases[] = {
        {"closed by the same quote", "'a\"b' c", false, "a\"b", 5},
        {"unquoted token", "abc def", false, "abc", 3},
        {"unclosed", "'ab", false, "ab", 3},
        {"double quote", "\"x y\"z", true, "x y", 5},
        {"apostrophe is plain for the double-quote form", "'x y'", true, "'x", 2},
        {"empty quotes", "\"\"", true, nullptr, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b(c.text);
        const char* cur = b.get();
        uint64_t length = 99;
        const char* got =
            c.dquote ? keldon_scan_dquoted_len(&cur, &length) : keldon_scan_quoted_len(&cur, &length, "'\"");
        expect_scan(b, {c.name, c.text, c.token, c.cursor}, got, length, cur);
    }
}

TEST_F(TextTest, ScanQuotedWord) {
    struct Case {
        const char* name;
        const char* text;
        bool dquote;
        const char* word;
        size_t cursor;
    };
    // The closing quote is overwritten with the terminator, and the cursor stands right behind it:
    // 'a b' ends at 5, on the blank. A plain word also consumes the blank after it, so "plain" has
    // 5 letters but the cursor is at 6.
    const Case cases[] = {
        {"apostrophes", "'a b' c", false, "a b", 5},
        {"closed only by the same quote", "\"a'b\" c", false, "a'b", 5},
        {"unclosed takes the rest", "\"abc", false, "abc", 4},
        {"plain word", "plain word", false, "plain", 6},
        {"empty quotes", "''x", false, nullptr, 2},
        {"end of the text", "", false, nullptr, 0},
        {"double quote only", "\"x\"", true, "x", 3},
        {"apostrophe is plain for the double-quote form", "'x' y", true, "'x'", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b(c.text);
        char* cur = b.get();
        char* got = c.dquote ? keldon_scan_dquoted_word(&cur) : keldon_scan_quoted_word(&cur, "\"'");
        if (c.word == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_STREQ(got, c.word);
        }
        EXPECT_EQ(b.offset(cur), c.cursor);
    }
}

TEST_F(TextTest, ScannersGivenNullArguments) {
    // Two kinds of null are tried: no cursor address at all, and a valid address whose cursor is
    // null.
    const char* none = nullptr;
    char* none_mut = nullptr;
    uint64_t length = 7;
    EXPECT_EQ(keldon_scan_skip_blanks(nullptr), 0);
    EXPECT_EQ(keldon_scan_skip_blanks(&none), 0);
    EXPECT_EQ(keldon_scan_token(nullptr, &length, ";"), nullptr);
    EXPECT_EQ(keldon_scan_token(&none, &length, ";"), nullptr);
    EXPECT_EQ(keldon_scan_word_len(&none, &length), nullptr);
    EXPECT_EQ(keldon_scan_quoted_token(&none, &length, "\"", ";", '\\'), nullptr);
    EXPECT_EQ(keldon_scan_quoted_len(&none, &length, "\""), nullptr);
    EXPECT_EQ(keldon_scan_dquoted_len(nullptr, &length), nullptr);
    // With a null cursor the length is not written, so a caller must not read it unless it was set
    // beforehand.
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(keldon_scan_word(nullptr), nullptr);
    EXPECT_EQ(keldon_scan_word(&none_mut), nullptr);
    EXPECT_EQ(keldon_scan_quoted_word(&none_mut, "\""), nullptr);
    EXPECT_EQ(keldon_scan_dquoted_word(nullptr), nullptr);

    buffer b("abc");
    const char* cur = b.get();
    EXPECT_EQ(keldon_scan_token(&cur, nullptr, ";"), nullptr);
    EXPECT_EQ(keldon_scan_word_len(&cur, nullptr), nullptr);
    // A missing length pointer is refused before scanning starts, so the cursor has not moved.
    EXPECT_EQ(cur, b.get());
}

}  // namespace
