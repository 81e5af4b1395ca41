// The ACME debug log: one file chosen in the configuration, lines with numbered detail
// levels and a stack of context tags telling which account, order, HTTP exchange or store
// operation a line belongs to. The logger lives inside the ACME bot (certs/acme_bot.h);
// every order's ACME client points at it.
//
// Levels in use: 1 errors, 5 bot events (start, stop, restart request, store, responder
// hits), 10 state changes, stalls, the account's key identifier and challenge
// instructions, 20 every HTTP request and answer, 25 every JWS (protected header and
// payload). Level 0 writes nothing.
//
// A line: the local date in the common-log form, a tab, "[", the tags from the outermost to
// the innermost joined with "-", "]", a tab, the message, "\n"; one file write per line.
// Control bytes of the tags and of the message (a line end included) are written as \xHH,
// so that one call always gives one line; a message's own trailing line ends are dropped. A
// line longer than KELDON_ACME_LOG_LINE - 1 bytes is cut (never inside an \xHH) so that it
// fits, "\n" included. No private key is ever logged by the ACME code.
//
// Threads: the bot thread and connection threads running the challenge responder log at
// the same time. Each thread has a tag stack of its own for each logger, so a push, a pop
// and a line of one thread never see another thread's tags; lines of two threads may
// interleave in the file but never mix. The file is guarded by the logger's own mutex.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_file;
struct keldon_mempool;

// Size of the line buffer; a line holds at most one byte less, "\n" included.
inline constexpr uint32_t KELDON_ACME_LOG_LINE = 4096;

// Detail levels.
inline constexpr uint32_t KELDON_ACME_LOG_ERROR = 1;
inline constexpr uint32_t KELDON_ACME_LOG_EVENT = 5;
inline constexpr uint32_t KELDON_ACME_LOG_STATE = 10;
inline constexpr uint32_t KELDON_ACME_LOG_HTTP = 20;
inline constexpr uint32_t KELDON_ACME_LOG_JWS = 25;

// A plain record, embedded in the bot.
struct keldon_acme_logger {
    keldon_mempool* pool;  // pool the file object is opened in
    keldon_file* file;     // open log file; null: nothing is written
    uint32_t level;        // highest level written; 0 writes nothing
    keldon_mutex mutex;    // guards file
    uint32_t ready;        // 1 once the mutex is made
};

// Pool set, no file, level 0, no tags. 1; 0 with ENOLCK when the mutex cannot be made.
int keldon_acme_log_init(keldon_acme_logger* logger, keldon_mempool* pool) noexcept;
// Releases the file and the mutex. 1 (also for null).
int keldon_acme_log_free(keldon_acme_logger* logger) noexcept;
// Releases any open file, then opens the path for appending, created when missing (mode
// 0600, the configured owner: keldon_file_open_owned). 1; 0 with the open's error (the
// logger then has no file), EINVAL for null arguments.
int keldon_acme_log_open(keldon_acme_logger* logger, const char* path) noexcept;
// Releases the file; later lines are not written.
void keldon_acme_log_close(keldon_acme_logger* logger) noexcept;
void keldon_acme_log_set_level(keldon_acme_logger* logger, uint32_t level) noexcept;

// Appends a tag to the calling thread's stack for this logger; the text is borrowed (a
// literal, or a name that outlives the step). 1; 0 for a null logger or tag (EINVAL) or
// ENOMEM. Callers pop on every path, so the stack is balanced when a step returns.
int keldon_acme_log_push(keldon_acme_logger* logger, const char* tag) noexcept;
// Removes the calling thread's innermost tag of this logger. 1; 0 for a null logger or an
// empty stack (EINVAL).
int keldon_acme_log_pop(keldon_acme_logger* logger) noexcept;

// Writes one line (above). 1 without writing for a null logger, a level above the
// logger's, or no open file; otherwise the file write's result (callers ignore it: logging
// never changes the outcome of an ACME step).
int keldon_acme_log(keldon_acme_logger* logger, uint32_t level, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

namespace keldon::detail {

// Pushes a tag for a scope and pops it at its end.
class acme_log_tag {
public:
    acme_log_tag(keldon_acme_logger* logger, const char* tag) noexcept
        : logger_(logger), pushed_(keldon_acme_log_push(logger, tag) != 0) {}
    ~acme_log_tag() {
        if (pushed_) {
            keldon_acme_log_pop(logger_);
        }
    }
    acme_log_tag(const acme_log_tag&) = delete;
    acme_log_tag& operator=(const acme_log_tag&) = delete;

private:
    keldon_acme_logger* logger_;
    bool pushed_;
};

}  // namespace keldon::detail
