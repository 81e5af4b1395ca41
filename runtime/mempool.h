// Memory pools: chunked bump allocators whose chunks come from a parent pool or the heap.
// Single blocks are never given back; everything goes when the pool goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/object.h"

struct keldon_mempool_chunk {
    char* next;  // next free byte
    char* end;   // one past the last data byte
    keldon_mempool_chunk* older;
};

struct keldon_mempool : keldon_object {
    keldon_mempool_chunk* newest;
    uint64_t chunk_size;  // data size of an ordinary chunk
};

inline constexpr uint64_t KELDON_MEMPOOL_DEFAULT_CHUNK = 16360;

// A pool object allocated in the parent (null: the heap). A chunk size of 0 asks for the
// default; of the flags only KELDON_OBJ_OWN_MUTEX takes effect. Null on failure.
keldon_mempool* keldon_mempool_new(keldon_mempool* parent, uint64_t chunk_size, uint32_t flags) noexcept;

// A block of at least size bytes, 8-byte aligned. Null pool: the heap (ENOMEM on
// failure). In a pool, size 0 gives null without setting an error.
void* keldon_mempool_alloc(keldon_mempool* pool, size_t size) noexcept;

// Null pool: realloc of a heap block. In a pool: a block of the new size holding the
// first min(old, new) bytes of the old one; the old block stays in the pool. The last
// block of a pool grows in place when its chunk has room.
void* keldon_mempool_realloc(keldon_mempool* pool, void* block, size_t old_size, size_t new_size) noexcept;

// Null pool: frees a heap block. In a pool: nothing.
void keldon_mempool_free(keldon_mempool* pool, void* block) noexcept;

// One debug line per chunk, newest first ("NULL pool" for null).
void keldon_mempool_dump(keldon_mempool* pool) noexcept;
