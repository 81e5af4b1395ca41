/*
 * Feeds HTTP request heads to the parser and compares what it leaves in the request object:
 * status, method, version, path, query, headers and the thread's last error. Most tests walk a
 * table of cases and build a fresh request for each row, so no row sees the state of the one
 * before. Heads come either from a scripted list of lines passed through a read callback, or as
 * raw bytes over a loopback connection. Further tests call the helpers directly: port stripping,
 * path cleaning, path-info splitting and host selection, the last also while another thread adds
 * and removes hosts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/detail/request.h"
#include "http/host.h"
#include "http/request.h"
#include "http/server.h"
#include "http/socket.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::PoolTest;

// Copies by stored length instead of stopping at the first NUL, so a NUL that slipped into a
// string would make a comparison fail rather than go unnoticed.
std::string str(const keldon_string* s) {
    return std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// Lines of a request head as the connection hands them over (line ends dropped); when
// they run out, the read fails with end_error.
struct Lines {
    // Needed because the constructor below suppresses the implicit one; some tests start empty and
    // push their lines afterwards.
    Lines() = default;
    // EPIPE as the default makes the end of the script look like a peer that closed, so a parser
    // that asks for more lines than the case holds gets a failure instead of waiting.
    Lines(std::vector<std::string> l, int32_t error = EPIPE) : lines(std::move(l)), end_error(error) {}

    std::vector<std::string> lines;
    int32_t end_error = EPIPE;
    // Index of the line to hand out next. After a parse it equals the number of lines the parser
    // consumed, which RequestLines compares with the size of the script.
    size_t next = 0;
    // The parser receives a writable char pointer, so it gets this copy and the script itself
    // stays unchanged. The pointer is good until the next read, which overwrites the copy.
    std::string current;

    // Follows the contract of head_source: 1 with line and length filled, or 0 with the thread's
    // error set. The last parameter is the wait allowed for the line; it has no name here because
    // scripted lines are there at once.
    static int read(void* context, char** line, uint64_t* length, uint32_t) noexcept {
        auto* self = static_cast<Lines*>(context);
        if (self->next >= self->lines.size()) {
            // The error has to be set before returning 0, since the parser picks the answer (408,
            // 414 or none) from it; ReadFailures depends on this.
            keldon_error_set(self->end_error);
            return 0;
        }
        self->current = self->lines[self->next++];
        *line = self->current.data();
        *length = self->current.size();
        return 1;
    }
};

// The parts of head_source that tests vary. Tests that are not about limits take the defaults, so
// a refusal there has another cause than size.
struct Limits {
    uint32_t line_limit = KELDON_NEVER;
    uint32_t header_limit = KELDON_NEVER;
    int secure = 0;
};

// Holds one request at a time in request_. Table tests release it and store a new one for each
// row, and TearDown releases whichever is current, so the member must never be left pointing at a
// released request.
class ParseTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // The null third argument means no connection: the lines reach the parser through the
        // callback of parse() instead.
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        ASSERT_NE(request_, nullptr);
    }
    void TearDown() override {
        // The request was made from the base fixture's pool, so it goes before the base class
        // tears down.
        keldon_object_release(request_);
        PoolTest::TearDown();
    }

    // Runs the parser on request_ and returns 1 for a complete head, 0 for a refusal or a failed
    // read. The source merely points at lines, so the caller can look at lines.next afterwards.
    // The 1000 is the time-out for the head in milliseconds, which Lines::read ignores.
    int parse(Lines& lines, Limits limits = {}) {
        keldon::detail::head_source source{Lines::read,         &lines,       1000, limits.line_limit,
                                           limits.header_limit, limits.secure};
        return keldon::detail::parse_head(request_, source);
    }

    std::string header(const char* name) {
        keldon_string* v = keldon_strmap_get_raw(request_->headers, name);
        // The marker keeps a missing header apart from one that is present with an empty value,
        // which a 1.1 request with an empty Host line produces.
        return v != nullptr ? str(v) : "<none>";
    }

    keldon_request* request_ = nullptr;
};

TEST_F(ParseTest, RequestLines) {
    // For rows with result 0 the loop compares status, method and the last error alone. The
    // version, keepalive, path and query columns of those rows are not read.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int result;
        uint32_t status;
        // Checked for refused lines too, which pins the order of the checks. A NUL, CR or control
        // byte, or a bad method name, is refused while the method is still 0; a bad target or
        // version is found after GET was stored.
        uint32_t method;
        int major, minor;
        uint32_t keepalive;
        const char* path;  // decoded path when the line was taken
        const char* query;
    };
    // Escapes are decoded before the path is cleaned: "/a%2Fb/%2e/c" becomes "/a/b/./c" and then
    // "/a/b/c", so "%2e%2e" cannot climb where ".." may not. Version 257.1 is refused because 257
    // cut to one byte would be 1 and pass as 1.1. The row with a NUL gives the string its length,
    // 17, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain GET",
         {"GET /a/b?x=1 HTTP/1.1", "Host: h", ""},
         1,
         0,
         KELDON_METHOD_GET,
         1,
         1,
         1,
         "/a/b",
         "x=1"},
        {"empty lines before the request line",
         {"", "", "HEAD / HTTP/1.0", ""},
         1,
         0,
         KELDON_METHOD_HEAD,
         1,
         0,
         0,
         "/",
         ""},
        {"leading and inner blanks",
         {"  \tPOST   /p \t HTTP/1.0 ", ""},
         1,
         0,
         KELDON_METHOD_POST,
         1,
         0,
         0,
         "/p",
         ""},
        {"HTTP/0.9 reads no headers", {"GET /x"}, 1, 0, KELDON_METHOD_GET, 0, 9, 0, "/x", ""},
        {"lower-case method is another method",
         {"get / HTTP/1.0", ""},
         1,
         0,
         KELDON_METHOD_OTHER,
         1,
         0,
         0,
         "/",
         ""},
        {"extension method", {"PROPFIND / HTTP/1.0", ""}, 1, 0, KELDON_METHOD_OTHER, 1, 0, 0, "/", ""},
        {"version 3.0 is parsed for the pipeline",
         {"GET / HTTP/3.0", "Host: h", ""},
         1,
         0,
         KELDON_METHOD_GET,
         3,
         0,
         1,
         "/",
         ""},
        {"HTTP/1.0 asks no keep-alive", {"GET / HTTP/1.0", ""}, 1, 0, KELDON_METHOD_GET, 1, 0, 0, "/", ""},
        {"OPTIONS *", {"OPTIONS * HTTP/1.1", "Host: h", ""}, 1, 0, KELDON_METHOD_OPTIONS, 1, 1, 1, "*", ""},
        {"dot segments cleaned",
         {"GET /a/./b//c/../d. HTTP/1.0", ""},
         1,
         0,
         KELDON_METHOD_GET,
         1,
         0,
         0,
         "/a/b/d",
         ""},
        {"encoded slash decoded then cleaned",
         {"GET /a%2Fb/%2e/c HTTP/1.0", ""},
         1,
         0,
         KELDON_METHOD_GET,
         1,
         0,
         0,
         "/a/b/c",
         ""},
        {"method with a separator", {"G(T / HTTP/1.1", ""}, 0, 400, 0, 1, 0, 0, "", ""},
        {"no target", {"GET", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "", ""},
        {"version word not HTTP", {"GET / HTTX/1.1", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "/", ""},
        {"version without minor", {"GET / HTTP/1", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "/", ""},
        {"version with a tail", {"GET / HTTP/1.1x", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "/", ""},
        {"version in lower case", {"GET / http/1.1", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "/", ""},
        {"version beyond a byte", {"GET / HTTP/257.1", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "/", ""},
        {"a fourth word", {"GET /a b HTTP/1.1", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "", ""},
        {"NUL byte inside the line", {std::string("GET /a\0b HTTP/1.0", 17), ""}, 0, 400, 0, 1, 0, 0, "", ""},
        {"bare CR inside the target", {"GET /a\rb HTTP/1.0", ""}, 0, 400, 0, 1, 0, 0, "", ""},
        {"control byte inside the target", {"GET /a\x7f HTTP/1.0", ""}, 0, 400, 0, 1, 0, 0, "", ""},
        {"invalid percent escape", {"GET /%zz HTTP/1.0", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "", ""},
        {"encoded NUL in the path", {"GET /a%00b HTTP/1.0", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "", ""},
        {"path above the root",
         {"GET /a/../../etc HTTP/1.0", ""},
         0,
         400,
         KELDON_METHOD_GET,
         1,
         0,
         0,
         "",
         ""},
        {"encoded dots above the root",
         {"GET /%2e%2e/etc HTTP/1.0", ""},
         0,
         400,
         KELDON_METHOD_GET,
         1,
         0,
         0,
         "",
         ""},
        {"backslashes above the root",
         {"GET /a\\..\\..\\etc HTTP/1.0", ""},
         0,
         400,
         KELDON_METHOD_GET,
         1,
         0,
         0,
         "",
         ""},
        {"star without OPTIONS", {"GET * HTTP/1.0", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "", ""},
        {"invalid UTF-8 in the path", {"GET /%ff HTTP/1.0", ""}, 0, 400, KELDON_METHOD_GET, 1, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Releasing first and then replacing keeps the fixture's rule of one live request, and
        // gives the row a status of 0 and empty strings to start from.
        keldon_object_release(request_);
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        ASSERT_NE(request_, nullptr);
        Lines lines{c.lines};
        EXPECT_EQ(parse(lines), c.result);
        // Read straight after the parse, before another library call can replace the thread's last
        // error.
        int32_t error = keldon_error_get();
        EXPECT_EQ(request_->status, c.status);
        EXPECT_EQ(request_->method, c.method);
        if (c.result == 1) {
            EXPECT_EQ(request_->major, c.major);
            EXPECT_EQ(request_->minor, c.minor);
            EXPECT_EQ(request_->keepalive_requested, c.keepalive);
            EXPECT_EQ(str(request_->decoded_path), c.path);
            EXPECT_EQ(str(request_->query), c.query);
            // A line left over would mean the parser stopped before the empty line that ends the
            // head. The HTTP/0.9 row has no such line: its head is complete after the request
            // line.
            EXPECT_EQ(lines.next, lines.lines.size()) << "every line of the head is read, no more";
        } else {
            EXPECT_EQ(error, KELDON_ERR_SESSION);
        }
    }
}

// Shows which copies of the request line are kept: the whole line without leading blanks, the
// target with its query, and the path without it.
TEST_F(ParseTest, RequestLineKeptWithoutLeadingBlanks) {
    Lines lines{{"", "   GET /x?y HTTP/1.0", ""}};
    ASSERT_EQ(parse(lines), 1);
    EXPECT_EQ(str(request_->request_line), "GET /x?y HTTP/1.0");
    EXPECT_EQ(str(request_->uri), "/x?y");
    EXPECT_EQ(str(request_->first_uri), "/x?y");
    // The query is cut off here, while uri and first_uri above still hold "/x?y".
    EXPECT_EQ(str(request_->original_path), "/x");
}

TEST_F(ParseTest, RequestLineLimit) {
    Limits limits;
    Lines fits{{"GET /abcd HTTP/1.0", ""}};
    // "GET /abcd HTTP/1.0" is 3 + 1 + 5 + 1 + 8 = 18 bytes, so the line sits exactly on the limit
    // and must pass. One more letter makes 19 bytes, which is answered 414.
    limits.line_limit = 18;
    EXPECT_EQ(parse(fits, limits), 1);

    keldon_object_release(request_);
    request_ = keldon_request_new(pool_, 0, nullptr, 0);
    Lines longer{{"GET /abcde HTTP/1.0", ""}};
    EXPECT_EQ(parse(longer, limits), 0);
    EXPECT_EQ(request_->status, 414u);
}

// A failed read either leads to an answer or ends the connection silently. Status 0 means that
// nothing is to be answered, as when the peer has gone.
TEST_F(ParseTest, ReadFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int32_t error;     // of the source
        uint32_t status;   // answered
        int32_t reported;  // last error afterwards
    };
    // A full buffer gives 414 even after the request line was taken, and a time-out gives 408
    // wherever it happens; both keep their own error code. Anything else is reported as EPIPE, so
    // the row that fails with ECONNRESET expects EPIPE afterwards.
    const Case cases[] = {
        {"peer closed before the request line", {}, EPIPE, 0, EPIPE},
        {"peer closed inside the headers", {"GET / HTTP/1.1", "Host: h"}, EPIPE, 0, EPIPE},
        {"line buffer full", {"GET / HTTP/1.1"}, ENOSPC, 414, ENOSPC},
        {"time-out on the request line", {}, KELDON_ERR_TIMEOUT, 408, KELDON_ERR_TIMEOUT},
        {"time-out inside the headers",
         {"GET / HTTP/1.1", "Host: h"},
         KELDON_ERR_TIMEOUT,
         408,
         KELDON_ERR_TIMEOUT},
        {"other errors end the connection", {"GET / HTTP/1.1"}, ECONNRESET, 0, EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_object_release(request_);
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        // With an empty script the very first read fails; otherwise the failure comes after the
        // listed lines were taken.
        Lines lines{c.lines, c.error};
        EXPECT_EQ(parse(lines), 0);
        EXPECT_EQ(request_->status, c.status);
        EXPECT_EQ(keldon_error_get(), c.reported);
    }
}

// Header lines that each come well within the time-out still share one: a client that
// trickles its head line by line is answered 408 once the whole head took too long.
TEST_F(ParseTest, HeaderLinesShareOneTimeOut) {
    // A source that really sleeps, since the parser measures elapsed time itself. The wait it is
    // offered must shrink from line to line for the test to end in 408.
    struct Slow {
        std::vector<std::string> lines;
        uint32_t delay_ms;
        size_t next = 0;
        std::string current;
        static int read(void* context, char** line, uint64_t* length, uint32_t timeout_ms) noexcept {
            auto* self = static_cast<Slow*>(context);
            // The request line comes at once; each header line after a delay, or never
            // when the wait it is given is shorter.
            uint32_t delay = self->next == 0 ? 0 : self->delay_ms;
            // Behaves like a real wait: it uses up the time it was given and then reports the
            // time-out, instead of sleeping for the longer delay and delivering the line too late.
            if (delay > timeout_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
                keldon_error_set(KELDON_ERR_TIMEOUT);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (self->next >= self->lines.size()) {
                keldon_error_set(EPIPE);
                return 0;
            }
            self->current = self->lines[self->next++];
            *line = self->current.data();
            *length = self->current.size();
            return 1;
        }
    };
    std::vector<std::string> head = {"GET / HTTP/1.1", "Host: h"};
    for (int i = 0; i < 20; ++i) {
        head.push_back("X-Slow-" + std::to_string(i) + ": v");
    }
    head.emplace_back("");
    // The head has 23 lines, 22 of them delayed by 40 ms, which makes at least 880 ms against a
    // limit of 200. About five header lines fit before the time is used up. If each line had its
    // own 200 ms, the 40 ms delays would never exceed it and the head would be accepted.
    Slow slow{head, 40, 0, {}};
    keldon::detail::head_source source{Slow::read, &slow, 200, KELDON_NEVER, KELDON_NEVER, 0};
    EXPECT_EQ(keldon::detail::parse_head(request_, source), 0);
    EXPECT_EQ(request_->status, 408u);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_TIMEOUT);
    // Some lines must be left unread, which shows that the parser gave up part way and not after
    // the last line.
    EXPECT_LT(slow.next, head.size());

    // The same head at once is taken whole.
    keldon_object_release(request_);
    request_ = keldon_request_new(pool_, 0, nullptr, 0);
    Slow quick{head, 0, 0, {}};
    // The source keeps its 200 ms and its limits, and just the context changes. Success now shows
    // that the delays caused the 408 above, not the number of lines.
    source.context = &quick;
    EXPECT_EQ(keldon::detail::parse_head(request_, source), 1);
    EXPECT_EQ(header("X-Slow-19"), "v");
}

TEST_F(ParseTest, HeaderLines) {
    // Each row is placed between a fixed HTTP/1.1 request line and the empty line, so the header
    // lines are the one thing that varies.
    struct Case {
        const char* name;
        std::vector<std::string> headers;  // after "GET / HTTP/1.1", before the empty line
        uint32_t status;                   // 0: accepted
        std::vector<std::pair<const char*, const char*>> expect;  // header values afterwards
    };
    // The body length must be stated once and in one way. Content-Length twice, even with equal
    // values, or next to Transfer-Encoding in either order, is refused, and chunked must be the
    // last coding. Thirty digits are well formed but exceed 64 bits, hence 413 and not 400. An
    // empty X-Empty is dropped, yet an empty Content-Length, Transfer-Encoding or second Host is
    // still refused.
    const Case cases[] = {
        {"plain", {"Host: h", "Accept: */*"}, 0, {{"host", "h"}, {"accept", "*/*"}}},
        {"trailing blanks of a value dropped", {"Host: h \t", "X-A:  v  "}, 0, {{"X-A", "v"}}},
        {"repeated names joined", {"Host: h", "Accept: a", "accept: b"}, 0, {{"Accept", "a, b"}}},
        {"cookies joined with semicolons",
         {"Host: h", "Cookie: a=1", "Cookie: b=2"},
         0,
         {{"cookie", "a=1; b=2"}}},
        {"empty value ignored", {"Host: h", "X-Empty:"}, 0, {{"X-Empty", "<none>"}}},
        {"chunked", {"Host: h", "Transfer-Encoding: chunked"}, 0, {}},
        {"chunked last of several codings", {"Host: h", "Transfer-Encoding: gzip, Chunked"}, 0, {}},
        {"a Content-Length with blanks around",
         {"Host: h", "Content-Length:  12 "},
         0,
         {{"content-length", "12"}}},
        {"no colon", {"Host: h", "NoColon"}, 400, {}},
        {"blank before the colon", {"Host : h"}, 400, {}},
        {"folded continuation", {"Host: h", "X-A: a", " b"}, 400, {}},
        {"folded with a tab", {"Host: h", "X-A: a", "\tb"}, 400, {}},
        {"control byte in a value", {"Host: h", "X-A: a\x01z"}, 400, {}},
        {"bare CR in a value", {"Host: h", "X-A: a\rz"}, 400, {}},
        {"NUL byte in a line", {"Host: h", std::string("X-A: a\0z", 8)}, 400, {}},
        {"second Host", {"Host: a", "Host: b"}, 400, {}},
        {"second Host, empty", {"Host: a", "Host:"}, 400, {}},
        {"two equal Content-Lengths", {"Host: h", "Content-Length: 5", "Content-Length: 5"}, 400, {}},
        {"Content-Length list", {"Host: h", "Content-Length: 5, 5"}, 400, {}},
        {"Content-Length with a letter", {"Host: h", "Content-Length: 5a"}, 400, {}},
        {"Content-Length with a sign", {"Host: h", "Content-Length: +5"}, 400, {}},
        {"Content-Length negative", {"Host: h", "Content-Length: -1"}, 400, {}},
        {"Content-Length in hex", {"Host: h", "Content-Length: 0x10"}, 400, {}},
        {"Content-Length empty", {"Host: h", "Content-Length:"}, 400, {}},
        {"Content-Length of 30 digits",
         {"Host: h", "Content-Length: 123456789012345678901234567890"},
         413,
         {}},
        {"Transfer-Encoding and Content-Length",
         {"Host: h", "Transfer-Encoding: chunked", "Content-Length: 3"},
         400,
         {}},
        {"Content-Length and Transfer-Encoding",
         {"Host: h", "Content-Length: 3", "Transfer-Encoding: chunked"},
         400,
         {}},
        {"coding other than chunked last", {"Host: h", "Transfer-Encoding: chunked, gzip"}, 400, {}},
        {"only another coding", {"Host: h", "Transfer-Encoding: gzip"}, 400, {}},
        {"codings over two lines",
         {"Host: h", "Transfer-Encoding: chunked", "Transfer-Encoding: gzip"},
         400,
         {}},
        {"empty Transfer-Encoding", {"Host: h", "Transfer-Encoding:"}, 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_object_release(request_);
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        Lines lines;
        // A 1.1 request without Host is itself answered 400. Rows about other headers therefore
        // bring a Host line, or they would pass for the wrong reason.
        lines.lines.push_back("GET / HTTP/1.1");
        lines.lines.insert(lines.lines.end(), c.headers.begin(), c.headers.end());
        lines.lines.push_back("");
        EXPECT_EQ(parse(lines), c.status == 0 ? 1 : 0);
        int32_t error = keldon_error_get();
        EXPECT_EQ(request_->status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(error, KELDON_ERR_SESSION);
        }
        // Looked up after the parse, so joined values appear in their final form, as "a, b" for
        // Accept or "a=1; b=2" for cookies. Names match without regard to case. Rows with nothing
        // listed check the result and status alone.
        for (const auto& [name, value] : c.expect) {
            EXPECT_EQ(header(name), value) << name;
        }
    }
}

TEST_F(ParseTest, HeaderCountAndSizeLimits) {
    // Builds a head with exactly count header lines. Host is the first of them, which is why the
    // loop starts at 1: head(2) gives "Host: h" and "X-1: v".
    auto head = [](uint32_t count) {
        Lines lines;
        lines.lines.push_back("GET / HTTP/1.1");
        lines.lines.push_back("Host: h");
        for (uint32_t i = 1; i < count; ++i) {
            lines.lines.push_back("X-" + std::to_string(i) + ": v");
        }
        lines.lines.push_back("");
        return lines;
    };
    // The maximum itself is allowed and one more is refused. Both parses use the default sizes, so
    // the count alone decides.
    Lines most = head(KELDON_MAX_REQUEST_HEADERS);
    EXPECT_EQ(parse(most), 1);

    keldon_object_release(request_);
    request_ = keldon_request_new(pool_, 0, nullptr, 0);
    Lines too_many = head(KELDON_MAX_REQUEST_HEADERS + 1);
    EXPECT_EQ(parse(too_many), 0);
    EXPECT_EQ(request_->status, 400u);

    // "Host: h" and "X-1: v" are 7 and 6 bytes without their line ends.
    Limits limits;
    // 7 + 6 = 13, so this head fills the limit exactly and passes. The request line is not
    // counted, or its 14 bytes alone would exceed the limit.
    limits.header_limit = 13;
    keldon_object_release(request_);
    request_ = keldon_request_new(pool_, 0, nullptr, 0);
    Lines at_limit = head(2);
    EXPECT_EQ(parse(at_limit, limits), 1);

    // One byte less than the two lines need. The answer is 400, unlike a request line that is too
    // long, which gets 414.
    limits.header_limit = 12;
    keldon_object_release(request_);
    request_ = keldon_request_new(pool_, 0, nullptr, 0);
    Lines over = head(2);
    EXPECT_EQ(parse(over, limits), 0);
    EXPECT_EQ(request_->status, 400u);
}

// Covers headers that change fields of the request beside being stored: Connection, Expect and
// Content-Length.
TEST_F(ParseTest, SpecialHeaders) {
    struct Case {
        const char* name;
        const char* version;
        std::vector<std::string> headers;
        uint32_t keepalive;
        uint32_t expects_continue;
        uint64_t content_length;
    };
    // The version sets the default for keep-alive and a token in Connection can turn it round:
    // "close" for 1.1, "keep-alive" for 1.0. Tokens match without regard to case, within a list
    // and over several lines. Expect counts from 1.1 on. Content-Length is read as decimal, so
    // "0042" is 42 and not an octal number.
    const Case cases[] = {
        {"1.1 keeps alive by default", "HTTP/1.1", {}, 1, 0, 0},
        {"1.1 close", "HTTP/1.1", {"Connection: Close"}, 0, 0, 0},
        {"1.1 close among tokens", "HTTP/1.1", {"Connection: TE, close"}, 0, 0, 0},
        {"1.1 close on a later line", "HTTP/1.1", {"Connection: TE", "Connection: close"}, 0, 0, 0},
        {"1.1 other token", "HTTP/1.1", {"Connection: Upgrade"}, 1, 0, 0},
        {"1.0 asks keep-alive", "HTTP/1.0", {"Connection: Keep-Alive"}, 1, 0, 0},
        {"1.0 keep-alive among tokens", "HTTP/1.0", {"Connection: Upgrade, keep-alive"}, 1, 0, 0},
        {"1.0 without keep-alive", "HTTP/1.0", {"Connection: Upgrade"}, 0, 0, 0},
        {"1.1 expects 100-continue", "HTTP/1.1", {"Expect: 100-Continue"}, 1, 1, 0},
        {"1.1 another expectation", "HTTP/1.1", {"Expect: something"}, 1, 0, 0},
        {"1.0 ignores Expect", "HTTP/1.0", {"Expect: 100-continue"}, 0, 0, 0},
        {"content length", "HTTP/1.1", {"Content-Length: 0042"}, 1, 0, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_object_release(request_);
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        Lines lines;
        lines.lines.push_back(std::string("GET / ") + c.version);
        // Given for 1.0 rows as well, although they would pass without it, so that the rows differ
        // in version and tested headers alone.
        lines.lines.push_back("Host: h");
        lines.lines.insert(lines.lines.end(), c.headers.begin(), c.headers.end());
        lines.lines.push_back("");
        EXPECT_EQ(parse(lines), 1);
        EXPECT_EQ(request_->keepalive_requested, c.keepalive);
        EXPECT_EQ(request_->expects_continue, c.expects_continue);
        EXPECT_EQ(request_->content_length, c.content_length);
    }
}

// Checks where the host name comes from, the target or the Host line, and that the scheme of an
// absolute target fits the connection.
TEST_F(ParseTest, HostNameAndAbsoluteTargets) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int secure;
        int result;
        uint32_t status;
        const char* host_name;
        const char* host_header;
        const char* uri;
    };
    const Case cases[] = {
        {"Host keeps its port until the pipeline cuts it",
         {"GET / HTTP/1.1", "Host: h:81", ""},
         0,
         1,
         0,
         "h:81",
         "h:81",
         "/"},
        {"absolute target",
         {"GET http://example.com:8080/p?q=1 HTTP/1.1", ""},
         0,
         1,
         0,
         "example.com",
         "example.com:8080",
         "/p?q=1"},
        {"absolute target wins over the Host line",
         {"GET http://a.example/p HTTP/1.1", "Host: b.example", ""},
         0,
         1,
         0,
         "a.example",
         "a.example",
         "/p"},
        {"scheme without regard to case",
         {"GET HTTP://a.example/ HTTP/1.0", ""},
         0,
         1,
         0,
         "a.example",
         "a.example",
         "/"},
        {"https target over TLS",
         {"GET https://a.example/x HTTP/1.1", ""},
         1,
         1,
         0,
         "a.example",
         "a.example",
         "/x"},
        {"IPv6 literal target",
         {"GET http://[::1]:8080/x HTTP/1.1", ""},
         0,
         1,
         0,
         "[::1]",
         "[::1]:8080",
         "/x"},
        {"https target on a plain connection",
         {"GET https://a.example/x HTTP/1.1", ""},
         0,
         0,
         400,
         "",
         "<none>",
         ""},
        {"http target over TLS", {"GET http://a.example/x HTTP/1.1", ""}, 1, 0, 400, "", "<none>", ""},
        {"other scheme", {"GET ftp://a.example/x HTTP/1.1", ""}, 0, 0, 400, "", "<none>", ""},
        {"target without host", {"GET http:///x HTTP/1.1", ""}, 0, 0, 400, "", "<none>", ""},
        {"target with a bad port", {"GET http://a.example:8x/ HTTP/1.1", ""}, 0, 0, 400, "", "<none>", ""},
        {"authority form",
         {"CONNECT a.example:443 HTTP/1.1", "Host: a.example", ""},
         0,
         0,
         400,
         "",
         "<none>",
         ""},
        {"absolute target of HTTP/0.9", {"GET http://a.example/x"}, 0, 1, 0, "a.example", "a.example", "/x"},
        {"1.1 without Host is refused", {"GET / HTTP/1.1", ""}, 0, 0, 400, "", "<none>", "/"},
        {"1.1 with an empty Host", {"GET / HTTP/1.1", "Host:", ""}, 0, 0, 0, "", "", "/"},
        {"1.0 without a host name", {"GET / HTTP/1.0", ""}, 0, 1, 0, "", "<none>", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_object_release(request_);
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        Lines lines{c.lines};
        Limits limits;
        limits.secure = c.secure;
        EXPECT_EQ(parse(lines, limits), c.result);
        int32_t error = keldon_error_get();
        EXPECT_EQ(request_->status, c.status);
        EXPECT_EQ(str(request_->host_name), c.host_name);
        EXPECT_EQ(header("Host"), c.host_header);
        // A refused target leaves uri empty, while a request refused for its missing Host still
        // holds "/", as its request line had already been accepted.
        EXPECT_EQ(str(request_->uri), c.uri);
        // Applies to the 1.1 request with an empty Host line. It fails without a status, so the
        // error code alone tells why.
        if (c.result == 0 && c.status == 0) {
            EXPECT_EQ(error, KELDON_ERR_HOST_NOT_FOUND);
        }
    }
}

TEST_F(ParseTest, AddHeaderSkipListAndCase) {
    // The array gets keldon_object_release for its elements, so the string appended below goes
    // with it and is not released separately.
    keldon_array* skip = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
    ASSERT_NE(skip, nullptr);
    ASSERT_TRUE(keldon_array_append(skip, keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, "trailer")));
    // A skipped name, a null name and a null value all count as success but store nothing. The
    // skip list holds "trailer" and still catches "TRAILER". The count of 0 further down confirms
    // that none of the three calls left a header.
    EXPECT_EQ(keldon_request_add_header(request_, "TRAILER", "x", skip, 0), 1);
    EXPECT_EQ(keldon_request_add_header(request_, nullptr, "x", skip, 0), 1);
    EXPECT_EQ(keldon_request_add_header(request_, "X-Null", nullptr, skip, 0), 1);
    EXPECT_EQ(keldon_strmap_count(request_->headers), 0u);

    // Starts at a value the call would not write, so the 0 expected for the first header shows
    // that merged was really set.
    int merged = -1;
    EXPECT_EQ(keldon_request_merge_header(request_, "content-TYPE", "text/plain", &merged, 1), 1);
    EXPECT_EQ(merged, 0);
    // The stored name gets regular capitals, whatever spelling came in: "content-TYPE" is kept as
    // "Content-Type".
    EXPECT_EQ(str(keldon_strmap_name_at(request_->headers, 0)), "Content-Type");
    // Another spelling of the same name finds the existing entry, so the value is appended after a
    // comma and merged turns to 1.
    EXPECT_EQ(keldon_request_merge_header(request_, "content-type", "x", &merged, 1), 1);
    EXPECT_EQ(merged, 1);
    EXPECT_EQ(header("Content-Type"), "text/plain, x");
    keldon_object_release(skip);
}

TEST(HostPort, Check) {
    // This test has no fixture, so it prepares the thread context and a pool of its own.
    ASSERT_TRUE(keldon_thread_context_ensure());
    struct Case {
        const char* name;
        const char* host;
        int valid;
        const char* cut;
    };
    // The port is judged by its digits: one to five of them and not zero in value. So "h:99999"
    // passes although it is above 65535, and "h:655350" fails for its length. Colons inside
    // brackets belong to the address; after the closing bracket just a port or the end may follow.
    const Case cases[] = {
        {"no port", "example.com", 1, "example.com"},
        {"port", "example.com:8080", 1, "example.com"},
        {"leading zeros", "h:0080", 1, "h"},
        {"highest port", "h:65535", 1, "h"},
        {"five digits always pass", "h:99999", 1, "h"},
        {"IPv6 literal", "[::1]", 1, "[::1]"},
        {"IPv6 literal with port", "[::1]:8080", 1, "[::1]"},
        {"empty", "", 1, ""},
        {"port 0", "h:0", 0, nullptr},
        {"letter in the port", "h:8a", 0, nullptr},
        {"colon without port", "h:", 0, nullptr},
        {"six digits", "h:655350", 0, nullptr},
        {"second colon", "h:80:81", 0, nullptr},
        {"unclosed bracket", "[::1", 0, nullptr},
        {"text after the bracket", "[::1]x", 0, nullptr},
    };
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = keldon_request_new(pool, 0, nullptr, 0);
        ASSERT_NE(r, nullptr);
        // Sets the name directly, so the check runs without a parsed head and sees exactly this
        // text.
        ASSERT_TRUE(keldon_string_set(r->host_name, c.host));
        EXPECT_EQ(keldon_request_strip_host_port(r), c.valid);
        // What host_name holds after a refusal is not checked, so nothing should be built on it.
        if (c.valid) {
            EXPECT_EQ(str(r->host_name), c.cut);
        }
        keldon_object_release(r);
    }
    keldon_object_release(pool);
}

// Calls the path cleaner on its own, without decoding or a request around it, so exact errors can
// be checked that the parser would turn into a plain 400.
TEST(PathNormalize, Cases) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    struct Case {
        const char* name;
        const char* path;
        int result;
        const char* cleaned;  // or the error
        int32_t error;
    };
    // Each segment loses its trailing dots, blanks and colons, and is dropped when nothing is
    // left. "/a/.. /b" thus becomes "/a/b": with the blank, ".. " is no step up, just a segment
    // that trims to nothing. A true ".." removes the name before it, and "/a/b/../../../c" fails
    // because three steps up meet two names. Paths that climb out or do not start with a slash
    // give ENOTDIR, bad UTF-8 gives ERANGE.
    const Case cases[] = {
        {"dots and doubled slashes", "/a/./b//c/../d.", 1, "/a/b/d", 0},
        {"root", "/", 1, "/", 0},
        {"up to the root", "/a/..", 1, "/", 0},
        {"up from a name at the end", "/a/b/..", 1, "/a", 0},
        {"dot at the end", "/a/.", 1, "/a", 0},
        {"trailing slash kept", "/a/", 1, "/a/", 0},
        {"leading doubled slash", "//x", 1, "/x", 0},
        {"only slashes", "///", 1, "/", 0},
        {"dot then slash", "/./", 1, "/", 0},
        {"trailing dots, blanks and colons", "/a. :/b::/c.txt.", 1, "/a/b/c.txt", 0},
        {"a segment of dots only", "/a/.../b", 1, "/a/b", 0},
        {"dot-dot with a blank is no dot-dot", "/a/.. /b", 1, "/a/b", 0},
        {"last segment of dots only", "/a/...", 1, "/a/", 0},
        {"UTF-8 names", "/\xc3\xa4/./b", 1, "/\xc3\xa4/b", 0},
        {"above the root", "/..", 0, nullptr, ENOTDIR},
        {"above the root later", "/a/../..", 0, nullptr, ENOTDIR},
        {"above the root after names", "/a/b/../../../c", 0, nullptr, ENOTDIR},
        {"relative", "a/b", 0, nullptr, ENOTDIR},
        {"empty", "", 0, nullptr, ENOTDIR},
        {"invalid UTF-8", "/a\xff", 0, nullptr, ERANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* s = keldon_string_create(c.path);
        ASSERT_NE(s, nullptr);
        // The string is cleaned in place, so the same object is compared afterwards.
        EXPECT_EQ(keldon_path_normalize(s), c.result);
        if (c.result) {
            EXPECT_EQ(str(s), c.cleaned);
        } else {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        keldon_object_release(s);
    }
}

// A temporary tree: dir/, dir/x.php, dir/page.html.
class PathInfoTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // A local array and not a string literal, because mkdtemp writes the unique name over the
        // X characters.
        char tmpl[] = "/tmp/keldon-pathinfo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0700), 0);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before a test looks for it.
        std::ofstream(root_ + "/dir/x.php") << "x";
        std::ofstream(root_ + "/dir/page.html") << "p";
    }
    // Works from the inside out, since rmdir removes nothing but empty directories: first the
    // files, then dir, then the root.
    void TearDown() override {
        unlink((root_ + "/dir/x.php").c_str());
        unlink((root_ + "/dir/page.html").c_str());
        rmdir((root_ + "/dir").c_str());
        rmdir(root_.c_str());
        PoolTest::TearDown();
    }

    // Builds a pattern list that the caller has to release; its strings are released along with
    // it.
    keldon_array* names(std::vector<const char*> patterns) {
        keldon_array* a = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        for (const char* p : patterns) {
            keldon_array_append(a, keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, p));
        }
        return a;
    }

    // Has no slash at the end, so the paths in the tables, which start with one, can be appended
    // as they are.
    std::string root_;
};

TEST_F(PathInfoTest, Split) {
    struct Case {
        const char* name;
        const char* path;  // under the root
        std::vector<const char*> names;
        const char* file;  // under the root
        const char* path_info;
    };
    // The split comes after the first component that is a regular file: "/dir/x.php/extra/more"
    // gives the file "/dir/x.php" and the rest "/extra/more". A component that does not exist ends
    // the file part just when a pattern matches it, without regard to case, so "*.cgi" takes
    // "run.CGI". Without a match the path stays whole and path_info is empty.
    const Case cases[] = {
        {"file with a tail", "/dir/x.php/extra/more", {}, "/dir/x.php", "/extra/more"},
        {"file with a slash after it", "/dir/x.php/", {}, "/dir/x.php", "/"},
        {"existing file", "/dir/page.html", {}, "/dir/page.html", ""},
        {"directory", "/dir/", {}, "/dir/", ""},
        {"missing component without names", "/dir/missing/rest", {}, "/dir/missing/rest", ""},
        {"missing component with **", "/dir/missing/rest/x", {"**"}, "/dir/missing", "/rest/x"},
        {"missing component matching a pattern", "/dir/run.CGI/a", {"*.cgi"}, "/dir/run.CGI", "/a"},
        {"missing component matching no pattern", "/dir/other/a", {"*.cgi"}, "/dir/other/a", ""},
        {"the last component is never looked at", "/dir/missing", {"**"}, "/dir/missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with old text, so rows that expect an empty path_info show that the call clears
        // it and does not simply leave it alone.
        keldon_string* info = keldon_string_new(pool_, 0, "old");
        keldon_string* file = keldon_string_new(pool_, 0, (root_ + c.path).c_str());
        // An empty pattern list is passed as null, which is also the case the callee has to cope
        // with when no patterns are set.
        keldon_array* list = c.names.empty() ? nullptr : names(c.names);
        // The return value is 1 even when nothing was split, so a caller must look at path_info to
        // learn whether there was a tail.
        EXPECT_EQ(keldon_path_split_pathinfo(info, file, list), 1);
        EXPECT_EQ(str(file), root_ + c.file);
        EXPECT_EQ(str(info), c.path_info);
        keldon_object_release(info);
        keldon_object_release(file);
        if (list != nullptr) {
            keldon_object_release(list);
        }
    }
}

TEST_F(PathInfoTest, RequestFilePathParts) {
    keldon_request* r = keldon_request_new(pool_, 0, nullptr, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(keldon_request_set_uri(r, "/dir/x.php/extra?a=1"));
    // Stands for the mapping from URI to disk: the file path still carries "/extra", as the URI
    // does, and the next call has to separate it.
    ASSERT_TRUE(keldon_string_set(r->file_path, (root_ + "/dir/x.php/extra").c_str()));
    EXPECT_EQ(keldon_request_split_file_path(r), 1);
    EXPECT_EQ(str(r->file_path), root_ + "/dir/x.php");
    EXPECT_EQ(str(r->path_info), "/extra");
    EXPECT_EQ(str(r->file_directory), root_ + "/dir");
    EXPECT_EQ(str(r->file_name), "x.php");
    EXPECT_EQ(str(r->file_extension), "php");
    // After the split the request path loses the same tail as the file path: "/dir/x.php/extra"
    // without "/extra" is "/dir/x.php". The string belongs to the caller, hence the release after
    // each use.
    keldon_string* path = keldon_request_path(r);
    EXPECT_EQ(str(path), "/dir/x.php");
    keldon_object_release(path);
    // A new URI drops the mapped request path again.
    ASSERT_TRUE(keldon_request_set_uri(r, "/other"));
    path = keldon_request_path(r);
    EXPECT_EQ(str(path), "/other");
    keldon_object_release(path);
    // Keeps the first URI the request was given, query included, however often the URI is set
    // again.
    EXPECT_EQ(str(r->first_uri), "/dir/x.php/extra?a=1");
    keldon_object_release(r);
}

TEST_F(ParseTest, SetUri) {
    struct Case {
        const char* name;
        uint32_t method;
        const char* uri;
        int result;
        uint32_t status;
        const char* path;
        const char* query;
    };
    // The path is decoded but the query stays as it was sent, so "%20" turns into a blank while
    // "%41" remains. A broken escape is refused in either part. "/a/%2e%2e/.." decodes to
    // "/a/../..", two steps up from one name, and is refused.
    const Case cases[] = {
        {"path and query", KELDON_METHOD_GET, "/a%20b?x=%41&y", 1, 0, "/a b", "x=%41&y"},
        {"plus kept in the path", KELDON_METHOD_GET, "/a+b", 1, 0, "/a+b", ""},
        {"OPTIONS star", KELDON_METHOD_OPTIONS, "*", 1, 0, "*", ""},
        {"cleaned", KELDON_METHOD_GET, "/a//b/./c/..", 1, 0, "/a/b", ""},
        {"relative", KELDON_METHOD_GET, "a/b", 0, 400, nullptr, nullptr},
        {"bad escape", KELDON_METHOD_GET, "/a%4", 0, 400, nullptr, nullptr},
        {"bad escape in the query", KELDON_METHOD_GET, "/a?x=%zz", 0, 400, nullptr, nullptr},
        {"climbs above the root", KELDON_METHOD_GET, "/a/%2e%2e/..", 0, 400, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_object_release(request_);
        request_ = keldon_request_new(pool_, 0, nullptr, 0);
        // Must be set before the URI, because the target "*" is accepted for OPTIONS and refused
        // for GET.
        request_->method = c.method;
        EXPECT_EQ(keldon_request_set_uri(request_, c.uri), c.result);
        EXPECT_EQ(request_->status, c.status);
        // The URI is stored even when it is refused, so it shows what was asked for, while status
        // tells that it was not taken.
        EXPECT_EQ(str(request_->uri), c.uri);
        if (c.result) {
            EXPECT_EQ(str(request_->decoded_path), c.path);
            EXPECT_EQ(str(request_->query), c.query);
        }
    }
}

// Host selection over a server record and a connection record of our own: only the
// fields selection reads are filled.
class SelectHostTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // The array owns the hosts put into it through its release function, so tests use the
        // pointers returned by add() without releasing them.
        server_.hosts = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        ASSERT_NE(server_.hosts, nullptr);
        conn_.server = &server_;
        conn_.local_port = 80;
        keldon_ipaddr_set_v4(&conn_.local, 127, 0, 0, 1);
    }
    void TearDown() override {
        keldon_object_release(server_.hosts);
        PoolTest::TearDown();
    }

    // Puts a host straight into the server's list, so its index is the order of the calls, which
    // the chosen column of the table relies on. By default the host is enabled, listens on port 80
    // and takes any address.
    keldon_host* add(const char* name, uint16_t port = 80,
                     uint32_t options = KELDON_HOST_ENABLED | KELDON_HOST_LISTENING, const char* bind = "*") {
        keldon_host* h = keldon_host_new(pool_, 0, name, port, nullptr, "/tmp");
        EXPECT_NE(h, nullptr);
        keldon_host_set_options(h, options);
        keldon_host_add_address_text(h, bind);
        // Linked by hand, since the host does not go through keldon_httpd_add_host.
        h->server = &server_;
        keldon_array_append(server_.hosts, h);
        return h;
    }

    keldon_httpd server_{};
    keldon_conn conn_{};
};

TEST_F(SelectHostTest, Table) {
    constexpr uint32_t on = KELDON_HOST_ENABLED | KELDON_HOST_LISTENING;
    struct HostSpec {
        const char* name;
        uint16_t port;
        uint32_t options;
        const char* bind;
    };
    struct Case {
        const char* name;
        std::vector<HostSpec> hosts;
        int minor;  // HTTP/1.minor
        const char* host_name;
        int chosen;  // index, or -1
        uint32_t status;
    };
    // Hosts that are disabled, not listening, or on another port or address are passed over first;
    // port 0 fits any port. Among the rest a matching name wins wherever it stands. Next comes a
    // nameless host, the later one replacing the earlier, except that a fallback never replaces
    // one already found. With neither, 1.1 without Host gets 400, 1.0 without Host takes the first
    // host, and an unknown name gets 403.
    const Case cases[] = {
        {"named hosts, 1.1 without Host", {{"a", 80, on, "*"}, {"b", 80, on, "*"}}, 1, "", -1, 400},
        {"named hosts, 1.1 unknown Host", {{"a", 80, on, "*"}, {"b", 80, on, "*"}}, 1, "c", -1, 403},
        {"named hosts, 1.0 without Host takes the first",
         {{"a", 80, on, "*"}, {"b", 80, on, "*"}},
         0,
         "",
         0,
         0},
        {"named hosts, 1.0 unknown Host", {{"a", 80, on, "*"}, {"b", 80, on, "*"}}, 0, "c", -1, 403},
        {"name matches", {{"a", 80, on, "*"}, {"b", 80, on, "*"}}, 1, "b", 1, 0},
        {"wildcard without case", {{"*.Example.com", 80, on, "*"}}, 1, "www.example.COM", 0, 0},
        {"nameless host takes what names leave", {{"a", 80, on, "*"}, {nullptr, 80, on, "*"}}, 1, "c", 1, 0},
        {"nameless host takes requests without Host",
         {{"a", 80, on, "*"}, {nullptr, 80, on, "*"}},
         1,
         "",
         1,
         0},
        {"named host first even after a nameless one",
         {{nullptr, 80, on, "*"}, {"a", 80, on, "*"}},
         1,
         "a",
         1,
         0},
        {"the later nameless host is the default",
         {{nullptr, 80, on, "*"}, {nullptr, 80, on, "*"}},
         1,
         "",
         1,
         0},
        {"fallback gives way to a later nameless host",
         {{nullptr, 80, on | KELDON_HOST_FALLBACK, "*"}, {nullptr, 80, on, "*"}},
         1,
         "",
         1,
         0},
        {"fallback never replaces a default",
         {{nullptr, 80, on, "*"}, {nullptr, 80, on | KELDON_HOST_FALLBACK, "*"}},
         1,
         "",
         0,
         0},
        {"fallback alone serves",
         {{"a", 80, on, "*"}, {nullptr, 80, on | KELDON_HOST_FALLBACK, "*"}},
         1,
         "",
         1,
         0},
        {"disabled host skipped", {{"a", 80, KELDON_HOST_LISTENING, "*"}, {"a", 80, on, "*"}}, 1, "a", 1, 0},
        {"host not listening skipped",
         {{"a", 80, KELDON_HOST_ENABLED, "*"}, {"a", 80, on, "*"}},
         1,
         "a",
         1,
         0},
        {"host on another port skipped", {{"a", 81, on, "*"}, {"a", 80, on, "*"}}, 1, "a", 1, 0},
        {"host on port 0 takes any port", {{"a", 0, on, "*"}}, 1, "a", 0, 0},
        {"host bound elsewhere skipped",
         {{"a", 80, on, "10.9.9.9"}, {"a", 80, on, "127.0.0.1"}},
         1,
         "a",
         1,
         0},
        {"no host at all, 1.0", {}, 0, "", -1, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the list left by the row before, which also releases its hosts, so indexes start
        // at 0 again.
        keldon_array_remove_range(server_.hosts, 0, keldon_array_count(server_.hosts));
        std::vector<keldon_host*> hosts;
        for (const HostSpec& h : c.hosts) {
            hosts.push_back(add(h.name, h.port, h.options, h.bind));
        }
        keldon_request* r = keldon_request_new(pool_, 0, &conn_, 0);
        ASSERT_NE(r, nullptr);
        // No head is parsed here, so the version and the host name that selection looks at are
        // filled in by hand.
        r->minor = static_cast<uint8_t>(c.minor);
        ASSERT_TRUE(keldon_string_set(r->host_name, c.host_name));
        EXPECT_EQ(keldon_request_select_host(r), c.chosen >= 0 ? 1 : 0);
        // A refused request must be left without a host, not with one that was considered and then
        // rejected.
        EXPECT_EQ(r->host, c.chosen >= 0 ? hosts[static_cast<size_t>(c.chosen)] : nullptr);
        EXPECT_EQ(r->status, c.status);
        if (c.chosen < 0) {
            EXPECT_EQ(keldon_error_get(), KELDON_ERR_SESSION);
        }
        keldon_object_release(r);
    }
}

TEST_F(SelectHostTest, Preconditions) {
    // A nameless host that would accept any request, so the failures below come from the missing
    // connection or server and not from the list.
    keldon_host* a = add(nullptr);
    keldon_request* internal = keldon_request_new(pool_, 0, nullptr, 0);
    EXPECT_EQ(keldon_request_select_host(internal), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_VIRTUAL_HOST);
    keldon_object_release(internal);

    keldon_request* r = keldon_request_new(pool_, 0, &conn_, 0);
    keldon_host* other = keldon_host_new(pool_, 0, "other", 80, nullptr, "/tmp");
    // This host is not in the server's list. If selection searched although a host was set, it
    // would find the nameless one and the check below would fail.
    r->host = other;
    EXPECT_EQ(keldon_request_select_host(r), 1);
    EXPECT_EQ(r->host, other) << "a host already set stays";
    // Cleared so that the next calls really search; with a host set they would return at once and
    // never notice the missing server.
    r->host = nullptr;
    conn_.server = nullptr;
    EXPECT_EQ(keldon_request_select_host(r), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_SESSION_PARAM);
    conn_.server = &server_;
    EXPECT_EQ(keldon_request_select_host(r), 1);
    EXPECT_EQ(r->host, a);
    keldon_object_release(r);
    keldon_object_release(other);
}

TEST_F(SelectHostTest, AnyAddressLearnsTheRealLocalAddress) {
    keldon_socket* s = keldon_socket_new(pool_, 0);
    ASSERT_NE(s, nullptr);
    keldon_ipaddr loopback{};
    keldon_ipaddr_set_v4(&loopback, 127, 0, 0, 1);
    // Port 0 lets the system pick a free one. Hosts are still matched on conn_.local_port, which
    // stays 80 from SetUp, so the port picked does not matter.
    ASSERT_EQ(keldon_socket_bind(s, &loopback, 0), 1);
    conn_.socket = s;
    keldon_ipaddr_set_v4(&conn_.local, 0, 0, 0, 0);
    add("a", 80, KELDON_HOST_ENABLED | KELDON_HOST_LISTENING, "10.9.9.9");
    keldon_host* b = add("a", 80, KELDON_HOST_ENABLED | KELDON_HOST_LISTENING, "127.0.0.1");
    keldon_request* r = keldon_request_new(pool_, 0, &conn_, 0);
    ASSERT_TRUE(keldon_string_set(r->host_name, "a"));
    EXPECT_EQ(keldon_request_select_host(r), 1);
    EXPECT_EQ(r->host, b);
    EXPECT_TRUE(keldon_ipaddr_equal(&conn_.local, &loopback));
    keldon_object_release(r);
    keldon_object_release(s);
}

// The console adds and removes hosts while connections select theirs: every selection
// sees a whole list and keeps finding the host that never goes.
TEST_F(SelectHostTest, SelectionWhileHostsComeAndGo) {
    // A real server object is used here instead of the bare record, because adding, removing and
    // purging hosts go through its functions while selection runs.
    keldon_httpd* server = keldon_httpd_new(pool_, 0, 10);
    ASSERT_NE(server, nullptr);
    keldon_host* stable = keldon_host_new(pool_, 0, "stable", 80, nullptr, "/tmp");
    ASSERT_NE(stable, nullptr);
    keldon_host_add_address_text(stable, "*");
    ASSERT_EQ(keldon_httpd_add_host(server, stable), 1);
    keldon_host_set_options(stable, KELDON_HOST_ENABLED | KELDON_HOST_LISTENING);
    conn_.server = server;

    std::atomic<bool> done{false};
    std::thread churn([&] {
        // The context belongs to a thread, so the new one sets up its own before its first call
        // into the library.
        keldon_thread_context_ensure();
        for (int i = 0; !done.load(); ++i) {
            // On the heap, so that a host read after its purge is a use after free.
            keldon_host* h = keldon_host_new(nullptr, KELDON_OBJ_UNREGISTERED, "churn", 80, nullptr, "/tmp");
            if (h == nullptr) {
                break;
            }
            keldon_host_add_address_text(h, "*");
            keldon_httpd_add_host(server, h);
            keldon_host_set_options(h, KELDON_HOST_ENABLED | KELDON_HOST_LISTENING);
            // Gives up the thread's own reference. From here the server's reference keeps the host
            // alive, so h may still be passed to the removal but not used after the purge.
            keldon_object_release(h);
            keldon_httpd_remove_host(server, h);
            keldon_httpd_purge_removed_hosts(server);
        }
    });
    for (int i = 0; i < 3000; ++i) {
        keldon_request* r = keldon_request_new(pool_, 0, &conn_, 0);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(keldon_string_set(r->host_name, "stable"));
        EXPECT_EQ(keldon_request_select_host(r), 1);
        EXPECT_EQ(r->host, stable);
        keldon_object_release(r);
    }
    // The thread must have ended before anything below is released, since it works on the server
    // until it sees the flag.
    done = true;
    churn.join();
    // The connection outlives this server, so it goes back to the fixture's record before the
    // server is released.
    conn_.server = &server_;
    keldon_object_release(stable);
    keldon_object_release(server);
}

}  // namespace

namespace {

using keldon::test::Loopback;

// Heads read from a real loopback connection through its line buffer.
class WireParseTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // A function static is initialised once per process, so the library starts with the first
        // test of this fixture and later ones reuse the result.
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        // The limits are kept small so that a header line of some 300 bytes overflows the line
        // buffer, and a head that never ends runs into its time-out within a short test.
        ASSERT_EQ(keldon_httpd_set_limits(server_, 0, 0, 0, 2000, 256, 0, 0, 0, 0), 1);
    }
    void TearDown() override {
        keldon_object_release(server_);
        PoolTest::TearDown();
    }

    keldon_httpd* server_ = nullptr;
};

TEST_F(WireParseTest, Heads) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;  // the client ends its side after the bytes
        int result;
        uint32_t status;
        int32_t error;  // when the result is 0
        const char* path;
        const char* host;
    };
    // Strings with a NUL carry their length, or they would end there. A NUL before a bare LF must
    // not pass for an empty line: the head would end early and "X: y" would be read as the start
    // of the next request. Path and host show how far the parser came, as "/" and "h" remain when
    // a later line fails.
    const Case cases[] = {
        {"CRLF line ends", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", false, 1, 0, 0, "/a", "h"},
        {"bare LF line ends", "GET /a HTTP/1.1\nHost: h\n\n", false, 1, 0, 0, "/a", "h"},
        {"empty lines before the request", "\r\n\r\nGET /b HTTP/1.0\r\n\r\n", false, 1, 0, 0, "/b", ""},
        {"NUL byte in a header line", std::string("GET / HTTP/1.1\r\nHost: h\0x\r\n\r\n", 29), false, 0, 400,
         KELDON_ERR_SESSION, "/", ""},
        {"NUL byte in the request line", std::string("GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n", 28), false, 0,
         400, KELDON_ERR_SESSION, "", ""},
        {"NUL byte before a bare LF, where an empty line would end the head",
         std::string("GET / HTTP/1.1\r\nHost: h\r\n\0\nX: y\r\n\r\n", 35), false, 0, 400, KELDON_ERR_SESSION,
         "/", "h"},
        {"NUL byte before the bare LF of a header line",
         std::string("GET / HTTP/1.1\r\nHost: h\r\nX: y\0\n\r\n", 33), false, 0, 400, KELDON_ERR_SESSION, "/",
         "h"},
        {"head larger than the line buffer", "GET / HTTP/1.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n",
         false, 0, 414, ENOSPC, "/", ""},
        {"peer closes inside the head", "GET / HTTP/1.1\r\nHost: h\r\n", true, 0, 0, EPIPE, "/", "h"},
        {"head never ends", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", false, 0, 408, KELDON_ERR_TIMEOUT, "/",
         "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row, so bytes that a refused head left unread cannot reach the
        // next one.
        Loopback wire;
        ASSERT_TRUE(wire.open(pool_, server_));
        ASSERT_TRUE(wire.client.send(c.bytes));
        if (c.close_after) {
            // Ends the sending side alone, which makes the next read fail with EPIPE. The row
            // whose head never ends keeps it open and so waits for the time-out instead.
            wire.client.shutdown_write();
        }
        keldon_request* r = keldon_request_new(pool_, 0, wire.conn, 1);
        ASSERT_NE(r, nullptr);
        // Reads the whole head from the connection, not just its first line, so line ends, buffer
        // size and real time-outs are covered, which the scripted lines leave out.
        EXPECT_EQ(keldon_request_parse_line(r), c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(str(r->decoded_path), c.path);
        EXPECT_EQ(str(r->host_name), c.host);
        keldon_object_release(r);
        wire.close();
    }
}

// Two heads arrive together, so reading the first may already bring the second into the buffer.
// Each must go to its own request, without loss or mixing.
TEST_F(WireParseTest, PipelinedHeadsInOneWrite) {
    Loopback wire;
    ASSERT_TRUE(wire.open(pool_, server_));
    ASSERT_TRUE(wire.client.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: b\r\n\r\n"));
    const char* expected[][2] = {{"/one", "a"}, {"/two", "b"}};
    for (auto& e : expected) {
        keldon_request* r = keldon_request_new(pool_, 0, wire.conn, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(keldon_request_parse_line(r), 1);
        EXPECT_EQ(str(r->decoded_path), e[0]);
        EXPECT_EQ(str(r->host_name), e[1]);
        keldon_object_release(r);
        // Called between two heads on the same connection. Bytes that were received but not yet
        // parsed have to survive it, or the second round would find no "/two".
        keldon_conn_compact(wire.conn);
    }
    wire.close();
}

}  // namespace
