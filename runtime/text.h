// Small text routines shared across the system: a case-insensitive name hash, path
// splitting and cleaning, URL splitting, unsigned number parsing, HTTP token checks and
// cursor-based scanners that work in place on NUL-terminated text.
#pragma once

#include <cstdint>
#include <string_view>

struct keldon_string;

// Sum of the lower-cased bytes; 0 for null.
int32_t keldon_hash_nocase(const char* text) noexcept;

// ---- paths (only "/" separates) -------------------------------------------------------

// Each requested output (null: not wanted) is emptied and filled: root "/" or empty,
// directory without its last "/", name, extension after the name's last ".". Without a
// root output a leading "/" stays in the directory. Any output may be the path itself.
// 1/0: EINVAL for a null path, the string's error when an append fails.
int keldon_path_split(const keldon_string* path, keldon_string* root, keldon_string* dir, keldon_string* name,
                      keldon_string* ext) noexcept;
// Resolves "." and ".." and doubled separators (a backslash counts as "/") and appends
// the segments joined with the separator. A ".." with no name before it is dropped
// right under the root ("/../a" gives "/a") and kept at the start of a relative path
// ("../a" stays). 1/0: EINVAL for a null argument, the string's error on append.
int keldon_path_simplify(keldon_string* out, const keldon_string* path, char separator) noexcept;
// Appends root followed by the simplified directory and name: "/a/./b/../c" -> "/a/c".
// 1/0 as keldon_path_simplify.
int keldon_path_clean(keldon_string* out, const keldon_string* path) noexcept;

// ---- URLs -----------------------------------------------------------------------------

// Appends the scheme-and-authority part to origin and the rest to rest (without "://"
// the origin is the text before the first ":"). 1/0: EINVAL for a null argument.
int keldon_url_split_origin(const keldon_string* url, keldon_string* origin, keldon_string* rest) noexcept;
// Splits an absolute URL; the strings are appended to, the port set (0 when absent).
// A port digit may follow a value of at most 65534, so every five-digit port passes.
// 0 with EINVAL for a null argument or a malformed authority (nothing is written then).
// The two reserved outputs are never written.
int keldon_url_split(const keldon_string* url, void* reserved1, void* reserved2, keldon_string* scheme,
                     keldon_string* host, int32_t* port, keldon_string* rest) noexcept;
// 1 when the text holds "://"; 0 for null.
int keldon_url_has_scheme(const keldon_string* s) noexcept;
// Splits a request URI at its first "?". The query (emptied first) is the rest; each of
// its names and values goes through keldon_uri_check_component, and when one changed the
// query is rebuilt from the pairs ("name" or "name=value" joined by "&"), else kept as
// it was. The path (replaced) is the part before the "?", percent-decoded ("+" kept).
// 0 with ERANGE for a path that does not begin with "/", does not decode, holds a zero
// byte or is not valid UTF-8, and for a query component that does not decode; outputs
// may then hold partial results. EINVAL for a null argument or for path and query being
// one string; either output may be the URI itself.
int keldon_uri_split(const keldon_string* uri, keldon_string* path, keldon_string* query) noexcept;
// Checks one query name or value: a form-decoded copy ("+" as a space) is made in the
// scratch string; when its bytes are valid UTF-8 the component stays, otherwise it is
// replaced by the URL encoding of those bytes and *changed (when given) becomes 1. 0 with
// ERANGE when the component does not decode; EINVAL for null or identical strings.
int keldon_uri_check_component(keldon_string* component, keldon_string* scratch, int* changed) noexcept;

// ---- numbers --------------------------------------------------------------------------

// Unsigned 64-bit parse with white space, "+" signs and 0x/0 prefixes (base 0 chooses).
// Overflow gives all ones, ERANGE and *overflow 1 (else 0); later digits are consumed.
// *end: after the last digit, or text when no digit was read. end and overflow may be
// null. EINVAL: a null text (0, outputs untouched), or a base that is not 2..36 once
// the prefix has chosen (0, *end = text).
uint64_t keldon_strtoul(const char* text, const char** end, int base, int* overflow) noexcept;
// Digits only; base 2 to 36.
uint64_t keldon_strtoul_plain(const char* text, const char** end, int base, int* overflow) noexcept;
uint64_t keldon_strtoul_ex(const char* text, const char** end, int base, int* overflow, int prefix,
                           int whitespace) noexcept;

// ---- HTTP checks (1 acceptable, 0 not) ------------------------------------------------

// Non-empty, printable, none of the separators "(),/:;<=>?@[\]{} and the double quote.
int keldon_http_token_valid(const char* text) noexcept;
int keldon_http_method_name_valid(const char* text) noexcept;
int keldon_http_header_name_valid(const char* text) noexcept;
// No byte below 32 but tab, and no 127.
int keldon_http_header_value_valid(const char* text) noexcept;
// Checks whichever is given; a failure sets EINVAL.
int keldon_http_header_valid(const char* name, const char* value) noexcept;
// Cuts the line at its first ":" in place; value skips blanks and tabs and is null when
// nothing follows. 0 with EINVAL for a null argument or a line without a colon (the
// line is then unchanged).
int keldon_http_header_split(char* line, char** name, char** value) noexcept;

// ---- scanners: each takes a cursor (the address of a text pointer) ---------------------

// Scanners never allocate, never read past the terminating zero, and return null (and
// leave the cursor and length alone) for a null cursor, text or length output.

// Moves past spaces and tabs; returns the byte now under the cursor.
char keldon_scan_skip_blanks(const char** cursor) noexcept;
// Token bytes up to a delimiter, control byte, blank or end; the cursor stops on the byte
// that ended it. Null (length 0) for an empty token.
const char* keldon_scan_token(const char** cursor, uint64_t* length, const char* delimiters) noexcept;
// A token; the cursor moves past the byte that ended it (unless the end), also when the
// token is empty (null, length 0).
const char* keldon_scan_word_len(const char** cursor, uint64_t* length) noexcept;
// In place: the token is NUL-terminated where it ends and the cursor moves past that
// byte (unless the end). Null when empty.
char* keldon_scan_word(char** cursor) noexcept;
// At a quote: the content up to the next byte of the quote set or the end, the cursor
// past the closing quote; the escape byte (0: none) makes the byte after it ordinary and
// stays in the content. Otherwise keldon_scan_token. Null (length 0) for empty content.
const char* keldon_scan_quoted_token(const char** cursor, uint64_t* length, const char* quotes,
                                     const char* delimiters, char escape) noexcept;
// At a quote: the content up to the same quote or the end, the cursor past the closing
// quote. Otherwise a token, the cursor on the byte that ended it. Null when empty.
const char* keldon_scan_quoted_len(const char** cursor, uint64_t* length, const char* quotes) noexcept;
const char* keldon_scan_dquoted_len(const char** cursor, uint64_t* length) noexcept;
// In place: a word in quotes (closed by the same quote; unclosed, the rest of the text)
// without its quotes, the closing quote becoming the terminator and the cursor moving
// past it; otherwise keldon_scan_word. Null for an empty word, an empty pair of quotes,
// or the end of the text.
char* keldon_scan_quoted_word(char** cursor, const char* quotes) noexcept;
char* keldon_scan_dquoted_word(char** cursor) noexcept;

namespace keldon::detail {
// keldon_hash_nocase over a byte range.
inline int32_t hash_nocase(std::string_view s) noexcept {
    uint32_t h = 0;
    for (unsigned char c : s) {
        // Branch-free: every header lookup hashes its name this way.
        h += c + (static_cast<uint32_t>(static_cast<unsigned char>(c - 'A') < 26) << 5);
    }
    return static_cast<int32_t>(h);
}
}  // namespace keldon::detail
