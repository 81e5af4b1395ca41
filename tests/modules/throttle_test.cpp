// Throttle settings: which hooks each configuration installs, and the numbers it refuses.
#include <gtest/gtest.h>

#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "http/server.h"
#include "modules/throttle.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;

// Checks throttle configuration by its effect on the server's hook lists, without serving a
// request: start() is not called here, so no accept loop runs beside the tests. The fixture adds
// the throttle keys and a server configuration to what ModuleTest builds. Each test then feeds XML
// through configure() and compares the routines and counts per phase, for server-wide settings
// first and for rules of single hosts after that.
class ThrottleTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The base SetUp creates the registries these keys go into, so it has to run first; the
        // server's throttle data comes last, once its key is installed.
        ASSERT_EQ(keldon_throttle_server_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_throttle_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_throttle_server_conf_create(server_), 1);
    }
    bool has(int phase, keldon_hook_fn routine) {
        // The list may be null for a phase; has() then answers false and count() 0, so differences
        // of counts still work.
        keldon_hooks* list = server_->hooks[phase];
        return list != nullptr && keldon_hooks_rank_of(list, routine) >= 0;
    }
    int32_t count(int phase) {
        keldon_hooks* list = server_->hooks[phase];
        return list != nullptr ? keldon_hooks_count(list) : 0;
    }
};

TEST_F(ThrottleTest, ServerSettingsInstallTheirHooks) {
    struct Case {
        const char* section;
        int result;
        bool output;
        bool counting;
    };
    // An empty or zero limit is accepted but adds no hook, while a request limit alone brings the
    // output pair as well as the counting pair.
    const Case cases[] = {
        {"<throttle><maxspeed>0</maxspeed><maxspeedperip></maxspeedperip></throttle>", 1, false, false},
        {"<throttle><maxspeed>2.5</maxspeed></throttle>", 1, true, false},
        {"<throttle><maxrequestsperip>3</maxrequestsperip></throttle>", 1, true, true},
        {"<throttle><maxspeed>fast</maxspeed></throttle>", 0, false, false},
        {"<throttle><maxrequestsperip>2x</maxrequestsperip></throttle>", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // Hooks stay on a server once added, so each case gets a new one. new_server() doesn't
        // create the throttle data, hence the call after it.
        keldon_object_release(server_);
        new_server();
        ASSERT_EQ(keldon_throttle_server_conf_create(server_), 1);
        // Taken before configure(), so that only hooks added by the section count: 2 or none.
        int32_t output_before = count(KELDON_SPHASE_OUTPUT);
        EXPECT_EQ(configure(c.section, "throttle", keldon_throttle_server_configure, server_), c.result);
        EXPECT_EQ(has(KELDON_SPHASE_OUTPUT, keldon_throttle_output_filter), c.output);
        EXPECT_EQ(has(KELDON_SPHASE_OUTPUT, keldon_throttle_after_write), c.output);
        EXPECT_EQ(count(KELDON_SPHASE_OUTPUT) - output_before, c.output ? 2 : 0);
        EXPECT_EQ(has(KELDON_SPHASE_HOST_KNOWN, keldon_throttle_count_ip_request), c.counting);
        EXPECT_EQ(has(KELDON_SPHASE_DONE, keldon_throttle_release_ip_request), c.counting);
    }
}

TEST_F(ThrottleTest, HostRulesAddEachHookOnce) {
    const std::string rules =
        "<throttle><enabled>yes</enabled><rules><rule><path>/a</path><maxspeed>1</maxspeed></rule>"
        "<rule><path>/b</path></rule><rule><path>/c</path><maxrequestsperip>1</maxrequestsperip></rule>"
        "</rules></throttle>";
    int32_t before = count(KELDON_SPHASE_OUTPUT);
    for (int i = 0; i < 2; ++i) {
        keldon_host* h = add_host(free_port());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(keldon_throttle_conf_create(h), 1);
        EXPECT_EQ(configure(rules, "throttle", keldon_throttle_configure, h), 1);
    }
    // Both hosts add their hooks to the same server, so a second registration would make this 4.
    EXPECT_EQ(count(KELDON_SPHASE_OUTPUT) - before, 2) << "two hosts, one pair of stages";
    EXPECT_TRUE(has(KELDON_SPHASE_HOST_KNOWN, keldon_throttle_count_ip_request));

    keldon_host* off = add_host(free_port());
    ASSERT_EQ(keldon_throttle_conf_create(off), 1);
    EXPECT_EQ(configure("<throttle><enabled>maybe</enabled></throttle>", "throttle",
                        keldon_throttle_configure, off),
              0);
    // The result is the new rule's index, not a failure: 0 shows that the refused section left no
    // rule behind. Index 0 then takes a path and index 1 doesn't.
    EXPECT_EQ(keldon_throttle_add_rule(off, 1024, 0, 0), 0);
    EXPECT_EQ(keldon_throttle_rule_add_path(off, 0, "/x"), 1);
    EXPECT_EQ(keldon_throttle_rule_add_path(off, 1, "/x"), 0) << "no such rule";
}

}  // namespace
