// End to end: keldon-testserver on loopback, driven by curl (clear and TLS) and by raw
// sockets for the bytes no real client sends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/http/testserver_support.h"

namespace {

using keldon::test::Client;
using keldon::test::free_port;
using keldon::test::parse_replies;
using keldon::test::read_reply;
using keldon::test::Reply;
using keldon::test::scheme;
using keldon::test::write_file;
using namespace std::string_literals;

// ---- the server program -----------------------------------------------------------------

using keldon::test::ServerProcess;
using keldon::test::TempDir;
using keldon::test::TlsTestServer;

// A document root with a few files, a folder and an alias target.
class Site {
public:
    // Creates the files before a server is started on them. The alias target lies beside the root,
    // not under it, so its file can be reached only through the alias.
    Site() {
        ::mkdir(root().c_str(), 0755);
        ::mkdir((root() + "/sub").c_str(), 0755);
        ::mkdir(aliased().c_str(), 0755);
        write_file(root() + "/a.txt", "hello\n");
        write_file(root() + "/b.html", "<p>b</p>\n");
        write_file(aliased() + "/c.txt", "from the alias\n");
        // One MiB of letters from a formula. Offset 0 gives 'a', offset 1 gives 'h' and offset
        // 4096 gives 'a' + (28672 + 1) % 26 = 'v', so a dropped 4096-byte block would change the
        // bytes after it instead of going unnoticed.
        big_.resize(1 << 20);
        for (size_t i = 0; i < big_.size(); ++i) {
            big_[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        }
        write_file(root() + "/big.bin", big_);
    }

    std::string root() const { return dir_.path("root"); }
    std::string aliased() const { return dir_.path("elsewhere"); }
    // Returned by reference to avoid copying a megabyte; it is valid only as long as the Site.
    const std::string& big() const { return big_; }
    bool ok() const { return dir_.ok(); }

private:
    // The folder that holds both trees. It is declared before big_ and exists when the constructor
    // body asks it for paths.
    TempDir dir_{"keldon-e2e"};
    std::string big_;
};

// The site's root and alias, for a program on a port of its own (0: the caller names the
// ports).
std::vector<std::string> site_args(const Site& site, uint16_t port = 0) {
    // The alias is written as prefix=folder, so /files/c.txt is looked up as c.txt in the second
    // folder.
    std::vector<std::string> args{"--root", site.root(), "--alias", "/files=" + site.aliased()};
    if (port != 0) {
        args.insert(args.end(), {"--port", std::to_string(port)});
    }
    return args;
}

// The program as most tests see it: clear and TLS ports, three requests per connection,
// short time-outs, a 4096-byte line buffer and 2048 bytes of header lines.
class E2eTest : public ::testing::Test {
protected:
    // Given to the server as an option and used again to work out the expected headers, so that
    // both change together. A test that sends more than three requests on one connection would be
    // cut off.
    static constexpr uint32_t kMaxRequests = 3;
    // How long the server waits on a quiet connection. It must stay well below the 8000 ms that
    // exchange waits, or answers and closes caused by a time-out would be missed.
    static constexpr uint32_t kTimeoutMs = 1500;

    // One server and one site serve the whole suite, so tests must not stop the server or alter
    // the shared files. A test that needs other options starts a ServerProcess of its own.
    static void SetUpTestSuite() {
        site_ = new Site;
        server_ = new TlsTestServer;
        ASSERT_TRUE(site_->ok());
        auto args = site_args(*site_);
        args.insert(args.end(),
                    {"--max-requests", std::to_string(kMaxRequests), "--timeout", std::to_string(kTimeoutMs),
                     "--line-limit", "4096", "--header-limit", "2048"});
        ASSERT_TRUE(server_->start(args)) << "keldon-testserver did not start";
    }
    static void TearDownTestSuite() {
        // The server goes first, because it serves files from the folder that the site owns.
        delete server_;
        delete site_;
        server_ = nullptr;
        site_ = nullptr;
    }

    static std::string url(bool tls, const std::string& path) { return server_->url(tls, path); }
    static std::string curl(bool tls, const std::string& options) { return server_->curl(tls, options); }
    // One response through curl (-i), parsed.
    static Reply fetch(bool tls, const std::string& path, const std::string& options = "") {
        // The URL is put in quotes because paths here can hold characters such as ? that a shell
        // would expand, while the options stay unquoted so that they can be several arguments.
        std::string out = curl(tls, "-i " + options + " '" + url(tls, path) + "'");
        std::vector<Reply> all = parse_replies(out);
        // A 100 Continue comes before the final answer.
        while (all.size() > 1 && all.front().status == 100) {
            all.erase(all.begin());
        }
        // More than one final answer would mean that curl followed something or that the output
        // was parsed wrongly; the start of the output is shown to tell which.
        EXPECT_EQ(all.size(), 1u) << out.substr(0, 400);
        // An empty Reply lets the caller's checks fail one by one instead of reading from an empty
        // vector.
        return all.empty() ? Reply{} : all.front();
    }
    // Everything the server answers to the bytes on a fresh connection, until it closes.
    static std::string exchange(std::string_view bytes, bool close_write = false, bool* ended = nullptr) {
        Client c;
        EXPECT_TRUE(c.connect("127.0.0.1", port()));
        // The result is left unchecked, since the server may answer a bad request and close before
        // it has taken all the bytes; what counts is the answer.
        c.send(bytes);
        if (close_write) {
            // Ends only the sending side, so an answer can still be read.
            c.shutdown_write();
        }
        // Returns at the close or after eight seconds, which leaves room for the server's own
        // time-out of 1500 ms.
        std::string out = c.read_all(8000);
        if (ended != nullptr) {
            // Nothing more comes and the server closed.
            *ended = c.sees_end(100);
        }
        return out;
    }

    static uint16_t port() { return server_->port(); }

    static Site* site_;
    static TlsTestServer* server_;
};

Site* E2eTest::site_ = nullptr;
TlsTestServer* E2eTest::server_ = nullptr;

// ---- files over curl ----------------------------------------------------------------------

TEST_F(E2eTest, FilesAndErrorsOverClearAndTls) {
    struct Case {
        const char* name;
        const char* path;
        const char* options;
        int status;
        const char* type;  // null: not checked
        std::string body;  // checked for 200 only
    };
    // curl normally resolves ".." before it sends a request, so the rows on path cleaning pass
    // --path-as-is to let the server see the raw path. With it "/sub/../a.txt" must end at a.txt,
    // while "/../a.txt" climbs above the root and is refused with 400 rather than cut back to it.
    const Case cases[] = {
        {"text file", "/a.txt", "", 200, "text/plain", "hello\n"},
        {"html file", "/b.html", "", 200, "text/html", "<p>b</p>\n"},
        {"file under an alias", "/files/c.txt", "", 200, "text/plain", "from the alias\n"},
        {"alias matched without case", "/FILES/c.txt", "", 200, "text/plain", "from the alias\n"},
        {"large file", "/big.bin", "", 200, "application/octet-stream", site_->big()},
        {"missing file", "/missing.txt", "", 404, "text/html", ""},
        {"folder without handler", "/sub/", "", 403, "text/html", ""},
        {"cleaned path", "/sub/../a.txt", "--path-as-is", 200, "text/plain", "hello\n"},
        {"repeated slashes", "//a.txt", "--path-as-is", 200, "text/plain", "hello\n"},
        {"path above the root", "/../a.txt", "--path-as-is", 400, "text/html", ""},
        {"method the handler refuses", "/a.txt", "-X DELETE", 405, "text/html", ""},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = fetch(tls, c.path, c.options);
            EXPECT_EQ(r.status, c.status);
            if (c.type != nullptr) {
                // The "-" stands for a missing header, so its absence fails the comparison with a
                // readable message.
                EXPECT_EQ(r.find("content-type").value_or("-"), c.type);
            }
            if (c.status == 200) {
                EXPECT_EQ(r.body.size(), c.body.size());
                // Compared as a truth value so that a mismatch in the large file does not print a
                // megabyte; the size check above gives the useful hint.
                EXPECT_TRUE(r.body == c.body);
            } else {
                // Error pages carry their length and end the connection.
                EXPECT_EQ(r.find("content-length").value_or("-"), std::to_string(r.body.size()));
                EXPECT_EQ(r.find("connection").value_or("-"), "Close");
            }
        }
    }
}

TEST_F(E2eTest, HeadSendsLengthWithoutBody) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(scheme(tls));
        std::string out = curl(tls, "-I '" + url(tls, "/a.txt") + "'");
        // The second argument tells the parser that no body follows the heads. Without it the
        // announced length would call for bytes that a HEAD response never carries.
        std::vector<Reply> all = parse_replies(out, true);
        ASSERT_EQ(all.size(), 1u) << out;
        EXPECT_EQ(all[0].status, 200);
        // The length of "hello\n", the same as a GET would announce.
        EXPECT_EQ(all[0].find("content-length").value_or("-"), "6");
        EXPECT_FALSE(all[0].find("transfer-encoding").has_value());
        EXPECT_TRUE(all[0].body.empty());
    }
}

// ---- keep-alive ---------------------------------------------------------------------------

// curl's count of new connections per transfer: 1 opened, 0 reused.
TEST_F(E2eTest, CurlReusesTheConnectionUpToMaxRequests) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(scheme(tls));
        std::string cmd;
        for (int i = 0; i < 5; ++i) {
            cmd += "-o /dev/null '" + url(tls, "/a.txt") + "' ";
        }
        // With three requests allowed per connection, the first transfer opens one, the next two
        // reuse it, the fourth opens another and the fifth reuses that, hence "1 0 0 1 0 ".
        EXPECT_EQ(curl(tls, "-w '%{num_connects} ' " + cmd), "1 0 0 1 0 ");
    }
}

TEST_F(E2eTest, LastRequestOfAConnectionSaysClose) {
    struct Case {
        const char* name;
        uint32_t max_requests;
    };
    const Case cases[] = {{"max 1", 1}, {"max 3", 3}};
    Site site;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per row, because the limit under test is a start option. It lives inside the
        // loop and is gone before the next row starts its own.
        ServerProcess server;
        uint16_t port = free_port();
        auto args = site_args(site, port);
        args.insert(args.end(), {"--max-requests", std::to_string(c.max_requests)});
        ASSERT_TRUE(server.start(args));
        Client conn;
        ASSERT_TRUE(conn.connect("127.0.0.1", port));
        // Keeps bytes that were received beyond the reply just parsed. The same string must be
        // passed for all replies of one connection, or the start of the next reply would be lost.
        std::string carry;
        for (uint32_t i = 1; i <= c.max_requests; ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            ASSERT_TRUE(conn.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
            std::optional<Reply> r = read_reply(conn, carry);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "hello\n");
            // Requests before the last carry no Connection header, as staying open is the HTTP/1.1
            // default. With a limit of 1 the first request is already the last and must say Close.
            if (i < c.max_requests) {
                EXPECT_FALSE(r->find("connection").has_value());
            } else {
                EXPECT_EQ(r->find("connection").value_or("-"), "Close");
            }
        }
        EXPECT_TRUE(conn.sees_end(5000));
        // Anything left here would be bytes sent after the final response.
        EXPECT_TRUE(carry.empty());
    }
}

TEST_F(E2eTest, ConnectionHeaderAndVersionDecideKeepAlive) {
    struct Case {
        const char* name;
        const char* request;
        const char* connection;  // expected Connection header; null: none
        const char* keep_alive;  // expected Keep-Alive header; null: none
        bool stays_open;
    };
    // The time-out is reported in whole seconds, so 1500 / 1000 gives 1 and the header reads
    // "timeout=1, max=3".
    const std::string keep_alive =
        "timeout=" + std::to_string(kTimeoutMs / 1000) + ", max=" + std::to_string(kMaxRequests);
    // HTTP/1.1 stays open without saying so, and HTTP/1.0 closes unless the client asks. Only the
    // 1.0 client that asked gets the Keep-Alive header with the limits.
    const Case cases[] = {
        {"HTTP/1.1 default", "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", nullptr, nullptr, true},
        {"HTTP/1.1 close", "GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "Close", nullptr,
         false},
        {"HTTP/1.0 default", "GET /a.txt HTTP/1.0\r\n\r\n", "Close", nullptr, false},
        {"HTTP/1.0 keep-alive", "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Keep-Alive",
         keep_alive.c_str(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client conn;
        ASSERT_TRUE(conn.connect("127.0.0.1", port()));
        std::string carry;
        ASSERT_TRUE(conn.send(c.request));
        std::optional<Reply> r = read_reply(conn, carry);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->find("connection").value_or("none"), c.connection ? c.connection : "none");
        EXPECT_EQ(r->find("keep-alive").value_or("none"), c.keep_alive ? c.keep_alive : "none");
        // The follow-up request asks for a close itself, so the final check sees the end for this
        // reason and does not depend on the idle time-out.
        if (c.stays_open) {
            // The same connection takes the next request.
            ASSERT_TRUE(conn.send("GET /b.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
            std::optional<Reply> next = read_reply(conn, carry);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->body, "<p>b</p>\n");
        }
        EXPECT_TRUE(conn.sees_end(5000));
    }
}

TEST_F(E2eTest, PipelinedRequestsAreAnsweredInOrder) {
    struct Expected {
        int status;
        // Null where the body is an error page whose text is not compared.
        const char* body;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Expected> responses;
    };
    // Closes the row's pipeline explicitly, so the server ends the connection at once instead of
    // waiting for another request. A row in which this request must not be answered expects no
    // response for it.
    const char* last = "GET /b.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // The number of responses is the point of each row. In the dropped-body row the 21 bytes look
    // like a request for /x; had they been parsed, a third response would appear. The handler
    // abort produces no response of its own, yet the next request is still served, while an abort
    // in host phase 0 or an error response ends the connection, so the request behind it is never
    // answered.
    const std::vector<Case> cases = {
        {"three in one write",
         std::string("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n") +
             "GET /files/c.txt HTTP/1.1\r\nHost: t\r\n\r\n" + last,
         {{200, "hello\n"}, {200, "from the alias\n"}, {200, "<p>b</p>\n"}}},
        {"an unread body is dropped, not parsed",
         std::string(
             "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 21\r\n\r\nGET /x HTTP/1.1\r\n\r\n\r\n") +
             last,
         {{200, "hello\n"}, {200, "<p>b</p>\n"}}},
        {"a body read by its handler",
         std::string("POST /_test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nping") + last,
         {{200, "ping"}, {200, "<p>b</p>\n"}}},
        {"handler aborting in phase 4 keeps the connection",
         std::string("GET /a.txt?abort HTTP/1.1\r\nHost: t\r\n\r\n") + last,
         {{200, "<p>b</p>\n"}}},
        {"host phase 0 aborting ends the connection",
         std::string("GET /_test/abort HTTP/1.1\r\nHost: t\r\n\r\n") + last,
         {}},
        {"an undecoded chunked body ends the connection after its response",
         std::string("GET /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "20\r\nGET /b.html HTTP/1.1\r\nHost: t\r\n\r\n\r\n0\r\n\r\n") +
             last,
         {{200, "hello\n"}}},
        {"an error ends the pipeline",
         std::string("GET /missing HTTP/1.1\r\nHost: t\r\n\r\n") + last,
         {{404, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        std::string out = exchange(c.bytes, false, &ended);
        std::vector<Reply> all = parse_replies(out);
        // Stops the test on a different count, because the loop below indexes the expected list by
        // the position of the response.
        ASSERT_EQ(all.size(), c.responses.size()) << out.substr(0, 600);
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].status, c.responses[i].status);
            if (c.responses[i].body != nullptr) {
                EXPECT_EQ(all[i].body, c.responses[i].body);
            }
        }
        EXPECT_TRUE(ended);
    }
}

// ---- hostile and malformed heads --------------------------------------------------------

TEST_F(E2eTest, MalformedHeadsGetExactlyOneAnswer) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // 0: no response at all
        bool close_write = false;
    };
    // Shared parts of the heads. The closing part asks the server to end the connection, so rows
    // that are expected to succeed finish without waiting for the idle time-out.
    const std::string host = "Host: t\r\n";
    const std::string end = "Connection: close\r\n\r\n";
    // These 101 short headers take 80 + 810 + 10 = 900 bytes, well under the 2048 allowed for
    // header lines, so it is their number that must be refused.
    std::string many_headers;
    for (int i = 0; i < 101; ++i) {
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    }
    // The opposite case: only 25 headers, but 10 * 97 + 15 * 98 = 2440 bytes, which exceeds 2048
    // while the whole head still fits the 4096-byte line buffer.
    std::string heavy_headers;
    for (int i = 0; i < 25; ++i) {
        heavy_headers += "X-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
    }
    // The s suffix keeps the bytes after a NUL, where a plain literal would end. In "head over the
    // line buffer" the request line takes 3016 bytes and the header lines stay under 2048, but
    // together they pass 4096, which gives 414. The head that never ends leaves the connection
    // open, so 408 comes from the server's time-out, whereas a peer that closes early gets no
    // answer. A length of 30 digits does not fit 64 bits and gives 413, not 400.
    const std::vector<Case> cases = {
        {"request line without target", "GET\r\n\r\n", 400},
        {"request line with a fourth word", "GET /a.txt HTTP/1.1 x\r\n" + host + end, 400},
        {"version of another protocol", "GET /a.txt FTP/1.1\r\n" + host + end, 400},
        {"version without minor", "GET /a.txt HTTP/1\r\n" + host + end, 400},
        {"method with a separator", "GE(T /a.txt HTTP/1.1\r\n" + host + end, 400},
        {"asterisk target for GET", "GET * HTTP/1.1\r\n" + host + end, 400},
        {"version 3.0", "GET /a.txt HTTP/3.0\r\n" + host + end, 505},
        {"bare LF line ends", "GET /a.txt HTTP/1.1\nHost: t\nConnection: close\n\n", 200},
        {"header without colon", "GET /a.txt HTTP/1.1\r\n" + host + "NoColonHere\r\n" + end, 400},
        {"CR inside a header value", "GET /a.txt HTTP/1.1\r\n" + host + "X-A: a\rb\r\n" + end, 400},
        {"NUL in the request line", "GET /a\0.txt HTTP/1.1\r\n"s + host + end, 400},
        {"NUL in a header", "GET /a.txt HTTP/1.1\r\nX-A: a\0b\r\n"s + host + end, 400},
        {"encoded NUL in the path", "GET /a.txt%00.html HTTP/1.1\r\n" + host + end, 400},
        {"invalid percent escape", "GET /%zz HTTP/1.1\r\n" + host + end, 400},
        {"cut percent escape", "GET /a%4 HTTP/1.1\r\n" + host + end, 400},
        {"request line over the limit", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n" + host + end, 414},
        {"head over the line buffer",
         "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n" + host + "X-A: " + std::string(1200, 'b') +
             "\r\n" + end,
         414},
        {"header lines over their limit", "GET /a.txt HTTP/1.1\r\n" + host + heavy_headers + end, 400},
        {"too many headers", "GET /a.txt HTTP/1.1\r\n" + host + many_headers + end, 400},
        {"head that never ends", "GET /a.txt HTTP/1.1\r\n" + host, 408},
        {"Content-Length with Transfer-Encoding",
         "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n" + end,
         400},
        {"Transfer-Encoding with Content-Length",
         "POST /a.txt HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n" + end,
         400},
        {"Transfer-Encoding not ending in chunked",
         "POST /a.txt HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n" + end, 400},
        {"Transfer-Encoding gzip", "POST /a.txt HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n" + end,
         400},
        {"two different Content-Lengths",
         "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n" + end, 400},
        {"repeated Content-Length",
         "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n" + end, 400},
        {"Content-Length with a sign", "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: +5\r\n" + end,
         400},
        {"Content-Length in hexadecimal", "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: 0x5\r\n" + end,
         400},
        {"Content-Length with a letter", "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: 5a\r\n" + end,
         400},
        {"Content-Length of 30 digits",
         "POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: " + std::string(30, '9') + "\r\n" + end, 413},
        {"second Host", "GET /a.txt HTTP/1.1\r\n" + host + "Host: u\r\n" + end, 400},
        {"folded header line", "GET /a.txt HTTP/1.1\r\n" + host + "X-A: a\r\n  folded\r\n" + end, 400},
        {"folded with a tab", "GET /a.txt HTTP/1.1\r\n" + host + "X-A: a\r\n\tfolded\r\n" + end, 400},
        {"path above the root", "GET /../a.txt HTTP/1.1\r\n" + host + end, 400},
        {"path climbing out of a folder", "GET /sub/../../a.txt HTTP/1.1\r\n" + host + end, 400},
        {"encoded dot segments above the root", "GET /%2e%2e/a.txt HTTP/1.1\r\n" + host + end, 400},
        {"Host with port 0", "GET /a.txt HTTP/1.1\r\nHost: t:0\r\n" + end, 400},
        {"Host with a letter in its port", "GET /a.txt HTTP/1.1\r\nHost: t:8x\r\n" + end, 400},
        {"https target on a clear connection", "GET https://t/a.txt HTTP/1.1\r\n" + host + end, 400},
        {"Expect other than 100-continue",
         "GET /a.txt HTTP/1.1\r\n" + host + "Expect: the-unexpected\r\n" + end, 417},
        {"Expect ignored on HTTP/1.0", "GET /a.txt HTTP/1.0\r\nExpect: the-unexpected\r\n\r\n", 200},
        {"head cut off by the peer", "GET /a.txt HTTP/1.1\r\n" + host, 0, true},
        {"nothing sent", "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        std::string out = exchange(c.bytes, c.close_write, &ended);
        std::vector<Reply> all = parse_replies(out);
        if (c.status == 0) {
            EXPECT_TRUE(all.empty()) << out.substr(0, 300);
        } else {
            // Exactly one answer matters: a second one would mean that leftovers of a refused head
            // were read as another request.
            ASSERT_EQ(all.size(), 1u) << out.substr(0, 300);
            EXPECT_EQ(all[0].status, c.status);
            // Refused requests must announce the close, because after a bad head the start of the
            // next request cannot be found reliably.
            if (c.status >= 400) {
                EXPECT_EQ(all[0].find("connection").value_or("-"), "Close");
            }
        }
        EXPECT_TRUE(ended);
    }
}

TEST_F(E2eTest, RequestWithoutVersionGetsTheBareBody) {
    bool ended = false;
    // One line without a version is the whole request, so no empty line is sent. The reply has
    // neither status line nor headers, so it is compared as raw bytes, and only the close marks
    // its end.
    EXPECT_EQ(exchange("GET /a.txt\r\n", false, &ended), "hello\n");
    EXPECT_TRUE(ended);
}

// ---- OPTIONS, Expect and bodies ---------------------------------------------------------

TEST_F(E2eTest, OptionsAsteriskAnswers204WithAllow) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(scheme(tls));
        // The --request-target option replaces the path in the request line with the asterisk; the
        // "/" is there only to form a valid URL for the connection.
        Reply r = fetch(tls, "/", "-X OPTIONS --request-target '*'");
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.find("allow").value_or("-"), "OPTIONS, HEAD, GET");
        // A 204 response cannot have a body, so it must not announce a length either.
        EXPECT_FALSE(r.find("content-length").has_value());
        EXPECT_TRUE(r.body.empty());
    }
}

TEST_F(E2eTest, ContinueIsSentWhenTheBodyIsFirstRead) {
    Client conn;
    ASSERT_TRUE(conn.connect("127.0.0.1", port()));
    ASSERT_TRUE(conn.send(
        "POST /_test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The interim answer comes before the client has sent a byte of its body.
    EXPECT_EQ(conn.read_n(25, 5000), "HTTP/1.1 100 Continue\r\n\r\n");
    // Sent only after the interim response was seen. A server that waited for the body before
    // sending it would stall here until the read above gave up.
    ASSERT_TRUE(conn.send("hello"));
    std::string carry;
    std::optional<Reply> r = read_reply(conn, carry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(E2eTest, BodiesAreReadToTheirLengthOverClearAndTls) {
    std::string file = site_->root() + "/upload.bin";
    // At 300000 bytes the body is far larger than the 4096-byte line buffer, so most of it has to
    // be read from the connection after the head.
    std::string payload = site_->big().substr(0, 300000);
    write_file(file, payload);
    for (bool tls : {false, true}) {
        // The three settings leave the Expect header to curl, force it, and remove it: a header
        // name with nothing after the colon tells curl not to send that header.
        for (const char* expect : {"", "-H 'Expect: 100-continue'", "-H 'Expect:'"}) {
            SCOPED_TRACE(std::string(scheme(tls)) + " " + expect);
            // --data-binary sends the file unchanged as a POST body, which the echo handler
            // returns. The fetch helper drops a 100 Continue, so all settings end in one 200.
            Reply r = fetch(tls, "/_test/echo", std::string(expect) + " --data-binary '@" + file + "'");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body.size(), payload.size());
            EXPECT_TRUE(r.body == payload);
        }
    }
}

// ---- redirects ------------------------------------------------------------------------------

TEST_F(E2eTest, LocalRedirectsAreFollowedUnlessACookieIsSet) {
    struct Case {
        const char* name;
        const char* path;
        int status;
        const char* body;      // null: not checked
        const char* location;  // null: none expected
    };
    // The text after the ? names the redirect target. fetch does not ask curl to follow redirects,
    // so a 200 with the target's body means that the server followed it internally, and a 302 is
    // what the client really received. A response that sets a cookie or points to another site
    // must reach the client, as following it in the server would lose that information.
    const Case cases[] = {
        {"302 to a file", "/_test/redirect?/a.txt", 200, "hello\n", nullptr},
        {"302 to a missing file keeps the target's status", "/_test/redirect?/missing.txt", 404, nullptr,
         nullptr},
        {"302 with Set-Cookie reaches the client", "/_test/redirect-cookie?/a.txt", 302, nullptr, "/a.txt"},
        {"302 to another site", "/_test/redirect?http://example.invalid/", 302, nullptr,
         "http://example.invalid/"},
        {"internal redirect restarts the request", "/_test/internal?/b.html", 200, "<p>b</p>\n", nullptr},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = fetch(tls, c.path);
            EXPECT_EQ(r.status, c.status);
            if (c.body != nullptr) {
                EXPECT_EQ(r.body, c.body);
            }
            // Also requires that a redirect followed by the server leaves no Location header in
            // the final response.
            EXPECT_EQ(r.find("location").value_or("none"), c.location ? c.location : "none");
        }
    }
}

// ---- stopping ---------------------------------------------------------------------------------

TEST(E2eStopTest, StopEndsAcceptingAtOnceAndShutsConnectionsAtTheDeadline) {
    // This test has a site and a server of its own, since it ends the program and the shared one
    // must go on serving the other tests.
    Site site;
    ServerProcess server;
    uint16_t port = free_port();
    auto args = site_args(site, port);
    // Connections would stay open for a minute: only the deadline can end them sooner.
    args.insert(args.end(), {"--timeout", "60000", "--grace", "4000"});
    ASSERT_TRUE(server.start(args));

    Client open;
    ASSERT_TRUE(open.connect("127.0.0.1", port));
    std::string carry;
    ASSERT_TRUE(open.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    // A complete exchange before the signal ensures that the server has accepted this connection
    // and is keeping it open when the stop arrives.
    ASSERT_TRUE(read_reply(open, carry).has_value());

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    bool refused = false;
    // The signal is handled at some later moment, so the port is probed up to 100 times with 50 ms
    // between tries until a connection is refused.
    for (int i = 0; i < 100 && !refused; ++i) {
        Client probe;
        refused = !probe.connect("127.0.0.1", port);
        if (!refused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(refused) << "still accepting after the stop";

    // Within the grace period the open connection is still served.
    ASSERT_TRUE(open.send("GET /b.html HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::optional<Reply> r = read_reply(open, carry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "<p>b</p>\n");

    // Twenty seconds lie between the grace period of 4 and the time-out of 60, so an end within
    // this wait can come from the deadline but not from idling.
    EXPECT_TRUE(open.sees_end(20000)) << "the connection outlived the deadline";
    int status = -1;
    EXPECT_TRUE(server.wait_exit(20000, &status));
    // Requires a normal exit with code 0. A process killed by SIGTERM itself would fail the first
    // half, so this shows that the program handled the signal and shut down in order.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
