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

#include "tests/desktop/program.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::await_http;
using keldon::test::cmdline_of;
using keldon::test::curl;
using keldon::test::processes_of;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

using desktop = keldon::test::desktop_program;
// Path of the bundle below the folder of a desktop_program, as in the help page expected further
// down.
const std::string kBundle = keldon::test::kDesktopBundle;

// keldon.conf without its layout blanks, so that an element and its value read as one.
std::string configuration(const std::string& folder) {
    // Blanks inside values are dropped too, so the result is good only for finding short elements:
    // a "no" on a line of its own still reads as <running>no</running>. The file is read anew on
    // each call, so it shows what the server has stored by then.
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
    // Integer division: seconds 8 to 11 give 2 and second 12 gives 3.
    return static_cast<long>(t / 4);
}

// Waits until the clock is in a later four-second step than the time given: a server
// started from then on has a new start stamp.
void wait_for_next_step(time_t after) {
    // Returns at once if the step is already past, otherwise within about four seconds: for a time
    // of 9 it waits for 12. The tests call it before forcing a restart, because the application
    // rebuilds its Hosts menu on a new stamp and would keep the old items on an equal one.
    while (step_of(std::time(nullptr)) <= step_of(after)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(DesktopE2E, FirstLaunchServesTheFolderAndTheHostsMenuDrivesIt) {
    // The body uses the fixed ports 8000, 9999 and the like, which only a network namespace of its
    // own keeps clear of other processes. On false the body must not run in this process.
    if (!run_in_own_netns()) {
        return;
    }
    desktop d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.await("log Keldon Web Server Q5 (v 2.16.20.1)\\x0aCopyright")) << d.transcript();
    // Taken after the banner was seen, so it is never earlier than the server's start. Waiting for
    // a step later than this time is therefore also later than the server's own stamp.
    time_t started = std::time(nullptr);
    pid_t child = d.child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(cmdline_of(child),
              (std::vector<std::string>{d.server(), "--slave", "--interactive", "--root-path", d.folder()}));
    ASSERT_TRUE(
        d.await("log -- Default host on port 8000 is up and running (Local URL http://127.0.0.1:8000)"))
        << d.transcript();
    ASSERT_TRUE(d.await("log Console local URL: http://127.0.0.1:9999")) << d.transcript();
    // "(unscripted)" marks an alert for which the test had sent no answer; it gets 1000, and the
    // console opens after it.
    ASSERT_TRUE(
        d.await("alert warning \"A configuration file was created\" \"Press OK to continue with the console "
                "access configuration.\" [\"OK\"] -> 1000 (unscripted)"))
        << d.transcript();
    ASSERT_TRUE(d.await("open http://127.0.0.1:9999")) << d.transcript();
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n");
    // Deeper indentation marks the host's submenu. A running host offers Stop, Edit and Browse but
    // not Start; the tags 0 to 3 number the four actions.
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
    // Three plain dots stand for the ellipsis character of the title. The new host gets index 1,
    // as the only existing one has index 0.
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
    // The menu path contains the state in brackets, so it has to name the title as it is now;
    // after this step the same host is found under "[Stopped]".
    d.send("choose Hosts/Default host on port 8000 [Running]/Stop");
    ASSERT_TRUE(d.await("log -- Default host on port 8000 is stopped")) << d.transcript();
    started = std::time(nullptr);
    // curl's exit status 7 means that it could not connect, as opposed to getting an error page.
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
    // Waits until the port really answers, so that the single request below does not depend on how
    // soon the new server is ready.
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n");

    // A child killed after its first four-second step: logged, no alert, a new child.
    wait_for_next_step(started);
    // The alert about the created file is already in the transcript, so the later check compares
    // with this count and not with zero.
    int alerts = d.count("alert ");
    child = d.child();
    ASSERT_GT(child, 0);
    // SIGKILL cannot be caught, so the server ends without any exit status of its own; that is the
    // case logged as 0xFFFFFFFF. The pid was read again just before, because the stop and start
    // above replaced the process.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(
        d.await("log The server died unexpectedly (code=0xFFFFFFFF), it is being restarted automatically."))
        << d.transcript();
    ASSERT_TRUE(d.await("log -- Default host on port 8000 is up and running")) << d.transcript();
    EXPECT_EQ(d.count("alert "), alerts) << d.transcript();
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    std::vector<std::string> after = d.dump("Hosts");
    // One host line, four actions, the separator and four fixed items make ten. A host left over
    // from the dead server would add five lines and move the separator from index 5.
    ASSERT_EQ(after.size(), 10u) << "one host item with its four actions, the separator, the fixed items\n"
                                 << d.transcript();
    EXPECT_EQ(after[0], "  item \"Default host on port 8000 [Running]\" tag 0 enabled");
    EXPECT_EQ(after[5], "  separator");
    EXPECT_EQ(after[6], "  item \"Add Host\u2026\" tag 0 enabled");

    // Quit halts the server and waits for it.
    child = d.child();
    // The pid is kept from before the quit, so that both checks are possible afterwards: no
    // process runs from this bundle's server path, and this very child is gone.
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
    // Has to exist before the Startup dialog is opened, which then shows Automatic. Pressing OK
    // without a change must close the window and send no command.
    ASSERT_TRUE(write_file(d.folder() + "daemons/com.morvel.KeldonWebServer.plist", "<plist/>"));
    ASSERT_TRUE(d.start());
    // The console opens only after the alert about the created file, so from here on that alert is
    // in the transcript. It is the first of the two counted below.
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
    // The answer is sent ahead of the click, since the question appears while OK is being handled.
    d.send("answer 1001");
    d.send("press Console Port/OK");
    EXPECT_TRUE(
        d.await("alert warning \"Start/Restart the server to apply changes?\" \"\" [\"No\" \"Yes\"] -> 1001"))
        << d.transcript();
    ASSERT_TRUE(d.await("log Console local URL: http://127.0.0.1:10000")) << d.transcript();
    // Read from the file itself, to show that the port was stored and not merely used by the new
    // server.
    EXPECT_NE(configuration(d.folder()).find("<console><port>10000</port>"), std::string::npos);
    EXPECT_EQ(d.count("alert "), 2) << "the created alert and the question, nothing more\n" << d.transcript();
    EXPECT_EQ(d.count("syslog "), 0) << "the startup method in place sends no command";

    // Read after the new console port was logged, so this is the server started by the change of
    // port and not the one it replaced.
    pid_t child = d.child();
    ASSERT_GT(child, 0);
    // The site has to answer before the signal is sent; otherwise a failed request afterwards
    // would not show whether the server had ended or had never been ready.
    ASSERT_TRUE(await_http("http://127.0.0.1:8000/"));
    // The signal goes to the application alone. Unlike the quit command, which halts the server,
    // this way out leaves it serving, as the request and the probe with signal 0 show.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.transcript();
    EXPECT_EQ(curl("http://127.0.0.1:8000/"), "welcome\n") << "the server outlives the application";
    EXPECT_EQ(kill(child, 0), 0);
}

// No server ever runs here and no port is used, so the test does without a network namespace.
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
        // Made anew for each row, so that every case begins with its own copy of the bundle and
        // the program replaced in one does not reach the next.
        desktop d;
        if (c.program == nullptr) {
            ASSERT_EQ(unlink(d.server().c_str()), 0);
        } else {
            ASSERT_TRUE(write_file(d.server(), c.program));
            ASSERT_EQ(chmod(d.server().c_str(), c.mode), 0);
        }
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.await(c.report)) << d.transcript();
        // Longer than the one-second poll, so at least one poll passes between the two tries. If
        // polls repeated the report, the count below would exceed 2.
        d.send("wait 1.5");
        d.send("choose Hosts/Start Server");
        ASSERT_TRUE(d.await(c.report)) << "Start Server tries again\n" << d.transcript();
        EXPECT_EQ(d.count(c.report), 2);
        // rfind() from position 0 can match only at the start, so this asks whether the expected
        // report is itself an alert: then both tries show one, otherwise none appears.
        EXPECT_EQ(d.count("alert "), std::string(c.report).rfind("alert", 0) == 0 ? 2 : 0) << d.transcript();
        // Without a server no console port is known, so the item is off. The program notes this in
        // the transcript instead of acting, and quit still ends with status 0.
        d.send("choose Hosts/Console");
        d.send("quit");
        EXPECT_EQ(d.wait_exit(), 0) << d.transcript();
        EXPECT_NE(d.transcript().find("# not enabled: Hosts/Console"), std::string::npos) << d.transcript();
    }
}

}  // namespace
