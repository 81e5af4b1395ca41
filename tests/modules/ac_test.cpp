/*
 * Exercises the Basic access control of a host, from its XML configuration to the answer a request
 * gets. The first fixture turns a fragment of XML into users, then groups, then rules; the order
 * matters because rules name entries that must already exist. It also turns the stored lists into
 * plain strings for comparison. A second fixture adds a fixed set of users and rules and runs
 * requests through the MAPPED hooks of the host, looking at the hook result, status, challenge and
 * recorded user. Password digests and credentials come from shell tools, so the expected values do
 * not depend on the module under test.
 */
#include "modules/ac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body.h"
#include "http/hooks.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/hostmodules.h"
#include "runtime/array.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "tests/modules/support/access_support.h"

namespace {

using keldon::test::AccessReport;
using keldon::test::shell;

// The stored form as an administrator makes it by hand: MD5 of the base64 text of
// "login:password" (printf escapes allowed, so Latin-1 bytes can be written in octal).
std::string stored(const std::string& login_colon_password) {
    // The argument becomes the printf format inside single quotes, so a percent sign, a backslash
    // or a quote in it is not taken literally. base64 runs with -w0 because a line break in its
    // output would change the digest.
    keldon::test::shell_result r =
        shell("printf '" + login_colon_password + "' | base64 -w0 | md5sum | cut -c1-32");
    EXPECT_EQ(r.status, 0);
    // Cuts off the newline that follows the 32 hex digits; with it the text would not match as a
    // stored password.
    return r.output.substr(0, 32);
}

// Builds a whole Authorization value. Without -w0 base64 wraps long output and would put a newline
// into the header. The prefix "Basic " is six characters long, which is why a test below uses
// substr(6) to get the bare base64 text.
std::string basic(const std::string& login_colon_password) {
    keldon::test::shell_result r = shell("printf '" + login_colon_password + "' | base64 -w0");
    EXPECT_EQ(r.status, 0);
    return "Basic " + r.output;
}

std::string text_of(keldon_string* s) {
    std::string t = s != nullptr ? keldon_string_cstr(s) : "<none>";
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return t;
}

// Gives each test a host with the module installed and an empty configuration. conf_ only points
// at what keldon_ac_get_conf returned, so a test that calls keldon_ac_conf_create again must also
// fetch conf_ again before it uses the helpers.
class AcTest : public keldon::test::AccessModuleTest {
protected:
    void SetUp() override {
        AccessModuleTest::SetUp();
        keldon_module_registries registries = keldon_module_keys;
        ASSERT_TRUE(keldon_ac_install(&registries));
        ASSERT_TRUE(keldon_ac_conf_create(host_));
        conf_ = keldon_ac_get_conf(host_);
        ASSERT_NE(conf_, nullptr);
    }
    // Reads users and groups of the host element, then the rules of its ac section (when
    // users succeeded). The two results.
    std::pair<int, int> configure(const std::string& host_inner) {
        load("<root><server><host>" + host_inner + "</host></server></root>", "root/server/host");
        int users = keldon_ac_configure_users(host_, &cursor_);
        // Stays -1 when the rules were never read, either because the users failed or because the
        // host has no ac section. That differs from 0, which the rule reader returns for a bad
        // section.
        int rules = -1;
        if (users == 1 && keldon_conf_enter_existing(&cursor_, "ac", 0)) {
            rules = keldon_ac_configure(host_, &cursor_);
            keldon_conf_leave(&cursor_);
        }
        return {users, rules};
    }
    // Lists the entries in stored order with their kind in front, so a comparison checks order,
    // name and whether each is a user or a group in one go.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < keldon_array_count(conf_->entries); i++) {
            auto* e = static_cast<keldon_ac_entry*>(keldon_array_get(conf_->entries, i));
            out.push_back((keldon_ac_is_group(e) ? "group " : "user ") +
                          std::string(keldon_string_cstr(e->name)));
        }
        return out;
    }
    // Lists the direct members only; a nested group appears under its own name. The last argument
    // of keldon_ac_find is 1 for a group and 0 for a user. A missing group records a failure, and
    // the null test in the loop then makes the result an empty list instead of following a null
    // pointer.
    std::vector<std::string> members(const char* group) {
        std::vector<std::string> out;
        keldon_ac_entry* g = keldon_ac_find(host_, group, 1);
        EXPECT_NE(g, nullptr) << group;
        for (uint32_t i = 0; g != nullptr && i < keldon_array_count(g->members); i++) {
            out.push_back(
                keldon_string_cstr(static_cast<keldon_ac_entry*>(keldon_array_get(g->members, i))->name));
        }
        return out;
    }
    std::vector<std::string> rule_paths() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < keldon_vector_count(conf_->rules); i++) {
            out.push_back(
                keldon_string_cstr(static_cast<keldon_ac_rule*>(keldon_vector_get(conf_->rules, i))->path));
        }
        return out;
    }
    keldon_ac_conf* conf_ = nullptr;
};

// ---- users and groups --------------------------------------------------------------------------

TEST_F(AcTest, UsersThenGroupsInTheOrderRead) {
    // The user and the group without a name are left out of the result, and the member "nobody",
    // who is not a user, is dropped without a report. D is reached from both B and E, which is
    // sharing and not recursion, so it must be accepted.
    auto [users, rules] =
        configure("<users><user><name>alice</name><password>" + stored("alice:pw") +
                  "</password></user><user><password>x</password></user>"
                  "<user><name>Bob</name><casesensitive>no</casesensitive></user></users>"
                  "<groups><group><name>A</name><members><group>B</group><user>alice</user><group>E</group>"
                  "<user>nobody</user></members></group>"
                  "<group><members><user>alice</user></members></group>"
                  "<group><name>B</name><members><group>D</group></members></group>"
                  "<group><name>E</name><members><group>D</group><user>Bob</user></members></group>"
                  "<group><name>D</name><members><user>Bob</user></members></group></groups>");
    EXPECT_EQ(users, 1);
    EXPECT_EQ(rules, -1);  // no ac section
    std::vector<std::string> expected = {"user alice", "user Bob", "group A",
                                         "group B",    "group E",  "group D"};
    EXPECT_EQ(names(), expected);
    // Users first, then the groups as they resolve; a shared member group is accepted.
    EXPECT_EQ(members("A"), (std::vector<std::string>{"alice", "B", "E"}));
    EXPECT_EQ(members("E"), (std::vector<std::string>{"Bob", "D"}));
    // Case sensitivity is on unless the configuration says no: Bob asks for it to be off, alice
    // says nothing. A user without a password element gets an empty string, not null, as the check
    // on Bob shows.
    EXPECT_EQ(keldon_ac_find(host_, "Bob", 0)->case_sensitive, 0);
    EXPECT_EQ(keldon_ac_find(host_, "alice", 0)->case_sensitive, 1);
    EXPECT_STREQ(keldon_string_cstr(keldon_ac_find(host_, "Bob", 0)->password), "");
    // pending must be null in every entry once the groups have been resolved, including the users,
    // which have no members to resolve.
    for (uint32_t i = 0; i < keldon_array_count(conf_->entries); i++) {
        EXPECT_EQ(static_cast<keldon_ac_entry*>(keldon_array_get(conf_->entries, i))->pending, nullptr);
    }
    EXPECT_TRUE(reports().empty());
}

// Each case must give exactly one error, placed on the line of the member reference that cannot be
// resolved and not on the group that holds it.
TEST_F(AcTest, BadGroupDefinitionsFailAtTheReference) {
    struct Case {
        const char* name;
        std::string groups;
        const char* message;
        int32_t line;
    };
    const Case cases[] = {
        {"contains itself",
         "<groups>\n<group><name>A</name><members>\n<group>A</group></members></group></groups>",
         "Recursive defintion", 3},
        {"through another group",
         "<groups>\n<group><name>A</name><members><group>B</group></members></group>\n"
         "<group><name>B</name><members>\n<group>A</group></members></group></groups>",
         "Recursive defintion", 4},
        {"unknown member group",
         "<groups>\n<group><name>A</name><members>\n\n<group>Z</group></members></group></groups>",
         "Unknown user/group", 4},
        {"a user is no group",
         "<users><user><name>u</name></user></users><groups>\n<group><name>A</name>"
         "<members>\n<group>u</group></members></group></groups>",
         "Unknown user/group", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new configuration for each case keeps the group A of one case from being found in the
        // next. Reports are not cleared between cases, so the count is taken before and must grow
        // by one.
        ASSERT_TRUE(keldon_ac_conf_create(host_));
        conf_ = keldon_ac_get_conf(host_);
        size_t before = reports().size();
        EXPECT_EQ(configure(c.groups).first, 0);
        std::vector<AccessReport> got = reports();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().message, c.message);
        EXPECT_EQ(got.back().severity, KELDON_SEVERITY_ERROR);
        EXPECT_EQ(got.back().line, c.line);
    }
}

TEST_F(AcTest, BadCaseSensitivityFailsTheUsers) {
    EXPECT_EQ(
        configure("<users><user><name>u</name><casesensitive>perhaps</casesensitive></user></users>").first,
        0);
    std::vector<AccessReport> got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "Bad Boolean");
    EXPECT_EQ(got[0].severity, KELDON_SEVERITY_ERROR);
}

// ---- rules ---------------------------------------------------------------------------------------

constexpr const char* kUsers =
    "<users><user><name>alice</name><password>A</password></user><user><name>bob</name></user></users>"
    "<groups><group><name>staff</name><members><user>alice</user></members></group></groups>";

// Five rule elements are read and four rules remain: the one without a path element is skipped
// without failing the section, while an empty path becomes "/". "/a/b/" loses its final slash.
TEST_F(AcTest, RulesAreReadAndSortedLongestPathFirst) {
    auto [users, rules] =
        configure(std::string(kUsers) +
                  "<ac><rules>"
                  "<rule><path>/a</path><realm>A</realm><allow><user>alice</user></allow></rule>"
                  "<rule><realm>no path, skipped</realm></rule>"
                  "<rule><path>/a/b/</path><order>DA</order><deny><group>staff</group></deny>"
                  "<allow><group>staff</group><user>bob</user></allow><deny><user>bob</user></deny>"
                  "</rule>"
                  "<rule><path></path></rule>"
                  "<rule><path>/B</path></rule>"
                  "</rules></ac>");
    ASSERT_EQ(users, 1);
    ASSERT_EQ(rules, 1);
    // Lengths are 2, 4, 2 and 1 in the order read, so "/a/b" would be expected first by length
    // alone if it were not for the order checked here.
    EXPECT_EQ(rule_paths(), (std::vector<std::string>{"/B", "/a/b", "/a", "/"}));
    // Index 1 here and index 2 further down refer to the sorted list just compared, not to the
    // order in the XML. A change to the paths above must adjust both.
    auto* ab = static_cast<keldon_ac_rule*>(keldon_vector_get(conf_->rules, 1));
    EXPECT_EQ(ab->order, KELDON_SCOPE_ORDER_DA);
    // Users of allow, users of deny, groups of allow, groups of deny.
    ASSERT_EQ(keldon_array_count(ab->allow), 2u);
    // The XML names staff before bob, so finding bob at index 0 shows that users are stored ahead
    // of groups whatever their order in the allow element.
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_ac_entry*>(keldon_array_get(ab->allow, 0))->name),
                 "bob");
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_ac_entry*>(keldon_array_get(ab->allow, 1))->name),
                 "staff");
    auto* a = static_cast<keldon_ac_rule*>(keldon_vector_get(conf_->rules, 2));
    EXPECT_STREQ(keldon_string_cstr(a->realm), "A");
    // This rule has no order element, so AD is the default.
    EXPECT_EQ(a->order, KELDON_SCOPE_ORDER_AD);
    // Four rules still share a single hook on the host.
    EXPECT_EQ(keldon_hooks_count(host_->hooks[KELDON_HPHASE_MAPPED]), 1);
}

// A name in allow or deny must match an entry of the right kind exactly: "Alice" does not find
// alice, and staff is not found as a user. Such a rule fails the whole section with 0, while the
// users read before it still count as a success.
TEST_F(AcTest, RuleErrorsFailTheSection) {
    struct Case {
        const char* name;
        const char* rules;
        const char* message;  // null: none of its own
    };
    const Case cases[] = {
        {"bad order", "<rule><path>/x</path><order>allow</order></rule>", "Bad value"},
        {"unknown user", "<rule><path>/x</path><allow><user>carol</user></allow></rule>", nullptr},
        {"user name case", "<rule><path>/x</path><deny><user>Alice</user></deny></rule>", nullptr},
        {"a group as user", "<rule><path>/x</path><allow><user>staff</user></allow></rule>", nullptr},
        {"unknown group", "<rule><path>/x</path><deny><group>admins</group></deny></rule>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keldon_ac_conf_create(host_));
        conf_ = keldon_ac_get_conf(host_);
        size_t before = reports().size();
        auto [users, rules] = configure(std::string(kUsers) + "<ac><rules>" + c.rules + "</rules></ac>");
        EXPECT_EQ(users, 1);
        EXPECT_EQ(rules, 0);
        std::vector<AccessReport> got = reports();
        // An unknown name adds no report, so only the bad order raises the count. The difference
        // from the earlier count is compared because reports pile up over the cases.
        ASSERT_EQ(got.size(), before + (c.message != nullptr ? 1 : 0));
        if (c.message != nullptr) {
            EXPECT_EQ(got.back().message, c.message);
            EXPECT_EQ(got.back().severity, KELDON_SEVERITY_ERROR);
        }
    }
}

// The only rule has no path and is skipped, which leaves an empty list. That is still a success,
// and no hook is added for it.
TEST_F(AcTest, WithoutRulesNoHook) {
    auto [users, rules] =
        configure(std::string(kUsers) + "<ac><rules><rule><realm>r</realm></rule></rules></ac>");
    EXPECT_EQ(users, 1);
    EXPECT_EQ(rules, 1);
    EXPECT_EQ(keldon_hooks_count(host_->hooks[KELDON_HPHASE_MAPPED]), 0);
}

// ---- checking requests ---------------------------------------------------------------------------

class AcRequestTest : public AcTest {
protected:
    // Shows two rules for making digests. Bob is not case sensitive, so his digest is made from
    // the login in capitals, "BOB:hunter2". The name with an accent is UTF-8 in the XML, but its
    // digest is taken over the Latin-1 bytes, written as octal escapes for printf.
    void SetUp() override {
        AcTest::SetUp();
        auto [users, rules] = configure(
            "<users>"
            "<user><name>alice</name><password>" +
            stored("alice:secret") +
            "</password></user>"
            "<user><name>Bob</name><password>" +
            stored("BOB:hunter2") +
            "</password><casesensitive>no</casesensitive></user>"
            "<user><name>carol</name><password>" +
            stored("carol:c") +
            "</password></user>"
            "<user><name>jos\xc3\xa9</name><password>" +
            stored("jos\\351:\\347a va") +
            "</password></user>"
            "</users><groups>"
            "<group><name>staff</name><members><user>alice</user><group>team</group></members></group>"
            "<group><name>team</name><members><user>carol</user></members></group>"
            "</groups><ac><rules>"
            "<rule><path>/a</path><realm>Area "
            "A</realm><allow><user>alice</user><user>jos\xc3\xa9</user></allow>"
            "</rule>"
            "<rule><path>/a/b</path><realm>Area AB</realm><allow><group>staff</group></allow>"
            "<deny><user>alice</user></deny></rule>"
            "<rule><path>/*.pdf</path><realm>PDF</realm><order>da</order><deny><user>Bob</user></deny></rule>"
            "<rule><path>/open</path><order>da</order></rule>"
            "<rule><path>/closed</path><realm>Closed</realm></rule>"
            "<rule><path>/both-ad</path><allow><user>carol</user></allow><deny><group>team</group></deny></"
            "rule>"
            "<rule><path>/both-da</path><order>da</order><allow><user>carol</user></allow>"
            "<deny><group>team</group></deny></rule>"
            "</rules></ac>");
        ASSERT_EQ(users, 1);
        ASSERT_EQ(rules, 1);
    }
    struct Outcome {
        int result;
        int32_t status;
        std::string challenge;
        std::string user;
    };
    // Runs a new GET request through the MAPPED hooks only, so no page is needed behind the URI.
    // An empty authorization sends no header at all, which is a different case from the header
    // value "Basic" with nothing after it.
    Outcome check(const std::string& uri, const std::string& authorization) {
        keldon_request* r = request("GET", uri.c_str());
        EXPECT_NE(r, nullptr);
        if (!authorization.empty()) {
            EXPECT_TRUE(keldon_request_set_header(r, "Authorization", authorization.c_str()));
        }
        Outcome o;
        o.result = keldon_host_run_hooks(host_, KELDON_HPHASE_MAPPED, r, nullptr);
        o.status = keldon_request_status(r);
        o.challenge = text_of(keldon_response_header(r, "WWW-Authenticate"));
        o.user = text_of(keldon_request_auth_user(r));
        return o;
    }
};

TEST_F(AcRequestTest, CredentialsAndListsDecide) {
    struct Case {
        const char* name;
        std::string uri;
        std::string authorization;
        const char* realm;  // null: passes, with the user below
        const char* user;
    };
    // With order ad a deny match overrides an allow match, and a user in neither list is refused;
    // with da it is the other way round. So carol, who is in both lists, is refused by /both-ad
    // and admitted by /both-da. For /a/b/c only the longest rule counts: alice is in staff but
    // also denied there, and the rule for /a that would admit her is not used.
    const Case cases[] = {
        {"no rule", "/x", "", nullptr, "<none>"},
        {"not under /a", "/ab", "", nullptr, "<none>"},
        {"no credentials", "/a", "", "Area A", nullptr},
        {"another scheme", "/a", "Digest username=\"alice\"", "Area A", nullptr},
        {"not base64", "/a", "Basic !!!not*base64", "Area A", nullptr},
        {"empty value", "/a", "Basic", "Area A", nullptr},
        {"right password", "/a", basic("alice:secret"), nullptr, "alice"},
        {"scheme in any case", "/a/", "bAsIc " + basic("alice:secret").substr(6), nullptr, "alice"},
        {"path in any case", "/A/x", basic("alice:secret"), nullptr, "alice"},
        {"wrong password", "/a", basic("alice:wrong"), "Area A", nullptr},
        {"login case matters", "/a", basic("Alice:secret"), "Area A", nullptr},
        {"unknown user", "/a", basic("mallory:secret"), "Area A", nullptr},
        {"right user, not listed", "/a", basic("carol:c"), "Area A", nullptr},
        {"longest rule alone: denied", "/a/b/c", basic("alice:secret"), "Area AB", nullptr},
        {"member through a nested group", "/a/b/c", basic("carol:c"), nullptr, "carol"},
        {"wildcard, denied", "/docs/x.PDF", basic("Bob:hunter2"), "PDF", nullptr},
        {"wildcard, admitted", "/docs/x.pdf", basic("carol:c"), nullptr, "carol"},
        {"login in any case, name as configured", "/open", basic("bOB:hunter2"), nullptr, "Bob"},
        {"empty lists, da", "/open/y", basic("alice:secret"), nullptr, "alice"},
        {"empty lists, ad", "/closed", basic("alice:secret"), "Closed", nullptr},
        {"in both lists, ad", "/both-ad", basic("carol:c"), "", nullptr},
        {"in both lists, da", "/both-da", basic("carol:c"), nullptr, "carol"},
        // The request records the user in Latin-1.
        {"UTF-8 credentials", "/a", basic("jos\\303\\251:\\303\\247a va"), nullptr, "jos\xe9"},
        {"Latin-1 credentials", "/a", basic("jos\\351:\\347a va"), nullptr, "jos\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = check(c.uri, c.authorization);
        // A case with a null realm must name a user, because a null pointer cannot be compared
        // with a string below. The other cases leave user null and never read it.
        if (c.realm == nullptr) {
            EXPECT_EQ(o.result, KELDON_HOOK_CONTINUE);
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.challenge, "<none>");
            EXPECT_EQ(o.user, c.user);
        } else {
            // A known user who is not admitted gets the same 401 and challenge as a wrong
            // password, and no user is recorded. A rule without a realm gives an empty one, as
            // /both-ad shows.
            EXPECT_EQ(o.result, KELDON_HOOK_HANDLED);
            EXPECT_EQ(o.status, 401);
            EXPECT_EQ(o.challenge, "Basic Realm=\"" + std::string(c.realm) + "\"");
            EXPECT_EQ(o.user, "<none>");
        }
    }
}

// None of these three paths falls under another rule of the fixture, so the root rule decides. Its
// lists are empty and its order is DA, so it asks for valid credentials but admits any user who
// has them.
TEST_F(AcRequestTest, ARootRuleProtectsEveryPath) {
    ASSERT_GE(keldon_ac_add_rule(host_, "", "Everything", KELDON_SCOPE_ORDER_DA), 0);
    // Rules added directly are sorted by a separate call, as the longest path has to come first.
    // The root rule must end up last, or it would be met before the more specific ones.
    keldon_ac_sort_rules(host_);
    EXPECT_EQ(rule_paths().back(), "/");
    for (const char* uri : {"/", "/x", "/abc/d"}) {
        SCOPED_TRACE(uri);
        Outcome o = check(uri, "");
        EXPECT_EQ(o.status, 401);
        EXPECT_EQ(o.challenge, "Basic Realm=\"Everything\"");
        EXPECT_EQ(check(uri, basic("carol:c")).result, KELDON_HOOK_CONTINUE);
    }
}

// A header value cannot contain a line break, so no challenge can be made from this realm. The
// request must still be stopped, with status 500 and no WWW-Authenticate header, and not passed on
// as if no rule applied.
TEST_F(AcRequestTest, ARealmThatCannotStandInAHeaderGives500) {
    ASSERT_GE(keldon_ac_add_rule(host_, "/broken", "bad\r\nX-Injected: 1", KELDON_SCOPE_ORDER_AD), 0);
    keldon_ac_sort_rules(host_);
    Outcome o = check("/broken", "");
    EXPECT_EQ(o.result, KELDON_HOOK_HANDLED);
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.challenge, "<none>");
}

// keldon_ac_member_of returns 0 for a member and something else for a non-member, so the checks
// read the opposite way to a Boolean. carol belongs to staff through team, but alice, a direct
// member of staff, does not thereby belong to team.
TEST_F(AcRequestTest, MembershipIsRecursive) {
    keldon_ac_entry* staff = keldon_ac_find(host_, "staff", 1);
    keldon_ac_entry* team = keldon_ac_find(host_, "team", 1);
    ASSERT_NE(staff, nullptr);
    ASSERT_NE(team, nullptr);
    EXPECT_EQ(keldon_ac_member_of(staff, keldon_ac_find(host_, "carol", 0), 0), 0);
    EXPECT_EQ(keldon_ac_member_of(staff, keldon_ac_find(host_, "alice", 0), 0), 0);
    EXPECT_NE(keldon_ac_member_of(team, keldon_ac_find(host_, "alice", 0), 0), 0);
    EXPECT_NE(keldon_ac_member_of(staff, keldon_ac_find(host_, "Bob", 0), 0), 0);
    EXPECT_EQ(keldon_ac_find(host_, "staff", 0), nullptr);  // no user of that name
    // Reads the error left by the lookup just above, so no other call may come between the two.
    EXPECT_EQ(keldon_error_get(), ENOENT);
}

}  // namespace
