// Dynamic libraries: opening shared objects and looking up their symbols.
//
// Opening and lookups are serialised by one process-wide recursive lock, made on first
// use and never destroyed; it also keeps the loader's per-thread message intact between
// a failed call and the copy of its text. Closing does not take the lock.
//
// Message buffers are optional (null or size 0: nothing is written); a message is cut
// to the buffer's size and always NUL-terminated.
#pragma once

#include <cstdint>

// Start-up hook of the dynamic-library layer, run first by keldon_init; nothing to do on
// this platform. 1.
int keldon_dll_init() noexcept;

// Opens the library with every symbol resolved at once and kept local to it.
// 1 with *handle set. 0 with *handle null and the message in the buffer: the loader's
// text (last error KELDON_ERR_OS), or "Can't create the DLL mutex" / "Can't lock the DLL
// mutex" (ENOLCK). EINVAL for a null handle or path.
int keldon_dll_open(void** handle, const char* path, char* message, uint32_t size) noexcept;

// The symbol's address. Null with the loader's message (KELDON_ERR_OS) when the library
// does not define it, or with one of the lock messages above (ENOLCK); EINVAL for a null
// handle or name. A symbol whose value is null also gives null, with last error 0.
void* keldon_dll_symbol(void* handle, const char* name, char* message, uint32_t size) noexcept;

// Closes the library, without the lock. The system's result: 0 on success, non-zero on
// failure (KELDON_ERR_OS); -1 with EINVAL for a null handle.
int keldon_dll_close(void* handle) noexcept;
