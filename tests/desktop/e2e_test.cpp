// keldon-desktop from a copy of the build's bundle, with the real keldonws beside it: the
// program runs as an ordinary user (65534) in a network namespace of the test's own, its
// script fed and its transcript read by the test, curl as the browser would be.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/modules/support/keldonws_run.h"

extern char** environ;

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

constexpr auto kWait = std::chrono::seconds(90);
const std::string kBundle = "Keldon Web Server.app";

// The arguments of a process, or empty when it is gone.
std::vector<std::string> cmdline_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// The processes running that program.
std::vector<pid_t> processes_of(const std::string& program) {
    std::vector<pid_t> found;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            std::vector<std::string> args = pid > 0 ? cmdline_of(pid) : std::vector<std::string>{};
            if (!args.empty() && args[0] == program) {
                found.push_back(pid);
            }
        }
        closedir(d);
    }
    return found;
}

// keldon.conf without its layout blanks, so that an element and its value read as one.
std::string configuration(const std::string& folder) {
    std::string compact;
    for (char c : read_file(folder + "keldon.conf")) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            compact.push_back(c);
        }
    }
    return compact;
}

// The four-second step of the server's start stamp.
long step_of(time_t t) {
    return static_cast<long>(t / 4);
}

// keldon-desktop in a folder of its own: the bundle copy beside htdocs/, a home folder,
// the script written as the test goes, the transcript collected by a thread.
class desktop {
public:
    explicit desktop(const std::string& program_in_bundle = "") {
        folder_ = dir_.path() + "/";
        bundle_ = folder_ + kBundle;
        ok_ = shell("mkdir -p " + shell_quote(folder_ + "htdocs") + " " + shell_quote(folder_ + "home") +
                    " " + shell_quote(folder_ + "daemons") + " && cp -a " +
                    shell_quote(std::string(KELDON_TEST_BUNDLE)) + " " + shell_quote(folder_))
                      .status == 0 &&
              write_file(folder_ + "htdocs/index.html", "welcome\n") && chmod(dir_.path().c_str(), 0755) == 0;
        // An earlier run where the user declined the ports below 1024: the launch asks nothing.
        ok_ = ok_ && shell("mkdir -p " + shell_quote(folder_ + "home/Library/Preferences")).status == 0 &&
              write_file(folder_ + "home/Library/Preferences/com.morvel.KeldonWebServer.plist",
                         "<plist version=\"1.0\"><dict><key>Setuid</key><integer>1</integer></dict></plist>");
        if (!program_in_bundle.empty()) {
            ok_ = ok_ && write_file(server(), program_in_bundle);
        }
    }
    ~desktop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (pid_t child : processes_of(server())) {
            kill(child, SIGKILL);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (to_ >= 0) {
            close(to_);
        }
    }
    desktop(const desktop&) = delete;
    desktop& operator=(const desktop&) = delete;

    const std::string& folder() const { return folder_; }
    std::string server() const { return bundle_ + "/Contents/MacOS/keldonws"; }

    // Starts the program as user 65534 (in a user namespace of its own inside this one).
    bool start() {
        if (!ok_) {
            return false;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        std::string program = bundle_ + "/Contents/MacOS/keldon-desktop";
        std::vector<std::string> args = {"unshare", "--user", "--map-user=65534", "--map-group=65534",
                                         program};
        std::vector<std::string> env = {"HOME=" + folder_ + "home", "PATH=/usr/bin:/bin",
                                        "KELDON_DESKTOP_LAUNCH_DAEMONS=" + folder_ + "daemons/",
                                        "KELDON_DESKTOP_RIGHTS=" + folder_ + "rights.plist"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) {
                env.push_back(std::string(keep) + "=" + v);
            }
        }
        std::vector<char*> argv, envp;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string errors = folder_ + "stderr.log";
        posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int rc = posix_spawnp(&pid_, "unshare", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return false;
        }
        int from = out[0];
        reader_ = std::thread([this, from] {
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = read(from, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<size_t>(n));
                std::lock_guard<std::mutex> hold(mutex_);
                for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    lines_.push_back(pending.substr(0, end));
                }
                grew_.notify_all();
            }
            close(from);
            std::lock_guard<std::mutex> hold(mutex_);
            ended_ = true;
            grew_.notify_all();
        });
        return true;
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Waits for a transcript line beginning with the text, after the one found last.
    bool await(const std::string& prefix) {
        std::unique_lock<std::mutex> hold(mutex_);
        bool found = false;
        grew_.wait_for(hold, kWait, [&] {
            for (; next_ < lines_.size(); ++next_) {
                if (lines_[next_].rfind(prefix, 0) == 0) {
                    ++next_;
                    found = true;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    // The lines after the last one found that the next ones will be searched in.
    size_t mark() {
        std::lock_guard<std::mutex> hold(mutex_);
        return next_;
    }
    std::vector<std::string> lines_from(size_t from) {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::vector<std::string>(lines_.begin() + static_cast<long>(std::min(from, lines_.size())),
                                        lines_.end());
    }
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> hold(mutex_);
        int n = 0;
        for (const std::string& l : lines_) {
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::string transcript() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string text;
        for (const std::string& l : lines_) {
            text += l + "\n";
        }
        return text + "-- stderr:\n" + read_file(folder_ + "stderr.log");
    }

    // The program's exit status once it has ended (-1 for a signal, -2 when it does not end).
    int wait_exit() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(100000);
        }
        return -2;
    }
    pid_t pid() const { return pid_; }

    // The server child: the one process running the bundle's keldonws.
    pid_t child() {
        for (int i = 0; i < 300; ++i) {
            std::vector<pid_t> found = processes_of(server());
            if (found.size() == 1) {
                return found[0];
            }
            usleep(100000);
        }
        return -1;
    }

    // Dumps the menu and returns its item lines.
    std::vector<std::string> dump(const std::string& menu) {
        size_t from = mark();
        send("dump " + menu);
        send("wait 0");  // echoed once the listing is written
        if (!await("> wait 0")) {
            return {};
        }
        std::vector<std::string> listing;
        bool in = false;
        for (const std::string& l : lines_from(from)) {
            if (l.rfind("menu ", 0) == 0) {
                in = true;
            } else if (in && l.rfind("  ", 0) == 0) {
                listing.push_back(l);
            } else if (in) {
                break;
            }
        }
        return listing;
    }

private:
    temp_dir dir_;
    std::string folder_, bundle_;
    bool ok_ = false;
    pid_t pid_ = -1;
    int to_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    bool ended_ = false;
};

// Waits until the clock is in a later four-second step than the time given: a server
// started from then on has a new start stamp.
void wait_for_next_step(time_t after) {
    while (step_of(std::time(nullptr)) <= step_of(after)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(DesktopE2E, FirstLaunchServesTheFolderAndTheHostsMenuDrivesIt) {
    if (!run_in_own_netns()) {
        return;
    }
    desktop d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("log Keldon Web Server Q5 (v 2.16.20.1)\\x0aCopyright")) << d.transcript();
    time_t started = std::time(nullptr);
    pid_t child = d.child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(cmdline_of(child),
              (std::vector<std::string>{d.server(), "--slave", "--interactive", "--root-path", d.folder()}));
    ASSERT_TRUE(
        d.await("log -- Default host on port 8000 is up and running (Local URL http://127.0.0.1:8000)"))
        << d.transcript();
    ASSERT_TRUE(d.await("log Console local URL: http://127.0.0.1:9999")) << d.transcript();
    ASSERT_TRUE(
        d.await("alert warning \"A configuration file was created\" \"Press OK to continue with the console "
                "access configuration.\" [\"OK\"] -> 1000 (unscripted)"))
        << d.transcript();
    ASSERT_TRUE(d.await("open http://127.0.0.1:9999")) << d.transcript();
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n");
    EXPECT_EQ(d.dump("Hosts"), (std::vector<std::string>{
                                   "  item \"Default host on port 8000 [Running]\" tag 0 enabled",
                                   "    item \"Start\" tag 0 disabled",
                                   "    item \"Stop\" tag 1 enabled",
                                   "    item \"Edit\" tag 2 enabled",
                                   "    item \"Browse\" tag 3 enabled",
                                   "  separator",
                                   "  item \"Add Host\u2026\" tag 0 enabled",
                                   "  item \"Browse Site\" tag 0 disabled",
                                   "  item \"Console\" tag 0 enabled",
                                   "  item \"Start Server\" tag 0 enabled",
                               }))
        << d.transcript();

    d.send("choose Hosts/Default host on port 8000 [Running]/Edit");
    EXPECT_TRUE(d.await("open http://127.0.0.1:9999/hosts/host@0/edit/")) << d.transcript();
    d.send("choose Hosts/Add Host...");
    EXPECT_TRUE(d.await("open http://127.0.0.1:9999/hosts/host@1/edit/")) << d.transcript();
    d.send("choose Hosts/Default host on port 8000 [Running]/Browse");
    EXPECT_TRUE(d.await("open http://127.0.0.1:8000")) << d.transcript();
    d.send("choose Help/Getting Started");
    EXPECT_TRUE(d.await("help \"Keldon Web Server Help\" \"start.html\" \"" + d.folder() + kBundle +
                        "/Contents/Resources/help/start.html\""))
        << d.transcript();

    // Stop: the server records it, restarts for it, and the new process's first poll shows it.
    wait_for_next_step(started);
    d.send("choose Hosts/Default host on port 8000 [Running]/Stop");
    ASSERT_TRUE(d.await("log -- Default host on port 8000 is stopped")) << d.transcript();
    started = std::time(nullptr);
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "<curl 7>") << "nothing listens on 8000";
    EXPECT_NE(configuration(d.folder()).find("<running>no</running>"), std::string::npos);
    std::vector<std::string> stopped = d.dump("Hosts/Default host on port 8000 [Stopped]");
    EXPECT_EQ(stopped,
              (std::vector<std::string>{"  item \"Start\" tag 0 enabled", "  item \"Stop\" tag 1 disabled",
                                        "  item \"Edit\" tag 2 enabled", "  item \"Browse\" tag 3 disabled"}))
        << d.transcript();

    wait_for_next_step(started);
    d.send("choose Hosts/Default host on port 8000 [Stopped]/Start");
    ASSERT_TRUE(d.await("log -- Default host on port 8000 is up and running")) << d.transcript();
    started = std::time(nullptr);
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n");

    // A child killed after its first four-second step: logged, no alert, a new child.
    wait_for_next_step(started);
    int alerts = d.count("alert ");
    child = d.child();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(
        d.await("log The server died unexpectedly (code=0xFFFFFFFF), it is being restarted automatically."))
        << d.transcript();
    ASSERT_TRUE(d.await("log -- Default host on port 8000 is up and running")) << d.transcript();
    EXPECT_EQ(d.count("alert "), alerts) << d.transcript();
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    std::vector<std::string> after = d.dump("Hosts");
    ASSERT_EQ(after.size(), 10u) << "one host item with its four actions, the separator, the fixed items\n"
                                 << d.transcript();
    EXPECT_EQ(after[0], "  item \"Default host on port 8000 [Running]\" tag 0 enabled");
    EXPECT_EQ(after[5], "  separator");
    EXPECT_EQ(after[6], "  item \"Add Host\u2026\" tag 0 enabled");

    // Quit halts the server and waits for it.
    child = d.child();
    d.send("quit");
    EXPECT_EQ(d.wait_exit(), 0) << d.transcript();
    EXPECT_TRUE(processes_of(d.server()).empty()) << "no keldonws left";
    EXPECT_NE(kill(child, 0), 0);
}

TEST(DesktopE2E, ConsolePortAboutStartupAndAStopSignalThatLeavesTheServerRunning) {
    if (!run_in_own_netns()) {
        return;
    }
    desktop d;
    ASSERT_TRUE(write_file(d.folder() + "daemons/com.morvel.KeldonWebServer.plist", "<plist/>"));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("open http://127.0.0.1:9999")) << d.transcript();

    d.send("choose Keldon Web Server/Startup...");
    EXPECT_TRUE(d.await("window \"Startup\" shown Manual=off Automatic=on")) << d.transcript();
    d.send("press Startup/OK");
    EXPECT_TRUE(d.await("window \"Startup\" closed")) << d.transcript();

    d.send("choose Keldon Web Server/About...");
    EXPECT_TRUE(
        d.await("window \"About\" shown Version=\"Keldon Web Server Q5 (v 2.16.20.1)\" "
                "Copyright=\"Copyright \u00a9 2001-2025 "))
        << d.transcript();
    d.send("press About/Check for Updates");
    EXPECT_TRUE(d.await("open https://")) << d.transcript();

    d.send("choose Keldon Web Server/Console Port...");
    EXPECT_TRUE(d.await("window \"Console Port\" shown Port=\"9999\"")) << d.transcript();
    d.send("press Console Port/Auto Detect");
    EXPECT_TRUE(d.await("control \"Console Port/Port\" \"10000\"")) << d.transcript();
    d.send("answer 1001");
    d.send("press Console Port/OK");
    EXPECT_TRUE(
        d.await("alert warning \"Start/Restart the server to apply changes?\" \"\" [\"No\" \"Yes\"] -> 1001"))
        << d.transcript();
    ASSERT_TRUE(d.await("log Console local URL: http://127.0.0.1:10000")) << d.transcript();
    EXPECT_NE(configuration(d.folder()).find("<console><port>10000</port>"), std::string::npos);
    EXPECT_EQ(d.count("alert "), 2) << "the created alert and the question, nothing more\n" << d.transcript();
    EXPECT_EQ(d.count("syslog "), 0) << "the startup method in place sends no command";

    pid_t child = d.child();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.transcript();
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n") << "the server outlives the application";
    EXPECT_EQ(kill(child, 0), 0);
}

TEST(DesktopE2E, ABundleThatCannotRunItsServerSaysSoAndStaysUp) {
    struct {
        const char* name;
        const char* program;  // the bundle's keldonws instead of the server, or null for none
        mode_t mode;
        const char* report;
    } cases[] = {
        {"none", nullptr, 0,
         "alert warning \"Keldon Web Server\" \"Cannot start the application.\\x0a\" [\"OK\"] -> 1000"},
        {"not executable", "#!/bin/sh\n", 0644,
         "alert warning \"Keldon Web Server\" \"Cannot start the application.\\x0a\" [\"OK\"] -> 1000"},
        {"cannot be run", "#!/nonexistent/interpreter\n", 0755, "log Cannot launch the server process."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop d;
        if (c.program == nullptr) {
            ASSERT_EQ(unlink(d.server().c_str()), 0);
        } else {
            ASSERT_TRUE(write_file(d.server(), c.program));
            ASSERT_EQ(chmod(d.server().c_str(), c.mode), 0);
        }
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.await(c.report)) << d.transcript();
        d.send("wait 1.5");
        d.send("choose Hosts/Start Server");
        ASSERT_TRUE(d.await(c.report)) << "Start Server tries again\n" << d.transcript();
        EXPECT_EQ(d.count(c.report), 2);
        EXPECT_EQ(d.count("alert "), std::string(c.report).rfind("alert", 0) == 0 ? 2 : 0) << d.transcript();
        d.send("choose Hosts/Console");
        d.send("quit");
        EXPECT_EQ(d.wait_exit(), 0) << d.transcript();
        EXPECT_NE(d.transcript().find("# not enabled: Hosts/Console"), std::string::npos) << d.transcript();
    }
}

}  // namespace
