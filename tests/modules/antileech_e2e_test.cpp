// Anti-leech through the real keldonws, with curl as the client (-e for the Referer): other
// sites refused or sent to the redirect address (elsewhere, or a page of the host that itself
// lies under the protected folder), the host's own pages and allowed names served, and strict
// mode.
#include <gtest/gtest.h>

#include <string>

#include "tests/modules/support/keldonws_run.h"

namespace {

// The harness's sites, program runs and curl calls.
using namespace keldon::test;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;

std::string host(int id, int port, const std::string& antileech) {
    return host_element(id, port, "<antileech>" + antileech + "</antileech>");
}

TEST(AntiLeechE2E, RefererDecidesBetweenServingRefusingAndRedirecting) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    ASSERT_TRUE(s.page("img/logo.png", "PNG-bytes"));
    ASSERT_TRUE(s.page("img/nolink.png", "no hotlinking"));
    const std::string paths = "<paths><path>/img/</path></paths>";
    ASSERT_TRUE(s.configure(
        host(1, 8080,
             paths + "<allowed><name>*.partner.example</name><name>bücher.example</name></allowed>") +
        host(3, 8081, "<strict>yes</strict>" + paths) +
        host(5, 8082, "<redirect>http://www.keldon.example/hotlinking.html</redirect>" + paths) +
        host(7, 8083, "<redirect>/img/nolink.png</redirect>" + paths)));
    keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));

    struct Case {
        const char* name;
        int port;
        const char* referer;  // "": none
        std::string expected;
    };
    const Case cases[] = {
        {"another site", 8080, "http://leech.example/page.html", "403"},
        {"the host itself, by the name the client used", 8080, "http://127.0.0.1:8080/index.html", "200"},
        {"an allowed name", 8080, "https://cdn.Partner.example/x", "200"},
        {"the Punycode form of an allowed name", 8080, "http://xn--bcher-kva.example/", "200"},
        {"no Referer", 8080, "", "200"},
        {"not an http address", 8080, "android-app://leech/", "200"},
        {"strict: no Referer", 8081, "", "403"},
        {"strict: not an http address", 8081, "android-app://leech/", "403"},
        {"strict: the host itself", 8081, "http://127.0.0.1/", "200"},
        {"redirected elsewhere", 8082, "http://leech.example/", "302"},
        {"redirected to a page of the host", 8083, "http://leech.example/", "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string referer = *c.referer != '\0' ? "-e '" + std::string(c.referer) + "' " : "";
        EXPECT_EQ(status_of(referer + "http://127.0.0.1:" + std::to_string(c.port) + "/img/logo.png"),
                  c.expected);
    }
    // Unprotected paths are never examined.
    EXPECT_EQ(status_of("-e http://leech.example/ http://127.0.0.1:8081/index.html"), "200");
    EXPECT_EQ(curl("-e http://127.0.0.1/ http://127.0.0.1:8080/img/logo.png"), "PNG-bytes");
    // The redirect names its target; the internal one serves the target's bytes.
    EXPECT_EQ(
        curl("-o /dev/null -w '%{redirect_url}' -e http://leech.example/ http://127.0.0.1:8082/img/logo.png"),
        "http://www.keldon.example/hotlinking.html");
    EXPECT_EQ(curl("-e http://leech.example/ http://127.0.0.1:8083/img/logo.png"), "no hotlinking");
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
