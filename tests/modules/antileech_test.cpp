// Anti-leech: the host part of Referer addresses, the section's reading (names turned into
// their ASCII form, a name that cannot be), and the check on a real engine server, where
// requests come from clients (requests made inside the server are never examined).
#include "modules/antileech.h"

#include <gtest/gtest.h>

#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;

// Each test builds its hosts with host_with, and a test that needs answers over the network then
// calls start() and sends its requests through ask. A failed ASSERT in SetUp keeps the test body
// from running, so no test works with a module that was not installed.
class AntiLeechTest : public keldon::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_antileech_install(&keldon_module_keys), 1);
    }

    // Adds a host, creates the module's configuration on it and only then feeds the section to
    // keldon_antileech_configure, which fills that configuration. The value of expected is the
    // result wanted from reading the section: 1 by default, 0 for a section that must fail. The
    // checks do not stop the test, so the host is returned in either case and the caller can still
    // look at it.
    keldon_host* host_with(const std::string& section, uint16_t port, int expected = 1,
                           const char* name = "localhost") {
        keldon_host* h = add_host(port, nullptr, name);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(keldon_antileech_conf_create(h), 1);
        EXPECT_EQ(
            configure("<antileech>" + section + "</antileech>", "antileech", keldon_antileech_configure, h),
            expected);
        return h;
    }

    // A GET with the extra header lines; the status line and the Location of the answer.
    std::string ask(uint16_t port, const std::string& path, const std::string& extra = "") {
        std::string raw = exchange(port, get(path, extra));
        std::string out = status_line(raw);
        std::string location = header_of(raw, "Location");
        return location == "<none>" ? out : out + " -> " + location;
    }
};

TEST_F(AntiLeechTest, UrlHostTakesTheHostPartOfHttpAddressesOnly) {
    struct Case {
        const char* url;
        const char* expected;  // null: no host
    };
    const Case cases[] = {
        {"http://example.com/a/b", "example.com"},
        {"HTTPS://Example.COM", "Example.COM"},
        {"http://example.com:8080/x", "example.com"},
        {"https://", ""},
        {"ftp://example.com/", nullptr},
        {"//example.com/", nullptr},
        {"example.com", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The string belongs to the caller, hence the release after the comparison.
        keldon_string* host = keldon_url_host(c.url);
        if (c.expected == nullptr) {
            EXPECT_EQ(host, nullptr);
        } else {
            ASSERT_NE(host, nullptr);
            EXPECT_STREQ(keldon_string_cstr(host), c.expected);
            keldon_object_release(host);
        }
    }
    EXPECT_EQ(keldon_url_host(nullptr), nullptr);
}

TEST_F(AntiLeechTest, SectionIsReadIntoAsciiNamesAndABadNameFails) {
    // The section is accepted (host_with expects 1) although "maybe" is no Boolean: that mistake
    // is only reported. The empty path element is dropped without an error, so two path elements
    // leave one path.
    keldon_host* h = host_with(
        "<strict>maybe</strict><redirect>/nolink.html</redirect>"
        "<paths><path>/img/</path><path></path></paths>"
        "<allowed><name>bücher.example</name><name>*.friend.example</name></allowed>",
        free_port());
    keldon_antileech_conf* conf = keldon_antileech_get(h);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->strict, 0);  // the bad Boolean leaves strict mode off
    EXPECT_STREQ(keldon_string_cstr(conf->redirect), "/nolink.html");
    ASSERT_EQ(keldon_array_count(conf->paths), 1u);
    // The slash at the end is cut, "/img/" becoming "/img", so a folder is kept in the same form
    // whether or not it was written with one.
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(conf->paths, 0))), "/img");
    ASSERT_EQ(keldon_array_count(conf->allowed), 2u);
    // The names keep the order of the section, so the converted one is at index 0 and the wildcard
    // name follows it.
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(conf->allowed, 0))),
                 "xn--bcher-kva.example");
    // The rank is the handler's place among the hooks of the access phase; 0 or more means it is
    // there, -1 that it is not.
    EXPECT_GE(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_ACCESS], keldon_antileech_handler), 0);
    std::vector<std::string> errors = new_errors();
    // The count is asserted first because errors[0] may not be read from an empty vector.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Bad Boolean");

    // A name that has no ASCII form (too long for one) fails the host.
    host_with(
        "<paths><path>/img</path></paths><allowed><name>" + std::string(1100, 'a') + "</name></allowed>",
        free_port(), 0);
    errors = new_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "Invalid host name");

    // Without paths or names there is nothing to guard: no hook.
    keldon_host* empty = host_with("<strict>yes</strict>", free_port());
    // Strict mode alone is a valid section, since host_with expects 1 here, but it does not bring
    // in the handler.
    EXPECT_EQ(keldon_hooks_rank_of(empty->hooks[KELDON_HPHASE_ACCESS], keldon_antileech_handler), -1);
}

TEST_F(AntiLeechTest, RefererDecidesForProtectedPathsOnly) {
    // Each port stands for one configuration, so a case picks the section it tests by its port
    // alone.
    uint16_t plain = free_port();
    uint16_t strict = free_port();
    uint16_t redirecting = free_port();
    uint16_t inside = free_port();
    host_with(
        "<paths><path>/pic.png</path><path>/upload</path></paths>"
        "<allowed><name>*.friend.example</name><name>bücher.example</name></allowed>",
        plain);
    host_with("<strict>yes</strict><paths><path>/pic.png</path></paths>", strict);
    host_with("<redirect>http://elsewhere.example/why</redirect><paths><path>/pic.png</path></paths>",
              redirecting);
    // The redirect target lies under the protected path itself.
    host_with("<redirect>/upload/u.txt</redirect><paths><path>/upload</path><path>/pic.png</path></paths>",
              inside);
    // All four hosts have their sections before the server starts.
    start();

    struct Case {
        const char* name;
        uint16_t port;
        const char* path;
        std::string referer;  // empty: none
        std::string expected;
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string refused = "HTTP/1.1 403 Forbidden";
    // The "/uploads" case expects 404 because no such file exists: the request got past the check,
    // where a plain comparison of beginnings with "/upload" would have given 403. In the inside
    // cases ask returns the bare 200 line, which shows that the client was not sent a Location. In
    // the last one a client asks for the redirect target, itself protected, and must still get the
    // file and not a redirect without end.
    const Case cases[] = {
        {"another site", plain, "/pic.png", "http://leech.example/page", refused},
        {"another site, https and capitals", plain, "/pic.png", "HTTPS://leech.example/", refused},
        {"the same host", plain, "/pic.png", "http://LOCALHOST/page.htm", ok},
        {"the same host with a port", plain, "/pic.png", "http://localhost:8080/page.htm", ok},
        {"an allowed name by wildcard", plain, "/pic.png", "http://www.Friend.example/", ok},
        {"the allowed name in its ASCII form", plain, "/pic.png", "http://xn--bcher-kva.example/", ok},
        {"the allowed name in Unicode does not match", plain, "/pic.png", "http://bücher.example/", refused},
        {"no Referer", plain, "/pic.png", "", ok},
        {"not an http address", plain, "/pic.png", "ftp://leech.example/", ok},
        {"an empty host", plain, "/pic.png", "http:///x", ok},
        {"under a protected folder", plain, "/upload/u.txt", "http://leech.example/", refused},
        {"an unprotected path", plain, "/a.txt", "http://leech.example/", ok},
        {"a name that only begins like the folder", plain, "/uploads", "http://leech.example/",
         "HTTP/1.1 404 Not Found"},
        {"strict: no Referer", strict, "/pic.png", "", refused},
        {"strict: not an http address", strict, "/pic.png", "about:blank", refused},
        {"strict: the same host", strict, "/pic.png", "http://localhost/", ok},
        {"redirected elsewhere", redirecting, "/pic.png", "http://leech.example/",
         "HTTP/1.1 302 Moved Temporarily -> http://elsewhere.example/why"},
        {"redirected inside, to a protected file", inside, "/pic.png", "http://leech.example/", ok},
        {"the redirect target itself", inside, "/upload/u.txt", "http://leech.example/", ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty referer leaves the header out altogether, which is not the same request as one
        // with an empty Referer line.
        EXPECT_EQ(ask(c.port, c.path, c.referer.empty() ? "" : "Referer: " + c.referer + "\r\n"), c.expected);
    }
    // The internal redirect serves the target's bytes.
    std::string raw = exchange(inside, get("/pic.png", "Referer: http://leech.example/\r\n"));
    // The 4 skips the blank line that ends the headers. The status alone could not tell the target
    // from the picture, as both would be answered with 200.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "upload");
}

}  // namespace
