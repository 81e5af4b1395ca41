// Console behaviour that needs a namespace of its own: a configuration folder mounted
// read-only under the running console, and the console's IP rule tested from other
// loopback addresses.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "modules/ipcontrol.h"
#include "runtime/array.h"
#include "server/errors.h"
#include "tests/console/support/console_fixture.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::run_in_own_netns_with;
using keldon::test::shell;
using keldon::test::shell_quote;

// The field's address on the page and its place in the file differ: "/params/timeout" is written
// to root/server/parameters/timeout, through the form's dpath.
constexpr const char* kPages = R"(<root><children>
  <obj class="wautoform" name="params" fname="Parameters" dpath="server/parameters">
    <children><obj class="wtext" name="timeout" fname="Timeout"/></children>
  </obj>
</children></root>)";

class NamespaceTest : public ConsoleTest {
protected:
    // The status of a GET of the parameters page from the address, with the credentials.
    std::string status_from(const char* address) {
        // With --interface, curl sends from the given address, which is how one machine can play
        // several clients to the IP rule.
        return status(auth() + "--interface " + address + " " + url("/params"));
    }
    // The number of rules of the host, read under their lock as request threads change them.
    static uint32_t rules_of(keldon_host* host) {
        // A lock that cannot be taken gives 0, which fails the tests that expect one rule. The
        // host must already have an IP rule when this is called.
        if (!keldon_ipcontrol_lock(host)) {
            return 0;
        }
        uint32_t n = keldon_vector_count(keldon_ipcontrol_get(host)->rules);
        keldon_ipcontrol_unlock(host);
        return n;
    }
    std::vector<std::string> messages_since(uint32_t first) {
        std::vector<std::string> out;
        // Pass the count noted before the action under test; entries from that index on are the
        // new ones. The severity number is put in front of each text.
        for (uint32_t i = first; i < keldon_errlist_count(); ++i) {
            const keldon_errlist_entry* e = keldon_errlist_get(i);
            out.push_back(std::to_string(e->severity) + " " + keldon_string_cstr(e->message));
        }
        return out;
    }
};

TEST_F(NamespaceTest, ASaveThatFailsIsShownAndReportedOnceUntilASaveSucceeds) {
    if (!run_in_own_netns_with(": mount namespace && ")) {
        return;
    }
    // The console starts while its folder can still be written to; the folder turns read-only
    // under it afterwards.
    start_console("<parameters><timeout>30</timeout></parameters>", console_settings(), kPages);
    std::string folder = shell_quote(site_.path());
    // Binding the folder onto itself makes it a mount of its own, so the remount as read-only
    // touches this folder and not the file system around it.
    ASSERT_EQ(
        shell("mount --bind " + folder + " " + folder + " && mount -o remount,bind,ro " + folder).status, 0);
    const std::string before = read_file(conf_path());
    uint32_t errors = keldon_errlist_count();
    // The post is accepted and redirected although the save fails: the new value is held in memory
    // and the file keeps its old content.
    EXPECT_EQ(post("/params", {{"/params/timeout", "60"}, {ok_of("/params"), "OK"}}), "302 /");
    EXPECT_EQ(read_file(conf_path()), before);
    std::string page = get("/params");
    EXPECT_NE(
        page.find("<DIV CLASS=\"wform_error\"><IMG SRC=\"/2.16.20.1/rsrc/error.gif\"><SPAN>Cannot save the "
                  "configuration file. Check if the disk is full or if you have the permission to write to "
                  "the file and retry.</SPAN></DIV>"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("VALUE=\"60\""), std::string::npos) << "the change is still there, waiting";
    post("/params", {{"/params/timeout", "61"}, {ok_of("/params"), "OK"}});
    // One failure makes two entries, the system's reason and then the console's message. The
    // second post failed in the same way and added nothing, so the console's entry is at errors +
    // 1.
    EXPECT_EQ(messages_since(errors),
              (std::vector<std::string>{"8 Read-only file system", "8 Cannot save the configuration file"}))
        << "the failure is reported once";
    const keldon_errlist_entry* e = keldon_errlist_get(errors + 1);
    EXPECT_EQ(e->context, KELDON_CONTEXT_CONSOLE);
    EXPECT_EQ(std::string(keldon_string_cstr(e->file)), conf_path());

    ASSERT_EQ(shell("umount " + folder).status, 0);
    page = get("/params");  // the next request saves what is pending
    // The value is 61, the one posted last, and not the 60 that failed first.
    EXPECT_EQ(flatten_conf(conf_path())["root/server/parameters/timeout"], "61");
    page = get("/params");
    EXPECT_EQ(page.find("Cannot save the configuration file"), std::string::npos) << page;
    EXPECT_NE(page.find("The configuration has changed."), std::string::npos);
    EXPECT_EQ(messages_since(errors).size(), 2u);
}

TEST_F(NamespaceTest, TheIpRuleIsReplacedOnlyByAWholeNewRule) {
    if (!run_in_own_netns()) {
        return;
    }
    start_console("<parameters><timeout>30</timeout></parameters>",
                  console_settings("", "<order>ad</order><allow>127.0.0.0/8</allow><deny>127.0.0.2</deny>"),
                  kPages);
    EXPECT_EQ(status_from("127.0.0.2"), "403");
    EXPECT_EQ(status_from("127.0.0.3"), "200");
    EXPECT_EQ(status_from("127.0.0.1"), "200") << "the console's own address is always allowed";
    // A range the rule cannot read: the rule in force stays, it does not open up.
    keldon_conf_cursor* c = &keldon_console_state.cursor;
    // The broken range comes together with a valid denial of 127.0.0.3. That address must still
    // get through below, which shows that the new rule is dropped whole and not applied in part.
    ASSERT_EQ(keldon_conf_set_string(c, "root/console/ipcontrol/allow@1", "not a range", 0, 1), 1);
    ASSERT_EQ(keldon_conf_set_string(c, "root/console/ipcontrol/deny@1", "127.0.0.3", 0, 1), 1);
    EXPECT_EQ(status_from("127.0.0.3"), "200") << "this request applies the broken rule";
    EXPECT_EQ(status_from("127.0.0.2"), "403");
    EXPECT_EQ(status_from("127.0.0.3"), "200");
    keldon_host* console = keldon_httpd_get_host(server_, 0);
    ASSERT_NE(keldon_ipcontrol_get(console), nullptr);
    EXPECT_EQ(rules_of(console), 1u) << "no half-made rule is left";
    // Mended, the new rule takes over.
    ASSERT_EQ(keldon_conf_set_string(c, "root/console/ipcontrol/allow@1", "127.0.0.9", 0, 1), 1);
    EXPECT_EQ(status_from("127.0.0.4"), "200");
    EXPECT_EQ(status_from("127.0.0.3"), "403");
    EXPECT_EQ(status_from("127.0.0.2"), "403");
    EXPECT_EQ(rules_of(console), 1u);
}

}  // namespace
