/*
 * Checks the pointer array and the vector of fixed-size elements: growth, insertion, removal,
 * search, sorting and refused arguments. Array items are mainly small integers cast to pointers,
 * so a free routine can log which items were discarded and in what order. Each fixture fills a
 * container from the pool of PoolTest, and the tests compare the log after each step and again
 * after the release. Where an old error could mislead, the thread's last error is set to 0 before
 * the call under test.
 */
#include "runtime/array.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/context.h"
#include "runtime/mempool.h"

namespace {

std::vector<uintptr_t> g_freed;

// Logs the item's number and frees nothing, as the items are not real memory. The log is global
// because the routine is given only the item.
int record_free(void* item) {
    g_freed.push_back(reinterpret_cast<uintptr_t>(item));
    return 1;
}

void* item(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

class ArrayTest : public keldon::test::PoolTest {
protected:
    // The log outlives a test, so it is emptied here, or entries from the test before would show
    // up in the comparisons.
    void SetUp() override {
        PoolTest::SetUp();
        g_freed.clear();
    }
    // Numbers start at 1 because item(0) would be a null pointer. Index i therefore holds item i +
    // 1: filled(3) has item 3 at index 2.
    keldon_array* filled(uint32_t n, keldon_free_fn free = record_free) {
        keldon_array* a = keldon_array_new(pool_, 0, free, nullptr);
        for (uint32_t i = 1; i <= n; i++) {
            EXPECT_TRUE(keldon_array_append(a, item(i)));
        }
        return a;
    }
};

// The first append takes the capacity from 0 to 16, and the 17th item takes it to 32.
TEST_F(ArrayTest, GrowthInStepsOfSixteenAtLeast) {
    keldon_array* a = keldon_array_new(pool_, 0, nullptr, nullptr);
    EXPECT_EQ(a->capacity, 0u);
    keldon_array_append(a, item(1));
    EXPECT_EQ(a->capacity, 16u);
    for (int i = 2; i <= 16; i++) {
        keldon_array_append(a, item(i));
    }
    EXPECT_EQ(a->capacity, 16u);
    keldon_array_append(a, item(17));
    EXPECT_EQ(a->capacity, 32u);

    keldon_array* b = filled(3, nullptr);
    // Opening 20 slots in an array of 3 needs 23, more than one step of 16, so the capacity
    // becomes 32. The gap is null and item 2 moves from index 1 to 21.
    ASSERT_TRUE(keldon_array_insert_empty(b, 1, 20));
    EXPECT_EQ(b->count, 23u);
    EXPECT_EQ(b->capacity, 32u);
    EXPECT_EQ(keldon_array_get(b, 0), item(1));
    EXPECT_EQ(keldon_array_get(b, 1), nullptr);
    EXPECT_EQ(keldon_array_get(b, 21), item(2));
    EXPECT_EQ(keldon_array_get(b, 22), item(3));
    keldon_object_release(a);
    keldon_object_release(b);
}

// Appending one by one in a pool must cost memory linear in the count.
TEST_F(ArrayTest, GrowthIsGeometric) {
    keldon_array* a = keldon_array_new(pool_, 0, nullptr, nullptr);
    uint32_t grows = 0, cap = 0;
    for (uint32_t i = 0; i < 100000; i++) {
        keldon_array_append(a, item(i + 1));
        if (a->capacity != cap) {
            grows++;
            cap = a->capacity;
        }
    }
    // Doubling from 16 reaches 131072 after 14 grows, well under the limit, while fixed steps of
    // 16 would need 6250.
    EXPECT_LT(grows, 20u);
    keldon_object_release(a);
}

// An insert may use index = count, but one past that is refused. Reads, sets and removals must
// stay below count, so index 5 fails once the array holds five items.
TEST_F(ArrayTest, InsertAndIndexErrors) {
    keldon_array* a = filled(3);
    ASSERT_TRUE(keldon_array_insert(a, 3, item(9)));
    EXPECT_EQ(keldon_array_get(a, 3), item(9)) << "index = count appends";
    keldon_error_set(0);
    EXPECT_FALSE(keldon_array_insert(a, 5, item(9)));
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(a->count, 4u);
    ASSERT_TRUE(keldon_array_insert(a, 0, item(7)));
    EXPECT_EQ(keldon_array_get(a, 0), item(7));
    EXPECT_EQ(keldon_array_get(a, 1), item(1));
    EXPECT_EQ(keldon_array_get(a, 5), nullptr);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_FALSE(keldon_array_set(a, 5, item(1)));
    EXPECT_FALSE(keldon_array_remove(a, 5));
    // The refused set and remove must leave the items alone, so nothing has reached the free
    // routine.
    EXPECT_TRUE(g_freed.empty());

    EXPECT_EQ(keldon_array_get(nullptr, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_FALSE(keldon_array_append(nullptr, item(1)));
    EXPECT_EQ(keldon_array_count(nullptr), 0u);
    keldon_object_release(a);
}

TEST_F(ArrayTest, RemoveRangeFreesInIndexOrder) {
    keldon_array* a = filled(3);
    keldon_error_set(0);
    // Two items from index 2 would end at 4 in an array of 3. The whole call is refused rather
    // than cut to the one item that exists.
    EXPECT_FALSE(keldon_array_remove_range(a, 2, 2));
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_TRUE(g_freed.empty()) << "a refused range frees nothing";
    EXPECT_TRUE(keldon_array_remove_range(a, 1, 0));
    ASSERT_TRUE(keldon_array_remove_range(a, 1, 2));
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{2, 3}));
    EXPECT_EQ(a->count, 1u);
    keldon_object_release(a);
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{2, 3, 1}));
}

// Freeing an item that is stored again would leave the array holding a dead pointer, so set
// compares the old and new pointers first.
TEST_F(ArrayTest, SetFreesTheOldItemButNotTheSameOne) {
    keldon_array* a = filled(2);
    ASSERT_TRUE(keldon_array_set(a, 0, item(1)));
    EXPECT_TRUE(g_freed.empty()) << "storing the item it holds frees nothing";
    ASSERT_TRUE(keldon_array_set(a, 0, item(5)));
    EXPECT_EQ(g_freed, std::vector<uintptr_t>{1});
    ASSERT_TRUE(keldon_array_set(a, 1, nullptr));
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{1, 2}));
    g_freed.clear();
    keldon_object_release(a);
    EXPECT_EQ(g_freed, std::vector<uintptr_t>{5}) << "null items are not freed; last first";
}

// The reverse of remove_range, which frees from the lowest index up.
TEST_F(ArrayTest, DestructorFreesLastFirst) {
    keldon_array* a = filled(4);
    keldon_object_release(a);
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{4, 3, 2, 1}));
}

// Matches when item mod arg equals the key, and returns 0 for a match as comparison routines do.
// The argument must not be 0, as it is the divisor.
int compare_mod(void* it, const void* key, uintptr_t arg) {
    return (reinterpret_cast<uintptr_t>(it) % arg) == reinterpret_cast<uintptr_t>(key) ? 0 : 1;
}

TEST_F(ArrayTest, Find) {
    keldon_array* a = filled(6, nullptr);
    keldon_array_set(a, 0, nullptr);
    EXPECT_EQ(keldon_array_find(a, nullptr, item(4), 0), 3);
    EXPECT_EQ(keldon_array_find(a, nullptr, item(40), 0), -1);
    // Item 1 would have matched at index 0 but was replaced with null above. The next item with
    // remainder 1 is 4, at index 3.
    EXPECT_EQ(keldon_array_find(a, compare_mod, item(1), 3), 3) << "lowest match; null items skipped";
    // The range covers items 5 and 6, and 5 is odd. The result is the index in the whole array, 4,
    // and not the position in the range.
    EXPECT_EQ(keldon_array_find_in_range(a, 4, 2, compare_mod, item(1), 2), 4);
    EXPECT_EQ(keldon_array_find_in_range(a, 4, 0, nullptr, item(5), 0), -1);
    keldon_error_set(0);
    // Three items from index 4 would pass the end of six. The result -2 marks a refused call, with
    // the reason in the last error, while -1 means a valid search without a match.
    EXPECT_EQ(keldon_array_find_in_range(a, 4, 3, nullptr, item(5), 0), -2);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(keldon_array_find(a, nullptr, nullptr, 0), -2);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_array_find(nullptr, nullptr, item(1), 0), -2);

    keldon_array* empty = keldon_array_new(pool_, 0, nullptr, nullptr);
    EXPECT_EQ(keldon_array_find(empty, nullptr, item(1), 0), -1);
    keldon_object_release(a);
    keldon_object_release(empty);
}

// Choosing keldon_object_release as the free routine also sets the visit routine. The extra retain
// brings inner to 2 references, so the array's release leaves 1 and inner can still be examined.
TEST_F(ArrayTest, ObjectArraysReleaseAndVisit) {
    keldon_array* a = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
    EXPECT_EQ(a->visit, keldon_object_visit_item);
    keldon_array* inner = keldon_array_new(pool_, 0, nullptr, nullptr);
    keldon_array_append(a, inner);
    keldon_object_retain(inner);
    keldon_object_release(a);
    EXPECT_EQ(inner->refcount, 1);
    keldon_object_release(inner);
}

// The 4-byte id and 20 bytes of pad fill the 24 bytes without gaps, so comparing elements byte by
// byte never meets undefined padding.
struct rec {
    uint32_t id;
    char pad[20];
};
static_assert(sizeof(rec) == 24);

std::vector<uint32_t> g_freed_ids;
// Gets a pointer to the element itself and reads its id, so it must be called before those bytes
// are overwritten or moved.
int free_rec(void* e) {
    g_freed_ids.push_back(static_cast<rec*>(e)->id);
    return 1;
}

class VectorTest : public ArrayTest {
protected:
    // Elements get the ids 1 to n. Append copies the bytes, which is why a record local to the
    // loop will do.
    keldon_vector* make(uint32_t n) {
        g_freed_ids.clear();
        keldon_vector* v = keldon_vector_new(pool_, 0, sizeof(rec), free_rec, nullptr);
        for (uint32_t i = 1; i <= n; i++) {
            rec r{i, {}};
            EXPECT_TRUE(keldon_vector_append(v, &r));
        }
        return v;
    }
    // Dereferences the result unchecked, so the index must be below the count.
    static uint32_t id(keldon_vector* v, uint32_t i) {
        return static_cast<rec*>(keldon_vector_get(v, i))->id;
    }
};

TEST_F(VectorTest, FreeRoutineSeesEachDiscardedElement) {
    keldon_vector* v = make(4);
    rec r{9, {}};
    ASSERT_TRUE(keldon_vector_set(v, 1, &r));
    EXPECT_EQ(g_freed_ids, std::vector<uint32_t>{2}) << "the old element is freed before the copy";
    EXPECT_EQ(id(v, 1), 9u);
    // Tried twice, with the element's own address and then with a copy elsewhere, since equal
    // bytes count as the same element wherever they lie.
    ASSERT_TRUE(keldon_vector_set(v, 1, keldon_vector_get(v, 1)));
    rec same = *static_cast<rec*>(keldon_vector_get(v, 1));
    ASSERT_TRUE(keldon_vector_set(v, 1, &same));
    EXPECT_EQ(g_freed_ids, std::vector<uint32_t>{2}) << "storing the same bytes frees nothing";
    ASSERT_TRUE(keldon_vector_remove_range(v, 1, 2));
    // The vector held 1, 9, 3, 4, so the range at index 1 discards 9 and then 3. The release adds
    // 4 and 1, last first.
    EXPECT_EQ(g_freed_ids, (std::vector<uint32_t>{2, 9, 3}));
    EXPECT_EQ(v->count, 2u);
    EXPECT_EQ(id(v, 1), 4u);
    keldon_object_release(v);
    EXPECT_EQ(g_freed_ids, (std::vector<uint32_t>{2, 9, 3, 4, 1}));
}

// Two zeroed elements go in front, and ids 1 to 3 move to indexes 2 to 4. With five elements, an
// empty range at index 5 is accepted, but two elements from index 4 are not.
TEST_F(VectorTest, InsertSpaceShiftsAndZeroFills) {
    keldon_vector* v = make(3);
    ASSERT_TRUE(keldon_vector_insert_space(v, 0, 2));
    EXPECT_EQ(v->count, 5u);
    const rec* r = static_cast<rec*>(keldon_vector_get(v, 0));
    static const char zero[sizeof(rec)] = {};
    EXPECT_EQ(std::memcmp(r, zero, sizeof(rec)), 0);
    EXPECT_EQ(std::memcmp(r + 1, zero, sizeof(rec)), 0);
    EXPECT_EQ(id(v, 2), 1u);
    EXPECT_EQ(id(v, 4), 3u);
    keldon_error_set(0);
    EXPECT_FALSE(keldon_vector_insert_space(v, 6, 1));
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_FALSE(keldon_vector_remove_range(v, 4, 2));
    EXPECT_TRUE(keldon_vector_remove_range(v, 5, 0));
    EXPECT_EQ(v->count, 5u);
    keldon_object_release(v);
}

TEST_F(VectorTest, InsertOfAnElementOfTheVectorItself) {
    keldon_vector* v = make(16);  // full: the insert grows and moves the block
    // The source lies inside the block that is about to move and shift, so the insert must keep
    // its bytes from before. Otherwise index 0 would not get id 16.
    ASSERT_TRUE(keldon_vector_insert(v, 0, keldon_vector_get(v, 15)));
    EXPECT_EQ(id(v, 0), 16u);
    EXPECT_EQ(id(v, 1), 1u);
    ASSERT_TRUE(keldon_vector_append(v, keldon_vector_get(v, 0)));
    EXPECT_EQ(id(v, 17), 16u);
    keldon_object_release(v);
}

TEST_F(VectorTest, Sort) {
    keldon_vector* v = make(0);
    int calls = 0;
    // The lambda must capture nothing to convert to a plain function pointer. A static variable
    // can be used without capture, and so leads it to the local count.
    static int* counter;
    counter = &calls;
    auto cmp = [](const void* a, const void* b) -> int {
        ++*counter;
        uint32_t x = static_cast<const rec*>(a)->id, y = static_cast<const rec*>(b)->id;
        // The signs are swapped to sort the larger id first.
        return x < y ? 1 : x > y ? -1 : 0;
    };
    EXPECT_TRUE(keldon_vector_sort(v, cmp));
    EXPECT_EQ(calls, 0) << "an empty vector is not compared";
    for (uint32_t i : {3u, 1u, 4u, 1u, 5u}) {
        rec r{i, {}};
        keldon_vector_append(v, &r);
    }
    // Only the middle three of 3, 1, 4, 1, 5 are sorted, which gives 3, 4, 1, 1, 5. The full sort
    // below then gives 5, 4, 3, 1, 1.
    ASSERT_TRUE(keldon_vector_sort_range(v, 1, 3, cmp));
    EXPECT_EQ(id(v, 0), 3u);
    EXPECT_EQ(id(v, 1), 4u);
    EXPECT_EQ(id(v, 3), 1u);
    ASSERT_TRUE(keldon_vector_sort(v, cmp));
    EXPECT_EQ(id(v, 0), 5u);
    EXPECT_EQ(id(v, 4), 1u);
    EXPECT_FALSE(keldon_vector_sort_range(v, 3, 3, cmp));
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_FALSE(keldon_vector_sort(nullptr, cmp));
    EXPECT_EQ(keldon_error_get(), EINVAL);
    g_freed_ids.clear();
    keldon_object_release(v);
}

// An element size of 0 is refused at creation, so no vector with such elements comes to exist.
TEST_F(VectorTest, NullVectorAndZeroSizedElements) {
    EXPECT_EQ(keldon_vector_count(nullptr), 0u);
    keldon_error_set(0);
    EXPECT_EQ(keldon_vector_get(nullptr, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_vector_new(pool_, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
