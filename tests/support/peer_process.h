// Peers of the tests: programs started with their output in a log file and stopped at the
// end, and a wait for a TCP port to accept connections.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/fixtures/support.h"

extern char** environ;

namespace keldon::test {

// True once a TCP connection to the port is accepted, waiting up to ms.
inline bool await_port(uint16_t port, const char* address = "127.0.0.1", int ms = 10000) {
    bool v6 = std::string(address).find(':') != std::string::npos;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int r = -1;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, address, &a.sin6_addr);
            r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, address, &a.sin_addr);
            r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        close(fd);
        if (r == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A program started with its output in a log file, stopped (SIGTERM, then SIGKILL) at the end.
class peer_process {
public:
    peer_process() = default;
    ~peer_process() { stop(); }
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    bool start(const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        log_ = log;
        bool ok = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        if (!ok) {
            pid_ = -1;
        }
        return ok;
    }
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string output() const { return read_file(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

}  // namespace keldon::test
