// The real keldonws on a fresh folder, driven as a supervisor drives it (the pipe protocol
// on its standard input and output) or run on its own with "--slave", and reached with
// curl and openssl s_client. Every test runs inside a network namespace of its own, where
// the default ports 80 and 9999 are free: the test re-runs itself there (see in_own_netns).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/modules/support/keldonws_run.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::port_holder;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

constexpr int kReplyWaitMs = 30000;  // a guard against a hang, not a measure

// ---- the namespace ------------------------------------------------------------------------------

bool inside() {
    // Only the presence of the variable counts, not its value. in_own_netns sets it for the
    // process it starts, which stops that process from opening yet another namespace.
    return std::getenv("KELDON_TEST_PROGRAM_NS") != nullptr;
}

// True when the caller is inside the namespace and runs the test body. Otherwise runs this
// very test in a new network namespace (as root of a user namespace, or, for real_root, as
// the real root in a network namespace only) and reports its result; false then.
bool in_own_netns(bool real_root = false) {
    // The inner run ends here with true. A caller that gets false must return at once, because its
    // body would otherwise use ports 80 and 9999 of the machine itself.
    if (inside()) {
        return true;
    }
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter is the full name without wildcards, such as
    // ProgramPipe.FreshFolderStartsServesAndHalts, so the inner run executes one test only.
    std::string filter = std::string(t->test_suite_name()) + "." + t->name();
    // With -r the caller becomes root of a new user namespace, which lets an ordinary user create
    // the network namespace. Without it the ids stay real, but the caller needs the privilege
    // already.
    std::string unshare = real_root ? "unshare -n" : "unshare -rn";
    if (real_root) {
        // Only the real root may switch to other users; inside a user namespace root is alone.
        std::string map = read_file("/proc/self/uid_map");
        // The initial user namespace maps the whole id range, so its uid_map holds the length
        // 4294967295. A user id of 0 with a shorter map is root of a nested namespace only.
        if (::geteuid() != 0 || map.find("4294967295") == std::string::npos) {
            ADD_FAILURE() << "needs the real root; skipped by the caller";
            return false;
        }
    }
    // A trial run with a harmless command separates a system that refuses namespaces from a test
    // that fails inside one.
    if (shell(unshare + " true").status != 0) {
        ADD_FAILURE() << unshare << " is not permitted here";
        return false;
    }
    // readlink writes no terminating zero. The zero-filled array and the size reduced by one keep
    // the path terminated even when it fills the buffer.
    char self[PATH_MAX] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The loopback interface of a new network namespace is down, so it is brought up before the
    // test uses 127.0.0.1. The binary and the filter are passed as $0 and $1 rather than pasted
    // into the inner script, so they need quoting for the outer shell only. The variable set in
    // front is inherited through unshare and sh.
    keldon::test::shell_result r = shell("KELDON_TEST_PROGRAM_NS=1 " + unshare +
                                         " sh -c 'ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"' " +
                                         shell_quote(self) + " " + shell_quote(filter));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("[  FAILED  ]"), std::string::npos) << r.output;
    // An exit code of 0 does not prove that the body ran: a skipped test ends with 0 too. The
    // summary must therefore count one passed test.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return false;
}

// Makes the same check as in_own_netns(true) and adds a trial of unshare -n, so that a test can
// skip itself instead of failing. It also holds in the inner run, because a new network namespace
// leaves the user namespace and its uid_map unchanged.
bool real_root_available() {
    std::string map = read_file("/proc/self/uid_map");
    return ::geteuid() == 0 && map.find("4294967295") != std::string::npos &&
           shell("unshare -n true").status == 0;
}

// ---- the program ----------------------------------------------------------------------------------

// keldonws started by the test, with pipes on its standard input and output when asked.
class program {
public:
    program(const std::vector<std::string>& args, bool pipes) {
        std::vector<std::string> all = {KELDON_TEST_KELDONWS};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken only after the last insertion into the vector. A later insertion
        // could move the strings and leave argv pointing at freed memory.
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (pipes) {
            // The close-on-exec flag keeps the original pipe ends out of the new program, while
            // the copies made by dup2 on 0 and 1 stay open. If the child inherited the writing end
            // of its own input, it would never see that input end.
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
                return;
            }
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        }
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (pipes) {
            // The parent gives up the child's two ends. If it kept out[1], the pipe would still
            // have a writer after the child's exit, and line() would time out instead of returning
            // "<eof>".
            close(in[0]);
            close(out[1]);
            to_ = in[1];
            from_ = out[0];
        }
        // After a failed spawn the content of pid_ is not defined, so it is set back to -1.
        // started() then answers false and the destructor signals nobody.
        if (rc != 0) {
            pid_ = -1;
        }
    }
    ~program() {
        close_input();
        if (from_ >= 0) {
            close(from_);
        }
        // The value -2 means that no exit status has been collected yet, so the child may still
        // exist. It is killed and reaped here, which also frees its ports for the next program in
        // the same test. The check for a positive id matters because kill with -1 addresses every
        // process the caller may signal.
        if (pid_ > 0 && status_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool write(const std::string& bytes) {
        size_t done = 0;
        // A pipe may accept only part of the bytes, so the rest is offered again. After
        // close_input the descriptor is -1, the system call fails and the result is false.
        while (done < bytes.size()) {
            ssize_t n = ::write(to_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // One reply line without its LF; "<eof>" when the output ended, "<timeout>" on a hang.
    std::string line() {
        for (;;) {
            // Bytes behind the first line feed stay in buffer_ for the next call. If one read
            // delivers "a\nb\n", this call returns "a" and the next returns "b" without polling.
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string l = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            // The time limit applies to each wait for more bytes, not to the whole line, and
            // starts again after each partial read.
            if (poll(&p, 1, kReplyWaitMs) <= 0) {
                return "<timeout>";
            }
            char buf[1024];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) {
                return "<eof>";
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string send(const std::string& command) {
        if (!write(command + "\n")) {
            return "<write failed>";
        }
        // Takes exactly one line. GETERROR answers with four, so its callers must fetch the other
        // three with line() before they send anything else.
        return line();
    }
    void close_input() {
        // Setting the descriptor to -1 makes a second call harmless, which matters because the
        // destructor calls this again after a test has closed the input itself.
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
    }
    // The exit code; -1 for a death by signal. Kills the program after a long wait.
    int wait_exit() {
        // A child can be reaped only once, so the result is kept and later calls return it.
        // Besides real exit codes, status_ holds -2 for not collected, -1 for a death by signal
        // and -3 for a program killed here.
        if (status_ != -2) {
            return status_;
        }
        int status = 0;
        // 600 polls with 100 ms between them give the program about 60 seconds to end by itself.
        for (int i = 0; i < 600; ++i) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            usleep(100000);
        }
        // The -3 recorded after this kill matches none of the codes the tests expect, so a hang
        // shows up as a failed comparison.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status_ = -3;
        return status_;
    }
    // With WNOHANG, waitpid returns 0 while the child exists and has not ended. The first
    // condition avoids asking about a process id that has already been reaped.
    bool running() { return status_ == -2 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int status_ = -2;
    std::string buffer_;
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> v;
    std::istringstream in(line);
    std::string w;
    // Splits at any run of white space, so an empty last field vanishes. A STATUS reply with eight
    // numbers and an empty message gives 8 entries, and a message with text would give more. A
    // size check of 8 thus also shows that there is no message.
    while (in >> w) {
        v.push_back(w);
    }
    return v;
}

// A fresh folder holding only htdocs/index.html.
class fresh_site {
public:
    fresh_site() {
        ::chmod(dir_.path().c_str(), 0755);
        ::mkdir(dir_.file("htdocs").c_str(), 0755);
        write_file(dir_.file("htdocs/index.html"), kIndex);
    }
    std::string root() const { return dir_.path() + "/"; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& path() const { return dir_.path(); }
    static constexpr const char* kIndex = "<html><body>fresh site</body></html>\n";

private:
    temp_dir dir_;
};

// The pipe-mode program on the site, as root of the namespace ("-r").
std::vector<std::string> pipe_args(const fresh_site& site, std::vector<std::string> extra = {"-r"}) {
    // The extra arguments replace the default "-r" instead of joining it: passing {} starts the
    // program without that option. The system user tests depend on this.
    std::vector<std::string> a = {"--slave", "--interactive", "--root-path", site.root()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Returns the contents of the <id> elements in document order, joined by commas. Two hosts with
// ids 1 and 3 give "1,3", and a file reset to "<root/>" gives an empty string.
std::string persisted_ids(const fresh_site& site) {
    std::string doc = read_file(site.file("persist.data"));
    std::string ids;
    size_t pos = 0;
    while ((pos = doc.find("<id>", pos)) != std::string::npos) {
        // Skips the four characters of the tag and any white space after it. In "<id> 1 </id>"
        // with pos 0, start is 5, end is 7, the last character that is not a space is at 5, and so
        // the length is 1.
        size_t start = doc.find_first_not_of(" \t\r\n", pos + 4);
        size_t end = doc.find('<', start);
        ids += (ids.empty() ? "" : ",") +
               doc.substr(start, doc.find_last_not_of(" \t\r\n", end - 1) - start + 1);
        pos = end;
    }
    return ids;
}

// ---- the pipe protocol on a fresh folder --------------------------------------------------------

TEST(ProgramPipe, FreshFolderStartsServesAndHalts) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    program p(pipe_args(site), true);
    ASSERT_TRUE(p.started());

    // STATUS is answered before START as well. Its first number is kept to show later that START
    // did not replace the process.
    std::vector<std::string> before = fields(p.send("STATUS"));
    ASSERT_EQ(before.size(), 8u) << "eight numbers and an empty message";
    EXPECT_EQ(std::stoul(before[0]) % 2, 0u);
    EXPECT_EQ(before[3], "0");
    EXPECT_EQ(before[4], "0");
    EXPECT_FALSE(std::ifstream(site.file("keldon.conf")).good()) << "nothing is made before START";

    std::vector<std::string> after = fields(p.send("START"));
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[0], before[0]) << "the same process";
    EXPECT_EQ(after[1], "1") << "the configuration was created";
    EXPECT_EQ(after[3], "0") << "the console is not secure";
    EXPECT_EQ(after[4], "9999") << "the console listens on its default port";
    EXPECT_EQ(after[5], "0") << "no attention needed";
    EXPECT_EQ(after[7], "0");
    std::string conf = read_file(site.file("keldon.conf"));
    EXPECT_NE(conf.find("<root>"), std::string::npos);
    EXPECT_NE(conf.find("htdocs/"), std::string::npos);

    EXPECT_EQ(curl("http://127.0.0.1/"), fresh_site::kIndex);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %header{location}' http://127.0.0.1:9999/"),
              "302 /console/language")
        << "a new installation's console asks for its language first";
    std::string pid = read_file(site.file("log/keldonws.pid"));
    EXPECT_EQ(pid, std::to_string(p.pid()));

    // The comparison includes the space before the empty name. The third number adds 1 for enabled
    // and 2 for listening: it is 3 here, 1 for a host whose port is taken and 0 for a stopped
    // host.
    EXPECT_EQ(p.send("HOST 0"), "0 80 3 0 0 ") << "plain, port 80, enabled and listening, no name";
    EXPECT_EQ(p.send("HOST 1"), "0 -1 4294967295 0 0 ") << "the console is not counted";
    // GETERROR 0: four lines, the first with five numbers (or the past-the-end form).
    std::string head = p.send("GETERROR 0");
    std::vector<std::string> nums = fields(head);
    ASSERT_EQ(nums.size(), 5u) << head;
    // The three variables are initialised from left to right, so they receive the reply lines in
    // the order in which they arrive.
    std::string message = p.line(), key = p.line(), file = p.line();
    if (head == "-1 -1 -1 0 0") {
        EXPECT_EQ(message + key + file, "");
    } else {
        EXPECT_FALSE(message.empty());
    }
    EXPECT_EQ(p.send("GETERROR 100000"), "-1 -1 -1 0 0");
    // The order in which these three calls run is not fixed by the language. That does no harm
    // here, since all three lines are expected to be empty.
    EXPECT_EQ(p.line() + "|" + p.line() + "|" + p.line(), "||");

    // The reply comes before the process ends, so the files are checked only after wait_exit.
    EXPECT_EQ(p.send("HALT"), "BYE");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(read_file(site.file("log/keldonws.pid")), "") << "emptied at exit";
    EXPECT_EQ(persisted_ids(site), "1") << read_file(site.file("persist.data"));
}

TEST(ProgramPipe, TranscriptOfEachCommandOnARunningServer) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    program p(pipe_args(site), true);
    ASSERT_TRUE(p.started());
    ASSERT_EQ(fields(p.send("START")).size(), 8u);
    struct row {
        std::string command;
        std::string reply;  // exact, or a prefix when it ends in "*"
    };
    // The rows run in order on one server. FREEPORT 80 80 80 gives 0 because the server itself
    // holds port 80, and the last STATUS still shows 9999 although CONSOLEPORT 8081 was accepted
    // before it. The rejected rows show that commands are case-sensitive, need their exact
    // arguments and may not be padded at length.
    const row rows[] = {
        {"VERSION", "2.16.20.1"},
        {"LONGVERSION", "Keldon Web Server Q5 (v 2.16.20.1)"},
        {"YEAR", "2025"},
        {"UPDATEURL", "https://*"},
        {"HOST 0", "0 80 3 0 0 "},
        {"HOST 99", "0 -1 4294967295 0 0 "},
        {"HCONFINDEX 0", "0 1"},
        {"HCONFINDEX 7", "-1 1"},
        {"FREEPORT 8000 8010 8005", "8005"},
        {"FREEPORT 80 80 80", "0"},
        {"CONSOLEPORT 0", "0"},
        {"CONSOLEPORT 8081", "1"},
        {"status", "Unknown Command"},
        {"HOST", "Unknown Command"},
        {"STATUS now", "Unknown Command"},
        {std::string(300, 'S'), "Unknown Command"},
        {"STATUS" + std::string(400, ' '), "Unknown Command"},
        {"STATUS", "* 0 0 9999 0 *"},
    };
    for (const row& r : rows) {
        std::string got = p.send(r.command);
        if (!r.reply.empty() && r.reply.back() == '*' && r.reply.front() != '*') {
            EXPECT_EQ(got.compare(0, r.reply.size() - 1, r.reply, 0, r.reply.size() - 1), 0)
                << r.command.substr(0, 20) << " -> " << got;
        } else if (r.reply.front() == '*') {
            // With a star at both ends the text between them must occur somewhere: here " 0 0 9999
            // 0 ". The spaces at its ends ensure that whole fields are matched, not parts of
            // longer numbers.
            EXPECT_NE(got.find(r.reply.substr(1, r.reply.size() - 2)), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, r.reply) << r.command.substr(0, 20);
        }
    }
    EXPECT_NE(read_file(site.file("keldon.conf")).find("8081"), std::string::npos)
        << "CONSOLEPORT saved the port; the running console keeps 9999";
    EXPECT_EQ(curl("http://127.0.0.1/"), fresh_site::kIndex) << "still serving after the bad lines";

    // A last command that the end of the input ends instead of a line feed is run too;
    // the server goes on.
    ASSERT_TRUE(p.write("STATUS"));
    p.close_input();
    EXPECT_EQ(fields(p.line()).size(), 8u) << "the last command was answered";
    EXPECT_EQ(curl("http://127.0.0.1/"), fresh_site::kIndex);
    EXPECT_TRUE(p.running()) << "the end of the input does not stop the server";
    // With the input closed no HALT can be sent, so the server is ended by a signal.
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.line(), "<eof>") << "nothing more was written";
}

TEST(ProgramPipe, RestartingCommandsEndTheProcessWithOne) {
    if (!in_own_netns()) {
        return;
    }
    // All four runs share this folder, so what one process saves is what the next one starts with.
    // Each block destroys its program before the next one needs the same ports.
    fresh_site site;
    {
        program p(pipe_args(site), true);
        ASSERT_EQ(fields(p.send("START")).size(), 8u);
        EXPECT_EQ(fields(p.send("START")).size(), 8u) << "a second START still answers";
        EXPECT_EQ(p.wait_exit(), 1);
    }
    {
        program p(pipe_args(site), true);
        ASSERT_EQ(fields(p.send("START")).size(), 8u);
        // HSTOP answers with a status line first and ends the process afterwards. The change is
        // therefore looked for in the next process, not in this one.
        EXPECT_EQ(fields(p.send("HSTOP 0")).size(), 8u);
        EXPECT_EQ(p.wait_exit(), 1);
    }
    {
        // The stopped host comes back disabled; HSTART turns it on for the next process.
        program p(pipe_args(site), true);
        ASSERT_EQ(fields(p.send("START")).size(), 8u);
        EXPECT_EQ(p.send("HOST 0"), "0 80 0 0 0 ");
        // "<curl 7>" stands for curl's exit code 7, a failed connection. This differs from a
        // server that accepts the connection and answers with an error.
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://127.0.0.1/"), "<curl 7>")
            << "nothing on port 80";
        EXPECT_EQ(fields(p.send("HSTART 0")).size(), 8u);
        EXPECT_EQ(p.wait_exit(), 1);
    }
    {
        program p(pipe_args(site), true);
        ASSERT_EQ(fields(p.send("START")).size(), 8u);
        EXPECT_EQ(p.send("HOST 0"), "0 80 3 0 0 ");
        EXPECT_EQ(p.send("HALT"), "BYE");
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

TEST(ProgramPipe, HaltAndHostCommandsBeforeStartEndAtOnceWithoutAReply) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    for (const char* command : {"HALT", "HSTOP 0", "HSTART 0"}) {
        SCOPED_TRACE(command);
        program p(pipe_args(site), true);
        // The process ends without writing a line, so its end of the pipe closes and line()
        // reports "<eof>".
        EXPECT_EQ(p.send(command), "<eof>");
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

// ---- "--slave" alone --------------------------------------------------------------------------

TEST(ProgramSlave, TermEndsWithZeroAndUsr1WithOne) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    struct row {
        int signal;
        int code;
    };
    for (row r : {row{SIGTERM, 0}, row{SIGUSR1, 1}, row{SIGINT, 0}, row{SIGHUP, 0}}) {
        SCOPED_TRACE(r.signal);
        program p({"--slave", "-r", "--root-path", site.root()}, false);
        // There are no pipes in this mode, so a page that can be fetched is the sign that start-up
        // is over. A signal sent too early could still meet its default action, and wait_exit
        // would then return -1.
        ASSERT_TRUE(await_http("http://127.0.0.1/"));
        EXPECT_EQ(curl("http://127.0.0.1/"), fresh_site::kIndex);
        kill(p.pid(), r.signal);
        EXPECT_EQ(p.wait_exit(), r.code);
    }
}

TEST(ProgramSlave, RootWithoutSystemUserServesNothing) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    {
        // The empty list leaves out "-r". The process is root inside the namespace and has no
        // system user configured, which is the case under test.
        program p(pipe_args(site, {}), true);
        std::vector<std::string> status = fields(p.send("START"));
        ASSERT_EQ(status.size(), 8u);
        EXPECT_EQ(status[4], "0") << "no console";
        bool found = false;
        for (int i = 0; !found && i < 100; ++i) {
            std::vector<std::string> head = fields(p.send("GETERROR " + std::to_string(i)));
            // The message and the two lines after it belong to the same reply. They are read even
            // when unused, and before the end check, so that the next GETERROR starts at its own
            // first line.
            std::string message = p.line();
            p.line();
            p.line();
            if (head.empty() || head[0] == "-1") {
                break;
            }
            if (message == "Cannot execute the server using root privileges") {
                found = true;
                // The third number of a record's first line is its severity, which error_records
                // uses in the same way.
                EXPECT_EQ(head[2], "16");
            }
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(curl("http://127.0.0.1/"), "<curl 7>");
        EXPECT_EQ(curl("http://127.0.0.1:9999/"), "<curl 7>");
        EXPECT_EQ(p.send("VERSION"), "2.16.20.1") << "the loop keeps answering";
        EXPECT_EQ(p.send("HALT"), "BYE");
        EXPECT_EQ(p.wait_exit(), 0);
    }
    program alone({"--slave", "--root-path", site.root()}, false);
    EXPECT_EQ(alone.wait_exit(), 0) << "a failed start-up ends a lone slave with 0";
}

// Every error record of the program, as "severity message" lines.
std::vector<std::string> error_records(program& p) {
    std::vector<std::string> records;
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> head = fields(p.send("GETERROR " + std::to_string(i)));
        std::string message = p.line();
        p.line();
        p.line();
        // A first number of -1 marks the end of the records. A "<timeout>" or "<eof>" splits into
        // a single field, so the size check ends the loop on a dead or hanging program too.
        if (head.size() != 5 || head[0] == "-1") {
            break;
        }
        records.push_back(head[2] + " " + message);
    }
    return records;
}

TEST(ProgramPipe, StartUpFailuresAreReportedAndLeaveNothingServing) {
    if (!in_own_netns()) {
        return;
    }
    struct row {
        const char* name;
        std::string parameters;  // inside root/server/parameters
        std::string certificates;
        uint16_t held_port;
        std::string record;  // "severity message"
        int listen_failed;
        bool before_persist;  // the start-up ends before persist.data is loaded
    };
    // The text stops inside an open <pkey> element. The row that uses it supplies the key name and
    // the closing tags.
    const std::string account =
        "<acme><accounts><account><name>main</name><directory>https://ca.example/dir"
        "</directory><email>ops@example.org</email><pkey>";
    // Each row breaks one thing. The second account names "nokey" while only "other" is declared.
    // The third puts the process ID file below htdocs/index.html, which is a regular file, so not
    // even root can create it.
    const row rows[] = {
        {"ACME account without its e-mail", "",
         "<certificates><acme><accounts><account><name>main</name><directory>d</directory><pkey>k</pkey>"
         "</account></accounts></acme></certificates>",
         0, "16 Missing information in an ACME account declaration", 0, true},
        {"ACME account naming no key", "",
         "<certificates>" + account +
             "nokey</pkey></account></accounts></acme>"
             "<pkeys><pkey><name>other</name><file>o.key</file></pkey></pkeys>"
             "</certificates>",
         0, "16 Bad private key name", 0, true},
        {"process ID file that cannot be made", "<opsys><pidfile>htdocs/index.html/kws.pid</pidfile></opsys>",
         "", 0, "8 Cannot write the process ID to htdocs/index.html/kws.pid", 0, false},
        {"console port held by another program", "", "", 9999, "16 Cannot listen to the console port", 1,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_site site;
        ASSERT_TRUE(write_file(site.file("keldon.conf"),
                               "<root><version>2.16.20.1</version><server><parameters>" + r.parameters +
                                   "</parameters><host><path>htdocs/</path><running>yes</running><id>1</id>"
                                   "<port>8080</port></host></server><console><port>9999</port></console>" +
                                   r.certificates + "</root>"));
        // The holder is declared before the program, so the port is taken before keldonws starts.
        // Locals are destroyed in reverse order, so it is released only after the program is gone.
        std::unique_ptr<port_holder> held;
        if (r.held_port != 0) {
            held = std::make_unique<port_holder>(r.held_port, "::");
            ASSERT_TRUE(held->ok());
        }
        program p(pipe_args(site), true);
        std::vector<std::string> status = fields(p.send("START"));
        ASSERT_EQ(status.size(), 8u);
        EXPECT_EQ(status[4], "0") << "no console port reported";
        // The eighth number of the status line is 1 only in the row with the held console port.
        // The other failures occur without a failed listen and leave it at 0.
        EXPECT_EQ(status[7], std::to_string(r.listen_failed));
        std::vector<std::string> records = error_records(p);
        EXPECT_NE(std::find(records.begin(), records.end(), r.record), records.end())
            << ::testing::PrintToString(records);
        EXPECT_EQ(curl("http://127.0.0.1:8080/"), "<curl 7>") << "no host serves";
        EXPECT_EQ(p.send("HALT"), "BYE");
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(std::ifstream(site.file("persist.data")).good(), !r.before_persist)
            << "persist.data is touched only by a start-up that got as far as loading it";
    }
}

TEST(ProgramPipe, HostWhosePortIsTakenLacksOnlyItsListeningFlag) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    ASSERT_TRUE(
        write_file(site.file("keldon.conf"),
                   "<root><version>2.16.20.1</version><server>"
                   "<host><path>htdocs/</path><running>yes</running><id>1</id><port>8080</port></host>"
                   "<host><path>htdocs/</path><running>yes</running><id>3</id><port>8081</port>"
                   "<indexes><index>index.html</index></indexes></host>"
                   "</server><console><port>9999</port></console></root>"));
    // Only the first host's port is taken. Unlike a taken console port, which stops the whole
    // start-up, this must leave the console and the second host working.
    port_holder held(8080, "::");
    ASSERT_TRUE(held.ok());
    program p(pipe_args(site), true);
    std::vector<std::string> status = fields(p.send("START"));
    ASSERT_EQ(status.size(), 8u);
    EXPECT_EQ(status[4], "9999");
    EXPECT_EQ(p.send("HOST 0"), "0 8080 1 0 0 ") << "enabled, not listening";
    // The argument of HOST is a position counted from 0, not the configured id: HOST 1 is the host
    // with id 3.
    EXPECT_EQ(p.send("HOST 1"), "0 8081 3 0 0 ");
    EXPECT_EQ(curl("http://127.0.0.1:8081/"), fresh_site::kIndex);
    EXPECT_EQ(p.send("HALT"), "BYE");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(ProgramSlave, StopSignalsOnlyTheServerThatHoldsThePidFile) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    // A stale file naming a live process (this test) must not get it signalled.
    ::mkdir(site.file("log").c_str(), 0755);
    {
        program p({"--slave", "-r", "--root-path", site.root()}, false);
        ASSERT_TRUE(await_http("http://127.0.0.1/"));
        kill(p.pid(), SIGTERM);
        ASSERT_EQ(p.wait_exit(), 0);
    }
    // The file now names this test process. If --stop signalled whatever process the file names,
    // SIGTERM would end the test itself, so reaching the next lines is part of the check.
    ASSERT_TRUE(write_file(site.file("log/keldonws.pid"), std::to_string(getpid())));
    keldon::test::shell_result stale =
        shell(shell_quote(KELDON_TEST_KELDONWS) + " --stop --root-path " + shell_quote(site.root()));
    EXPECT_EQ(stale.status, 0);
    EXPECT_NE(stale.output.find("It seems that no Keldon Web Server instance is currently running."),
              std::string::npos)
        << stale.output;

    program p({"--slave", "-r", "--root-path", site.root()}, false);
    ASSERT_TRUE(await_http("http://127.0.0.1/"));
    keldon::test::shell_result stop =
        shell(shell_quote(KELDON_TEST_KELDONWS) + " --stop --root-path " + shell_quote(site.root()));
    EXPECT_EQ(stop.status, 0) << stop.output;
    // The process is a child of this test, so its exit code is collected here and not by the
    // --stop command.
    EXPECT_EQ(p.wait_exit(), 0) << "SIGTERM halts";
}

// ---- the system user ------------------------------------------------------------------------------

TEST(ProgramRoot, SystemUserOwnsEveryIdAndNoSupplementaryGroup) {
    if (!real_root_available()) {
        GTEST_SKIP() << "needs the real root and unshare -n";
    }
    if (!in_own_netns(true)) {
        return;
    }
    fresh_site site;
    ::chmod(site.path().c_str(), 0777);  // the server saves its files there as nobody
    ASSERT_TRUE(write_file(site.file("keldon.conf"),
                           "<root><version>2.16.20.1</version><server><parameters><opsys>"
                           "<sysuser>nobody</sysuser><sysgroup>nogroup</sysgroup>"
                           "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>"
                           "<host><path>htdocs/</path><running>yes</running><id>1</id><port>80</port>"
                           "<indexes><index>index.html</index></indexes></host>"
                           "</server><console><port>9999</port></console></root>"));
    // Supplementary groups of the starting process must not survive.
    ASSERT_EQ(setgroups(0, nullptr), 0);
    // The groups are given to the test process and inherited by the program it spawns, so their
    // absence later shows that the program dropped them. setgroups needs the real root: it is
    // denied in the user namespace that unshare -r creates.
    gid_t extra[] = {4, 27};
    ASSERT_EQ(setgroups(2, extra), 0);
    program p(pipe_args(site, {}), true);
    ASSERT_EQ(fields(p.send("START")).size(), 8u);
    EXPECT_EQ(curl("http://127.0.0.1/"), fresh_site::kIndex);
    // Read while the program is running, because the entry in /proc disappears once the process
    // has ended and been reaped.
    std::string status = read_file("/proc/" + std::to_string(p.pid()) + "/status");
    auto row = [&](const std::string& name) {
        // The line feed in front ties the name to the start of a line. For "Uid" the search text
        // is "\nUid:", 5 characters, which is why size() + 2 is skipped before the values. Tabs
        // between the values become single spaces in the result.
        size_t pos = status.find("\n" + name + ":");
        if (pos == std::string::npos) {
            return std::string("<missing>");
        }
        size_t end = status.find('\n', pos + 1);
        std::vector<std::string> f =
            fields(status.substr(pos + name.size() + 2, end - pos - name.size() - 2));
        std::string joined;
        for (const std::string& s : f) {
            joined += (joined.empty() ? "" : " ") + s;
        }
        return joined;
    };
    // The four values are the real, effective, saved and file system ids. Each must have changed,
    // because a saved id of 0 would let the process become root again.
    EXPECT_EQ(row("Uid"), "65534 65534 65534 65534");
    EXPECT_EQ(row("Gid"), "65534 65534 65534 65534");
    // initgroups leaves the user's own group and the groups that list it: none for nobody.
    EXPECT_EQ(row("Groups"), "65534") << "the starter's groups 4 and 27 are gone";
    struct stat st {};
    ASSERT_EQ(stat(site.file("log/keldonws.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "created files belong to the system user";
    ASSERT_EQ(stat(site.file("keldon.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(p.send("HALT"), "BYE");
    EXPECT_EQ(p.wait_exit(), 0);
}

// ---- TLS, SNI and HTTP/2 ---------------------------------------------------------------------------

TEST(ProgramTls, TwoHostsServePlainAndSecureWithTheirOwnCertificates) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    keldon::test::TestCa ca;
    ASSERT_TRUE(ca.create());
    ASSERT_TRUE(ca.make_root("ca", "Program Test CA"));
    ASSERT_TRUE(ca.make_cert("a", "a.example", "ca", false));
    ASSERT_TRUE(ca.make_cert("b", "b.example", "ca", false));
    // keldon.conf below gives the keys and certificates by bare file name, and they are copied to
    // kcstore, where the program finds them.
    ASSERT_EQ(shell("mkdir -p " + site.file("kcstore") + " " + site.file("site-a") + " " +
                    site.file("site-b") + " && cp " + ca.path("a.pem") + " " + ca.path("a.key") + " " +
                    ca.path("b.pem") + " " + ca.path("b.key") + " " + site.file("kcstore"))
                  .status,
              0);
    write_file(site.file("site-a/index.html"), "site a\n");
    write_file(site.file("site-b/index.html"), "site b\n");
    // Both hosts use the same two ports, so only the requested name can tell them apart. The http2
    // element is written only to switch the protocol off; a host without it offers HTTP/2.
    auto host = [&](const char* name, const char* dir, const char* cert, bool h2) {
        return std::string("<host><names><name>") + name + "</name></names><path>" + site.file(dir) +
               "</path><running>yes</running><port>8080</port><secureport>8443</secureport>"
               "<certificate>" +
               cert + "</certificate><indexes><index>index.html</index></indexes>" +
               (h2 ? "" : "<http2><disabled>yes</disabled></http2>") + "</host>";
    };
    ASSERT_TRUE(write_file(site.file("keldon.conf"),
                           "<root><version>2.16.20.1</version><server><parameters><opsys>"
                           "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>" +
                               host("a.example", "site-a", "certa", true) +
                               host("b.example", "site-b", "certb", false) +
                               "</server><console><port>9999</port></console><certificates>"
                               "<pkeys><pkey><name>ka</name><file>a.key</file></pkey>"
                               "<pkey><name>kb</name><file>b.key</file></pkey></pkeys>"
                               "<certs><cert><name>certa</name><file>a.pem</file><pkey>ka</pkey></cert>"
                               "<cert><name>certb</name><file>b.pem</file><pkey>kb</pkey></cert></certs>"
                               "</certificates></root>"));
    program p(pipe_args(site), true);
    ASSERT_EQ(fields(p.send("START")).size(), 8u);
    // A host with a plain and a secure port takes two positions, the plain one first, and the
    // first number is 1 for the secure one. The second host therefore starts at position 2.
    EXPECT_EQ(p.send("HOST 0"), "0 8080 3 0 0 a.example");
    EXPECT_EQ(p.send("HOST 1"), "1 8443 3 0 0 a.example");
    EXPECT_EQ(p.send("HOST 2"), "0 8080 3 0 0 b.example");
    EXPECT_EQ(p.send("HOST 3"), "1 8443 3 0 0 b.example");

    // --resolve sends the names to the loopback address without any DNS, while curl still puts
    // them in SNI and checks them against the certificate. With the test CA as trust anchor, a
    // certificate of the wrong host makes the request fail.
    std::string resolve = "--resolve a.example:8443:127.0.0.1 --resolve b.example:8443:127.0.0.1 ";
    std::string trust = "--cacert " + ca.path("ca.pem") + " ";
    EXPECT_EQ(curl("-H 'Host: a.example' http://127.0.0.1:8080/"), "site a\n");
    EXPECT_EQ(curl("-H 'Host: b.example' http://127.0.0.1:8080/"), "site b\n");
    EXPECT_EQ(curl("--http1.1 " + resolve + trust + "https://a.example:8443/"), "site a\n");
    EXPECT_EQ(curl("--http1.1 " + resolve + trust + "https://b.example:8443/"), "site b\n");
    for (const char* name : {"a.example", "b.example"}) {
        // The echo gives s_client an input that ends, so it closes the connection instead of
        // waiting. No page is requested: the subject alone shows which certificate was chosen for
        // the name.
        keldon::test::shell_result r =
            shell("echo | openssl s_client -connect 127.0.0.1:8443 -servername " + std::string(name) +
                  " 2>/dev/null | openssl x509 -noout -subject");
        EXPECT_NE(r.output.find(std::string("CN = ") + name), std::string::npos) << name << ": " << r.output;
    }
    // HTTP/2 where the host allows it; the other host's name agrees on HTTP/1.1 only.
    EXPECT_EQ(
        curl("--http2 " + resolve + trust + "-o /dev/null -w '%{http_version}' https://a.example:8443/"),
        "2");
    EXPECT_EQ(curl("--http2 " + resolve + trust + "https://a.example:8443/"), "site a\n");
    EXPECT_EQ(
        curl("--http2 " + resolve + trust + "-o /dev/null -w '%{http_version}' https://b.example:8443/"),
        "1.1");
    EXPECT_EQ(p.send("HALT"), "BYE");
    EXPECT_EQ(p.wait_exit(), 0);
}

// ---- persistent data ---------------------------------------------------------------------------------

TEST(ProgramPersist, HostEntriesAreSavedPeriodicallyAndAtHaltAndReadBack) {
    if (!in_own_netns()) {
        return;
    }
    fresh_site site;
    ASSERT_TRUE(
        write_file(site.file("keldon.conf"),
                   "<root><version>2.16.20.1</version><server><parameters><opsys>"
                   "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>"
                   "<host><path>htdocs/</path><running>yes</running><id>1</id><port>8080</port>"
                   "<indexes><index>index.html</index></indexes></host>"
                   "<host><path>htdocs/</path><running>yes</running><id>3</id><port>8081</port></host>"
                   "</server><console><port>9999</port></console></root>"));
    {
        program p(pipe_args(site), true);
        ASSERT_EQ(fields(p.send("START")).size(), 8u);
        // These requests make the counter of host 1 differ from 0, which the comparison at the end
        // of the test needs.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(curl("http://127.0.0.1:8080/"), fresh_site::kIndex);
        }
        // The periodic save runs at the first tick and then about every 31 s: an emptied
        // file is written again without any command.
        bool saved = false;
        for (int i = 0; i < 100 && !saved; ++i) {
            saved = persisted_ids(site) == "1,3";
            usleep(100000);
        }
        ASSERT_TRUE(saved) << read_file(site.file("persist.data"));
        // With the ids removed from the file, they can come back only if the server writes it
        // again.
        ASSERT_TRUE(write_file(site.file("persist.data"), "<root/>"));
        bool rewritten = false;
        // 450 rounds of 100 ms wait at least 45 seconds, which covers one save interval of about
        // 31 seconds with some reserve.
        for (int i = 0; i < 450 && !rewritten; ++i) {
            rewritten = persisted_ids(site) == "1,3";
            usleep(100000);
        }
        EXPECT_TRUE(rewritten) << "the 30-second save: " << read_file(site.file("persist.data"));
        // The file is emptied once more directly before HALT, so that the ids found afterwards
        // come from the save at the end and not from the earlier periodic one.
        ASSERT_TRUE(write_file(site.file("persist.data"), "<root/>"));
        EXPECT_EQ(p.send("HALT"), "BYE");
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(persisted_ids(site), "1,3") << "saved at the halt";
    }
    std::string first = read_file(site.file("persist.data"));
    size_t total = first.find("<total>");
    ASSERT_NE(total, std::string::npos) << "the statistics section of host 1: " << first;
    {
        // This run serves no request, so a changed counter would mean that the data was lost or
        // altered while it was loaded or saved.
        program p(pipe_args(site), true);
        ASSERT_EQ(fields(p.send("START")).size(), 8u);
        EXPECT_EQ(p.send("HALT"), "BYE");
        EXPECT_EQ(p.wait_exit(), 0);
    }
    // A run without requests writes back what it read.
    std::string second = read_file(site.file("persist.data"));
    // Takes the first word after the first <total> tag, which is 7 characters long. A window of 40
    // characters is enough, since only that word is compared.
    auto counter = [](const std::string& doc) {
        size_t pos = doc.find("<total>");
        return pos == std::string::npos ? std::string("<none>") : fields(doc.substr(pos + 7, 40))[0];
    };
    EXPECT_EQ(counter(second), counter(first));
    // Without this check the comparison above would also hold for two files that never counted
    // anything.
    EXPECT_NE(counter(first), "0");
    EXPECT_EQ(persisted_ids(site), "1,3");
}

}  // namespace
