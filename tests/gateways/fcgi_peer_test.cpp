// FastCGI records no real application sends, from a scripted peer (fcgi_peer.py) serving as a
// remote server: bad versions and ids, records cut by the end of the connection, answers
// without END_REQUEST before and after the head, record types of no meaning, a header block
// that never ends, the framing of a large PARAMS table and of a body, statuses and
// redirects; the length of a whole answer; the path variables each type sends; the capacity
// a process reports to GET_VALUES; and the alias exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateways/fcgi.h"
#include "gateways/fcgi_exchange.h"
#include "gateways/fcgi_record.h"
#include "gateways/scripting.h"
#include "http/host.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/mempool.h"
#include "runtime/strmap.h"
#include "tests/gateways/support/gateway_server.h"
#include "tests/gateways/support/script_peers.h"

namespace {

using keldon::test::read_file;
using keldon::test::ScriptsTest;
using keldon::test::shell;
using keldon::test::temp_dir;

using Peer = keldon::test::scripted_peer;

class FcgiPeer : public ScriptsTest {
protected:
    void SetUp() override {
        ScriptsTest::SetUp();
        ASSERT_NE(peer_.port(), 0);
        log_ = root_.file("fastcgi.log");
    }
    keldon_host* peer_host(uint16_t peer_port, uint32_t type = 0) {
        keldon_host* h =
            scripting_host("<fastcgi><errorfile>" + log_ +
                               "</errorfile></fastcgi><paths><path><vpath>/case</vpath></path></paths>"
                               "<interpreters><interpreter><interface>4</interface><addr>127.0.0.1"
                               "</addr><port>" +
                               std::to_string(peer_port) + "</port><type>" + std::to_string(type) +
                               "</type><checkexists>no</checkexists><ext>peer</ext></interpreter>"
                               "</interpreters>",
                           &port_);
        EXPECT_NE(h, nullptr);
        return h;
    }
    Peer peer_;
    std::string log_;
    uint16_t port_ = 0;
};

TEST_F(FcgiPeer, EveryRecordIsCheckedBeforeItIsUsed) {
    peer_host(peer_.port());
    start();
    struct Case {
        const char* name;
        const char* peer_case;
        int curl_exit;  // 18: the response was cut off
        const char* status;
        const char* body;  // the start of what came
    };
    const Case cases[] = {
        {"a whole answer", "hello", 0, "200", "hello"},
        {"a Status header", "status", 0, "404", "not here"},
        {"a Location without status", "location", 0, "302", ""},
        {"record types of no meaning are read past", "unknown-types", 0, "200", "fine"},
        {"a version that is not 1", "bad-version", 0, "502", "<!DOCTYPE"},
        {"another request's id", "wrong-id", 0, "502", "<!DOCTYPE"},
        {"a record cut by the end of the connection", "past-the-end", 0, "502", "<!DOCTYPE"},
        {"no END_REQUEST before the head", "no-end", 0, "502", "<!DOCTYPE"},
        {"a header block that never ends", "endless-head", 0, "502", "<!DOCTYPE"},
        {"no END_REQUEST after the head", "no-end-after-head", 18, "200", "all of it"},
        {"a record cut after the head", "cut-after-head", 18, "200", "partrest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::shell_result r = shell("curl -s --max-time 20 -w '\\n%{http_code}' " +
                                             url(port_, std::string("/case/") + c.peer_case + ".peer"));
        EXPECT_EQ(r.status, c.curl_exit) << r.output;
        EXPECT_EQ(r.output.substr(r.output.rfind('\n') + 1), c.status) << r.output;
        EXPECT_EQ(r.output.rfind(c.body, 0), 0u) << r.output;
    }
    // The peer's error stream reaches the log at debug level 0.
    EXPECT_NE(read_file(log_).find("peer warning\n"), std::string::npos);
    // The connection after a cut-off is a new one, and served.
    EXPECT_EQ(curl(url(port_, "/case/hello.peer")), "hello");
}

TEST_F(FcgiPeer, ALargeTableAndABodyAreFramedInTheirRecords) {
    peer_host(peer_.port());
    // Request heads as long as the test's.
    ASSERT_EQ(keldon_httpd_set_limits(server_, 0, 0, 0, 0, 131072, 0, 0, 0, 0), 1);
    start();
    std::string body = root_.file("body.bin");
    ASSERT_EQ(shell("head -c 10000 /dev/zero > " + keldon::test::shell_quote(body)).status, 0);
    std::string report =
        curl("--data-binary @" + keldon::test::shell_quote(body) + " " + url(port_, "/case/report.peer"));
    EXPECT_NE(report.find("\nstdin 4096,4096,1808,0\nbytes 10000\n"), std::string::npos) << report;
    // A header of 70000 bytes makes a table of more than 70000 bytes: full records, then the
    // rest, then the empty one.
    std::string big = "-H 'X-Big: " + std::string(70000, 'b') + "' ";
    report = curl(big + url(port_, "/case/report.peer"));
    ASSERT_EQ(report.rfind("params ", 0), 0u) << report.substr(0, 200);
    std::vector<size_t> lengths;
    for (size_t at = 7; at < report.size() && report[at] != '\n';) {
        size_t end = report.find_first_of(",\n", at);
        lengths.push_back(std::stoul(report.substr(at, end - at)));
        at = report[end] == ',' ? end + 1 : end;
    }
    ASSERT_GE(lengths.size(), 3u) << report.substr(0, 200);
    size_t total = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        total += lengths[i];
        if (i + 2 < lengths.size()) {
            EXPECT_EQ(lengths[i], 65535u);
        }
    }
    EXPECT_GT(lengths[lengths.size() - 2], 0u);
    EXPECT_EQ(lengths.back(), 0u);
    EXPECT_GT(total, 70000u);
}

// An answer whose end comes with its body in one receive goes out with its length; one
// whose end comes later is streamed in chunks as it comes.
TEST_F(FcgiPeer, AWholeAnswerGoesWithItsLength) {
    peer_host(peer_.port());
    start();
    struct Case {
        const char* peer_case;
        const char* framing;  // the header line that frames the body
        const char* absent;   // the other one
        const char* body;
    };
    const Case cases[] = {
        {"whole", "Content-Length: 5\r\n", "Transfer-Encoding", "whole"},
        {"late-end", "Transfer-Encoding: Chunked\r\n", "Content-Length", "late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer_case);
        std::string answer = curl("-si " + url(port_, std::string("/case/") + c.peer_case + ".peer"));
        size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        std::string head = answer.substr(0, end + 2);
        EXPECT_NE(head.find(c.framing), std::string::npos) << head;
        EXPECT_EQ(head.find(c.absent), std::string::npos) << head;
        EXPECT_EQ(answer.substr(end + 4), c.body);
    }
}

// PARAMS carry the request's environment as it is, but for PHP (type 1) PATH_INFO and
// PATH_TRANSLATED name the script, in the place of a PATH_INFO already there, and other types
// with the parent-paths bit tell it by a pair of their own.
TEST_F(FcgiPeer, TheTypeChangesThePathVariables) {
    std::string interpreters;
    for (uint32_t type : {0u, KELDON_SCRIPTING_TYPE_PHP, KELDON_SCRIPTING_TYPE_PARENT_PATHS,
                          KELDON_SCRIPTING_TYPE_PHP | KELDON_SCRIPTING_TYPE_PARENT_PATHS}) {
        interpreters += "<interpreter><interface>4</interface><addr>127.0.0.1</addr><port>" +
                        std::to_string(peer_.port()) + "</port><type>" + std::to_string(type) +
                        "</type><checkexists>no</checkexists><ext>t" + std::to_string(type) +
                        "</ext></interpreter>";
    }
    ASSERT_NE(scripting_host("<paths><path><vpath>/case</vpath></path></paths><interpreters>" + interpreters +
                                 "</interpreters>",
                             &port_),
              nullptr);
    // A path past a file that is there becomes PATH_INFO.
    ASSERT_TRUE(script("case/env.t0", "") && script("case/env.t1", ""));
    start();
    const std::string file = root_.file("case/env");
    struct Case {
        const char* path;
        std::string env;  // the path variables in their order
    };
    const Case cases[] = {
        {"/case/env.t0", "SCRIPT_NAME=/case/env.t0\nSCRIPT_FILENAME=" + file + ".t0\n"},
        {"/case/env.t1", "SCRIPT_NAME=/case/env.t1\nSCRIPT_FILENAME=" + file +
                             ".t1\nPATH_INFO=/case/env.t1\nPATH_TRANSLATED=" + file + ".t1\n"},
        {"/case/env.t0/more", "PATH_INFO=/more\nPATH_TRANSLATED=" + root_.file("more") +
                                  "\nSCRIPT_NAME=/case/env.t0\nSCRIPT_FILENAME=" + file + ".t0\n"},
        {"/case/env.t1/more", "PATH_INFO=/case/env.t1\nPATH_TRANSLATED=" + file +
                                  ".t1\nSCRIPT_NAME=/case/env.t1\nSCRIPT_FILENAME=" + file + ".t1\n"},
        {"/case/env.t4096",
         "SCRIPT_NAME=/case/env.t4096\nSCRIPT_FILENAME=" + file + ".t4096\nX_KELDON_FCGI_PARENT_PATHS=on\n"},
        {"/case/env.t4097",
         "SCRIPT_NAME=/case/env.t4097\nSCRIPT_FILENAME=" + file + ".t4097\nX_KELDON_FCGI_PARENT_PATHS=on\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(curl(url(port_, c.path)), c.env);
    }
}

// The capacity a process reports: FCGI_MAX_REQS, bounded by FCGI_MAX_CONNS unless it takes
// several requests on one connection; 1 when it does not answer; none at all when it cannot
// be reached.
TEST(FcgiQuery, CapacityFromGetValues) {
    struct Case {
        const char* name;
        const char* values;
        int result;
        uint16_t max_reqs;
        int32_t remaining;
    };
    const Case cases[] = {
        {"10 requests on 4 connections, no multiplexing", "10,4,0", 1, 4, -1},
        {"10 requests on 4 connections, multiplexed", "10,4,1", 1, 10, -1},
        {"no answer", "none", 1, 1, -1},
        {"values that give 0 in 16 bits", "65536,65536,0", 1, 1, -1},
    };
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
    keldon_array* list =
        keldon_array_new(pool, KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer({"--values", c.values});
        ASSERT_NE(peer.port(), 0);
        keldon_fcgi_server server{};
        keldon_ipaddr_set_v4(&server.addr, 127, 0, 0, 1);
        server.port = peer.port();
        server.io_timeout = 5000;
        keldon_fcgi_process slot{};
        slot.server = &server;
        slot.max_reqs = 1;
        slot.remaining = -1;
        EXPECT_EQ(keldon_fcgi_query_process(&slot, list), c.result);
        EXPECT_EQ(slot.max_reqs, c.max_reqs);
        EXPECT_EQ(slot.remaining, c.remaining);
        EXPECT_EQ(slot.queried, 1u);
    }
    // A process that cannot be reached takes no new request.
    keldon_fcgi_server server{};
    keldon_ipaddr_set_v4(&server.addr, 127, 0, 0, 1);
    server.port = keldon::test::free_port();
    server.io_timeout = 2000;
    keldon_fcgi_process slot{};
    slot.server = &server;
    slot.max_reqs = 1;
    slot.remaining = 7;
    EXPECT_EQ(keldon_fcgi_query_process(&slot, list), 0);
    EXPECT_EQ(slot.remaining, 0);
    keldon_object_release(list);
    keldon_object_release(pool);
}

// An application with the alias exchange names its alias, which the host then serves, and is
// told the aliases of the hosts.
TEST_F(FcgiPeer, TheAliasExchangeAddsTheApplicationsAlias) {
    temp_dir aliased;
    ASSERT_TRUE(keldon::test::write_file(aliased.file("inside.txt"), "through the alias"));
    Peer peer({"--alias-root", aliased.path(), "--aliases", root_.file("aliases.txt")});
    ASSERT_NE(peer.port(), 0);
    add_host(keldon::test::free_port());  // the first host (the console's place) is not told
    keldon_host* h = peer_host(peer.port(), KELDON_SCRIPTING_TYPE_ALIAS);
    ASSERT_EQ(keldon_host_set_alias(h, "/docs", root_.path().c_str()), 1);
    start();
    EXPECT_EQ(curl(url(port_, "/peer-alias/inside.txt")).find("through the alias"), std::string::npos)
        << "no alias before the application named it";
    EXPECT_EQ(curl(url(port_, "/case/hello.peer")), "hello");
    EXPECT_EQ(curl(url(port_, "/case/hello.peer")), "hello") << "the alias is added from the first answer";
    EXPECT_EQ(curl(url(port_, "/peer-alias/inside.txt")), "through the alias");
    std::string told = read_file(root_.file("aliases.txt"));
    EXPECT_NE(told.find("/docs " + root_.path() + "\n"), std::string::npos) << told;
}

}  // namespace
