// The reverse proxy in the real keldonws, each test in a network namespace of its own with
// real peers behind it (nginx in clear and over TLS, a scripted faulty upstream, a
// WebSocket echo server) and real clients in front (curl over HTTP/1.0, 1.1 and HTTP/2,
// nghttp, a WebSocket client): the paths the rules map, the head nginx receives, fixed
// redirects and cookies, uploads in every framing, the statuses of upstream faults, bodies
// cut off, upgrades relayed, and the purge of kept connections.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateways/support/peers.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::curl;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;

// Fixed ports work because each test has a network namespace of its own. They have to agree with
// the port given to host() and the secure port in kTls.
const std::string kPlain = "http://127.0.0.1:8080";
const std::string kSecure = "https://127.0.0.1:8443";

// Builds one rule that maps local to remote on the peer at ip and port. The text in more goes in
// unescaped, so it has to be complete elements, such as a timeout.
std::string rule(const std::string& local, const std::string& ip, int port, const std::string& remote,
                 const std::string& more = "") {
    return "<rule><localpath>" + local + "</localpath><remotepath>" + remote + "</remotepath><remoteip>" +
           ip + "</remoteip><remoteport>" + std::to_string(port) + "</remoteport>" + more + "</rule>";
}

std::string host(int id, int port, const std::string& rules, const std::string& more = "") {
    return "<host><path>htdocs/</path><running>yes</running><id>" + std::to_string(id) + "</id><port>" +
           std::to_string(port) + "</port>" + more + "<revproxy><rules>" + rules +
           "</rules></revproxy></host>";
}

// keldon.conf with the hosts, and the test certificate of the secure port in the key store.
bool configure(const site& s, const std::string& hosts) {
    // The && stops at the first failure, so false means that either step failed. The names have to
    // tie together: kTls asks for the certificate cert, which asks for the key k, and their files
    // are host.pem and host.key.
    return keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           keldon::test::write_file(s.file("keldon.conf"),
                                    "<root><version>2.16.20.1</"
                                    "version><server><parameters><opsys><pidfile>log/keldonws.pid</pidfile>"
                                    "</opsys></parameters>" +
                                        hosts +
                                        "</server><console><port>9999</port></"
                                        "console><certificates><pkeys><pkey><name>k</name><file>"
                                        "host.key</file></pkey></pkeys><certs><cert><name>cert</"
                                        "name><file>host.pem</file><pkey>k</pkey>"
                                        "</cert></certs></certificates></root>");
}

const std::string kTls = "<secureport>8443</secureport><certificate>cert</certificate>";

// A line "name=value" of nginx's echo.
std::string echoed(const std::string& body, const std::string& name) {
    // The newline in front pins the match to the start of a line, so host does not find
    // x-forwarded-host. An absent line gives the marker, while a field echoed without a value
    // gives an empty string; the tests rely on that difference. For host the value starts 6
    // characters on: the newline, four letters and the equals sign.
    size_t at = body.find("\n" + name + "=");
    if (at == std::string::npos) {
        return "<missing>";
    }
    at += name.size() + 2;
    return body.substr(at, body.find('\n', at) - at);
}

std::string first_line(const std::string& body) {
    return body.substr(0, body.find('\n'));
}

// Response head fields of one curl run, lower-cased, and the body.
struct fetched {
    std::string status;
    std::string head;
    std::string body;
    int exit = 0;
};

// curl writes head and body to files so that its standard output holds the status code alone. args
// goes to the shell as it is, so it can carry options, quoted values and even an input
// redirection.
fetched fetch(const site& s, const std::string& args) {
    std::string head = s.file("head.out");
    std::string body = s.file("body.out");
    keldon::test::shell_result r = shell("curl -s --max-time 20 -D " + shell_quote(head) + " -o " +
                                         shell_quote(body) + " -w '%{http_code}' " + args);
    fetched f;
    f.status = r.output;
    f.exit = r.status;
    // tr lowers the values along with the names, so expected values have to be in lower case too,
    // such as httponly.
    f.head = shell("tr A-Z a-z < " + shell_quote(head)).output;
    f.body = keldon::test::read_file(body);
    // Both files go away so that a later run that writes no body, such as a 304, cannot be given
    // this one's.
    shell("rm -f " + shell_quote(head) + " " + shell_quote(body));
    return f;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs the peers and keldonws for one test. A test calls start() first and returns at once when it
// gives false, since it then has no working server to ask. TearDown() stops the program, if one
// was created, and checks its exit status.
class ProxyProgram : public ::testing::Test {
protected:
    // Inside the namespace: the peers, then keldonws with the hosts. False outside it, or
    // when something failed to start.
    bool start(const std::string& hosts, bool websocket = false) {
        if (!keldon::test::run_in_own_netns()) {
            return false;
        }
        // The peers come up before keldonws, and the wait for the plain port keeps a test's first
        // request from racing the start. ASSERT cannot be used in a function that returns a value,
        // so EXPECT records the failures and HasFailure() gathers them.
        EXPECT_TRUE(peers_.start(false, websocket)) << peers_.log();
        EXPECT_TRUE(configure(site_, hosts));
        program_ = std::make_unique<keldon::test::keldonws>(site_, KELDON_TEST_KELDONWS);
        EXPECT_TRUE(program_->started());
        EXPECT_TRUE(keldon::test::await_http(kPlain + "/")) << keldon::test::read_file(site_.file("out.log"));
        return !HasFailure();
    }
    void TearDown() override {
        if (program_ != nullptr) {
            EXPECT_EQ(program_->stop(), 0) << keldon::test::read_file(site_.file("out.log"));
        }
    }

    // Members are destroyed in reverse order: the program goes first, then the site it runs in,
    // then the peers.
    keldon::test::peers peers_;
    site site_;
    std::unique_ptr<keldon::test::keldonws> program_;
};

TEST_F(ProxyProgram, PathsHeadsLocationsAndCookies) {
    const std::string extra =
        "<extraheaders><header><name>X-Extra</name><value>one</value></header><header><name>X-Second</name>"
        "<value>two</value></header></extraheaders>";
    // A rule swaps the local prefix for the remote one: with /lx mapped to /x, /lx/file.txt is
    // asked for as /x/file.txt.
    const std::string rules =
        rule("/app", "127.0.0.1", 8081, "/", extra) + rule("/lx", "127.0.0.1", 8081, "/x") +
        rule("/tlsx", "127.0.0.1", 8444, "/x", "<secure>yes</secure>") +
        rule("/ph", "127.0.0.1", 8081, "/", "<preservehostheader>yes</preservehostheader>") +
        rule("/v6", "::1", 8082, "/") + rule("/p80", "127.0.0.1", 80, "/") +
        rule("/p443", "localhost", 443, "/", "<secure>yes</secure>");
    // Port 8080 has the rules, 8090 maps its root onto /echo, and 8091 has a secure value that is
    // neither yes nor no. The last is asked at the end of the test and has to refuse the
    // connection while the others serve.
    if (!start(host(1, 8080, rules, kTls) + host(3, 8090, rule("/", "127.0.0.1", 8081, "/echo")) +
               host(5, 8091, rule("/", "127.0.0.1", 8081, "/", "<secure>maybe</secure>")))) {
        return;
    }
    struct Path {
        const char* name;
        std::string url;
        std::string status;
        std::string first;  // the upstream's request line or the body's first line
    };
    // Prefix and rest are joined with one slash: / mapped to /echo turns /x into /echo/x, and /
    // alone into /echo/. An empty first means that the body is not compared.
    const Path paths[] = {
        {"the bare local path is redirected with its slash", kPlain + "/app", "301", ""},
        {"local root to the remote root", kPlain + "/app/", "200", "root index"},
        {"below it, query kept", kPlain + "/app/echo?y=1", "200", "GET /echo?y=1 HTTP/1.1"},
        {"a longer name is no match", kPlain + "/apple", "404", ""},
        {"local prefix to a remote prefix", kPlain + "/lx/file.txt", "200", "x file"},
        {"local root onto a remote path", "http://127.0.0.1:8090/x", "200", "GET /echo/x HTTP/1.1"},
        {"local root itself", "http://127.0.0.1:8090/", "200", "GET /echo/ HTTP/1.1"},
        {"over HTTP/2", "-k --http2 " + kSecure + "/app/echo", "200", "GET /echo HTTP/1.1"},
        {"TLS to the upstream", kPlain + "/tlsx/file.txt", "200", "x file"},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        fetched f = fetch(site_, p.url);
        EXPECT_EQ(f.status, p.status) << f.head << f.body;
        if (!p.first.empty()) {
            EXPECT_EQ(first_line(f.body), p.first);
        }
        if (p.status == "301") {
            // The carriage return pins the end of the value, so a longer path would not match.
            EXPECT_TRUE(has(f.head, "location: /app/\r")) << f.head;
        }
    }

    // HEAD and 304 keep the upstream's length though no body follows.
    fetched head = fetch(site_, "-I " + kPlain + "/lx/file.txt");
    EXPECT_EQ(head.status, "200");
    EXPECT_TRUE(has(head.head, "content-length: 7\r")) << head.head;
    size_t etag = head.head.find("etag: ");
    ASSERT_NE(etag, std::string::npos) << head.head;
    // Cuts out the value between the name, 6 characters with its colon and space, and the carriage
    // return. It comes from the lower-cased head and still matches because nginx writes its tags
    // in lower-case hex digits.
    std::string tag = head.head.substr(etag + 6, head.head.find('\r', etag) - etag - 6);
    fetched unchanged = fetch(site_, "-H 'If-None-Match: " + tag + "' " + kPlain + "/lx/file.txt");
    EXPECT_EQ(unchanged.status, "304") << unchanged.head;
    EXPECT_EQ(unchanged.body, "");
    // One curl run asks for both URLs, so an answer with the wrong length would spoil the second
    // one on the reused connection.
    EXPECT_EQ(curl(kPlain + "/lx/file.txt " + kPlain + "/lx/file.txt"), "x file\nx file\n") << "kept alive";

    // The head as nginx receives it: this hop's forwarding fields, no hop-by-hop field.
    const std::string client_fields =
        "-H 'X-Forwarded-For: 10.0.0.1' -H 'X-Forwarded-Proto: gopher' -H 'X-Forwarded-Host: evil.test' "
        "-H 'X-Real-IP: 10.9.9.9' -H 'Connection: keep-alive, X-Drop-Me' -H 'X-Drop-Me: 1' -H 'TE: trailers' "
        "-H 'Keep-Alive: 300' -H 'Proxy-Authorization: Basic eDp5' -H 'Accept-Encoding: gzip' -H 'Trailer: "
        "X' ";
    struct Head {
        const char* name;
        std::string args;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Checked in every case below, whether or not the client sent the field. An empty value means
    // that nginx echoed the name with nothing after it; close stands in place of the client's
    // keep-alive.
    const std::vector<std::pair<std::string, std::string>> dropped = {
        {"connection", "close"}, {"te", ""},
        {"keep-alive", ""},      {"proxy-authorization", ""},
        {"x-drop-me", ""},       {"accept-encoding", ""},
        {"trailer", ""},         {"expect", ""},
        {"upgrade", ""},         {"transfer-encoding", ""}};
    const Head heads[] = {
        {"HTTP/1.1 with the client's own forwarding fields",
         client_fields + kPlain + "/app/echo",
         {{"host", "127.0.0.1:8081"},
          {"x-forwarded-for", "10.0.0.1, 127.0.0.1"},
          {"x-real-ip", "127.0.0.1"},
          {"x-forwarded-host", "127.0.0.1:8080"},
          {"x-forwarded-server", "127.0.0.1"},
          {"x-forwarded-proto", "http"},
          {"x-forwarded-scheme", "http"},
          {"x-forwarded-port", "8080"},
          {"x-extra", "one"},
          {"x-second", "two"}}},
        {"HTTP/1.0 goes as HTTP/1.1", "--http1.0 " + kPlain + "/app/echo", {{"host", "127.0.0.1:8081"}}},
        {"over TLS",
         "-k " + kSecure + "/app/echo",
         {{"x-forwarded-proto", "https"},
          {"x-forwarded-port", "8443"},
          {"x-forwarded-host", "127.0.0.1:8443"}}},
        {"HTTP/2",
         "-k --http2 " + kSecure + "/app/echo",
         {{"x-forwarded-proto", "https"},
          {"x-forwarded-host", "127.0.0.1:8443"},
          {"host", "127.0.0.1:8081"}}},
        {"the client's Host preserved", kPlain + "/ph/echo", {{"host", "127.0.0.1:8080"}}},
        {"an IPv6 upstream in brackets", kPlain + "/v6/echo", {{"host", "[::1]:8082"}}},
        {"port 80 of HTTP is not written", kPlain + "/p80/echo", {{"host", "127.0.0.1"}}},
        {"port 443 of HTTPS is not written", kPlain + "/p443/echo", {{"host", "localhost"}}},
    };
    for (const Head& h : heads) {
        SCOPED_TRACE(h.name);
        fetched f = fetch(site_, h.args);
        ASSERT_EQ(f.status, "200") << f.body;
        EXPECT_EQ(first_line(f.body), "GET /echo HTTP/1.1");
        for (const auto& [name, value] : dropped) {
            EXPECT_EQ(echoed(f.body, name), value) << name;
        }
        for (const auto& [name, value] : h.fields) {
            EXPECT_EQ(echoed(f.body, name), value) << name;
        }
    }

    // Redirects and cookies of the upstream, seen with the client's paths.
    for (const std::string& base : {kPlain + "/lx", kPlain + "/tlsx"}) {
        SCOPED_TRACE(base);
        const std::string prefix = base.substr(kPlain.size());
        struct Location {
            std::string path;
            std::string location;
        };
        // Both rules map to /x on the upstream, so a redirect below it comes back below /lx or
        // /tlsx. A Location on another host keeps its /x/a, though the path alone would match.
        const Location locations[] = {
            {"/to-app", prefix + "/a?b=1"},
            {"/elsewhere", "http://elsewhere.test/x/a"},
            {"", prefix + "/"},  // nginx's slash redirect of the folder
        };
        for (const Location& l : locations) {
            fetched f = fetch(site_, base + l.path);
            EXPECT_TRUE(f.status == "301" || f.status == "302") << f.status;
            EXPECT_TRUE(has(f.head, "location: " + l.location + "\r")) << f.head;
        }
        fetched f = fetch(site_, base + "/outside");
        // The presence of a Location is checked first, because the check on the prefix would also
        // pass with none at all.
        EXPECT_TRUE(has(f.head, "location: ")) << f.head;
        EXPECT_FALSE(has(f.head, "location: " + prefix)) << "a path outside the remote prefix stays";
        f = fetch(site_, base + "/cookie");
        // The cookie's Path is mapped like a Location. The second cookie names a foreign domain,
        // and its path=/x comes through unmapped.
        EXPECT_TRUE(has(f.head, "set-cookie: s=1; path=" + prefix + "/sub; httponly\r")) << f.head;
        EXPECT_TRUE(has(f.head, "set-cookie: d=2; domain=other.test; path=/x\r")) << f.head;
    }

    // "secure" "maybe" disabled that host alone.
    EXPECT_EQ(keldon::test::status_of("http://127.0.0.1:8091/"), "<curl 7>");
}

TEST_F(ProxyProgram, UploadsAndUpstreamFaults) {
    // The one-second time-out keeps the late answers in the fault table short. Nothing listens on
    // port 1, and names under .invalid are reserved never to resolve, which gives the two
    // connection faults.
    const std::string rules = rule("/f", "127.0.0.1", 9090, "/", "<timeout>1</timeout>") +
                              rule("/closed", "127.0.0.1", 1, "/") +
                              rule("/unknown", "no-such-host.invalid", 80, "/");
    if (!start(host(1, 8080, rules, kTls))) {
        return;
    }
    std::string file = site_.file("upload.bin");
    // With random data, the digest the peer reports shows a changed or moved piece that the length
    // alone would miss.
    ASSERT_EQ(shell("head -c 300000 /dev/urandom > " + shell_quote(file)).status, 0);
    std::string sha = shell("sha256sum " + shell_quote(file) + " | cut -c1-64").output;
    sha = sha.substr(0, 64);
    struct Upload {
        const char* name;
        std::string args;
        std::string method;
        std::string framing;
    };
    const std::string data = "--data-binary @" + shell_quote(file) + " ";
    // --data-binary makes curl send a POST with a length. -T - sends a PUT from standard input,
    // whose size curl does not know, so over HTTP/2 no length goes out and the proxy has to send
    // the body in chunks over HTTP/1.1.
    const Upload uploads[] = {
        {"with a length", data, "POST", "length"},
        {"chunked stays chunked", "-H 'Transfer-Encoding: chunked' " + data, "POST", "chunked"},
        {"Expect: 100-continue answered here", "-H 'Expect: 100-continue' " + data, "POST", "length"},
        {"HTTP/2 without a length goes chunked", "-k --http2 -T - ", "PUT", "chunked"},
        {"HTTP/2 with a length", "-k --http2 " + data, "POST", "length"},
    };
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.name);
        bool h2 = has(u.args, "--http2");
        std::string url = (h2 ? kSecure : kPlain) + "/f/echo";
        std::string stdin_file = has(u.args, "-T -") ? " < " + shell_quote(file) : "";
        fetched f = fetch(site_, u.args + url + stdin_file);
        ASSERT_EQ(f.status, "200") << f.body;
        EXPECT_TRUE(has(f.body, "\"method\": \"" + u.method + "\"")) << f.body;
        EXPECT_TRUE(has(f.body, "\"framing\": \"" + u.framing + "\"")) << f.body;
        EXPECT_TRUE(has(f.body, "\"length\": 300000")) << f.body;
        EXPECT_TRUE(has(f.body, "\"sha256\": \"" + sha + "\"")) << f.body;
        EXPECT_FALSE(has(f.body, "\"Expect\"")) << f.body;
        // A request with both framing fields could be read in two ways, so the field of the other
        // framing has to be absent.
        EXPECT_FALSE(has(f.body, u.framing == "length" ? "Transfer-Encoding" : "Content-Length"))
            << "one framing";
    }

    struct Fault {
        const char* name;
        std::string path;
        std::string status;  // "<curl N>" for a body curl finds incomplete
        std::string body;
    };
    // A fault found before the head has gone to the client can become a status. Later the status
    // is already sent, so a body cut short can only end the transfer early, and curl reports 18, a
    // partial file. The bad chunk size entry gives no number: the comparison below covers just the
    // characters in the table, so any curl error passes.
    const Fault faults[] = {
        {"status line not HTTP", "/f/bad-status", "503", ""},
        {"field without colon", "/f/bad-header", "503", ""},
        {"length 12a", "/f/cl-12a", "504", ""},
        {"length of 23 nines", "/f/cl-nines", "413", ""},
        {"both framings", "/f/both", "503", ""},
        {"two lengths", "/f/two-lengths", "503", ""},
        {"late head", "/f/slow-head", "504", ""},
        {"closed mid-body", "/f/close-mid", "<curl 18>", ""},
        {"bad chunk size", "/f/bad-chunk", "<curl", ""},
        {"late body", "/f/slow-body", "<curl 18>", ""},
        {"chunked", "/f/chunked", "200", "hello"},
        {"HTTP/1.0 until the close", "/f/http10", "200", "0123456789"},
        {"HTTP/1.1 without framing", "/f/no-framing", "200", "until the close"},
        {"interim 100 read past", "/f/continue", "200", "final"},
        {"switch nobody asked for", "/f/switch", "502", ""},
        {"nothing listening", "/closed/", "502", ""},
        {"unknown name", "/unknown/", "503", ""},
    };
    for (const Fault& c : faults) {
        SCOPED_TRACE(c.name);
        auto begun = std::chrono::steady_clock::now();
        std::string status = keldon::test::status_of(kPlain + c.path);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        EXPECT_EQ(status.substr(0, c.status.size()), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(curl(kPlain + c.path), c.body);
        }
        // The lower bound shows that the connection was tried again with pauses; a single refusal
        // on the loopback would come back almost at once.
        if (c.path == "/closed/") {
            EXPECT_GE(ms.count(), 600) << "three attempts with their pauses";
        }
    }
    // The same cut over HTTP/2 resets the stream.
    EXPECT_NE(shell("curl -sk --http2 --max-time 20 -o /dev/null " + kSecure + "/f/close-mid").status, 0);

    // An answer of 10 bytes that claimed 3 leaves a kept-alive client in step.
    EXPECT_EQ(curl(kPlain + "/f/http10 " + kPlain + "/f/chunked"), "0123456789hello");
    fetched f = fetch(site_, kPlain + "/f/http10-302");
    EXPECT_EQ(f.status, "302");
    EXPECT_TRUE(has(f.head, "location: /f/x/a?b=1\r")) << f.head;
    f = fetch(site_, kPlain + "/f/gzip");
    EXPECT_EQ(f.status, "200");
    EXPECT_TRUE(has(f.head, "content-encoding: gzip")) << f.head;
    // The bytes 1f 8b open a gzip stream. curl was not asked to decode, so they show that the
    // proxy left the body coded.
    EXPECT_EQ(f.body.substr(0, 2), "\x1f\x8b") << "the coded body as it came";

    // An upgrade answer an HTTP/2 client cannot take: it must come back over HTTP/1.1.
    keldon::test::shell_result n = shell("nghttp -v " + kSecure + "/f/switch");
    EXPECT_TRUE(has(n.output, "RST_STREAM")) << n.output;
    EXPECT_TRUE(has(n.output, "HTTP_1_1_REQUIRED")) << n.output;
}

TEST_F(ProxyProgram, WebSocketsAreRelayedAndKeptConnectionsPurged) {
    const std::string rules = rule("/ws", "127.0.0.1", keldon::test::kWebSocket, "/") +
                              rule("/f", "127.0.0.1", 9090, "/", "<timeout>1</timeout>");
    if (!start(host(1, 8080, rules, kTls), true)) {
        return;
    }
    for (std::string url : {"ws://127.0.0.1:8080/ws/", "wss://127.0.0.1:8443/ws/"}) {
        SCOPED_TRACE(url);
        // The client is given 1048576 bytes, 1 MiB, to pass through the relay and back; timeout
        // turns a stalled relay into a failure after 60 seconds instead of a hang.
        keldon::test::shell_result r =
            shell("timeout 60 /usr/bin/python3 " + keldon::test::support_file("ws_client.py") + " " + url +
                  " 1048576");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r.output, "echoed 1048576")) << r.output;
    }
    // Bytes that came along with either side's head cross first, in both directions.
    keldon::test::Client raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", 8080));
    // A raw client is needed to put client-early in the same send as the head, before a 101 has
    // come back.
    ASSERT_TRUE(
        raw.send("GET /f/upgrade HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: test\r\n"
                 "Connection: Upgrade\r\n\r\nclient-early"));
    std::string relayed = raw.read_all();
    EXPECT_EQ(relayed.substr(0, relayed.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
    EXPECT_TRUE(has(relayed, "\r\nUpgrade: test\r\n")) << relayed;
    EXPECT_TRUE(has(relayed, "\r\nConnection: Upgrade\r\n")) << relayed;
    // Neither side's early bytes may be lost: upstream-early arrives first, then the upstream's
    // echo of client-early.
    EXPECT_EQ(relayed.substr(relayed.find("\r\n\r\n") + 4), "upstream-early|echo:client-early");

    // A connection the upstream keeps stays idle in the pool for the rule's I/O time-out
    // (1 s), then the purge row (every 5 s) closes it.
    EXPECT_EQ(curl(kPlain + "/f/keepalive"), "kept");
    // Asks the peer directly, past the proxy, for its number of open connections, which includes
    // the one asking. A kept connection thus shows as 2, and its end as 1.
    const std::string direct = "http://127.0.0.1:9090/open";
    EXPECT_EQ(curl(direct), "2") << "the kept one and this one";
    std::string open;
    // Up to 100 waits of 100 ms give at least 10 seconds, more than the 1 s of idling plus up to 5
    // s until the next purge. The loop ends early once the count is 1.
    for (int i = 0; i < 100 && open != "1"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open = curl(direct);
    }
    EXPECT_EQ(open, "1") << "the kept connection was purged";
}

}  // namespace
