// IP control through the real keldonws: rules of a host's configuration judged against
// several loopback client addresses (curl --interface), in both orders, with a rule on a
// folder under a rule on the whole host, and a host whose bad range keeps it from starting.
#include <gtest/gtest.h>

#include <string>

#include "tests/modules/support/keldonws_run.h"

namespace {

// The harness's sites, program runs and curl calls.
using namespace keldon::test;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;

std::string host(int id, int port, const std::string& ipcontrol) {
    return host_element(id, port, "<ipcontrol><rules>" + ipcontrol + "</rules></ipcontrol>");
}

TEST(IpControlE2E, AddressRangesAndOrderDecideOverSeveralClientAddresses) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    ASSERT_TRUE(s.page("staff/list.txt", "staff\n"));
    ASSERT_TRUE(s.page("public/news.txt", "news\n"));
    ASSERT_TRUE(s.configure(
        // Deny-allow on the whole host: 127.0.0.0/24 denied, except 127.0.0.1-127.0.0.3;
        // under /staff allow-deny admits 127.0.0.1 and 127.0.0.2, but not 127.0.0.2 itself.
        host(1, 8080,
             "<rule><vpath>/</vpath><order>da</order><deny>127.0.0.0/24</deny><allow>127.0.0.1-127.0.0.3</"
             "allow>"
             "</rule>"
             "<rule><vpath>/staff/</vpath><order>ad</order><allow>127.0.0.1</allow><allow>127.0.0.2</allow>"
             "<deny>127.0.0.2</deny></rule>") +
        // A second host without rules serves everyone.
        "<host><path>htdocs/</path><running>yes</running><indexes><index>index.html</index></indexes>"
        "<id>3</id><port>8081</port></host>" +
        // A bad range disables its host.
        host(5, 8082, "<rule><vpath>/</vpath><allow>127.0.0.999</allow></rule>")));
    keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));

    const std::string one = "http://127.0.0.1:8080";
    struct Case {
        const char* name;
        const char* from;
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        {"allowed again after the deny", "127.0.0.1", "/", "200"},
        {"allowed again, the other end of the range", "127.0.0.3", "/public/news.txt", "200"},
        {"denied and not allowed", "127.0.0.4", "/", "403"},
        {"denied on every path", "127.0.0.9", "/public/news.txt", "403"},
        {"outside the denied range", "127.0.1.7", "/", "200"},
        {"admitted by the folder's rule", "127.0.0.1", "/staff/list.txt", "200"},
        {"allowed and denied under allow-deny", "127.0.0.2", "/staff/list.txt", "403"},
        {"not in the folder's allow list", "127.0.0.3", "/staff/list.txt", "403"},
        {"the folder's rule reaches its other spellings", "127.0.0.3", "/STAFF/list.txt", "403"},
        {"a double slash is cleaned first", "127.0.0.3", "--path-as-is " + one + "//staff/list.txt", "403"},
        {"a dot segment is cleaned first", "127.0.0.3", "--path-as-is " + one + "/public/../staff/list.txt",
         "403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = c.path.rfind("--", 0) == 0 ? c.path : one + c.path;
        EXPECT_EQ(status_of("--interface " + std::string(c.from) + " " + target), c.expected);
    }
    EXPECT_EQ(curl("--interface 127.0.0.1 " + one + "/staff/list.txt"), "staff\n");
    EXPECT_EQ(status_of("--interface 127.0.0.4 http://127.0.0.1:8081/staff/list.txt"), "200");
    // curl exit 7: nothing listens for the host with the bad range.
    EXPECT_EQ(curl("http://127.0.0.1:8082/"), "<curl 7>");
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
