// Access log files: one process-wide table of open log files shared by every host that
// names the same file, lines written under each file's lock (with a W3C header at the top
// of an empty file), and rotation by size into numbered archives or by period into dated
// archives, tested before every line and once a minute.
//
// Files are opened with O_APPEND, created with O_NOFOLLOW and given their owner on the
// open descriptor. Rotation copies the log into its archive and truncates it while the
// file's lock is held, so no line is lost or split while other threads write.
//
// Threads: the table only grows while hosts are configured; each entry's lock serialises
// all writing and rotation of its file.
#pragma once

#include <cstdint>
#include <string>

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_log_format;

// Rotation kinds.
inline constexpr int32_t KELDON_LOG_ROTATE_NONE = 0;
inline constexpr int32_t KELDON_LOG_ROTATE_SIZE = 1;
inline constexpr int32_t KELDON_LOG_ROTATE_HOURLY = 8;
inline constexpr int32_t KELDON_LOG_ROTATE_DAILY = 9;
inline constexpr int32_t KELDON_LOG_ROTATE_WEEKLY = 10;
inline constexpr int32_t KELDON_LOG_ROTATE_MONTHLY = 11;
inline constexpr int32_t KELDON_LOG_ROTATE_YEARLY = 12;

// Seconds a failed rotation waits before it is tried again.
inline constexpr uint32_t KELDON_LOG_RETRY_SECONDS = 300;

// A host's log settings, attached to the host under the host-level key "log".
struct keldon_log_conf {
    std::string w3c_header;  // written at the top of an empty file; empty: none
    std::string archive_prefix;
    uint64_t size_limit = 0;  // bytes, 0 none
    int32_t rotation_kind = KELDON_LOG_ROTATE_NONE;
    int32_t shared_file = -1;  // index in the shared table, -1 none
    uint32_t archive_count = 0;
    uint32_t local_time = 1;
    int32_t combined = 0;                              // 0 Common, 1 Combined
    const keldon_log_format* custom_format = nullptr;  // borrowed from the server's list
    keldon_array* denied_paths = nullptr;              // of keldon_string (virtual paths)
    keldon_array* denied_ips = nullptr;                // of keldon_iprange
};

// The rotation element of a host's log section, as read.
struct keldon_log_rotation {
    int32_t kind = KELDON_LOG_ROTATE_NONE;
    uint64_t size_limit = 0;
    uint32_t count = 100;
    uint32_t local_time = 1;
    std::string prefix;  // empty: the log's path followed by "."
};

// Reads the rotation element below the cursor (absent: no rotation). A malformed value is
// reported with severity 8 and gives 0.
int keldon_log_read_rotation(keldon_conf_cursor* cursor, const char* log_path,
                             keldon_log_rotation* out) noexcept;

// Index of the table entry for the path ("." and ".." resolved; paths compared as the file
// system compares them), created and opened on the first call. An entry is made even when
// the file cannot be opened (every host naming it then fails its setup). -1 when the table
// cannot grow.
int32_t keldon_log_file_open_shared(const char* path) noexcept;

// Resets the header and stores the settings and the entry of the file (prefix null or
// empty: the path followed by "."). 1, or 0 (with the open's error) when the file is not
// open.
int keldon_log_file_setup(keldon_log_conf* conf, const char* path, int32_t kind, const char* prefix,
                          uint64_t size_limit, uint32_t count, uint32_t local_time) noexcept;

// Writes to the host's file: the header first when the file is empty. Caller holds the
// file's lock. 1, or 0 on a write error.
int keldon_log_file_write(keldon_log_conf* conf, const char* bytes, uint64_t length) noexcept;

// Under the file's lock: the rotation check with the line's length, then the line.
// 1, or 0 when the host has no file or the write fails.
int keldon_log_write_line(keldon_log_conf* conf, const char* text, uint64_t length) noexcept;

// Rotates when the size or the period says so. Caller holds the lock. 1, or 0 when a due
// rotation failed.
int keldon_log_rotate_check(keldon_log_conf* conf, uint64_t pending) noexcept;
// Rotates now (subject to the retry time). 1/0.
int keldon_log_rotate(keldon_log_conf* conf) noexcept;
// Appends the log to the archive, then empties the log. 1/0; on 0 the log is untouched
// unless only the truncation failed.
int keldon_log_file_archive(keldon_log_conf* conf, const char* archive_path) noexcept;

// Under the file's lock, the rotation check with nothing pending; nothing without a file.
void keldon_log_flush_conf(keldon_log_conf* conf) noexcept;

// Takes or releases the file's lock (recursive). 1/0 without a file.
int keldon_log_lock(keldon_log_conf* conf) noexcept;
void keldon_log_unlock(keldon_log_conf* conf) noexcept;

// Name of size archive n for the prefix and archive count (digits enough for count - 1;
// the prefix alone when count is 0 or 1).
std::string keldon_log_size_archive_name(const std::string& prefix, uint32_t count, uint32_t n);
