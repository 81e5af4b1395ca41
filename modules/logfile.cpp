// Shared access log files and their rotation.
#include "modules/logfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::fail;

namespace {

// Keeps one open descriptor per log path for the whole process, so that hosts logging to the same
// path share its size, date and lock. A keldon_log_conf holds only an index into the table, set by
// keldon_log_file_setup, and the other calls find the file through it. keldon_log_write_line does
// a full step under the file's lock: rotate if due, then write the header if the file is empty,
// then the line. Rotation copies the log into an archive and empties it in place, so the
// descriptor stays valid for all who share it. The table lock may be taken while a file's lock is
// held, so the reverse order must not be introduced.
struct shared_file {
    std::string path;
    int fd = -1;
    // The errno of the failed open, kept so that each later setup of the same path can report the
    // cause; 0 when the file is open.
    int open_error = 0;
    // Recursive because the calls nest: a line write holds it while keldon_log_rotate and then
    // keldon_log_file_archive take it again.
    std::recursive_mutex lock;
    // Counted up with each write, header included, and read afresh from the descriptor when the
    // date is.
    uint64_t size = 0;
    // False until the first rotation check and again after each archive; it tells that file_date
    // may be used.
    bool have_date = false;
    int64_t file_date = 0;  // status-change time
    // Clock second before which no new rotation is tried after a failed one; 0 means that no wait
    // is set.
    uint32_t retry_time = 0;
};

// Entries never move or go: hosts keep indexes and threads keep pointers.
std::mutex g_table_lock;
std::deque<std::unique_ptr<shared_file>> g_table;

shared_file* entry_of(const keldon_log_conf* conf) noexcept {
    // A negative index stands for a configuration with no file.
    if (conf == nullptr || conf->shared_file < 0) {
        return nullptr;
    }
    // Guards the look-up only, as another thread may be adding to the deque. The pointer stays
    // good after the release, and the entry's own lock protects its fields from then on.
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (static_cast<size_t>(conf->shared_file) >= g_table.size()) {
        return nullptr;
    }
    return g_table[static_cast<size_t>(conf->shared_file)].get();
}

// Opens for appending, creating the file without following a link; a new file gets the
// configured owner through its descriptor. -1 with errno.
int open_appending(const char* path, bool owner_required) noexcept {
    // Tries the existing file first; only ENOENT leads on to creation, so a link or a permission
    // error is returned as it is.
    int fd = ::open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    // O_EXCL makes success mean that this call created the file, so an existing file never has its
    // owner changed here.
    fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // EEXIST means that someone else created the file between the two opens; theirs is then
        // used.
        return errno == EEXIST ? ::open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC) : -1;
    }
    int32_t uid = -1;
    int32_t gid = -1;
    keldon_file_owner_get(&uid, &gid);
    // An id of -1 tells fchown to leave that id as it is, so one of the two can be set alone. A
    // log file that cannot get its owner is removed again and the open fails, while an archive,
    // opened with owner_required false, is kept.
    if ((uid != -1 || gid != -1) && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 &&
        owner_required) {
        int err = errno;
        ::close(fd);
        ::unlink(path);
        errno = err;
        return -1;
    }
    return fd;
}

// The default configuration logs into the server's log folder, which a fresh root folder
// does not have yet when the hosts are configured.
bool make_parents(const std::string& path) noexcept {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        return false;
    }
    std::error_code ec;
    // The call answers false when the folder was already there, so the mode below is set only on a
    // folder made here. It applies to the innermost folder, not to parents created along with it.
    if (!std::filesystem::create_directories(folder, ec) || ec) {
        return false;
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0750), ec);
    return true;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. On false, errno tells the cause and part of the bytes may
// already be in the file.
bool write_all(int fd, const char* bytes, uint64_t length) noexcept {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Uses the _r forms, which fill the caller's struct, since threads holding different files' locks
// can be here at the same time.
std::tm broken_down(int64_t t, bool local) noexcept {
    std::tm out{};
    auto v = static_cast<time_t>(t);
    if (local) {
        localtime_r(&v, &out);
    } else {
        gmtime_r(&v, &out);
    }
    return out;
}

bool period_over(int32_t kind, int64_t now, int64_t then, bool local) noexcept {
    std::tm a = broken_down(now, local);
    std::tm b = broken_down(then, local);
    switch (kind) {
        case KELDON_LOG_ROTATE_HOURLY:
            return a.tm_hour != b.tm_hour;
        case KELDON_LOG_ROTATE_DAILY:
            return a.tm_mday != b.tm_mday;
        case KELDON_LOG_ROTATE_WEEKLY:
            // Weekdays count from Sunday = 0, so a smaller number than the file's means that a new
            // week has begun: a file from Friday (5) is over on Monday (1). The second test,
            // 604800 seconds being seven days, catches a file more than a week old when today's
            // weekday is the same or later.
            return a.tm_wday < b.tm_wday || now - then > 604800;
        case KELDON_LOG_ROTATE_MONTHLY:
            return a.tm_mon != b.tm_mon || a.tm_year != b.tm_year;
        case KELDON_LOG_ROTATE_YEARLY:
            return a.tm_year != b.tm_year;
        default:
            return false;
    }
}

const char* period_pattern(int32_t kind) noexcept {
    switch (kind) {
        case KELDON_LOG_ROTATE_HOURLY:
            return "%Y_%m_%d_%H";
        case KELDON_LOG_ROTATE_MONTHLY:
            return "%Y_%m";
        case KELDON_LOG_ROTATE_YEARLY:
            return "%Y";
        // Daily and weekly archives both carry the full day; for a weekly one it is the day of the
        // file's recorded date.
        default:
            return "%Y_%m_%d";
    }
}

int32_t period_kind(const char* name) noexcept {
    static constexpr struct {
        const char* name;
        int32_t kind;
    } kPeriods[] = {{"hourly", KELDON_LOG_ROTATE_HOURLY},
                    {"daily", KELDON_LOG_ROTATE_DAILY},
                    {"weekly", KELDON_LOG_ROTATE_WEEKLY},
                    {"monthly", KELDON_LOG_ROTATE_MONTHLY},
                    {"yearly", KELDON_LOG_ROTATE_YEARLY}};
    for (const auto& p : kPeriods) {
        if (name != nullptr && strcasecmp(name, p.name) == 0) {
            return p.kind;
        }
    }
    // A null or unknown name falls back to daily, so a misspelt period still rotates.
    return KELDON_LOG_ROTATE_DAILY;
}

bool exists(const std::string& path) noexcept {
    struct stat st {};
    // lstat looks at a link itself, so a link whose target is gone still counts as taking the
    // name.
    return ::lstat(path.c_str(), &st) == 0;
}

// Copies the text and gives up the caller's reference; null gives an empty text.
std::string take(keldon_string* s) {
    std::string out = s != nullptr ? keldon_string_cstr(s) : "";
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return out;
}

}  // namespace

std::string keldon_log_size_archive_name(const std::string& prefix, uint32_t count, uint32_t n) {
    // Archives are numbered from 0, so the highest number is one below the count. With a count of
    // 0 or 1 there is a single archive, named by the prefix alone.
    uint32_t highest = count > 0 ? count - 1 : 0;
    if (highest == 0) {
        return prefix;
    }
    int width = 1;
    for (uint64_t p = 10; p < highest; p *= 10) {
        ++width;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*u", width, n);
    return prefix + digits;
}

int keldon_log_read_rotation(keldon_conf_cursor* cursor, const char* log_path,
                             keldon_log_rotation* out) noexcept {
    if (cursor == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    *out = keldon_log_rotation{};
    // A missing section is not an error: the caller gets the default values set above.
    if (!keldon_conf_enter_existing(cursor, "rotation", 0)) {
        return 1;
    }
    constexpr int32_t sev = KELDON_SEVERITY_ERROR;
    uint32_t type = 0;
    uint32_t sizek = 0;
    int32_t local = 1;
    keldon_string* period = nullptr;
    keldon_string* folder = nullptr;
    keldon_string* prefix = nullptr;
    // The chain stops at the first failure, which leaves the later strings null; the code below
    // copes with that.
    bool ok = keldon_conf_get_uint(cursor, "type", &type, 0, sev) &&
              keldon_conf_get_uint(cursor, "sizek", &sizek, 0, sev) &&
              keldon_conf_get_uint(cursor, "count", &out->count, 100, sev) &&
              keldon_conf_get_bool(cursor, "localtime", &local, 1, sev) &&
              keldon_conf_get_string(cursor, "period", &period, "daily") &&
              keldon_conf_get_string(cursor, "path", &folder, nullptr) &&
              keldon_conf_get_string(cursor, "fileprefix", &prefix, "");
    // Runs before ok is looked at, so the cursor is back at its old level on failure too.
    keldon_conf_leave(cursor);
    try {
        // All three strings are taken before the test of ok, so that a failed read does not leak
        // those already fetched.
        std::string period_name = take(period);
        std::string folder_text = take(folder);
        bool has_folder = folder != nullptr;
        std::string file_prefix = take(prefix);
        if (!ok) {
            return 0;
        }
        // Type 0 is no rotation and 1 is by size; any other number is by period, and only then
        // does the period name count.
        out->kind = type == 0 ? KELDON_LOG_ROTATE_NONE
                              : (type == 1 ? KELDON_LOG_ROTATE_SIZE : period_kind(period_name.c_str()));
        // Widened before multiplying: 4194304 KB is 4294967296 bytes, which would wrap to 0 in 32
        // bits.
        out->size_limit = static_cast<uint64_t>(sizek) * 1024;
        out->local_time = local != 0 ? 1 : 0;
        if (has_folder) {
            std::filesystem::path p(folder_text);
            if (p.is_relative()) {
                std::error_code ec;
                // Made absolute now, so that a later change of the working folder does not move
                // the archives.
                p = std::filesystem::current_path(ec) / p;
            }
            std::string abs = p.lexically_normal().string();
            while (abs.size() > 1 && abs.back() == '/') {
                abs.pop_back();
            }
            out->prefix = abs + "/" + file_prefix;
        } else {
            // Without a folder the archives lie beside the log: "access.log" gives the prefix
            // "access.log.", to which a number or a date is added.
            out->prefix = std::string(log_path != nullptr ? log_path : "") + ".";
        }
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

int32_t keldon_log_file_open_shared(const char* path) noexcept {
    if (path == nullptr || *path == '\0') {
        return keldon::detail::fail_index(EINVAL);
    }
    try {
        // Normalised so that "logs/./a.log" and "logs/a.log" find the same entry. This works on
        // the text alone and does not resolve links.
        std::string normal = std::filesystem::path(path).lexically_normal().string();
        // Held across the search and the append; otherwise two hosts with the same path could both
        // miss it and open the file twice.
        std::lock_guard<std::mutex> guard(g_table_lock);
        // Exact comparison: two names that differ only in letter case are two files here.
        for (size_t i = 0; i < g_table.size(); ++i) {
            if (g_table[i]->path == normal) {
                return static_cast<int32_t>(i);
            }
        }
        auto entry = std::make_unique<shared_file>();
        entry->path = normal;
        entry->fd = open_appending(normal.c_str(), true);
        // Missing folders are created only when the open failed for want of something in the path,
        // and the open is then tried once more.
        if (entry->fd < 0 && errno == ENOENT && make_parents(normal)) {
            entry->fd = open_appending(normal.c_str(), true);
        }
        entry->open_error = entry->fd < 0 ? errno : 0;
        struct stat st {};
        if (entry->fd >= 0 && ::fstat(entry->fd, &st) == 0) {
            // What is already there counts, so the header goes only at the top of an empty file.
            entry->size = static_cast<uint64_t>(st.st_size);
        }
        // An entry that could not be opened is added too, with fd -1. Later calls for that path
        // get its index without a new attempt to open it.
        g_table.push_back(std::move(entry));
        return static_cast<int32_t>(g_table.size() - 1);
    } catch (...) {
        return keldon::detail::fail_index(ENOMEM);
    }
}

int keldon_log_file_setup(keldon_log_conf* conf, const char* path, int32_t kind, const char* prefix,
                          uint64_t size_limit, uint32_t count, uint32_t local_time) noexcept {
    if (conf == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    try {
        conf->w3c_header.clear();
        int32_t index = keldon_log_file_open_shared(path);
        if (index < 0) {
            return 0;
        }
        conf->shared_file = index;
        conf->rotation_kind = kind;
        conf->archive_prefix =
            prefix != nullptr && *prefix != '\0' ? std::string(prefix) : std::string(path) + ".";
        conf->size_limit = size_limit;
        conf->archive_count = count;
        conf->local_time = local_time;
        shared_file* f = entry_of(conf);
        // An index alone does not mean an open file. The configuration is already filled in at
        // this point, and the error kept from the open is reported.
        if (f == nullptr || f->fd < 0) {
            return fail(f != nullptr && f->open_error != 0 ? f->open_error : EBADF);
        }
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

namespace {

// The work of a write and of the rotation check on the file already looked up, under its lock.
int write_in(shared_file* f, const keldon_log_conf* conf, const char* bytes, uint64_t length) noexcept {
    if (f == nullptr || f->fd < 0) {
        return fail(EBADF);
    }
    // Size 0 means a new file or one just emptied by an archive, so each archived piece starts
    // with its own header.
    if (f->size == 0 && !conf->w3c_header.empty()) {
        if (!write_all(f->fd, conf->w3c_header.data(), conf->w3c_header.size())) {
            return fail(errno);
        }
        f->size = conf->w3c_header.size();
    }
    if (!write_all(f->fd, bytes, length)) {
        return fail(errno);
    }
    f->size += length;
    return 1;
}

int rotate_check_in(shared_file* f, keldon_log_conf* conf, uint64_t pending) noexcept {
    // Writing changes a file's status-change time, so the date is read once and kept. Read at
    // every check, it would follow the latest line and the period would hardly ever end.
    if (!f->have_date) {
        struct stat st {};
        if (f->fd >= 0 && ::fstat(f->fd, &st) == 0) {
            f->size = static_cast<uint64_t>(st.st_size);
            f->file_date = st.st_ctime;
            f->have_date = true;
        } else {
            f->size = 0;
        }
    }
    bool due = false;
    if (conf->rotation_kind == KELDON_LOG_ROTATE_SIZE) {
        // Counts the line about to be written, so the file is rotated before it would pass the
        // limit. With a limit of 1024 and 1000 bytes in the file, 24 more still fit and 25 make it
        // due. A limit of 0 never rotates.
        due = conf->size_limit > 0 && f->size + pending > conf->size_limit;
    } else if (f->have_date) {
        due = period_over(conf->rotation_kind, static_cast<int64_t>(std::time(nullptr)), f->file_date,
                          conf->local_time != 0);
    }
    return due ? keldon_log_rotate(conf) : 1;
}

}  // namespace

// Takes no lock: the caller holds keldon_log_lock around it, and around the rotation check if the
// two must belong together.
int keldon_log_file_write(keldon_log_conf* conf, const char* bytes, uint64_t length) noexcept {
    return write_in(entry_of(conf), conf, bytes, length);
}

int keldon_log_lock(keldon_log_conf* conf) noexcept {
    shared_file* f = entry_of(conf);
    if (f == nullptr) {
        return fail(ENOENT);
    }
    // Each success needs one keldon_log_unlock from the same thread. The file is looked up again
    // there, so the configuration must not be set up for another file in between.
    f->lock.lock();
    return 1;
}

void keldon_log_unlock(keldon_log_conf* conf) noexcept {
    if (shared_file* f = entry_of(conf)) {
        f->lock.unlock();
    }
}

int keldon_log_write_line(keldon_log_conf* conf, const char* text, uint64_t length) noexcept {
    // One look-up in the process-wide table per line, not one per step.
    shared_file* f = entry_of(conf);
    if (f == nullptr) {
        return fail(ENOENT);
    }
    // One hold covers both the check and the write, so another host's line cannot slip in between
    // and make the size just tested out of date.
    std::lock_guard<std::recursive_mutex> guard(f->lock);
    if (conf->rotation_kind != KELDON_LOG_ROTATE_NONE) {
        // The result is deliberately not used: if rotation fails, the line still goes to the
        // current file.
        rotate_check_in(f, conf, length);
    }
    return write_in(f, conf, text, length);
}

int keldon_log_rotate_check(keldon_log_conf* conf, uint64_t pending) noexcept {
    shared_file* f = entry_of(conf);
    if (f == nullptr || conf->rotation_kind == KELDON_LOG_ROTATE_NONE) {
        return 1;
    }
    std::lock_guard<std::recursive_mutex> guard(f->lock);
    return rotate_check_in(f, conf, pending);
}

int keldon_log_rotate(keldon_log_conf* conf) noexcept {
    shared_file* f = entry_of(conf);
    if (f == nullptr) {
        return fail(ENOENT);
    }
    std::lock_guard<std::recursive_mutex> guard(f->lock);
    uint32_t now = keldon_clock_seconds();
    // After a failure further attempts return 0 at once until the wait is over, so a full disk or
    // an unwritable folder does not cost a copy attempt for every line.
    if (f->retry_time != 0 && now < f->retry_time) {
        return 0;
    }
    f->retry_time = 0;
    bool ok = true;
    try {
        if (conf->rotation_kind == KELDON_LOG_ROTATE_SIZE) {
            uint32_t highest = conf->archive_count > 0 ? conf->archive_count - 1 : 0;
            // If no number is free, this stays at the highest one, and the first rename below
            // replaces the oldest archive.
            uint32_t free_slot = highest;
            for (uint32_t n = 0; n <= highest; ++n) {
                if (!exists(keldon_log_size_archive_name(conf->archive_prefix, conf->archive_count, n))) {
                    free_slot = n;
                    break;
                }
            }
            // Moves the archives up by one, starting at the free number so that none is
            // overwritten on the way. With 0 and 1 taken and 2 free, 1 becomes 2, then 0 becomes
            // 1, and 0 is free for the new archive. A failed rename stops the shift, and the log
            // is left as it is.
            for (uint32_t n = free_slot; n >= 1 && ok; --n) {
                std::string to = keldon_log_size_archive_name(conf->archive_prefix, conf->archive_count, n);
                std::string from =
                    keldon_log_size_archive_name(conf->archive_prefix, conf->archive_count, n - 1);
                ok = ::rename(from.c_str(), to.c_str()) == 0;
            }
            ok =
                ok &&
                keldon_log_file_archive(
                    conf, keldon_log_size_archive_name(conf->archive_prefix, conf->archive_count, 0).c_str());
        } else {
            // The archive is named after the file's own date, so without one there is no name to
            // give. The rotation check reads the date before it calls here.
            if (!f->have_date) {
                ok = false;
            } else {
                std::tm when = broken_down(f->file_date, conf->local_time != 0);
                char stamp[64];
                std::strftime(stamp, sizeof stamp, period_pattern(conf->rotation_kind), &when);
                ok = keldon_log_file_archive(conf, (conf->archive_prefix + stamp).c_str());
            }
        }
    } catch (...) {
        ok = false;
        keldon_error_set(ENOMEM);
    }
    if (!ok) {
        f->retry_time = now + KELDON_LOG_RETRY_SECONDS;
        if (f->retry_time == 0) {
            // The sum can wrap to exactly 0, which would read as no wait at all.
            f->retry_time = 1;
        }
        return 0;
    }
    return 1;
}

int keldon_log_file_archive(keldon_log_conf* conf, const char* archive_path) noexcept {
    shared_file* f = entry_of(conf);
    if (f == nullptr || f->fd < 0 || archive_path == nullptr) {
        return fail(EINVAL);
    }
    std::lock_guard<std::recursive_mutex> guard(f->lock);
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) {
        return fail(errno);
    }
    // An empty log leaves no archive behind; it goes straight on to the reset below.
    if (st.st_size > 0) {
        int out = open_appending(archive_path, false);
        if (out < 0) {
            return fail(errno);
        }
        char block[16384];
        off_t at = 0;
        bool ok = true;
        for (;;) {
            // Reads at an explicit offset, so the shared descriptor's file position plays no part.
            ssize_t n = ::pread(f->fd, block, sizeof block, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ok = false;
                break;
            }
            if (n > 0 && !write_all(out, block, static_cast<uint64_t>(n))) {
                ok = false;
                break;
            }
            at += n;
            // A block that is not full is the end of the file. 40000 bytes are read as 16384,
            // 16384 and 7232; a length that is an exact multiple takes one more read, which gives
            // 0.
            if (n < static_cast<ssize_t>(sizeof block)) {
                break;
            }
        }
        // Saved first, because close may change errno.
        int err = errno;
        ::close(out);
        if (!ok) {
            // Returns before the log is emptied, so a failed copy loses no lines.
            return fail(err);
        }
    }
    // O_APPEND: the next line goes to the new end, the start of the emptied file.
    if (::ftruncate(f->fd, 0) != 0) {
        return fail(errno);
    }
    f->size = 0;
    // The date belonged to the lines just archived; the next check reads the emptied file's date,
    // which starts the new period.
    f->have_date = false;
    return 1;
}

void keldon_log_flush_conf(keldon_log_conf* conf) noexcept {
    if (keldon_log_lock(conf)) {
        // With nothing pending, this lets a period end on time even if no line arrives. The nested
        // lock is allowed, and a failure is left for the next check.
        keldon_log_rotate_check(conf, 0);
        keldon_log_unlock(conf);
    }
}
