/*
 * Turns IPv4 and IPv6 addresses into text and back, tests them against masked ranges, and lists
 * the machine's own addresses. The text parsers at the top fill a keldon_ipaddr, a family plus
 * bytes in network order, and the raw functions work on that value alone. The IP and range objects
 * wrap such values and pass their work down to the raw functions, adding null checks and
 * allocation. A range is kept as low, high and mask of one family, and a match masks all three
 * addresses before comparing them. Interface addresses come from getifaddrs and are appended to a
 * caller's array as objects that own their two strings.
 */
#include "http/ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;
using keldon::detail::fail_null;

namespace {

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The -1 for a character that is no hex digit is what ends a group in parse_v6.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Gives 0 for a family other than the two known ones, and callers use that 0 as their test for an
// unsupported family.
size_t family_length(int family) noexcept {
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// Exactly four decimal parts of 0..255 separated by dots.
bool parse_v4(std::string_view s, uint8_t* out) noexcept {
    uint8_t b[4];
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        // Every part needs at least one digit, so "1..2.3" and an empty text fail here. Leading
        // zeros are accepted and read as decimal: "010" is 10.
        if (i >= s.size() || !is_digit(s[i])) {
            return false;
        }
        unsigned v = 0;
        while (i < s.size() && is_digit(s[i])) {
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
            // Testing after each digit keeps v small however long the digit run is, so it cannot
            // overflow.
            if (v > 255) {
                return false;
            }
            i++;
        }
        b[part] = static_cast<uint8_t>(v);
        if (part < 3) {
            if (i >= s.size() || s[i] != '.') {
                return false;
            }
            i++;
        }
    }
    if (i != s.size()) {
        return false;
    }
    // The result is written only after the whole text has passed. parse_any relies on this: it
    // tries IPv6 into the same bytes after IPv4 has failed.
    memcpy(out, b, 4);
    return true;
}

// RFC 4291 text: hexadecimal groups, at most one "::" standing for one or more zero
// groups, optionally a dotted IPv4 address as the last 32 bits.
bool parse_v6(std::string_view s, uint8_t* out) noexcept {
    uint16_t groups[8];
    // n counts the groups read so far. gap is the number of groups that stood before "::", or -1
    // while none has been seen.
    int n = 0;
    int gap = -1;
    size_t i = 0;
    if (s.empty()) {
        return false;
    }
    // A leading colon is legal only as the first half of "::". Both are consumed here, because the
    // loop below expects each pass to start on a group.
    if (s[0] == ':') {
        if (s.size() < 2 || s[1] != ':') {
            return false;
        }
        gap = 0;
        i = 2;
    }
    while (i < s.size()) {
        size_t j = i;
        unsigned v = 0;
        // Reading stops after five digits, one more than a group may have. That is enough for the
        // length test below to reject "12345", and v stays within 20 bits.
        while (j < s.size() && hex_value(s[j]) >= 0 && j - i < 5) {
            v = v * 16 + static_cast<unsigned>(hex_value(s[j]));
            j++;
        }
        if (j < s.size() && s[j] == '.') {
            uint8_t v4[4];
            // The digits just read as hex were the first decimal byte, so parsing restarts at i
            // rather than j. The dotted part fills two groups, hence at most six before it, and
            // parse_v4 insists on reaching the end of the text, so the loop can stop.
            if (n > 6 || !parse_v4(s.substr(i), v4)) {
                return false;
            }
            groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
            groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
            break;
        }
        // Rejects an empty group, a group of more than four digits, and a ninth group, which would
        // be written past the end of groups.
        if (j == i || j - i > 4 || n == 8) {
            return false;
        }
        groups[n++] = static_cast<uint16_t>(v);
        i = j;
        if (i == s.size()) {
            break;
        }
        if (s[i] != ':') {
            return false;
        }
        i++;
        if (i < s.size() && s[i] == ':') {
            // A second "::" would leave it open how many zero groups each one stands for.
            if (gap >= 0) {
                return false;
            }
            gap = n;
            i++;
        } else if (i == s.size()) {
            return false;  // a single trailing colon
        }
    }
    // Without "::" all eight groups must be written out. With it at most seven may be, since it
    // has to stand for at least one.
    if (gap < 0 ? n != 8 : n > 7) {
        return false;
    }
    uint16_t words[8] = {};
    if (gap < 0) {
        memcpy(words, groups, sizeof(words));
    } else {
        for (int k = 0; k < gap; k++) {
            words[k] = groups[k];
        }
        // Groups after the gap are placed against the right end. For "2001:db8::1", n is 3 and gap
        // is 2, so the last group goes to words[8 - (3 - 2)], which is words[7], and words 2 to 6
        // stay zero.
        for (int k = gap; k < n; k++) {
            words[8 - (n - k)] = groups[k];
        }
    }
    for (int k = 0; k < 8; k++) {
        out[2 * k] = static_cast<uint8_t>(words[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(words[k]);
    }
    return true;
}

bool parse_any(std::string_view s, keldon_ipaddr& a) noexcept {
    keldon_ipaddr r{};
    if (s == "*") {
        r.family = AF_INET;
    } else if (parse_v4(s, r.bytes)) {
        r.family = AF_INET;
    } else if (parse_v6(s, r.bytes)) {
        r.family = AF_INET6;
    } else {
        return false;
    }
    a = r;
    return true;
}

// Appends at p (the caller's 64-byte scratch buffer is always large enough).
char* put_v4(char* p, const uint8_t* b) noexcept {
    return p + sprintf(p, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void format_v6(char* p, const uint8_t* b, bool mapped_v4) noexcept {
    unsigned words[8];
    for (int i = 0; i < 8; i++) {
        words[i] = unsigned{b[2 * i]} << 8 | b[2 * i + 1];
    }
    // The first longest run of zero groups.
    int best = -1, best_len = 0, cur = -1, cur_len = 0;
    // The extra pass at i == 8 closes a run that reaches the last group. The strict comparison
    // keeps the earlier of two equal runs, so 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    for (int i = 0; i <= 8; i++) {
        if (i < 8 && words[i] == 0) {
            if (cur < 0) {
                cur = i;
                cur_len = 0;
            }
            cur_len++;
        } else if (cur >= 0) {
            if (cur_len > best_len) {
                best = cur;
                best_len = cur_len;
            }
            cur = -1;
        }
    }
    // A single zero group is written as "0", not as "::".
    if (best_len < 2) {
        best = -1;
    }
    bool mapped = best == 0 && best_len == 5 && words[5] == 0xffff;
    if (mapped && mapped_v4) {
        put_v4(p, b + 12);
        return;
    }
    for (int i = 0; i < 8; i++) {
        if (best >= 0 && i >= best && i < best + best_len) {
            // Only one colon is written for the run; the second comes from the separator of the
            // group that follows it.
            if (i == best) {
                *p++ = ':';
            }
            continue;
        }
        if (i != 0) {
            *p++ = ':';
        }
        if (i == 6 && best == 0 && (best_len == 6 || mapped)) {
            p = put_v4(p, b + 12);
            *p = '\0';
            return;
        }
        p += sprintf(p, "%x", words[i]);
    }
    // A run that ends the address has no following group to supply the second colon: fe80:: would
    // otherwise come out as "fe80:".
    if (best >= 0 && best + best_len == 8) {
        *p++ = ':';
    }
    *p = '\0';
}

bool masked_in(const keldon_ipaddr& a, const keldon_ipaddr& lo, const keldon_ipaddr& hi,
               const keldon_ipaddr& m, size_t n) noexcept {
    uint8_t x[16], l[16], h[16];
    for (size_t i = 0; i < n; i++) {
        x[i] = a.bytes[i] & m.bytes[i];
        l[i] = lo.bytes[i] & m.bytes[i];
        h[i] = hi.bytes[i] & m.bytes[i];
    }
    // Bytes in network order compare like the unsigned numbers they spell.
    return memcmp(l, x, n) <= 0 && memcmp(x, h, n) <= 0;
}

bool same_family(const keldon_ipaddr* a, const keldon_ipaddr* b, const keldon_ipaddr* c,
                 const keldon_ipaddr* d) noexcept {
    return a->family == b->family && b->family == c->family && c->family == d->family;
}

// True for ::ffff:a.b.c.d, an IPv4 address in IPv6 form; its four IPv4 bytes are bytes 12 to 15.
bool is_mapped_v4(const keldon_ipaddr* a) noexcept {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a->family == AF_INET6 && memcmp(a->bytes, prefix, 12) == 0;
}

int in_range(const keldon_ipaddr* a, const keldon_ipaddr* lo, const keldon_ipaddr* hi,
             const keldon_ipaddr* m) noexcept {
    if (!same_family(a, lo, hi, m)) {
        return 0;
    }
    size_t n = family_length(a->family);
    // Without the zero test, an unknown family would compare no bytes at all and count as a match.
    return n != 0 && masked_in(*a, *lo, *hi, *m, n) ? 1 : 0;
}

// A plain decimal number no larger than limit.
bool parse_small_decimal(std::string_view s, unsigned limit, unsigned& out) noexcept {
    if (s.empty()) {
        return false;
    }
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked per digit, so a long number is refused before v can overflow.
        if (v > limit) {
            return false;
        }
    }
    out = v;
    return true;
}

// An IPv4 pattern of up to four parts: "*" leaves a byte open, anything else is read as
// its leading digits (none: 0).
bool parse_wildcard(std::string_view s, keldon_ipaddr& lo, keldon_ipaddr& mask) noexcept {
    uint8_t bytes[4] = {255, 255, 255, 255};
    uint8_t m[4] = {0, 0, 0, 0};
    size_t part = 0;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view p =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Reached with part at 4 only when a dot follows the fourth part, so a fifth part is
        // refused before it is stored.
        if (part == 4) {
            return false;
        }
        if (p != "*") {
            unsigned v = 0;
            for (size_t i = 0; i < p.size() && is_digit(p[i]); i++) {
                v = v * 10 + static_cast<unsigned>(p[i] - '0');
                if (v > 255) {
                    return false;
                }
            }
            bytes[part] = static_cast<uint8_t>(v);
            m[part] = 255;
        }
        part++;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    keldon_ipaddr_set_v4(&lo, bytes[0], bytes[1], bytes[2], bytes[3]);
    keldon_ipaddr_set_v4(&mask, m[0], m[1], m[2], m[3]);
    return true;
}

bool parse_range(std::string_view text, keldon_ipaddr& lo, keldon_ipaddr& hi, keldon_ipaddr& mask) noexcept {
    size_t slash = text.find('/');
    std::string_view addr = text.substr(0, slash);
    std::string_view mask_text;
    bool has_mask = slash != std::string_view::npos;
    if (has_mask) {
        mask_text = text.substr(slash + 1);
        if (mask_text.find('/') != std::string_view::npos) {
            return false;
        }
    }
    size_t dash = addr.find('-');
    std::string_view low_text = addr.substr(0, dash);
    std::string_view high_text;
    bool has_high = dash != std::string_view::npos;
    if (has_high) {
        high_text = addr.substr(dash + 1);
        if (high_text.find('-') != std::string_view::npos) {
            return false;
        }
    }
    if (low_text.find('*') != std::string_view::npos) {
        if (!parse_wildcard(low_text, lo, mask)) {
            return false;
        }
        // The mask alone describes a wildcard pattern, so both bounds are the same address. A lone
        // "*" ends up here too, with a zero mask that admits every IPv4 address.
        hi = lo;
        return true;
    }
    if (!parse_any(low_text, lo)) {
        return false;
    }
    hi = lo;
    if (has_high && !parse_any(high_text, hi)) {
        return false;
    }
    if (has_mask) {
        unsigned prefix = 0;
        if (!parse_any(mask_text, mask)) {
            if (!parse_small_decimal(mask_text, 128, prefix) ||
                !keldon_ipaddr_make_mask(&mask, lo.family, static_cast<int>(prefix))) {
                return false;
            }
        }
    } else {
        keldon_ipaddr_make_mask(&mask, lo.family, -1);
    }
    return lo.family == hi.family && hi.family == mask.family;
}

void ifaddr_destroy(keldon_object* obj) {
    auto* ifa = static_cast<keldon_ifaddr*>(obj);
    keldon_object_release(ifa->name);
    keldon_object_release(ifa->description);
    ifa->name = ifa->description = nullptr;
}

// A zero result for the name ends the visit before the description.
int ifaddr_visit(void* obj, keldon_visitor* visitor) {
    auto* ifa = static_cast<keldon_ifaddr*>(obj);
    return keldon_object_visit_item(ifa->name, visitor) &&
           keldon_object_visit_item(ifa->description, visitor);
}

// Lets a constructor drop a half-built object and return null in one statement. T appears only in
// the return type, so callers have to name it.
template <class T>
T* discard(keldon_object* obj) noexcept {
    keldon::detail::error_keeper keep;
    keldon_object_release(obj);
    return nullptr;
}

}  // namespace

// ---- raw addresses -------------------------------------------------------------------

char* keldon_ipaddr_format(int family, const uint8_t* bytes, char* buf, size_t size, int mapped_v4) noexcept {
    if (bytes == nullptr || buf == nullptr) {
        return fail_null<char>(EINVAL);
    }
    char text[64];
    if (family == AF_INET) {
        put_v4(text, bytes);
    } else if (family == AF_INET6) {
        format_v6(text, bytes, mapped_v4 != 0);
    } else {
        return fail_null<char>(EAFNOSUPPORT);
    }
    size_t n = strlen(text);
    if (size <= n) {
        return fail_null<char>(ENOSPC);
    }
    memcpy(buf, text, n + 1);
    return buf;
}

// No size is passed, so buf must have room for KELDON_IPADDR_TEXT_SIZE bytes. Mapped IPv4
// addresses are written in their short dotted form.
char* keldon_ipaddr_to_text(const keldon_ipaddr* addr, char* buf) noexcept {
    if (addr == nullptr) {
        return fail_null<char>(EINVAL);
    }
    return keldon_ipaddr_format(addr->family, addr->bytes, buf, KELDON_IPADDR_TEXT_SIZE, 1);
}

// An unsupported family gives -1, even with null pointers, which sets it apart from text that does
// not parse. Writes 4 or 16 bytes to out on success and nothing otherwise; "*" is not accepted
// here.
int keldon_ipaddr_parse_raw(int family, const char* text, uint8_t* out) noexcept {
    if (family != AF_INET && family != AF_INET6) {
        keldon_error_set(EAFNOSUPPORT);
        return -1;
    }
    if (text == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    bool ok = family == AF_INET ? parse_v4(text, out) : parse_v6(text, out);
    return ok ? 1 : fail(EINVAL);
}

int keldon_ipaddr_parse(keldon_ipaddr* addr, const char* text) noexcept {
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined.
    if (addr == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    return parse_any(text, *addr) ? 1 : fail(EINVAL);
}

void keldon_ipaddr_set_v4(keldon_ipaddr* addr, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) noexcept {
    if (addr == nullptr) {
        return;
    }
    *addr = keldon_ipaddr{AF_INET, {b0, b1, b2, b3}};
}

int keldon_ipaddr_set_raw(keldon_ipaddr* addr, int family, const uint8_t* bytes) noexcept {
    if (addr == nullptr || bytes == nullptr) {
        return fail(EINVAL);
    }
    size_t n = family_length(family);
    if (n == 0) {
        return fail(EAFNOSUPPORT);
    }
    // Starting from a zeroed value clears the 12 bytes that an IPv4 address does not use. Only 4
    // or 16 bytes are read from the source, depending on the family.
    keldon_ipaddr r{static_cast<uint16_t>(family), {}};
    memcpy(r.bytes, bytes, n);
    *addr = r;
    return 1;
}

void keldon_ipaddr_copy(keldon_ipaddr* dst, const keldon_ipaddr* src) noexcept {
    if (dst == nullptr) {
        return;
    }
    *dst = src != nullptr ? *src : keldon_ipaddr{AF_INET, {}};
}

int keldon_ipaddr_family(const keldon_ipaddr* addr) noexcept {
    return addr == nullptr ? AF_INET6 : addr->family;
}

int keldon_ipaddr_equal(const keldon_ipaddr* a, const keldon_ipaddr* b) noexcept {
    if (a == nullptr || b == nullptr || a->family != b->family) {
        return 0;
    }
    size_t n = family_length(a->family);
    // Only the bytes the family uses are compared, and two addresses of an unknown family are
    // never equal.
    return n != 0 && memcmp(a->bytes, b->bytes, n) == 0 ? 1 : 0;
}

// Null counts as the any-address. So does an address of unknown family, since the loop then has no
// bytes to look at.
int keldon_ipaddr_is_any(const keldon_ipaddr* addr) noexcept {
    if (addr == nullptr) {
        return 1;
    }
    size_t n = family_length(addr->family);
    for (size_t i = 0; i < n; i++) {
        if (addr->bytes[i] != 0) {
            return 0;
        }
    }
    return 1;
}

int keldon_ipaddr_make_mask(keldon_ipaddr* addr, int family, int prefix) noexcept {
    if (addr == nullptr) {
        return fail(EINVAL);
    }
    size_t n = family_length(family);
    if (n == 0) {
        return fail(EAFNOSUPPORT);
    }
    int bits = static_cast<int>(n * 8);
    // -1 asks for the full length, which makes a mask that compares every bit.
    if (prefix == -1) {
        prefix = bits;
    }
    if (prefix < 0 || prefix > bits) {
        return fail(EINVAL);
    }
    keldon_ipaddr r{static_cast<uint16_t>(family), {}};
    for (int i = 0; i < prefix / 8; i++) {
        r.bytes[i] = 0xff;
    }
    // Prefix 20 sets two whole bytes and then 0xff << 4, cut to 0xf0, giving 255.255.240.0. The
    // test also keeps prefix 128 from touching bytes[16], past the address.
    if (prefix % 8 != 0) {
        r.bytes[prefix / 8] = static_cast<uint8_t>(0xff << (8 - prefix % 8));
    }
    *addr = r;
    return 1;
}

int keldon_ipaddr_match_range(const keldon_ipaddr* addr, const keldon_ipaddr* low, const keldon_ipaddr* high,
                              const keldon_ipaddr* mask) noexcept {
    if (addr == nullptr || low == nullptr || high == nullptr || mask == nullptr) {
        return 0;
    }
    if (addr->family == AF_INET6 && low->family == AF_INET) {
        if (high->family != AF_INET || mask->family != AF_INET || !is_mapped_v4(addr)) {
            return 0;
        }
        keldon_ipaddr v4{AF_INET, {addr->bytes[12], addr->bytes[13], addr->bytes[14], addr->bytes[15]}};
        return in_range(&v4, low, high, mask);
    }
    return in_range(addr, low, high, mask);
}

// The strict form: a mapped IPv4 address stays IPv6 here and does not match an IPv4 range, unlike
// in keldon_ipaddr_match_range.
int keldon_ipaddr_in_range(const keldon_ipaddr* addr, const keldon_ipaddr* low, const keldon_ipaddr* high,
                           const keldon_ipaddr* mask) noexcept {
    if (addr == nullptr || low == nullptr || high == nullptr || mask == nullptr) {
        return 0;
    }
    return in_range(addr, low, high, mask);
}

// ---- IP objects ----------------------------------------------------------------------

keldon_ip* keldon_ip_new(keldon_mempool* pool, uint32_t flags) noexcept {
    // The unregistered flag is added whatever the caller passes, while keldon_iprange_new hands
    // its flags on unchanged.
    auto* ip = keldon::detail::new_object<keldon_ip>(pool, flags | KELDON_OBJ_UNREGISTERED);
    if (ip == nullptr) {
        return nullptr;
    }
    ip->addr = keldon_ipaddr{AF_INET, {}};
    if (!keldon_object_set_destructor(ip, nullptr, nullptr)) {
        return discard<keldon_ip>(ip);
    }
    return ip;
}

keldon_ip* keldon_ip_create() noexcept {
    return keldon_ip_new(keldon_thread_pool(), 0);
}

int keldon_ip_parse(keldon_ip* ip, const char* text) noexcept {
    if (ip == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    return keldon_ipaddr_parse(&ip->addr, text);
}

// Appends to out and keeps what it already holds.
int keldon_ip_to_string(const keldon_ip* ip, keldon_string* out) noexcept {
    if (ip == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    char text[KELDON_IPADDR_TEXT_SIZE];
    if (keldon_ipaddr_to_text(&ip->addr, text) == nullptr) {
        return 0;
    }
    return keldon_string_append(out, text);
}

int keldon_ip_set(keldon_ip* ip, const keldon_ipaddr* addr) noexcept {
    if (ip == nullptr) {
        return fail(EINVAL);
    }
    keldon_ipaddr_copy(&ip->addr, addr);
    return 1;
}

int keldon_ip_get(const keldon_ip* ip, keldon_ipaddr* out) noexcept {
    if (ip == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    *out = ip->addr;
    return 1;
}

int keldon_ip_copy(keldon_ip* dst, const keldon_ip* src) noexcept {
    if (dst == nullptr) {
        return fail(EINVAL);
    }
    keldon_ipaddr_copy(&dst->addr, src != nullptr ? &src->addr : nullptr);
    return 1;
}

// A null object and two different addresses both count as not equal, but only null sets an error.
int keldon_ip_equal(const keldon_ip* a, const keldon_ip* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return fail(EINVAL);
    }
    return keldon_ipaddr_equal(&a->addr, &b->addr);
}

int keldon_ip_equal_raw(const keldon_ip* ip, const keldon_ipaddr* addr) noexcept {
    if (ip == nullptr) {
        return fail(EINVAL);
    }
    return keldon_ipaddr_equal(&ip->addr, addr);
}

// A null object is an error here, whereas a null raw address counts as the any-address.
int keldon_ip_is_any(const keldon_ip* ip) noexcept {
    if (ip == nullptr) {
        return fail(EINVAL);
    }
    return keldon_ipaddr_is_any(&ip->addr);
}

// ---- IP ranges -----------------------------------------------------------------------

keldon_iprange* keldon_iprange_new(keldon_mempool* pool, uint32_t flags, const char* text) noexcept {
    auto* r = keldon::detail::new_object<keldon_iprange>(pool, flags);
    if (r == nullptr) {
        return nullptr;
    }
    r->low = r->high = r->mask = keldon_ipaddr{AF_INET, {}};
    if (!keldon_object_set_destructor(r, nullptr, nullptr)) {
        return discard<keldon_iprange>(r);
    }
    // Text that does not parse, null included, means no object at all, so a range that exists has
    // been parsed successfully.
    if (!keldon_iprange_parse(r, text)) {
        return discard<keldon_iprange>(r);
    }
    return r;
}

keldon_iprange* keldon_iprange_create(const char* text) noexcept {
    return keldon_iprange_new(keldon_thread_pool(), 0, text);
}

int keldon_iprange_parse(keldon_iprange* range, const char* text) noexcept {
    if (range == nullptr) {
        return fail(EINVAL);
    }
    // Parsing goes into temporaries, so a range keeps its old bounds when the new text is bad.
    // Every text error, including null, is reported as ERANGE.
    keldon_ipaddr lo{}, hi{}, mask{};
    if (text == nullptr || !parse_range(text, lo, hi, mask)) {
        return fail(ERANGE);
    }
    range->low = lo;
    range->high = hi;
    range->mask = mask;
    return 1;
}

int keldon_iprange_contains(const keldon_iprange* range, const keldon_ip* ip) noexcept {
    if (range == nullptr || ip == nullptr) {
        return fail(EINVAL);
    }
    return keldon_ipaddr_match_range(&ip->addr, &range->low, &range->high, &range->mask);
}

// ---- interface addresses -------------------------------------------------------------

keldon_ifaddr* keldon_ifaddr_new(keldon_mempool* pool, uint32_t flags, const keldon_ipaddr* addr,
                                 const char* description, const char* name) noexcept {
    auto* ifa = keldon::detail::new_object<keldon_ifaddr>(pool, flags);
    if (ifa == nullptr) {
        return nullptr;
    }
    keldon_ipaddr_copy(&ifa->addr, addr);
    // Both fields are null before the destructor is installed, and the destructor is installed
    // before the strings are made. Discarding after one string fails therefore also releases the
    // other.
    ifa->name = nullptr;
    ifa->description = nullptr;
    if (!keldon_object_set_destructor(ifa, ifaddr_destroy, ifaddr_visit)) {
        return discard<keldon_ifaddr>(ifa);
    }
    // The object owns its strings, so no registry may release them behind its back.
    ifa->name = keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, name);
    ifa->description = keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, description);
    if (ifa->name == nullptr || ifa->description == nullptr) {
        return discard<keldon_ifaddr>(ifa);
    }
    return ifa;
}

// The family argument decides how sa is read, so it must agree with the structure behind the
// pointer. Other families are passed over and count as success.
int keldon_ifaddr_list_add(keldon_array* list, int family, const sockaddr* sa, const char* description,
                           const char* name) noexcept {
    if (list == nullptr || sa == nullptr) {
        return fail(EINVAL);
    }
    keldon_ipaddr addr{};
    if (family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        keldon_ipaddr_set_raw(&addr, AF_INET6, s6->sin6_addr.s6_addr);
    } else if (family == AF_INET) {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        // The socket structure already holds the address in network order, so its bytes can be
        // taken as they are.
        keldon_ipaddr_set_raw(&addr, AF_INET, reinterpret_cast<const uint8_t*>(&s4->sin_addr.s_addr));
    } else {
        return 1;
    }
    keldon_ifaddr* ifa = keldon_ifaddr_new(list->pool, KELDON_OBJ_UNREGISTERED, &addr, description, name);
    if (ifa == nullptr) {
        return 0;
    }
    if (!keldon_array_append(list, ifa)) {
        keldon::detail::error_keeper keep;
        // The list did not take the object, so it is still ours to release.
        keldon_object_release(ifa);
        return 0;
    }
    return 1;
}

int keldon_ifaddr_list_load(keldon_array* list) noexcept {
    if (list == nullptr) {
        return fail(EINVAL);
    }
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        int err = errno;
        return fail(err);
    }
    for (ifaddrs* e = all; e != nullptr; e = e->ifa_next) {
        // getifaddrs may report an interface without an address. Interfaces that are not running
        // are left out as well.
        if (e->ifa_addr == nullptr || (e->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        // An entry that cannot be made is skipped; the rest of the list still counts.
        keldon_ifaddr_list_add(list, e->ifa_addr->sa_family, e->ifa_addr, e->ifa_name, e->ifa_name);
    }
    freeifaddrs(all);
    return 1;
}

// The string is borrowed: it belongs to the interface object and goes when that is destroyed.
keldon_string* keldon_ifaddr_interface_name(const keldon_ifaddr* ifa) noexcept {
    if (ifa == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return ifa->name;
}

keldon_string* keldon_ifaddr_description(const keldon_ifaddr* ifa) noexcept {
    if (ifa == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return ifa->description;
}

int keldon_ifaddr_get_ip(const keldon_ifaddr* ifa, keldon_ip* ip) noexcept {
    if (ifa == nullptr || ip == nullptr) {
        return fail(EINVAL);
    }
    ip->addr = ifa->addr;
    return 1;
}
