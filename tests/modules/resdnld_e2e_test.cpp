// Protected downloads through the real keldonws: links signed here with the shell's md5sum
// (secret, file path, time in hexadecimal, and the client address for an area bound to it),
// fetched with curl from several loopback addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "tests/modules/support/keldonws_run.h"

namespace {

// The harness's sites, program runs and curl calls.
using namespace keldon::test;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;

std::string md5_of(const std::string& text) {
    shell_result r = shell("printf '%s' " + shell_quote(text) + " | md5sum");
    EXPECT_EQ(r.status, 0);
    return r.output.substr(0, 32);
}

// The link under the area for the file made at time t, signed with the secret (and the
// client address when given).
std::string make_link(const std::string& area, const std::string& secret, const std::string& file, int64_t t,
                      const std::string& client = "") {
    char time[32];
    std::snprintf(time, sizeof time, "%08llx", static_cast<unsigned long long>(t));
    return area + "/" + md5_of(secret + file + time + client) + "/" + time + file;
}

TEST(ProtectedDownloadE2E, SignedLinksServeTheFileAndRefuseEverythingElse) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    // The area's folder lies outside the document root, given relative to the root folder.
    ASSERT_EQ(shell("mkdir -p " + shell_quote(s.file("vault/2026"))).status, 0);
    ASSERT_TRUE(write_file(s.file("vault/2026/manual.pdf"), "%PDF-manual-bytes"));
    ASSERT_TRUE(
        s.configure("<host><path>htdocs/</path><running>yes</running><indexes><index>index.html</index></"
                    "indexes><id>1</id>"
                    "<port>8080</port><resdnld><areas>"
                    "<area><virtual>/get</virtual><real>vault</real><secret>open "
                    "sesame</secret><timeout>120</timeout></area>"
                    "<area><virtual>/mine</virtual><real>vault/</real><secret>k2</secret><byiplimit>yes</"
                    "byiplimit></area>"
                    "</areas></resdnld></host>"));
    keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));

    const std::string base = "http://127.0.0.1:8080";
    const int64_t now = std::time(nullptr);
    const std::string good = make_link("/get", "open sesame", "/2026/manual.pdf", now);
    struct Case {
        const char* name;
        std::string args;
        const char* expected;
    };
    const Case cases[] = {
        {"a link made now", base + good, "200"},
        {"another secret", base + make_link("/get", "guess", "/2026/manual.pdf", now), "403"},
        {"the file's path altered", base + good.substr(0, good.size() - 3) + "txt", "403"},
        {"older than the time-out", base + make_link("/get", "open sesame", "/2026/manual.pdf", now - 121),
         "410"},
        {"dated far ahead", base + make_link("/get", "open sesame", "/2026/manual.pdf", now + 86400), "403"},
        {"a signed name that is not there", base + make_link("/get", "open sesame", "/2026/none.pdf", now),
         "404"},
        {"a signed folder", base + make_link("/get", "open sesame", "/2026", now), "403"},
        {"the area alone", base + "/get/", "404"},
        {"bound to this client",
         "--interface 127.0.0.2 " + base + make_link("/mine", "k2", "/2026/manual.pdf", now, "127.0.0.2"),
         "200"},
        {"bound to another client",
         "--interface 127.0.0.3 " + base + make_link("/mine", "k2", "/2026/manual.pdf", now, "127.0.0.2"),
         "403"},
        {"outside every area", base + "/index.html", "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.args), c.expected) << c.args;
    }
    EXPECT_EQ(curl(base + good), "%PDF-manual-bytes");
    // A byte range, as for any static file.
    EXPECT_EQ(status_of("-r 1-4 " + base + good), "206");
    EXPECT_EQ(curl("-r 1-4 " + base + good), "PDF-");
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
