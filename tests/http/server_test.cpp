/*
 * Drives an HTTP server object over real loopback sockets and checks how it builds listeners,
 * accepts and limits connections, picks certificates, drops hosts and stops. A test creates a
 * server in the fixture, adds hosts, starts it, marks it running and then mostly steps the accept
 * loop by hand. Accepted connections run on threads of their own, where test_entry counts them and
 * passes them on to the test's g_entry function. Results come back through atomics and through the
 * bytes the client reads. The last tests cover setters, hooks and null arguments by direct calls.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/host.h"
#include "http/request.h"
#include "http/socket.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "tests/http/conn_support.h"
#include "tests/support/pool_fixture.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::Client;

// What accepted connections run in these tests, in place of the HTTP pipeline.
std::function<void(keldon_conn*)> g_entry;
// Raised on connection threads and polled by the test thread, hence atomic. Tests reset it to tell
// one round of connections from the next.
std::atomic<int> g_entries{0};

// The count goes up before g_entry runs, so a test that sees it rise knows the connection was
// entered, not that it has finished.
void test_entry(keldon_conn* c) {
    g_entries++;
    if (g_entry) {
        g_entry(c);
    }
}

// Reads one line within the time-out and answers "served"; the result goes to *result.
std::function<void(keldon_conn*)> serve_one_line(std::atomic<int>* result, uint32_t timeout_ms = 60000) {
    // The pointer is captured, not the value, so the atomic must outlive the connection's thread.
    return [result, timeout_ms](keldon_conn* c) {
        char* line = nullptr;
        // A nonzero return means a line arrived; 0 covers a time-out as well as a shutdown, and
        // then nothing is written. The result is stored after the write, so a client can hold the
        // answer while *result still has its old value.
        int r = keldon_conn_read_line(c, &line, 1, timeout_ms);
        if (r) {
            keldon_conn_write(c, "served\n", 7);
        }
        *result = r;
    };
}

// Used for failure messages, so a failed conversion yields "?" and not an error of its own. The
// text is copied into the string before buf goes out of scope.
std::string text_of(const keldon_ipaddr& a) {
    char buf[KELDON_IPADDR_TEXT_SIZE];
    return keldon_ipaddr_to_text(&a, buf) != nullptr ? buf : "?";
}

// A null string becomes "(null)", which lets expected values for absent strings stand in the same
// tables as ordinary text.
std::string cstr(const keldon_string* s) {
    return s != nullptr ? keldon_string_cstr(s) : "(null)";
}

// Built from pointer and length, because the list is binary: each name follows a length byte, and
// alpn_length says where it ends.
std::string alpn_of(const keldon_listener& l) {
    return std::string(reinterpret_cast<const char*>(l.alpn), l.alpn_length);
}

// Holds one server at a time, with the pool, ports and TLS contexts it uses. The helpers that use
// ASSERT macros return void, since those macros leave the function with a plain return.
class ServerTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_TRUE(keldon_init());
        // The accept loop may run on a thread of its own while the test allocates.
        spool_ = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        ASSERT_NE(spool_, nullptr);
        // Both globals are shared by the tests of this process, so what an earlier test left must
        // not reach the first connection of this one.
        g_entry = nullptr;
        g_entries = 0;
        port_[0] = keldon::test::free_port();
        // Two calls may yield the same number. The cases with distinct ports, and the one with a
        // blocked and a free port, need them to differ.
        do {
            port_[1] = keldon::test::free_port();
        } while (port_[1] == port_[0]);
        ASSERT_NE(port_[0], 0);
    }
    // The order matters: listeners point into ctx_ and the server was made from spool_, so the
    // server goes first, then the contexts, then the pool.
    void TearDown() override {
        drop_server();
        for (keldon_tls_ctx& c : ctx_) {
            keldon_tls_ctx_free(&c);
        }
        keldon_object_release(spool_);
        PoolTest::TearDown();
    }

    // Replaces the current server, if there is one, so a test can call it once per table row.
    // Accepted connections go to test_entry, and the short poll time-out keeps an idle loop step
    // brief, which the bounded loops below rely on.
    void new_server(uint32_t max_connections = 10) {
        drop_server();
        server_ = keldon_httpd_new(spool_, KELDON_OBJ_OWN_MUTEX, max_connections);
        ASSERT_NE(server_, nullptr);
        server_->connection_entry = test_entry;
        server_->poll_timeout = 50;
    }
    // Stops what is still open and releases the server once nothing runs any more.
    void drop_server() {
        if (server_ == nullptr) {
            return;
        }
        // A grace of 0 puts the deadline at now, so connections still waiting for a line are shut
        // and the steps below can empty the list.
        keldon_httpd_stop_after(server_, 0);
        EXPECT_TRUE(run_until_stopped());
        // Released only after the wait, because connection threads reach the server through their
        // connection. The null pointer then makes a second call, such as the one in TearDown, do
        // nothing.
        keldon_object_release(server_);
        server_ = nullptr;
    }
    // Accept-loop steps until the server has stopped (bounded).
    bool run_until_stopped() {
        // A server told to stop still counts as running while connections are listed, so the loop
        // has to go on stepping to remove the ended ones.
        for (int i = 0; i < 1200 && keldon_httpd_is_running(server_); i++) {
            keldon_httpd_serve_once(server_);
        }
        return keldon_httpd_is_running(server_) == 0;
    }
    // Accept-loop steps until the server lists n connections (bounded).
    bool run_until_listed(uint32_t n) {
        // A step can both accept new connections and remove ended ones, so this waits in either
        // direction: for 1 after a connect, or for 0 after the clients are done.
        for (int i = 0; i < 400 && keldon_array_count(server_->connections) != n; i++) {
            keldon_httpd_serve_once(server_);
        }
        return keldon_array_count(server_->connections) == n;
    }

    // A started, running server with one plain host on 127.0.0.1 and the first port; its
    // connections read one line and answer (result of the read in *result).
    void serve_plain(std::atomic<int>* result, uint32_t max_connections = 10, uint32_t timeout_ms = 0) {
        new_server(max_connections);
        // Zeros leave the numeric limits as they are, so max_connections from new_server survives,
        // and with timeout_ms 0 the request time-out stays at its default of 10000.
        ASSERT_TRUE(keldon_httpd_set_limits(server_, 0, 0, 0, timeout_ms, 0, 0, 0, 0, 0));
        add_host(port_[0], "127.0.0.1");
        // Starting builds the listeners from the hosts known at that moment, so the host has to be
        // added first.
        ASSERT_EQ(keldon_httpd_start(server_), 1);
        keldon_httpd_set_running(server_);
        // A std::function is not safe to replace while another thread calls it. It is set before
        // any client connects, and a test that wants another one must swap it before its first
        // connect too.
        g_entry = serve_one_line(result);
    }
    // Connects the client and steps the loop until the server lists that many connections.
    void connect_listed(Client* client, uint32_t listed) {
        // The connect completes in the kernel's backlog before the server accepts, so one thread
        // can connect first and step the loop afterwards.
        ASSERT_TRUE(client->connect("127.0.0.1", port_[0]));
        ASSERT_TRUE(run_until_listed(listed));
    }

    // Returns a borrowed pointer: the reference from keldon_host_new is given back before the
    // return, so the host lives as long as the server holds it. A test that removes a host takes a
    // reference of its own first.
    keldon_host* add_host(uint16_t port, const char* bind, const char* name = nullptr,
                          keldon_tls_ctx* tls = nullptr, bool sni = false,
                          uint32_t options = KELDON_HOST_ENABLED, bool http2 = true) {
        keldon_host* h = keldon_host_new(spool_, KELDON_OBJ_OWN_MUTEX, name, port, tls, "/tmp");
        EXPECT_NE(h, nullptr);
        // ASSERT macros cannot be used in a function that returns a value, so the null case is
        // left by hand after the EXPECT above.
        if (h == nullptr) {
            return nullptr;
        }
        EXPECT_TRUE(keldon_host_add_address_text(h, bind));
        keldon_host_set_sni(h, sni ? 1 : 0);
        keldon_host_set_http2(h, http2 ? 1 : 0);
        EXPECT_TRUE(keldon_httpd_add_host(server_, h));
        keldon_host_set_options(h, options);
        keldon_object_release(h);  // the server holds it
        return h;
    }

    // Two TLS contexts, for a.test and b.test, signed by one test root.
    void make_tls() {
        // Each step needs the one before: the root signs both certificates, and the contexts load
        // the key and certificate files written here. Index 0 is a.test and index 1 is b.test; the
        // tables below count on that.
        ASSERT_TRUE(ca_.create());
        ASSERT_TRUE(ca_.make_root("root", "Test Root"));
        ASSERT_TRUE(ca_.make_cert("a", "a.test", "root", false));
        ASSERT_TRUE(ca_.make_cert("b", "b.test", "root", false));
        ASSERT_TRUE(
            keldon_tls_ctx_new_server(&ctx_[0], ca_.path("a.key").c_str(), ca_.path("a.pem").c_str()));
        ASSERT_TRUE(
            keldon_tls_ctx_new_server(&ctx_[1], ca_.path("b.key").c_str(), ca_.path("b.pem").c_str()));
    }

    // Meant for use after the start, with an index below the listener count; callers check the
    // count first.
    keldon_listener* listener(uint32_t i) {
        return static_cast<keldon_listener*>(keldon_vector_get(server_->listeners, i));
    }

    keldon_mempool* spool_ = nullptr;
    keldon_httpd* server_ = nullptr;
    uint16_t port_[2] = {0, 0};
    // Zero-filled, so TearDown can pass both to the free function even in tests that never call
    // make_tls.
    keldon_tls_ctx ctx_[2] = {};
    keldon::test::TestCa ca_;
};

// The steps share one listener and add up. A name costs its length plus one byte: "h2" makes 3,
// "http/1.1" adds 9 for 12, "spdy/3.1" adds 9 for 21. "abcdefg" would need 8 more, 29 in all, and
// is refused; "abcde" needs 6 and fills the 27 exactly. Duplicates, null, empty and overlong names
// count as success but change nothing.
TEST_F(ServerTest, AlpnListTakesLengthPrefixedNamesUpTo27Bytes) {
    keldon_listener l{};
    // One more than a single length byte can express, as that ends at 255.
    const std::string long_name(256, 'p');
    struct Step {
        const char* name;
        const char* protocol;
        int result;
        int32_t error;
        uint32_t length;
    };
    const Step steps[] = {
        {"h2", "h2", 1, 0, 3},
        {"http/1.1", "http/1.1", 1, 0, 12},
        {"h2 again changes nothing", "h2", 1, 0, 12},
        {"null changes nothing", nullptr, 1, 0, 12},
        {"empty changes nothing", "", 1, 0, 12},
        {"256 bytes change nothing", long_name.c_str(), 1, 0, 12},
        {"spdy/3.1", "spdy/3.1", 1, 0, 21},
        {"one past 27 bytes", "abcdefg", 0, ENOENT, 21},
        {"exactly 27 bytes", "abcde", 1, 0, 27},
        {"full", "x", 0, ENOENT, 27},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Cleared for each step, so that an ENOENT from an earlier refusal cannot be taken for the
        // result of this one.
        keldon_error_set(0);
        EXPECT_EQ(keldon_listener_add_alpn(&l, s.protocol), s.result);
        EXPECT_EQ(keldon_error_get(), s.error);
        EXPECT_EQ(l.alpn_length, s.length);
    }
    // The literal is split because a hex escape takes in all hex digits that follow: "\x05abcde"
    // in one piece would be read as a single, far too large character.
    EXPECT_EQ(alpn_of(l), std::string("\x02h2\x08http/1.1\x08spdy/3.1\x05"
                                      "abcde"));
    EXPECT_EQ(keldon_listener_add_alpn(nullptr, "h2"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Two names and two calls make four entries, grouped by call and, within a call, in the order of
// the names. The call without a protocol still adds entries but leaves the ALPN list alone, which
// is why that holds just "h2" at the end.
TEST_F(ServerTest, AddHostMakesOneSniEntryPerName) {
    new_server();
    make_tls();
    keldon_host* h = add_host(port_[0], "127.0.0.1", "a.test", &ctx_[0], true);
    ASSERT_TRUE(keldon_host_add_name(h, "*.a.test"));
    keldon_listener l{};
    // This listener lives on the stack and does not come from a server start, so its pool is set
    // by hand.
    l.pool = spool_;
    ASSERT_EQ(keldon_listener_add_host(&l, h, "h2"), 1);
    ASSERT_EQ(keldon_listener_add_host(&l, h, nullptr), 1);
    ASSERT_NE(l.sni, nullptr);
    ASSERT_EQ(keldon_vector_count(l.sni), 4u);
    struct Want {
        const char* pattern;
        const char* protocol;
    };
    const Want want[] = {{"a.test", "h2"}, {"*.a.test", "h2"}, {"a.test", "(null)"}, {"*.a.test", "(null)"}};
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        auto* e = static_cast<keldon_sni_entry*>(keldon_vector_get(l.sni, i));
        EXPECT_EQ(cstr(e->pattern), want[i].pattern);
        EXPECT_EQ(cstr(e->protocol), want[i].protocol);
        EXPECT_EQ(e->ctx, &ctx_[0]);
    }
    EXPECT_EQ(alpn_of(l), "\x02h2");
    // Frees what the listener holds, not the struct itself, and clears the pointer to the entries.
    EXPECT_EQ(keldon_listener_free(&l), 1);
    EXPECT_EQ(l.sni, nullptr);
}

// Each case adds its hosts in order, starts the server and compares the listeners, their SNI
// entries and the host flags. Order counts: a host on an address that an earlier any-address
// listener covers joins that listener, while an any-address host that comes after a single address
// joins the narrower one and is reached there only.
TEST_F(ServerTest, ListenersAreBuiltPerDistinctAddressAndPort) {
    make_tls();
    struct HostRow {
        int port;  // index into port_
        const char* bind;
        const char* name;
        int tls;  // index into ctx_, -1 plain
        bool sni;
        uint32_t options;
        bool http2;
        uint32_t want_options;  // of LISTENING | TLS_NOT_SHAREABLE
    };
    struct ListenerRow {
        const char* address;
        int port;
        int default_tls;  // -1 none
        // One entry per host name and protocol. With HTTP/2 on, a name gets two, for h2 and
        // http/1.1, so two named hosts sharing a listener make 4. With HTTP/2 off it gets one
        // without a protocol, and a host without a name gets none.
        uint32_t sni_entries;
        const char* alpn;
    };
    constexpr uint32_t E = KELDON_HOST_ENABLED;
    constexpr uint32_t L = KELDON_HOST_LISTENING;
    constexpr uint32_t N = KELDON_HOST_TLS_NOT_SHAREABLE;
    struct Case {
        const char* name;
        std::vector<HostRow> hosts;
        std::vector<ListenerRow> listeners;
    };
    // The table keeps pointers into this string, so it must live as long as the cases.
    const std::string both = "\x02h2\x08http/1.1";
    const Case cases[] = {
        {"two hosts on the any-address share one listener; a third on one address adds none",
         {{0, "*", nullptr, -1, false, E, true, L},
          {0, "*", "x", -1, false, E, true, L},
          {0, "127.0.0.1", nullptr, -1, false, E, true, L}},
         {{"::", 0, -1, 0, ""}}},
        {"one address first, then the any-address: reached through that address only",
         {{0, "127.0.0.1", nullptr, -1, false, E, true, L}, {0, "*", nullptr, -1, false, E, true, L}},
         {{"127.0.0.1", 0, -1, 0, ""}}},
        {"distinct addresses on one port",
         {{0, "127.0.0.1", nullptr, -1, false, E, true, L}, {0, "127.0.0.2", nullptr, -1, false, E, true, L}},
         {{"127.0.0.1", 0, -1, 0, ""}, {"127.0.0.2", 0, -1, 0, ""}}},
        {"distinct ports",
         {{0, "127.0.0.1", nullptr, -1, false, E, true, L}, {1, "127.0.0.1", nullptr, -1, false, E, true, L}},
         {{"127.0.0.1", 0, -1, 0, ""}, {"127.0.0.1", 1, -1, 0, ""}}},
        {"a disabled host makes none", {{0, "127.0.0.1", nullptr, -1, false, 0, true, 0}}, {}},
        {"waiting for a certificate: a listener, but no listening flag",
         {{0, "127.0.0.1", nullptr, -1, false, E | KELDON_HOST_WAITING_CERT, true, 0}},
         {{"127.0.0.1", 0, -1, 0, ""}}},
        {"a TLS host with SNI off and another context cannot share",
         {{0, "127.0.0.1", "a.test", 0, false, E, true, L}, {0, "127.0.0.1", "b.test", 1, false, E, true, N}},
         {{"127.0.0.1", 0, 0, 2, both.c_str()}}},
        {"TLS hosts with SNI share; the first entry's context is the default",
         {{0, "127.0.0.1", "a.test", 0, true, E, true, L}, {0, "127.0.0.1", "b.test", 1, true, E, true, L}},
         {{"127.0.0.1", 0, 0, 4, both.c_str()}}},
        {"HTTP/2 off: one entry without protocol and no ALPN",
         {{0, "127.0.0.1", "a.test", 0, true, E, false, L}},
         {{"127.0.0.1", 0, 0, 1, ""}}},
        {"a nameless TLS host with SNI on keeps its context as default",
         {{0, "127.0.0.1", nullptr, 1, true, E, true, L}},
         {{"127.0.0.1", 0, 1, 0, both.c_str()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the previous server also closes its listening sockets, which frees the same two
        // ports for the next case.
        new_server();
        std::vector<keldon_host*> hosts;
        for (const HostRow& h : c.hosts) {
            hosts.push_back(add_host(port_[h.port], h.bind, h.name, h.tls >= 0 ? &ctx_[h.tls] : nullptr,
                                     h.sni, h.options, h.http2));
        }
        // A start counts as a success even if it makes no listener, as with the disabled host, or
        // if a TLS host cannot share one. What fails it is a listener that cannot bind, as the
        // next test shows.
        EXPECT_EQ(keldon_httpd_start(server_), 1);
        ASSERT_EQ(keldon_vector_count(server_->listeners), c.listeners.size());
        EXPECT_EQ(keldon_array_count(server_->sockets), c.listeners.size());
        for (size_t i = 0; i < c.listeners.size(); i++) {
            SCOPED_TRACE(i);
            const ListenerRow& want = c.listeners[i];
            keldon_listener* l = listener(static_cast<uint32_t>(i));
            keldon_ipaddr addr{};
            ASSERT_TRUE(keldon_ipaddr_parse(&addr, want.address));
            // Two any-addresses count as a match even if they are not equal, so the "::" row also
            // accepts the any-address in another form.
            EXPECT_EQ(keldon_ipaddr_equal(&l->address, &addr) ||
                          (keldon_ipaddr_is_any(&l->address) && keldon_ipaddr_is_any(&addr)),
                      1)
                << text_of(l->address);
            EXPECT_EQ(l->port, port_[want.port]);
            EXPECT_EQ(l->default_ctx, want.default_tls >= 0 ? &ctx_[want.default_tls] : nullptr);
            EXPECT_EQ(keldon_vector_count(l->sni), want.sni_entries);
            EXPECT_EQ(alpn_of(*l), want.alpn);
            // The sockets run parallel to the listeners: index i in one belongs to index i in the
            // other. A descriptor of 0 or more shows that the socket is really open.
            auto* s =
                static_cast<keldon_socket*>(keldon_array_get(server_->sockets, static_cast<uint32_t>(i)));
            ASSERT_NE(s, nullptr);
            EXPECT_GE(s->os.fd, 0);
        }
        for (size_t i = 0; i < hosts.size(); i++) {
            SCOPED_TRACE(i);
            // The mask leaves out the flags the test set itself, such as enabled or waiting for a
            // certificate, and compares what the start decided.
            EXPECT_EQ(hosts[i]->options & (L | N), c.hosts[i].want_options);
        }
    }
}

TEST_F(ServerTest, ListenerThatCannotBindIsDroppedAndStartFails) {
    // Another socket holds the first port.
    keldon_socket* taken = keldon_socket_new(nullptr, KELDON_OBJ_UNREGISTERED);
    keldon_ipaddr lo{};
    keldon_ipaddr_set_v4(&lo, 127, 0, 0, 1);
    ASSERT_TRUE(keldon_socket_bind(taken, &lo, port_[0]));
    ASSERT_TRUE(keldon_socket_listen(taken));
    new_server();
    keldon_host* blocked = add_host(port_[0], "127.0.0.1");
    keldon_host* fine = add_host(port_[1], "127.0.0.1");
    // One failed bind makes the whole result 0, yet the start goes on to the other host. Callers
    // therefore have to expect a server that listens on part of its addresses after a 0.
    EXPECT_EQ(keldon_httpd_start(server_), 0);
    ASSERT_EQ(keldon_vector_count(server_->listeners), 1u);
    EXPECT_EQ(keldon_array_count(server_->sockets), 1u);
    EXPECT_EQ(listener(0)->port, port_[1]);
    EXPECT_EQ(blocked->options & KELDON_HOST_LISTENING, 0u);
    EXPECT_EQ(fine->options & KELDON_HOST_LISTENING, KELDON_HOST_LISTENING);
    keldon_object_release(taken);
}

TEST_F(ServerTest, AcceptLoopGivesEveryConnectionItsOwnThreadAndListener) {
    new_server();
    add_host(port_[0], "*");
    ASSERT_EQ(keldon_httpd_start(server_), 1);
    keldon_httpd_set_running(server_);
    std::atomic<int> answered{0};
    // The connection describes itself in its answer: serial, local port, socket time-out and
    // whether its listener is the server's first. For the first client that reads "1", the port,
    // "10000 listener", where 10000 equals the default request time-out.
    g_entry = [&](keldon_conn* c) {
        std::string text =
            std::to_string(c->serial) + " " + std::to_string(keldon_conn_local_port(c)) + " " +
            std::to_string(c->socket->os.timeout) + " " +
            (c->listener == static_cast<keldon_listener*>(keldon_vector_get(c->server->listeners, 0))
                 ? "listener"
                 : "other");
        keldon_conn_write(c, text.data(), text.size());
        answered++;
    };
    // The dual-stack any-address listener takes IPv4 and IPv6 clients.
    struct Case {
        const char* name;
        const char* address;
    };
    const Case cases[] = {{"IPv4 client", "127.0.0.1"}, {"IPv6 client", "::1"}};
    uint64_t serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // A machine without an IPv6 loopback skips that case. For the IPv4 address the assertion
        // inside fails, since that client must get through.
        if (!client.connect(c.address, port_[0])) {
            ASSERT_STRNE(c.address, "127.0.0.1") << strerror(errno);
            GTEST_LOG_(INFO) << "no IPv6 loopback here";
            continue;
        }
        // Before this client, g_entries equals serial; the loop ends as soon as the new connection
        // has been entered, or after 100 steps.
        for (int i = 0; i < 100 && g_entries == static_cast<int>(serial); i++) {
            keldon_httpd_serve_once(server_);
        }
        // Raised only for clients that connected, so a skipped IPv6 case leaves it in step with
        // the server's own counter.
        serial++;
        EXPECT_EQ(client.read_all(),
                  std::to_string(serial) + " " + std::to_string(port_[0]) + " 10000 listener");
    }
    // Ended connections are reaped by the next steps; the server still runs.
    ASSERT_TRUE(run_until_listed(0));
    EXPECT_EQ(keldon_httpd_is_running(server_), 1);
    EXPECT_EQ(server_->connection_counter, serial);
}

TEST_F(ServerTest, NoConnectionIsAcceptedAtTheLimit) {
    std::atomic<int> result{-1};
    serve_plain(&result, 1);
    // Busy with a request: it makes no room for the next connection.
    g_entry = [serve = serve_one_line(&result)](keldon_conn* c) {
        keldon_conn_set_phase(c, KELDON_CONN_BUSY);
        serve(c);
    };
    Client first;
    connect_listed(&first, 1);
    Client second;
    ASSERT_TRUE(second.connect("127.0.0.1", port_[0]));  // waits in the backlog
    // Several steps give the loop repeated chances to take the second client. With the limit at 1
    // the list, the entry count and the connection counter must all stay at 1.
    for (int i = 0; i < 5; i++) {
        keldon_httpd_serve_once(server_);
    }
    EXPECT_EQ(keldon_array_count(server_->connections), 1u);
    EXPECT_EQ(g_entries, 1);
    EXPECT_EQ(server_->connection_counter, 1u);
    // Once the first one ends, the second is taken.
    ASSERT_TRUE(first.send("GET /\r\n"));
    EXPECT_EQ(first.read_all(), "served\n");
    // The first connection has to be removed from the list before its place is free, so the second
    // may take more than one step.
    for (int i = 0; i < 100 && g_entries < 2; i++) {
        keldon_httpd_serve_once(server_);
    }
    EXPECT_EQ(g_entries, 2);
    ASSERT_TRUE(second.send("GET /\r\n"));
    EXPECT_EQ(second.read_all(), "served\n");
}

// At the limit a new connection takes the place of one idle between requests or stalled
// in its head, never of one busy with a request; a newcomer whose whole head has come may
// also take the place of a suspect head, and one without it is then closed at once.
TEST_F(ServerTest, PlacesAtTheLimit) {
    const std::string whole = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        const char* name;
        int32_t phase;     // of the connection holding the one place
        // Moving the clock replaces real waiting. In the table a head aged 2 seconds is merely
        // suspect, while one aged 4 is past its grace and yields even to a client that has sent
        // nothing.
        int32_t later_s;   // seconds the clock moves on before the newcomer
        std::string sent;  // by the newcomer
        bool taken;        // the newcomer gets the place
        bool closed;       // a newcomer not taken is closed (else it waits in the queue)
    };
    const Case cases[] = {
        {"an idle connection makes room", KELDON_CONN_IDLE, 0, "", true, false},
        {"a busy connection keeps its place", KELDON_CONN_BUSY, 10, whole, false, false},
        {"a head past its grace makes room", KELDON_CONN_HEAD, 4, "", true, false},
        {"a suspect head makes room for a whole head", KELDON_CONN_HEAD, 2, whole, true, false},
        {"a suspect head keeps its place against a partial one", KELDON_CONN_HEAD, 2, "GET / HTTP/1.1\r\n",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> result{-1};
        serve_plain(&result, 1);
        // The first connection reports its phase, then waits for a line or its end.
        std::atomic<bool> reported{false};
        // If the newcomer is taken, it runs this same function and stays in the read until the
        // server is dropped.
        g_entry = [phase = c.phase, &reported](keldon_conn* conn) {
            keldon_conn_set_phase(conn, phase);
            reported = true;
            char* line = nullptr;
            if (keldon_conn_read_line(conn, &line, 1, 60000)) {
                keldon_conn_write(conn, "served\n", 7);
            }
        };
        Client first;
        connect_listed(&first, 1);
        // Being listed does not mean that the entry has run: the phase is set on the connection's
        // own thread. Without this wait the clock could move, or the newcomer arrive, before the
        // phase is in place.
        for (int i = 0; i < 1000 && !reported; ++i) {
            keldon_sleep_ms(5);
        }
        ASSERT_TRUE(reported);
        keldon_clock_set_offset(c.later_s);
        Client second;
        ASSERT_TRUE(second.connect("127.0.0.1", port_[0]));
        ASSERT_TRUE(c.sent.empty() || second.send(c.sent));
        // A few steps only: the clock moves on meanwhile, and a fresh head turns suspect
        // after a second.
        for (int i = 0; i < 5 && server_->connection_counter < 2; ++i) {
            keldon_httpd_serve_once(server_);
        }
        EXPECT_EQ(server_->connection_counter, c.taken ? 2u : 1u);
        if (c.taken) {
            // An empty read means the connection ended without "served": the first client never
            // sent a line, so it was pushed out.
            EXPECT_EQ(first.read_all(), "") << "the first connection was closed";
        } else {
            // The long wait allows the close to arrive; the short one is enough to see that a
            // queued client is still open. The first client then sends its line to prove that its
            // connection still works.
            EXPECT_EQ(second.sees_end(c.closed ? 5000 : 300), c.closed);
            EXPECT_TRUE(first.send("GET /\r\n"));
            EXPECT_EQ(first.read_all(), "served\n") << "the first connection kept its place";
        }
        // The offset belongs to the process and not to a server, so it has to be cleared before
        // the next case starts its own timing.
        keldon_clock_set_offset(0);
        // Dropped inside the loop, because connection threads may still use result and reported,
        // which go out of scope with this case.
        drop_server();
    }
}

TEST_F(ServerTest, StopEndsAcceptingAtOnceAndShutsOpenConnectionsAtTheDeadline) {
    struct Case {
        const char* name;
        int32_t grace_ms;
        bool client_finishes;  // the client sends its line during the grace period
        int entry_result;      // 1 served, 0 shut down at the deadline
    };
    const Case cases[] = {
        {"no grace: the idle connection is shut down at once", 0, false, 0},
        {"a short grace runs out with the connection idle", 1000, false, 0},
        {"a connection that ends within the grace is served", 60000, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A time-out longer than any wait here: only the stop can end the idle connection.
        std::atomic<int> result{-1};
        serve_plain(&result, 10, 120000);
        Client client;
        connect_listed(&client, 1);
        // Waits until the entry has begun. Otherwise its late increment could land after the reset
        // below and make the next case believe that its own connection is already being served.
        for (int i = 0; i < 1000 && g_entries == 0; i++) {
            keldon_sleep_ms(5);
        }
        ASSERT_EQ(g_entries, 1) << "the connection is being served";
        g_entries = 0;

        // The running flag drops with the request itself, while keldon_httpd_is_running stays 1
        // until the last listed connection is gone. The late client is refused before any further
        // loop step, so the stop call ends the listening.
        keldon_httpd_stop_after(server_, c.grace_ms);
        EXPECT_EQ(server_->running, 0u);
        Client late;
        EXPECT_FALSE(late.connect("127.0.0.1", port_[0])) << "accepting ends with the stop request";
        EXPECT_EQ(keldon_httpd_is_running(server_), 1) << "a connection is still listed";
        if (c.client_finishes) {
            // A step within the grace period must leave the open connection alone; the client is
            // served after it.
            keldon_httpd_serve_once(server_);
            ASSERT_TRUE(client.send("GET /\r\n"));
            EXPECT_EQ(client.read_all(), "served\n");
        }
        ASSERT_TRUE(run_until_stopped());
        // Read after the stop has completed. The starting value of -1 would show that the entry
        // never finished its read, as distinct from 0 for a shutdown.
        EXPECT_EQ(result, c.entry_result);
        EXPECT_TRUE(client.sees_end());
        EXPECT_EQ(keldon_array_count(server_->connections), 0u);
        EXPECT_FALSE(late.connect("127.0.0.1", port_[0]));
    }
}

// A negative grace means no deadline. With nothing listed the server counts as stopped at once,
// and setting it running again takes the stop back.
TEST_F(ServerTest, StopWithoutDeadlineNeverAborts) {
    new_server();
    keldon_httpd_set_running(server_);
    keldon_httpd_stop_after(server_, -1);
    EXPECT_EQ(server_->stop_deadline, KELDON_NEVER);
    EXPECT_EQ(keldon_httpd_is_running(server_), 0) << "no connection is left";
    keldon_httpd_set_running(server_);
    EXPECT_EQ(keldon_httpd_is_running(server_), 1);
}

TEST_F(ServerTest, RemovedHostIsKeptWhileAConnectionUsesIt) {
    std::atomic<int> result{-1};
    serve_plain(&result);
    keldon_host* used = keldon_httpd_get_host(server_, 0);
    // No request refers to this host, so it is the one that the first purge can let go.
    keldon_host* unused = add_host(port_[0], "127.0.0.1", "unused.test");
    Client client;
    connect_listed(&client, 1);
    keldon_conn* conn = keldon_httpd_connection_at(server_, 0);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(keldon_httpd_connection_at(server_, 1), nullptr);

    // A request of that connection is on the host (only its host field is read).
    keldon_request* req = keldon::test::bare_request(used);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(keldon_conn_set_request(conn, req));

    // References of the test's own, so the counts can still be read after the server has given up
    // its share.
    keldon_object_retain(used);
    keldon_object_retain(unused);
    // Removal takes a host off the list and clears its options at once, but the server's reference
    // stays until a purge finds no connection using it. A second removal therefore fails with
    // ENOENT although the host still exists.
    EXPECT_EQ(keldon_httpd_remove_host(server_, used), 1);
    EXPECT_EQ(keldon_httpd_remove_host(server_, unused), 1);
    EXPECT_EQ(used->options, 0u);
    EXPECT_EQ(keldon_httpd_get_host(server_, 0), nullptr);
    EXPECT_EQ(keldon_httpd_remove_host(server_, used), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_httpd_purge_removed_hosts(server_), 1) << "only the host in use is kept";
    // The two references are the test's and the server's; the request adds none. What keeps the
    // host alive is that the purge looks at the requests of open connections.
    EXPECT_EQ(used->refcount, 2) << "the server keeps its reference";
    EXPECT_EQ(unused->refcount, 1);

    // Taking the request off the connection ends the use, so the next purge returns 0 hosts kept
    // and drops the last server reference.
    ASSERT_TRUE(keldon_conn_set_request(conn, nullptr));
    EXPECT_EQ(keldon_httpd_purge_removed_hosts(server_), 0);
    EXPECT_EQ(used->refcount, 1);
    keldon_object_release(req);
    keldon_object_release(used);
    keldon_object_release(unused);
    ASSERT_TRUE(client.send("GET /\r\n"));
    EXPECT_EQ(client.read_all(), "served\n");
}

TEST_F(ServerTest, EachTlsHostGetsItsOwnCertificateAndProtocol) {
    make_tls();
    new_server();
    // Added first, so its context becomes the listener's default, which the unknown name in the
    // last case relies on.
    add_host(port_[0], "127.0.0.1", "a.test", &ctx_[0], true);
    add_host(port_[0], "127.0.0.1", "b.test", &ctx_[1], true, KELDON_HOST_ENABLED, false);
    ASSERT_EQ(keldon_httpd_start(server_), 1);
    keldon_httpd_set_running(server_);
    g_entry = [](keldon_conn* c) {
        std::string text =
            std::string("agreed-h2=") + (keldon_socket_tls_agreed_h2(c->socket) ? "1" : "0") + "\n";
        keldon_conn_write(c, text.data(), text.size());
    };
    std::atomic<bool> done{false};
    // The loop needs a thread here because the openssl command blocks the test thread until it
    // ends. Use only EXPECT checks until the join: leaving early would destroy a joinable
    // std::thread, which terminates the process.
    std::thread loop([&] {
        while (!done) {
            keldon_httpd_serve_once(server_);
        }
    });
    struct Case {
        const char* name;
        const char* server_name;
        const char* offer;
        const char* subject;
        const char* alpn;
        const char* agreed;
    };
    // The server name selects the certificate, and name and offer together select the protocol.
    // For b.test the h2 offer finds only an entry without a protocol, so the handshake succeeds
    // with none agreed.
    const Case cases[] = {
        {"a.test with h2 offered", "a.test", "h2,http/1.1", "CN = a.test", "ALPN protocol: h2",
         "agreed-h2=1"},
        {"a.test with http/1.1 only", "a.test", "http/1.1", "CN = a.test", "ALPN protocol: http/1.1",
         "agreed-h2=0"},
        {"b.test has HTTP/2 off", "b.test", "h2,http/1.1", "CN = b.test", "No ALPN negotiated",
         "agreed-h2=0"},
        {"an unknown name gets the default certificate and no protocol", "c.test", "h2,http/1.1",
         "CN = a.test", "No ALPN negotiated", "agreed-h2=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With -ign_eof the client does not quit at the end of its empty input, but waits for the
        // answer and the close. The test root lets the chain verify, also for c.test, as s_client
        // does not compare the host name by default.
        std::string out =
            keldon::test::run_output("openssl s_client -connect 127.0.0.1:" + std::to_string(port_[0]) +
                                     " -servername " + c.server_name + " -alpn " + c.offer + " -CAfile " +
                                     ca_.path("root.pem") + " -ign_eof </dev/null");
        EXPECT_NE(out.find(std::string("subject=") + c.subject), std::string::npos) << out;
        EXPECT_NE(out.find(c.alpn), std::string::npos) << out;
        EXPECT_NE(out.find(c.agreed), std::string::npos) << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    }
    // Joined before TearDown, which steps the same accept loop from the test thread.
    done = true;
    loop.join();
}

TEST_F(ServerTest, SettersAndHookListsFollowTheirRules) {
    new_server();
    // The value is the given name, a space and the library's own name, so it begins with the space
    // while no name is set.
    EXPECT_EQ(cstr(server_->software), " KeldonLib/2.16.20.1");
    ASSERT_EQ(keldon_httpd_set_software(server_, "Keldon/2.16.20.1-Q5-macOS"), 1);
    EXPECT_EQ(cstr(server_->software), "Keldon/2.16.20.1-Q5-macOS KeldonLib/2.16.20.1");

    EXPECT_EQ(server_->max_requests, 15u);
    EXPECT_EQ(server_->keepalive_announce, 30000u);
    EXPECT_EQ(server_->request_timeout, 10000u);
    EXPECT_EQ(server_->request_line_limit, KELDON_NEVER);
    // Preset to 1 to show that the 0 passed for it below is stored, whereas a 0 for the other
    // fields keeps their value.
    server_->http2_off = 1;
    ASSERT_EQ(keldon_httpd_set_limits(server_, 7, 0, 3, 0, 4096, 0, 0, 0, 100), 1);
    EXPECT_EQ(server_->max_requests, 7u);
    EXPECT_EQ(server_->keepalive_announce, 30000u) << "0 keeps the field";
    EXPECT_EQ(server_->max_connections, 3u);
    EXPECT_EQ(server_->request_timeout, 10000u);
    EXPECT_EQ(server_->request_line_limit, 4096u);
    EXPECT_EQ(server_->header_limit, KELDON_NEVER);
    EXPECT_EQ(server_->http2_off, 0u) << "HTTP/2 off is always stored";
    EXPECT_EQ(server_->h2_initial_window, 262143u);
    EXPECT_EQ(server_->h2_max_streams, 100u);

    EXPECT_EQ(keldon_httpd_get_page_footer(server_), nullptr);
    ASSERT_EQ(keldon_httpd_set_page_footer(server_, "<p>one</p>"), 1);
    // A second footer replaces the first and is not appended to it.
    ASSERT_EQ(keldon_httpd_set_page_footer(server_, "<p>two</p>"), 1);
    EXPECT_EQ(cstr(keldon_httpd_get_page_footer(server_)), "<p>two</p>");
    EXPECT_EQ(keldon_httpd_get_server_prefix(server_), 1u);
    keldon_httpd_set_server_prefix(server_, 0);
    EXPECT_EQ(keldon_httpd_get_server_prefix(server_), 0u);
    EXPECT_EQ(keldon_httpd_get_server_prefix(nullptr), 0u);

    // The count starts at 1 for the test. Setting the registry adds the server's reference,
    // setting it again must not add another, and setting null gives it back.
    keldon_keyreg* reg = keldon_keyreg_new(pool_, 0);
    keldon_httpd_set_request_keyreg(server_, reg);
    EXPECT_EQ(server_->request_keyreg, reg);
    EXPECT_EQ(reg->refcount, 2);
    keldon_httpd_set_request_keyreg(server_, reg);
    EXPECT_EQ(reg->refcount, 2) << "setting the same registry keeps it";
    keldon_httpd_set_request_keyreg(server_, nullptr);
    EXPECT_EQ(reg->refcount, 1);
    keldon_object_release(reg);

    // Phase 3 holds the socket write; phases above 7 do not exist.
    EXPECT_EQ(keldon_hooks_count(server_->hooks[KELDON_SPHASE_OUTPUT]), 1);
    // Static because the hook is a plain function pointer: a lambda converts to one only without
    // captures, and a static needs none. It is reset as it would keep its value if the test ran
    // again in one process.
    static std::atomic<int> calls;
    calls = 0;
    auto hook = [](void*, void*) -> int {
        calls++;
        return KELDON_HOOK_HANDLED;
    };
    ASSERT_EQ(keldon_httpd_add_hook(server_, KELDON_SPHASE_PARSED, KELDON_HOOK_FIRST, hook), 1);
    EXPECT_EQ(keldon_httpd_run_hooks(server_, KELDON_SPHASE_PARSED, nullptr, nullptr), KELDON_HOOK_HANDLED);
    EXPECT_EQ(calls, 1);
    // With no hook handling the call the result is CONTINUE, so a caller can tell that from
    // HANDLED and from -1 for bad arguments.
    EXPECT_EQ(keldon_httpd_run_hooks(server_, KELDON_SPHASE_DONE, nullptr, nullptr), KELDON_HOOK_CONTINUE);
    EXPECT_EQ(keldon_httpd_add_hook(server_, 8, KELDON_HOOK_FIRST, hook), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_httpd_run_hooks(server_, 8, nullptr, nullptr), -1);
    EXPECT_EQ(keldon_httpd_run_hooks(nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Checks that a null server is reported through the return value together with EINVAL. The error
// code matters for calls such as "is running", where 0 is also an ordinary answer.
TEST_F(ServerTest, NullServerFailsWithEinval) {
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        // Purge differs from the rest with -1, because its 0 already means that no removed host is
        // kept.
        int64_t result;
    };
    const Case cases[] = {
        {"set software", [] { return keldon_httpd_set_software(nullptr, "x"); }, 0},
        {"set limits", [] { return keldon_httpd_set_limits(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0); }, 0},
        {"add host", [] { return keldon_httpd_add_host(nullptr, nullptr); }, 0},
        {"remove host", [] { return keldon_httpd_remove_host(nullptr, nullptr); }, 0},
        {"purge", [] { return keldon_httpd_purge_removed_hosts(nullptr); }, -1},
        {"start", [] { return keldon_httpd_start(nullptr); }, 0},
        {"is running", [] { return keldon_httpd_is_running(nullptr); }, 0},
        {"serve once", [] { return keldon_httpd_serve_once(nullptr); }, 0},
        {"set footer", [] { return keldon_httpd_set_page_footer(nullptr, "x"); }, 0},
        {"add host to listener", [] { return keldon_listener_add_host(nullptr, nullptr, nullptr); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so the EINVAL has to come from this call and not from the case before it.
        keldon_error_set(0);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
}

}  // namespace
