// The test program keldon-testserver as a child process: started with its arguments,
// ready once it has printed "ready", stopped with SIGTERM (and killed when it does not
// end); and the program on a clear and a TLS port with curl pointed at it. Only for the
// http_tests binary, which knows the program's path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

inline std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The trace name of a test's transport.
inline const char* scheme(bool tls) {
    return tls ? "tls" : "clear";
}

// One response as a client saw it: status, headers (names lower-cased), body.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
    // The same, nothing when the header is absent.
    std::optional<std::string> find(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Takes one header line ("Name: value", no line end) into the headers, the name
    // lower-cased and the blanks before the value dropped; a line without a colon is
    // passed over.
    void add_header_line(std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
};

// One response from the front of the bytes, which then lose it; false when they hold no
// complete one. A response without length or chunks runs to the end of the bytes (when
// at_end says no more come); one to HEAD has no body.
inline bool parse_reply(std::string_view& bytes, Reply* out, bool at_end, bool to_head = false) {
    size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos || bytes.substr(0, 5) != "HTTP/") {
        return false;
    }
    Reply r;
    std::string_view head = bytes.substr(0, head_end);
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    size_t sp = status_line.find(' ');
    if (sp == std::string_view::npos) {
        return false;
    }
    r.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        r.add_header_line(head.substr(0, eol));
    }
    std::string_view rest = bytes.substr(head_end + 4);
    bool no_body = to_head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    if (no_body) {
        // nothing
    } else if (auto cl = r.find("content-length")) {
        size_t n = std::strtoul(cl->c_str(), nullptr, 10);
        if (rest.size() < n) {
            return false;
        }
        r.body = rest.substr(0, n);
        rest.remove_prefix(n);
    } else if (lower(r.find("transfer-encoding").value_or("")) == "chunked") {
        for (;;) {
            size_t le = rest.find("\r\n");
            if (le == std::string_view::npos) {
                return false;
            }
            size_t n = std::strtoul(std::string(rest.substr(0, le)).c_str(), nullptr, 16);
            if (rest.size() < le + 2 + n + 2) {
                return false;
            }
            r.body.append(rest.substr(le + 2, n));
            rest.remove_prefix(le + 2 + n + 2);
            if (n == 0) {
                break;
            }
        }
    } else {
        if (!at_end) {
            return false;
        }
        r.body = rest;
        rest = {};
    }
    bytes = rest;
    *out = std::move(r);
    return true;
}

// Every response in the bytes, interim ones included; leftovers are counted as one more
// unparsed response (status -1) so that "exactly one" stays exact.
inline std::vector<Reply> parse_replies(std::string_view bytes, bool head = false) {
    std::vector<Reply> out;
    Reply r;
    while (parse_reply(bytes, &r, true, head)) {
        out.push_back(r);
    }
    if (!bytes.empty()) {
        out.push_back(Reply{-1, {}, std::string(bytes)});
    }
    return out;
}

// Reads from the client until one whole response is in; bytes beyond it stay in carry.
inline std::optional<Reply> read_reply(Client& c, std::string& carry, int timeout_ms = 5000) {
    for (;;) {
        std::string_view view = carry;
        Reply r;
        if (parse_reply(view, &r, false)) {
            carry.erase(0, carry.size() - view.size());
            return r;
        }
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return std::nullopt;
        }
        char buf[8192];
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        carry.append(buf, static_cast<size_t>(n));
    }
}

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
