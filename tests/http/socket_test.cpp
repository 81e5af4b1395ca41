/*
 * Exercises the socket calls over loopback TCP, Unix-domain sockets and TLS, checking the result,
 * the calling thread's last error and the state left in the socket. SocketTest builds listeners
 * and connected pairs, and keeps the sockets it hands out in one list that TearDown releases
 * before the TLS contexts and the pool. The other end of a connection is a plain descriptor (Fd),
 * an openssl command (Child) or a second socket object. Many tests are tables of calls, run on one
 * shared socket through run_cases or on a fresh pair per row through expect_outcome. Where a call
 * has to block, a second thread makes it and stores its result and error, and the test reads them
 * after a join or an atomic flag.
 */
#include "http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/stream.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/thread.h"
#include "tests/support/pool_fixture.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace {

using keldon::test::TestCa;

// Has to differ from the errors that rows expect, because run_cases compares against it to decide
// whether the last error is checked.
constexpr int32_t kAny = INT32_MIN;  // a row that does not check the last error

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A text that does not parse is recorded as a failure without ending the test, so the caller goes
// on with what the parse left in the zeroed address.
keldon_ipaddr addr_of(const char* text) {
    keldon_ipaddr a{};
    EXPECT_TRUE(keldon_ipaddr_parse(&a, text)) << text;
    return a;
}

// Gives the port in host byte order, ready for htons or for comparison with peer_port. The result
// of the lookup is not checked: port starts at 0 and stays 0 unless the call stores one.
uint16_t port_of(const keldon_socket* s) {
    keldon_ipaddr a{};
    uint16_t port = 0;
    keldon_os_socket_local_address(&s->os, &a, &port);
    return port;
}

// An empty list gives false, so a row has to name at least one error; one that expects no error
// lists 0.
bool one_of(int32_t e, const std::vector<int32_t>& allowed) {
    for (int32_t a : allowed) {
        if (a == e) {
            return true;
        }
    }
    return false;
}

// ---- peers of the test's own --------------------------------------------------------------

// A plain descriptor, closed at the end.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so its destructor closes nothing. The burst test depends on this:
    // its vector of Fd moves the elements when it grows, and the descriptors have to stay open
    // through that.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Closes the descriptor held so far before taking the other one. Assigning an empty Fd is
        // therefore a way to close, which the "peer closed" row of the ReadWaiting test uses.
        reset(o.fd_);
        o.fd_ = -1;
        return *this;
    }
    int get() const { return fd_; }
    // -1 stands for no descriptor and 0 is a valid one, hence the test for >= 0. Calling it again
    // without an argument does nothing more.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    // Closes with a reset instead of an orderly end.
    void reset_hard() {
        // Linger switched on with a time of 0 makes close drop the connection with an RST instead
        // of a FIN, so the other end sees ECONNRESET rather than an end of stream.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        reset();
    }

private:
    int fd_;
};

// The kernel completes a connection to a listening socket before anyone accepts it. A test can
// therefore connect here and accept afterwards on the same thread. After a failed connect the
// descriptor is returned all the same, with the failure recorded.
Fd raw_connect(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << strerror(errno);
    return fd;
}

// One send has to take the whole string, so this suits short texts on a connection with room in
// its buffers. MSG_NOSIGNAL turns a vanished peer into a failed assertion instead of a SIGPIPE
// that would end the test program.
void raw_send(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A command started by the test (openssl s_server, s_client), standard input on one pipe,
// standard output and error on another; killed at the end.
class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    // Copying is ruled out because two objects with the same process and pipes would both close
    // the descriptors and kill the process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The pipes are close-on-exec, but the copies that dup2 makes at 0, 1 and 2 are not. The
    // command thus gets its three standard streams and none of the pipe descriptors themselves.
    bool start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        // The pointers lead into the strings of args, which outlive the spawn call. The const_cast
        // is there because posix_spawnp takes an array of plain char pointers, ended by a null
        // one.
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // Searches PATH for the command and reports failure by its return value, not through
        // errno.
        int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up the child's ends. If it kept out[1] open, reading out_ would not
        // come to an end when the child exits, and read_until would run to its time-out instead.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // After a failed spawn the content of pid_ is unspecified, and stop() would send SIGKILL
        // to whatever it names. The two pipe ends stay recorded, so stop() still closes them.
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }
    // Reads the output until it holds the text; false after timeout_ms or at its end.
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        // Searches everything read since the start, so text that arrived during an earlier call is
        // found at once, without waiting.
        return read_until([&] { return output_.find(text) != std::string::npos; }, timeout_ms);
    }
    // The rest of the first whole output line that starts with prefix, or "".
    std::string line_after(const std::string& prefix, int timeout_ms = 10000) {
        auto end = [&] {
            size_t at = output_.find(prefix);
            return at == std::string::npos ? at : output_.find('\n', at);
        };
        if (!read_until([&] { return end() != std::string::npos; }, timeout_ms)) {
            return "";
        }
        // Skips the prefix itself; the newline at end() is left out of the result as well.
        size_t at = output_.find(prefix) + prefix.size();
        return output_.substr(at, end() - at);
    }
    // Writes to its standard input; a child that has gone away gives false, not SIGPIPE.
    bool write_in(const std::string& text) {
        // A pipe has no counterpart to MSG_NOSIGNAL, so SIGPIPE is blocked in this thread for the
        // length of the write.
        sigset_t pipe_set, saved;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
        ssize_t r = write(in_, text.data(), text.size());
        // The signal raised by the failed write is now pending for this thread. It is taken out
        // here, with a zero time-out so as not to wait, because restoring the old mask would
        // otherwise deliver it and end the program.
        if (r < 0 && errno == EPIPE) {
            timespec zero{0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return r == static_cast<ssize_t>(text.size());
    }
    // Its exit status after it ends by itself within timeout_ms; -1 when it had to be killed.
    int wait_exit(int timeout_ms = 10000) {
        // Closing standard input first gives a command that reads to the end of its input the
        // chance to finish by itself.
        close_fd(in_);
        // Looks every 10 ms. spent adds up the pauses rather than reading a clock, so the default
        // of 10000 means about 1000 rounds and may last a little longer than 10 s. With no child
        // running the loop is skipped and the result is -1.
        for (int spent = 0; pid_ > 0; spent += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process has been reaped and its number may be given to another one, so
                // stop() must not find it here any more. A child ended by a signal gives -1, like
                // one that had to be killed.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (spent >= timeout_ms) {
                break;
            }
            pause_ms(10);
        }
        stop();
        return -1;
    }
    // Can be called again at no cost, as the destructor does after wait_exit: closed descriptors
    // and a reaped process are marked with -1. SIGKILL cannot be caught or ignored, so the waitpid
    // that follows does not hang on a stubborn command.
    void stop() {
        close_fd(in_);
        close_fd(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const std::string& output() const { return output_; }

private:
    // Tests the condition before reading, so output already collected can satisfy it. What was
    // read stays in output_ even when this gives up, which lets a failing test print it.
    template <class Done>
    bool read_until(Done done, int timeout_ms) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (!done()) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives
            // 1000 - 800 = 200 ms.
            int spent = static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                                         (now.tv_nsec - start.tv_nsec) / 1000000);
            pollfd p{out_, POLLIN, 0};
            // The time is compared first because a negative time-out would make poll wait without
            // limit. Each round passes on only the time that remains, so output arriving in small
            // pieces does not extend the wait.
            if (spent >= timeout_ms || poll(&p, 1, timeout_ms - spent) <= 0) {
                return false;
            }
            char buf[4096];
            ssize_t r = read(out_, buf, sizeof(buf));
            // A result of 0 is the end of the pipe: the child has closed its output or exited, and
            // no further text can satisfy the condition.
            if (r <= 0) {
                return false;
            }
            output_.append(buf, static_cast<size_t>(r));
        }
        return true;
    }
    // Takes the descriptor by reference to mark it closed; a second close of the same number could
    // hit a descriptor opened since.
    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// ---- fixture ------------------------------------------------------------------------------

class SocketTest : public keldon::test::PoolTest {
protected:
    // Generates the certificates once for a suite. UnixSocketTest inherits this function, so
    // googletest runs it for that suite too and ca_ is made anew. The chain stops at the first
    // step that fails, and ca_ok_ then makes server_tls and client_tls return false. "ips" is the
    // certificate with address entries, next to its name name.test.
    static void SetUpTestSuite() {
        ca_ = new TestCa;
        ca_ok_ = ca_->create() && ca_->make_root("ra", "Test Root A") &&
                 ca_->make_cert("srv", "localhost", "ra", false) &&
                 ca_->make_cert("oth", "other.test", "ra", false) && ca_->make_root("rb", "Test Root B") &&
                 ca_->make_cert("ips", "name.test", "ra", false, "127.0.0.1,::1");
    }
    static void TearDownTestSuite() {
        TestCa::untrust();
        delete ca_;
        // The pointer is static and outlives the suite, so it is cleared for the next suite that
        // runs the setup above.
        ca_ = nullptr;
    }
    void SetUp() override {
        PoolTest::SetUp();
        // A fatal failure here keeps the test body from running, so the tests that wake or stop a
        // thread do not start without the signal they need.
        ASSERT_TRUE(keldon_os_install_wake_signal());
        keldon_tls_init();
    }
    // Works from the users down to what they use: sockets, which may still hold a TLS connection
    // made from these contexts, then the contexts, and the pool's fixture at the end.
    void TearDown() override {
        for (auto* s : owned_) {
            keldon_object_release(s);
        }
        owned_.clear();
        keldon_tls_ctx_free(&server_ctx_);
        keldon_tls_ctx_free(&client_ctx_);
        PoolTest::TearDown();
    }

    // Hands the socket over to TearDown, which releases it once, so a test may close a tracked
    // socket but must not release it. Null passes through unrecorded, which lets the caller check
    // a failed accept itself.
    keldon_socket* track(keldon_socket* s) {
        if (s != nullptr) {
            owned_.push_back(s);
        }
        return s;
    }
    keldon_socket* make(uint32_t flags = 0) { return track(keldon_socket_new(pool_, flags)); }
    // Listens on a port that the kernel picks, so tests running side by side do not collide;
    // port_of tells which. A null address is passed on as null and binds to the any address.
    keldon_socket* listener(const char* address = "127.0.0.1", uint32_t flags = 0) {
        keldon_socket* l = make(flags);
        keldon_ipaddr a{};
        const keldon_ipaddr* bind_to = nullptr;
        if (address != nullptr) {
            a = addr_of(address);
            bind_to = &a;
        }
        EXPECT_EQ(keldon_socket_bind(l, bind_to, 0), 1) << keldon_error_get();
        EXPECT_EQ(keldon_socket_listen(l), 1) << keldon_error_get();
        return l;
    }
    // Bounds the wait, so a client that does not come makes the test fail after 5 s instead of
    // hanging. This replaces the time-out the listener had; the accepted socket does not take it
    // over, so callers set its own.
    keldon_socket* accept_on(keldon_socket* l) {
        keldon_socket_set_timeout(l, 5000);
        return track(keldon_socket_accept(pool_, l));
    }
    // A connected loopback pair of socket objects.
    void connect_pair(keldon_socket** client, keldon_socket** server) {
        // One thread can play both sides because the connect completes in the listener's backlog
        // before the accept. The sockets are returned through pointers since the ASSERT macros
        // work only in functions that return void.
        keldon_socket* l = listener();
        *client = make();
        // Set before the connect because it bounds the connect as well.
        keldon_socket_set_timeout(*client, 5000);
        keldon_ipaddr lo = addr_of("127.0.0.1");
        ASSERT_EQ(keldon_socket_connect(*client, &lo, port_of(l)), 1) << keldon_error_get();
        *server = accept_on(l);
        ASSERT_NE(*server, nullptr) << keldon_error_get();
        keldon_socket_set_timeout(*server, 5000);
    }
    // A socket object connected to a plain descriptor of the test (the other end).
    void raw_pair(keldon_socket** server, Fd* peer) {
        // Connects first and accepts second, as connect_pair does. The 5 s are the limit for a
        // single step on the socket; tests of time-outs replace it with a shorter one.
        keldon_socket* l = listener();
        *peer = raw_connect(port_of(l));
        *server = accept_on(l);
        ASSERT_NE(*server, nullptr) << keldon_error_get();
        keldon_socket_set_timeout(*server, 5000);
    }

    // Builds the context for the "srv" certificate, issued for localhost by root "ra". The old
    // context is freed first, so a test can call this again with the other clear-text setting.
    // False also covers certificates that could not be made.
    bool server_tls(int accept_cleartext = 0) {
        keldon_tls_ctx_free(&server_ctx_);
        if (!ca_ok_ || !keldon_tls_ctx_new_server(&server_ctx_, ca_->path("srv.key").c_str(),
                                                  ca_->path("srv.pem").c_str())) {
            return false;
        }
        keldon_tls_ctx_set_accept_cleartext(&server_ctx_, accept_cleartext);
        return server_ctx_.ctx != nullptr;
    }
    bool client_tls(const std::string& root) {
        keldon_tls_ctx_free(&client_ctx_);
        if (!ca_ok_) {
            return false;
        }
        // The root is selected before the context is created, and a context made for another root
        // is freed above. A test that changes the trusted root calls this again instead of reusing
        // the old context.
        ca_->trust(root);
        return keldon_tls_ctx_new_client(&client_ctx_) == 1;
    }
    // A TLS pair over loopback: the server handshakes on a thread of the test.
    void tls_pair(keldon_socket** client, keldon_socket** server) {
        // The two halves of the handshake wait for each other, so they cannot run one after the
        // other on one thread. The client trusts "ra", and "localhost" below is the name in the
        // server's certificate.
        ASSERT_TRUE(server_tls());
        ASSERT_TRUE(client_tls("ra"));
        connect_pair(client, server);
        int accepted = 0;
        int32_t accept_error = 0;
        keldon_socket* srv = *server;
        std::thread t([&] {
            // This thread was not started by the library, so its context is set up before the
            // first library call. The last error belongs to the thread, which is why it is read in
            // here and carried out in a variable.
            keldon_thread_context_ensure();
            accepted = keldon_socket_tls_accept(srv, &server_ctx_, nullptr);
            accept_error = keldon_error_get();
        });
        int connected = keldon_socket_tls_connect(*client, &client_ctx_, "localhost");
        int32_t connect_error = keldon_error_get();
        // The join comes before the checks: until then accepted and accept_error may still be
        // written by the other thread, and a failed assertion would return while the thread is
        // running.
        t.join();
        ASSERT_EQ(connected, 1) << connect_error;
        ASSERT_EQ(accepted, 1) << accept_error;
    }

    // openssl s_server on a free loopback port with the certificate of stem; 0 when it did
    // not come up.
    uint16_t start_s_server(Child& c, const std::vector<std::string>& extra) {
        // Port 0 lets the server pick a free port, which it prints in its ACCEPT line. -naccept 1
        // ends it after one connection, so a test starts a new server for each handshake. -rev
        // sends each line back reversed.
        std::vector<std::string> args = {"openssl",  "s_server", "-accept", "127.0.0.1:0",
                                         "-naccept", "1",        "-rev"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!c.start(args)) {
            return 0;
        }
        // Without an ACCEPT line line_after gives "", which atoi turns into 0, the value for "did
        // not come up". A printed 40001 comes back as the port 40001.
        return static_cast<uint16_t>(atoi(c.line_after("ACCEPT 127.0.0.1:").c_str()));
    }

    // Static so that the slow generation of keys and certificates is shared by the tests of a
    // suite.
    static TestCa* ca_;
    static bool ca_ok_;
    // Both begin without a context, and the free calls in TearDown are made on them even when a
    // test has not used TLS.
    keldon_tls_ctx server_ctx_{nullptr, 0};
    keldon_tls_ctx client_ctx_{nullptr, 0};
    std::vector<keldon_socket*> owned_;
};

TestCa* SocketTest::ca_ = nullptr;
bool SocketTest::ca_ok_ = false;

// A call and what it must give: its result and the thread's last error (kAny: unchecked).
struct Case {
    const char* name;
    // Widened to 64 bits so that the different integer results fit one table; a -1 from a 32-bit
    // call stays -1.
    std::function<int64_t()> call;
    int64_t result;
    int32_t error;
};

// Runs the rows in order on the state they capture, so a row may build on the one before it, as
// "so wake finds none" does. The last error is cleared before each call: an error left by an
// earlier row cannot satisfy a later one, and an expected 0 means that the call set none.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_error_set(0);
        EXPECT_EQ(c.call(), c.result);
        if (c.error != kAny) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
    }
}

// A call on a connected socket and what it must give: its result and one of the errors.
struct SocketCall {
    const char* name;
    // Takes the socket as an argument, unlike Case, because closing, resetting or stopping uses up
    // the connection and each row therefore runs on a pair of its own.
    std::function<int64_t(keldon_socket*)> call;
    int64_t result;
    std::vector<int32_t> errors;
};

// Takes the outcome as values because the call may have been made on another thread, whose last
// error cannot be read from here.
void expect_outcome(const SocketCall& c, int64_t result, int32_t error) {
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(one_of(error, c.errors)) << error;
}

// ---- errors of the operations ------------------------------------------------------------

TEST_F(SocketTest, NullSocketFailsWithEinval) {
    char buf[8] = {};
    keldon_ipaddr a = addr_of("127.0.0.1");
    keldon_tls_ctx none{nullptr, 0};
    // The table also fixes how failure is told apart from success. Calls that give a byte count or
    // an index (read, write, read_timed, poll_list) fail with -1, since 0 is a valid answer there,
    // while the yes-or-no calls fail with 0. accept returns a pointer and is turned into 1 or 0 to
    // fit.
    std::vector<Case> cases = {
        {"connect", [&] { return keldon_socket_connect(nullptr, &a, 80); }, 0, EINVAL},
        {"connect without address", [&] { return keldon_socket_connect(make(), nullptr, 80); }, 0, EINVAL},
        {"connect_unix", [] { return keldon_socket_connect_unix(nullptr, "/tmp/x"); }, 0, EINVAL},
        {"connect_unix without path", [&] { return keldon_socket_connect_unix(make(), nullptr); }, 0, EINVAL},
        {"bind", [&] { return keldon_socket_bind(nullptr, &a, 0); }, 0, EINVAL},
        {"bind_unix", [] { return keldon_socket_bind_unix(nullptr, "/tmp/x"); }, 0, EINVAL},
        {"listen", [] { return keldon_socket_listen(nullptr); }, 0, EINVAL},
        {"accept", [&] { return keldon_socket_accept(pool_, nullptr) != nullptr ? 1 : 0; }, 0, EINVAL},
        {"close", [] { return keldon_socket_close(nullptr); }, 0, EINVAL},
        {"lingering close", [] { return keldon_socket_lingering_close(nullptr, 10); }, 0, EINVAL},
        {"shutdown", [] { return keldon_socket_shutdown(nullptr); }, 0, EINVAL},
        {"set_blocking", [] { return keldon_socket_set_blocking(nullptr, 1); }, 0, EINVAL},
        {"set_close_notify", [] { return keldon_socket_set_close_notify(nullptr, 1); }, 0, EINVAL},
        {"local_address", [&] { return keldon_socket_local_address(nullptr, &a); }, 0, EINVAL},
        {"pending", [] { return keldon_socket_pending(nullptr); }, 0, kAny},
        {"wait", [] { return keldon_socket_wait(nullptr, 1, 10); }, 0, EINVAL},
        {"read", [&] { return keldon_socket_read(nullptr, buf, 1); }, -1, EINVAL},
        {"write", [&] { return keldon_socket_write(nullptr, buf, 1); }, -1, EINVAL},
        {"write_all", [&] { return keldon_socket_write_all(nullptr, buf, 1, 10); }, 0, EINVAL},
        {"read_exact", [&] { return keldon_socket_read_exact(nullptr, buf, 1, 10); }, 0, EINVAL},
        {"read_timed", [&] { return keldon_socket_read_timed(nullptr, buf, 1, 10); }, -1, EINVAL},
        {"poll_list", [] { return keldon_socket_poll_list(nullptr, 10); }, -1, EINVAL},
        {"tls_accept", [&] { return keldon_socket_tls_accept(nullptr, &none, nullptr); }, 0, EINVAL},
        {"tls_connect", [&] { return keldon_socket_tls_connect(nullptr, &none, "x"); }, 0, EINVAL},
        {"tls_agreed_h2", [] { return keldon_socket_tls_agreed_h2(nullptr); }, 0, kAny},
        {"set_waiter", [] { return keldon_socket_set_waiter(nullptr); }, 0, EINVAL},
        {"wake", [] { return keldon_socket_wake(nullptr); }, 0, EINVAL},
    };
    run_cases(cases);
    keldon_socket_set_timeout(nullptr, 10);  // ignored
    EXPECT_EQ(keldon_socket_local_address(nullptr, &a), 0);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(a.bytes[0], 0);
}

TEST_F(SocketTest, UnopenedSocketErrors) {
    // An empty context record is refused with an EINVAL of its own, so the two handshake rows need
    // a real context to show the EBADF of the missing descriptor.
    ASSERT_TRUE(server_tls());
    keldon_socket* s = make();
    ASSERT_NE(s, nullptr);
    // The state of a new socket: no descriptor, no time-out, no TLS connection and an IPv4 peer
    // with port 0. The descriptor is opened later by bind or connect, once the address family is
    // known.
    EXPECT_EQ(s->os.fd, -1);
    EXPECT_EQ(s->os.timeout, KELDON_SOCKET_NO_TIMEOUT);
    EXPECT_EQ(s->os.tls, nullptr);
    EXPECT_EQ(s->peer.family, AF_INET);
    EXPECT_EQ(s->peer_port, 0);
    char buf[8] = {};
    // Starts with 10, so the check for a first byte of 0 at the end proves that the failed call
    // wrote to it.
    keldon_ipaddr a = addr_of("10.1.2.3");
    // The rows share one socket that was not opened. The whole-buffer calls read_exact and
    // write_all report EPIPE here, not the EBADF of the single steps. A null context asks for no
    // TLS, so the handshake calls succeed without looking at the descriptor. Closing has nothing
    // to do and counts as success, also the second time.
    std::vector<Case> cases = {
        {"read", [&] { return keldon_socket_read(s, buf, 1); }, -1, EBADF},
        {"write", [&] { return keldon_socket_write(s, buf, 1); }, -1, EBADF},
        {"wait", [&] { return keldon_socket_wait(s, 1, 10); }, 0, EBADF},
        {"read_timed", [&] { return keldon_socket_read_timed(s, buf, 1, 10); }, -1, EINVAL},
        {"read_exact", [&] { return keldon_socket_read_exact(s, buf, 1, 10); }, 0, EPIPE},
        {"write_all", [&] { return keldon_socket_write_all(s, buf, 1, 10); }, 0, EPIPE},
        {"listen", [&] { return keldon_socket_listen(s); }, 0, EBADF},
        {"accept", [&] { return keldon_socket_accept(pool_, s) != nullptr ? 1 : 0; }, 0, EBADF},
        {"set_blocking", [&] { return keldon_socket_set_blocking(s, 0); }, 0, EBADF},
        {"local_address", [&] { return keldon_socket_local_address(s, &a); }, 0, EBADF},
        {"shutdown", [&] { return keldon_socket_shutdown(s); }, 0, EBADF},
        {"pending", [&] { return keldon_socket_pending(s); }, 0, kAny},
        {"tls_accept", [&] { return keldon_socket_tls_accept(s, &server_ctx_, nullptr); }, 0, EBADF},
        {"tls_connect", [&] { return keldon_socket_tls_connect(s, &server_ctx_, "x"); }, 0, EBADF},
        {"tls_accept without context is plain", [&] { return keldon_socket_tls_accept(s, nullptr, nullptr); },
         1, 0},
        {"tls_connect without context is plain", [&] { return keldon_socket_tls_connect(s, nullptr, "x"); },
         1, 0},
        {"wake without waiter", [&] { return keldon_socket_wake(s); }, 0, ESRCH},
        {"close", [&] { return keldon_socket_close(s); }, 1, 0},
        {"lingering close", [&] { return keldon_socket_lingering_close(s, 10); }, 1, 0},
        {"set_close_notify", [&] { return keldon_socket_set_close_notify(s, 0); }, 1, 0},
    };
    run_cases(cases);
    EXPECT_EQ(a.family, AF_INET);  // a failed getsockname gives 0.0.0.0
    EXPECT_EQ(a.bytes[0], 0);
}

TEST_F(SocketTest, ConnectFailures) {
    keldon_ipaddr lo4 = addr_of("127.0.0.1");
    keldon_ipaddr lo6 = addr_of("::1");
    // Ports where nothing listens: bound once, then closed.
    keldon_socket* gone4 = listener("127.0.0.1");
    keldon_socket* gone6 = listener("::1");
    // The ports are read before the close, as a closed socket has no local address left to ask
    // for.
    uint16_t port4 = port_of(gone4), port6 = port_of(gone6);
    // With the listener gone, the kernel answers a connection attempt on loopback with a reset at
    // once, which gives ECONNREFUSED rather than a time-out.
    keldon_socket_close(gone4);
    keldon_socket_close(gone6);
    // The same object goes through four failing connects across IPv4, IPv6 and Unix-domain
    // addresses, so each failure has to leave it ready for the next attempt.
    keldon_socket* s = make();
    keldon_socket_set_timeout(s, 5000);
    std::vector<Case> cases = {
        {"refused over IPv4", [&] { return keldon_socket_connect(s, &lo4, port4); }, 0, ECONNREFUSED},
        {"refused over IPv6", [&] { return keldon_socket_connect(s, &lo6, port6); }, 0, ECONNREFUSED},
        {"unix path too long", [&] { return keldon_socket_connect_unix(s, std::string(104, 'x').c_str()); },
         0, ENAMETOOLONG},
        {"unix path missing", [&] { return keldon_socket_connect_unix(s, "/nonexistent/keldon.sock"); }, 0,
         ENOENT},
    };
    run_cases(cases);
    EXPECT_EQ(s->os.fd, -1);  // a failed connect keeps no descriptor
    // Asking without a socket is allowed and answers no.
    EXPECT_EQ(keldon_error_is_timeout(nullptr), 0);
}

TEST_F(SocketTest, ConnectTimesOutOnAFullBacklog) {
    // A listener with a backlog of 0 that never accepts: the kernel drops further SYNs.
    Fd full(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binds to port 0; the getsockname below fetches the port that the kernel chose.
    ASSERT_EQ(bind(full.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(full.get(), 0), 0);
    socklen_t len = sizeof(sa);
    getsockname(full.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    keldon_ipaddr lo = addr_of("127.0.0.1");
    int32_t error = 0;
    // Even a backlog of 0 lets some connections through before the queue is full, so up to 8 are
    // tried until one fails. The successful ones stay open in owned_ and keep occupying the queue.
    for (int i = 0; i < 8 && error == 0; i++) {
        keldon_socket* s = make();
        keldon_socket_set_timeout(s, 200);  // set before connecting, it bounds the connect
        if (!keldon_socket_connect(s, &lo, ntohs(sa.sin_port))) {
            error = keldon_error_get();
            EXPECT_EQ(keldon_error_is_timeout(s), 1);
        }
        EXPECT_EQ(s->os.timeout, 200u);  // and stays for the exchange
    }
    // Also fails when the 8 connects succeeded, because error is then still 0.
    EXPECT_EQ(error, ETIMEDOUT);
}

TEST_F(SocketTest, SilentPeerTimeOuts) {
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    // Replaces the 5 s from raw_pair, so that the single-step calls give up after 100 ms.
    keldon_socket_set_timeout(s, 100);
    char buf[16];
    // The same silence is reported in different ways. The single step gives EAGAIN, the timed read
    // has a code of its own, and read_exact reports EPIPE. wait returns 1 although nothing came,
    // so its result alone does not promise data; the pending row confirms that there is none.
    std::vector<Case> cases = {
        {"read: the step's time-out", [&] { return keldon_socket_read(s, buf, sizeof(buf)); }, -1, EAGAIN},
        {"read_timed: the overall time-out",
         [&] { return keldon_socket_read_timed(s, buf, sizeof(buf), 100); }, -1, KELDON_ERR_TIMEOUT},
        {"read_exact: nothing came", [&] { return keldon_socket_read_exact(s, buf, 4, 100); }, 0, EPIPE},
        {"wait: returns 1 after the time-out", [&] { return keldon_socket_wait(s, 1, 100); }, 1, kAny},
        {"nothing pending after it", [&] { return keldon_socket_pending(s); }, 0, kAny},
    };
    run_cases(cases);
    // Repeats the read to make EAGAIN the last error again, since the rows above left another one.
    keldon_socket_read(s, buf, sizeof(buf));
    EXPECT_EQ(keldon_error_is_timeout(s), 0);  // only ETIMEDOUT counts, a step's EAGAIN does not
    // With nothing else changed on the socket, a different last error turns the answer to 1.
    keldon_error_set(ETIMEDOUT);
    EXPECT_EQ(keldon_error_is_timeout(s), 1);
}

TEST_F(SocketTest, PeerClosedOrReset) {
    char buf[16];
    // An orderly close is a normal end for the plain read: 0 with no error. The calls that were
    // asked for data within a time treat the same end as a failure and report EPIPE.
    const std::vector<SocketCall> after_close = {
        {"read", [&](keldon_socket* s) { return keldon_socket_read(s, buf, 16); }, 0, {0}},
        {"read_timed",
         [&](keldon_socket* s) { return keldon_socket_read_timed(s, buf, 16, 5000); },
         -1,
         {EPIPE}},
        {"read_exact",
         [&](keldon_socket* s) { return keldon_socket_read_exact(s, buf, 4, 5000); },
         0,
         {EPIPE}},
        {"wait", [&](keldon_socket* s) { return keldon_socket_wait(s, 1, 5000); }, 1, {0}},
    };
    // A reset reaches read and read_timed as ECONNRESET, while the whole-buffer calls report EPIPE
    // as they do after a close.
    const std::vector<SocketCall> after_reset = {
        {"read", [&](keldon_socket* s) { return keldon_socket_read(s, buf, 16); }, -1, {ECONNRESET}},
        {"read_timed",
         [&](keldon_socket* s) { return keldon_socket_read_timed(s, buf, 16, 5000); },
         -1,
         {ECONNRESET}},
        {"read_exact",
         [&](keldon_socket* s) { return keldon_socket_read_exact(s, buf, 4, 5000); },
         0,
         {EPIPE}},
        {"write_all",
         [&](keldon_socket* s) { return keldon_socket_write_all(s, "abc", 3, 5000); },
         0,
         {EPIPE}},
    };
    // A fresh pair for each row is needed because the kernel hands out the pending reset error
    // once; a second call on the same socket would see something else.
    for (bool reset : {false, true}) {
        for (const auto& c : reset ? after_reset : after_close) {
            SCOPED_TRACE(std::string(c.name) + (reset ? " after reset" : " after close"));
            keldon_socket* s = nullptr;
            Fd peer;
            raw_pair(&s, &peer);
            if (reset) {
                peer.reset_hard();
            } else {
                peer.reset();
            }
            pause_ms(20);  // let the FIN or RST arrive
            // Cleared after the setup so that the rows expecting 0 test the call itself.
            keldon_error_set(0);
            int64_t r = c.call(s);
            expect_outcome(c, r, keldon_error_get());
        }
    }
}

TEST_F(SocketTest, WritesToAPeerThatWentAwayFailWithoutSigpipe) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        keldon_socket* s = nullptr;
        Fd peer;
        raw_pair(&s, &peer);
        raw_send(peer.get(), "unread");  // unread data makes the peer's close a reset
        pause_ms(20);
        if (reset) {
            peer.reset_hard();
        } else {
            peer.reset();
        }
        // A write can succeed after the peer has gone, because it only fills the local buffer; the
        // failure shows up in a later one. The loop therefore writes on until a call fails, at
        // most 100 times with 5 ms between, and reaching the checks at all shows that no SIGPIPE
        // ended the program.
        std::string chunk(1024, 'x');
        int32_t r = 0;
        for (int i = 0; i < 100 && r >= 0; i++) {
            r = keldon_socket_write(s, chunk.data(), static_cast<uint32_t>(chunk.size()));
            pause_ms(5);
        }
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(one_of(keldon_error_get(), {EPIPE, ECONNRESET})) << keldon_error_get();
    }
}

TEST_F(SocketTest, ReadExactWhenThePeerSendsTooLittle) {
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    // Four of the ten bytes arrive before the end of the stream. A partial read is a failure here,
    // and buf is not looked at afterwards.
    raw_send(peer.get(), "abcd");
    peer.reset();
    char buf[10];
    EXPECT_EQ(keldon_socket_read_exact(s, buf, 10, 5000), 0);
    EXPECT_EQ(keldon_error_get(), EPIPE);
}

// ---- opening, binding, accepting ---------------------------------------------------------

TEST_F(SocketTest, AnyAddressIsDualStack) {
    // The null address stands for the any address. The flag has no part in the networking; it is
    // set so that the accepted socket can be checked for it below.
    keldon_socket* l = listener(nullptr, KELDON_OBJ_OWN_MUTEX);
    keldon_ipaddr local{};
    ASSERT_EQ(keldon_socket_local_address(l, &local), 1);
    EXPECT_EQ(local.family, AF_INET6);
    const uint8_t any[16] = {};
    EXPECT_EQ(memcmp(local.bytes, any, 16), 0);

    // An IPv4 client reaches the "::" listener; its address comes IPv4-mapped.
    Fd v4 = raw_connect(port_of(l));
    keldon_socket* a = accept_on(l);
    ASSERT_NE(a, nullptr) << keldon_error_get();
    EXPECT_EQ(a->peer.family, AF_INET6);
    // Ten zero bytes, two of 0xff, then the four bytes of the IPv4 address, here 127.0.0.1.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(memcmp(a->peer.bytes, mapped, 16), 0);
    // The client's own view of its port is what the server has to report as the peer's port.
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    getsockname(v4.get(), reinterpret_cast<sockaddr*>(&me), &len);
    EXPECT_EQ(a->peer_port, ntohs(me.sin_port));
    EXPECT_TRUE(a->flags & KELDON_OBJ_OWN_MUTEX);  // the listening socket's flags
    // accept_on gave the listener 5 s just before, so this shows that the time-out is not passed
    // on to the accepted socket.
    EXPECT_EQ(a->os.timeout, KELDON_SOCKET_NO_TIMEOUT);
    // Without close-on-exec a command started later would inherit the connection and keep it open
    // after the server has closed it.
    EXPECT_EQ(fcntl(a->os.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // And so does an IPv6 client.
    keldon_socket* c6 = make();
    keldon_ipaddr lo6 = addr_of("::1");
    ASSERT_EQ(keldon_socket_connect(c6, &lo6, port_of(l)), 1) << keldon_error_get();
    keldon_socket* a6 = accept_on(l);
    ASSERT_NE(a6, nullptr);
    EXPECT_EQ(a6->peer.family, AF_INET6);
    EXPECT_EQ(keldon_ipaddr_equal(&a6->peer, &lo6), 1);
    EXPECT_EQ(a6->peer_port, port_of(c6));
}

TEST_F(SocketTest, IPv4ListenerAndReuseAfterClose) {
    keldon_socket* l = listener("127.0.0.1");
    keldon_ipaddr local{};
    ASSERT_EQ(keldon_socket_local_address(l, &local), 1);
    EXPECT_EQ(local.family, AF_INET);
    keldon_ipaddr lo = addr_of("127.0.0.1");
    EXPECT_EQ(keldon_ipaddr_equal(&local, &lo), 1);

    keldon_socket* c = make();
    keldon_socket_set_timeout(c, 3000);
    // The second round reconnects the same client object after its close, which shows that close
    // leaves the object usable.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(keldon_socket_connect(c, &lo, port_of(l)), 1) << keldon_error_get();
        keldon_socket* a = accept_on(l);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->peer.family, AF_INET);
        EXPECT_EQ(keldon_ipaddr_equal(&a->peer, &lo), 1);
        // Two bytes fit the socket buffer, so the write returns before the other side reads and
        // one thread can do both.
        ASSERT_EQ(keldon_socket_write_all(c, "hi", 2, 1000), 1);
        char buf[2];
        ASSERT_EQ(keldon_socket_read_exact(a, buf, 2, 1000), 1);
        EXPECT_EQ(std::string(buf, 2), "hi");
        EXPECT_EQ(keldon_socket_close(c), 1);
        EXPECT_EQ(c->os.fd, -1);
        EXPECT_EQ(c->os.timeout, 3000u);  // the time-out survives the close
    }
}

TEST_F(SocketTest, AListenerHoldsABurstOfConnectionsPast128BeforeAnyAccept) {
    // The accept loop takes one connection per step: a burst waits in the backlog, and a
    // SYN that finds it full is only tried again a second later.
    keldon_socket* l = listener("127.0.0.1");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_of(l));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kBurst = 300;
    std::vector<Fd> clients;
    std::vector<pollfd> waits;
    for (int i = 0; i < kBurst; i++) {
        // Non-blocking, so that a SYN dropped by a full backlog does not hold up the remaining
        // connects. EINPROGRESS is then a normal answer to the connect.
        clients.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int r = connect(clients.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
        // Keeps the descriptor number, not the Fd. The number stays valid when the clients vector
        // grows, since a move hands the descriptor over without closing it.
        waits.push_back(pollfd{clients.back().get(), POLLOUT, 0});
    }
    int connected = 0;
    // Shorter than the second after which a dropped SYN is sent again, so a connection that needed
    // the retry is counted as missing.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (connected < kBurst && std::chrono::steady_clock::now() < until) {
        poll(waits.data(), waits.size(), 50);
        // Counted afresh in each round, as poll rewrites revents for the whole list; adding up
        // would count the same connection several times.
        connected = 0;
        for (const pollfd& p : waits) {
            // A failed connect is reported as writable too, so SO_ERROR has to confirm the
            // success. The -1 keeps a connection from counting if the option is not filled in.
            int err = -1;
            socklen_t len = sizeof err;
            if ((p.revents & POLLOUT) && getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0) {
                connected++;
            }
        }
    }
    EXPECT_EQ(connected, kBurst) << "connections the backlog held";
}

TEST_F(SocketTest, AcceptWaitsAtMostTheListenersTimeOut) {
    keldon_socket* l = listener();
    // The listener's time-out is what bounds the accept, and running out of it gives EAGAIN, the
    // same as a read step.
    keldon_socket_set_timeout(l, 100);
    EXPECT_EQ(keldon_socket_accept(pool_, l), nullptr);
    EXPECT_EQ(keldon_error_get(), EAGAIN);
}

TEST_F(SocketTest, WriteAllAndReadExactMoveLargeData) {
    keldon_socket* c = nullptr;
    keldon_socket* s = nullptr;
    connect_pair(&c, &s);
    // 4 MiB, meant not to fit in the socket buffers, so the write has to go on while the other
    // side reads. That is why the writer has its own thread.
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // i * 7 alone repeats every 256 bytes; i / 4096 shifts the pattern by one in each block of
        // 4096. Byte 0 is 0 and byte 4096 is 28672 + 1, which is 1 modulo 256, so blocks that were
        // swapped or sent twice do not compare equal.
        data[i] = static_cast<char>(i * 7 + i / 4096);
    }
    int wrote = 0;
    std::thread writer([&] {
        keldon_thread_context_ensure();
        wrote = keldon_socket_write_all(c, data.data(), static_cast<uint32_t>(data.size()), 5000);
    });
    std::string got(data.size(), '\0');
    EXPECT_EQ(keldon_socket_read_exact(s, got.data(), static_cast<uint32_t>(got.size()), 5000), 1);
    writer.join();
    EXPECT_EQ(wrote, 1);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(got == data);
}

TEST_F(SocketTest, LingeringCloseDeliversTheResponseBeforeUnreadInput) {
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    // The client keeps sending what the server never reads; a plain close with unread
    // input resets the connection, which can destroy the response in flight.
    std::atomic<bool> started{false};
    std::thread client([&] {
        std::string junk(256 * 1024, 'j');
        size_t off = 0;
        while (off < junk.size()) {
            // Does not block, because the server reads nothing until it closes and the buffers may
            // fill up. EAGAIN then leads to a pause of 1 ms and another try; another error ends
            // the sending.
            ssize_t r = send(peer.get(), junk.data() + off, junk.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                off += static_cast<size_t>(r);
                started = true;
            } else if (r < 0 && errno != EAGAIN) {
                break;
            } else {
                pause_ms(1);
            }
        }
        // Set once more for the case that the first send failed, since the test would otherwise
        // wait for the flag without end.
        started = true;
        // Closes the sending direction only. The server's lingering close can then reach the end
        // of the input, while the response can still be received here.
        shutdown(peer.get(), SHUT_WR);
    });
    // Waits until the client has sent something, so that there is input the server has not read
    // when it responds and closes.
    while (!started) {
        pause_ms(1);
    }
    const std::string response = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(keldon_socket_write_all(s, response.data(), static_cast<uint32_t>(response.size()), 1000), 1);
    int closed = 0;
    // Runs beside this thread because the close may wait up to 5 s for the client's end, and the
    // response has to be read in the meantime.
    std::thread closer([&] {
        keldon_thread_context_ensure();
        closed = keldon_socket_lingering_close(s, 5000);
    });
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{peer.get(), POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        ssize_t r = recv(peer.get(), buf, sizeof(buf), 0);
        if (r <= 0) {
            EXPECT_EQ(r, 0) << strerror(errno);  // an orderly end, not a reset
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    client.join();
    closer.join();
    // The complete response and nothing after it, even though the server left the request unread.
    EXPECT_EQ(got, response);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(s->os.fd, -1);
}

// ---- Unix-domain sockets -----------------------------------------------------------------

class UnixSocketTest : public SocketTest {
protected:
    void SetUp() override {
        SocketTest::SetUp();
        // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
        // characters.
        char tmpl[] = "/tmp/keldon-unix-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The sockets go first: closing a listening socket removes its path, so the directory has
        // to be there until then.
        SocketTest::TearDown();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
};

TEST_F(UnixSocketTest, BindConnectAndCleanUp) {
    std::string path = dir_ + "/s.sock";
    keldon_socket* l = make();
    ASSERT_EQ(keldon_socket_bind_unix(l, path.c_str()), 1) << keldon_error_get();
    ASSERT_EQ(keldon_socket_listen(l), 1);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for the owner alone, whatever the umask would have left.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    keldon_socket* c = make();
    ASSERT_EQ(keldon_socket_connect_unix(c, path.c_str()), 1) << keldon_error_get();
    keldon_socket* a = accept_on(l);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(keldon_socket_write_all(c, "ping", 4, 1000), 1);
    char buf[4];
    ASSERT_EQ(keldon_socket_read_exact(a, buf, 4, 1000), 1);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // No TLS, no waiter, no IP address over a Unix-domain socket.
    ASSERT_TRUE(server_tls());
    ASSERT_TRUE(client_tls("ra"));
    // A non-zero first byte, so that the check for 0 below shows that local_address overwrote it.
    keldon_ipaddr local = addr_of("10.0.0.1");
    // c and l stay usable through these rows: the refused TLS calls leave the connection as it is,
    // and it is closed in the ordinary way below.
    std::vector<Case> cases = {
        {"tls_connect", [&] { return keldon_socket_tls_connect(c, &client_ctx_, "localhost"); }, 0, EINVAL},
        {"tls_accept on the listening socket",
         [&] { return keldon_socket_tls_accept(l, &server_ctx_, nullptr); }, 0, EINVAL},
        {"set_waiter records none", [&] { return keldon_socket_set_waiter(c); }, 1, kAny},
        {"so wake finds none", [&] { return keldon_socket_wake(c); }, 0, ESRCH},
        {"local_address", [&] { return keldon_socket_local_address(c, &local); }, 0, kAny},
    };
    run_cases(cases);
    EXPECT_EQ(local.family, AF_INET);
    EXPECT_EQ(local.bytes[0], 0);

    // Closing a connection leaves the path; closing the listening socket removes it.
    EXPECT_EQ(keldon_socket_close(a), 1);
    EXPECT_EQ(keldon_socket_close(c), 1);
    // Still there after the accepted and the connecting socket are closed, so only the socket that
    // bound the path is responsible for removing it.
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(keldon_socket_close(l), 1);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(UnixSocketTest, PathLimitsAndWhatLiesAtThePath) {
    // Exactly the longest path binds; one byte more fails before any system call.
    std::string longest = dir_ + "/" + std::string(KELDON_UNIX_PATH_MAX - dir_.size() - 1, 'p');
    ASSERT_EQ(longest.size(), KELDON_UNIX_PATH_MAX);
    keldon_socket* s = make();
    EXPECT_EQ(keldon_socket_bind_unix(s, longest.c_str()), 1) << keldon_error_get();
    keldon_socket_close(s);
    std::string too_long = longest + "q";
    std::vector<Case> cases = {
        {"bind one byte too long", [&] { return keldon_socket_bind_unix(s, too_long.c_str()); }, 0,
         ENAMETOOLONG},
        {"connect one byte too long", [&] { return keldon_socket_connect_unix(s, too_long.c_str()); }, 0,
         ENAMETOOLONG},
    };
    run_cases(cases);
    EXPECT_EQ(s->os.fd, -1);

    // A socket file left by an earlier run is replaced.
    std::string stale = dir_ + "/stale.sock";
    // Made with the plain system calls because the library's own close would remove the path. A
    // Unix-domain socket's file stays behind when the descriptor is closed.
    Fd old(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, stale.c_str());
    ASSERT_EQ(bind(old.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    old.reset();
    // The same object binds again after its close and the two refused calls.
    EXPECT_EQ(keldon_socket_bind_unix(s, stale.c_str()), 1) << keldon_error_get();
    keldon_socket_close(s);

    // Any other file is left alone.
    std::string file = dir_ + "/data.txt";
    std::ofstream(file) << "keep me";
    // A regular file at the path is reported as an address in use, and its content is read back
    // below to show that it was neither removed nor emptied.
    EXPECT_EQ(keldon_socket_bind_unix(s, file.c_str()), 0);
    EXPECT_EQ(keldon_error_get(), EADDRINUSE);
    std::string text;
    std::getline(std::ifstream(file), text);
    EXPECT_EQ(text, "keep me");
}

// ---- polling over a list -----------------------------------------------------------------

TEST_F(SocketTest, PollListFindsTheReadySocket) {
    keldon_array* list = keldon_array_new(pool_, 0, nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    // They end up at the positions 2, 3 and 4 of the list, behind the two entries that are
    // skipped. Skipped entries still count, so the third listener is reported as 4.
    keldon_socket* ls[3] = {listener(), listener(), listener()};
    keldon_array_append(list, nullptr);  // skipped
    keldon_array_append(list, make());   // no descriptor: skipped
    for (auto* l : ls) {
        keldon_array_append(list, l);
    }
    EXPECT_EQ(keldon_socket_poll_list(list, 50), -1);  // nothing ready in time

    Fd c = raw_connect(port_of(ls[2]));
    EXPECT_EQ(keldon_socket_poll_list(list, 5000), 4);
    // Accepting takes the waiting connection out of the listener's queue, which is why the next
    // poll finds nothing again.
    keldon_socket* a = accept_on(ls[2]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(keldon_socket_poll_list(list, 50), -1);

    // A connected socket whose peer closes counts as readable too.
    keldon_array_append(list, a);
    // The accepted socket was appended at position 5. The end of the stream makes it readable
    // although no data came.
    c.reset();
    EXPECT_EQ(keldon_socket_poll_list(list, 5000), 5);
    keldon_object_release(list);
}

TEST_F(SocketTest, PollListOnAnEmptyArraySleepsAndFails) {
    keldon_array* list = keldon_array_new(pool_, 0, nullptr, nullptr);
    // -1 rather than 0 has to mean that nothing was found, since 0 is the position of the first
    // entry.
    EXPECT_EQ(keldon_socket_poll_list(list, 20), -1);
    EXPECT_EQ(keldon_socket_poll_list(list, -1), -1);  // a second by default
    keldon_object_release(list);
}

// ---- waking a waiting thread --------------------------------------------------------------

TEST_F(SocketTest, WakeEndsATimedRead) {
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    std::atomic<bool> recorded{false};
    int32_t r = 0, err = 0;
    std::thread waiter([&] {
        keldon_thread_context_ensure();
        keldon_socket_set_waiter(s);
        // Set after the waiter has been recorded, so the wake below cannot come while there is
        // nobody to wake.
        recorded = true;
        char buf[8];
        r = keldon_socket_read_timed(s, buf, sizeof(buf), 5000);
        err = keldon_error_get();
    });
    while (!recorded) {
        pause_ms(1);
    }
    pause_ms(20);  // most likely inside the wait by now; either way the wake must count
    // A second thread recording itself changes nothing: the wake goes to the first.
    std::thread other([&] {
        keldon_thread_context_ensure();
        EXPECT_EQ(keldon_socket_set_waiter(s), 1);
    });
    other.join();
    // 1 means that a waiter was found. If the second thread had replaced the first, the timed read
    // would run into its 5 s and end with a time-out instead of EINTR.
    EXPECT_EQ(keldon_socket_wake(s), 1);
    waiter.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
}

TEST_F(SocketTest, WakeJustBeforeTheReadIsNotLost) {
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    constexpr int kTries = 1000;
    // go releases try number i and done answers that it has finished. Both start at -1 so that try
    // 0 has to be released as well.
    std::atomic<int> go{-1};
    std::atomic<int> done{-1};
    std::atomic<int> timed_out{0};
    std::atomic<int> other_result{0};
    std::atomic<bool> recorded{false};
    std::thread waiter([&] {
        keldon_thread_context_ensure();
        keldon_socket_set_waiter(s);
        recorded = true;
        char buf[8];
        for (int i = 0; i < kTries; i++) {
            // Spins without a pause, so that the read starts as close as possible to the wake,
            // which is the moment under test.
            while (go.load() < i) {
            }
            // Nothing is sent on this connection, so a wake that gets lost shows up as a time-out
            // after 3 s.
            int32_t r = keldon_socket_read_timed(s, buf, sizeof(buf), 3000);
            int32_t e = keldon_error_get();
            if (r == -1 && e == KELDON_ERR_TIMEOUT) {
                timed_out++;
                // Larger than the number of any try, so it ends both the outer loop of the test
                // and the inner one that waits for done.
                done = kTries;  // stop the loop: the wake was lost
                return;
            }
            if (r != -1 || e != EINTR) {
                other_result++;
            }
            done = i;
        }
    });
    while (!recorded) {
        pause_ms(1);
    }
    for (int i = 0; i < kTries && done.load() < kTries; i++) {
        // Lets the waiter into its read; from here the read and the wake race each other.
        go = i;
        // Vary where the wake lands: before the read, while it starts, while it waits.
        for (int spin = 0; spin < (i % 4) * 500; spin++) {
            // An empty statement that the compiler has to keep, so the delay loop is not optimised
            // away. The loop takes 0, 500, 1000 or 1500 turns depending on i.
            asm volatile("" ::: "memory");
        }
        if (i % 7 == 0) {
            std::this_thread::yield();
        }
        if (keldon_socket_wake(s) != 1) {
            ADD_FAILURE() << "wake failed: " << keldon_error_get();
            // Leaves both sides in a state to finish: go = kTries releases the waiter from its
            // spin for the remaining tries, so the join can return.
            done = kTries;
            go = kTries;
            break;
        }
        // The next wake must not come before this read has ended, or one read could use up two
        // wakes and the following one would time out.
        while (done.load() < i) {
        }
    }
    waiter.join();
    EXPECT_EQ(timed_out.load(), 0);
    EXPECT_EQ(other_result.load(), 0);
}

TEST_F(SocketTest, WakeDoesNotBreakASingleStepButIsKept) {
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    std::atomic<bool> recorded{false};
    int32_t step = 0, step_err = 0, timed = 0, timed_err = 0;
    char got = 0;
    std::thread waiter([&] {
        keldon_thread_context_ensure();
        keldon_socket_set_waiter(s);
        recorded = true;
        step = keldon_socket_read(s, &got, 1);  // the socket's 5 s step, not interruptible
        step_err = keldon_error_get();
        char buf[8];
        timed = keldon_socket_read_timed(s, buf, sizeof(buf), 3000);
        timed_err = keldon_error_get();
    });
    while (!recorded) {
        pause_ms(1);
    }
    pause_ms(20);
    EXPECT_EQ(keldon_socket_wake(s), 1);
    // Gives the wake time to break the read, if it could. The byte is sent only afterwards, so a
    // step of 1 means that the read went on waiting through the wake.
    pause_ms(20);
    raw_send(peer.get(), "x");
    waiter.join();
    EXPECT_EQ(step, 1) << step_err;
    EXPECT_EQ(got, 'x');
    EXPECT_EQ(timed, -1);  // the wake that came during the step ends the next timed read
    EXPECT_EQ(timed_err, EINTR);
}

// A routine on a library thread, so that keldon_thread_cancel can ask it to stop.
struct StopJob {
    keldon_socket* s;
    std::function<int64_t(keldon_socket*)> call;
    std::atomic<int> state{0};  // 1 running, 2 done
    int64_t result = 0;
    int32_t error = 0;
    // A static function with a plain pointer argument, because keldon_thread_new takes a function
    // and the data to pass to it.
    static void run(void* arg) {
        auto* job = static_cast<StopJob*>(arg);
        job->state = 1;
        job->result = job->call(job->s);
        job->error = keldon_error_get();
        // Stored after the result and the error, so a thread that sees 2 can read both. The job
        // lives on the test's stack, which is another reason to wait for 2 before leaving the row.
        job->state = 2;
    }
};

TEST_F(SocketTest, StopRequestEndsBlockedCalls) {
    char buf[8];
    // The stop is reported as ECANCELED by the single steps read and wait, and as EINTR by
    // read_timed and read_waiting, so the rows keep the two apart. The time-outs are 5 s, and
    // neither error is the one a time-out would give.
    const std::vector<SocketCall> rows = {
        {"read", [&](keldon_socket* s) { return keldon_socket_read(s, buf, 8); }, -1, {ECANCELED}},
        {"read_timed",
         [&](keldon_socket* s) { return keldon_socket_read_timed(s, buf, 8, 5000); },
         -1,
         {EINTR}},
        {"wait", [&](keldon_socket* s) { return keldon_socket_wait(s, 1, 5000); }, 0, {ECANCELED}},
        // The receive waiting in the kernel ends on the stop request's signal; its caller
        // then sees the stop.
        {"read_waiting",
         [&](keldon_socket* s) { return keldon_socket_read_waiting(s, buf, 8); },
         -1,
         {EINTR}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_socket* s = nullptr;
        Fd peer;
        raw_pair(&s, &peer);
        StopJob job;
        job.s = s;
        job.call = r.call;
        keldon_thread* t = keldon_thread_new(pool_, StopJob::run, &job);
        ASSERT_NE(t, nullptr);
        while (job.state.load() == 0) {
            pause_ms(1);
        }
        // State 1 is set just before the call, so a short pause lets the call get into its wait
        // before the stop request arrives.
        pause_ms(20);
        keldon_thread_cancel(t);
        while (job.state.load() != 2) {
            pause_ms(1);
        }
        keldon_object_release(t);
        expect_outcome(r, job.result, job.error);
    }
}

// ---- shutdown from another thread ---------------------------------------------------------

TEST_F(SocketTest, ReadWaitingWaitsInTheReceiveForTheSocketsTimeOut) {
    char buf[8] = {};
    struct Row {
        const char* name;
        std::function<void(keldon_socket*, Fd&)> before;  // runs before the call
        uint32_t timeout;
        int32_t result;
        int32_t error;
    };
    // A time-out on the socket is required: without one the call is refused with EINVAL instead of
    // waiting forever. A stop requested beforehand gives ECANCELED, unlike the EINTR of a stop
    // that arrives during the wait.
    const std::vector<Row> rows = {
        {"bytes waiting", [](keldon_socket*, Fd& peer) { ASSERT_EQ(write(peer.get(), "hi", 2), 2); }, 5000, 2,
         kAny},
        {"nothing within the time-out", [](keldon_socket*, Fd&) {}, 100, -1, EAGAIN},
        {"the peer closed", [](keldon_socket*, Fd& peer) { peer = Fd(); }, 5000, 0, kAny},
        {"no time-out", [](keldon_socket*, Fd&) {}, KELDON_SOCKET_NO_TIMEOUT, -1, EINVAL},
        {"asked to stop before", [](keldon_socket*, Fd&) {}, 5000, -1, ECANCELED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        keldon_socket* s = nullptr;
        Fd peer;
        raw_pair(&s, &peer);
        keldon_socket_set_timeout(s, row.timeout);
        row.before(s, peer);
        struct Job {
            keldon_socket* s;
            char* buf;
            bool stop;
            // -2 is a result that no row expects, so it cannot be mistaken for an answer of the
            // call.
            int32_t result = -2, error = 0;
            std::atomic<bool> done{false};
        } job{s, buf, row.error == ECANCELED};
        // On a library thread, whose stop flag the last row sets.
        keldon_thread* t = keldon_thread_new(
            pool_,
            [](void* p) {
                auto* j = static_cast<Job*>(p);
                // For the stop row, holds back until the request is visible in this thread, so
                // that it surely comes before the call. The other rows pass straight through.
                while (j->stop && !keldon_thread_stop_requested()) {
                    pause_ms(1);
                }
                j->result = keldon_socket_read_waiting(j->s, j->buf, 8);
                j->error = keldon_error_get();
                // Set last, since the test reads result and error as soon as it sees this flag,
                // and the job may go out of scope after that.
                j->done = true;
            },
            &job);
        ASSERT_NE(t, nullptr);
        if (job.stop) {
            keldon_thread_cancel(t);
        }
        while (!job.done) {
            pause_ms(1);
        }
        keldon_object_release(t);
        EXPECT_EQ(job.result, row.result);
        if (row.error != kAny) {
            EXPECT_EQ(job.error, row.error);
        }
    }
}

TEST_F(SocketTest, ReadWaitingOverTlsTakesARecordOrNothing) {
    keldon_socket* c = nullptr;
    keldon_socket* s = nullptr;
    tls_pair(&c, &s);
    char buf[16] = {};
    // Short for the first call, which is meant to find nothing; it is raised again before data is
    // sent.
    keldon_socket_set_timeout(s, 100);
    EXPECT_EQ(keldon_socket_read_waiting(s, buf, sizeof buf), -1);
    EXPECT_EQ(keldon_error_get(), EAGAIN) << "nothing came in the time";
    keldon_socket_set_timeout(s, 5000);
    ASSERT_EQ(keldon_socket_write_all(c, "abcdef", 6, 5000), 1);
    // Takes one byte of six, which leaves five decrypted inside the TLS connection, where waiting
    // on the kernel would not notice them.
    EXPECT_EQ(keldon_socket_read_waiting(s, buf, 1), 1);
    EXPECT_EQ(buf[0], 'a');
    // The rest of the record is decrypted already: a wait would be wrong.
    EXPECT_EQ(keldon_socket_read_waiting(s, buf, sizeof buf), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // The ordinary read hands out these five bytes, and after that read_waiting is allowed again.
    EXPECT_EQ(keldon_socket_read(s, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "bcdef");
    ASSERT_EQ(keldon_socket_close(c), 1);
    EXPECT_EQ(keldon_socket_read_waiting(s, buf, sizeof buf), 0) << "the peer closed";
}

TEST_F(SocketTest, ShutdownEndsBlockedReadsAndWrites) {
    std::string big(16 << 20, 'b');  // more than the buffers of both ends hold
    char buf[8];
    const std::vector<SocketCall> rows = {
        {"read", [&](keldon_socket* s) { return keldon_socket_read(s, buf, 8); }, 0, {0}},
        {"read_timed",
         [&](keldon_socket* s) { return keldon_socket_read_timed(s, buf, 8, 5000); },
         -1,
         {EPIPE}},
        {"read_exact",
         [&](keldon_socket* s) { return keldon_socket_read_exact(s, buf, 8, 5000); },
         0,
         {EPIPE}},
        {"write_all",
         [&](keldon_socket* s) {
             return keldon_socket_write_all(s, big.data(), static_cast<uint32_t>(big.size()), 5000);
         },
         0,
         {EPIPE}},
        {"read_waiting", [&](keldon_socket* s) { return keldon_socket_read_waiting(s, buf, 8); }, 0, {0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_socket* s = nullptr;
        Fd peer;
        raw_pair(&s, &peer);
        std::atomic<bool> started{false};
        // 99 is outside the results and errors that the rows expect, so it would reveal a call
        // whose outcome was not stored.
        int64_t result = 99;
        int32_t error = 99;
        std::thread t([&] {
            keldon_thread_context_ensure();
            keldon_error_set(0);
            started = true;
            result = r.call(s);
            error = keldon_error_get();
        });
        while (!started) {
            pause_ms(1);
        }
        pause_ms(30);
        // The peer stays open and silent, so it is this call that ends the blocked ones, long
        // before their 5 s are over. read and read_waiting see an orderly end with 0, the others
        // report EPIPE.
        EXPECT_EQ(keldon_socket_shutdown(s), 1);
        t.join();
        expect_outcome(r, result, error);
    }
}

// ---- TLS: client handshake against openssl s_server ---------------------------------------

// An address literal is checked against the certificate's IP entries (the host check alone
// knows only DNS names), also in the brackets a URL puts around IPv6.
TEST_F(SocketTest, ClientHandshakeMatchesAddressLiteralsAgainstIpEntries) {
    ASSERT_TRUE(ca_ok_);
    struct Row {
        const char* server_name;
        long verify;
    };
    const Row rows[] = {
        {"127.0.0.1", X509_V_OK},
        {"::1", X509_V_OK},
        {"[::1]", X509_V_OK},
        {"name.test", X509_V_OK},
        {"127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"[::2]", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"other.test", X509_V_ERR_HOSTNAME_MISMATCH},
    };
    ASSERT_TRUE(client_tls("ra"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server_name);
        Child server;  // one connection each
        uint16_t port = start_s_server(server, {"-cert", ca_->path("ips.pem"), "-key", ca_->path("ips.key")});
        ASSERT_NE(port, 0) << server.output();
        keldon_socket* c = make();
        keldon_socket_set_timeout(c, 5000);
        keldon_ipaddr lo = addr_of("127.0.0.1");
        ASSERT_EQ(keldon_socket_connect(c, &lo, port), 1) << keldon_error_get();
        int ok = keldon_socket_tls_connect(c, &client_ctx_, row.server_name);
        // A failed handshake keeps its TLS connection until the close, so the verification result
        // can still be read from it.
        ASSERT_NE(c->os.tls, nullptr);
        EXPECT_EQ(SSL_get_verify_result(c->os.tls), row.verify);
        EXPECT_EQ(ok, row.verify == X509_V_OK ? 1 : 0);
        keldon_socket_close(c);
    }
}

TEST_F(SocketTest, ClientHandshakeVerifiesChainAndName) {
    ASSERT_TRUE(ca_ok_);
    struct Row {
        const char* name;
        const char* trust;
        const char* server_name;
        // The first entry decides what else is checked: X509_V_OK leads to the exchange of data,
        // another value to the checks for EPROTO.
        std::vector<long> verify;  // X509_V_OK: the handshake succeeds
    };
    const Row rows[] = {
        {"name sent as SNI selects the certificate", "ra", "localhost", {X509_V_OK}},
        {"default certificate by its own name", "ra", "other.test", {X509_V_OK}},
        {"wrong name", "ra", "wrong.test", {X509_V_ERR_HOSTNAME_MISMATCH}},
        {"address literal the certificate does not hold",
         "ra",
         "127.0.0.1",
         {X509_V_ERR_IP_ADDRESS_MISMATCH}},

        // The server may send its root along (it reads the same trust store).
        {"untrusted CA",
         "rb",
         "localhost",
         {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Child server;
        // The server holds two certificates: "oth" for other.test by default, and "srv" for a
        // client that sends localhost as its server name. The first row can therefore pass only if
        // the name was sent.
        uint16_t port = start_s_server(
            server, {"-cert", ca_->path("oth.pem"), "-key", ca_->path("oth.key"), "-servername", "localhost",
                     "-cert2", ca_->path("srv.pem"), "-key2", ca_->path("srv.key")});
        ASSERT_NE(port, 0) << server.output();
        ASSERT_TRUE(client_tls(row.trust));
        keldon_socket* c = make();
        keldon_socket_set_timeout(c, 5000);
        keldon_ipaddr lo = addr_of("127.0.0.1");
        ASSERT_EQ(keldon_socket_connect(c, &lo, port), 1) << keldon_error_get();
        int ok = keldon_socket_tls_connect(c, &client_ctx_, row.server_name);
        int32_t err = keldon_error_get();
        ASSERT_NE(c->os.tls, nullptr);
        long verify = SSL_get_verify_result(c->os.tls);
        // Searches a list because the same distrust appears as a missing issuer or as a
        // self-signed root, depending on whether the server sends its root.
        EXPECT_TRUE(std::find(row.verify.begin(), row.verify.end(), verify) != row.verify.end()) << verify;
        if (row.verify[0] != X509_V_OK) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(err, EPROTO);
            continue;
        }
        ASSERT_EQ(ok, 1) << err;
        EXPECT_EQ(keldon_socket_tls_connect(c, &client_ctx_, row.server_name), 0);  // one TLS connection only
        EXPECT_EQ(keldon_error_get(), EINVAL);
        ASSERT_EQ(keldon_socket_write_all(c, "hello\n", 6, 5000), 1);
        std::string echo;
        char buf[64];
        // The answer may arrive in several pieces, so reading goes on until the newline. The
        // server reverses the line but leaves the newline at the end: hello becomes olleh.
        while (echo.find('\n') == std::string::npos) {
            int32_t r = keldon_socket_read_timed(c, buf, sizeof(buf), 5000);
            ASSERT_GT(r, 0) << keldon_error_get();
            echo.append(buf, static_cast<size_t>(r));
        }
        EXPECT_EQ(echo, "olleh\n");
        EXPECT_EQ(keldon_socket_close(c), 1);
        EXPECT_EQ(c->os.tls, nullptr);
    }
}

// ---- TLS: server handshake ----------------------------------------------------------------

TEST_F(SocketTest, ServerHandshakeWithOpensslClient) {
    for (int cleartext : {0, 1}) {
        SCOPED_TRACE(cleartext ? "port that also accepts clear text" : "TLS-only port");
        ASSERT_TRUE(server_tls(cleartext));
        keldon_socket* l = listener();
        Child client;
        // The listener exists already, so the client can connect before the accept below.
        // -verify_return_error makes it give up on a certificate it cannot verify, which would
        // fail the handshake here instead of passing unnoticed.
        ASSERT_TRUE(
            client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_of(l)),
                          "-servername", "localhost", "-CAfile", ca_->path("ra.pem"), "-verify_return_error",
                          "-verify_hostname", "localhost", "-quiet"}));
        keldon_socket_set_timeout(l, 10000);
        // Accepts directly because accept_on would cut the 10 s back to 5, and here a whole
        // process has to start first.
        keldon_socket* a = track(keldon_socket_accept(pool_, l));
        ASSERT_NE(a, nullptr) << keldon_error_get();
        keldon_socket_set_timeout(a, 10000);
        keldon_listener lis{};  // what the handshake's callbacks read
        lis.default_ctx = &server_ctx_;
        ASSERT_EQ(keldon_socket_tls_accept(a, &server_ctx_, &lis), 1) << keldon_error_get();
        ASSERT_NE(a->os.tls, nullptr);
        EXPECT_EQ(keldon_tls_get_app_data(a->os.tls), &lis);
        // The client offered no protocols, so none was agreed on.
        EXPECT_EQ(keldon_socket_tls_agreed_h2(a), 0);
        ASSERT_TRUE(client.write_in("ping\n"));
        char buf[5];
        ASSERT_EQ(keldon_socket_read_exact(a, buf, 5, 5000), 1) << keldon_error_get();
        EXPECT_EQ(std::string(buf, 5), "ping\n");
        ASSERT_EQ(keldon_socket_write_all(a, "pong\n", 5, 5000), 1);
        EXPECT_TRUE(client.wait_for("pong\n")) << client.output();
        EXPECT_EQ(keldon_socket_close(a), 1);  // sends close_notify: the client ends
        // -quiet also makes s_client carry on after the end of its input, so the closed pipe in
        // wait_exit does not end it. Its exit status 0 comes from the server's orderly close.
        EXPECT_EQ(client.wait_exit(), 0) << client.output();
    }
}

TEST_F(SocketTest, ServerHandshakeAgreesOnH2ByAlpn) {
    ASSERT_TRUE(server_tls());
    keldon_listener lis{};
    // The form used on the wire: each name follows a byte with its length. 1 + 2 for h2 and 1 + 8
    // for http/1.1 make the 12 bytes copied below, without the terminating zero of the literal.
    const char alpn[] = "\x02h2\x08http/1.1";
    memcpy(lis.alpn, alpn, 12);
    lis.alpn_length = 12;
    ASSERT_EQ(keldon_tls_ctx_set_alpn(&server_ctx_, &lis), 1);
    struct Row {
        const char* name;
        const char* offer;
        int h2;
    };
    // The first client names http/1.1 before h2 and still gets h2, so it is the server's order
    // that decides.
    const Row rows[] = {{"client offers h2", "http/1.1,h2", 1},
                        {"client offers http/1.1 only", "http/1.1", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        keldon_socket* l = listener();
        Child client;
        ASSERT_TRUE(client.start({"openssl", "s_client", "-connect",
                                  "127.0.0.1:" + std::to_string(port_of(l)), "-alpn", row.offer, "-quiet"}));
        keldon_socket_set_timeout(l, 10000);
        keldon_socket* a = track(keldon_socket_accept(pool_, l));
        ASSERT_NE(a, nullptr);
        keldon_socket_set_timeout(a, 10000);
        ASSERT_EQ(keldon_socket_tls_accept(a, &server_ctx_, &lis), 1) << keldon_error_get();
        EXPECT_EQ(keldon_socket_tls_agreed_h2(a), row.h2);
    }
}

TEST_F(SocketTest, ServerHandshakeWithBadClients) {
    // The length is given because the text contains zero bytes, and a string built from the
    // pointer alone would end at the first of them.
    const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
                                  11);  // a ClientHello cut short
    enum End { kStay, kClose, kReset };
    struct Row {
        const char* name;
        std::string bytes;
        End end;
        int cleartext;
        int result;
        std::vector<int32_t> errors;
    };
    // Where clear text is allowed, the first bytes decide: a request starting with a letter is
    // accepted without TLS, one starting with a digit is not. A client that stops or stays silent
    // runs into the time-out with EAGAIN, also on such a port, so the look at the first byte is
    // bounded too.
    const std::vector<Row> rows = {
        {"plain HTTP on a port that accepts clear text", "GET / HTTP/1.1\r\n", kStay, 1, 1, {0}},
        {"plain HTTP on a TLS-only port", "GET / HTTP/1.1\r\n", kStay, 0, 0, {EPROTO}},
        {"a digit first on a port that accepts clear text", "123 go\r\n", kStay, 1, 0, {EPROTO}},
        {"garbage record", std::string("\x16\x03\x01\x00\x04junk", 9), kStay, 0, 0, {EPROTO}},
        {"stops mid-handshake", hello_start, kStay, 0, 0, {EAGAIN}},
        {"stops mid-handshake where clear text is allowed", hello_start, kStay, 1, 0, {EAGAIN}},
        {"closes mid-handshake", hello_start, kClose, 0, 0, {EPIPE, ECONNRESET}},
        {"resets mid-handshake", hello_start, kReset, 0, 0, {EPIPE, ECONNRESET}},
        {"silent where clear text is allowed", "", kStay, 1, 0, {EAGAIN}},
        {"closes at once where clear text is allowed", "", kClose, 1, 0, {EPIPE, ECONNRESET}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(server_tls(row.cleartext));
        keldon_socket* s = nullptr;
        Fd peer;
        raw_pair(&s, &peer);
        // Short because five of the rows have a peer that stays open without finishing; four of
        // them end only by this time-out.
        keldon_socket_set_timeout(s, 300);
        if (!row.bytes.empty()) {
            raw_send(peer.get(), row.bytes);
        }
        if (row.end == kClose) {
            peer.reset();
        } else if (row.end == kReset) {
            peer.reset_hard();
        }
        keldon_error_set(0);
        EXPECT_EQ(keldon_socket_tls_accept(s, &server_ctx_, nullptr), row.result);
        EXPECT_TRUE(one_of(keldon_error_get(), row.errors)) << keldon_error_get();
        if (row.result == 1) {
            // Served in clear: no TLS connection, and the sniffed byte is still there.
            EXPECT_EQ(s->os.tls, nullptr);
            char buf[64];
            int32_t r = keldon_socket_read(s, buf, sizeof(buf));
            // The whole request has to come back, all 16 bytes of "GET / HTTP/1.1" and its line
            // end, so looking at the first byte did not consume it. A negative r is replaced by 0,
            // as it would become a huge length.
            EXPECT_EQ(std::string(buf, r > 0 ? static_cast<size_t>(r) : 0), row.bytes);
        }
        EXPECT_EQ(keldon_socket_close(s), 1);  // a failed handshake is freed by close
        EXPECT_EQ(s->os.tls, nullptr);
    }
    // A record without a context cannot handshake.
    keldon_tls_ctx empty{nullptr, 0};
    keldon_socket* s = nullptr;
    Fd peer;
    raw_pair(&s, &peer);
    // A record with a null ctx is an error, unlike a null pointer to the record, which
    // UnopenedSocketErrors shows to mean plain text.
    EXPECT_EQ(keldon_socket_tls_accept(s, &empty, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_socket_tls_connect(s, &empty, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// ---- TLS connections between two socket objects --------------------------------------------

TEST_F(SocketTest, DecryptedBytesCountAsReadable) {
    keldon_socket* c = nullptr;
    keldon_socket* s = nullptr;
    tls_pair(&c, &s);
    ASSERT_EQ(keldon_socket_write_all(s, "abcdef", 6, 5000), 1);
    // wait returns 1 after a time-out as well, so the pending check that follows is what shows
    // that data came.
    ASSERT_EQ(keldon_socket_wait(c, 1, 5000), 1);
    EXPECT_GE(keldon_socket_pending(c), 1);
    char first = 0;
    ASSERT_EQ(keldon_socket_read(c, &first, 1), 1);
    EXPECT_EQ(first, 'a');
    // The rest of the record sits decrypted in the TLS connection, not in the kernel.
    EXPECT_EQ(keldon_socket_pending(c), 5);
    keldon_array* list = keldon_array_new(pool_, 0, nullptr, nullptr);
    keldon_array_append(list, listener());
    keldon_array_append(list, c);
    // c is at position 1, behind a listener without connections. The kernel has nothing to report
    // for c, so this passes only if the bytes held by TLS are counted; otherwise it would wait for
    // 5 s and give -1.
    EXPECT_EQ(keldon_socket_poll_list(list, 5000), 1);
    keldon_object_release(list);
    EXPECT_EQ(keldon_socket_wait(c, 1, 5000), 1);
    char rest[16];
    // With a time-out of 0 the read cannot wait, yet it returns the five bytes because they are
    // there already.
    EXPECT_EQ(keldon_socket_read_timed(c, rest, sizeof(rest), 0), 5);
    EXPECT_EQ(std::string(rest, 5), "bcdef");
}

TEST_F(SocketTest, TlsPeerClosingOrResetting) {
    struct Row {
        const char* name;
        int close_notify;
        bool reset;
        int32_t read_result;
        std::vector<int32_t> errors;
    };
    // The reader gets the same 0 whether or not close_notify came before the end of the stream; a
    // reset alone is an error to it.
    const Row rows[] = {
        {"close with close_notify", 1, false, 0, {0}},
        {"close without close_notify", 0, false, 0, {0}},
        {"reset without close_notify", 0, true, -1, {ECONNRESET}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        keldon_socket* c = nullptr;
        keldon_socket* s = nullptr;
        tls_pair(&c, &s);
        keldon_socket_set_close_notify(s, row.close_notify);
        if (row.reset) {
            // Under the socket layer: the descriptor goes with a reset, the TLS connection
            // is left to close.
            Fd raw(s->os.fd);
            // Ownership of the descriptor passes to raw. Without this the close below would act on
            // a number that raw has already closed.
            s->os.fd = -1;
            raw.reset_hard();
        }
        EXPECT_EQ(keldon_socket_close(s), 1);
        char buf[16];
        keldon_error_set(0);
        EXPECT_EQ(keldon_socket_read(c, buf, sizeof(buf)), row.read_result);
        EXPECT_TRUE(one_of(keldon_error_get(), row.errors)) << keldon_error_get();
        // Writing on: the failure comes as an error, never as SIGPIPE.
        int32_t r = 0;
        // The first writes after the peer's close may still succeed, so the loop goes on until one
        // fails, as in the test without TLS.
        for (int i = 0; i < 100 && r >= 0; i++) {
            r = keldon_socket_write(c, "data", 4);
            pause_ms(5);
        }
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(one_of(keldon_error_get(), {EPIPE, ECONNRESET})) << keldon_error_get();
        EXPECT_EQ(keldon_socket_close(c), 1);
    }
}

TEST_F(SocketTest, StreamOverTls) {
    keldon_socket* c = nullptr;
    keldon_socket* s = nullptr;
    tls_pair(&c, &s);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    ASSERT_EQ(keldon_socket_write_all(s, reply.data(), static_cast<uint32_t>(reply.size()), 5000), 1);
    keldon_stream* st = keldon_stream_new(pool_, 0, c, 0);
    ASSERT_NE(st, nullptr);
    // The lines come without their line ends, and the empty one marks the end of the header.
    const char* want[] = {"HTTP/1.1 200 OK", "Content-Length: 4", ""};
    for (const char* w : want) {
        char* line = nullptr;
        ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1) << keldon_error_get();
        EXPECT_STREQ(line, w);
    }
    char body[8];
    // Exactly the announced length. The stream reads ahead of lines at its own choice, so the body
    // has to come from the stream and not from the socket c.
    EXPECT_EQ(keldon_stream_read(st, body, 4, 5000), 4);
    EXPECT_EQ(std::string(body, 4), "body");
    // Ends the stream while c is still there; c itself remains tracked and is released by
    // TearDown.
    keldon_object_release(st);
}

}  // namespace
