// Helpers of the connection and server tests: loopback clients on plain POSIX sockets (so
// the side under test is the only one using the engine), free ports, command output, and
// a bare request record for the connection's current-request slot.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "http/request.h"
#include "runtime/object.h"

namespace keldon::test {

// A connected TCP client, closed when it goes.
class Client {
public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the text address (IPv4 or IPv6) and port. False with errno on failure.
    bool connect(const char* addr, uint16_t port) {
        close();
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            len = sizeof(*v4);
        } else if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            len = sizeof(*v6);
        } else {
            errno = EINVAL;
            return false;
        }
        fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return false;
        }
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            int e = errno;
            close();
            errno = e;
            return false;
        }
        return true;
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(r));
        }
        return true;
    }
    // Everything until the peer closes, or what came before timeout_ms without a byte.
    std::string read_all(int timeout_ms = 10000) {
        timed_out_ = false;
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) {
                timed_out_ = true;
                return out;
            }
            ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(r));
        }
    }
    // Exactly n bytes (fewer when the peer closes or nothing comes for timeout_ms).
    std::string read_n(size_t n, int timeout_ms = 10000) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) {
                break;
            }
            size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
            ssize_t r = ::recv(fd_, buf, want, 0);
            if (r <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // True when the peer closed (or reset) within timeout_ms; data before the end is dropped.
    bool sees_end(int timeout_ms = 10000) {
        read_all(timeout_ms);
        return !timed_out_;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of a FIN.
    void reset() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }
    uint16_t local_port() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }

private:
    int fd_ = -1;
    bool timed_out_ = false;
};

// A TCP port that is free on every address at the moment of asking (the system's choice
// for a dual-stack "::" socket). 0 when none could be had.
inline uint16_t free_port() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin6_port);
    }
    ::close(fd);
    return port;
}

// The standard output of a shell command (its standard error joined in).
inline std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// A zeroed request object on the heap with only its host set: the connection reads no
// other field. Released by the caller.
inline keldon_request* bare_request(keldon_host* host) {
    constexpr uint32_t body = sizeof(keldon_request) - sizeof(keldon_object);
    auto* r = static_cast<keldon_request*>(keldon_object_new(nullptr, body, KELDON_OBJ_UNREGISTERED));
    if (r != nullptr) {
        std::memset(static_cast<keldon_object*>(r) + 1, 0, body);
        r->host = host;
    }
    return r;
}

}  // namespace keldon::test
