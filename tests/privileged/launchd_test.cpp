// keldon-launchd on a folder of job lists: which lists it takes, which jobs it starts and
// starts again, and that a stop signal leaves no job behind.
#include "privileged/headless/launchd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/privileged/support.h"

// Handed to posix_spawn so that the program runs with the test's own environment.
extern char** environ;

namespace {

using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::shell_result;
using keldon::test::temp_dir;
using keldon::test::write_file;

// The parts go into the XML as they are, so a label or path must not contain & or <, while extra
// is meant to be whole key and value elements. The program is run through /bin/sh, so a script
// needs no execute permission.
std::string job_list(const std::string& label, const std::string& program, const std::string& extra) {
    return "<plist version=\"1.0\"><dict><key>Label</key><string>" + label +
           "</string><key>ProgramArguments</key><array><string>/bin/sh</string><string>" + program +
           "</string></array>" + extra + "</dict></plist>";
}

const std::string kRunAtLoad = "<key>RunAtLoad</key><true/>";
const std::string kCrashed = "<key>KeepAlive</key><dict><key>Crashed</key><true/></dict>";

// The lines of a file (empty lines dropped).
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string text = read_file(path);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        if (end > at) {
            out.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

// Polls every 20 milliseconds against the steady clock, which changes to the system time do not
// move. After the limit done() is asked once more, so a condition met during the last sleep still
// counts.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Signal 0 tests for existence without sending anything, but it also succeeds for a process that
// has ended and not been collected. Its state in /proc is Z, so that case is counted as dead.
bool alive(pid_t pid) {
    return kill(pid, 0) == 0 &&
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

class Launchd : public ::testing::Test {
protected:
    void SetUp() override {
        KELDON_REQUIRE_REAL_ROOT();  // job lists must be root's
        ASSERT_EQ(mkdir(dir_.file("jobs").c_str(), 0755), 0);
    }
    void TearDown() override {
        // The guard matters: with pid_ at -1, kill would signal every process that the test may
        // reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // A job script: it notes its pid in <name>.starts, then does what it is told.
    std::string script(const std::string& name, const std::string& then) {
        std::string path = file(name + ".sh");
        EXPECT_TRUE(
            write_file(path, "echo $$ >> " + shell_quote(file(name + ".starts")) + "\n" + then + "\n"));
        return path;
    }
    void list(const std::string& name, const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
        std::string path = file("jobs/" + name);
        ASSERT_TRUE(write_file(path, text));
        // The mode is set explicitly because the umask may have taken bits from the new file, and
        // the cases depend on the exact write bits.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    }
    // True means that the process was spawned, not that it has read its lists; tests wait for a
    // job's first start before going on. Its standard error goes to a file in which they look for
    // the messages about skipped lists.
    bool start() {
        std::string errors = file("stderr.log");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::string program = KELDON_TEST_LAUNCHD;
        std::string folder = file("jobs");
        // argv needs writable strings, hence the local copies. posix_spawn does not search PATH,
        // so the program has to be given as a path.
        char* argv[] = {program.data(), folder.data(), nullptr};
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    std::vector<std::string> starts(const std::string& name) { return lines_of(file(name + ".starts")); }
    // Polls without blocking, so a program that ignores the signal fails the test instead of
    // hanging it. Returns the exit status, or -1 when the program was ended by a signal or not
    // collected in time. Clearing pid_ keeps TearDown from signalling a number that may by then
    // belong to another process.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        pid_t got = -1;
        wait_for([&] { return (got = waitpid(pid_, &status, WNOHANG)) == pid_; });
        pid_ = -1;
        return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    temp_dir dir_{keldon::test::root_only_base()};
    pid_t pid_ = -1;
};

TEST_F(Launchd, TakesOnlyListsOfRootsClosedToOthersAndRunsTheirLoadedJobs) {
    // The first list is the model, and those after it each break one condition: 0664 lets the
    // group write, 0646 lets others write, and the next belongs to user 65534. The list without
    // RunAtLoad is valid but must not start its job, so no skip message is expected for it.
    list("a-good.plist", job_list("good", script("good", "exec sleep 60"), kRunAtLoad));
    list("b-group.plist", job_list("group", script("group", "exec sleep 60"), kRunAtLoad), 0664);
    list("c-others.plist", job_list("others", script("others", "exec sleep 60"), kRunAtLoad), 0646);
    list("d-user.plist", job_list("user", script("user", "exec sleep 60"), kRunAtLoad), 0644, 65534);
    list("e-noload.plist", job_list("noload", script("noload", "exec sleep 60"), ""));
    list("f-broken.plist", "<plist><dict><key>Label</key></dict></plist>");
    list("g-noargs.plist",
         "<plist><dict><key>Label</key><string>x</string><key>RunAtLoad</key><true/></dict></plist>");
    // The link leads to a list that is accepted by itself. If links were followed, the good job
    // would be started a second time.
    ASSERT_EQ(symlink(file("jobs/a-good.plist").c_str(), file("jobs/h-link.plist").c_str()), 0);
    list("i-not-a-list.txt", job_list("txt", script("txt", "exec sleep 60"), kRunAtLoad));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for([&] { return starts("good").size() == 1; }));
    // That something does not start cannot be waited for, so jobs taken by mistake get a moment to
    // leave their line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* name : {"group", "others", "user", "noload", "txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(starts(name).empty());
    }
    EXPECT_EQ(starts("good").size(), 1u) << "the link is not taken for a second list";
    std::string said = read_file(file("stderr.log"));
    for (const char* skipped : {"b-group.plist", "c-others.plist", "d-user.plist", "f-broken.plist",
                                "g-noargs.plist", "h-link.plist"}) {
        SCOPED_TRACE(skipped);
        EXPECT_NE(said.find("skipping " + file("jobs/") + skipped), std::string::npos) << said;
    }
    pid_t job = std::stoi(starts("good").at(0));
    EXPECT_EQ(stop(), 0);
    // Checked with no waiting, so the program must have seen its job end before exiting itself.
    EXPECT_FALSE(alive(job)) << "the stop signal leaves no job behind";
}

TEST_F(Launchd, StartsAgainWhatKeepAliveAsksForAndNothingElse) {
    // The crashing job leaves a process of its own behind in its group.
    list("crash.plist", job_list("crash",
                                 script("crash", "sleep 60 &\necho $! >> " +
                                                     shell_quote(file("crash.children")) + "\nexec sleep 60"),
                                 kRunAtLoad + kCrashed));
    // Both of these jobs end by themselves, with status 0 and 3. Neither was ended by a signal, so
    // Crashed must not bring them back.
    list("clean.plist", job_list("clean", script("clean", "exit 0"), kRunAtLoad + kCrashed));
    list("failing.plist", job_list("failing", script("failing", "exit 3"), kRunAtLoad + kCrashed));
    list("always.plist",
         job_list("always", script("always", "exit 0"), kRunAtLoad + "<key>KeepAlive</key><true/>"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for([&] { return starts("crash").size() == 1 && starts("clean").size() == 1; }));
    pid_t first = std::stoi(starts("crash").at(0));
    // SIGKILL cannot be caught, so the job is sure to end by a signal, which is what Crashed asks
    // about.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return starts("crash").size() == 2; }))
        << "a job ended by a signal runs again";
    // The first line belongs to the first run. This sleep would last a minute by itself, longer
    // than the wait of 30 seconds, so its end shows that the whole group was ended.
    pid_t left = std::stoi(lines_of(file("crash.children")).at(0));
    EXPECT_TRUE(wait_for([&] { return !alive(left); })) << "what the job left in its group ends with it";
    ASSERT_TRUE(wait_for([&] { return starts("always").size() >= 3; })) << "KeepAlive true: whatever the end";
    // Longer than the one second between starts, so a wrong restart of the clean or failing job
    // would have happened by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(starts("clean").size(), 1u) << "an exit is no crash";
    EXPECT_EQ(starts("failing").size(), 1u);
    // A loose limit, since the waits above vary in length; a job restarted without a pause would
    // go far past it.
    EXPECT_LE(starts("always").size(), 8u) << "at most once a second";
    pid_t second = std::stoi(starts("crash").at(1));
    EXPECT_NE(second, first);
    // The second run notes its start before its child, so the second line may not be there yet and
    // has to be awaited before it is read.
    ASSERT_TRUE(wait_for([&] { return lines_of(file("crash.children")).size() == 2; }));
    pid_t second_child = std::stoi(lines_of(file("crash.children")).at(1));
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(alive(second));
    // This process was started by the job and not by the program itself, so its end may follow
    // stop() by a moment and gets a wait, while the job is checked at once.
    EXPECT_TRUE(wait_for([&] { return !alive(second_child); }));
}

// Needs no fixture and so no root: the program ends before it gets to any list. An unreadable
// folder and a missing argument both give status 2, which differs from the 0 of an ordinary stop.
TEST(LaunchdList, AFolderThatCannotBeReadEndsTheProgram) {
    shell_result r = shell(std::string(KELDON_TEST_LAUNCHD) + " /nonexistent/folder");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("cannot read /nonexistent/folder"), std::string::npos) << r.output;
    EXPECT_EQ(shell(KELDON_TEST_LAUNCHD).status, 2) << "a folder must be named";
}

}  // namespace
