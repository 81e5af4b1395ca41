/*
 * Tests the memory pool through its calls and by walking the chunk list that starts at newest. A
 * pool carves blocks one after another out of its newest chunk, adds a chunk when a request does
 * not fit, and gives up its chunks on release, so pool blocks are not freed singly here. The
 * expected numbers rest on a 16-byte chunk header, 16344 data bytes in a default chunk, and block
 * sizes rounded up to a multiple of 8.
 */
#include "runtime/mempool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/context.h"

namespace {

class MempoolTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so each test starts with a thread
    // context in place.
    void SetUp() override { ASSERT_TRUE(keldon_thread_context_ensure()); }
};

int chunk_count(const keldon_mempool* mp) {
    int n = 0;
    for (auto* c = mp->newest; c; c = c->older) {
        n++;
    }
    return n;
}

// c + 1 is the first byte past the header, so the result is the chunk's whole data capacity, used
// or not.
uint64_t data_size(const keldon_mempool_chunk* c) {
    return static_cast<uint64_t>(c->end - reinterpret_cast<const char*>(c + 1));
}

// The 16 header bytes come off the request and the rest rounds down to 8: 100 - 16 = 84 is stored
// as 80. A request of 1 gives 1 + 48 - 16 = 33, stored as 32.
TEST_F(MempoolTest, ChunkSizeRule) {
    struct Case {
        const char* name;
        uint64_t requested;
        uint64_t stored;
    } cases[] = {
        {"zero means the default", 0, 16344},
        {"tiny sizes get 48 more", 1, 32},
        {"24 keeps its value minus the header", 24, 8},
        {"odd sizes round down to 8", 100, 80},
        {"explicit default", 16360, 16344},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_mempool* mp = keldon_mempool_new(nullptr, c.requested, 0);
        ASSERT_NE(mp, nullptr);
        EXPECT_EQ(mp->chunk_size, c.stored);
        EXPECT_EQ(mp->newest, nullptr);
        keldon_object_release(mp);
    }
}

TEST_F(MempoolTest, ChunkAccountingOfSmallBlocks) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    ASSERT_NE(mp, nullptr);
    char* first = static_cast<char*>(keldon_mempool_alloc(mp, 1));
    ASSERT_NE(first, nullptr);
    // With the first block this makes 2042 blocks, or 16336 of 16344 bytes. One more would fit
    // exactly, but a block must be smaller than the space left, so it opens a new chunk.
    for (int i = 1; i < 2042; i++) {
        char* p = static_cast<char*>(keldon_mempool_alloc(mp, 1));
        ASSERT_EQ(p, first + 8 * i) << "1-byte blocks take 8 bytes each";
    }
    EXPECT_EQ(chunk_count(mp), 1);
    EXPECT_EQ(mp->newest->end - mp->newest->next, 8) << "the strict test leaves the last 8 bytes unused";
    keldon_mempool_alloc(mp, 1);
    EXPECT_EQ(chunk_count(mp), 2) << "the 2043rd block starts a second chunk";
    keldon_object_release(mp);
}

// A size that is already a multiple of 8 still moves up to the next one, so 8 takes 16 bytes, just
// as 13 does.
TEST_F(MempoolTest, BlocksRoundStrictlyAboveTheirSize) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    char* a = static_cast<char*>(keldon_mempool_alloc(mp, 8));
    char* b = static_cast<char*>(keldon_mempool_alloc(mp, 13));
    char* c = static_cast<char*>(keldon_mempool_alloc(mp, 1));
    EXPECT_EQ(b - a, 16);
    EXPECT_EQ(c - b, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    keldon_object_release(mp);
}

TEST_F(MempoolTest, LargeBlockGetsItsOwnChunkWhichServesLaterBlocks) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    keldon_mempool_alloc(mp, 10);
    // 20000 rounds to 20008, more than a default chunk holds, so the new chunk gets 2 * 16344 =
    // 32688 data bytes. It becomes the newest, and its remaining 12680 bytes serve the next block
    // although the older chunk still has room.
    char* big = static_cast<char*>(keldon_mempool_alloc(mp, 20000));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(chunk_count(mp), 2);
    EXPECT_EQ(data_size(mp->newest), 32688u);
    char* small = static_cast<char*>(keldon_mempool_alloc(mp, 10));
    EXPECT_EQ(small, big + 20008) << "the big chunk serves the next small block";
    EXPECT_EQ(chunk_count(mp), 2);
    keldon_object_release(mp);
}

TEST_F(MempoolTest, ZeroSizeGivesNullAndKeepsTheLastError) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    keldon_error_set(EEXIST);
    EXPECT_EQ(keldon_mempool_alloc(mp, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), EEXIST);
    keldon_object_release(mp);
}

TEST_F(MempoolTest, OversizedRequestsFailWithEnomem) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    keldon_error_set(0);
    EXPECT_EQ(keldon_mempool_alloc(mp, SIZE_MAX), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOMEM);
    // Cleared again so that the next ENOMEM must come from the second call, where rounding
    // SIZE_MAX - 4 up to a multiple of 8 would wrap to 0.
    keldon_error_set(0);
    EXPECT_EQ(keldon_mempool_alloc(mp, SIZE_MAX - 4), nullptr) << "rounding must not wrap to a small block";
    EXPECT_EQ(keldon_error_get(), ENOMEM);
    EXPECT_EQ(keldon_mempool_new(nullptr, UINT64_MAX, 0), nullptr);
    keldon_object_release(mp);
}

TEST_F(MempoolTest, ReallocCopiesAndKeepsTheOldBlock) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    char* a = static_cast<char*>(keldon_mempool_alloc(mp, 16));
    std::snprintf(a, 16, "hello");
    // This block lies right behind a, so a cannot be extended and realloc has to copy it
    // elsewhere.
    char* other = static_cast<char*>(keldon_mempool_alloc(mp, 8));
    ASSERT_NE(other, nullptr);
    char* b = static_cast<char*>(keldon_mempool_realloc(mp, a, 16, 64));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "a block with a later neighbour moves";
    EXPECT_STREQ(b, "hello");
    EXPECT_STREQ(a, "hello") << "the old block stays in place";

    char* c = static_cast<char*>(keldon_mempool_realloc(mp, b, 64, 4));
    ASSERT_NE(c, nullptr);
    // Four bytes leave no room for a terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(c, 4), "hell");
    keldon_object_release(mp);
}

TEST_F(MempoolTest, NewestBlockGrowsInPlace) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    char* a = static_cast<char*>(keldon_mempool_alloc(mp, 16));
    // Nothing lies behind a, so it can be extended where it is; 1000 bytes then reserve 1008.
    char* b = static_cast<char*>(keldon_mempool_realloc(mp, a, 16, 1000));
    EXPECT_EQ(a, b);
    char* next = static_cast<char*>(keldon_mempool_alloc(mp, 1));
    EXPECT_EQ(next, a + 1008) << "the grown block's bytes are reserved";
    keldon_object_release(mp);
}

// Building a large buffer by doubling must use memory linear in its size, not leave a
// copy per step behind.
TEST_F(MempoolTest, GrowingByDoublingStaysLinear) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    size_t cap = 16;
    char* block = static_cast<char*>(keldon_mempool_alloc(mp, cap));
    while (cap < (1u << 20)) {
        block = static_cast<char*>(keldon_mempool_realloc(mp, block, cap, cap * 2));
        ASSERT_NE(block, nullptr);
        cap *= 2;
        keldon_mempool_alloc(mp, 24);  // a neighbour, so the block cannot always grow in place
    }
    // Sums chunk capacity, so unused tails count too. After 16 doublings cap is 2^20 and the limit
    // is 4 MiB; the block sizes alone, 16 + 32 + ... + 2^20, come to just under 2 MiB.
    uint64_t reserved = 0;
    for (auto* c = mp->newest; c; c = c->older) {
        reserved += data_size(c);
    }
    EXPECT_LT(reserved, 4u * cap);
    keldon_object_release(mp);
}

TEST_F(MempoolTest, ChildPoolTakesChunksFromItsParent) {
    keldon_mempool* parent = keldon_mempool_new(nullptr, 0, 0);
    keldon_mempool* child = keldon_mempool_new(parent, 0, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->pool, parent);
    // Counted after the child exists, so parent chunks used for creating it are left out. The
    // child's chunk needs 16344 + 16 = 16360 bytes, more than a default parent chunk holds, so the
    // parent has to grow.
    int before = chunk_count(parent);
    keldon_mempool_alloc(child, 100);
    EXPECT_EQ(chunk_count(child), 1);
    EXPECT_GE(chunk_count(parent), before + 1) << "the child's chunk came from the parent";
    keldon_mempool_free(child, nullptr);
    keldon_object_release(child);   // leaves its chunks to the parent
    keldon_object_release(parent);  // frees everything (the sanitizer build checks for leaks)
}

// Without a pool no release collects the block, so it must be freed itself, with the same null
// pool and the pointer that realloc returned.
TEST_F(MempoolTest, HeapAllocationWithoutPool) {
    void* p = keldon_mempool_alloc(nullptr, 32);
    ASSERT_NE(p, nullptr);
    p = keldon_mempool_realloc(nullptr, p, 32, 4096);
    ASSERT_NE(p, nullptr);
    keldon_mempool_free(nullptr, p);
}

TEST_F(MempoolTest, SharedPoolServesSeveralThreads) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
    ASSERT_NE(mp, nullptr);
    EXPECT_TRUE(mp->flags & KELDON_OBJ_OWN_MUTEX);
    constexpr int kThreads = 4, kBlocks = 5000;
    std::vector<std::vector<char*>> got(kThreads);
    std::vector<pthread_t> threads(kThreads);
    struct Arg {
        keldon_mempool* mp;
        std::vector<char*>* out;
    };
    // The entries are all added before a thread starts, because push_back may move the array while
    // each thread keeps a pointer into it.
    std::vector<Arg> args;
    for (int t = 0; t < kThreads; t++) {
        args.push_back({mp, &got[t]});
    }
    for (int t = 0; t < kThreads; t++) {
        pthread_create(
            &threads[t], nullptr,
            [](void* p) -> void* {
                auto* a = static_cast<Arg*>(p);
                for (int i = 0; i < kBlocks; i++) {
                    char* b = static_cast<char*>(keldon_mempool_alloc(a->mp, 24));
                    b[0] = 'x';
                    a->out->push_back(b);
                }
                return nullptr;
            },
            &args[t]);
    }
    for (auto& t : threads) {
        pthread_join(t, nullptr);
    }
    std::vector<char*> all;
    for (auto& g : got) {
        all.insert(all.end(), g.begin(), g.end());
    }
    // Sorting puts equal addresses side by side, where adjacent_find can see them among the 20000
    // blocks.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no block handed out twice";
    keldon_object_release(mp);
}

TEST_F(MempoolTest, DumpListsChunksNewestFirst) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    keldon_mempool_alloc(mp, 100);
    keldon_mempool_alloc(mp, 20000);
    testing::internal::CaptureStderr();
    keldon_mempool_dump(mp);
    keldon_mempool_dump(nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    char expect[256];
    // Finding this text at position 0 proves that the newest chunk comes first. In the older chunk
    // the 100-byte block takes 104, which leaves 16344 - 104 = 16240 spare.
    std::snprintf(expect, sizeof expect, "chunk [%p]: spare=[%d] max=[32688]\n\n",
                  static_cast<void*>(mp->newest), 32688 - 20008);
    EXPECT_EQ(out.find(expect), 0u) << out;
    EXPECT_NE(out.find("spare=[16240] max=[16344]"), std::string::npos) << out;
    EXPECT_NE(out.find("NULL pool\n"), std::string::npos);
    keldon_object_release(mp);
}

}  // namespace
