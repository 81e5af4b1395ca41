// CGI end to end: keldon-testserver with a CGI folder of shell and Python scripts and a
// PHP script run by php-cgi, driven by curl (clear and TLS) and by a raw socket where
// curl cannot send what is needed (chunk trailers).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/http/testserver_support.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::Client;
using keldon::test::read_file;
using keldon::test::TempDir;
using keldon::test::TlsTestServer;

// Gives the file its exact mode with chmod, which the umask does not reduce. The default 0644 is
// enough for scripts handed to an interpreter, such as env.py and hello.php; the shell scripts are
// started directly and need 0755.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    keldon::test::write_file(path, bytes);
    ::chmod(path.c_str(), mode);
}

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char holding a byte above 127 can have.
std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// What curl received: the final status and headers (interim ones are counted), the body.
struct Answer {
    // Stays 0 when the head holds no status line, so a request that failed outright matches no
    // expected status.
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    int interim_continues = 0;
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

// The scripts, each written by the test into the CGI folder.
constexpr const char* kEnvPy = R"(import os, sys
sys.stdout.write("Content-Type: text/plain\r\n\r\n")
for k in sorted(os.environ):
    v = os.environ[k].replace("\\", "\\\\").replace("\n", "\\n")
    sys.stdout.write(k + "=" + v + "\n")
)";

// Writes its header block before it reads any input, then lets cat copy stdin to stdout until end
// of file. ${HTTP_X_SUM-none} gives "none" only when the variable is unset, so an empty trailer
// value would still show as empty.
constexpr const char* kEchoSh = R"(#!/bin/sh
printf 'Content-Type: application/octet-stream\r\nX-Length: %s\r\nX-Trailer: %s\r\n\r\n' "$CONTENT_LENGTH" "${HTTP_X_SUM-none}"
exec cat
)";

// The sleep keeps each process alive for a while, so that requests sent together overlap. The
// answer carries the query and the shell's own pid, which lets a test tell both the request and
// the process apart.
constexpr const char* kWhoSh = R"(#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
sleep 0.2
printf 'id=%s pid=%s\n' "$QUERY_STRING" "$$"
)";

// One script for many outcomes, chosen by the query string. A new case here needs its row in the
// table of ScriptAnswersAndTheirFaults; an unknown query matches no branch and prints nothing, the
// same as "nothing".
constexpr const char* kAnswerSh = R"(#!/bin/sh
case "$QUERY_STRING" in
notfound) printf 'Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such thing\n' ;;
local) printf 'Location: /cgi-bin/target.sh\r\n\r\n' ;;
remote) printf 'Location: http://example.org/next\r\n\r\n' ;;
nph) printf 'HTTP/1.1 299 Own Words\r\nX-Nph: 1\r\nContent-Length: 3\r\n\r\nraw' ;;
noheaders) echo 'just text' ;;
badheader) printf 'Status: abc\r\n\r\n' ;;
badline) printf 'Content-Type: text/plain\r\nno colon here\r\n\r\n' ;;
nothing) exit 0 ;;
esac
)";

// Prints REQUEST_URI and HTTPS so that a test can see what a locally redirected request inherits
// from the one that caused it.
constexpr const char* kTargetSh = R"(#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\ntarget reached via %s, HTTPS %s\n' "$REQUEST_URI" "$HTTPS"
)";

// Sets its status through a Status header. The name falls back to "nobody" when the form body did
// not reach PHP, and the file name in the answer comes from SCRIPT_FILENAME.
constexpr const char* kHelloPhp = R"(<?php
header("Status: 201 Created");
header("X-Php: " . PHP_VERSION);
echo "hello ", $_POST["name"] ?? "nobody", " from ", basename($_SERVER["SCRIPT_FILENAME"]), "\n";
)";

// One server and one folder serve the whole suite. The CGI log therefore collects lines from
// several tests, so a test searches it for its own line and does not compare it as a whole.
class CgiE2eTest : public ::testing::Test {
protected:
    // Must stay well above the 0.2 second sleep of who.sh, and it bounds how long the two endless
    // scripts hold up the suite.
    static constexpr uint32_t kCgiTimeoutMs = 2500;

    // Creates the folders and scripts first and starts the server last, so the server finds its
    // root and CGI folder in place from the beginning.
    static void SetUpTestSuite() {
        dir_ = new TempDir("keldon-cgi-e2e");
        ASSERT_TRUE(dir_->ok());
        ::mkdir(root().c_str(), 0755);
        ::mkdir(cgi().c_str(), 0755);
        ::mkdir((cgi() + "/private").c_str(), 0755);
        write_file(root() + "/index.html", "static\n");
        write_file(cgi() + "/env.py", kEnvPy);
        // The same script again, under the path that the --basic option protects, so a test can
        // compare the variables with and without a login.
        write_file(cgi() + "/private/env.py", kEnvPy);
        write_file(cgi() + "/echo.sh", kEchoSh, 0755);
        write_file(cgi() + "/who.sh", kWhoSh, 0755);
        write_file(cgi() + "/answer.sh", kAnswerSh, 0755);
        write_file(cgi() + "/target.sh", kTargetSh, 0755);
        write_file(cgi() + "/hello.php", kHelloPhp);
        // Never prints anything. It stores its pid outside the CGI folder, where process_ends
        // looks for it later.
        write_file(cgi() + "/forever.sh",
                   "#!/bin/sh\necho $$ > '" + dir_->path("forever.pid") + "'\nwhile :; do sleep 1; done\n",
                   0755);
        // An ignored signal stays ignored in child processes, so SIGTERM ends neither the shell
        // nor its sleep. The doubled backslashes leave \r\n in the script for its own printf to
        // turn into line ends. Header and body are out before the loop starts.
        write_file(cgi() + "/stubborn.sh",
                   "#!/bin/sh\ntrap '' TERM\necho $$ > '" + dir_->path("stubborn.pid") +
                       "'\nprintf 'Content-Type: text/plain\\r\\n\\r\\nstarted\\n'\n"
                       "while :; do sleep 1; done\n",
                   0755);
        // The script itself exists and is executable, but its interpreter does not, so execve
        // fails with ENOENT.
        write_file(cgi() + "/broken.sh", "#!/nonexistent/interpreter\n", 0755);

        server_ = new TlsTestServer;
        // The interpreters are keyed by file extension without the dot. The dechunk limit is 8 <<
        // 20 = 8388608 bytes, which must stay above the largest chunked upload of the suite, 1
        // MiB; the 20 MiB upload is sent with a content length.
        std::vector<std::string> args = {
            "--root", root(), "--timeout", "10000", "--max-requests", "100", "--cgi", "/cgi-bin=" + cgi(),
            // As a configuration names the interpreters: php-cgi checks REDIRECT_STATUS,
            // which the server's custom environment sets (cgi.force_redirect stays on).
            "--cgi-interpreter", "php=/usr/bin/php-cgi", "--cgi-interpreter", "py=/usr/bin/python3",
            "--cgi-env", "REDIRECT_STATUS=200", "--cgi-timeout", std::to_string(kCgiTimeoutMs), "--cgi-log",
            log_path(), "--dechunk-limit", std::to_string(8 << 20), "--basic",
            "/cgi-bin/private=alice:secret"};
        ASSERT_TRUE(server_->start(args)) << "keldon-testserver did not start";
    }
    // The server goes before the folder it serves from. Both pointers may still be null when the
    // set-up stopped early, and deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }

    static std::string root() { return dir_->path("root"); }
    static std::string cgi() { return dir_->path("cgi"); }
    static std::string log_path() { return dir_->path("cgi.log"); }
    static std::string url(bool tls, const std::string& path) { return server_->url(tls, path); }

    // One request through curl; the head and body land in files of their own, so that
    // threads can ask at the same time.
    static Answer curl(const std::string& path, const std::string& options = "", bool tls = false,
                       std::string* body_file = nullptr) {
        // Atomic because ParallelRequestsEachGetTheirOwnAnswer calls this from several threads;
        // two calls with the same number would overwrite each other's files.
        static std::atomic<int> serial{0};
        std::string stem = dir_->path("curl-" + std::to_string(serial++));
        // The single quotes keep characters such as & and ? in a URL from being read by a shell,
        // so a path or option passed in must not contain an unpaired single quote.
        std::string out = server_->curl(
            tls, "-o '" + stem + ".body' -D '" + stem + ".head' " + options + " '" + url(tls, path) + "'",
            60);
        // Head and body both go to files, so anything left on the output is unexpected.
        EXPECT_EQ(out, "") << path;
        Answer a;
        std::istringstream head(read_file(stem + ".head"));
        // With -D curl writes the head of each response it receives, interim ones included, one
        // after the other into the same file.
        for (std::string line; std::getline(head, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // A status line starts a new head, so what came before is dropped and the last
            // response wins. For "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK", the count
            // becomes 1, the status goes from 100 to 200, and the headers are those of the 200.
            if (line.rfind("HTTP/", 0) == 0) {
                // Takes the three characters after the first space, which works for "HTTP/1.1 200
                // OK" as well as for "HTTP/2 200", where no reason phrase follows.
                a.status = std::atoi(line.substr(line.find(' ') + 1, 3).c_str());
                a.interim_continues += a.status == 100;
                a.headers.clear();
            } else if (size_t colon = line.find(':'); colon != std::string::npos) {
                // Skips the spaces after the colon; a header with nothing behind them is stored as
                // an empty string. A repeated name keeps its last value.
                size_t v = line.find_first_not_of(' ', colon + 1);
                a.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
            }
        }
        // A caller that passes body_file gets the path in place of the bytes and has to remove
        // that file itself. Otherwise the body is read into the answer and the file is deleted
        // below.
        if (body_file != nullptr) {
            *body_file = stem + ".body";
        } else {
            a.body = read_file(stem + ".body");
        }
        ::unlink((stem + ".head").c_str());
        if (body_file == nullptr) {
            ::unlink((stem + ".body").c_str());
        }
        return a;
    }

    // The lines NAME=value the environment script printed.
    static std::map<std::string, std::string> env_of(const Answer& a) {
        // Splits at the first equals sign, so "QUERY_STRING=a=1&b=two" gives the value
        // "a=1&b=two". One line per variable holds because env.py prints a newline inside a value
        // as backslash and n.
        std::map<std::string, std::string> env;
        std::istringstream in(a.body);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) {
                env[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return env;
    }

    // A file of n bytes that no simple pattern repeats in.
    static std::string make_upload(const std::string& name, size_t n) {
        std::string bytes(n, '\0');
        // A fixed start value gives the same bytes on every run. It must not be 0, because the
        // shifts and xors below would then produce nothing but zeros.
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Keeps the low byte of the 32-bit state, so all byte values can occur, including zero
            // and line ends that a text-minded path would damage.
            bytes[i] = static_cast<char>(x);
        }
        std::string path = dir_->path(name);
        write_file(path, bytes);
        return path;
    }

    // True once the process of the pid in the file is gone (or only waits to be
    // collected), checked for a bounded while.
    static bool process_ends(const std::string& pid_file) {
        // A missing or empty pid file gives 0 and the check fails, so a script that never ran is
        // not mistaken for one that has ended.
        pid_t pid = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
        if (pid <= 0) {
            return false;
        }
        // 200 rounds of 50 ms make about 10 seconds at most.
        for (int i = 0; i < 200; ++i) {
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The stat line reads "pid (name) state ...". The name may itself contain parentheses,
            // so the last one is the reliable mark; the state letter stands two characters after
            // it, and Z means the process has ended but has not been collected.
            size_t close = stat.rfind(')');
            if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Plain pointers because the objects are built in SetUpTestSuite and deleted in
    // TearDownTestSuite, not when the program starts and ends.
    static TempDir* dir_;
    static TlsTestServer* server_;
};

TempDir* CgiE2eTest::dir_ = nullptr;
TlsTestServer* CgiE2eTest::server_ = nullptr;

// ---- the environment ------------------------------------------------------------------------

TEST_F(CgiE2eTest, EnvironmentHoldsTheVariablesOfTheRequest) {
    // The path continues after the script's name, so it has to be split: SCRIPT_NAME is
    // /cgi-bin/env.py, PATH_INFO is /extra/info, and PATH_TRANSLATED is that tail placed under the
    // document root.
    Answer a = curl("/cgi-bin/env.py/extra/info?a=1&b=two",
                    "-H 'X-Forwarded-For: 192.0.2.9' -H 'Proxy: http://proxy.example:3128' -H 'Cookie: k=v'");
    ASSERT_EQ(a.status, 200);
    std::map<std::string, std::string> env = env_of(a);
    const std::string port = std::to_string(server_->port());
    const std::map<std::string, std::string> expected = {
        {"SERVER_SOFTWARE", "keldon-testserver KeldonLib/2.16.20.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTPS", "off"},
        {"IS_SUBREQ", "false"},
        {"SERVER_PORT", port},
        {"SERVER_NAME", "127.0.0.1"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"LOCAL_ADDR", "127.0.0.1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REQUEST_URI", "/cgi-bin/env.py/extra/info?a=1&b=two"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"DOCUMENT_ROOT", root()},
        {"APPL_MD_PATH", "/cgi-bin"},
        {"APPL_PHYSICAL_PATH", cgi()},
        {"URL", "/cgi-bin/env.py/extra/info"},
        {"SCRIPT_URI", "http://127.0.0.1:" + port + "/cgi-bin/env.py/extra/info?a=1&b=two"},
        {"SCRIPT_URL", "/cgi-bin/env.py/extra/info?a=1&b=two"},
        {"PATH_INFO", "/extra/info"},
        {"PATH_TRANSLATED", root() + "/extra/info"},
        {"SCRIPT_NAME", "/cgi-bin/env.py"},
        {"SCRIPT_FILENAME", cgi() + "/env.py"},
        {"REQUEST_FILENAME", cgi() + "/env.py"},
        {"REQUEST_METHOD", "GET"},
        {"QUERY_STRING", "a=1&b=two"},
        {"CONTENT_LENGTH", "0"},
        {"HTTP_HOST", "127.0.0.1:" + port},
        {"HTTP_X_FORWARDED_FOR", "192.0.2.9"},
        {"HTTP_COOKIE", "k=v"},
        {"COOKIE", "k=v"},
        {"REDIRECT_STATUS", "200"},  // the configured custom variable
    };
    for (const auto& [name, value] : expected) {
        // The count comes first because env[name] would insert an empty entry for a missing name
        // and hide the difference between absent and empty.
        EXPECT_EQ(env.count(name) ? env[name] : "<absent>", value) << name;
    }
    // The client's port changes from run to run, so only its form is checked: not empty and digits
    // throughout.
    EXPECT_FALSE(env["REMOTE_PORT"].empty());
    EXPECT_EQ(env["REMOTE_PORT"].find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(env["HTTP_USER_AGENT"].find("curl/"), std::string::npos);
    // The two characters \n are what env.py prints for a newline inside a value, so this also
    // proves that the entry is ended by one.
    EXPECT_NE(env["ALL_HTTP"].find("HTTP_PROXY: http://proxy.example:3128\\n"), std::string::npos);
    EXPECT_NE(env["ALL_RAW"].find("Proxy: http://proxy.example:3128\\n"), std::string::npos);
    EXPECT_NE(env["ALL_RAW"].find("X-Forwarded-For: 192.0.2.9\\n"), std::string::npos);
    // Many programs read HTTP_PROXY as the proxy for their own outgoing requests, so a client's
    // Proxy header must not turn into it. Keep names out of this list that were read above with
    // env[...], since that access inserts them and count would then give 1.
    for (const char* name : {"HTTP_PROXY", "CONTENT_TYPE", "AUTH_TYPE", "AUTH_USER", "REMOTE_USER",
                             "H2_STREAM_ID", "H2_STREAM_TAG"}) {
        EXPECT_EQ(env.count(name), 0u) << name;
    }
    EXPECT_EQ(env["HTTP2"], "off");
}

TEST_F(CgiE2eTest, EnvironmentOfAPostOverTlsWithALogin) {
    // The six bytes of "abcdef" give CONTENT_LENGTH 6. The login adds AUTH_TYPE, AUTH_USER and
    // REMOTE_USER, which the request without one in the test above must not have.
    Answer a = curl("/cgi-bin/private/env.py",
                    "-u alice:secret -H 'Content-Type: text/x-test' --data-binary abcdef", true);
    ASSERT_EQ(a.status, 200);
    std::map<std::string, std::string> env = env_of(a);
    const std::string port = std::to_string(server_->tls_port());
    const std::map<std::string, std::string> expected = {
        {"HTTPS", "on"},
        {"SERVER_PORT", port},
        {"SERVER_NAME", "localhost"},
        {"SCRIPT_URI", "https://localhost:" + port + "/cgi-bin/private/env.py"},
        {"REQUEST_METHOD", "POST"},
        {"CONTENT_TYPE", "text/x-test"},
        {"CONTENT_LENGTH", "6"},
        {"AUTH_TYPE", "Basic"},
        {"AUTH_USER", "alice"},
        {"REMOTE_USER", "alice"},
        {"APPL_MD_PATH", "/cgi-bin"},
        {"SCRIPT_NAME", "/cgi-bin/private/env.py"},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(env.count(name) ? env[name] : "<absent>", value) << name;
    }
    // Nothing follows the script's name in this URL, so the variable has to be missing and not
    // merely empty.
    EXPECT_EQ(env.count("PATH_INFO"), 0u);
    // The same URL without credentials must stop at the login and never reach the script.
    EXPECT_EQ(curl("/cgi-bin/private/env.py", "", true).status, 401);
}

// ---- answers --------------------------------------------------------------------------------

TEST_F(CgiE2eTest, PhpCgiAnswersAFormPost) {
    // curl turns --data-urlencode into a form POST. The greeting needs the body on PHP's stdin
    // together with a matching CONTENT_TYPE and CONTENT_LENGTH, otherwise $_POST stays empty and
    // the answer says "nobody".
    Answer a = curl("/cgi-bin/hello.php", "--data-urlencode name=Ada");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "hello Ada from hello.php\n");
    // The PHP version differs between machines, so only the header's presence counts; the type is
    // searched as a part because a charset may follow it.
    EXPECT_NE(a.header("x-php"), "<none>");
    EXPECT_NE(a.header("content-type").find("text/html"), std::string::npos);
}

TEST_F(CgiE2eTest, ScriptAnswersAndTheirFaults) {
    struct Case {
        const char* name;
        const char* query;
        int status;
        const char* body;      // null: not checked (an error page)
        const char* header;    // "name: value" expected, or null
        const char* log_line;  // expected in the CGI error log, or null
    };
    // The faulty outputs all end as 500 and differ only in the log line, so that line is what
    // tells them apart. A script that prints nothing is logged as "Broken pipe".
    const Case cases[] = {
        {"status header", "notfound", 404, "no such thing\n", "content-type: text/plain", nullptr},
        {"local location is followed", "local", 200,
         "target reached via /cgi-bin/answer.sh?local, HTTPS off\n", nullptr, nullptr},
        {"remote location", "remote", 302, nullptr, "location: http://example.org/next", nullptr},
        {"own status line", "nph", 299, "raw", "x-nph: 1", nullptr},
        {"no header block", "noheaders", 500, nullptr, nullptr, "Bad CGI header line [just text]"},
        {"bad status value", "badheader", 500, nullptr, nullptr, "Bad HTTP status value [abc]"},
        {"line without colon", "badline", 500, nullptr, nullptr, "Bad CGI header line [no colon here]"},
        {"no output", "nothing", 500, nullptr, nullptr, "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = curl(std::string("/cgi-bin/answer.sh?") + c.query);
        EXPECT_EQ(a.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(a.body, c.body);
        }
        if (c.status == 500) {
            EXPECT_NE(a.body.find("Error 500"), std::string::npos) << a.body;
        }
        if (c.header != nullptr) {
            // "x-nph: 1" has its colon at 5, so the name is "x-nph" and the value starts at 7,
            // after the colon and one space.
            std::string h = c.header;
            size_t colon = h.find(':');
            EXPECT_EQ(a.header(h.substr(0, colon)), h.substr(colon + 2));
        }
        if (c.log_line != nullptr) {
            // Includes the tab before the URI and the newline at the end, so the message must
            // match completely and not just begin like the expected one.
            std::string expected =
                std::string("\tURI: /cgi-bin/answer.sh?") + c.query + "\t" + c.log_line + "\n";
            EXPECT_NE(read_file(log_path()).find(expected), std::string::npos) << read_file(log_path());
        }
    }
}

TEST_F(CgiE2eTest, LocalRedirectOverTlsKeepsTheConnectionsVariables) {
    // The target runs for a second, internal request, yet it must still see HTTPS "on" and the URI
    // the client asked for.
    Answer a = curl("/cgi-bin/answer.sh?local", "", true);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "target reached via /cgi-bin/answer.sh?local, HTTPS on\n");
}

TEST_F(CgiE2eTest, ProgramThatCannotStartGets503) {
    // A program that could not be started gives 503, while one that ran and wrote bad output gives
    // 500.
    Answer a = curl("/cgi-bin/broken.sh");
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(
        read_file(log_path()).find("URI: /cgi-bin/broken.sh\tExecve error - No such file or directory\n"),
        std::string::npos);
    // Files outside the CGI prefix stay static.
    EXPECT_EQ(curl("/index.html").body, "static\n");
}

TEST_F(CgiE2eTest, ParallelRequestsEachGetTheirOwnAnswer) {
    constexpr int kCount = 12;
    // Sized before the threads start. Each thread writes its own element and the vector never
    // grows, so no lock is needed; the results are read after all joins.
    std::vector<Answer> answers(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([i, &answers] {
            // Every third request goes to PHP: 2, 5, 8 and 11. The index is captured by value
            // because the loop goes on changing it.
            answers[i] = i % 3 == 2 ? curl("/cgi-bin/hello.php", "--data name=n" + std::to_string(i))
                                    : curl("/cgi-bin/who.sh?" + std::to_string(i));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<std::string> pids;
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 == 2) {
            EXPECT_EQ(answers[i].status, 201);
            EXPECT_EQ(answers[i].body, "hello n" + std::to_string(i) + " from hello.php\n");
        } else {
            EXPECT_EQ(answers[i].status, 200);
            std::string prefix = "id=" + std::to_string(i) + " pid=";
            ASSERT_EQ(answers[i].body.rfind(prefix, 0), 0u) << answers[i].body;
            pids.insert(answers[i].body.substr(prefix.size()));
        }
    }
    // Of the 12 requests 12 / 3 = 4 went to PHP, so 8 different shell pids must remain; fewer
    // would mean that two requests were given the same process's answer.
    EXPECT_EQ(pids.size(), static_cast<size_t>(kCount - kCount / 3));
}

// ---- bodies ---------------------------------------------------------------------------------

TEST_F(CgiE2eTest, TwentyMegabytesEchoWithoutDeadlock) {
    // 20 << 20 is 20971520 bytes, far more than a pipe holds. The script writes while it reads, so
    // a server that sent the whole body before reading any output would block against it for good.
    constexpr size_t kSize = 20u << 20;
    std::string in = make_upload("upload-20m", kSize);
    std::string out;
    Answer a = curl("/cgi-bin/echo.sh",
                    "-H 'Content-Type: application/octet-stream' --data-binary '@" + in + "'", false, &out);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("x-length"), std::to_string(kSize));
    std::string sent = read_file(in);
    std::string got = read_file(out);
    EXPECT_EQ(got.size(), kSize);
    // A plain comparison in EXPECT_TRUE keeps a failure from printing both 20 MiB strings.
    EXPECT_TRUE(got == sent) << "the echoed bytes differ";
    ::unlink(in.c_str());
    ::unlink(out.c_str());
}

TEST_F(CgiE2eTest, UploadsArriveIntact) {
    struct Case {
        const char* name;
        size_t size;
        const char* options;
        bool interim;  // a 100 Continue comes first
    };
    const Case cases[] = {
        {"content length", 300000, "", false},
        {"content length, 100-continue", 2u << 20, "-H 'Expect: 100-continue'", true},
        {"chunked", 1u << 20, "-H 'Transfer-Encoding: chunked'", false},
        {"chunked, 100-continue", 1u << 20, "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue'",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name is written anew for each case, so the bytes of a former case do not
        // survive.
        std::string in = make_upload("upload", c.size);
        std::string out;
        Answer a =
            curl("/cgi-bin/echo.sh", std::string(c.options) + " --data-binary '@" + in + "'", false, &out);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.interim_continues, c.interim ? 1 : 0);
        // Holds for the chunked cases too. A program's environment is fixed when it starts, so the
        // server must know the decoded length by then.
        EXPECT_EQ(a.header("x-length"), std::to_string(c.size));
        EXPECT_TRUE(read_file(out) == read_file(in)) << "the echoed bytes differ";
        ::unlink(out.c_str());
    }
}

TEST_F(CgiE2eTest, ChunkedUploadWithTrailerFields) {
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_->port()));
    // The chunks "hello" (5) and " world" (6, with an extension to be ignored) join to 11 bytes.
    // The X-Sum trailer arrives after the body and must still reach the script as HTTP_X_SUM; if
    // it were lost, the script would report "none".
    ASSERT_TRUE(
        c.send("POST /cgi-bin/echo.sh HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
               "Trailer: X-Sum\r\nConnection: close\r\n\r\n"
               "5\r\nhello\r\n6;note=ext\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n"));
    std::string raw = c.read_all(10000);
    size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    // Keeps the line end of the last header, so that the searches for "...\r\n" below also find a
    // header standing last.
    std::string head = raw.substr(0, head_end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("X-Length: 11\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Trailer: 11\r\n"), std::string::npos) << head;
    // Without keep-alive the body runs to the end of the connection.
    EXPECT_EQ(raw.substr(head_end + 4), "hello world");
}

// ---- programs that do not end ---------------------------------------------------------------

TEST_F(CgiE2eTest, SilentScriptIsStoppedAtItsTimeOut) {
    // The script has sent no header block when its time is up, so there is nothing to pass on and
    // the client gets the error status.
    Answer a = curl("/cgi-bin/forever.sh");
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(read_file(log_path()).find("URI: /cgi-bin/forever.sh\tBroken pipe\n"), std::string::npos);
    EXPECT_TRUE(process_ends(dir_->path("forever.pid")));
}

TEST_F(CgiE2eTest, ScriptIgnoringSigtermIsKilledAfterTheGrace) {
    // Its header block was complete before the time ran out, so the status stays 200 and the body
    // holds what was written until then.
    Answer a = curl("/cgi-bin/stubborn.sh");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "started\n");
    // It ignores SIGTERM, so only the kill after the grace ends it; the answer comes once
    // it has ended.
    EXPECT_TRUE(process_ends(dir_->path("stubborn.pid")));
}

}  // namespace
