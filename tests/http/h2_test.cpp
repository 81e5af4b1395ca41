// HTTP/2 sessions in process: a server whose connections run the session loop over
// cleartext (prior knowledge), so that nghttp, curl and the scripted client can reach
// routes of the test's own with no TLS in between.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/body.h"
#include "http/cgi.h"
#include "http/conn.h"
#include "http/h2.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/thread.h"
#include "tests/http/conn_support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::free_port;
using keldon::test::run_output;

// ---- routes ---------------------------------------------------------------------------------

// What the routes share with the test thread.
struct Shared {
    // Guards released, which cv announces. The counters are atomic, so the test thread can read
    // them without the lock.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // Set just before the first write of /big, so a test can wait until the handler is really
    // under way.
    std::atomic<int> big_writing{0};
    std::atomic<int> big_result{-1};  // 1 all written, 0 a write failed
    std::atomic<int> blocked{0};      // handlers of /block waiting now
    // The highest value blocked has reached, kept up to date by the /block handlers themselves.
    std::atomic<int> blocked_most{0};
};
// The hook is a plain function that ignores its second argument, so it finds the fixture's data
// here. SetUp sets the pointer before a server can run and TearDown clears it after the stop.
Shared* g_shared = nullptr;

// The view points into the string and must not outlive it; header_or_none therefore copies before
// it releases.
std::string_view text(const keldon_string* s) {
    return {keldon_string_cstr(s), keldon_string_length(s)};
}

// Status, type and length come before the write because the head precedes the body on the wire.
// The routes that test a missing length or a failing write do without this helper.
int reply(keldon_request* r, const std::string& body, const char* type = "text/plain") {
    keldon_request_set_status(r, 200);
    keldon_response_set_content_type(r, type);
    keldon_response_set_content_length(r, body.size());
    keldon_response_write(r, body.data(), body.size());
    return KELDON_HOOK_HANDLED;
}

std::string header_or_none(keldon_request* r, const char* name) {
    keldon_string* v = keldon_request_header(r, name);
    if (v == nullptr) {
        // A visible mark, so that a missing field can be told from an empty one.
        return "<none>";
    }
    std::string out(text(v));
    keldon_object_release(v);
    return out;
}

// The body read as handlers read it, in small pieces.
std::string read_all(keldon_request* r, int* pieces, bool* failed) {
    std::string body;
    // At 1000 bytes a read, a body of 50000 takes at least 50 reads, the number the X-Pieces check
    // relies on.
    char piece[1000];
    for (;;) {
        // 0 is the end of the body and a negative result a failure; in both cases what was read so
        // far is returned, and failed tells them apart.
        int64_t n = keldon_request_read(r, piece, sizeof piece);
        if (n <= 0) {
            *failed = n < 0;
            return body;
        }
        // The count is added to, not set, so callers start it at 0.
        ++*pieces;
        body.append(piece, static_cast<size_t>(n));
    }
}

// The return value decides what follows: HANDLED once a route has dealt with the request, RESPOND
// for an error status left to the server, ABORT for a dropped request, CONTINUE for a path not
// known here. Being noexcept, it ends the process if an exception gets out.
int routes(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    // The decoded path carries no query, so "/request?x=%41" still selects /request.
    std::string path(text(r->decoded_path));
    if (path == "/hello") {
        return reply(r, "hello\n");
    }
    if (path == "/fields") {
        // Fields a handler may set that HTTP/2 forbids, and a body without a length.
        keldon_response_set_header(r, "Connection", "close");
        keldon_response_set_header(r, "Keep-Alive", "timeout=5");
        keldon_response_set_header(r, "Upgrade", "h2c");
        // This field goes through the other setter, so fields set either way are covered.
        keldon_response_set_always_header(r, "Transfer-Encoding", "chunked");
        // An ordinary field as the control: it has to arrive while the ones above do not.
        keldon_response_set_header(r, "X-Kept", "yes");
        keldon_request_set_status(r, 200);
        // Two writes without a length are where HTTP/1.1 would use chunks; here the client must
        // see plain "abcdef".
        keldon_response_write(r, "abc", 3);
        keldon_response_write(r, "def", 3);
        return KELDON_HOOK_HANDLED;
    }
    if (path == "/echo") {
        int pieces = 0;
        bool failed = false;
        std::string body = read_all(r, &pieces, &failed);
        if (failed) {
            keldon_request_set_status(r, 400);
            return KELDON_HOOK_RESPOND;
        }
        // Has to be set before reply() writes the body, as the head goes out ahead of it.
        keldon_response_set_header(r, "X-Pieces", std::to_string(pieces).c_str());
        return reply(r, body, "application/octet-stream");
    }
    if (path == "/whole") {
        // A body decoded whole first, as the HTTP parameters module asks for it.
        if (!keldon_request_read_body(r, 1 << 20)) {
            // A status the read has set itself is kept; otherwise the comma expression sets 400
            // and then yields RESPOND.
            return r->status != 0 ? KELDON_HOOK_RESPOND
                                  : (keldon_request_set_status(r, 400), KELDON_HOOK_RESPOND);
        }
        // Looked up only after the body was read whole, so for a request sent without a length it
        // shows what the decoding stored.
        std::string length = header_or_none(r, "Content-Length");
        int pieces = 0;
        bool failed = false;
        // The body, though already decoded, must still come through the ordinary read calls.
        std::string body = read_all(r, &pieces, &failed);
        keldon_response_set_header(r, "X-Length", length.c_str());
        return reply(r, body, "application/octet-stream");
    }
    if (path == "/form") {
        // A form under a small bound; a body without a length is bounded as it comes.
        keldon_string* form = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, "");
        int ok = form != nullptr ? keldon_request_read_form(r, form, 1000) : 0;
        // Fetched right after the read, before another library call can replace it.
        int err = keldon_error_get();
        std::string length = std::to_string(keldon_string_length(form));
        keldon_object_release(form);
        if (!ok) {
            // Only a form over the bound of 1000 is answered with 413; any other failure, a string
            // that could not be made included, gives 400.
            keldon_request_set_status(r, err == E2BIG ? 413 : 400);
            return KELDON_HOOK_RESPOND;
        }
        return reply(r, "form=" + length + "\n");
    }
    if (path == "/request") {
        // One line each for the request line, the host name and the cookies, so that a single
        // comparison checks all three.
        return reply(r, std::string(text(r->request_line)) + "\n" + std::string(text(r->host_name)) + "\n" +
                            header_or_none(r, "Cookie") + "\n");
    }
    if (path == "/cgi") {
        std::string out;
        keldon_strmap* env = keldon_request_cgi_environment(r);
        for (const char* name : {"HTTP2", "H2_STREAM_ID", "H2_STREAM_TAG", "SERVER_PROTOCOL"}) {
            keldon_string* v = env != nullptr ? keldon_strmap_get_raw(env, name) : nullptr;
            out += std::string(name) + "=" + (v != nullptr ? std::string(text(v)) : "<none>") + "\n";
        }
        return reply(r, out);
    }
    if (path == "/http11") {
        // Nothing is written, so the client should see a reset with code 13 and no response head.
        keldon_request_require_http11(r);
        return KELDON_HOOK_HANDLED;
    }
    if (path == "/drop") {
        return KELDON_HOOK_ABORT;
    }
    if (path == "/block") {
        // Served once /release has been: the two must run at once.
        int now = ++g_shared->blocked;
        // Raises the maximum without a lock. A failed exchange loads the current value into most,
        // and the loop ends once now is no longer above it: with now 5 and most 3, another handler
        // storing 6 makes most 6 and leaves nothing to do.
        for (int most = g_shared->blocked_most;
             now > most && !g_shared->blocked_most.compare_exchange_weak(most, now);) {
        }
        std::unique_lock<std::mutex> hold(g_shared->m);
        // The condition is tested before waiting, so a /release that came first is not missed. The
        // limit of 20 seconds lets a test fail instead of hanging.
        bool released =
            g_shared->cv.wait_for(hold, std::chrono::seconds(20), [] { return g_shared->released; });
        // The reply may have to wait for the client's window; with the lock held, the other
        // handlers and /release would wait with it.
        hold.unlock();
        --g_shared->blocked;
        return reply(r, released ? "released\n" : "never released\n");
    }
    if (path == "/thread") {
        // The kernel's thread id tells which worker served the stream.
        return reply(r, std::to_string(gettid()) + "\n");
    }
    if (path == "/release") {
        {
            // The flag changes under the lock so that no waiter can miss it between its test and
            // its sleep. It stays set, and later requests for /block return at once until a test
            // clears it.
            std::lock_guard<std::mutex> hold(g_shared->m);
            g_shared->released = true;
        }
        // Outside the block above, so the woken handlers do not run into a lock still held.
        g_shared->cv.notify_all();
        return reply(r, "ok\n");
    }
    if (path == "/big") {
        std::string piece(65536, 'b');
        keldon_request_set_status(r, 200);
        // 64 pieces of 65536 bytes are 4194304 bytes, far more than the protocol's default window
        // of 65535, so the handler has to wait for the client.
        keldon_response_set_content_length(r, 64 * piece.size());
        g_shared->big_writing = 1;
        int ok = 1;
        // Stops at the first failed write, so big_result becomes 1 only if all 64 pieces were
        // taken.
        for (int i = 0; i < 64 && ok; ++i) {
            ok = keldon_response_write(r, piece.data(), piece.size());
        }
        g_shared->big_result = ok;
        return KELDON_HOOK_HANDLED;
    }
    return KELDON_HOOK_CONTINUE;
}

// The connection entry of the engine's HTTP/2 branch, without the TLS condition.
void h2_entry(keldon_conn* c) noexcept {
    keldon_httpd* s = c->server;
    // An abort by a connection hook skips the session, but the close hooks below run in either
    // case.
    if (keldon_httpd_run_hooks(s, KELDON_SPHASE_CONNECTION, nullptr, c) != KELDON_HOOK_ABORT) {
        // The division turns milliseconds into whole seconds: start(1000) gives 1, and anything
        // below 1000 would give 0.
        keldon_h2_session_run(c, s, s->h2_callbacks, s->request_timeout / 1000, s->h2_max_streams,
                              s->h2_initial_window);
    }
    keldon_httpd_run_hooks(s, KELDON_SPHASE_CLOSE, nullptr, c);
}

// ---- the server -------------------------------------------------------------------------------

class H2Test : public keldon::test::PoolTest {
protected:
    // No server is started here, because the tests choose their limits when they call start().
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_TRUE(keldon_init());
        g_shared = &shared_;
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/keldon-h2-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/a.txt") << "file a\n";
        // The accept loop allocates on its own thread.
        spool_ = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        ASSERT_NE(spool_, nullptr);
    }
    void TearDown() override {
        // First of all, since the server and its loop use the pool, the directory and g_shared,
        // which go next. It does nothing if the test has stopped the server already.
        stop();
        keldon_object_release(spool_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        g_shared = nullptr;
        PoolTest::TearDown();
    }

    // Tests that pass no stream limit count on 40 streams per connection, and thus on 80 workers.
    void start(uint32_t timeout_ms = 5000, uint32_t window = 0, uint32_t max_streams = 0) {
        port_ = free_port();
        ASSERT_NE(port_, 0);
        server_ = keldon_httpd_new(spool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(server_->h2_callbacks, nullptr);
        // Replaced before the server starts, so every connection it accepts goes to the HTTP/2
        // session.
        server_->connection_entry = h2_entry;
        // A short poll lets the accept loop look at the running flag often, which keeps the join
        // in stop() short.
        server_->poll_timeout = 50;
        ASSERT_TRUE(keldon_httpd_set_limits(server_, 0, 0, 0, timeout_ms, 0, 0, 0, window, max_streams));
        keldon_host* h = keldon_host_new(spool_, KELDON_OBJ_OWN_MUTEX, nullptr, port_, nullptr, dir_.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(keldon_host_add_address_text(h, "127.0.0.1"));
        keldon_host_set_options(h, KELDON_HOST_ENABLED);
        // Placed first in the access phase, so the routes see a request before other hooks of that
        // phase; what they pass on, such as /a.txt, is left to the server.
        ASSERT_TRUE(keldon_host_add_hook(h, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, routes));
        ASSERT_TRUE(keldon_httpd_add_host(server_, h));
        // Gives up the test's own reference; the server goes on using the host.
        keldon_object_release(h);
        ASSERT_EQ(keldon_httpd_start(server_), 1);
        // Has to come before the thread starts: the loop tests the flag first and would otherwise
        // end at once.
        keldon_httpd_set_running(server_);
        loop_ = std::thread([this] {
            while (keldon_httpd_is_running(server_)) {
                keldon_httpd_serve_once(server_);
            }
        });
    }
    // Stop with a deadline of 0: connections still open are shut at once.
    void stop() {
        // Makes a second call harmless, as both a test and TearDown may stop the server.
        if (server_ == nullptr) {
            return;
        }
        keldon_httpd_stop_after(server_, 0);
        // The thread may not exist if an ASSERT in start() returned early. It has to end before
        // the release below, since the loop uses server_.
        if (loop_.joinable()) {
            loop_.join();
        }
        keldon_object_release(server_);
        server_ = nullptr;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // "-" stands in the place of the CA file, as these connections use no TLS.
    std::string client(const std::string& args) const {
        return run_output("/usr/bin/python3 " KELDON_H2_CLIENT " 127.0.0.1 " + std::to_string(port_) + " - " +
                          args);
    }
    // With prior knowledge curl speaks HTTP/2 from the first byte, without TLS negotiation or an
    // upgrade request.
    std::string curl(const std::string& args) const {
        return run_output("curl -s -S --max-time 20 --http2-prior-knowledge " + args);
    }
    // Connections the server still lists, after the accept loop had the time to drop
    // ended ones (bounded wait).
    uint32_t connections_after_settling() {
        // At most 200 waits of 50 ms, 10 seconds in all; the caller then sees whatever count is
        // left.
        for (int i = 0; i < 200 && keldon_array_count(server_->connections) > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return keldon_array_count(server_->connections);
    }
    // Writing a name again replaces the content, so a loop over cases can reuse one name.
    std::string file(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
        return dir_ + "/" + name;
    }

    // The fixture is built anew for each test, so the counters start fresh; a test that starts
    // several servers has to reset them itself.
    Shared shared_;
    std::string dir_;
    keldon_mempool* spool_ = nullptr;
    keldon_httpd* server_ = nullptr;
    uint16_t port_ = 0;
    std::thread loop_;
};

bool has(const std::string& out, const std::string& part) {
    return out.find(part) != std::string::npos;
}

// ---- SETTINGS and heads -----------------------------------------------------------------------

TEST_F(H2Test, SettingsCarryTheStreamLimitAndTheWindowUnlessItIsTheDefault) {
    struct Case {
        const char* name;
        uint32_t window;
        uint32_t streams;
        const char* entries;
    };
    // 65535 is the window HTTP/2 assumes anyway, so that case expects a single entry (niv=1) and
    // no window setting.
    const Case cases[] = {
        {"large window", 262143, 40,
         "(niv=2)\n          [SETTINGS_MAX_CONCURRENT_STREAMS(0x03):40]\n"
         "          [SETTINGS_INITIAL_WINDOW_SIZE(0x04):262143]"},
        {"protocol default window", 65535, 7,
         "(niv=1)\n          [SETTINGS_MAX_CONCURRENT_STREAMS(0x03):7]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(5000, c.window, c.streams);
        std::string out = run_output("nghttp -nv '" + url("/hello") + "'");
        size_t recv = out.find("recv SETTINGS frame");
        ASSERT_NE(recv, std::string::npos) << out;
        EXPECT_TRUE(has(out.substr(recv), c.entries)) << out;
        EXPECT_TRUE(has(out, ") :status: 200")) << out;
        // Each case needs a server with limits of its own, and start() does not end a running one.
        stop();
    }
}

TEST_F(H2Test, ResponsesLeaveConnectionFieldsOutAndAreNeverChunkFramed) {
    start();
    // nghttp refuses a response that carries a connection-specific field.
    std::string out = run_output("nghttp -v '" + url("/fields") + "'");
    EXPECT_TRUE(has(out, ":status: 200")) << out;
    EXPECT_TRUE(has(out, "x-kept: yes")) << out;
    for (const char* field : {"connection:", "keep-alive:", "upgrade:", "transfer-encoding:"}) {
        // The ") " in front matches the start of a field as nghttp prints it, so a name such as
        // "connection:" is not found in other text.
        EXPECT_FALSE(has(out, std::string(") ") + field)) << field;
    }
    EXPECT_FALSE(has(out, "PROTOCOL_ERROR")) << out;
    EXPECT_EQ(curl("'" + url("/fields") + "'"), "abcdef") << "the body as written, no chunk framing";
}

TEST_F(H2Test, RequestFieldsBuildTheRequest) {
    start();
    std::string out =
        curl("-H 'Cookie: a=1' -H 'Cookie: b=2' -H 'Host: localhost:8080' '" + url("/request?x=%41") + "'");
    // The request line keeps %41 undecoded, the host name loses its port, and the two Cookie
    // fields are joined into one with "; ".
    EXPECT_EQ(out, "GET /request?x=%41 HTTP/2.0\nlocalhost\na=1; b=2\n") << out;
}

TEST_F(H2Test, ScriptVariablesNameTheStream) {
    start();
    std::string out = curl("'" + url("/cgi") + "'");
    EXPECT_TRUE(has(out, "HTTP2=on\n")) << out;
    EXPECT_TRUE(has(out, "H2_STREAM_ID=1\n")) << out;
    // The connection's serial number, then the stream.
    EXPECT_TRUE(has(out, "H2_STREAM_TAG=")) << out;
    // The first request of a client uses stream 1, so the tag has to end in "-1", whatever serial
    // number the connection got.
    EXPECT_TRUE(has(out, "-1\n")) << out;
    EXPECT_TRUE(has(out, "SERVER_PROTOCOL=HTTP/2.0\n")) << out;
}

// ---- streams without a regular response -------------------------------------------------------

TEST_F(H2Test, StreamsWithoutARegularResponseAreResetAtOnce) {
    start();
    struct Case {
        const char* name;
        const char* path;
        const char* reset;
    };
    // 13 is HTTP/2's code asking for HTTP/1.1, 2 is its internal error.
    const Case cases[] = {
        {"the handler asks for HTTP/1.1", "/http11", "rst stream=1 code=13"},
        {"the handler drops the request", "/drop", "rst stream=1 code=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = client(std::string("get ") + c.path);
        EXPECT_TRUE(has(out, c.reset)) << out;
        EXPECT_FALSE(has(out, "response stream=1")) << "no response head: " << out;
    }
}

// ---- bodies -------------------------------------------------------------------------------------

TEST_F(H2Test, RequestBodiesReachTheHandlerWholeInPieces) {
    start();
    struct Case {
        const char* mode;
        int size;
    };
    // 40000 bytes take several DATA frames of the default maximum of 16384. Size 0 without a
    // length checks that the first read reports the end of the body.
    const Case cases[] = {{"length", 10},
                          {"length", 40000},
                          {"nolength", 40000},
                          {"length-trailers", 1},
                          {"nolength-trailers", 300000},
                          {"nolength", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.size));
        std::string out = client(std::string("upload ") + c.mode + " " + std::to_string(c.size) + " /echo");
        EXPECT_TRUE(has(out, "status=200 bytes=" + std::to_string(c.size) + " match=1")) << out;
    }
    // A body larger than a DATA frame comes in many reads.
    std::string body(50000, 'x');
    std::string out = curl("-i --data-binary '@" + file("body.bin", body) + "' '" + url("/echo") + "'");
    size_t at = out.find("x-pieces: ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
    // "x-pieces: " is 10 characters long, so the number starts at + 10. 50000 bytes in reads of at
    // most 1000 make 50 the smallest count possible.
    EXPECT_GE(std::atoi(out.c_str() + at + 10), 50) << out.substr(0, 300);
}

TEST_F(H2Test, ABodyWithoutLengthIsDecodedWholeOnRequest) {
    start();
    for (const char* mode : {"nolength", "nolength-trailers", "length"}) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(has(client(std::string("upload ") + mode + " 70000 /whole"), "bytes=70000 match=1"));
    }
    std::string body(5000, 'y');
    std::string out = curl("-i -H 'Transfer-Encoding: chunked' --data-binary '@" + file("w.bin", body) +
                           "' '" + url("/whole") + "'");
    // The request carried no length, so the 5000 can only come from the decoding in /whole.
    EXPECT_TRUE(has(out, "x-length: 5000\r\n")) << out.substr(0, 300);
}

TEST_F(H2Test, AFormWithoutLengthIsBoundedAsItComes) {
    start();
    struct Case {
        const char* name;
        size_t size;
        const char* chunked;
        const char* want;
    };
    // 1000 is exactly the bound in /form and has to pass. The last two cases exceed it, once with
    // the size announced and once with a body that shows its size only while it arrives.
    const Case cases[] = {
        {"length, within the bound", 1000, "", "form=1000\n"},
        {"no length, within the bound", 1000, "-H 'Transfer-Encoding: chunked' ", "form=1000\n"},
        {"length over the bound", 5000, "", "HTTP/2 413"},
        {"no length, over the bound", 50000, "-H 'Transfer-Encoding: chunked' ", "HTTP/2 413"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = curl("-i " + std::string(c.chunked) +
                               "-H 'Content-Type: application/x-www-form-urlencoded' " + "--data-binary '@" +
                               file("form.bin", std::string(c.size, 'f')) + "' '" + url("/form") + "'");
        EXPECT_TRUE(has(out, c.want)) << out.substr(0, 300);
    }
}

TEST_F(H2Test, ContinueIsAnInterimHeadersFrame) {
    start();
    std::string out = curl("-v -H 'Expect: 100-continue' --data-binary '@" +
                           file("c.bin", std::string(3000, 'c')) + "' '" + url("/echo") + "' -o /dev/null");
    // The lines with "<" are curl's trace of the heads it received: the interim one first, then
    // the final response.
    EXPECT_TRUE(has(out, "< HTTP/2 100")) << out;
    EXPECT_TRUE(has(out, "< HTTP/2 200")) << out;
}

// The handler of stream 1 never reads its 60000 bytes; stream 3 still gets through, and
// only its request lets stream 1 finish.
TEST_F(H2Test, AHandlerThatNeverReadsItsBodyDoesNotStallTheConnection) {
    start();
    std::string out = client("stuffed /block /release 60000");
    EXPECT_TRUE(has(out, "response stream=3 status=200")) << out;
    // 9 bytes are "released\n"; a handler that ran into its time limit would send the 15 bytes of
    // "never released\n".
    EXPECT_TRUE(has(out, "response stream=1 status=200 bytes=9")) << "\"released\": " << out;
}

// ---- concurrency and endings --------------------------------------------------------------------

TEST_F(H2Test, ConcurrentStreamsRunOnWorkersOfTheirOwn) {
    start();
    // /block ends only once /release, on the same connection, has run.
    std::string out = client("pair /block /release");
    // If the streams ran one after the other, /block would wait its 20 seconds and answer with 15
    // bytes instead of 9.
    EXPECT_TRUE(has(out, "response stream=1 status=200 bytes=9")) << out;
    EXPECT_TRUE(has(out, "response stream=3 status=200")) << out;
}

// Quick streams arriving together wait for the worker that serves the one before them
// instead of each waking a thread of its own.
TEST_F(H2Test, QuickStreamsOfABurstShareWorkers) {
    start();
    // As many as the connection may have open at once (40).
    std::string out = run_output("nghttp -m 40 '" + url("/thread") + "'");
    std::set<std::string> threads;
    size_t answers = 0;
    // Each answer is one line with a thread id. The set keeps the distinct ids, while the counter
    // shows that all 40 streams were answered.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        threads.insert(out.substr(at, end - at));
        ++answers;
    }
    EXPECT_EQ(answers, 40u) << out;
    // An allowance, not an exact number: 40 answers from at most 10 threads, so on average a
    // thread serves four or more.
    EXPECT_LE(threads.size(), 10u) << out;
}

TEST_F(H2Test, AnIdleConnectionGetsTheShutdownNoticeThenTheLastGoawayAndCloses) {
    start(1000);
    std::string out = client("idle 20");
    // 2147483647 is the highest stream number there is, so the notice rules out no stream. The
    // final goaway names 0, because this client never opened one.
    size_t notice = out.find("goaway last=2147483647 code=0");
    size_t last = out.find("goaway last=0 code=0");
    ASSERT_NE(notice, std::string::npos) << out;
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_LT(notice, last);
    EXPECT_TRUE(has(out.substr(last), "closed")) << out;
}

TEST_F(H2Test, AClientGoneWhileAWorkerHandsOverEndsTheWorkerAndTheConnection) {
    start();
    // The client's window is 0, so the handler's first write can never be taken.
    std::string out = client("stall /big 0.3");
    EXPECT_TRUE(has(out, "stalled")) << out;
    EXPECT_EQ(connections_after_settling(), 0u);
    // 0 means that a write returned a failure; -1 would mean that the handler had not come to its
    // end.
    EXPECT_EQ(shared_.big_result.load(), 0) << "the handler's write failed";
}

TEST_F(H2Test, AWindowLeftShutForTheTimeOutResetsTheStream) {
    // The handler of /big waits in its writes; that of /hello has left with its few bytes
    // copied, and the session gives them up alike.
    start(1000);
    for (const char* path : {"/big", "/hello"}) {
        SCOPED_TRACE(path);
        std::string out = client(std::string("stall ") + path + " 20");
        // The server's limit is 1 second and the client stays for 20, so the reset comes from the
        // server's side and not from the client leaving.
        EXPECT_TRUE(has(out, "rst stream=1 code=2")) << out;
    }
    // Still the result of the first round, as /hello does not touch it.
    EXPECT_EQ(shared_.big_result.load(), 0) << "the handler's write failed";
}

TEST_F(H2Test, TheStopDeadlineEndsWaitingWorkers) {
    start();
    // The client needs a thread of its own because it has to stay connected while this one stops
    // the server.
    std::thread c([this] { client("stall /big 30"); });
    // Waits up to 10 seconds for the handler to reach its writes; a stop before that would find no
    // waiting worker.
    for (int i = 0; i < 200 && !shared_.big_writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(shared_.big_writing.load(), 1);
    // The worker waits for a window that never opens; the deadline of 0 shuts the
    // connection, which asks the worker to stop.
    stop();
    // Read before the client is joined, so it was the stop that ended the worker.
    EXPECT_EQ(shared_.big_result.load(), 0);
    c.join();
}

// Streams reset whose handlers go on running: the workers still alive count against the
// connection's limit (twice the 40 streams), so the client cannot make the server start
// more; streams beyond it are refused. Reset before a worker took them, they start nothing.
TEST_F(H2Test, RapidResetCannotStartWorkersWithoutBound) {
    struct Case {
        const char* command;
        const char* sent;
        bool refused;  // the limit was reached
    };
    // In the first case most streams may be gone before a worker takes them, so no refusal is
    // required. In the second a pause lets the handlers start, and 120 streams exceed the 80
    // workers allowed.
    for (const Case& c : {Case{"rapid-reset 400 /block", "sent 400", false},
                          Case{"rapid-reset 120 /block 0.01", "sent 120", true}}) {
        SCOPED_TRACE(c.command);
        start();
        // The fixture lives through both cases, so the maximum and the flag are reset while no
        // handler runs.
        shared_.blocked_most = 0;
        shared_.released = false;
        std::string out = client(c.command);
        EXPECT_TRUE(has(out, c.sent)) << out.substr(0, 300);
        if (c.refused) {
            EXPECT_TRUE(has(out, "code=7")) << "refused streams: " << out.substr(0, 300);
            // More than 40 handlers at once shows that those of reset streams keep running after
            // their streams have stopped counting against the stream limit.
            EXPECT_GT(shared_.blocked_most.load(), 40);
        }
        EXPECT_GT(shared_.blocked_most.load(), 0);
        // Twice the 40 streams; each waiting handler holds one worker.
        EXPECT_LE(shared_.blocked_most.load(), 80);
        // Wakes the waiting handlers, which the loop below gives up to 10 seconds to leave before
        // the server is tried again and stopped.
        client("get /release");
        for (int i = 0; i < 200 && shared_.blocked > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(shared_.blocked.load(), 0);
        EXPECT_EQ(curl("'" + url("/hello") + "'"), "hello\n");
        stop();
    }
}

TEST_F(H2Test, ManyConcurrentRequestsOfOneClientAllSucceed) {
    start();
    // Two connections with 40 streams each keep up to 80 requests under way, each connection
    // staying at its stream limit.
    std::string out = run_output("h2load -n 2000 -c 2 -m 40 '" + url("/hello") + "'");
    EXPECT_TRUE(has(out, "2000 succeeded, 0 failed, 0 errored")) << out;
}

// ---- the interfaces on their own ------------------------------------------------------------

TEST_F(H2Test, NullArgumentsFail) {
    keldon_request* r = nullptr;
    EXPECT_EQ(keldon_h2_session_request_at(nullptr, 0, &r), 0);
    // The error is read after each call, before the next one can set its own.
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // The calls that count bytes fail with -1, because 0 is a valid count and the end of a body;
    // the yes-or-no calls fail with 0.
    EXPECT_EQ(keldon_h2_stream_write(nullptr, "x", 1), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    char buf[4];
    EXPECT_EQ(keldon_h2_stream_read(nullptr, buf, sizeof buf, 10), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_h2_send_headers(nullptr), 0);
    EXPECT_EQ(keldon_h2_session_run(nullptr, nullptr, nullptr, 1, 1, 1), 0);
    EXPECT_EQ(keldon_h2_stream_connection_serial(nullptr), 0u);
    EXPECT_EQ(keldon_h2_request_body_unsized(nullptr), 0);
    // These two return nothing, so the test is that they come back at all.
    keldon_h2_session_cancel_workers(nullptr);
    keldon_h2_stream_reset(nullptr);
}

}  // namespace
