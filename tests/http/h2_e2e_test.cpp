// HTTP/2 end to end: keldon-testserver with --http2 on loopback over TLS, driven by curl,
// nghttp, h2load and the scripted client (tests/http/h2_client.py) for the frames no
// well-behaved client sends.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/http/testserver_support.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::free_port;
using keldon::test::run_output;

bool has(const std::string& out, const std::string& part) {
    return out.find(part) != std::string::npos;
}

// Tests share one server process, one certificate authority and one directory through the static
// members, so starting the server costs its time once. Whatever one test leaves behind in the
// server, idle threads for example, is still there when the next one runs.
class H2E2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new keldon::test::TempDir("keldon-h2e2e");
        // A failed ASSERT returns from this function at once and leaves the later pointers null,
        // which TearDownTestSuite can still delete.
        ASSERT_TRUE(dir_->ok());
        ::mkdir(root().c_str(), 0755);
        // The temporary stream closes the file at the end of the statement, so it is complete
        // before the server starts. Its 6 bytes are the content-length that the HEAD case expects.
        std::ofstream(root() + "/a.txt") << "hello\n";
        // 3 << 20 is 3145728 bytes, the content-length that the nghttp test looks for.
        std::string big(3 << 20, '\0');
        // The i / 4096 term shifts the pattern from one 4096-byte block to the next, so swapped
        // neighbouring blocks change the checksum. Byte 0 is 'a', byte 4096 is 'v' (28673 % 26 =
        // 21).
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        }
        std::ofstream(root() + "/big.bin", std::ios::binary) << big;
        ca_ = new keldon::test::TestCa;
        // The server's certificate names "ca" as its issuer, so the root has to be made first; &&
        // stops at the first step that fails.
        ASSERT_TRUE(ca_->create() && ca_->make_root("ca", "Keldon Test Root") &&
                    ca_->make_cert("localhost", "localhost", "ca", false));
        port_ = free_port();
        // Both ports go to the same server, so the second is drawn again until it differs from the
        // first. The tests themselves connect to tls_port_ only.
        do {
            tls_port_ = free_port();
        } while (tls_port_ == port_);
        server_ = new keldon::test::ServerProcess;
        // The root directory, key and certificate are passed as paths and therefore have to exist
        // by now.
        ASSERT_TRUE(server_->start({"--root", root(), "--port", std::to_string(port_), "--tls-port",
                                    std::to_string(tls_port_), "--key", ca_->path("localhost.key"), "--cert",
                                    ca_->path("localhost.pem"), "--timeout", "3000", "--max-connections",
                                    "64", "--http2"}))
            << "keldon-testserver did not start";
    }
    static void TearDownTestSuite() {
        // The server goes first, as it was started on the files that the other two objects own.
        delete server_;
        delete ca_;
        delete dir_;
        server_ = nullptr;
        ca_ = nullptr;
        dir_ = nullptr;
    }

    static std::string root() { return dir_->path("root"); }
    // The host is the name in the certificate; an address here would not match it.
    static std::string url(const std::string& path) {
        return "https://localhost:" + std::to_string(tls_port_) + path;
    }
    // args goes into the shell command as it is, so callers quote their URLs and may append a pipe
    // such as "| md5sum". --resolve pins localhost to the IPv4 loopback address, whatever the
    // machine's resolver says.
    static std::string curl(const std::string& args) {
        return run_output("curl -s -S --max-time 30 --cacert '" + ca_->path("ca.pem") +
                          "' --resolve localhost:" + std::to_string(tls_port_) + ":127.0.0.1 " + args);
    }
    // nghttp and h2load trust the test root through the library's default store.
    static std::string trusted(const std::string& cmd) {
        // Set in front of the command, the variable holds for that one process and not for the
        // test program.
        return run_output("SSL_CERT_FILE='" + ca_->path("ca.pem") + "' " + cmd);
    }
    // KELDON_H2_CLIENT has to be a string literal, since it is joined to its neighbours at compile
    // time. The script takes address, port and CA file first, then the command with its arguments.
    static std::string client(const std::string& args) {
        return run_output("/usr/bin/python3 " KELDON_H2_CLIENT " 127.0.0.1 " + std::to_string(tls_port_) +
                          " '" + ca_->path("ca.pem") + "' " + args);
    }
    // As 13 is odd, 256 bytes in a row within a block of 999 take every byte value, zero and
    // newline included, so an upload treated as text would not come back the same.
    static std::string file(const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 13 + i / 999) % 256);
        }
        std::string path = dir_->path(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Threads of the server process now.
    static int threads() {
        std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // "Threads:" is 8 characters long; atoi skips the blank space after it, so "Threads:
            // 12" gives 12.
            if (line.rfind("Threads:", 0) == 0) {
                return std::atoi(line.c_str() + 8);
            }
        }
        // No such line was found, for instance because the process has ended. A caller that checks
        // only an upper limit would accept -1, hence the separate check for a positive count in
        // the rapid reset test.
        return -1;
    }
    // The server still answers a fresh connection.
    static bool answers() { return curl("--http2 '" + url("/a.txt") + "'") == "hello\n"; }

    static keldon::test::TempDir* dir_;
    static keldon::test::TestCa* ca_;
    static keldon::test::ServerProcess* server_;
    static uint16_t port_;
    static uint16_t tls_port_;
};

keldon::test::TempDir* H2E2eTest::dir_ = nullptr;
keldon::test::TestCa* H2E2eTest::ca_ = nullptr;
keldon::test::ServerProcess* H2E2eTest::server_ = nullptr;
uint16_t H2E2eTest::port_ = 0;
uint16_t H2E2eTest::tls_port_ = 0;

// At most: the accept loop, the bounded thread cache of 64 idle threads, and per
// connection its thread and twice the stream limit of 40 workers; a little slack for the
// library's own.
int thread_bound(int connections) {
    // One connection gives 1 + 64 + 81 + 8 = 154, four give 1 + 64 + 324 + 8 = 397.
    return 1 + 64 + connections * (1 + 2 * 40) + 8;
}

// ---- files ----------------------------------------------------------------------------------

TEST_F(H2E2eTest, CurlFetchesFilesOverHttp2) {
    struct Case {
        const char* name;
        const char* args;
        const char* expect;
    };
    const Case cases[] = {
        {"small file", "-w ' %{http_version} %{http_code}' '/a.txt'", "hello\n 2 200"},
        {"missing file", "-o /dev/null -w '%{http_version} %{http_code}' '/none.txt'", "2 404"},
        {"head", "-I '/a.txt'", "content-length: 6\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args;
        // Finds the last quoted path; q + 2 skips the space and the quote, so the scheme, host and
        // port go in right before the slash. Each args above must contain such a path.
        size_t q = args.rfind(" '/");
        args.replace(q + 2, 0, url(""));
        std::string out = curl("--http2 " + args);
        EXPECT_TRUE(has(out, c.expect)) << out;
    }
    std::string big = curl("--http2 '" + url("/big.bin") + "' | md5sum");
    // Both sums are taken from standard input, so md5sum prints the same "-" for the name and the
    // whole lines can be compared.
    EXPECT_EQ(big, run_output("md5sum < '" + root() + "/big.bin'"));
    // The same port still speaks HTTP/1.1 to a client that offers only that.
    EXPECT_EQ(curl("--http1.1 -w ' %{http_version}' '" + url("/a.txt") + "'"), "hello\n 1.1");
}

TEST_F(H2E2eTest, NghttpSeesTheSettingsAndAResponseWithoutConnectionFields) {
    std::string out = trusted("nghttp -nv '" + url("/big.bin") + "'");
    size_t recv = out.find("recv SETTINGS frame");
    ASSERT_NE(recv, std::string::npos) << out;
    // The search starts at the server's frame, so that entries nghttp printed before it for its
    // own SETTINGS do not count.
    EXPECT_TRUE(has(out.substr(recv),
                    "(niv=2)\n          [SETTINGS_MAX_CONCURRENT_STREAMS(0x03):40]\n"
                    "          [SETTINGS_INITIAL_WINDOW_SIZE(0x04):262143]"))
        << out.substr(recv, 300);
    EXPECT_TRUE(has(out, ") :status: 200")) << out;
    EXPECT_TRUE(has(out, ") content-length: 3145728")) << out;
    // The leading ") " ties the match to the start of a field as nghttp prints it, so the same
    // word within a value is not taken for a field.
    for (const char* field : {") connection:", ") keep-alive:", ") transfer-encoding:", ") upgrade:"}) {
        EXPECT_FALSE(has(out, field)) << field;
    }
    // The message shows the last 400 characters; the size test keeps the unsigned subtraction from
    // wrapping on shorter output.
    EXPECT_TRUE(has(out, "; END_STREAM")) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

TEST_F(H2E2eTest, H2loadCompletesEveryRequest) {
    // 10 connections with 40 streams each make 400 requests at a time. 40 is also the limit the
    // server announces, so a client that keeps to it should see no refused stream.
    std::string out = trusted("h2load -n 20000 -c 10 -m 40 '" + url("/a.txt") + "'");
    EXPECT_TRUE(has(out, "20000 succeeded, 0 failed, 0 errored, 0 timeout")) << out;
    EXPECT_TRUE(has(out, "status codes: 20000 2xx")) << out;
    EXPECT_TRUE(answers());
}

// ---- uploads --------------------------------------------------------------------------------

TEST_F(H2E2eTest, UploadsArriveIntact) {
    std::string body = file("up.bin", 500000);
    std::string sum = run_output("md5sum < '" + body + "'");
    struct CurlCase {
        const char* name;
        std::string args;
    };
    // The pipe case puts a redirection in the middle of the command, which the shell allows, and
    // needs -X POST because -T alone would send a PUT.
    const CurlCase curl_cases[] = {
        {"with Content-Length", "--data-binary '@" + body + "'"},
        {"without Content-Length", "-H 'Transfer-Encoding: chunked' --data-binary '@" + body + "'"},
        {"from a pipe", "-T - -X POST < '" + body + "'"},
        {"after 100-continue", "-H 'Expect: 100-continue' --data-binary '@" + body + "'"},
    };
    for (const CurlCase& c : curl_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curl("--http2 " + c.args + " '" + url("/_test/echo") + "' | md5sum"), sum);
    }
    for (const char* mode : {"length", "nolength", "length-trailers", "nolength-trailers"}) {
        // 16385 is one byte more than the default maximum frame of 16384 and so needs a second
        // DATA frame. 400000 exceeds the stream window of 262143, so the upload completes only if
        // the server reopens the window on the way.
        for (int size : {1, 16385, 400000}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(size));
            std::string out = client(std::string("upload ") + mode + " " + std::to_string(size));
            EXPECT_TRUE(has(out, "status=200 bytes=" + std::to_string(size) + " match=1")) << out;
        }
    }
}

// ---- hostile frames -------------------------------------------------------------------------

// Each case gets the protocol's answer; the connection goes on when only a stream was in
// error, and the server answers the next connection in any case.
TEST_F(H2E2eTest, HostileFramesGetTheProtocolAnswer) {
    struct Case {
        const char* name;
        const char* args;
        // Texts to be found in the client's output in this order.
        std::vector<std::string> expect;
    };
    // A goaway ends the whole connection, and its "last" is the highest stream the server took up,
    // 0 if there was none. An rst ends one stream, which is why several of those cases go on to
    // expect a response on stream 3. The codes are HTTP/2's own, such as 1 for a protocol error, 3
    // for flow control and 6 for a frame size.
    const Case cases[] = {
        {"SETTINGS of a bad length", "settings-length", {"goaway last=0 code=6"}},
        {"SETTINGS_ENABLE_PUSH 2", "settings-push", {"goaway last=0 code=1"}},
        {"SETTINGS_INITIAL_WINDOW_SIZE 2^31", "settings-window", {"goaway last=0 code=3"}},
        {"SETTINGS_MAX_FRAME_SIZE 100", "settings-frame-size", {"goaway last=0 code=1"}},
        {"SETTINGS on a stream", "settings-stream", {"goaway last=0 code=1"}},
        {"connection window overflow", "window-connection", {"goaway last=0 code=3"}},
        {"stream window overflow", "window-stream", {"rst stream=1 code=3", "response stream=3 status=200"}},
        {"stream window increment 0", "window-stream-zero", {"goaway last=1 code=1"}},
        {"HEADERS on a closed stream",
         "headers-closed",
         {"response stream=1 status=200", "goaway last=1 code=5"}},
        {"HEADERS on a stream of the server's", "headers-even", {"goaway last=0 code=1"}},
        {"DATA after the response ended: the rest of the request is reset without error",
         "data-after-response",
         {"response stream=1 status=200", "rst stream=1 code=0", "response stream=3 status=200"}},
        // Repeated on fresh connections, so that neither the order of the frames nor the
        // race of the answer with the rest of the request changes the outcome.
        {"a new stream below one opened already",
         "repeat 50 'goaway last=5 code=1' headers-lower",
         {"runs=50 matched=50"}},
        {"trailers without END_STREAM, sent at once",
         "repeat 100 'rst stream=1 code=1' trailers-open",
         {"runs=100 matched=100"}},
        {"trailers without END_STREAM after the response ended",
         "repeat 50 'rst stream=1 code=1' trailers-open wait",
         {"runs=50 matched=50"}},
        {"more header fields than a head may carry",
         "refused-header",
         {"rst stream=1 code=2", "response stream=3 status=200"}},
        {"a connection-specific request field",
         "connection-header",
         {"rst stream=1 code=1", "response stream=3 status=200"}},
        {"CONTINUATION flood", "continuation-flood", {"goaway last=1 code=11"}},
        {"a request dropped without a response", "get /_test/abort", {"rst stream=1 code=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = client(c.args);
        size_t at = 0;
        for (const std::string& e : c.expect) {
            size_t found = out.find(e, at);
            EXPECT_NE(found, std::string::npos) << "missing, in order: " << e << "\n" << out;
            // The next text is searched from where this one began, which enforces the order. After
            // a miss the position stays, so the remaining texts are still checked and reported.
            at = found == std::string::npos ? at : found;
        }
        EXPECT_TRUE(answers());
        EXPECT_LE(threads(), thread_bound(1));
    }
}

// Streams opened and reset in a loop on several connections at once: the server's
// threads stay bounded, and it serves on.
TEST_F(H2E2eTest, RapidResetKeepsThreadsBounded) {
    constexpr int kClients = 4;
    // Counts the clients still at work; the sampling loop below ends when it reaches 0.
    std::atomic<int> running{kClients};
    std::vector<std::string> outs(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes its own
        // element of outs, which is read only after the join, so no lock is needed.
        clients.emplace_back([&, i] {
            outs[i] = client("rapid-reset 3000 /big.bin");
            --running;
        });
    }
    int most = 0;
    while (running > 0) {
        // Starting from 0, the maximum ignores the -1 of a failed reading.
        most = std::max(most, threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : clients) {
        t.join();
    }
    // Without one good sample the upper limit below would hold for no reason.
    EXPECT_GT(most, 0);
    EXPECT_LE(most, thread_bound(kClients));
    for (const std::string& out : outs) {
        // nghttp2's reset rate limit ends such a connection; before that, streams over the
        // limit are refused.
        EXPECT_TRUE(has(out, "sent 3000")) << out.substr(0, 300);
        // 3000 streams use the odd numbers 1 to 5999, so 6001 is the first request after them:
        // either the connection was ended or it still answers.
        EXPECT_TRUE(has(out, "goaway") || has(out, "response stream=6001 status=200"))
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
    EXPECT_TRUE(answers());
}

}  // namespace
