// Wildcard matching for path rules, string comparison and the console's pattern fields.
//
// After a star, the rest of the pattern is tried from each later text position. A try
// that reaches the next star hands over to that star's search, whose answer (1, 3 or 6)
// always ends the outer search, so its position need never be revisited: the code below
// keeps one star's search at a time instead of recursing. That bounds the work by
// text length times pattern length and the stack by a constant, whatever the pattern
// holds (patterns come from configuration, texts from requests).

#include "runtime/wildcard.h"

#include <cerrno>

#include "runtime/detail/fail.h"

namespace {

using byte = unsigned char;

constexpr int kAtStar = 0;  // walk stopped on a "*" still to be handled

byte upper(byte c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<byte>(c - 32) : c;
}

byte lower(byte c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<byte>(c + 32) : c;
}

bool same(byte a, byte b, bool fold) noexcept {
    return fold ? upper(a) == upper(b) : a == b;
}

bool only_stars(const byte* p) noexcept {
    while (*p == '*') {
        ++p;
    }
    return *p == 0;
}

// Matches the text byte c against the set at p (on its "["). On success p is left on the
// set's "]" and 0 comes back; otherwise the result code.
int match_set(const byte*& p, byte c, bool fold) noexcept {
    ++p;
    bool negated = false;
    if (*p == '!' || *p == '^') {
        negated = true;
        ++p;
    }
    if (*p == ']') {
        return KELDON_WILD_MALFORMED;
    }
    bool member = false;
    while (*p != ']') {
        byte lo = *p;
        if (lo == '\\') {
            lo = *++p;
        }
        if (lo == 0) {
            return KELDON_WILD_MALFORMED;
        }
        byte hi = lo;
        if (*++p == '-') {
            hi = *++p;
            if (hi == 0 || hi == ']') {
                return KELDON_WILD_MALFORMED;
            }
            if (hi == '\\') {
                hi = *++p;
                if (hi == 0) {
                    return KELDON_WILD_MALFORMED;
                }
            }
            ++p;
        }
        if (lo > hi) {
            byte t = lo;
            lo = hi;
            hi = t;
        }
        // Every member counts as a range, so with folding "[a]" takes "A" as well.
        auto in = [lo, hi](byte x) { return x >= lo && x <= hi; };
        if (fold ? (in(upper(c)) || in(lower(c))) : in(c)) {
            member = true;
            break;
        }
    }
    if (member == negated) {
        return KELDON_WILD_SET_MISS;
    }
    // A plain set matched: skip its remaining members up to the "]".
    while (*p != ']') {
        if (*p == 0) {
            return KELDON_WILD_MALFORMED;
        }
        if (*p == '\\' && *++p == 0) {
            return KELDON_WILD_MALFORMED;
        }
        ++p;
    }
    return 0;
}

// Walks pattern and text together up to the end, a mismatch or the next star (kAtStar,
// with p on the "*" and t where the star starts).
int walk(const byte*& p, const byte*& t, bool fold) noexcept {
    for (;; ++p, ++t) {
        if (*p == 0) {
            return *t ? KELDON_WILD_PATTERN_ENDED : KELDON_WILD_MATCH;
        }
        if (*t == 0) {
            // A trailing run of stars takes the empty rest, just as a single one does.
            return only_stars(p) ? KELDON_WILD_MATCH : KELDON_WILD_TEXT_ENDED;
        }
        switch (*p) {
            case '?':
                break;
            case '*':
                return kAtStar;
            case '[': {
                int r = match_set(p, *t, fold);
                if (r != 0) {
                    return r;
                }
                break;
            }
            case '\\':
                if (*++p == 0) {
                    return KELDON_WILD_MALFORMED;
                }
                [[fallthrough]];
            default:
                if (!same(*p, *t, fold)) {
                    return KELDON_WILD_LITERAL_MISS;
                }
                break;
        }
    }
}

// The search after a star, iterated: each star's loop is left for good once a try
// reaches the following star.
int after_star(const byte* p, const byte* t, bool fold) noexcept {
    for (;;) {
        while (*p == '*' || *p == '?') {
            if (*p == '?') {
                if (*t == 0) {
                    return KELDON_WILD_TEXT_ENDED;
                }
                ++t;
            }
            ++p;
        }
        if (*p == 0) {
            return KELDON_WILD_MATCH;
        }
        byte next = *p;
        if (next == '\\') {
            next = p[1];
            if (next == 0) {
                return KELDON_WILD_MALFORMED;
            }
        }
        for (;; ++t) {
            if (next == '[' || same(next, *t, fold)) {
                const byte* q = p;
                const byte* u = t;
                int r = walk(q, u, fold);
                if (r == kAtStar) {
                    p = q;
                    t = u;
                    break;
                }
                if (r == KELDON_WILD_MATCH || r == KELDON_WILD_TEXT_ENDED || r == KELDON_WILD_MALFORMED) {
                    return r;
                }
            }
            if (*t == 0) {
                return KELDON_WILD_TEXT_ENDED;
            }
        }
    }
}

const byte* bytes(const char* s) noexcept {
    return reinterpret_cast<const byte*>(s);
}

}  // namespace

int keldon_wildcard_has_special(const char* text) noexcept {
    if (text == nullptr) {
        return 0;
    }
    for (; *text; ++text) {
        if (*text == '*' || *text == '?' || *text == '[' || *text == '\\') {
            return 1;
        }
    }
    return 0;
}

int keldon_wildcard_validate(const char* pattern, int* code) noexcept {
    if (pattern == nullptr || code == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    auto bad = [code](int c) {
        *code = c;
        return keldon::detail::fail(EINVAL);
    };
    const char* p = pattern;
    while (*p) {
        if (*p == '\\') {
            if (*++p == 0) {
                return bad(-1);
            }
            ++p;
            continue;
        }
        if (*p != '[') {
            ++p;
            continue;
        }
        ++p;
        if (*p == ']') {
            return bad(-4);
        }
        if (*p == 0) {
            return bad(-3);
        }
        while (*p != ']') {
            if (*p == '\\' && *++p == 0) {
                return bad(-1);
            }
            ++p;
            if (*p == 0) {
                return bad(-3);
            }
            if (*p == '-') {
                ++p;
                if (*p == 0 || *p == ']') {
                    return bad(-2);
                }
                if (*p == '\\' && *++p == 0) {
                    return bad(-1);
                }
                ++p;
                if (*p == 0) {
                    return bad(-3);
                }
            }
        }
        ++p;
    }
    *code = 0;
    return 1;
}

int keldon_wildcard_match(const char* pattern, const char* text, int fold) noexcept {
    if (pattern == nullptr || text == nullptr) {
        keldon_error_set(EINVAL);
        return KELDON_WILD_MALFORMED;
    }
    const byte* p = bytes(pattern);
    const byte* t = bytes(text);
    int r = walk(p, t, fold != 0);
    return r == kAtStar ? after_star(p, t, fold != 0) : r;
}

int keldon_wildcard_match_after_star(const char* pattern, const char* text, int fold) noexcept {
    if (pattern == nullptr || text == nullptr) {
        keldon_error_set(EINVAL);
        return KELDON_WILD_MALFORMED;
    }
    return after_star(bytes(pattern), bytes(text), fold != 0);
}

int keldon_wildcard_matches(const char* pattern, const char* text, int fold) noexcept {
    return keldon_wildcard_match(pattern, text, fold) == KELDON_WILD_MATCH ? 1 : 0;
}
