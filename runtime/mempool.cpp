/*
 * Hands out memory by moving a pointer through chunks. When the newest chunk is too full,
 * pool_alloc_locked gets another from the parent pool or the heap and puts it at the head of the
 * list; space left in older chunks is not used again. Alloc and realloc round the sizes and take
 * the pool's mutex, if it has one, before they touch that list. Releasing the pool object runs
 * pool_destroy, which gives heap chunks back.
 */
#include "runtime/mempool.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/context.h"
#include "runtime/debug.h"
#include "runtime/detail/fail.h"

using keldon::detail::fail_null;

namespace {

// Blocks are rounded to the next multiple of 8 strictly above their size.
constexpr size_t rounded(size_t size) noexcept {
    return (size + 8) & ~size_t{7};
}

// Sizes up to this limit can be rounded, filled up to whole chunks and given a header without
// overflowing.
constexpr size_t kMaxBlock = SIZE_MAX / 4;

void pool_destroy(keldon_object* obj) {
    auto* mp = static_cast<keldon_mempool*>(obj);
    if (mp->pool == nullptr) {
        for (keldon_mempool_chunk* c = mp->newest; c != nullptr;) {
            keldon_mempool_chunk* older = c->older;
            std::free(c);
            c = older;
        }
    }
    // With a parent, the chunks stay behind and go with the parent.
    mp->newest = nullptr;
}

// Runs with the pool locked when it has its own mutex.
void* pool_alloc_locked(keldon_mempool* mp, size_t a) noexcept {
    keldon_mempool_chunk* c = mp->newest;
    // The comparison is strict and both sides are multiples of 8, so at least 8 bytes stay free
    // behind the block.
    if (c != nullptr && static_cast<size_t>(c->end - c->next) > a) {
        void* block = c->next;
        c->next += a;
        return block;
    }
    assert(mp->chunk_size);
    // Rounds up to whole chunk sizes, strictly above a: with 16344 per chunk, a request of 20000
    // gives 2 * 16344 = 32688.
    uint64_t data = mp->chunk_size * (a / mp->chunk_size + 1);
    auto* chunk = static_cast<keldon_mempool_chunk*>(
        keldon_mempool_alloc(mp->pool, sizeof(keldon_mempool_chunk) + data));
    if (chunk == nullptr) {
        return nullptr;
    }
    char* start = reinterpret_cast<char*>(chunk + 1);
    chunk->next = start + a;
    chunk->end = start + data;
    chunk->older = mp->newest;
    mp->newest = chunk;
    return start;
}

// Holds the pool's own mutex when it has one; most pools (a request's) have none and
// take no call for it.
struct pool_guard {
    keldon_mempool* mp;
    // False both without a mutex and after a failed lock, so callers test the flag as well to tell
    // the two apart.
    bool locked;
    explicit pool_guard(keldon_mempool* p) noexcept
        : mp(p), locked((p->flags & KELDON_OBJ_OWN_MUTEX) != 0 && keldon_object_lock(p) != 0) {}
    ~pool_guard() {
        if (locked) {
            keldon_object_unlock(mp);
        }
    }
};

}  // namespace

keldon_mempool* keldon_mempool_new(keldon_mempool* parent, uint64_t chunk_size, uint32_t flags) noexcept {
    uint64_t size = chunk_size == 0 ? KELDON_MEMPOOL_DEFAULT_CHUNK : chunk_size;
    // Keeps the subtraction below from wrapping or reaching 0, which would divide by zero in
    // pool_alloc_locked: 16 becomes 64 and ends as 48.
    if (size < 24) {
        size += 48;
    }
    if (size > kMaxBlock) {
        return fail_null<keldon_mempool>(ENOMEM);
    }
    size = (size - 16) & ~uint64_t{7};
    auto* mp = keldon::detail::new_object<keldon_mempool>(parent, flags & KELDON_OBJ_OWN_MUTEX);
    if (mp == nullptr) {
        return nullptr;
    }
    // Set before the destructor, because a failed listing leaves pool_destroy installed and the
    // release then reads this list.
    mp->newest = nullptr;
    mp->chunk_size = size;
    if (!keldon_object_set_destructor(mp, pool_destroy, nullptr)) {
        keldon_object_release(mp);
        return nullptr;
    }
    return mp;
}

void* keldon_mempool_alloc(keldon_mempool* pool, size_t size) noexcept {
    if (pool == nullptr) {
        void* p = std::malloc(size ? size : 1);
        return p ? p : fail_null<void>(ENOMEM);
    }
    if (size == 0) {
        return nullptr;
    }
    if (size > kMaxBlock) {
        return fail_null<void>(ENOMEM);
    }
    pool_guard guard(pool);
    if ((pool->flags & KELDON_OBJ_OWN_MUTEX) && !guard.locked) {
        return nullptr;
    }
    return pool_alloc_locked(pool, rounded(size));
}

void* keldon_mempool_realloc(keldon_mempool* pool, void* block, size_t old_size, size_t new_size) noexcept {
    if (pool == nullptr) {
        void* p = std::realloc(block, new_size ? new_size : 1);
        return p ? p : fail_null<void>(ENOMEM);
    }
    if (new_size == 0) {
        return nullptr;
    }
    if (new_size > kMaxBlock) {
        return fail_null<void>(ENOMEM);
    }
    pool_guard guard(pool);
    if ((pool->flags & KELDON_OBJ_OWN_MUTEX) && !guard.locked) {
        return nullptr;
    }
    // The newest block of the newest chunk grows (or shrinks) where it is, so a
    // string or array growing alone in its pool leaves no trail of old copies.
    if (block != nullptr && old_size <= kMaxBlock) {
        keldon_mempool_chunk* c = pool->newest;
        char* b = static_cast<char*>(block);
        // True when the block was the last one handed out. old_size must round as the requested
        // size did: 20 bytes took 24, so growing to 40 moves next from b + 24 to b + 48.
        if (c != nullptr && b + rounded(old_size) == c->next && b >= reinterpret_cast<char*>(c + 1) &&
            static_cast<size_t>(c->end - b) > rounded(new_size)) {
            c->next = b + rounded(new_size);
            return block;
        }
    }
    void* fresh = pool_alloc_locked(pool, rounded(new_size));
    if (fresh != nullptr && block != nullptr) {
        std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    }
    return fresh;
}

void keldon_mempool_free(keldon_mempool* pool, void* block) noexcept {
    if (pool == nullptr) {
        std::free(block);
    }
}

void keldon_mempool_dump(keldon_mempool* pool) noexcept {
    if (pool == nullptr) {
        keldon_debug_print("NULL pool\n");
        return;
    }
    for (keldon_mempool_chunk* c = pool->newest; c != nullptr; c = c->older) {
        char* start = reinterpret_cast<char*>(c + 1);
        // spare is what the next pointer has left; max is the chunk's data size without its
        // header.
        keldon_debug_print("chunk [%p]: spare=[%d] max=[%d]\n", static_cast<void*>(c),
                           static_cast<int>(c->end - c->next), static_cast<int>(c->end - start));
    }
}
