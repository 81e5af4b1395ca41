// Growable sequences: keldon_array of pointers and keldon_vector of fixed-size elements.
// Both live in a memory pool, grow geometrically and never shrink. Getters return
// borrowed pointers; a container with a free routine owns what it holds.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_array : keldon_object {
    void** items;
    uint32_t count;
    uint32_t capacity;
    keldon_free_fn free;
    keldon_visit_fn visit;
};

struct keldon_vector : keldon_object {
    char* elements;
    uint32_t count;
    uint32_t capacity;
    uint32_t element_size;
    keldon_free_fn free;    // called with an element's address
    keldon_visit_fn visit;  // called with an element's address
};

// Compares an item with a key; 0 is a match.
using keldon_compare_fn = int (*)(void* item, const void* key, uintptr_t argument);
// Sort comparison of two element addresses.
using keldon_sort_fn = int (*)(const void* a, const void* b);

// With keldon_object_release as free routine and no visit routine, the visit routine
// becomes keldon_object_visit_item. Null on failure.
keldon_array* keldon_array_new(keldon_mempool* pool, uint32_t flags, keldon_free_fn free,
                               keldon_visit_fn visit) noexcept;
keldon_array* keldon_array_create(keldon_free_fn free, keldon_visit_fn visit) noexcept;
// 0 for a null array.
uint32_t keldon_array_count(const keldon_array* a) noexcept;
// Borrowed item; null with EINVAL (null array) or ERANGE (index not below the count).
void* keldon_array_get(const keldon_array* a, uint32_t index) noexcept;
// The remaining operations return 1/0: EINVAL for a null array, ERANGE for a bad index,
// the pool's error when growth fails (the array is then unchanged).
int keldon_array_set(keldon_array* a, uint32_t index, void* item) noexcept;
int keldon_array_append(keldon_array* a, void* item) noexcept;
int keldon_array_insert(keldon_array* a, uint32_t index, void* item) noexcept;
int keldon_array_insert_empty(keldon_array* a, uint32_t index, uint32_t n) noexcept;
int keldon_array_remove(keldon_array* a, uint32_t index) noexcept;
int keldon_array_remove_range(keldon_array* a, uint32_t index, uint32_t n) noexcept;
// Lowest index of a non-null item matching the key (compare 0, or pointer equality
// without a routine); -1 when none; -2 with EINVAL (null array or key) or ERANGE.
int32_t keldon_array_find(const keldon_array* a, keldon_compare_fn compare, const void* key,
                          uintptr_t argument) noexcept;
int32_t keldon_array_find_in_range(const keldon_array* a, uint32_t index, uint32_t n,
                                   keldon_compare_fn compare, const void* key, uintptr_t argument) noexcept;

keldon_vector* keldon_vector_new(keldon_mempool* pool, uint32_t flags, uint32_t element_size,
                                 keldon_free_fn free, keldon_visit_fn visit) noexcept;
keldon_vector* keldon_vector_create(uint32_t element_size, keldon_free_fn free,
                                    keldon_visit_fn visit) noexcept;
uint32_t keldon_vector_count(const keldon_vector* v) noexcept;
// Address of the element inside the block, valid until the vector next grows or shifts.
void* keldon_vector_get(const keldon_vector* v, uint32_t index) noexcept;
int keldon_vector_set(keldon_vector* v, uint32_t index, const void* element) noexcept;
int keldon_vector_append(keldon_vector* v, const void* element) noexcept;
int keldon_vector_insert(keldon_vector* v, uint32_t index, const void* element) noexcept;
int keldon_vector_insert_space(keldon_vector* v, uint32_t index, uint32_t n) noexcept;
int keldon_vector_remove(keldon_vector* v, uint32_t index) noexcept;
int keldon_vector_remove_range(keldon_vector* v, uint32_t index, uint32_t n) noexcept;
int keldon_vector_sort(keldon_vector* v, keldon_sort_fn compare) noexcept;
int keldon_vector_sort_range(keldon_vector* v, uint32_t index, uint32_t n, keldon_sort_fn compare) noexcept;

namespace keldon::detail {
// Capacity for n slots: the smallest multiple of 16 above n, at least double the old
// capacity so that growth stays linear. 0 when it would not fit in 32 bits.
inline uint32_t grow_capacity(uint32_t capacity, uint64_t n) noexcept {
    uint64_t c = (n + 16) & ~uint64_t{15};
    if (c < uint64_t{capacity} * 2) {
        c = uint64_t{capacity} * 2;
    }
    return c > UINT32_MAX ? (n <= UINT32_MAX ? UINT32_MAX : 0) : static_cast<uint32_t>(c);
}
}  // namespace keldon::detail
