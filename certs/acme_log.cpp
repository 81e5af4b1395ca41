/*
 * Builds and writes the ACME log lines: each call is formatted, put behind the date and the
 * calling thread's context tags, escaped, cut to the line size and appended to the file in one
 * write. The tags of all loggers share one vector per thread and are filtered by owner, so pushes,
 * pops and the building of a line need no lock. The logger's mutex covers only the file pointer
 * and the write. Init has to come first: until ready is set, the calls that touch the file do
 * nothing or fail.
 */
#include "certs/acme_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;

namespace {

// The calling thread's tags of every logger it logs to, innermost last.
thread_local std::vector<std::pair<const keldon_acme_logger*, const char*>> t_tags;

// Scoped hold of the logger's mutex. Taking it can fail, so the result is kept: the destructor
// unlocks only what was taken, and keldon_acme_log asks held() before it writes.
class logger_lock {
public:
    explicit logger_lock(keldon_acme_logger* l) noexcept : l_(l), held_(keldon_mutex_lock(&l->mutex) != 0) {}
    ~logger_lock() {
        if (held_) {
            keldon_mutex_unlock(&l_->mutex);
        }
    }
    logger_lock(const logger_lock&) = delete;
    logger_lock& operator=(const logger_lock&) = delete;
    bool held() const noexcept { return held_; }

private:
    keldon_acme_logger* l_;
    bool held_;
};

constexpr char kHex[] = "0123456789abcdef";

// Appends the text with control bytes as \xHH while the line keeps room for the final
// "\n"; false once something did not fit.
bool append_escaped(std::string& line, std::string_view text) {
    // Room is 4094 bytes, which leaves one for the line end. An ESC byte (0x1b) becomes the four
    // characters \x1b, as 0x1b >> 4 = 1 and 0x1b & 15 = 11 pick the digits from kHex; room for all
    // four is tested at once, so an escape is never split.
    constexpr size_t room = KELDON_ACME_LOG_LINE - 2;  // the line's last byte is the "\n"
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            if (line.size() + 4 > room) {
                return false;
            }
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 15];
        } else {
            if (line.size() + 1 > room) {
                return false;
            }
            line += ch;
        }
    }
    return true;
}

}  // namespace

int keldon_acme_log_init(keldon_acme_logger* logger, keldon_mempool* pool) noexcept {
    if (logger == nullptr) {
        return fail(EINVAL);
    }
    logger->pool = pool;
    logger->file = nullptr;
    logger->level = 0;
    logger->ready = 0;
    if (!keldon_mutex_init(&logger->mutex)) {
        return fail(ENOLCK);
    }
    logger->ready = 1;
    return 1;
}

int keldon_acme_log_free(keldon_acme_logger* logger) noexcept {
    if (logger == nullptr || !logger->ready) {
        return 1;
    }
    keldon_acme_log_close(logger);
    keldon_mutex_destroy(&logger->mutex);
    logger->ready = 0;
    return 1;
}

int keldon_acme_log_open(keldon_acme_logger* logger, const char* path) noexcept {
    if (logger == nullptr || !logger->ready || path == nullptr || *path == 0) {
        return fail(EINVAL);
    }
    // The new file is opened without the mutex, so a slow open does not hold up other threads;
    // their lines find a null file meanwhile and are dropped.
    keldon_acme_log_close(logger);
    keldon_file* f = keldon_file_open_owned(logger->pool, path, KELDON_FILE_APPEND, KELDON_OBJ_UNREGISTERED);
    if (f == nullptr) {
        return 0;
    }
    logger_lock lock(logger);
    logger->file = f;
    return 1;
}

void keldon_acme_log_close(keldon_acme_logger* logger) noexcept {
    if (logger == nullptr || !logger->ready) {
        return;
    }
    // The pointer is taken out under the mutex and released after it, so a writer either finishes
    // first or finds null.
    keldon_file* f = nullptr;
    {
        logger_lock lock(logger);
        f = logger->file;
        logger->file = nullptr;
    }
    if (f != nullptr) {
        error_keeper keep;
        keldon_object_release(f);
    }
}

void keldon_acme_log_set_level(keldon_acme_logger* logger, uint32_t level) noexcept {
    if (logger != nullptr) {
        logger->level = level;
    }
}

int keldon_acme_log_push(keldon_acme_logger* logger, const char* tag) noexcept {
    if (logger == nullptr || tag == nullptr) {
        return fail(EINVAL);
    }
    try {
        t_tags.emplace_back(logger, tag);
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_acme_log_pop(keldon_acme_logger* logger) noexcept {
    if (logger == nullptr) {
        return fail(EINVAL);
    }
    // Searches from the top because several loggers share the vector: with the owners A, B, A, B
    // on it, a pop for A removes the third entry and leaves B's last one in place.
    for (size_t i = t_tags.size(); i-- > 0;) {
        if (t_tags[i].first == logger) {
            t_tags.erase(t_tags.begin() + static_cast<ptrdiff_t>(i));
            return 1;
        }
    }
    return fail(EINVAL);
}

int keldon_acme_log(keldon_acme_logger* logger, uint32_t level, const char* format, ...) noexcept {
    if (logger == nullptr || !logger->ready || level > logger->level || format == nullptr) {
        return 1;
    }
    error_keeper keep;  // logging never changes the caller's outcome
    try {
        va_list args;
        va_start(args, format);
        // The first vsnprintf only measures but uses up args, so the second pass needs a copy of
        // its own.
        va_list again;
        va_copy(again, args);
        int n = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string message;
        if (n > 0) {
            // A negative n, a format error, leaves the message empty. The extra byte takes the
            // terminator that vsnprintf writes, and the second resize drops it.
            message.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(message.data(), message.size(), format, again);
            message.resize(static_cast<size_t>(n));
        }
        va_end(again);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }

        keldon_date now{};
        char date[KELDON_DATE_CLF_SIZE] = {};
        if (keldon_date_now(&now)) {
            keldon_date_format_clf(&now, date);
        }
        std::string line;
        line.reserve(256);
        line += date;
        line += "\t[";
        bool first = true;
        bool fits = true;
        for (const auto& [owner, tag] : t_tags) {
            if (owner != logger) {
                continue;
            }
            if (!first) {
                line += '-';
            }
            first = false;
            if (!(fits = append_escaped(line, tag))) {
                break;
            }
        }
        if (fits) {
            line += "]\t";
            append_escaped(line, message);
        }
        // The bracket and tab above are added unchecked and can pass the limit by two bytes, so
        // the line is cut here to keep room for its end.
        if (line.size() > KELDON_ACME_LOG_LINE - 2) {
            line.resize(KELDON_ACME_LOG_LINE - 2);
        }
        line += '\n';

        logger_lock lock(logger);
        if (!lock.held() || logger->file == nullptr) {
            return 1;
        }
        return keldon_file_write(logger->file, line.data(), line.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
