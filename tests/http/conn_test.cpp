/*
 * Tests a server-side HTTP connection over real loopback sockets, with the test acting as the
 * peer. For each case the fixture connects a client, accepts the socket and starts a connection
 * whose own thread runs a closure from a Task. The closure calls the read and write functions and
 * leaves its results in locals of the test, which checks them only after the task's promise has
 * been fulfilled. Because one fixture connection is current at a time, a case must end and release
 * it before the next start, and the fixture's teardown aborts one that is left over.
 */
#include "http/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/server.h"
#include "http/socket.h"
#include "http/tls.h"
#include "runtime/context.h"
#include "runtime/thread.h"
#include "tests/http/conn_support.h"
#include "tests/support/pool_fixture.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::Client;

// What the connection thread runs, and how the test learns that it has run.
struct Task {
    // Runs on the connection thread and usually captures locals of the test by reference, so those
    // locals must outlive the body.
    std::function<void(keldon_conn*)> body;
    // Fulfilled after the body returns. It stays unfulfilled when the entry never runs, so a test
    // of that situation has to wait for the thread's end instead.
    std::promise<void> done;
    // Set before the body starts, which tells a connection that never reached its entry from one
    // whose body did nothing.
    bool ran = false;
};

// Lines read by a task, and how the reading ended.
struct Lines {
    std::vector<std::string> got;
    // Starts as success, so a reading of zero lines counts as good; each read overwrites it, and
    // the first failure is kept because reading stops there.
    int result = 1;
    int32_t error = 0;
};

// Reads exactly n lines unless one fails. Lines got before a failure stay in out, so a caller can
// check both the text and the way the reading ended.
void read_lines(keldon_conn* c, size_t n, int no_lookahead, uint32_t timeout_ms, Lines* out) {
    for (size_t i = 0; i < n; i++) {
        char* line = nullptr;
        out->result = keldon_conn_read_line(c, &line, no_lookahead, timeout_ms);
        if (!out->result) {
            // The error is fetched right after the failing call, on the connection thread, and
            // stored as a plain number that the test's thread can compare later.
            out->error = keldon_error_get();
            return;
        }
        // Copies the text into a string of its own, so the comparison does not depend on the
        // connection's buffer, which later reads and a compaction change.
        out->got.emplace_back(line);
    }
}

// Reads head lines up to the empty one.
void read_head(keldon_conn* c, Lines* out) {
    for (;;) {
        char* line = nullptr;
        // Passing 1 turns the lookahead off, so a header line is returned without waiting for the
        // byte that follows it. The limit of 5000 ms applies to each line, not to the whole head.
        out->result = keldon_conn_read_line(c, &line, 1, 5000);
        if (!out->result) {
            out->error = keldon_error_get();
            return;
        }
        out->got.emplace_back(line);
        // The empty line is stored before this check, so a complete head of a request line and one
        // header gives three entries, the last of them "".
        if (*line == '\0') {
            return;
        }
    }
}

// Holds the listening socket, the client and the connection under test. Tests work through start,
// finished and end_case in that order; a test with a single connection may leave the last step to
// TearDown.
class ConnTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_TRUE(keldon_init());
        listening_ = keldon_socket_new(nullptr, KELDON_OBJ_UNREGISTERED);
        ASSERT_NE(listening_, nullptr);
        keldon_ipaddr_set_v4(&loopback_, 127, 0, 0, 1);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen
        // number is read back below, after the bind, and is what the client connects to.
        ASSERT_TRUE(keldon_socket_bind(listening_, &loopback_, 0));
        ASSERT_TRUE(keldon_socket_listen(listening_));
        // Bounds the accept in start to ten seconds, so a client that never arrives fails the test
        // instead of hanging it.
        keldon_socket_set_timeout(listening_, 10000);
        keldon_ipaddr bound{};
        ASSERT_TRUE(keldon_os_socket_local_address(&listening_->os, &bound, &port_));
        listener_.address = loopback_;
        listener_.port = port_;
    }
    void TearDown() override {
        if (conn_ != nullptr) {
            // The abort wakes a thread that may still be blocked on the socket; end_case then
            // waits for it before the listening socket and the TLS context go away.
            keldon_conn_abort(conn_);
            end_case();
        }
        keldon_object_release(listening_);
        // Only tests that called make_tls have a context to free. It is freed after the connection
        // has ended, because the connection was given a pointer to it.
        if (tls_.ctx != nullptr) {
            keldon_tls_ctx_free(&tls_);
        }
        PoolTest::TearDown();
    }

    // Connects the client and starts a connection whose thread runs the task.
    void start(Task* task, keldon_httpd* server = nullptr, keldon_tls_ctx* tls = nullptr) {
        // Connecting before accepting works on one thread because the kernel completes the TCP
        // handshake for a listening socket and queues the connection until it is accepted.
        ASSERT_TRUE(client_.connect("127.0.0.1", port_));
        keldon_socket* s = keldon_socket_accept(nullptr, listening_);
        ASSERT_NE(s, nullptr);
        keldon_socket_set_timeout(s, 10000);
        // The task travels as the connection's data pointer, from which entry takes it back. The
        // last argument, 7, is the serial number that the getter test looks for.
        conn_ = keldon_conn_new(nullptr, 0, server, s, &loopback_, port_, &s->peer, s->peer_port, tls,
                                &listener_, entry, task, 7);
        // Gives up the test's own reference to the socket; from here on it is reached through the
        // connection, as in conn->socket. The release comes before the assertion so that it
        // happens on failure too.
        keldon_object_release(s);
        ASSERT_NE(conn_, nullptr);
    }
    static void entry(keldon_conn* c) {
        auto* t = static_cast<Task*>(keldon_conn_data(c));
        t->ran = true;
        // The body runs to its end before the promise is set, so a test that has seen finished
        // return true can read what the body wrote without a lock.
        t->body(c);
        t->done.set_value();
    }
    // True once the task has returned (bounded, so a hang fails instead of blocking).
    static bool finished(Task* t) {
        // A promise hands out its future only once, so this may be called a single time per Task;
        // a second call would throw.
        return t->done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    // True once the connection thread has ended.
    bool ended() {
        // Polls up to 3000 times with 10 ms between, about 30 seconds, so a thread that never ends
        // gives false rather than a hang.
        for (int i = 0; i < 3000 && keldon_conn_is_active(conn_); i++) {
            keldon_sleep_ms(10);
        }
        return keldon_conn_is_active(conn_) == 0;
    }
    // Waits for the connection thread to end and drops the connection, for the next case.
    void end_case() {
        // The wait comes before the release because finished only proves that the body returned;
        // the thread still has to close its socket. Clearing conn_ keeps TearDown from releasing
        // the connection again.
        EXPECT_TRUE(ended());
        keldon_object_release(conn_);
        conn_ = nullptr;
    }
    // A server certificate of a fresh test CA in tls_.
    void make_tls(bool accept_cleartext) {
        // Builds a root, a certificate for "localhost" signed by it, and a server context from the
        // two files. The context decides through accept_cleartext whether a client that speaks
        // plain HTTP is served.
        ASSERT_TRUE(ca_.create());
        ASSERT_TRUE(ca_.make_root("root", "Test Root"));
        ASSERT_TRUE(ca_.make_cert("srv", "localhost", "root", false));
        ASSERT_TRUE(
            keldon_tls_ctx_new_server(&tls_, ca_.path("srv.key").c_str(), ca_.path("srv.pem").c_str()));
        ASSERT_TRUE(keldon_tls_ctx_set_accept_cleartext(&tls_, accept_cleartext ? 1 : 0));
    }

    keldon_socket* listening_ = nullptr;
    keldon_ipaddr loopback_{};
    // In host form as the system reported it after the bind; also copied into listener_ and passed
    // to each connection as its local port.
    uint16_t port_ = 0;
    keldon_listener listener_{};
    keldon_conn* conn_ = nullptr;
    Client client_;
    // Zeroed at the start, so a null ctx marks a test that never built a TLS context.
    keldon_tls_ctx tls_{};
    keldon::test::TestCa ca_;
};

TEST_F(ConnTest, LinesAreSplitAtLineFeedsWithCarriageReturnsDropped) {
    struct Case {
        const char* name;
        std::vector<std::string> sends;
        std::vector<std::string> lines;
    };
    // Each row gives the writes of the client and the lines expected from them. In the split row
    // the carriage return and its line feed arrive in different writes, and the pair must still be
    // removed as one line end. A carriage return not followed by a line feed stays in the text, as
    // in "A\rB".
    const Case cases[] = {
        {"CRLF head", {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, {"GET / HTTP/1.1", "Host: a", ""}},
        {"bare LF", {"GET /\nX: y\n\n"}, {"GET /", "X: y", ""}},
        {"split across writes",
         {"GET / HT", "TP/1.1\r", "\nA: b\r\n", "\r\n"},
         {"GET / HTTP/1.1", "A: b", ""}},
        {"CR inside a line stays", {"A\rB\r\n\r\n"}, {"A\rB", ""}},
        {"leading empty line", {"\r\nGET /\r\n"}, {"", "GET /"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        Task task;
        // Asks for exactly as many lines as the row expects, since one more read would wait for
        // bytes that never come.
        task.body = [&](keldon_conn* conn) { read_lines(conn, c.lines.size(), 1, 5000, &lines); };
        start(&task);
        for (const std::string& s : c.sends) {
            ASSERT_TRUE(client_.send(s));
        }
        ASSERT_TRUE(finished(&task));
        EXPECT_EQ(lines.result, 1) << lines.error;
        EXPECT_EQ(lines.got, c.lines);
        EXPECT_TRUE(client_.sees_end()) << "the thread closes the socket";
        end_case();
    }
}

TEST_F(ConnTest, ReadLineOutcomes) {
    struct Case {
        const char* name;
        const char* bytes;
        bool close;        // the client ends its sending side after the bytes
        int no_lookahead;  // 0: a header line waits for the byte after it
        int result;
        int32_t error;
        const char* line;
    };
    // With the lookahead on, "A: b" is returned only once "B" has arrived, and the same line
    // followed by the peer's close fails with EPIPE although its line end was received. An empty
    // line ends the head, so it is returned at once. The time-out row leaves the client's side
    // open, as a close would give EPIPE instead.
    const Case cases[] = {
        {"lookahead, next byte known", "A: b\r\nB", true, 0, 1, 0, "A: b"},
        {"lookahead, an empty line needs none", "\r\n", true, 0, 1, 0, ""},
        {"lookahead, peer closed before the next byte", "A: b\r\n", true, 0, 0, EPIPE, nullptr},
        {"no line end within the time-out", "GET / HT", false, 1, 0, KELDON_ERR_TIMEOUT, nullptr},
        {"peer closed within a line", "GET / HT", true, 1, 0, EPIPE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        Task task;
        // The short limit of 300 ms keeps the time-out row quick; the other rows are decided by
        // bytes or by the close.
        task.body = [&](keldon_conn* conn) { read_lines(conn, 1, c.no_lookahead, 300, &lines); };
        start(&task);
        ASSERT_TRUE(client_.send(c.bytes));
        if (c.close) {
            client_.shutdown_write();
        }
        ASSERT_TRUE(finished(&task));
        EXPECT_EQ(lines.result, c.result);
        EXPECT_EQ(lines.error, c.error);
        if (c.line != nullptr) {
            ASSERT_EQ(lines.got.size(), 1u);
            EXPECT_EQ(lines.got[0], c.line);
        }
        end_case();
    }
}

// Checks both sides of the limit for two buffer sizes: 4096 - 2 = 4094 and 128 - 2 = 126 bytes
// fit, and one byte more fails with ENOSPC.
TEST_F(ConnTest, HeadMustFitTheLineBufferLessTwoBytes) {
    keldon_httpd* server = keldon_httpd_new(pool_, 0, 10);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(keldon_httpd_set_limits(server, 0, 0, 0, 0, 128, 0, 0, 0, 0));
    struct Case {
        const char* name;
        keldon_httpd* server;
        size_t head;  // bytes of the whole head
        int result;
        int32_t error;
    };
    const Case cases[] = {
        {"default buffer, head of 4094 bytes fits", nullptr, 4094, 1, 0},
        {"default buffer, 4095 bytes do not", nullptr, 4095, 0, ENOSPC},
        {"limit 128, head of 126 bytes fits", server, 126, 1, 0},
        {"limit 128, 127 bytes do not", server, 127, 0, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = "GET / HTTP/1.1\r\nX: ";
        // Pads one header so that the head has the exact size. For 126 the prefix is 19 bytes and
        // the ending 4, which leaves 126 - 19 - 4 = 103 letters.
        head += std::string(c.head - head.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), c.head);
        Lines lines;
        Task task;
        task.body = [&](keldon_conn* conn) { read_head(conn, &lines); };
        start(&task, c.server);
        ASSERT_TRUE(client_.send(head));
        ASSERT_TRUE(finished(&task));
        EXPECT_EQ(lines.result, c.result);
        EXPECT_EQ(lines.error, c.error);
        if (c.result == 1) {
            // The request line, the X header and the empty line.
            EXPECT_EQ(lines.got.size(), 3u);
        }
        end_case();
    }
    // Released after the loop, when each connection that was given this server has already ended.
    keldon_object_release(server);
}

TEST_F(ConnTest, PipelinedRequestStaysBufferedAcrossCompaction) {
    Lines first;
    Lines second;
    std::string front;
    // This value and the one below differ from the expected 0, so an assignment that never
    // happened shows up. For the count, -2 is also distinct from the error value -1.
    uint32_t read_pos = 1;
    int64_t counted = -2;
    Task task;
    task.body = [&](keldon_conn* c) {
        read_head(c, &first);
        // Drops the head already read and moves the unread bytes to the front of the line buffer,
        // so read_pos becomes 0 and fill covers just the second request. The byte count read after
        // it is expected to be 0 although both heads have arrived.
        keldon_conn_compact(c);
        front.assign(c->line, c->fill);
        read_pos = c->read_pos;
        counted = keldon_conn_bytes_read(c);
        // No more bytes come from the peer: the second head is read from the buffer.
        read_head(c, &second);
    };
    start(&task);
    ASSERT_TRUE(client_.send("GET /a HTTP/1.1\r\nH: 1\r\n\r\nGET /b HTTP/1.1\r\nH: 2\r\n\r\n"));
    ASSERT_TRUE(finished(&task));
    EXPECT_EQ(first.got, (std::vector<std::string>{"GET /a HTTP/1.1", "H: 1", ""}));
    EXPECT_EQ(front, "GET /b HTTP/1.1\r\nH: 2\r\n\r\n");
    EXPECT_EQ(read_pos, 0u);
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(second.got, (std::vector<std::string>{"GET /b HTTP/1.1", "H: 2", ""}));
}

TEST_F(ConnTest, ReadTakesBufferedBodyBytesBeforeTheSocket) {
    struct Case {
        const char* name;
        std::vector<std::string> sends;
        bool close_after;
        uint64_t ask;
        int64_t result;
        int32_t error;
        const char* body;
    };
    // The third row shows that a close in mid-body yields the short count, 10 of 20, as a success;
    // -1 is returned only when no byte at all was read, with EPIPE for a close and the time-out
    // error for silence. In the second row the two writes may arrive together or apart, and the
    // result is the same.
    const Case cases[] = {
        {"body came with the head", {"POST / HTTP/1.1\r\n\r\nhello"}, false, 5, 5, 0, "hello"},
        {"part buffered, part from the socket",
         {"POST / HTTP/1.1\r\n\r\nhel", "lo"},
         false,
         5,
         5,
         0,
         "hello"},
        {"peer closes after 10 of 20", {"POST / HTTP/1.1\r\n\r\n0123456789"}, true, 20, 10, 0, "0123456789"},
        {"peer closed, nothing left", {"POST / HTTP/1.1\r\n\r\n"}, true, 4, -1, EPIPE, ""},
        {"nothing within the time-out", {"POST / HTTP/1.1\r\n\r\n"}, false, 4, -1, KELDON_ERR_TIMEOUT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines head;
        int64_t result = 0;
        int32_t error = 0;
        std::string body;
        // Starts at 1 because each row expects 0 afterwards.
        uint32_t fill_after = 1;
        Task task;
        task.body = [&](keldon_conn* conn) {
            read_head(conn, &head);
            std::vector<char> buf(c.ask);
            result = keldon_conn_read(conn, buf.data(), c.ask, 300);
            // The error is looked at only after a failure, so rows that succeed expect 0 whatever
            // an earlier call left behind.
            error = result < 0 ? keldon_error_get() : 0;
            if (result > 0) {
                body.assign(buf.data(), static_cast<size_t>(result));
            }
            fill_after = conn->fill;
        };
        start(&task);
        for (const std::string& s : c.sends) {
            ASSERT_TRUE(client_.send(s));
        }
        if (c.close_after) {
            client_.shutdown_write();
        }
        ASSERT_TRUE(finished(&task));
        EXPECT_EQ(head.result, 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(fill_after, 0u) << "the used-up line buffer starts over";
        end_case();
    }
}

TEST_F(ConnTest, ReadSomeGivesBufferedBytesThenOneSocketRead) {
    std::string buffered;
    std::string socket_bytes;
    int64_t idle = 0;
    int32_t idle_error = 0;
    std::promise<void> taken;
    Task task;
    task.body = [&](keldon_conn* c) {
        Lines head;
        read_head(c, &head);
        char buf[64];
        // Asks for up to 64 bytes but returns the 6 that are buffered, without waiting for more.
        int64_t r = keldon_conn_read_some(c, buf, sizeof(buf), 5000);
        buffered.assign(buf, r > 0 ? static_cast<size_t>(r) : 0);
        taken.set_value();
        r = keldon_conn_read_some(c, buf, sizeof(buf), 5000);
        socket_bytes.assign(buf, r > 0 ? static_cast<size_t>(r) : 0);
        // Nothing is left in the buffer or on the socket, so this read must run into its 100 ms
        // limit and return -1.
        idle = keldon_conn_read_some(c, buf, sizeof(buf), 100);
        idle_error = keldon_error_get();
    };
    start(&task);
    ASSERT_TRUE(client_.send("PRI * HTTP/2.0\r\n\r\nframes"));
    // The second write waits until the buffered bytes have been taken. Sent earlier, "more" could
    // arrive together with "frames" and come out of the first read.
    taken.get_future().wait();
    ASSERT_TRUE(client_.send("more"));
    ASSERT_TRUE(finished(&task));
    EXPECT_EQ(buffered, "frames");
    EXPECT_EQ(socket_bytes, "more");
    EXPECT_EQ(idle, -1);
    EXPECT_EQ(idle_error, KELDON_ERR_TIMEOUT);
}

TEST_F(ConnTest, WritesAreCountedAndAFailedWriteClosesTheConnection) {
    const std::string big(1 << 20, 'x');
    int wrote = 0;
    int64_t counted = 0;
    Task task;
    task.body = [&](keldon_conn* c) {
        // The chain gives 1 only if all three writes succeed, including the empty one, which must
        // not count as a failure and adds nothing to the total.
        wrote = keldon_conn_write(c, "abc", 3) && keldon_conn_write(c, big.data(), big.size()) &&
                keldon_conn_write(c, "", 0);
        counted = keldon_conn_bytes_written(c);
    };
    start(&task);
    // The client reads before the task is waited for, because a megabyte may not fit the socket
    // buffers and the writer would block until someone drains them.
    std::string got = client_.read_n(3 + big.size());
    ASSERT_TRUE(finished(&task));
    EXPECT_EQ(wrote, 1);
    EXPECT_EQ(counted, static_cast<int64_t>(3 + big.size()));
    EXPECT_EQ(got.size(), 3 + big.size());
    // The first byte of the large write follows "abc" directly, which shows that the order was
    // kept.
    EXPECT_EQ(got.substr(0, 4), "abcx");
    end_case();

    // A peer that resets: the write that notices fails, the connection is no longer open
    // and every later write fails with EPIPE.
    std::promise<void> reset;
    int failed_after = -1;
    int alive_after = -1;
    int32_t later_error = 0;
    int later = -1;
    Task task2;
    task2.body = [&](keldon_conn* c) {
        // Holds the writes back until the client has reset the connection.
        reset.get_future().wait();
        // The first writes may still be accepted before the reset is noticed, so the index of the
        // failing one is not fixed. The loop is bounded at 1000 writes of 65536 bytes, and
        // failed_after stays -1 if none fails.
        for (int i = 0; i < 1000; i++) {
            if (!keldon_conn_write(c, big.data(), 65536)) {
                failed_after = i;
                break;
            }
        }
        alive_after = keldon_conn_is_alive(c);
        later = keldon_conn_write(c, "x", 1);
        later_error = keldon_error_get();
    };
    start(&task2);
    client_.reset();
    reset.set_value();
    ASSERT_TRUE(finished(&task2));
    EXPECT_GE(failed_after, 0);
    EXPECT_EQ(alive_after, 0);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(later_error, EPIPE);
}

TEST_F(ConnTest, AbortEndsABlockedThreadWithoutCancellingIt) {
    struct Case {
        const char* name;
        bool writer;  // blocked writing to a peer that does not read, else reading
    };
    const Case cases[] = {{"blocked in a read", false}, {"blocked in a write", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        bool after_returned = false;
        std::promise<void> blocking;
        Task task;
        task.body = [&](keldon_conn* conn) {
            // Raised above the 30 seconds that finished allows, so a socket time-out cannot end
            // the call and pass for the abort.
            keldon_socket_set_timeout(conn->socket, 60000);
            blocking.set_value();
            if (c.writer) {
                // Up to 256 writes of 1 MiB each are meant to overfill the socket buffers, since
                // the client reads nothing and the writer then has to block.
                std::string chunk(1 << 20, 'y');
                result = 1;
                for (int i = 0; i < 256 && result; i++) {
                    result = keldon_conn_write(conn, chunk.data(), chunk.size());
                }
            } else {
                char* line = nullptr;
                result = keldon_conn_read_line(conn, &line, 1, 60000);
            }
            // The routine goes on after the abort: it was asked to stop, not cancelled.
            after_returned = true;
        };
        start(&task);
        blocking.get_future().wait();
        keldon_sleep_ms(100);  // let it block; an earlier abort is caught as well
        EXPECT_EQ(keldon_conn_abort(conn_), 1);
        EXPECT_EQ(keldon_conn_is_alive(conn_), 0);
        ASSERT_TRUE(finished(&task));
        // Both calls report failure as 0, so one check serves the reader and the writer.
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(after_returned);
        ASSERT_TRUE(ended());
        EXPECT_EQ(keldon_conn_abort(conn_), 1) << "a second abort changes nothing";
        // Checked for the reader only: in the other case the client still has unread bytes ahead
        // of the end.
        if (!c.writer) {
            EXPECT_TRUE(client_.sees_end());
        }
        end_case();
    }
}

TEST_F(ConnTest, ClearTextOnATlsPortIsServedWithoutHandshake) {
    make_tls(true);
    Lines lines;
    // Starts as a non-null value, so the later check for nullptr proves that the getter ran and
    // found no TLS session.
    void* tls_handle = reinterpret_cast<void*>(1);
    Task task;
    task.body = [&](keldon_conn* c) {
        tls_handle = keldon_conn_tls(c);
        read_lines(c, 1, 1, 5000, &lines);
        keldon_conn_write(c, "plain\n", 6);
    };
    start(&task, nullptr, &tls_);
    ASSERT_TRUE(client_.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(finished(&task));
    EXPECT_EQ(tls_handle, nullptr);
    EXPECT_EQ(lines.got, (std::vector<std::string>{"GET / HTTP/1.1"}));
    // Reads up to the close, so the comparison also shows that the reply went out unencrypted and
    // that nothing followed it.
    EXPECT_EQ(client_.read_all(), "plain\n");
}

TEST_F(ConnTest, FailedHandshakeSkipsTheEntryAndClosesTheSocket) {
    struct Case {
        const char* name;
        bool accept_cleartext;
        const char* bytes;
    };
    const Case cases[] = {
        {"clear text on a TLS-only port", false, "GET / HTTP/1.1\r\n\r\n"},
        {"no letter first on a port that takes clear text", true, "123 garbage\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a context with its own clear-text setting, so the CA files and the
        // context of the previous row are dropped before make_tls creates new ones.
        ca_.remove();
        keldon_tls_ctx_free(&tls_);
        make_tls(c.accept_cleartext);
        Task task;
        task.body = [](keldon_conn*) {};
        start(&task, nullptr, &tls_);
        ASSERT_TRUE(client_.send(c.bytes));
        EXPECT_TRUE(client_.sees_end());
        // The entry is not expected to run, so the promise is never set and finished cannot be
        // used. Waiting for the thread's end first makes the check of ran below final.
        end_case();
        EXPECT_FALSE(task.ran);
    }
}

TEST_F(ConnTest, GettersReportPeerLocalAndRequest) {
    std::promise<void> release;
    Task task;
    // Keeps the thread inside its body, so the connection stays alive and active while the test's
    // thread calls the getters.
    task.body = [&](keldon_conn*) { release.get_future().wait(); };
    start(&task);
    keldon_ip* remote = keldon_conn_remote_address(conn_);
    ASSERT_NE(remote, nullptr);
    keldon_ipaddr expected{};
    keldon_ipaddr_set_v4(&expected, 127, 0, 0, 1);
    EXPECT_EQ(keldon_ip_equal_raw(remote, &expected), 1);
    // The address getters that return an object hand over a reference, which the caller must
    // release; the ipaddr getter further down needs no release here.
    keldon_object_release(remote);
    keldon_ip* local = keldon_conn_local_address(conn_);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(keldon_ip_equal_raw(local, &loopback_), 1);
    keldon_object_release(local);
    EXPECT_EQ(keldon_ipaddr_equal(keldon_conn_remote_ipaddr(conn_), &expected), 1);
    // The port the client was given on its side is the remote port seen from the server.
    EXPECT_EQ(keldon_conn_remote_port(conn_), client_.local_port());
    EXPECT_EQ(keldon_conn_local_port(conn_), port_);
    EXPECT_EQ(conn_->serial, 7u);
    EXPECT_EQ(keldon_conn_server(conn_), nullptr);
    EXPECT_EQ(keldon_conn_tls(conn_), nullptr);
    EXPECT_EQ(keldon_conn_http1_socket(conn_), conn_->socket);
    EXPECT_EQ(keldon_conn_bytes_read(conn_), 0);
    EXPECT_EQ(keldon_conn_bytes_written(conn_), 0);
    EXPECT_EQ(keldon_conn_is_alive(conn_), 1);
    EXPECT_EQ(keldon_conn_is_active(conn_), 1);

    // Over HTTP/1 only index 0 names a request, and only while one is current.
    keldon_request* out = reinterpret_cast<keldon_request*>(1);
    EXPECT_EQ(keldon_conn_request_at(conn_, 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    keldon_host* host = reinterpret_cast<keldon_host*>(&expected);  // compared, never used
    keldon_request* req = keldon::test::bare_request(host);
    ASSERT_NE(req, nullptr);
    // A placeholder pointer that is never followed; it only gives set_request something to clear.
    conn_->h2 = reinterpret_cast<keldon_h2_session*>(&expected);
    ASSERT_EQ(keldon_conn_set_request(conn_, req), 1);
    EXPECT_EQ(conn_->h2, nullptr) << "the HTTP/1 path clears the session";
    EXPECT_EQ(keldon_conn_uses_host(conn_, host), 1);
    EXPECT_EQ(keldon_conn_uses_host(conn_, nullptr), 0);
    EXPECT_EQ(keldon_conn_request_at(conn_, 1, &out), 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(keldon_conn_request_at(conn_, 0, &out), 1);
    EXPECT_EQ(out, req);
    // One reference belongs to the test and one to the caller of request_at. The connection adds
    // none of its own, or the count would be 3, so whoever sets a request must keep it alive while
    // it is current.
    EXPECT_EQ(req->refcount, 2) << "retained for the caller";
    keldon_object_release(out);
    keldon_request* current = keldon_conn_request(conn_);
    EXPECT_EQ(current, req);
    keldon_object_release(current);
    // The request is detached before the test drops its last reference, because the connection
    // only borrows it.
    ASSERT_EQ(keldon_conn_set_request(conn_, nullptr), 1);
    EXPECT_EQ(keldon_conn_uses_host(conn_, host), 0);
    EXPECT_EQ(keldon_conn_request(conn_), nullptr);
    EXPECT_EQ(req->refcount, 1);
    keldon_object_release(req);

    int marker = 0;
    EXPECT_EQ(keldon_conn_data(conn_), &task);
    EXPECT_EQ(keldon_conn_set_data(conn_, &marker), 1);
    EXPECT_EQ(keldon_conn_data(conn_), &marker);
    EXPECT_EQ(keldon_conn_set_data(conn_, &task), 1);
    // Comes after the checks, since the connection may stop being active as soon as the body
    // returns.
    release.set_value();
    EXPECT_TRUE(finished(&task));
}

TEST_F(ConnTest, NullConnectionsFailWithEinval) {
    char buf[4];
    char* line = nullptr;
    keldon_request* out = nullptr;
    struct Case {
        const char* name;
        // Returning int64_t lets flags, ports and byte counts share one table.
        std::function<int64_t()> call;
        int64_t result;
    };
    // Calls that answer with a flag fail with 0, while those for which 0 could be a real answer,
    // such as ports, byte counts and reads, fail with -1. For "alive" and "active" 0 is also an
    // ordinary answer, so only the error tells the two apart.
    const Case cases[] = {
        {"abort", [] { return keldon_conn_abort(nullptr); }, 0},
        {"alive", [] { return keldon_conn_is_alive(nullptr); }, 0},
        {"active", [] { return keldon_conn_is_active(nullptr); }, 0},
        {"read", [&] { return keldon_conn_read(nullptr, buf, 4, 10); }, -1},
        {"read some", [&] { return keldon_conn_read_some(nullptr, buf, 4, 10); }, -1},
        {"read line", [&] { return keldon_conn_read_line(nullptr, &line, 1, 10); }, 0},
        {"fill", [] { return keldon_conn_fill(nullptr, 10); }, 0},
        {"write", [] { return keldon_conn_write(nullptr, "x", 1); }, 0},
        {"set request", [] { return keldon_conn_set_request(nullptr, nullptr); }, 0},
        {"request at", [&] { return keldon_conn_request_at(nullptr, 0, &out); }, 0},
        {"uses host", [] { return keldon_conn_uses_host(nullptr, nullptr); }, 0},
        {"remote port", [] { return keldon_conn_remote_port(nullptr); }, -1},
        {"local port", [] { return keldon_conn_local_port(nullptr); }, -1},
        {"bytes read", [] { return keldon_conn_bytes_read(nullptr); }, -1},
        {"bytes written", [] { return keldon_conn_bytes_written(nullptr); }, -1},
        {"set data", [] { return keldon_conn_set_data(nullptr, nullptr); }, 0},
        {"set waiter", [] { return keldon_conn_set_waiter(nullptr); }, -1},
        {"wake", [] { return keldon_conn_wake(nullptr); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the error so that EINVAL from the previous row cannot satisfy this one.
        keldon_error_set(0);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    EXPECT_EQ(keldon_conn_tls(nullptr), nullptr);
    EXPECT_EQ(keldon_conn_remote_address(nullptr), nullptr);
    EXPECT_EQ(keldon_conn_request(nullptr), nullptr);
    EXPECT_EQ(keldon_conn_new(nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                              nullptr, 0),
              nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
