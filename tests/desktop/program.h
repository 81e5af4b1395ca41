// keldon-desktop as a program, from a copy of the build's bundle with the real keldonws
// beside it: its script fed and its transcript read by the test, its processes found in
// /proc.
#pragma once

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/fixtures/support.h"

extern char** environ;

namespace keldon::test {

inline const std::string kDesktopBundle = "Keldon Web Server.app";

// The arguments of a process, or empty when it is gone.
inline std::vector<std::string> cmdline_of(pid_t pid) {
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
inline std::vector<pid_t> processes_of(const std::string& program) {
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

// How a keldon-desktop run is set up.
struct desktop_options {
    std::string base = "/tmp";  // where the case's folder is made
    std::string subfolder;      // the folder in it that holds the bundle ("" for the case's own)
    bool as_root = false;       // as root of the system, else as user 65534 in a user namespace of its own
    std::string saved_setuid = "1";        // the user default "Setuid" of an earlier run ("" for none)
    std::string program_in_bundle;         // a text to stand in for the bundle's keldonws ("" keeps it)
    std::vector<std::string> environment;  // further variables
};

// keldon-desktop in a folder of its own: the bundle copy beside htdocs/, a home folder,
// the Launch Daemons folder daemons/, the rights database rights.plist, the script written
// as the test goes, the transcript collected by a thread.
class desktop_program {
public:
    explicit desktop_program(desktop_options o = {}) : options_(std::move(o)), dir_(options_.base) {
        folder_ = dir_.path() + "/" + (options_.subfolder.empty() ? "" : options_.subfolder + "/");
        bundle_ = folder_ + kDesktopBundle;
        ok_ = shell("mkdir -p " + shell_quote(folder_ + "htdocs") + " " + shell_quote(folder_ + "home") +
                    " " + shell_quote(folder_ + "daemons") + " && cp -a " +
                    shell_quote(std::string(KELDON_TEST_BUNDLE)) + " " + shell_quote(folder_))
                      .status == 0 &&
              write_file(folder_ + "htdocs/index.html", "welcome\n") &&
              chmod(dir_.path().c_str(), 0755) == 0 && chmod(folder_.c_str(), 0755) == 0;
        if (!options_.saved_setuid.empty()) {
            ok_ = ok_ && shell("mkdir -p " + shell_quote(folder_ + "home/Library/Preferences")).status == 0 &&
                  write_file(folder_ + "home/Library/Preferences/com.morvel.KeldonWebServer.plist",
                             "<plist version=\"1.0\"><dict><key>Setuid</key><integer>" +
                                 options_.saved_setuid + "</integer></dict></plist>");
        }
        if (!options_.program_in_bundle.empty()) {
            ok_ = ok_ && write_file(server(), options_.program_in_bundle);
        }
    }
    ~desktop_program() {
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
    desktop_program(const desktop_program&) = delete;
    desktop_program& operator=(const desktop_program&) = delete;

    const std::string& folder() const { return folder_; }
    std::string server() const { return bundle_ + "/Contents/MacOS/keldonws"; }

    const std::string& bundle() const { return bundle_; }
    bool ok() const { return ok_; }

    // Starts the program (again, once it ended) with the leading lines of its script
    // waiting on its standard input: as root, or as user 65534 in a user namespace of its
    // own inside this one.
    bool start(const std::vector<std::string>& leading = {}) {
        if (!ok_ || pid_ > 0) {
            return false;
        }
        if (reader_.joinable()) {
            reader_.join();
            close(to_);
            std::lock_guard<std::mutex> hold(mutex_);
            ended_ = false;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        for (const std::string& line : leading) {
            std::string text = line + "\n";
            if (write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                return false;
            }
        }
        std::string program = bundle_ + "/Contents/MacOS/keldon-desktop";
        std::vector<std::string> args = {"unshare", "--user", "--map-user=65534", "--map-group=65534",
                                         program};
        if (options_.as_root) {
            args = {program};
        }
        // The case's own variables first: the first of a name is the one a program sees.
        std::vector<std::string> env = options_.environment;
        env.insert(env.end(), {"HOME=" + folder_ + "home", "PATH=/usr/bin:/bin",
                               "KELDON_DESKTOP_LAUNCH_DAEMONS=" + folder_ + "daemons/",
                               "KELDON_DESKTOP_RIGHTS=" + folder_ + "rights.plist"});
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
        int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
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
        grew_.wait_for(hold, std::chrono::seconds(90), [&] {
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
    desktop_options options_;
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

}  // namespace keldon::test
