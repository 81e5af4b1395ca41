// The supervisor record against a stand-in child (fixtures/fake_child.cpp), the status
// parsing, the host texts and the process utilities.
#include "server/supervisor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/terminal.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::test::exec_argv;
using keldon::test::read_file;
using keldon::test::temp_dir;

struct events {
    std::vector<std::pair<int32_t, std::string>> seen;
    // Static so that it converts to the plain function pointer held in on_event. Its caller
    // argument must be an events object, which is what the tests installing it pass as the second
    // argument of keldon_srvctl_command.
    static void sink(int32_t severity, void* caller, const char* text) {
        static_cast<events*>(caller)->seen.emplace_back(severity, text);
    }
};

// Lines of the child's log that name a run or a command.
int count_of(const std::string& log, const std::string& line) {
    int n = 0;
    // The search text includes the newline, so an unterminated last line does not count. Stepping
    // by line.size() stops on that newline: with "START" logged twice in a row, the first match is
    // at 0, the search resumes at 5 and finds the second at 6.
    for (size_t at = 0; (at = log.find(line + "\n", at)) != std::string::npos; at += line.size()) {
        n += at == 0 || log[at - 1] == '\n' ? 1 : 0;
    }
    return n;
}

struct child_case {
    const char* plan;
    const char* console_port;
    const char* message;  // the critical event, or "" for none
    int runs;             // children started in all
    bool running;         // a child runs at the end
};

void PrintTo(const child_case& c, std::ostream* os) {
    *os << c.plan << " with console port " << c.console_port;
}

class SupervisorChild : public ::testing::TestWithParam<child_case> {
protected:
    // As in the program, a write to a child that has gone must not end the process.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// The child is started and answers START; STATUS is then the command during which its end is
// noticed. That one call also decides on the restart and starts the new child, so the checks after
// it look at the finished outcome.
TEST_P(SupervisorChild, EndOfTheChildAppliesTheRestartRule) {
    const child_case& c = GetParam();
    temp_dir dir;
    std::string log = dir.file("child.log");
    std::vector<std::string> args = {KELDON_TEST_FAKE_CHILD, log, c.console_port, c.plan};
    std::vector<char*> argv = exec_argv(args);

    keldon_srvctl s{};
    ASSERT_EQ(keldon_srvctl_init(&s, argv.data()), 1);
    events ev;
    s.on_event = events::sink;
    ASSERT_EQ(keldon_srvctl_spawn(&s), 1);
    ASSERT_EQ(keldon_srvctl_command(&s, &ev, "START"), 1);
    EXPECT_EQ(s.start_stamp, 1);
    EXPECT_EQ(s.console_port, std::atoi(c.console_port));

    std::thread killer;
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    if (std::string(c.plan).rfind("hang", 0) == 0) {
        // A child that stops answering is ended from outside; its supervisor then sees
        // the output close like any other death.
        int32_t pid = s.pid;
        // pid and log are copied into the thread. The main thread is inside keldon_srvctl_command
        // meanwhile, and a restart gives s.pid a new value, so reading s from here would be a race
        // and could end the new child.
        killer = std::thread([pid, log] {
            while (read_file(log).find("hung\n") == std::string::npos) {
                usleep(10000);
            }
            kill(pid, SIGKILL);
        });
    }
    int got = keldon_srvctl_command(&s, &ev, "STATUS");
    if (killer.joinable()) {
        killer.join();
    }
    // The command that met the death returns 0 even when a new child is already running, because
    // its own request got no answer.
    EXPECT_EQ(got, 0);

    std::string text = read_file(log);
    EXPECT_EQ(count_of(text, "run 0") + count_of(text, "run 1"), c.runs) << text;
    EXPECT_EQ(keldon_srvctl_is_running(&s), c.running ? 1 : 0);
    if (c.message[0] != 0) {
        ASSERT_EQ(ev.seen.size(), 1u);
        EXPECT_EQ(ev.seen[0].first, 16);
        EXPECT_EQ(ev.seen[0].second, c.message);
    } else {
        EXPECT_TRUE(ev.seen.empty());
    }
    if (c.running) {
        // The new child got the same arguments plus the two flags, and START.
        EXPECT_EQ(count_of(text, "START"), 2) << text;
        // The restart took over the status of the new run: the stamp went from 1 after the first
        // START to 2.
        EXPECT_EQ(s.start_stamp, 2);
        EXPECT_EQ(s.snap_console_port, -1);
        // Restarts are off while one is under way, so a finished one has to switch them on again
        // or the next death would end the supervision.
        EXPECT_EQ(s.auto_restart, 1);
        EXPECT_EQ(keldon_srvctl_command(&s, &ev, "STATUS"), 1);
        EXPECT_EQ(keldon_srvctl_command(&s, &ev, "HALT"), 1);
        keldon_srvctl_reap(&s, &ev);
        EXPECT_EQ(keldon_srvctl_is_running(&s), 0);
    }
    keldon_srvctl_free(&s);
}

constexpr const char* kDied127 =
    "The server died unexpectedly (code=0x7F), it is being restarted automatically.";
// A child ended by a signal has no exit code; it is given as -1, which prints as 0xFFFFFFFF in 32
// unsigned bits.
constexpr const char* kDiedSignal =
    "The server died unexpectedly (code=0xFFFFFFFF), it is being restarted automatically.";

// The rows spell out the rule. Exit code 0 starts nothing. Code 1 restarts quietly, whatever the
// port. Code 127 or a signal restarts with an event when the console port is 9999, but with port 0
// the child stays down and nothing is reported. A hang ended by SIGKILL counts as a signal death.
INSTANTIATE_TEST_SUITE_P(Ends, SupervisorChild,
                         ::testing::Values(child_case{"exit0,serve", "9999", "", 1, false},
                                           child_case{"exit1,serve", "9999", "", 2, true},
                                           child_case{"exit1,serve", "0", "", 2, true},
                                           child_case{"exit127,serve", "9999", kDied127, 2, true},
                                           child_case{"exit127,serve", "0", "", 1, false},
                                           child_case{"kill,serve", "9999", kDiedSignal, 2, true},
                                           child_case{"kill,serve", "0", "", 1, false},
                                           child_case{"hang,serve", "9999", kDiedSignal, 2, true}),
                         // Stable names, so that a case keeps its name from run to run.
                         [](const ::testing::TestParamInfo<child_case>& info) {
                             // The port is part of the name because three plans occur twice and
                             // GoogleTest wants unique names: "exit1,serve" with port 0 becomes
                             // exit1_serve_console0.
                             std::string name =
                                 std::string(info.param.plan) + "_console" + info.param.console_port;
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(Supervisor, ChildThatCannotStartLeavesNoChild) {
    signal(SIGPIPE, SIG_IGN);  // as in the program: a command must not reach a child that is gone
    std::string missing = "/nonexistent/keldonws";
    char* argv[] = {missing.data(), nullptr};
    keldon_srvctl s{};
    keldon_srvctl_init(&s, argv);
    // With this port an exit with code 127 leads to a restart and an event, so a failed exec
    // mistaken for such a death would take that path.
    s.console_port = 9999;
    // The exec fails: the start itself fails, so no child ever looks like a crash to restart.
    EXPECT_EQ(keldon_srvctl_spawn(&s), 0);
    EXPECT_EQ(keldon_srvctl_is_running(&s), 0);
    EXPECT_EQ(keldon_srvctl_command(&s, nullptr, "START"), 0);
    // Static, so the lambda can use it without a capture; a capturing lambda would not convert to
    // the function pointer that on_event holds.
    static std::vector<std::string> seen;
    s.on_event = [](int32_t severity, void*, const char* text) {
        seen.push_back(std::to_string(severity) + " " + text);
    };
    EXPECT_EQ(keldon_daemon_start_server(&s), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"2 Cannot launch the server process."});
    keldon_srvctl_free(&s);
}

// A restart whose new child cannot be started (no descriptors left for its pipes) leaves
// automatic restarts off, as they are while a restart is under way: the supervisor has no
// child and ends.
TEST(Supervisor, RestartThatCannotStartAChildLeavesAutoRestartOff) {
    signal(SIGPIPE, SIG_IGN);
    temp_dir dir;
    std::string log = dir.file("child.log");
    std::vector<std::string> args = {KELDON_TEST_FAKE_CHILD, log, "9999", "exit1,serve"};
    std::vector<char*> argv = exec_argv(args);
    keldon_srvctl s{};
    ASSERT_EQ(keldon_srvctl_init(&s, argv.data()), 1);
    ASSERT_EQ(keldon_srvctl_spawn(&s), 1);
    ASSERT_EQ(keldon_srvctl_command(&s, nullptr, "START"), 1);
    // Every descriptor below a limit just above the child's two pipes is taken: once those
    // close, one pipe can be made again, the second cannot.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Usable descriptors are those below the limit: with pipe ends 5 and 6 the limit becomes 7.
    tight.rlim_cur = static_cast<rlim_t>(std::max(s.to_child, s.from_child) + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
        taken.push_back(fd);
    }
    int got = keldon_srvctl_command(&s, nullptr, "STATUS");
    // The limit is restored and the fillers are closed before the checks, because read_file needs
    // a descriptor to open the log.
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : taken) {
        ::close(fd);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(keldon_srvctl_is_running(&s), 0);
    EXPECT_EQ(s.auto_restart, 0);
    EXPECT_EQ(count_of(read_file(log), "run 1"), 0) << "no second child";
    keldon_srvctl_free(&s);
}

TEST(Supervisor, StatusLineFieldsAndMessages) {
    keldon_srvctl s{};
    char* argv[] = {nullptr};
    keldon_srvctl_init(&s, argv);
    EXPECT_EQ(s.attention, -1);
    EXPECT_EQ(s.listen_failure, -1);
    EXPECT_EQ(s.snap_created, -1);
    EXPECT_EQ(s.auto_restart, 1);
    events ev;
    s.on_event = events::sink;
    s.pid = 1;  // parsing only looks at whether there is a child
    struct step {
        const char* reply;
        const char* event;  // null for none
        const char* last;
    };
    // A reply is eight numbers and then free text. The text becomes an event when it is new and
    // not empty: the first step reports it, the second repeats it and stays silent, the next two
    // clear last_message with or without the trailing space, and the last reports "two words"
    // whole.
    const step steps[] = {
        {"7 1 0 1 9999 1 42 0 Listening problem on port 80", "Listening problem on port 80",
         "Listening problem on port 80"},
        {"7 1 0 1 9999 1 43 0 Listening problem on port 80", nullptr, "Listening problem on port 80"},
        {"8 0 0 0 8080 0 0 1 ", nullptr, ""},
        {"8 0 0 0 8080 0 0 1", nullptr, ""},
        {"9 0 0 0 8080 0 0 1 two words", "two words", "two words"},
    };
    for (const step& st : steps) {
        ev.seen.clear();
        std::snprintf(s.reply, sizeof s.reply, "%s", st.reply);
        keldon_srvctl_parse_status(&s, &ev);
        EXPECT_STREQ(s.last_message, st.last) << st.reply;
        if (st.event == nullptr) {
            EXPECT_TRUE(ev.seen.empty()) << st.reply;
        } else {
            ASSERT_EQ(ev.seen.size(), 1u) << st.reply;
            EXPECT_EQ(ev.seen[0].first, 8);
            EXPECT_EQ(ev.seen[0].second, st.event);
        }
    }
    // These values come from the last reply, "9 0 0 0 8080 0 0 1 two words": the first number is
    // the stamp, the fifth the console port and the eighth the listen failure.
    EXPECT_EQ(s.start_stamp, 9);
    EXPECT_EQ(s.console_port, 8080);
    EXPECT_EQ(s.listen_failure, 1);
    EXPECT_EQ(keldon_srvctl_server_restarted(&s), 1);
    keldon_srvctl_snapshot(&s);
    EXPECT_EQ(keldon_srvctl_server_restarted(&s), 0);
    EXPECT_EQ(s.snap_console_port, 8080);
    // Without a child the old text still in s.reply is not used; the fields go to 0 instead of
    // keeping the last server's 8080 and 1.
    s.pid = -1;
    keldon_srvctl_parse_status(&s, &ev);
    EXPECT_EQ(s.console_port, 0);
    EXPECT_EQ(s.listen_failure, 0);
}

TEST(HostTexts, DescriptionAddressAndState) {
    struct row {
        int32_t tls, port;
        uint32_t options, severity;
        int32_t named;
        const char* name;
        const char* description;
        const char* local;  // null for none
        const char* state;
    };
    // The rows show which cause wins: options 3 is running and 1 alone is a listening problem, but
    // 1 with 4 or with 0x10 gives the SSL/TLS or the certificate text instead. Ports 80 and 443
    // are left out of the address of their scheme, while 8443 is kept.
    const row rows[] = {
        {0, 8080, 3, 0, 0, "", "Default host on port 8080", "http://127.0.0.1:8080", "is up and running"},
        {0, 80, 1, 0, 0, "", "Default host on port 80", "http://127.0.0.1", "has a listening problem"},
        {1, 443, 3, 0, 0, "www.example.org", "https://www.example.org", nullptr, "is up and running"},
        {1, 8443, 1 | 4, 0, 0, "a.example", "https://a.example:8443", nullptr,
         "has an unshared SSL/TLS context problem"},
        {1, 443, 1 | 0x10, 0, 1, "Shop", "Shop secure host on port 443", nullptr,
         "is waiting for a certificate"},
        {0, 65535, 0, 0, 0, "", "Default host (#3)", "http://127.0.0.1:65535", "is stopped"},
        {0, 81, 0, 8, 0, "", "Default host on port 81", "http://127.0.0.1:81", "has errors and is stopped"},
    };
    for (const row& r : rows) {
        int32_t state = -1;
        char *description = nullptr, *local = nullptr;
        ASSERT_EQ(keldon_host_describe(3, r.tls, r.port, r.options, r.severity, r.named, r.name, &state,
                                       &description, &local),
                  1);
        EXPECT_STREQ(description, r.description);
        if (r.local == nullptr) {
            EXPECT_EQ(local, nullptr) << r.description;
        } else {
            EXPECT_STREQ(local, r.local);
        }
        EXPECT_STREQ(keldon_host_state_text(state), r.state) << r.description;
        std::free(description);
        std::free(local);
    }
}

TEST(ProcessUtilities, ArgumentVectors) {
    std::string a = "keldonws", b = "-p", c = "8000";
    char* argv[] = {a.data(), b.data(), c.data(), nullptr};
    char* one = nullptr;
    // The new word goes in right after the program name, so the flag inserted last, "--slave",
    // comes first in the result.
    char** first = keldon_argv_insert(argv, "--interactive");
    char** second = keldon_argv_insert(first, "--slave");
    ASSERT_NE(second, nullptr);
    std::vector<std::string> got;
    for (char** p = second; *p != nullptr; ++p) {
        got.emplace_back(*p);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"keldonws", "--slave", "--interactive", "-p", "8000"}));
    EXPECT_EQ(keldon_argv_insert(nullptr, "x"), nullptr);
    EXPECT_EQ(keldon_argv_insert(argv, one), nullptr);
    // The shift works in place: five words become four, so the closing null moves from index 5 to
    // 4.
    keldon_argv_shift(second);
    EXPECT_STREQ(second[0], "--slave");
    EXPECT_EQ(second[4], nullptr);
    std::free(first);
    std::free(second);

    int32_t count = -1;
    // Quotes hold words together, outer blanks and the tab are skipped, and the empty pair of
    // quotes yields no word, hence 3 and not 4.
    char** words = keldon_argv_split("  run \"two words\"  \"\" last\t", &count);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[0], "run");
    EXPECT_STREQ(words[1], "two words");
    EXPECT_STREQ(words[2], "last");
    EXPECT_EQ(words[3], nullptr);
    std::free(words);
}

TEST(ProcessUtilities, ReadLineAndWait) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string input = std::string(2000, 'x') + "\nshort\npartial";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    char buf[1024];
    // 2 reports a line cut to the buffer: 1023 characters and the closing null. The other 977 are
    // dropped up to the newline, as the next call returns "short".
    EXPECT_EQ(keldon_proc_read_line(fds[0], buf, sizeof buf), 2);
    EXPECT_EQ(std::strlen(buf), 1023u);
    EXPECT_EQ(keldon_proc_read_line(fds[0], buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "short");
    EXPECT_EQ(keldon_proc_read_line(fds[0], buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    close(fds[0]);

    EXPECT_EQ(keldon_proc_wait(-1), -1);
    std::string sh = "/bin/sh", dash_c = "-c", exit3 = "exit 3";
    char* args[] = {sh.data(), dash_c.data(), exit3.data(), nullptr};
    int32_t pid = keldon_proc_spawn(args, 1, nullptr, nullptr, 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(keldon_proc_wait(pid), 3);
}

TEST(ProcessUtilities, ProgramThatCannotBeRunIsAFailedStart) {
    temp_dir dir;
    std::string plain = dir.file("not-executable");
    std::string bad_interpreter = dir.file("bad-interpreter");
    ASSERT_TRUE(keldon::test::write_file(plain, "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(keldon::test::write_file(bad_interpreter, "#!/nonexistent/sh\nexit 0\n"));
    // With the execute bit set, the failure comes from the interpreter named in the first line, so
    // ENOENT is expected although the script itself exists.
    ASSERT_EQ(chmod(bad_interpreter.c_str(), 0755), 0);
    struct {
        const char* name;
        std::string path;
        int error;
    } cases[] = {
        {"missing program", "/nonexistent/program", ENOENT},
        {"no execute permission", plain, EACCES},
        {"interpreter missing", bad_interpreter, ENOENT},
    };
    for (auto& c : cases) {
        for (int no_pipe : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (no_pipe ? " without pipes" : " with pipes"));
            char* argv[] = {c.path.data(), nullptr};
            // -7 is neither a descriptor nor the -1 of a failure, so an untouched output can be
            // told from one that was written.
            int32_t to = -7, from = -7;
            errno = 0;
            EXPECT_EQ(keldon_proc_spawn(argv, no_pipe, &to, &from, 0), -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(to, -7) << "no descriptor handed out";
            EXPECT_EQ(from, -7);
        }
    }
}

}  // namespace
