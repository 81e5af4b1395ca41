// HTTP parameters: reading the section, the hooks it installs, and each behaviour through
// real connections: request-body limits and dechunking, custom headers, Range and
// conditional denials, expiry headers, path information after a file and the redirect of
// protected paths to the secure twin.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/httpparams.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;

// Checks the HTTP parameters module at two levels: on the record that a parsed section leaves on a
// host, and on the answers a running server gives to raw request text. The tests that connect add
// and configure their hosts first, then call start(), then compare status lines, headers and
// bodies from exchange(). Expiry from old files is checked without a connection, by calling the
// module on a request made in memory. Null strings become the text "<null>" here, so a missing
// value shows up as a failed comparison and not as a crash.
std::string str(const keldon_string* s) {
    return s != nullptr ? keldon_string_cstr(s) : "<null>";
}

// A rank of 0 or more counts as installed, so the first place in a phase's list must pass as well;
// the order among hooks is not checked.
bool hooked(keldon_host* host, int phase, keldon_hook_fn routine) {
    return keldon_hooks_rank_of(host->hooks[phase], routine) >= 0;
}

// Text that does not parse gives -1, which no date in these tests equals. When two headers are
// both missing, a comparison such as "first equals second plus 7200" still fails, since -1 is not
// 7199.
int64_t parse_http_date(const std::string& text) {
    keldon_date d{};
    int64_t t = 0;
    return keldon_date_parse_http(&d, text.c_str()) && keldon_date_to_time(&d, &t) ? t : -1;
}

// Builds requests as plain text so that a test decides the exact length and framing the server
// sees, and wraps the setup of a host whose section is expected to be accepted.
class HttpParamsTest : public ModuleTest {
protected:
    // A host on a fresh port configured with the http section's inner text.
    keldon_host* configured(const std::string& inner, uint16_t* port = nullptr) {
        uint16_t p = free_port();
        keldon_host* host = add_host(p);
        // A googletest ASSERT can't be used in a function that returns a value, so a rejected
        // section is reported here with its text and the test goes on with the host.
        EXPECT_EQ(configure("<http>" + inner + "</http>", "http", keldon_httpparams_configure, host), 1)
            << inner;
        // Only tests that open connections need the port; the others leave the pointer null and
        // look at the host's record.
        if (port != nullptr) {
            *port = p;
        }
        return host;
    }
    // The extra text goes straight before the blank line that ends the headers, so each header in
    // it must bring its own line end, as "Expect: 100-continue\r\n" does. The declared length and
    // the number of bytes sent are the same value.
    static std::string post(const std::string& path, size_t length, const std::string& extra = "") {
        return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
               std::to_string(length) + "\r\n" + extra + "\r\n" + std::string(length, 'x');
    }
    static std::string post_chunked(const std::string& path, size_t length) {
        std::string body;
        // Cuts the body into chunks of at most 65536 bytes, each led by its size in hexadecimal. A
        // length of 4194305 gives 64 chunks marked 10000 and a last one marked 1; a length of 0
        // skips the loop and leaves only the closing zero chunk.
        for (size_t done = 0; done < length;) {
            size_t n = length - done < 65536 ? length - done : 65536;
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            body += size + std::string(n, 'y') + "\r\n";
            done += n;
        }
        return "POST " + path +
               " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
               body + "0\r\n\r\n";
    }
    // The body starts four characters after the start of the first blank line. A reply without one
    // gives an empty string, and a chunked reply would be returned with its chunk sizes still in
    // it.
    static std::string body_of(const std::string& raw) {
        size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? "" : raw.substr(end + 4);
    }
};

// Mixes complete entries with incomplete ones. An entry lacking its path, or an expiry rule
// lacking its type, is left out without an error, which is why the counts below are lower than the
// number of elements in the text.
TEST_F(HttpParamsTest, TheSectionIsReadWholeAndOnlyTheNeededHooksAreInstalled) {
    keldon_host* host = configured(
        "<filewithpathinfo><deny>/cgi/</deny><deny></deny></filewithpathinfo>"
        "<customheaders>"
        "<header><path>/</path><name>X-One</name><value>1</value></header>"
        "<header><name>X-Skipped</name><value>no path</value></header>"
        "<header><path>/docs</path><name>X-Empty</name></header>"
        "</customheaders>"
        "<unsecure><deny>/secret</deny></unsecure>"
        "<range><deny>/nr</deny></range>"
        "<ifmodified><deny>/nc</deny></ifmodified>"
        "<requestbody>"
        "<restriction><path>/</path></restriction>"
        "<restriction><path>/up</path><dechunk>NO</dechunk><maxdechunklength>0.5</maxdechunklength>"
        "<maxlength>0</maxlength></restriction>"
        "<restriction><maxlength>1</maxlength></restriction>"
        "</requestbody>"
        "<expires>"
        "<expire><path>/img</path><mimetype>image/*</mimetype><base>Modification</base><delta>60</delta></"
        "expire>"
        "<expire><path>/</path><mimetype>text/plain; charset=utf-8</mimetype><delta>5</delta></expire>"
        "<expire><path>/x</path><delta>5</delta></expire>"
        "</expires>");
    ASSERT_NE(host, nullptr);
    keldon_httpparams_conf* c = keldon_httpparams_get(host);
    ASSERT_NE(c, nullptr);
    // Two deny elements leave one entry: the empty one is dropped and "/cgi/" loses its closing
    // slash.
    ASSERT_EQ(keldon_array_count(c->pathinfo_deny), 1u);
    EXPECT_EQ(str(static_cast<keldon_string*>(keldon_array_get(c->pathinfo_deny, 0))), "/cgi");
    ASSERT_EQ(keldon_vector_count(c->headers), 2u);
    // Index 1 is the third header of the section, because the one without a path between them was
    // not stored. A header without a value is kept with an empty one, unlike a header without a
    // name, which fails the configure.
    auto* h1 = static_cast<keldon_httpparams_header*>(keldon_vector_get(c->headers, 1));
    EXPECT_EQ(str(h1->name), "X-Empty");
    EXPECT_EQ(str(h1->value), "");
    EXPECT_EQ(keldon_array_count(c->unsecure_deny), 1u);
    EXPECT_EQ(keldon_array_count(c->range_deny), 1u);
    EXPECT_EQ(keldon_array_count(c->ifmodified_deny), 1u);
    ASSERT_EQ(keldon_vector_count(c->restrictions), 2u);
    auto* r0 = static_cast<keldon_httpparams_restriction*>(keldon_vector_get(c->restrictions, 0));
    auto* r1 = static_cast<keldon_httpparams_restriction*>(keldon_vector_get(c->restrictions, 1));
    // A restriction that names only its path gets dechunking and 4 MB, or 4194304 bytes, for both
    // limits.
    EXPECT_EQ(r0->dechunk, 1);
    EXPECT_EQ(r0->max_dechunk_length, 4u * 1048576);
    EXPECT_EQ(r0->max_length, 4u * 1048576);
    EXPECT_EQ(r1->dechunk, 0);
    // Sizes are written in MB of 1048576 bytes, so 0.5 becomes 524288. A length of 0 is stored as
    // 0 and is not replaced by the default, since it stands for no limit.
    EXPECT_EQ(r1->max_dechunk_length, 524288u);
    EXPECT_EQ(r1->max_length, 0u);
    ASSERT_EQ(keldon_vector_count(c->expires), 2u);
    auto* e0 = static_cast<keldon_httpparams_expire*>(keldon_vector_get(c->expires, 0));
    auto* e1 = static_cast<keldon_httpparams_expire*>(keldon_vector_get(c->expires, 1));
    // "Modification" is written with a capital here and in small letters in later tests, so the
    // base is read without regard to case. The second rule names no base and counts from the
    // access.
    EXPECT_EQ(e0->base, KELDON_HTTPPARAMS_BASE_MODIFICATION);
    EXPECT_EQ(e0->delta, 60);
    EXPECT_EQ(e1->base, KELDON_HTTPPARAMS_BASE_ACCESS);
    // The type is parsed when the section is read: its value is held apart from the charset
    // parameter, which still takes part in matching.
    EXPECT_EQ(str(e1->mime_type->value), "text/plain");

    EXPECT_TRUE(hooked(host, KELDON_HPHASE_HANDLER, keldon_httpparams_pathinfo_check));
    EXPECT_TRUE(hooked(host, KELDON_HPHASE_STATIC_FILE, keldon_httpparams_static_file));
    EXPECT_TRUE(hooked(host, KELDON_HPHASE_HEADERS, keldon_httpparams_custom_headers));
    EXPECT_TRUE(hooked(host, KELDON_HPHASE_MAPPED, keldon_httpparams_request_body));
    EXPECT_TRUE(hooked(host, KELDON_HPHASE_MAPPED, keldon_httpparams_unsecure_check));
    EXPECT_TRUE(new_errors().empty());

    // An empty section still installs the request body hook, because chunked bodies are dechunked
    // up to 4 MB even where no restriction is listed. The other hooks appear only when something
    // in the section needs them.
    keldon_host* bare = configured("");
    EXPECT_FALSE(hooked(bare, KELDON_HPHASE_HANDLER, keldon_httpparams_pathinfo_check));
    EXPECT_FALSE(hooked(bare, KELDON_HPHASE_STATIC_FILE, keldon_httpparams_static_file));
    EXPECT_FALSE(hooked(bare, KELDON_HPHASE_HEADERS, keldon_httpparams_custom_headers));
    EXPECT_TRUE(hooked(bare, KELDON_HPHASE_MAPPED, keldon_httpparams_request_body));
    EXPECT_FALSE(hooked(bare, KELDON_HPHASE_MAPPED, keldon_httpparams_unsecure_check));
}

// Each case puts one bad value ahead of a valid expiry rule, so an empty rule list shows that
// reading ended at the error.
TEST_F(HttpParamsTest, ABadValueFailsTheConfigureAndStopsTheReading) {
    struct Case {
        const char* name;
        std::string inner;
        const char* message;
    };
    const std::string later =
        "<expires><expire><path>/</path><mimetype>text/plain</mimetype></expire></expires>";
    // The reference &#127; decodes to the DEL byte, which makes the value a control byte case
    // although the section itself is plain text. A missing name gives the same message as a
    // malformed one.
    const Case cases[] = {
        {"header name that is no token",
         "<customheaders><header><path>/</path><name>X Bad</name></header></customheaders>",
         "Bad header name"},
        {"header without a name", "<customheaders><header><path>/</path></header></customheaders>",
         "Bad header name"},
        {"header value with a control byte",
         "<customheaders><header><path>/</path><name>X-A</name><value>a&#127;b</value></header></"
         "customheaders>",
         "Bad header value"},
        {"dechunk that is no Boolean",
         "<requestbody><restriction><path>/</path><dechunk>maybe</dechunk></restriction></requestbody>",
         "Bad Boolean"},
        {"size that is no number",
         "<requestbody><restriction><path>/</path><maxlength>lots</maxlength></restriction></requestbody>",
         "Bad floating number"},
        {"negative size",
         "<requestbody><restriction><path>/</path><maxlength>-1</maxlength></restriction></requestbody>",
         "Bad floating number"},
        {"delta that is no integer",
         "<expires><expire><path>/</path><mimetype>image/*</mimetype><delta>soon</delta></expire></expires>",
         "Bad integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count before the configure is also the index of the first entry added by it, so the
        // entry read below is the first error of this case and not one left by an earlier case.
        uint32_t before = keldon_errlist_count();
        keldon_host* host = add_host(free_port());
        EXPECT_EQ(
            configure("<http>" + c.inner + later + "</http>", "http", keldon_httpparams_configure, host), 0);
        ASSERT_GT(keldon_errlist_count(), before);
        const keldon_errlist_entry* e = keldon_errlist_get(before);
        EXPECT_EQ(str(e->message), c.message);
        EXPECT_EQ(e->severity, KELDON_SEVERITY_ERROR);
        EXPECT_EQ(keldon_vector_count(keldon_httpparams_get(host)->expires), 0u) << "nothing read after it";
        // This hook is present even for an empty section, so its absence shows that a failed
        // configure installs no hooks.
        EXPECT_FALSE(hooked(host, KELDON_HPHASE_MAPPED, keldon_httpparams_request_body));
    }
}

// A custom value for these headers could contradict how the server really delimits the message.
// The names match without regard to case, and unlike a bad value they don't fail the configure:
// configured() still expects 1 and the last header is stored.
TEST_F(HttpParamsTest, FramingHeadersAreRefusedWithAWarningAndTheRestStays) {
    keldon_host* host = configured(
        "<customheaders>"
        "<header><path>/</path><name>content-length</name><value>0</value></header>"
        "<header><path>/</path><name>Transfer-Encoding</name><value>chunked</value></header>"
        "<header><path>/</path><name>Connection</name><value>close</value></header>"
        "<header><path>/</path><name>X-Kept</name><value>yes</value></header>"
        "</customheaders>");
    keldon_httpparams_conf* c = keldon_httpparams_get(host);
    ASSERT_EQ(keldon_vector_count(c->headers), 1u);
    EXPECT_EQ(str(static_cast<keldon_httpparams_header*>(keldon_vector_get(c->headers, 0))->name), "X-Kept");
    std::vector<std::string> errors = new_errors();
    ASSERT_EQ(errors.size(), 3u);
    for (const std::string& e : errors) {
        EXPECT_EQ(e, KELDON_HTTPPARAMS_MSG_FRAMING);
    }
    EXPECT_EQ(keldon_errlist_get(keldon_errlist_count() - 1)->severity, KELDON_SEVERITY_WARNING);
    // The adder itself refuses the name with EINVAL, so code that bypasses the section meets the
    // same rule.
    EXPECT_EQ(keldon_httpparams_add_header(host, "/", "Content-Length", "1"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(HttpParamsTest, RequestBodiesFollowTheLastMatchingRestriction) {
    uint16_t port = 0;
    // Sizes in MB: 0.0001 MB is 104 bytes; /upload is listed after / and wins there;
    // /raw leaves chunked bodies as they came; /free has no limits at all.
    configured(
        "<requestbody>"
        "<restriction><path>/</path><maxlength>0.01</maxlength><maxdechunklength>0.01</maxdechunklength>"
        "</restriction>"
        "<restriction><path>/upload</path><maxlength>0.0001</maxlength></restriction>"
        "<restriction><path>/free</path><maxlength>0</maxlength><maxdechunklength>0</maxdechunklength>"
        "</restriction>"
        "</requestbody>",
        &port);
    // A second host with an empty section shows the behaviour without restrictions next to the
    // limited one, in the same server.
    uint16_t bare_port = 0;
    configured("", &bare_port);
    start();
    struct Case {
        const char* name;
        uint16_t port;
        std::string request;
        std::string status;
        std::string body;
    };
    // Lengths sit right at the edges. 0.01 MB is 10485.76 bytes, so 10486 is the first length
    // refused under /, while 104 passes and 105 fails under /upload. There the dechunk limit is
    // left at its 4 MB default, so the chunked body of 105 bytes is refused by the smaller
    // maxlength. Without restrictions the 4 MB limit holds for chunked bodies only: 4194304 passes
    // and 4194305 does not, yet a plain body of 6291456 bytes goes through.
    const Case cases[] = {
        {"within the limit of /", port, post("/_echo", 10000), "HTTP/1.1 200 OK", "got 10000"},
        {"over the limit of /", port, post("/_echo", 10486), "HTTP/1.1 413 Request Entity Too Large", ""},
        {"/upload listed last decides for its paths", port, post("/upload/_echo", 105),
         "HTTP/1.1 413 Request Entity Too Large", ""},
        {"at the limit of /upload", port, post("/upload/_echo", 104), "HTTP/1.1 200 OK", "got 104"},
        {"over the limit with 100-continue", port, post("/upload/_echo", 105, "Expect: 100-continue\r\n"),
         "HTTP/1.1 417 Expectation Failed", ""},
        {"a chunked body is dechunked within the smaller limit", port, post_chunked("/_echo", 10000),
         "HTTP/1.1 200 OK", "got 10000"},
        {"a chunked body over it", port, post_chunked("/upload/_echo", 105),
         "HTTP/1.1 413 Request Entity Too Large", ""},
        {"no limits under /free", port, post("/free/_echo", 5 << 20), "HTTP/1.1 200 OK", "got 5242880"},
        {"without restrictions a body of any length passes", bare_port, post("/_echo", 6 << 20),
         "HTTP/1.1 200 OK", "got 6291456"},
        {"without restrictions a chunked body is dechunked up to 4 MB", bare_port,
         post_chunked("/_echo", 4194304), "HTTP/1.1 200 OK", "got 4194304"},
        {"and no further", bare_port, post_chunked("/_echo", 4194305),
         "HTTP/1.1 413 Request Entity Too Large", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = exchange(c.port, c.request);
        EXPECT_EQ(status_line(raw), c.status);
        // An empty expected body means that it is not compared; refusals are judged by their
        // status line alone.
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(raw), c.body);
        }
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << "no interim response for a refused body";
    }
}

// For /upload/u.txt all three entries match: X-Site is first "all" and then replaced by "text",
// while X-Area stays beside it. The pattern *.TXT also matches names in small letters.
TEST_F(HttpParamsTest, CustomHeadersGoWhereTheirPathMatchesAndTheLastOfANameWins) {
    uint16_t port = 0;
    configured(
        "<customheaders>"
        "<header><path>/</path><name>X-Site</name><value>all</value></header>"
        "<header><path>/upload</path><name>X-Area</name><value>upload</value></header>"
        "<header><path>*.TXT</path><name>X-Site</name><value>text</value></header>"
        "</customheaders>",
        &port);
    start();
    struct Case {
        const char* path;
        const char* site;
        const char* area;
    };
    const Case cases[] = {
        {"/index.html", "all", "<none>"},
        {"/a.txt", "text", "<none>"},
        {"/upload/u.txt", "text", "upload"},
        {"/missing.html", "all", "<none>"},  // error responses carry them too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string raw = exchange(port, get(c.path));
        EXPECT_EQ(header_of(raw, "X-Site"), c.site) << raw;
        EXPECT_EQ(header_of(raw, "X-Area"), c.area);
    }
}

// Each kind of denial is tried on a path that only the other kind lists, so a deny path that
// switched off both features would fail here.
TEST_F(HttpParamsTest, RangeAndConditionalRequestsAreIgnoredUnderTheirDenyPaths) {
    uint16_t port = 0;
    configured("<range><deny>/a.txt</deny></range><ifmodified><deny>/upload</deny></ifmodified>", &port);
    start();
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::string range = "Range: bytes=0-3\r\n";
    // A date far in the future lies after the modification of any test file, so the condition
    // yields 304 wherever it is honoured.
    const std::string cond = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    const Case cases[] = {
        {"Range denied", get("/a.txt", range), "HTTP/1.1 200 OK"},
        {"Range elsewhere", get("/upload/u.txt", range), "HTTP/1.1 206 Partial Content"},
        {"condition denied", get("/upload/u.txt", cond), "HTTP/1.1 200 OK"},
        {"condition elsewhere", get("/a.txt", cond), "HTTP/1.1 304 Not Modified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(exchange(port, c.request)), c.status);
    }
}

TEST_F(HttpParamsTest, StaticFilesGetExpiryHeadersFromTheFirstMatchingRule) {
    uint16_t port = 0;
    configured(
        "<customheaders><header><path>/upload</path><name>Cache-Control</name><value>no-store</value></"
        "header>"
        "</customheaders>"
        "<expires>"
        "<expire><path>/</path><mimetype>image/*</mimetype><delta>3600</delta></expire>"
        "<expire><path>/</path><mimetype>image/png</mimetype><delta>10</delta></expire>"
        "<expire><path>/a.txt</path><mimetype>text/plain; charset=utf-8</mimetype><delta>10</delta></expire>"
        "<expire><path>/</path><mimetype>text/plain</mimetype><base>modification</base><delta>7200</delta></"
        "expire>"
        "</expires>",
        &port);
    start();

    // The clock is read on both sides of the request, because an expiry counted from the access
    // depends on the moment the server handles it, which must lie between the two.
    int64_t before = std::time(nullptr);
    std::string png = exchange(port, get("/pic.png"));
    int64_t after = std::time(nullptr);
    EXPECT_EQ(header_of(png, "Cache-Control"), "max-age=3600");
    int64_t expires = parse_http_date(header_of(png, "Expires"));
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);

    // text/plain has no charset parameter, so the rule for /a.txt does not apply; the last
    // rule counts from the file's Last-Modified.
    std::string txt = exchange(port, get("/a.txt"));
    EXPECT_EQ(parse_http_date(header_of(txt, "Expires")),
              parse_http_date(header_of(txt, "Last-Modified")) + 7200);
    // The max-age shrinks as the file gets older. For a file written 3 seconds before the second
    // clock reading, at least 7200 - 3 - 2 = 7195 is expected; the 2 covers time passing since
    // that reading, which was taken before this request.
    std::string cache = header_of(txt, "Cache-Control");
    ASSERT_EQ(cache.rfind("max-age=", 0), 0u) << cache;
    int age = std::stoi(cache.substr(8));
    EXPECT_LE(age, 7200);
    EXPECT_GE(age, 7200 - (after - parse_http_date(header_of(txt, "Last-Modified"))) - 2);

    std::string generated = exchange(port, get("/_env"));
    EXPECT_EQ(header_of(generated, "Expires"), "<none>") << "only static files get them";
    std::string html = exchange(port, get("/index.html"));
    EXPECT_EQ(header_of(html, "Expires"), "<none>") << "no rule for text/html";
}

// Works on requests made in memory so that the file's modification time can be chosen freely.
TEST_F(HttpParamsTest, ExpiryCountedFromAnOldModificationLiesInThePast) {
    keldon_host* host = configured(
        "<expires><expire><path>/</path><mimetype>image/*</mimetype><base>modification</base><delta>3600</"
        "delta>"
        "</expire></expires>");
    struct Case {
        const char* name;
        int64_t modified_ago;
        int max_age;
        int64_t expires_from_now;
    };
    // With a delta of 3600, a file changed 7200 seconds ago expired 3600 seconds ago, and its
    // max-age stops at 0 rather than going negative. One changed 1800 seconds ago has 1800 seconds
    // left in both headers.
    const Case cases[] = {
        {"modified two hours ago", 7200, 0, -3600},
        {"modified half an hour ago", 1800, 1800, 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "GET", "/pic.png", nullptr, 0, host, nullptr);
        ASSERT_NE(r, nullptr);
        int64_t now = std::time(nullptr);
        r->file_status.mtime = r->file_status.ctime = static_cast<uint64_t>(now - c.modified_ago);
        keldon_string* type = keldon_string_new(pool_, 0, "image/png");
        ASSERT_EQ(keldon_httpparams_expires(r, type), 1);
        keldon_string* cache = keldon_response_header(r, "Cache-Control");
        keldon_string* expires = keldon_response_header(r, "Expires");
        EXPECT_EQ(str(cache), "max-age=" + std::to_string(c.max_age));
        int64_t at = parse_http_date(str(expires));
        EXPECT_LE(std::llabs(at - (now + c.expires_from_now)), 2);
        // The checks above don't end the test when a header is missing, so null can arrive here
        // and is skipped. The header strings returned by the lookup are released by the caller.
        for (void* o : {static_cast<void*>(cache), static_cast<void*>(expires), static_cast<void*>(type)}) {
            if (o != nullptr) {
                keldon_object_release(o);
            }
        }
        // A response that already says how long it may be kept stays as it is.
        keldon_request* kept =
            keldon_request_new_internal(pool_, 0, "GET", "/pic.png", nullptr, 0, host, nullptr);
        ASSERT_EQ(keldon_response_set_header(kept, "Cache-Control", "no-cache"), 1);
        keldon_string* t2 = keldon_string_new(pool_, 0, "image/png");
        // The result is 1 although no header is added: it reports that nothing failed, not that
        // the response was changed.
        ASSERT_EQ(keldon_httpparams_expires(kept, t2), 1);
        EXPECT_EQ(keldon_response_has_header(kept, "Expires"), 0);
        keldon_object_release(t2);
        keldon_object_release(kept);
        keldon_object_release(r);
    }
}

// In /upload/u.txt/extra the file is /upload/u.txt and /extra is the path information. The denial
// concerns only that rest, so the file itself is still served from the same directory.
TEST_F(HttpParamsTest, PathInformationAfterAFileIsRefusedUnderItsDenyPaths) {
    uint16_t port = 0;
    configured("<filewithpathinfo><deny>/upload</deny></filewithpathinfo>", &port);
    uint16_t bare_port = 0;
    configured("", &bare_port);
    start();
    EXPECT_EQ(status_line(exchange(port, get("/upload/u.txt/extra"))), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(exchange(port, get("/upload/u.txt"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(exchange(port, get("/a.txt/extra"))), "HTTP/1.1 200 OK") << "not under a deny path";
    EXPECT_EQ(status_line(exchange(bare_port, get("/upload/u.txt/extra"))), "HTTP/1.1 200 OK");
}

TEST_F(HttpParamsTest, ProtectedPathsOverPlainHttpGoToTheSecureTwin) {
    struct Case {
        const char* name;
        uint32_t twin;
        std::string request;
        std::string status;
        std::string location;
    };
    // The deny path /secret also catches /SECRET, and the address keeps the case and the query of
    // the request. The redirect needs a host name to build the address; an HTTP/1.0 request may
    // lack one and gets 403. A twin port of 0 means there is no twin, and the file is then served
    // as usual.
    const Case cases[] = {
        {"twin on 443: no port in the address", 443, get("/secret/a.txt?x=1"), "302",
         "https://localhost/secret/a.txt?x=1"},
        {"another twin port is named", 8443, get("/SECRET"), "302", "https://localhost:8443/SECRET"},
        {"other paths are served", 8443, get("/a.txt"), "200", "<none>"},
        {"without a Host name the protected file is refused, not served in clear", 8443,
         "GET /secret/a.txt HTTP/1.0\r\n\r\n", "403", "<none>"},
        {"without a twin nothing happens", 0, get("/secret/a.txt"), "200", "<none>"},
    };
    // The files live under the fixture's root and are written once; the servers made anew in the
    // loop all use them.
    ASSERT_EQ(std::system(("mkdir -p " + keldon::test::shell_quote(root_.file("secret"))).c_str()), 0);
    ASSERT_TRUE(keldon::test::write_file(root_.file("secret/a.txt"), "secret"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own twin port on a fresh host, so the old server is stopped and
        // released before a new one takes its place, and the port is set before the start.
        stop();
        keldon_object_release(server_);
        new_server();
        uint16_t port = 0;
        keldon_host* host = configured("<unsecure><deny>/secret</deny></unsecure>", &port);
        EXPECT_EQ(keldon_httpparams_set_twin_port(host, c.twin), 1);
        start();
        std::string raw = exchange(port, c.request);
        // "HTTP/1.1 " is nine characters long, so the three that follow are the status code,
        // whatever the reason phrase says.
        EXPECT_EQ(status_line(raw).substr(9, 3), c.status) << raw;
        EXPECT_EQ(header_of(raw, "Location"), c.location);
    }
}

TEST_F(HttpParamsTest, AddersNeedTheRecord) {
    // This host is made directly and not through add_host(), so it has a key registry but no HTTP
    // parameters record.
    keldon_host* bare = keldon_host_new(spool_, 0, nullptr, 80, nullptr, "/tmp");
    ASSERT_EQ(keldon_object_set_keyreg(bare, keldon_module_keys.host_registry), 1);
    // Without a record an adder fails with ENOENT and does not create one, while setting the twin
    // port counts as done.
    EXPECT_EQ(keldon_httpparams_add_unsecure(bare, "/x"), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_httpparams_set_twin_port(bare, 443), 1) << "nothing to store, no failure";
    keldon_host* host = add_host(free_port());
    // The parameter "=" has neither name nor value, so the type does not parse. The rule is
    // refused as a whole and the list stays empty.
    EXPECT_EQ(keldon_httpparams_add_expire(host, "/", "text/html; =", 0, 1), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
    EXPECT_EQ(keldon_vector_count(keldon_httpparams_get(host)->expires), 0u);
    // The host created in this test belongs to it and has to be released here.
    keldon_object_release(bare);
}

}  // namespace
