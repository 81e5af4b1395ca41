// JSON answers of the CA turned into flat dictionaries, and texts escaped for the JSON
// payloads the client writes. Tokens come from jsmn in strict mode; what jsmn lets through
// (a member without value, values side by side, a malformed literal, raw control bytes or
// bad escapes in strings) is refused here while the tokens are walked.
#define JSMN_STATIC
#define JSMN_STRICT
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "certs/acme_client.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;

namespace {

// Nesting deeper than the cap, found before jsmn runs: closing a level costs jsmn a walk up
// the open levels, so a deep document would cost it quadratic time.
bool nesting_within(std::string_view text, uint32_t cap) noexcept {
    // Brackets inside strings don't count, so `{"a":"[["}` has depth 1. With a cap of 2, the third
    // opener of `[[[` makes depth 3 and ends the scan. Whether openers and closers pair up by kind
    // isn't looked at here; the jsmn run that fills the tokens settles that.
    uint32_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped byte, so that the quote in `\"` doesn't end the string. A
                // backslash as the last byte just moves i past the end and the loop stops.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > cap) {
                return false;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            // The depth > 0 test above keeps the unsigned count from wrapping on a stray closer,
            // which is left for jsmn to refuse.
            --depth;
        }
    }
    return true;
}

// from_chars stops at the first byte that isn't a hex digit and takes neither a sign nor a "0x"
// prefix for an unsigned value, so r.ptr == end demands exactly four digits: "00g1" stops after
// two and fails.
bool read_hex4(std::string_view s, size_t at, uint32_t* out) noexcept {
    if (at + 4 > s.size()) {
        return false;
    }
    const char* end = s.data() + at + 4;
    std::from_chars_result r = std::from_chars(s.data() + at, end, *out, 16);
    return r.ec == std::errc() && r.ptr == end;
}

// Takes any code point up to 0x10FFFF and doesn't test for surrogates; decode_string has refused
// or joined them by then. Example: 0x20AC falls in the three-byte branch and gives E2 82 AC.
void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a string token with its escapes resolved; false for a raw control byte, a
// bad escape, \u0000 or a surrogate that is not half of a pair.
bool decode_string(std::string_view s, std::string& out) {
    // The caller reuses one string for all keys of an object, so old text must go first. After a
    // false return, out holds the part decoded so far.
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative
        // and fail the control byte test below. Such bytes are copied as they are.
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20) {
            return false;
        }
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i >= s.size()) {
            return false;
        }
        switch (s[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!read_hex4(s, i + 1, &cp)) {
                    return false;
                }
                // i stood on the 'u'; it now stands on the last hex digit, and the loop's own
                // increment moves past it.
                i += 4;
                // A low half can't come first; a valid one is consumed together with its high half
                // below.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    // The second escape must follow at once: backslash at i + 1, 'u' at i + 2,
                    // digits from i + 3. The size test comes first so that neither index runs past
                    // the end.
                    if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' ||
                        !read_hex4(s, i + 3, &low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (cp == 0) {
                    // A NUL inside a name or value would cut it short for a reader that takes it
                    // as a C string.
                    return false;
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// A number as RFC 8259 writes it, or one of the three literals.
bool valid_primitive(std::string_view p) noexcept {
    if (p == "true" || p == "false" || p == "null") {
        return true;
    }
    // Walks sign, integer part, fraction and exponent in order; i must end exactly at the end of
    // the text. An empty text or a lone "-" fails at the next size test.
    size_t i = 0;
    if (i < p.size() && p[i] == '-') {
        ++i;
    }
    if (i >= p.size()) {
        return false;
    }
    if (p[i] == '0') {
        // Nothing but a fraction or an exponent may follow a leading zero: "01" stops here with i
        // = 1 and fails the final length test, while "0.5" goes on.
        ++i;
    } else if (is_digit(p[i])) {
        while (i < p.size() && is_digit(p[i])) {
            ++i;
        }
    } else {
        return false;
    }
    if (i < p.size() && p[i] == '.') {
        size_t start = ++i;
        while (i < p.size() && is_digit(p[i])) {
            ++i;
        }
        // At least one digit must follow the point, so "1." is refused; the exponent below has the
        // same rule, so "1e+" is too.
        if (i == start) {
            return false;
        }
    }
    if (i < p.size() && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < p.size() && (p[i] == '+' || p[i] == '-')) {
            ++i;
        }
        size_t start = i;
        while (i < p.size() && is_digit(p[i])) {
            ++i;
        }
        if (i == start) {
            return false;
        }
    }
    return i == p.size();
}

// Walks jsmn's token array depth first. The array is in document order, so each call returns where
// its sibling starts. For `{"a":{"b":[1,"x"]}}` tokens 0 to 6 give "a." and "a.b@" with empty
// values, then "a.b@0" = "1" and "a.b@1" = "x", and walk(0) returns 7. The recursion is as deep as
// the document, which is why nesting_within must have passed first.
class flattener {
public:
    flattener(std::string_view text, const std::vector<jsmntok_t>& tokens, keldon_strmap* out) noexcept
        : text_(text), tokens_(tokens), out_(out) {}

    // The index after the token's subtree; -1 for a refused document (errno_ says why).
    int32_t walk(int32_t i, const std::string& name) {
        // Also the bound for the array loop below, which passes its next index on unchecked.
        if (i < 0 || static_cast<size_t>(i) >= tokens_.size()) {
            return refuse();
        }
        const jsmntok_t& t = tokens_[static_cast<size_t>(i)];
        std::string_view raw =
            text_.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
        switch (t.type) {
            case JSMN_OBJECT: {
                // The top object is walked with an empty name and so adds no entry of its own.
                if (!name.empty() && !add(name + ".", "")) {
                    return -1;
                }
                int32_t next = i + 1;
                std::string key;
                // For an object, jsmn's size counts the keys; the value is a child of its key
                // token.
                for (int k = 0; k < t.size; ++k) {
                    if (static_cast<size_t>(next) >= tokens_.size()) {
                        return refuse();
                    }
                    const jsmntok_t& kt = tokens_[static_cast<size_t>(next)];
                    // A key's size is the number of its values: `{"a"}` gives 0 and `{"a":"x"
                    // "y"}` gives 2, and both are refused.
                    if (kt.type != JSMN_STRING || kt.size != 1 ||
                        !decode_string(text_.substr(static_cast<size_t>(kt.start),
                                                    static_cast<size_t>(kt.end - kt.start)),
                                       key)) {
                        return refuse();
                    }
                    next = walk(next + 1, name.empty() ? key : name + "." + key);
                    if (next < 0) {
                        return -1;
                    }
                }
                return next;
            }
            case JSMN_ARRAY: {
                if (!name.empty() && !add(name + "@", "")) {
                    return -1;
                }
                int32_t next = i + 1;
                for (int k = 0; k < t.size; ++k) {
                    next = walk(next, name + "@" + std::to_string(k));
                    if (next < 0) {
                        return -1;
                    }
                }
                return next;
            }
            case JSMN_STRING: {
                std::string value;
                // A value must have no children. In `["a":1]` jsmn hangs the 1 under "a", whose
                // size becomes 1.
                if (t.size != 0 || !decode_string(raw, value)) {
                    return refuse();
                }
                return add(name, value) ? i + 1 : -1;
            }
            case JSMN_PRIMITIVE:
                if (t.size != 0 || !valid_primitive(raw)) {
                    return refuse();
                }
                // The kind of the value is lost: the literal true and the string "true" both end
                // as the text true.
                return add(name, raw) ? i + 1 : -1;
            default:
                return refuse();
        }
    }
    // Meaningful once walk has returned -1; 0 until then.
    int32_t error() const noexcept { return error_; }

private:
    int32_t refuse() noexcept {
        error_ = EINVAL;
        return -1;
    }
    bool add(const std::string& name, std::string_view value) noexcept {
        if (!keldon_strmap_add_bytes(out_, name.data(), name.size(), value.data(), value.size())) {
            // Falls back to ENOMEM so that a failed add can't be reported as error 0.
            error_ = keldon_error_get() != 0 ? keldon_error_get() : ENOMEM;
            return false;
        }
        return true;
    }

    // The view and the token reference are borrowed: both must outlive the flattener, and the
    // vector must not be resized while it walks.
    std::string_view text_;
    const std::vector<jsmntok_t>& tokens_;
    keldon_strmap* out_;
    int32_t error_ = 0;
};

}  // namespace

int keldon_acme_json_flatten_bytes(const char* text, uint64_t length, keldon_strmap* dictionary) noexcept {
    if (text == nullptr || dictionary == nullptr) {
        return fail(EINVAL);
    }
    std::string_view json(text, static_cast<size_t>(length));
    // jsmn stops at a NUL byte, which would hide whatever follows it.
    if (json.find('\0') != std::string_view::npos || !nesting_within(json, KELDON_ACME_JSON_DEPTH)) {
        return fail(EINVAL);
    }
    jsmn_parser parser;
    jsmn_init(&parser);
    // Without a token array jsmn just counts. It checks less in this mode, bracket pairing for
    // one, so the second run can still fail. An empty or blank text counts 0 and is refused.
    int counted = jsmn_parse(&parser, json.data(), json.size(), nullptr, 0);
    // Tested before the vector is made, so the cap also bounds the memory taken.
    if (counted <= 0 || static_cast<uint32_t>(counted) > KELDON_ACME_JSON_TOKENS) {
        return fail(EINVAL);
    }
    try {
        std::vector<jsmntok_t> tokens(static_cast<size_t>(counted));
        // The parser keeps its position from the counting run; without a reset the second run
        // would start at the end of the text.
        jsmn_init(&parser);
        int n = jsmn_parse(&parser, json.data(), json.size(), tokens.data(), static_cast<unsigned>(counted));
        if (n <= 0 || tokens[0].type != JSMN_OBJECT) {
            return fail(EINVAL);
        }
        tokens.resize(static_cast<size_t>(n));
        flattener f(json, tokens, dictionary);
        int32_t end = f.walk(0, std::string());
        if (end < 0) {
            return fail(f.error());
        }
        // Anything after the object (a second document) is refused.
        return static_cast<size_t>(end) == tokens.size() ? 1 : fail(EINVAL);
    } catch (const std::bad_alloc&) {
        // The vector and the strings built in walk can throw, and an exception leaving this
        // noexcept function would end the process.
        return fail(ENOMEM);
    }
}

int keldon_acme_json_flatten(const char* text, keldon_strmap* dictionary) noexcept {
    // Checked here as well because strlen must not be given null.
    if (text == nullptr) {
        return fail(EINVAL);
    }
    return keldon_acme_json_flatten_bytes(text, std::strlen(text), dictionary);
}

int keldon_acme_json_escape(keldon_string* out, const char* text) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    // Null counts as an empty text: nothing is appended and the call succeeds.
    if (text == nullptr) {
        return 1;
    }
    try {
        // Built aside and appended in one call, so running out of memory while escaping leaves out
        // as it was.
        std::string s;
        for (const char* p = text; *p != 0; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                s += '\\';
                s += static_cast<char>(c);
            } else if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                s += esc;
            } else {
                s += static_cast<char>(c);
            }
        }
        return keldon_string_append_bytes(out, s.data(), s.size());
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}
