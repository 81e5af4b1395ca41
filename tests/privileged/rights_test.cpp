// The command and rights table, its set-up in the rights database, and the headless
// authorization services under it: external forms, rules, the administrator prompt and
// the database file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/headless/runloop.h"
#include "privileged/common.h"
#include "privileged/headless/layer.h"
#include "privileged/helper_tool.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::privileged::AuthorizationExternalForm;
using keldon::privileged::AuthorizationItem;
using keldon::privileged::AuthorizationRef;
using keldon::privileged::Common;
using keldon::privileged::plist_value;
using keldon::privileged::headless::authority;
using keldon::test::read_file;
using keldon::test::temp_dir;
using keldon::test::write_file;
namespace p = keldon::privileged;

// Both flags are needed for a prompt. The status table below shows each one missing: without the
// first even an allowing rule is denied, and without the second an administrator rule fails with
// errAuthorizationInteractionNotAllowed.
constexpr p::AuthorizationFlags kAsk =
    p::kAuthorizationFlagExtendRights | p::kAuthorizationFlagInteractionAllowed;

// A privileged layer of its own: no application, the rights in a file of the case's.
class Rights : public ::testing::Test {
protected:
    // The callback collects the transcript in lines_, which is where the cases look for prompts.
    // The clock is simulated, so no case depends on real time.
    Rights()
        : loop_(keldon::desktop::headless::loop::clock_kind::simulated),
          out_([this](const std::string& line) { lines_.push_back(line); }),
          layer_(settings(), loop_, out_) {}

    // Runs while the members are still being built, so it may use dir_ but nothing declared after
    // it. The rights file does not exist yet, so a case starts without rights unless it writes the
    // file itself.
    keldon::privileged::headless::settings settings() const {
        keldon::privileged::headless::settings s;
        s.rights_file = dir_.file("rights.plist");
        s.launch_daemons = dir_.file("") + "/";
        return s;
    }
    authority& auth() { return layer_.auth; }
    // The caller frees the reference. The check is an EXPECT because gtest's ASSERT macros return
    // without a value and so cannot stand in a function that returns one.
    AuthorizationRef made() {
        AuthorizationRef ref = nullptr;
        EXPECT_EQ(auth().AuthorizationCreate(nullptr, 0, &ref), 0);
        return ref;
    }
    // Counts prompts since the fixture was built, not since the last call, so cases compare
    // against a running total. rfind with position 0 tests for a prefix.
    int prompts() const {
        int n = 0;
        for (const std::string& l : lines_) {
            n += l.rfind("authorize ", 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Reads the file on disk, not the layer's view of it, so cases can tell whether anything was
    // written.
    std::string rights_text() const { return read_file(dir_.file("rights.plist")); }

    // The order of these members matters, as C++ builds them from top to bottom and destroys them
    // in reverse. settings() needs dir_, the callback of out_ appends to lines_, and layer_ is
    // given both loop_ and out_.
    temp_dir dir_;
    std::vector<std::string> lines_;
    keldon::desktop::headless::loop loop_;
    keldon::desktop::headless::transcript out_;
    keldon::privileged::headless::layer layer_;
};

TEST_F(Rights, TheTableNamesARightForEachCommandAndNoneForTheOthers) {
    struct {
        const char* selector;
        const char* right;
    } cases[] = {
        {"doRepairPermission:withReply:", "com.morvel.KeldonWebServer.HelperTool.AllowPorts"},
        {"doInstallLaunchd:rootPath:withReply:", "com.morvel.KeldonWebServer.HelperTool.InstallLaunchd"},
        {"doUninstallLaunchd:withReply:", "com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd"},
        {"getVersionWithReply:", ""},
        {"connectWithEndpointReply:", ""},
        {"doRepairPermission:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        // The lookup takes the whole selector: "doRepairPermission:" without its "withReply:" part
        // finds nothing. An empty string means that the command needs no right.
        EXPECT_EQ(Common::authorizationRightForCommand(c.selector), c.right);
    }
    // Collected in a vector and not a set, so the order of the rights is checked too. The set-up
    // cases below depend on that order when they queue answers.
    std::vector<std::string> seen;
    Common::enumerateRightsUsingBlock(
        [&](const std::string& name, const plist_value& rule, const std::string& text) {
            seen.push_back(name + " " + rule.string_value() + " " + text);
        });
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            "com.morvel.KeldonWebServer.HelperTool.AllowPorts authenticate-admin Keldon Web Server is "
            "trying to allow access to ports lower than 1024.",
            "com.morvel.KeldonWebServer.HelperTool.InstallLaunchd authenticate-admin Keldon Web Server "
            "is trying to install itself as a system service (daemon).",
            "com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd authenticate-admin Keldon Web Server "
            "is trying to uninstall itself as a system service (daemon).",
        }));
    // Built once, whichever thread comes first.
    std::vector<const plist_value*> tables(8);
    std::vector<std::thread> threads;
    for (auto& t : tables) {
        threads.emplace_back([&t] { t = &Common::commandInfo(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The joins come first, so all slots are filled by now. One distinct address means that all
    // eight calls returned the same table.
    EXPECT_EQ(std::set<const plist_value*>(tables.begin(), tables.end()).size(), 1u);
}

TEST_F(Rights, SetUpCreatesTheMissingRightsOnceAndLeavesExistingOnesAlone) {
    AuthorizationRef ref = made();
    // Three answers for three missing rights, as creating each one asks the administrator. Set-up
    // returns no status, so its effect is read from the prompts, the transcript and the database.
    auth().queue_answer(authority::answer::allow);
    auth().queue_answer(authority::answer::allow);
    auth().queue_answer(authority::answer::allow);
    Common::setupAuthorizationRights(ref);
    EXPECT_EQ(prompts(), 3);
    // Creating a right is itself authorized under the right's name with "config.add." in front,
    // and the prompt shows the description of the right being created.
    EXPECT_EQ(
        lines_.at(0),
        "authorize \"config.add.com.morvel.KeldonWebServer.HelperTool.AllowPorts\" \"Keldon Web Server is "
        "trying to allow access to ports lower than 1024.\" -> allow");
    plist_value right;
    ASSERT_EQ(auth().AuthorizationRightGet("com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd", &right),
              0);
    EXPECT_EQ(right.find("rule")->string_value(), "authenticate-admin");

    // A second set-up asks the database only; an administrator's change of a rule stays.
    std::string text = rights_text();
    Common::setupAuthorizationRights(ref);
    EXPECT_EQ(prompts(), 3) << "nobody is asked again";
    EXPECT_EQ(rights_text(), text) << "nothing is written";
    size_t at = text.find("<string>authenticate-admin</string>");
    ASSERT_NE(at, std::string::npos);
    // 35 is the length of the text found: 8 for the opening tag, 18 for authenticate-admin and 9
    // for the closing tag. The first match has to be the rule of AllowPorts, the right requested
    // below.
    text.replace(at, 35, "<string>allow</string>");
    ASSERT_TRUE(write_file(dir_.file("rights.plist"), text));
    // The file was changed behind the layer's back. Set-up must take the right as present whatever
    // its rule says, and must not put the default rule back.
    Common::setupAuthorizationRights(ref);
    EXPECT_EQ(rights_text(), text);
    // No answer is queued, so a prompt here would end as cancelled. Status 0 therefore shows that
    // the edited file was read again.
    EXPECT_EQ(auth().AuthorizationCopyRights(
                  ref, {AuthorizationItem{"com.morvel.KeldonWebServer.HelperTool.AllowPorts"}}, kAsk),
              0)
        << "the changed rule grants without asking";
    EXPECT_EQ(prompts(), 3);
    auth().AuthorizationFree(ref, 0);
}

TEST_F(Rights, ACancelledSetUpLeavesTheRestMissingUntilTheNextOne) {
    AuthorizationRef ref = made();
    // The answers go to the rights in table order: AllowPorts is allowed, InstallLaunchd is
    // cancelled, and set-up stops before it reaches UninstallLaunchd.
    auth().queue_answer(authority::answer::allow);
    auth().queue_answer(authority::answer::cancel);
    Common::setupAuthorizationRights(ref);
    EXPECT_EQ(prompts(), 2) << "no question after the cancel";
    // With a null output the call serves as a test of whether the right exists.
    EXPECT_EQ(auth().AuthorizationRightGet("com.morvel.KeldonWebServer.HelperTool.AllowPorts", nullptr), 0);
    EXPECT_EQ(auth().AuthorizationRightGet("com.morvel.KeldonWebServer.HelperTool.InstallLaunchd", nullptr),
              p::errAuthorizationDenied);
    EXPECT_EQ(auth().AuthorizationRightGet("com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd", nullptr),
              p::errAuthorizationDenied);
    // A command of a missing right is denied, and nobody is asked.
    EXPECT_EQ(auth().AuthorizationCopyRights(
                  ref, {AuthorizationItem{"com.morvel.KeldonWebServer.HelperTool.InstallLaunchd"}}, kAsk),
              p::errAuthorizationDenied);
    EXPECT_EQ(prompts(), 2);

    // The next launch's set-up asks for what is missing only (no answer: cancelled).
    Common::setupAuthorizationRights(ref);
    // One prompt more than before: AllowPorts exists and is skipped, InstallLaunchd is asked for
    // and cancelled, and UninstallLaunchd is again not reached.
    EXPECT_EQ(prompts(), 3);
    // An empty answer queue counts as a cancel, and the transcript marks it "unscripted" to set it
    // apart from a queued one.
    EXPECT_EQ(lines_.back(),
              "authorize \"config.add.com.morvel.KeldonWebServer.HelperTool.InstallLaunchd\" \"Keldon Web "
              "Server is "
              "trying to install itself as a system service (daemon).\" -> cancel (unscripted)");
    // Two answers are enough now, for InstallLaunchd and UninstallLaunchd.
    auth().queue_answer(authority::answer::allow);
    auth().queue_answer(authority::answer::allow);
    Common::setupAuthorizationRights(ref);
    EXPECT_EQ(auth().AuthorizationRightGet("com.morvel.KeldonWebServer.HelperTool.UninstallLaunchd", nullptr),
              0);
    auth().AuthorizationFree(ref, 0);
}

TEST_F(Rights, RulesAndAnswersGiveThePlatformsStatuses) {
    // Written by hand, as set-up creates no rights with these rules. r.odd has a rule name the
    // layer does not know, and r.none has a description but no rule.
    ASSERT_TRUE(write_file(dir_.file("rights.plist"),
                           "<plist><dict>"
                           "<key>r.admin</key><dict><key>rule</key><string>authenticate-admin</string>"
                           "<key>description</key><string>Asks.</string></dict>"
                           "<key>r.allow</key><dict><key>rule</key><string>allow</string></dict>"
                           "<key>r.deny</key><dict><key>rule</key><string>deny</string></dict>"
                           "<key>r.odd</key><dict><key>rule</key><string>is-root</string></dict>"
                           "<key>r.none</key><dict><key>description</key><string>x</string></dict>"
                           "</dict></plist>"));
    struct {
        const char* name;
        const char* right;
        p::AuthorizationFlags flags;
        int answer;  // -1 none queued, else an authority::answer
        p::OSStatus status;
        bool asked;
    } cases[] = {
        {"allowed by the administrator", "r.admin", kAsk, 0, 0, true},
        {"denied by the administrator", "r.admin", kAsk, 1, p::errAuthorizationDenied, true},
        {"cancelled", "r.admin", kAsk, 2, p::errAuthorizationCanceled, true},
        {"nobody answers", "r.admin", kAsk, -1, p::errAuthorizationCanceled, true},
        {"no interaction allowed", "r.admin", p::kAuthorizationFlagExtendRights, 0,
         p::errAuthorizationInteractionNotAllowed, false},
        {"rights not extended", "r.allow", p::kAuthorizationFlagInteractionAllowed, -1,
         p::errAuthorizationDenied, false},
        {"a rule that allows", "r.allow", kAsk, -1, 0, false},
        {"a rule that denies", "r.deny", kAsk, -1, p::errAuthorizationDenied, false},
        {"a rule it does not know", "r.odd", kAsk, -1, p::errAuthorizationDenied, false},
        {"a right without rule", "r.none", kAsk, -1, p::errAuthorizationDenied, false},
        {"a right the database lacks", "r.missing", kAsk, -1, p::errAuthorizationDenied, false},
    };
    // All rows share this session. The first row is allowed r.admin, yet the second is asked again
    // and denied, so one grant does not carry over to the next request.
    AuthorizationRef ref = made();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = prompts();
        if (c.answer >= 0) {
            // The numbers in the table are cast straight to the enum, so reordering its values
            // would change what the rows mean.
            auth().queue_answer(static_cast<authority::answer>(c.answer));
        }
        EXPECT_EQ(auth().AuthorizationCopyRights(ref, {AuthorizationItem{c.right}}, c.flags), c.status);
        // Compared with the count taken at the start of the row, because prompts() keeps growing.
        // The extra request further down comes after this check and is counted in the next row's
        // starting value.
        EXPECT_EQ(prompts() - before, c.asked ? 1 : 0);
        if (c.asked) {
            // Every row that expects a prompt requests r.admin, so the text before the answer is
            // the same for all of them.
            EXPECT_EQ(lines_.back().rfind("authorize \"r.admin\" \"Asks.\" -> ", 0), 0u) << lines_.back();
        }
        // The "no interaction allowed" row queues an answer that no prompt takes. All rows share
        // the queue, so the leftover would otherwise go to a later prompt.
        if (c.answer >= 0 && !c.asked) {
            auth().AuthorizationCopyRights(ref, {AuthorizationItem{"r.admin"}}, kAsk);  // uses the answer up
        }
    }
    auth().AuthorizationFree(ref, 0);
}

TEST_F(Rights, ExternalFormsRebuildTheSessionAndNothingElse) {
    AuthorizationRef first = made();
    AuthorizationRef second = made();
    // Zeroed so that the comparison with an empty form below can tell whether the call filled it
    // in.
    AuthorizationExternalForm a{}, b{};
    ASSERT_EQ(auth().AuthorizationMakeExternalForm(first, &a), 0);
    ASSERT_EQ(auth().AuthorizationMakeExternalForm(second, &b), 0);
    EXPECT_NE(a, b) << "each session's form is drawn at random";
    EXPECT_NE(a, AuthorizationExternalForm{});

    AuthorizationRef rebuilt = nullptr;
    ASSERT_EQ(auth().AuthorizationCreateFromExternalForm(a, &rebuilt), 0);
    AuthorizationExternalForm again{};
    ASSERT_EQ(auth().AuthorizationMakeExternalForm(rebuilt, &again), 0);
    EXPECT_EQ(again, a) << "the same session";
    // Frees the rebuilt reference and not the session, which first still holds. A second free of
    // the same reference is an error.
    EXPECT_EQ(auth().AuthorizationFree(rebuilt, 0), 0);
    EXPECT_EQ(auth().AuthorizationFree(rebuilt, 0), p::errAuthorizationInvalidRef) << "freed once";
    // The right "r" is not in the database, so a live reference would get errAuthorizationDenied.
    // This status shows that the reference is checked before the right.
    EXPECT_EQ(auth().AuthorizationCopyRights(rebuilt, {AuthorizationItem{"r"}}, kAsk),
              p::errAuthorizationInvalidRef);

    AuthorizationExternalForm guessed = a;
    // Flipping one bit is sure to give a different form. The session behind the real one is still
    // open here, so the refusal comes from the form alone.
    guessed[0] ^= 1;
    EXPECT_EQ(auth().AuthorizationCreateFromExternalForm(guessed, &rebuilt), p::errAuthorizationInvalidRef);
    // This was the session's last reference, so the form that worked above stops working, even
    // though the second session is still open.
    EXPECT_EQ(auth().AuthorizationFree(first, 0), 0);
    EXPECT_EQ(auth().AuthorizationCreateFromExternalForm(a, &rebuilt), p::errAuthorizationInvalidRef)
        << "a session whose references are all freed is gone";
    EXPECT_EQ(auth().AuthorizationFree(second, 0), 0);
    std::vector<AuthorizationItem> some = {AuthorizationItem{"x"}};
    // Creating a session takes no initial rights here: the fixture passes null and succeeds, while
    // a set with one item is refused.
    EXPECT_EQ(auth().AuthorizationCreate(&some, 0, &rebuilt), p::errAuthorizationInvalidSet);
}

}  // namespace
