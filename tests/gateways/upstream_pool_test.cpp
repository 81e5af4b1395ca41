// The upstream connection pool against a real loopback listener: which idle connection
// an exchange gets, when the purge lets one go (on the tick clock, moved by its offset),
// and that the pool stays whole under exchanges and purges running at once.
#include "gateways/upstream_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "http/stream.h"
#include "http/tls.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/object.h"

namespace {

// Gives each test its own pool and its own loopback listener, whose thread accepts whatever the
// pool opens. Tests take connections through acquire and hand them back through give_back, set the
// time with align and then at, and look into the pool through idle_entry. Threads a test starts
// must be joined before it ends, because TearDown frees the pool.
class UpstreamPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(keldon_init());
        keldon_tls_init();
    }
    void SetUp() override {
        // The tests call this on each thread that uses the pool, the purger and the workers
        // included. The acceptor does without it, since it touches just the socket and accepted_.
        ASSERT_TRUE(keldon_thread_context_ensure());
        ASSERT_EQ(keldon_upstream_pool_init(), 1);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so bind picks a free one and getsockname reads it back for the
        // acquire calls.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 128), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        keldon_ipaddr_set_v4(&address_, 127, 0, 0, 1);
        // Accepted connections stay open until the end, as an upstream keeping them would.
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                std::lock_guard<std::mutex> lock(accepted_lock_);
                accepted_.push_back(fd);
            }
        });
    }
    // The offset returns to zero so that no later test starts on a moved clock. shutdown makes the
    // blocked accept fail, which ends the acceptor's loop; without it join could wait for ever.
    // After the join nothing else touches accepted_, so the loop reads it without the lock.
    void TearDown() override {
        keldon_upstream_pool_free();
        keldon_clock_set_offset(0);
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        for (int fd : accepted_) {
            close(fd);
        }
    }

    // The stream comes with a reference that belongs to the caller and that give_back later drops.
    // A failed acquire is recorded but does not stop the test, so null can come back from here.
    keldon_stream* acquire(const char* host = "127.0.0.1", uint32_t io_ms = 30000, int* reused = nullptr,
                           int reuse = 1) {
        keldon_stream* s =
            keldon_upstream_pool_acquire(&address_, port_, 0, host, 2000, io_ms, nullptr, reuse, reused);
        EXPECT_NE(s, nullptr) << keldon_error_get();
        return s;
    }
    // The pool hears first that the exchange is over, while the caller's reference still keeps the
    // stream alive; then that reference goes. A test that compares the pointer afterwards needs a
    // reference of its own.
    static void give_back(keldon_stream* s, int close = 0) {
        EXPECT_EQ(keldon_upstream_pool_release(s, close), 1);
        keldon_object_release(s);
    }
    // The tick clock reads the second from here on. Waits for the next tick first, so that
    // the steps after it all fall within one real second.
    void align() {
        keldon_clock_set_offset(0);
        uint32_t start = keldon_clock_seconds();
        while (keldon_clock_seconds() == start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        base_ = keldon_clock_seconds();
    }
    void at(uint32_t second) {
        // The difference is taken unsigned and may wrap. With base_ 5000 and second 100 it is
        // 4294962396, which as int32_t is -4900, and the clock then reads 100. The check below
        // fails when a real second has passed since align, so align must come shortly before.
        keldon_clock_set_offset(static_cast<int32_t>(second - base_));
        ASSERT_EQ(keldon_clock_seconds(), second);
    }
    // Under the lock: the entry an exchange would be given, copied.
    bool idle_entry(keldon_upstream_pool_entry* out, const char* host = "127.0.0.1", uint32_t secure = 0) {
        // The lock is held from the find to the end of the copy, as the entry belongs to the pool
        // and another thread could change it. No reference is taken: the copied stream pointer is
        // good just as long as the pool keeps the connection. On a miss out is left as it was.
        EXPECT_EQ(keldon_upstream_pool_lock(), 1);
        keldon_upstream_pool_entry* e = keldon_upstream_pool_find(&address_, port_, secure, host);
        if (e != nullptr) {
            *out = *e;
        }
        keldon_upstream_pool_unlock();
        return e != nullptr;
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    keldon_ipaddr address_{};
    std::thread acceptor_;
    std::mutex accepted_lock_;
    std::vector<int> accepted_;
    uint32_t base_ = 0;
};

TEST_F(UpstreamPoolTest, IdleConnectionsGoOnceTheirIdleTimeHasPassed) {
    struct Case {
        const char* name;
        uint32_t io_ms;
        uint32_t idle_seconds;
        uint32_t handed_back;
        uint32_t last_kept;  // the purge at this second keeps it; the next one removes it
    };
    // An idle time exactly reached is not yet passed. Handed back at 100 with 30 seconds, the
    // connection has been idle for 30 at second 130 and stays; at 131 it is 31 and goes. 999 ms
    // gives 0 whole seconds, so second 200 still keeps it and 201 does not.
    const Case cases[] = {
        {"idle 30 s", 30000, 30, 100, 130},
        {"an I/O time-out below a second gives no idle time", 999, 0, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Aligned anew for each case, since its at calls have to share one real second. The last
        // purge of a case leaves the pool empty for the next.
        align();
        at(c.handed_back);
        give_back(acquire("127.0.0.1", c.io_ms));
        keldon_upstream_pool_entry e{};
        ASSERT_TRUE(idle_entry(&e));
        EXPECT_EQ(e.last_use, c.handed_back);
        EXPECT_EQ(e.idle_seconds, c.idle_seconds);
        at(c.last_kept);
        ASSERT_EQ(keldon_upstream_pool_purge(), 1);
        EXPECT_EQ(keldon_upstream_pool_count(), 1u);
        at(c.last_kept + 1);
        ASSERT_EQ(keldon_upstream_pool_purge(), 1);
        EXPECT_EQ(keldon_upstream_pool_count(), 0u);
    }
}

TEST_F(UpstreamPoolTest, BusyConnectionsSurviveEveryPurge) {
    align();
    at(100);
    // Still held when the next acquire runs, so that one has to open a second connection. With 500
    // ms neither has any idle time, and at second 5000 age alone would remove both.
    keldon_stream* held = acquire("127.0.0.1", 500);
    give_back(acquire("127.0.0.1", 500), 0);  // a second one, idle
    at(5000);
    ASSERT_EQ(keldon_upstream_pool_purge(), 1);
    EXPECT_EQ(keldon_upstream_pool_count(), 1u) << "the idle one went, the busy one stays";
    EXPECT_TRUE(keldon_stream_is_open(held));
    give_back(held, 0);
}

TEST_F(UpstreamPoolTest, ClosedConnectionsAreNeverFoundAgain) {
    give_back(acquire(), 1);
    keldon_upstream_pool_entry e{};
    EXPECT_FALSE(idle_entry(&e));
    EXPECT_EQ(keldon_upstream_pool_count(), 0u) << "gone at once, not left for the purge";
    int reused = 1;
    // reused starts as 1, so the 0 expected below must have been written by the call.
    keldon_stream* next = acquire("127.0.0.1", 30000, &reused);
    EXPECT_EQ(reused, 0) << "a new connection, not the closed one";
    give_back(next, 0);
    ASSERT_EQ(keldon_upstream_pool_purge(), 1);
    EXPECT_EQ(keldon_upstream_pool_count(), 1u) << "only the idle one is left";
}

TEST_F(UpstreamPoolTest, NewestIdleConnectionIsTakenAndOnlyForTheSameHostAndScheme) {
    keldon_stream* first = acquire();
    keldon_stream* second = acquire();
    ASSERT_NE(first, second) << "the first is busy: a second connection";
    // This extra reference keeps the object alive past give_back, so its address cannot pass to a
    // new stream and equal pointers really mean the same connection.
    keldon_object_retain(second);
    // The order of the two matters: second is handed back last and is therefore the newest.
    give_back(first);
    give_back(second);
    int reused = 0;
    keldon_stream* again = acquire("127.0.0.1", 30000, &reused);
    EXPECT_EQ(reused, 1);
    EXPECT_EQ(again, second) << "the newest idle one";
    keldon_object_release(second);
    give_back(again);

    // The same address and port under another host string, or with TLS: no reuse.
    keldon_upstream_pool_entry e{};
    EXPECT_FALSE(idle_entry(&e, "localhost"));
    EXPECT_TRUE(idle_entry(&e, "127.0.0.1"));
    EXPECT_TRUE(idle_entry(&e, "127.0.0.1")) << "finding does not take it";
    EXPECT_FALSE(idle_entry(&e, "127.0.0.1", 1));
    reused = 1;
    keldon_stream* other = acquire("LocalHost", 30000, &reused);
    EXPECT_EQ(reused, 0);
    give_back(other);
    EXPECT_TRUE(idle_entry(&e, "localhost")) << "host strings compare without regard to case";
    // An exchange may ask for a new connection even where an idle one exists.
    reused = 1;
    keldon_stream* fresh = acquire("127.0.0.1", 30000, &reused, 0);
    EXPECT_EQ(reused, 0);
    give_back(fresh);
    // These are first, second, the one for LocalHost and the fresh one, each idle by now.
    EXPECT_EQ(keldon_upstream_pool_count(), 4u);
}

TEST_F(UpstreamPoolTest, HandingBackWhatThePoolDoesNotHold) {
    EXPECT_EQ(keldon_upstream_pool_release(nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_stream* s = acquire();
    give_back(s, 0);
    uint32_t before = keldon_upstream_pool_count();
    keldon_upstream_pool_entry e{};
    // give_back has already dropped the test's reference, so e.stream lives on the pool's alone.
    // That is why the second hand-back calls the pool directly and releases no object.
    ASSERT_TRUE(idle_entry(&e));
    // Handed back twice: still one idle entry, still open.
    EXPECT_EQ(keldon_upstream_pool_release(e.stream, 0), 1);
    EXPECT_EQ(keldon_upstream_pool_count(), before);
    EXPECT_TRUE(idle_entry(&e));
    EXPECT_TRUE(keldon_stream_is_open(e.stream));
}

TEST_F(UpstreamPoolTest, WithoutAPoolNothingIsOpened) {
    // Takes away the pool SetUp made. The init further down shows that a pool can be made again
    // and leaves TearDown one to free.
    keldon_upstream_pool_free();
    int reused = 1;
    EXPECT_EQ(keldon_upstream_pool_acquire(&address_, port_, 0, "127.0.0.1", 1000, 1000, nullptr, 1, &reused),
              nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_upstream_pool_purge(), 0);
    EXPECT_EQ(keldon_upstream_pool_count(), 0u);
    EXPECT_EQ(keldon_upstream_tls_ctx(), nullptr);
    ASSERT_EQ(keldon_upstream_pool_init(), 1);
    EXPECT_NE(keldon_upstream_tls_ctx(), nullptr);
}

TEST_F(UpstreamPoolTest, RefusedConnectLeavesNothingInThePool) {
    // The socket stays open until after the attempt: it holds the port, so no other program can
    // start listening there meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t closed = ntohs(a.sin_port);  // bound, never listening: refused
    int reused = 1;
    EXPECT_EQ(
        keldon_upstream_pool_acquire(&address_, closed, 0, "127.0.0.1", 1000, 1000, nullptr, 1, &reused),
        nullptr);
    EXPECT_EQ(keldon_error_get(), ECONNREFUSED);
    EXPECT_EQ(keldon_upstream_pool_count(), 0u);
    close(fd);
}

// Exchanges on many threads take, keep and close connections while the purge runs: no
// connection is ever handed to two exchanges at once, and nothing is lost or freed early.
TEST_F(UpstreamPoolTest, ExchangesAndPurgesAtOnce) {
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::mutex owners_lock;
    // The streams held by workers at this moment, guarded by owners_lock. A stream that arrives
    // while it is still listed here was handed out twice.
    std::vector<keldon_stream*> owned;
    std::thread purger([&] {
        keldon_thread_context_ensure();
        while (!done.load()) {
            keldon_upstream_pool_purge();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            keldon_thread_context_ensure();
            for (int i = 0; i < 40; ++i) {
                int reused = 1;
                keldon_stream* s = keldon_upstream_pool_acquire(&address_, port_, 0, "127.0.0.1", 2000, 30000,
                                                                nullptr, 1, &reused);
                if (s == nullptr) {
                    failures++;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(owners_lock);
                    for (keldon_stream* o : owned) {
                        if (o == s) {
                            failures++;  // held by another exchange
                        }
                    }
                    owned.push_back(s);
                }
                // Works on the stream outside owners_lock, so the exchanges really overlap here.
                keldon_stream_compact(s);
                {
                    std::lock_guard<std::mutex> lock(owners_lock);
                    // Must come before the release to the pool: from then on another worker may
                    // get the same stream, and would count a failure if it were still listed.
                    std::erase(owned, s);
                }
                // About one in three is closed, at different rounds in neighbouring threads:
                // thread 0 closes at i = 0, 3, 6 and thread 1 at i = 2, 5, 8. Kept and closed
                // connections thus mix at the same time.
                if (keldon_upstream_pool_release(s, (i + t) % 3 == 0) != 1) {
                    failures++;
                }
                keldon_object_release(s);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // Set after the workers have ended, so that purges run beside them to the last exchange.
    done = true;
    purger.join();
    EXPECT_EQ(failures.load(), 0);
    keldon_upstream_pool_lock();
    EXPECT_EQ(keldon_upstream_pool_find(&address_, port_, 0, "nobody"), nullptr);
    keldon_upstream_pool_unlock();
}

}  // namespace
