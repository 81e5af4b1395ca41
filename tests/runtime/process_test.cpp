/*
 * Follows child processes from spawn to collection: the handles for their standard streams, what
 * they inherit, how a failed start is reported, and how stopping moves from SIGTERM to SIGKILL.
 * The fixture's handle() and spawn() record what they create, and TearDown ends the children,
 * waits for them and then releases both lists. After a spawn the parent's pipe ends sit in the
 * handles, and the tests talk to the child through them with write_all and the time-limited
 * reader. The replaced kill() logs signals by pid, and signals_sent_to() reads that log. The
 * library is initialised once per suite, before the first spawn.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/pool_fixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

// Every signal the library sends goes through kill(); this definition in the test program
// records them before passing them on, so that the tests can tell which signals reached
// which pid, and that none reached a child already collected. The record takes no lock,
// so a kill from a signal handler or a forked child cannot hang on it.
namespace {
struct sent_signal {
    std::atomic<pid_t> pid;
    std::atomic<int> sig;
};
// Signals beyond this number are still sent but no longer recorded.
constexpr size_t kMaxKills = 4096;
sent_signal g_kills[kMaxKills];
// Counts all calls, including those that found no slot, so a reader has to cap it at kMaxKills
// before indexing.
std::atomic<size_t> g_kill_count{0};
}  // namespace

extern "C" int kill(pid_t pid, int sig) noexcept {
    // The atomic increment gives each caller a slot of its own, so calls from several threads do
    // not overwrite one another.
    size_t slot = g_kill_count.fetch_add(1);
    if (slot < kMaxKills) {
        // The signal is stored before the pid. A reader that finds its pid in a slot therefore
        // also finds the signal that goes with it.
        g_kills[slot].sig.store(sig);
        g_kills[slot].pid.store(pid);
    }
    // The system call is made directly, because calling kill() here would enter this function
    // again. It reports failure the same way, with -1 and errno.
    return static_cast<int>(syscall(SYS_kill, pid, sig));
}

namespace {

using namespace std::chrono_literals;

// Generous bound for "it ended eventually"; nothing here measures speed.
constexpr auto kPatience = 30s;

// Returns the signals in the order the slots were claimed. A slot that is claimed but not yet
// filled still has pid 0 and matches no child.
std::vector<int> signals_sent_to(pid_t pid) {
    std::vector<int> out;
    size_t n = std::min(g_kill_count.load(), kMaxKills);
    for (size_t i = 0; i < n; ++i) {
        if (g_kills[i].pid.load() == pid) {
            out.push_back(g_kills[i].sig.load());
        }
    }
    return out;
}

// Reads from a descriptor with poll, so that a child that never answers fails the test
// instead of hanging it.
class reader {
public:
    // The descriptor is borrowed. Whoever made it, a handle or the test, closes it.
    explicit reader(int fd) : fd_(fd) {}
    // The next line without its newline; "<eof>" or "<stuck>" when none comes.
    std::string line() {
        for (;;) {
            // The buffer is searched before reading, since one read may bring several lines. If
            // "first line\nsecond\n" arrives at once, the next call returns "second" without
            // touching the descriptor.
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            int n = fill();
            // Text without a final newline stays in the buffer at the end of the stream, where
            // rest() can still fetch it.
            if (n == 0) {
                return "<eof>";
            }
            if (n < 0) {
                return "<stuck>";
            }
        }
    }
    // Everything up to the end of the stream; the flag tells whether the end came.
    std::string rest(bool* ended = nullptr) {
        int n;
        while ((n = fill()) > 0) {
        }
        if (ended != nullptr) {
            *ended = n == 0;
        }
        // Hands over the text and leaves an empty buffer. After a timeout or read error the text
        // gathered so far is returned as well, with the flag false.
        return std::exchange(buffer_, std::string());
    }

private:
    // Adds one chunk to the buffer: 1 means data came, 0 the end of the stream, -1 a timeout or
    // error, which has then already been recorded as a test failure.
    int fill() {
        pollfd pfd{fd_, POLLIN, 0};
        int ready;
        do {
            // Waits up to 30000 ms, and an interrupting signal starts the full wait again. A
            // closed writing end also wakes poll, so the end of the stream is noticed without
            // waiting for the limit.
            ready = poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            ADD_FAILURE() << "no data from the child";
            return -1;
        }
        char chunk[65536];
        ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0) {
            ADD_FAILURE() << "read: " << std::strerror(errno);
            return -1;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
        return got == 0 ? 0 : 1;
    }
    int fd_;
    std::string buffer_;
};

// write() may take only part of the data, so the loop continues from the count already written. A
// child that died gives EPIPE and false, because SetUpTestSuite has SIGPIPE ignored.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Must produce the same text as the probe's describe(). Equal strings then mean that parent and
// child see the same pipe, socket or file, by type, device and inode.
std::string describe_fd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return "closed";
    }
    const char* type = S_ISSOCK(st.st_mode) ? "socket" : S_ISFIFO(st.st_mode) ? "fifo" : "other";
    return std::string(type) + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class ProcessTest : public keldon::test::PoolTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(keldon_thread_context_ensure());
        keldon_clock_init();
        ASSERT_EQ(keldon_process_init(), 1);
        // A child that died must give the writer EPIPE, not end the test program.
        signal(SIGPIPE, SIG_IGN);
    }
    // Runs after the last test's TearDown, which has already waited for the recorded children.
    static void TearDownTestSuite() { keldon_process_cleanup(); }

    void TearDown() override {
        // A test that stopped at a failed ASSERT may leave its child running. The grace is 0
        // because the probe's trap-term mode outlives a SIGTERM.
        for (keldon_process* p : spawned_) {
            if (!keldon_process_has_ended(p)) {
                keldon_process_terminate(p, 0);
            }
            wait_ended(p);
            keldon_object_release(p);
        }
        // The handles go last, so closing a pipe cannot be what ends a child here.
        for (keldon_stdhandle* h : handles_) {
            keldon_object_release(h);
        }
        PoolTest::TearDown();
    }

    // The array gets keldon_object_release as its element routine, so the strings are let go along
    // with it and the callers keep no pointers to them.
    keldon_array* args(std::initializer_list<const char*> items) {
        keldon_array* a = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        for (const char* item : items) {
            keldon_array_append(a, keldon_string_new(pool_, 0, item));
        }
        return a;
    }
    keldon_strmap* env(std::initializer_list<std::pair<const char*, const char*>> entries) {
        keldon_strmap* m = keldon_strmap_new(pool_, 0, 1);
        for (const auto& [name, value] : entries) {
            keldon_strmap_add(m, name, value);
        }
        return m;
    }
    // The fixture keeps the reference, so tests must not release the handle. A new handle has the
    // pipe kind, which asks the spawn to create a pipe when it is used for stdin or stdout.
    keldon_stdhandle* handle() {
        keldon_stdhandle* h = keldon_stdhandle_new(pool_, 0);
        handles_.push_back(h);
        return h;
    }
    // For starts that must succeed: a null result or any error text fails the test. The fixture
    // owns the returned process. The environment and working folder come last here but before the
    // handles in keldon_process_spawn.
    keldon_process* spawn(keldon_array* a, keldon_stdhandle* in, keldon_stdhandle* out,
                          keldon_stdhandle* err = nullptr, keldon_strmap* e = nullptr,
                          const char* workdir = nullptr) {
        keldon_string* error = keldon_string_new(pool_, 0, "");
        keldon_process* p = keldon_process_spawn(pool_, 0, a, e, workdir, in, out, err, error);
        EXPECT_NE(p, nullptr) << keldon_string_cstr(error);
        EXPECT_EQ(keldon_string_length(error), 0u);
        if (p != nullptr) {
            spawned_.push_back(p);
        }
        return p;
    }
    // Asks every 10 ms for up to 30 seconds, on the steady clock so that a change of the system
    // time does not matter. Asking is also what collects the child when it has ended.
    static bool wait_ended(keldon_process* p) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (!keldon_process_has_ended(p)) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "child " << p->pid << " did not end";
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Closes the parent's end of a pipe held by a handle.
    static void close_stream(keldon_stdhandle* h) { ASSERT_EQ(keldon_stdhandle_set_none(h), 1); }

    std::vector<keldon_process*> spawned_;
    std::vector<keldon_stdhandle*> handles_;
};

// ---- standard-stream handles -----------------------------------------------------------

TEST_F(ProcessTest, HandleKindsFollowTheLastSetter) {
    keldon_stdhandle* h = handle();
    EXPECT_EQ(keldon_stdhandle_kind(h), KELDON_STDHANDLE_PIPE);
    EXPECT_EQ(keldon_stdhandle_fd(h), -1);

    EXPECT_EQ(keldon_stdhandle_set_none(h), 1);
    EXPECT_EQ(keldon_stdhandle_kind(h), KELDON_STDHANDLE_NONE);
    EXPECT_EQ(keldon_stdhandle_fd(h), -1);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Without an owner object the handle merely borrows the socket, so sv[0] stays with the test,
    // which closes it further down.
    EXPECT_EQ(keldon_stdhandle_set_socket(h, nullptr, sv[0]), 1);
    EXPECT_EQ(keldon_stdhandle_kind(h), KELDON_STDHANDLE_SOCKET);
    EXPECT_EQ(keldon_stdhandle_fd(h), sv[0]);

    // A socket object keeps its descriptor; the handle holds a reference to it.
    keldon_file* owner = keldon_file_from_fd(pool_, 0, sv[1]);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(keldon_stdhandle_set_socket(h, owner, sv[1]), 1);
    EXPECT_EQ(owner->refcount, 2);
    EXPECT_EQ(keldon_stdhandle_fd(h), sv[1]);
    // A descriptor of -1 amounts to setting none, and it drops the reference to the socket object,
    // so its count returns to 1.
    EXPECT_EQ(keldon_stdhandle_set_fd(h, -1), 1);
    EXPECT_EQ(keldon_stdhandle_kind(h), KELDON_STDHANDLE_NONE);
    EXPECT_EQ(owner->refcount, 1);
    keldon_object_release(owner);
    close(sv[0]);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Unlike a bare socket, a descriptor given this way belongs to the handle. That is why the
    // test closes fds[0] but never fds[1].
    EXPECT_EQ(keldon_stdhandle_set_fd(h, fds[1]), 1);
    EXPECT_EQ(keldon_stdhandle_kind(h), KELDON_STDHANDLE_FILE);
    EXPECT_EQ(keldon_stdhandle_fd(h), fds[1]);
    // Setting the descriptor it already holds keeps it open.
    EXPECT_EQ(keldon_stdhandle_set_fd(h, fds[1]), 1);
    // F_GETFD gives -1 on a closed descriptor, so this one comparison shows that it is still open
    // and still marked close-on-exec.
    EXPECT_EQ(fcntl(fds[1], F_GETFD), FD_CLOEXEC);
    keldon_file* file = h->file;
    // The handle already holds this file with its only reference. Releasing the old file before
    // keeping the new one would destroy it, so the count has to stay at 1.
    EXPECT_EQ(keldon_stdhandle_set_file(h, file), 1);
    EXPECT_EQ(file->refcount, 1);

    // The next setter lets the held descriptor go: the reader sees the end.
    EXPECT_EQ(keldon_stdhandle_set_none(h), 1);
    reader r(fds[0]);
    EXPECT_EQ(r.line(), "<eof>");
    close(fds[0]);
}

TEST_F(ProcessTest, NullHandleIsRefusedAndADescriptorGivenToItIsClosed) {
    EXPECT_EQ(keldon_stdhandle_kind(nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_stdhandle_fd(nullptr), -1);
    EXPECT_EQ(keldon_stdhandle_set_none(nullptr), 0);
    EXPECT_EQ(keldon_stdhandle_set_socket(nullptr, nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_stdhandle_set_file(handle(), nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_stdhandle_set_socket(handle(), nullptr, -1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The descriptor changes hands even when the call is refused, so a caller has nothing to clean
    // up. The end of stream below proves that the writing end was closed.
    EXPECT_EQ(keldon_stdhandle_set_fd(nullptr, fds[1]), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    reader r(fds[0]);
    EXPECT_EQ(r.line(), "<eof>");
    close(fds[0]);
}

// ---- spawning --------------------------------------------------------------------------

TEST_F(ProcessTest, RoundTripThroughTheChildsPipes) {
    keldon_stdhandle* in = handle();
    keldon_stdhandle* out = handle();
    keldon_process* p = spawn(args({"/bin/cat"}), in, out);
    ASSERT_NE(p, nullptr);
    // The spawn turned both pipe handles into file handles that hold the parent's ends.
    ASSERT_EQ(keldon_stdhandle_kind(in), KELDON_STDHANDLE_FILE);
    ASSERT_EQ(keldon_stdhandle_kind(out), KELDON_STDHANDLE_FILE);
    EXPECT_EQ(keldon_process_has_ended(p), 0);

    const char text[] = "first line\nsecond\n";
    // The call reports success as 1, not as a byte count. The terminating zero is left out of the
    // length.
    ASSERT_EQ(keldon_file_write(in->file, text, sizeof text - 1), 1);
    reader r(keldon_stdhandle_fd(out));
    EXPECT_EQ(r.line(), "first line");
    EXPECT_EQ(r.line(), "second");
    // Closing our end gives the child the end of its input; it exits, and its output
    // reaches its end.
    close_stream(in);
    EXPECT_EQ(r.line(), "<eof>");
    EXPECT_TRUE(wait_ended(p));
    EXPECT_EQ(keldon_process_is_terminating(p), 0);
}

TEST_F(ProcessTest, ShellCommandReadsItsInputAndAnswers) {
    keldon_stdhandle* in = handle();
    keldon_stdhandle* out = handle();
    // a becomes "world" and b "hello", so the answer is in reverse order. The shell exits without
    // waiting for the end of its input, and exit status 3 counts as ended like any other.
    keldon_process* p = spawn(args({"/bin/sh", "-c", "read a; read b; echo \"$b $a\"; exit 3"}), in, out);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(write_all(keldon_stdhandle_fd(in), "world\nhello\n"));
    reader r(keldon_stdhandle_fd(out));
    EXPECT_EQ(r.rest(), "hello world\n");
    EXPECT_TRUE(wait_ended(p));
}

TEST_F(ProcessTest, LargeInputAndOutputFlowTogether) {
    keldon_stdhandle* in = handle();
    keldon_stdhandle* out = handle();
    keldon_process* p = spawn(args({"/bin/cat"}), in, out);
    ASSERT_NE(p, nullptr);

    // Far more than a pipe holds in both directions, so neither side can finish first.
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // 7919 leaves 15 when divided by 26, so the text runs a, p, e and so on through all 26
        // letters. Shifted or swapped chunks would show up in the comparison.
        data[i] = static_cast<char>('a' + (i * 7919) % 26);
    }
    bool written = false;
    // cat stops reading once its output pipe is full, so writing everything before reading would
    // block both sides for good. Setting none afterwards closes our end, without which rest()
    // would never see the end.
    std::thread writer([&] {
        written = write_all(keldon_stdhandle_fd(in), data);
        keldon_stdhandle_set_none(in);
    });
    reader r(keldon_stdhandle_fd(out));
    bool ended = false;
    std::string echoed = r.rest(&ended);
    // The writer sets written, so it may be read only after the join.
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(ended);
    EXPECT_EQ(echoed.size(), data.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 8 MiB.
    EXPECT_TRUE(echoed == data);
    EXPECT_TRUE(wait_ended(p));
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenEnvironment) {
    keldon_stdhandle* out = handle();
    keldon_strmap* e = env({{"KELDON_A", "1"}, {"PATH", "/nowhere"}, {"KELDON_B", "two=2"}, {"EMPTY", ""}});
    // The program is named by its full path, so the PATH meant for the child has no part in
    // finding it. "two=2" checks that an equals sign inside a value survives.
    keldon_process* p = spawn(args({"/usr/bin/env"}), nullptr, out, nullptr, e);
    ASSERT_NE(p, nullptr);
    reader r(keldon_stdhandle_fd(out));
    EXPECT_EQ(r.rest(), "KELDON_A=1\nPATH=/nowhere\nKELDON_B=two=2\nEMPTY=\n");
    EXPECT_TRUE(wait_ended(p));

    // Without a list the child has no environment at all.
    keldon_stdhandle* out2 = handle();
    keldon_process* p2 = spawn(args({"/usr/bin/env"}), nullptr, out2);
    ASSERT_NE(p2, nullptr);
    reader r2(keldon_stdhandle_fd(out2));
    EXPECT_EQ(r2.rest(), "");
}

TEST_F(ProcessTest, RelativeProgramRunsFromTheCallersFolderInTheGivenWorkingFolder) {
    char folder[] = "/tmp/keldon-process-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char* real = realpath(folder, nullptr);
    ASSERT_NE(real, nullptr);

    // A path to /bin/sh relative to our working folder: it means nothing from the
    // child's working folder, so it must be resolved before the child changes there.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string relative;
    // Adds one "../" for each folder level: /home/src gives "../../bin/sh". In the root folder the
    // only slash is the last character, so nothing is added and "bin/sh" remains.
    for (const char* c = cwd; *c != '\0'; ++c) {
        if (*c == '/' && c[1] != '\0') {
            relative += "../";
        }
    }
    relative += "bin/sh";

    keldon_stdhandle* out = handle();
    keldon_process* p = spawn(args({relative.c_str(), "-c", "pwd"}), nullptr, out, nullptr, nullptr, folder);
    ASSERT_NE(p, nullptr);
    reader r(keldon_stdhandle_fd(out));
    // The child has no environment and so no PWD to repeat; the shell works out the real path. The
    // expected text therefore comes from realpath, in case /tmp is a symbolic link.
    EXPECT_EQ(r.rest(), std::string(real) + "\n");
    EXPECT_TRUE(wait_ended(p));
    free(real);
    rmdir(folder);
}

TEST_F(ProcessTest, SocketOnStdinAndStdoutWithStderrNoneKeepsTheServersStderr) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    keldon_stdhandle* in = handle();
    keldon_stdhandle* out = handle();
    keldon_stdhandle* err = handle();
    ASSERT_EQ(keldon_stdhandle_set_socket(in, nullptr, sv[1]), 1);
    ASSERT_EQ(keldon_stdhandle_set_socket(out, nullptr, sv[1]), 1);
    ASSERT_EQ(keldon_stdhandle_set_none(err), 1);
    keldon_process* p = spawn(args({KELDON_TEST_PROBE, "fds"}), in, out, err);
    ASSERT_NE(p, nullptr);
    // Our copy must stay open until the spawn has passed it on, and must be closed before reading
    // to the end, or the last check would wait for a writer that is this program.
    close(sv[1]);
    reader r(sv[0]);
    std::string sock = r.line();
    EXPECT_EQ(sock.rfind("0 socket:", 0), 0u) << sock;
    // Swapping the leading digit turns the first line into the expected second one: the same
    // device and inode, so both descriptors are the same socket.
    EXPECT_EQ(r.line(), "1" + sock.substr(1));
    EXPECT_EQ(r.line(), "2 " + describe_fd(2));
    EXPECT_EQ(r.line(), "<eof>");
    close(sv[0]);
}

TEST_F(ProcessTest, StderrFollowsItsHandle) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string err_pipe = describe_fd(fds[1]);
    struct stderr_case {
        const char* name;
        int kind;  // -1: no handle
        std::string seen;
    };
    const stderr_case cases[] = {
        {"no handle inherits the server's", -1, describe_fd(2)},
        {"none inherits the server's", KELDON_STDHANDLE_NONE, describe_fd(2)},
        {"a pipe handle closes it", KELDON_STDHANDLE_PIPE, "closed"},
        {"a file handle gives its descriptor", KELDON_STDHANDLE_FILE, err_pipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_stdhandle* out = handle();
        keldon_stdhandle* err = nullptr;
        if (c.kind >= 0) {
            // A new handle already has the pipe kind, so that case needs no setter. For stderr no
            // pipe is made from it, and the child finds descriptor 2 closed.
            err = handle();
            if (c.kind == KELDON_STDHANDLE_NONE) {
                keldon_stdhandle_set_none(err);
            } else if (c.kind == KELDON_STDHANDLE_FILE) {
                // The handle closes what it is given, so it gets a duplicate and fds[1] stays
                // usable. A duplicate refers to the same pipe, so the description in err_pipe
                // still fits.
                ASSERT_EQ(keldon_stdhandle_set_fd(err, fcntl(fds[1], F_DUPFD_CLOEXEC, 0)), 1);
            }
        }
        keldon_process* p = spawn(args({KELDON_TEST_PROBE, "fds"}), nullptr, out, err);
        ASSERT_NE(p, nullptr);
        reader r(keldon_stdhandle_fd(out));
        // Without a handle for stdin the child keeps the parent's descriptor 0. The probe prints
        // the lines in descriptor order, so they have to be read in that order.
        EXPECT_EQ(r.line(), "0 " + describe_fd(0));
        EXPECT_EQ(r.line().rfind("1 fifo:", 0), 0u);
        EXPECT_EQ(r.line(), "2 " + c.seen);
        // The spawn took nothing of a pipe handle for stderr.
        if (c.kind == KELDON_STDHANDLE_PIPE) {
            EXPECT_EQ(keldon_stdhandle_kind(err), KELDON_STDHANDLE_PIPE);
        }
    }
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
    // Ignored signals and the blocked mask both survive an exec, so the child would inherit these
    // settings unless the spawn resets them.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr1 {};
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old_usr1), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    sigset_t old_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    keldon_stdhandle* out = handle();
    keldon_process* p = spawn(args({KELDON_TEST_PROBE, "signals"}), nullptr, out);

    // Mask and disposition are restored before the first check on p, so a failed spawn does not
    // leave the test program with SIGTERM blocked.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    ASSERT_NE(p, nullptr);
    reader r(keldon_stdhandle_fd(out));
    EXPECT_EQ(r.line(), "SIGUSR1 default");
    EXPECT_EQ(r.line(), "SIGPIPE default");  // the test program ignores it
    // The probe appends the number of each blocked signal to this word, so the bare word means
    // that none of 1 to 31 is blocked.
    EXPECT_EQ(r.line(), "blocked");
}

TEST_F(ProcessTest, StdinPipeOfOneChildDoesNotLeakIntoTheNext) {
    keldon_stdhandle* in_a = handle();
    keldon_stdhandle* out_a = handle();
    keldon_stdhandle* in_b = handle();
    keldon_stdhandle* out_b = handle();
    // Both children stay alive side by side, and the second is started while our writing end of
    // the first one's input is open. The fixture has recorded both, so the pointers are not kept
    // here.
    ASSERT_NE(spawn(args({"/bin/cat"}), in_a, out_a), nullptr);
    ASSERT_NE(spawn(args({"/bin/cat"}), in_b, out_b), nullptr);
    // If the second cat held the first one's input open, the first would never see its
    // end.
    close_stream(in_a);
    reader a(keldon_stdhandle_fd(out_a));
    EXPECT_EQ(a.line(), "<eof>");
    close_stream(in_b);
    reader b(keldon_stdhandle_fd(out_b));
    EXPECT_EQ(b.line(), "<eof>");
}

TEST_F(ProcessTest, ChildThatCannotStartIsReportedAsAFailure) {
    char folder[] = "/tmp/keldon-process-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string script = std::string(folder) + "/not-executable";
    // Mode 0600 has no execute bit at all, which makes the exec fail with EACCES even for root.
    int fd = open(script.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "#!/bin/sh\necho hi\n"));
    close(fd);

    struct start_case {
        const char* name;
        std::vector<const char*> argv;
        const char* workdir;
        int error;
    };
    const start_case cases[] = {
        {"program that does not exist", {"/nonexistent/keldon/program"}, nullptr, ENOENT},
        {"program that may not be run", {script.c_str()}, nullptr, EACCES},
        {"working folder that does not exist", {"/bin/sh", "-c", "exit 0"}, "/nonexistent/keldon", ENOENT},
        {"no arguments", {}, nullptr, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_array* a = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        for (const char* item : c.argv) {
            keldon_array_append(a, keldon_string_new(pool_, 0, item));
        }
        keldon_stdhandle* in = handle();
        keldon_stdhandle* out = handle();
        keldon_string* error = keldon_string_new(pool_, 0, "");
        // Called directly because the spawn() helper treats a null result as a failure. An error
        // the child meets while starting has to come back here as the call's own error code.
        keldon_process* p = keldon_process_spawn(pool_, 0, a, nullptr, c.workdir, in, out, nullptr, error);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(keldon_error_get(), c.error);
        // The text ends in the same number as the error code; on Linux a missing program, ENOENT,
        // gives "OS error 2".
        EXPECT_EQ(std::string(keldon_string_cstr(error)),
                  "Child process creation failed - OS error " + std::to_string(c.error));
        if (p != nullptr) {
            spawned_.push_back(p);
        }
    }
    // The error string may be null too; the error code is set all the same.
    EXPECT_EQ(keldon_process_spawn(pool_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    unlink(script.c_str());
    rmdir(folder);
}

TEST_F(ProcessTest, PipeThatCannotBeMadeIsReportedAsAPipeFailure) {
    // Made before the descriptors run out: the sanitizers' own checks need some.
    keldon_stdhandle* in = handle();
    keldon_string* error = keldon_string_new(pool_, 0, "");
    keldon_array* cat = args({"/bin/cat"});
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    std::vector<int> filler{source};
    rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Each duplicate takes the lowest free number, so the loop fills the gaps below 64 and stops
    // when none is left.
    for (int d; (d = fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;) {
        filler.push_back(d);
    }
    // One descriptor free: not enough for a pipe.
    if (!filler.empty()) {
        close(filler.back());
        filler.pop_back();
    }
    keldon_process* p = keldon_process_spawn(pool_, 0, cat, nullptr, nullptr, in, nullptr, nullptr, error);
    // Code and text are copied at once, and the checks wait until the descriptors and the limit
    // are back, since reporting a failure may need descriptors itself.
    int32_t code = keldon_error_get();
    std::string text = keldon_string_cstr(error);
    for (int d : filler) {
        close(d);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(code, EMFILE);
    EXPECT_EQ(text, "Pipe creation failed - OS error " + std::to_string(EMFILE));
    // A failed spawn leaves the handle asking for a pipe, as it did before.
    EXPECT_EQ(keldon_stdhandle_kind(in), KELDON_STDHANDLE_PIPE);
    if (p != nullptr) {
        spawned_.push_back(p);
    }
}

// ---- stopping --------------------------------------------------------------------------

TEST_F(ProcessTest, ChildThatTrapsSigtermGetsSigkillOnlyAfterItsGrace) {
    keldon_stdhandle* in = handle();
    keldon_stdhandle* out = handle();
    keldon_process* p = spawn(args({KELDON_TEST_PROBE, "trap-term"}), in, out);
    ASSERT_NE(p, nullptr);
    reader r(keldon_stdhandle_fd(out));
    // Waiting for "ready" ensures that the handler is installed. A SIGTERM arriving earlier would
    // simply end the child.
    ASSERT_EQ(r.line(), "ready");

    EXPECT_EQ(keldon_process_terminate(p, 2), 1);
    EXPECT_EQ(keldon_process_is_terminating(p), 1);
    EXPECT_EQ(r.line(), "TERM");
    // Stopping it again neither signals it again nor shortens its grace.
    EXPECT_EQ(keldon_process_terminate(p, 2), 1);
    // Still alive and answering after SIGTERM: the kill waits for the grace.
    ASSERT_TRUE(write_all(keldon_stdhandle_fd(in), "ping\n"));
    EXPECT_EQ(r.line(), "pong ping");
    // Two terminate calls have been made by now, yet there is one SIGTERM in the record and no
    // SIGKILL.
    EXPECT_EQ(signals_sent_to(p->pid), std::vector<int>{SIGTERM});

    // The child never ends by itself: its output ends when the terminator kills it.
    EXPECT_EQ(r.line(), "<eof>");
    EXPECT_TRUE(wait_ended(p));
    EXPECT_EQ(keldon_process_is_terminating(p), 0);
    EXPECT_EQ(signals_sent_to(p->pid), (std::vector<int>{SIGTERM, SIGKILL}));
}

TEST_F(ProcessTest, GraceZeroKillsAtOnceAndCountsAsEnded) {
    keldon_stdhandle* in = handle();
    keldon_stdhandle* out = handle();
    keldon_process* p = spawn(args({"/bin/cat"}), in, out);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(keldon_process_terminate(p, 0), 1);
    // The process counts as ended as soon as the kill is sent, before anyone has waited for the
    // child.
    EXPECT_EQ(p->ended, 1);
    EXPECT_EQ(keldon_process_is_terminating(p), 0);
    EXPECT_EQ(signals_sent_to(p->pid), std::vector<int>{SIGKILL});
    reader r(keldon_stdhandle_fd(out));
    // Our end of cat's input is still open, so it is the kill and not an end of input that closes
    // its output.
    EXPECT_EQ(r.line(), "<eof>");
    EXPECT_TRUE(wait_ended(p));
    // Collected now: nothing more reaches that pid.
    EXPECT_EQ(keldon_process_terminate(p, 0), 1);
    EXPECT_EQ(keldon_process_terminate(p, 3), 1);
    EXPECT_EQ(signals_sent_to(p->pid), std::vector<int>{SIGKILL});
}

TEST_F(ProcessTest, ChildAlreadyCollectedIsNeverSignalled) {
    struct collected_case {
        const char* name;
        bool by_us;  // else by someone else, as a SIGCHLD handler would
    };
    const collected_case cases[] = {
        {"collected by has_ended", true},
        {"collected elsewhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_stdhandle* out = handle();
        keldon_process* p = spawn(args({"/bin/sh", "-c", "exit 0"}), nullptr, out);
        ASSERT_NE(p, nullptr);
        reader r(keldon_stdhandle_fd(out));
        EXPECT_EQ(r.line(), "<eof>");
        if (c.by_us) {
            EXPECT_TRUE(wait_ended(p));
        } else {
            int status = 0;
            // Taking the exit status here leaves the library nothing to collect. It has to accept
            // that as ended and not wait for the child any longer.
            ASSERT_EQ(waitpid(p->pid, &status, 0), p->pid);
        }
        EXPECT_EQ(keldon_process_terminate(p, 3), 1);
        EXPECT_EQ(keldon_process_is_terminating(p), 0);
        EXPECT_EQ(keldon_process_terminate(p, 0), 1);
        EXPECT_EQ(keldon_process_has_ended(p), 1);
        // Once a child is collected its pid may be given to another process, so terminate has to
        // find out about the end before it signals.
        EXPECT_EQ(signals_sent_to(p->pid), std::vector<int>{});
        // No time for a later kill was set, although the first terminate asked for a grace of 3.
        EXPECT_EQ(p->deadline, -1);
    }
}

TEST_F(ProcessTest, ReleasedStoppedChildIsStillKilledAndCollected) {
    struct release_case {
        const char* name;
        int32_t grace;
        std::vector<int> signals;
        const char* last_words;
    };
    const release_case cases[] = {
        {"released during its grace", 1, {SIGTERM, SIGKILL}, "TERM"},
        {"released right after a kill", 0, {SIGKILL}, "<eof>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_stdhandle* in = handle();
        keldon_stdhandle* out = handle();
        keldon_string* error = keldon_string_new(pool_, 0, "");
        // Spawned without the helper because the test gives up the process itself; a recorded one
        // would be released a second time in TearDown.
        keldon_process* p = keldon_process_spawn(pool_, 0, args({KELDON_TEST_PROBE, "trap-term"}), nullptr,
                                                 nullptr, in, out, nullptr, error);
        ASSERT_NE(p, nullptr) << keldon_string_cstr(error);
        // Copied now, since p must not be read after its release below.
        pid_t pid = p->pid;
        reader r(keldon_stdhandle_fd(out));
        ASSERT_EQ(r.line(), "ready");
        EXPECT_EQ(keldon_process_terminate(p, c.grace), 1);
        // A listed process outlives its owner's reference until the kill.
        keldon_object_release(p);
        EXPECT_EQ(r.line(), c.last_words);
        // Reading to the end waits until the child is dead, so both signals are in the record
        // before it is compared.
        r.rest();
        EXPECT_EQ(signals_sent_to(pid), c.signals);

        // Nobody holds the object any more, yet the child must not stay a zombie. Looking
        // with WNOWAIT leaves a child that is still there uncollected.
        auto until = std::chrono::steady_clock::now() + kPatience;
        siginfo_t info{};
        // With WNOHANG the call returns 0 for a child that is running as well as for a zombie. It
        // fails once the child has been collected, and ECHILD below confirms that this was the
        // reason.
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "child " << pid << " was never collected";
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(ProcessTest, NullProcessCountsAsEndedAndTerminating) {
    // A null process counts as ended, so a loop that waits for the end stops at once. Operations
    // that would have to act on it return 0 instead.
    EXPECT_EQ(keldon_process_has_ended(nullptr), 1);
    EXPECT_EQ(keldon_process_is_terminating(nullptr), 1);
    EXPECT_EQ(keldon_process_terminate(nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_process_reap_later(nullptr, 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_process_unlist(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
