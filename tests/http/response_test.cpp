/*
 * Checks the response side of the HTTP engine: status, header lists, the head and its body
 * framing, hook phases, error pages, buffering, writers and redirects. In most tests the fixture's
 * capture stage collects the output as separate pieces, which are then parsed back into a status
 * line, headers and body; two tests take the socket and stream paths instead. A response follows a
 * fixed order: status and headers are set, the first body write or the finish sends the head, the
 * body follows, and the finish ends it. Once the head is out, the status can no longer change.
 * Requests made by the fixture are released by it, while those a test creates itself must be
 * released there or added to the fixture's list.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "http/detail/output.h"
#include "http/output.h"
#include "http/pipeline.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::dechunk;
using keldon::test::EngineTest;
using keldon::test::Loopback;
using keldon::test::parse_response;
using keldon::test::Response;

// The full Server value expected from the fixture's server. Where a handler gives a value of its
// own, it follows this text after a blank.
constexpr const char* kSoftware = "Test/1.0 KeldonLib/2.16.20.1";

// Borrows the string. It reads up to the first zero byte, which is enough for the plain text
// compared here.
std::string text(const keldon_string* s) {
    return s != nullptr ? keldon_string_cstr(s) : "<null>";
}

// For strings the caller owns. The copy is made before the release, which may free the bytes.
std::string take_string(keldon_string* s) {
    std::string t = text(s);
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return t;
}

// ---- status ------------------------------------------------------------------------

TEST(StatusTexts, TableAndFallback) {
    // Two lookups share one table: the reason function falls back to "No Reason" for unknown
    // codes, while the plain lookup gives null.
    struct Case {
        uint32_t status;
        const char* reason;
    };
    const Case cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {204, "No Content"},
        {302, "Moved Temporarily"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {431, "Request Header Fields Too Large"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
        {299, "No Reason"},
        {0, "No Reason"},
        {306, "No Reason"},
        {999, "No Reason"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(keldon_http_status_reason(c.status), c.reason);
        const char* looked = keldon_http_status_lookup(c.status);
        // The fallback text marks the unknown codes in the table above. It is wrapped in a
        // std::string so that the characters are compared, not the pointers.
        if (std::string(c.reason) == "No Reason") {
            EXPECT_EQ(looked, nullptr);
        } else {
            EXPECT_STREQ(looked, c.reason);
        }
    }
    // Counts the known codes from 0 to 999, so adding or dropping a table entry fails here until
    // the number is changed too.
    int known = 0;
    for (uint32_t s = 0; s < 1000; s++) {
        known += keldon_http_status_lookup(s) != nullptr;
    }
    EXPECT_EQ(known, 60);
}

// Turns capturing on for every test, so that written bytes land in captured_ instead of on a
// socket.
class ResponseTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        capture();
    }
    // Parses all bytes captured so far from the start. A test that sends several responses has to
    // empty captured_ between them.
    Response received() const { return parse_response(captured_.bytes()); }
};

// The text is read as a leading number: blanks and a sign are skipped and what follows the digits
// is ignored, so "  +201 Created" gives 201. Values outside the range are refused.
TEST_F(ResponseTest, StatusFromText) {
    struct Case {
        const char* name;
        const char* text;
        int result;
        uint32_t status;
    };
    const Case cases[] = {
        {"plain", "404", 1, 404},
        {"blanks, sign and trailing text", "  +201 Created", 1, 201},
        {"largest", "999", 1, 999},
        {"above 999 is refused", "1000", 0, 123},
        {"negative is refused", "-5", 0, 123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request();
        // A value that no case sets, so a refusal is seen to leave the status alone.
        r->status = 123;
        EXPECT_EQ(keldon_request_set_status_text(r, c.text), c.result);
        EXPECT_EQ(keldon_request_status(r), static_cast<int32_t>(c.status));
    }
}

// Only EACCES and ENOENT have a status of their own among these; the other two errors become 500.
// ENOTDIR does not count as "not found".
TEST_F(ResponseTest, StatusFromErrno) {
    struct Case {
        int err;
        uint32_t status;
    };
    const Case cases[] = {{EACCES, 403}, {ENOENT, 404}, {EIO, 500}, {ENOTDIR, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        keldon_request* r = request();
        EXPECT_EQ(keldon_request_set_status_errno(r, c.err), 1);
        EXPECT_EQ(r->status, c.status);
    }
}

// Once the head is out the setters still return 1 but change nothing. A caller cannot tell from
// the result that its status was ignored.
TEST_F(ResponseTest, StatusIsLockedOnceTheHeadIsOut) {
    keldon_request* r = request();
    r->status = 200;
    r->headers_sent = 1;
    EXPECT_EQ(keldon_request_set_status(r, 404), 1);
    EXPECT_EQ(keldon_request_set_status_errno(r, ENOENT), 1);
    EXPECT_EQ(keldon_request_set_status_text(r, "500"), 1);
    EXPECT_EQ(keldon_request_status(r), 200);
    EXPECT_EQ(keldon_request_status(nullptr), -1);
}

// On a plain HTTP/1 request the call succeeds without effect. On a stream it sets the flag and
// turns the status into 505.
TEST_F(ResponseTest, RequireHttp11OnlyForStreams) {
    keldon_request* r = request();
    r->status = 200;
    EXPECT_EQ(keldon_request_require_http11(r), 1);
    EXPECT_EQ(r->http11_required, 0u);
    EXPECT_EQ(r->status, 200u);
    alignas(8) char stand_in[8];
    // The call is only meant to see a non-null stream pointer; no stream is behind it.
    r->h2_stream = reinterpret_cast<keldon_h2_stream*>(stand_in);
    EXPECT_EQ(keldon_request_require_http11(r), 1);
    EXPECT_EQ(r->http11_required, 1u);
    EXPECT_EQ(r->status, 505u);
    // Cleared before the array goes out of scope, as the fixture still holds the request and will
    // release it later.
    r->h2_stream = nullptr;
}

// ---- header lists ------------------------------------------------------------------

TEST_F(ResponseTest, HeaderValuesWithLineBreaksAreRefused) {
    // A line break in a value would end the header and let the rest pass as a header of its own.
    // The checks cover CR LF as well as each character alone, through all five setters, which
    // share one signature.
    keldon_request* r = request();
    using Setter = int (*)(keldon_request*, const char*, const char*) noexcept;
    const Setter setters[] = {keldon_response_add_header, keldon_response_set_header,
                              keldon_response_append_header, keldon_response_add_always_header,
                              keldon_response_set_always_header};
    const char* bad_values[] = {"a\r\nSet-Cookie: x=1", "a\nb", "a\rb"};
    for (Setter set : setters) {
        for (const char* v : bad_values) {
            EXPECT_EQ(set(r, "X-Test", v), 0) << v;
        }
        EXPECT_EQ(set(r, "Bad Name", "v"), 0);
    }
    EXPECT_EQ(keldon_response_has_header(r, "X-Test"), 0);
    // A redirect target ends up in the Location header, so it is held to the same rule. The
    // refused call leaves no header behind.
    EXPECT_EQ(keldon_response_redirect(r, "http://x/\r\nSet-Cookie: a=b", 0, 1, 0), 0);
    EXPECT_EQ(keldon_response_has_header(r, "Location"), 0);
    EXPECT_EQ(keldon_response_has_header(r, "Set-Cookie"), 0);
}

// A response has two header lists, a normal one and one that is sent on error pages as well.
// Lookups search both, but removal works on one list at a time.
TEST_F(ResponseTest, HeaderListOperations) {
    keldon_request* r = request();
    ASSERT_EQ(keldon_response_add_header(r, "Vary", "Accept"), 1);
    // Appending joins onto the existing entry with ", " and ignores the case of the name, so it
    // does not create a second one.
    ASSERT_EQ(keldon_response_append_header(r, "vary", "Cookie"), 1);
    EXPECT_EQ(take_string(keldon_response_header(r, "VARY")), "Accept, Cookie");
    ASSERT_EQ(keldon_response_set_header(r, "Vary", "*"), 1);
    EXPECT_EQ(keldon_strmap_count(r->response_headers), 1u);

    ASSERT_EQ(keldon_response_add_always_header(r, "X-Both", "always"), 1);
    ASSERT_EQ(keldon_response_add_always_header(r, "X-Only-Always", "yes"), 1);
    ASSERT_EQ(keldon_response_add_header(r, "X-Both", "normal"), 1);
    EXPECT_EQ(take_string(keldon_response_header(r, "X-Both")), "normal") << "the normal list first";
    EXPECT_EQ(take_string(keldon_response_header(r, "X-Only-Always")), "yes");
    EXPECT_EQ(keldon_response_has_header(r, "x-only-always"), 1);
    // Cleared first, so that the ENOENT below is sure to come from this lookup.
    keldon_error_set(0);
    EXPECT_EQ(keldon_response_header(r, "Missing"), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);

    ASSERT_EQ(keldon_response_add_header(r, "Content-Type", "text/plain"), 1);
    ASSERT_EQ(keldon_response_add_header(r, "content-length", "4"), 1);
    // The "*" matches by prefix, so one call takes both Content-Type and Content-Length. A pattern
    // that matches nothing still counts as success.
    ASSERT_EQ(keldon_response_remove_header(r, "CONTENT-*"), 1);
    EXPECT_EQ(keldon_response_has_header(r, "Content-Type"), 0);
    EXPECT_EQ(keldon_response_has_header(r, "Content-Length"), 0);
    EXPECT_EQ(keldon_response_remove_header(r, "Nothing-*"), 1);
    // Removes from the always-sent list only. X-Both is in both lists, so its normal entry is
    // still found afterwards.
    ASSERT_EQ(keldon_response_remove_always_header(r, "x-*"), 1);
    EXPECT_EQ(keldon_response_has_header(r, "X-Only-Always"), 0);
    EXPECT_EQ(keldon_response_has_header(r, "X-Both"), 1) << "the normal entry stays";

    keldon_request* other = request();
    ASSERT_EQ(keldon_response_add_always_header(r, "X-A", "1"), 1);
    ASSERT_EQ(keldon_response_copy_headers(other, r), 1);
    EXPECT_EQ(keldon_strmap_count(other->response_headers), keldon_strmap_count(r->response_headers));
    // Read straight from the always-sent list, since the general lookup would also find the header
    // if the copy had put it in the normal list.
    EXPECT_EQ(take_string(keldon_strmap_get(other->always_headers, "X-A")), "1");
}

// The content type is kept twice, in its own field and as a header, and a refused value must not
// change the field. The length covers the full unsigned 64-bit range, up to 2^64 - 1.
TEST_F(ResponseTest, ContentTypeAndLength) {
    keldon_request* r = request();
    ASSERT_EQ(keldon_response_set_content_type(r, "text/css"), 1);
    EXPECT_EQ(text(r->content_type), "text/css");
    EXPECT_EQ(take_string(keldon_response_header(r, "Content-Type")), "text/css");
    ASSERT_EQ(keldon_response_set_content_length(r, 18446744073709551615ull), 1);
    EXPECT_EQ(take_string(keldon_response_header(r, "Content-Length")), "18446744073709551615");
    EXPECT_EQ(keldon_response_set_content_type(r, "text/html\r\nX: y"), 0);
    EXPECT_EQ(text(r->content_type), "text/css");
}

TEST_F(ResponseTest, FlagAccessors) {
    keldon_request* r = request();
    EXPECT_EQ(keldon_request_keep_alive(r), 1);
    EXPECT_EQ(keldon_response_disable_keepalive(r), 1);
    EXPECT_EQ(keldon_request_keep_alive(r), 0);
    EXPECT_EQ(keldon_response_disable_chunking(r), 1);
    EXPECT_EQ(r->chunking_allowed, 0u);
    EXPECT_EQ(keldon_response_headers_sent(r), 0);
    r->static_file = 1;
    EXPECT_EQ(keldon_request_is_static_file(r), 1);

    // Raw mode marks the head as already sent, so the engine adds none. Chunking and keep-alive go
    // off with it, because the engine no longer controls how the client finds the end of the body.
    keldon_request* raw = request();
    ASSERT_EQ(keldon_response_set_raw(raw), 1);
    EXPECT_EQ(raw->headers_sent, 1u);
    EXPECT_EQ(raw->chunking_allowed, 0u);
    EXPECT_EQ(raw->keepalive_requested, 0u);
    EXPECT_EQ(raw->response_begun, 1u);
    // The caller writes everything itself: no head from the engine.
    ASSERT_EQ(keldon_response_write_string(raw, "Status: 200\r\n\r\nraw"), 1);
    ASSERT_EQ(keldon_response_finish(raw), 1);
    EXPECT_EQ(captured_.bytes(), "Status: 200\r\n\r\nraw");
}

// ---- the head and the body framing -------------------------------------------------

struct HeadCase {
    // Shown as the trace when a case fails.
    const char* name;
    uint8_t major, minor;
    const char* method;
    uint32_t status;
    // One number for two switches: the client's wish for keep-alive and the server's permission.
    uint32_t keepalive;  // requested and allowed
    std::vector<std::pair<const char*, const char*>> headers;
    std::vector<std::pair<const char*, const char*>> always;
    const char* body;
    const char* status_line;
    // Only the headers listed here are checked, so a case can leave out what does not matter to
    // it.
    std::map<std::string, std::string> expect;  // "<none>" for absent
    const char* expect_body;                    // the data after framing is removed
    // Tells the test to remove the chunk framing before it compares the body.
    bool chunked_on_wire;
    // The keep-alive flag expected after the finish. The engine clears it when the connection has
    // to close.
    uint32_t keepalive_after;
    // Has a default so that only the case without chunking needs to name it.
    uint32_t chunking_allowed = 1;
};

// The cases follow one idea: a connection stays open only if the client can tell where the body
// ends, by a length, by chunks, or because the method or status allows no body. HTTP/1.0 has no
// chunks, so there a missing length means closing. An error status closes even when the length is
// known.
TEST_F(ResponseTest, HeadAndFramingTable) {
    // clang-format off
    const HeadCase cases[] = {
        {"HTTP/1.1 keep-alive without a length is sent chunked and stays open",
         1, 1, "GET", 200, 1, {}, {}, "hello", "HTTP/1.1 200 OK",
         {{"Transfer-Encoding", "Chunked"}, {"Connection", "<none>"}, {"Server", kSoftware}}, "hello", true, 1},
        {"HTTP/1.1 with a length",
         1, 1, "GET", 200, 1, {{"Content-Length", "5"}}, {}, "hello", "HTTP/1.1 200 OK",
         {{"Transfer-Encoding", "<none>"}, {"Connection", "<none>"}, {"Content-Length", "5"}}, "hello", false, 1},
        {"HTTP/1.0 keep-alive without a length closes",
         1, 0, "GET", 200, 1, {}, {}, "hello", "HTTP/1.0 200 OK",
         {{"Connection", "Close"}, {"Transfer-Encoding", "<none>"}}, "hello", false, 0},
        {"HTTP/1.0 keep-alive with a length stays open",
         1, 0, "GET", 200, 1, {{"Content-Length", "5"}}, {}, "hello", "HTTP/1.0 200 OK",
         {{"Connection", "Keep-Alive"}, {"Keep-Alive", "<none>"}}, "hello", false, 1},
        {"client without keep-alive",
         1, 1, "GET", 200, 0, {}, {}, "hello", "HTTP/1.1 200 OK",
         {{"Connection", "Close"}, {"Transfer-Encoding", "<none>"}}, "hello", false, 0},
        {"an error status closes even with a length",
         1, 1, "GET", 404, 1, {{"Content-Length", "5"}}, {}, "hello", "HTTP/1.1 404 Not Found",
         {{"Connection", "Close"}}, "hello", false, 0},
        {"304 has no Content and Transfer headers and no body",
         1, 1, "GET", 304, 1,
         {{"Content-Length", "5"}, {"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}},
         {{"Content-Language", "en"}}, "hello", "HTTP/1.1 304 Not Modified",
         {{"Content-Length", "<none>"}, {"Content-Type", "<none>"}, {"Content-Language", "<none>"},
          {"Transfer-Encoding", "<none>"}, {"Connection", "<none>"}}, "", false, 1},
        {"204 keeps the connection",
         1, 1, "GET", 204, 1, {}, {}, "", "HTTP/1.1 204 No Content",
         {{"Connection", "<none>"}, {"Transfer-Encoding", "<none>"}}, "", false, 1},
        {"HEAD keeps Content-Length and sends no body",
         1, 1, "HEAD", 200, 1, {{"Content-Length", "5"}}, {}, "hello", "HTTP/1.1 200 OK",
         {{"Content-Length", "5"}, {"Transfer-Encoding", "<none>"}}, "", false, 1},
        {"HEAD without a length",
         1, 1, "HEAD", 200, 1, {}, {}, "hello", "HTTP/1.1 200 OK",
         {{"Transfer-Encoding", "<none>"}, {"Connection", "<none>"}}, "", false, 1},
        {"status 299 has no reason text",
         1, 1, "GET", 299, 1, {{"Content-Length", "0"}}, {}, "", "HTTP/1.1 299 No Reason",
         {}, "", false, 1},
        {"status 0 becomes 500",
         1, 1, "GET", 0, 1, {}, {}, "", "HTTP/1.1 500 Internal Server Error",
         {{"Connection", "Close"}}, "", false, 0},
        {"101 never says Close and has no date",
         1, 1, "GET", 101, 0, {}, {}, "", "HTTP/1.1 101 Switching Protocols",
         {{"Connection", "<none>"}, {"Date", "<none>"}}, "", false, 0},
        {"an always-sent header loses to a normal one of its name",
         1, 1, "GET", 200, 1, {{"Content-Length", "0"}, {"X-A", "normal"}}, {{"x-a", "always"}, {"X-B", "b"}},
         "", "HTTP/1.1 200 OK", {{"X-A", "normal"}, {"X-B", "b"}}, "", false, 1},
        {"a Transfer-Encoding other than chunked closes",
         1, 1, "GET", 200, 1, {{"Transfer-Encoding", "gzip"}}, {}, "zz", "HTTP/1.1 200 OK",
         {{"Connection", "Close"}, {"Transfer-Encoding", "gzip"}}, "zz", false, 0},
        {"a handler that frames its own chunks",
         1, 1, "GET", 200, 1, {{"Transfer-Encoding", "chunked"}}, {}, "2\r\nzz\r\n0\r\n\r\n", "HTTP/1.1 200 OK",
         {{"Connection", "<none>"}}, "zz", true, 1},
        {"chunking not allowed closes",
         1, 1, "GET", 200, 1, {}, {}, "hello", "HTTP/1.1 200 OK",
         {{"Connection", "Close"}, {"Transfer-Encoding", "<none>"}}, "hello", false, 0, 0},
        {"a handler's Server value gets the software name in front",
         1, 1, "GET", 200, 1, {{"Content-Length", "0"}, {"Server", "X"}}, {}, "", "HTTP/1.1 200 OK",
         {{"Server", std::string(kSoftware) + " X"}}, "", false, 1},
        {"a handler's Date stays",
         1, 1, "GET", 200, 1, {{"Content-Length", "0"}, {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, {}, "",
         "HTTP/1.1 200 OK", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "", false, 1},
    };
    // clang-format on
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, or the parser would see the previous response first.
        captured_ = {};
        keldon_request* r = request(c.method);
        r->major = c.major;
        r->minor = c.minor;
        r->status = c.status;
        r->keepalive_requested = r->keepalive_allowed = c.keepalive;
        r->chunking_allowed = c.chunking_allowed;
        for (const auto& h : c.headers) {
            ASSERT_EQ(keldon_response_add_header(r, h.first, h.second), 1);
        }
        for (const auto& h : c.always) {
            ASSERT_EQ(keldon_response_add_always_header(r, h.first, h.second), 1);
        }
        // The first write is also what sends the head, so status and headers must be complete by
        // now. An empty body goes through the same call.
        ASSERT_EQ(keldon_response_write_string(r, c.body), 1);
        ASSERT_EQ(keldon_response_finish(r), 1);
        ASSERT_FALSE(captured_.pieces.empty());
        // Status line and headers leave in one write.
        const std::string& first = captured_.pieces[0];
        // The first blank line has to be the very end of the first piece. That proves the whole
        // head is there and that no body bytes were sent along with it.
        EXPECT_EQ(first.find("\r\n\r\n"), first.size() - 4);
        Response got = received();
        ASSERT_TRUE(got.complete);
        EXPECT_EQ(got.status_line, c.status_line);
        for (const auto& [name, value] : c.expect) {
            EXPECT_EQ(got.header(name), value) << name;
            if (value != "<none>") {
                // A header that is present must be there once; a copy from the other list would
                // show up as 2.
                EXPECT_EQ(got.count(name), 1) << name;
            }
        }
        // Date is checked here unless the case names it itself. Responses of the 1xx class are
        // left out, as they carry none. An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" is 29
        // characters long.
        if (c.status > 199 && c.expect.count("Date") == 0) {
            EXPECT_EQ(got.count("Date"), 1);
            EXPECT_EQ(got.header("Date").size(), 29u);
        }
        EXPECT_EQ(c.chunked_on_wire ? dechunk(got.body) : got.body, c.expect_body);
        // The end of the response is signalled exactly once, whatever the framing.
        EXPECT_EQ(captured_.ends, 1);
        EXPECT_EQ(r->keepalive_requested, c.keepalive_after);
        EXPECT_EQ(r->headers_sent, 1u);
        EXPECT_EQ(r->finished, 1u);
    }
}

// Cookies are the exception to the rule that a normal header hides an always-sent one of the same
// name. Each cookie is a value of its own, so dropping one would lose data; both lists are written
// out, giving two lines for each name.
TEST_F(ResponseTest, SetCookieIsWrittenFromBothLists) {
    keldon_request* r = request();
    r->status = 200;
    ASSERT_EQ(keldon_response_add_header(r, "Set-Cookie", "a=1"), 1);
    ASSERT_EQ(keldon_response_add_always_header(r, "set-cookie", "b=2"), 1);
    ASSERT_EQ(keldon_response_add_always_header(r, "Set-Cookie2", "c=3"), 1);
    ASSERT_EQ(keldon_response_add_header(r, "Set-Cookie2", "d=4"), 1);
    ASSERT_EQ(keldon_response_set_content_length(r, 0), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    Response got = received();
    EXPECT_EQ(got.count("Set-Cookie"), 2);
    EXPECT_EQ(got.count("Set-Cookie2"), 2);
}

TEST_F(ResponseTest, ServerHeaderRules) {
    struct Case {
        const char* name;
        // The server-wide switch that puts the software name in front of a handler's value.
        uint32_t prefix;
        // The host's switch for sending a Server header of its own.
        uint32_t send;
        const char* handler_value;  // null: none
        bool in_always_list;
        const char* expected;
    };
    const Case cases[] = {
        {"no handler value", 1, 1, nullptr, false, kSoftware},
        {"prefix switch off leaves the handler's value", 0, 1, "X", false, "X"},
        {"value in the always-sent list is prefixed too", 1, 1, "Y", true, "Test/1.0 KeldonLib/2.16.20.1 Y"},
        {"host that sends no Server header", 1, 0, nullptr, false, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captured_ = {};
        keldon_httpd_set_server_prefix(server_, c.prefix);
        host_->send_server_header = c.send;
        keldon_request* r = request();
        // A 204 has no body, so the case needs neither a length nor a write.
        r->status = 204;
        if (c.handler_value != nullptr) {
            if (c.in_always_list) {
                keldon_response_add_always_header(r, "Server", c.handler_value);
            } else {
                keldon_response_add_header(r, "Server", c.handler_value);
            }
        }
        ASSERT_EQ(keldon_response_finish(r), 1);
        Response got = received();
        EXPECT_EQ(got.header("Server"), c.expected);
        // At most one Server header, which also holds for the case that expects none.
        EXPECT_LE(got.count("Server"), 1);
    }
    // Both switches are put back to 1, as the loop leaves the host with its Server header off.
    host_->send_server_header = 1;
    keldon_httpd_set_server_prefix(server_, 1);
}

// The software name is looked up from the request upwards. The child's own host sends none, so the
// answer comes from the parent's host. It is the server's own string, compared by pointer and not
// released.
TEST_F(ResponseTest, SoftwareComesFromTheFirstHostInTheChainThatSendsIt) {
    keldon_host* quiet = keldon_host_new(pool_, 0, nullptr, 8081, nullptr, "/tmp");
    ASSERT_NE(quiet, nullptr);
    ASSERT_EQ(keldon_httpd_add_host(server_, quiet), 1);
    quiet->send_server_header = 0;
    keldon_request* parent = request();
    keldon_request* child = keldon_request_new_internal(pool_, 0, "GET", "/", nullptr, 0, quiet, nullptr);
    ASSERT_NE(child, nullptr);
    keldon_request_set_parent(child, parent);
    EXPECT_EQ(keldon_request_software(child), server_->software);
    EXPECT_EQ(text(keldon_request_software(parent)), kSoftware);
    // The child was made here and is not in the fixture's list. It goes before the host it was
    // made with.
    keldon_object_release(child);
    keldon_object_release(quiet);
}

// HTTP/0.9 has neither status line nor headers, so the body bytes are all that is sent, even
// though a status is set.
TEST_F(ResponseTest, Http09GetsTheBodyAlone) {
    keldon_request* r = request();
    r->major = 0;
    r->minor = 9;
    r->status = 200;
    ASSERT_EQ(keldon_response_write_string(r, "<html>"), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    EXPECT_EQ(captured_.bytes(), "<html>");
}

// Sending the head again succeeds and writes nothing, and the later body write does not repeat it
// either. The search starts at position 1 to step over the status line that is expected.
TEST_F(ResponseTest, HeadIsSentOnce) {
    keldon_request* r = request();
    r->status = 200;
    ASSERT_EQ(keldon_response_send_headers(r), 1);
    ASSERT_EQ(keldon_response_send_headers(r), 1);
    ASSERT_EQ(keldon_response_write_string(r, "x"), 1);
    EXPECT_EQ(captured_.bytes().find("HTTP/1.1", 1), std::string::npos);
    EXPECT_EQ(r->response_begun, 1u);
}

TEST_F(ResponseTest, KeepAliveHeaderAnnouncesSeconds) {
    // Unlike the other tests this one writes to a real connection and reads the bytes back on the
    // client side.
    Loopback link;
    ASSERT_TRUE(link.open(pool_, server_));
    // The header counts in whole seconds and rounds down: 12500 ms become "timeout=12". The max
    // value comes from the request limit below.
    server_->keepalive_announce = 12500;  // ms
    server_->max_requests = 7;
    keldon_request* r = request("GET", "/", link.conn);
    r->data = nullptr;  // the real socket write, not the capture stage
    // HTTP/1.0 needs an explicit "Connection: Keep-Alive", and the Keep-Alive header goes with it.
    r->minor = 0;
    r->status = 200;
    ASSERT_EQ(keldon_response_set_content_length(r, 2), 1);
    ASSERT_EQ(keldon_response_write_string(r, "ok"), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    // Released here because the request uses the link's connection, which is closed further down.
    // It is taken off the fixture's list as well, or the fixture would release it a second time.
    keldon_object_release(r);
    requests_.pop_back();
    link.break_server_side();  // the end of the stream tells the client all has come
    std::string wire = link.client.read_all();
    link.close();
    Response got = parse_response(wire);
    EXPECT_EQ(got.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(got.header("Connection"), "Keep-Alive");
    EXPECT_EQ(got.header("Keep-Alive"), "timeout=12, max=7");
    EXPECT_EQ(got.body, "ok");
}

// Collects what the engine passes to the stream layer: the number of heads, the body bytes and
// whether a Connection header was set when the head was handed over.
struct StreamLog {
    int heads = 0;
    std::string connection_at_head;
    std::string body;
};
// The output routines receive only the stream pointer, so they reach the log and the request
// through these two variables. Both must be set before the first write.
StreamLog* stream_log;
keldon_request* stream_request;

// Looks at the headers at the moment of the call, which is when a session layer would read them.
int log_stream_head(keldon_h2_stream*) noexcept {
    stream_log->heads++;
    stream_log->connection_at_head =
        keldon_response_has_header(stream_request, "Connection") ? "set" : "none";
    return 1;
}

// Reports all bytes as taken, so the engine has nothing left to send again.
int64_t log_stream_write(keldon_h2_stream*, const void* bytes, uint64_t n) noexcept {
    stream_log->body.append(static_cast<const char*>(bytes), n);
    return static_cast<int64_t>(n);
}

// On a stream the engine writes no HTTP/1 head and no chunks. It calls the head routine once and
// passes the body on unframed.
TEST_F(ResponseTest, StreamRequestsHandTheirHeadToTheSessionLayer) {
    static const keldon::detail::h2_output_routines routines = {log_stream_head, log_stream_write};
    StreamLog log;
    stream_log = &log;
    // This installs the routines for the whole process, so they are removed at the end. Otherwise
    // later tests would call into a log that no longer exists.
    keldon::detail::set_h2_output(&routines);
    keldon_request* r = request();
    r->data = nullptr;  // on to the socket stage, which hands bytes to the stream
    stream_request = r;
    alignas(8) char stand_in[8];
    r->h2_stream = reinterpret_cast<keldon_h2_stream*>(stand_in);
    r->major = 2;
    r->minor = 0;
    // On HTTP/1.1 a request without keep-alive would get "Connection: Close", so this setting
    // shows that the header is left out because of the stream.
    r->keepalive_requested = 0;
    r->status = 200;
    ASSERT_EQ(keldon_response_write_string(r, "stream body"), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    EXPECT_EQ(log.heads, 1);
    EXPECT_EQ(log.connection_at_head, "none") << "HTTP/2 has no Connection header";
    EXPECT_EQ(log.body, "stream body") << "no chunk framing on a stream";
    EXPECT_TRUE(captured_.pieces.empty()) << "no HTTP/1 head";
    keldon::detail::set_h2_output(nullptr);
    // Cleared while the array still exists, since the fixture releases the request after the test.
    r->h2_stream = nullptr;
}

// ---- phases around the head --------------------------------------------------------

int add_header_in_phase10(void* first, void*) noexcept {
    // The hook gets the request as its first argument. Returning 1 lets the response go on as
    // usual.
    keldon_response_set_header(static_cast<keldon_request*>(first), "X-Phase", "10");
    return 1;
}

// Sets the status and returns 4, which asks the engine to send the error page for it in place of
// the handler's response.
int forbid_in_phase11(void* first, void*) noexcept {
    keldon_request_set_status(static_cast<keldon_request*>(first), 403);
    return 4;
}

// Asks for the error page on each call, which includes a call made while that very page is being
// sent.
int always_respond(void* first, void*) noexcept {
    keldon_request_set_status(static_cast<keldon_request*>(first), 503);
    return 4;
}

// Writes 12 bytes of its own past the engine, marks the head as sent so that no second one
// follows, and returns 5 to abort.
int own_head_then_abort(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    keldon_request_write_raw(r, "OWN HEAD\r\n\r\n", 12);
    r->headers_sent = 1;
    return 5;
}

// A header set by a hook in this phase still reaches the client, so the phase has to run before
// the head is put together.
TEST_F(ResponseTest, Phase10RunsBeforeTheHeadIsBuilt) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_HEADERS, KELDON_HOOK_FIRST, add_header_in_phase10),
              1);
    keldon_request* r = request();
    r->status = 204;
    ASSERT_EQ(keldon_response_finish(r), 1);
    EXPECT_EQ(received().header("X-Phase"), "10");
}

// The hook runs when the head is about to go out. It turns the 200 into a 403 page, so the
// handler's header is gone, and a result of 0 tells the caller that its own head was not sent.
TEST_F(ResponseTest, Phase11CanTurnTheResponseIntoAnErrorPage) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_BEGIN, KELDON_HOOK_FIRST, forbid_in_phase11), 1);
    keldon_request* r = request();
    r->status = 200;
    keldon_response_add_header(r, "X-Handler", "1");
    EXPECT_EQ(keldon_response_send_headers(r), 0);
    EXPECT_EQ(keldon_response_write_string(r, "handler body"), 1)
        << "dropped: the page finished the response";
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(got.header("X-Handler"), "<none>");
    EXPECT_NE(got.body.find("Error 403"), std::string::npos);
    EXPECT_EQ(got.body.find("handler body"), std::string::npos);
    EXPECT_EQ(r->finished, 1u);
}

// The error page sends a head too, which leads to the same phase and the same hook. Without a
// stop, each page would ask for another; exactly one 503 page is expected.
TEST_F(ResponseTest, Phase11HookThatAlwaysAsksForTheErrorPageDoesNotRecurse) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_BEGIN, KELDON_HOOK_FIRST, always_respond), 1);
    keldon_request* r = request();
    r->status = 200;
    EXPECT_EQ(keldon_response_send_headers(r), 0);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(got.body.find("Error 503"), std::string::npos);
}

TEST_F(ResponseTest, Phase11AbortAfterTheHookSentItsOwnHead) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_BEGIN, KELDON_HOOK_FIRST, own_head_then_abort), 1);
    keldon_request* r = request();
    r->status = 200;
    // The result is 1 because a head did go out, even if it is the hook's. The response is over at
    // this point: later writes are accepted and dropped, and its end is signalled once.
    EXPECT_EQ(keldon_response_send_headers(r), 1);
    EXPECT_EQ(r->no_body, 1u);
    EXPECT_EQ(keldon_response_write_string(r, "dropped"), 1);
    EXPECT_EQ(captured_.bytes(), "OWN HEAD\r\n\r\n");
    EXPECT_EQ(captured_.ends, 1);
}

// ---- error and redirection pages ---------------------------------------------------

TEST_F(ResponseTest, NotFoundPage) {
    // An error page replaces the handler's response: normal headers are dropped, always-sent ones
    // stay, and the host's footer goes in before the closing tags.
    ASSERT_EQ(keldon_host_set_page_footer(host_, "<P>footer</P>"), 1);
    keldon_request* r = request();
    r->status = 404;
    keldon_response_add_header(r, "X-Handler", "dropped");
    keldon_response_add_always_header(r, "X-Always", "kept");
    ASSERT_EQ(keldon_response_send_error(r), 1);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(got.header("Content-Type"), "text/html");
    // The length has to match the page actually sent, footer included.
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.header("Connection"), "Close");
    EXPECT_EQ(got.header("X-Handler"), "<none>");
    EXPECT_EQ(got.header("X-Always"), "kept");
    // Compared in full, so any change to the page's markup has to be made here as well.
    EXPECT_EQ(got.body,
              "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" "
              "CONTENT=\"width=device-width, initial-scale=1\"><TITLE>Error 404</TITLE></HEAD><BODY>"
              "<H1>Error 404</H1><P>Not Found</P><P>footer</P></BODY></HTML>");
    EXPECT_EQ(r->keepalive_requested, 0u);
}

// With no footer on the host, the server's is used. A status without a known reason still gets a
// page, with the fallback text.
TEST_F(ResponseTest, ErrorPageUsesTheServerFooterAndUnknownStatus) {
    ASSERT_EQ(keldon_httpd_set_page_footer(server_, "<I>srv</I>"), 1);
    keldon_request* r = request();
    r->status = 599;
    ASSERT_EQ(keldon_response_send_error(r), 1);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 599 No Reason");
    EXPECT_NE(got.body.find("<H1>Error 599</H1><P>No Reason</P><I>srv</I></BODY></HTML>"), std::string::npos);
}

// The Location header carries the target as given, but in the page it is escaped, since it stands
// both inside a quoted attribute and in the text. Unescaped, the quote or the script tag would
// become part of the markup.
TEST_F(ResponseTest, RedirectionPageEscapesTheLocation) {
    keldon_request* r = request();
    ASSERT_EQ(keldon_response_redirect(r, "http://example.com/?q=<script>&x=\"'", 1, 1, 0), 1);
    EXPECT_EQ(r->status, 301u);
    ASSERT_EQ(keldon_response_send_error(r), 1);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(got.header("Location"), "http://example.com/?q=<script>&x=\"'")
        << "3xx keeps the handler's headers";
    const std::string escaped = "http://example.com/?q=&lt;script&gt;&amp;x=&quot;&#39;";
    EXPECT_NE(got.body.find("<TITLE>Redirection</TITLE></HEAD><BODY><P><A HREF=\"" + escaped + "\">" +
                            escaped + "</A></P></BODY></HTML>"),
              std::string::npos)
        << got.body;
    EXPECT_EQ(got.body.find("<script>"), std::string::npos);
}

// A 200 is no error, so there is no page to make. The head goes out with an empty body, which is
// chunked because no length is known.
TEST_F(ResponseTest, ErrorWithStatus200GeneratesNothing) {
    keldon_request* r = request();
    r->status = 200;
    ASSERT_EQ(keldon_response_send_error(r), 1);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.header("Content-Type"), "<none>");
    EXPECT_EQ(dechunk(got.body), "");
}

// Writes a complete page of its own and returns 3, which tells the engine that the page is done
// and no standard one is needed.
int custom_page(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    keldon_response_set_content_length(r, 6);
    keldon_response_write_string(r, "custom");
    return 3;
}

// Returns 5, on which the engine sends nothing at all.
int abort_page(void*, void*) noexcept {
    return 5;
}

// A hook in the error page phase can supply the page or suppress it. The status line still comes
// from the request, 500 here, because the hook leaves the status alone.
TEST_F(ResponseTest, ErrorPagePhase) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_ERROR_PAGE, KELDON_HOOK_FIRST, custom_page), 1);
    keldon_request* r = request();
    r->status = 500;
    ASSERT_EQ(keldon_response_send_error(r), 1);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(got.body, "custom");
    EXPECT_EQ(r->finished, 1u);

    // A second host with a hook of its own, so that the page hook on the first host plays no part.
    keldon_host* h = keldon_host_new(pool_, 0, nullptr, 8082, nullptr, "/tmp");
    ASSERT_EQ(keldon_httpd_add_host(server_, h), 1);
    ASSERT_EQ(keldon_host_add_hook(h, KELDON_HPHASE_ERROR_PAGE, KELDON_HOOK_FIRST, abort_page), 1);
    keldon_request* quiet = keldon_request_new_internal(pool_, 0, "GET", "/", nullptr, 0, h, nullptr);
    captured_ = {};
    // An internal request does not write to the capture stage by itself. Pointing its data at
    // captured_ connects it, so that an empty capture really means nothing was sent.
    quiet->data = &captured_;
    quiet->status = 404;
    // Cleared first, so that EINTR is known to come from the aborted page.
    keldon_error_set(0);
    EXPECT_EQ(keldon_response_send_error(quiet), 0);
    EXPECT_EQ(keldon_error_get(), EINTR);
    EXPECT_TRUE(captured_.pieces.empty());
    keldon_object_release(quiet);
    keldon_object_release(h);
}

// ---- body buffer and writers -------------------------------------------------------

TEST_F(ResponseTest, BodyBufferCollectsWritesIntoOneChunk) {
    // The two writes of 10 and 20 bytes fit into the buffer of 100 and leave as one chunk of 30
    // bytes, hence the size line "1e" in hexadecimal.
    keldon_request* r = request();
    r->status = 200;
    ASSERT_EQ(keldon_response_set_buffer_size(r, 100), 1);
    ASSERT_EQ(keldon_response_write_string(r, "0123456789"), 1);
    ASSERT_EQ(keldon_response_write_string(r, "abcdefghijklmnopqrst"), 1);
    // The head does not wait for the buffer: the first write sends it, while the body bytes are
    // held back.
    EXPECT_EQ(captured_.pieces.size(), 1u) << "only the head so far";
    ASSERT_EQ(keldon_response_finish(r), 1);
    ASSERT_EQ(captured_.pieces.size(), 5u);
    EXPECT_EQ(captured_.pieces[1], "1e\r\n");
    EXPECT_EQ(dechunk(received().body), "0123456789abcdefghijklmnopqrst");
}

// A response cut off is never complete on the wire: the chunks written (buffered ones
// too) go out, the last chunk never does, and the connection is not kept.
TEST_F(ResponseTest, CutOffResponseLacksItsEndAndClosesTheConnection) {
    // The buffer holds "part" when the response is cut off, so the test shows that held bytes are
    // still sent, as a chunk of 4.
    keldon_request* r = request();
    r->status = 200;
    ASSERT_EQ(keldon_response_set_buffer_size(r, 100), 1);
    ASSERT_EQ(keldon_response_write_string(r, "part"), 1);
    ASSERT_EQ(keldon_response_cut_off(r), 1);
    EXPECT_EQ(keldon_request_keep_alive(r), 0);
    // Writing and finishing after the cut still return 1. The bytes are dropped and no last chunk
    // is added, so the client can see that the body is incomplete.
    ASSERT_EQ(keldon_response_write_string(r, "more"), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    Response got = received();
    EXPECT_EQ(got.body, "4\r\npart\r\n") << "the written chunk, no last chunk";
    EXPECT_EQ(keldon_response_cut_off(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// The buffer holds 8 bytes. "abcde" is held; "fgh" would bring it to 8, so "abcde" leaves first
// and "fgh" is held. The last write is larger than the buffer, so "fgh" goes out and the 10 bytes
// follow directly.
TEST_F(ResponseTest, BodyBufferOverflow) {
    keldon_request* r = request();
    r->status = 200;
    // Without chunking there are no size lines among the pieces, so they show the body writes
    // alone.
    r->chunking_allowed = 0;
    r->keepalive_requested = 0;
    ASSERT_EQ(keldon_response_set_buffer_size(r, 8), 1);
    ASSERT_EQ(keldon_response_write_string(r, "abcde"), 1);
    ASSERT_EQ(keldon_response_write_string(r, "fgh"), 1);         // reaches the capacity: held bytes go first
    ASSERT_EQ(keldon_response_write_string(r, "0123456789"), 1);  // larger than the buffer
    ASSERT_EQ(keldon_response_finish(r), 1);
    // The first piece is the head and is skipped.
    std::vector<std::string> body(captured_.pieces.begin() + 1, captured_.pieces.end());
    EXPECT_EQ(body, (std::vector<std::string>{"abcde", "fgh", "0123456789"}));
}

// Records the calls in order. The writers find it through the request's data pointer.
struct WriterLog {
    std::vector<std::string> calls;
};

// Notes the status as it is when the head would be sent, which shows that it was set in time.
int log_begin(keldon_request* r, uintptr_t) noexcept {
    static_cast<WriterLog*>(r->data)->calls.push_back("begin " + std::to_string(r->status));
    return 1;
}
int log_write(keldon_request* r, const void* bytes, uint64_t n) noexcept {
    static_cast<WriterLog*>(r->data)->calls.push_back("write " +
                                                      std::string(static_cast<const char*>(bytes), n));
    return 1;
}
int log_end(keldon_request* r, uintptr_t) noexcept {
    static_cast<WriterLog*>(r->data)->calls.push_back("end");
    return 1;
}

// The three writers take the place of the head, the body and the end. The begin writer is called
// by the first write, before its bytes are passed on, and the end writer by the finish.
TEST_F(ResponseTest, WritersReplaceHeadBodyAndFinish) {
    keldon_request* r = request();
    WriterLog log;
    r->data = &log;
    ASSERT_EQ(keldon_response_set_writer(r, log_begin, log_write, log_end), 1);
    r->status = 201;
    ASSERT_EQ(keldon_response_write_string(r, "abc"), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"begin 201", "write abc", "end"}));
    // The engine marks the head as sent even though the writer produced none, so the status is
    // locked as usual.
    EXPECT_EQ(r->headers_sent, 1u);
}

// With these writers a subrequest's status, both header lists, body and finish all go to its
// parent, and the client sees a single response. A parent has to be set for them to work.
TEST_F(ResponseTest, SubrequestWritersHandEverythingToTheParent) {
    keldon_request* parent = request();
    keldon_request* child =
        keldon_request_new_internal(pool_, 0, "GET", "/inner", nullptr, 0, host_, nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(keldon_request_set_parent(child, parent), 1);
    ASSERT_EQ(keldon_response_set_writer(child, keldon_subrequest_begin, keldon_subrequest_write,
                                         keldon_subrequest_end),
              1);
    child->status = 201;
    keldon_response_add_header(child, "X-Sub", "1");
    keldon_response_add_always_header(child, "X-Sub-Always", "2");
    ASSERT_EQ(keldon_response_write_string(child, "inner body"), 1);
    ASSERT_EQ(keldon_response_finish(child), 1);
    // Released before the checks, so what the parent sends cannot depend on the child still being
    // there.
    keldon_object_release(child);
    EXPECT_EQ(parent->finished, 1u);
    Response got = received();
    EXPECT_EQ(got.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(got.header("X-Sub"), "1");
    EXPECT_EQ(got.header("X-Sub-Always"), "2");
    // The child gave no length, so the parent applies its own chunk framing.
    EXPECT_EQ(dechunk(got.body), "inner body");
}

// A subrequest that starts after the parent's head has gone out cannot change the status any more.
// The begin writer still succeeds, so that the body can follow.
TEST_F(ResponseTest, SubrequestDoesNotChangeALockedParentStatus) {
    keldon_request* parent = request();
    parent->status = 200;
    ASSERT_EQ(keldon_response_send_headers(parent), 1);
    keldon_request* child =
        keldon_request_new_internal(pool_, 0, "GET", "/inner", nullptr, 0, host_, nullptr);
    keldon_request_set_parent(child, parent);
    child->status = 404;
    EXPECT_EQ(keldon_subrequest_begin(child, 0), 1);
    EXPECT_EQ(parent->status, 200u);
    keldon_object_release(child);
    // Cleared so that EINVAL is known to come from the call without a parent.
    keldon_error_set(0);
    EXPECT_EQ(keldon_subrequest_begin(parent, 0), 0) << "no parent";
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// With neither a length nor chunks, only the closing of the connection marks the end of the body.
// The engine therefore clears keep-alive, although it was asked for.
TEST_F(ResponseTest, FinishWithoutFramingEndsKeepAlive) {
    keldon_request* r = request();
    r->status = 200;
    r->chunking_allowed = 0;
    r->keepalive_requested = 1;
    ASSERT_EQ(keldon_response_write_string(r, "abc"), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    EXPECT_EQ(keldon_request_keep_alive(r), 0);
    EXPECT_EQ(keldon_response_finish(r), 1) << "finishing twice is harmless";
    EXPECT_EQ(captured_.ends, 1);
}

// A body is held to the Content-Length its head announced: bytes past it never leave, and
// one that falls short ends the connection instead of leaving the client waiting.
TEST_F(ResponseTest, AnnouncedContentLengthIsKept) {
    // The cases run with and without the body buffer, as held bytes must be counted against the
    // length as well.
    struct Case {
        const char* name;
        const char* method;
        const char* length;
        std::vector<std::string> writes;
        const char* body;  // as sent
        int keep_alive;    // after the finish
        uint64_t buffer;   // body buffer size, 0 for none
    };
    // With length 4 and writes of 3, 5 and 2 bytes, "abc" goes out whole, then only "d", then
    // nothing. The connection can stay open, since the client got exactly what was announced.
    const Case cases[] = {
        {"exact", "GET", "6", {"abc", "def"}, "abcdef", 1, 0},
        {"exact, held in the body buffer until the finish", "GET", "6", {"abc", "def"}, "abcdef", 1, 64},
        {"bytes past the length are dropped", "GET", "4", {"abc", "defgh", "ij"}, "abcd", 1, 0},
        {"a short body ends the connection", "GET", "10", {"abc"}, "abc", 0, 0},
        {"a short body in the body buffer too", "GET", "10", {"abc"}, "abc", 0, 64},
        {"length 0", "GET", "0", {"abc"}, "", 1, 0},
        {"HEAD sends no body at all", "HEAD", "10", {"abc"}, "", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captured_ = keldon::test::Captured{};
        keldon_request* r = request(c.method);
        r->status = 200;
        ASSERT_EQ(keldon_response_set_header(r, "Content-Length", c.length), 1);
        if (c.buffer != 0) {
            ASSERT_EQ(keldon_response_set_buffer_size(r, c.buffer), 1);
        }
        for (const std::string& w : c.writes) {
            // A write returns 1 even if some or all of its bytes are dropped, so a handler does
            // not notice.
            ASSERT_EQ(keldon_response_write(r, w.data(), w.size()), 1);
        }
        ASSERT_EQ(keldon_response_finish(r), 1);
        Response got = received();
        EXPECT_EQ(got.header("Content-Length"), c.length);
        EXPECT_EQ(got.body, c.body);
        // HEAD keeps the connection although no body was sent: the length only describes what a
        // GET would have returned.
        EXPECT_EQ(keldon_request_keep_alive(r), c.keep_alive);
    }
}

// ---- redirects ---------------------------------------------------------------------

TEST_F(ResponseTest, ExternalRedirects) {
    // A target leaves the server if it is not a local path or if the caller asks for it. The
    // Location header then carries it unchanged and the request is not restarted.
    struct Case {
        const char* name;
        const char* target;
        int permanent;
        int external;
        uint32_t status;
    };
    const Case cases[] = {
        {"absolute URL", "https://example.com/a", 0, 0, 302},
        {"permanent", "https://example.com/a", 1, 0, 301},
        {"local path asked to go out", "/local", 0, 1, 302},
        {"relative target", "other.html", 0, 0, 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* parent = request();
        keldon_request* r = request();
        keldon_request_set_parent(r, parent);
        ASSERT_EQ(keldon_response_redirect(r, c.target, c.permanent, c.external, 0), 1);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(take_string(keldon_response_header(r, "Location")), c.target);
        EXPECT_EQ(r->restart, 0u);
        // Following is switched off in the request and its parent. Otherwise the parent could
        // serve a local target such as "/local" itself, although it was meant for the client.
        EXPECT_EQ(r->follow_local_redirects, 0u);
        EXPECT_EQ(parent->follow_local_redirects, 0u) << "parents stop following too";
    }
}

// A local target is handled without the client: the URI and decoded path are replaced, the
// redirect is counted and the request is marked for a restart. Status and headers show no
// redirect.
TEST_F(ResponseTest, InternalRedirectRestartsTheRequest) {
    keldon_request* r = request("GET", "/old?a=1");
    r->status = 0;
    ASSERT_EQ(keldon_response_redirect(r, "/new/x?b=2", 0, 0, 1), 1);
    EXPECT_EQ(r->restart, 1u);
    EXPECT_EQ(r->redirect_count, 1u);
    EXPECT_EQ(text(r->uri), "/new/x?b=2");
    EXPECT_EQ(text(r->decoded_path), "/new/x");
    EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(keldon_response_has_header(r, "Location"), 0);
}

// With 2 as the last argument the restarted request becomes a GET. The body is dropped with its
// Content-Length, and so is If-None-Match, which was about the old target.
TEST_F(ResponseTest, InternalRedirectAsGetDropsTheBody) {
    keldon_request* r = keldon_request_new_internal(pool_, 0, "POST", "/form", "a=1", 3, host_, nullptr);
    ASSERT_NE(r, nullptr);
    // Added to the fixture's list, which takes care of the release even if an assertion ends the
    // test early.
    requests_.push_back(r);
    keldon_request_set_header(r, "If-None-Match", "\"x\"");
    ASSERT_EQ(keldon_response_redirect(r, "/done", 0, 0, 2), 1);
    EXPECT_EQ(r->method, KELDON_METHOD_GET);
    EXPECT_EQ(r->content_length, 0u);
    EXPECT_EQ(keldon_request_has_header(r, "Content-Length"), 0);
    EXPECT_EQ(keldon_request_has_header(r, "If-None-Match"), 0);
    EXPECT_EQ(text(r->uri), "/done");
}

// A status that already is a redirect, such as 307, is kept. Any other, here 200, would not make
// the client follow the Location, so it becomes 302.
TEST_F(ResponseTest, RedirectKeepStatus) {
    keldon_request* r = request();
    r->status = 307;
    ASSERT_EQ(keldon_response_redirect_keep_status(r, "https://example.com/"), 1);
    EXPECT_EQ(r->status, 307u);
    keldon_request* plain = request();
    plain->status = 200;
    ASSERT_EQ(keldon_response_redirect_keep_status(plain, "https://example.com/"), 1);
    EXPECT_EQ(plain->status, 302u);
    keldon_request* to = request();
    ASSERT_EQ(keldon_response_redirect_to(to, "/elsewhere", 0, 0), 1);
    EXPECT_EQ(to->restart, 1u);
}

// ---- following a local redirect ----------------------------------------------------

// A host-phase-0 handler: "/target" answers with a body, "/loop" redirects to itself,
// "/cookie" redirects with a cookie, anything else redirects to "/target".
int dispatch(void* first, void*) noexcept {
    // Returns 3 when the response is complete, as for "/target". A return of 4 leaves it to the
    // engine to send the page for the 302 or to follow the redirect itself.
    auto* r = static_cast<keldon_request*>(first);
    std::string uri = keldon_string_cstr(r->uri);
    if (uri == "/target") {
        keldon_request_set_status(r, 200);
        keldon_response_set_header(r, "X-From", "target");
        keldon_response_set_content_length(r, 11);
        keldon_response_write_string(r, "target body");
        return 3;
    }
    keldon_request_set_status(r, 302);
    keldon_response_set_header(r, "Location", uri == "/loop" ? "/loop" : "/target");
    if (uri == "/cookie") {
        keldon_response_add_header(r, "Set-Cookie", "s=1");
    }
    return 4;
}

// Runs requests through the whole processing with the handler above in place, so that restarts
// really happen.
class FollowTest : public ResponseTest {
protected:
    // The base class goes first, because the hook is added to the host it sets up.
    void SetUp() override {
        ResponseTest::SetUp();
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, dispatch), 1);
    }
    // Processes one request and parses what came out. Turning off follow makes the redirect go to
    // the client.
    Response serve(const char* uri, bool follow = true) {
        keldon_request* r = request("GET", uri);
        r->follow_local_redirects = follow ? 1 : 0;
        keldon_request_process(r);
        return received();
    }
};

// The client sees only the final answer: the Location of the first pass is gone, and the length
// and date belong to "/target".
TEST_F(FollowTest, LocalRedirectIsServedInternally) {
    Response got = serve("/start");
    EXPECT_EQ(got.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.header("X-From"), "target");
    EXPECT_EQ(got.header("Location"), "<none>");
    EXPECT_EQ(got.header("Content-Length"), "11");
    EXPECT_EQ(got.body, "target body");
    EXPECT_EQ(got.count("Date"), 1);
}

// Following this redirect internally would lose the cookie, as the response that sets it would not
// be sent. So the 302 itself goes out.
TEST_F(FollowTest, RedirectWithACookieReachesTheClient) {
    Response got = serve("/cookie");
    EXPECT_EQ(got.status_line, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(got.header("Location"), "/target");
    EXPECT_EQ(got.header("Set-Cookie"), "s=1");
}

TEST_F(FollowTest, FollowSwitchOff) {
    Response got = serve("/start", false);
    EXPECT_EQ(got.status_line, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_NE(got.body.find("<A HREF=\"/target\">/target</A>"), std::string::npos);
}

// A handler that redirects to itself must not keep the server busy for ever. Following stops at
// some point and the last redirect goes to the client as an ordinary 302.
TEST_F(FollowTest, RedirectLoopEndsAsA302) {
    Response got = serve("/loop");
    EXPECT_EQ(got.status_line, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(got.header("Location"), "/loop");
    EXPECT_EQ(captured_.bytes().find("HTTP/1.1", 1), std::string::npos) << "one response only";
}

}  // namespace
