/*
 * Implements two growable sequences over pool memory, one of pointers and one of elements stored
 * by value. Operations that add items first reserve room, which may move the block, then shift the
 * tail and fill the gap; removals free the items first and then close the gap. The constructors
 * register a destroy and a visit routine with the object system, and these apply the container's
 * own free and visit callbacks to what it holds. Nothing here takes a lock. Failures are reported
 * through the shared fail helpers, with arguments checked before anything is changed.
 */
#include "runtime/array.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"

using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::fail_null;
using keldon::detail::grow_capacity;

namespace {

// Makes room for n items; the contents and count stay as they are on failure.
int array_reserve(keldon_array* a, uint64_t n) noexcept {
    if (n <= a->capacity) {
        return 1;
    }
    // For the first item this gives 16 slots, as 1 + 16 is rounded down to a multiple of 16. The
    // 17th item gives 32, and the 33rd gives 64 because doubling 32 beats the rounded 48.
    uint32_t cap = grow_capacity(a->capacity, n);
    // A need above UINT32_MAX comes back as capacity 0 and ends here, before any memory is asked
    // for.
    if (cap == 0 || cap < n) {
        return fail(ENOMEM);
    }
    void* block = keldon_mempool_realloc(a->pool, a->items, size_t{a->capacity} * sizeof(void*),
                                         size_t{cap} * sizeof(void*));
    if (block == nullptr) {
        return 0;
    }
    a->items = static_cast<void**>(block);
    a->capacity = cap;
    return 1;
}

// Follows the growth rule of array_reserve, with byte sizes scaled by element_size. Element
// addresses taken before a successful call may be stale after it, as the block can move.
int vector_reserve(keldon_vector* v, uint64_t n) noexcept {
    if (n <= v->capacity) {
        return 1;
    }
    uint32_t cap = grow_capacity(v->capacity, n);
    if (cap == 0 || cap < n) {
        return fail(ENOMEM);
    }
    void* block = keldon_mempool_realloc(v->pool, v->elements, size_t{v->capacity} * v->element_size,
                                         size_t{cap} * v->element_size);
    if (block == nullptr) {
        return 0;
    }
    v->elements = static_cast<char*>(block);
    v->capacity = cap;
    return 1;
}

// Null items are skipped, so the free routine is not handed the empty slots that
// keldon_array_insert_empty leaves. Without a routine the items are borrowed and stay untouched.
void free_item(keldon_array* a, void* item) noexcept {
    if (item != nullptr && a->free != nullptr) {
        a->free(item);
    }
}

// The index is widened before the multiplication so that the byte offset is not computed in 32
// bits: with 12-byte elements, index 3 is byte 36. An index equal to the count gives the end
// position, which the shifting code uses.
char* element(const keldon_vector* v, uint32_t i) noexcept {
    return v->elements + size_t{i} * v->element_size;
}

// Frees from the last item to the first. Each slot is cleared before its item goes, so a free
// routine that looks back at the array finds null there and not an item being freed.
void array_destroy(keldon_object* obj) {
    auto* a = static_cast<keldon_array*>(obj);
    if (a->free != nullptr) {
        for (uint32_t i = a->count; i-- > 0;) {
            void* item = a->items[i];
            a->items[i] = nullptr;
            free_item(a, item);
        }
    }
    keldon_mempool_free(a->pool, a->items);
    a->items = nullptr;
    a->count = a->capacity = 0;
}

// Reports only items the array owns; without a free routine they are borrowed and the walk
// succeeds at once. A visit that returns 0 stops the walk, and that 0 goes back to the caller.
int array_visit(void* obj, keldon_visitor* visitor) {
    auto* a = static_cast<keldon_array*>(obj);
    if (a->free == nullptr || a->visit == nullptr) {
        return 1;
    }
    for (uint32_t i = a->count; i-- > 0;) {
        if (a->items[i] != nullptr && !a->visit(a->items[i], visitor)) {
            return 0;
        }
    }
    return 1;
}

// The elements lie inside the block, so the free routine may release what an element refers to but
// not the element's own memory, which goes with the block afterwards.
void vector_destroy(keldon_object* obj) {
    auto* v = static_cast<keldon_vector*>(obj);
    if (v->free != nullptr) {
        for (uint32_t i = v->count; i-- > 0;) {
            v->free(element(v, i));
        }
    }
    keldon_mempool_free(v->pool, v->elements);
    v->elements = nullptr;
    v->count = v->capacity = 0;
}

int vector_visit(void* obj, keldon_visitor* visitor) {
    auto* v = static_cast<keldon_vector*>(obj);
    if (v->visit == nullptr) {
        return 1;
    }
    for (uint32_t i = v->count; i-- > 0;) {
        if (!v->visit(element(v, i), visitor)) {
            return 0;
        }
    }
    return 1;
}

// An empty slot matches nothing, so a compare routine can rely on a non-null item.
bool item_matches(void* item, keldon_compare_fn compare, const void* key, uintptr_t argument) noexcept {
    if (item == nullptr) {
        return false;
    }
    return compare ? compare(item, key, argument) == 0 : item == key;
}

}  // namespace

keldon_array* keldon_array_new(keldon_mempool* pool, uint32_t flags, keldon_free_fn free,
                               keldon_visit_fn visit) noexcept {
    auto* a = keldon::detail::new_object<keldon_array>(pool, flags);
    if (a == nullptr) {
        return nullptr;
    }
    // The fields are set before the destructor is registered, so that array_destroy finds a valid
    // empty array whenever it runs.
    a->items = nullptr;
    a->count = a->capacity = 0;
    a->free = free;
    a->visit = (visit == nullptr && free == keldon_object_release) ? keldon_object_visit_item : visit;
    if (!keldon_object_set_destructor(a, array_destroy, array_visit)) {
        // Declared ahead of the release so that its scope spans the whole cleanup.
        keldon::detail::error_keeper keep;
        keldon_object_release(a);
        return nullptr;
    }
    return a;
}

keldon_array* keldon_array_create(keldon_free_fn free, keldon_visit_fn visit) noexcept {
    return keldon_array_new(keldon_thread_pool(), 0, free, visit);
}

uint32_t keldon_array_count(const keldon_array* a) noexcept {
    return a ? a->count : 0;
}

void* keldon_array_get(const keldon_array* a, uint32_t index) noexcept {
    if (a == nullptr) {
        return fail_null<void>(EINVAL);
    }
    if (index >= a->count) {
        return fail_null<void>(ERANGE);
    }
    return a->items[index];
}

int keldon_array_set(keldon_array* a, uint32_t index, void* item) noexcept {
    if (a == nullptr) {
        return fail(EINVAL);
    }
    if (index >= a->count) {
        return fail(ERANGE);
    }
    // The new item is stored before the old one is freed, so a free routine that reads the array
    // sees the new state. Storing the same pointer again must not free it, as the slot still holds
    // it.
    void* old = a->items[index];
    a->items[index] = item;
    if (old != item) {
        free_item(a, old);
    }
    return 1;
}

int keldon_array_append(keldon_array* a, void* item) noexcept {
    if (a == nullptr) {
        return fail(EINVAL);
    }
    // The sum is made in 64 bits; in 32 bits a count of UINT32_MAX plus one would wrap to 0 and
    // seem to fit.
    if (!array_reserve(a, uint64_t{a->count} + 1)) {
        return 0;
    }
    a->items[a->count++] = item;
    return 1;
}

int keldon_array_insert_empty(keldon_array* a, uint32_t index, uint32_t n) noexcept {
    if (a == nullptr) {
        return fail(EINVAL);
    }
    if (index > a->count) {
        return fail(ERANGE);
    }
    if (!array_reserve(a, uint64_t{a->count} + n)) {
        return 0;
    }
    // With 5 items, index 2 and n 2, items 2 to 4 move to 4 to 6, slots 2 and 3 become null and
    // the count becomes 7. Source and target overlap at 4, hence memmove. An index equal to the
    // count moves nothing and adds at the end.
    std::memmove(a->items + index + n, a->items + index, size_t{a->count - index} * sizeof(void*));
    for (uint32_t i = 0; i < n; i++) {
        a->items[index + i] = nullptr;
    }
    a->count += n;
    return 1;
}

int keldon_array_insert(keldon_array* a, uint32_t index, void* item) noexcept {
    // This call also refuses a null array or a bad index, so the slot written below exists.
    if (!keldon_array_insert_empty(a, index, 1)) {
        return 0;
    }
    a->items[index] = item;
    return 1;
}

int keldon_array_remove_range(keldon_array* a, uint32_t index, uint32_t n) noexcept {
    if (a == nullptr) {
        return fail(EINVAL);
    }
    if (uint64_t{index} + n > a->count) {
        return fail(ERANGE);
    }
    if (n == 0) {
        return 1;
    }
    // Take the items out before freeing them, so a free routine that looks at the
    // array never sees a half-removed item.
    for (uint32_t i = 0; i < n; i++) {
        void* item = a->items[index + i];
        a->items[index + i] = nullptr;
        free_item(a, item);
    }
    // The count still has its old value while the free routines run; it drops only after the tail
    // has closed the gap.
    std::memmove(a->items + index, a->items + index + n, size_t{a->count - index - n} * sizeof(void*));
    a->count -= n;
    return 1;
}

int keldon_array_remove(keldon_array* a, uint32_t index) noexcept {
    return keldon_array_remove_range(a, index, 1);
}

int32_t keldon_array_find(const keldon_array* a, keldon_compare_fn compare, const void* key,
                          uintptr_t argument) noexcept {
    if (a == nullptr || key == nullptr) {
        return fail_index(EINVAL, -2);
    }
    return keldon_array_find_in_range(a, 0, a->count, compare, key, argument);
}

int32_t keldon_array_find_in_range(const keldon_array* a, uint32_t index, uint32_t n,
                                   keldon_compare_fn compare, const void* key, uintptr_t argument) noexcept {
    if (a == nullptr || key == nullptr) {
        return fail_index(EINVAL, -2);
    }
    // Tested before the range, so an empty range answers -1 even when index lies past the end.
    if (n == 0) {
        return -1;
    }
    if (uint64_t{index} + n > a->count) {
        return fail_index(ERANGE, -2);
    }
    for (uint32_t i = index; i < index + n; i++) {
        if (item_matches(a->items[i], compare, key, argument)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// ---- vectors ---------------------------------------------------------------------------

keldon_vector* keldon_vector_new(keldon_mempool* pool, uint32_t flags, uint32_t element_size,
                                 keldon_free_fn free, keldon_visit_fn visit) noexcept {
    if (element_size == 0) {
        return fail_null<keldon_vector>(EINVAL);
    }
    auto* v = keldon::detail::new_object<keldon_vector>(pool, flags);
    if (v == nullptr) {
        return nullptr;
    }
    v->elements = nullptr;
    v->count = v->capacity = 0;
    v->element_size = element_size;
    v->free = free;
    v->visit = visit;
    if (!keldon_object_set_destructor(v, vector_destroy, vector_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(v);
        return nullptr;
    }
    return v;
}

keldon_vector* keldon_vector_create(uint32_t element_size, keldon_free_fn free,
                                    keldon_visit_fn visit) noexcept {
    return keldon_vector_new(keldon_thread_pool(), 0, element_size, free, visit);
}

uint32_t keldon_vector_count(const keldon_vector* v) noexcept {
    return v ? v->count : 0;
}

void* keldon_vector_get(const keldon_vector* v, uint32_t index) noexcept {
    if (v == nullptr) {
        return fail_null<void>(EINVAL);
    }
    if (index >= v->count) {
        return fail_null<void>(ERANGE);
    }
    return element(v, index);
}

int keldon_vector_set(keldon_vector* v, uint32_t index, const void* elem) noexcept {
    if (v == nullptr || elem == nullptr) {
        return fail(EINVAL);
    }
    if (index >= v->count) {
        return fail(ERANGE);
    }
    char* slot = element(v, index);
    // Storing the bytes the slot already holds must not free what they point to.
    if (slot == elem || std::memcmp(slot, elem, v->element_size) == 0) {
        return 1;
    }
    if (v->free != nullptr) {
        v->free(slot);
    }
    // elem may partly overlap the slot, which memcpy does not allow.
    std::memmove(slot, elem, v->element_size);
    return 1;
}

int keldon_vector_insert_space(keldon_vector* v, uint32_t index, uint32_t n) noexcept {
    if (v == nullptr) {
        return fail(EINVAL);
    }
    if (index > v->count) {
        return fail(ERANGE);
    }
    if (!vector_reserve(v, uint64_t{v->count} + n)) {
        return 0;
    }
    // Addresses are worked out only after the reserve, since it may have moved the block.
    std::memmove(element(v, index + n), element(v, index), size_t{v->count - index} * v->element_size);
    // The new elements are zero bytes and count at once, so the free and visit routines must cope
    // with an all-zero element until the caller fills it.
    std::memset(element(v, index), 0, size_t{n} * v->element_size);
    v->count += n;
    return 1;
}

int keldon_vector_append(keldon_vector* v, const void* elem) noexcept {
    // A null vector passes index 0 and is then refused with EINVAL by the insert.
    return keldon_vector_insert(v, v ? v->count : 0, elem);
}

int keldon_vector_insert(keldon_vector* v, uint32_t index, const void* elem) noexcept {
    if (v == nullptr || elem == nullptr) {
        return fail(EINVAL);
    }
    // The element may live inside the block that is about to move.
    char* base = v->elements;
    bool inside = base != nullptr && static_cast<const char*>(elem) >= base &&
                  static_cast<const char*>(elem) < base + size_t{v->count} * v->element_size;
    // The offset is kept because elem itself may point into a released block once the vector has
    // grown.
    size_t offset = inside ? static_cast<size_t>(static_cast<const char*>(elem) - base) : 0;
    if (!keldon_vector_insert_space(v, index, 1)) {
        return 0;
    }
    const char* src = static_cast<const char*>(elem);
    if (inside) {
        src = v->elements + offset;
        // Elements from index onwards have moved up one place. With 8-byte elements, inserting a
        // copy of element 3 at index 1 gives offset 24, not below 8, so the source is now at 32; a
        // copy of element 0 is still at 0.
        if (offset >= size_t{index} * v->element_size) {
            src += v->element_size;
        }
    }
    std::memcpy(element(v, index), src, v->element_size);
    return 1;
}

int keldon_vector_remove_range(keldon_vector* v, uint32_t index, uint32_t n) noexcept {
    if (v == nullptr) {
        return fail(EINVAL);
    }
    if (uint64_t{index} + n > v->count) {
        return fail(ERANGE);
    }
    if (n == 0) {
        return 1;
    }
    // The routine gets each element while it is still in place; only then does the tail move over
    // the freed bytes.
    if (v->free != nullptr) {
        for (uint32_t i = 0; i < n; i++) {
            v->free(element(v, index + i));
        }
    }
    std::memmove(element(v, index), element(v, index + n), size_t{v->count - index - n} * v->element_size);
    v->count -= n;
    return 1;
}

int keldon_vector_remove(keldon_vector* v, uint32_t index) noexcept {
    return keldon_vector_remove_range(v, index, 1);
}

int keldon_vector_sort_range(keldon_vector* v, uint32_t index, uint32_t n, keldon_sort_fn compare) noexcept {
    if (v == nullptr || compare == nullptr) {
        return fail(EINVAL);
    }
    if (uint64_t{index} + n > v->count) {
        return fail(ERANGE);
    }
    // Skipping ranges of 0 or 1 also keeps the null block of an empty vector away from qsort.
    // qsort is not stable, so elements that compare equal may change their order.
    if (n > 1) {
        std::qsort(element(v, index), n, v->element_size, compare);
    }
    return 1;
}

int keldon_vector_sort(keldon_vector* v, keldon_sort_fn compare) noexcept {
    return keldon_vector_sort_range(v, 0, v ? v->count : 0, compare);
}
