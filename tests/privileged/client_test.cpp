// The desktop application's privileged client against the real XPC service and helper
// tool in-process: the check at launch, the activation of ports below 1024 with the
// helper tool's installation and its version check, the Launch Daemon commands of the
// Startup dialog, and what each failure reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/webserver.h"
#include "privileged/helper_tool.h"
#include "tests/privileged/support.h"

namespace {

using keldon::test::authority;
using keldon::test::host_line;
using keldon::test::kRunning;
using keldon::test::mode_and_owner;
using keldon::test::privileged_case;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;

// Answers to the authorization prompts. The two numbers below are alert results: 1000 is the first
// button listed and 1001 the second, so for ["Yes" "No"] the value 1001 means No.
constexpr authority::answer kAllow = authority::answer::allow;
constexpr authority::answer kCancel = authority::answer::cancel;
constexpr int32_t kFirst = 1000;
constexpr int32_t kSecond = 1001;

// Text as the test log prints it: "\\x0d" is a backslash and three characters, the log's escape
// for a carriage return, not the character itself. The result of the alert is left off, so that a
// row can count the question whatever was answered.
const std::string kActivate =
    "alert warning \"Activate ports below 1024?\" \"By default, the server isn't granted the right to use "
    "ports "
    "below 1024.\\x0d\\x0dDo you want to activate these ports?\" [\"Yes\" \"No\"]";
const std::string kReactivate =
    "alert warning \"Reactivate ports below 1024?\" \"It seems that the server has lost the right to use "
    "ports "
    "below 1024 after you have moved or copied its executable file.\\x0d\\x0dDo you want to reactivate these "
    "ports?\" [\"Yes\" \"No\"]";
// Stops after the first sentence with no closing quote. It can be compared only as the beginning
// of a log line, as rfind(kAdmin, 0) does below.
const std::string kAdmin =
    "alert informational \"Administrator authentication required\" \"Only an administrator "
    "of this computer can activate ports below 1024.";
// Ends before the " -> allow" of the log line. Counting it therefore counts the prompts shown for
// the command, the cancelled ones included.
const std::string kRepairRight =
    "authorize \"com.morvel.KeldonWebServer.HelperTool.AllowPorts\" \"Keldon Web Server is trying to allow "
    "access "
    "to ports lower than 1024.\"";
const std::string kBless =
    "authorize \"com.apple.ServiceManagement.blesshelper\" \"Keldon Web Server is trying to install a new "
    "helper "
    "tool.\"";

// Fixture shared by the plain tests and the tables. It repeats some names of the base class with
// public using-declarations, because the captureless functions in the failure rows work on the
// fixture from outside and need access to them.
class Client : public privileged_case {
public:
    void SetUp() override {
        // The base class goes first, since the table and the rights file below are put into the
        // environment it prepares.
        privileged_case::SetUp();
        // Two runs are described because an activation from the menu restarts the server. The
        // first child is run 0 and the second is run 1, the one the activation test looks for in
        // the peer's log.
        table("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "run\nstamp 2000\n" +
              host_line(0, 8000, kRunning));
        // With the rights already in place, a command needs two prompts at most, the installation
        // and the command's own right. The test of the very first launch deletes this file again
        // and gets three more.
        write_rights();
    }
    void TearDown() override {
        // An immutable file can't be changed or deleted even by root, so the attribute has to go
        // before the base class tears down. A failure here is an EXPECT, which lets the remaining
        // steps run.
        if (immutable_) {
            EXPECT_EQ(shell("chattr -i " + shell_quote(server())).status, 0);
        }
        // Closing the descriptor also releases the flock that the locked-executable row took on
        // it.
        if (locked_ >= 0) {
            close(locked_);
        }
        privileged_case::TearDown();
    }

    keldon::desktop::WebServer& ws() { return controller(); }
    // The saved answer as a number: 0 when nothing was ever stored, 1 after a refusal, 2 once the
    // ports are activated.
    int64_t saved_state() { return platform_layer().system.defaults().integer_for_key("Setuid"); }
    void make_activated() {
        // The owner is set before the mode because a chown can clear the set-user-ID bit. In the
        // opposite order the file could end up as a plain 0755.
        ASSERT_EQ(chown(server().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(server().c_str(), 04755), 0);
    }
    void press_ok() {
        std::dynamic_pointer_cast<keldon::desktop::button>(ui().find_panel("Startup")->find("OK"))
            ->perform_click();
    }

    using privileged_case::bundle;
    using privileged_case::privileged;
    using privileged_case::rights_file;
    using privileged_case::server;
    // Descriptor holding a flock on the executable for as long as the test runs, or -1 for none.
    int locked_ = -1;
    // Set only after chattr +i has succeeded, so TearDown removes the attribute just where it was
    // really applied.
    bool immutable_ = false;
};

// Joins the fixture to one row type. Each table below names its own alias of it, which also
// becomes the name of its test suite.
template <typename Row>
class ClientTable : public Client, public ::testing::WithParamInterface<Row> {};

// Turns a row's description into a name googletest accepts, which allows only letters, digits and
// underscores. "never asked, no" becomes "never_asked__no", the comma and the space giving one
// underscore each. Descriptions must still differ after this, since duplicate names are rejected.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != 0; ++p) {
        // isalnum is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast.
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    }
    return name;
}

// ---- the check at launch ------------------------------------------------------------------

struct launch_row {
    const char* name;
    const char* saved;  // the user default kept from an earlier run ("" for none)
    bool activated;     // the executable is root's and set-user-ID
    // Given in the order of the alerts. A second entry means that the first question was answered
    // Yes and the administrator alert followed.
    std::vector<int32_t> answers;
    const std::string* question;  // the question asked, or null for none
    int64_t stored;               // the user default afterwards
    bool item_enabled;
};
// googletest finds this by the type of its argument and prints the row's name in a failure instead
// of its raw bytes.
void PrintTo(const launch_row& r, std::ostream* os) {
    *os << r.name;
}

using LaunchCheck = ClientTable<launch_row>;

TEST_P(LaunchCheck, AsksByTheSavedAndTheMeasuredState) {
    KELDON_REQUIRE_REAL_ROOT();  // an executable of root's, as an activation leaves it
    const launch_row& c = GetParam();
    // Has to be set before the launch, which reads the saved state to choose its question.
    saved_setuid_ = c.saved;
    if (c.activated) {
        make_activated();
    }
    // Queued ahead of the launch, because the alerts come up while it runs.
    for (int32_t a : c.answers) {
        answer(a);
    }
    launch();
    settle();
    // The row points at one of the two constants, so comparing addresses is enough. With a null
    // question both counts must be 0.
    EXPECT_EQ(count(kActivate), c.question == &kActivate ? 1 : 0) << all();
    EXPECT_EQ(count(kReactivate), c.question == &kReactivate ? 1 : 0) << all();
    // Only the row with two answers says Yes to the first question, and only there may the
    // administrator alert appear.
    EXPECT_EQ(count(kAdmin), c.answers.size() == 2 ? 1 : 0) << all();
    // No row confirms both alerts, so nothing may reach the helper tool: neither a prompt nor a
    // line of its connection in the system log.
    EXPECT_EQ(count("authorize "), 0) << "no command was sent\n" << all();
    EXPECT_EQ(count("syslog "), 0) << all();
    EXPECT_EQ(saved_state(), c.stored);
    EXPECT_EQ(ws().FixSetUidMenuItem->enabled(), c.item_enabled);
    EXPECT_EQ(sent("START"), 1) << "the server starts once the questions are answered";
}

// The measured state wins over the saved one: with 1 saved but the executable root's and
// set-user-ID, 2 is stored and nothing is asked. A refusal stores 1 whether it comes as No or as
// the later cancel, and a launch that finds 1 asks nothing. The menu item stays enabled except
// where 2 is stored.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchCheck,
    ::testing::Values(
        launch_row{"never asked, no", "", false, {kSecond}, &kActivate, 1, true},
        launch_row{"never asked, yes, then cancel", "", false, {kFirst, kSecond}, &kActivate, 1, true},
        launch_row{"declined earlier", "1", false, {}, nullptr, 1, true},
        launch_row{"activated and intact", "2", true, {}, nullptr, 2, false},
        launch_row{"activated, the copy lost it, no", "2", false, {kSecond}, &kReactivate, 1, true},
        launch_row{"declined, yet activated by hand", "1", true, {}, nullptr, 2, false}),
    row_name<launch_row>);

// ---- activation ---------------------------------------------------------------------------

TEST_F(Client, FirstActivationInstallsTheToolThenMakesTheServerRootsAndSetuid) {
    KELDON_REQUIRE_REAL_ROOT();
    ASSERT_EQ(unlink(rights_file().c_str()), 0);  // the first launch ever: no rights yet
    // Wrong owner and wrong mode at once, so that the repair has to change both. The result of
    // 4755 also shows that 0777 lost its write permission for group and others, not just that a
    // bit was added.
    ASSERT_EQ(chown(server().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(server().c_str(), 0777), 0);
    saved_setuid_ = "";
    // One answer for the activation question and one for the administrator alert. The closing
    // alert gets none of its own and is still logged with 1000.
    answer(kFirst);
    answer(kFirst);
    authorize({kAllow, kAllow, kAllow, kAllow, kAllow});  // three rights, the installation, the command
    launch();
    settle();
    // Keeps just the log lines of one kind, in their order. The size is asserted before the
    // entries are indexed.
    std::vector<std::string> alerts = only({"alert "});
    ASSERT_EQ(alerts.size(), 3u) << all();
    EXPECT_EQ(alerts[0], kActivate + " -> 1000");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(alerts[1].rfind(kAdmin, 0), 0u);
    EXPECT_EQ(
        alerts[2].rfind("alert informational \"Activation successful\" \"You can now configure the server to "
                        "use ports below 1024.\" [\"OK\"] -> 1000",
                        0),
        0u)
        << alerts[2];
    // Compared as a whole list, which fixes the order and rules out further lines. The missing
    // tool is noticed first, its connection ends, and only then is the tool installed; a version
    // mismatch must not be logged.
    EXPECT_EQ(only({"syslog "}), (std::vector<std::string>{
                                     "syslog Helper Tool is not installed\\x0a",
                                     "syslog error NSCocoaErrorDomain / 4099\\x0a",
                                     "syslog Helper Tool connection invalidated\\x0a",
                                     "syslog Successful installation of Helper Tool\\x0a",
                                 }))
        << all();
    // Entries 0 to 2 add the rights, 3 installs the tool and 4 authorizes the command. A command
    // sent before the installation, or an installation asked twice, would break this sequence.
    std::vector<std::string> prompts = only({"authorize "});
    ASSERT_EQ(prompts.size(), 5u) << all();
    EXPECT_EQ(prompts[0].rfind("authorize \"config.add.com.morvel.KeldonWebServer.HelperTool.", 0), 0u);
    EXPECT_EQ(prompts[3], kBless + " -> allow");
    EXPECT_EQ(prompts[4], kRepairRight + " -> allow");
    EXPECT_EQ(mode_and_owner(server()), "4755 0");
    EXPECT_EQ(saved_state(), 2);
    EXPECT_FALSE(ws().FixSetUidMenuItem->enabled());
    EXPECT_EQ(sent("HALT"), 0) << "a first activation needs no restart";
}

struct activation_row {
    const char* name;
    const char* saved;
    // Selects the way in: false answers the questions of the launch, true runs the menu item once
    // the server is up.
    bool from_menu;
    std::vector<int32_t> answers;
    // The complete alert with its result. The two successes differ in wording, and the one from
    // the menu also announces the restart.
    const char* done;  // the alert once it is done
    int restarts;      // HALT and a new child
};
void PrintTo(const activation_row& r, std::ostream* os) {
    *os << r.name;
}

using Activation = ClientTable<activation_row>;

// Covers activations with the rights already made. At launch the questions come before the server
// starts, so there is nothing to restart; from the menu the server is already running without the
// right and has to be halted and started again.
TEST_P(Activation, SaysWhatItDidAndRestartsTheServerWhenItMust) {
    KELDON_REQUIRE_REAL_ROOT();
    const activation_row& c = GetParam();
    saved_setuid_ = c.saved;
    // Answers for the menu are held back until after the launch, so that an alert wrongly shown at
    // launch can't use them up.
    if (!c.from_menu) {
        for (int32_t a : c.answers) {
            answer(a);
        }
    }
    // One for the installation of the tool and one for the command.
    authorize({kAllow, kAllow});
    launch();
    settle();
    if (c.from_menu) {
        EXPECT_EQ(count("alert "), 0) << "nothing asked at launch\n" << all();
        EXPECT_TRUE(ws().FixSetUidMenuItem->enabled());
        for (int32_t a : c.answers) {
            answer(a);
        }
        ws().FixSetUidMenuItem->perform();
        settle();
        EXPECT_EQ(count(kAdmin), 1) << "the menu asks only for the confirmation\n" << all();
    }
    EXPECT_EQ(count(c.done), 1) << all();
    EXPECT_EQ(mode_and_owner(server()), "4755 0");
    EXPECT_EQ(saved_state(), 2);
    EXPECT_FALSE(ws().FixSetUidMenuItem->enabled());
    EXPECT_EQ(sent("HALT"), c.restarts);
    // Checked in both directions: the second child must exist after a restart, and must not exist
    // when none is expected.
    EXPECT_EQ(peer_log().find("run 1\n") != std::string::npos, c.restarts == 1) << peer_log();
}

INSTANTIATE_TEST_SUITE_P(
    Activations, Activation,
    ::testing::Values(
        activation_row{
            "a copy that lost the right, at launch",
            "2",
            false,
            {kFirst, kFirst},
            "alert informational \"Reactivation successful\" \"Ports below 1024 were reactivated.\" "
            "[\"OK\"] -> 1000",
            0},
        activation_row{
            "declined earlier, from the menu",
            "1",
            true,
            {kFirst},
            "alert informational \"Activation successful\" \"You can now configure the server to use "
            "ports below 1024.\\x0d\\x0dThe server will be started/restarted to take this activation "
            "into account.\" [\"OK\"] -> 1000",
            1}),
    row_name<activation_row>);

struct failure_row {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture. They get the fixture as
    // their argument and leave in it what TearDown must undo.
    void (*prepare)(Client& t);  // or null
    std::vector<authority::answer> prompts;
    // Placed between the quotes of the expected alert, so it must be the full text, down to its
    // closing "\\x0a".
    const char* text;  // the failure alert's text, escaped
    // 0 where the failure comes before the command's own prompt, 1 where the prompt was shown,
    // even if it was then cancelled.
    int commands;      // command prompts asked
};
void PrintTo(const failure_row& r, std::ostream* os) {
    *os << r.name;
}

using Failure = ClientTable<failure_row>;

// Both confirmations are given in each row, so the failure always lies in the installation, the
// authorization or the command itself.
TEST_P(Failure, EndsInActivationFailedWithItsTextAndKeepsTheSavedState) {
    KELDON_REQUIRE_REAL_ROOT();
    const failure_row& c = GetParam();
    saved_setuid_ = "";
    answer(kFirst);
    answer(kFirst);
    // Called for its effect, ahead of prepare, whose functions work on the privileged side of the
    // platform.
    platform_layer();
    if (c.prepare != nullptr) {
        c.prepare(*this);
    }
    for (authority::answer a : c.prompts) {
        authorize(a);
    }
    // Taken after prepare, which may have replaced the executable or changed its owner. The
    // comparison at the end is with that state.
    std::string before = mode_and_owner(server());
    launch();
    settle();
    EXPECT_EQ(
        count(std::string("alert informational \"Activation failed\" \"") + c.text + "\" [\"OK\"] -> 1000"),
        1)
        << all();
    EXPECT_EQ(count("alert informational \"Activation successful\""), 0);
    EXPECT_EQ(count(kBless), 1) << "one installation per command\n" << all();
    EXPECT_EQ(count(kRepairRight), c.commands) << all();
    // 0 and not 1: a failure isn't stored as a refusal, and a launch that finds nothing saved asks
    // the question again.
    EXPECT_EQ(saved_state(), 0) << "a failed command keeps the saved state";
    EXPECT_EQ(mode_and_owner(server()), before) << "nothing changed";
}

// Rows follow the course of a command: installation, right, connection, version, then the repair.
// Its codes tell where it stopped: -1 for a link or a locked file, -2 for something not a file or
// an unsuitable folder above it, -3 for the owner, -4 for the mode.
INSTANTIATE_TEST_SUITE_P(
    Failures, Failure,
    ::testing::Values(
        failure_row{"the installation's prompt cancelled",
                    nullptr,
                    {kCancel},
                    "Error after installation of Helper Tool\\x0a",
                    0},
        failure_row{"the command's right cancelled",
                    nullptr,
                    {kAllow, kCancel},
                    "Error while sending command: Authorization Error\\x0a",
                    1},
        failure_row{"the right denied by its rule",
                    [](Client& t) {
                        std::string rights = keldon::test::kRightsMade;
                        // 18 is the length of "authenticate-admin". Only the first rule found is
                        // replaced. A denied right is refused without a prompt, which is why the
                        // row has one answer, for the installation, and expects no command prompt.
                        rights.replace(rights.find("authenticate-admin"), 18, "deny");
                        ASSERT_TRUE(write_file(t.rights_file(), rights));
                    },
                    {kAllow},
                    "Error while sending command: Authorization Error\\x0a",
                    0},
        failure_row{"a tool that keeps refusing the client",
                    [](Client& t) {
                        // The application's own signature no longer satisfies the tool.
                        keldon::privileged::headless::guest other;
                        other.url = keldon::privileged::file_url(t.bundle() + "/");
                        other.code = keldon::privileged::headless::developer_signature("com.example.Other",
                                                                                       "QP3RV8NM6K");
                        // The tool is installed, but the refused connection is reported in the
                        // same words as a missing tool. The single installation counted by the
                        // test shows that the client doesn't go on reinstalling.
                        t.privileged().identity.enter_guest(t.privileged().xpc.host()->token, other);
                    },
                    {kAllow},
                    "Helper Tool is not installed\\x0a",
                    0},
        failure_row{"a tool that keeps answering 1.4",
                    [](Client& t) {
                        // With true the old version outlives the installation, so the check fails
                        // a second time and the command is given up. The test of a successful
                        // reinstallation passes false.
                        t.privileged().xpc.install_old_tool(keldon::privileged::kHelperToolLabel, "1.4",
                                                            true);
                    },
                    {kAllow},
                    "Different version of Helper Tool found\\x0a",
                    0},
        failure_row{"the executable is a link",
                    [](Client& t) {
                        ASSERT_EQ(unlink(t.server().c_str()), 0);
                        ASSERT_EQ(symlink(KELDON_TEST_PEER, t.server().c_str()), 0);
                    },
                    {kAllow, kAllow},
                    "Error while sending command: self_repair failure code: -1\\x0a",
                    1},
        failure_row{"the executable is locked",
                    [](Client& t) {
                        // A flock belongs to the open file, not to the process. That makes it
                        // conflict with the tool's own open of the executable even though both run
                        // in this process. O_CLOEXEC keeps the lock from passing to programs
                        // started meanwhile.
                        t.locked_ = open(t.server().c_str(), O_RDONLY | O_CLOEXEC);
                        ASSERT_EQ(flock(t.locked_, LOCK_EX), 0);
                    },
                    {kAllow, kAllow},
                    "Error while sending command: self_repair failure code: -1\\x0a",
                    1},
        failure_row{"the executable is a folder",
                    [](Client& t) {
                        // The folder has an ordinary mode and lies under the same parents, so its
                        // type alone is what stops the repair.
                        ASSERT_EQ(unlink(t.server().c_str()), 0);
                        ASSERT_EQ(mkdir(t.server().c_str(), 0755), 0);
                    },
                    {kAllow, kAllow},
                    "Error while sending command: self_repair failure code: -2\\x0a",
                    1},
        failure_row{
            "a folder above it is another user's",
            [](Client& t) { ASSERT_EQ(chown((t.bundle() + "/Contents/MacOS").c_str(), 65534, 65534), 0); },
            {kAllow, kAllow},
            "Error while sending command: self_repair failure code: -2\\x0a",
            1},
        failure_row{"a folder above it can be written by others",
                    [](Client& t) { ASSERT_EQ(chmod((t.bundle() + "/Contents").c_str(), 0757), 0); },
                    {kAllow, kAllow},
                    "Error while sending command: self_repair failure code: -2\\x0a",
                    1},
        failure_row{"another user's file that cannot change owner",
                    [](Client& t) {
                        // The owner must change before the attribute is set, since an immutable
                        // file refuses chown. With the wrong owner in place, the repair fails at
                        // its own chown, code -3.
                        ASSERT_EQ(chown(t.server().c_str(), 65534, 65534), 0);
                        ASSERT_EQ(shell("chattr +i " + shell_quote(t.server())).status, 0);
                        t.immutable_ = true;
                    },
                    {kAllow, kAllow},
                    "Error while sending command: self_repair failure code: -3\\x0a",
                    1},
        failure_row{"a file of root's whose mode cannot change",
                    [](Client& t) {
                        // Here the owner is already right, so the repair gets past that step and
                        // fails when it sets the mode, code -4.
                        ASSERT_EQ(shell("chattr +i " + shell_quote(t.server())).status, 0);
                        t.immutable_ = true;
                    },
                    {kAllow, kAllow},
                    "Error while sending command: self_repair failure code: -4\\x0a",
                    1}),
    row_name<failure_row>);

TEST_F(Client, AToolOfAnotherVersionIsReinstalledAndTheCommandRunsOnce) {
    KELDON_REQUIRE_REAL_ROOT();
    saved_setuid_ = "";
    answer(kFirst);
    answer(kFirst);
    authorize({kAllow, kAllow});
    platform_layer();
    // The old tool is there before the launch but doesn't survive an installation. It answers with
    // its version, so the log has no line about a missing tool, unlike a first activation.
    privileged().xpc.install_old_tool(keldon::privileged::kHelperToolLabel, "1.4", false);
    launch();
    settle();
    EXPECT_EQ(only({"syslog "}), (std::vector<std::string>{
                                     "syslog Helper Tool connection invalidated\\x0a",
                                     "syslog Successful installation of Helper Tool\\x0a",
                                     "syslog Different version of Helper Tool found\\x0a",
                                 }))
        << "the old tool ends as the new one is installed\n"
        << all();
    // One installation and one command prompt: the mismatch is found before the command's right is
    // requested.
    EXPECT_EQ(count(kBless), 1) << all();
    EXPECT_EQ(count(kRepairRight), 1) << "the command runs once, on the new tool";
    EXPECT_EQ(count("alert informational \"Activation successful\""), 1) << all();
    EXPECT_EQ(mode_and_owner(server()), "4755 0");
}

// ---- the Launch Daemon --------------------------------------------------------------------

TEST_F(Client, StartupInstallsAndRemovesTheLaunchDaemonThroughTheTool) {
    KELDON_REQUIRE_REAL_ROOT();
    launch();
    settle();
    auto& startup = *ui().startup_dialog;
    startup.show(nullptr);
    startup.automaticStartup->set_state(true);
    answer(kFirst);  // Proceed
    // The tool isn't installed yet, so the first answer allows its installation and the second the
    // command.
    authorize({kAllow, kAllow});
    press_ok();
    settle();
    EXPECT_EQ(
        count("alert informational \"Launch Daemon installation successful\" \"Keldon Web Server is now "
              "installed as a Launch Daemon. It will be run automatically every time the computer starts "
              "up.\""),
        1)
        << all();
    EXPECT_EQ(
        count("authorize \"com.morvel.KeldonWebServer.HelperTool.InstallLaunchd\" \"Keldon Web Server is "
              "trying to install itself as a system service (daemon).\" -> allow"),
        1)
        << all();
    std::string text = read_file(plist());
    // Server, option and folder have to be neighbours in this order, because they are arguments of
    // one command line. The line breaks and indentation are part of the comparison.
    EXPECT_NE(
        text.find("<string>" + server() +
                  "</string>\n        <string>--root-path</string>\n        <string>" + root() + "</string>"),
        std::string::npos)
        << text;
    EXPECT_EQ(mode_and_owner(plist()), "0644 0");

    // Shown again to prove that the dialog reads its state from what is installed: Automatic must
    // now be on without having been chosen.
    startup.show(nullptr);
    EXPECT_TRUE(startup.automaticStartup->state());
    startup.manualStartup->set_state(true);
    answer(kFirst);
    // A single answer suffices, as the tool from the first command is still installed.
    authorize(kAllow);
    press_ok();
    settle();
    EXPECT_EQ(
        count("alert informational \"Launch Daemon removal successful\" \"Keldon Web Server is now removed "
              "from Launch Daemons list.\""),
        1)
        << all();
    EXPECT_EQ(mode_and_owner(plist()), "(missing)");
    EXPECT_EQ(count(kBless), 1) << "installed once for both commands";

    // A removal that finds nothing to remove is a failure, not a success.
    startup.show(nullptr);
    // The file exists while the dialog is shown and is gone before the command runs, so the tool
    // has nothing to remove and answers -1.
    ASSERT_TRUE(write_file(plist(), "<plist/>"));
    startup.show(nullptr);
    startup.manualStartup->set_state(true);
    ASSERT_EQ(unlink(plist().c_str()), 0);
    answer(kFirst);
    authorize(kAllow);
    // Starts the removal directly, without going through the OK button.
    startup.doUninstallLaunchDaemon();
    settle();
    EXPECT_EQ(count("alert informational \"Launch Daemon removal failed\" \"Error while sending command: "
                    "uninstall_launchd failure: -1\\x0a\\x0d\\x0d\""),
              1)
        << all();
}

}  // namespace
