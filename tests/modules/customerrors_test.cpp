// Custom error pages on a real engine server: pages fetched from the host and sent with the
// error status, pages elsewhere as redirects, pages that fail themselves, and the reading of
// the section.
#include "modules/customerrors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::write_file;

// Fixture for the module's tests: SetUp puts two small pages under errors/, and host_with turns
// section text into a configured host. A test adds its hosts and hooks first and calls start()
// only if it needs real exchanges; the settings test never starts the server.
class CustomErrorsTest : public keldon::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_customerrors_install(&keldon_module_keys), 1);
        ASSERT_EQ(std::system(("mkdir -p " + keldon::test::shell_quote(root_.file("errors"))).c_str()), 0);
        // This page is 11 bytes long, the number the Content-Length check below relies on, so the
        // two must change together.
        ASSERT_TRUE(write_file(root_.file("errors/404.html"), "<p>lost</p>"));
        ASSERT_TRUE(write_file(root_.file("errors/any.htm"), "<p>any</p>"));
    }

    // The checks here are EXPECT ones because ASSERT macros return without a value and so cannot
    // stand in a function with a result. The module's settings are created on the host before the
    // section is read into them; a host without them refuses pages, as the last lines of this file
    // show.
    keldon_host* host_with(const std::string& section, uint16_t port, int expected = 1) {
        keldon_host* h = add_host(port);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(keldon_customerrors_conf_create(h), 1);
        EXPECT_EQ(configure("<customerrors>" + section + "</customerrors>", "customerrors",
                            keldon_customerrors_configure, h),
                  expected);
        return h;
    }
    static std::string error(const std::string& status, const std::string& url) {
        return "<error><status>" + status + "</status><url>" + url + "</url></error>";
    }
    // Cuts after the first blank line, so a blank line inside the body does no harm. An answer
    // with no complete header block gives an empty string.
    static std::string body_of(const std::string& raw) {
        size_t at = raw.find("\r\n\r\n");
        return at == std::string::npos ? "" : raw.substr(at + 4);
    }
};

// Host phase 2 routes that end a request with a status of their choosing.
int status_route(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    std::string path = keldon_string_cstr(r->decoded_path);
    if (path == "/deny") {
        // Only the status is set and no body is written, which leaves room for a configured page
        // or the engine's own.
        keldon_request_set_status(r, 403);
        return KELDON_HOOK_HANDLED;
    }
    if (path == "/empty") {
        keldon_request_set_status(r, 200);  // ends without a body
        return KELDON_HOOK_HANDLED;
    }
    if (path == "/gone") {
        // On the defaults host 410 is mapped to /moved, so fetching that page comes back into this
        // route and takes the branch below: /gone gives 410, then /moved, then a redirect to
        // /errors/any.htm.
        keldon_request_set_status(r, 410);
        return KELDON_HOOK_HANDLED;
    }
    if (path == "/moved") {
        keldon_response_redirect(r, "/errors/any.htm", 0, 1, 1);  // a page that redirects
        return KELDON_HOOK_HANDLED;
    }
    // Other paths go on through the usual handling, so /nothing.html ends as a 404 because no such
    // file exists.
    return KELDON_HOOK_CONTINUE;
}

TEST_F(CustomErrorsTest, PagesAreSentWithTheErrorStatusOrAsRedirects) {
    uint16_t only404 = free_port();
    uint16_t defaults = free_port();
    uint16_t missing = free_port();
    uint16_t away = free_port();
    keldon_host* a = host_with("<errors>" + error("404", "/errors/404.html") + "</errors>", only404);
    keldon_host* b = host_with(
        "<default>/errors/any.htm</default><errors>" + error("410", "/moved") + "</errors>", defaults);
    keldon_host* c = host_with("<default>/errors/none.html</default>", missing);
    keldon_host* d =
        host_with("<errors>" + error("404", "http://elsewhere.example/lost?x=1") + "</errors>", away);
    // The route goes on all four hosts before the server starts, so the hosts differ only in their
    // sections.
    for (keldon_host* h : {a, b, c, d}) {
        ASSERT_EQ(keldon_host_add_hook(h, KELDON_HPHASE_MAPPED, KELDON_HOOK_FIRST, status_route), 1);
    }
    start();

    struct Case {
        const char* name;
        uint16_t port;
        const char* path;
        const char* status;
        const char* body;  // null: the engine's own page
        const char* location;
    };
    const Case cases[] = {
        {"the page for 404", only404, "/nothing.html", "HTTP/1.1 404 Not Found", "<p>lost</p>", "<none>"},
        {"no page for 403", only404, "/deny", "HTTP/1.1 403 Forbidden", nullptr, "<none>"},
        {"the default page", defaults, "/deny", "HTTP/1.1 403 Forbidden", "<p>any</p>", "<none>"},
        {"a 200 without a body gets the default page", defaults, "/empty", "HTTP/1.1 200 OK", "<p>any</p>",
         "<none>"},
        {"a missing default page leaves the engine's page", missing, "/nothing.html",
         "HTTP/1.1 404 Not Found", nullptr, "<none>"},
        {"a page elsewhere is a redirect", away, "/nothing.html", "HTTP/1.1 302 Moved Temporarily", "",
         "http://elsewhere.example/lost?x=1"},
        {"other errors there keep the engine's page", away, "/deny", "HTTP/1.1 403 Forbidden", nullptr,
         "<none>"},
        {"a page that answers with a redirect passes it on", defaults, "/gone",
         "HTTP/1.1 302 Moved Temporarily", nullptr, "/errors/any.htm"},
    };
    // Here c is a table row and hides the host of the same name above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = exchange(c.port, get(c.path));
        EXPECT_EQ(status_line(raw), c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(body_of(raw), c.body);
        } else {
            // Neither test page has an upper-case TITLE element, so finding one shows that the
            // engine wrote the body itself.
            EXPECT_NE(body_of(raw).find("<TITLE>"), std::string::npos) << raw;
        }
        EXPECT_EQ(header_of(raw, "Location"), c.location);
    }
    // The page's own headers come along with it.
    std::string raw = exchange(only404, get("/nothing.html"));
    EXPECT_EQ(header_of(raw, "Content-Type"), "text/html");
    EXPECT_EQ(header_of(raw, "Content-Length"), "11");
    // A range asked of a missing file stays a 404 with the whole page.
    raw = exchange(only404, get("/nothing.html", "Range: bytes=0-1\r\n"));
    // If the range were applied to the error page, the client would get a partial answer with just
    // the two bytes "<p".
    EXPECT_EQ(status_line(raw), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(raw), "<p>lost</p>");
}

TEST_F(CustomErrorsTest, SectionEntriesAreReadAndBadOnesSkipped) {
    // Of these seven entries only the two for 404 are stored: 0, the empty status and 5x are no
    // usable status, 302 is below 400, and 500 has no address.
    keldon_host* h =
        host_with("<default>/errors/any.htm</default><errors>" + error("404", "/a") + error("0", "/zero") +
                      error("", "/empty") + error("5x", "/bad") + error("302", "/low") + error("500", "") +
                      error("404", "/second") + "</errors>",
                  free_port());
    keldon_customerrors_conf* conf = keldon_customerrors_get(h);
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(keldon_string_cstr(conf->default_page), "/errors/any.htm");
    // Only statuses of 400 and above are stored; the first for a status is the one used.
    ASSERT_EQ(keldon_strmap_count(conf->pages), 2u);
    EXPECT_STREQ(keldon_string_cstr(keldon_strmap_get_raw(conf->pages, "404")), "/a");
    // Only 5x is reported. The empty status, the 0 and the missing address are passed over
    // silently.
    EXPECT_EQ(new_errors(), std::vector<std::string>{"Bad integer"});
    // The rank is the hook's place in its phase, so 0 or more means registered and -1 means
    // absent.
    EXPECT_GE(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_ERROR_PAGE], keldon_customerrors_handler), 0);

    // Only skipped entries: no hook. A status below 400 is accepted (and ignored), which is
    // enough for the hook.
    keldon_host* none =
        host_with("<errors>" + error("0", "/x") + error("404", "") + "</errors>", free_port());
    EXPECT_EQ(keldon_hooks_rank_of(none->hooks[KELDON_HPHASE_ERROR_PAGE], keldon_customerrors_handler), -1);
    keldon_host* low = host_with("<errors>" + error("301", "/x") + "</errors>", free_port());
    EXPECT_GE(keldon_hooks_rank_of(low->hooks[KELDON_HPHASE_ERROR_PAGE], keldon_customerrors_handler), 0);
    EXPECT_EQ(keldon_strmap_count(keldon_customerrors_get(low)->pages), 0u);

    // 399 is the highest status that is still ignored. The call reports success all the same, so
    // only the unchanged count shows that nothing was stored.
    EXPECT_EQ(keldon_customerrors_add(h, 399, "/x"), 1);
    EXPECT_EQ(keldon_strmap_count(conf->pages), 2u);
    // An empty address removes the default page: the field goes back to null rather than holding
    // an empty string.
    EXPECT_EQ(keldon_customerrors_set_default(h, ""), 1);
    EXPECT_EQ(conf->default_page, nullptr);
    // This host never had its settings created, so both calls must answer 0.
    keldon_host* bare = add_host(free_port());
    EXPECT_EQ(keldon_customerrors_add(bare, 404, "/x"), 0);
    EXPECT_EQ(keldon_customerrors_set_default(bare, "/x"), 0);
}

}  // namespace
