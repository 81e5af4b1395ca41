// Scripts through the real keldonws, each test in a network namespace of its own with its
// peers beside it on loopback: PHP as a CGI program and as local FastCGI processes (TCP and
// Unix sockets, recycled by PHP_FCGI_MAX_REQUESTS), over HTTP/1.1 and TLS HTTP/2; remote
// FastCGI servers (spawn-fcgi on TCP and on a Unix socket, a php-fpm pool); processes
// started unasked, found dead and gone after a halt; responses cut off over HTTP/1.1 and
// HTTP/2.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/gateways/support/script_peers.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::answer_pid;
using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::host_element;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::status_of;
using keldon::test::write_file;

constexpr const char* kPhp = "/usr/bin/php-cgi";

// keldon.conf with the hosts, and the test certificate in the key store for TLS hosts.
bool configure(const site& s, const std::string& hosts) {
    return keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           write_file(s.file("keldon.conf"),
                      "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid"
                      "</pidfile></opsys></parameters>" +
                          hosts +
                          "</server><console><port>9999</port></console><certificates><pkeys><pkey><name>k"
                          "</name><file>host.key</file></pkey></pkeys><certs><cert><name>cert</name><file>"
                          "host.pem</file><pkey>k</pkey></cert></certs></certificates></root>");
}

// A scripting section with the interpreters (and more inner elements).
std::string scripting(const std::string& inner) {
    return "<scripting><enabled>yes</enabled>" + inner + "</scripting>";
}

std::string php_interpreter(int interface, const std::string& extra = "") {
    return "<interpreter><file>" + std::string(kPhp) + "</file><interface>" + std::to_string(interface) +
           "</interface><updatepaths>yes</updatepaths><ext>php</ext>" + extra + "</interpreter>";
}

std::string remote_interpreter(int interface, const std::string& where) {
    return "<interpreter><interface>" + std::to_string(interface) + "</interface>" + where +
           "<updatepaths>yes</updatepaths><ext>php</ext></interpreter>";
}

// The processes whose parent is the pid and whose command is the program.
std::vector<pid_t> children(pid_t parent, const std::string& program) {
    std::vector<pid_t> out;
    std::string list = shell("ps -o pid=,comm= --ppid " + std::to_string(parent)).output;
    for (size_t pos = 0; pos < list.size();) {
        size_t eol = list.find('\n', pos);
        std::string line = list.substr(pos, eol - pos);
        pos = eol == std::string::npos ? list.size() : eol + 1;
        if (line.find(program) != std::string::npos) {
            out.push_back(static_cast<pid_t>(std::stol(line)));
        }
    }
    return out;
}

using Peer = keldon::test::peer_process;

// Waits until the TCP port or the socket file takes connections.
bool await_listening(const std::string& curl_target) {
    for (int i = 0; i < 100; ++i) {
        if (shell("curl -s -o /dev/null --max-time 1 " + curl_target).status != 7) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

const char* kPage =
    "<?php echo 'pid=', getmypid(), ' script=', $_SERVER['SCRIPT_NAME'], ' q=', $_GET['q'] ?? ''; ?>";

TEST(GatewaysE2e, PhpAsCgiAndAsLocalFastCgiProcesses) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("a.php", kPage));
    const std::string redirect = "<environment><var><name>REDIRECT_STATUS</name><value>200</value></var>";
    ASSERT_TRUE(configure(
        s, host_element(1, 8080,
                        scripting(redirect + "</environment><interpreters>" + php_interpreter(0) +
                                  "</interpreters>")) +
               host_element(3, 8081,
                            "<secureport>8443</secureport><certificate>cert</certificate>" +
                                scripting("<interpreters>" + php_interpreter(2) + "</interpreters>")) +
               host_element(
                   5, 8082,
                   scripting("<environment><var><name>PHP_FCGI_MAX_REQUESTS</name><value>2</value></var>"
                             "</environment><interpreters>" +
                             php_interpreter(1) + "</interpreters>"))));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));

    // CGI: a new process for every request.
    std::string first = curl("'http://127.0.0.1:8080/a.php?q=cgi'");
    EXPECT_NE(first.find(" script=/a.php q=cgi"), std::string::npos) << first;
    EXPECT_NE(answer_pid(first), answer_pid(curl("http://127.0.0.1:8080/a.php")));

    // FastCGI on TCP: one process answers, in clear and over TLS with HTTP/1.1 and HTTP/2.
    std::set<pid_t> tcp;
    for (const char* options : {"", "-k --http1.1 ", "-k --http2 "}) {
        SCOPED_TRACE(options);
        std::string url = std::string(options).empty() ? "'http://127.0.0.1:8081/a.php?q=fcgi'"
                                                       : "'https://127.0.0.1:8443/a.php?q=fcgi'";
        std::string body = curl(options + url);
        EXPECT_NE(body.find(" script=/a.php q=fcgi"), std::string::npos) << body;
        tcp.insert(answer_pid(body));
    }
    EXPECT_EQ(tcp.size(), 1u);
    EXPECT_EQ(curl("-k --http2 -o /dev/null -w '%{http_version}' https://127.0.0.1:8443/a.php"), "2");

    // FastCGI on a Unix socket, PHP ending its process after two requests: the next one goes
    // to a new process, and no request fails.
    std::vector<pid_t> pipe;
    for (int i = 0; i < 5; ++i) {
        std::string body = curl("http://127.0.0.1:8082/a.php");
        EXPECT_NE(body.find(" script=/a.php"), std::string::npos) << body;
        pipe.push_back(answer_pid(body));
    }
    EXPECT_EQ(pipe[0], pipe[1]);
    EXPECT_NE(pipe[2], pipe[1]);
    EXPECT_EQ(pipe[2], pipe[3]);
    EXPECT_NE(pipe[4], pipe[3]);
    EXPECT_EQ(p.stop(), 0);
}

TEST(GatewaysE2e, RemoteServersSpawnFcgiAndPhpFpm) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("a.php", kPage));
    const std::string sock = s.file("spawned.sock");
    ASSERT_TRUE(write_file(s.file("fpm.conf"), "[global]\npid = " + s.file("fpm.pid") +
                                                   "\nerror_log = " + s.file("fpm.log") +
                                                   "\ndaemonize = no\n[www]\nlisten = 127.0.0.1:9002\n"
                                                   "pm = static\npm.max_children = 2\n"));
    Peer tcp;
    Peer unix_socket;
    Peer fpm;
    ASSERT_TRUE(tcp.start({"/usr/bin/spawn-fcgi", "-n", "-a", "127.0.0.1", "-p", "9001", "--", kPhp},
                          s.file("spawn-tcp.log")));
    ASSERT_TRUE(
        unix_socket.start({"/usr/bin/spawn-fcgi", "-n", "-s", sock, "--", kPhp}, s.file("spawn-unix.log")));
    ASSERT_TRUE(
        fpm.start({"/usr/sbin/php-fpm8.2", "-F", "-R", "-n", "-y", s.file("fpm.conf")}, s.file("fpm.out")));
    ASSERT_TRUE(await_listening("http://127.0.0.1:9001/"));
    ASSERT_TRUE(await_listening("http://127.0.0.1:9002/"));
    ASSERT_TRUE(await_listening("--unix-socket " + shell_quote(sock) + " http://localhost/"));
    ASSERT_TRUE(configure(
        s, host_element(
               1, 8080,
               scripting("<interpreters>" + remote_interpreter(4, "<addr>127.0.0.1</addr><port>9001</port>") +
                         "</interpreters>")) +
               host_element(3, 8081,
                            scripting("<interpreters>" + remote_interpreter(3, "<pipe>" + sock + "</pipe>") +
                                      "</interpreters>")) +
               host_element(5, 8082,
                            scripting("<interpreters>" +
                                      remote_interpreter(4, "<addr>127.0.0.1</addr><port>9002</port>") +
                                      "</interpreters>"))));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));
    for (int port : {8080, 8081, 8082}) {
        SCOPED_TRACE(port);
        for (int i = 0; i < 3; ++i) {
            std::string body =
                curl("'http://127.0.0.1:" + std::to_string(port) + "/a.php?q=" + std::to_string(i) + "'");
            EXPECT_NE(body.find(" script=/a.php q=" + std::to_string(i)), std::string::npos) << body;
        }
    }
    EXPECT_EQ(p.stop(), 0);
}

// The task thread starts the minimum of processes unasked and collects one that was killed;
// a halt leaves no process behind.
TEST(GatewaysE2e, ProcessesStartedUnaskedFoundDeadAndGoneAfterAHalt) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("a.php", kPage));
    ASSERT_TRUE(configure(
        s,
        host_element(1, 8080,
                     scripting("<fastcgi><errorfile>" + s.file("fastcgi.log") +
                               "</errorfile><debuglevel>1</debuglevel></fastcgi><interpreters>" +
                               php_interpreter(2, "<minprocesses>2</minprocesses>") + "</interpreters>"))));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));
    pid_t server = static_cast<pid_t>(std::stol(read_file(s.file("log/keldonws.pid"))));
    std::vector<pid_t> php;
    for (int i = 0; i < 100 && php.size() < 2; ++i) {
        usleep(100000);
        php = children(server, "php-cgi");
    }
    ASSERT_EQ(php.size(), 2u) << "two processes before any request";
    EXPECT_EQ(::kill(php[0], SIGKILL), 0);
    std::string log;
    for (int i = 0; i < 50 && log.find("Found dead") == std::string::npos; ++i) {
        usleep(100000);
        log = read_file(s.file("fastcgi.log"));
    }
    EXPECT_NE(log.find("\tFound dead\n"), std::string::npos) << log;
    EXPECT_GT(answer_pid(curl("http://127.0.0.1:8080/a.php")), 0);
    std::vector<pid_t> before = children(server, "php-cgi");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(p.stop(), 0);
    for (pid_t pid : before) {
        EXPECT_FALSE(keldon::test::still_running(pid)) << pid;
    }
}

// Answers a peer breaks off after their head are cut off: no last chunk over HTTP/1.1, a
// reset stream over HTTP/2; one broken before the head is a 502 on both.
TEST(GatewaysE2e, BrokenAnswersAreCutOffOverHttp1AndHttp2) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("case/no-end-after-head.peer", ""));
    ASSERT_TRUE(s.page("case/bad-version.peer", ""));
    ASSERT_TRUE(s.page("case/hello.peer", ""));
    keldon::test::scripted_peer peer;
    ASSERT_NE(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    ASSERT_TRUE(configure(s, host_element(1, 8080,
                                          "<secureport>8443</secureport><certificate>cert</certificate>" +
                                              scripting("<interpreters><interpreter><interface>4</interface>"
                                                        "<addr>127.0.0.1</addr><port>" +
                                                        port +
                                                        "</port><updatepaths>yes</updatepaths><ext>peer</ext>"
                                                        "</interpreter></interpreters>"))));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));
    struct Case {
        const char* name;
        const char* options;
        const char* path;
        int exit;
        const char* status;  // null: whether the head reached the client before the reset varies
    };
    const Case cases[] = {
        {"whole, HTTP/1.1", "", "/case/hello.peer", 0, "200"},
        {"whole, HTTP/2", "--http2", "/case/hello.peer", 0, "200"},
        {"cut off, HTTP/1.1", "--http1.1", "/case/no-end-after-head.peer", 18, "200"},
        {"cut off, HTTP/2: the stream is reset", "--http2", "/case/no-end-after-head.peer", 92, nullptr},
        {"broken before the head, HTTP/1.1", "--http1.1", "/case/bad-version.peer", 0, "502"},
        {"broken before the head, HTTP/2", "--http2", "/case/bad-version.peer", 0, "502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::shell_result r =
            shell(std::string("curl -sk --max-time 20 -o /dev/null -w '%{http_code}' ") + c.options +
                  " https://127.0.0.1:8443" + c.path);
        EXPECT_EQ(r.status, c.exit) << r.output;
        if (c.status != nullptr) {
            EXPECT_EQ(r.output, c.status);
        }
    }
    // The session goes on after a reset stream.
    EXPECT_EQ(
        curl("-k --http2 https://127.0.0.1:8443/case/hello.peer https://127.0.0.1:8443/case/hello.peer"),
        "hellohello");
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
