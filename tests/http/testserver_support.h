// The test program keldon-testserver as a child process: started with its arguments,
// ready once it has printed "ready", stopped with SIGTERM (and killed when it does not
// end); and the program on a clear and a TLS port with curl pointed at it. Only for the
// http_tests binary, which knows the program's path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/support/test_ca.h"

namespace keldon::test {

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the program and waits for its "ready" line. False when it did not come.
    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> all{KELDON_TESTSERVER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        if (pid_ < 0) {
            return false;
        }
        std::string text;
        while (text.find("ready\n") == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                return false;
            }
            char buf[256];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        listening_ = text;
        return true;
    }
    // SIGTERM, then the exit within timeout_ms; false when it does not end (it is then
    // killed). *status receives the wait status.
    bool terminate(int timeout_ms, int* status = nullptr) {
        if (pid_ <= 0) {
            return true;
        }
        ::kill(pid_, SIGTERM);
        return wait_exit(timeout_ms, status);
    }
    bool wait_exit(int timeout_ms, int* status) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (status != nullptr) {
                    *status = st;
                }
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void stop() {
        terminate(10000);
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string listening_;
};

// One response as a client saw it: status, headers (names lower-cased), body.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) {
            dir_ = tmpl;
        }
    }
    ~TempDir() {
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !dir_.empty(); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// keldon-testserver on a free clear port and a free TLS port, with a certificate for
// "localhost" from a test authority of its own.
class TlsTestServer {
public:
    // Starts the program with the arguments given after its ports and TLS files. False when
    // the certificates cannot be made or the program does not start.
    bool start(const std::vector<std::string>& args) {
        if (!ca_.create() || !ca_.make_root("ca", "Keldon Test Root") ||
            !ca_.make_cert("localhost", "localhost", "ca", false)) {
            return false;
        }
        port_ = free_port();
        tls_port_ = free_port();
        std::vector<std::string> all{
            "--port", std::to_string(port_),     "--tls-port", std::to_string(tls_port_),
            "--key",  ca_.path("localhost.key"), "--cert",     ca_.path("localhost.pem")};
        all.insert(all.end(), args.begin(), args.end());
        return process_.start(all);
    }
    std::string url(bool tls, const std::string& path) const {
        return tls ? "https://localhost:" + std::to_string(tls_port_) + path
                   : "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The output of curl -s -S with the options, the test root trusted and localhost pinned
    // to loopback.
    std::string curl(bool tls, const std::string& options, int max_seconds = 20) const {
        std::string cmd = "curl -s -S --max-time " + std::to_string(max_seconds) + " ";
        if (tls) {
            cmd += "--cacert '" + ca_.path("ca.pem") + "' --resolve localhost:" + std::to_string(tls_port_) +
                   ":127.0.0.1 ";
        }
        return run_output(cmd + options);
    }
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    ServerProcess& process() { return process_; }

private:
    TestCa ca_;
    ServerProcess process_;  // stopped before the certificates go
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
};

}  // namespace keldon::test
