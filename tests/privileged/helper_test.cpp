// The helper tool behind the broker: which clients it accepts, how it checks a command's
// authorization, and the files its commands write, remove and change.
#include "privileged/helper_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "desktop/webserver.h"
#include "privileged/protocols.h"
#include "tests/privileged/support.h"

namespace {

using keldon::privileged::connection_ref;
using keldon::privileged::error_ref;
using keldon::privileged::HelperToolProtocol;
using keldon::privileged::kHelperToolLabel;
using keldon::privileged::NSXPCConnectionPrivileged;
using keldon::privileged::headless::developer_signature;
using keldon::privileged::headless::guest;
using keldon::test::authority;
using keldon::test::mode_and_owner;
using keldon::test::privileged_case;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;
namespace p = keldon::privileged;

// What came back for one message: its reply, or its error handler's error.
struct outcome {
    // Stays false when only the error handler ran, so a test can tell a refused connection from a
    // command that answered with an error.
    bool replied = false;
    std::string text;  // the version, or the command's message
    error_ref reply_error;
    error_ref failed;  // the error handler's
};

// Fixture for talking to the tool over XPC. Messages go through ask(), which turns the
// asynchronous reply or error into an outcome the test can read in sequence. The tests of
// install_launchd(), uninstall_launchd() and self_repair() call those functions directly and need
// no connection.
class Helper : public privileged_case {
protected:
    // Leaves the tool uninstalled. Tests that need it call install() themselves, which lets one of
    // them look at a connection before there is a tool.
    void SetUp() override {
        privileged_case::SetUp();
        table("run\nstamp 1000\n");
        write_rights();
        launch();
        settle();
    }

    // Installs the tool through the XPC service, as the application does.
    void install() {
        // The administrator's answer is queued before the request that will consume it.
        authorize(authority::answer::allow);
        // Captured by reference, so settle() has to run the callbacks before install() returns. A
        // FAIL() in the error callback leaves just that lambda; it is done staying false that ends
        // install() at the assertion.
        bool done = false;
        controller().installHelperTool_whenError([&] { done = true; },
                                                 [](const error_ref&, const std::string& m) { FAIL() << m; });
        settle();
        ASSERT_TRUE(done);
    }

    // A connection to the tool made by the process (the application when null).
    connection_ref connect(const keldon::privileged::headless::process_ref& as = nullptr) {
        connection_ref c;
        auto make = [&] {
            c = privileged().xpc.connection_to_mach_service(kHelperToolLabel, NSXPCConnectionPrivileged);
            c->set_remote_interface(HelperToolProtocol::kName);
            // The handlers are set before resume(), so an invalidation that comes right after it
            // is counted as well.
            c->set_invalidation_handler([this] { invalidations_++; });
            c->resume();
        };
        // Under run_as the connection belongs to the given process, and the tool judges that
        // process instead of the application. The lambda fills c by reference, so it has to have
        // run by the time c is returned.
        if (as != nullptr) {
            privileged().xpc.run_as(as, make);
        } else {
            make();
        }
        return c;
    }

    // Sends one message through the connection's proxy and waits for its outcome.
    template <typename Send>
    outcome ask(const connection_ref& c, Send send) {
        // Shared, because the reply and the error handler keep their own reference to it. The
        // caller gets a copy taken after settle(), so whichever of the two ran has already written
        // its part.
        auto result = std::make_shared<outcome>();
        auto tool =
            p::remote_proxy<HelperToolProtocol>(c, [result](const error_ref& e) { result->failed = e; });
        send(*tool, result);
        settle();
        return *result;
    }
    // This reply carries no error, so a failure shows as replied being false and failed being set.
    outcome version(const connection_ref& c) {
        return ask(c, [](HelperToolProtocol& t, const std::shared_ptr<outcome>& r) {
            t.getVersionWithReply([r](const std::string& v) {
                r->replied = true;
                r->text = v;
            });
        });
    }
    // Makes the reply block for the commands. It copies the shared pointer, so the block stays
    // valid after the sending lambda has returned.
    static p::command_reply into(const std::shared_ptr<outcome>& r) {
        return [r](const error_ref& e, const std::string& m) {
            r->replied = true;
            r->reply_error = e;
            r->text = m;
        };
    }
    // The authorization is a parameter so that tests can send a damaged or foreign one; the root
    // path is the same for every call.
    outcome install_launchd(const connection_ref& c, const std::string& form) {
        return ask(c, [&](HelperToolProtocol& t, const std::shared_ptr<outcome>& r) {
            t.doInstallLaunchd_rootPath_withReply(form, "/srv/root/", into(r));
        });
    }
    // The application's own authorization in the form sent with a command. It is 32 bytes long:
    // the table of failing authorizations cuts it to 31 and extends it to 33.
    std::string form() { return controller().authorization.get(); }

    // Adds up over all connections made by connect(), so a test with several of them compares it
    // with a value taken beforehand. Atomic because the handlers need not run on the test's
    // thread.
    std::atomic<int> invalidations_{0};
};

TEST_F(Helper, AnswersTheProtocolVersionAndItsEndpointReachesItToo) {
    install();
    connection_ref c = connect();
    outcome v = version(c);
    EXPECT_TRUE(v.replied);
    EXPECT_EQ(v.text, "1.5");
    // Holds the endpoint beyond the reply that delivers it. The outcome of this ask() is dropped,
    // since a pointer that is still null already says that no reply came.
    auto endpoint = std::make_shared<p::endpoint_ref>();
    ask(c, [&](HelperToolProtocol& t, const std::shared_ptr<outcome>& r) {
        t.connectWithEndpointReply([r, endpoint](const p::endpoint_ref& e) {
            r->replied = true;
            *endpoint = e;
        });
    });
    ASSERT_NE(*endpoint, nullptr);
    // This connection is built from the endpoint alone, without the service's name or the
    // privileged option, and must still reach the same tool.
    connection_ref again = privileged().xpc.connection_with_endpoint(*endpoint);
    again->set_remote_interface(HelperToolProtocol::kName);
    again->resume();
    EXPECT_EQ(version(again).text, "1.5");
}

TEST_F(Helper, BeforeItsInstallationAndWithoutThePrivilegedOptionThereIsNoTool) {
    connection_ref c = connect();
    // Making and resuming the connection reports nothing even though no tool exists; the failure
    // comes out through the message's error handler and the invalidation handler.
    outcome v = version(c);
    EXPECT_FALSE(v.replied);
    ASSERT_NE(v.failed, nullptr);
    EXPECT_EQ(v.failed->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(v.failed->code(), 4099);
    EXPECT_EQ(invalidations_.load(), 1);

    install();
    // The tool is installed by now, so the missing option is the one reason left for this
    // connection to fail. It has no invalidation handler and leaves the counter as it was.
    connection_ref plain = privileged().xpc.connection_to_mach_service(kHelperToolLabel, 0);
    plain->set_remote_interface(HelperToolProtocol::kName);
    plain->resume();
    EXPECT_EQ(version(plain).failed->code(), 4099) << "the tool lives in the system domain";
}

TEST_F(Helper, OnlyTheApplicationIsAcceptedAndOtherClientsLeaveItsPathAlone) {
    install();
    // Opened and accepted before the other clients come, then kept open to the end, so that the
    // last check can tell whether one of them disturbed what the tool keeps for the application.
    connection_ref app = connect();
    ASSERT_EQ(version(app).text, "1.5");
    // Each identity departs from the application's in what its case names: here the identifier and
    // location, below the signature, its integrity, the team and the kind of URL.
    guest signed_other{p::file_url("/Applications/Other.app/"),
                       developer_signature("com.example.Other", p::kTeamIdentifier)};
    guest unsigned_app{p::file_url(bundle() + "/"), {}};
    guest changed_app{p::file_url(bundle() + "/"),
                      developer_signature(p::kLaunchDaemonLabel, p::kTeamIdentifier)};
    changed_app.code.intact = false;
    guest other_team{p::file_url(bundle() + "/"), developer_signature(p::kLaunchDaemonLabel, "AAAAAAAAAA")};
    // The signature alone would be accepted. The refusal must come from the location, because the
    // tool needs a file path to derive the server's path from.
    guest not_a_file{"https://example.com/Keldon%20Web%20Server.app/",
                     developer_signature(p::kLaunchDaemonLabel, p::kTeamIdentifier)};
    struct {
        const char* name;
        const guest* identity;  // null: no signature known for its token
    } cases[] = {
        {"another identifier", &signed_other},       {"unsigned", &unsigned_app},
        {"changed since signed", &changed_app},      {"another team", &other_team},
        {"a location that is no file", &not_a_file}, {"an unknown token", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto intruder = privileged().xpc.add_process(c.name);
        // Without an entry the process has a token that the identity service does not know, which
        // must be refused like a bad signature.
        if (c.identity != nullptr) {
            privileged().identity.enter_guest(intruder->token, *c.identity);
        }
        int before = invalidations_.load();
        connection_ref theirs = connect(intruder);
        outcome v = version(theirs);
        EXPECT_FALSE(v.replied);
        ASSERT_NE(v.failed, nullptr);
        EXPECT_EQ(v.failed->code(), 4099);
        EXPECT_EQ(invalidations_.load(), before + 1);
    }
    // The application's own connection still runs its commands with its own path.
    authorize(authority::answer::allow);
    // Sent over the connection opened before the refused clients. The list must name the server
    // inside the application's own bundle, not a path from one of the locations that came later.
    outcome done = install_launchd(app, form());
    EXPECT_TRUE(done.replied);
    EXPECT_EQ(done.reply_error, nullptr);
    EXPECT_EQ(done.text, "");
    EXPECT_NE(read_file(plist()).find("<string>" + server() + "</string>"), std::string::npos)
        << read_file(plist());
}

TEST_F(Helper, ACommandWhoseAuthorizationFailsChangesNothing) {
    install();
    connection_ref app = connect();
    std::string good = form();
    // Has the right length, so it passes the size check that stops the 31 and 33 byte forms and
    // fails where the form is looked up.
    std::string unknown(32, '\x5a');
    struct {
        const char* name;
        std::string authorization;
        // Cast to authority::answer when it is 0 or more: 1 is a refusal and 2 a cancelled prompt.
        // With -1 nothing is queued, and a valid form then ends as cancelled.
        int answer;  // -1: none queued
        int64_t status;
    } cases[] = {
        {"31 bytes", good.substr(0, 31), -1, p::errSecParam},
        {"33 bytes", good + "x", -1, p::errSecParam},
        {"none", "", -1, p::errSecParam},
        {"a form no session made", unknown, -1, p::errAuthorizationInvalidRef},
        {"the administrator refuses", good, 1, p::errAuthorizationDenied},
        {"the prompt is cancelled", good, 2, p::errAuthorizationCanceled},
        {"nobody answers", good, -1, p::errAuthorizationCanceled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer >= 0) {
            authorize(static_cast<authority::answer>(c.answer));
        }
        outcome r = install_launchd(app, c.authorization);
        // A failed authorization is an ordinary reply with an error, not a broken connection,
        // which is why the same connection serves every case.
        EXPECT_TRUE(r.replied);
        ASSERT_NE(r.reply_error, nullptr);
        EXPECT_EQ(r.reply_error->domain(), "NSOSStatusErrorDomain");
        EXPECT_EQ(r.reply_error->code(), c.status);
        EXPECT_EQ(r.text, "Authorization Error");
        // Checked after each case, so a command that wrote its list before checking the
        // authorization would be caught.
        EXPECT_EQ(mode_and_owner(plist()), "(missing)");
    }
    // Each command asks for its own right.
    authorize(authority::answer::allow);
    outcome removed = ask(app, [](HelperToolProtocol& t, const std::shared_ptr<outcome>& r) {
        t.doUninstallLaunchd_withReply(std::string(32, '\0'), into(r));
    });
    EXPECT_EQ(removed.reply_error->code(), p::errAuthorizationInvalidRef);
    outcome nothing = ask(app, [&](HelperToolProtocol& t, const std::shared_ptr<outcome>& r) {
        t.doUninstallLaunchd_withReply(good, into(r));
    });
    EXPECT_EQ(nothing.reply_error, nullptr);
    // Authorization succeeded, so there is no error object. That there was no list to remove is
    // told in the message, with the command's result of -1.
    EXPECT_EQ(nothing.text, "uninstall_launchd failure: -1");
    EXPECT_EQ(count("authorize \"com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd\""), 1) << all();
}

// ---- the files ----------------------------------------------------------------------------

TEST_F(Helper, TheLaunchDaemonListIsReplacedWholeAsRootsAndOnlyForAProgramInRootsFolders) {
    KELDON_REQUIRE_REAL_ROOT();
    // Longer than the list that replaces it, so writing over the file without cutting it would
    // leave a tail of x. The mode 0666 shows that 0644 is set anew and not kept from the old file.
    ASSERT_TRUE(write_file(plist(), std::string(10000, 'x')));
    ASSERT_EQ(chmod(plist().c_str(), 0666), 0);
    EXPECT_EQ(p::install_launchd(server(), "/srv/"), 0);
    std::string text = read_file(plist());
    EXPECT_EQ(text.find("xx"), std::string::npos) << "the whole content is replaced";
    EXPECT_NE(text.find("<string>/srv/</string>"), std::string::npos);
    EXPECT_EQ(mode_and_owner(plist()), "0644 0");
    // With -A hidden names are listed too, so a temporary file left beside the list would show.
    EXPECT_EQ(shell("ls -A " + shell_quote(dir_.file("daemons"))).output,
              "com.morvel.KeldonWebServer.plist\n");

    temp_dir shared;  // under /tmp, which everyone may write
    ASSERT_TRUE(write_file(shared.file("keldonws"), ""));
    // The first program exists, so it is refused for its folder and not for being missing. The
    // last path ends in a control character, which XML text cannot hold.
    struct {
        const char* name;
        std::string program;
        std::string said;
    } refused[] = {
        {"a folder others may write", shared.file("keldonws"), "Cannot install " + shared.file("keldonws")},
        {"a relative path", "Keldon Web Server.app/Contents/MacOS/keldonws", "Cannot install Keldon"},
        {"a path that cannot be a property list's", server() + "\x01", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(p::install_launchd(c.program, "/other/"), -1);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // The refusal has to come before the old list is touched.
        EXPECT_EQ(read_file(plist()), text) << "the old list stays";
    }
    EXPECT_EQ(p::uninstall_launchd(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p::uninstall_launchd(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot remove " + plist() + ": No such file or directory\n");
    // rmdir succeeds on an empty folder only, so this also shows that nothing was left in it. The
    // install that follows must report the missing folder instead of creating it.
    ASSERT_EQ(rmdir(dir_.file("daemons").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p::install_launchd(server(), "/srv/"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot create file " + plist() + ": No such file or directory\n");
}

TEST_F(Helper, SelfRepairLeavesExactlyRootsSetuidMode) {
    KELDON_REQUIRE_REAL_ROOT();
    struct {
        mode_t mode;
        // The starting points cover a foreign owner, a setgid bit, a sticky bit, missing execute
        // bits and a setuid file that others may write. 04777 owned by root, for example, must
        // lose the write bits of group and others and end as 4755.
        uid_t owner;
    } cases[] = {{0777, 65534}, {02775, 0}, {06755, 65534}, {0700, 0}, {01755, 0}, {04777, 0}};
    for (const auto& c : cases) {
        // The mode is printed in decimal: 0777 appears as 511.
        SCOPED_TRACE(std::to_string(c.mode) + " of " + std::to_string(c.owner));
        // The owner is set before the mode because chown may clear the setuid and setgid bits; the
        // other way round, 06755 could reach self_repair() as 0755.
        ASSERT_EQ(chown(server().c_str(), c.owner, 65534), 0);
        ASSERT_EQ(chmod(server().c_str(), c.mode), 0);
        EXPECT_EQ(p::self_repair(server()), 0);
        EXPECT_EQ(mode_and_owner(server()), "4755 0");
        struct stat st {};
        ASSERT_EQ(stat(server().c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 65534u) << "the group stays";
        // The server's own check has to agree with the repair about the same file.
        EXPECT_EQ(keldon_server_setuid_state(server().c_str()), 2);
    }
    EXPECT_EQ(p::self_repair(dir_.file("missing")), -1);
}

}  // namespace
