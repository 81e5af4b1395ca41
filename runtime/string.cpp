/*
 * Implements a growable byte string with a counted length, and the comparing, searching, replacing
 * and splitting built on it. Text may contain zero bytes, yet an allocated block keeps a zero
 * after the last byte, so it also reads as a C string. Growth goes through string_reserve, which
 * may move the block; code that accepts a pointer into the string's own text therefore saves an
 * offset, or copies the text, beforehand. The replace_map family shares one walk that reads a
 * source and appends to a separate output.
 */
#include "runtime/string.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/strmap.h"
#include "runtime/wildcard.h"

using keldon::detail::fail;
using keldon::detail::fail_null;

namespace {

// Largest block a string asks for; keeps every size computation far from overflow.
constexpr uint64_t kMaxCapacity = uint64_t{1} << 62;
// The gap leaves room for rounding: string_reserve turns a length of 2^62 - 32 into a capacity of
// 2^62 - 16, still within kMaxCapacity.
constexpr uint64_t kMaxLength = kMaxCapacity - 32;
// Longest text kept in the string's own block at creation; longer ones get a block of
// their own, so that an object's size fits its 32-bit body size with room to spare.
constexpr uint64_t kMaxInline = 4096;

constexpr char lower(char c) noexcept {
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 sequences pass through
    // untouched.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr bool nocase(uint32_t flags) noexcept {
    return (flags & (KELDON_CMP_NOCASE | KELDON_CMP_NOCASE4)) != 0;
}
// "Up to the end": the 32-bit -1, or any count that reaches past the end.
constexpr uint64_t clip(uint64_t length, uint64_t pos, uint64_t count) noexcept {
    // Needs pos <= length. Comparing with length - pos avoids the overflow that pos + count could
    // have: length 10, pos 7, count 5 gives 3.
    return (count == KELDON_NPOS || count > length - pos) ? length - pos : count;
}

bool bytes_equal(const char* a, const char* b, uint64_t n, bool fold) noexcept {
    if (!fold) {
        return std::memcmp(a, b, n) == 0;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void string_destroy(keldon_object* obj) {
    auto* s = static_cast<keldon_string*>(obj);
    // For inline text, data points into the object's own block and not at a block of its own. That
    // works only because such strings live in a pool, which takes no single block back.
    keldon_mempool_free(s->pool, s->data);
    s->data = nullptr;
    s->length = 0;
    s->capacity = 0;
}

// Offset of p inside the string's block, or -1: text taken from the string itself must
// be found again after the block moves.
int64_t offset_in(const keldon_string* s, const void* p) noexcept {
    if (s->data == nullptr || p == nullptr) {
        return -1;
    }
    // Compared as integers, since ordering pointers from unrelated blocks is unspecified in C++.
    // The bound is the capacity rather than the length, so a pointer at the terminating zero
    // counts as inside too.
    auto b = reinterpret_cast<uintptr_t>(s->data);
    auto x = reinterpret_cast<uintptr_t>(p);
    return (x >= b && x < b + s->capacity) ? static_cast<int64_t>(x - b) : -1;
}

// Replaces the contents with n bytes; p may point into the string's own block.
int assign(keldon_string* s, const char* p, uint64_t n) noexcept {
    // Must be taken before the reserve, after which the old address may no longer be valid.
    int64_t off = offset_in(s, p);
    if (!keldon::detail::string_reserve(s, n)) {
        return 0;
    }
    if (off >= 0) {
        p = s->data + off;
    }
    // Source and target can overlap: setting "abc" from its own offset 1 moves "bc" down by one
    // byte.
    std::memmove(s->data, p, n);
    s->length = n;
    s->data[n] = 0;
    return 1;
}

void terminate(keldon_string* s) noexcept {
    // A string that never needed a block has null data and is read as "" by keldon_string_cstr.
    if (s->data != nullptr) {
        s->data[s->length] = 0;
    }
}

// With inline > 0 (only in a pool, where blocks are never given back one by one) the data
// block of that capacity follows the string in the object's own block: one allocation.
keldon_string* string_make(keldon_mempool* pool, uint32_t flags, uint64_t inline_capacity = 0) noexcept {
    auto* s = static_cast<keldon_string*>(keldon_object_new(
        pool, static_cast<uint32_t>(sizeof(keldon_string) - sizeof(keldon_object) + inline_capacity), flags));
    if (s == nullptr) {
        return nullptr;
    }
    s->length = 0;
    s->capacity = inline_capacity;
    // The inline text begins right behind the struct. Without it the string starts with no block,
    // and the first reserve makes one.
    s->data = inline_capacity > 0 ? reinterpret_cast<char*>(s + 1) : nullptr;
    if (s->data != nullptr) {
        s->data[0] = 0;
    }
    // Until this succeeds nothing but the object itself exists, so releasing it is enough on
    // failure.
    if (!keldon_object_set_destructor(s, string_destroy, nullptr)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

// Releases a half-built string, keeping the reason of the failure.
template <class T>
T* discard(keldon_object* obj) noexcept {
    keldon::detail::error_keeper keep;
    keldon_object_release(obj);
    return nullptr;
}

// A name matched at the walk's position: its length and the value to append.
struct match {
    uint64_t name_length;
    const char* value;
    uint64_t value_length;
};

bool entry_matches(const keldon_strmap_entry& e, const char* p, uint64_t left, bool fold, match& m) noexcept {
    // An empty name must not match: the walk advances by the name's length and would stay at the
    // same position forever. The check against the bytes left keeps the comparison inside the
    // source.
    uint64_t n = keldon_string_length(e.name);
    if (n == 0 || n > left || !bytes_equal(e.name->data, p, n, fold)) {
        return false;
    }
    m = {n, keldon_string_cstr(e.value), keldon_string_length(e.value)};
    return true;
}

struct delimiters {
    std::string_view open;
    std::string_view close;
    keldon_replace_fn routine;
    void* argument;
    keldon_string* scratch;
};

// The walk of keldon_string_replace_map; find_name(p, left, match&) tries the names.
template <class Find>
int replace_walk(keldon_string* out, const keldon_string* src, const delimiters* delim,
                 Find find_name) noexcept {
    const char* p = keldon_string_cstr(src);
    uint64_t len = keldon_string_length(src);
    uint64_t i = 0;
    uint64_t run = 0;  // start of the bytes copied as they are
    // Appends the pending unchanged bytes in one piece; an empty run succeeds without touching the
    // output.
    auto flush = [&](uint64_t end) {
        return end == run || keldon_string_append_bytes(out, p + run, end - run);
    };
    while (i < len) {
        if (p[i] == '\\') {
            // The backslash and the byte after it stay in the run, so both are copied and neither
            // can begin a name or a delimiter. A backslash as the last byte just ends the walk.
            i = (i + 2 <= len) ? i + 2 : len;
            continue;
        }
        match m;
        // Names are tried before the opening delimiter, so a name that starts with the delimiter's
        // text wins over it.
        if (find_name(p + i, len - i, m)) {
            if (!flush(i) || !keldon_string_append_bytes(out, m.value, m.value_length)) {
                return 0;
            }
            // The walk goes on in the source behind the name; the value just appended is never
            // searched for names again.
            i += m.name_length;
            run = i;
            continue;
        }
        if (delim != nullptr && std::string_view(p + i, len - i).starts_with(delim->open)) {
            if (!flush(i)) {
                return 0;
            }
            // With "${" and "}" as delimiters, "a${b}c" flushes "a" at i = 1, then start is 3, end
            // is 4 and next is 5. The routine gets "b", and the run resumes at "c".
            uint64_t start = i + delim->open.size();
            uint64_t end = std::string_view(p, len).find(delim->close, start);
            uint64_t next = len;
            if (end == std::string_view::npos) {
                // Without a closing delimiter the name is the rest of the source, and the walk
                // ends after this call.
                end = len;
            } else {
                next = end + delim->close.size();
            }
            keldon_string* name = delim->scratch;
            keldon_string_clear(name);
            // An append of no bytes allocates nothing, so this gives the name a real, terminated
            // block even when it is empty. 14 is the longest text that the smallest block of 16
            // takes.
            if (!keldon::detail::string_reserve(name, 14) ||
                !keldon_string_append_bytes(name, p + start, end - start) ||
                !delim->routine(delim->argument, name, out)) {
                return 0;
            }
            i = next;
            run = i;
            continue;
        }
        ++i;
    }
    // Copies what follows the last replacement, or the whole source when nothing was replaced.
    return flush(len);
}

int replace_map_common(keldon_string* out, const keldon_string* src, const keldon_strmap* map, uint32_t flags,
                       const delimiters* delim) noexcept {
    // The output may not be the source, because appending could move the block the walk is reading
    // from.
    if (out == nullptr || map == nullptr || out == src) {
        return fail(EINVAL);
    }
    if (src == nullptr) {
        return 1;
    }
    bool fold = nocase(flags);
    const keldon_vector* v = map->entries;
    return replace_walk(out, src, delim, [&](const char* p, uint64_t left, match& m) {
        // Count and elements are read anew at each position, so the lookup does not hold on to an
        // element block across calls of the routine.
        uint32_t n = keldon_vector_count(v);
        auto* entries = n == 0 ? nullptr : reinterpret_cast<const keldon_strmap_entry*>(v->elements);
        // The first matching entry wins, not the longest: with "a" listed before "ab", the text
        // "ab" is replaced by the value of "a" followed by "b". Longer names have to come first.
        for (uint32_t k = 0; k < n; ++k) {
            if (entry_matches(entries[k], p, left, fold, m)) {
                return true;
            }
        }
        return false;
    });
}

bool is_space(char c) noexcept {
    // Space and the five control characters from tab to carriage return, tested without the
    // locale.
    return c == ' ' || (c >= 9 && c <= 13);
}

// Bytes above 32 (unsigned, so UTF-8 bytes count as text).
bool is_token_byte(char c) noexcept {
    return static_cast<unsigned char>(c) > 32;
}

}  // namespace

namespace keldon::detail {

int string_reserve(keldon_string* s, uint64_t length) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    if (length > kMaxLength) {
        return fail(ENOMEM);
    }
    // Rounds to a multiple of 16 that leaves at least two bytes past the text: 14 needs 16, 15
    // already needs 32. Even length 0 asks for 16, so success means a block exists.
    uint64_t needed = (length + 17) & ~uint64_t{15};
    if (s->capacity >= needed) {
        return 1;
    }
    // At least double, so that building a text byte by byte stays linear in a pool.
    uint64_t doubled = s->capacity > kMaxCapacity / 2 ? kMaxCapacity : s->capacity * 2;
    // A string of capacity 64 that needs 80 gets 128, while one that needs 200 gets 208. A first
    // block has nothing to double and takes just the rounded size.
    uint64_t cap = needed > doubled ? needed : doubled;
    // On failure the string keeps its old block, text and capacity, since the fields change only
    // afterwards.
    auto* block = static_cast<char*>(keldon_mempool_realloc(s->pool, s->data, s->capacity, cap));
    if (block == nullptr) {
        return 0;
    }
    // A first block has no text yet and must read as empty at once; a moved one brings its
    // terminator along.
    if (s->data == nullptr) {
        block[0] = 0;
    }
    s->data = block;
    s->capacity = cap;
    return 1;
}

}  // namespace keldon::detail

// ---- creation -------------------------------------------------------------------------

keldon_string* keldon::detail::string_new_bytes(keldon_mempool* pool, uint32_t flags, const char* bytes,
                                                uint64_t count) noexcept {
    // Most strings are made once with their text: in a pool, where no block is given back
    // on its own, it sits in the string's own block, one allocation instead of two.
    uint64_t inline_capacity =
        pool != nullptr && bytes != nullptr && count <= kMaxInline ? (count + 17) & ~uint64_t{15} : 0;
    // A text of 5 bytes gets 16 inline bytes, one of 4096 gets 4112. Null bytes give a valid empty
    // string without any block.
    keldon_string* s = string_make(pool, flags, inline_capacity);
    if (s == nullptr || bytes == nullptr) {
        return s;
    }
    if (inline_capacity > 0) {
        std::memcpy(s->data, bytes, count);
        s->data[count] = 0;
        s->length = count;
        return s;
    }
    // The reserve is not redundant: appending zero bytes returns early, so for an empty text it
    // alone provides the block.
    if (!string_reserve(s, count) || !keldon_string_append_bytes(s, bytes, count)) {
        return discard<keldon_string>(s);
    }
    return s;
}

keldon_string* keldon_string_new(keldon_mempool* pool, uint32_t flags, const char* text) noexcept {
    return keldon::detail::string_new_bytes(pool, flags, text, text != nullptr ? std::strlen(text) : 0);
}

keldon_string* keldon_string_create(const char* text) noexcept {
    return keldon_string_new(keldon_thread_pool(), 0, text);
}

keldon_string* keldon_string_new_sub(keldon_mempool* pool, uint32_t flags, const keldon_string* other,
                                     uint32_t pos, uint32_t count) noexcept {
    if (other == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_string* s = string_make(pool, flags);
    // A position past the end is no failure; the result is then an empty string.
    if (s != nullptr && !keldon_string_append_sub(s, other, pos, count)) {
        return discard<keldon_string>(s);
    }
    return s;
}

keldon_string* keldon_string_create_sub(const keldon_string* other, uint32_t pos, uint32_t count) noexcept {
    return keldon_string_new_sub(keldon_thread_pool(), 0, other, pos, count);
}

keldon_string* keldon_string_new_join(keldon_mempool* pool, uint32_t flags, const keldon_array* strings,
                                      const char* separator) noexcept {
    if (strings == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_string* s = string_make(pool, flags);
    if (s != nullptr && !keldon_string_join(s, strings, separator)) {
        return discard<keldon_string>(s);
    }
    return s;
}

keldon_string* keldon_string_create_join(const keldon_array* strings, const char* separator) noexcept {
    return keldon_string_new_join(keldon_thread_pool(), 0, strings, separator);
}

// ---- access ---------------------------------------------------------------------------

uint64_t keldon_string_length(const keldon_string* s) noexcept {
    // Null counts as empty here and in keldon_string_cstr, which lets callers pass missing strings
    // through without checks.
    return s == nullptr ? 0 : s->length;
}

const char* keldon_string_cstr(const keldon_string* s) noexcept {
    return (s == nullptr || s->data == nullptr) ? "" : s->data;
}

int8_t keldon_string_char_at(const keldon_string* s, uint64_t pos) noexcept {
    if (s == nullptr || pos >= s->length) {
        // The error result is 0, the same as a zero byte inside the text, so only the error number
        // tells them apart. Bytes from 128 up come back negative.
        return static_cast<int8_t>(fail(EINVAL));
    }
    return static_cast<int8_t>(s->data[pos]);
}

int keldon_string_set_char_at(keldon_string* s, uint64_t pos, char c) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Inside the text only the byte changes; length and terminator stay as they are.
    if (pos < s->length) {
        s->data[pos] = c;
        return 1;
    }
    if (pos >= kMaxLength) {
        return fail(ENOMEM);
    }
    if (!keldon::detail::string_reserve(s, pos + 1)) {
        return 0;
    }
    // A position beyond the end fills the distance with spaces: writing 'x' at 4 into "ab" gives
    // "ab", two spaces and 'x', length 5. At exactly the end, nothing is filled.
    std::memset(s->data + s->length, ' ', pos - s->length);
    s->data[pos] = c;
    s->length = pos + 1;
    s->data[s->length] = 0;
    return 1;
}

// ---- editing --------------------------------------------------------------------------

int keldon_string_set(keldon_string* s, const char* text) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Null empties the string but keeps its block for later use, as does copying from a null
    // string.
    if (text == nullptr) {
        keldon_string_clear(s);
        return 1;
    }
    // The text may be part of this very string; assign finds it again if the block moves.
    return assign(s, text, std::strlen(text));
}

int keldon_string_copy(keldon_string* s, const keldon_string* other) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Copying onto itself is already done, and no work is needed.
    if (other == s) {
        return 1;
    }
    if (other == nullptr || other->data == nullptr) {
        keldon_string_clear(s);
        return 1;
    }
    return assign(s, other->data, other->length);
}

void keldon_string_clear(keldon_string* s) noexcept {
    if (s == nullptr) {
        return;
    }
    s->length = 0;
    terminate(s);
}

int keldon_string_set_length(keldon_string* s, uint64_t length) noexcept {
    if (s == nullptr) {
        return 0;
    }
    // Both spellings of -1 mean "leave the length alone" and succeed.
    if (length == KELDON_NPOS || length == UINT64_MAX) {
        return 1;
    }
    // Compared directly with the capacity because string_reserve asks for more than the one spare
    // byte needed here: length 15 fits a block of 16, with the zero at index 15. A string without
    // a block has capacity 0 and gets one even for length 0.
    if (length >= s->capacity && !keldon::detail::string_reserve(s, length)) {
        return 0;
    }
    // Bytes between the old and the new length are left as the block holds them, so a caller that
    // grows the string fills them itself.
    s->length = length;
    s->data[length] = 0;
    return 1;
}

void keldon_string_cut(keldon_string* s, uint64_t pos, uint64_t count) noexcept {
    if (s == nullptr || pos >= s->length || count == 0) {
        return;
    }
    uint64_t n = count > s->length - pos ? s->length - pos : count;
    // The extra byte carries the terminator along. Cutting 2 bytes at 2 from "abcdef" moves three
    // bytes, "ef" and the zero, to offset 2.
    std::memmove(s->data + pos, s->data + pos + n, s->length - pos - n + 1);
    s->length -= n;
}

int keldon_string_append_bytes(keldon_string* s, const void* bytes, uint64_t count) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    if (bytes == nullptr || count == 0) {
        return 1;
    }
    // The subtraction cannot wrap, as a length never exceeds kMaxLength, and it avoids overflow in
    // length + count.
    if (count > kMaxLength - s->length) {
        return fail(ENOMEM);
    }
    // Lets a string append a piece of itself: the offset survives a move of the block, the pointer
    // would not.
    int64_t off = offset_in(s, bytes);
    if (!keldon::detail::string_reserve(s, s->length + count)) {
        return 0;
    }
    const char* p = off >= 0 ? s->data + off : static_cast<const char*>(bytes);
    std::memmove(s->data + s->length, p, count);
    s->length += count;
    s->data[s->length] = 0;
    return 1;
}

int keldon_string_append_bytes_raw(keldon_string* s, const void* bytes, uint64_t count) noexcept {
    return keldon_string_append_bytes(s, bytes, count);
}

int keldon_string_append(keldon_string* s, const char* text) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return text == nullptr ? 1 : keldon_string_append_bytes(s, text, std::strlen(text));
}

int keldon_string_append_string(keldon_string* s, const keldon_string* other) noexcept {
    // The string itself is refused here, although keldon_string_append_bytes accepts pointers into
    // its own text.
    if (s == nullptr || other == s) {
        return fail(EINVAL);
    }
    if (other == nullptr || other->data == nullptr) {
        return 1;
    }
    return keldon_string_append_bytes(s, other->data, other->length);
}

int keldon_string_append_sub(keldon_string* s, const keldon_string* other, uint64_t pos,
                             uint64_t count) noexcept {
    if (s == nullptr || other == s) {
        return fail(EINVAL);
    }
    // Starting at or past the end appends nothing and succeeds; otherwise clip shortens the count
    // to what is there.
    if (other == nullptr || pos >= other->length) {
        return 1;
    }
    return keldon_string_append_bytes(s, other->data + pos, clip(other->length, pos, count));
}

int keldon_string_join(keldon_string* s, const keldon_array* strings, const char* separator) noexcept {
    if (s == nullptr || strings == nullptr) {
        return fail(EINVAL);
    }
    uint32_t n = keldon_array_count(strings);
    if (n == 0) {
        return 1;
    }
    uint64_t seplen = separator == nullptr ? 0 : std::strlen(separator);
    // The first pass only adds up sizes, so the block grows at most once and a result that is too
    // long fails before anything is written. Joining "a" and "b" with ", " onto "x" needs 1 + 3
    // more bytes and gives "xa, b".
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A null item has length 0; it adds no text but still gets its separators.
        uint64_t add = keldon_string_length(static_cast<const keldon_string*>(strings->items[i]));
        if (i > 0) {
            add += seplen;
        }
        if (add > kMaxLength - s->length - total) {
            return fail(ENOMEM);
        }
        total += add;
    }
    // The separator or an item may be this very string.
    uint64_t old_length = s->length;
    int64_t sep_off = offset_in(s, separator);
    if (!keldon::detail::string_reserve(s, old_length + total)) {
        return 0;
    }
    if (sep_off >= 0) {
        separator = s->data + sep_off;
    }
    // Writing starts at the old end and the length changes only after the loop, so the original
    // text stays intact as a source for a separator or item that is this string. The old
    // terminator is overwritten, which is why lengths were taken beforehand.
    char* w = s->data + old_length;
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0 && seplen > 0) {
            std::memmove(w, separator, seplen);
            w += seplen;
        }
        auto* item = static_cast<const keldon_string*>(strings->items[i]);
        uint64_t len = item == s ? old_length : keldon_string_length(item);
        if (len > 0) {
            std::memmove(w, item->data, len);
            w += len;
        }
    }
    s->length = old_length + total;
    s->data[s->length] = 0;
    return 1;
}

// ---- comparison -----------------------------------------------------------------------

int keldon_string_compare(const keldon_string* s, const char* text, uint32_t flags) noexcept {
    const char* a = keldon_string_cstr(s);
    const char* b = text == nullptr ? "" : text;
    // Without the swap the string is the pattern or prefix and the text is what gets tested; with
    // it the roles are exchanged.
    if (flags & KELDON_CMP_SWAP) {
        std::swap(a, b);
    }
    bool fold = nocase(flags);
    // A prefix test combined with wildcards uses the wildcard matcher only if the pattern holds
    // special characters; otherwise it falls to the plain prefix rule below.
    if ((flags & KELDON_CMP_WILDCARD) && !((flags & KELDON_CMP_PREFIX) && !keldon_wildcard_has_special(a))) {
        return keldon_wildcard_match(a, b, fold) == KELDON_WILD_MATCH ? 0 : -1;
    }
    if (flags & KELDON_CMP_PREFIX) {
        size_t n = std::strlen(a);
        if ((fold ? strncasecmp(a, b, n) : std::strncmp(a, b, n)) != 0) {
            return -1;
        }
        // 0 is an exact match, 1 a prefix that ends at a slash, -1 anything else. "/app" gives 1
        // for "/app/x" and -1 for "/apple"; "/app/" gives 1 for "/app/x". An empty prefix matches
        // only an empty text.
        if (b[n] == 0) {
            return 0;
        }
        return (n > 0 && (a[n - 1] == '/' || b[n] == '/')) ? 1 : -1;
    }
    // Here the sign does express an order. Both functions stop at the first zero byte, so text
    // behind an embedded zero is not compared.
    return fold ? strcasecmp(a, b) : std::strcmp(a, b);
}

int keldon_string_compare_string(const keldon_string* s, const keldon_string* other,
                                 uint32_t flags) noexcept {
    return keldon_string_compare(s, keldon_string_cstr(other), flags);
}

namespace {
const char* text_at(const keldon_string* s, uint64_t pos) noexcept {
    // A position at or past the end compares as "", so callers need no range check of their own.
    return (s == nullptr || pos >= s->length) ? "" : s->data + pos;
}
int ncompare(const char* a, const char* b, uint64_t count, uint32_t flags) noexcept {
    return nocase(flags) ? strncasecmp(a, b, count) : std::strncmp(a, b, count);
}
}  // namespace

int keldon_string_ncompare(const keldon_string* s, uint64_t pos, const char* text, uint64_t count,
                           uint32_t flags) noexcept {
    return ncompare(text_at(s, pos), text == nullptr ? "" : text, count, flags);
}

int keldon_string_compare_sub(const keldon_string* s, uint64_t pos, const keldon_string* other,
                              uint64_t other_pos, uint64_t count, uint32_t flags) noexcept {
    return ncompare(text_at(s, pos), text_at(other, other_pos), count, flags);
}

// ---- search ---------------------------------------------------------------------------

int64_t keldon_string_find(const keldon_string* s, uint64_t pos, const char* text) noexcept {
    // The position test also covers a string without a block, whose length is 0. An empty text is
    // found at pos itself, but not at the very end.
    if (s == nullptr || text == nullptr || pos >= s->length) {
        return -1;
    }
    size_t i = std::string_view(s->data, s->length).find(text, pos);
    return i == std::string_view::npos ? -1 : static_cast<int64_t>(i);
}

int64_t keldon_string_find_char(const keldon_string* s, uint64_t pos, char c, uint32_t flags) noexcept {
    if (s == nullptr || s->data == nullptr) {
        return -1;
    }
    bool fold = nocase(flags);
    char want = fold ? lower(c) : c;
    auto same = [&](char x) { return (fold ? lower(x) : x) == want; };
    if (flags & 1) {
        // The backward search starts just before pos and excludes pos itself: in "a/b/c" from 3 it
        // finds the slash at 1, not the one at 3. A position past the end searches the whole
        // string.
        for (uint64_t i = pos < s->length ? pos : s->length; i-- > 0;) {
            if (same(s->data[i])) {
                return static_cast<int64_t>(i);
            }
        }
        return -1;
    }
    for (uint64_t i = pos; i < s->length; ++i) {
        if (same(s->data[i])) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// ---- replacement ----------------------------------------------------------------------

int keldon_string_replace_char(keldon_string* s, char from, char to) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    for (uint64_t i = 0; i < s->length; ++i) {
        if (s->data[i] == from) {
            s->data[i] = to;
        }
    }
    return 1;
}

int keldon_wstring_replace_char(keldon_string* s, uint16_t from, uint16_t to) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Steps over 16-bit units in the machine's byte order; an odd byte at the end is left alone.
    for (uint64_t i = 0; i + 1 < s->length; i += 2) {
        uint16_t unit;
        // Copied bytewise because a char block promises no alignment or type for 16-bit access.
        std::memcpy(&unit, s->data + i, 2);
        if (unit == 0) {
            break;  // the terminating unit
        }
        if (unit == from) {
            std::memcpy(s->data + i, &to, 2);
        }
    }
    return 1;
}

int keldon_string_replace_all(keldon_string* s, uint64_t pos, const char* pattern,
                              const char* text) noexcept {
    if (s == nullptr || pattern == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    try {
        // Pattern and replacement may be parts of this string, which is about to change.
        std::string pat_copy, text_copy;
        if (offset_in(s, pattern) >= 0) {
            // The copy has to outlive this branch, so it is held by the variable declared outside
            // it.
            pattern = (pat_copy = pattern).c_str();
        }
        if (offset_in(s, text) >= 0) {
            text = (text_copy = text).c_str();
        }
        const uint64_t plen = std::strlen(pattern);
        const uint64_t tlen = std::strlen(text);
        // An empty pattern would be found at every position without moving on, so it replaces
        // nothing.
        if (plen == 0 || pos >= s->length) {
            return 1;
        }
        // Find every occurrence first (left to right, never inside a replaced one) so the
        // block grows once and each byte moves once.
        std::vector<uint64_t> hits;
        std::string_view whole(s->data, s->length);
        // The next search starts behind the whole hit: "aa" in "aaa" is found at 0 only.
        for (size_t i = whole.find(pattern, pos, plen); i != std::string_view::npos;
             i = whole.find(pattern, i + plen, plen)) {
            hits.push_back(i);
        }
        if (hits.empty()) {
            return 1;
        }
        const uint64_t k = hits.size();
        const uint64_t old_length = s->length;
        uint64_t new_length;
        if (tlen <= plen) {
            new_length = old_length - k * (plen - tlen);
        } else {
            uint64_t grow = tlen - plen;
            // Dividing by the number of hits keeps k * grow from overflowing before it can be
            // compared.
            if (grow > (kMaxLength - old_length) / k) {
                return fail(ENOMEM);
            }
            new_length = old_length + k * grow;
            if (!keldon::detail::string_reserve(s, new_length)) {
                return 0;
            }
        }
        // Read only after the reserve, which may have moved the block. The hits are offsets and
        // remain valid.
        char* d = s->data;
        if (tlen <= plen) {
            // Same size or shrinking: works from left to right, since the write position never
            // passes the read position. "a--b--c" with "--" turned into "." writes at 1, moves "b"
            // to 2, writes at 3 and moves "c" to 4.
            uint64_t r = hits[0], w = hits[0];
            for (uint64_t j = 0; j < k; ++j) {
                uint64_t seg = hits[j] - r;
                std::memmove(d + w, d + r, seg);
                w += seg;
                std::memcpy(d + w, text, tlen);
                w += tlen;
                r = hits[j] + plen;
            }
            std::memmove(d + w, d + r, old_length - r);
        } else {
            // Growing works from the right, so bytes move out before their place is overwritten.
            // "a.b.c" with "." turned into "--" has hits 1 and 3 and grows from 5 to 7: "c" goes
            // to 6, "--" to 4, "b" to 3 and "--" to 1. Text before the first hit stays put.
            uint64_t r = old_length, w = new_length;
            for (uint64_t j = k; j-- > 0;) {
                uint64_t tail = hits[j] + plen;
                uint64_t seg = r - tail;
                w -= seg;
                std::memmove(d + w, d + tail, seg);
                w -= tlen;
                std::memcpy(d + w, text, tlen);
                r = hits[j];
            }
        }
        s->length = new_length;
        d[new_length] = 0;
        return 1;
    } catch (const std::bad_alloc&) {
        // The copies and the hit list are the only things that can throw, and they are complete
        // before the first byte changes, so the string is unchanged here. Letting the exception
        // out of a noexcept function would end the process.
        return fail(ENOMEM);
    }
}

char* keldon_cstr_replace_first(char* buf, uint64_t size, const char* pattern, const char* text) noexcept {
    if (buf == nullptr || pattern == nullptr || text == nullptr) {
        return fail_null<char>(EINVAL);
    }
    uint64_t blen = strnlen(buf, size);
    // strnlen returns the full size when it finds no zero, and strstr would then read past the
    // buffer.
    if (blen == size) {
        return fail_null<char>(EINVAL);  // not terminated inside the buffer
    }
    uint64_t plen = std::strlen(pattern);
    const char* hit = plen == 0 ? nullptr : std::strstr(buf, pattern);
    // An empty or absent pattern returns the start of the buffer; a replacement returns the
    // position right behind the inserted text, from where a caller can go on.
    if (hit == nullptr) {
        return buf;
    }
    uint64_t at = hit - buf;
    uint64_t tlen = std::strlen(text);
    // Keeps one byte for the terminator: with 6 of 8 bytes used, growing by 1 fits exactly and
    // growing by 2 gives ENOSPC.
    if (tlen > plen && tlen - plen >= size - blen) {
        return fail_null<char>(ENOSPC);
    }
    try {
        std::string copy;
        auto t = reinterpret_cast<uintptr_t>(text), b = reinterpret_cast<uintptr_t>(buf);
        // The text may lie in the buffer itself, where the move below would shift or overwrite it
        // before it is copied.
        if (t >= b && t < b + size) {
            text = (copy = text).c_str();
        }
        // Moves the rest together with its terminator to where the new text will end, which has to
        // happen before that text is written.
        std::memmove(buf + at + tlen, buf + at + plen, blen - at - plen + 1);
        std::memcpy(buf + at, text, tlen);
        return buf + at + tlen;
    } catch (const std::bad_alloc&) {
        return fail_null<char>(ENOMEM);
    }
}

int keldon_string_replace_map(keldon_string* out, const keldon_string* source, const keldon_strmap* map,
                              uint32_t flags) noexcept {
    return replace_map_common(out, source, map, flags, nullptr);
}

int keldon_string_replace_one(keldon_string* out, const keldon_string* source, const char* name,
                              const char* value, uint32_t flags) noexcept {
    if (out == nullptr || out == source) {
        return fail(EINVAL);
    }
    if (source == nullptr) {
        return 1;
    }
    // One pair needs no list of its own.
    const uint64_t nlen = name == nullptr ? 0 : std::strlen(name);
    const char* val = value == nullptr ? "" : value;
    const uint64_t vlen = std::strlen(val);
    const bool fold = nocase(flags);
    // The same walk as for a map, so a backslash protects the following byte here too.
    return replace_walk(out, source, nullptr, [&](const char* p, uint64_t left, match& m) {
        if (nlen == 0 || nlen > left || !bytes_equal(name, p, nlen, fold)) {
            return false;
        }
        m = {nlen, val, vlen};
        return true;
    });
}

int keldon_string_replace_map_ex(keldon_string* out, const keldon_string* source, const keldon_strmap* map,
                                 uint32_t flags, const char* open, const char* close,
                                 keldon_replace_fn routine, void* argument, keldon_string* scratch) noexcept {
    // Without a routine the delimiters have no use and are not even checked.
    if (routine == nullptr) {
        return replace_map_common(out, source, map, flags, nullptr);
    }
    // An empty opening delimiter would match at every position. The scratch string is cleared for
    // each delimited name, so it must be neither the source being read nor the output being built.
    if (open == nullptr || *open == 0 || close == nullptr || *close == 0 || scratch == nullptr ||
        scratch == out || scratch == source) {
        return fail(EINVAL);
    }
    // The views only borrow the delimiter texts, which is enough as the walk finishes before this
    // call returns.
    delimiters d{open, close, routine, argument, scratch};
    return replace_map_common(out, source, map, flags, &d);
}

// ---- case and white space -------------------------------------------------------------

int keldon_string_upper_range(keldon_string* s, uint64_t pos, uint64_t count) noexcept {
    if (s == nullptr || s->data == nullptr || pos >= s->length) {
        return 1;
    }
    // clip turns a count of KELDON_NPOS, or one that is too large, into "up to the end", so the
    // loop stays within the text.
    uint64_t end = pos + clip(s->length, pos, count);
    for (uint64_t i = pos; i < end; ++i) {
        s->data[i] = upper(s->data[i]);
    }
    return 1;
}

int keldon_string_header_case(keldon_string* s) noexcept {
    if (s == nullptr) {
        return 1;
    }
    // The first letter, and each one directly after a hyphen, becomes upper case and the others
    // lower case: "content-TYPE" turns into "Content-Type".
    bool start = true;
    for (uint64_t i = 0; i < s->length; ++i) {
        char c = s->data[i];
        s->data[i] = start ? upper(c) : lower(c);
        start = c == '-';
    }
    return 1;
}

int keldon_string_collapse_spaces(keldon_string* s) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Works in place, as the write position never overtakes the read position: a space is written
    // only after at least one was skipped.
    uint64_t w = 0;
    bool gap = false;
    for (uint64_t r = 0; r < s->length; ++r) {
        char c = s->data[r];
        if (is_space(c)) {
            // Blanks before the first text byte leave no gap. A gap is written only when more text
            // follows, so blanks at the end vanish as well: "  a   b " becomes "a b".
            gap = w > 0;
            continue;
        }
        if (gap) {
            s->data[w++] = ' ';
            gap = false;
        }
        s->data[w++] = c;
    }
    s->length = w;
    terminate(s);
    return 1;
}

int keldon_string_trim_left(keldon_string* s, const char* set) noexcept {
    if (s == nullptr || set == nullptr) {
        return fail(EINVAL);
    }
    std::string_view in(set);
    // Counts the bytes to remove first, so the rest of the text moves once. The set is a list of
    // single bytes and not a prefix to match.
    uint64_t i = 0;
    while (i < s->length && in.find(s->data[i]) != std::string_view::npos) {
        ++i;
    }
    if (i > 0) {
        keldon_string_cut(s, 0, i);
    }
    return 1;
}

int keldon_string_trim_right(keldon_string* s, const char* set) noexcept {
    if (s == nullptr || set == nullptr) {
        return fail(EINVAL);
    }
    std::string_view in(set);
    while (s->length > 0 && in.find(s->data[s->length - 1]) != std::string_view::npos) {
        --s->length;
    }
    // Only the length shrank in the loop; one zero at the new end completes the string.
    terminate(s);
    return 1;
}

// ---- splitting and tokens -------------------------------------------------------------

keldon_array* keldon_string_split_new(const keldon_string* s, char separator, keldon_mempool* pool,
                                      uint32_t flags) noexcept {
    // The array is given the release function for its items, so dropping it on a later failure
    // also drops the pieces already appended.
    keldon_array* a = keldon_array_new(pool, flags, keldon_object_release, nullptr);
    if (a == nullptr) {
        return nullptr;
    }
    const char* p = keldon_string_cstr(s);
    uint64_t len = keldon_string_length(s);
    uint64_t at = 0;
    for (;;) {
        // After a separator in last place the start equals the length; the rest is then an empty
        // piece and there is nothing to search.
        const void* hit = at < len ? std::memchr(p + at, separator, len - at) : nullptr;
        uint64_t end = hit == nullptr ? len : static_cast<const char*>(hit) - p;
        keldon_string* piece = string_make(pool, KELDON_OBJ_UNREGISTERED);
        if (piece == nullptr) {
            return discard<keldon_array>(a);
        }
        if (!keldon_string_append_bytes(piece, p + at, end - at) || !keldon_array_append(a, piece)) {
            // A piece whose append failed does not belong to the array yet and must be released
            // separately.
            discard<keldon_string>(piece);
            return discard<keldon_array>(a);
        }
        // The piece is stored before this test, so the result has at least one item: "a,,b" gives
        // "a", "" and "b", "a," gives "a" and "", and a null or empty string gives one empty
        // piece.
        if (hit == nullptr) {
            return a;
        }
        at = end + 1;
    }
}

keldon_array* keldon_string_split(const keldon_string* s, char separator) noexcept {
    return keldon_string_split_new(s, separator, keldon_thread_pool(), 0);
}

int64_t keldon_string_skip_blanks_escaped(const keldon_string* s, uint64_t pos) noexcept {
    if (s == nullptr) {
        return -1;
    }
    for (uint64_t i = pos; i < s->length;) {
        char c = s->data[i];
        if (c == '\\') {
            // The backslash and the byte after it are both passed over, whatever that byte is.
            // With two blanks, a backslash, a blank and "x", the result is 4, the index of "x".
            i += 2;
        } else if (is_token_byte(c)) {
            return static_cast<int64_t>(i);
        } else {
            ++i;
        }
    }
    return -1;
}

namespace {
// Token bytes from pos up to the first byte below 33; a backslash (when special) takes
// the byte after it along. Never more than the bytes left.
uint64_t token_length(const keldon_string* s, uint64_t pos, bool escapes) noexcept {
    if (s == nullptr || pos >= s->length) {
        return 0;
    }
    uint64_t i = pos;
    while (i < s->length && is_token_byte(s->data[i])) {
        i += (escapes && s->data[i] == '\\') ? 2 : 1;
    }
    return (i > s->length ? s->length : i) - pos;
}
}  // namespace

uint64_t keldon_string_token_length_escaped(const keldon_string* s, uint64_t pos) noexcept {
    return token_length(s, pos, true);
}

uint64_t keldon_string_token_length_quoted(const keldon_string* s, uint64_t pos, int escape) noexcept {
    if (s == nullptr || pos >= s->length) {
        return 0;
    }
    // Only a quote at the starting position selects the quoted form; a quote further on is an
    // ordinary token byte.
    if (s->data[pos] != '"') {
        return token_length(s, pos, escape != 0);
    }
    for (uint64_t i = pos + 1; i < s->length; ++i) {
        if (escape && s->data[i] == '\\') {
            // Together with the loop's own step this jumps over the escaped byte, so an escaped
            // quote does not end the token.
            ++i;
        } else if (s->data[i] == '"') {
            // The length includes both quotes: 5 for "a b" in quotes.
            return i - pos + 1;
        }
    }
    // A quoted token that is never closed runs to the end of the string.
    return s->length - pos;
}
