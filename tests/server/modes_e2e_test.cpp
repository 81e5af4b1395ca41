// The real keldonws in its supervisor modes (terminal front end, daemon, watchdog) and
// the --stop and --restart requests, each test in namespaces of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/modules/support/keldonws_run.h"

extern char** environ;

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::eventually;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::run_in_own_netns_with;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;

// The port and the index page match what the tests ask for: they fetch the root of port 8080 and
// expect the home page.
const std::string kHost =
    "<host><path>htdocs/</path><running>yes</running><indexes><index>index.html</index></indexes>"
    "<id>1</id><port>8080</port></host>";

// One host on port 8080 with a home page.
bool serving(const site& s) {
    return s.page("index.html", "home\n") && s.configure(kHost);
}

bool alive(pid_t pid) {
    // Signal 0 only asks whether the process exists, and a zombie still does, so its state is read
    // as well: in stat it follows the parenthesis that closes the command name. Zero and negative
    // numbers are refused first, because kill would take them as process groups.
    return pid > 0 && ::kill(pid, 0) == 0 &&
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
}

// The first child of a process, or -1.
pid_t child_of(pid_t pid) {
    // The file lists the children started by the main thread, separated by spaces, and atoi stops
    // after the first.
    std::string text =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return text.empty() ? -1 : std::atoi(text.c_str());
}

// keldonws with the given arguments after the program path, its standard output and
// error in out.log, its standard input a pipe of ours.
class program {
public:
    // The arguments are taken by value because argv points into them until the spawn. The program
    // path is inserted before the pointers are collected, since inserting moves the strings.
    program(const site& s, std::vector<std::string> args) : log_(s.file("out.log")) {
        args.insert(args.begin(), kProgram);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int in[2];
        // Without a pipe nothing is started: pid_ and input_ keep their -1 and the destructor has
        // nothing to do.
        if (::pipe(in) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        // The child must not hold the write end of its own input, or it would never see the end of
        // that input after the test closes its side.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Has to follow the opening of the log: descriptor 2 becomes a copy of what 1 is at that
        // moment.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        // Kept open for the life of the object, so the program does not meet an end of input while
        // a test is running.
        input_ = in[1];
    }
    ~program() {
        // A program that wait() has reaped has pid_ at -1 and is left alone. Otherwise it is
        // killed and reaped here, which also covers a test that stops early at a failed assertion.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) {
            ::close(input_);
        }
    }
    // A copy would kill the same process and close the same descriptor a second time.
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(log_); }
    bool shows(const std::string& text) const {
        // The whole log is searched on each try, so text from before the call counts too.
        return eventually([&] { return output().find(text) != std::string::npos; });
    }
    void say(const std::string& line) const {
        std::string l = line + "\n";
        // The newline ends the command. A failed assertion leaves this method but not the test
        // that called it.
        ASSERT_EQ(::write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The exit code once the program has ended (-1 for a death by signal, -3 when it
    // did not end within the guard).
    int wait() {
        int status = 0;
        // Polls without blocking, so a program that hangs costs the guard time and not the whole
        // run.
        bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!done) {
            return -3;
        }
        // The process is reaped and its number may be given out again, so the destructor must not
        // signal it. After a time-out pid_ stays set and the destructor does the killing.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
};

std::string run_control(const site& s, const std::string& request) {
    // Both streams are joined, so a caller that expects an empty result also rules out error
    // messages.
    return shell(shell_quote(kProgram) + " " + request + " --root-path " + shell_quote(s.root()) + " 2>&1")
        .output;
}

pid_t pid_file(const site& s) {
    // Text without a leading number gives 0, which no process has, so callers can poll until the
    // value fits.
    return std::atoi(read_file(s.file("log/keldonws.pid")).c_str());
}

// A pid whose child differs from the given one (and is alive).
pid_t new_child(pid_t parent, pid_t old) {
    pid_t found = -1;
    eventually([&] {
        found = child_of(parent);
        // The killed child can stay listed until its parent reaps it, hence the comparison with
        // the old number and the check for life.
        return found > 0 && found != old && alive(found);
    });
    return found;
}

TEST(SupervisorModes, TerminalReportsRestartsACrashAndStopsOnSigterm) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(serving(s));
    program p(s, {"--root-path", s.root(), "-r"});
    ASSERT_GT(p.pid(), 0);
    ASSERT_TRUE(p.shows("Console local URL: http://127.0.0.1:9999\n")) << p.output();
    // Taken once the console line is there; the banner and the host report are expected to be in
    // the log by then.
    std::string out = p.output();
    EXPECT_NE(out.find("Keldon Web Server Q5 (v 2.16.20.1)\nCopyright (C) 2001-2025 "), std::string::npos)
        << out;
    EXPECT_NE(out.find("-- Default host on port 8080 is up and running (Local URL http://127.0.0.1:8080)\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    EXPECT_EQ(curl("http://127.0.0.1:8080/"), "home\n");

    // The server runs as a child of the started process, so the test can crash it and leave the
    // supervisor standing.
    pid_t first = child_of(p.pid());
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    // The death by signal is reported as code -1, printed as 32 bits in hexadecimal.
    ASSERT_TRUE(
        p.shows("Critical: The server died unexpectedly (code=0xFFFFFFFF), it is being restarted "
                "automatically.\n"))
        << p.output();
    pid_t second = new_child(p.pid(), first);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    EXPECT_EQ(curl("http://127.0.0.1:8080/"), "home\n");

    ::kill(p.pid(), SIGTERM);
    // 0 means the supervisor caught the signal and ended in order; a death by SIGTERM would give
    // -1 here.
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_TRUE(eventually([&] { return !alive(second); }));
}

TEST(SupervisorModes, WithoutAConsoleACrashEndsTheSupervisor) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(serving(s));
    std::string conf = read_file(s.file("keldon.conf"));
    size_t at = conf.find("<console><port>9999</port>");
    // Checked first, because replace throws when it is given npos as the position.
    ASSERT_NE(at, std::string::npos);
    // 26 is the length of the text searched for: 9 for the console tag, 6 and 7 for the port tags
    // and 4 for the number.
    conf.replace(at, 26, "<console><port>0</port>");
    ASSERT_TRUE(keldon::test::write_file(s.file("keldon.conf"), conf));
    program p(s, {"--root-path", s.root(), "-r"});
    ASSERT_TRUE(p.shows("The console is not running\n")) << p.output();
    pid_t child = child_of(p.pid());
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    // With the console off, the same crash that is repaired in the test above ends the supervisor,
    // with code 0 and no report of it.
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_EQ(p.output().find("died unexpectedly"), std::string::npos) << p.output();
}

// A system log of the test's own: /dev/log of a mount namespace is a datagram socket the
// test binds. The new /dev is a tmpfs, made on a temporary folder that is gone again once
// it is mounted on /dev.
const char* kOwnDevLog =
    "d=$(mktemp -d) && mount -t tmpfs tmpfs $d && touch $d/null $d/urandom $d/random $d/zero && "
    "mount --bind /dev/null $d/null && mount --bind /dev/urandom $d/urandom && "
    "mount --bind /dev/random $d/random && mount --bind /dev/zero $d/zero && mount --rbind $d /dev && "
    "umount -l $d && rmdir $d && ";

class syslog_listener {
public:
    syslog_listener() {
        // Closed on exec, so the keldonws started later does not inherit the listener's socket.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "/dev/log");
        ::unlink("/dev/log");
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A tenth of a second. When no message is waiting, recv gives up after that and until()
        // can look at the text and try again.
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~syslog_listener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }
    // Reads messages until one holds the text; all read so far, one per line.
    bool until(const std::string& text) {
        return eventually([&] {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
                seen_.append(buf, n);
                // The newline marks where a message begins, which lets a test find the priority in
                // front of a given text.
                seen_ += '\n';
            }
            return seen_.find(text) != std::string::npos;
        });
    }
    const std::string& seen() const { return seen_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string seen_;
};

TEST(SupervisorModes, DaemonWithoutDetachingLogsWithPriorities) {
    if (!run_in_own_netns_with(kOwnDevLog)) {
        return;
    }
    // The listener has to be bound before the program starts, or its first reports would find no
    // socket.
    syslog_listener log;
    ASSERT_TRUE(log.ok());
    site s;
    ASSERT_TRUE(serving(s));
    // Without detaching, the started process stays the supervisor, so p.pid() is the number in the
    // log lines and the parent of the server.
    program p(s, {"-d", "--nodetach", "--root-path", s.root(), "-r"});
    // LOG_DAEMON with LOG_INFO is 30, with LOG_ERR 27.
    ASSERT_TRUE(log.until("Keldon Web Server[" + std::to_string(p.pid()) +
                          "]: Console local URL: http://127.0.0.1:9999\n"))
        << log.seen();
    EXPECT_NE(log.seen().find("<30>"), std::string::npos) << log.seen();
    EXPECT_NE(log.seen().find("-- Default host on port 8080 is up and running"), std::string::npos)
        << log.seen();
    pid_t child = child_of(p.pid());
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    ASSERT_TRUE(log.until("The server died unexpectedly (code=0xFFFFFFFF)")) << log.seen();
    // Goes back from the report to the newline before it; the four characters after that are the
    // priority of the same message. With no newline before it the message is the first, and the
    // comparison starts at 0.
    size_t at = log.seen().find("The server died unexpectedly");
    size_t line = log.seen().rfind('\n', at);
    EXPECT_EQ(log.seen().compare(line == std::string::npos ? 0 : line + 1, 4, "<27>"), 0) << log.seen();
    EXPECT_EQ(p.output(), "");  // everything went to the log
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(SupervisorModes, DaemonEndsWithOneWhenTheStartUpLeavesNothingToServe) {
    if (!run_in_own_netns_with(kOwnDevLog)) {
        return;
    }
    syslog_listener log;
    ASSERT_TRUE(log.ok());
    site s;
    ASSERT_TRUE(keldon::test::write_file(s.file("keldon.conf"), "<root><server>\n"));
    program p(s, {"-d", "--nodetach", "--root-path", s.root(), "-r"});
    EXPECT_EQ(p.wait(), 1) << p.output();
    ASSERT_TRUE(log.until("Nothing to serve: the server has no host and no console.")) << log.seen();
    // If the reason is missing, find gives npos, the largest value, and the comparison below fails
    // as it should.
    size_t reason = log.seen().find("The configuration file is not well-formed XML");
    EXPECT_LT(reason, log.seen().find("Nothing to serve")) << "the reason is logged first: " << log.seen();
    EXPECT_EQ(read_file(s.file("keldon.conf")), "<root><server>\n") << "left as it was";
}

// Processes whose command line names the folder.
int processes_of(const site& s) {
    // The bracket keeps the pattern from matching the shell that runs pgrep.
    return std::atoi(shell("pgrep -c -f " + shell_quote("[k]eldonws.*" + s.root())).output.c_str());
}

TEST(SupervisorModes, DaemonReturnsAtOnceAndServesUntilStop) {
    if (!run_in_own_netns_with(kOwnDevLog)) {
        return;
    }
    syslog_listener log;
    ASSERT_TRUE(log.ok());
    site s;
    ASSERT_TRUE(serving(s));
    program p(s, {"-d", "--root-path", s.root(), "-r"});
    // The started process ends at once with 0 while the detached daemon runs on, so from here the
    // test reaches it through the log, the port and the pid file.
    EXPECT_EQ(p.wait(), 0);
    // Read the reports as they come: a full log socket would hold the daemon up.
    ASSERT_TRUE(log.until("Console local URL: http://127.0.0.1:9999")) << log.seen();
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    EXPECT_EQ(curl("http://127.0.0.1:8080/"), "home\n");
    // Waited for because --stop finds the server through this file.
    EXPECT_TRUE(eventually([&] { return pid_file(s) > 0; }));
    run_control(s, "--stop");
    EXPECT_TRUE(eventually([&] { return processes_of(s) == 0; })) << shell("ps -ef").output;
    EXPECT_NE(curl("http://127.0.0.1:8080/"), "home\n");
}

TEST(SupervisorModes, RestartGivesANewServerUnderTheSameSupervisor) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(serving(s));
    program p(s, {"--root-path", s.root(), "-r"});
    ASSERT_TRUE(p.shows("Console local URL:")) << p.output();
    pid_t first = child_of(p.pid());
    // The file names the server, not its supervisor. It must be written before --restart is sent.
    ASSERT_TRUE(eventually([&] { return pid_file(s) == first; })) << read_file(s.file("log/keldonws.pid"));
    run_control(s, "--restart");
    pid_t second = new_child(p.pid(), first);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(alive(p.pid()));
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    // The new server puts its own number in the file, which the --stop below depends on.
    EXPECT_TRUE(eventually([&] { return pid_file(s) == second; }));

    EXPECT_EQ(run_control(s, "--stop"), "");
    EXPECT_EQ(p.wait(), 0) << p.output();
    // Checked without waiting: the supervisor is expected to end after its server has gone.
    EXPECT_FALSE(alive(second));
}

TEST(SupervisorModes, StalePidFileSignalsNobody) {
    site s;
    ASSERT_TRUE(s.configure(kHost));
    // No server has run in this folder, so the test makes the log folder for the pid file itself.
    ASSERT_EQ(::mkdir(s.file("log").c_str(), 0755), 0);
    // A living process that is not keldonws. Its number in the pid file shows that finding some
    // process with that number is not enough for a signal to be sent.
    pid_t other = ::fork();
    if (other == 0) {
        for (;;) {
            ::pause();
        }
    }
    ASSERT_TRUE(keldon::test::write_file(s.file("log/keldonws.pid"), std::to_string(other) + "\n"));
    EXPECT_EQ(run_control(s, "--stop"),
              "It seems that no Keldon Web Server instance is currently running.\n");
    EXPECT_EQ(run_control(s, "--restart"),
              "It seems that no Keldon Web Server instance is currently running.\n");
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running, never signalled
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
}

TEST(SupervisorModes, WatchdogRerunsACrashedChildAndEndsAfterHalt) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(serving(s));
    program p(s, {"--interactive", "--root-path", s.root(), "-r"});
    p.say("YEAR");
    // The answer proves that the child is up and has read the command, so it can be looked up and
    // killed.
    ASSERT_TRUE(p.shows("2025\n")) << p.output();
    pid_t first = child_of(p.pid());
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    pid_t second = new_child(p.pid(), first);
    ASSERT_GT(second, 0);
    // The new child reads the same input: it starts the server on request.
    p.say("START");
    // Nothing is served before START, so a page here comes from the second child.
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << p.output();
    p.say("HALT");
    // An ordered HALT ends the watchdog as well, where a crash made it run a new child.
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_TRUE(eventually([&] { return !alive(second); }));
}

}  // namespace
