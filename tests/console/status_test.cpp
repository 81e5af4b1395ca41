// The status views on the test's own server: statistics rows of a host and of the server
// after real traffic, Reset on either, the error view's blocks and links, and the live
// view of the server's connections (HTTP/1 kept alive, a request in flight, HTTP/2
// streams).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "console/console.h"
#include "console/status.h"
#include "modules/gzip.h"
#include "modules/stats.h"
#include "server/errors.h"
#include "server/module.h"
#include "tests/console/support/console_fixture.h"
#include "tests/http/conn_support.h"

namespace {

using keldon::test::between;
using keldon::test::ConsoleTest;
using keldon::test::shell;

// The rows are shared by the host's and the server's statistics forms. Their name attributes end
// up in the pane IDs that value() searches for, so renaming a row means changing the tests too.
constexpr const char* kStatRows = R"(
      <obj class="wstat" name="total" fname="Total"/><obj class="wstat" name="h2" fname="HTTP2"/>
      <obj class="wstat" name="https" fname="HTTPS"/><obj class="wstat" name="error" fname="Errors"/>
      <obj class="wstat" name="html" fname="HTML"/><obj class="wstat" name="image" fname="Images"/>
      <obj class="wstat" name="notmodified" fname="Not Modified"/>
      <obj class="wstat" name="bytes" fname="Bytes" unit="@KB"/>
      <obj class="wstat" name="total-compressed" fname="Compressed"/>
      <obj class="wstat" name="compression-savings" fname="Savings" unit="@KB"/>
      <obj class="wstat" name="uptime" fname="Uptime" unit="@days;:@hours;:@minutes;:@seconds"/>)";

// The name attributes form the URLs used in the tests: "stats" inside "server" is served as
// /server/stats. The dpath attributes lead to the configuration elements a form edits, which is
// what the error view needs to find the form for a record.
std::string pages() {
    return std::string(R"(<root><children>
  <obj class="wlist" name="hosts" fname="Hosts" dpath="server" single="host">
    <elements><children>
      <obj class="wtext" name="name" fname="Name" dpath="names/name"/>
      <obj class="wautoform" name="general" fname="General" dpath=""><children>
        <obj class="wtext" name="port" fname="Port"/></children></obj>
      <obj class="wautoform" name="errors" fname="Errors" dpath=""><children>
        <obj class="werrordump" name="dump" fname="Errors"/></children></obj>
      <obj class="wstatsform" name="stats" fname="Statistics" dpath="" reload_every="10"><children>)") +
           kStatRows + R"(</children></obj>
    </children></elements>
  </obj>
  <obj class="wautoform" name="server" fname="Server" dpath="server"><children>
    <obj class="wautoform" name="parameters" fname="Parameters" dpath="parameters"><children>
      <obj class="wtext" name="timeout" fname="Timeout"/></children></obj>
    <obj class="wautoform" name="errors" fname="Errors" dpath=""><children>
      <obj class="werrordump" name="dump" fname="Errors"/></children></obj>
    <obj class="wstatsform" name="stats" fname="Server Statistics" dpath=""><children>)" +
           kStatRows + R"(</children></obj>
    <obj class="wstatsform" name="bot" fname="Bot" dpath="" b_reset="no"/>
    <obj class="wautoform" name="live" fname="Live" dpath=""><children>
      <obj class="wliveview" name="view" fname="Connections"/></children></obj>
  </children></obj>
</children></root>)";
}

// The fixture runs three hosts: id 1 over plain HTTP, id 2 as its TLS twin with shared statistics,
// and id 3 without a listener. The console's configuration lists ids 1 and 3, so host@0 in a URL
// is id 1 and host@1 is id 3.
class StatusTest : public ConsoleTest {
protected:
    void SetUp() override {
        // The base fixture goes first, since the steps after it already use server_.
        ConsoleTest::SetUp();
        keldon_module_registries* r = &keldon_module_keys;
        // The host id and compression modules are installed before the first host is added,
        // because the calls that give a host its id and its compression settings depend on them.
        ASSERT_EQ(keldon_hostid_install(r), 1);
        ASSERT_EQ(keldon_compress_install(r), 1);
        ASSERT_EQ(keldon_compress_server_install(r), 1);
        ASSERT_EQ(keldon_compress_server_conf_create(server_), 1);
        host_port_ = keldon::test::free_port();
        host_ = add_host(host_port_, nullptr, "a.example");
        ASSERT_NE(host_, nullptr);
        // The number must equal the <id> in the configuration given to start_console and the
        // offset from KELDON_CONTEXT_HOST_BASE in the error test. These tie the running host to
        // its element and its records.
        ASSERT_EQ(keldon_hostid_set(host_, 1, 0), 1);
        ASSERT_EQ(keldon_compress_conf_create(host_), 1);
        // Compression covers all paths but just text/html, so big.html can be compressed while the
        // image and the text file requested by the tests are left out of the compression counts.
        ASSERT_EQ(
            configure("<compress><level>6</level><scope><allow><path>/</path></allow></scope><mimes><allow>"
                      "<mime>text/html</mime></allow></mimes></compress>",
                      "compress", keldon_compress_configure, host_),
            1);
        // This port is set aside for host 3. Nothing in the fixture listens on it, and the error
        // view is expected to show it in the host's address.
        taken_port_ = keldon::test::free_port();
        // Host 1's secure twin (id 2), sharing its statistics as the server makes twins do.
        secure_port_ = keldon::test::free_port();
        keldon_host* secure = add_host(secure_port_, tls_context(), "a.example");
        ASSERT_NE(secure, nullptr);
        ASSERT_EQ(keldon_hostid_set(secure, 2, 0), 1);
        // With shared counters, requests over TLS count for host_ as well. The statistics test
        // relies on this when it expects https=2 on host 1's page.
        ASSERT_EQ(keldon_stats_share(secure, host_), 1);
        // The ports and names repeat those of the running hosts, so the console's pages and the
        // live hosts describe the same thing. The TLS twin has no element of its own here.
        start_console(
            "<parameters><timeout>30</timeout></parameters>"
            "<host><id>1</id><port>" +
                std::to_string(host_port_) +
                "</port><names><name>a.example</name></names></host>"
                "<host><id>3</id><port>" +
                std::to_string(taken_port_) + "</port><names><name>b.example</name></names></host>",
            console_settings(), pages().c_str());
        // Host 3 joins the running server: enabled, it never got a listener.
        keldon_host* blocked = add_host(taken_port_, nullptr, "b.example");
        ASSERT_NE(blocked, nullptr);
        ASSERT_EQ(keldon_hostid_set(blocked, 3, 0), 1);
    }
    // Fetches the path from host 1; adds the bytes of the response (head and body, as
    // received) to sent_, and gives the body's size.
    uint64_t site(const std::string& path, const std::string& extra = "", bool tls = false) {
        std::string port = std::to_string(tls ? secure_port_ : host_port_);
        // curl discards the body and prints two sizes, such as "212 6000". The TLS form resolves
        // a.example to loopback so that the name is also used in the handshake, while the plain
        // form connects by address and sets the Host header. The quote opened before the URL is
        // closed after the path.
        std::string out = curl("-o /dev/null -w '%{size_header} %{size_download}' " + extra +
                               (tls ? " -k --resolve a.example:" + port + ":127.0.0.1 'https://"
                                    : " -H 'Host: a.example' 'http://127.0.0.1") +
                               (tls ? "a.example:" : ":") + port + path + "'");
        // The first conversion stops at the space, and the second starts there and skips it.
        uint64_t head = std::strtoull(out.c_str(), nullptr, 10);
        uint64_t body = std::strtoull(out.c_str() + out.find(' '), nullptr, 10);
        sent_ += head + body;
        return body;
    }
    // The total grows over all site() calls of one test. Each test gets a new fixture object, so
    // it starts at zero.
    uint64_t sent_ = 0;
    // Requests are counted as they end, which the client may see before: waits (up to
    // 10 s) until host 1 has counted n.
    void wait_host_total(uint64_t n) {
        // The count must be exactly n, so a total that has already passed n waits out all 200
        // rounds of 50 ms. Running out of time is not reported here; the caller's next check on
        // the counters shows it.
        for (int i = 0; i < 200; ++i) {
            keldon_stats_counters c{};
            if (keldon_stats_get_host(host_, &c) && c.total == n) {
                return;
            }
            usleep(50000);
        }
    }
    // The value of a statistics row on the page.
    static std::string value(const std::string& page, const std::string& pane) {
        // The inner call cuts out the row's pane by its ID and the outer one takes the value from
        // it. Without the first step the value of an earlier row on the page would be found.
        return between(between(page, "ID=\"" + pane + "_Pane\"", "</DIV></DIV>"), "<span class=\"wvalue\">",
                       "</span>");
    }
    keldon_host* host_ = nullptr;
    uint16_t host_port_ = 0;
    uint16_t taken_port_ = 0;
    uint16_t secure_port_ = 0;
};

TEST(UptimeText, DaysHoursMinutesSeconds) {
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. Days are not padded, the other three have
    // two digits.
    EXPECT_EQ(keldon_console_uptime_text(90061), "1:01:01:01");
    EXPECT_EQ(keldon_console_uptime_text(59), "0:00:00:59");
    EXPECT_EQ(keldon_console_uptime_text(0), "0:00:00:00");
}

TEST_F(StatusTest, StatisticsCountTheTrafficAndResetWhereAsked) {
    // One repeated letter compresses far below the 1000 bytes tested next, so the savings are
    // large enough to show in whole KB.
    ASSERT_TRUE(keldon::test::write_file(root_.file("big.html"), std::string(6000, 'k')));
    uint64_t gzipped = site("/big.html", "--compressed");
    EXPECT_LT(gzipped, 1000u);
    // The same file without --compressed adds to the total but not to the compressed responses,
    // which is how the two counts are told apart.
    site("/big.html");
    site("/pic.png");
    site("/missing");
    // The date lies after the file's modification time, so the answer is the one "not modified"
    // response in the expected row.
    site("/page.htm", "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT'");
    site("/a.txt", "--http1.1", true);
    site("/a.txt", "--http2", true);
    // All seven requests must be counted before the page is drawn, or it could show a smaller
    // total than the one expected.
    wait_host_total(7);
    std::string page = get("/hosts/host@0/edit/stats");
    // A pane ID is the object's URL with each slash turned into an underscore and the at sign into
    // a Q, so /hosts/host@0/edit/stats/total becomes _hosts_hostQ0_edit_stats_total.
    const std::string f = "_hosts_hostQ0_edit_stats_";
    std::string all;
    // The values are joined into one string so that a failure shows all the counters together.
    for (const char* n : {"total", "h2", "https", "error", "html", "image", "notmodified", "bytes",
                          "total-compressed", "compression-savings"}) {
        all += std::string(n) + "=" + value(page, f + n) + " ";
    }
    // Both sizes are whole KB, rounded down. With fewer than 1000 bytes sent for the compressed
    // file, the savings lie between 5001 and 6000 bytes, which shows as 4 or 5.
    EXPECT_EQ(
        all,
        "total=7 h2=1 https=2 error=1 html=3 image=1 notmodified=1 bytes=" + std::to_string(sent_ / 1024) +
            " total-compressed=1 compression-savings=" + std::to_string((6000 - gzipped) / 1024) + " ")
        << page;
    std::string uptime = value(page, f + "uptime");
    // The prefix and the length of ten together allow any uptime below ten minutes, such as
    // 0:00:00:07, so a slow run does not fail.
    EXPECT_EQ(uptime.substr(0, 6), "0:00:0") << uptime;
    EXPECT_EQ(uptime.size(), 10u) << uptime;
}

TEST_F(StatusTest, ResetOnAHostResetsThatHostOnlyAndOnTheServerEveryHostsStatistics) {
    ASSERT_TRUE(keldon::test::write_file(root_.file("big.html"), std::string(6000, 'k')));
    site("/big.html", "--compressed");
    wait_host_total(1);
    // These helpers read the counters anew at each call. The structures start zeroed, and a failed
    // read is reported by the expectation inside the helper.
    auto host_total = [&] {
        keldon_stats_counters c{};
        EXPECT_EQ(keldon_stats_get_host(host_, &c), 1);
        return c.total;
    };
    auto host_compressed = [&] {
        keldon_compress_counters c{};
        EXPECT_EQ(keldon_compress_read_host_counters(host_, &c), 1);
        return c.total;
    };
    auto server_total = [&] {
        keldon_stats_counters c{};
        EXPECT_EQ(keldon_stats_get_server(server_, &c), 1);
        return c.total;
    };
    auto server_compressed = [&] {
        keldon_compress_counters c{};
        EXPECT_EQ(keldon_compress_get_server_counters(server_, &c), 1);
        return c.total;
    };
    ASSERT_EQ(host_total(), 1u);
    ASSERT_EQ(host_compressed(), 1u);
    ASSERT_EQ(server_compressed(), 1u);
    // The same number is expected after several console pages have been fetched and posted, so the
    // console's own requests must not add to the server's total.
    uint64_t server_before = server_total();
    ASSERT_GE(server_before, 1u);
    EXPECT_EQ(value(get("/server/stats"), "_server_stats_total"), std::to_string(server_before));

    // Reset leads to the question; Cancel there resets nothing.
    EXPECT_EQ(post("/hosts/host@0/edit/stats", {{"/hosts/host@0/edit/stats/breset", "Reset"}}),
              "302 /hosts/host@0/edit/stats/reset");
    std::string question = get("/hosts/host@0/edit/stats/reset");
    EXPECT_NE(question.find("<DIV CLASS=\"wquestion\">Reset the statistics?</DIV>"), std::string::npos)
        << question;
    EXPECT_EQ(post("/hosts/host@0/edit/stats/reset", {{"/hosts/host@0/edit/stats/reset/bcancel", "Cancel"}}),
              "302 /hosts/host@0/edit/stats");
    EXPECT_EQ(host_total(), 1u);

    // OK clears the host's statistics and its compression counters together. The server's pair
    // keeps its own values, so it is not a sum worked out from the hosts.
    EXPECT_EQ(post("/hosts/host@0/edit/stats/reset", {{ok_of("/hosts/host@0/edit/stats/reset"), "OK"}}),
              "302 /hosts/host@0/edit/stats");
    EXPECT_EQ(host_total(), 0u);
    EXPECT_EQ(host_compressed(), 0u);
    EXPECT_EQ(server_total(), server_before) << "the server's own statistics stay";
    EXPECT_EQ(server_compressed(), 1u);

    // The host's counters are zero by now, so one more compressed request gives the server's Reset
    // something to clear on the host. Waiting for a total of 1 works because of the earlier reset.
    site("/big.html", "--compressed");
    wait_host_total(1);
    // Reset on the server reaches further for one kind of counter than for the other: the hosts'
    // statistics are cleared too, but their compression counters are not.
    EXPECT_EQ(post("/server/stats/reset", {{ok_of("/server/stats/reset"), "OK"}}), "302 /server/stats");
    EXPECT_EQ(server_total(), 0u);
    EXPECT_EQ(host_total(), 0u) << "every host's statistics go with the server's";
    EXPECT_EQ(server_compressed(), 0u);
    EXPECT_EQ(host_compressed(), 1u) << "the hosts' compression counters stay";

    EXPECT_EQ(post("/server/stats", {{"/server/stats/brefresh", "Refresh"}}), "302 /server/stats");
    // Without Reset the page keeps Refresh and OK.
    std::string bot = get("/server/bot");
    EXPECT_EQ(bot.find("NAME=\"/server/bot/breset\""), std::string::npos) << bot;
    EXPECT_NE(bot.find("NAME=\"/server/bot/brefresh\""), std::string::npos) << bot;
    // The closing quote ties the match to the end of an attribute value, so it finds a field whose
    // name ends in bok.
    EXPECT_NE(bot.find("bok\""), std::string::npos) << bot;
    EXPECT_EQ(bot.find("bcancel"), std::string::npos) << bot;
}

TEST_F(StatusTest, ErrorViewLinksEachErrorToTheFormThatEditsIt) {
    // Context 0 puts the record in the server's view, and the path selects the form to link, here
    // the one with the dpath "parameters". The angle brackets in the text check that messages are
    // escaped.
    keldon_errlist_add(0, 0, KELDON_SEVERITY_ERROR, "Bad <timeout>", nullptr, 0, 0,
                       "root/server/parameters/timeout");
    // The context is the base plus the host's id, not its index, while the path uses the
    // zero-based element number. For this host they are 1 and host@0.
    keldon_errlist_add(0, KELDON_CONTEXT_HOST_BASE + 1, KELDON_SEVERITY_ERROR, "Host element & all", nullptr,
                       0, 0, "root/server/host@0");
    // This path goes one level below the host element, to the port field, so the record gets a
    // link to the General form that holds it.
    keldon_errlist_add(0, KELDON_CONTEXT_HOST_BASE + 1, KELDON_SEVERITY_ERROR, "Bad port", nullptr, 0, 0,
                       "root/server/host@0/port");
    std::string server = get("/server/errors");
    EXPECT_NE(server.find("<LI>Bad &lt;timeout&gt; (<A HREF=\"/server/parameters\">Parameters</A>)</LI>"),
              std::string::npos)
        << server;
    std::string host = between(get("/hosts/host@0/edit/errors"), "<DIV CLASS=\"werrordump\">", "</DIV>");
    // The host element itself is edited by the form that holds the view: no link.
    EXPECT_NE(
        host.find("http://a.example:" + std::to_string(host_port_) +
                  ":<UL><LI>Host element &amp; all</LI><LI>Bad port (<A HREF=\"/hosts/host@0/edit/general\">"
                  "General</A>)</LI></UL>"),
        std::string::npos)
        << host;
    // A host that does not listen and has no records: its port, linked with its location.
    std::string blocked = between(get("/hosts/host@1/edit/errors"), "<DIV CLASS=\"werrordump\">", "</DIV>");
    // host@1 is the second host element, id 3. No record was added for it, so the line comes from
    // the host's state and not from the error list.
    EXPECT_NE(blocked.find(
                  "http://b.example:" + std::to_string(taken_port_) +
                  ":<UL><LI>Listening Error (<A HREF=\"/hosts/host@1/edit/general\">General</A>)</LI></UL>"),
              std::string::npos)
        << blocked;
    // The server's page walks every host.
    EXPECT_NE(
        server.find("Listening Error (<A HREF=\"/hosts/host@1/edit/general\">Hosts - Edit - b.example :: "
                    "General</A>)"),
        std::string::npos)
        << server;
}

TEST_F(StatusTest, LiveViewListsEachConnectionAndRequest) {
    uint16_t secure_port = secure_port_;
    // Two HTTP/1 connections kept alive after a request each.
    keldon::test::Client idle[2];
    // The loop works on references, so both connections stay open in the array while the view is
    // polled below.
    for (keldon::test::Client& c : idle) {
        ASSERT_TRUE(c.connect("127.0.0.1", host_port_));
        ASSERT_TRUE(c.send("GET /pic.png HTTP/1.1\r\nHost: a.example\r\n\r\n"));
        // Read until the server has been quiet for a moment: the response is whole.
        std::string reply = c.read_all(500);
        // The image's content in the reply proves that the request was answered. What is left is
        // an idle connection, which the view must list as kept alive.
        ASSERT_NE(reply.find("PNG!"), std::string::npos) << reply;
    }
    // A request whose head is still coming over HTTP/1, and an HTTP/2 stream whose body
    // comes late.
    keldon::test::Client coming;
    ASSERT_TRUE(coming.connect("127.0.0.1", host_port_));
    // The head breaks off inside the Host field and the rest is never sent, so the server keeps
    // waiting and the connection stays busy.
    ASSERT_TRUE(coming.send("GET /pic.png HTTP/1.1\r\nHost: a.exa"));
    // An HTTP/2 client that opens a stream and sends its body once the file "done" exists.
    std::string done = site_.file("done");
    // The headers go out without the end of the stream, which keeps stream 1 open on the server.
    // The loop waits at most 400 times 0.05 s, or 20 s, for the file, then sends one byte and ends
    // the stream.
    std::string h2 = "/usr/bin/python3 -c " +
                     keldon::test::shell_quote(
                         "import os, socket, ssl, time, h2.connection, h2.config\n"
                         "ctx = ssl.create_default_context()\n"
                         "ctx.check_hostname = False\n"
                         "ctx.verify_mode = ssl.CERT_NONE\n"
                         "ctx.set_alpn_protocols(['h2'])\n"
                         "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', " +
                         std::to_string(secure_port) +
                         ")), server_hostname='a.example')\n"
                         "c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))\n"
                         "c.initiate_connection()\n"
                         "c.send_headers(1, [(':method', 'POST'), (':path', '/_echo'), (':scheme', 'https'), "
                         "(':authority', 'a.example')])\n"
                         "s.sendall(c.data_to_send())\n"
                         "for i in range(400):\n"
                         "    if os.path.exists('" +
                         done +
                         "'):\n"
                         "        break\n"
                         "    time.sleep(0.05)\n"
                         "c.send_data(1, b'x', end_stream=True)\n"
                         "s.sendall(c.data_to_send())\n");
    std::string h2_output;
    // shell() returns when the script ends, so it needs a thread of its own while the view is
    // polled. The thread writes h2_output, which must not be read before the join.
    std::thread upload([&] { h2_output = shell(h2 + " 2>&1").output; });
    // The page's own request is in flight while the view is drawn.
    size_t kept = 0;
    size_t busy = 0;
    std::string view;
    // The connections reach their states at their own pace, so the page is fetched up to 40 times
    // until both counts fit. The pauses add up to 4 s, well inside the 20 s for which the HTTP/2
    // client holds its stream.
    for (int attempt = 0; attempt < 40 && !(kept == 2 && busy == 3); ++attempt) {
        usleep(100000);
        view = between(get("/server/live"), "<DIV CLASS=\"wliveview\">", "</SPAN>");
        // Each page is counted from zero, since the view lists all current connections again.
        kept = busy = 0;
        for (size_t at = view.find("<DIV CLASS=\"wliveview_item\">"); at != std::string::npos;
             at = view.find("<DIV CLASS=\"wliveview_item\">", at + 1)) {
            // The line is cut before its closing tag and compared as a whole. A busy entry has
            // nothing after the dash, so a search for its text alone would also match the
            // kept-alive ones.
            std::string line = view.substr(at, view.find("</DIV>", at) - at);
            if (line == "<DIV CLASS=\"wliveview_item\">127.0.0.1 - Kept-alive connection") {
                ++kept;
            } else if (line == "<DIV CLASS=\"wliveview_item\">127.0.0.1 - ") {
                ++busy;
            } else {
                // An entry of another form fails the test at once, even on an early try whose
                // counts would not have been final.
                ADD_FAILURE() << line;
            }
        }
    }
    EXPECT_EQ(kept, 2u) << view;
    EXPECT_EQ(busy, 3u) << "the page's own request and both uploads\n" << view;
    // Creating the file releases the HTTP/2 client. It has to come before the join, which would
    // otherwise wait until the client's own 20 s had passed.
    ASSERT_TRUE(keldon::test::write_file(done, ""));
    upload.join();
    // The script prints nothing when it succeeds, and its standard error is captured too, so any
    // text here is a Python error.
    EXPECT_EQ(h2_output, "");
}

}  // namespace
