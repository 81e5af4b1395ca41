// IP control: rules read from a section and made through the routines, judged against
// requests whose client address is set, so any address (IPv4, IPv6) can be tried without a
// network; and the console's way of replacing rules under the lock.
#include "modules/ipcontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/xml.h"
#include "server/helpers.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;

// Sets up hosts with address rules and calls the module's handler directly on requests built in
// memory, so no server has to run. Rules reach a host in one of two ways: read from a
// configuration section, or made one call at a time as the console does. The answer is turned into
// text, "pass" or a status, which the tests compare with a table of expected strings. Set-up
// installs the module before any host is given its rule data. Since the handler is called by hand,
// its place in the host's hook lists is checked separately.
class IpControlTest : public keldon::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_ipcontrol_install(&keldon_module_keys), 1);
    }

    // The checks are EXPECT and not ASSERT because a googletest ASSERT returns without a value,
    // which a function returning a pointer cannot do.
    keldon_host* new_host() {
        keldon_host* h = add_host(free_port());
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(keldon_ipcontrol_conf_create(h), 1);
        return h;
    }

    // Reads the rules into a new host; the configure result goes to *result.
    keldon_host* host_with(const std::string& rules, int* result = nullptr) {
        keldon_host* h = new_host();
        int r = configure("<ipcontrol><rules>" + rules + "</rules></ipcontrol>", "ipcontrol",
                          keldon_ipcontrol_configure, h);
        // A caller that passes result takes over the check, which the test of a bad range needs;
        // without it the configuration must succeed.
        if (result != nullptr) {
            *result = r;
        } else {
            EXPECT_EQ(r, 1);
        }
        return h;
    }

    // The handler's answer to a request for the path from the address: "pass" or the status.
    std::string judge(keldon_host* h, const char* path, const char* client) {
        keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", path, nullptr, 0, h, nullptr);
        EXPECT_NE(r, nullptr);
        // A null client leaves the request with no remote address, which is how the refusal of a
        // request that cannot be judged is tried.
        if (client != nullptr) {
            keldon_ip* ip = keldon_ip_new(pool_, 0);
            EXPECT_EQ(keldon_ip_parse(ip, client), 1) << client;
            EXPECT_EQ(keldon_request_set_remote_address(r, ip), 1);
            keldon_object_release(ip);
        }
        int result = keldon_ipcontrol_handler(r, nullptr);
        // The status is read only when the handler says it answered the request. An unexpected
        // code becomes "result N", so a failing case shows the number.
        std::string out = result == KELDON_HOOK_CONTINUE  ? "pass"
                          : result == KELDON_HOOK_HANDLED ? std::to_string(keldon_request_status(r))
                                                          : "result " + std::to_string(result);
        // The status has already been copied into out, so the request can go.
        keldon_object_release(r);
        return out;
    }

    // An empty order leaves the element out altogether rather than writing an empty one, so the
    // default order can be tested. The lists are pasted in as ready-made allow and deny elements.
    static std::string rule(const std::string& vpath, const std::string& order, const std::string& lists) {
        return "<rule><vpath>" + vpath + "</vpath>" + (order.empty() ? "" : "<order>" + order + "</order>") +
               lists + "</rule>";
    }
};

TEST_F(IpControlTest, RulesJudgeAddressesByOrderPathAndEveryCoveringRule) {
    struct Case {
        const char* name;
        std::string rules;
        const char* path;
        const char* client;
        const char* expected;
    };
    const std::string allow_lan = rule("/", "ad", "<allow>192.168.0.0/16</allow>");
    const std::string deny_then_allow = rule("/", "da", "<deny>10.0.0.0/8</deny><allow>10.1.0.0/16</allow>");
    const std::string two_rules =
        rule("/", "da", "<deny>10.9.9.9</deny>") + rule("/private", "ad", "<allow>10.9.9.9</allow>");
    // The path covers /data itself and what lies below it, but the match has to end at a folder
    // boundary, so /database is left alone.
    const std::string data = rule("/data", "ad", "<allow>1.2.3.4</allow>");
    const Case cases[] = {
        {"ad: outside the allow range", allow_lan, "/any/page", "10.0.0.1", "403"},
        {"ad: inside the allow range", allow_lan, "/any/page", "192.168.1.5", "pass"},
        {"ad: the root itself", allow_lan, "/", "10.0.0.1", "403"},
        {"da: denied but allowed again", deny_then_allow, "/x", "10.1.2.3", "pass"},
        {"da: denied", deny_then_allow, "/x", "10.2.0.1", "403"},
        {"da: in neither list", deny_then_allow, "/x", "172.16.0.1", "pass"},
        {"every covering rule is tested", two_rules, "/private/a", "10.9.9.9", "403"},
        {"a later rule refuses", two_rules, "/private/a", "10.0.0.5", "403"},
        {"outside the later rule", two_rules, "/public", "10.0.0.5", "pass"},
        {"folder prefix without regard to case", data, "/DATA/x", "9.9.9.9", "403"},
        {"the path itself", data, "/data", "9.9.9.9", "403"},
        {"a longer name is no folder", data, "/database", "9.9.9.9", "pass"},
        {"allowed under the folder", data, "/data/x", "1.2.3.4", "pass"},
        {"DA in capitals means allow-deny", rule("/", "DA", "<deny>10.0.0.0/8</deny>"), "/", "172.16.0.1",
         "403"},
        {"no order means allow-deny", rule("/", "", "<allow>10.0.0.0/8</allow>"), "/", "172.16.0.1", "403"},
        {"ad: allowed and denied", rule("/", "ad", "<allow>10.0.0.0/8</allow><deny>10.0.0.7</deny>"), "/",
         "10.0.0.7", "403"},
        {"wildcard rule matches the whole path", rule("/*.png", "ad", ""), "/img/a.PNG", "1.1.1.1", "403"},
        {"wildcard rule leaves other paths", rule("/*.png", "ad", ""), "/img/a.gif", "1.1.1.1", "pass"},
        {"IPv6 range", rule("/", "ad", "<allow>fd00::/8</allow>"), "/", "fd12::1", "pass"},
        {"IPv6 outside the range", rule("/", "ad", "<allow>fd00::/8</allow>"), "/", "fe80::1", "403"},
        {"IPv4-mapped address in an IPv4 range", rule("/", "ad", "<allow>10.0.0.0/8</allow>"), "/",
         "::ffff:10.1.1.1", "pass"},
        {"an empty vpath covers the host", "<rule><vpath></vpath><allow>1.1.1.1</allow></rule>", "/a",
         "2.2.2.2", "403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a host of its own, so rules from earlier cases cannot add to the answer.
        keldon_host* h = host_with(c.rules);
        EXPECT_EQ(judge(h, c.path, c.client), c.expected);
    }
}

// The guarded host uses deny-allow, where an address in neither list would pass. The 403 therefore
// comes from the missing address and not from the lists.
TEST_F(IpControlTest, ARequestThatCannotBeJudgedIsRefusedOnlyWhereRulesExist) {
    // No client address at all: with rules the check fails closed.
    keldon_host* guarded = host_with(rule("/", "da", "<deny>10.0.0.0/8</deny>"));
    EXPECT_EQ(judge(guarded, "/", nullptr), "403");
    // A host without rules has nothing to decide.
    EXPECT_EQ(judge(new_host(), "/", nullptr), "pass");
    // A host without the module's data lets everything pass.
    keldon_host* bare = add_host(free_port());
    EXPECT_EQ(judge(bare, "/", "10.0.0.1"), "pass");
}

TEST_F(IpControlTest, ConfigurationAddsTheHookOnlyForRulesAndFailsOnABadRange) {
    int result = 0;
    // The bad range sits between a good one and a second rule, so the counts below show where
    // reading stopped: one range kept, and /b never added.
    keldon_host* bad = host_with(
        rule("/a", "ad", "<allow>10.0.0.1</allow><allow>not-a-range</allow>") + rule("/b", "ad", ""),
        &result);
    EXPECT_EQ(result, 0);
    // The rule stays with the ranges read before the bad one; reading stopped there.
    keldon_ipcontrol_rules* data = keldon_ipcontrol_get(bad);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(keldon_vector_count(data->rules), 1u);
    auto* first = static_cast<keldon_ipcontrol_rule*>(keldon_vector_get(data->rules, 0));
    EXPECT_EQ(keldon_array_count(first->allow), 1u);

    // A rule without a vpath is skipped; none left means no hook.
    keldon_host* none = host_with("<rule><allow>10.0.0.1</allow></rule>");
    // host_with has already checked that configuring returned 1, so leaving out such a rule does
    // not count as an error.
    EXPECT_EQ(keldon_vector_count(keldon_ipcontrol_get(none)->rules), 0u);
    // A rank of -1 means the handler is not in the list for that phase.
    EXPECT_EQ(keldon_hooks_rank_of(none->hooks[KELDON_HPHASE_MAPPED], keldon_ipcontrol_handler), -1);

    keldon_host* some = host_with(rule("/x/", "da", "<deny>10.0.0.1</deny><deny>10.0.0.2</deny>"));
    EXPECT_GE(keldon_hooks_rank_of(some->hooks[KELDON_HPHASE_MAPPED], keldon_ipcontrol_handler), 0);
    auto* r = static_cast<keldon_ipcontrol_rule*>(keldon_vector_get(keldon_ipcontrol_get(some)->rules, 0));
    EXPECT_STREQ(keldon_string_cstr(r->path), "/x");  // the trailing "/" goes
    EXPECT_EQ(r->order, KELDON_SCOPE_ORDER_DA);
    EXPECT_EQ(keldon_array_count(r->deny), 2u);
}

// Walks through the console's use in order: create with a lock, attach, rebuild the rules, judge,
// then the error results and a rule copied from an element.
TEST_F(IpControlTest, ConsoleRulesAreReplacedUnderTheLockAndExceptionsAlwaysPass) {
    keldon_host* console = add_host(free_port());
    ASSERT_EQ(keldon_ipcontrol_create(console, 1), 1);
    ASSERT_NE(keldon_ipcontrol_get(console)->lock, nullptr);
    // Attaching by hand puts the handler in the access phase, while rules read from a host's
    // section put it in the mapped phase.
    ASSERT_EQ(keldon_ipcontrol_attach(console), 1);
    EXPECT_GE(keldon_hooks_rank_of(console->hooks[KELDON_HPHASE_ACCESS], keldon_ipcontrol_handler), 0);

    // The console's rebuild: clear, then a rule with its ranges and the loopback exception,
    // all under one (recursive) hold of the lock.
    ASSERT_EQ(keldon_ipcontrol_lock(console), 1);
    ASSERT_EQ(keldon_ipcontrol_clear(console), 1);
    // The returned index names the rule in the add_ip calls that follow; the first rule after a
    // clear is 0.
    int32_t index = keldon_ipcontrol_new_rule(console, "/", KELDON_SCOPE_ORDER_DA);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(keldon_ipcontrol_add_ip(console, 0, "0.0.0.0/0", 0, 0), 1);   // deny everyone
    EXPECT_EQ(keldon_ipcontrol_add_ip(console, 0, "127.0.0.1", 1, 1), 1);   // exception
    EXPECT_EQ(keldon_ipcontrol_add_ip(console, 0, "10.0.0.0/8", 1, 0), 1);  // allowed again
    keldon_ipcontrol_unlock(console);

    EXPECT_EQ(judge(console, "/", "127.0.0.1"), "pass");
    EXPECT_EQ(judge(console, "/", "10.4.4.4"), "pass");
    EXPECT_EQ(judge(console, "/", "192.168.0.1"), "403");

    // Errors of the routines.
    EXPECT_EQ(keldon_ipcontrol_add_ip(console, 1, "10.0.0.1", 1, 0), 0);  // no such rule
    // The error code is read straight after the call that failed, before another routine can
    // change it.
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(keldon_ipcontrol_add_ip(console, 0, "10.0.0.300", 1, 0), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    keldon_host* bare = add_host(free_port());
    // Failure is -1 here because 0 is a valid rule index; clear and lock report failure with 0.
    EXPECT_EQ(keldon_ipcontrol_new_rule(bare, "/", 1), -1);
    EXPECT_EQ(keldon_ipcontrol_clear(bare), 0);
    EXPECT_EQ(keldon_ipcontrol_lock(bare), 0);

    // Rules read from an element, as the console copies them.
    load("<rule><order>da</order><allow>10.1.0.0/16</allow><deny>10.0.0.0/8</deny></rule>");
    ASSERT_EQ(keldon_conf_enter(&cursor_, "rule", 0), 1);
    keldon_xmlnode* element = keldon_conf_current_node(&cursor_);
    // Without this clear the rule denying everyone on "/" would still cover /b, and the new rule
    // would not get index 0.
    ASSERT_EQ(keldon_ipcontrol_clear(console), 1);
    // The 0 is the index of the new rule, not a failure. The element has no vpath, so the path
    // comes from the argument.
    EXPECT_EQ(keldon_ipcontrol_add_rule(console, "/a", element), 0);
    keldon_conf_leave(&cursor_);
    EXPECT_EQ(judge(console, "/a/b", "10.2.0.1"), "403");
    EXPECT_EQ(judge(console, "/a/b", "10.1.0.1"), "pass");
    EXPECT_EQ(judge(console, "/b", "10.2.0.1"), "pass");
}

}  // namespace
