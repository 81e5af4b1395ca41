// keldon_string: the text type of the whole system, a growable byte buffer in a memory
// pool, always zero-terminated. Positions and counts are byte offsets; a count of
// KELDON_NPOS (or any count reaching past the end) means up to the end; searches return
// -1 when they find nothing. Routines return 1/0 and set the thread's last error.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_array;
struct keldon_strmap;

struct keldon_string : keldon_object {
    uint64_t length;    // bytes of text (UTF-16 text: including the terminating unit)
    uint64_t capacity;  // size of the data block, 0 while there is none
    char* data;         // null for a string that never held text; reads as ""
};

inline constexpr uint32_t KELDON_NPOS = 0xFFFFFFFFu;

// Comparison flags.
inline constexpr uint32_t KELDON_CMP_NOCASE = 2;  // 4 means the same
inline constexpr uint32_t KELDON_CMP_NOCASE4 = 4;
inline constexpr uint32_t KELDON_CMP_PREFIX = 8;  // equal, or a folder prefix
inline constexpr uint32_t KELDON_CMP_WILDCARD = 16;
inline constexpr uint32_t KELDON_CMP_SWAP = 32;  // operands change places

// Creation: a copy of the text (null: no data block). Null on failure.
keldon_string* keldon_string_new(keldon_mempool* pool, uint32_t flags, const char* text) noexcept;
keldon_string* keldon_string_create(const char* text) noexcept;
// A part of another string, clipped like keldon_string_append_sub. EINVAL on failure.
keldon_string* keldon_string_new_sub(keldon_mempool* pool, uint32_t flags, const keldon_string* other,
                                     uint32_t pos, uint32_t count) noexcept;
keldon_string* keldon_string_create_sub(const keldon_string* other, uint32_t pos, uint32_t count) noexcept;
// The array's texts joined by the separator (null: none). EINVAL on failure.
keldon_string* keldon_string_new_join(keldon_mempool* pool, uint32_t flags, const keldon_array* strings,
                                      const char* separator) noexcept;
keldon_string* keldon_string_create_join(const keldon_array* strings, const char* separator) noexcept;

// 0 for a null string.
uint64_t keldon_string_length(const keldon_string* s) noexcept;
// Borrowed; "" for a null string or one without data; valid until the string changes.
const char* keldon_string_cstr(const keldon_string* s) noexcept;
// The byte at pos; 0 with EINVAL past the end.
int8_t keldon_string_char_at(const keldon_string* s, uint64_t pos) noexcept;
// Overwrites inside the text; at or past the end pads with spaces and extends.
int keldon_string_set_char_at(keldon_string* s, uint64_t pos, char c) noexcept;

int keldon_string_set(keldon_string* s, const char* text) noexcept;
int keldon_string_copy(keldon_string* s, const keldon_string* other) noexcept;
void keldon_string_clear(keldon_string* s) noexcept;
// KELDON_NPOS leaves the string unchanged; otherwise bytes between the old and new
// length are unspecified. A null string gives 0 without an error.
int keldon_string_set_length(keldon_string* s, uint64_t length) noexcept;
// Removes count bytes at pos (clipped); nothing when pos is not inside the text.
void keldon_string_cut(keldon_string* s, uint64_t pos, uint64_t count) noexcept;
// Null text or bytes append nothing and succeed.
int keldon_string_append(keldon_string* s, const char* text) noexcept;
int keldon_string_append_bytes(keldon_string* s, const void* bytes, uint64_t count) noexcept;
int keldon_string_append_bytes_raw(keldon_string* s, const void* bytes, uint64_t count) noexcept;
// Appending a string to itself fails with EINVAL.
int keldon_string_append_string(keldon_string* s, const keldon_string* other) noexcept;
int keldon_string_append_sub(keldon_string* s, const keldon_string* other, uint64_t pos,
                             uint64_t count) noexcept;
// Appends the texts of an array of strings (null items empty) with the separator between.
int keldon_string_join(keldon_string* s, const keldon_array* strings, const char* separator) noexcept;

// See the flags above; only the sign of a plain comparison has meaning. Wildcard and
// prefix modes give 0 for a match, 1 for a path prefix, -1 otherwise.
int keldon_string_compare(const keldon_string* s, const char* text, uint32_t flags) noexcept;
int keldon_string_compare_string(const keldon_string* s, const keldon_string* other, uint32_t flags) noexcept;
int keldon_string_ncompare(const keldon_string* s, uint64_t pos, const char* text, uint64_t count,
                           uint32_t flags) noexcept;
int keldon_string_compare_sub(const keldon_string* s, uint64_t pos, const keldon_string* other,
                              uint64_t other_pos, uint64_t count, uint32_t flags) noexcept;

// Index of the first occurrence at or after pos, or -1.
int64_t keldon_string_find(const keldon_string* s, uint64_t pos, const char* text) noexcept;
// Flag 1 searches backwards from the byte before pos; flag 2 or 4 ignores case.
int64_t keldon_string_find_char(const keldon_string* s, uint64_t pos, char c, uint32_t flags) noexcept;

int keldon_string_replace_char(keldon_string* s, char from, char to) noexcept;
int keldon_wstring_replace_char(keldon_string* s, uint16_t from, uint16_t to) noexcept;
// Replaces every occurrence of the pattern from pos on; replacements are not searched
// again. EINVAL for a null pattern or text.
int keldon_string_replace_all(keldon_string* s, uint64_t pos, const char* pattern, const char* text) noexcept;
// In a zero-terminated text inside buf, replaces the first occurrence of pattern; returns
// the position after the inserted text, buf when the pattern does not occur (or is
// empty), null with ENOSPC when the result would not fit (buf unchanged); EINVAL for
// null arguments or a text not terminated inside buf.
char* keldon_cstr_replace_first(char* buf, uint64_t size, const char* pattern, const char* text) noexcept;

// Routine of keldon_string_replace_map_ex for delimited names; 0 stops the walk.
using keldon_replace_fn = int (*)(void* argument, keldon_string* name, keldon_string* out);

// Appends source to out with the list's names replaced by their values; a backslash
// protects the byte after it. EINVAL for null list or out, or out == source.
int keldon_string_replace_map(keldon_string* out, const keldon_string* source, const keldon_strmap* map,
                              uint32_t flags) noexcept;
int keldon_string_replace_one(keldon_string* out, const keldon_string* source, const char* name,
                              const char* value, uint32_t flags) noexcept;
// Also hands the text between open and close (or to the end) to the routine in the
// scratch string; the walk goes on after the whole closing delimiter. With a routine,
// EINVAL for empty delimiters or a missing scratch string.
int keldon_string_replace_map_ex(keldon_string* out, const keldon_string* source, const keldon_strmap* map,
                                 uint32_t flags, const char* open, const char* close,
                                 keldon_replace_fn routine, void* argument, keldon_string* scratch) noexcept;

int keldon_string_upper_range(keldon_string* s, uint64_t pos, uint64_t count) noexcept;
// "content-TYPE" becomes "Content-Type".
int keldon_string_header_case(keldon_string* s) noexcept;
// Trims white space and folds inner runs to one space.
int keldon_string_collapse_spaces(keldon_string* s) noexcept;
int keldon_string_trim_left(keldon_string* s, const char* set) noexcept;
int keldon_string_trim_right(keldon_string* s, const char* set) noexcept;

// A new array (owning its strings, created with KELDON_OBJ_UNREGISTERED) of the pieces
// between separators; n separators give n + 1 pieces. Null on failure.
keldon_array* keldon_string_split_new(const keldon_string* s, char separator, keldon_mempool* pool,
                                      uint32_t flags) noexcept;
keldon_array* keldon_string_split(const keldon_string* s, char separator) noexcept;

// Token helpers over bytes above 32, a backslash escaping the byte after it.
int64_t keldon_string_skip_blanks_escaped(const keldon_string* s, uint64_t pos) noexcept;
uint64_t keldon_string_token_length_escaped(const keldon_string* s, uint64_t pos) noexcept;
uint64_t keldon_string_token_length_quoted(const keldon_string* s, uint64_t pos, int escape) noexcept;

namespace keldon::detail {
// Makes room for a text of `length` bytes plus its terminator: the capacity becomes
// (length + 17) rounded down to 16, but at least double the old one; the length is not
// changed. 1/0 with the pool's error (EINVAL for null, ENOMEM for a size that cannot exist).
int string_reserve(keldon_string* s, uint64_t length) noexcept;
// A new string holding the count bytes (bytes null: a string without data), as
// keldon_string_new makes it: in a pool, a short text sits in the string's own block.
keldon_string* string_new_bytes(keldon_mempool* pool, uint32_t flags, const char* bytes,
                                uint64_t count) noexcept;
}  // namespace keldon::detail
