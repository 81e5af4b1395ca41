// Hostile clients against the real keldonws, over raw sockets: request smuggling pairs and
// malformed heads, oversize heads and bodies, slow heads and bodies, thousands of idle
// connections, HTTP/2 abuse (rapid reset, window abuse, floods), and slowhttptest's slow
// heads and slow reads against the default configuration's 20 connection slots (the
// only case run on that configuration). After every case the
// server must still answer a plain request and its thread count must come back to its
// idle level (but for the few threads it keeps for reuse a while); at the end of a test
// the threads are back at that level and the error list holds nothing. The program runs
// as a supervisor drives it ("--slave --interactive": START, GETERROR, HALT on its
// standard input) with a request time-out of 2 s, so that stalled clients go soon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

extern char** environ;

namespace {

using keldon::test::Client;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::write_file;

constexpr int kGuardSteps = 300;  // 100 ms each: a guard against a hang, not a measure

const std::string kUrl = "http://127.0.0.1:8080/";
// The host of the built-in default configuration, on port 80 of the namespace.
const std::string kDefaultUrl = "http://127.0.0.1/";

std::string h2_client() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../http/h2_client.py";
}

// Finished threads the runtime keeps for reuse (for half a minute at most).
constexpr int kCachedThreads = 64;

template <typename F>
bool eventually(F ready, int steps = kGuardSteps) {
    for (int i = 0; i < steps; ++i) {
        if (ready()) {
            return true;
        }
        usleep(100000);
    }
    return false;
}

// keldonws under the pipe protocol: commands on its standard input, replies on its
// standard output, its standard error in out.log.
class supervised {
public:
    supervised(const site& s, const std::string& program) : log_(s.file("out.log")) {
        std::vector<std::string> args = {program, "--slave", "--interactive", "--root-path", s.root(), "-r"};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~supervised() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(output_);
    }
    supervised(const supervised&) = delete;
    supervised& operator=(const supervised&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_); }

    // Sends the command and reads its reply of n lines ("<no reply>" once it stops).
    std::vector<std::string> ask(const std::string& command, int n) {
        std::vector<std::string> lines;
        std::string l = command + "\n";
        if (::write(input_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            return {"<no reply>"};
        }
        while (static_cast<int>(lines.size()) < n) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                lines.push_back(buffer_.substr(0, lf));
                buffer_.erase(0, lf + 1);
                continue;
            }
            pollfd p{output_, POLLIN, 0};
            char piece[1024];
            ssize_t got = ::poll(&p, 1, 30000) == 1 ? ::read(output_, piece, sizeof piece) : -1;
            if (got <= 0) {
                lines.push_back("<no reply>");
                break;
            }
            buffer_.append(piece, static_cast<size_t>(got));
        }
        return lines;
    }

    // Every record of the program's error list, as "severity message".
    std::vector<std::string> errors() {
        std::vector<std::string> found;
        for (int i = 0; i < 64; ++i) {
            std::vector<std::string> r = ask("GETERROR " + std::to_string(i), 4);
            int sub = 0, context = 0, severity = -1;
            if (r.size() < 4 || std::sscanf(r[0].c_str(), "%d %d %d", &sub, &context, &severity) != 3 ||
                severity < 0) {
                break;
            }
            found.push_back(std::to_string(severity) + " " + r[1]);
        }
        return found;
    }

    // The process's threads (its tasks); -1 when it is gone.
    int threads() const {
        std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        size_t at = status.find("\nThreads:");
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
    }

    // HALT, then the exit code (-3 when it does not end within the guard).
    int halt() {
        ask("HALT", 1);
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
            return -3;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// One host on 8080 and, with its certificate, on 8443 (HTTP/2 by ALPN); the request
// time-out 2 s, room for thousands of connections, heads of at most 8 KB.
bool configure(const site& s) {
    return s.page("index.html", "home\n") && s.page("a.txt", "file a\n") &&
           keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           write_file(s.file("keldon.conf"),
                      "<root><version>2.16.20.1</version><server><parameters><opsys>"
                      "<pidfile>log/keldonws.pid</pidfile></opsys><timeout>2</timeout><maxconn>3000</maxconn>"
                      "<maxrequestlinelength>8192</maxrequestlinelength>"
                      "<maxrequestheaderslength>6000</maxrequestheaderslength></parameters><host><path>" +
                          s.file("htdocs") +
                          "</path><running>yes</running><port>8080</port><secureport>8443</secureport>"
                          "<certificate>cert</certificate><indexes><index>index.html</index></indexes></host>"
                          "</server><console><port>9999</port></console><certificates><pkeys><pkey><name>k"
                          "</name><file>host.key</file></pkey></pkeys><certs><cert><name>cert</name><file>"
                          "host.pem</file><pkey>k</pkey></cert></certs></certificates></root>");
}

// The site for the built-in default configuration: no keldon.conf, so the program writes
// its default one (port 80, at most 20 connections, a request time-out of 30 s).
bool configure_defaults(const site& s) {
    return s.page("index.html", "home\n");
}

// The started program with its idle thread count, checked after every case.
class HostileTest : public ::testing::Test {
protected:
    // False (with a failure recorded) when the program did not come up. With defaults
    // the program runs on its built-in default configuration.
    bool start(bool defaults = false) {
        // The client side of thousands of connections needs as many descriptors, and the
        // program inherits the limit.
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
        url_ = defaults ? kDefaultUrl : kUrl;
        if (!(defaults ? configure_defaults(site_) : configure(site_))) {
            ADD_FAILURE() << "no site";
            return false;
        }
        program_ = std::make_unique<supervised>(site_, KELDON_TEST_KELDONWS);
        std::vector<std::string> started = program_->ask("START", 1);
        if (program_->pid() <= 0 || started[0] == "<no reply>" || !keldon::test::await_http(url_)) {
            ADD_FAILURE() << "the program did not start: " << program_->log();
            return false;
        }
        // The idle level: what is left once the first requests' connections have gone.
        idle_ = program_->threads();
        for (int steady = 0; steady < 10; usleep(100000)) {
            int now = program_->threads();
            steady = now < idle_ ? 0 : steady + 1;
            idle_ = now < idle_ ? now : idle_;
        }
        return idle_ > 0;
    }
    void TearDown() override {
        if (program_ != nullptr && program_->pid() > 0) {
            // Threads kept for reuse end after their idle time: then none is left over.
            int now = -1;
            EXPECT_TRUE(eventually([&] { return (now = program_->threads()) <= idle_; }, 2 * kGuardSteps))
                << now << " threads, idle " << idle_;
            EXPECT_EQ(program_->errors(), std::vector<std::string>{}) << program_->log();
            EXPECT_EQ(program_->halt(), 0) << program_->log();
        }
    }
    // A plain request is answered and the threads come back to the idle level, but for
    // those the runtime keeps for reuse a while (at most kCachedThreads).
    void still_serving() {
        EXPECT_EQ(keldon::test::curl(url_), "home\n") << program_->log();
        int now = -1;
        EXPECT_TRUE(eventually([&] { return (now = program_->threads()) <= idle_ + kCachedThreads; }))
            << now << " threads, idle " << idle_;
    }

    site site_;
    std::unique_ptr<supervised> program_;
    int idle_ = 0;
    std::string url_ = kUrl;
};

// The status codes of the responses in the bytes, in order (a request line that could not
// be read is answered as HTTP/1.0).
std::vector<std::string> statuses(const std::string& bytes) {
    std::vector<std::string> found;
    for (size_t at = 0; (at = bytes.find("HTTP/1.", at)) != std::string::npos; at += 9) {
        if ((at == 0 || bytes[at - 1] == '\n') && bytes.compare(at + 8, 1, " ") == 0) {
            found.push_back(bytes.substr(at + 9, 3));
        }
    }
    return found;
}

// Sends the bytes on a new connection and reads until the server closes it (within the
// guard): the statuses of what came back, "<open>" last when it never closed.
std::vector<std::string> exchange(const std::string& bytes) {
    Client c;
    if (!c.connect("127.0.0.1", 8080) || !c.send(bytes)) {
        return {"<no connection>"};
    }
    std::string out;
    bool closed = true;
    char piece[16384];
    for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) {
            closed = false;
            break;
        }
        ssize_t n = ::recv(c.fd(), piece, sizeof piece, 0);
        if (n <= 0) {
            break;
        }
        out.append(piece, static_cast<size_t>(n));
    }
    std::vector<std::string> found = statuses(out);
    if (!closed) {
        found.push_back("<open>");
    }
    return found;
}

std::string head(const std::string& lines) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
}

TEST_F(HostileTest, SmugglingPairsAndOversizeRequestsNeverDesynchronise) {
    if (!keldon::test::run_in_own_netns() || !start()) {
        return;
    }
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> statuses;  // of every response, and the connection closed after them
    };
    const Case cases[] = {
        {"well-formed pipelined pair (the control)",
         head("") + head("Connection: close\r\n"),
         {"200", "200"}},
        {"chunked body, then the next request",
         head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n" + head("Connection: close\r\n"),
         {"200", "200"}},
        {"Content-Length and Transfer-Encoding together",
         head("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled,
         {"400"}},
        {"Transfer-Encoding with another coding last",
         head("Transfer-Encoding: chunked, identity\r\n") + "0\r\n\r\n" + smuggled,
         {"400"}},
        {"Transfer-Encoding on two lines, chunked first",
         head("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") + "0\r\n\r\n" + smuggled,
         {"400"}},
        {"Transfer-Encoding not exactly chunked",
         head("Transfer-Encoding: xchunked\r\n") + "0\r\n\r\n" + smuggled,
         {"400"}},
        {"blank before the colon of Transfer-Encoding",
         head("Transfer-Encoding : chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n" + smuggled,
         {"400"}},
        {"two different Content-Length values",
         head("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!",
         {"400"}},
        {"Content-Length with a sign", head("Content-Length: +5\r\n") + "hello", {"400"}},
        {"folded Transfer-Encoding line",
         head("X-A: 1\r\nTransfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n" + smuggled,
         {"400"}},
        {"NUL before a bare LF taken for the end of the head",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string("\0\n", 2) + "Content-Length: 40\r\n\r\n" +
             smuggled,
         {"400"}},
        {"bare CR inside the target",
         "GET /\rindex.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + smuggled,
         {"400"}},
        {"bad chunk size, then a request",
         head("Transfer-Encoding: chunked\r\n") + "zz\r\n" + smuggled,
         {"200"}},
        {"chunk data longer than its size, then a request",
         head("Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n0\r\n\r\n" + smuggled,
         {"200"}},
        {"NUL before a bare LF ending the trailer section",
         head("Transfer-Encoding: chunked\r\n") + "0\r\n" + std::string("\0\n", 2) + smuggled,
         {"200"}},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n" + smuggled, {"400"}},
        {"HTTP/1.0 without Host (the control)", "GET / HTTP/1.0\r\n\r\n", {"200"}},
        {"request line beyond its limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", {"414"}},
        {"header section beyond its limit",
         head(std::string(70, 'x') + ": " + std::string(6000, 'y') + "\r\n"),
         {"400"}},
        {"more header lines than allowed",
         head([] {
             std::string many;
             for (int i = 0; i < 120; ++i) {
                 many += "X-" + std::to_string(i) + ": v\r\n";
             }
             return many;
         }()),
         {"400"}},
        {"a huge body announced and never sent", head("Content-Length: 100000000000\r\n") + "abc", {"200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.bytes), c.statuses);
        still_serving();
    }
}

// A client that sends part of its request, then a byte at a time, then nothing.
TEST_F(HostileTest, SlowHeadsAndBodiesAreDroppedAndOthersServedMeanwhile) {
    if (!keldon::test::run_in_own_netns() || !start()) {
        return;
    }
    struct Case {
        const char* name;
        std::string first;  // sent at once
        int dribbled;       // then this many "x" bytes, 300 ms apart
    };
    const Case cases[] = {
        {"head dribbled byte by byte", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 20},
        {"head stalled after its request line", "GET / HTTP/1.1\r\n", 0},
        {"body dribbled byte by byte", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
         20},
        {"chunked body stalled inside a chunk",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several at once, so that the server has to hold them all while it serves others.
        std::vector<std::unique_ptr<Client>> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(std::make_unique<Client>());
            ASSERT_TRUE(slow.back()->connect("127.0.0.1", 8080));
            ASSERT_TRUE(slow.back()->send(c.first));
        }
        if (c.dribbled == 0) {
            EXPECT_EQ(keldon::test::curl(kUrl), "home\n");
        }
        for (int b = 0; b < c.dribbled; ++b) {
            for (auto& s : slow) {
                s->send("x");
            }
            if (b == c.dribbled / 2) {
                EXPECT_EQ(keldon::test::curl(kUrl), "home\n");
            }
            usleep(300000);
        }
        for (auto& s : slow) {
            EXPECT_TRUE(s->sees_end(20000));
        }
        slow.clear();
        still_serving();
    }
}

TEST_F(HostileTest, ThousandsOfIdleConnectionsAreDroppedAndTheirThreadsEnd) {
    if (!keldon::test::run_in_own_netns() || !start()) {
        return;
    }
    constexpr int kIdle = 2000;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->connect("127.0.0.1", 8080)) << i << ": " << std::strerror(errno);
    }
    // Served while they are all held.
    EXPECT_EQ(keldon::test::curl(kUrl), "home\n");
    int ended = 0;
    for (auto& c : idle) {
        ended += c->sees_end(20000);
    }
    EXPECT_EQ(ended, kIdle);
    idle.clear();
    still_serving();
}

TEST_F(HostileTest, Http2AbuseEndsInResetsOrGoawayAndLeavesNoWorkers) {
    if (!keldon::test::run_in_own_netns() || !start()) {
        return;
    }
    const std::string client = "/usr/bin/python3 " + shell_quote(h2_client()) + " 127.0.0.1 8443 " +
                               shell_quote(keldon::test::TestCert::get().pem) + " ";
    struct Case {
        const char* name;
        std::string args;
        const char* expect;  // a line the client prints
    };
    const Case cases[] = {
        {"rapid reset of thousands of streams", "rapid-reset 3000 /index.html", "sent 3000"},
        {"connection window beyond 2^31-1", "window-connection", "goaway"},
        {"stream window update of 0 (PROTOCOL_ERROR)", "window-stream-zero", "code=1"},
        {"initial window beyond 2^31-1", "settings-window", "goaway"},
        {"CONTINUATION flood", "continuation-flood", "goaway"},
        {"a window of 0 left shut", "stall /index.html 5", "rst stream=1"},
        {"more header fields than allowed", "refused-header", "response stream=3 status=200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::shell_result r = shell("timeout 60 " + client + c.args);
        EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output.substr(0, 600);
        EXPECT_EQ(keldon::test::curl("-k --http2 https://127.0.0.1:8443/"), "home\n");
        still_serving();
    }
}

// slowhttptest's reports with their colours taken out: one block every 5 s, each with a
// "service available:" line that says whether its probe request was answered in time.
std::vector<std::string> availability(const std::string& report) {
    std::string plain;
    for (size_t i = 0; i < report.size(); ++i) {
        if (report[i] == '\x1b') {
            while (i < report.size() && report[i] != 'm') {
                ++i;
            }
            continue;
        }
        plain += report[i];
    }
    std::vector<std::string> found;
    const std::string key = "service available:";
    for (size_t at = 0; (at = plain.find(key, at)) != std::string::npos; at += key.size()) {
        size_t start = plain.find_first_not_of(" \t", at + key.size());
        found.push_back(plain.substr(start, plain.find('\n', start) - start));
    }
    return found;
}

// slowhttptest with 500 connections, slow heads (slowloris) or slow reads, against the
// default configuration's 20 connection slots: its probe is answered throughout, and so
// is a plain request made every half second while the attack runs.
TEST_F(HostileTest, SlowHttpTestAttacksLeaveTheServiceAvailable) {
    if (!keldon::test::run_in_own_netns() || !start(true)) {
        return;
    }
    struct Case {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"slowloris: heads never finished", "-H -c 500 -r 200 -i 2 -l 11 -p 3"},
        {"slow read: responses read a few bytes at a time",
         "-X -c 500 -r 200 -l 11 -w 512 -y 1024 -n 2 -z 32 -p 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string report = site_.file("slowhttptest.out");
        std::string command = std::string("exec slowhttptest ") + c.args + " -u " + kDefaultUrl + " >" +
                              shell_quote(report) + " 2>&1";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        pid_t attacker = -1;
        ASSERT_EQ(posix_spawn(&attacker, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        auto begin = std::chrono::steady_clock::now();
        auto seconds = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        };
        int status = 0;
        while (::waitpid(attacker, &status, WNOHANG) == 0) {
            double at = seconds();
            EXPECT_EQ(keldon::test::curl("--max-time 1 " + kDefaultUrl), "home\n")
                << at << " s into the attack";
            usleep(500000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(report);
        EXPECT_GE(seconds(), 10.0) << "the attack ended early: " << read_file(report);
        std::vector<std::string> probes = availability(read_file(report));
        EXPECT_GE(probes.size(), 3u) << read_file(report);
        EXPECT_EQ(probes, std::vector<std::string>(probes.size(), "YES")) << read_file(report);
        still_serving();
    }
}

}  // namespace
