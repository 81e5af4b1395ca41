// Encoders and character-set conversions over keldon_string, and the request-URI check
// built on them.
//
// Every encoder reserves its output bound once and then writes without further checks.
// A source that lies inside the destination's own block is copied first, since the
// reservation may move that block.

#include "runtime/encoding.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/form.h"
#include "runtime/md5.h"
#include "runtime/string.h"
#include "runtime/text.h"

using keldon::detail::fail;

namespace {

using std::string_view;

// Bounds the growth arithmetic far below overflow; string_reserve refuses more anyway.
constexpr uint64_t kMaxInput = uint64_t{1} << 60;

string_view view(const keldon_string* s) noexcept {
    return {keldon_string_cstr(s), static_cast<size_t>(keldon_string_length(s))};
}

// Room for extra more bytes (and the terminator) after the current text.
bool grow(keldon_string* s, uint64_t extra) noexcept {
    // A refusal here sets the last error itself, so callers just return 0. After success the block
    // may have moved: pointers into s->data have to be taken after this call, not before.
    if (extra > kMaxInput) {
        keldon_error_set(ENOMEM);
        return false;
    }
    return keldon::detail::string_reserve(s, s->length + extra) != 0;
}

// Bytes to read while the destination may move: the caller's own, or a copy of them
// when they lie inside the destination's block.
class source_bytes {
public:
    // Must be constructed before the destination grows, while the bytes are still where the caller
    // said. The addresses are compared as integers, since ordering pointers into unrelated blocks
    // is not defined. The copy can throw bad_alloc, which the exported callers catch.
    source_bytes(const keldon_string* dest, const void* bytes, uint64_t count) : p_(bytes) {
        auto b = reinterpret_cast<uintptr_t>(dest->data);
        auto x = reinterpret_cast<uintptr_t>(bytes);
        if (dest->data != nullptr && x >= b && x < b + dest->capacity) {
            copy_.assign(static_cast<const char*>(bytes), static_cast<size_t>(count));
            p_ = copy_.data();
        }
    }
    const uint8_t* get() const noexcept { return static_cast<const uint8_t*>(p_); }

private:
    const void* p_;
    std::string copy_;
};

// Commits the text written so far. The converters and encoders write past the old length without
// touching it, so the new bytes count only from here; length must lie within the room reserved by
// grow, which includes the terminator.
void set_end(keldon_string* s, uint64_t length) noexcept {
    s->length = length;
    s->data[length] = 0;
}

// Real values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr uint8_t kSkip = 0xFF;

struct base64_table {
    uint8_t value[256];
};

// Built at compile time. Each byte starts as kSkip and only the 64 characters of the standard
// alphabet get a value, so "=", spaces and line breaks are passed over by the decoder.
constexpr base64_table make_base64_table() {
    base64_table t{};
    for (auto& v : t.value) {
        v = kSkip;
    }
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        t.value[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
    return t;
}
constexpr base64_table kBase64Decode = make_base64_table();
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// "%", "+", "&" and "=" are not kept, so encoded text can be placed in a form or query and decoded
// back in either mode. "/" is kept, and a space becomes "%20", not "+".
constexpr bool url_keeps(uint8_t c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           string_view("!'()*-./_~").find(static_cast<char>(c)) != string_view::npos;
}

// The -1 for a non-digit is negative on purpose: callers test the sign before they combine two
// digits.
int hex_value(char c) noexcept {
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

// Null means that the character is copied as it is. The escaper calls this in both its passes, so
// the size it counts and the bytes it writes agree.
const char* html_entity(char c) noexcept {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return nullptr;
    }
}

bool shell_special(char c) noexcept {
    return string_view(" \"&'()*?\\|").find(c) != string_view::npos;
}

// ---- UTF-8 reading and writing ----

// Reads the sequence at p (p < end) into cp and its size n. CUT-OFF only when every byte
// present is right but the end comes first.
int read_utf8(const uint8_t* p, const uint8_t* end, uint32_t& cp, int& n) noexcept {
    uint8_t b = p[0];
    if (b < 0x80) {
        cp = b;
        n = 1;
        return KELDON_CONV_OK;
    }
    // The lead byte fixes the length and the range allowed for the second byte. C0 and C1 are
    // refused because they could only spell values below 0x80 in two bytes. The raised lo for E0
    // and F0 refuses other overlong forms, and the lowered hi for F4 stops at 0x10FFFF. ED is not
    // narrowed, so encoded surrogates pass here and strict callers refuse them themselves.
    int len;
    uint32_t v;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        v = b & 0x0F;
        lo = b == 0xE0 ? 0xA0 : 0x80;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        v = b & 0x07;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return KELDON_CONV_ILLEGAL;
    }
    auto avail = end - p;
    for (int i = 1; i < len; ++i) {
        // The end is tested before the byte is read, one byte at a time, so a wrong byte is
        // reported ahead of a missing one: E0 alone is exhausted, while E0 80 is illegal although
        // its third byte is absent too.
        if (i >= avail) {
            return KELDON_CONV_SOURCE_EXHAUSTED;
        }
        uint8_t c = p[i];
        if (c < lo || c > hi) {
            return KELDON_CONV_ILLEGAL;
        }
        // Only the second byte has a special range; later ones take the full 80 to BF. For E2 82
        // AC, v goes 0x2, 0x82, 0x20AC.
        lo = 0x80;
        hi = 0xBF;
        v = (v << 6) | (c & 0x3F);
    }
    cp = v;
    n = len;
    return KELDON_CONV_OK;
}

constexpr bool is_surrogate(uint32_t v) noexcept {
    return v >= 0xD800 && v <= 0xDFFF;
}

// Bytes of the encoding of v (v below 0x200000).
constexpr int utf8_size(uint32_t v) noexcept {
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

// n must be the size that fits v, as no check is made here. For example 0xE9 with n 2 gives C3 A9:
// 0xE9 >> 6 is 3, and the low six bits are 0x29. Returns the position after the last byte written.
uint8_t* put_utf8(uint8_t* d, uint32_t v, int n) noexcept {
    switch (n) {
        case 1:
            *d++ = static_cast<uint8_t>(v);
            break;
        case 2:
            *d++ = static_cast<uint8_t>(0xC0 | (v >> 6));
            *d++ = static_cast<uint8_t>(0x80 | (v & 0x3F));
            break;
        case 3:
            *d++ = static_cast<uint8_t>(0xE0 | (v >> 12));
            *d++ = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
            *d++ = static_cast<uint8_t>(0x80 | (v & 0x3F));
            break;
        default:
            *d++ = static_cast<uint8_t>(0xF0 | (v >> 18));
            *d++ = static_cast<uint8_t>(0x80 | ((v >> 12) & 0x3F));
            *d++ = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
            *d++ = static_cast<uint8_t>(0x80 | (v & 0x3F));
            break;
    }
    return d;
}

// Reads one code point from UTF-16 units at p (p < end) into cp and its unit count n;
// false for a surrogate that strict mode refuses.
bool read_utf16(const uint16_t* p, const uint16_t* end, int strict, uint32_t& cp, int& n) noexcept {
    uint32_t u = p[0];
    cp = u;
    n = 1;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (end - p < 2) {
            return true;  // a last-unit high surrogate stands for itself
        }
        uint32_t u2 = p[1];
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
            // Each half carries ten bits. D83D DE00 gives 0x3D << 10 = 0xF400, plus 0x200, plus
            // 0x10000, which is 0x1F600.
            cp = ((u - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000;
            n = 2;
            return true;
        }
        // Outside strict mode the high surrogate is passed on as a value of its own. n stays 1, so
        // the unit after it is read afresh in the next step.
        return strict == 0;
    }
    return !(strict != 0 && u >= 0xDC00 && u <= 0xDFFF);
}

// Null cursors, or a null position with a non-null end (an empty null area is fine).
template <class Src, class Dst>
bool bad_cursors(Src** src, const void* src_end, Dst** dst, const void* dst_end) noexcept {
    if (src == nullptr || dst == nullptr || (*src == nullptr) != (src_end == nullptr) ||
        (*dst == nullptr) != (dst_end == nullptr)) {
        keldon_error_set(EINVAL);
        return true;
    }
    return false;
}

// Maps a converter result of the string routines to ERANGE, with the text unchanged.
int conversion_failed(keldon_string* s, uint64_t old_length) noexcept {
    // The length was never advanced, so putting the terminator back at the old end is enough to
    // undo the append; the converted bytes beyond it no longer count.
    s->data[old_length] = 0;
    return fail(ERANGE);
}

// The result's trailing zero bytes do not count.
void end_without_zeros(keldon_string* s, uint64_t old_length, const uint8_t* end) noexcept {
    auto* start = reinterpret_cast<const uint8_t*>(s->data) + old_length;
    // The search stops at the old end, so zeros that were in the string before the append survive,
    // as do zeros between other appended characters. Appending "ab" and two zero bytes to a string
    // of length 3 gives length 5. This also drops the zero unit that wstring_append puts after its
    // text.
    while (end > start && end[-1] == 0) {
        --end;
    }
    set_end(s, static_cast<uint64_t>(reinterpret_cast<const char*>(end) - s->data));
}

int utf16_append(keldon_string* s, const void* data, uint64_t byte_count, uint32_t flags) {
    uint64_t units = byte_count / 2;
    // Tested before the copy below is sized and before units * 3 is computed, so neither works
    // with an absurd count.
    if (units > kMaxInput) {
        return fail(ENOMEM);
    }
    // Units are read in place when aligned and outside the destination, else from a copy.
    std::vector<uint16_t> copy;
    auto* p = static_cast<const uint16_t*>(data);
    auto b = reinterpret_cast<uintptr_t>(s->data);
    auto x = reinterpret_cast<uintptr_t>(data);
    // A uint16_t may not be read at an odd address, and growing s could move units that lie in its
    // own block. Either case switches p to the copy, which has to happen before grow.
    if (x % alignof(uint16_t) != 0 || (s->data != nullptr && x >= b && x < b + s->capacity)) {
        copy.resize(static_cast<size_t>(units));
        std::memcpy(copy.data(), data, static_cast<size_t>(units) * 2);
        p = copy.data();
    }
    // Three bytes per unit is the upper bound: a unit outside a pair takes at most three, and a
    // surrogate pair takes four for two units.
    if (!grow(s, units * 3)) {
        return 0;
    }
    uint64_t old = s->length;
    auto* d = reinterpret_cast<uint8_t*>(s->data) + old;
    int r = keldon_utf16_to_utf8(&p, p + units, &d, d + units * 3, (flags & KELDON_UTF_STRICT) ? 1 : 0);
    // Tested only after the whole units converted cleanly, so an earlier error keeps its own
    // result. With a byte_count of 1 there are no units at all, and this line alone makes the call
    // fail.
    if (r == KELDON_CONV_OK && byte_count % 2 != 0) {
        r = KELDON_CONV_SOURCE_EXHAUSTED;  // a cut-off unit
    }
    if (r != KELDON_CONV_OK) {
        return conversion_failed(s, old);
    }
    end_without_zeros(s, old, d);
    return 1;
}

int wstring_append(keldon_string* s, const void* bytes, uint64_t count, uint32_t flags) {
    if (count > kMaxInput) {
        return fail(ENOMEM);
    }
    source_bytes src(s, bytes, count);
    // Each UTF-8 sequence gives one unit however long it is, so count units are enough; the 2 is
    // for the closing zero unit.
    if (!grow(s, 2 * count + 2)) {
        return 0;
    }
    uint64_t old = s->length;
    char* base = s->data + old;
    // One unit per input byte at most, plus the zero unit. An odd length puts the units
    // off their alignment: they are built aside then.
    std::vector<uint16_t> aside;
    uint16_t* area;
    if (reinterpret_cast<uintptr_t>(base) % alignof(uint16_t) == 0) {
        area = reinterpret_cast<uint16_t*>(base);
    } else {
        aside.resize(static_cast<size_t>(count) + 1);
        area = aside.data();
    }
    const uint8_t* p = src.get();
    uint16_t* d = area;
    // The end handed over is area + count, one unit short of the real room, so the zero unit
    // written next fits even when the converter fills everything it was given.
    int r = keldon_utf8_to_utf16(&p, p + count, &d, area + count, (flags & KELDON_UTF_STRICT) ? 1 : 0);
    *d++ = 0;
    uint64_t written = static_cast<uint64_t>(d - area) * 2;
    // aside holds at least one unit whenever it is used, even for count 0, so being non-empty is a
    // reliable sign that the result still has to be copied into the string.
    if (!aside.empty()) {
        std::memcpy(base, area, static_cast<size_t>(written));
    }
    switch (r) {
        case KELDON_CONV_OK:
            // The length includes the zero unit: "Hi" appended to an empty string gives length 6,
            // four bytes of text and two of zero. A second append would therefore start after that
            // zero.
            set_end(s, old + written);
            return 1;
        case KELDON_CONV_SOURCE_EXHAUSTED:
            s->data[old] = 0;  // the zero unit stays where the output stopped
            return fail(ENOENT);
        case KELDON_CONV_TARGET_EXHAUSTED:
            s->data[old] = 0;
            return fail(ENOSPC);
        default:
            s->data[old] = 0;
            return fail(ERANGE);
    }
}

}  // namespace

// ---- base64 ---------------------------------------------------------------------------

int keldon_string_base64_encode(keldon_string* s, const void* bytes, uint64_t count, int pad, int url_safe,
                                int /*whole_groups*/) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Success without touching s, so its data may still be null afterwards.
    if (bytes == nullptr || count == 0) {
        return 1;
    }
    if (count > kMaxInput) {
        return fail(ENOMEM);
    }
    // The function is noexcept, so a bad_alloc from the copy in source_bytes must be caught here
    // or it would end the process.
    try {
        source_bytes src(s, bytes, count);
        // The capacity the format asks for: length + count / 3 * 4 + 21, rounded down to 16.
        if (!grow(s, count / 3 * 4 + 4)) {
            return 0;
        }
        const char* alphabet = url_safe ? kBase64Url : kBase64Std;
        const uint8_t* in = src.get();
        char* o = s->data + s->length;
        uint64_t i = 0;
        // Written as count - i, which cannot wrap because i never passes count. Three bytes form
        // one 24-bit number that is cut into four indexes: 4D 61 6E gives 19, 22, 5 and 46, which
        // is "TWFu". The top index needs no mask, since v has no bits above the 24th.
        for (; count - i >= 3; i += 3) {
            uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
            *o++ = alphabet[v >> 18];
            *o++ = alphabet[(v >> 12) & 63];
            *o++ = alphabet[(v >> 6) & 63];
            *o++ = alphabet[v & 63];
        }
        // One byte left: its last two bits are padded with zeros to a full index, so 4D becomes
        // "TQ", and "TQ==" with padding. Two left work alike: 4D 61 becomes "TWE", then "=".
        // Either tail fits the 4 bytes added to the reservation.
        if (count - i == 1) {
            *o++ = alphabet[in[i] >> 2];
            *o++ = alphabet[(in[i] & 3) << 4];
            if (pad) {
                *o++ = '=';
                *o++ = '=';
            }
        } else if (count - i == 2) {
            *o++ = alphabet[in[i] >> 2];
            *o++ = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
            *o++ = alphabet[(in[i + 1] & 15) << 2];
            if (pad) {
                *o++ = '=';
            }
        }
        set_end(s, static_cast<uint64_t>(o - s->data));
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_string_base64_encode_string(keldon_string* s, const keldon_string* other) noexcept {
    // Reading and writing the same string object is refused rather than copied, here and in the
    // other functions that take a second string.
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    return keldon_string_base64_encode(s, other->data, other->length, 1, 0, 1);
}

// Appends the decoded bytes and does not fail on the content: characters outside the alphabet are
// skipped wherever they stand. A last character alone in its group yields no byte, since six bits
// do not fill one.
int keldon_string_base64_decode(keldon_string* s, const keldon_string* other) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr || other->data == nullptr || other->length == 0) {
        return 1;
    }
    uint64_t n = other->length;
    // Whole groups of four give three bytes and a shorter rest gives at most two, so the bound
    // holds even if nothing is skipped.
    if (!grow(s, n / 4 * 3 + 3)) {
        return 0;
    }
    auto* in = reinterpret_cast<const uint8_t*>(other->data);
    char* o = s->data + s->length;
    uint32_t prev = 0;
    int k = 0;  // place of the next character in its group of four
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t v = kBase64Decode.value[in[i]];
        if (v == kSkip) {
            continue;
        }
        // Each character after the first of its group completes one byte with the bits left in
        // prev. "TWE=" has values 19, 22 and 4: 19 << 2 | 1 is 4D, then 6 << 4 | 1 is 61, and "="
        // is skipped, leaving "Ma".
        switch (k) {
            case 1:
                *o++ = static_cast<char>((prev << 2) | (v >> 4));
                break;
            case 2:
                *o++ = static_cast<char>(((prev & 15) << 4) | (v >> 2));
                break;
            case 3:
                *o++ = static_cast<char>(((prev & 3) << 6) | v);
                break;
            default:
                break;
        }
        prev = v;
        // Only accepted characters advance the place, so a line break inside a group does not
        // shift the bits.
        k = (k + 1) & 3;
    }
    set_end(s, static_cast<uint64_t>(o - s->data));
    return 1;
}

// ---- URL ------------------------------------------------------------------------------

int keldon_string_url_encode(keldon_string* s, const keldon_string* other) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    string_view in = view(other);
    uint64_t extra = 0;
    // This pass measures and the next one writes; both use url_keeps, so the reservation is exact.
    // "a b" counts 1 + 3 + 1 and is written as "a%20b".
    for (char c : in) {
        extra += url_keeps(static_cast<uint8_t>(c)) ? 1 : 3;
    }
    if (!grow(s, extra)) {
        return 0;
    }
    char* o = s->data + s->length;
    for (char c : in) {
        auto b = static_cast<uint8_t>(c);
        if (url_keeps(b)) {
            *o++ = c;
        } else {
            *o++ = '%';
            *o++ = kHexUpper[b >> 4];
            *o++ = kHexUpper[b & 15];
        }
    }
    set_end(s, static_cast<uint64_t>(o - s->data));
    return 1;
}

// Decodes in place. Each step writes one byte and reads one or three, so w never passes i and no
// unread byte is overwritten. On failure the length stays as it was, but the front may already be
// decoded: "%41%zz" is left as "A41%zz". Callers should drop the text then.
int keldon_string_url_decode_ex(keldon_string* s, int plus_as_space) noexcept {
    if (s == nullptr || s->data == nullptr || s->length == 0) {
        return 1;
    }
    char* p = s->data;
    uint64_t n = s->length;
    uint64_t w = 0;
    for (uint64_t i = 0; i < n;) {
        char c = p[i];
        if (c == '+' && plus_as_space) {
            p[w++] = ' ';
            ++i;
        } else if (c == '%') {
            // At least three characters must remain, the "%" and two digits; otherwise both values
            // become -1 and the text is refused without reading beyond it.
            int hi = n - i >= 3 ? hex_value(p[i + 1]) : -1;
            int lo = n - i >= 3 ? hex_value(p[i + 2]) : -1;
            // The sign tests come first, so the last one is true only for two zero digits. "%00"
            // is refused because it would put a zero byte into the text.
            if (hi < 0 || lo < 0 || (hi | lo) == 0) {
                p[n] = 0;
                return fail(ERANGE);
            }
            p[w++] = static_cast<char>(hi << 4 | lo);
            i += 3;
        } else {
            p[w++] = c;
            ++i;
        }
    }
    set_end(s, w);
    return 1;
}

// "+" stays a plus sign here, as a path needs; the form variant below turns it into a space.
int keldon_string_url_decode(keldon_string* s) noexcept {
    return keldon_string_url_decode_ex(s, 0);
}

int keldon_string_url_decode_form(keldon_string* s) noexcept {
    return keldon_string_url_decode_ex(s, 1);
}

// ---- escaping -------------------------------------------------------------------------

int keldon_string_html_escape(keldon_string* s, const keldon_string* other) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    string_view in = view(other);
    // The first pass adds up entity lengths, the second copies them. "<b>" needs 4 + 1 + 4 = 9
    // bytes and becomes "&lt;b&gt;".
    uint64_t extra = 0;
    for (char c : in) {
        const char* e = html_entity(c);
        extra += e != nullptr ? std::strlen(e) : 1;
    }
    if (!grow(s, extra)) {
        return 0;
    }
    char* o = s->data + s->length;
    for (char c : in) {
        if (const char* e = html_entity(c)) {
            size_t n = std::strlen(e);
            std::memcpy(o, e, n);
            o += n;
        } else {
            *o++ = c;
        }
    }
    set_end(s, static_cast<uint64_t>(o - s->data));
    return 1;
}

int keldon_string_shell_escape(keldon_string* s, const keldon_string* other) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    string_view in = view(other);
    // One byte for each character and one more for each backslash put before it. The backslash
    // itself is among the marked characters, so keldon_string_unescape gives the original text
    // back.
    uint64_t extra = in.size();
    for (char c : in) {
        extra += shell_special(c) ? 1 : 0;
    }
    if (!grow(s, extra)) {
        return 0;
    }
    char* o = s->data + s->length;
    for (char c : in) {
        if (shell_special(c)) {
            *o++ = '\\';
        }
        *o++ = c;
    }
    set_end(s, static_cast<uint64_t>(o - s->data));
    return 1;
}

// Works in place, with w never ahead of i. The length changes only on success; after a failure the
// front may already have been shifted.
int keldon_string_unescape(keldon_string* s) noexcept {
    if (s == nullptr || s->data == nullptr) {
        return 1;
    }
    char* p = s->data;
    uint64_t n = s->length;
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] == '\\') {
            // Steps over the backslash and lets the next character be copied unexamined, so a
            // doubled backslash gives a single one. A backslash at the very end has nothing to
            // escape and fails.
            if (++i == n) {
                return fail(ERANGE);
            }
        }
        p[w++] = p[i];
    }
    set_end(s, w);
    return 1;
}

int keldon_string_md5_hex(keldon_string* s, const keldon_string* other) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    string_view in = view(other);
    keldon_md5_context ctx;
    keldon_md5_init(&ctx);
    keldon_md5_update(&ctx, in.data(), in.size());
    uint8_t digest[16];
    keldon_md5_final(&ctx, digest);
    // 16 bytes give 32 digits, high half first, so 0x0F is written "0f". The array has no
    // terminator, which is why it is appended by size.
    char hex[32];
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = kHexLower[digest[i] >> 4];
        hex[2 * i + 1] = kHexLower[digest[i] & 15];
    }
    return keldon_string_append_bytes(s, hex, sizeof hex);
}

// ---- character sets -------------------------------------------------------------------

int keldon_string_append_utf8_as_latin1(keldon_string* s, const void* bytes, uint64_t count, uint32_t flags,
                                        uint8_t substitute) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    if (bytes == nullptr || count == 0) {
        return 1;
    }
    try {
        source_bytes src(s, bytes, count);
        if (!grow(s, count)) {  // never more bytes than the UTF-8 text has
            return 0;
        }
        uint64_t old = s->length;
        const uint8_t* p = src.get();
        auto* d = reinterpret_cast<uint8_t*>(s->data) + old;
        // With a substitute of 0, the first character above 0xFF makes the whole append fail with
        // ERANGE; any other substitute takes the place of such characters. The destination cannot
        // run out, since each sequence writes one byte and reads at least one.
        int r = keldon_utf8_to_latin1(&p, p + count, &d, d + count, (flags & KELDON_UTF_STRICT) ? 1 : 0,
                                      substitute);
        if (r != KELDON_CONV_OK) {
            return conversion_failed(s, old);
        }
        end_without_zeros(s, old, d);
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// A Latin-1 byte is its own code point, so no input is illegal here and no converter is needed.
// Unlike the UTF-8 and UTF-16 appends, this one keeps trailing zero bytes.
int keldon_string_append_latin1(keldon_string* s, const void* bytes, uint64_t count) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    if (bytes == nullptr || count == 0) {
        return 1;
    }
    if (count > kMaxInput) {
        return fail(ENOMEM);
    }
    try {
        source_bytes src(s, bytes, count);
        // Bytes from 0x80 up take two bytes in UTF-8, so twice the count covers the worst case.
        if (!grow(s, 2 * count)) {
            return 0;
        }
        const uint8_t* in = src.get();
        auto* o = reinterpret_cast<uint8_t*>(s->data) + s->length;
        for (uint64_t i = 0; i < count; ++i) {
            o = put_utf8(o, in[i], in[i] < 0x80 ? 1 : 2);
        }
        set_end(s, static_cast<uint64_t>(reinterpret_cast<char*>(o) - s->data));
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_wstring_append_utf8(keldon_string* s, const void* bytes, uint64_t count, uint32_t flags) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Only null is turned away. A non-null pointer with count 0 goes on and appends the zero unit
    // alone, so the result is an empty wide text and not no text.
    if (bytes == nullptr) {
        return 1;
    }
    try {
        return wstring_append(s, bytes, count, flags);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_wstring_append_utf8_string(keldon_string* s, const keldon_string* other, uint32_t flags) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    string_view in = view(other);
    return keldon_wstring_append_utf8(s, in.data(), in.size(), flags);
}

// The units are taken in the machine's own byte order, and a byte order mark gets no special
// treatment: it is converted like any other unit. Trailing zero units leave no trace in the
// result.
int keldon_string_append_utf16(keldon_string* s, const void* data, uint64_t byte_count,
                               uint32_t flags) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    if (data == nullptr || byte_count == 0) {
        return 1;
    }
    try {
        return utf16_append(s, data, byte_count, flags);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_string_append_utf16_string(keldon_string* s, const keldon_string* other, uint32_t flags) noexcept {
    if (s == nullptr || s == other) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    // The length of other is a count of bytes, not of units, so an odd length fails as a cut-off
    // unit.
    return keldon_string_append_utf16(s, other->data, other->length, flags);
}

// A null string and one without data count as valid. With no strict flag, encoded surrogates and
// characters above 0xFFFF are accepted; strict refuses both.
int keldon_string_is_utf8(const keldon_string* s, uint32_t flags) noexcept {
    if (s == nullptr || s->data == nullptr) {
        return 1;
    }
    auto* p = reinterpret_cast<const uint8_t*>(s->data);
    return keldon_utf8_validate(p, p + s->length, (flags & KELDON_UTF_STRICT) ? 1 : 0) == KELDON_CONV_OK ? 1
                                                                                                         : 0;
}

int64_t keldon_string_utf8_length(const keldon_string* s) noexcept {
    if (s == nullptr || s->data == nullptr) {
        return 0;
    }
    auto* p = reinterpret_cast<const uint8_t*>(s->data);
    uint64_t count = 0;
    // keldon_utf8_count leaves a partial count behind on bad text; it is dropped here in favour of
    // -1, so a result of 0 or more means that the whole text was read.
    if (keldon_utf8_count(p, p + s->length, &count) != KELDON_CONV_OK) {
        return -1;
    }
    return static_cast<int64_t>(count);
}

// ---- converters -----------------------------------------------------------------------

int keldon_utf8_to_utf16(const uint8_t** src, const uint8_t* src_end, uint16_t** dst, uint16_t* dst_end,
                         int strict) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint8_t* s = *src;
    uint16_t* d = *dst;
    int r = KELDON_CONV_OK;
    // Both cursors move only after a character is fully handled. When the loop stops early, the
    // source cursor stands at the sequence that was not converted and the target cursor just after
    // the last unit written, so the caller can make room or add bytes and go on.
    while (s < src_end) {
        uint32_t cp;
        int n;
        if ((r = read_utf8(s, src_end, cp, n)) != KELDON_CONV_OK) {
            break;
        }
        // One output unit stands for one character and no surrogate pairs are made. Strict mode
        // therefore refuses anything above 0xFFFF, while otherwise it is written as a space
        // further down.
        if (strict != 0 && (is_surrogate(cp) || cp > 0xFFFF)) {
            r = KELDON_CONV_ILLEGAL;
            break;
        }
        // Tested after the read, so bad input is reported even when the target is full, and a full
        // target is no error once the source is used up.
        if (d >= dst_end) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        *d++ = static_cast<uint16_t>(cp > 0xFFFF ? 0x20 : cp);
        s += n;
    }
    *src = s;
    *dst = d;
    return r;
}

// Any value that read_utf8 accepts fits one output entry, so nothing is replaced; encoded
// surrogates are passed through as they are.
int keldon_utf8_to_utf32(const uint8_t** src, const uint8_t* src_end, uint32_t** dst,
                         uint32_t* dst_end) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint8_t* s = *src;
    uint32_t* d = *dst;
    int r = KELDON_CONV_OK;
    while (s < src_end) {
        uint32_t cp;
        int n;
        if ((r = read_utf8(s, src_end, cp, n)) != KELDON_CONV_OK) {
            break;
        }
        if (d >= dst_end) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        *d++ = cp;
        s += n;
    }
    *src = s;
    *dst = d;
    return r;
}

int keldon_utf8_to_latin1(const uint8_t** src, const uint8_t* src_end, uint8_t** dst, uint8_t* dst_end,
                          int /*strict*/, uint8_t substitute) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint8_t* s = *src;
    uint8_t* d = *dst;
    int r = KELDON_CONV_OK;
    while (s < src_end) {
        uint32_t cp;
        int n;
        if ((r = read_utf8(s, src_end, cp, n)) != KELDON_CONV_OK) {
            break;
        }
        // The source is moved past the character before stopping, unlike the other failures, which
        // leave it in front. A caller can thus write its own replacement and call again without
        // meeting the same character.
        if (cp > 0xFF && substitute == 0) {
            s += n;
            r = KELDON_CONV_UNREPRESENTABLE;
            break;
        }
        if (d >= dst_end) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        *d++ = cp > 0xFF ? substitute : static_cast<uint8_t>(cp);
        s += n;
    }
    *src = s;
    *dst = d;
    return r;
}

// A high surrogate at the end of the source is encoded alone in three bytes, even in strict mode.
// A caller that converts in pieces must therefore not cut between the two halves of a pair.
int keldon_utf16_to_utf8(const uint16_t** src, const uint16_t* src_end, uint8_t** dst, uint8_t* dst_end,
                         int strict) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint16_t* s = *src;
    uint8_t* d = *dst;
    int r = KELDON_CONV_OK;
    while (s < src_end) {
        uint32_t cp;
        int n;
        if (!read_utf16(s, src_end, strict, cp, n)) {
            r = KELDON_CONV_ILLEGAL;
            break;
        }
        int size = utf8_size(cp);
        // A sequence is written whole or not at all: with three bytes of room, a four-byte
        // character stops the loop and leaves the target unchanged.
        if (dst_end - d < size) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        d = put_utf8(d, cp, size);
        s += n;
    }
    *src = s;
    *dst = d;
    return r;
}

int keldon_utf16_to_utf32(const uint16_t** src, const uint16_t* src_end, uint32_t** dst, uint32_t* dst_end,
                          int strict) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint16_t* s = *src;
    uint32_t* d = *dst;
    int r = KELDON_CONV_OK;
    while (s < src_end) {
        uint32_t cp;
        int n;
        if (!read_utf16(s, src_end, strict, cp, n)) {
            r = KELDON_CONV_ILLEGAL;
            break;
        }
        // A pair becomes a single entry, so a target with as many entries as there are source
        // units cannot run out.
        if (d >= dst_end) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        *d++ = cp;
        s += n;
    }
    *src = s;
    *dst = d;
    return r;
}

// Strict mode treats its two refusals differently: a surrogate stops the conversion at once, while
// a value above 0xFFFF is left out and the rest is still converted. For 0x41, 0x1F600, 0x42 it
// writes 0x41 and 0x42, consumes everything and returns KELDON_CONV_ILLEGAL; without strict, a
// space stands in the middle.
int keldon_utf32_to_utf16(const uint32_t** src, const uint32_t* src_end, uint16_t** dst, uint16_t* dst_end,
                          int strict) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint32_t* s = *src;
    uint16_t* d = *dst;
    int r = KELDON_CONV_OK;
    bool skipped = false;
    for (; s < src_end; ++s) {
        uint32_t v = *s;
        if (strict != 0 && is_surrogate(v)) {
            r = KELDON_CONV_ILLEGAL;
            break;
        }
        if (v > 0xFFFF) {
            if (strict != 0) {
                skipped = true;
                continue;
            }
            v = 0x20;
        }
        if (d >= dst_end) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        *d++ = static_cast<uint16_t>(v);
    }
    // The omission is reported only if the loop ran to its end; a result that stopped it earlier
    // takes precedence.
    if (r == KELDON_CONV_OK && skipped) {
        r = KELDON_CONV_ILLEGAL;
    }
    *src = s;
    *dst = d;
    return r;
}

int keldon_utf32_to_utf8(const uint32_t** src, const uint32_t* src_end, uint8_t** dst, uint8_t* dst_end,
                         int strict) noexcept {
    if (bad_cursors(src, src_end, dst, dst_end)) {
        return KELDON_CONV_ILLEGAL;
    }
    const uint32_t* s = *src;
    uint8_t* d = *dst;
    int r = KELDON_CONV_OK;
    for (; s < src_end; ++s) {
        uint32_t v = *s;
        if (strict != 0 && is_surrogate(v)) {
            r = KELDON_CONV_ILLEGAL;
            break;
        }
        // Four bytes hold 21 bits, so larger values cannot be encoded and become a space. This
        // also keeps v within what utf8_size and put_utf8 expect.
        if (v >= 0x200000) {
            v = 0x20;
        }
        int size = utf8_size(v);
        if (dst_end - d < size) {
            r = KELDON_CONV_TARGET_EXHAUSTED;
            break;
        }
        d = put_utf8(d, v, size);
    }
    *src = s;
    *dst = d;
    return r;
}

// ---- checks ---------------------------------------------------------------------------

int keldon_utf8_is_legal(const uint8_t* start, const uint8_t* end) noexcept {
    // Judges only the first sequence, whatever follows it, and an empty range is not legal.
    // keldon_utf8_validate reads the whole range and accepts an empty one.
    if (start == nullptr || end == nullptr || start >= end) {
        return 0;
    }
    uint32_t cp;
    int n;
    return read_utf8(start, end, cp, n) == KELDON_CONV_OK ? 1 : 0;
}

int keldon_utf8_validate(const uint8_t* start, const uint8_t* end, int strict) noexcept {
    // Two null pointers are equal and count as empty text; a single null or a reversed range is
    // illegal.
    if (start == nullptr || end == nullptr || end < start) {
        return start == end ? KELDON_CONV_OK : KELDON_CONV_ILLEGAL;
    }
    while (start < end) {
        uint32_t cp;
        int n;
        // The reader's own code is returned, so a caller can tell text that merely breaks off at
        // the end from text that is wrong.
        if (int r = read_utf8(start, end, cp, n); r != KELDON_CONV_OK) {
            return r;
        }
        // The same rule as strict mode in keldon_utf8_to_utf16, so text accepted here is not
        // refused as illegal there.
        if (strict != 0 && (is_surrogate(cp) || cp > 0xFFFF)) {
            return KELDON_CONV_ILLEGAL;
        }
        start += n;
    }
    return KELDON_CONV_OK;
}

int keldon_utf8_count(const uint8_t* start, const uint8_t* end, uint64_t* count) noexcept {
    uint64_t k = 0;
    int r = KELDON_CONV_OK;
    if (start == nullptr || end == nullptr || end < start) {
        r = start == end ? KELDON_CONV_OK : KELDON_CONV_ILLEGAL;
    } else {
        while (start < end) {
            uint32_t cp;
            int n;
            if ((r = read_utf8(start, end, cp, n)) != KELDON_CONV_OK) {
                break;
            }
            ++k;
            start += n;
        }
    }
    // Written on failure too: the count then covers the characters before the bad place. The
    // pointer may be null when only the result matters.
    if (count != nullptr) {
        *count = k;
    }
    return r;
}

// ---- request URIs ---------------------------------------------------------------------

int keldon_uri_check_component(keldon_string* component, keldon_string* scratch, int* changed) noexcept {
    if (component == nullptr || scratch == nullptr || component == scratch) {
        return fail(EINVAL);
    }
    // The decoded form goes to scratch, so the component keeps its own spelling if it turns out to
    // be fine. A bad escape fails here with the error set by the decoder.
    if (!keldon_string_copy(scratch, component) || !keldon_string_url_decode_form(scratch)) {
        return 0;
    }
    if (keldon_string_is_utf8(scratch, 0)) {
        return 1;
    }
    // The decoded bytes are not UTF-8, so the component is written anew with those bytes as
    // upper-case escapes: a raw byte E9 or "%e9" becomes "%E9".
    keldon_string_clear(component);
    if (!keldon_string_url_encode(component, scratch)) {
        return 0;
    }
    // Set but never cleared, so one flag can gather the outcome of many calls; the caller zeroes
    // it beforehand.
    if (changed != nullptr) {
        *changed = 1;
    }
    return 1;
}

namespace {

// A library string released at the end of the scope.
struct scoped_string {
    keldon_string* s = keldon_string_create(nullptr);
    ~scoped_string() {
        // Destroyed after the release below, so the error set by the failing step is what the
        // caller sees, whatever the release does to it.
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
    }
};

bool set_bytes(keldon_string* s, string_view text) noexcept {
    // The string is cleared before the append, so text must not be a view of s itself.
    keldon_string_clear(s);
    return keldon_string_append_bytes(s, text.data(), text.size()) != 0;
}

// The query with each name and value checked; rebuilt only when one of them changed.
int check_query(string_view query, keldon_string* out) {
    // part and scratch are reused for each name and value, which is why a part is added to rebuilt
    // before the next one is loaded.
    scoped_string part, scratch;
    if (part.s == nullptr || scratch.s == nullptr) {
        return 0;
    }
    std::string rebuilt;
    int changed = 0;
    bool first = true;
    bool ok = keldon::detail::form_pairs(query, [&](string_view name, string_view value) {
        if (!first) {
            rebuilt += '&';
        }
        first = false;
        if (!set_bytes(part.s, name) || !keldon_uri_check_component(part.s, scratch.s, &changed)) {
            return false;
        }
        rebuilt += view(part.s);
        // The "=" is written only along with a value. A rebuilt query thus loses empty parts and
        // bare "=" signs: "a=&&b=" followed by a raw byte E9 becomes "a&b=%E9".
        if (!value.empty()) {
            if (!set_bytes(part.s, value) || !keldon_uri_check_component(part.s, scratch.s, &changed)) {
                return false;
            }
            rebuilt += '=';
            rebuilt += view(part.s);
        }
        return true;
    });
    // The walk stopped because a copy or a check failed, and out has not been written yet.
    if (!ok) {
        return 0;
    }
    // When no component changed, the query is passed on byte for byte, empty parts included.
    return set_bytes(out, changed ? string_view(rebuilt) : query) ? 1 : 0;
}

}  // namespace

int keldon_uri_split(const keldon_string* uri, keldon_string* path, keldon_string* query) noexcept {
    if (uri == nullptr || path == nullptr || query == nullptr || path == query) {
        return fail(EINVAL);
    }
    try {
        const std::string text(view(uri));  // either output may be the URI itself
        // Split before any decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
        // gives path "/a?b" and query "c".
        size_t mark = text.find('?');
        // The query is finished before the path is looked at. Without a "?" it ends up empty, and
        // if the path is refused later it keeps its new content, so neither output should be used
        // after a failure.
        keldon_string_clear(query);
        if (mark != std::string::npos && !check_query(string_view(text).substr(mark + 1), query)) {
            return 0;
        }
        string_view p = string_view(text).substr(0, mark);
        // Without a "?", mark is npos and the whole text is the path. An empty path, as in "?x",
        // is refused like one that does not start with "/".
        if (p.empty() || p[0] != '/') {
            return fail(ERANGE);
        }
        // The plain decoder is used, so a "+" in a path remains a plus sign.
        if (!set_bytes(path, p) || !keldon_string_url_decode(path)) {
            return 0;
        }
        // A zero byte would cut the path short wherever it becomes a file name; "%00"
        // is refused by the decoding, a raw one here.
        if (view(path).find('\0') != string_view::npos) {
            return fail(ERANGE);
        }
        // Tested on the decoded path, since escapes can spell bytes that are not UTF-8. A path is
        // refused then, whereas a query component is escaped again and kept.
        return keldon_string_is_utf8(path, 0) ? 1 : fail(ERANGE);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}
