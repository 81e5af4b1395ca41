// keldon_strmap: an ordered list of name/value pairs with duplicates, compared without
// regard to case or exactly. It carries headers, attributes, parameters, MIME and alias
// maps and environments. Getters ending in _raw return borrowed strings; the other
// getters retain what they return. Routines that take texts copy them.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_string;
struct keldon_vector;

struct keldon_strmap_entry {
    int32_t hash;  // keldon_hash_nocase of the name, in both kinds of list
    keldon_string* name;
    keldon_string* value;
};

struct keldon_strmap : keldon_object {
    keldon_vector* entries;  // of keldon_strmap_entry
    uint32_t case_sensitive;
};

// Rewrites a new name in place; 0 refuses the pair.
using keldon_name_filter_fn = int (*)(keldon_string* name);

keldon_strmap* keldon_strmap_new(keldon_mempool* pool, uint32_t flags, int case_sensitive) noexcept;
keldon_strmap* keldon_strmap_create(int case_sensitive) noexcept;
// 0 for a null list.
uint32_t keldon_strmap_count(const keldon_strmap* m) noexcept;

// 1/0: EINVAL for a null list, ERANGE for a bad index, the pool's error.
int keldon_strmap_add(keldon_strmap* m, const char* name, const char* value) noexcept;
int keldon_strmap_add_ex(keldon_strmap* m, const char* name, const char* value,
                         keldon_name_filter_fn filter) noexcept;
int keldon_strmap_add_bytes(keldon_strmap* m, const void* name, uint64_t name_count, const void* value,
                            uint64_t value_count) noexcept;
// A bad index gives EINVAL.
int keldon_strmap_insert(keldon_strmap* m, uint32_t index, const char* name, const char* value) noexcept;
int keldon_strmap_set_at(keldon_strmap* m, uint32_t index, const char* name, const char* value) noexcept;
int keldon_strmap_set_value_at(keldon_strmap* m, uint32_t index, const char* value) noexcept;
int keldon_strmap_set_value_bytes_at(keldon_strmap* m, uint32_t index, const void* bytes,
                                     uint64_t count) noexcept;
int keldon_strmap_remove(keldon_strmap* m, uint32_t index, uint32_t n) noexcept;
int keldon_strmap_remove_at(keldon_strmap* m, uint32_t index) noexcept;
// Removes every entry whose name the pattern matches under keldon_string_compare (the
// pattern as first operand; with KELDON_CMP_PREFIX also the names under it as a path);
// 1 when at least one went, else 0 with ENOENT.
int keldon_strmap_remove_matching(keldon_strmap* m, const char* pattern, uint32_t flags) noexcept;

// Retained strings (release them); null with EINVAL or ERANGE.
keldon_string* keldon_strmap_name_at(const keldon_strmap* m, uint32_t index) noexcept;
keldon_string* keldon_strmap_value_at(const keldon_strmap* m, uint32_t index) noexcept;
// Borrowed.
keldon_string* keldon_strmap_value_at_raw(const keldon_strmap* m, uint32_t index) noexcept;

// Next index with the name from start (inclusive), forward (1) or backward (0); -1 with
// ENOENT when none, EINVAL for null arguments.
int32_t keldon_strmap_find(const keldon_strmap* m, const char* name, int32_t start, int forward) noexcept;
// The entry's name must be exactly these bytes.
int32_t keldon_strmap_find_bytes(const keldon_strmap* m, const void* name, uint64_t count, int32_t start,
                                 int forward) noexcept;
// The first entry's value, retained / borrowed; null with ENOENT when absent.
keldon_string* keldon_strmap_get(const keldon_strmap* m, const char* name) noexcept;
keldon_string* keldon_strmap_get_raw(const keldon_strmap* m, const char* name) noexcept;

// Sets the first entry with the name, or appends the pair.
int keldon_strmap_set(keldon_strmap* m, const char* name, const char* value) noexcept;
int keldon_strmap_set_bytes(keldon_strmap* m, const void* name, uint64_t name_count, const void* value,
                            uint64_t value_count) noexcept;
// Appends only when the name is absent (1 either way).
int keldon_strmap_add_absent(keldon_strmap* m, const char* name, const char* value) noexcept;
// Appends separator and value to the first entry's value, or adds the pair.
int keldon_strmap_append_value(keldon_strmap* m, const char* name, const char* value,
                               const char* separator) noexcept;
// Whole-list operations over the other's entries in order; a null other gives 1.
int keldon_strmap_add_all(keldon_strmap* m, const keldon_strmap* other) noexcept;
int keldon_strmap_set_all(keldon_strmap* m, const keldon_strmap* other) noexcept;
int keldon_strmap_add_all_absent(keldon_strmap* m, const keldon_strmap* other) noexcept;
