// Forwarded client addresses: the section, and through real connections the client address
// and Host name that a trusted proxy's headers give a request, what an untrusted peer's
// headers do not, and requests of one keep-alive connection judged one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/request.h"
#include "http/server.h"
#include "modules/rpaf.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;

// The two header lists stand in the order the handler tries them. The argument goes in as it is,
// so callers pass complete ip elements, one after another.
std::string section(const std::string& proxies) {
    return "<rpaf><enabled>yes</enabled>"
           "<forwardedhostheaders><header>X-Forwarded-Host</header><header>X-Host</header></"
           "forwardedhostheaders>"
           "<forwardedforheaders><header>X-Forwarded-For</header><header>X-Real-IP</header></"
           "forwardedforheaders>"
           "<proxies><allowed>" +
           proxies + "</allowed></proxies></rpaf>";
}

// Tests that talk to the server call serve() first, then exchange() with port_; the others call
// configure() themselves and never open a connection. Since both hosts share one port and differ
// only in the text of which.txt, the body of an answer tells which host name the server settled
// on.
class RpafTest : public ModuleTest {
protected:
    // A nameless default host and a host named "named.example" on one port, each answering
    // /which.txt with its own name; the server configured with the section.
    void serve(const std::string& rpaf) {
        // The ASSERT macros return from the enclosing function, so serve() has to stay void. The
        // section and both hosts are in place before start().
        ASSERT_EQ(configure(rpaf, "rpaf", keldon_rpaf_configure, server_), 1);
        ASSERT_TRUE(keldon::test::write_file(root_.file("which.txt"), "default"));
        ASSERT_TRUE(keldon::test::write_file(named_.file("which.txt"), "named"));
        ASSERT_TRUE(keldon::test::write_file(named_.file("a.txt"), "a"));
        port_ = free_port();
        ASSERT_NE(add_host(port_), nullptr);
        ASSERT_NE(add_host(port_, nullptr, "named.example", named_.path()), nullptr);
        start();
    }
    // The value of one variable the /_env route reports, "<none>" when absent, "<twice>"
    // when it occurs more than once.
    static std::string var(const std::string& raw, const std::string& name) {
        // The search begins behind the blank line that ends the headers, so response headers are
        // never taken for variables.
        std::string found = "<none>";
        for (const auto& v : env_lines(raw.substr(raw.find("\r\n\r\n") + 4))) {
            if (v.first == name) {
                found = found == "<none>" ? v.second : "<twice>";
            }
        }
        return found;
    }
    static std::string body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

    // Document root of the named host; the default host serves from root_.
    keldon::test::temp_dir named_;
    // Stays 0 until serve() picks a port.
    uint16_t port_ = 0;
};

TEST_F(RpafTest, TheSectionFillsTheRecordAndInstallsTheHook) {
    // One entry of each form the list takes: a single address, a network with prefix length, and
    // the wildcard.
    ASSERT_EQ(configure(section("<ip>127.0.0.1</ip><ip>10.0.0.0/8</ip><ip>*</ip>"), "rpaf",
                        keldon_rpaf_configure, server_),
              1);
    keldon_rpaf_conf* c = keldon_rpaf_get(server_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->enabled, 1);
    EXPECT_EQ(keldon_array_count(c->host_headers), 2u);
    EXPECT_EQ(keldon_array_count(c->for_headers), 2u);
    EXPECT_EQ(keldon_array_count(c->proxies), 3u);
    // A rank of 0 or more means the handler is in the phase's hook list; the next test reads a
    // negative rank as absent.
    EXPECT_GE(keldon_hooks_rank_of(server_->hooks[KELDON_SPHASE_PARSED], keldon_rpaf_handler), 0);
    EXPECT_TRUE(new_errors().empty());
}

TEST_F(RpafTest, DisabledOrBrokenSectionsInstallNothing) {
    // The severity is compared only when a message is expected, so the 0 beside a null message is
    // filler.
    struct Case {
        const char* name;
        std::string section;
        int result;
        const char* message;  // null: no report
        int32_t severity;
    };
    // A result of 1 with no hook is a valid but disabled section, 0 is a refused one. The first
    // case holds an address that could not parse, so its 1 shows that reading stopped at the
    // enabled key. The bad range is refused without any report, unlike the bad Boolean.
    const Case cases[] = {
        {"disabled: the rest is not read",
         "<rpaf><enabled>no</enabled><proxies><allowed><ip>bad</ip></allowed></proxies></rpaf>", 1, nullptr,
         0},
        {"no enabled key means disabled",
         "<rpaf><proxies><allowed><ip>127.0.0.1</ip></allowed></proxies></rpaf>", 1, nullptr, 0},
        {"enabled that is no Boolean", "<rpaf><enabled>sure</enabled></rpaf>", 0, "Bad Boolean",
         KELDON_SEVERITY_CRITICAL},
        {"a range that does not parse", section("<ip>127.0.0.1</ip><ip>300.1.1.1</ip>"), 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new server, so a hook or record left by an earlier case cannot hide or
        // fake a result.
        stop();
        keldon_object_release(server_);
        new_server();
        // Counted after the new server is made, so only reports from configure() matter. The old
        // count is also the index of the first new report: with 2 before, the new one is at index
        // 2 and the count becomes 3.
        uint32_t before = keldon_errlist_count();
        EXPECT_EQ(configure(c.section, "rpaf", keldon_rpaf_configure, server_), c.result);
        EXPECT_LT(keldon_hooks_rank_of(server_->hooks[KELDON_SPHASE_PARSED], keldon_rpaf_handler), 0);
        if (c.message != nullptr) {
            // Has to stop the test on failure, because the lines below read the entry at that
            // index.
            ASSERT_EQ(keldon_errlist_count(), before + 1);
            EXPECT_STREQ(keldon_string_cstr(keldon_errlist_get(before)->message), c.message);
            EXPECT_EQ(keldon_errlist_get(before)->severity, c.severity);
        } else {
            EXPECT_EQ(keldon_errlist_count(), before);
        }
    }
}

TEST_F(RpafTest, ATrustedProxysForwardedForHeaderGivesTheClientAddress) {
    serve(section("<ip>127.0.0.0/8</ip>"));
    struct Case {
        const char* name;
        // Whole header lines, each with its own CRLF, since the text is put into the request as it
        // stands.
        std::string headers;
        const char* remote;
        const char* forwarded;  // X-Forwarded-For the script sees afterwards
        const char* real_ip;
    };
    const Case cases[] = {
        {"one address: taken, header gone", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7", "<none>",
         "<none>"},
        {"the last hop is taken, the rest stays", "X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n",
         "203.0.113.7", "198.51.100.1", "<none>"},
        {"parts are trimmed; IPv6 too", "X-Forwarded-For:   10.1.1.1 ,  198.51.100.1 ,  2001:db8::7  \r\n",
         "2001:db8::7", "10.1.1.1, 198.51.100.1", "<none>"},
        {"garbage changes nothing", "X-Forwarded-For: not-an-address\r\n", "127.0.0.1", "not-an-address",
         "<none>"},
        {"a range is no address", "X-Forwarded-For: 198.51.100.1, *\r\n", "127.0.0.1", "198.51.100.1, *",
         "<none>"},
        {"an empty last part changes nothing", "X-Forwarded-For: 198.51.100.1,\r\n", "127.0.0.1",
         "198.51.100.1,", "<none>"},
        {"the second header name is tried", "X-Real-IP: 192.0.2.9\r\n", "192.0.2.9", "<none>", "<none>"},
        {"only the first header present is used", "X-Forwarded-For: junk\r\nX-Real-IP: 192.0.2.9\r\n",
         "127.0.0.1", "junk", "192.0.2.9"},
        {"no header: the proxy's address", "", "127.0.0.1", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = exchange(port_, get("/_env", c.headers));
        EXPECT_EQ(var(raw, "REMOTE_ADDR"), c.remote) << raw;
        EXPECT_EQ(var(raw, "HTTP_X_FORWARDED_FOR"), c.forwarded);
        EXPECT_EQ(var(raw, "HTTP_X_REAL_IP"), c.real_ip);
    }
}

TEST_F(RpafTest, ATrustedProxysForwardedHostSelectsTheNamedHost) {
    serve(section("<ip>127.0.0.1</ip>"));
    struct Case {
        const char* name;
        std::string request;
        const char* served_by;
    };
    // The extra text is either empty or full lines ending in CRLF, as the final CRLF here closes
    // the request head.
    auto req = [](const std::string& host, const std::string& extra) {
        return "GET /which.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
    };
    // Host and forwarded value are chosen to lead to different bodies wherever a value must be
    // ignored. With Host named.example and elsewhere.example:0 forwarded, "named" proves the value
    // was dropped; had it been taken, the body would be "default". In the last case "default"
    // shows that X-Host is not consulted once X-Forwarded-Host is present, even though its value
    // is unusable.
    const Case cases[] = {
        {"the Host header alone", req("named.example", ""), "named"},
        {"the forwarded host wins over Host", req("localhost", "X-Forwarded-Host: named.example\r\n"),
         "named"},
        {"its port is cut", req("localhost", "X-Forwarded-Host: named.example:8080\r\n"), "named"},
        {"the second header name is tried", req("localhost", "X-Host: NAMED.example\r\n"), "named"},
        {"a forwarded host that names no host",
         req("named.example", "X-Forwarded-Host: elsewhere.example\r\n"), "default"},
        {"a value that is no host name is ignored",
         req("named.example", "X-Forwarded-Host: named.example/x\r\n"), "named"},
        {"a bad port is ignored", req("named.example", "X-Forwarded-Host: elsewhere.example:0\r\n"), "named"},
        {"an IPv6 literal is a host name", req("named.example", "X-Forwarded-Host: [::1]:8080\r\n"),
         "default"},
        {"the first header present decides",
         req("localhost", "X-Forwarded-Host: a b\r\nX-Host: named.example\r\n"), "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = exchange(port_, c.request);
        EXPECT_EQ(body(raw), c.served_by) << raw;
    }
    // The header is gone once taken, and what it said is the request's Host.
    std::string raw = exchange(port_,
                               "GET /_env HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-Host: named.example\r\n"
                               "Connection: close\r\n\r\n");
    EXPECT_EQ(var(raw, "HTTP_X_FORWARDED_HOST"), "<none>") << raw;
    EXPECT_EQ(var(raw, "HTTP_HOST"), "named.example");
}

TEST_F(RpafTest, AnUntrustedPeersHeadersChangeNothing) {
    serve(section("<ip>10.0.0.0/8</ip><ip>::2</ip>"));
    std::string raw =
        exchange(port_, get("/_env", "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Host: named.example\r\n"));
    EXPECT_EQ(var(raw, "REMOTE_ADDR"), "127.0.0.1") << raw;
    // Ignored headers are also not removed: the script still sees both as sent.
    EXPECT_EQ(var(raw, "HTTP_X_FORWARDED_FOR"), "203.0.113.7");
    EXPECT_EQ(var(raw, "HTTP_X_FORWARDED_HOST"), "named.example");
    EXPECT_EQ(
        body(exchange(port_,
                      "GET /which.txt HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-Host: named.example\r\n"
                      "Connection: close\r\n\r\n")),
        "default");
}

TEST_F(RpafTest, EachRequestOfAKeepAliveConnectionTakesItsOwnAddress) {
    serve(section("<ip>127.0.0.1</ip>"));
    keldon::test::Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", port_));
    // Ends without the blank line, so each use below can add its own header before closing the
    // head.
    std::string keep = "GET /_env HTTP/1.1\r\nHost: localhost\r\n";
    // All three requests go out in one write on one connection. Only the last asks for a close,
    // which lets read_all() come to an end.
    ASSERT_TRUE(client.send(keep + "X-Forwarded-For: 203.0.113.1\r\n\r\n" + keep +
                            "X-Forwarded-For: 203.0.113.2\r\n\r\n" + keep + "Connection: close\r\n\r\n"));
    std::string all = client.read_all();
    std::vector<std::string> remotes;
    // 12 is the length of "REMOTE_ADDR=", used both to step past a match and to find where its
    // value starts.
    for (size_t pos = 0; (pos = all.find("REMOTE_ADDR=", pos)) != std::string::npos; pos += 12) {
        remotes.push_back(all.substr(pos + 12, all.find('\n', pos) - pos - 12));
    }
    // The third request carries no forwarded address and must show the peer's own, not the one
    // left from the second.
    EXPECT_EQ(remotes, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "127.0.0.1"})) << all;
}

TEST_F(RpafTest, InternalRequestsKeepWhatTheirParentWasGiven) {
    // The wildcard keeps the proxy list from being the reason the header is ignored.
    ASSERT_EQ(configure(section("<ip>*</ip>"), "rpaf", keldon_rpaf_configure, server_), 1);
    keldon_host* host = add_host(free_port());
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/", nullptr, 0, host, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(keldon_request_set_header(r, "X-Forwarded-For", "198.51.100.1"), 1);
    // Called directly, as no server is started here. Continuing without a client address set and
    // with the header still present shows the handler passed the request over.
    EXPECT_EQ(keldon_rpaf_handler(r, nullptr), KELDON_HOOK_CONTINUE);
    EXPECT_EQ(r->client_set, 0);
    EXPECT_EQ(keldon_request_has_header(r, "X-Forwarded-For"), 1);
    keldon_object_release(r);
}

}  // namespace
