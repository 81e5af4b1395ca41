/*
 * Drives the buffered stream over a real loopback TCP connection, with the test itself acting as
 * the server on a plain descriptor. The fixture connects the socket under test to that descriptor;
 * each test then builds a stream on it, sends chosen bytes from the peer and checks results, error
 * codes, byte counters and sometimes the stream's own position, fill and buffer fields. Streams
 * made in one test share a single socket, so bytes left unread by one would reach the next. Where
 * the outcome depends on how bytes are grouped, the tests first wait until all of them have
 * arrived.
 */
#include "http/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/socket.h"
#include "runtime/context.h"
#include "runtime/thread.h"
#include "tests/support/pool_fixture.h"

namespace {

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A stream's socket connected to a plain descriptor of the test, which plays the server.
class StreamTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_TRUE(keldon_os_install_wake_signal());
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind picks a free one and test runs do not collide; getsockname
        // below reads the choice back into sa.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(l, 4), 0);
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
        socket_ = keldon_socket_new(pool_, 0);
        ASSERT_NE(socket_, nullptr);
        keldon_socket_set_timeout(socket_, 5000);
        keldon_ipaddr lo{};
        keldon_ipaddr_parse(&lo, "127.0.0.1");
        // The kernel completes the handshake from the listen backlog, so one thread can connect
        // first and accept afterwards.
        ASSERT_EQ(keldon_socket_connect(socket_, &lo, ntohs(sa.sin_port)), 1) << keldon_error_get();
        peer_ = accept(l, nullptr, nullptr);
        close(l);
        ASSERT_GE(peer_, 0);
    }
    // Streams go before the fixture's own socket reference, and the pool they were made in goes
    // last. StreamKeepsItsSocket arrives here with socket_ null.
    void TearDown() override {
        for (auto* st : streams_) {
            keldon_object_release(st);
        }
        keldon_object_release(socket_);
        close_peer();
        PoolTest::TearDown();
    }
    // Creates a stream in the pool and records it for release in TearDown. A size of 0 selects the
    // default buffer size.
    keldon_stream* stream(uint32_t size = 0) {
        keldon_stream* st = keldon_stream_new(pool_, 0, socket_, size);
        EXPECT_NE(st, nullptr) << keldon_error_get();
        if (st != nullptr) {
            streams_.push_back(st);
        }
        return st;
    }
    // Expects one send call to take everything, so it suits short messages only. A failed ASSERT
    // here leaves just this helper, and the calling test carries on.
    void send_peer(const std::string& bytes) {
        ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Waits until the socket holds n unread bytes, so one fill takes them all.
    void arrived(int32_t n) {
        for (int i = 0; i < 5000 && keldon_socket_pending(socket_) < n; i++) {
            pause_ms(1);
        }
        ASSERT_GE(keldon_socket_pending(socket_), n);
    }
    // With reset set, a zero linger time makes close send a reset instead of an orderly end.
    // Setting peer_ to -1 lets TearDown call this again without closing a reused descriptor.
    void close_peer(bool reset = false) {
        if (peer_ >= 0) {
            if (reset) {
                linger l{1, 0};
                setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            }
            close(peer_);
            peer_ = -1;
        }
    }
    // Collects bytes until n have come, the stream client closes, or five seconds pass in silence.
    // It may return fewer or more than n, so callers compare the whole string.
    std::string peer_read(size_t n) {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                break;
            }
            ssize_t r = recv(peer_, buf, sizeof(buf), 0);
            if (r <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    keldon_socket* socket_ = nullptr;
    int peer_ = -1;
    // One reference per stream is held here; a stream created outside the helper must be released
    // by its test.
    std::vector<keldon_stream*> streams_;
};

TEST_F(StreamTest, NullArguments) {
    keldon_stream* st = stream();
    char* line = nullptr;
    char buf[4];
    struct Row {
        const char* name;
        // Returning int64_t lets calls with pointer, int and 64-bit results share one table.
        std::function<int64_t()> call;
        int64_t result;
        int32_t error;
    };
    const Row rows[] = {
        {"new without socket", [&] { return keldon_stream_new(pool_, 0, nullptr, 0) != nullptr ? 1 : 0; }, 0,
         EINVAL},
        {"read_line", [&] { return keldon_stream_read_line(nullptr, &line, 1, 10); }, 0, EINVAL},
        {"read_line without out", [&] { return keldon_stream_read_line(st, nullptr, 1, 10); }, 0, EINVAL},
        {"read", [&] { return keldon_stream_read(nullptr, buf, 4, 10); }, -1, EINVAL},
        {"read without buffer", [&] { return keldon_stream_read(st, nullptr, 4, 10); }, -1, EINVAL},
        {"write", [&] { return keldon_stream_write(nullptr, "x", 1); }, 0, EINVAL},
        {"write without bytes", [&] { return keldon_stream_write(st, nullptr, 1); }, 0, EINVAL},
        {"fill", [&] { return keldon_stream_fill(nullptr, 10); }, 0, EINVAL},
        {"socket", [&] { return keldon_stream_socket(nullptr) != nullptr ? 1 : 0; }, 0, 0},
        {"is_open", [&] { return keldon_stream_is_open(nullptr); }, 0, 0},
        {"bytes_received", [&] { return keldon_stream_bytes_received(nullptr); }, -1, 0},
        {"bytes_sent", [&] { return keldon_stream_bytes_sent(nullptr); }, -1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clearing the error first means a row expecting 0 proves that the call left the error
        // code alone.
        keldon_error_set(0);
        EXPECT_EQ(r.call(), r.result);
        EXPECT_EQ(keldon_error_get(), r.error);
    }
    // These two return nothing, so the check is that they come back and that st is still usable
    // afterwards.
    keldon_stream_compact(nullptr);
    keldon_stream_set_bytewise(nullptr);
    EXPECT_EQ(keldon_stream_socket(st), socket_);
    EXPECT_EQ(keldon_stream_is_open(st), 1);
}

TEST_F(StreamTest, HeadLinesThenBodyFromTheSameSegment) {
    keldon_stream* st = stream();
    const std::string reply = "HTTP/1.1 200 OK\r\nServer: t\nContent-Length: 4\r\n\r\nbody";
    send_peer(reply);
    // Without this wait the first fill could take only part of the reply, and the received count
    // below would vary.
    arrived(static_cast<int32_t>(reply.size()));
    const char* want[] = {"HTTP/1.1 200 OK", "Server: t", "Content-Length: 4", ""};
    for (const char* w : want) {
        char* line = nullptr;
        ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1) << keldon_error_get();
        EXPECT_STREQ(line, w);
    }
    // The body bytes came with the head: served from the buffer, the socket untouched.
    EXPECT_EQ(keldon_stream_bytes_received(st), static_cast<int64_t>(reply.size()));
    // A time-out of 0 is enough because the four bytes are already buffered.
    char body[4];
    EXPECT_EQ(keldon_stream_read(st, body, 4, 0), 4);
    EXPECT_EQ(std::string(body, 4), "body");
    // Asking for zero bytes gives 0, which is not an end: the stream stays open.
    EXPECT_EQ(keldon_stream_read(st, body, 0, 0), 0);
    EXPECT_EQ(keldon_stream_is_open(st), 1);
}

TEST_F(StreamTest, LookaheadWaitsForTheByteAfterTheLine) {
    keldon_stream* st = stream();
    char* line = nullptr;
    send_peer("\r\n");  // an empty line needs no lookahead
    ASSERT_EQ(keldon_stream_read_line(st, &line, 0, 5000), 1);
    EXPECT_STREQ(line, "");

    send_peer("Header: a\r\n");
    // With 0 as the third argument the reader must see the next byte, since a leading space would
    // mark a folded header. The line is complete but nothing follows, so the call times out and
    // keeps the line buffered.
    EXPECT_EQ(keldon_stream_read_line(st, &line, 0, 100), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_TIMEOUT);
    EXPECT_EQ(keldon_stream_is_open(st), 1);  // a line time-out does not end the stream
    send_peer(" folded\r\n");
    ASSERT_EQ(keldon_stream_read_line(st, &line, 0, 5000), 1);
    EXPECT_STREQ(line, "Header: a");
    // Passing 1 skips the lookahead; with 0 this call would wait for a byte that never comes.
    ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
    EXPECT_STREQ(line, " folded");
}

TEST_F(StreamTest, LinesThatDoNotFitTheBuffer) {
    struct Row {
        const char* name;
        uint32_t size;
        std::string line;
        int result;
    };
    // A buffer of size bytes holds size - 2 of them: one for the NUL, one kept free.
    const Row rows[] = {
        {"fits a small buffer", 16, std::string(13, 'a') + "\n", 1},
        {"one byte too long for it", 16, std::string(14, 'a') + "\n", 0},
        {"fits the default buffer", 0, std::string(4093, 'b') + "\n", 1},
        {"4095-byte line in a 4096-byte buffer", 4096, std::string(4095, 'c') + "\r\n", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_stream* st = stream(r.size);
        send_peer(r.line);
        char* line = nullptr;
        keldon_error_set(0);
        EXPECT_EQ(keldon_stream_read_line(st, &line, 1, 5000), r.result);
        if (r.result == 1) {
            EXPECT_EQ(std::string(line), r.line.substr(0, r.line.size() - 1));
        } else {
            EXPECT_EQ(keldon_error_get(), ENOSPC);
            // A zero time-out still reports ENOSPC, so the lack of room is what fails the call,
            // not the lack of data.
            EXPECT_EQ(keldon_stream_fill(st, 0), 0);  // the buffer is full
            EXPECT_EQ(keldon_error_get(), ENOSPC);
            // Drain what is left for the next row.
            char scrap[8192];
            // The pending check ends the loop once the socket is empty, so no further read runs
            // into its time-out and leftovers cannot precede the next row's line.
            while (keldon_stream_read(st, scrap, sizeof(scrap), 100) > 0 &&
                   keldon_socket_pending(socket_) > 0) {
            }
        }
    }
}

TEST_F(StreamTest, PeerClosingMidLine) {
    keldon_stream* st = stream();
    send_peer("HTTP/1.1 20");
    close_peer();
    char* line = nullptr;
    // The end of the connection is reported as EPIPE at once, not as a time-out, and the partial
    // line stays in the buffer.
    EXPECT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 0);
    EXPECT_EQ(keldon_error_get(), EPIPE);
    EXPECT_EQ(keldon_stream_fill(st, 10), 0);
    EXPECT_EQ(keldon_error_get(), EPIPE);
    // What the line reader buffered still comes out, then nothing.
    char buf[20];
    // Asking for 20 yields the 11 buffered bytes as a short read; the failure shows only on the
    // following call.
    EXPECT_EQ(keldon_stream_read(st, buf, sizeof(buf), 5000), 11);
    EXPECT_EQ(std::string(buf, 11), "HTTP/1.1 20");
    EXPECT_EQ(keldon_stream_is_open(st), 0);
    EXPECT_EQ(keldon_stream_read(st, buf, sizeof(buf), 5000), -1);
}

TEST_F(StreamTest, ReadAfterThePeerClosedWithBytesBuffered) {
    keldon_stream* st = stream();
    send_peer("line\n0123456789");
    // All 15 bytes must be there so that reading the five-byte line also buffers the ten digits.
    arrived(15);
    char* line = nullptr;
    ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
    close_peer();
    char buf[20];
    // Ten bytes are buffered but 20 are wanted, so the read goes on to the socket and meets the
    // close. It still returns the ten; -1 comes next time.
    EXPECT_EQ(keldon_stream_read(st, buf, 20, 5000), 10);  // the stream learns of the end here
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(keldon_stream_read(st, buf, 20, 5000), -1);
    EXPECT_EQ(keldon_stream_is_open(st), 0);
}

TEST_F(StreamTest, TimeOuts) {
    keldon_stream* st = stream();
    char* line = nullptr;
    // Nothing at all comes.
    EXPECT_EQ(keldon_stream_read_line(st, &line, 1, 100), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_TIMEOUT);
    EXPECT_EQ(keldon_stream_fill(st, 50), 0);  // a fill alone cannot tell: EPIPE
    EXPECT_EQ(keldon_error_get(), EPIPE);

    // Bytes trickle in, but the line never ends.
    std::atomic<bool> stop{false};
    // A byte every 20 ms is well inside the 150 ms limit, so the call below can time out only if
    // the limit covers the whole line instead of restarting with each byte.
    std::thread trickle([&] {
        while (!stop) {
            send(peer_, "x", 1, MSG_NOSIGNAL);
            pause_ms(20);
        }
    });
    EXPECT_EQ(keldon_stream_read_line(st, &line, 1, 150), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_TIMEOUT);
    stop = true;
    trickle.join();
    EXPECT_EQ(keldon_stream_is_open(st), 1);

    // A body read that times out ends the stream for good.
    char buf[64];
    // The difference of fill and position is the unread count; it has to fit buf before it is used
    // as a read length.
    ASSERT_LT(st->fill - st->position, sizeof(buf));
    uint32_t buffered = st->fill - st->position;
    EXPECT_EQ(keldon_stream_read(st, buf, buffered, 0), static_cast<int32_t>(buffered));
    while (keldon_stream_read(st, buf, sizeof(buf), 50) > 0) {  // the last trickled bytes
    }
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_TIMEOUT);
    EXPECT_EQ(keldon_stream_is_open(st), 0);
    send_peer("late");
    // The bytes are known to be in the socket, so the -1 below comes from the ended stream and not
    // from missing data.
    arrived(4);
    EXPECT_EQ(keldon_stream_read(st, buf, sizeof(buf), 5000), -1);
}

TEST_F(StreamTest, BytewiseLeavesTheTunnelBytesInTheSocket) {
    const std::string head = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string tunnel = "\x16\x03\x01TLS";
    struct Row {
        const char* name;
        bool bytewise;
        int64_t received;
        int32_t left;
    };
    // The head is 39 bytes and the tunnel 6. Byte-wise reading stops at 39 and leaves 6 in the
    // socket; a buffered fill takes all 45 and leaves none.
    const Row rows[] = {
        {"byte-wise", true, static_cast<int64_t>(head.size()), static_cast<int32_t>(tunnel.size())},
        {"buffered", false, static_cast<int64_t>(head.size() + tunnel.size()), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_stream* st = stream();
        if (r.bytewise) {
            keldon_stream_set_bytewise(st);
        }
        send_peer(head + tunnel);
        arrived(static_cast<int32_t>(head.size() + tunnel.size()));
        char* line = nullptr;
        ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
        EXPECT_STREQ(line, "HTTP/1.1 200 Connection established");
        ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
        EXPECT_STREQ(line, "");
        EXPECT_EQ(keldon_stream_bytes_received(st), r.received);
        EXPECT_EQ(keldon_socket_pending(socket_), r.left);
        char buf[16];
        // The tunnel bytes are read from wherever they ended up, which also empties the socket for
        // the next row.
        if (r.left > 0) {
            ASSERT_EQ(keldon_socket_read(socket_, buf, sizeof(buf)), r.left);
        } else {
            ASSERT_EQ(keldon_stream_read(st, buf, sizeof(buf), 0), static_cast<int32_t>(tunnel.size()));
        }
        EXPECT_EQ(std::string(buf, tunnel.size()), tunnel);
    }
}

TEST_F(StreamTest, LargeBodyThroughTheBufferAndTheSocket) {
    keldon_stream* st = stream();
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); i++) {
        // The i / 1000 term shifts the 256-byte repeat of i * 13, so lost, doubled or swapped
        // blocks are likely to show in the comparison.
        body[i] = static_cast<char>(i * 13 + i / 1000);
    }
    // Sending needs its own thread: a megabyte can exceed the socket buffers, and send would then
    // block with nobody reading.
    std::thread server([&] {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        std::string all = head + body;
        for (size_t off = 0; off < all.size();) {
            size_t n = std::min<size_t>(7000, all.size() - off);
            ssize_t r = send(peer_, all.data() + off, n, MSG_NOSIGNAL);
            if (r <= 0) {
                break;
            }
            off += static_cast<size_t>(r);
        }
    });
    char* line = nullptr;
    int lines = 0;
    // Stops at the empty line, which is counted too: status, Content-Length and the blank make 3.
    // The limit of 10 bounds the loop if the blank line is missed.
    while (keldon_stream_read_line(st, &line, 1, 5000) == 1 && ++lines < 10 && *line != '\0') {
    }
    EXPECT_EQ(lines, 3);
    std::string got;
    char buf[3000];
    while (got.size() < body.size()) {
        int32_t r = keldon_stream_read(st, buf, sizeof(buf), 5000);
        if (r <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    server.join();
    // Comparing inside EXPECT_TRUE prints only the size on failure, not a megabyte of bytes.
    EXPECT_TRUE(got == body) << got.size();
}

TEST_F(StreamTest, CompactMovesUnreadBytesAndZeroesCounters) {
    keldon_stream* st = stream();
    send_peer(std::string(99, 'a') + "\n12345");
    arrived(105);
    char* line = nullptr;
    ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
    ASSERT_EQ(keldon_stream_write(st, "next", 4), 1);
    // The line takes 99 letters and a newline, so reading resumes at 100, with five unread bytes
    // up to 105.
    EXPECT_EQ(st->position, 100u);
    EXPECT_EQ(st->fill, 105u);
    EXPECT_EQ(keldon_stream_bytes_received(st), 105);
    EXPECT_EQ(keldon_stream_bytes_sent(st), 4);
    keldon_stream_compact(st);
    EXPECT_EQ(st->position, 0u);
    EXPECT_EQ(st->fill, 5u);
    // The string comparison also shows that a NUL follows the moved bytes.
    EXPECT_STREQ(st->buffer, "12345");
    EXPECT_EQ(keldon_stream_bytes_received(st), 0);
    EXPECT_EQ(keldon_stream_bytes_sent(st), 0);
    // The newline completes a line whose start was buffered before the move, so later fills must
    // append after the moved bytes.
    send_peer("\n");
    ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
    EXPECT_STREQ(line, "12345");
    keldon_stream_compact(st);  // nothing unread: empty
    EXPECT_EQ(st->fill, 0u);
    EXPECT_EQ(st->position, 0u);
}

TEST_F(StreamTest, WritesCountAndFailWithEpipe) {
    keldon_stream* st = stream();
    std::string request(2 << 20, 'r');
    std::string got;
    // The peer has to read while the write runs, because two megabytes may not fit in the socket
    // buffers. got is looked at only after the join.
    std::thread server([&] { got = peer_read(request.size()); });
    ASSERT_EQ(keldon_stream_write(st, request.data(), static_cast<uint32_t>(request.size())), 1);
    server.join();
    EXPECT_TRUE(got == request) << got.size();
    EXPECT_EQ(keldon_stream_bytes_sent(st), static_cast<int64_t>(request.size()));

    close_peer(true);
    pause_ms(20);
    int ok = 1;
    // A write may still succeed before the reset is noticed, so up to 100 tries are allowed and
    // the first failure ends the loop.
    for (int i = 0; i < 100 && ok; i++) {
        ok = keldon_stream_write(st, "more", 4);
        pause_ms(5);
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(keldon_error_get(), EPIPE);
}

TEST_F(StreamTest, StreamKeepsItsSocket) {
    // A stream in no pool, on the heap, holding the only reference to its socket.
    keldon_stream* st = keldon_stream_new(nullptr, 0, socket_, 64);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->flags & KELDON_OBJ_OWN_MUTEX);
    keldon_object_release(socket_);
    // The fixture's reference is gone; clearing the pointer keeps TearDown from releasing it a
    // second time.
    socket_ = nullptr;
    send_peer("still here\n");
    char* line = nullptr;
    ASSERT_EQ(keldon_stream_read_line(st, &line, 1, 5000), 1);
    EXPECT_STREQ(line, "still here");
    keldon_object_release(st);  // closes the socket
    char c;
    // A readable descriptor whose recv gives 0 means the other side closed, which shows that the
    // stream held the last reference.
    pollfd p{peer_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(peer_, &c, 1, 0), 0);
}

TEST_F(StreamTest, WakeEndsABodyRead) {
    keldon_stream* st = stream();
    std::atomic<bool> recorded{false};
    int32_t r = 0, err = 0;
    std::thread reader([&] {
        keldon_thread_context_ensure();
        // The reader registers itself as the waiter before raising the flag, so the wake below has
        // a thread to reach.
        keldon_socket_set_waiter(socket_);
        recorded = true;
        char buf[16];
        r = keldon_stream_read(st, buf, sizeof(buf), 5000);
        err = keldon_error_get();
    });
    while (!recorded) {
        pause_ms(1);
    }
    // The flag is raised just before the read starts; the pause gives the reader time to block in
    // it.
    pause_ms(20);
    EXPECT_EQ(keldon_socket_wake(socket_), 1);
    reader.join();
    // The join makes r and err readable without atomics. An interrupted body read ends the stream
    // for good, as a timed-out one does.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(keldon_stream_is_open(st), 0);
}

}  // namespace
