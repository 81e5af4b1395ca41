/*
 * Exercises the runtime's file layer against a real file system: opening with flag combinations,
 * reading, writing and seeking, file information, directory walks, path building, the environment
 * copy, the file hash and the portable keldon_os_ calls. The fixture gives a test its own
 * temporary folder, raw system-call helpers prepare and inspect files independently of the
 * library, and held releases library objects before the fixture is torn down. Many tests run a
 * table of cases in a loop, with SCOPED_TRACE naming the failing row. Failures show up in two
 * places, keldon_error_get and keldon_os_last_errno, and the tests pin down which one a call uses,
 * usually clearing the library error first.
 */
#include "runtime/file.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

// POSIX leaves it to the program to declare this variable. fake_environment swaps the pointer to
// show the library a made-up environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Built from pointer and length, so a zero byte inside the string would show up in a comparison
// instead of ending it early.
std::string text(const keldon_string* s) {
    return std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// Yields an empty string when getcwd fails, which includes a working directory too long for the
// buffer.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Each test works in a fresh temporary folder and leaves the working directory as it was.
class FileTest : public keldon::test::PoolTest {
protected:
    // The base fixture is set up first and torn down last, so pool_ is there for the whole life of
    // the test folder. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override {
        PoolTest::SetUp();
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/keldon-file-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        home_ = cwd();
    }
    // Goes back to the starting directory first, because a test may have moved into the folder
    // that is about to be deleted. File system errors go into ec, so cleaning up neither throws
    // nor fails the test.
    void TearDown() override {
        EXPECT_EQ(chdir(home_.c_str()), 0);
        // Folders made read-only by a test must be writable again to be removed.
        std::error_code ec;
        // The walk opens a subfolder only when it is incremented, so the permissions added in the
        // loop body take effect before the descent into that folder.
        for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            // is_directory follows links, and so does the permission change. Without the
            // is_symlink test a link to a folder would have its target's mode changed, even a
            // target outside the test folder.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(dir_, ec);
        PoolTest::TearDown();
    }

    // Joins with a slash, so dir_ must not end in one and name must be relative to the test
    // folder.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Creates or replaces a file with plain system calls, so a fault in the library cannot hide in
    // the setup. The ASSERT macros need a function returning void, and a failure leaves only this
    // helper: the calling test carries on with the failure recorded.
    static void put(const std::string& p, const std::string& content) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    // Reads the file afresh through its own descriptor, so tests can look at it while a library
    // handle is still open. A file that cannot be opened gives the marker "<missing>", which keeps
    // it apart from an empty file, whose content is "".
    static std::string get(const std::string& p) {
        std::string out;
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0) {
            return "<missing>";
        }
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }
    // Uses lstat, so for a link it reports the link itself and not its target. The result is cut
    // to the permission and set-id bits; 0 also stands for a path that cannot be examined.
    static mode_t mode_of(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Sets whole seconds with no nanoseconds, on a link itself rather than on its target. The
    // status-change time cannot be chosen this way: the system sets it to the current time as a
    // result of this call.
    static void set_times(const std::string& p, time_t atime, time_t mtime) {
        struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    }

    std::string dir_;
    std::string home_;
};

// Releases a library object at the end of the scope.
template <class T>
struct held {
    T* p;
    explicit held(T* obj) : p(obj) {}
    ~held() {
        if (p != nullptr) {
            keldon_object_release(p);
        }
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    T* operator->() const { return p; }
    operator T*() const { return p; }
};

// ---- open flags ------------------------------------------------------------------------

TEST_F(FileTest, OpenFlagCombinationsInUse) {
    struct Case {
        const char* name;
        uint32_t flags;
        const char* before;  // null: the file does not exist
        int open_err;        // 0: the open succeeds
        int write_ok;
        const char* after;  // content once "new" was written (if it opened)
        bool created;       // the file must now exist with mode 0600
    };
    // The contents show where writing starts. "new" over "old stuff" gives "new stuff" when the
    // file is neither emptied nor appended to (0x00), but just "new" with 0x04, which empties an
    // existing file even without 0x10. With 0x08 or 0x40 the text goes after "old", giving
    // "oldnew". 0x10 alone does not create a file.
    const Case cases[] = {
        {"read-only, missing", 0x02, nullptr, ENOENT, 0, "<missing>", false},
        {"read-only, present", 0x02, "old", 0, 0, "old", false},
        {"xml reader, present", 0x22, "old", 0, 0, "old", false},
        {"xml reader, missing", 0x22, nullptr, ENOENT, 0, "<missing>", false},
        {"read-write, missing", 0x00, nullptr, ENOENT, 0, "<missing>", false},
        {"read-write, present", 0x00, "old stuff", 0, 1, "new stuff", false},
        {"create, missing", 0x04, nullptr, 0, 1, "new", true},
        {"create, present", 0x04, "old stuff", 0, 1, "new", false},
        {"create and truncate, present", 0x14, "old stuff", 0, 1, "new", false},
        {"truncate alone, missing", 0x10, nullptr, ENOENT, 0, "<missing>", false},
        {"append, missing", 0x08, nullptr, 0, 1, "new", true},
        {"append, present", 0x08, "old", 0, 1, "oldnew", false},
        {"at end, present", 0x40, "old", 0, 1, "oldnew", false},
        {"exclusive, missing", 0x80, nullptr, 0, 1, "new", true},
        {"exclusive, present", 0x80, "old", EEXIST, 0, "old", false},
        {"ignored bits", 0x01 | 0x20 | 0x08, "old", 0, 1, "oldnew", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path("f");
        // Removes what the previous row left, so a row without earlier content really starts with
        // no file.
        unlink(p.c_str());
        if (c.before != nullptr) {
            put(p, c.before);
        }
        keldon_error_set(0);
        held<keldon_file> f(keldon_file_open_in(pool_, p.c_str(), c.flags, 0));
        if (c.open_err != 0) {
            EXPECT_EQ(f.p, nullptr);
            EXPECT_EQ(keldon_error_get(), c.open_err);
        } else {
            ASSERT_NE(f.p, nullptr);
            // Looks at the descriptor itself, since the close-on-exec flag belongs to the
            // descriptor and cannot be seen through the library's read and write calls.
            EXPECT_NE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0)
                << "a child started with exec must not inherit it";
            keldon_error_set(0);
            EXPECT_EQ(keldon_file_write(f, "new", 3), c.write_ok);
            // A handle opened read-only still opens; it is the write that fails, with the system's
            // EBADF for a descriptor not open for writing.
            if (!c.write_ok) {
                EXPECT_EQ(keldon_error_get(), EBADF);
            }
        }
        // Read while the handle is still open, so written bytes must have reached the file by the
        // time keldon_file_write returns, not at release.
        EXPECT_EQ(get(p), c.after);
        if (c.created) {
            EXPECT_EQ(mode_of(p), 0600u);
        }
    }
}

TEST_F(FileTest, CreatingOpensRefuseASymbolicLink) {
    struct Case {
        const char* name;
        uint32_t flags;
        int err;
    };
    // An exclusive open reports EEXIST where the others report ELOOP: by POSIX, exclusive creation
    // treats a link as an existing name, wherever it points.
    const Case cases[] = {
        {"create", 0x04, ELOOP},        {"create and truncate", 0x14, ELOOP}, {"append", 0x08, ELOOP},
        {"append at end", 0x48, ELOOP}, {"exclusive", 0x80, EEXIST},
    };
    std::string target = path("target");
    std::string missing = path("not-yet");
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(symlink(missing.c_str(), path("dangling").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each row, so an open that emptied the target through the link would be
        // seen in that row and not be masked by an earlier one.
        put(target, "keep");
        keldon_error_set(0);
        EXPECT_EQ(keldon_file_open_in(pool_, path("link").c_str(), c.flags, 0), nullptr);
        EXPECT_EQ(keldon_error_get(), c.err);
        EXPECT_EQ(get(target), "keep");
        keldon_error_set(0);
        EXPECT_EQ(keldon_file_open_in(pool_, path("dangling").c_str(), c.flags, 0), nullptr);
        EXPECT_EQ(keldon_error_get(), c.err);
        EXPECT_EQ(get(missing), "<missing>") << "a dangling link must not create its target";
    }
    // Reading is not creating: a link to a file to read is followed.
    held<keldon_file> f(keldon_file_open_in(pool_, path("link").c_str(), KELDON_FILE_READONLY, 0));
    ASSERT_NE(f.p, nullptr);
    char buf[8];
    EXPECT_EQ(keldon_file_read(f, buf, sizeof buf), 4);
}

// Two handles on one log (two hosts, or two processes) and a rotation that empties the
// file behind a handle's back.
TEST_F(FileTest, AppendHandlesKeepEachOthersLines) {
    std::string p = path("access.log");
    // One handle also carries the at-end flag and the other does not; both must append alike.
    held<keldon_file> a(keldon_file_open_in(pool_, p.c_str(), KELDON_FILE_APPEND | KELDON_FILE_AT_END, 0));
    held<keldon_file> b(keldon_file_open_in(pool_, p.c_str(), KELDON_FILE_APPEND, 0));
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(b.p, nullptr);
    ASSERT_TRUE(keldon_file_write(a, "a1\n", 3));
    ASSERT_TRUE(keldon_file_write(b, "b1\n", 3));
    // Handle a wrote up to offset 3 and b then added three more bytes. A write at a's own
    // remembered offset would overwrite "b1"; appending has to look up the current end of the file
    // for each write.
    ASSERT_TRUE(keldon_file_write(a, "a2\n", 3));
    EXPECT_EQ(get(p), "a1\nb1\na2\n");

    // Shortens the file by its path, so neither handle is told. Handle b last wrote up to offset
    // 6, and the next line must still land at offset 0.
    ASSERT_EQ(truncate(p.c_str(), 0), 0);
    ASSERT_TRUE(keldon_file_write(b, "b2\n", 3));
    EXPECT_EQ(get(p), "b2\n") << "no hole of zero bytes before the first line after a rotation";

    // Seeking does not redirect an appending handle's writes: "a3" goes after "b2" although the
    // position was moved to the start.
    ASSERT_TRUE(keldon_file_seek(a, 0, KELDON_SEEK_START));
    ASSERT_TRUE(keldon_file_write(a, "a3\n", 3));
    EXPECT_EQ(get(p), "b2\na3\n");
}

// ---- file operations -------------------------------------------------------------------

TEST_F(FileTest, WriteReadAndSeek) {
    std::string p = path("data");
    held<keldon_file> f(keldon_file_open_in(pool_, p.c_str(), KELDON_FILE_CREATE, 0));
    ASSERT_NE(f.p, nullptr);
    // Writing nothing succeeds, even with a null buffer. With a nonzero count a null buffer is
    // refused, as checked further down.
    EXPECT_EQ(keldon_file_write(f, nullptr, 0), 1);
    EXPECT_EQ(keldon_file_write(f, "x", 0), 1);
    EXPECT_EQ(get(p), "");
    ASSERT_TRUE(keldon_file_write(f, "hello world", 11));

    char buf[32] = {};
    EXPECT_EQ(keldon_file_read(f, buf, sizeof buf), 0) << "at the end";
    // The positions in the eleven bytes: seek to 6, read "wor" and stand at 9, go back 4 to 5,
    // read " w" and stand at 7, then 5 before the end is 6, where "world" runs to 11. The last
    // seek, by 0 with an unknown origin, stays at 11, so the read gives 0.
    ASSERT_TRUE(keldon_file_seek(f, 6, KELDON_SEEK_START));
    EXPECT_EQ(keldon_file_read(f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "wor");
    ASSERT_TRUE(keldon_file_seek(f, -4, KELDON_SEEK_CURRENT));
    EXPECT_EQ(keldon_file_read(f, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), " w");
    ASSERT_TRUE(keldon_file_seek(f, -5, KELDON_SEEK_END));
    EXPECT_EQ(keldon_file_read(f, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    ASSERT_TRUE(keldon_file_seek(f, 0, 7));  // any other origin counts from here
    EXPECT_EQ(keldon_file_read(f, buf, sizeof buf), 0);

    keldon_error_set(0);
    // A position before the start of the file is refused with EINVAL rather than moved up to 0.
    EXPECT_EQ(keldon_file_seek(f, -1, KELDON_SEEK_START), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_file_read(f, buf, -1), -1);
    EXPECT_EQ(keldon_file_read(f, nullptr, 4), -1);
    EXPECT_EQ(keldon_file_write(f, nullptr, 4), 0);

    struct NullCase {
        const char* name;
        int result;
        int expected;
    };
    keldon_error_set(0);
    // The calls run while the table is being built, not in the loop. The error code read after the
    // loop is therefore what these calls left behind, having been cleared just before.
    const NullCase nulls[] = {
        {"write", keldon_file_write(nullptr, "x", 1), 0},
        {"read", keldon_file_read(nullptr, buf, 1), -1},
        {"seek", keldon_file_seek(nullptr, 0, 1), 0},
        {"truncate", keldon_file_truncate(nullptr), 0},
        {"rename", keldon_file_rename(nullptr, p.c_str()), 0},
    };
    for (const NullCase& c : nulls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(FileTest, SharedLogCanBeTruncated) {
    std::string p = path("shared");
    // The same thread writes, truncates and writes again on a handle opened with
    // KELDON_OBJ_OWN_MUTEX, so each call must leave the handle usable for the next. After the
    // truncation "two" has to start at offset 0.
    held<keldon_file> f(keldon_file_open_in(pool_, p.c_str(), KELDON_FILE_APPEND, KELDON_OBJ_OWN_MUTEX));
    ASSERT_NE(f.p, nullptr);
    ASSERT_TRUE(keldon_file_write(f, "one\n", 4));
    ASSERT_TRUE(keldon_file_truncate(f));
    ASSERT_TRUE(keldon_file_write(f, "two\n", 4));
    EXPECT_EQ(get(p), "two\n");
}

TEST_F(FileTest, TruncateEmptiesTheFileAndMovesItsModificationTime) {
    // The empty content matters: truncating a file that is already empty changes no size, yet the
    // modification time must still move.
    for (const char* before : {"some content", ""}) {
        SCOPED_TRACE(before);
        std::string p = path("t");
        put(p, before);
        // Sets the time far into the past, so a change is visible at once without waiting for the
        // clock to tick.
        set_times(p, 1000000000, 1000000000);
        held<keldon_file> f(keldon_file_open_in(pool_, p.c_str(), 0, 0));
        ASSERT_NE(f.p, nullptr);
        // Moves away from the start, so the later write proves that truncation resets the
        // position. For "some content" the position would otherwise stay at 12, and "x" would
        // follow twelve zero bytes.
        ASSERT_TRUE(keldon_file_seek(f, 0, KELDON_SEEK_END));
        ASSERT_EQ(keldon_file_truncate(f), 1);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
        ASSERT_TRUE(keldon_file_write(f, "x", 1));
        EXPECT_EQ(get(p), "x") << "the position is back at the start";
    }
    held<keldon_file> ro(keldon_file_open_in(pool_, path("t").c_str(), KELDON_FILE_READONLY, 0));
    ASSERT_NE(ro.p, nullptr);
    keldon_error_set(0);
    EXPECT_EQ(keldon_file_truncate(ro), 0);
    int err = keldon_error_get();
    // Systems differ in the error for truncating a descriptor that is not open for writing, so
    // both codes are accepted. The "x" left by the last round of the loop must survive.
    EXPECT_TRUE(err == EINVAL || err == EBADF) << err;
    EXPECT_EQ(get(path("t")), "x");
}

TEST_F(FileTest, RenameReplacesTheTarget) {
    put(path("new"), "fresh");
    put(path("old"), "stale");
    ASSERT_EQ(keldon_file_rename(path("new").c_str(), path("old").c_str()), 1);
    EXPECT_EQ(get(path("old")), "fresh");
    EXPECT_EQ(get(path("new")), "<missing>");
    keldon_error_set(0);
    // The source is gone after the first rename, so the second fails with ENOENT.
    EXPECT_EQ(keldon_file_rename(path("new").c_str(), path("old").c_str()), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
}

TEST_F(FileTest, FromFdOwnsTheDescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // From here on the file object is responsible for the descriptor, so the test must not close
    // p[1] itself. It is kept as a plain pointer because the moment of release is what is being
    // tested.
    keldon_file* w = keldon_file_from_fd(pool_, KELDON_OBJ_UNREGISTERED, p[1]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->fd, p[1]);
    ASSERT_TRUE(keldon_file_write(w, "hi", 2));
    keldon_object_release(w);
    errno = 0;
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1) << "the last release closes it";
    EXPECT_EQ(errno, EBADF);

    held<keldon_file> r(keldon_file_from_fd(pool_, 0, p[0]));
    ASSERT_NE(r.p, nullptr);
    char buf[8];
    EXPECT_EQ(keldon_file_read(r, buf, sizeof buf), 2);
    // Reading 0 bytes means the end of the pipe, which comes only once no writing descriptor is
    // left. Had the release above not closed p[1], this read would block.
    EXPECT_EQ(keldon_file_read(r, buf, sizeof buf), 0) << "the writing end is closed";

    keldon_error_set(0);
    EXPECT_EQ(keldon_file_from_fd(pool_, 0, -1), nullptr);
    EXPECT_EQ(keldon_error_get(), EBADF);
}

TEST_F(FileTest, OverlongPathsFailWithoutHarm) {
    // 5000 characters exceed both the usual limit for a single name and the one for a whole path
    // on Linux.
    std::string longest = dir_ + "/" + std::string(5000, 'a');
    keldon_error_set(0);
    EXPECT_EQ(keldon_file_open_in(pool_, longest.c_str(), KELDON_FILE_CREATE, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), ENAMETOOLONG);
    int32_t fd = -7;
    EXPECT_EQ(keldon_os_open(&fd, longest.c_str(), KELDON_FILE_READONLY), 0);
    EXPECT_EQ(keldon_os_last_errno(), ENAMETOOLONG);
    // A failed open leaves the caller's variable alone: -7 was put there as a marker.
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(keldon_fileinfo_stat_in(pool_, 0, longest.c_str()), nullptr);
    // File information reports through keldon_os_last_errno, while opening a file or a directory
    // reports through keldon_error_get. Callers have to ask the right one; the hash has no error
    // code here and just gives 0.
    EXPECT_EQ(keldon_os_last_errno(), ENAMETOOLONG);
    EXPECT_EQ(keldon_dir_open_in(pool_, 0, longest.c_str()), nullptr);
    EXPECT_EQ(keldon_error_get(), ENAMETOOLONG);
    EXPECT_EQ(keldon_file_hash(longest.c_str()), 0u);

    keldon_error_set(0);
    EXPECT_EQ(keldon_file_open_in(pool_, nullptr, 0, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_os_open(&fd, nullptr, 0), 0);
    EXPECT_EQ(keldon_os_open(nullptr, longest.c_str(), 0), 0);
    EXPECT_EQ(keldon_os_last_errno(), EINVAL);
}

// ---- file information ------------------------------------------------------------------

TEST_F(FileTest, InformationFlagsKeepOnlyDirectoryAndReadOnly) {
    enum Kind { kDir, kFile, kFifo, kLinkToDir };
    struct Case {
        const char* name;
        Kind kind;
        mode_t mode;
        uint32_t flags;
    };
    // In these rows read-only means that the mode grants reading and no writing. So 0400 and 0444
    // count, while 0200 does not because it can be written, nor 0000 because it cannot be read
    // either. A named pipe gets no flag for its kind, and a link is judged by the folder it points
    // to.
    const Case cases[] = {
        {"directory 0755", kDir, 0755, KELDON_FILEINFO_DIRECTORY},
        {"directory 0555", kDir, 0555, KELDON_FILEINFO_DIRECTORY | KELDON_FILEINFO_READONLY},
        {"file 0444", kFile, 0444, KELDON_FILEINFO_READONLY},
        {"file 0400", kFile, 0400, KELDON_FILEINFO_READONLY},
        {"file 0644", kFile, 0644, 0},
        {"file 0200, write only", kFile, 0200, 0},
        {"file 0000", kFile, 0000, 0},
        {"named pipe 0444", kFifo, 0444, KELDON_FILEINFO_READONLY},
        {"named pipe 0644", kFifo, 0644, 0},
        {"link to a directory", kLinkToDir, 0755, KELDON_FILEINFO_DIRECTORY},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path("e" + std::to_string(n++));
        // Entries are created with a mode that allows their preparation and get the wanted mode by
        // chmod afterwards. chmod also avoids the process's umask, which cuts the mode given to
        // mkdir and mkfifo.
        switch (c.kind) {
            case kDir:
                ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
                break;
            case kFile:
                put(p, "abc");
                break;
            case kFifo:
                ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
                break;
            case kLinkToDir:
                ASSERT_EQ(mkdir((p + ".d").c_str(), 0700), 0);
                ASSERT_EQ(chmod((p + ".d").c_str(), c.mode), 0);
                ASSERT_EQ(symlink((p + ".d").c_str(), p.c_str()), 0);
                break;
        }
        if (c.kind != kLinkToDir) {
            ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
        }
        held<keldon_fileinfo> info(keldon_fileinfo_stat_in(pool_, 0, p.c_str()));
        ASSERT_NE(info.p, nullptr);
        EXPECT_EQ(keldon_fileinfo_flags(info), c.flags);
        if (c.kind == kFile) {
            EXPECT_EQ(keldon_fileinfo_size(info), 3u);
        }
    }
}

TEST_F(FileTest, InformationTimesBecomeUtcDates) {
    std::string p = path("dated");
    put(p, "12345");
    set_times(p, 1600000000, 1700000000);  // 2020-09-13 12:26:40 and 2023-11-14 22:13:20 UTC
    held<keldon_fileinfo> info(keldon_fileinfo_stat(p.c_str()));
    ASSERT_NE(info.p, nullptr);
    EXPECT_EQ(info->pool, keldon_thread_pool());
    EXPECT_EQ(info->info.atime, 1600000000u);
    EXPECT_EQ(info->info.mtime, 1700000000u);
    // The change time is the moment of the set_times call, not a value the test chose, so it can
    // only be compared with a lower bound.
    EXPECT_GT(info->info.ctime, 1700000000u);

    // The original belongs to the thread's pool. This copy is placed in pool_, so the check on the
    // date's pool below shows that a date takes its pool from the information object.
    held<keldon_fileinfo> copy(keldon_fileinfo_new(pool_, 0, &info->info));
    ASSERT_NE(copy.p, nullptr);
    EXPECT_EQ(std::memcmp(&copy->info, &info->info, sizeof info->info), 0);

    held<keldon_time> m(keldon_fileinfo_mtime(copy));
    ASSERT_NE(m.p, nullptr);
    EXPECT_EQ(m->pool, pool_);
    EXPECT_NE(m->flags & KELDON_OBJ_UNREGISTERED, 0u);
    // Months count from 0, so 10 is November and the 8 expected below for the access time is
    // September. The weekday at index 4 counts from Sunday as 0, which makes Tuesday 2.
    const int want[] = {20, 13, 22, 14, 2, 10, 2023};  // second ... year (a Tuesday in November)
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(keldon_time_field(m, i), want[i]) << "field " << i;
    }
    EXPECT_STREQ(m->date.zone, "GMT");
    held<keldon_time> a(keldon_fileinfo_atime(copy));
    ASSERT_NE(a.p, nullptr);
    EXPECT_EQ(keldon_time_field(a, 6), 2020);
    EXPECT_EQ(keldon_time_field(a, 5), 8);
    held<keldon_time> c(keldon_fileinfo_ctime(copy));
    ASSERT_NE(c.p, nullptr);
    EXPECT_GE(keldon_time_field(c, 6), 2023);
}

TEST_F(FileTest, InformationErrors) {
    // A marker value, which would be lost if the failing call either set or cleared the library
    // error.
    keldon_error_set(12345);
    EXPECT_EQ(keldon_fileinfo_stat_in(pool_, 0, path("missing").c_str()), nullptr);
    EXPECT_EQ(keldon_os_last_errno(), ENOENT);
    EXPECT_EQ(keldon_error_get(), 12345) << "a failed examination sets no library error";
    put(path("file"), "x");
    EXPECT_EQ(keldon_fileinfo_stat_in(pool_, 0, path("file/below").c_str()), nullptr);
    EXPECT_EQ(keldon_os_last_errno(), ENOTDIR);
    EXPECT_EQ(keldon_fileinfo_stat(nullptr), nullptr);
    EXPECT_EQ(keldon_os_last_errno(), EINVAL);

    keldon_error_set(0);
    // The null results are the largest values of their types, because 0 is a valid answer for
    // both: no flags, and an empty file.
    EXPECT_EQ(keldon_fileinfo_flags(nullptr), UINT32_MAX);
    EXPECT_EQ(keldon_fileinfo_size(nullptr), UINT64_MAX);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_fileinfo_mtime(nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_fileinfo_new(pool_, 0, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// ---- directories -----------------------------------------------------------------------

TEST_F(FileTest, DirectoryYieldsEveryEntryThenEnds) {
    std::string d = path("listing");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    put(d + "/a.txt", "abc");
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/gone").c_str()), 0);

    held<keldon_dir> it(keldon_dir_open_in(pool_, 0, d.c_str()));
    ASSERT_NE(it.p, nullptr);
    EXPECT_STREQ(it->state.path, d.c_str());
    // The order in which a directory yields its entries is not fixed, so the names are collected
    // in a set and compared only at the end.
    std::set<std::string> names;
    int steps = 0;
    // Opening already stands on the first entry, hence the do loop: read the entry first, then
    // advance. Calling keldon_dir_next before the first read would skip an entry.
    do {
        // Five entries are expected; the bound ends the test if the iterator never reports its
        // end.
        ASSERT_LT(++steps, 10);
        held<keldon_string> name(keldon_dir_name(it));
        ASSERT_NE(name.p, nullptr);
        held<keldon_fileinfo> info(keldon_dir_info(it));
        ASSERT_NE(info.p, nullptr);
        EXPECT_EQ(info->pool, pool_);
        std::string n = text(name);
        names.insert(n);
        SCOPED_TRACE(n);
        if (n == "a.txt") {
            EXPECT_EQ(keldon_fileinfo_size(info), 3u);
            EXPECT_EQ(keldon_fileinfo_flags(info), 0u);
        } else if (n == "sub" || n == "." || n == "..") {
            EXPECT_EQ(keldon_fileinfo_flags(info), KELDON_FILEINFO_DIRECTORY);
        } else if (n == "gone") {
            // Cannot be examined: zeroed information, and the walk goes on.
            EXPECT_EQ(keldon_fileinfo_flags(info), 0u);
            EXPECT_EQ(keldon_fileinfo_size(info), 0u);
            EXPECT_EQ(info->info.mtime, 0u);
        }
    } while (keldon_dir_next(it));
    EXPECT_EQ(keldon_error_get(), 0) << "the end is no failure";
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "sub", "gone"}));

    // Past the end the iterator stays ended. Name and information give null, the name with ENOENT,
    // and advancing again gives 0 instead of starting over.
    EXPECT_EQ(it->state.current, 0);
    EXPECT_EQ(keldon_dir_name(it), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_dir_info(it), nullptr);
    EXPECT_EQ(keldon_dir_next(it), 0);
}

TEST_F(FileTest, DirectoryOpenErrors) {
    struct Case {
        const char* name;
        // An owned string, because path() returns a temporary whose characters would be gone
        // before the loop runs.
        std::string path;
        int err;
    };
    put(path("plain"), "x");
    const Case cases[] = {
        {"missing", path("none"), ENOENT},
        {"a file", path("plain"), ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_error_set(0);
        EXPECT_EQ(keldon_dir_open(c.path.c_str()), nullptr);
        EXPECT_EQ(keldon_error_get(), c.err);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_dir_open(nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_dir_next(nullptr), 0);
    EXPECT_EQ(keldon_dir_name(nullptr), nullptr);
    EXPECT_EQ(keldon_dir_info(nullptr), nullptr);
}

// A path that fills the iterator's buffer used to be cut before its entries were
// examined, so an entry's information came from some other path or none.
TEST_F(FileTest, EntriesOfADeepDirectoryAreExaminedWhereTheyAre) {
    std::string d = dir_;
    // Each level adds a slash and 200 characters, short enough for a single name, until the whole
    // path is longer than the iterator's buffer.
    while (d.size() <= KELDON_PATH_BUFFER) {
        d += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    }
    put(d + "/f", "12345");
    held<keldon_dir> it(keldon_dir_open_in(pool_, 0, d.c_str()));
    ASSERT_NE(it.p, nullptr);
    EXPECT_EQ(std::strlen(it->state.path), KELDON_PATH_BUFFER - 1) << "kept cut and terminated";
    bool seen = false;
    do {
        if (std::strcmp(it->state.name, "f") == 0) {
            seen = true;
            // The stored path is cut and no longer leads to this folder, so the five bytes can
            // only be found if the entry is examined by some other way than joining that path with
            // the name.
            EXPECT_EQ(it->state.info.size, 5u);
        }
    } while (keldon_dir_next(it));
    EXPECT_TRUE(seen);
}

// ---- working directory and paths -------------------------------------------------------

TEST_F(FileTest, MakeAbsolutePathPrefixesTheWorkingDirectory) {
    ASSERT_EQ(keldon_os_chdir(dir_.c_str()), 1);
    // Asks the system instead of using dir_: getcwd gives the path with links resolved, which
    // differs from dir_ where /tmp is itself a link.
    std::string here = cwd();
    struct Case {
        const char* name;
        const char* path;
        std::string expected;
    };
    // The result is added to what the string already holds, so "pre:" must stay in front. Dot
    // segments are left as they are; resolving them is the job of keldon_path_clean_native.
    const Case cases[] = {
        {"relative", "logs/a.log", "pre:" + here + "/logs/a.log"},
        {"not normalised", "./x/../y", "pre:" + here + "/./x/../y"},
        {"absolute", "/srv/logs/a.log", "pre:/srv/logs/a.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held<keldon_string> out(keldon_string_new(pool_, 0, "pre:"));
        ASSERT_EQ(keldon_make_absolute_path(c.path, out), 1);
        EXPECT_EQ(text(out), c.expected);
    }
    held<keldon_string> out(keldon_string_new(pool_, 0, nullptr));
    EXPECT_EQ(keldon_make_absolute_path(nullptr, out), 0);
    EXPECT_EQ(keldon_make_absolute_path("a", nullptr), 0);

    held<keldon_string> sub(keldon_string_new(pool_, 0, (dir_ + "/sub").c_str()));
    ASSERT_EQ(mkdir(keldon_string_cstr(sub), 0700), 0);
    ASSERT_EQ(keldon_os_chdir_string(sub), 1);
    EXPECT_EQ(cwd(), here + "/sub");
    EXPECT_EQ(keldon_os_chdir(path("none").c_str()), 0);
    EXPECT_EQ(keldon_os_last_errno(), ENOENT);
    EXPECT_EQ(keldon_os_chdir_string(nullptr), 0);
}

TEST_F(FileTest, PathCleanNativeResolvesRelativePaths) {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::string here = cwd();
    // Everything before the last slash: for /tmp/name this is /tmp, so "../up" must become
    // /tmp/up.
    std::string parent = here.substr(0, here.rfind('/'));
    struct Case {
        const char* name;
        const char* path;
        std::string expected;
    };
    // In "a/./b/../c" the single dot is dropped and the double dot removes b, leaving a/c below
    // the working directory. A separator at the end of the input is kept, but "." gives the folder
    // without one.
    const Case cases[] = {
        {"dot segments", "a/./b/../c", here + "/a/c"},
        {"doubled separators", "x//y/", here + "/x/y/"},
        {"up one", "../up", parent + "/up"},
        {"absolute", "/srv/./www/../logs", "/srv/logs"},
        {"the folder itself", ".", here},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held<keldon_string> out(keldon_string_new(pool_, 0, nullptr));
        ASSERT_EQ(keldon_path_clean_native(c.path, out), 1);
        EXPECT_EQ(text(out), c.expected);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_path_clean_native(nullptr, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(FileTest, WorkingDirectoryBeyondTheBufferFails) {
    std::string d = dir_;
    while (d.size() <= KELDON_PATH_BUFFER) {
        d += "/" + std::string(200, 'w');
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir(d.c_str()), 0);
    // Starts with text, so a failed call that emptied the string or added part of a path to it
    // would be noticed.
    held<keldon_string> out(keldon_string_new(pool_, 0, "keep"));
    EXPECT_EQ(keldon_make_absolute_path("x", out), 0);
    // ERANGE is what getcwd reports when the path does not fit its buffer. The two functions pass
    // it on differently: this one through keldon_os_last_errno, the cleaning one through
    // keldon_error_get.
    EXPECT_EQ(keldon_os_last_errno(), ERANGE);
    keldon_error_set(0);
    EXPECT_EQ(keldon_path_clean_native("x", out), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(text(out), "keep");
    ASSERT_EQ(keldon_make_absolute_path("/abs", out), 1) << "an absolute path needs no working directory";
    EXPECT_EQ(text(out), "keep/abs");
}

// ---- environment -----------------------------------------------------------------------

// Puts a made-up environment in place for the scope.
class fake_environment {
public:
    // The pointers refer to the characters inside entries_, so that vector is filled first and
    // must not change afterwards. The closing null pointer marks the end of the list for code that
    // walks environ. The variable is shared by the whole process, so no other thread may use the
    // environment meanwhile.
    explicit fake_environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        for (auto& e : entries_) {
            ptrs_.push_back(e.data());
        }
        ptrs_.push_back(nullptr);
        saved_ = environ;
        environ = ptrs_.data();
    }
    ~fake_environment() { environ = saved_; }
    // A copy would hold pointers into the other object's strings and put the saved environment
    // back a second time.
    fake_environment(const fake_environment&) = delete;
    fake_environment& operator=(const fake_environment&) = delete;

private:
    std::vector<std::string> entries_;
    std::vector<char*> ptrs_;
    char** saved_;
};

TEST_F(FileTest, EnvironmentCopyTakesEveryNamedEntry) {
    using pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        int case_sensitive;
        std::vector<std::string> env;
        pairs expected;
    };
    // An entry is split at its first equals sign, so "B=x=y" gives the value "x=y". One without a
    // sign gets an empty value, and one with an empty name is left out. A repeated name keeps its
    // first place and spelling but takes the last value: Path and then PATH in a list without case
    // gives Path with /usr/bin.
    const Case cases[] = {
        {"names, values and doubles",
         1,
         {"A=1", "NOEQ", "=skipped", "B=x=y", "A=2", "EMPTY="},
         {{"A", "2"}, {"NOEQ", ""}, {"B", "x=y"}, {"EMPTY", ""}}},
        {"case follows the list", 0, {"Path=/bin", "PATH=/usr/bin"}, {{"Path", "/usr/bin"}}},
        {"case-sensitive list", 1, {"Path=/bin", "PATH=/usr/bin"}, {{"Path", "/bin"}, {"PATH", "/usr/bin"}}},
        {"empty environment", 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both routines must give the same result, so each row runs twice, with a new map each
        // time.
        for (int routine = 0; routine < 2; ++routine) {
            held<keldon_strmap> m(keldon_strmap_new(pool_, 0, c.case_sensitive));
            {
                // The scope limits the made-up environment to the one call; the checks below run
                // with the real one back in place.
                fake_environment env(c.env);
                ASSERT_EQ(routine ? keldon_env_copy(m) : keldon_env_to_dictionary(m), 1);
            }
            pairs got;
            for (uint32_t i = 0; i < keldon_strmap_count(m); ++i) {
                held<keldon_string> n(keldon_strmap_name_at(m, i));
                held<keldon_string> v(keldon_strmap_value_at(m, i));
                got.emplace_back(text(n), text(v));
            }
            // The pairs are compared as a sequence, so the order of first appearance counts too.
            EXPECT_EQ(got, c.expected);
        }
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_env_copy(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(FileTest, EnvironmentGetFallsBackToTheDefault) {
    // Changes the environment of the whole process, so the variables are removed again at the end
    // to keep them from other tests.
    ASSERT_EQ(setenv("KELDON_FILE_TEST_SET", "value", 1), 0);
    ASSERT_EQ(setenv("KELDON_FILE_TEST_EMPTY", "", 1), 0);
    unsetenv("KELDON_FILE_TEST_UNSET");
    struct Case {
        const char* name;
        const char* var;
        const char* fallback;
        const char* expected;  // null: no string
    };
    // Set but empty is not the same as unset: the first gives an empty string and ignores the
    // default, the second takes the default or, without one, gives null.
    const Case cases[] = {
        {"set", "KELDON_FILE_TEST_SET", "dflt", "value"},
        {"set but empty", "KELDON_FILE_TEST_EMPTY", "dflt", ""},
        {"unset with default", "KELDON_FILE_TEST_UNSET", "dflt", "dflt"},
        {"unset without default", "KELDON_FILE_TEST_UNSET", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held<keldon_string> s(keldon_env_get(c.var, pool_, 0, c.fallback));
        if (c.expected == nullptr) {
            EXPECT_EQ(s.p, nullptr);
        } else {
            ASSERT_NE(s.p, nullptr);
            EXPECT_EQ(s->pool, pool_);
            EXPECT_EQ(text(s), c.expected);
        }
    }
    EXPECT_EQ(keldon_env_get(nullptr, pool_, 0, "dflt"), nullptr);
    unsetenv("KELDON_FILE_TEST_SET");
    unsetenv("KELDON_FILE_TEST_EMPTY");
}

// ---- file hash -------------------------------------------------------------------------

TEST_F(FileTest, FileHashChangesWithTheFile) {
    std::string p = path("script.php");
    // 0 means that the file could not be examined, which is why the hash of an existing file is
    // checked to be something else.
    EXPECT_EQ(keldon_file_hash(p.c_str()), 0u) << "missing";
    EXPECT_EQ(keldon_file_hash(nullptr), 0u);
    put(p, "<?php one");
    set_times(p, 1600000000, 1600000000);
    uint32_t first = keldon_file_hash(p.c_str());
    EXPECT_NE(first, 0u);
    EXPECT_EQ(keldon_file_hash(p.c_str()), first) << "nothing changed";

    int fd = open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, " two", 4), 4);
    close(fd);
    // Puts the modification time back, so the new hash cannot be explained by that time. The file
    // has grown from 9 to 13 bytes.
    set_times(p, 1600000000, 1600000000);
    uint32_t grown = keldon_file_hash(p.c_str());
    EXPECT_NE(grown, first) << "the size changed";

    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    EXPECT_NE(keldon_file_hash(p.c_str()), grown) << "it became read-only";
}

// A write moves the modification and status-change times together; with a plain
// exclusive or of both, such an edit that kept the size went unnoticed.
TEST(FileHash, SeesAnEditThatMovesBothTimesAlike) {
    // Needs no file, because the hash is computed from a path and a record. When both times are
    // equal, their exclusive or is 0 before and after any common shift, so a hash resting on it
    // would stay the same for all the steps below.
    const keldon_fileinfo_record before = {0, 4096, 1700000000, 1700000100, 1700000100};
    for (uint64_t delta : {1, 2, 60, 3600, 86400, 86400 * 365}) {
        SCOPED_TRACE(delta);
        keldon_fileinfo_record after = before;
        after.mtime += delta;
        after.ctime += delta;
        EXPECT_NE(keldon::detail::file_hash_of("/srv/www/app.fcgi", after),
                  keldon::detail::file_hash_of("/srv/www/app.fcgi", before));
    }
    EXPECT_EQ(keldon::detail::file_hash_of("/SRV/www/App.fcgi", before),
              keldon::detail::file_hash_of("/srv/www/app.fcgi", before))
        << "the path counts without regard to case";
}

// ---- portable layer --------------------------------------------------------------------

TEST_F(FileTest, PortableLayerBasics) {
    EXPECT_EQ(keldon_os_init(), 1);

    std::string d = path("made");
    ASSERT_EQ(keldon_os_mkdir(d.c_str()), 1);
    EXPECT_EQ(mode_of(d) & 0777, 0700u);
    EXPECT_EQ(keldon_os_mkdir(d.c_str()), 0);
    EXPECT_EQ(keldon_os_last_errno(), EEXIST);

    int32_t fd = -1;
    // An exclusive open gives a descriptor for both writing and reading, as the calls below need.
    ASSERT_EQ(keldon_os_open(&fd, (d + "/f").c_str(), KELDON_FILE_EXCLUSIVE), 1);
    EXPECT_EQ(keldon_os_write(fd, "abcdef", 6), 1);
    EXPECT_EQ(keldon_os_write(fd, "x", -1), 0);
    EXPECT_EQ(keldon_os_last_errno(), EINVAL);
    ASSERT_EQ(keldon_os_seek(fd, 2, KELDON_SEEK_START), 1);
    char buf[8];
    // Six bytes were written and the position is 2, so four remain, although the buffer has room
    // for eight.
    EXPECT_EQ(keldon_os_read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(keldon_os_truncate(fd), 1);
    EXPECT_EQ(get(d + "/f"), "");
    EXPECT_EQ(keldon_os_close(fd), 1);
    // Closing again must report the system's EBADF. This holds only while nothing opens a
    // descriptor in between, since the system would hand out the same number again.
    EXPECT_EQ(keldon_os_close(fd), 0);
    EXPECT_EQ(keldon_os_last_errno(), EBADF);

    keldon_fileinfo_record r;
    ASSERT_EQ(keldon_os_stat(d.c_str(), &r), 1);
    EXPECT_EQ(r.flags, KELDON_FILEINFO_DIRECTORY);

    EXPECT_EQ(keldon_os_rename((d + "/f").c_str(), (d + "/g").c_str()), 1);
    EXPECT_EQ(keldon_os_unlink((d + "/g").c_str()), 1);
    EXPECT_EQ(keldon_os_unlink((d + "/g").c_str()), 0);
    EXPECT_EQ(keldon_os_last_errno(), ENOENT);
    EXPECT_EQ(keldon_os_unlink(nullptr), 0);
    EXPECT_EQ(keldon_os_rename(nullptr, "x"), 0);
    EXPECT_EQ(keldon_os_mkdir(nullptr), 0);

    // The array is given keldon_object_release, and the root string taken from it below is neither
    // wrapped in a held nor released by the test. It is read only while the array is alive.
    held<keldon_array> roots(keldon_array_new(pool_, 0, keldon_object_release, nullptr));
    ASSERT_NE(roots.p, nullptr);
    ASSERT_EQ(keldon_os_list_roots(roots), 1);
    ASSERT_EQ(keldon_array_count(roots), 1u);
    auto* root = static_cast<keldon_string*>(keldon_array_get(roots, 0));
    EXPECT_EQ(text(root), "/");
    EXPECT_EQ(root->pool, pool_);
    EXPECT_EQ(keldon_os_list_roots(nullptr), 0);
}

}  // namespace
