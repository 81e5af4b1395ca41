// The fault handler: on SIGSEGV, SIGILL, SIGFPE or SIGBUS it appends one diagnostic
// block to the crash report file and ends the process with exit code 127.
//
// Everything the handler uses is static and set up at installation; inside it only
// async-signal-safe calls run (open, lseek, write, close, backtrace once readied).
#pragma once

#include <signal.h>

#include <cstdint>

inline constexpr int KELDON_FAULT_BUFFER_SIZE = 10240;
inline constexpr int KELDON_FAULT_MAX_FRAMES = 128;

// Installs the handler for SIGSEGV, SIGILL, SIGFPE and SIGBUS (signal information
// requested, every signal blocked while it runs). The three texts are kept, not copied:
// they must stay valid for the life of the process; the dump path is not used on this
// platform and the extra text may be null. Readies the backtrace machinery so that no
// loading happens inside the handler. Once per process, after the server has changed
// into its root folder. 1/0 with the sigaction error as last error.
int keldon_thread_install_fault_handler(int reserved, const char* crash_path, const char* dump_path,
                                        const char* extra) noexcept;

// The installed handler: takes the fault lock for good (a second faulting thread waits
// for the end of the process), writes the report with the built-in header and ends the
// process at once, without exit handlers, with exit code 127.
[[noreturn]] void keldon_thread_signal_handler(int signo, siginfo_t* info, void* context) noexcept;

// Appends one report block to the file at crash_path (created with mode 0600): the
// header (or nothing), the architecture, date, extra text, signal number, code and name,
// the fault address, this routine's own address and one line per return address.
// Gives up silently when the file cannot be opened or positioned. Does nothing when
// info, addresses or the path is missing, or count is 0 or less.
void keldon_thread_fault_handler(const siginfo_t* info, void* const* addresses, int count,
                                 const char* crash_path, const char* header) noexcept;

// The signal's report text ("SIGSEGV", "SIGFPE: integer divide by zero", ...,
// "Unknown signal"); static, never null.
const char* keldon_signal_name(const siginfo_t* info) noexcept;

// Fills addresses with the current call stack, arranged so that entry index + 4 is the
// interrupted instruction of the machine context (a ucontext_t, or null to leave the
// stack as captured) and the entries after it its callers. Returns the number of
// entries (at most capacity).
int keldon_fault_backtrace(void** addresses, int capacity, void* context, int index) noexcept;

// Formats into buffer (KELDON_FAULT_BUFFER_SIZE bytes) and writes the text, cut to
// KELDON_FAULT_BUFFER_SIZE - 1 bytes, with one write; nothing for an empty text. Safe in
// a signal handler: it understands %s, %d, %u, %x, %p, %c and %%, without flags, width or
// length modifiers.
void keldon_fault_printf(int fd, char* buffer, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
