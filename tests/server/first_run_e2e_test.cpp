// The first run as the README tells it: keldonws started from the repository root by the
// relative path build/keldonws (or by scripts/start), without "--root-path", as root and
// as another user. Each test works on a copy of the tree the run needs in a temporary
// folder, so nothing is written into the repository, and runs in a network namespace of
// its own as the real root (only the real root can become another user), where the
// default ports are free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/modules/support/keldonws_run.h"
#include "tests/server/fixtures/support.h"

extern char** environ;

namespace {

using keldon::test::eventually;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

constexpr const char* kSource = KELDON_TEST_SOURCE_ROOT;
constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
constexpr const char* kRootLine = "scripts/start: keldonws runs with root rights (-r)";
constexpr const char* kCreated = "A configuration file was created.";
constexpr const char* kNothingServed = "Critical: Nothing to serve: the server has no host and no console.\n";

// A copy of what a first run needs: the program in build/, the repository's htdocs/ and
// scripts/start, whose install and build steps are stubbed (the program is built already).
// With the welcome page, build/htdocs/ is there as scripts/start leaves it.
class checkout {
public:
    explicit checkout(bool welcome_page) {
        ::chmod(dir_.path().c_str(), 0755);
        const std::string tree = shell_quote(dir_.path());
        const std::string from = shell_quote(kSource);
        std::vector<std::string> steps = {
            "mkdir " + tree + "/build " + tree + "/scripts",
            "cp " + shell_quote(KELDON_TEST_KELDONWS) + " " + tree + "/build/keldonws",
            "cp -R " + from + "/htdocs " + tree + "/",
            "cp " + from + "/scripts/start " + tree + "/scripts/",
            "printf '#!/bin/sh\\n' >" + tree + "/scripts/install-deps",
            "printf '#!/bin/sh\\n' >" + tree + "/scripts/build",
            "chmod 755 " + tree + "/scripts/install-deps " + tree + "/scripts/build",
        };
        if (welcome_page) {
            steps.push_back("cp -R " + tree + "/htdocs " + tree + "/build/htdocs");
        }
        for (const std::string& step : steps) {
            EXPECT_EQ(shell(step).status, 0) << step;
        }
    }
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Gives the build folder to the user that will run the program there.
    void give_build_to_nobody() const {
        EXPECT_EQ(shell("chown -R 65534:65534 " + shell_quote(file("build"))).status, 0);
    }
    // Names of the entries of a folder, one per line, sorted.
    std::string listing(const std::string& folder) const {
        return shell("ls -A " + shell_quote(folder)).output;
    }

private:
    temp_dir dir_;
};

// A command run by sh in a folder, in a process group of its own, its standard output and
// error in a log outside the checkout.
class launched {
public:
    launched(const std::string& folder, const std::string& command) : log_(logs_.file("out.log")) {
        std::string line = "cd " + shell_quote(folder) + " && exec " + command;
        std::vector<std::string> args = {"/bin/sh", "-c", line};
        std::vector<char*> argv = keldon::test::exec_argv(args);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~launched() {
        pid_t group = pid_ > 0 ? pid_ : group_;
        if (group > 0) {
            ::kill(-group, SIGKILL);  // the server child too, when it outlived its supervisor
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    launched(const launched&) = delete;
    launched& operator=(const launched&) = delete;

    std::string output() const { return read_file(log_); }
    // Waits until the output holds the text; false when it does not come, or the command
    // ends without it.
    bool shows(const std::string& text) {
        bool seen = false;
        eventually([&] {
            seen = output().find(text) != std::string::npos;
            return seen || ended();
        });
        return seen || output().find(text) != std::string::npos;
    }
    // The exit code once the command has ended (-1 for a death by signal, -3 when it did
    // not end within the guard).
    int wait() {
        if (!eventually([&] { return ended(); })) {
            return -3;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    int stop() {
        if (!ended()) {
            ::kill(pid_, SIGTERM);
        }
        return wait();
    }
    // After wait: true once no process of the group is left (the server child included).
    bool group_gone() const {
        return eventually([&] { return ::kill(-group_, 0) != 0; });
    }

private:
    bool ended() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            group_ = pid_;
            pid_ = -1;
        }
        return pid_ <= 0;
    }

    temp_dir logs_;
    std::string log_;
    pid_t pid_ = -1;
    pid_t group_ = -1;
    int status_ = -1;  // not a normal exit, for a command that could not be started
};

// The response to GET / on the port with its head.
std::string get_home(int port) {
    return keldon::test::curl("-i http://127.0.0.1:" + std::to_string(port) + "/");
}

std::string host_line(int port) {
    std::string local = port == 80 ? "" : ":" + std::to_string(port);
    return "-- Default host on port " + std::to_string(port) +
           " is up and running (Local URL http://127.0.0.1" + local + ")\n";
}

void expect_welcome_page(int port) {
    std::string response = get_home(port);
    std::string welcome = read_file(std::string(kSource) + "/htdocs/index.html");
    ASSERT_FALSE(welcome.empty());
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nServer: Keldon/2.16.20.1-Q5-Linux KeldonLib/2.16.20.1\r\n"),
              std::string::npos)
        << "the Server header names the system the program was built for: " << response;
    size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << response;
    EXPECT_EQ(response.substr(body + 4), welcome);
}

TEST(FirstRun, StartScriptServesTheWelcomePageAsRootAndAsAnotherUser) {
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    struct row {
        const char* name;
        bool as_nobody;
        int port;  // the first free one of 80, 8000 and 8080 that the user may bind
    };
    for (const row& r : {row{"root", false, 80}, row{"another user", true, 8000}}) {
        SCOPED_TRACE(r.name);
        checkout tree(false);
        if (r.as_nobody) {
            tree.give_build_to_nobody();
        }
        {
            launched start(tree.path(), std::string(r.as_nobody ? kAsNobody : "") + "scripts/start");
            ASSERT_TRUE(start.shows(host_line(r.port))) << start.output();
            std::string out = start.output();
            EXPECT_NE(out.find(kCreated), std::string::npos) << out;
            EXPECT_EQ(out.find(kRootLine) != std::string::npos, !r.as_nobody) << out;
            expect_welcome_page(r.port);
            EXPECT_EQ(start.stop(), 0) << start.output();
        }
        EXPECT_EQ(tree.listing(tree.file("build")), "htdocs\nkeldon.conf\nkeldonws\nlog\npersist.data\n")
            << "the configuration and the welcome page are in the program's folder";
        EXPECT_EQ(tree.listing(tree.path()), "build\nhtdocs\nscripts\n") << "nothing beside it";
        if (r.as_nobody) {
            struct stat st {};
            ASSERT_EQ(::stat(tree.file("build/keldon.conf").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            continue;
        }
        // With a system user configured, root is left to the server's own switch, and a
        // page folder of the user's own is never replaced.
        std::string conf = read_file(tree.file("build/keldon.conf"));
        size_t at = conf.find("<opsys>");
        ASSERT_NE(at, std::string::npos) << conf;
        conf.insert(at + 7, "<sysuser>nobody</sysuser>");
        ASSERT_TRUE(write_file(tree.file("build/keldon.conf"), conf));
        ASSERT_TRUE(write_file(tree.file("build/htdocs/index.html"), "my own page\n"));
        tree.give_build_to_nobody();
        launched again(tree.path(), "scripts/start");
        ASSERT_TRUE(again.shows(host_line(80))) << again.output();
        EXPECT_EQ(again.output().find(kRootLine), std::string::npos) << again.output();
        EXPECT_EQ(again.output().find(kCreated), std::string::npos) << again.output();
        EXPECT_EQ(keldon::test::curl("http://127.0.0.1/"), "my own page\n");
        EXPECT_EQ(again.stop(), 0) << again.output();
    }
}

TEST(FirstRun, RelativeAndAbsoluteStartsBehaveTheSame) {
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    temp_dir elsewhere;
    struct row {
        const char* name;
        std::string folder;   // where the program is started; empty: the checkout
        std::string program;  // as typed there; "@" stands for the checkout
    };
    const row rows[] = {
        {"relative path from the repository root", "", "build/keldonws"},
        {"absolute path from another folder", elsewhere.path(), "@/build/keldonws"},
        {"relative path from the program's folder", "@/build", "./keldonws"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        checkout tree(true);
        auto in_tree = [&](std::string text) {
            if (text.empty()) {
                return tree.path();
            }
            if (text[0] == '@') {
                text.replace(0, 1, tree.path());
            }
            return text;
        };
        launched p(in_tree(r.folder), shell_quote(in_tree(r.program)) + " -r");
        ASSERT_TRUE(p.shows(host_line(80))) << p.output();
        EXPECT_NE(p.output().find(kCreated), std::string::npos) << p.output();
        expect_welcome_page(80);
        EXPECT_EQ(read_file(tree.file("build/log/keldonws.pid")).empty(), false) << "in the root folder";
        EXPECT_EQ(p.stop(), 0) << p.output();
        EXPECT_EQ(tree.listing(tree.file("build")), "htdocs\nkeldon.conf\nkeldonws\nlog\npersist.data\n");
        EXPECT_EQ(tree.listing(tree.path()), "build\nhtdocs\nscripts\n");
        EXPECT_EQ(tree.listing(elsewhere.path()), "") << "nothing in the folder it was started from";
    }
}

TEST(FirstRun, ConfigurationThatCannotBeSavedOrReadEndsTheProgramWithItsFullPath) {
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    struct row {
        const char* name;
        bool as_nobody;
        mode_t build_mode;     // of the root folder
        std::string conf;      // an existing keldon.conf (root's, mode 0600), or none
        std::string messages;  // lines expected in order; "@" stands for the checkout
        bool saved;            // the configuration was created before the start-up failed
    };
    const row rows[] = {
        {"read-only root folder", true, 0555, "",
         "Error: Permission denied (file: @/build/keldon.conf - line: 0 - col: 0)\n"
         "Error: Cannot save the configuration file (file: @/build/keldon.conf - line: 0 - col: 0)\n",
         false},
        {"configuration the user cannot read", true, 0755,
         "<root><version>2.16.20.1</version><console><port>9999</port></console></root>",
         "Critical: Cannot read the configuration file: Permission denied (file: @/build/keldon.conf - "
         "line: 0 - col: 0)\n",
         false},
        {"root without a system user or -r", false, 0755, "",
         "Critical: Cannot execute the server using root privileges", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        checkout tree(true);
        if (r.as_nobody) {
            tree.give_build_to_nobody();
        }
        if (!r.conf.empty()) {
            ASSERT_TRUE(write_file(tree.file("build/keldon.conf"), r.conf));
            ASSERT_EQ(::chmod(tree.file("build/keldon.conf").c_str(), 0600), 0);
        }
        ASSERT_EQ(::chmod(tree.file("build").c_str(), r.build_mode), 0);
        std::string before = tree.listing(tree.file("build"));
        launched p(tree.path(), std::string(r.as_nobody ? kAsNobody : "") + "build/keldonws");
        EXPECT_EQ(p.wait(), 1) << p.output();
        EXPECT_TRUE(p.group_gone()) << "the server child ended too";
        std::string out = p.output();
        std::string expected = r.messages;
        for (size_t at; (at = expected.find('@')) != std::string::npos;) {
            expected.replace(at, 1, tree.path());
        }
        size_t found = out.find(expected);
        EXPECT_NE(found, std::string::npos) << out;
        EXPECT_NE(out.find(kNothingServed, found == std::string::npos ? 0 : found), std::string::npos)
            << "the reason comes first: " << out;
        EXPECT_EQ(out.find(kCreated) != std::string::npos, r.saved) << out;
        ::chmod(tree.file("build").c_str(), 0755);
        EXPECT_EQ(tree.listing(tree.file("build")), r.saved ? "htdocs\nkeldon.conf\nkeldonws\n" : before);
    }
}

}  // namespace
