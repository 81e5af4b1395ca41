// The real keldonws for end-to-end tests of the request modules: a site folder with its own
// keldon.conf, the program run with "--slave" on it (the server on its main thread) and
// halted with SIGTERM, and curl as the client. Each test runs inside a user and network
// namespace of its own (unshare -rn, lo up), where fixed ports are free and 127.0.0.2 is a
// second client address: the test re-runs itself there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/mempool.h"
#include "runtime/string.h"
#include "server/config.h"
#include "tests/server/fixtures/support.h"

extern char** environ;

namespace keldon::test {

// Marks the current test skipped, as its run inside the namespace was.
inline void mark_skipped(const std::string& output) {
    size_t at = output.find("Skipped");
    GTEST_SKIP() << (at == std::string::npos ? output : output.substr(at, 300));
}

// True inside the namespace, where the test body runs. Outside, runs this very test in new
// namespaces (unshare with the flags), first running the setup commands there (empty, or
// ending with "&&"; no single quotes; a setup that mounts gets a mount namespace too),
// records its result and gives false.
inline bool run_in_namespaces(const std::string& flags, const std::string& setup) {
    if (std::getenv("KELDON_TEST_MODULES_NS") != nullptr) {
        return true;
    }
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(t->test_suite_name()) + "." + t->name();
    if (shell("unshare " + flags + " true").status != 0) {
        ADD_FAILURE() << "unshare " << flags << " is not permitted here";
        return false;
    }
    char self[PATH_MAX] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    shell_result r =
        shell("KELDON_TEST_MODULES_NS=1 unshare " + flags +
              std::string(setup.find("mount") != std::string::npos ? "m" : "") + " sh -c '" + setup +
              "ip link set lo up && exec \"$0\" "
              "--gtest_filter=\"$1\"' " +
              shell_quote(self) + " " + shell_quote(filter));
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        mark_skipped(r.output);  // what the program cannot do yet
        return false;
    }
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return false;
}

// In a user and network namespace of its own, where the test is root of the namespace.
inline bool run_in_own_netns_with(const std::string& setup) {
    return run_in_namespaces("-rn", setup);
}

// The same without setup.
inline bool run_in_own_netns() {
    return run_in_own_netns_with("");
}

// True when the test runs as the real root, the one that may switch to other users (root of
// a user namespace is alone there).
inline bool real_root() {
    return ::geteuid() == 0 && read_file("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// The same in a network namespace only, as the real root; a test that does not run as the
// real root is marked skipped (false).
inline bool run_in_own_netns_as_real_root() {
    if (std::getenv("KELDON_TEST_MODULES_NS") == nullptr &&
        (!real_root() || shell("unshare -n true").status != 0)) {
        mark_skipped("Skipped: needs the real root and unshare -n");
        return false;
    }
    return run_in_namespaces("-n", "");
}

// A folder with htdocs/ for the program's root; keldon.conf and persist.data go beside it.
class site {
public:
    site() {
        ::chmod(dir_.path().c_str(), 0755);
        ::mkdir(dir_.file("htdocs").c_str(), 0755);
    }
    std::string root() const { return dir_.path() + "/"; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Writes a file under htdocs/, making its folders.
    bool page(const std::string& path, const std::string& body) const {
        std::string full = dir_.file("htdocs/" + path);
        std::string folder = full.substr(0, full.rfind('/'));
        return shell("mkdir -p " + shell_quote(folder)).status == 0 && write_file(full, body);
    }
    // keldon.conf with the server's inner elements (hosts, server module sections).
    bool configure(const std::string& server_inner) const {
        return write_file(file("keldon.conf"),
                          "<root><version>2.16.20.1</version><server><parameters><opsys>"
                          "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>" +
                              server_inner + "</server><console><port>9999</port></console></root>");
    }

private:
    temp_dir dir_;
};

// Waits in steps of 100 ms, for a minute at the most (a guard against a hang, not a
// measure), until ready() gives true; false when it never does.
template <typename F>
bool eventually(F ready) {
    for (int i = 0; i < 600; ++i) {
        if (ready()) {
            return true;
        }
        usleep(100000);
    }
    return false;
}

// The arguments as exec takes them, ending with a null; valid while args is unchanged.
inline std::vector<char*> exec_argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// keldonws --slave on the site, as root of the namespace ("-r"), its output in out.log;
// supervised, the terminal supervisor instead, which starts the server as its child.
class keldonws {
public:
    keldonws(const site& s, const std::string& program, bool supervised = false) {
        std::vector<std::string> args = {program, "--slave", "--root-path", s.root(), "-r"};
        if (supervised) {
            args.erase(args.begin() + 1);
        }
        std::vector<char*> argv = exec_argv(args);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = s.file("out.log");
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~keldonws() { stop(); }
    keldonws(const keldonws&) = delete;
    keldonws& operator=(const keldonws&) = delete;

    bool started() const { return pid_ > 0; }
    // Halts the program (SIGTERM: persist.data is saved on the way out). Its exit code, -1
    // for a death by signal; a program that does not end is killed.
    int stop() {
        if (pid_ <= 0) {
            return status_;
        }
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            usleep(100000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = -3;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -2;
};

// curl with the arguments: its output, or "<curl N>" for exit code N.
// A host element serving htdocs/ with index.html as its index; inner holds the rest
// (module sections, a secure port).
inline std::string host_element(int id, int port, const std::string& inner) {
    return "<host><path>htdocs/</path><running>yes</running><indexes><index>index.html</index></"
           "indexes><id>" +
           std::to_string(id) + "</id><port>" + std::to_string(port) + "</port>" + inner + "</host>";
}

inline std::string curl(const std::string& args) {
    shell_result r = shell("curl -s --max-time 20 " + args);
    return r.status == 0 ? r.output : "<curl " + std::to_string(r.status) + ">";
}

// The status code of one request.
inline std::string status_of(const std::string& args) {
    return curl("-o /dev/null -w '%{http_code}' " + args);
}

// Waits until the URL answers; false when it never does.
inline bool await_http(const std::string& url) {
    for (int i = 0; i < 300; ++i) {
        if (shell("curl -s -o /dev/null --max-time 2 " + url).status == 0) {
            return true;
        }
        usleep(100000);
    }
    return false;
}

// A value of the site's persist.data ("root/server/host@0/stats/total"); "<none>" when it
// is missing.
inline std::string persisted_value(const site& s, const std::string& path) {
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    keldon_conf_cursor c{};
    std::string value = "<none>";
    if (pool != nullptr && keldon_conf_init(&c, pool) &&
        keldon_conf_set_file(&c, s.file("persist.data").c_str(), 0) && keldon_conf_load(&c)) {
        if (keldon_string* v = keldon_conf_get_string_at(&c, path.c_str(), nullptr)) {
            value = keldon_string_cstr(v);
            keldon_object_release(v);
        }
    }
    keldon_conf_close(&c);
    if (pool != nullptr) {
        keldon_object_release(pool);
    }
    return value;
}

}  // namespace keldon::test
