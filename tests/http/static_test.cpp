// Mapping a request's URL to a file (the document root, aliases through host phase 1,
// PATH_INFO, the statuses of the ways it fails) and the static-file handler: byte ranges,
// conditional requests, content types through host phase 3, host phase 12, directory
// redirects and index files, run through the pipeline with a capture stage in front of
// the socket.
#include "http/static.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"
#include "tests/support/pool_fixture.h"

namespace {

// A hook gets no data of its own from the test, so the result it shall return passes through this
// global. A test sets it before the mapping runs and must not count on the value an earlier case
// left.
int g_map_result = 1;
int fixed_map_result(void*, void*) noexcept {
    return g_map_result;
}

// Each test gets a fresh folder with two trees: root, the document root, and other, which the
// alias /files points to. The alias takes effect through keldon_hook_map_alias, so that hook is
// registered on the map phase too. Requests made through request() are kept in requests_ and
// released in TearDown().
class MapTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        char tmpl[] = "/tmp/keldon-map-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::mkdir((dir_ + "/root").c_str(), 0755);
        ::mkdir((dir_ + "/root/sub").c_str(), 0755);
        ::mkdir((dir_ + "/other").c_str(), 0755);
        std::ofstream(dir_ + "/root/a.txt") << "a";
        std::ofstream(dir_ + "/root/sub/s.html") << "s";
        std::ofstream(dir_ + "/other/c.txt") << "c";
        host_ = keldon_host_new(pool_, 0, nullptr, 80, nullptr, (dir_ + "/root").c_str());
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(keldon_host_set_alias(host_, "/files", (dir_ + "/other").c_str()), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias), 1);
    }
    // Requests are released before the host they were made on, and both before the base class
    // takes down the pool. host_ is still null when SetUp() stopped at an earlier assertion.
    void TearDown() override {
        for (keldon_request* r : requests_) {
            keldon_object_release(r);
        }
        if (host_ != nullptr) {
            keldon_object_release(host_);
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
        PoolTest::TearDown();
    }
    // Makes a GET request on the given host, or on the fixture's own when none is given. The
    // fixture owns the reference: a test that needs the request gone sooner must release it and
    // clear requests_, or TearDown() releases it a second time.
    keldon_request* request(const char* uri, keldon_host* host = nullptr) {
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "GET", uri, nullptr, 0, host ? host : host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            requests_.push_back(r);
        }
        return r;
    }
    static std::string str(const keldon_string* s) { return keldon_string_cstr(s); }

    std::string dir_;
    keldon_host* host_ = nullptr;
    std::vector<keldon_request*> requests_;
};

TEST_F(MapTest, MapsUnderTheRootOrAnAlias) {
    struct Case {
        const char* name;
        const char* uri;
        std::string file;  // under the test folder
        const char* file_name;
        const char* extension;
        const char* path_info;
    };
    // Mapping does not ask for the file to exist: the missing file and /filesx/c.txt still get a
    // path. /filesx begins with the letters of the alias, but no slash follows them, so the root
    // is used. In /a.txt/more/info the file a.txt ends the walk through the folders, and the rest
    // becomes PATH_INFO. A folder with its slash has neither file name nor extension.
    const Case cases[] = {
        {"file under the root", "/a.txt", "/root/a.txt", "a.txt", "txt", ""},
        {"file in a folder", "/sub/s.html", "/root/sub/s.html", "s.html", "html", ""},
        {"folder itself", "/sub/", "/root/sub/", "", "", ""},
        {"missing file", "/nothing.txt", "/root/nothing.txt", "nothing.txt", "txt", ""},
        {"alias", "/files/c.txt", "/other/c.txt", "c.txt", "txt", ""},
        {"alias matched without case", "/FILES/c.txt", "/other/c.txt", "c.txt", "txt", ""},
        {"alias prefix only at a slash", "/filesx/c.txt", "/root/filesx/c.txt", "c.txt", "txt", ""},
        {"PATH_INFO after a file", "/a.txt/more/info", "/root/a.txt", "a.txt", "txt", "/more/info"},
        {"encoded backslash becomes a slash", "/sub%5Cs.html", "/root/sub/s.html", "s.html", "html", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request(c.uri);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(keldon_request_map_file(r), 1);
        EXPECT_EQ(str(r->file_path), dir_ + c.file);
        EXPECT_EQ(str(r->file_name), c.file_name);
        EXPECT_EQ(str(r->file_extension), c.extension);
        EXPECT_EQ(str(r->path_info), c.path_info);
        EXPECT_EQ(r->status, 0u);
    }
}

TEST_F(MapTest, HostPhase1Results) {
    struct Case {
        const char* name;
        int result;
        int mapped;
        int32_t error;  // checked when not mapped
    };
    // CONTINUE alone hands over to the mapping under the root; the other three results make
    // keldon_request_map_file() return 0. An error of -1 means that the code is not compared, so
    // just the abort is tied to one, EINTR.
    const Case cases[] = {
        {"continue maps under the root", KELDON_HOOK_CONTINUE, 1, 0},
        {"abort", KELDON_HOOK_ABORT, 0, EINTR},
        {"respond fails the mapping", KELDON_HOOK_RESPOND, 0, -1},
        {"other fails the mapping", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_host* h = keldon_host_new(pool_, 0, nullptr, 80, nullptr, (dir_ + "/root").c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(keldon_host_add_hook(h, KELDON_HPHASE_MAP, KELDON_HOOK_FIRST, fixed_map_result), 1);
        g_map_result = c.result;
        keldon_request* r = request("/a.txt", h);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(keldon_request_map_file(r), c.mapped);
        if (c.mapped) {
            EXPECT_EQ(str(r->file_path), dir_ + "/root/a.txt");
        } else if (c.error != -1) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        // The requests were made on h, so they go before it. Clearing the list keeps TearDown()
        // from releasing them again.
        for (keldon_request*& q : requests_) {
            keldon_object_release(q);
        }
        requests_.clear();
        keldon_object_release(h);
    }
}

TEST_F(MapTest, FailuresSetTheirStatus) {
    // A path that climbs above the root, as a module could have rewritten it.
    keldon_request* r = request("/a.txt");
    ASSERT_NE(r, nullptr);
    // Written straight into the decoded path, after the URL was parsed, so the mapping itself has
    // to notice the climb above the root and answer 400.
    ASSERT_EQ(keldon_string_set(r->decoded_path, "/../a.txt"), 1);
    EXPECT_EQ(keldon_request_map_file(r), 0);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_BAD_URI);

    // Longer than any path the file system takes.
    std::string long_uri = "/" + std::string(5000, 'a');
    // One slash and 5000 letters make 5001 characters even before the root is put in front, beyond
    // the 4096 that Linux allows for a path.
    r = request(long_uri.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_map_file(r), 0);
    EXPECT_EQ(r->status, 414u);
    EXPECT_EQ(keldon_error_get(), ENAMETOOLONG);

    // No document root.
    keldon_host* rootless = keldon_host_new(pool_, 0, nullptr, 80, nullptr, nullptr);
    ASSERT_NE(rootless, nullptr);
    r = request("/a.txt", rootless);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_map_root(r), 0);
    EXPECT_EQ(r->status, 404u);
    for (keldon_request*& q : requests_) {
        keldon_object_release(q);
    }
    requests_.clear();
    keldon_object_release(rootless);

    // A null request makes both mapping functions return 0, while the hook answers CONTINUE, as it
    // does for a URL without an alias.
    EXPECT_EQ(keldon_request_map_file(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_map_root(nullptr), 0);
    EXPECT_EQ(keldon_hook_map_alias(nullptr, nullptr), KELDON_HOOK_CONTINUE);
}

TEST_F(MapTest, AliasHookResults) {
    keldon_request* r = request("/files/c.txt");
    ASSERT_NE(r, nullptr);
    // Called directly, without keldon_request_map_file(), to see the hook's own result: HANDLED
    // means it has set the file path, CONTINUE leaves the mapping to the root and the status
    // untouched.
    EXPECT_EQ(keldon_hook_map_alias(r, nullptr), KELDON_HOOK_HANDLED);
    EXPECT_EQ(str(r->file_path), dir_ + "/other/c.txt");
    r = request("/a.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_hook_map_alias(r, nullptr), KELDON_HOOK_CONTINUE);
    EXPECT_EQ(r->status, 0u);
}

// ---- byte ranges and boundaries --------------------------------------------------------

TEST(RangeParse, SpecsAgainstALength) {
    struct Case {
        const char* name;
        const char* range;
        uint64_t length;
        int valid;
        uint64_t first, last;
    };
    // The text is one range without its unit. Both ends are inclusive, so the last byte of 1000 is
    // 999, and a larger end is cut to it. A suffix counts back from the end: -100 gives 1000 - 100
    // = 900 to 999, and one larger than the file gives all of it. Numbers too big for 64 bits must
    // not wrap: as an end or a suffix they act as very large, as a start they fail. An empty file
    // has no valid range, since it has no last byte.
    const Case cases[] = {
        {"first hundred", "0-99", 1000, 1, 0, 99},
        {"from an offset to the end", "500-", 1000, 1, 500, 999},
        {"suffix", "-100", 1000, 1, 900, 999},
        {"suffix longer than the file", "-2000", 1000, 1, 0, 999},
        {"end cut to the file", "990-5000", 1000, 1, 990, 999},
        {"last byte", "999-999", 1000, 1, 999, 999},
        {"end beyond any number", "0-99999999999999999999999", 1000, 1, 0, 999},
        {"suffix beyond any number", "-99999999999999999999999", 1000, 1, 0, 999},
        {"start at the length", "1000-", 1000, 0, 0, 0},
        {"start beyond any number", "99999999999999999999999-", 1000, 0, 0, 0},
        {"start past the length", "1000-1001", 1000, 0, 0, 0},
        {"end before start", "100-99", 1000, 0, 0, 0},
        {"suffix of nothing", "-0", 1000, 0, 0, 0},
        {"empty file", "0-", 0, 0, 0, 0},
        {"suffix of an empty file", "-5", 0, 0, 0, 0},
        {"no dash", "100", 1000, 0, 0, 0},
        {"dash alone", "-", 1000, 0, 0, 0},
        {"letters", "a-b", 1000, 0, 0, 0},
        {"sign", "+1-5", 1000, 0, 0, 0},
        {"second dash", "1-5-", 1000, 0, 0, 0},
        {"negative end", "5--1", 1000, 0, 0, 0},
        {"inner blank", "0- 99", 1000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t first = 77;
        uint64_t last = 77;
        EXPECT_EQ(keldon_range_parse(c.range, c.length, &first, &last), c.valid);
        if (c.valid) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
    uint64_t first = 0;
    EXPECT_EQ(keldon_range_parse(nullptr, 10, &first, &first), 0);
    EXPECT_EQ(keldon_range_parse("0-1", 10, nullptr, &first), 0);
}

class BoundaryTest : public keldon::test::PoolTest {};

TEST_F(BoundaryTest, MadeFromTheTypeAndTwoDates) {
    keldon_host* host = keldon_host_new(pool_, 0, nullptr, 80, nullptr, "/tmp");
    ASSERT_NE(host, nullptr);
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/", nullptr, 0, host, nullptr);
    ASSERT_NE(r, nullptr);
    keldon_string* out = keldon_string_new(pool_, 0, nullptr);
    ASSERT_NE(out, nullptr);
    // The boundary is the type cut or padded with underscores to 16 characters, with '/' and '.'
    // turned into underscores, then two more underscores, a number for the host's creation date,
    // an underscore and a number for the request's arrival, both in hex.
    struct Case {
        const char* name;
        const char* type;
        keldon_date created, received;
        const char* boundary;
    };
    // Fields: hour, minute, second, month (from 0), day, weekday, yearday, year.
    const Case cases[] = {
        {"short type padded",
         "text/plain",
         {10, 20, 30, 2, 15, 0, 0, 2024, "GMT"},
         {23, 59, 59, 11, 31, 0, 0, 2026, "GMT"},
         "text_plain________3c50e80_a6eff000"},
        {"long type cut to 16",
         "application/vnd.example+json",
         {10, 20, 30, 2, 15, 0, 0, 2024, "GMT"},
         {23, 59, 59, 11, 31, 0, 0, 9999, "GMT"},
         "application_vnd___3c50e80_37e46800"},
        {"empty type",
         "",
         {0, 0, 0, 0, 1, 0, 0, 2000, "GMT"},
         {0, 0, 0, 0, 1, 0, 0, 2000, "GMT"},
         "__________________fa0_fa0"},
    };
    // Each expected number is the product of minute + 1, second + 1, month + 1, day + 1 and the
    // year, kept to 32 bits; the hour plays no part. For the first date 21 * 31 * 3 * 16 * 2024 =
    // 63245952, which is 3c50e80 in hex. The year 9999 passes the limit: 60 * 60 * 12 * 32 * 9999
    // = 13822617600, and less 3 * 2^32 this leaves 937715712, or 37e46800.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both dates are set by hand, as the real ones would differ on each run. out is used again
        // for each case, so the function has to replace its old text, not add to it.
        host->created = c.created;
        r->received = c.received;
        ASSERT_EQ(keldon_multipart_boundary(r, c.type, out), 1);
        EXPECT_STREQ(keldon_string_cstr(out), c.boundary);
    }
    EXPECT_EQ(keldon_multipart_boundary(nullptr, "x", out), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_object_release(out);
    keldon_object_release(r);
    keldon_object_release(host);
}

// ---- the handler through the pipeline ---------------------------------------------------

// What each host phase 12 call saw, and what the hook does.
struct PhaseLog {
    std::vector<std::string> calls;  // "first" or "second <type>"
    // Returned by the first and the second call. CONTINUE lets the handler carry on; the tests use
    // HANDLED and RESPOND to make it stop without sending anything.
    int first_result = KELDON_HOOK_CONTINUE;
    int second_result = KELDON_HOOK_CONTINUE;
    // Each of these three makes the first call switch off one option that the handler then acts
    // on: reading ranges, checking conditions, looking up the type.
    bool clear_ranges = false;
    bool clear_conditional = false;
    bool keep_type = false;
};
// Global because the hook gets no pointer to the fixture. SetUp() resets it, as it outlives each
// test.
PhaseLog g_phase12;

// second points to the handler's options. The first call comes before the type is looked up, so
// the options can still be changed; on the second the type is known and goes into the log. Both
// calls return what the test has asked for.
int watch_static_phase(void*, void* second) noexcept {
    auto* o = static_cast<keldon_static_options*>(second);
    if (!o->second_call) {
        g_phase12.calls.emplace_back("first");
        if (g_phase12.clear_ranges) {
            o->ranges = 0;
        }
        if (g_phase12.clear_conditional) {
            o->conditional = 0;
        }
        if (g_phase12.keep_type) {
            o->resolve_type = 0;
        }
        return g_phase12.first_result;
    }
    g_phase12.calls.push_back(std::string("second ") + keldon_string_cstr(o->content_type));
    return g_phase12.second_result;
}

int g_type_result = KELDON_HOOK_CONTINUE;
int fixed_type_result(void*, void*) noexcept {
    return g_type_result;
}

// A host rooted in a fresh folder with the engine's default routines, requests run through
// keldon_request_process, and what they send caught before the socket. Requests made with
// wired() have a real connection (ranges are only read for those).
class StaticTest : public keldon::test::EngineTest {
protected:
    // The order on the handler phase matters: the slash redirect runs first, the index lookup next
    // and the file sender last, so a folder is dealt with before it could be taken for a file to
    // send. The alias hook, the type lookup and the phase 12 watcher complete the host.
    void SetUp() override {
        EngineTest::SetUp();
        char tmpl[] = "/tmp/keldon-static-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(keldon_host_set_root(host_, dir_.c_str()), 1);
        // Two folders stand in the way of index files: /both/index.htm has the first index name
        // itself, and /with/index.html.d is offered as a candidate in the index redirect test.
        for (const char* d : {"/sub", "/with", "/with/index.html.d", "/a dir", "/both", "/both/index.htm"}) {
            ::mkdir((dir_ + d).c_str(), 0755);
        }
        write("/ten.txt", "0123456789");
        write("/data.xyz", "xyz");
        write("/with/index.html", "<p>index</p>");
        write("/both/index.html", "second name");
        ASSERT_EQ(keldon_host_add_mime_type(host_, "txt", "text/plain"), 1);
        ASSERT_EQ(keldon_host_add_mime_type(host_, "html", "text/html"), 1);
        ASSERT_EQ(keldon_host_add_index_file(host_, "index.htm"), 1);
        ASSERT_EQ(keldon_host_add_index_file(host_, "index.html"), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias), 1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST,
                                       keldon_hook_directory_slash),
                  1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_HANDLER, KELDON_HOOK_MIDDLE,
                                       keldon_hook_directory_index),
                  1);
        ASSERT_EQ(
            keldon_host_add_hook(host_, KELDON_HPHASE_HANDLER, KELDON_HOOK_LAST, keldon_response_send_file),
            1);
        ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_TYPE, KELDON_HOOK_LAST, keldon_hook_content_type),
                  1);
        ASSERT_EQ(
            keldon_host_add_hook(host_, KELDON_HPHASE_STATIC_FILE, KELDON_HOOK_FIRST, watch_static_phase), 1);
        // capture() puts in the stage that catches output before the socket. The globals are reset
        // after it, since they keep their values from one test to the next.
        capture();
        g_phase12 = PhaseLog{};
        g_type_result = KELDON_HOOK_CONTINUE;
    }
    void TearDown() override {
        // Requests first (they may be the connection's current one), then the connection,
        // before the pool they all live in goes.
        for (keldon_request* r : requests_) {
            keldon_object_release(r);
        }
        requests_.clear();
        link_.close();
        EngineTest::TearDown();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void write(const std::string& name, const std::string& bytes) {
        // Opening for output cuts the file to nothing and writes it again in place, so it stays
        // the same file on disk. The temporary stream is closed at the end of the statement,
        // before a request can read the file.
        std::ofstream(dir_ + name, std::ios::binary) << bytes;
    }
    keldon_request* wired(const char* method, const char* uri) {
        // The connection is opened on first use and shared by the later wired requests of the
        // test.
        if (link_.conn == nullptr) {
            EXPECT_TRUE(link_.open(pool_, server_));
        }
        return request(method, uri, link_.conn);
    }
    // Runs the request with the headers given and returns what reached the output.
    keldon::test::Response run(keldon_request* r,
                               std::vector<std::pair<const char*, std::string>> headers = {}) {
        // Emptied first, so the parsed response holds this request's output alone. The headers
        // must be set before keldon_request_process(), which takes the request through the
        // pipeline.
        captured_ = keldon::test::Captured{};
        for (const auto& [name, value] : headers) {
            EXPECT_EQ(keldon_request_set_header(r, name, value.c_str()), 1);
        }
        keldon_request_process(r);
        return keldon::test::parse_response(captured_.bytes());
    }
    // The file's Last-Modified date moved by the seconds given, as an HTTP date.
    static std::string last_modified(keldon_request* r, int32_t delta) {
        // Worked out from r->file_status, so the request must have been mapped and examined
        // before, by hand or by run(). A delta of -1 or 1 gives the nearest dates that HTTP,
        // counting whole seconds, can tell apart. The time object belongs to this function and is
        // released once the text is formatted.
        keldon_time* t = keldon_request_last_modified(r);
        EXPECT_NE(t, nullptr);
        if (t == nullptr) {
            return "";
        }
        keldon_time_add_seconds(t, delta);
        char text[KELDON_DATE_HTTP_SIZE];
        keldon_time_format_buf(t, text, KELDON_TIME_HTTP);
        keldon_object_release(t);
        return text;
    }

    std::string dir_;
    keldon::test::Loopback link_;
};

TEST_F(StaticTest, RangeHeadersGiveTheirParts) {
    struct Case {
        const char* name;
        const char* range;
        const char* status;
        const char* content_range;  // "<none>" when absent
        const char* body;
    };
    // Empty entries between commas vanish; with none left the header counts as absent. Several
    // ranges are honoured only if they do not overlap and do not add up to more than the file: 1-2
    // twice is just 4 bytes of 10 and still gives the whole file, because the two overlap, while
    // 0-4 with the last 6 asks for 5 + 6 = 11.
    const Case cases[] = {
        {"one range", "bytes=2-4", "HTTP/1.1 206 Partial Content", "bytes 2-4/10", "234"},
        {"unit without case", "BYTES=2-4", "HTTP/1.1 206 Partial Content", "bytes 2-4/10", "234"},
        {"blanks around the range", "bytes=  7- ", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789"},
        {"suffix", "bytes=-3", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789"},
        {"empty ranges are dropped", "bytes=,,0-0,", "HTTP/1.1 206 Partial Content", "bytes 0-0/10", "0"},
        {"other unit", "items=2-4", "HTTP/1.1 200 OK", "<none>", "0123456789"},
        {"no range at all", "bytes=", "HTTP/1.1 200 OK", "<none>", "0123456789"},
        {"overlapping ranges", "bytes=0-5,4-9", "HTTP/1.1 200 OK", "<none>", "0123456789"},
        {"the same range twice", "bytes=1-2,1-2", "HTTP/1.1 200 OK", "<none>", "0123456789"},
        {"more bytes than the file", "bytes=0-4,-6", "HTTP/1.1 200 OK", "<none>", "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::Response got = run(wired("GET", "/ten.txt"), {{"Range", c.range}});
        EXPECT_EQ(got.status_line, c.status);
        EXPECT_EQ(got.header("Content-Range"), c.content_range);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(std::strlen(c.body)));
        EXPECT_EQ(got.header("Content-Type"), "text/plain");
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(captured_.ends, 1);
    }
}

TEST_F(StaticTest, UnsatisfiableRangesGet416WithTheSize) {
    // 416 comes when no entry of the list is valid: in bytes=5-2,20-30 the first ends before it
    // starts and the second begins past byte 9. Valid entries beside an invalid one still give a
    // 206, as the next test shows with its x-y.
    for (const char* range : {"bytes=10-", "bytes=abc", "bytes=5-2,20-30", "bytes=-0"}) {
        SCOPED_TRACE(range);
        keldon_request* r = wired("GET", "/ten.txt");
        keldon::test::Response got = run(r, {{"Range", range}});
        EXPECT_EQ(got.status_line, "HTTP/1.1 416 Requested Range Not Satisfiable");
        EXPECT_EQ(got.header("Content-Range"), "bytes */10");
        EXPECT_EQ(got.header("Connection"), "Close");
    }
}

TEST_F(StaticTest, SeveralRangesMakeAMultipartBody) {
    keldon_request* r = wired("GET", "/ten.txt");
    keldon::test::Response got = run(r, {{"Range", "bytes=7-8, 1-2,x-y"}});
    EXPECT_EQ(got.status_line, "HTTP/1.1 206 Partial Content");
    const std::string type = got.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
    const std::string boundary = type.substr(prefix.size());
    // 16 characters of type and two underscores make the 18 compared; what follows depends on
    // dates and is taken as it came.
    EXPECT_EQ(boundary.compare(0, 18, "text_plain________"), 0) << boundary;
    // Body parts in list order; the invalid range is skipped.
    EXPECT_EQ(got.body,
              "--" + boundary +
                  "\r\nContent-Type: text/plain\r\nContent-Range: bytes 7-8/10\r\nContent-Length: 2\r\n\r\n"
                  "78\r\n--" +
                  boundary +
                  "\r\nContent-Type: text/plain\r\nContent-Range: bytes 1-2/10\r\nContent-Length: 2\r\n\r\n"
                  "12\r\n--" +
                  boundary + "--\r\n");
    // No length, no chunks: the body ends with the connection.
    EXPECT_EQ(got.header("Content-Length"), "<none>");
    EXPECT_EQ(got.header("Transfer-Encoding"), "<none>");
    EXPECT_EQ(got.header("Connection"), "Close");
    EXPECT_FALSE(keldon_request_keep_alive(r));
}

TEST_F(StaticTest, RangeCountIsCapped) {
    std::string many = "bytes=0-0";
    for (uint32_t i = 1; i < KELDON_MAX_RANGES; i++) {
        many += ",0-0";
    }
    // At the cap the list is honoured (here: overlapping, so the whole file); one more range
    // and the header is not read at all, not even for its validity.
    keldon::test::Response at_cap = run(wired("GET", "/ten.txt"), {{"Range", many}});
    EXPECT_EQ(at_cap.status_line, "HTTP/1.1 200 OK");
    // One x before the loop and KELDON_MAX_RANGES in it make one entry more than the cap. None is
    // valid, so a header that was read would give 416; the 200 shows that it was not.
    std::string beyond = "bytes=x";
    for (uint32_t i = 0; i < KELDON_MAX_RANGES; i++) {
        beyond += ",x";
    }
    keldon::test::Response over = run(wired("GET", "/ten.txt"), {{"Range", beyond}});
    EXPECT_EQ(over.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(over.body, "0123456789");
}

TEST_F(StaticTest, RangesAreNotReadWhereTheyDoNotApply) {
    struct Case {
        const char* name;
        bool wired;
        std::vector<std::pair<const char*, std::string>> headers;
        bool clear_ranges;
    };
    // request() makes a request without a connection, wired() one with it. The If-Range case ends
    // at 200, since an entity tag cannot match a file that carries none.
    const Case cases[] = {
        {"internal request", false, {{"Range", "bytes=0-1"}}, false},
        {"Content-Disposition present",
         true,
         {{"Range", "bytes=0-1"}, {"Content-Disposition", "inline"}},
         false},
        {"host phase 12 turned them off", true, {{"Range", "bytes=0-1"}}, true},
        {"If-Range that is no date", true, {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, as the global would otherwise keep the value from the case before.
        g_phase12.clear_ranges = c.clear_ranges;
        keldon::test::Response got =
            run(c.wired ? wired("GET", "/ten.txt") : request("GET", "/ten.txt"), c.headers);
        EXPECT_EQ(got.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(got.body, "0123456789");
    }
}

TEST_F(StaticTest, IfRangeKeepsTheRangeOnlyForTheSameDate) {
    // The probe is mapped and examined by hand so that last_modified() has a file status to work
    // on; it is not run itself.
    keldon_request* probe = request("GET", "/ten.txt");
    ASSERT_EQ(keldon_request_map_file(probe), 1);
    ASSERT_TRUE(keldon_os_stat(keldon_string_cstr(probe->file_path), &probe->file_status));
    const std::string same = last_modified(probe, 0);
    const std::string earlier = last_modified(probe, -1);
    keldon::test::Response got = run(wired("GET", "/ten.txt"), {{"Range", "bytes=0-1"}, {"If-Range", same}});
    EXPECT_EQ(got.status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(got.body, "01");
    got = run(wired("GET", "/ten.txt"), {{"Range", "bytes=0-1"}, {"If-Range", earlier}});
    EXPECT_EQ(got.status_line, "HTTP/1.1 200 OK");
    // With conditional requests off, If-Range is not looked at.
    g_phase12.clear_conditional = true;
    got = run(wired("GET", "/ten.txt"), {{"Range", "bytes=0-1"}, {"If-Range", earlier}});
    EXPECT_EQ(got.status_line, "HTTP/1.1 206 Partial Content");
}

TEST_F(StaticTest, ConditionalRequests) {
    keldon_request* probe = request("GET", "/ten.txt");
    ASSERT_EQ(keldon_request_map_file(probe), 1);
    ASSERT_TRUE(keldon_os_stat(keldon_string_cstr(probe->file_path), &probe->file_status));
    const std::string same = last_modified(probe, 0);
    const std::string earlier = last_modified(probe, -1);
    const std::string later = last_modified(probe, 1);
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> headers;
        uint32_t status;
    };
    // Some cases carry two headers to show which one decides. If-None-Match with a valid tag
    // replaces If-Modified-Since, whose date alone would give 304; without quotes it is no tag
    // list, so the date counts again and 304 comes. If-Match: * replaces If-Unmodified-Since,
    // whose earlier date alone would give 412. Dates that do not parse are ignored.
    const Case cases[] = {
        {"modified since: same date", {{"If-Modified-Since", same}}, 304},
        {"modified since: later date", {{"If-Modified-Since", later}}, 304},
        {"modified since: a second earlier", {{"If-Modified-Since", earlier}}, 200},
        {"modified since: not a date", {{"If-Modified-Since", "yesterday"}}, 200},
        {"unmodified since: same date", {{"If-Unmodified-Since", same}}, 200},
        {"unmodified since: a second earlier", {{"If-Unmodified-Since", earlier}}, 412},
        {"unmodified since: not a date", {{"If-Unmodified-Since", "x"}}, 200},
        {"none match: any", {{"If-None-Match", "*"}}, 304},
        {"none match: a tag files never carry", {{"If-None-Match", "\"a\", W/\"b\""}}, 200},
        {"none match takes the place of modified since",
         {{"If-None-Match", "\"a\""}, {"If-Modified-Since", same}},
         200},
        {"none match that is no tag list is ignored",
         {{"If-None-Match", "a"}, {"If-Modified-Since", same}},
         304},
        {"match: any", {{"If-Match", "*"}}, 200},
        {"match: a tag files never carry", {{"If-Match", "\"a\""}}, 412},
        {"match takes the place of unmodified since",
         {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
         200},
        {"match with an unclosed tag is ignored", {{"If-Match", "\"a"}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An internal request is enough: conditions, unlike ranges, are checked without a
        // connection too.
        keldon::test::Response got = run(request("GET", "/ten.txt"), c.headers);
        EXPECT_EQ(got.status_line.substr(9, 3), std::to_string(c.status)) << got.status_line;
        if (c.status == 304) {
            EXPECT_EQ(got.body, "");
            EXPECT_EQ(got.header("Content-Length"), "<none>");
        }
    }
    // Host phase 12 can turn them off.
    g_phase12.clear_conditional = true;
    keldon::test::Response got = run(request("GET", "/ten.txt"), {{"If-Modified-Since", same}});
    EXPECT_EQ(got.status_line, "HTTP/1.1 200 OK");
}

TEST_F(StaticTest, SuccessfulResponseCarriesLengthTypeAndLastModified) {
    keldon_request* r = request("GET", "/ten.txt");
    keldon::test::Response got = run(r);
    EXPECT_EQ(got.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.header("Content-Length"), "10");
    EXPECT_EQ(got.header("Content-Type"), "text/plain");
    // Asked for after the run, when the pipeline has filled in the file status.
    EXPECT_EQ(got.header("Last-Modified"), last_modified(r, 0));
    EXPECT_EQ(got.body, "0123456789");
    EXPECT_EQ(keldon_request_is_static_file(r), 1);
    EXPECT_TRUE(keldon_request_keep_alive(r));

    got = run(request("HEAD", "/ten.txt"));
    EXPECT_EQ(got.header("Content-Length"), "10");
    EXPECT_EQ(got.body, "");
}

TEST_F(StaticTest, MethodsOtherThanGetAndHead) {
    keldon::test::Response got = run(request("POST", "/ten.txt"));
    EXPECT_EQ(got.status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(got.header("Allow"), "OPTIONS, HEAD, GET");
    got = run(request("OPTIONS", "/ten.txt"));
    EXPECT_EQ(got.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(got.header("Allow"), "OPTIONS, HEAD, GET");
    // Both methods are answered without host phase 12 being run.
    EXPECT_TRUE(g_phase12.calls.empty());
}

TEST_F(StaticTest, HostPhase12RunsBeforeAndAfterTheType) {
    run(request("GET", "/ten.txt"));
    EXPECT_EQ(g_phase12.calls, (std::vector<std::string>{"first", "second text/plain"}));

    struct Case {
        const char* name;
        int first, second;
        std::vector<std::string> calls;
    };
    // A result other than CONTINUE ends the handler at that call: after the first there is no
    // second call, and after the second the type is known but nothing is sent.
    const Case cases[] = {
        {"first call stops", KELDON_HOOK_HANDLED, KELDON_HOOK_CONTINUE, {"first"}},
        {"second call stops", KELDON_HOOK_CONTINUE, KELDON_HOOK_RESPOND, {"first", "second text/plain"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_phase12 = PhaseLog{};
        g_phase12.first_result = c.first;
        g_phase12.second_result = c.second;
        keldon_request* r = request("GET", "/ten.txt");
        keldon::test::Response got = run(r);
        EXPECT_EQ(g_phase12.calls, c.calls);
        // Nothing was sent by the handler: the pipeline answered with its page for status 0.
        EXPECT_EQ(got.status_line, "HTTP/1.1 500 Internal Server Error");
    }
}

TEST_F(StaticTest, ContentTypeComesFromHostPhase3) {
    struct Case {
        const char* name;
        const char* uri;
        int type_result;  // of a hook ahead of the MIME lookup; 1 lets the lookup run
        const char* status;
        const char* type;
    };
    // The fixed hook stands first on the phase. With CONTINUE the MIME lookup registered in
    // SetUp() follows; .xyz has no entry there and falls back. With 0 the request fails, and
    // text/html is the type of the error page, not of the file.
    const Case cases[] = {
        {"known extension", "/ten.txt", KELDON_HOOK_CONTINUE, "HTTP/1.1 200 OK", "text/plain"},
        {"unknown extension gets the default", "/data.xyz", KELDON_HOOK_CONTINUE, "HTTP/1.1 200 OK",
         "application/octet-stream"},
        {"a hook that failed", "/ten.txt", 0, "HTTP/1.1 500 Internal Server Error", "text/html"},
    };
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_TYPE, KELDON_HOOK_FIRST, fixed_type_result), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_type_result = c.type_result;
        keldon::test::Response got = run(request("GET", c.uri));
        EXPECT_EQ(got.status_line, c.status);
        EXPECT_EQ(got.header("Content-Type"), c.type);
    }
}

TEST_F(StaticTest, ResolveTypeResults) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_TYPE, KELDON_HOOK_FIRST, fixed_type_result), 1);
    struct Case {
        const char* name;
        int hook;
        int result;
        const char* type;  // checked on success
    };
    // HANDLED is taken at its word: the call succeeds though the fixed hook sets no type. -7
    // stands for a result that is none of the known ones and fails, as ABORT does, which also sets
    // EINTR.
    const Case cases[] = {
        {"a hook set the type", KELDON_HOOK_HANDLED, 1, ""},
        {"nobody set one", -7, 0, nullptr},
        {"abort", KELDON_HOOK_ABORT, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_type_result = c.hook;
        keldon_request* r = request("GET", "/ten.txt");
        EXPECT_EQ(keldon_request_resolve_type(r), c.result);
        if (c.hook == KELDON_HOOK_ABORT) {
            EXPECT_EQ(keldon_error_get(), EINTR);
        }
    }
    // Every hook passes: the fallback type.
    keldon_host* bare = keldon_host_new(pool_, 0, nullptr, 80, nullptr, dir_.c_str());
    ASSERT_NE(bare, nullptr);
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/ten.txt", nullptr, 0, bare, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_resolve_type(r), 1);
    EXPECT_STREQ(keldon_string_cstr(r->content_type), "application/octet-stream");
    keldon_object_release(r);
    keldon_object_release(bare);
}

TEST_F(StaticTest, TypeAlreadySetIsKeptWhenAsked) {
    g_phase12.keep_type = true;
    keldon_request* r = request("GET", "/ten.txt");
    // With resolve_type off the lookup must not overwrite this value, and the second phase 12 call
    // already sees it.
    ASSERT_EQ(keldon_response_set_header(r, "Content-Type", "text/x-script-said"), 1);
    keldon::test::Response got = run(r);
    EXPECT_EQ(got.header("Content-Type"), "text/x-script-said");
    EXPECT_EQ(g_phase12.calls.back(), "second text/x-script-said");
}

TEST_F(StaticTest, FileThatComesUpShortEndsTheConnection) {
    keldon_request* r = wired("GET", "/ten.txt");
    ASSERT_EQ(keldon_request_map_file(r), 1);
    ASSERT_TRUE(keldon_os_stat(keldon_string_cstr(r->file_path), &r->file_status));
    // The file was 25 bytes when it was examined and has 10 now.
    r->file_status.size = 25;
    captured_ = keldon::test::Captured{};
    // Called directly, because a run through the pipeline would examine the file again and find
    // the true size. The test therefore has to end the response itself with
    // keldon_response_finish().
    EXPECT_EQ(keldon_response_send_file(r, nullptr), KELDON_HOOK_HANDLED);
    keldon_response_finish(r);
    keldon::test::Response got = keldon::test::parse_response(captured_.bytes());
    EXPECT_EQ(got.header("Content-Length"), "25");
    EXPECT_EQ(got.body, "0123456789");
    // The client was promised 25 bytes and got 10; on a kept connection the next response would be
    // taken for the missing 15.
    EXPECT_FALSE(keldon_request_keep_alive(r));

    // The same file read whole keeps the connection.
    keldon_request* whole = wired("GET", "/ten.txt");
    run(whole);
    EXPECT_TRUE(keldon_request_keep_alive(whole));
}

// Small files unchanged for a while are sent from memory; whatever happens to one after
// that is seen at once, within the same second too.
TEST_F(StaticTest, SmallFilesKeptInMemoryFollowEveryChange) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void()> change;
        const char* status;
        const char* body;
    };
    write("/spare.txt", "spare version");
    // The rewritten file keeps its 13 bytes, so its size does not show the change. The renamed one
    // is another file of 13 bytes, written before the others, so neither the size nor a later
    // modification time tells it apart. Each case has its own file, so one change cannot disturb
    // another case.
    const Case cases[] = {
        {"rewritten in place with as many bytes", "/rewritten.txt",
         [this] { write("/rewritten.txt", "FIRST VERSION"); }, "HTTP/1.1 200 OK", "FIRST VERSION"},
        {"replaced by a rename", "/renamed.txt",
         [this] { ::rename((dir_ + "/spare.txt").c_str(), (dir_ + "/renamed.txt").c_str()); },
         "HTTP/1.1 200 OK", "spare version"},
        {"shortened", "/shortened.txt", [this] { write("/shortened.txt", "first"); }, "HTTP/1.1 200 OK",
         "first"},
        {"removed", "/removed.txt", [this] { ::unlink((dir_ + "/removed.txt").c_str()); },
         "HTTP/1.1 404 Not Found", nullptr},
    };
    // A file changed twice within a second shows the same status both times: bytes read
    // that soon after a change are never kept.
    write("/young.txt", "first version");
    EXPECT_EQ(run(wired("GET", "/young.txt")).body, "first version");
    write("/young.txt", "FIRST VERSION");
    EXPECT_EQ(run(wired("GET", "/young.txt")).body, "FIRST VERSION");

    for (const Case& c : cases) {
        write(c.path, "first version");
    }
    // Settled: from now on their bytes are kept once read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round can fill the memory and the second be answered from it; both must give
        // the same bytes.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(run(wired("GET", c.path)).body, "first version");
        }
        keldon::test::Response part = run(wired("GET", c.path), {{"Range", "bytes=6-12"}});
        EXPECT_EQ(part.status_line, "HTTP/1.1 206 Partial Content");
        EXPECT_EQ(part.body, "version");
        EXPECT_EQ(run(request("GET", c.path)).body, "first version");

        c.change();
        // Both requests are made after the change, one with a connection and one without, so
        // neither way may hand out the old bytes.
        for (keldon_request* r : {wired("GET", c.path), request("GET", c.path)}) {
            keldon::test::Response got = run(r);
            EXPECT_EQ(got.status_line, c.status);
            if (c.body != nullptr) {
                EXPECT_EQ(got.body, c.body);
                EXPECT_EQ(got.header("Content-Length"), std::to_string(std::strlen(c.body)));
            }
        }
    }
}

TEST_F(StaticTest, FileThatCannotBeOpened) {
    write("/locked.txt", "secret");
    ::chmod((dir_ + "/locked.txt").c_str(), 0);
    // Root may open a file whatever its mode, so the 403 can be expected for other users alone.
    if (::geteuid() != 0) {
        keldon::test::Response got = run(request("GET", "/locked.txt"));
        EXPECT_EQ(got.status_line, "HTTP/1.1 403 Forbidden");
    }
    // Gone between the examination and the open.
    keldon_request* r = request("GET", "/ten.txt");
    ASSERT_EQ(keldon_request_map_file(r), 1);
    ASSERT_TRUE(keldon_os_stat(keldon_string_cstr(r->file_path), &r->file_status));
    // The status still describes ten.txt while the path now names nothing, which is what the
    // handler meets when a file vanishes after it was examined. The open fails, yet the hook
    // reports HANDLED, with 404 left in the request's status.
    ASSERT_EQ(keldon_string_append(r->file_path, ".gone"), 1);
    EXPECT_EQ(keldon_response_send_file(r, nullptr), KELDON_HOOK_HANDLED);
    EXPECT_EQ(r->status, 404u);
}

TEST_F(StaticTest, LastModifiedIsTheLaterChangeButNeverAfterTheRequest) {
    keldon_request* r = request("GET", "/ten.txt");
    int64_t received = 0;
    ASSERT_EQ(keldon_date_to_time(&r->received, &received), 1);
    struct Case {
        const char* name;
        int64_t mtime, ctime;
        int64_t expected;
    };
    // The later of the two times counts, and the arrival of the request then caps it: -100 and -50
    // give -50, while +100 for both gives the arrival itself.
    const Case cases[] = {
        {"modification time", received - 100, received - 200, received - 100},
        {"status change later", received - 100, received - 50, received - 50},
        {"modified after the request was received", received + 100, received + 100, received},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r->file_status.mtime = static_cast<uint64_t>(c.mtime);
        r->file_status.ctime = static_cast<uint64_t>(c.ctime);
        keldon_time* t = keldon_request_last_modified(r);
        ASSERT_NE(t, nullptr);
        int64_t got = 0;
        EXPECT_EQ(keldon_date_to_time(&t->date, &got), 1);
        EXPECT_EQ(got, c.expected);
        keldon_object_release(t);
    }
    EXPECT_EQ(keldon_request_last_modified(nullptr), nullptr);
}

// ---- directories ----------------------------------------------------------------------------

TEST_F(StaticTest, DirectoriesRedirectToTheirSlashForm) {
    struct Case {
        const char* name;
        const char* uri;
        const char* location;
    };
    // A Location of //sub/ would be read as a host named sub, so repeated slashes are merged, also
    // when one of them comes from %5C. The query is put back after the added slash.
    const Case cases[] = {
        {"plain", "/sub", "/sub/"},
        {"query kept", "/sub?a=1&b", "/sub/?a=1&b"},
        {"repeated slashes are not kept", "//sub", "/sub/"},
        {"dot segments are not kept", "/x/../sub", "/sub/"},
        {"backslash is not kept", "/%5Csub", "/sub/"},
        {"blank encoded again", "/a%20dir", "/a%20dir/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request("GET", c.uri);
        keldon::test::Response got = run(r);
        EXPECT_EQ(got.status_line, "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(got.header("Location"), c.location);
        EXPECT_EQ(r->follow_local_redirects, 0u);
    }
    keldon_request* r = request("GET", "/sub/");
    ASSERT_EQ(keldon_request_map_file(r), 1);
    // The path already has its slash, so another redirect would lead the client round in circles;
    // 0 says that none was made.
    EXPECT_EQ(keldon_response_redirect_slash(r), 0);
    EXPECT_EQ(keldon_response_has_header(r, "Location"), 0);
}

// After an internal rewrite (the URI set again before mapping) the client is sent to its
// own path with the slash, never to the folder the rewrite chose; and a client path that
// has its slash already gets no redirect back to itself.
TEST_F(StaticTest, FolderRedirectAfterARewriteNamesTheClientsPath) {
    struct Case {
        const char* name;
        const char* uri;
        const char* location;  // null: no redirect
    };
    // The folder found is /sub in each case, through the rewrite below, but Location starts from
    // what the client asked for. /x/..%5Cpretty becomes /x/../pretty and then /pretty. In the last
    // case /sub lacks its slash while the client's path has one: a redirect would send the client
    // to the same URL again.
    const Case cases[] = {
        {"plain", "/pretty", "/pretty/"},
        {"query of the request kept", "/pretty?a=1", "/pretty/?a=1"},
        {"encoded characters encoded again", "/a%20b%25c", "/a%20b%25c/"},
        {"dot segments and a backslash cleaned", "/x/..%5Cpretty", "/pretty/"},
        {"a target that would leave the site", "//other.example/x", "/other.example/x/"},
        {"the client's path ends in a slash", "/pretty/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request("GET", c.uri);
        ASSERT_EQ(keldon_request_set_uri(r, "/sub"), 1);
        keldon::test::Response got = run(r);
        if (c.location == nullptr) {
            EXPECT_NE(got.status_line, "HTTP/1.1 301 Moved Permanently");
            EXPECT_EQ(got.header("Location"), "<none>");
        } else {
            EXPECT_EQ(got.status_line, "HTTP/1.1 301 Moved Permanently");
            EXPECT_EQ(got.header("Location"), c.location);
        }
    }
}

TEST_F(StaticTest, IndexFilesAnswerForTheirDirectory) {
    struct Case {
        const char* name;
        const char* uri;
        const char* status;
        const char* body;  // null: not checked
    };
    const Case cases[] = {
        {"index file", "/with/", "HTTP/1.1 200 OK", "<p>index</p>"},
        {"with a query", "/with/?q=1", "HTTP/1.1 200 OK", "<p>index</p>"},
        {"a directory of the first name is passed over", "/both/", "HTTP/1.1 200 OK", "second name"},
        {"no index file", "/sub/", "HTTP/1.1 403 Forbidden", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::Response got = run(request("GET", c.uri));
        EXPECT_EQ(got.status_line, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(got.body, c.body);
        }
    }
}

TEST_F(StaticTest, IndexRedirectTakesTheFirstNameThatIsAFile) {
    // The array is given keldon_object_release for its entries, so the strings go with it and the
    // release at the end is enough.
    keldon_array* names = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
    ASSERT_NE(names, nullptr);
    // In order: a name that does not exist, a folder and a file. The search must get past the
    // first two.
    for (const char* n : {"missing.html", "index.html.d", "index.html"}) {
        ASSERT_EQ(keldon_array_append(names, keldon_string_new(pool_, 0, n)), 1);
    }
    keldon_request* r = request("GET", "/with/?q=2");
    ASSERT_EQ(keldon_request_map_file(r), 1);
    ASSERT_TRUE(keldon_os_stat(keldon_string_cstr(r->file_path), &r->file_status));
    EXPECT_EQ(keldon_response_index_redirect(r, names), KELDON_HOOK_HANDLED);
    // The redirect is internal: the URI is replaced, with its query kept, and restart marks the
    // request to be processed anew.
    EXPECT_STREQ(keldon_string_cstr(r->uri), "/with/index.html?q=2");
    EXPECT_EQ(r->restart, 1u);

    keldon_request* file = request("GET", "/ten.txt");
    ASSERT_EQ(keldon_request_map_file(file), 1);
    ASSERT_TRUE(keldon_os_stat(keldon_string_cstr(file->file_path), &file->file_status));
    EXPECT_EQ(keldon_response_index_redirect(file, names), KELDON_HOOK_CONTINUE);
    EXPECT_EQ(keldon_hook_directory_slash(file, nullptr), KELDON_HOOK_CONTINUE);
    keldon_object_release(names);
}

// The first call drops the map; the second finds none and still succeeds, so a caller need not
// check whether one was built. A null request gives 0.
TEST_F(StaticTest, ResetCgiEnvironmentDropsTheCache) {
    keldon_request* r = request("GET", "/ten.txt");
    r->cgi_env = keldon_strmap_new(r->pool, 0, 0);
    ASSERT_NE(r->cgi_env, nullptr);
    EXPECT_EQ(keldon_request_reset_cgi_environment(r), 1);
    EXPECT_EQ(r->cgi_env, nullptr);
    EXPECT_EQ(keldon_request_reset_cgi_environment(r), 1);
    EXPECT_EQ(keldon_request_reset_cgi_environment(nullptr), 0);
}

}  // namespace
