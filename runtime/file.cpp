/*
 * Wraps the POSIX file, directory and environment calls in two layers. The lower one reports
 * failure as 0 or -1 and leaves the reason in errno; the object layer above it generally copies
 * that errno into the runtime's own error through the fail helpers. File and directory objects own
 * their descriptor or handle and give it up in a destructor, so releasing the object is what
 * closes it. Work on an open file object runs under that object's lock. A directory object holds
 * its current entry from the moment it opens, and each step overwrites that entry.
 */
#include "runtime/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"

// POSIX leaves it to the program to declare this variable; the environment walk further down reads
// it directly.
extern char** environ;

using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::fail_null;

namespace {

// Holds an object's own mutex (when it has one) around one system call.
class object_lock {
public:
    // The result of the lock call is remembered, so the destructor unlocks only what was really
    // locked. Callers must test ok() before they touch the descriptor.
    explicit object_lock(keldon_object* o) noexcept : o_(o), ok_(keldon_object_lock(o) != 0) {}
    ~object_lock() {
        if (ok_) {
            // Declared before the unlock and so destroyed after it. The methods set their error
            // before this destructor runs, and the unlock must not replace it.
            keldon::detail::error_keeper keep;
            keldon_object_unlock(o_);
        }
    }
    // A copy would unlock the same mutex a second time.
    object_lock(const object_lock&) = delete;
    object_lock& operator=(const object_lock&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    keldon_object* o_;
    bool ok_;
};

// Ends a failed construction: drops the half-built object and gives a null of the type the caller
// returns, with the release bracketed by the error keeper so that the first failure stays the
// reported one.
template <class T>
T* discard(keldon_object* obj) noexcept {
    keldon::detail::error_keeper keep;
    keldon_object_release(obj);
    return nullptr;
}

// errno value of a failed portable call: stored so that keldon_os_last_errno reads it.
int os_fail(int err) noexcept {
    errno = err;
    return 0;
}

// Any origin other than start or end, including an unknown value, counts from the current
// position.
int whence(int origin) noexcept {
    switch (origin) {
        case KELDON_SEEK_START:
            return SEEK_SET;
        case KELDON_SEEK_END:
            return SEEK_END;
        default:
            return SEEK_CUR;
    }
}

// Builds the open(2) flags. Without the read-only bit the file is opened for both reading and
// writing. Create also empties an existing file, while append creates a missing one and keeps what
// is there: create alone gives O_RDWR, O_CREAT and O_TRUNC plus the two flags added at the end.
// KELDON_FILE_AT_END has no system flag and is handled by keldon_os_open.
int system_flags(uint32_t flags) noexcept {
    int f = (flags & KELDON_FILE_READONLY) ? O_RDONLY : O_RDWR;
    if (flags & KELDON_FILE_CREATE) {
        f |= O_CREAT | O_TRUNC;
    }
    // Every write of a log lands at the end, even when another handle or process has
    // appended since, or a rotation has emptied the file.
    if (flags & KELDON_FILE_APPEND) {
        f |= O_CREAT | O_APPEND;
    }
    if (flags & KELDON_FILE_TRUNCATE) {
        f |= O_TRUNC;
    }
    if (flags & KELDON_FILE_EXCLUSIVE) {
        f |= O_CREAT | O_EXCL;
    }
    // A link planted where the server creates a file must not redirect its writes.
    if (f & O_CREAT) {
        f |= O_NOFOLLOW;
    }
    // Set at open, so that a child forked by another thread meanwhile never inherits it.
    return f | O_CLOEXEC;
}

// The whole buffer in as few system writes as the system allows; a short write goes on
// with the rest. 0 with errno on failure.
int write_all(int fd, const char* p, uint64_t n) noexcept {
    constexpr uint64_t kPiece = 0xFFFFFFFFu;
    while (n > 0) {
        // The count may come back smaller than asked: with 10 bytes left and 4 written, p moves on
        // by 4 and the next round asks for 6. When a later round fails, the earlier bytes are
        // already in the file and the caller is not told how many.
        ssize_t w = ::write(fd, p, n < kPiece ? n : kPiece);
        if (w < 0) {
            return 0;
        }
        // n is above zero here, so a result of 0 means no progress; without this exit the loop
        // could spin forever.
        if (w == 0) {
            return os_fail(EIO);
        }
        p += w;
        n -= static_cast<uint64_t>(w);
    }
    return 1;
}

void fill_record(const struct stat& st, keldon_fileinfo_record* r) noexcept {
    r->flags = 0;
    if (S_ISDIR(st.st_mode)) {
        r->flags |= KELDON_FILEINFO_DIRECTORY;
    }
    // Looks only at the owner's permission bits, not at what this process may do: mode 0444 is
    // marked read-only, 0644 is not, and neither is 0000, because the owner's read bit has to be
    // set.
    if ((st.st_mode & S_IRUSR) && !(st.st_mode & S_IWUSR)) {
        r->flags |= KELDON_FILEINFO_READONLY;
    }
    r->size = static_cast<uint64_t>(st.st_size);
    // Times are kept in whole seconds, so two changes within one second look the same. The ctime
    // field is the time of the last status change, not of creation.
    r->atime = static_cast<uint64_t>(st.st_atim.tv_sec);
    r->mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    r->ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
}

// A negative descriptor means there is nothing to close; keldon_file_from_fd relies on this when
// it has to close the descriptor itself.
void file_destroy(keldon_object* obj) {
    auto* f = static_cast<keldon_file*>(obj);
    if (f->fd >= 0) {
        ::close(f->fd);
        f->fd = -1;
    }
}

void dir_destroy(keldon_object* obj) {
    keldon_os_closedir(&static_cast<keldon_dir*>(obj)->state);
}

// Shared by the three time getters, which differ only in the record field they pass as a member
// pointer. Each call makes a new time object in the pool of the info object; a value the time
// object refuses gives EINVAL.
keldon_time* date_of(const keldon_fileinfo* info, uint64_t keldon_fileinfo_record::*field) noexcept {
    if (info == nullptr) {
        return fail_null<keldon_time>(EINVAL);
    }
    keldon_time* t = keldon_time_new(info->pool, KELDON_OBJ_UNREGISTERED);
    if (t == nullptr) {
        return nullptr;
    }
    if (!keldon_time_set_time(t, static_cast<int64_t>(info->info.*field))) {
        keldon_object_release(t);
        return fail_null<keldon_time>(EINVAL);
    }
    return t;
}

// n must lie between 1 and 31, since a shift by 32 is undefined. Bits pushed out at the top come
// back at the bottom: rotl(0x80000001, 13) is 0x00003000.
constexpr uint32_t rotl(uint32_t v, int n) noexcept {
    return (v << n) | (v >> (32 - n));
}

}  // namespace

// ---- file objects ----------------------------------------------------------------------

keldon_file* keldon_file_open(const char* path, uint32_t open_flags, uint32_t obj_flags) noexcept {
    return keldon_file_open_in(keldon_thread_pool(), path, open_flags, obj_flags);
}

keldon_file* keldon_file_open_in(keldon_mempool* pool, const char* path, uint32_t open_flags,
                                 uint32_t obj_flags) noexcept {
    if (path == nullptr) {
        return fail_null<keldon_file>(EINVAL);
    }
    int32_t fd = -1;
    if (!keldon_os_open(&fd, path, open_flags)) {
        int err = errno;
        return fail_null<keldon_file>(err);
    }
    // From here the descriptor belongs to the callee, which closes it if no object can be made, so
    // there is nothing to clean up here.
    return keldon_file_from_fd(pool, obj_flags, fd);
}

// Takes over the descriptor: once fd is not negative, it either ends up in the returned object or
// is closed before null is returned. The caller must not close it in either case.
keldon_file* keldon_file_from_fd(keldon_mempool* pool, uint32_t obj_flags, int32_t fd) noexcept {
    if (fd < 0) {
        return fail_null<keldon_file>(EBADF);
    }
    auto* f = keldon::detail::new_object<keldon_file>(pool, obj_flags);
    if (f == nullptr) {
        keldon::detail::error_keeper keep;
        ::close(fd);
        return nullptr;
    }
    // Stored before the destructor is registered, because file_destroy reads this field.
    f->fd = fd;
    if (!keldon_object_set_destructor(f, file_destroy, nullptr)) {
        // The descriptor goes exactly once, whether or not the destructor was stored.
        keldon::detail::error_keeper keep;
        // Makes file_destroy skip its close should the release below run it; a second close could
        // hit an unrelated file that had been given the same number meanwhile.
        f->fd = -1;
        ::close(fd);
        keldon_object_release(f);
        return nullptr;
    }
    return f;
}

// Writes everything or fails. A length of 0 succeeds without taking the lock, even with null data.
// The lock is held across all the pieces write_all needs, so other calls on the same locked object
// cannot slip in between them.
int keldon_file_write(keldon_file* file, const void* data, uint64_t length) noexcept {
    if (file == nullptr || (data == nullptr && length > 0)) {
        return fail(EINVAL);
    }
    if (length == 0) {
        return 1;
    }
    object_lock lock(file);
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    if (!write_all(file->fd, static_cast<const char*>(data), length)) {
        int err = errno;
        return fail(err);
    }
    return 1;
}

int32_t keldon_file_read(keldon_file* file, void* buffer, int32_t size) noexcept {
    if (file == nullptr || buffer == nullptr || size < 0) {
        return fail_index(EINVAL);
    }
    object_lock lock(file);
    if (!lock.ok()) {
        return fail_index(ENOLCK);
    }
    // One system read only, so fewer bytes than asked for is a normal result and 0 means the end
    // of the file. The count cannot exceed size and therefore fits the 32-bit return value.
    ssize_t n = ::read(file->fd, buffer, static_cast<size_t>(size));
    if (n < 0) {
        int err = errno;
        return fail_index(err);
    }
    return static_cast<int32_t>(n);
}

int keldon_file_seek(keldon_file* file, int64_t offset, int origin) noexcept {
    if (file == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(file);
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    if (!keldon_os_seek(file->fd, offset, origin)) {
        int err = errno;
        return fail(err);
    }
    return 1;
}

// Empties the file and also moves its position back to the start, as keldon_os_truncate does both.
int keldon_file_truncate(keldon_file* file) noexcept {
    if (file == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(file);
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    if (!keldon_os_truncate(file->fd)) {
        int err = errno;
        return fail(err);
    }
    return 1;
}

int keldon_file_rename(const char* old_path, const char* new_path) noexcept {
    if (!keldon_os_rename(old_path, new_path)) {
        int err = errno;
        return fail(err);
    }
    return 1;
}

// ---- file information ------------------------------------------------------------------

keldon_fileinfo* keldon_fileinfo_stat(const char* path) noexcept {
    return keldon_fileinfo_stat_in(keldon_thread_pool(), 0, path);
}

keldon_fileinfo* keldon_fileinfo_stat_in(keldon_mempool* pool, uint32_t obj_flags,
                                         const char* path) noexcept {
    keldon_fileinfo_record r;
    // A failed stat returns null with the reason in errno, where keldon_os_last_errno reads it.
    if (!keldon_os_stat(path, &r)) {
        return nullptr;
    }
    return keldon_fileinfo_new(pool, obj_flags, &r);
}

// Copies the record into the object, so the caller's record may be a local variable or a directory
// state that is about to change.
keldon_fileinfo* keldon_fileinfo_new(keldon_mempool* pool, uint32_t obj_flags,
                                     const keldon_fileinfo_record* record) noexcept {
    if (record == nullptr) {
        return fail_null<keldon_fileinfo>(EINVAL);
    }
    auto* info = keldon::detail::new_object<keldon_fileinfo>(pool, obj_flags);
    if (info == nullptr) {
        return nullptr;
    }
    info->info = *record;
    if (!keldon_object_set_destructor(info, nullptr, nullptr)) {
        return discard<keldon_fileinfo>(info);
    }
    return info;
}

uint32_t keldon_fileinfo_flags(const keldon_fileinfo* info) noexcept {
    if (info == nullptr) {
        keldon_error_set(EINVAL);
        // This value has every bit set, so a caller must rule it out before testing single flags.
        return UINT32_MAX;
    }
    return info->info.flags;
}

uint64_t keldon_fileinfo_size(const keldon_fileinfo* info) noexcept {
    if (info == nullptr) {
        keldon_error_set(EINVAL);
        return UINT64_MAX;
    }
    return info->info.size;
}

keldon_time* keldon_fileinfo_atime(const keldon_fileinfo* info) noexcept {
    return date_of(info, &keldon_fileinfo_record::atime);
}

keldon_time* keldon_fileinfo_mtime(const keldon_fileinfo* info) noexcept {
    return date_of(info, &keldon_fileinfo_record::mtime);
}

keldon_time* keldon_fileinfo_ctime(const keldon_fileinfo* info) noexcept {
    return date_of(info, &keldon_fileinfo_record::ctime);
}

// ---- directory iterator ----------------------------------------------------------------

keldon_dir* keldon_dir_open(const char* path) noexcept {
    return keldon_dir_open_in(keldon_thread_pool(), 0, path);
}

// Opens the directory and loads its first entry, so a caller reads the name and info first and
// calls keldon_dir_next afterwards; calling next first would skip an entry.
keldon_dir* keldon_dir_open_in(keldon_mempool* pool, uint32_t obj_flags, const char* path) noexcept {
    if (path == nullptr) {
        return fail_null<keldon_dir>(EINVAL);
    }
    auto* d = keldon::detail::new_object<keldon_dir>(pool, obj_flags);
    if (d == nullptr) {
        return nullptr;
    }
    // Must be null before the destructor is registered: a release before the directory is open
    // would otherwise hand an unset handle to closedir.
    d->state.handle = nullptr;
    if (!keldon_object_set_destructor(d, dir_destroy, nullptr)) {
        return discard<keldon_dir>(d);
    }
    if (!keldon_os_opendir(&d->state, path)) {
        // Saved before the release, which may run code that changes errno.
        int err = errno;
        keldon_object_release(d);
        return fail_null<keldon_dir>(err);
    }
    // The result is ignored on purpose of the interface: when no entry could be read the open
    // still succeeds, and keldon_dir_name and keldon_dir_info then answer ENOENT.
    keldon_os_readdir(&d->state);
    return d;
}

int keldon_dir_next(keldon_dir* dir) noexcept {
    if (dir == nullptr) {
        return fail(EINVAL);
    }
    // The end of the directory also arrives here as a failure, but with errno 0, because
    // keldon_os_readdir clears it first. An error value of 0 is thus what tells the end from a
    // real read error.
    if (!keldon_os_readdir(&dir->state)) {
        int err = errno;
        return fail(err);
    }
    return 1;
}

keldon_string* keldon_dir_name(const keldon_dir* dir) noexcept {
    if (dir == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    if (!dir->state.current) {
        return fail_null<keldon_string>(ENOENT);
    }
    return keldon_string_create(dir->state.name);
}

keldon_fileinfo* keldon_dir_info(const keldon_dir* dir) noexcept {
    if (dir == nullptr) {
        return fail_null<keldon_fileinfo>(EINVAL);
    }
    if (!dir->state.current) {
        return fail_null<keldon_fileinfo>(ENOENT);
    }
    // When the entry could not be examined, the record holds only zeros and an info object is
    // still made from it.
    return keldon_fileinfo_new(dir->pool, 0, &dir->state.info);
}

// ---- portable layer --------------------------------------------------------------------

int keldon_os_init() noexcept {
    return 1;
}

int keldon_os_open(int32_t* fd, const char* path, uint32_t open_flags) noexcept {
    if (fd == nullptr || path == nullptr) {
        return os_fail(EINVAL);
    }
    // A new file gets at most read and write permission for its owner; the process umask can take
    // away more.
    int d = ::open(path, system_flags(open_flags), 0600);
    if (d < 0) {
        return 0;
    }
    // For append the system moves each write to the end anyway, and this sets the starting
    // position to match. For at-end it is the only positioning, so later seeks and writes move
    // freely. Something that cannot seek, such as a pipe, makes the open fail.
    if ((open_flags & (KELDON_FILE_APPEND | KELDON_FILE_AT_END)) && ::lseek(d, 0, SEEK_END) < 0) {
        int err = errno;
        ::close(d);
        return os_fail(err);
    }
    *fd = d;
    return 1;
}

int keldon_os_seek(int32_t fd, int64_t offset, int origin) noexcept {
    // lseek returns the new offset, and 0 is a valid one, so only a negative result is a failure.
    return ::lseek(fd, offset, whence(origin)) >= 0 ? 1 : 0;
}

int keldon_os_close(int32_t fd) noexcept {
    return ::close(fd) == 0 ? 1 : 0;
}

int keldon_os_write(int32_t fd, const void* data, int32_t length) noexcept {
    // The sign is checked before the conversion to 64 bits unsigned, where -1 would become an
    // enormous length.
    if (length < 0 || (data == nullptr && length > 0)) {
        return os_fail(EINVAL);
    }
    return write_all(fd, static_cast<const char*>(data), static_cast<uint64_t>(length));
}

int32_t keldon_os_read(int32_t fd, void* buffer, int32_t size) noexcept {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(::read(fd, buffer, static_cast<size_t>(size)));
}

int keldon_os_stat(const char* path, keldon_fileinfo_record* record) noexcept {
    if (path == nullptr || record == nullptr) {
        return os_fail(EINVAL);
    }
    struct stat st;
    // Follows symbolic links, so the record describes the target. On failure the record is left
    // untouched.
    if (::stat(path, &st) != 0) {
        return 0;
    }
    fill_record(st, record);
    return 1;
}

// The state must not hold an open handle, because clearing it would lose that handle without
// closing it.
int keldon_os_opendir(keldon_dir_state* state, const char* path) noexcept {
    if (state == nullptr || path == nullptr) {
        return os_fail(EINVAL);
    }
    std::memset(state, 0, sizeof *state);
    // Copying one byte less than the buffer holds leaves the last zero from memset as terminator.
    // A longer path is cut in this copy only; opendir gets the full one.
    std::strncpy(state->path, path, sizeof state->path - 1);
    state->handle = ::opendir(path);
    return state->handle != nullptr ? 1 : 0;
}

int keldon_os_readdir(keldon_dir_state* state) noexcept {
    if (state == nullptr) {
        return os_fail(EINVAL);
    }
    // The old entry is cleared before anything can fail, so after the end or an error no stale
    // name or info passes for a current one.
    state->current = 0;
    state->entry = nullptr;
    std::memset(&state->info, 0, sizeof state->info);
    if (state->handle == nullptr) {
        return os_fail(EBADF);
    }
    // readdir returns null both at the end and on error, and leaves errno alone at the end; only a
    // zero set beforehand tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(state->handle);
    if (e == nullptr) {
        return 0;
    }
    std::strncpy(state->name, e->d_name, sizeof state->name - 1);
    state->name[sizeof state->name - 1] = 0;
    // Points into the state itself, so a bytewise copy of the state would still refer to the
    // original's buffer.
    state->entry = state->name;
    state->current = 1;
    // Relative to the open directory: no path to cut, and the right entry even when the
    // directory was renamed meanwhile.
    struct stat st;
    // Follows symbolic links. If this fails, for example on a link whose target is gone, the entry
    // still counts and its info stays all zero.
    if (::fstatat(::dirfd(state->handle), e->d_name, &st, 0) == 0) {
        fill_record(st, &state->info);
    }
    return 1;
}

int keldon_os_closedir(keldon_dir_state* state) noexcept {
    if (state == nullptr) {
        return os_fail(EINVAL);
    }
    state->current = 0;
    state->entry = nullptr;
    int ok = 1;
    if (state->handle != nullptr) {
        ok = ::closedir(state->handle) == 0 ? 1 : 0;
        // Cleared so that a second call finds nothing to close and returns 1; dir_destroy depends
        // on this for a directory that never opened.
        state->handle = nullptr;
    }
    return ok;
}

int keldon_os_last_errno() noexcept {
    return errno;
}

// Appends to whatever out already holds. A relative path gets the working directory and a slash in
// front: "a/b" in /srv becomes "/srv/a/b", and in the root directory "//a/b". Dots and doubled
// slashes stay as they are, and a failure partway can leave out longer than before.
int keldon_make_absolute_path(const char* path, keldon_string* out) noexcept {
    if (path == nullptr || out == nullptr) {
        return os_fail(EINVAL);
    }
    if (path[0] != '/') {
        char cwd[KELDON_PATH_BUFFER];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return 0;
        }
        if (!keldon_string_append(out, cwd) || !keldon_string_append(out, "/")) {
            return 0;
        }
    }
    return keldon_string_append(out, path);
}

int keldon_os_chdir(const char* path) noexcept {
    if (path == nullptr) {
        return os_fail(EINVAL);
    }
    // The working directory belongs to the whole process, so this changes how relative paths
    // resolve in every thread.
    return ::chdir(path) == 0 ? 1 : 0;
}

int keldon_os_chdir_string(const keldon_string* path) noexcept {
    if (path == nullptr) {
        return os_fail(EINVAL);
    }
    return keldon_os_chdir(keldon_string_cstr(path));
}

int keldon_env_to_dictionary(keldon_strmap* list) noexcept {
    if (list == nullptr) {
        return fail(EINVAL);
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* entry = *e;
        // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c". An
        // entry without one becomes a name with an empty value, and one that starts with it has no
        // name and is skipped.
        const char* eq = std::strchr(entry, '=');
        size_t name_len = eq != nullptr ? static_cast<size_t>(eq - entry) : std::strlen(entry);
        if (name_len == 0) {
            continue;
        }
        const char* value = eq != nullptr ? eq + 1 : "";
        if (!keldon_strmap_set_bytes(list, entry, name_len, value, std::strlen(value))) {
            // Entries stored before the failure remain in the map.
            return 0;
        }
    }
    return 1;
}

int keldon_env_copy(keldon_strmap* list) noexcept {
    return keldon_env_to_dictionary(list);
}

keldon_string* keldon_env_get(const char* name, keldon_mempool* pool, uint32_t obj_flags,
                              const char* default_text) noexcept {
    if (name == nullptr) {
        os_fail(EINVAL);
        return nullptr;
    }
    // The default applies only when the variable is not set; one that is set but empty gives an
    // empty string. Not set and without a default gives null, with no error set here.
    const char* value = ::getenv(name);
    if (value == nullptr) {
        value = default_text;
    }
    if (value == nullptr) {
        return nullptr;
    }
    return keldon_string_new(pool, obj_flags, value);
}

int keldon_os_unlink(const char* path) noexcept {
    if (path == nullptr) {
        return os_fail(EINVAL);
    }
    return ::unlink(path) == 0 ? 1 : 0;
}

int keldon_os_mkdir(const char* path) noexcept {
    if (path == nullptr) {
        return os_fail(EINVAL);
    }
    // Access for the owner only, less what the umask removes. Missing parent directories are not
    // created.
    return ::mkdir(path, 0700) == 0 ? 1 : 0;
}

int keldon_os_rename(const char* old_path, const char* new_path) noexcept {
    if (old_path == nullptr || new_path == nullptr) {
        return os_fail(EINVAL);
    }
    return ::rename(old_path, new_path) == 0 ? 1 : 0;
}

// The first cut leaves the file position where it was. At position 100 the single byte therefore
// lands at offset 100 and the size goes from 0 to 101 before the second cut brings it back to 0;
// with append it lands at 0. The final seek keeps the next write from leaving a gap at the front.
int keldon_os_truncate(int32_t fd) noexcept {
    // The byte written in between changes the size, so the modification time moves even
    // for a file that was empty already.
    static const char zero = 0;
    if (::ftruncate(fd, 0) != 0) {
        return 0;
    }
    ssize_t w = ::write(fd, &zero, 1);
    if (w != 1) {
        return w < 0 ? 0 : os_fail(EIO);
    }
    return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 ? 1 : 0;
}

int keldon_os_list_roots(keldon_array* roots) noexcept {
    if (roots == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* root = keldon_string_new(roots->pool, 0, "/");
    if (root == nullptr) {
        return 0;
    }
    // Only a failed append releases the string here; after a successful one this function no
    // longer touches it.
    if (!keldon_array_append(roots, root)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(root);
        return 0;
    }
    return 1;
}

// ---- hashes and paths ------------------------------------------------------------------

uint32_t keldon::detail::file_hash_of(std::string_view path, const keldon_fileinfo_record& r) noexcept {
    // Modification and status change move together on every write; combined by plain
    // exclusive or they would cancel out, so the status-change time enters rotated.
    return static_cast<uint32_t>(hash_nocase(path)) ^ r.flags ^ static_cast<uint32_t>(r.size) ^
           static_cast<uint32_t>(r.atime) ^ static_cast<uint32_t>(r.mtime) ^
           rotl(static_cast<uint32_t>(r.ctime), 13);
}

// Returns 0 when the file cannot be examined. The access time is part of the hash, so merely
// reading the file can change the result.
uint32_t keldon_file_hash(const char* path) noexcept {
    keldon_fileinfo_record r;
    if (!keldon_os_stat(path, &r)) {
        return 0;
    }
    return keldon::detail::file_hash_of(path, r);
}

int keldon_path_clean_native(const char* path, keldon_string* out) noexcept {
    if (path == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    // Holds the absolute path while it is built, so out is not touched unless that step succeeds.
    // It is created unregistered and released by hand on the way out.
    keldon_string* full = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, nullptr);
    if (full == nullptr) {
        return 0;
    }
    int ok = keldon_make_absolute_path(path, full);
    if (!ok) {
        // An unreadable working directory sets only errno.
        keldon_error_set(errno);
    } else {
        ok = keldon_path_clean(out, full);
    }
    // Covers the release of the temporary, so that an error set above is still the one the caller
    // sees.
    keldon::detail::error_keeper keep;
    keldon_object_release(full);
    return ok;
}
