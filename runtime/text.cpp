// Shared text routines: name hash, paths, URLs, numbers, HTTP checks and scanners.
//
// The path and URL routines read their input into a local copy first, so an output may
// be the input string itself. Scanners and the header split never allocate and stop at
// the text's terminating zero.

#include "runtime/text.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;

namespace {

using std::string_view;

string_view view(const keldon_string* s) noexcept {
    return {keldon_string_cstr(s), static_cast<size_t>(keldon_string_length(s))};
}

bool append(keldon_string* out, string_view text) noexcept {
    return keldon_string_append_bytes(out, text.data(), text.size()) != 0;
}

// ---- paths ----------------------------------------------------------------------------

struct path_parts {
    // All four are views into the text that was split, so that text has to outlive them and stay
    // unchanged.
    string_view root, dir, name, ext;
};

// Cuts at the last '/' and then at the last dot of the name. "/a/b.txt" gives root "/", dir "a",
// name "b.txt" and ext "txt"; without want_root the dir is "/a". The name keeps its extension, and
// the ext has no dot.
path_parts split_path(string_view p, bool want_root) noexcept {
    path_parts r;
    size_t root_len = (want_root && !p.empty() && p[0] == '/') ? 1 : 0;
    r.root = p.substr(0, root_len);
    size_t slash = p.rfind('/');
    // In "/a" the last slash is the root itself. Without the second test, slash - root_len would
    // wrap below zero and the dir would take in the name.
    if (slash != string_view::npos && slash >= root_len) {
        r.dir = p.substr(root_len, slash - root_len);
        if (want_root) {
            // Further separators after the root are stripped so that the dir is relative to it:
            // "//a/x" has dir "a", not "/a".
            while (!r.dir.empty() && (r.dir[0] == '/' || r.dir[0] == '\\')) {
                r.dir.remove_prefix(1);
            }
        }
    }
    r.name = slash == string_view::npos ? p : p.substr(slash + 1);
    size_t dot = r.name.rfind('.');
    if (dot != string_view::npos) {
        r.ext = r.name.substr(dot + 1);
    }
    return r;
}

// Resolves "." and ".." segments and doubled separators of p ("/" only) into out.
// A ".." removes the name before it, wherever that stands. With no name before it, a
// ".." directly under a root is dropped (nothing lies above the root) and one at the
// start of a relative path stays, so "../x" keeps its meaning. `rooted` says that p
// lies below a root that the caller has split off.
void simplify(std::string& out, string_view p, char sep, bool rooted) {
    std::vector<string_view> segs;
    for (size_t start = 0;;) {
        size_t slash = p.find('/', start);
        string_view seg = p.substr(start, slash == string_view::npos ? string_view::npos : slash - start);
        segs.push_back(seg);
        if (slash == string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    bool absolute = !p.empty() && p[0] == '/';
    std::vector<string_view> keep;
    for (size_t i = 0; i < segs.size(); ++i) {
        string_view seg = segs[i];
        // Only empty segments in the middle come from doubled separators. An empty first one marks
        // an absolute path and an empty last one a trailing separator, so both are kept:
        // "/a/./b/../c/" becomes "/a/c/".
        if (seg.empty() && i != 0 && i + 1 != segs.size()) {
            continue;
        }
        if (seg == ".") {
            continue;
        }
        if (seg == "..") {
            // An empty last kept segment is the root marker and ".." is an unresolved step up;
            // neither is a name that this ".." may cancel. So "../../x" keeps both steps.
            if (!keep.empty() && !keep.back().empty() && keep.back() != "..") {
                keep.pop_back();
                continue;
            }
            // For an absolute path, one kept segment means only the root marker is left. For a
            // rooted path the root lies outside p, so being at the root shows as nothing kept.
            bool at_root = absolute ? keep.size() == 1 : (rooted && keep.empty());
            if (at_root) {
                continue;
            }
        }
        keep.push_back(seg);
    }
    // The caller may already have put a root in out, so "nothing was written" is judged against
    // this length and not against zero. "/a/.." keeps only the empty root segment, which writes
    // nothing by itself.
    size_t mark = out.size();
    for (size_t i = 0; i < keep.size(); ++i) {
        if (i != 0) {
            out += sep;
        }
        out += keep[i];
    }
    // An absolute path reduced to its root keeps that root.
    if (absolute && out.size() == mark) {
        out += sep;
    }
}

// Returns a changed copy, so the separator test in simplify needs to know '/' alone.
std::string slashed(string_view p) {
    std::string s(p);
    for (char& c : s) {
        if (c == '\\') {
            c = '/';
        }
    }
    return s;
}

// ---- URLs -----------------------------------------------------------------------------

struct url_origin {
    string_view origin, rest;
};

url_origin split_origin(string_view u) noexcept {
    size_t mark = u.find("://");
    if (mark != string_view::npos) {
        if (u.find('/') < mark) {
            return {string_view(), u};
        }
        size_t slash = u.find('/', mark + 3);
        if (slash == string_view::npos) {
            return {u, string_view()};
        }
        return {u.substr(0, slash), u.substr(slash)};
    }
    size_t colon = u.find(':');
    if (colon == string_view::npos) {
        return {string_view(), u};
    }
    return {u.substr(0, colon), u.substr(colon)};
}

// ---- numbers --------------------------------------------------------------------------

bool is_space(char c) noexcept {
    // The range covers tab, line feed, vertical tab, form feed and carriage return, codes 9 to 13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Letters count from 10 to 35 in either case. The base is not known here, so the caller must also
// test the result against it: '8' gives 8, which ends an octal number.
int digit_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return -1;
}

// ---- scanners -------------------------------------------------------------------------

bool is_token_byte(char c) noexcept {
    // The cast makes bytes above 127 part of a token even where char is signed. The terminating
    // zero fails the test, so every loop built on it stops at the end of the text.
    return static_cast<unsigned char>(c) > 32;
}

// strchr also finds the terminator of the set, so zero is ruled out first. Otherwise the end of
// the text would pass for a quote and the quoted scanners would step beyond it.
bool in_set(const char* set, char c) noexcept {
    return c != 0 && set != nullptr && std::strchr(set, c) != nullptr;
}

// A template so that the const scanners and the ones that write into their text share one loop,
// without casts. Null delimiters mean that only blanks and control bytes end the token.
template <class Char>
Char* token_end(Char* p, const char* delimiters) noexcept {
    while (is_token_byte(*p) && !in_set(delimiters, *p)) {
        ++p;
    }
    return p;
}

}  // namespace

int32_t keldon_hash_nocase(const char* text) noexcept {
    return text == nullptr ? 0 : keldon::detail::hash_nocase(text);
}

// ---- paths ----------------------------------------------------------------------------

int keldon_path_split(const keldon_string* path, keldon_string* root, keldon_string* dir, keldon_string* name,
                      keldon_string* ext) noexcept {
    if (path == nullptr) {
        return fail(EINVAL);
    }
    try {
        // The parts are views into this copy. Clearing an output that is the path itself would
        // otherwise destroy the text still to be copied.
        std::string p(view(path));
        // Asking for no root changes the split: the leading slash then stays in the dir, so it is
        // not lost to the caller.
        path_parts parts = split_path(p, root != nullptr);
        const std::pair<keldon_string*, string_view> outs[] = {
            {root, parts.root}, {dir, parts.dir}, {name, parts.name}, {ext, parts.ext}};
        for (const auto& [out, text] : outs) {
            if (out == nullptr) {
                continue;
            }
            keldon_string_clear(out);
            if (!append(out, text)) {
                return 0;
            }
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_path_simplify(keldon_string* out, const keldon_string* path, char separator) noexcept {
    if (out == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string p = slashed(view(path));
        std::string r;
        // The input's backslashes count as separators too, and the kept segments are joined with
        // the one asked for: "a/b\..\c" with '\' gives "a\c". The result is appended to what out
        // already holds.
        simplify(r, p, separator, false);
        return append(out, r) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// Takes off the root, joins dir and name again and resolves the remainder below that root.
// "/a/../../b.txt" has root "/" and remainder "a/../../b.txt"; the second ".." has nothing above
// it and is dropped, giving "/b.txt". A relative "../x" stays as it is.
int keldon_path_clean(keldon_string* out, const keldon_string* path) noexcept {
    if (out == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string p(view(path));
        path_parts parts = split_path(p, true);
        std::string joined(parts.dir);
        if (!joined.empty()) {
            joined += '/';
        }
        joined += parts.name;
        std::string j = slashed(joined);
        if (!parts.root.empty()) {
            // The root is split off; a backslash that led the name must not double it.
            size_t lead = j.find_first_not_of('/');
            j.erase(0, lead == std::string::npos ? j.size() : lead);
        }
        // The result starts with the root, and simplify is told about it through its last
        // argument, since the remainder no longer begins with a slash.
        std::string r(parts.root);
        simplify(r, j, '/', !parts.root.empty());
        return append(out, r) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// ---- URLs -----------------------------------------------------------------------------

int keldon_url_split_origin(const keldon_string* url, keldon_string* origin, keldon_string* rest) noexcept {
    if (url == nullptr || origin == nullptr || rest == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string u(view(url));
        url_origin o = split_origin(u);
        return (append(origin, o.origin) && append(rest, o.rest)) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_url_split(const keldon_string* url, void* /*reserved1*/, void* /*reserved2*/,
                     keldon_string* scheme, keldon_string* host, int32_t* port,
                     keldon_string* rest) noexcept {
    if (url == nullptr || scheme == nullptr || host == nullptr || port == nullptr || rest == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string u(view(url));
        url_origin o = split_origin(u);
        size_t mark = o.origin.find("://");
        string_view sch = mark == string_view::npos ? string_view() : o.origin.substr(0, mark);
        string_view auth = mark == string_view::npos ? o.origin : o.origin.substr(mark + 3);

        size_t sep = string_view::npos;
        string_view h;
        // A bracketed address contains colons of its own, so the port separator is looked for only
        // right after the ']'. The brackets stay in the host: "[::1]:80" gives "[::1]" and 80.
        if (!auth.empty() && auth[0] == '[') {
            size_t close = auth.find(']');
            if (close == string_view::npos) {
                return fail(EINVAL);
            }
            h = auth.substr(0, close + 1);
            if (close + 1 < auth.size()) {
                if (auth[close + 1] != ':') {
                    return fail(EINVAL);
                }
                sep = close + 1;
            }
        } else {
            sep = auth.find(':');
            h = auth.substr(0, sep);
        }

        // Digit by digit; a value above 65534 may not take another digit.
        int32_t p = 0;
        // Without this test a missing separator would be fatal: npos + 1 wraps to 0 and the loop
        // would read the host as port digits.
        if (sep != string_view::npos) {
            for (size_t i = sep + 1; i < auth.size(); ++i) {
                char c = auth[i];
                if (c < '0' || c > '9' || (i > sep + 1 && p > 65534)) {
                    return fail(EINVAL);
                }
                p = p * 10 + (c - '0');
            }
        }
        if (!append(scheme, sch) || !append(host, h) || !append(rest, o.rest)) {
            return 0;
        }
        *port = p;
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_url_has_scheme(const keldon_string* s) noexcept {
    return (s != nullptr && view(s).find("://") != string_view::npos) ? 1 : 0;
}

// ---- numbers --------------------------------------------------------------------------

uint64_t keldon_strtoul_ex(const char* text, const char** end, int base, int* overflow, int prefix,
                           int whitespace) noexcept {
    if (text == nullptr) {
        keldon_error_set(EINVAL);
        return 0;
    }
    if (overflow != nullptr) {
        *overflow = 0;
    }
    const char* p = text;
    // Blanks, then signs and base prefix, then digits: each step works on what the one before
    // left. No step takes a minus, so "-5" has no digits, returns 0 and sets end back to the
    // start.
    if (whitespace) {
        while (is_space(*p)) {
            ++p;
        }
    }
    if (prefix) {
        while (*p == '+') {
            ++p;
        }
        // "0x1F" with base 0 or 16 gives 31. For octal the leading zero is not skipped, so a lone
        // "0" still has a digit to convert, and "017" with base 0 gives 15.
        if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (base == 0) {
            base = p[0] == '0' ? 8 : 10;
        }
    }
    // Checked after the prefix step, which replaces base 0. When prefixes are off, base 0 is still
    // 0 here and is refused.
    if (base < 2 || base > 36) {
        if (end != nullptr) {
            *end = text;
        }
        keldon_error_set(EINVAL);
        return 0;
    }
    constexpr uint64_t all_ones = std::numeric_limits<uint64_t>::max();
    const auto b = static_cast<uint64_t>(base);
    const char* digits = p;
    uint64_t value = 0;
    bool over = false;
    for (int d; (d = digit_value(static_cast<unsigned char>(*p))) >= 0 && d < base; ++p) {
        // After an overflow the digits are still consumed but no longer counted, so end lands
        // behind the whole number while the value stays at the maximum.
        if (over) {
            continue;
        }
        // Tests before multiplying, as the product could wrap unnoticed. In base 10 a value of
        // 1844674407370955161 can take a 5, which gives exactly the 64-bit maximum, but a 6 lowers
        // the limit to 1844674407370955160 and counts as overflow.
        if (value > (all_ones - static_cast<uint64_t>(d)) / b) {
            over = true;
            value = all_ones;
        } else {
            value = value * b + static_cast<uint64_t>(d);
        }
    }
    if (over) {
        keldon_error_set(ERANGE);
        if (overflow != nullptr) {
            *overflow = 1;
        }
    }
    if (end != nullptr) {
        *end = p == digits ? text : p;
    }
    return value;
}

uint64_t keldon_strtoul(const char* text, const char** end, int base, int* overflow) noexcept {
    return keldon_strtoul_ex(text, end, base, overflow, 1, 1);
}

uint64_t keldon_strtoul_plain(const char* text, const char** end, int base, int* overflow) noexcept {
    return keldon_strtoul_ex(text, end, base, overflow, 0, 0);
}

// ---- HTTP checks ----------------------------------------------------------------------

namespace {

// The token characters of RFC 9110: visible ASCII but the separators. A table, since every
// header set on a response passes through here.
constexpr auto kTokenChars = [] {
    // Starts with every byte refused, admits 33 to 126 and then takes the separators out again.
    // With 256 slots, an unsigned byte needs no range check when it is used as an index.
    std::array<bool, 256> t{};
    for (int c = '!'; c <= '~'; ++c) {
        t[static_cast<size_t>(c)] = true;
    }
    for (const char* p = "\"(),/:;<=>?@[\\]{}"; *p; ++p) {
        t[static_cast<unsigned char>(*p)] = false;
    }
    return t;
}();

}  // namespace

// An empty text is not a token, while the header value check below accepts one. Bytes above 127
// are refused.
int keldon_http_token_valid(const char* text) noexcept {
    if (text == nullptr || *text == 0) {
        return 0;
    }
    for (const char* p = text; *p; ++p) {
        if (!kTokenChars[static_cast<unsigned char>(*p)]) {
            return 0;
        }
    }
    return 1;
}

int keldon_http_method_name_valid(const char* text) noexcept {
    return keldon_http_token_valid(text);
}

int keldon_http_header_name_valid(const char* text) noexcept {
    return keldon_http_token_valid(text);
}

// Refusing control bytes other than tab keeps line ends out, so a value cannot close its header
// line and begin another. Bytes from 128 up are allowed.
int keldon_http_header_value_valid(const char* text) noexcept {
    if (text == nullptr) {
        return 0;
    }
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if ((c < 32 && c != '\t') || c == 127) {
            return 0;
        }
    }
    return 1;
}

// A null part is skipped rather than refused, so a caller can check a name or a value alone.
int keldon_http_header_valid(const char* name, const char* value) noexcept {
    if ((name != nullptr && !keldon_http_header_name_valid(name)) ||
        (value != nullptr && !keldon_http_header_value_valid(value))) {
        return fail(EINVAL);
    }
    return 1;
}

// Splits in place: the first colon becomes the name's terminator, and both results point into
// line. "Host: a:80" gives "Host" and "a:80". A value of nothing but blanks comes back as null,
// and trailing blanks are kept.
int keldon_http_header_split(char* line, char** name, char** value) noexcept {
    if (line == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    char* colon = std::strchr(line, ':');
    if (colon == nullptr) {
        return fail(EINVAL);
    }
    *colon = 0;
    char* v = colon + 1;
    while (*v == ' ' || *v == '\t') {
        ++v;
    }
    *name = line;
    *value = *v ? v : nullptr;
    return 1;
}

// ---- scanners -------------------------------------------------------------------------

char keldon_scan_skip_blanks(const char** cursor) noexcept {
    if (cursor == nullptr || *cursor == nullptr) {
        return 0;
    }
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    *cursor = p;
    return *p;
}

// The cursor stops on the byte that ended the token. For "a=b" with "=" the result is "a", and the
// caller must step over the '=' itself, or the next call returns null with length 0.
const char* keldon_scan_token(const char** cursor, uint64_t* length, const char* delimiters) noexcept {
    if (cursor == nullptr || *cursor == nullptr || length == nullptr) {
        return nullptr;
    }
    const char* start = *cursor;
    const char* p = token_end(start, delimiters);
    *cursor = p;
    *length = static_cast<uint64_t>(p - start);
    return p == start ? nullptr : start;
}

// Unlike keldon_scan_token, it also consumes the one byte that ended the word. Two blanks in a row
// therefore give a null result once: "a  b" yields "a", null, "b".
const char* keldon_scan_word_len(const char** cursor, uint64_t* length) noexcept {
    if (cursor == nullptr || *cursor == nullptr || length == nullptr) {
        return nullptr;
    }
    const char* start = *cursor;
    const char* p = token_end(start, nullptr);
    *length = static_cast<uint64_t>(p - start);
    *cursor = *p ? p + 1 : p;
    return p == start ? nullptr : start;
}

char* keldon_scan_word(char** cursor) noexcept {
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    char* start = *cursor;
    char* p = token_end(start, nullptr);
    bool empty = p == start;
    if (*p) {
        // The terminator goes where the separator stood. For an empty word that is the start
        // itself, and the byte is left as it was.
        if (!empty) {
            *p = 0;
        }
        ++p;
    }
    *cursor = p;
    return empty ? nullptr : start;
}

const char* keldon_scan_quoted_token(const char** cursor, uint64_t* length, const char* quotes,
                                     const char* delimiters, char escape) noexcept {
    if (cursor == nullptr || *cursor == nullptr || length == nullptr) {
        return nullptr;
    }
    const char* p = *cursor;
    if (!in_set(quotes, *p)) {
        return keldon_scan_token(cursor, length, delimiters);
    }
    const char* start = ++p;
    // Any byte of the quote set ends this text, while keldon_scan_quoted_len waits for the same
    // quote that opened it. The test of p[1] keeps an escape at the very end from stepping over
    // the terminating zero.
    while (*p && !in_set(quotes, *p)) {
        // The escaped byte is content even when it is a quote; the escape stays too.
        p += (escape != 0 && *p == escape && p[1] != 0) ? 2 : 1;
    }
    *length = static_cast<uint64_t>(p - start);
    *cursor = *p ? p + 1 : p;
    // An empty pair of quotes also returns null, but the cursor has moved past it; an unclosed
    // quote runs to the end of the text.
    return p == start ? nullptr : start;
}

const char* keldon_scan_quoted_len(const char** cursor, uint64_t* length, const char* quotes) noexcept {
    if (cursor == nullptr || *cursor == nullptr || length == nullptr) {
        return nullptr;
    }
    const char* p = *cursor;
    // Without an opening quote the cursor stays on the byte that ended the word, so a following
    // blank is still there for the caller.
    if (!in_set(quotes, *p)) {
        const char* start = p;
        p = token_end(p, nullptr);
        *length = static_cast<uint64_t>(p - start);
        *cursor = p;
        return p == start ? nullptr : start;
    }
    char quote = *p;
    const char* start = ++p;
    while (*p && *p != quote) {
        ++p;
    }
    *length = static_cast<uint64_t>(p - start);
    *cursor = *p ? p + 1 : p;
    return p == start ? nullptr : start;
}

const char* keldon_scan_dquoted_len(const char** cursor, uint64_t* length) noexcept {
    return keldon_scan_quoted_len(cursor, length, "\"");
}

// Cuts the word out of the buffer by overwriting the closing quote with zero: for the text "a b"
// in double quotes followed by c, it returns a b and leaves the cursor on the blank. Without an
// opening quote, keldon_scan_word takes over and consumes the separator too.
char* keldon_scan_quoted_word(char** cursor, const char* quotes) noexcept {
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    char* p = *cursor;
    if (!in_set(quotes, *p)) {
        return keldon_scan_word(cursor);
    }
    char quote = *p;
    char* start = ++p;
    while (*p && *p != quote) {
        ++p;
    }
    bool empty = p == start;
    if (*p) {
        if (!empty) {
            *p = 0;
        }
        ++p;
    }
    *cursor = p;
    return empty ? nullptr : start;
}

char* keldon_scan_dquoted_word(char** cursor) noexcept {
    return keldon_scan_quoted_word(cursor, "\"");
}
