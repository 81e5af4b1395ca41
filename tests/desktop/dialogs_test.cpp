// The console port, about and start-up dialogs.
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/app.h"
#include "tests/desktop/support.h"

namespace {

using keldon::test::desktop_case;
using keldon::test::host_line;
using keldon::test::kRunning;

// One text serves for a value out of range and for a port in use, so a test has to look at the
// peer's log to tell whether the server was asked.
constexpr const char* kCannotUse =
    "alert warning \"Cannot use the port.\" \"You entered a wrong port value, the port is already used by "
    "anther "
    "application, or you do not have the right to access this port.\" [\"OK\"] -> 1000";
// Ends before the answer code; the tests append 1000 for "No" or 1001 for "Yes".
constexpr const char* kRestartQuestion =
    "alert warning \"Start/Restart the server to apply changes?\" \"\" [\"No\" \"Yes\"] -> ";

class Dialogs : public desktop_case {
protected:
    // The script has to be in place before launch() starts the peer. The single poll uses up the
    // first STATUS, so an "on STATUS 2" line in a test's script acts at the test's own next
    // poll().
    void start(const std::string& sections) {
        table(sections);
        launch();
        poll();
    }
    keldon::desktop::ConsoleDialog& console() { return *ui().console_dialog; }
    // The cast gives null both for a missing control and for one that is no button. The assertion
    // then leaves only this helper, so the test records the failure and goes on.
    void press(const std::string& panel, const std::string& name) {
        auto c = std::dynamic_pointer_cast<keldon::desktop::button>(ui().find_panel(panel)->find(name));
        ASSERT_NE(c, nullptr) << name;
        c->perform_click();
    }
    // Has to be called before the click that raises the alert, because the alert is answered while
    // press() runs. With nothing queued an alert gets 1000, its first button.
    void answer(int32_t code) { platform_layer().screen.queue_answer(code); }
};

TEST_F(Dialogs, PortsThatCannotBeUsedKeepThePanelOpen) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "freeport 0\n");
    console().show(nullptr);
    EXPECT_TRUE(has("window \"Console Port\" shown Port=\"9999\"")) << all();
    // Text without a usable number and values below 1 come out as 0; anything above the port range
    // comes out as 65536, one more than the highest port, so 70000 and 99999999999 are treated
    // alike. Only 8080 is a valid port, and it fails later, at the server.
    struct {
        const char* text;
        int32_t value;  // what getPortValue makes of it
    } cases[] = {{"0", 0},      {"-1", 0}, {"abc", 0}, {"", 0}, {"70000", 65536}, {"99999999999", 65536},
                 {"8080", 8080}};
    int alerts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        console().portInput->set_string_value(c.text);
        EXPECT_EQ(console().getPortValue(), c.value);
        press("Console Port", "OK");
        // The expected count grows by one per row, so each press must raise exactly one alert,
        // seven in the end.
        EXPECT_EQ(count(kCannotUse), ++alerts) << "8080 is in use (the server finds no free port there)";
        EXPECT_TRUE(console().panel->is_visible());
    }
    EXPECT_EQ(sent("FREEPORT 8080 8080 8080"), 1) << "only a port in range is asked about\n" << peer_log();
    EXPECT_EQ(peer_log().find("CONSOLEPORT"), std::string::npos);
}

// The field is left at the port that show() put there. OK then has nothing to change: the server
// is asked nothing, nothing is stored and no restart is offered.
TEST_F(Dialogs, TheCurrentPortClosesThePanelAndNothingElse) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning));
    console().show(nullptr);
    press("Console Port", "OK");
    EXPECT_FALSE(console().panel->is_visible());
    EXPECT_EQ(count("alert "), 0) << all();
    EXPECT_EQ(peer_log().find("FREEPORT"), std::string::npos);
    EXPECT_EQ(peer_log().find("CONSOLEPORT"), std::string::npos);
}

TEST_F(Dialogs, AutoDetectAsksFromTheNextPort) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "run\nstamp 2000\nfreeport 0\n");
    console().show(nullptr);
    press("Console Port", "Auto Detect");
    // The arguments are the lowest port, the highest port and the port to begin with: the current
    // 9999 plus one. Checking a single port uses the same command with one number three times.
    EXPECT_EQ(sent("FREEPORT 1024 65535 10000"), 1) << peer_log();
    EXPECT_TRUE(has("control \"Console Port/Port\" \"10000\"")) << all();
    EXPECT_EQ(console().portInput->string_value(), "10000");

    // A server that finds none.
    controller().applicationWillTerminate(nullptr);
    // The second child takes the second script section, where "freeport 0" makes the search fail.
    // The field must then keep the 10000 found before.
    keldon_srvctl_free(&keldon_app_srvctl);
    controller().run(nullptr);
    press("Console Port", "Auto Detect");
    EXPECT_TRUE(has("alert warning \"Cannot detect a free port.\" \"\" [\"OK\"] -> 1000")) << all();
    EXPECT_EQ(console().portInput->string_value(), "10000");
}

// The full path of a change of port: the server checks the port, the user agrees, the server
// stores it, and only then is it halted and a new one started, which reads the new port.
TEST_F(Dialogs, AFreePortAndYesRestartTheServerOnIt) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "run\nstamp 2000\nconsole 10000 0\n" +
          host_line(0, 8000, kRunning));
    console().show(nullptr);
    console().portInput->set_string_value("10000");
    answer(1001);
    press("Console Port", "OK");
    EXPECT_TRUE(has(std::string(kRestartQuestion) + "1001")) << all();
    EXPECT_FALSE(console().panel->is_visible());
    std::string log = peer_log();
    size_t asked = log.find("FREEPORT 10000 10000 10000");
    size_t stored = log.find("CONSOLEPORT 10000");
    size_t halted = log.find("HALT");
    size_t second = log.find("run 1");
    ASSERT_NE(second, std::string::npos) << log;
    // Only the last position is checked for presence before this line, and that is enough: a
    // missing entry gives npos, the largest value, and would break the chain of comparisons.
    EXPECT_TRUE(asked < stored && stored < halted && halted < second) << log;
    poll();
    EXPECT_TRUE(has("log Console local URL: http://127.0.0.1:10000\\x0a")) << all();
    EXPECT_EQ(count("log Keldon Web Server Q5"), 2) << "a new start with its banner";
}

// Two ways for a change to come to nothing. After "No" the port is not even sent; after "Yes" the
// script's "consoleport 0" makes the server refuse it, and a refused save must not lead to a halt.
TEST_F(Dialogs, NoOrAFailedSaveLeaveTheServerAsItWas) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "consoleport 0\n");
    console().show(nullptr);
    console().portInput->set_string_value("10001");
    answer(1000);  // "No"
    press("Console Port", "OK");
    EXPECT_TRUE(has(std::string(kRestartQuestion) + "1000"));
    EXPECT_EQ(peer_log().find("CONSOLEPORT"), std::string::npos);

    console().show(nullptr);
    console().portInput->set_string_value("10001");
    answer(1001);
    press("Console Port", "OK");
    EXPECT_EQ(sent("CONSOLEPORT 10001"), 1);
    EXPECT_TRUE(
        has("alert warning \"Cannot update the configuration\" \"An error occured while updating the "
            "configuration file.\" [\"OK\"] -> 1000"))
        << all();
    EXPECT_EQ(peer_log().find("HALT"), std::string::npos);
    EXPECT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 1);
}

// Three script sections for three children: the first ends by itself at the second STATUS, the
// second only stores the port, and the third is the server that runs on it.
TEST_F(Dialogs, WithoutAServerTheNewPortIsStoredByAChildOfItsOwn) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "on STATUS 2 exit 0\nrun\nstamp 2000\n" +
          "run\nstamp 3000\nconsole 10002 0\n");
    // The second STATUS makes the child exit with 0, which counts as a halt, so no replacement is
    // started.
    poll();
    ASSERT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 0);
    console().show(nullptr);
    console().portInput->set_string_value("10002");
    answer(1001);
    press("Console Port", "OK");
    std::string log = peer_log();
    // Cuts out what the middle child was sent. It gets CONSOLEPORT and directly after it HALT, and
    // no START, so it never serves. If "run 2" were missing the cut would run to the end of the
    // log, which the check further down catches.
    std::string asked = log.substr(log.find("run 1"), log.find("run 2") - log.find("run 1"));
    EXPECT_EQ(asked.find("START"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("FREEPORT"), std::string::npos) << "no server runs, any port will do: " << asked;
    EXPECT_NE(asked.find("CONSOLEPORT 10002\nHALT"), std::string::npos) << asked;
    EXPECT_NE(log.find("run 2"), std::string::npos) << "then the server starts";
    poll();
    EXPECT_TRUE(has("log Console local URL: http://127.0.0.1:10002\\x0a")) << all();
}

// The version fields and the query of the update page are both filled from what the server
// reports, so the same actions are tried with a running server and again after it has ended.
TEST_F(Dialogs, AboutShowsTheVersionAndOpensTheMakersPages) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "on STATUS 2 exit 0\n");
    auto& about = *ui().about_dialog;
    about.show(nullptr);
    EXPECT_TRUE(
        has("window \"About\" shown Version=\"Keldon Web Server Q5 (v 2.16.20.1)\" Copyright=\"Copyright "
            "\u00a9 2001-2025 Keldon Web Server project. All rights reserved.\""))
        << all();
    press("About", "Check for Updates");
    EXPECT_TRUE(has("open https://www.keldonws.example/keldonws/checkupdates/?v=Q5&iv=2.16.20.1&opsys=macos"))
        << all();
    press("About", "Visit Keldon");
    press("About", "Visit Morvel");
    EXPECT_TRUE(has("open https://www.keldonws.example/keldonws/"));
    EXPECT_TRUE(has("open https://www.keldonws.example/"));

    // Without a server the fields keep their text and nothing is opened.
    poll();
    ASSERT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 0);
    // A marker text, to show that show() leaves the field alone when there is no server to ask.
    // The opened pages are counted beforehand because the first half of the test has already
    // opened some.
    about.versionText->set_string_value("kept");
    int opened = count("open ");
    about.show(nullptr);
    press("About", "Check for Updates");
    EXPECT_EQ(about.versionText->string_value(), "kept");
    EXPECT_EQ(count("open "), opened);
}

TEST_F(Dialogs, StartupChoosesByTheLaunchDaemonFile) {
    start("run\nstamp 1000\n" + host_line(0, 8000, kRunning));
    auto& startup = *ui().startup_dialog;
    std::string plist = dir_.file("daemons/com.morvel.KeldonWebServer.plist");
    // The file lies in the test's own directory, and its presence decides which button is on. This
    // check comes first because all steps below depend on the application looking there.
    EXPECT_EQ(keldon::desktop::launch_daemon_plist_path(), plist);

    startup.show(nullptr);
    EXPECT_TRUE(startup.manualStartup->state());
    EXPECT_FALSE(startup.automaticStartup->state());
    press("Startup", "OK");  // the method in place: no command
    EXPECT_FALSE(startup.panel->is_visible());

    ASSERT_TRUE(keldon::test::write_file(plist, "<plist/>"));
    startup.show(nullptr);
    EXPECT_TRUE(startup.automaticStartup->state());
    EXPECT_FALSE(startup.manualStartup->state()) << "one radio group";
    press("Startup", "OK");
    // Runs what the click may have queued for the main loop, so that an alert raised late would
    // still be counted.
    platform_layer().main_loop.drain();
    EXPECT_EQ(count("alert "), 0) << all();

    // Manual while installed: removal, asked first; cancelled, then proceeded.
    startup.show(nullptr);
    startup.manualStartup->set_state(true);
    // On this alert 1001 is the answer that cancels. The next round queues nothing, gets 1000 and
    // so proceeds.
    answer(1001);
    press("Startup", "OK");
    platform_layer().main_loop.drain();
    EXPECT_EQ(count("alert informational \"Administrator authentication required\""), 1);
    EXPECT_EQ(count("alert informational \"Launch Daemon removal failed\""), 0) << "cancelled";
    startup.show(nullptr);
    startup.manualStartup->set_state(true);
    press("Startup", "OK");
    EXPECT_FALSE(startup.panel->is_visible());
    // The helper tool is missing and its installation's prompt goes unanswered: the
    // failure's text is the message and the error's description.
    settle();
    EXPECT_TRUE(has("syslog Helper Tool is not installed\\x0a")) << all();
    // Shared by the failed removal and the failed installation, which differ only in the title.
    // The \x0a and \x0d are the transcript's spelling of line feed and carriage return.
    const std::string not_installed =
        "\"Error after installation of Helper Tool\\x0a\\x0d\\x0dThe authorization was denied (OSStatus "
        "-60006).\" "
        "[\"OK\"] -> 1000";
    EXPECT_TRUE(has("alert informational \"Launch Daemon removal failed\" " + not_installed)) << all();

    // Automatic while not installed: installation.
    ASSERT_EQ(unlink(plist.c_str()), 0);
    // With the file gone the dialog opens on Manual again, so choosing Automatic is a real change
    // and OK starts an installation.
    startup.show(nullptr);
    startup.automaticStartup->set_state(true);
    press("Startup", "OK");
    settle();
    EXPECT_TRUE(has("alert informational \"Launch Daemon installation failed\" " + not_installed)) << all();
}

}  // namespace
