// Files, file information and directories: a thin portable layer over the POSIX calls
// (keldon_os_*: plain descriptors, paths and records; 1/0 with the reason in errno, read
// back with keldon_os_last_errno; no library error) and library objects built on it
// (keldon_file, keldon_fileinfo, keldon_dir), which report failures as the thread's last
// error with the system's error number.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string_view>

#include "runtime/object.h"

struct keldon_mempool;
struct keldon_string;
struct keldon_strmap;
struct keldon_array;
struct keldon_time;

// ---- open flags ------------------------------------------------------------------------

// Without KELDON_FILE_READONLY a file is opened for reading and writing. Bits 0x01 and
// 0x20 are accepted and do nothing. Every descriptor is close-on-exec. A file is created
// with mode 0600; an open that may create (CREATE, APPEND, EXCLUSIVE) refuses a symbolic
// link as the last component (ELOOP; EEXIST with EXCLUSIVE).
inline constexpr uint32_t KELDON_FILE_READONLY = 0x02;
inline constexpr uint32_t KELDON_FILE_CREATE = 0x04;     // create when missing, empty when present
inline constexpr uint32_t KELDON_FILE_APPEND = 0x08;     // create when missing; every write goes to the end
inline constexpr uint32_t KELDON_FILE_TRUNCATE = 0x10;   // empty when present
inline constexpr uint32_t KELDON_FILE_AT_END = 0x40;     // positioned at the end once, at open
inline constexpr uint32_t KELDON_FILE_EXCLUSIVE = 0x80;  // create; EEXIST when present

// Seek origins; any other value counts from the current position.
inline constexpr int KELDON_SEEK_CURRENT = 0;
inline constexpr int KELDON_SEEK_START = 1;
inline constexpr int KELDON_SEEK_END = 2;

// Fixed buffers of the directory iterator and of keldon_make_absolute_path.
inline constexpr uint32_t KELDON_PATH_BUFFER = 2048;

// ---- records and objects ---------------------------------------------------------------

inline constexpr uint32_t KELDON_FILEINFO_READONLY = 0x02;  // owner may read, may not write
inline constexpr uint32_t KELDON_FILEINFO_DIRECTORY = 0x40;

// What examining a path records; no other type or permission bit, whole seconds only.
struct keldon_fileinfo_record {
    uint32_t flags;
    uint64_t size;
    uint64_t atime;  // Unix seconds
    uint64_t mtime;
    uint64_t ctime;
};
static_assert(sizeof(keldon_fileinfo_record) == 40, "the request keeps this record as its file status");

// Owns its descriptor (-1: none) and closes it on the last release. Created with
// KELDON_OBJ_OWN_MUTEX, read, write, seek and truncate are serialised under its mutex.
struct keldon_file : keldon_object {
    int32_t fd;
};

struct keldon_fileinfo : keldon_object {
    keldon_fileinfo_record info;
};

// The state of one directory walk.
struct keldon_dir_state {
    int32_t current;                // 1 while an entry is current
    keldon_fileinfo_record info;    // of the current entry; zero when it could not be examined
    char path[KELDON_PATH_BUFFER];  // as given, cut to fit and always terminated
    DIR* handle;
    char name[KELDON_PATH_BUFFER];  // the current entry's name
    char* entry;                    // name while an entry is current, else null
};

// Owns its directory handle and closes it on the last release.
struct keldon_dir : keldon_object {
    keldon_dir_state state;
};

// ---- file objects ----------------------------------------------------------------------

// A new file object (one reference for the caller) in the thread's current pool / in the
// pool. Null on failure: EINVAL for a null path, else the system's error (ENOENT, EACCES,
// EEXIST, ELOOP, ENAMETOOLONG, ...).
keldon_file* keldon_file_open(const char* path, uint32_t open_flags, uint32_t obj_flags) noexcept;
keldon_file* keldon_file_open_in(keldon_mempool* pool, const char* path, uint32_t open_flags,
                                 uint32_t obj_flags) noexcept;
// Wraps an open descriptor in a new file object that will close it. When the object
// cannot be made the descriptor is closed and null returned (the pool's error; EBADF for
// a negative descriptor).
keldon_file* keldon_file_from_fd(keldon_mempool* pool, uint32_t obj_flags, int32_t fd) noexcept;

// Writes the whole buffer, resuming after a short system write. 1 (also for length 0);
// 0 with EINVAL for null arguments, ENOLCK, or the system's error (the bytes before it
// may have been written).
int keldon_file_write(keldon_file* file, const void* data, uint64_t length) noexcept;
// One system read: the bytes read, 0 at the end of the file, -1 with EINVAL (null
// arguments, negative size), ENOLCK or the system's error.
int32_t keldon_file_read(keldon_file* file, void* buffer, int32_t size) noexcept;
// See the seek origins. 1/0: EINVAL, ENOLCK, the system's error.
int keldon_file_seek(keldon_file* file, int64_t offset, int origin) noexcept;
// keldon_os_truncate on the descriptor. 1/0 as seek.
int keldon_file_truncate(keldon_file* file) noexcept;
// keldon_os_rename. 1/0: EINVAL for a null path, the system's error.
int keldon_file_rename(const char* old_path, const char* new_path) noexcept;

// ---- file information ------------------------------------------------------------------

// A new information object (one reference) for the path, symbolic links followed.
// Null when the path cannot be examined: no library error is set, keldon_os_last_errno
// tells why (EINVAL for a null path). Pool creation failures set the pool's error.
keldon_fileinfo* keldon_fileinfo_stat(const char* path) noexcept;
keldon_fileinfo* keldon_fileinfo_stat_in(keldon_mempool* pool, uint32_t obj_flags, const char* path) noexcept;
// A new object holding a copy of the record. Null: EINVAL for a null record, the pool's
// error.
keldon_fileinfo* keldon_fileinfo_new(keldon_mempool* pool, uint32_t obj_flags,
                                     const keldon_fileinfo_record* record) noexcept;

// All ones with EINVAL for a null object.
uint32_t keldon_fileinfo_flags(const keldon_fileinfo* info) noexcept;
uint64_t keldon_fileinfo_size(const keldon_fileinfo* info) noexcept;
// A new UTC date object in the information object's pool, with KELDON_OBJ_UNREGISTERED
// (one reference for the caller). Null with EINVAL for a null object or a time the date
// cannot hold; the pool's error when it cannot be made.
keldon_time* keldon_fileinfo_atime(const keldon_fileinfo* info) noexcept;
keldon_time* keldon_fileinfo_mtime(const keldon_fileinfo* info) noexcept;
keldon_time* keldon_fileinfo_ctime(const keldon_fileinfo* info) noexcept;

// ---- directory iterator ----------------------------------------------------------------

// Entries come in the system's order, "." and ".." included.

// Opens the directory (in the current pool, or the given pool) and makes its first
// entry current. Null: EINVAL for a null path, the system's error when the directory
// cannot be opened, the pool's error.
keldon_dir* keldon_dir_open(const char* path) noexcept;
keldon_dir* keldon_dir_open_in(keldon_mempool* pool, uint32_t obj_flags, const char* path) noexcept;
// Makes the next entry current: 1; 0 at the end (last error 0) or on a failure (the
// system's error), either way without a current entry afterwards; EINVAL for null.
// An entry that cannot be examined (vanished, dangling link, no permission) is current
// with zeroed information.
int keldon_dir_next(keldon_dir* dir) noexcept;
// A new string in the thread's current pool with the current entry's name. Null: EINVAL
// for null, ENOENT when no entry is current, the pool's error.
keldon_string* keldon_dir_name(const keldon_dir* dir) noexcept;
// A new information object (iterator's pool, object flags 0) for the current entry.
// Null as keldon_dir_name.
keldon_fileinfo* keldon_dir_info(const keldon_dir* dir) noexcept;

// ---- portable layer: 1/0 with the reason in errno, no library error --------------------

// Start-up hook of the file-system layer, called from keldon_init; nothing to do here. 1.
int keldon_os_init() noexcept;
// Maps the open flags (see above), opens and stores the descriptor; for APPEND and
// AT_END the position is then the end. On failure nothing stays open.
int keldon_os_open(int32_t* fd, const char* path, uint32_t open_flags) noexcept;
int keldon_os_seek(int32_t fd, int64_t offset, int origin) noexcept;
int keldon_os_close(int32_t fd) noexcept;
// 1 when all length bytes were written (resuming after short system writes).
int keldon_os_write(int32_t fd, const void* data, int32_t length) noexcept;
// The system read's result (-1 on failure).
int32_t keldon_os_read(int32_t fd, void* buffer, int32_t size) noexcept;
// Examines the path, following symbolic links, and fills the record.
int keldon_os_stat(const char* path, keldon_fileinfo_record* record) noexcept;
// Opens the directory into a zeroed state without reading an entry.
int keldon_os_opendir(keldon_dir_state* state, const char* path) noexcept;
// Makes the next entry current (see keldon_dir_next); 0 at the end with errno 0, or on a
// failure with its errno, clearing the current entry.
int keldon_os_readdir(keldon_dir_state* state) noexcept;
// Closes the handle (none is fine) and clears the current entry.
int keldon_os_closedir(keldon_dir_state* state) noexcept;
// The calling thread's errno; the request code maps a failed examination with it.
int keldon_os_last_errno() noexcept;

// Appends the path to out, preceded by the working directory (read into 2048 bytes) and
// "/" when it does not begin with "/"; not normalised. 0 for null arguments (EINVAL),
// when the working directory cannot be read, or with the string's error.
int keldon_make_absolute_path(const char* path, keldon_string* out) noexcept;
// Process-wide: changes the working directory of every thread.
int keldon_os_chdir(const char* path) noexcept;
int keldon_os_chdir_string(const keldon_string* path) noexcept;

// Sets every entry of the process environment in the list (name before the first "=",
// the rest as value, empty without "="; empty names skipped), in order; stops at the
// first failure (the list's error). 1 when every entry was stored.
int keldon_env_to_dictionary(keldon_strmap* list) noexcept;
int keldon_env_copy(keldon_strmap* list) noexcept;
// A new string with the variable's value, or the default when it is unset. Null when
// unset without a default (or for a null name, with errno EINVAL), or the pool's error.
keldon_string* keldon_env_get(const char* name, keldon_mempool* pool, uint32_t obj_flags,
                              const char* default_text) noexcept;

int keldon_os_unlink(const char* path) noexcept;
// Mode 0700.
int keldon_os_mkdir(const char* path) noexcept;
// Replaces an existing target as the system does.
int keldon_os_rename(const char* old_path, const char* new_path) noexcept;
// Empties the file and puts its position at 0, updating its modification time even when
// it was empty already.
int keldon_os_truncate(int32_t fd) noexcept;
// Appends one new string "/" (in the array's pool); the append's result.
int keldon_os_list_roots(keldon_array* roots) noexcept;

// ---- hashes and paths ------------------------------------------------------------------

// A 32-bit value of the lower-cased path and the file's status (flags, size, times) that
// changes when the file is modified or replaced; 0 when the path cannot be examined.
uint32_t keldon_file_hash(const char* path) noexcept;
// Appends the path made absolute (keldon_make_absolute_path) and cleaned
// (keldon_path_clean) to out. 1/0 as those.
int keldon_path_clean_native(const char* path, keldon_string* out) noexcept;

namespace keldon::detail {
// keldon_file_hash of an examined record.
uint32_t file_hash_of(std::string_view path, const keldon_fileinfo_record& record) noexcept;
}  // namespace keldon::detail
