// Custom error pages through the real keldonws: a page of the host sent with the 404 status,
// a login page under an authentication challenge, a refusal (by IP control) redirected to an address
// elsewhere, and the engine's own page when the configured page is missing itself.
#include <gtest/gtest.h>

#include <string>

#include "tests/modules/support/keldonws_run.h"

namespace {

// The harness's sites, program runs and curl calls.
using namespace keldon::test;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;

std::string host(int id, int port, const std::string& inner) {
    return host_element(id, port, inner);
}

TEST(CustomErrorsE2E, PagesRedirectsAndTheFallbackOfAMissingPage) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    ASSERT_TRUE(s.page("secret/plan.txt", "plan\n"));
    ASSERT_TRUE(s.page("errors/notfound.html", "<h1>We lost it</h1>\n"));
    ASSERT_TRUE(s.page("errors/login.html", "<h1>Members only</h1>\n"));
    ASSERT_TRUE(s.page("members/list.txt", "list\n"));
    ASSERT_TRUE(s.configure(
        host(1, 8080,
             "<ipcontrol><rules><rule><vpath>/secret</vpath><order>ad</order></rule></rules></ipcontrol>"
             "<ac><rules><rule><path>/members</path><realm>Members</realm></rule></rules></ac>"
             "<customerrors><errors>"
             "<error><status>404</status><url>/errors/notfound.html</url></error>"
             "<error><status>403</status><url>https://help.keldon.example/forbidden</url></error>"
             "<error><status>401</status><url>/errors/login.html</url></error>"
             "</errors></customerrors>") +
        host(3, 8081, "<customerrors><default>/errors/missing.html</default></customerrors>")));
    keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));

    // The page comes with the error's status and the page's own type.
    EXPECT_EQ(status_of("http://127.0.0.1:8080/no/such/file"), "404");
    EXPECT_EQ(curl("http://127.0.0.1:8080/no/such/file"), "<h1>We lost it</h1>\n");
    std::string head = curl("-i http://127.0.0.1:8080/no/such/file");
    EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
    // The refusal is redirected, whatever its status was.
    EXPECT_EQ(status_of("http://127.0.0.1:8080/secret/plan.txt"), "302");
    EXPECT_EQ(curl("-o /dev/null -w '%{redirect_url}' http://127.0.0.1:8080/secret/plan.txt"),
              "https://help.keldon.example/forbidden");
    // A challenge keeps its status and its WWW-Authenticate header under the page.
    head = curl("-i http://127.0.0.1:8080/members/list.txt");
    EXPECT_EQ(head.rfind("HTTP/1.1 401", 0), 0u) << head;
    EXPECT_NE(head.find("WWW-Authenticate: Basic Realm=\"Members\"\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("<h1>Members only</h1>"), std::string::npos) << head;
    // The page itself is missing: the engine's page for the first status.
    EXPECT_EQ(status_of("http://127.0.0.1:8081/no/such/file"), "404");
    std::string fallback = curl("http://127.0.0.1:8081/no/such/file");
    EXPECT_NE(fallback.find("<H1>Error 404</H1>"), std::string::npos) << fallback;
    EXPECT_EQ(curl("http://127.0.0.1:8081/"), "home\n");
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
