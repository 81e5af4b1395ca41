// The request pipeline on requests without a connection: what each phase's hook results
// do, which phases run, what is answered, and the small entry points around it.
#include "http/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/static.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::capture_stage;
using keldon::test::Captured;
using keldon::test::parse_response;

// What the hooks of one case saw.
struct Seen {
    int result = 1;  // what the hook under test returns
    int handler = 0;
    int host_done = 0;
    int server_done = 0;
    int host_known = 0;
};
// Shared by the free-function hooks below and the test bodies. SetUp() resets it, so counts never
// carry over from one case to the next.
Seen g_seen;

// Ignores both arguments, so the same function fits in a server list as well as a host list; the
// result comes from g_seen at the time of the call.
int returns_result(void*, void*) noexcept {
    return g_seen.result;
}
// Answers 200 with a fixed four-byte body and never opens the mapped file. A 200 therefore shows
// that the handler phase was reached, not what is on disk.
int file_handler(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    g_seen.handler++;
    keldon_request_set_status(r, 200);
    // The announced length must match the four bytes of "file" written next.
    keldon_response_set_content_length(r, 4);
    keldon_response_write(r, "file", 4);
    return KELDON_HOOK_HANDLED;
}
int count_host_done(void*, void*) noexcept {
    g_seen.host_done++;
    return 1;
}
int count_server_done(void*, void*) noexcept {
    g_seen.server_done++;
    return 1;
}
int count_host_known(void*, void*) noexcept {
    g_seen.host_known++;
    return 1;
}
// Host phase 0: the first pass redirects internally to /b.txt.
int redirect_once(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    // Only the first path matches. After the redirect decoded_path is /b.txt, the hook lets the
    // request go on, and the redirects stop at one.
    if (std::string(keldon_string_cstr(r->decoded_path)) == "/a.txt") {
        keldon_response_redirect(r, "/b.txt", 0, 0, 1);
        return KELDON_HOOK_HANDLED;
    }
    return KELDON_HOOK_CONTINUE;
}

// A document root with two files and a folder, removed at the end.
class TempRoot {
public:
    TempRoot() {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/keldon-pipeline-XXXXXX";
        // On failure dir_ stays empty; SetUp() then fails its assertion and the destructor removes
        // nothing.
        if (::mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
            std::ofstream(dir_ + "/a.txt") << "a";
            std::ofstream(dir_ + "/b.txt") << "b";
            ::mkdir((dir_ + "/sub").c_str(), 0755);
        }
    }
    ~TempRoot() {
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Fixture holding one server, one host and one request at a time. The table tests call TearDown()
// and SetUp() by hand after each row, so both must work repeatedly on the same object, while root_
// and its files last for the whole test.
class PipelineTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        // The base class goes first: build() and make() allocate from pool_.
        PoolTest::SetUp();
        // A function-local static, so the library is initialised once per process and every later
        // SetUp() checks the remembered result.
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        ASSERT_FALSE(root_.dir().empty());
        g_seen = Seen{};
        captured_ = Captured{};
    }
    void TearDown() override {
        // The objects were made from pool_, so they are released before PoolTest::TearDown() runs.
        // Null entries are skipped, which covers a test that stopped early or a teardown with
        // nothing built since the last one.
        for (keldon_object* obj : {static_cast<keldon_object*>(request_), static_cast<keldon_object*>(host_),
                                   static_cast<keldon_object*>(server_)}) {
            if (obj != nullptr) {
                keldon_object_release(obj);
            }
        }
        // Cleared so that a following TearDown() without a new build() does not release the same
        // objects twice.
        request_ = nullptr;
        host_ = nullptr;
        server_ = nullptr;
        PoolTest::TearDown();
    }
    // A fresh server and host: the default mapping, a file handler last in phase 4 and
    // counters in the closing phases; output is captured ahead of the socket write.
    void build() {
        // The ASSERT macros need a function returning void, so build() returns nothing and leaves
        // its results in server_ and host_.
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        host_ = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, root_.dir().c_str());
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(keldon_httpd_add_host(server_, host_), 1);
        ASSERT_EQ(keldon_httpd_add_hook(server_, KELDON_SPHASE_OUTPUT, KELDON_HOOK_FIRST, capture_stage), 1);
        ASSERT_EQ(keldon_httpd_add_hook(server_, KELDON_SPHASE_DONE, KELDON_HOOK_FIRST, count_server_done),
                  1);
        ASSERT_EQ(
            keldon_httpd_add_hook(server_, KELDON_SPHASE_HOST_KNOWN, KELDON_HOOK_LAST, count_host_known), 1);
        // Mapping and file handler are added with LAST so that a hook a test adds later with FIRST
        // runs ahead of them in the same phase.
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_HANDLER, KELDON_HOOK_LAST, file_handler), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_DONE, KELDON_HOOK_FIRST, count_host_done), 1);
    }
    // Makes a request without a body for host_, so build() has to come first. It overwrites
    // request_ without releasing the old one: call it once per build(). Returning a pointer rules
    // out ASSERT here, so callers check for null themselves.
    keldon_request* make(const char* method, const char* uri) {
        request_ = keldon_request_new_internal(pool_, 0, method, uri, nullptr, 0, host_, nullptr);
        EXPECT_NE(request_, nullptr);
        if (request_ != nullptr) {
            request_->keepalive_requested = 1;
            // Starts at 1 so that a phase dropping keep-alive shows up as 0 afterwards.
            request_->keepalive_allowed = 1;
            // Ties the request to the fixture's buffer, which answered() reads once processing is
            // over.
            request_->data = &captured_;
        }
        return request_;
    }
    // The status line's code of what was written, 0 when nothing was.
    int answered() const {
        std::string bytes = captured_.bytes();
        // Checked before parsing, because substr(9, 3) throws on a status line shorter than nine
        // characters.
        if (bytes.empty()) {
            return 0;
        }
        // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 404 Not Found" the three from index 9
        // are "404".
        return std::atoi(parse_response(bytes).status_line.substr(9, 3).c_str());
    }

    TempRoot root_;
    keldon_httpd* server_ = nullptr;
    keldon_host* host_ = nullptr;
    keldon_request* request_ = nullptr;
    Captured captured_;
};

// Which hook list a table row adds returns_result to; none leaves the hooks as build() made them.
enum class where { none, server, host };

// Runs one request per row with a hook forced to return a given result in a given phase, then
// compares the answer, the handler count, the closing counters and keep-alive.
TEST_F(PipelineTest, PhaseResultsTable) {
    struct Case {
        const char* name;
        where list;
        // Phase within the chosen list; not read when the list is none.
        int phase;
        int result;
        const char* uri;
        int status;  // the answer's status; 0: nothing written
        bool handler;
        bool closing;  // host and server phase 6 ran
        // Expected value after processing, from a start of 1.
        uint32_t keepalive_allowed;
    };
    // The row names call result 3 handled, 4 respond and 5 abort. Every abort row writes nothing
    // and skips the closing phases, but keep-alive falls to 0 only for server phases 7 and 5 and
    // host phase 0; from host phase 1 on it stays 1. A respond row gives 500, as the hook sets no
    // status of its own.
    const Case cases[] = {
        {"no hook: the file handler answers", where::none, 0, 1, "/a.txt", 200, true, true, 1},
        {"server 7 respond", where::server, KELDON_SPHASE_PARSED, 4, "/a.txt", 500, false, true, 1},
        {"server 7 abort drops keep-alive", where::server, KELDON_SPHASE_PARSED, 5, "/a.txt", 0, false, false,
         0},
        {"server 7 other goes on", where::server, KELDON_SPHASE_PARSED, 0, "/a.txt", 200, true, true, 1},
        {"server 5 respond", where::server, KELDON_SPHASE_HOST_KNOWN, 4, "/a.txt", 500, false, true, 1},
        {"server 5 abort drops keep-alive", where::server, KELDON_SPHASE_HOST_KNOWN, 5, "/a.txt", 0, false,
         false, 0},
        {"server 5 handled responds", where::server, KELDON_SPHASE_HOST_KNOWN, 3, "/a.txt", 500, false, true,
         1},
        {"host 0 handled responds", where::host, KELDON_HPHASE_ACCESS, 3, "/a.txt", 500, false, true, 1},
        {"host 0 respond", where::host, KELDON_HPHASE_ACCESS, 4, "/a.txt", 500, false, true, 1},
        {"host 0 abort drops keep-alive", where::host, KELDON_HPHASE_ACCESS, 5, "/a.txt", 0, false, false, 0},
        {"host 0 other goes on on a first pass", where::host, KELDON_HPHASE_ACCESS, 0, "/a.txt", 200, true,
         true, 1},
        {"host 1 abort ends without answer", where::host, KELDON_HPHASE_MAP, 5, "/a.txt", 0, false, false, 1},
        {"host 1 other fails the mapping", where::host, KELDON_HPHASE_MAP, 0, "/a.txt", 500, false, true, 1},
        {"host 2 handled responds", where::host, KELDON_HPHASE_MAPPED, 3, "/a.txt", 500, false, true, 1},
        {"host 2 respond", where::host, KELDON_HPHASE_MAPPED, 4, "/a.txt", 500, false, true, 1},
        {"host 2 abort keeps keep-alive", where::host, KELDON_HPHASE_MAPPED, 5, "/a.txt", 0, false, false, 1},
        {"host 4 abort keeps keep-alive", where::host, KELDON_HPHASE_HANDLER, 5, "/a.txt", 0, false, false,
         1},
        {"host 4 respond", where::host, KELDON_HPHASE_HANDLER, 4, "/a.txt", 500, false, true, 1},
        {"missing file", where::none, 0, 1, "/missing.txt", 404, false, true, 1},
        {"host 13 abort after a missing file", where::host, KELDON_HPHASE_NO_HANDLER, 5, "/missing.txt", 0,
         false, false, 1},
        {"host 5 abort: no page, no closing phases", where::host, KELDON_HPHASE_ERROR_PAGE, 5, "/missing.txt",
         0, false, false, 1},
        {"OPTIONS asterisk", where::none, 0, 1, "*", 204, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        if (c.list == where::server) {
            // FIRST places the hook ahead of those from build(), so its result is seen before the
            // default mapping or the file handler can act.
            ASSERT_EQ(keldon_httpd_add_hook(server_, c.phase, KELDON_HOOK_FIRST, returns_result), 1);
        } else if (c.list == where::host) {
            ASSERT_EQ(keldon_host_add_hook(host_, c.phase, KELDON_HOOK_FIRST, returns_result), 1);
        }
        g_seen = Seen{};
        // Set after the reset, which would put result back to 1.
        g_seen.result = c.result;
        // Compared as a std::string, since == on two char pointers would compare addresses. The
        // asterisk form goes with OPTIONS.
        keldon_request* r = make(std::string(c.uri) == "*" ? "OPTIONS" : "GET", c.uri);
        ASSERT_NE(r, nullptr);
        keldon_request_process(r);
        EXPECT_EQ(answered(), c.status) << captured_.bytes();
        // An exact count, so a handler that ran twice fails as well.
        EXPECT_EQ(g_seen.handler, c.handler ? 1 : 0);
        EXPECT_EQ(g_seen.host_done, c.closing ? 1 : 0);
        EXPECT_EQ(g_seen.server_done, c.closing ? 1 : 0);
        EXPECT_EQ(r->keepalive_allowed, c.keepalive_allowed);
        // A full cycle gives the next row a new pool, server and empty capture. The SetUp() after
        // the last row leaves a valid, empty fixture for the TearDown() that gtest calls itself.
        TearDown();
        SetUp();
    }
}

// Each row spoils one property of an otherwise good request between make() and processing, and
// expects the matching error without the handler being called.
TEST_F(PipelineTest, RequestsAnsweredBeforeAnyPhase) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*prepare)(keldon_request* r);
        int status;
    };
    const Case cases[] = {
        {"status set by the parser", [](keldon_request* r) { keldon_request_set_status(r, 408); }, 408},
        {"version 3", [](keldon_request* r) { r->major = 3; }, 505},
        {"host port 0", [](keldon_request* r) { keldon_string_set(r->host_name, "t:0"); }, 400},
        {"host port with a letter", [](keldon_request* r) { keldon_string_set(r->host_name, "t:8x"); }, 400},
        {"path without leading slash", [](keldon_request* r) { keldon_string_set(r->decoded_path, "a.txt"); },
         400},
        {"Expect other than 100-continue",
         [](keldon_request* r) { keldon_request_set_header(r, "Expect", "something"); }, 417},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        keldon_request* r = make("GET", "/a.txt");
        ASSERT_NE(r, nullptr);
        c.prepare(r);
        keldon_request_process(r);
        EXPECT_EQ(answered(), c.status);
        EXPECT_EQ(g_seen.handler, 0);
        TearDown();
        SetUp();
    }
}

// The counterpart of the 417 row above: an Expect value is accepted in other letter case, and with
// minor version 0 even an unknown value such as "x" still ends in 200.
TEST_F(PipelineTest, ExpectContinueAndOlderVersionsPass) {
    struct Case {
        const char* name;
        uint8_t minor;
        const char* expect;
    };
    const Case cases[] = {{"100-continue in any case", 1, "100-Continue"},
                          {"HTTP/1.0 ignores Expect", 0, "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        keldon_request* r = make("GET", "/a.txt");
        ASSERT_NE(r, nullptr);
        r->minor = c.minor;
        keldon_request_set_header(r, "Expect", c.expect);
        keldon_request_process(r);
        EXPECT_EQ(answered(), 200);
        TearDown();
        SetUp();
    }
}

TEST_F(PipelineTest, NoHandlerGives404ForFilesAnd403ForFolders) {
    // std::pair deduces const char* from both literals, so paths of different lengths share one
    // element type in the list.
    for (auto [uri, status] : {std::pair{"/a.txt", 404}, std::pair{"/sub", 403}}) {
        SCOPED_TRACE(uri);
        // Built by hand instead of with build(), whose file_handler would answer 200 and hide the
        // statuses tested here.
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        host_ = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, root_.dir().c_str());
        ASSERT_TRUE(server_ != nullptr && host_ != nullptr && keldon_httpd_add_host(server_, host_));
        ASSERT_EQ(keldon_httpd_add_hook(server_, KELDON_SPHASE_OUTPUT, KELDON_HOOK_FIRST, capture_stage), 1);
        keldon_request* r = make("GET", uri);
        ASSERT_NE(r, nullptr);
        keldon_request_process(r);
        EXPECT_EQ(answered(), status);
        TearDown();
        SetUp();
    }
}

// Host phase 2: the file path moves to the one named by g_moved_to.
std::string g_moved_to;
// Changes file_path alone; decoded_path and whatever mapping recorded about the old file are left
// as they were.
int move_file_path(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    keldon_string_set(r->file_path, g_moved_to.c_str());
    return KELDON_HOOK_CONTINUE;
}

TEST_F(PipelineTest, FilePathChangedAfterMappingIsLookedAtAgain) {
    // Mapping reads the status of the path it found; a hook that then points the request
    // elsewhere must have the new path's status decide, not the old one's.
    struct Case {
        const char* uri;
        const char* moved_to;
        // The rows mirror each other: deciding by the old path would give 404 for the first and
        // 403 for the second, so a stale status fails both.
        int status;
    } cases[] = {{"/a.txt", "/sub", 403}, {"/sub", "/a.txt", 404}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // Must be set before processing, since the hook reads it while the request runs.
        g_moved_to = root_.dir() + c.moved_to;
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        host_ = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, root_.dir().c_str());
        ASSERT_TRUE(server_ != nullptr && host_ != nullptr && keldon_httpd_add_host(server_, host_));
        ASSERT_EQ(keldon_httpd_add_hook(server_, KELDON_SPHASE_OUTPUT, KELDON_HOOK_FIRST, capture_stage), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_MAPPED, KELDON_HOOK_FIRST, move_file_path), 1);
        keldon_request* r = make("GET", c.uri);
        ASSERT_NE(r, nullptr);
        keldon_request_process(r);
        EXPECT_EQ(answered(), c.status);
        TearDown();
        SetUp();
    }
}

// The first pass counts server phase 5, then redirect_once ends it in host phase 0. The second
// pass, for /b.txt, counts phase 5 again and goes on to the file handler.
TEST_F(PipelineTest, InternalRedirectRunsServerPhase5Again) {
    build();
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, redirect_once), 1);
    keldon_request* r = make("GET", "/a.txt");
    ASSERT_NE(r, nullptr);
    keldon_request_process(r);
    EXPECT_EQ(answered(), 200);
    EXPECT_EQ(g_seen.host_known, 2);
    // One and not two: the first pass was redirected before it reached the handler phase.
    EXPECT_EQ(g_seen.handler, 1);
    EXPECT_STREQ(keldon_string_cstr(r->decoded_path), "/b.txt");
    EXPECT_EQ(r->redirect_count, 1u);
}

// Differs from the abort rows of the table: nothing is written here either, yet the closing hooks
// of host and server each run once.
TEST_F(PipelineTest, Http11RequiredSendsNothingButClosesTheRequest) {
    build();
    keldon_request* r = make("GET", "/a.txt");
    ASSERT_NE(r, nullptr);
    keldon_request_set_status(r, 505);
    r->http11_required = 1;
    keldon_request_process(r);
    EXPECT_EQ(answered(), 0);
    EXPECT_EQ(g_seen.host_done, 1);
    EXPECT_EQ(g_seen.server_done, 1);
}

TEST_F(PipelineTest, Http2EntryBuildsTheRequestLine) {
    struct Case {
        const char* name;
        uint32_t line_limit;
        int status;
    };
    // The line "GET /a.txt?q=1 HTTP/2.0" has 3 + 1 + 10 + 1 + 8 = 23 characters: it fits in 4096
    // but exceeds 20, hence 414.
    const Case cases[] = {{"within the limit", 4096, 200}, {"longer than the limit", 20, 414}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        keldon_httpd_set_limits(server_, 0, 0, 0, 0, c.line_limit, 0, 0, 0, 0);
        keldon_request* r = make("GET", "/a.txt?q=1");
        ASSERT_NE(r, nullptr);
        r->http11_required = 0;
        // Starts at a value other than the expected 0, so the check below proves that the call
        // wrote to it.
        uint32_t required = 7;
        keldon_request_process_h2(r, &required);
        // Holds for both rows: the line is stored in full even when it is over the limit.
        EXPECT_STREQ(keldon_string_cstr(r->request_line), "GET /a.txt?q=1 HTTP/2.0");
        EXPECT_EQ(answered(), c.status);
        EXPECT_EQ(required, 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(PipelineTest, FollowSwitchAndNullRequests) {
    build();
    keldon_request* r = make("GET", "/a.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->follow_local_redirects, 1u);
    EXPECT_EQ(keldon_request_set_follow_local_redirects(r, 0), 1);
    EXPECT_EQ(r->follow_local_redirects, 0u);
    // Any non-zero value is stored as 1, so 5 reads back as 1.
    EXPECT_EQ(keldon_request_set_follow_local_redirects(r, 5), 1);
    EXPECT_EQ(r->follow_local_redirects, 1u);
    EXPECT_EQ(keldon_request_set_follow_local_redirects(nullptr, 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_discard_body(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // These return nothing to check; the test passes if each call simply comes back when given
    // null.
    keldon_request_process(nullptr);
    keldon_connection_main(nullptr);
    keldon_connection_serve_http1(nullptr, server_);
}

TEST_F(PipelineTest, DiscardReadsTheBodyToItsEnd) {
    build();
    // Created directly because make() passes no body. The text is ten digits and three letters,
    // matching the length of 13.
    request_ = keldon_request_new_internal(pool_, 0, "POST", "/a.txt", "0123456789abc", 13, host_, nullptr);
    ASSERT_NE(request_, nullptr);
    EXPECT_EQ(keldon_request_discard_body(request_), 1);
    EXPECT_EQ(request_->body_consumed, 13u);
}

TEST_F(PipelineTest, UndecodedChunkedBodyIsNeverReadToItsEnd) {
    build();
    // A request as the parser leaves it: no in-memory body.
    request_ = keldon_request_new(pool_, 0, nullptr, 0);
    ASSERT_NE(request_, nullptr);
    // Succeeds while no body is announced, which shows that the header set next is what makes the
    // second call fail.
    EXPECT_EQ(keldon_request_discard_body(request_), 1);
    ASSERT_EQ(keldon_request_set_header(request_, "Transfer-Encoding", "chunked"), 1);
    // Without a connection to frame it from, it cannot be dropped (body_test.cpp covers
    // dropping one read from a connection).
    EXPECT_EQ(keldon_request_discard_body(request_), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
}

}  // namespace
