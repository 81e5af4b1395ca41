// The hosts page and the icon panels on the test's own server: URLs and states of hosts
// read from the running server, Start and Stop through the restart page, hosts changed
// since the start, deleting and moving hosts without marking any, and the icons a panel
// keeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "console/console.h"
#include "server/module.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::between;
using keldon::test::ConsoleTest;
using keldon::test::describe;
using keldon::test::diff_conf;
using keldon::test::flatten_conf;

constexpr const char* kPages = R"(<root><children>
  <obj class="wiconpanel" name="menu" width="300" rowsize="4">
    <icon img="hosts" fname="@hosts;" href="hosts"/>
    <icon img="server" fname="A &amp; B" href="/server/edit"/>
    <icon img="win" fname="Windows" href="win" system="win32"/>
    <icon img="nolink" fname="No Link"/>
    <icon fname="No Image" href="x"/>
  </obj>
  <obj class="whostslist" name="hosts" fname="@hosts;" dpath="server" single="host" itemclass="whostitem"
       ordered="yes" topname="no">
    <elements delclass="wdelhostitemform" b_cancel="no">
      <children>
        <obj class="wautoform" name="errors" fname="Errors" dpath=""/>
        <obj class="wtext" name="port" fname="Port" listable="no"/>
        <obj class="wiconpanel" name="icons"><icon img="stats" fname="Statistics" href="stats"/></obj>
      </children>
    </elements>
  </obj>
</children></root>)";

class HostListTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_EQ(keldon_hostid_install(&keldon_module_keys), 1);
        plain_port_ = keldon::test::free_port();
        keldon_host* h = add_host(plain_port_, nullptr, "a.example");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(keldon_hostid_set(h, 1, 0), 1);
        std::string p = std::to_string(plain_port_);
        start_console(
            "<host><id>1</id><port>" + p +
                "</port><names><name>a.example</name></names></host>"
                "<host><id>3</id><port>80</port><secureport>443</secureport><certificate>c</certificate>"
                "<certificatetype>store</certificatetype><names><name>b&lt;&amp;.example</name></names>"
                "</host>"
                "<host><port>8081</port><names><name>c.example</name></names></host>",
            console_settings(), kPages);
    }
    // The cells of the host list's rows, in order.
    std::string rows() {
        std::string page = get("/");
        std::string body = between(page, "<TBODY>", "</TBODY>");
        return body.empty() ? page : body;
    }
    uint16_t plain_port_ = 0;
};

TEST_F(HostListTest, RowsShowUrlsAndStatesFromTheRunningServer) {
    std::string body = rows();
    // A running host: its URL with the port, Running, and a Stop button.
    EXPECT_NE(body.find("http://a.example:" + std::to_string(plain_port_) + "</TD>"), std::string::npos)
        << body;
    EXPECT_NE(body.find(">Running</TD>"), std::string::npos) << body;
    EXPECT_NE(body.find("NAME=\"/hosts/host@0/stop\""), std::string::npos) << body;
    EXPECT_EQ(body.find("NAME=\"/hosts/host@0/start\""), std::string::npos) << body;
    // Plain and secure on the default ports: both URLs without ports on two lines, the
    // names escaped; no host object for either: the errors link and New.
    EXPECT_NE(body.find("http://b&lt;&amp;.example <BR/>+ https://b&lt;&amp;.example</TD>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("HTTP: <A HREF=\"/hosts/host@1/edit/errors\">Error</A><BR/>HTTPS: New</TD>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("NAME=\"/hosts/host@1/start\""), std::string::npos) << body;
    // An element without id: New.
    EXPECT_NE(
        body.find("http://c.example:8081</TD><TD CLASS=\"wlist_item_content\" data-label=\"Status\">New"),
        std::string::npos)
        << body;
    // Configure is a text button; delete and move have no column.
    EXPECT_NE(body.find("VALUE=\"Configure\""), std::string::npos) << body;
    EXPECT_EQ(body.find("edit.gif"), std::string::npos) << body;
    EXPECT_EQ(body.find(".bdel\""), std::string::npos) << body;
    EXPECT_EQ(body.find(".bup\""), std::string::npos) << body;
    std::string head = between(get("/"), "<THEAD>", "</THEAD>");
    EXPECT_NE(head.find(">Host&nbsp;</TD><TD CLASS=\"wlist_item_content_head\">Status&nbsp;</TD>"),
              std::string::npos)
        << head;
}

TEST_F(HostListTest, AChangedHostIsMarkedUpdated) {
    EXPECT_EQ(rows().find("(Updated)"), std::string::npos);
    std::string reply = post("/hosts/host@0/edit",
                             {{"/hosts/host@0/edit/port", "8090"}, {ok_of("/hosts/host@0/edit"), "OK"}});
    EXPECT_EQ(reply.substr(0, 3), "302") << reply;
    std::string body = rows();
    EXPECT_NE(body.find(">Running(Updated)</TD>"), std::string::npos) << body;
}

TEST_F(HostListTest, DeletingAndMovingHostsMarksNone) {
    auto before = flatten_conf(conf_path());
    std::string reply = post("/hosts/host@0/del", {{ok_of("/hosts/host@0/del"), "OK"}});
    EXPECT_EQ(reply.substr(0, 3), "302") << reply;
    auto after = flatten_conf(conf_path());
    EXPECT_EQ(after["root/server/host/id"], "3") << describe(diff_conf(before, after));
    EXPECT_EQ(keldon_console_host_is_modified(1), 0);
    EXPECT_EQ(keldon_console_host_is_modified(3), 0) << "the host that moved up a place did not change";

    reply = post("/", {{"/hosts/host@0/host@0.bdown.x", "3"}});
    EXPECT_EQ(reply.substr(0, 3), "302") << reply;
    auto moved = flatten_conf(conf_path());
    EXPECT_EQ(moved["root/server/host/port"], "8081") << describe(diff_conf(after, moved));
    EXPECT_EQ(moved["root/server/host@1/id"], "3");
    EXPECT_EQ(keldon_console_host_is_modified(3), 0);
    EXPECT_EQ(rows().find("(Updated)"), std::string::npos);
}

TEST_F(HostListTest, StartAndStopWriteRunningAndRestart) {
    // Start on the host that has no running object; the restart page ends the server,
    // so one case per server.
    std::string page = submit("/", {{"/hosts/host@1/start", "Start"}});
    EXPECT_NE(page.find("Please wait a moment..."), std::string::npos) << page;
    EXPECT_EQ(flatten_conf(conf_path())["root/server/host@1/running"], "yes");
    EXPECT_EQ(keldon_console_host_is_modified(3), 1) << "the host is recorded as changed";
    for (int i = 0; i < 100 && keldon_httpd_is_running(server_); ++i) {
        usleep(100000);
    }
    EXPECT_FALSE(keldon_httpd_is_running(server_));
}

TEST_F(HostListTest, StopWritesNo) {
    std::string page = submit("/", {{"/hosts/host@0/stop", "Stop"}});
    EXPECT_NE(page.find("Please wait a moment..."), std::string::npos) << page;
    EXPECT_EQ(flatten_conf(conf_path())["root/server/host/running"], "no");
}

TEST_F(HostListTest, IconPanelsKeepTheIconsThatQualify) {
    std::string page = get("/");
    std::string panel = between(page, "<DIV CLASS=\"wicon_panel\">", "</DIV>");
    EXPECT_EQ(
        panel,
        "<DL CLASS=\"wicon\" DIR='LTR' ><DT><A HREF=\"/hosts\" TABINDEX=\"-1\">"
        "<IMG SRC=\"/2.16.20.1/rsrc/hosts.gif\"/></A></DT><DD><A HREF=\"/hosts\">Hosts</A></DD></DL>"
        "<DL CLASS=\"wicon\" DIR='LTR' ><DT><A HREF=\"/server/edit\" TABINDEX=\"-1\">"
        "<IMG SRC=\"/2.16.20.1/rsrc/server.gif\"/></A></DT><DD><A HREF=\"/server/edit\">A &amp; B</A></DD>"
        "</DL>")
        << page;
    // Under a host's page, a relative link names a child of that page.
    std::string host = get("/hosts/host@0/edit");
    EXPECT_NE(host.find("<A HREF=\"/hosts/host@0/edit/stats\">Statistics</A>"), std::string::npos) << host;
}

}  // namespace
