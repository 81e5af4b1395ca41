// keldon-desktop as root of the system in a network namespace of the test's own, from a
// copy of the build's bundle in a folder whose parents pass the helper tool's check, with
// the real keldonws; the set-user-ID keldonws run by user 65534; the Launch Daemon it
// writes run by keldon-launchd; curl, xmllint and setpriv as the peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/program.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/privileged/support.h"

namespace {

using keldon::test::await_http;
using keldon::test::cmdline_of;
using keldon::test::curl;
using keldon::test::desktop_options;
using keldon::test::desktop_program;
using keldon::test::kRightsMade;
using keldon::test::mode_and_owner;
using keldon::test::processes_of;
using keldon::test::read_file;
using keldon::test::root_only_base;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;

// Goes in front of a command, hence the space at its end. Real and effective IDs become 65534 and
// the supplementary groups are dropped, so any root rights the server has can come only from its
// set-user-ID bit.
const std::string kAsUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// A configuration for root: the hosts' files served as the system user nobody.
std::string configuration(int port, const std::string& pidfile = "", bool as_root = true) {
    // The sysuser is written only for a server started by root, which has another user to change
    // to. An empty pidfile leaves the element out altogether.
    return "<root><version>2.16.20.1</version><server><parameters><opsys>" +
           std::string(as_root ? "<sysuser>nobody</sysuser>" : "") +
           (pidfile.empty() ? "" : "<pidfile>" + pidfile + "</pidfile>") +
           "</opsys></parameters><host><path>htdocs/</path><running>yes</running><indexes><index>index.html"
           "</index></indexes><id>1</id><port>" +
           std::to_string(port) + "</port></host></server><console><port>9999</port></console></root>";
}

// Starts a command in the background, its output in the file; its process id.
pid_t background(const std::string& command, const std::string& output) {
    // The command is inserted as it stands, so callers quote their own paths. Its output goes to
    // the file, which leaves the number from "$!" as the only text to read. setpriv replaces
    // itself with the program it runs, so for commands under kAsUser this is also the server's
    // process ID.
    keldon::test::shell_result r = shell(command + " > " + shell_quote(output) + " 2>&1 & echo $!");
    return r.status == 0 ? static_cast<pid_t>(std::atoi(r.output.c_str())) : -1;
}

// keldon-desktop as root of the system, in a folder whose parents pass the helper tool's
// check, with the user default "Setuid" of an earlier run ("" for none).
desktop_options as_root(const std::string& saved_setuid) {
    // The base folder matters as much as the root account: the repair refuses an executable below
    // a folder that belongs to another user or that others can write to.
    desktop_options o;
    o.base = root_only_base();
    o.as_root = true;
    o.saved_setuid = saved_setuid;
    return o;
}

// Chooses the startup method in the Startup dialog and lets the administrator allow the
// helper tool's installation and the command.
void choose_startup(desktop_program& d, const std::string& method) {
    // Answers are sent before OK is pressed, since the press is what brings up the alert and the
    // prompts. The first authorization is for installing the tool, the second for the command.
    d.send("choose Keldon Web Server/Startup...");
    d.send("select Startup/" + method);
    d.send("answer 1000");
    d.send("authorize allow");
    d.send("authorize allow");
    d.send("press Startup/OK");
}

// Polls up to 600 times with 100 ms between, about a minute plus the time the checks take. The
// condition is tested before the first pause, so one that already holds costs no wait.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void end(pid_t pid) {
    // Skips the -1 of a failed start: kill with -1 would signal every process it may reach, and
    // with 0 its own process group.
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Signal 0 only asks whether the process exists, and it still succeeds for one that has
        // ended but wasn't reaped. waitpid covers that case where the process is a child of the
        // test.
        eventually([pid] { return kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) == pid; });
    }
}

std::string status_line(pid_t pid, const std::string& name) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    // The newline in front ties the name to the start of a line, so it can't match inside another
    // field. The result begins after that newline and stops before the next one, as in
    // "Uid:\t65534\t65534\t65534\t65534"; a missing field gives an empty string.
    size_t at = text.find("\n" + name + ":");
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(PrivilegedE2E, FirstLaunchActivatesThePortsAndTheServerServesPort80AsItsUser) {
    // The body runs only where this returns true. Its ports, 80 included, belong to the test's own
    // network namespace, so services of the machine can't occupy them.
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    desktop_program d(as_root(""));
    ASSERT_TRUE(write_file(d.folder() + "keldon.conf", configuration(8000)));
    // Two alerts and five prompts: no rights file was written, so three prompts add the rights
    // before those for the installation and the command.
    ASSERT_TRUE(d.start({"answer 1000", "answer 1000", "authorize allow", "authorize allow",
                         "authorize allow", "authorize allow", "authorize allow"}));
    ASSERT_TRUE(d.await("alert warning \"Activate ports below 1024?\"")) << d.transcript();
    ASSERT_TRUE(d.await("alert informational \"Administrator authentication required\"")) << d.transcript();
    ASSERT_TRUE(
        d.await("alert informational \"Activation successful\" \"You can now configure the server to use "
                "ports below 1024.\""))
        << d.transcript();
    std::string t = d.transcript();
    size_t at = 0;
    for (const char* line :
         {"syslog Helper Tool is not installed\\x0a", "syslog error NSCocoaErrorDomain / 4099\\x0a",
          "syslog Helper Tool connection invalidated\\x0a",
          "syslog Successful installation of Helper Tool\\x0a"}) {
        SCOPED_TRACE(line);
        // Each search starts where the last one matched, which enforces the order but allows other
        // lines between. Moving on by one character skips only the leading newline; the one that
        // ends the line stays available as the start of the next.
        size_t found = t.find(std::string("\n") + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << t;
        at = found + 1;
    }
    EXPECT_NE(
        t.find(
            "authorize \"com.morvel.KeldonWebServer.HelperTool.AllowPorts\" \"Keldon Web Server is trying to "
            "allow access to ports lower than 1024.\" -> allow"),
        std::string::npos)
        << t;
    EXPECT_EQ(mode_and_owner(d.server()), "4755 0");
    // Compares the fifth line of the menu's dump as a whole, so a different position of the item
    // fails as well.
    EXPECT_EQ(d.dump("Keldon Web Server")[4], "  item \"Activate Ports Below 1024\u2026\" tag 0 disabled")
        << d.transcript();
    std::string defaults;
    // Spaces and newlines are dropped so that the key and its value can be found side by side,
    // however the file is indented. It is read before the quit, so the new state must already be
    // on disk.
    for (char c : read_file(d.folder() + "home/Library/Preferences/com.morvel.KeldonWebServer.plist")) {
        defaults += c == ' ' || c == '\n' ? std::string() : std::string(1, c);
    }
    EXPECT_NE(defaults.find("<key>Setuid</key><integer>2</integer>"), std::string::npos) << defaults;
    d.send("quit");
    EXPECT_EQ(d.wait_exit(), 0) << d.transcript();

    // The executable now serves port 80 for an ordinary user, as that user all the way.
    std::string site = d.folder() + "site/";
    // The site goes to user 65534, who has to read the pages and write the log folder. The locked
    // folder lies outside it and stays root's with mode 700.
    ASSERT_EQ(
        shell("mkdir -p " + shell_quote(site + "htdocs") + " " + shell_quote(d.folder() + "locked") +
              " && echo welcome > " + shell_quote(site + "htdocs/index.html") + " && chown -R 65534:65534 " +
              shell_quote(site) + " && chmod 700 " + shell_quote(d.folder() + "locked"))
            .status,
        0);
    ASSERT_TRUE(write_file(site + "keldon.conf", configuration(80, "log/keldonws.pid", false)));
    // The file was written by root, so its owner is changed by hand after the recursive chown
    // above.
    ASSERT_EQ(chown((site + "keldon.conf").c_str(), 65534, 65534), 0);
    pid_t server = background(kAsUser + shell_quote(d.server()) + " --slave --root-path " + shell_quote(site),
                              site + "out.log");
    ASSERT_TRUE(await_http("http://127.0.0.1:80/")) << read_file(site + "out.log");
    EXPECT_EQ(curl("http://127.0.0.1:80/"), "welcome\n");
    // The four numbers are the real, effective, saved and file system IDs. A saved ID of 0 would
    // let the process become root again, so checking the effective one alone wouldn't do.
    EXPECT_EQ(status_line(server, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(server, "Gid"), "Gid:\t65534\t65534\t65534\t65534");
    // Cuts off the four digits of the mode and the space: "0644 65534" leaves "65534". The mode
    // itself isn't checked here.
    EXPECT_EQ(mode_and_owner(site + "log/keldonws.pid").substr(5), "65534") << "written as the user";
    // Frees port 80 before the next server is started on it.
    end(server);

    // A process ID file in a folder only root may enter stays as it was, and says so.
    std::string locked = d.folder() + "locked/keldonws.pid";
    ASSERT_TRUE(write_file(locked, "1"));
    ASSERT_TRUE(write_file(site + "keldon.conf", configuration(80, locked, false)));
    pid_t front = background(kAsUser + shell_quote(d.server()) + " --root-path " + shell_quote(site),
                             site + "front.log");
    EXPECT_TRUE(eventually([&] {
        return read_file(site + "front.log").find("Cannot write the process ID to " + locked) !=
               std::string::npos;
    })) << read_file(site + "front.log");
    end(front);
    // The executable starts with root's rights and could have overwritten the file. Unchanged
    // content and owner show that the write was tried with the user's rights.
    EXPECT_EQ(read_file(locked), "1");
    EXPECT_EQ(mode_and_owner(locked), "0644 0");

    // "--stop" as the user cannot signal a process of root's, whatever the file names.
    pid_t rooted = background("exec sleep 120", site + "sleep.log");
    std::string named = site + "log/stop.pid";
    ASSERT_TRUE(write_file(named, std::to_string(rooted)));
    ASSERT_EQ(chown(named.c_str(), 65534, 65534), 0);
    // flock keeps the file locked for as long as its sleep runs. The loop below waits until a
    // second, non-blocking attempt fails, so that "--stop" isn't run before the lock is held.
    pid_t holder = background(kAsUser + "flock " + shell_quote(named) + " sleep 120", site + "flock.log");
    ASSERT_TRUE(eventually([&] { return shell("flock -n " + shell_quote(named) + " true").status != 0; }));
    ASSERT_TRUE(write_file(site + "keldon.conf", configuration(80, "log/stop.pid", false)));
    keldon::test::shell_result stopped =
        shell(kAsUser + shell_quote(d.server()) + " --stop --root-path " + shell_quote(site));
    // The message must name the process from the file, which shows that the number was read and
    // the signal really attempted.
    EXPECT_NE(stopped.output.find("Cannot send a signal to process " + std::to_string(rooted) + "."),
              std::string::npos)
        << stopped.output;
    EXPECT_EQ(kill(rooted, 0), 0) << "root's process still runs";
    kill(holder, SIGKILL);
    kill(rooted, SIGKILL);
}

TEST(PrivilegedE2E, ADeclinedActivationIsNotAskedAgainAndACopyIsReactivated) {
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    desktop_program d(as_root(""));
    ASSERT_TRUE(write_file(d.folder() + "keldon.conf", configuration(8000)));
    // Rights from an earlier run, so that neither launch here is about adding them.
    ASSERT_TRUE(write_file(d.folder() + "rights.plist", kRightsMade));
    ASSERT_TRUE(d.start({"answer 1001"}));
    ASSERT_TRUE(d.await("alert warning \"Activate ports below 1024?\" ")) << d.transcript();
    // Waits for a sign that the launch went on after the question, so the quit doesn't cut it
    // short.
    ASSERT_TRUE(d.await("log Console local URL")) << d.transcript();
    d.send("quit");
    EXPECT_EQ(d.wait_exit(), 0);
    // The transcript runs on across launches of the same program, so the second launch is silent
    // exactly when the count stays the same.
    int alerts = d.count("alert ");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("log Console local URL")) << d.transcript();
    d.send("quit");
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.count("alert "), alerts) << "the second launch asks nothing\n" << d.transcript();
    EXPECT_EQ(mode_and_owner(d.server()), "0755 0");

    // A copy of an activated bundle: the saved state says 2, the executable lost the bit.
    desktop_program copy(as_root("2"));
    ASSERT_TRUE(write_file(copy.folder() + "keldon.conf", configuration(8000)));
    ASSERT_TRUE(write_file(copy.folder() + "rights.plist", kRightsMade));
    ASSERT_TRUE(copy.start({"answer 1000", "answer 1000", "authorize allow", "authorize allow"}));
    ASSERT_TRUE(copy.await("alert warning \"Reactivate ports below 1024?\"")) << copy.transcript();
    ASSERT_TRUE(
        copy.await("alert informational \"Reactivation successful\" \"Ports below 1024 were reactivated.\""))
        << copy.transcript();
    EXPECT_EQ(mode_and_owner(copy.server()), "4755 0");
    copy.send("quit");
    EXPECT_EQ(copy.wait_exit(), 0);
}

TEST(PrivilegedE2E, TheLaunchDaemonIsWrittenRunByKeldonLaunchdAndRemoved) {
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    // A saved 1 keeps the activation question away at launch, so the answers sent later reach the
    // Startup dialog's alert.
    desktop_options o = as_root("1");
    // Holds the five characters XML has to escape, which then occur in both paths written to the
    // property list. They also put the quoting of the shell commands to the test.
    o.subfolder = "a&b<c>d\"e'f";
    desktop_program d(o);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(write_file(d.folder() + "keldon.conf", configuration(8000)));
    ASSERT_TRUE(write_file(d.folder() + "rights.plist", kRightsMade));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("log Console local URL")) << d.transcript();
    choose_startup(d, "Automatic");
    // The window is logged as it opened, before the selection: Manual is still on because no
    // daemon is installed.
    ASSERT_TRUE(d.await("window \"Startup\" shown Manual=on Automatic=off")) << d.transcript();
    ASSERT_TRUE(
        d.await("alert informational \"Launch Daemon installation successful\" \"Keldon Web Server is now "
                "installed as a Launch Daemon. It will be run automatically every time the computer starts "
                "up.\""))
        << d.transcript();
    // Works on one character at a time, so the "&" of an inserted entity is never escaped again:
    // "a&b<c>" becomes "a&amp;b&lt;c&gt;".
    auto xml = [](std::string text) {
        std::string out;
        for (char c : text) {
            out += c == '&'    ? "&amp;"
                   : c == '<'  ? "&lt;"
                   : c == '>'  ? "&gt;"
                   : c == '"'  ? "&quot;"
                   : c == '\'' ? "&apos;"
                               : std::string(1, c);
        }
        return out;
    };
    std::string plist = d.folder() + "daemons/com.morvel.KeldonWebServer.plist";
    // The whole file is compared, and xmllint then confirms separately that it is well-formed XML.
    EXPECT_EQ(read_file(plist), keldon::test::launch_daemon_text(xml(d.server()), xml(d.folder())));
    keldon::test::shell_result lint = shell("xmllint --noout --nonet " + shell_quote(plist));
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(mode_and_owner(plist), "0644 0");
    d.send("quit");
    ASSERT_EQ(d.wait_exit(), 0);
    // No server of the application may be left, or it would hold port 8000 and answer in place of
    // the daemon.
    ASSERT_TRUE(processes_of(d.server()).empty());

    // keldon-launchd runs the daemon, starts it again after a crash and stops it all.
    pid_t launchd = background(std::string(KELDON_TEST_LAUNCHD) + " " + shell_quote(d.folder() + "daemons"),
                               d.folder() + "launchd.log");
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/")) << read_file(d.folder() + "launchd.log");
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n");
    // Several processes may run the same executable, so the daemon is picked out by its arguments:
    // five of them, with "-d" at index 3. The result is -1 while none is there, for instance
    // between a crash and the restart.
    auto daemon = [&]() -> pid_t {
        for (pid_t p : processes_of(d.server())) {
            std::vector<std::string> args = cmdline_of(p);
            if (args.size() == 5 && args[3] == "-d") {
                return p;
            }
        }
        return -1;
    };
    pid_t first = daemon();
    ASSERT_GT(first, 0);
    EXPECT_EQ(cmdline_of(first),
              (std::vector<std::string>{d.server(), "--root-path", d.folder(), "-d", "--nodetach"}));
    // SIGKILL can't be caught, so it stands in for a crash and gives the daemon no chance to tidy
    // up.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // A different process ID is required, because the old process may still be listed right after
    // the signal.
    ASSERT_TRUE(eventually([&] {
        pid_t now = daemon();
        return now > 0 && now != first;
    }));
    // A new process doesn't mean an open port yet, so the test waits for an answer before it
    // compares the page.
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n");
    ASSERT_EQ(kill(launchd, SIGTERM), 0);
    // Both must be gone: keldon-launchd itself and whatever it started from this executable.
    EXPECT_TRUE(eventually([&] { return kill(launchd, 0) != 0 && processes_of(d.server()).empty(); }))
        << "SIGTERM leaves no process";

    // Manual removes it.
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("log Console local URL")) << d.transcript();
    choose_startup(d, "Manual");
    // This time the dialog opens with Automatic on, since the property list from the first part is
    // still in place after the relaunch.
    ASSERT_TRUE(d.await("window \"Startup\" shown Manual=off Automatic=on")) << d.transcript();
    ASSERT_TRUE(d.await("alert informational \"Launch Daemon removal successful\"")) << d.transcript();
    EXPECT_EQ(mode_and_owner(plist), "(missing)");
    d.send("quit");
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(PrivilegedE2E, AMissingLaunchDaemonsFolderFailsTheInstallationAndSaysWhy) {
    if (!keldon::test::run_in_own_netns_as_real_root()) {
        return;
    }
    desktop_options o = as_root("1");
    // The name of the property list is appended directly in the expected message, hence the slash
    // at the end.
    const std::string missing = "/nonexistent/LaunchDaemons/";
    // Redirects the installation to a folder that doesn't exist; the rest of the setup is that of
    // a successful one.
    o.environment = {"KELDON_DESKTOP_LAUNCH_DAEMONS=" + missing};
    desktop_program d(o);
    ASSERT_TRUE(write_file(d.folder() + "keldon.conf", configuration(8000)));
    ASSERT_TRUE(write_file(d.folder() + "rights.plist", kRightsMade));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("log Console local URL")) << d.transcript();
    choose_startup(d, "Automatic");
    // The alert carries only the command's code. The reason, with the path and the system's error
    // text, is looked for in the transcript below.
    ASSERT_TRUE(
        d.await("alert informational \"Launch Daemon installation failed\" \"Error while sending command: "
                "install_launchd failure: -1\\x0a\\x0d\\x0d\""))
        << d.transcript();
    d.send("quit");
    EXPECT_EQ(d.wait_exit(), 0);
    // Read after the program has ended, when its output is complete.
    EXPECT_NE(d.transcript().find("Cannot create file " + missing +
                                  "com.morvel.KeldonWebServer.plist: No such file or directory\n"),
              std::string::npos)
        << d.transcript();
}

}  // namespace
