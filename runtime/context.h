// Per-thread context (current and base memory pool and object registry, last error),
// the library error codes and library start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/mempool.h"
#include "runtime/object.h"

inline constexpr int32_t KELDON_ERR_OS = 0x20000001;
inline constexpr int32_t KELDON_ERR_TIMEOUT = 0x20000002;
inline constexpr int32_t KELDON_ERR_VIRTUAL_HOST = 0x20000003;
inline constexpr int32_t KELDON_ERR_SESSION_PARAM = 0x20000004;
inline constexpr int32_t KELDON_ERR_SESSION = 0x20000005;
inline constexpr int32_t KELDON_ERR_UNKNOWN = 0x20000006;
inline constexpr int32_t KELDON_ERR_BAD_URI = 0x20000007;
inline constexpr int32_t KELDON_ERR_PARSE = 0x20000008;
inline constexpr int32_t KELDON_ERR_PROCESS = 0x20000009;
inline constexpr int32_t KELDON_ERR_HOST_NOT_FOUND = 0x2000000A;
inline constexpr int32_t KELDON_ERR_NO_DATA = 0x2000000B;

// Which pool or registry of the context: the current one or the base one.
inline constexpr int KELDON_BASE = 0;
inline constexpr int KELDON_CURRENT = 1;

// Holds one reference on each of its four objects.
struct keldon_thread_context : keldon_object {
    keldon_mempool* pool;
    keldon_registry* registry;
    keldon_mempool* base_pool;
    keldon_registry* base_registry;
    int32_t last_error;
    int32_t saved_errno;
};

// A zeroed context (never listed in a registry). Null on failure.
keldon_thread_context* keldon_thread_context_new(keldon_mempool* pool) noexcept;
// Gives the calling thread a context when it has none. 1/0.
int keldon_thread_context_ensure() noexcept;
// Installs the context (the thread's slot takes over the caller's reference). 1/0; on
// failure with report set, KELDON_ERR_OS becomes the last error of the installed one.
int keldon_thread_set_context(keldon_thread_context* ctx, int report) noexcept;
// Borrowed; null when the thread has none.
keldon_thread_context* keldon_thread_context_get() noexcept;
// Releases the calling thread's context and clears its slot.
void keldon_thread_context_free() noexcept;

// Borrowed; null without a context (the heap, or no registry).
keldon_mempool* keldon_thread_get_pool(int which) noexcept;
keldon_mempool* keldon_thread_pool() noexcept;
void keldon_thread_set_pool(keldon_mempool* pool, int which) noexcept;
keldon_registry* keldon_thread_get_registry(int which) noexcept;
void keldon_thread_set_registry(keldon_registry* reg, int which) noexcept;

// Makes a new default pool, child of the current one, current; returns it borrowed.
keldon_mempool* keldon_thread_push_pool(uint32_t flags) noexcept;
// Makes the current pool's parent current, releasing the popped pool.
void keldon_thread_pop_pool() noexcept;

void* keldon_thread_alloc(uint32_t size) noexcept;
void* keldon_thread_realloc(void* block, uint32_t old_size, uint32_t new_size) noexcept;
void keldon_thread_free(void* block) noexcept;

// The calling thread's last error (with errno at the time); ignored without a context.
void keldon_error_set(int32_t code) noexcept;
// 0 without a context.
int32_t keldon_error_get() noexcept;
// The code's text, cut to fit and always terminated.
void keldon_error_text(int32_t code, char* buf, size_t size) noexcept;
void keldon_error_last_text(char* buf, size_t size) noexcept;

// Library initialisation: locale "C", clocks, wake signal, random seed, the main
// thread's context, child processes. 1/0.
int keldon_init() noexcept;
// Ends the child-process layer.
void keldon_cleanup() noexcept;
