/*
 * Checks the request object through its C interface: defaults, method, headers, body, target and
 * file paths, addresses, the parent chain and the link back to the connection. The fixture holds a
 * plain server and connection as members and one host made from the pool, and the tests build
 * their requests on top of these. Getters that hand out a retained object are paired with a
 * release, or go through a helper that releases, while struct fields are read in place. Failures
 * come back as 0, -1 or null, and several tests also read the error code left by the failed call,
 * so that read has to come before the next library call.
 */
#include "http/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http/conn.h"
#include "http/host.h"
#include "http/server.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::PoolTest;

// Borrows the string and releases nothing, so it suits struct fields. The text is taken by length,
// so a zero byte inside would not cut it short, and null becomes "<null>" so that a failed getter
// shows up as a mismatch instead of a crash.
std::string str(const keldon_string* s) {
    return s != nullptr ? std::string(keldon_string_cstr(s), keldon_string_length(s)) : "<null>";
}

// Takes a retained string and gives its text.
std::string take(keldon_string* s) {
    // The text is copied before the release, which may drop the last reference and free the bytes.
    std::string text = str(s);
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return text;
}

// googletest builds a new fixture object for each test, so changes to the server and connection
// members do not carry over to the next one. Only the host is reference counted here and needs a
// release.
class RequestTest : public PoolTest {
protected:
    // The base class goes first because the host is made from its pool. The connection's port
    // (8080) differs from the host's (8443), so a port check tells which of the two was used.
    void SetUp() override {
        PoolTest::SetUp();
        conn_.server = &server_;
        conn_.local_port = 8080;
        keldon_ipaddr_set_v4(&conn_.remote, 192, 0, 2, 7);
        keldon_ipaddr_set_v4(&conn_.local, 127, 0, 0, 1);
        host_ = keldon_host_new(pool_, 0, "example.com", 8443, nullptr, "/tmp");
        ASSERT_NE(host_, nullptr);
    }
    // The host came from the pool, so it is released before the base class tears down.
    void TearDown() override {
        keldon_object_release(host_);
        PoolTest::TearDown();
    }

    // The caller owns the returned reference and must release it. Without a connection the request
    // counts as internal. A null result is reported with EXPECT, since the ASSERT macros cannot be
    // used in a function that returns a value.
    keldon_request* make(keldon_conn* conn = nullptr) {
        keldon_request* r = keldon_request_new(pool_, 0, conn, 0);
        EXPECT_NE(r, nullptr);
        return r;
    }

    std::string header(keldon_request* r, const char* name) {
        keldon_string* v = keldon_request_header(r, name);
        return v != nullptr ? take(v) : "<none>";
    }

    // The braces zero the fields, so whatever SetUp does not fill in is 0 or null.
    keldon_httpd server_{};
    keldon_conn conn_{};
    keldon_host* host_ = nullptr;
};

// A bare request starts as HTTP/1.0 with keep-alive off but chunking and the following of local
// redirects on. With neither connection nor host its port falls back to 80; with a connection the
// local port, 8080, is reported.
TEST_F(RequestTest, NewRequestDefaults) {
    keldon_request* r = make();
    EXPECT_EQ(r->major, 1);
    EXPECT_EQ(r->minor, 0);
    EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(r->keepalive_requested, 0u);
    EXPECT_EQ(r->keepalive_allowed, 0u);
    EXPECT_EQ(r->chunking_allowed, 1u);
    EXPECT_EQ(r->follow_local_redirects, 1u);
    EXPECT_EQ(r->static_file, 0u);
    EXPECT_EQ(keldon_request_port(r), 80);
    EXPECT_EQ(keldon_request_is_internal(r), 1);
    EXPECT_EQ(keldon_request_depth(r), 0);
    // The URI of a new request is an empty string, not null.
    EXPECT_EQ(take(keldon_request_uri(r)), "");
    EXPECT_EQ(keldon_strmap_count(r->headers), 0u);
    keldon_object_release(r);

    keldon_request* c = make(&conn_);
    EXPECT_EQ(keldon_request_port(c), 8080);
    EXPECT_EQ(keldon_request_is_internal(c), 0);
    EXPECT_EQ(keldon_request_connection(c), &conn_);
    EXPECT_EQ(keldon_request_server(c), &server_);
    keldon_object_release(c);
}

// Null requests are tolerated. Number getters give -1, pointer getters null and setters 0, but the
// internal check answers 1, so its result alone does not prove that there is a request.
TEST_F(RequestTest, NullArguments) {
    EXPECT_EQ(keldon_request_method(nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_port(nullptr), -1);
    EXPECT_EQ(keldon_request_content_length(nullptr), -1);
    EXPECT_EQ(keldon_request_redirect_count(nullptr), -1);
    EXPECT_EQ(keldon_request_depth(nullptr), -1);
    EXPECT_EQ(keldon_request_is_internal(nullptr), 1);
    EXPECT_EQ(keldon_request_uri(nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_set_header(nullptr, "a", "b"), 0);
    EXPECT_EQ(keldon_request_connection(nullptr), nullptr);
}

// Known methods map to one bit each, from 1 for GET to 64 for OPTIONS. A valid token that is not
// known, such as "get" or "PROPFIND", is accepted with code 0 and keeps its spelling, so code 0
// alone does not mean failure.
TEST_F(RequestTest, SetMethod) {
    struct Case {
        const char* name;
        const char* method;
        int result;
        int32_t code;
        // The method name expected after the call. A refused method leaves an empty name, not the
        // earlier one.
        const char* kept;
    };
    const Case cases[] = {
        {"GET", "GET", 1, 1, "GET"},
        {"HEAD", "HEAD", 1, 2, "HEAD"},
        {"POST", "POST", 1, 4, "POST"},
        {"PUT", "PUT", 1, 8, "PUT"},
        {"DELETE", "DELETE", 1, 16, "DELETE"},
        {"TRACE", "TRACE", 1, 32, "TRACE"},
        {"OPTIONS", "OPTIONS", 1, 64, "OPTIONS"},
        {"lower case is no known method", "get", 1, 0, "get"},
        {"extension token", "PROPFIND", 1, 0, "PROPFIND"},
        {"blank inside", "BAD METHOD", 0, 0, ""},
        {"separator", "GE/T", 0, 0, ""},
        {"empty", "", 0, 0, ""},
    };
    keldon_request* r = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from POST so that a refusal is seen to clear the method: after "BAD
        // METHOD" the code is 0, not 4, and the name is empty.
        ASSERT_TRUE(keldon_request_set_method(r, "POST"));
        EXPECT_EQ(keldon_request_set_method(r, c.method), c.result);
        if (!c.result) {
            EXPECT_EQ(keldon_error_get(), EINVAL);
        }
        EXPECT_EQ(keldon_request_method(r), c.code);
        EXPECT_EQ(take(keldon_request_method_name(r)), c.kept);
    }
    EXPECT_EQ(keldon_request_set_method(r, nullptr), 0);
    keldon_object_release(r);
}

// The first append swaps the chunked framing for a Content-Length, and later appends keep that
// header in step: 3 bytes, then 4 more, give "7". A request carrying both framings would be
// ambiguous about where its body ends.
TEST_F(RequestTest, AppendBodyReplacesFraming) {
    keldon_request* r = make();
    ASSERT_TRUE(keldon_request_add_header(r, "Transfer-Encoding", "chunked", nullptr, 0));
    EXPECT_EQ(keldon_request_append_body(r, "abc", 3), 1);
    EXPECT_EQ(keldon_request_append_body(r, "defg", 4), 1);
    EXPECT_EQ(str(r->body), "abcdefg");
    EXPECT_EQ(keldon_request_content_length(r), 7);
    EXPECT_EQ(header(r, "Content-Length"), "7");
    EXPECT_EQ(keldon_request_has_header(r, "transfer-encoding"), 0);

    // Clearing keeps the Content-Length header and sets it to "0". The next append counts from
    // there, so two bytes give "2" and not "9".
    EXPECT_EQ(keldon_request_clear_body(r), 1);
    EXPECT_EQ(str(r->body), "");
    EXPECT_EQ(keldon_request_content_length(r), 0);
    EXPECT_EQ(header(r, "content-length"), "0");
    EXPECT_EQ(keldon_request_append_body(r, "xy", 2), 1);
    EXPECT_EQ(header(r, "content-length"), "2");
    keldon_object_release(r);
}

// Host, method and target are all required, and a bad method or path fails the whole construction
// with null. In "/a/../.." the first ".." uses up "/a" and the second would climb above the root.
TEST_F(RequestTest, NewInternal) {
    EXPECT_EQ(keldon_request_new_internal(pool_, 0, "GET", "/", nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_new_internal(pool_, 0, nullptr, "/", nullptr, 0, host_, nullptr), nullptr);
    EXPECT_EQ(keldon_request_new_internal(pool_, 0, "GET", nullptr, nullptr, 0, host_, nullptr), nullptr);
    EXPECT_EQ(keldon_request_new_internal(pool_, 0, "BAD METHOD", "/", nullptr, 0, host_, nullptr), nullptr);
    EXPECT_EQ(keldon_request_new_internal(pool_, 0, "GET", "/a/../..", nullptr, 0, host_, nullptr), nullptr);

    // The target is split at the "?". The decoded path has its "." segment resolved to "/x/y",
    // while the original path stays as given, "/x/./y". Unlike a bare request, an internal one is
    // HTTP/1.1.
    keldon_request* r =
        keldon_request_new_internal(pool_, 0, "POST", "/x/./y?q=1", "body", 4, host_, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->major, 1);
    EXPECT_EQ(r->minor, 1);
    EXPECT_EQ(keldon_request_is_internal(r), 1);
    EXPECT_EQ(keldon_request_host(r), host_);
    EXPECT_EQ(keldon_request_port(r), 8443) << "the host's port without a connection";
    EXPECT_EQ(keldon_request_method(r), static_cast<int32_t>(KELDON_METHOD_POST));
    EXPECT_EQ(take(keldon_request_decoded_path(r)), "/x/y");
    EXPECT_EQ(take(keldon_request_query(r)), "q=1");
    EXPECT_EQ(take(keldon_request_original_path(r)), "/x/./y");
    EXPECT_EQ(keldon_request_content_length(r), 4);
    EXPECT_EQ(header(r, "Content-Length"), "4");
    keldon_object_release(r);
}

// Requests without a connection or host name of their own find them by walking up their parents.
// Here leaf points to mid and mid to top, and only top has the connection.
TEST_F(RequestTest, ParentChain) {
    keldon_request* top = make(&conn_);
    ASSERT_TRUE(keldon_string_set(top->host_name, "top.example"));
    keldon_request* mid = keldon_request_new_internal(pool_, 0, "GET", "/m", nullptr, 0, host_, nullptr);
    keldon_request* leaf = keldon_request_new_internal(pool_, 0, "GET", "/l", nullptr, 0, host_, nullptr);
    ASSERT_NE(mid, nullptr);
    ASSERT_NE(leaf, nullptr);
    // Before the chain is linked there is nothing to walk, so the lookups end with null and
    // ENOENT.
    EXPECT_EQ(keldon_request_connection(leaf), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_request_host_name(leaf), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);

    ASSERT_TRUE(keldon_request_set_parent(mid, top));
    ASSERT_TRUE(keldon_request_set_parent(leaf, mid));
    // A request cannot be its own parent, as the walk up the chain would then never end. The
    // refused call leaves the earlier parent in place, which the depth of 2 confirms.
    EXPECT_EQ(keldon_request_set_parent(leaf, leaf), 0);
    EXPECT_EQ(keldon_request_depth(leaf), 2);
    EXPECT_EQ(keldon_request_has_parent(leaf), 1);
    EXPECT_EQ(keldon_request_has_parent(top), 0);
    // The parent comes back retained, so it needs its own release on top of the one for mid.
    keldon_request* p = keldon_request_parent(leaf);
    EXPECT_EQ(p, mid);
    keldon_object_release(p);
    EXPECT_EQ(keldon_request_connection(leaf), &conn_);
    EXPECT_EQ(take(keldon_request_host_name(leaf)), "top.example");
    EXPECT_EQ(keldon_request_is_secure(leaf), 0);
    // Finding a connection through the parents does not make a subrequest external.
    EXPECT_EQ(keldon_request_is_internal(leaf), 1);

    // The nearest ancestor's own host name wins.
    ASSERT_TRUE(keldon_string_set(mid->host_name, "mid.example"));
    EXPECT_EQ(take(keldon_request_host_name(leaf)), "mid.example");
    keldon_object_release(leaf);
    keldon_object_release(mid);
    keldon_object_release(top);
}

// Header names are matched without regard to case, so "X-Note" and "x-note" are one entry. Refused
// calls leave the stored value alone, which is why "two" is still there after three bad attempts.
TEST_F(RequestTest, HeaderAccessors) {
    keldon_request* r = make();
    EXPECT_EQ(keldon_request_set_header(r, "X-Note", "one"), 1);
    EXPECT_EQ(keldon_request_set_header(r, "x-note", "two"), 1);
    EXPECT_EQ(header(r, "X-NOTE"), "two");
    EXPECT_EQ(keldon_strmap_count(r->headers), 1u) << "set replaces";
    // Values with line ends would split a header wherever the value is written again.
    EXPECT_EQ(keldon_request_set_header(r, "X-Note", "a\r\nInjected: yes"), 0);
    EXPECT_EQ(keldon_request_set_header(r, "X-Note", "a\nb"), 0);
    EXPECT_EQ(keldon_request_set_header(r, "Bad Name", "v"), 0);
    EXPECT_EQ(header(r, "X-Note"), "two");
    EXPECT_EQ(keldon_request_header(r, "Missing"), nullptr);
    EXPECT_EQ(keldon_request_has_header(r, "x-note"), 1);
    EXPECT_EQ(keldon_request_has_header(r, "missing"), 0);

    ASSERT_TRUE(keldon_request_set_header(r, "X-Other", "o"));
    ASSERT_TRUE(keldon_request_set_header(r, "Accept", "*/*"));
    // A trailing "*" removes by prefix, also without regard to case: "x-*" takes X-Note and
    // X-Other and leaves Accept, the single header then exported.
    EXPECT_EQ(keldon_request_remove_header(r, "x-*"), 1);
    EXPECT_EQ(keldon_request_has_header(r, "X-Note"), 0);
    EXPECT_EQ(keldon_request_has_header(r, "X-Other"), 0);
    EXPECT_EQ(keldon_request_has_header(r, "Accept"), 1);

    keldon_strmap* list = keldon_strmap_new(pool_, 0, 0);
    EXPECT_EQ(keldon_request_export_headers(r, list), 1);
    EXPECT_EQ(keldon_strmap_count(list), 1u);
    keldon_object_release(list);
    keldon_object_release(r);
}

// The full copy takes all five headers. The filtered copy leaves out those that describe a body or
// make the request conditional, so only Accept and Cookie remain.
TEST_F(RequestTest, CopyHeaders) {
    keldon_request* from = make();
    const char* pairs[][2] = {{"Accept", "*/*"},
                              {"Content-Type", "text/plain"},
                              {"Content-Length", "5"},
                              {"If-None-Match", "\"x\""},
                              {"Cookie", "a=1"}};
    for (auto& p : pairs) {
        ASSERT_TRUE(keldon_request_add_header(from, p[0], p[1], nullptr, 0));
    }
    keldon_request* all = make();
    EXPECT_EQ(keldon_request_copy_all_headers(all, from), 1);
    EXPECT_EQ(keldon_strmap_count(all->headers), 5u);

    keldon_request* some = make();
    // These start out non-zero so that the filtered copy can be seen to reset the target's body
    // counters along with its headers.
    some->content_length = 9;
    some->body_consumed = 3;
    EXPECT_EQ(keldon_request_copy_headers(some, from), 1);
    EXPECT_EQ(keldon_strmap_count(some->headers), 2u);
    EXPECT_EQ(header(some, "Accept"), "*/*");
    EXPECT_EQ(header(some, "Cookie"), "a=1");
    EXPECT_EQ(some->content_length, 0u);
    EXPECT_EQ(some->body_consumed, 0u);

    // The same filter applied in place: the list shrinks from five to two and the length goes back
    // to 0.
    from->content_length = 5;
    EXPECT_EQ(keldon_request_drop_body_headers(from), 1);
    EXPECT_EQ(keldon_strmap_count(from->headers), 2u);
    EXPECT_EQ(from->content_length, 0u);
    // Source and target must differ; copying a request's headers onto itself is refused.
    EXPECT_EQ(keldon_request_copy_all_headers(from, from), 0);
    keldon_object_release(some);
    keldon_object_release(all);
    keldon_object_release(from);
}

// The Host header keeps the value as given, while the stored host name loses the port. Colons
// inside the brackets of an IPv6 literal are not taken for a port separator, so "[::1]:81" gives
// "[::1]". A refused value changes neither place.
TEST_F(RequestTest, SetHostName) {
    struct Case {
        const char* name;
        const char* value;
        int result;
        const char* host_name;
        const char* header;
    };
    const Case cases[] = {
        {"port cut from the name only", "example.com:8080", 1, "example.com", "example.com:8080"},
        {"no port", "example.com", 1, "example.com", "example.com"},
        {"IPv6 literal", "[::1]:81", 1, "[::1]", "[::1]:81"},
        {"port 0", "example.com:0", 0, "old", "<none>"},
        {"line break", "a\r\nX: y", 0, "old", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = make();
        ASSERT_TRUE(keldon_string_set(r->host_name, "old"));
        EXPECT_EQ(keldon_request_set_host_name(r, c.value), c.result);
        EXPECT_EQ(str(r->host_name), c.host_name);
        EXPECT_EQ(header(r, "Host"), c.header);
        keldon_object_release(r);
    }
}

// Covers where the client and local addresses come from: the connection by default, a forwarded
// address once one is set, and the parent chain for a subrequest.
TEST_F(RequestTest, Addresses) {
    keldon_request* none = make();
    EXPECT_EQ(keldon_request_remote_address(none), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_request_address_pair(none), nullptr);

    keldon_request* top = make(&conn_);
    keldon_ip* peer = keldon_request_remote_address(top);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(keldon_ipaddr_equal(&peer->addr, &conn_.remote));
    keldon_object_release(peer);
    // The pair is borrowed from the request and not released, unlike the address objects above and
    // below.
    const keldon_address_pair* pair = keldon_request_address_pair(top);
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(keldon_ipaddr_equal(&pair->client, &conn_.remote));
    EXPECT_TRUE(keldon_ipaddr_equal(&pair->local, &conn_.local));

    // A forwarded address replaces the client for the request and its subrequests,
    // never the connection's peer.
    keldon_ip* forwarded = keldon_ip_new(pool_, 0);
    ASSERT_TRUE(keldon_ip_parse(forwarded, "198.51.100.9"));
    EXPECT_EQ(keldon_request_set_remote_address(top, nullptr), 0);
    EXPECT_EQ(keldon_request_set_remote_address(top, forwarded), 1);
    keldon_request* sub = keldon_request_new_internal(pool_, 0, "GET", "/", nullptr, 0, host_, nullptr);
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(keldon_request_set_parent(sub, top));
    keldon_ip* client = keldon_request_remote_address(sub);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(keldon_ip_equal(client, forwarded));
    keldon_object_release(client);
    // Only the client side is replaced. The local address still comes from the connection, reached
    // through the parent.
    keldon_ip* local = keldon_request_local_address(sub);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(keldon_ipaddr_equal(&local->addr, &conn_.local));
    keldon_object_release(local);
    EXPECT_TRUE(keldon_ipaddr_equal(keldon_request_local_ipaddr(sub), &conn_.local));
    EXPECT_FALSE(keldon_ipaddr_equal(&conn_.remote, &forwarded->addr));

    keldon_object_release(forwarded);
    keldon_object_release(sub);
    keldon_object_release(top);
    keldon_object_release(none);
}

// A target needs a path that starts with "/", except for "*", which is accepted with OPTIONS only.
// A port after the host name has to be a number.
TEST_F(RequestTest, TargetValid) {
    struct Case {
        const char* name;
        uint32_t method;
        const char* path;
        const char* host;
        int valid;
    };
    const Case cases[] = {
        {"path", KELDON_METHOD_GET, "/a", "h", 1},
        {"path with host port", KELDON_METHOD_GET, "/a", "h:80", 1},
        {"OPTIONS star", KELDON_METHOD_OPTIONS, "*", "", 1},
        {"star for GET", KELDON_METHOD_GET, "*", "", 0},
        {"empty path", KELDON_METHOD_GET, "", "h", 0},
        {"relative path", KELDON_METHOD_GET, "a", "h", 0},
        {"bad host port", KELDON_METHOD_GET, "/a", "h:x", 0},
    };
    keldon_request* r = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One request serves all cases, so each case sets the method, path and host afresh.
        r->method = c.method;
        ASSERT_TRUE(keldon_string_set(r->decoded_path, c.path));
        ASSERT_TRUE(keldon_string_set(r->host_name, c.host));
        EXPECT_EQ(keldon_request_target_valid(r), c.valid);
    }
    keldon_object_release(r);
}

// Backslashes become slashes before dot segments are resolved: "/a\b\..\c" turns into "/a/b/../c"
// and then "/a/c". In the other order "\.." would pass as part of a name, and the second path
// would not be caught climbing above the root.
TEST_F(RequestTest, NormalizePathTurnsBackslashes) {
    keldon_request* r = make();
    ASSERT_TRUE(keldon_string_set(r->decoded_path, "/a\\b\\..\\c"));
    EXPECT_EQ(keldon_request_normalize_path(r), 1);
    EXPECT_EQ(str(r->decoded_path), "/a/c");
    ASSERT_TRUE(keldon_string_set(r->decoded_path, "/a\\..\\.."));
    EXPECT_EQ(keldon_request_normalize_path(r), 0);
    keldon_object_release(r);
}

// Uses a real directory, because setting the file path looks at the file system. mkdtemp writes
// the final name into the array, so it has to be writable.
TEST_F(RequestTest, SetFilePath) {
    char dir[] = "/tmp/keldon-request-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/page.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its size is read.
    std::ofstream(file) << "hello";

    keldon_request* r = make();
    // A missing file fails the call and also sets the response status to 404.
    EXPECT_EQ(keldon_request_set_file_path(r, (std::string(dir) + "/missing.txt").c_str()), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(r->status, 404u);

    keldon_request* ok = make();
    // The URI is set first, since the request's path, checked below, comes from it and not from
    // the file. The whole path names the file, so no path info is left over.
    ASSERT_TRUE(keldon_request_set_uri(ok, "/page.txt"));
    EXPECT_EQ(keldon_request_set_file_path(ok, file.c_str()), 1);
    EXPECT_EQ(take(keldon_request_file_path(ok)), file);
    EXPECT_EQ(take(keldon_request_file_name(ok)), "page.txt");
    EXPECT_EQ(take(keldon_request_file_extension(ok)), "txt");
    EXPECT_EQ(take(keldon_request_file_directory(ok)), dir);
    EXPECT_EQ(take(keldon_request_path_info(ok)), "");
    EXPECT_EQ(take(keldon_request_path(ok)), "/page.txt");
    keldon_fileinfo* info = keldon_request_file_info(ok);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(keldon_fileinfo_size(info), 5u);
    EXPECT_EQ(keldon_fileinfo_flags(info) & KELDON_FILEINFO_DIRECTORY, 0u);
    keldon_object_release(info);

    keldon_object_release(ok);
    keldon_object_release(r);
    // The file goes first, as rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
}

// The request date is the time of receipt. The footer is null until a host that has one is
// attached, and it is read without a release. The data pointer is handed back as it was stored.
TEST_F(RequestTest, DatesFooterData) {
    keldon_request* r = make(&conn_);
    keldon_time* t = keldon_request_date(r);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(keldon_date_compare(&t->date, &r->received), 0);
    keldon_object_release(t);

    EXPECT_EQ(keldon_request_page_footer(r), nullptr);
    ASSERT_TRUE(keldon_host_set_page_footer(host_, "<p>host</p>"));
    ASSERT_TRUE(keldon_request_set_host(r, host_));
    EXPECT_EQ(str(keldon_request_page_footer(r)), "<p>host</p>");

    int x = 0;
    EXPECT_EQ(keldon_request_set_data(r, &x), 1);
    EXPECT_EQ(keldon_request_data(r), &x);
    EXPECT_EQ(keldon_request_redirect_count(r), 0);
    keldon_object_release(r);
}

// When a request is destroyed, the connection's current request falls back to the parent, or to
// null if it has none. Otherwise the connection would keep a pointer to a destroyed object.
TEST_F(RequestTest, DestroyHandsTheConnectionBack) {
    keldon_request* top = make(&conn_);
    conn_.request = top;
    keldon_request* sub = make(&conn_);
    ASSERT_TRUE(keldon_request_set_parent(sub, top));
    // The connection's current request is set by hand here to stand for a subrequest being served.
    conn_.request = sub;
    keldon_object_release(sub);
    EXPECT_EQ(conn_.request, top) << "the parent is still being served";
    keldon_object_release(top);
    EXPECT_EQ(conn_.request, nullptr);
}

}  // namespace
