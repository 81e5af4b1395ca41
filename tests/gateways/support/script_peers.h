// The scripting tests' peers: the scripted FastCGI peer (fcgi_peer.py) on a free loopback
// port it reports through a file, and what the tests read of processes and answers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/gateways/support/peers.h"
#include "tests/modules/support/keldonws_run.h"

namespace keldon::test {

// True while the process runs: neither ended (and collected) nor a zombie.
inline bool still_running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") != 0;
}

// The pid in "pid=N" of an answer; 0 when there is none.
inline pid_t answer_pid(const std::string& body) {
    size_t at = body.find("pid=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(body.substr(at + 4)));
}

// The scripted peer with its options; port() is 0 when it never reported one.
class scripted_peer {
public:
    explicit scripted_peer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"/usr/bin/python3", KELDON_TEST_FCGI_PEER, dir_.file("port")};
        args.insert(args.end(), options.begin(), options.end());
        if (!process_.start(args, dir_.file("peer.log"))) {
            return;
        }
        eventually([&] {
            std::string text = read_file(dir_.file("port"));
            port_ = text.empty() ? 0 : static_cast<uint16_t>(std::stoi(text));
            return port_ != 0;
        });
    }
    uint16_t port() const { return port_; }

private:
    temp_dir dir_;
    peer_process process_;
    uint16_t port_ = 0;
};

}  // namespace keldon::test
