// The upstream exchange as the program's own client (the ACME transport's entry points)
// against real peers in a network namespace of the test's own: redirects and the rule on
// redirects that carry secrets, the statuses the exchange sets itself told from the
// peer's, the collected body's cap, kept connections, TLS upstreams checked by name and
// address, and CONNECT through an HTTP proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "gateways/upstream.h"
#include "gateways/upstream_pool.h"
#include "http/tls.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/gateways/support/peers.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::kFault;
using keldon::test::kNginxPlain;
using keldon::test::kNginxTls;

// The port is written out here and in the cases below, so it must stay equal to kFault, and the
// next one to kNginxPlain. Both URLs name the same host and differ only in port, which is enough
// to make a redirect between them one to another origin.
const std::string kFaultUrl = "http://127.0.0.1:9090";
const std::string kNginxUrl = "http://127.0.0.1:8081";

// What one call of follow() brought back. result and error start at -1, which no row of the first
// table expects, so a value the exchange never wrote shows up as a mismatch there.
struct answer {
    int result = -1;
    uint16_t status = 0;
    int32_t error = -1;
    std::string body;
    std::string location;
    long ms = 0;
};

// One request to make. The constructor lets table rows name only the leading values: {"GET", url,
// "", {}, 1} is a GET with no body, no extra fields and a single request allowed. io_ms, limit and
// proxy are not among its parameters, so tests that vary them start from a default call and assign
// the members.
struct call {
    call() = default;
    call(std::string m, std::string u, std::string b = "",
         std::vector<std::pair<std::string, std::string>> e = {}, uint32_t max = 16)
        : method(std::move(m)),
          url(std::move(u)),
          body(std::move(b)),
          extra(std::move(e)),
          max_requests(max) {}
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> extra;
    uint32_t max_requests = 16;
    uint32_t io_ms = 5000;
    // With 0 the bodies in these tests arrive whole; with 5 the peer's ten bytes "0123456789" are
    // cut to "01234".
    uint64_t limit = 0;
    const keldon_upstream_proxy* proxy = nullptr;
};

// Runs one exchange to its end, redirects included, and copies what came back into plain C++
// values. The two maps and the string belong to this function: they are made before the call,
// filled by it and released once everything needed has been copied out.
answer follow(const call& c) {
    keldon_strmap* extra = keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0);
    keldon_strmap* fields = keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0);
    keldon_string* body = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
    for (const auto& [n, v] : c.extra) {
        keldon_strmap_add(extra, n.c_str(), v.c_str());
    }
    answer a;
    auto start = std::chrono::steady_clock::now();
    // An empty body is passed as a null pointer with length 0, so a call cannot tell an empty body
    // from none.
    a.result = keldon_upstream_request_follow(
        c.method.c_str(), c.url.c_str(), extra, c.body.empty() ? nullptr : c.body.data(), c.body.size(), 2000,
        c.io_ms, &a.status, fields, body, c.max_requests, &a.error, c.proxy, c.limit);
    // The time covers the whole exchange, with its retries and each redirect followed, which is
    // what lets a test see the pauses between connection attempts.
    a.ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    // Copied by length rather than up to a NUL, so a body with zero bytes in it would compare in
    // full.
    a.body.assign(keldon_string_cstr(body), keldon_string_length(body));
    // The field is absent for answers that are not redirects, and location then stays empty. Its
    // text has to be copied before the map it was taken from is released below.
    if (keldon_string* l = keldon_strmap_get_raw(fields, "Location")) {
        a.location = keldon_string_cstr(l);
    }
    keldon_object_release(extra);
    keldon_object_release(fields);
    keldon_object_release(body);
    return a;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The peers and this process's client, inside the namespace.
class UpstreamClient : public ::testing::Test {
protected:
    // Must be the first thing a test does, and the test returns at once when it is false. Nothing
    // has been started if the namespace step declined; otherwise false means one of the
    // expectations here failed. Tests that use the tinyproxy ports pass true.
    bool enter(bool proxies = false) {
        // The namespace comes before the peers because they listen on fixed ports, 80 and 443
        // among them, which might be taken outside it.
        if (!keldon::test::run_in_own_netns()) {
            return false;
        }
        EXPECT_TRUE(keldon_init());
        keldon_tls_init();
        EXPECT_TRUE(keldon_thread_context_ensure());
        EXPECT_TRUE(peers_.start(proxies)) << peers_.log();
        // After the trust store is set: the client context reads it when it is made.
        EXPECT_EQ(keldon_upstream_pool_init(), 1);
        // The expectations above do not stop the function, so their failures are gathered here;
        // otherwise the cases would run against peers that are not up and bury the real cause.
        return !HasFailure();
    }
    // Also runs when enter() returned early without making a pool. The pool goes before peers_,
    // which is destroyed with the fixture after TearDown(), so kept connections are dropped while
    // their peers still exist.
    void TearDown() override { keldon_upstream_pool_free(); }

    keldon::test::peers peers_;
};

TEST_F(UpstreamClient, RedirectsAreFollowedAsTheirStatusSays) {
    if (!enter()) {
        return;
    }
    // Builds a URL whose answer is a redirect with the given status and Location. The location
    // goes into the query unescaped, so it must not hold a '&', which would end the parameter.
    auto redirect = [](int code, const std::string& location) {
        return kFaultUrl + "/redirect?code=" + std::to_string(code) + "&location=" + location;
    };
    struct Case {
        const char* name;
        call c;
        int result;
        uint16_t status;
        std::vector<std::string> body_has;
    };
    // Three outcomes are told apart. Result 1 with 200 means the redirects were followed to the
    // end, result 1 with a 3xx means the redirect was not followed and is itself the answer, and
    // result 0 with 310 means the request limit ran out. With max_requests 1, the one request to
    // /again gets a redirect and no second may follow, hence 310; with 0 nothing is sent and the
    // outcome is the same.
    const Case cases[] = {
        {"301 to a path of the same origin",
         {"GET", redirect(301, "/echo")},
         1,
         200,
         {"\"method\": \"GET\""}},
        {"302 turns a POST into a GET without its body",
         {"POST", redirect(302, "/echo"), "abc"},
         1,
         200,
         {"\"method\": \"GET\"", "\"framing\": \"none\"", "\"length\": 0"}},
        {"303 the same",
         {"PUT", redirect(303, "/echo"), "abc"},
         1,
         200,
         {"\"method\": \"GET\"", "\"length\": 0"}},
        {"302 keeps HEAD", {"HEAD", redirect(302, "/echo")}, 1, 200, {}},
        {"307 keeps method and body",
         {"POST", redirect(307, kFaultUrl + "/echo"), "abc"},
         1,
         200,
         {"\"method\": \"POST\"", "\"framing\": \"length\"", "\"length\": 3"}},
        {"308 keeps them too",
         {"PUT", redirect(308, "/echo"), "abcd"},
         1,
         200,
         {"\"method\": \"PUT\"", "\"length\": 4"}},
        {"no Location: the same URL again", {"GET", kFaultUrl + "/again?key=one"}, 1, 200, {"hit 2"}},
        {"without secrets to another origin",
         {"GET", redirect(307, kNginxUrl + "/echo")},
         1,
         200,
         {"GET /echo"}},
        {"a loop past the limit", {"GET", kNginxUrl + "/loop"}, 0, 310, {}},
        {"still a redirect at the last request allowed",
         {"GET", kFaultUrl + "/again?key=two", "", {}, 1},
         0,
         310,
         {}},
        {"no request allowed", {"GET", kFaultUrl + "/echo", "", {}, 0}, 0, 310, {}},
        // Redirects that would carry secrets elsewhere are the answer themselves.
        {"https to http", {"GET", "https://127.0.0.1:8444/to-plain"}, 1, 302, {}},
        {"a body to another host name",
         {"POST", redirect(307, "http://localhost:9090/echo"), "secret"},
         1,
         307,
         {}},
        {"a body to another port of the same host",
         {"POST", redirect(308, "http://127.0.0.1:8081/echo"), "x"},
         1,
         308,
         {}},
        {"credentials to another origin",
         {"GET", redirect(302, kNginxUrl + "/echo"), "", {{"Authorization", "Bearer t"}}},
         1,
         302,
         {}},
        {"credentials on the same origin",
         {"GET", redirect(302, "/echo"), "", {{"Cookie", "a=1"}}},
         1,
         200,
         {"Cookie"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer a = follow(c.c);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.error, 0) << "every status here is a peer's, or the limit's";
        for (const std::string& part : c.body_has) {
            EXPECT_TRUE(has(a.body, part)) << a.body;
        }
        // Stops short of 310 because that status is set by the limit, not received from a peer, so
        // no Location is demanded with it.
        if (c.status >= 300 && c.status < 310) {
            EXPECT_FALSE(a.location.empty()) << "the refused redirect with its Location";
        }
    }
}

TEST_F(UpstreamClient, StatusesOfTheExchangeAreToldFromThePeers) {
    if (!enter()) {
        return;
    }
    // In this table result 0 goes with failures before any connection was made, the unknown name
    // and the closed port. Once a peer was reached the result is 1, even if its answer was
    // unusable, and only error separates such a status from one the peer sent.
    struct Case {
        const char* name;
        std::string url;
        int result;
        uint16_t status;
        int32_t error;  // -1: any failure of the exchange's own (not 0)
        std::string body;
        uint32_t io_ms = 5000;
        uint64_t limit = 0;
    };
    const std::string f = kFaultUrl;
    // The body column holds what was collected before a failure: a late body leaves "01234" and a
    // bad chunk size leaves the "hello" before it. The cap is special in that the peer's 200
    // stands: with limit 5 the body ends at "01234" and EMSGSIZE in error is the only sign of the
    // cut.
    const Case cases[] = {
        {"the peer's own 404", f + "/nothing-here", 1, 404, 0, ""},
        {"HTTP/1.0 body to the close, its length ignored", f + "/http10", 1, 200, 0, "0123456789"},
        {"HTTP/1.1 without framing, to the close", f + "/no-framing", 1, 200, 0, "until the close"},
        {"chunked", f + "/chunked", 1, 200, 0, "hello"},
        {"interim 100 read past", f + "/continue", 1, 200, 0, "final"},
        {"unknown name", "http://no-such-host.invalid/", 0, 503, -1, ""},
        {"closed port", "http://127.0.0.1:1/", 0, 502, ECONNREFUSED, ""},
        {"status line not HTTP", f + "/bad-status", 1, 503, KELDON_ERR_SESSION, ""},
        {"field without colon", f + "/bad-header", 1, 503, KELDON_ERR_SESSION, ""},
        {"length not decimal", f + "/cl-12a", 1, 504, EPROTO, ""},
        {"length beyond 64 bits", f + "/cl-nines", 1, 413, EPROTO, ""},
        {"both framings", f + "/both", 1, 503, EPROTO, ""},
        {"two lengths", f + "/two-lengths", 1, 503, EPROTO, ""},
        {"late head", f + "/slow-head", 1, 504, KELDON_ERR_TIMEOUT, "", 1000},
        {"late body", f + "/slow-body", 1, 504, KELDON_ERR_TIMEOUT, "01234", 1000},
        {"closed mid-body", f + "/close-mid", 1, 500, EPIPE, "0123456789"},
        {"bad chunk size", f + "/bad-chunk", 1, 500, KELDON_ERR_SESSION, "hello"},
        {"body past its cap", f + "/http10", 1, 200, EMSGSIZE, "01234", 5000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call k;
        k.url = c.url;
        k.io_ms = c.io_ms;
        k.limit = c.limit;
        answer a = follow(k);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.status, c.status);
        if (c.error == -1) {
            EXPECT_NE(a.error, 0);
        } else {
            EXPECT_EQ(a.error, c.error);
        }
        EXPECT_EQ(a.body, c.body);
        // The row is found by its name, so renaming it in the table would silently drop this
        // check. Only a lower bound is tested, since a busy machine can take longer but must not
        // take less.
        if (std::string(c.name) == "closed port") {
            EXPECT_GE(a.ms, 600) << "three attempts with their pauses";
        }
    }
}

TEST_F(UpstreamClient, ConnectionsAreKeptOnlyWhenWhollyRead) {
    if (!enter()) {
        return;
    }
    // Asks the fault peer for its connection count. The question is itself a request through the
    // same pool, so it may add one to the number it reports; the bounds below allow for that.
    auto connections = [] {
        call c;
        c.url = kFaultUrl + "/connections";
        return std::stoi(follow(c).body);
    };
    auto get = [](const std::string& path) {
        call c;
        c.url = kFaultUrl + path;
        return follow(c);
    };
    struct Case {
        const char* name;
        std::string path;
        int new_connections;  // for the second of two requests
    };
    const Case cases[] = {
        {"kept alive by the upstream: reused", "/keepalive", 0},
        {"bytes after the answer: not kept", "/after", 1},
        {"closed by the upstream meanwhile: a new one", "/stale", 1},
        {"Connection: close (the default)", "/echo", 1},
    };
    // For each path, one request may leave a connection behind, and the count around a second
    // request shows whether it was used. If the peer reports 4 before and the second request
    // reuses a connection, the count after is 4, or 5 if the counting request opened one. For a
    // case expecting a new connection the same start gives 5 or 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer first = get(c.path);
        EXPECT_EQ(first.status, 200);
        // The wait gives the upstream time to close the idle connection, so that the second
        // request meets one that is already dead and still has to succeed without an error.
        if (c.path == "/stale") {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        int before = connections();
        answer second = get(c.path);
        EXPECT_EQ(second.result, 1);
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.error, 0);
        // The count answer itself came on a connection of its own or a kept one.
        int after = connections();
        EXPECT_GE(after - before, c.new_connections);
        EXPECT_LE(after - before, c.new_connections + 1);
        // All cases talk to the same host and port, so a connection left in the pool by one would
        // be picked up by the next and spoil its count.
        keldon_upstream_pool_purge();
    }
}

TEST_F(UpstreamClient, TlsUpstreamsAreCheckedByNameAndAddress) {
    if (!enter(true)) {
        return;
    }
    // The three proxies share the loopback address and differ in port. The rows keep pointers to
    // them, so they must live as long as the table. eager points at the fault peer, which here
    // plays the proxy itself.
    keldon_upstream_proxy open{};
    keldon_ipaddr_set_v4(&open.address, 127, 0, 0, 1);
    open.port = keldon::test::kProxyOpen;
    keldon_upstream_proxy auth = open;
    auth.port = keldon::test::kProxyAuth;
    keldon_upstream_proxy eager = open;
    eager.port = kFault;
    struct Case {
        const char* name;
        std::string url;
        const keldon_upstream_proxy* proxy;
        uint16_t status;
        int32_t error;
    };
    // A refused certificate and a proxy that will not open the tunnel both end as 502 with EPROTO,
    // set by the exchange. The 400 for plain HTTP on the TLS port has error 0 because nginx itself
    // sent it. The rows through tinyproxy must aim at 8444, the only port its configuration lets
    // CONNECT reach.
    const Case cases[] = {
        {"certificate for the name", "https://localhost:8444/x/file.txt", nullptr, 200, 0},
        {"certificate for the address", "https://127.0.0.1:8444/x/file.txt", nullptr, 200, 0},
        {"certificate for another name", "https://127.0.0.1:8445/x/file.txt", nullptr, 502, EPROTO},
        {"plain HTTP on the TLS port", "http://127.0.0.1:8444/x/file.txt", nullptr, 400, 0},
        // The server's first TLS bytes right behind the proxy's 200 reach the handshake.
        {"through the proxy's tunnel", "https://127.0.0.1:8444/x/file.txt", &open, 200, 0},
        {"proxy asking for credentials", "https://127.0.0.1:8444/x/file.txt", &auth, 502, EPROTO},
        // Bytes sent with the proxy's 200 belong to the tunnel, not to its reply.
        {"answer right behind the proxy's reply", "http://127.0.0.1:8081/any", &eager, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call k;
        k.url = c.url;
        k.proxy = c.proxy;
        answer a = follow(k);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.error, c.error);
        if (c.status == 200) {
            // "tunnelled" comes from the fault peer and not from nginx on 8081, so this text shows
            // that the bytes behind the proxy's reply were read as the answer.
            EXPECT_EQ(a.body, c.proxy == &eager ? "tunnelled" : "x file\n");
        }
    }
}

}  // namespace
