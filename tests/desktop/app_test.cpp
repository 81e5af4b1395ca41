// The launch, the one-second poll, the log and the supervision of the server child, with
// the scripted peer as the bundle's keldonws.
#include "desktop/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "desktop/webserver.h"
#include "tests/desktop/support.h"

namespace {

using keldon::test::desktop_case;
using keldon::test::host_line;
using keldon::test::items_of;
using keldon::test::kRunning;

// Whole transcript line of the alert, with its answer: 1000 is the code of the first button, here
// the only one.
constexpr const char* kCreatedAlert =
    "alert warning \"A configuration file was created\" \"Press OK to continue with the console access "
    "configuration.\" [\"OK\"] -> 1000";

// Each test writes the peer's script with table(), calls launch(), then steps time by hand with
// poll(), which stands for one or more beats of the one-second poll. Results are read from two
// sides: the application's transcript (has, count) and the peer's own log (peer_log, sent). A
// script holds one "run" section per start of the peer, taken in order, so a second start needs a
// second section if it is to behave in a set way.
class Launch : public desktop_case {};

TEST_F(Launch, FirstLaunchStartsTheBundledServerAndListsItsHosts) {
    table("run\nstamp 1000\ncreated 1\nconsole 9999 0\n" + host_line(0, 8000, kRunning));
    ASSERT_EQ(launch(), 0);
    // The peer's log is cut before the first command it received, so the comparison covers just
    // the run number, counted from 0, and the arguments.
    EXPECT_EQ(peer_log().substr(0, peer_log().find("\nLONGVERSION")),
              "run 0\nargs " + server() + "|--slave|--interactive|--root-path|" + root())
        << "the child's command line: the bundle's keldonws, then the folder that holds the bundle";
    // getcwd() gives no trailing slash while root() ends in one, hence the slash added before
    // comparing.
    char cwd[PATH_MAX] = {};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd) + "/", root()) << "the application works in that folder";
    EXPECT_TRUE(has("log Keldon Web Server Q5 (v 2.16.20.1)\\x0aCopyright")) << all();
    EXPECT_EQ(sent("START"), 1);
    EXPECT_FALSE(controller().ConsoleMenuItem->enabled()) << "no console port known before the first poll";
    EXPECT_FALSE(controller().HostsAddMenuItem->enabled());

    poll();
    EXPECT_TRUE(has("log -- Default host on port 8000 is up and running (Local URL http://127.0.0.1:8000)"))
        << all();
    EXPECT_TRUE(has("log Console local URL: http://127.0.0.1:9999\\x0a")) << all();
    EXPECT_EQ(count(kCreatedAlert), 1) << all();
    EXPECT_TRUE(has("open http://127.0.0.1:9999")) << "the console opens after the alert";
    EXPECT_EQ(items_of(hosts_menu()),
              "Default host on port 8000 [Running] on 0\n---\nAdd Host\u2026 on 0\nBrowse Site off "
              "0\nConsole on 0\n"
              "Start Server on 0\n");
    EXPECT_EQ(items_of(*hosts_menu().item_at(0)->submenu()),
              "Start off 0\nStop on 1\nEdit on 2\nBrowse on 3\n");
    EXPECT_EQ(controller().hostsCount, 1);

    // Later polls see the same stamp: no rebuild, and the alert is not shown again.
    auto item = hosts_menu().item_at(0);
    // The item itself is compared and not its title, because a rebuild from the same data would
    // give an equal title. The STATUS count of 4 is the first poll plus these three, so launch()
    // sends no STATUS of its own.
    poll(3);
    EXPECT_EQ(hosts_menu().item_at(0), item);
    EXPECT_EQ(count(kCreatedAlert), 1);
    EXPECT_EQ(sent("STATUS"), 4);
}

// "created 1" stands in the script as in the first launch and only the console port differs, so
// the missing alert is due to port 0. The second poll would show an alert that came late.
TEST_F(Launch, ConsolePortZeroKeepsTheConsoleItemsOffAndNoCreatedAlert) {
    table("run\nstamp 1000\ncreated 1\nconsole 0 0\n" + host_line(0, 8000, kRunning));
    launch();
    poll(2);
    EXPECT_TRUE(has("log The console is not running\\x0a")) << all();
    EXPECT_FALSE(controller().ConsoleMenuItem->enabled());
    EXPECT_FALSE(controller().HostsAddMenuItem->enabled());
    EXPECT_EQ(count("alert "), 0) << all();
}

// The alert belongs to a start of the server and not to a poll: three polls of the first child
// give one, and the second child, with its own "created 1" and a new stamp, brings the count to 2.
TEST_F(Launch, CreatedAlertOncePerStartOfTheServer) {
    table("run\nstamp 1000\ncreated 1\n" + host_line(0, 8000, kRunning) + "run\nstamp 2000\ncreated 1\n" +
          host_line(0, 8000, kRunning));
    launch();
    poll(3);
    EXPECT_EQ(count(kCreatedAlert), 1);
    // The application starts the server again (as after a change of console port).
    controller().applicationWillTerminate(nullptr);
    // The old record is freed between the end of the first child and run(), which then begins with
    // a fresh one. The order matters, since run() starts nothing while a child is alive, as the
    // next test shows.
    keldon_srvctl_free(&keldon_app_srvctl);
    controller().run(nullptr);
    poll(3);
    EXPECT_EQ(count(kCreatedAlert), 2) << all();
}

// The call to run() must leave no trace on either side: the transcript keeps a single banner, and
// the peer's log has no "run 1", which would be the second start.
TEST_F(Launch, RunWhileAChildIsAliveStartsNoOther) {
    table("run\n" + host_line(0, 8000, kRunning));
    launch();
    poll();
    controller().run(nullptr);
    poll();
    EXPECT_EQ(count("log Keldon Web Server Q5"), 1);
    EXPECT_EQ(peer_log().find("run 1"), std::string::npos) << peer_log();
}

TEST_F(Launch, EventsAreLoggedAndOnlyErrorsAlert) {
    // Configuration errors of every severity, a host name and a status message with a
    // byte above 127 (ISO Latin-1).
    table("run\nstamp 1000\n" + host_line(0, 8080, kRunning, 0, 0, "caf\\xe9.example") +
          "error 0 0 4 3 7 a warning|root/server/x|keldon.conf\n"
          "error 0 0 8 4 2 an error|root/server/y|keldon.conf\n"
          "error 0 8 16 0 0 a critical one||\n"
          "on STATUS 2 message caf\\xe9 closed\n");
    launch();
    poll(3);
    EXPECT_TRUE(has("log a warning (key: root/server/x - file: keldon.conf - line: 3 - col: 7)")) << all();
    EXPECT_TRUE(has("log an error (key: root/server/y - file: keldon.conf - line: 4 - col: 2)"));
    EXPECT_TRUE(has("log a critical one "));
    EXPECT_TRUE(has("log caf\u00e9 closed")) << "Latin-1 bytes show as their characters";
    EXPECT_TRUE(
        has("alert warning \"Keldon Web Server\" \"an error (key: root/server/y - file: keldon.conf - "
            "line: 4 - col: 2)\""));
    EXPECT_TRUE(has("alert warning \"Keldon Web Server\" \"caf\u00e9 closed\""));
    EXPECT_EQ(count("alert "), 2) << "warnings and critical events are logged only\n" << all();
    // A host with a name is titled by its URL, unlike the "Default host on port" form of the
    // nameless ones.
    EXPECT_EQ(hosts_menu().item_at(0)->title(), "http://caf\u00e9.example:8080 [Running]");
    poll(3);
    EXPECT_EQ(count("alert "), 2) << "one alert per report, not per poll";
}

// One way in which the bundle's server program cannot be started, with the kind of report it must
// give: an alert or a log line, not both.
struct unstartable_case {
    const char* name;
    const char* program;  // the bundle's keldonws: none, a text, or a script
    // Applied only when a program is written; the row without one leaves it 0.
    mode_t mode;
    bool alert;  // "Cannot start the application.\n" (else "Cannot launch ..." logged)
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const unstartable_case& c, std::ostream* os) {
    *os << c.name;
}

class CannotStart : public desktop_case, public ::testing::WithParamInterface<unstartable_case> {};

// The start is tried twice, once by launch() and once by the menu item, and each try must be
// reported exactly once however many polls follow.
TEST_P(CannotStart, ReportedOncePerTryAndStartServerTriesAgain) {
    const unstartable_case& c = GetParam();
    // The fixture's bundle comes with a server program, so it is removed first. The chmod after
    // writing sets the row's exact mode, whatever mode write_file gave the file.
    ASSERT_EQ(unlink(server().c_str()), 0);
    if (c.program != nullptr) {
        ASSERT_TRUE(keldon::test::write_file(server(), c.program));
        ASSERT_EQ(chmod(server().c_str(), c.mode), 0);
    }
    const std::string start_alert =
        "alert warning \"Keldon Web Server\" \"Cannot start the application.\\x0a\" [\"OK\"] -> 1000";
    launch();
    poll(3);
    EXPECT_EQ(count(start_alert), c.alert ? 1 : 0) << all();
    EXPECT_EQ(count("log Cannot launch the server process."), c.alert ? 0 : 1) << all();
    EXPECT_EQ(count("alert "), c.alert ? 1 : 0) << "a launch failure is only logged";
    EXPECT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 0);
    EXPECT_FALSE(controller().ConsoleMenuItem->enabled());
    EXPECT_EQ(controller().hostsCount, 0);

    // Start Server is the last item of the Hosts menu; the title is checked before it is used, so
    // that a changed menu order fails here and not in the counts below.
    auto start = hosts_menu().item_at(hosts_menu().count() - 1);
    ASSERT_EQ(start->title(), "Start Server");
    start->perform();
    poll();
    EXPECT_EQ(count(start_alert), c.alert ? 2 : 0) << all();
    EXPECT_EQ(count("log Cannot launch the server process."), c.alert ? 0 : 2) << all();
}

// Mode 0644 has no execute bit, so that row gives the same alert as a missing file. Mode 0755 has
// one, but the interpreter named in the first line does not exist, so the failure comes only on
// launching and is logged. The last argument makes the row's name part of the test's name, so
// names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Bundles, CannotStart,
    ::testing::Values(unstartable_case{"no_server_program", nullptr, 0, true},
                      unstartable_case{"not_executable", "#!/bin/sh\nexit 0\n", 0644, true},
                      unstartable_case{"cannot_be_run", "#!/nonexistent/interpreter\n", 0755, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the peer does on the second STATUS, and what the supervisor must make of it.
struct broken_case {
    const char* name;
    // Script line placed at the end of the first run section, so that it acts on the first child
    // and not on the one that replaces it.
    const char* trigger;
    const char* died;  // the critical line, or "" when the end is silent
    bool restarted;    // a second child started (and got START)
};

void PrintTo(const broken_case& c, std::ostream* os) {
    *os << c.name;
}

class BrokenPeer : public desktop_case, public ::testing::WithParamInterface<broken_case> {};

// The first poll finds a healthy server with three hosts, the second meets the trigger, and by the
// third a replacement must be running and listed. The second section has a single host on another
// port, so that items left over from the first child would show in the menu.
TEST_P(BrokenPeer, IsReapedByTheRestartRules) {
    const broken_case& c = GetParam();
    table(std::string("run\nstamp 1000\n") + host_line(0, 8000, kRunning) + host_line(0, 8001, kRunning) +
          host_line(0, 8002, kRunning) + c.trigger + "\nrun\nstamp 2000\n" + host_line(0, 9000, kRunning));
    launch();
    poll(3);
    if (c.died[0] != 0) {
        EXPECT_EQ(count(std::string("log ") + c.died), 1) << all();
    } else {
        EXPECT_EQ(count("log The server died"), 0) << all();
    }
    EXPECT_EQ(count("alert "), 0) << "a death is logged, never shown as an alert\n" << all();
    EXPECT_EQ(peer_log().find("run 1") != std::string::npos, c.restarted) << peer_log();
    EXPECT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), c.restarted ? 1 : 0);
    if (!c.restarted) {
        // Start Server makes a new record for a new child (the old record's lock goes first).
        auto start = hosts_menu().item_at(hosts_menu().count() - 1);
        // Only the child that exits with 0 comes here: it counts as halted on purpose, so nothing
        // starts until the user asks for it.
        start->perform();
        EXPECT_NE(peer_log().find("run 1"), std::string::npos) << peer_log();
        EXPECT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 1);
    } else {
        EXPECT_EQ(sent("START"), 2);
        // The new child's stamp: the menu is rebuilt once, its old four items gone.
        EXPECT_EQ(items_of(hosts_menu()),
                  "Default host on port 9000 [Running] on 0\n---\nAdd Host\u2026 on 0\nBrowse Site off 0\n"
                  "Console on 0\nStart Server on 0\n");
    }
}

// The expected code is the exit status in hexadecimal, so exit 127 is logged as 0x7F. A killed
// child has no exit status and shows as 0xFFFFFFFF. Exit 1 asks for a restart and exit 0 is a
// normal halt, so neither is logged as a death.
INSTANTIATE_TEST_SUITE_P(
    Ends, BrokenPeer,
    ::testing::Values(
        broken_case{"killed", "on STATUS 2 kill",
                    "The server died unexpectedly (code=0xFFFFFFFF), it is being restarted automatically.",
                    true},
        broken_case{"crashed", "on STATUS 2 exit 127",
                    "The server died unexpectedly (code=0x7F), it is being restarted automatically.", true},
        broken_case{"reply_cut_off", "on STATUS 2 cut 1000 0 0 0 99",
                    "The server died unexpectedly (code=0x3), it is being restarted automatically.", true},
        broken_case{"pipes_closed_mid_command", "on STATUS 2 close 3",
                    "The server died unexpectedly (code=0x3), it is being restarted automatically.", true},
        broken_case{"restart_request", "on STATUS 2 exit 1", "", true},
        broken_case{"halted_by_itself", "on STATUS 2 exit 0", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launch, MalformedAndOversizedRepliesChangeNothingAndCrashNothing) {
    // Longer than the 1023 bytes kept of a reply line. The numbers before the message take 22 of
    // them, which leaves 1001 of the 1500 letters.
    std::string long_message(1500, 'm');
    table("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "on STATUS 2 reply garbage\n" +
          "on STATUS 3 reply 1000 0 0 0 9999 0 1 0 " + long_message + "\n" + "on STATUS 4 reply " +
          std::string(3000, '7') + "\n");
    launch();
    poll(5);
    EXPECT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 1);
    EXPECT_EQ(peer_log().find("run 1"), std::string::npos) << "the child is kept";
    EXPECT_EQ(keldon_app_srvctl.console_port, 9999) << "a reply that is not a status line leaves the numbers";
    // The long message is cut with its line to 1023 bytes.
    std::string cut(1023 - std::string("1000 0 0 0 9999 0 1 0 ").size(), 'm');
    EXPECT_TRUE(has("log " + cut)) << all();
    // With the check above this fixes the length exactly: 1001 letters are there and a 1002nd is
    // not.
    EXPECT_FALSE(has("log " + cut + "m"));
    EXPECT_EQ(sent("STATUS"), 5) << "the poll goes on after each";
}

TEST_F(Launch, QuitHaltsTheServerAndWaitsForIt) {
    table("run\n" + host_line(0, 8000, kRunning));
    launch();
    poll();
    int32_t child = keldon_app_srvctl.pid;
    // Guards the kill() at the end: a pid of 0 would address the test's own process group and
    // always succeed.
    ASSERT_GT(child, 0);
    auto& menus = ui().main_menu;
    auto quit = menus[0]->item_at(menus[0]->count() - 1);
    ASSERT_EQ(quit->title(), "Quit");
    quit->perform();
    EXPECT_EQ(sent("HALT"), 1);
    EXPECT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 0);
    // Signal 0 only asks whether the process exists. A child that had ended but was not yet waited
    // for would still be found, so a failure here also shows that it was collected.
    EXPECT_NE(kill(child, 0), 0) << "the child has ended and was collected";
}

}  // namespace
