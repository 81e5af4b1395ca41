// Console pages on the test's own engine server, driven by curl as a browser would drive
// them: what each action does to keldon.conf (as added, changed and removed lines), the
// form token, the banners, lists and their item pages, hostile URLs and forms, the style
// sheet, and two browsers posting at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::conf_diff;
using keldon::test::ConsoleTest;
using keldon::test::describe;
using keldon::test::diff_conf;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;
using lines = std::vector<std::string>;
using fields = std::vector<std::pair<std::string, std::string>>;

// Names make the URLs and dpath the place in the file. An empty dpath stays in the parent's
// element, so /params/advanced/edit/keepalive is written to root/server/parameters/keepalive. The
// init lines of the host list run in order for a new item: "index@-" appends, so two of them give
// index and index@1, while the empty value and the win32 line leave nothing in the results
// expected below. The add form has only two of the fields that the edit form has.
constexpr const char* kPages = R"(<root><children>
  <obj class="wautoform" name="params" fname="Parameters" dpath="server/parameters">
    <children>
      <obj class="wtext" name="timeout" fname="Timeout"/>
      <obj class="wtext" name="maxconn" fname="Connections" notempty="no"/>
      <obj class="wsingleedit" name="advanced" fname="Advanced" dpath="">
        <child><children><obj class="wtext" name="keepalive" fname="Keep-Alive"/></children></child>
      </obj>
      <obj class="wautoform" name="sub" fname="Sub Page" dpath=""/>
    </children>
  </obj>
  <obj class="wlist" name="hosts" fname="Hosts" dpath="server" single="host" humanidindex="1">
    <elements>
      <children>
        <obj class="wtext" name="port" fname="Port" listkey="yes"/>
        <obj class="wtext" name="name" fname="Name" dpath="names/name" notempty="no" setempty="no"/>
        <obj class="wtext" name="$hidden" fname="Hidden" notempty="no"/>
        <obj class="wtext" name="note" fname="Note" listable="no" notempty="no"/>
        <obj class="wautoform" name="indexes" fname="Index Files" dpath="">
          <children>
            <obj class="wlist" name="indexes" fname="Index Files" single="index" ordered="yes">
              <elements><children>
                <obj class="wtext" name="name" fname="File" dpath="" listkey="yes"/>
              </children></elements>
            </obj>
          </children>
        </obj>
      </children>
      <add>
        <children>
          <obj class="wtext" name="port" fname="Port" listkey="yes"/>
          <obj class="wtext" name="name" fname="Name" dpath="names/name" notempty="no" setempty="no"/>
        </children>
        <init dpath="running" value="yes"/>
        <init dpath="indexes/index@-" value="index.html"/>
        <init dpath="indexes/index@-" value="index.htm"/>
        <init if="port" eq="80" dpath="kind" value="standard"/>
        <init if="port" geq="5" dpath="big" value="yes"/>
        <init if="port" dpath="always" value="yes"/>
        <init dpath="nothing" value=""/>
        <init system="win32" dpath="windows" value="yes"/>
        <init dpath="name" value="overwritten"/>
        <init dpath="names/name" value="default.example"/>
      </add>
    </elements>
  </obj>
  <obj class="wautoform" name="rows" fname="Rows" dpath="server/rows">
    <children>
      <obj class="wtext" name="a" fname="A"/><obj class="wtext" name="b" fname="B"/>
      <obj class="wtext" name="c" fname="C"/>
      <obj class="wlist" name="items" fname="Items" dpath="" single="item" topname="yes" readonly="yes">
        <elements><children><obj class="wtext" name="v" fname="Value" dpath=""/></children></elements>
      </obj>
      <obj class="wautoform" name="nested" fname="Nested"/>
    </children>
  </obj>
  <obj class="wautoform" name="empty" fname="Empty Lists" dpath="server/none" b_cancel="NO">
    <children>
      <obj class="wlist" name="things" fname="Things" single="thing">
        <elements><children><obj class="wtext" name="t" fname="Thing" dpath=""/></children></elements>
      </obj>
    </children>
  </obj>
  <obj class="wautoform" name="restarting" fname="Restarting" dpath="server/restarting" restart="yes">
    <children><obj class="wtext" name="x" fname="X"/></children>
  </obj>
</children></root>)";

// The one host is item 0, so the next free index is 1. Its four index files are there for the
// ordering and deleting actions. The first row holds a real tab, and the second is stored as <b>&,
// to check escaping on the page. There is no "none" element, so the page that points at it shows
// an empty list.
const std::string kServer =
    "<parameters><timeout>30</timeout></parameters>"
    "<host><id>1</id><port>8080</port><names><name>a.example</name></names>"
    "<indexes><index>a</index><index>b</index><index>c</index><index>d</index></indexes></host>"
    "<rows><item><![CDATA[x\ty]]></item><item>&lt;b&gt;&amp;</item></rows>";

class PagesTest : public ConsoleTest {
protected:
    // The console is started anew for each test, from the same server settings and pages, so a
    // test may change the file and the session freely.
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console(kServer, console_settings(), kPages);
    }
    // The OK variable of a form.
    static std::pair<std::string, std::string> ok(const std::string& form) { return {ok_of(form), "OK"}; }
};

// One row of the table below. The three lists hold the complete difference the post may make to
// the file, so a row with empty lists states that nothing was written. A reply with no redirect
// ends in a blank, as in "200 ".
struct Action {
    const char* name;
    const char* path;
    fields form;        // "OK" stands for the form's own OK button
    const char* reply;  // status and redirect target as curl reports them
    lines added;
    lines changed;
    lines removed;
};

// Each action starts from the same configuration.
TEST_F(PagesTest, EachActionWritesExactlyItsLines) {
    // An element without a number is the first one, so "index" is followed by "index@1". Typed
    // values are trimmed: " 60 " is stored as 60. Defaults come after the fields and replace them:
    // the item posted with the name b.example ends up with default.example. As strings, "80" is
    // not below "5" because 8 comes after 5, so "big" is written; "10" is below it and gets no
    // such line. Make Last swaps the two ends and does not shift the rest: a, b, c, d becomes d,
    // b, c, a.
    const Action actions[] = {
        {"OK on an existing element: its fields, no defaults",
         "/params",
         {{"/params/timeout", " 60 "}, {"/params/maxconn", "7"}, {"OK", ""}},
         "302 /",
         {"root/server/parameters/maxconn=7"},
         {"root/server/parameters/timeout=30->60"},
         {}},
        {"Cancel",
         "/params",
         {{"/params/timeout", "99"}, {"/params/bcancel", "Cancel"}},
         "302 /",
         {},
         {},
         {}},
        {"a required field submitted empty",
         "/params",
         {{"/params/timeout", "  "}, {"OK", ""}},
         "200 ",
         {},
         {},
         {}},
        {"OK without being pressed changes nothing",
         "/params",
         {{"/params/timeout", "61"}},
         "200 ",
         {},
         {},
         {}},
        {"the single-edit button opens its sub-form",
         "/params",
         {{"/params/advanced", "Edit..."}},
         "302 /params/advanced/edit",
         {},
         {},
         {}},
        {"the single-edit sub-form writes the parent's element",
         "/params/advanced/edit",
         {{"/params/advanced/edit/keepalive", "5"}, {"OK", ""}},
         "302 /params",
         {"root/server/parameters/keepalive=5"},
         {},
         {}},
        {"Add opens the first free index",
         "/",
         {{"/hosts/hosts.badd", "Add"}},
         "302 /hosts/host@1/edit",
         {},
         {},
         {}},
        {"OK on a new element: fields, then the defaults",
         "/hosts/host@1/edit",
         {{"/hosts/host@1/edit/port", "80"}, {"/hosts/host@1/edit/name", "b.example"}, {"OK", ""}},
         "302 /",
         {"root/server/host@1/port=80", "root/server/host@1/running=yes",
          "root/server/host@1/indexes/index=index.html", "root/server/host@1/indexes/index@1=index.htm",
          "root/server/host@1/kind=standard", "root/server/host@1/big=yes", "root/server/host@1/always=yes",
          "root/server/host@1/name=overwritten", "root/server/host@1/names/name=default.example"},
         {},
         {}},
        {"conditions compare strings: 10 is below 5",
         "/hosts/host@1/edit",
         {{"/hosts/host@1/edit/port", "10"}, {"OK", ""}},
         "302 /",
         {"root/server/host@1/port=10", "root/server/host@1/running=yes",
          "root/server/host@1/indexes/index=index.html", "root/server/host@1/indexes/index@1=index.htm",
          "root/server/host@1/always=yes", "root/server/host@1/name=overwritten",
          "root/server/host@1/names/name=default.example"},
         {},
         {}},
        {"a key another item holds is refused",
         "/hosts/host@1/edit",
         {{"/hosts/host@1/edit/port", "8080"}, {"OK", ""}},
         "200 ",
         {},
         {},
         {}},
        {"OK on an existing item",
         "/hosts/host@0/edit",
         {{"/hosts/host@0/edit/port", "8081"}, {"OK", ""}},
         "302 /",
         {},
         {"root/server/host/port=8080->8081"},
         {}},
        {"an item keeps its own key",
         "/hosts/host@0/edit",
         {{"/hosts/host@0/edit/port", "8080"}, {"OK", ""}},
         "302 /",
         {},
         {},
         {}},
        {"edit an element of an inner list",
         "/hosts/host@0/edit/indexes/indexes/index@2/edit",
         {{"/hosts/host@0/edit/indexes/indexes/index@2/edit/name", "z"}, {"OK", ""}},
         "302 /hosts/host@0/edit/indexes",
         {},
         {"root/server/host/indexes/index@2=c->z"},
         {}},
        {"delete renumbers the later elements",
         "/hosts/host@0/edit/indexes/indexes/index@1/del",
         {{"OK", ""}},
         "302 /hosts/host@0/edit/indexes",
         {},
         {"root/server/host/indexes/index@1=b->c", "root/server/host/indexes/index@2=c->d"},
         {"root/server/host/indexes/index@3=d"}},
        {"Cancel on the delete page",
         "/hosts/host@0/edit/indexes/indexes/index@1/del",
         {{"/hosts/host@0/edit/indexes/indexes/index@1/del/bcancel", "Cancel"}},
         "302 /hosts/host@0/edit/indexes",
         {},
         {},
         {}},
        {"Make Last on the first of four gives 3, 1, 2, 0",
         "/hosts/host@0/edit/indexes",
         {{"/hosts/host@0/edit/indexes/indexes/index@0/index@0.bup.x", "3"}},
         "302 /hosts/host@0/edit/indexes",
         {},
         {"root/server/host/indexes/index=a->d", "root/server/host/indexes/index@3=d->a"},
         {}},
        {"Make First on the last swaps it with the first",
         "/hosts/host@0/edit/indexes",
         {{"/hosts/host@0/edit/indexes/indexes/index@3/index@3.bdown.x", "3"}},
         "302 /hosts/host@0/edit/indexes",
         {},
         {"root/server/host/indexes/index=a->d", "root/server/host/indexes/index@3=d->a"},
         {}},
        {"Move Down swaps with the next",
         "/hosts/host@0/edit/indexes",
         {{"/hosts/host@0/edit/indexes/indexes/index@1/index@1.bdown.x", "3"}},
         "302 /hosts/host@0/edit/indexes",
         {},
         {"root/server/host/indexes/index@1=b->c", "root/server/host/indexes/index@2=c->b"},
         {}},
        {"an item's edit button leads to its form",
         "/hosts/host@0/edit/indexes",
         {{"/hosts/host@0/edit/indexes/indexes/index@1/index@1.bedit.x", "3"}},
         "302 /hosts/host@0/edit/indexes/indexes/index@1/edit",
         {},
         {},
         {}},
        {"a text button's image form is not a press",
         "/hosts/host@0/edit/indexes",
         {{"/hosts/host@0/edit/indexes/indexes/index@1/index@1.bedit", "Edit"}},
         "200 ",
         {},
         {},
         {}},
    };
    // Taken once before the first action, so every row can be run from the same text whatever the
    // row before it did.
    const std::string pristine = read_file(conf_path());
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        // Restoring the file is not enough, as the console works on a copy in memory; that is why
        // it is loaded again. The session is cleared too, because a refused form keeps its typed
        // values: the timeout of 61 from the row where OK is not pressed would otherwise still be
        // pending for the next row on that page.
        ASSERT_TRUE(write_file(conf_path(), pristine));
        ASSERT_EQ(keldon_conf_load(&keldon_console_state.cursor), 1);
        keldon_console_session_clear_path("/");
        keldon::test::conf_lines before = flatten_conf(conf_path());
        fields form;
        for (const auto& f : a.form) {
            // Swaps the placeholder for the real button name, which carries the form token. The
            // first page is passed as an empty path. The path is turned into a std::string before
            // it is compared, since comparing two char pointers would compare addresses.
            form.push_back(
                f.first == "OK" ? std::make_pair(ok_of(a.path == std::string("/") ? "" : a.path), "OK") : f);
        }
        std::string reply = post(a.path, form);
        std::string expected_reply = a.reply;
        EXPECT_EQ(reply, expected_reply);
        conf_diff d = diff_conf(before, flatten_conf(conf_path()));
        // Both sides are sorted, so the order in which fields and defaults reach the file is not
        // checked here. Changed and removed lines are compared in the order given, so list them in
        // that order in the table.
        std::sort(d.added.begin(), d.added.end());
        lines added = a.added;
        std::sort(added.begin(), added.end());
        EXPECT_EQ(d.added, added) << describe(d);
        EXPECT_EQ(d.changed, a.changed) << describe(d);
        EXPECT_EQ(d.removed, a.removed) << describe(d);
    }
}

TEST_F(PagesTest, WhatWasTypedStaysUntilSavedOrCancelled) {
    // Refused for an empty required field: the page shows the message and what was typed.
    post("/params", {{"/params/timeout", ""}, {"/params/maxconn", "42"}, ok("/params")});
    std::string page = get("/params");
    EXPECT_NE(page.find("VALUE=\"42\""), std::string::npos) << "the pending value is shown again";
    std::string refused = post("/params", {{"/params/timeout", ""}, ok("/params")});
    EXPECT_EQ(refused, "200 ");
    // Sent with curl directly because the post helper returns only the status and the redirect
    // target, while this check needs the page that comes back. The form token therefore has to be
    // added by hand. The doubled blank before the address is harmless to the shell.
    std::string shown =
        curl(auth() + "--data-urlencode " + shell_quote("$$gumuj=" + keldon_console_state.form_token) +
             " --data-urlencode " + shell_quote(ok_of("/params") + "=OK") + " --data-urlencode " +
             shell_quote("/params/timeout=") + " " + url("/params"));
    EXPECT_NE(shown.find("<DIV CLASS=\"wform_error\"><IMG SRC=\"/2.16.20.1/rsrc/error.gif\"><SPAN>Error in "
                         "<B><BDI>Timeout</BDI></B>: Empty Parameter</SPAN></DIV>"),
              std::string::npos)
        << shown;
    // Besides the message on top, the label of the field at fault is drawn in a style of its own.
    EXPECT_NE(shown.find("<DIV CLASS=\"wform_item_name_error\">"), std::string::npos);
    // A refused form must leave the file alone: the stored 30 stays although an empty value was
    // posted.
    EXPECT_EQ(flatten_conf(conf_path())["root/server/parameters/timeout"], "30");
    // Cancel forgets it.
    post("/params", {{"/params/bcancel", "Cancel"}});
    // The file has no maxconn, so once the pending 42 is dropped the page has nowhere left to take
    // it from.
    EXPECT_EQ(get("/params").find("VALUE=\"42\""), std::string::npos);
}

TEST_F(PagesTest, PostsWithoutTheRightTokenChangeNothing) {
    const std::string before = read_file(conf_path());
    fields change = {{"/params/timeout", "1"}, ok("/params")};
    // The change and its OK button are valid in all three posts and only the token differs: none,
    // a made-up one, and the right one with a letter added, which a comparison by prefix would let
    // through. The reply is a redirect to the first page and not an error.
    EXPECT_EQ(post("/params", change, "<none>"), "302 /");
    EXPECT_EQ(post("/params", change, "0123456789abcdef0123456789abcdef"), "302 /");
    EXPECT_EQ(post("/params", change, keldon_console_state.form_token + "x"), "302 /");
    // A GET never reads form variables, whatever its query holds.
    std::string query = "/params?%24%24gumuj=" + keldon_console_state.form_token + "&%2Fparams%2Ftimeout=1&" +
                        "%2Fparams%2F" + keldon_console_state.form_token + "bok=OK";
    // Decoded, the query holds the token, the field and the pressed OK button, that is, everything
    // a working post would carry. The page must simply be shown.
    EXPECT_EQ(status(auth() + url(query)), "200");
    EXPECT_EQ(read_file(conf_path()), before);
    // The OK button's name carries the token: an OK of another form's token is not pressed.
    EXPECT_EQ(post("/params", {{"/params/timeout", "1"}, {"/params/0123bok", "OK"}}), "200 ");
    // The separate token variable was right this time, so the form was read, but no button counted
    // as pressed. The page is shown again with 200 and the file stays as it was.
    EXPECT_EQ(read_file(conf_path()), before);
}

TEST_F(PagesTest, HostileUrlsAndFormsWriteNothingAndReadNothing) {
    // Marked files are placed beside the configuration, in the folder the console runs from. Their
    // marker must not turn up in any reply below.
    ASSERT_TRUE(write_file(site_.file("persist.data"), "SECRET-PERSIST"));
    ASSERT_EQ(::mkdir(site_.file("kcstore").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(site_.file("kcstore/x.key"), "SECRET-KEY"));
    const std::string before = read_file(conf_path());
    struct Case {
        const char* name;
        std::string args;
        const char* status;
    };
    std::string long_segment(4096, 'a');
    // The console's own escape sign in paths is the dollar, so $2e$2e decodes to two dots, which
    // must be taken as a name and not as a step up. The option --path-as-is keeps curl from
    // resolving dot segments before sending. The two length cases sit on either side of the
    // request line limit: 4096 letters are refused with 414, while about 3900 get through and end
    // as 404.
    const Case cases[] = {
        {"bad escape", url("/a$zz"), "404"},
        {"escape of NUL", url("/a$00b"), "404"},
        {"escaped dots are a name", url("/params/$2e$2e"), "404"},
        {"climbing above the root", "--path-as-is " + url("/../x"), "400"},
        {"a 4 KB segment passes the request line limit", url("/" + long_segment), "414"},
        {"long segments under the limit",
         url("/params/" + long_segment.substr(0, 1300) + "/" + long_segment.substr(0, 1300) + "_" +
             long_segment.substr(0, 1300)),
         "404"},
        {"the configuration file", url("/keldon.conf"), "404"},
        {"persistent data", url("/persist.data"), "404"},
        {"the key store", url("/kcstore/x.key"), "404"},
        {"the key store through the resources", "--path-as-is " + url("/rsrc/../kcstore/x.key"), "404"},
        {"a form of 2 MB", "--data-binary @" + site_.file("big.form") + " " + url("/params"), "413"},
        {"a chunked form over the cap",
         "-H 'Transfer-Encoding: chunked' --data-binary @" + site_.file("big.form") + " " + url("/params"),
         "413"},
        {"a broken escape in the form", "--data-binary 'a=%zz&b=1' " + url("/params"), "400"},
    };
    // The table above only names this file; it has to exist before the loop runs curl. It is 2 MB
    // plus the two characters of "x=".
    ASSERT_TRUE(write_file(site_.file("big.form"), "x=" + std::string(2 * 1024 * 1024, 'a')));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // curl adds a newline and the status after the body, so whatever follows the last newline
        // is the status, even when the body has lines of its own.
        std::string body = curl(auth() + "-w '\\n%{http_code}' " + c.args);
        EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.status) << body.substr(0, 300);
        EXPECT_EQ(body.find("SECRET"), std::string::npos);
        // The password element would appear if the configuration file itself were sent as the
        // reply.
        EXPECT_EQ(body.find("<password>"), std::string::npos);
    }
    EXPECT_EQ(read_file(conf_path()), before);
    EXPECT_EQ(status(auth() + url("/params")), "200") << "the console still serves";
}

TEST_F(PagesTest, RowsFramesAndLists) {
    std::string page = get("/rows");
    // Three two-column rows share one frame; the list with its name on top takes a row of
    // its own; the nested form draws nothing.
    std::string rows = "<DIV CLASS=\"wform_frame\">";
    // Builds the expected markup for fields a, b and c. Taking 32 from a small ASCII letter gives
    // the capital, so 'a' (97) becomes 'A' (65) for the label. The text is searched for as it
    // stands, so even the doubled blanks inside the tags count, and a change in the drawing code
    // has to be repeated here.
    for (std::string f : {"a", "b", "c"}) {
        std::string id = "_rows_" + f;
        rows += "<DIV  ID=\"" + id + "_Pane\" ><DIV CLASS=\"wform_item_name\"><LABEL FOR=\"" + id + "\" >" +
                std::string(1, static_cast<char>(f[0] - 32)) +
                "</LABEL></DIV><DIV CLASS=\"wform_item_content\"><SPAN DIR='LTR'><INPUT CLASS=\"wtext\" "
                "ONFOCUS=\"this.select()\" TYPE=TEXT ID=\"" +
                id + "\"   NAME=\"/rows/" + f + "\" VALUE=\"\"> </SPAN></DIV></DIV>";
    }
    // Closes the shared frame and goes straight on to the list's own row. Finding all this as one
    // piece proves that nothing is drawn between them.
    rows += "</DIV><DIV CLASS=\"wform_item_single\"  ID=\"_rows_items_Pane\" >";
    EXPECT_NE(page.find(rows), std::string::npos) << page;
    EXPECT_EQ(page.find("_rows_nested"), std::string::npos);
    EXPECT_NE(page.find("<DIV CLASS=\"wlist_name\">Items:</DIV>"), std::string::npos);
    // Values are escaped once, and a tab shows as a line break.
    EXPECT_NE(page.find("data-label=\"Value\">x<BR/>y</TD>"), std::string::npos) << page;
    EXPECT_NE(page.find("data-label=\"Value\">&lt;b&gt;&amp;</TD>"), std::string::npos);
    // An ampersand escaped a second time would turn "&lt;" into "&amp;lt;", so this must not occur
    // anywhere on the page.
    EXPECT_EQ(page.find("&amp;lt;"), std::string::npos);
    EXPECT_EQ(page.find("wlist_footer"), std::string::npos) << "a read-only list has no Add row";
    EXPECT_NE(page.find("/rows/items/item@1/item@1.bdel"), std::string::npos)
        << "its items keep their buttons";
    // An empty list: one row saying so across every column, then the Add row; no Cancel.
    std::string empty = get("/empty");
    EXPECT_NE(
        empty.find("<TBODY><TR><TD CLASS=\"wlist_none\" COLSPAN=\"3\">Empty</TD></TR></TBODY><TFOOT><TR>"
                   "<TD CLASS=\"wlist_footer\" COLSPAN=3>"),
        std::string::npos)
        << empty;
    EXPECT_EQ(empty.find("bcancel"), std::string::npos);
    // The host list on the first page: listable columns only, the second one naming items.
    std::string first = get("/");
    EXPECT_NE(
        first.find(
            "<TD CLASS=\"wlist_item_content_head\">Port&nbsp;</TD>"
            "<TD CLASS=\"wlist_item_content_head\">Name&nbsp;</TD><TD CLASS=\"wlist_item_action_head\">"),
        std::string::npos)
        << first;
    // Two different ways to keep a column out of the list: a field name that begins with a dollar
    // sign, and listable="no".
    EXPECT_EQ(first.find("Hidden&nbsp;"), std::string::npos);
    EXPECT_EQ(first.find("Note&nbsp;"), std::string::npos);
    // The item is named by the column that humanidindex picks, counted from 0. With 1 that is
    // Name, so the question says a.example and not the port, 8080.
    std::string del = get("/hosts/host@0/del");
    EXPECT_NE(del.find("<DIV CLASS=\"wquestion\">Delete a.example?</DIV>"), std::string::npos) << del;
    EXPECT_NE(del.find("<TITLE>Delete - Hosts</TITLE>"), std::string::npos);
    // The same kind of address gives two titles: item 0 exists and is edited under its name, while
    // item 1 is the free index and shows the form for adding.
    EXPECT_NE(get("/hosts/host@0/edit").find("<TITLE>Hosts - Edit - a.example</TITLE>"), std::string::npos);
    EXPECT_NE(get("/hosts/host@1/edit").find("<TITLE>Hosts - Add</TITLE>"), std::string::npos);
    // Only up to the next free index exists.
    EXPECT_EQ(status(auth() + url("/hosts/host@2/edit")), "404");
    // An ordered list of four: the first's up button is Make Last, the last's down Make First.
    std::string indexes = get("/hosts/host@0/edit/indexes");
    EXPECT_NE(indexes.find("NAME=\"/hosts/host@0/edit/indexes/indexes/index@0/index@0.bup\""),
              std::string::npos);
    EXPECT_NE(indexes.find("SRC=\"/2.16.20.1/rsrc/last.gif\" BORDER=0 ALT=\"Make Last\""), std::string::npos);
    EXPECT_NE(indexes.find("SRC=\"/2.16.20.1/rsrc/first.gif\" BORDER=0 ALT=\"Make First\""),
              std::string::npos);
}

TEST_F(PagesTest, TheChangedBannerOffersRestartOnlyWithoutFieldsToValidate) {
    // Fetched before anything is changed, to show that the banner is not there from the start.
    std::string before = get("/empty");
    EXPECT_EQ(before.find("The configuration has changed."), std::string::npos);
    post("/params", {{"/params/timeout", "45"}, ok("/params")});
    // No field on the page or on the pages it lies in: the Restart button.
    std::string lists_only = get("/empty");
    // The button stands in the middle of the sentence, between two texts of its own. Its name
    // begins with the path of the page it is on, so it differs from page to page.
    EXPECT_NE(lists_only.find(
                  "<DIV CLASS=\"wform_info\"><IMG SRC=\"/2.16.20.1/rsrc/info.gif\"><SPAN>The configuration "
                  "has changed. Press <SPAN DIR='LTR'><INPUT CLASS=\"wbutton\" TYPE=\"SUBMIT\" "
                  "NAME=\"/empty/restart\" VALUE=\"Restart\""),
              std::string::npos)
        << lists_only;
    EXPECT_NE(lists_only.find("</SPAN> to apply the modifications.</SPAN></DIV>"), std::string::npos);
    // Fields here, or on an enclosing page: validate first.
    EXPECT_NE(get("/hosts/host@0/edit/indexes").find("Validate and restart to apply the modifications."),
              std::string::npos);
    // This page has fields, so it shows only the advice to validate first, and the Restart button
    // must be missing.
    std::string with_fields = get("/params");
    EXPECT_NE(
        with_fields.find("The configuration has changed. Validate and restart to apply the modifications."),
        std::string::npos);
    EXPECT_EQ(with_fields.find("VALUE=\"Restart\""), std::string::npos);
}

TEST_F(PagesTest, AnErrorInAnItemIsShownWithALinkToItsForm) {
    // Two stored index files with one name: validating the page validates each item's form.
    ASSERT_TRUE(write_file(conf_path(), keldon::test::replace_all(read_file(conf_path()), "<index>c</index>",
                                                                  "<index>a</index>")));
    // The file was changed behind the console's back, so it has to be loaded again before the
    // duplicate is seen. The index files are now a, b, a and d.
    ASSERT_EQ(keldon_conf_load(&keldon_console_state.cursor), 1);
    // No field is sent, only the token and the OK button. The error must therefore come from the
    // stored items and not from something typed.
    std::string page =
        curl(auth() + "--data-urlencode " + shell_quote("$$gumuj=" + keldon_console_state.form_token) +
             " --data-urlencode " + shell_quote(ok_of("/hosts/host@0/edit/indexes") + "=OK") + " " +
             url("/hosts/host@0/edit/indexes"));
    // The name is the list's key, so two items with the value "a" clash. The error is reported for
    // the first of them, index@0, and the link carries "?validate" so that the item's form checks
    // itself when opened.
    EXPECT_NE(
        page.find("Error in <B><BDI>File</BDI></B> in <A HREF=\"/hosts/host@0/edit/indexes/indexes/index@0/"
                  "edit?validate\">Index Files - Edit - a</A>: Duplicated item"),
        std::string::npos)
        << page;
    // The link shows the error on the item's own form, and a GET writes nothing.
    std::string before = read_file(conf_path());
    std::string shown = get("/hosts/host@0/edit/indexes/indexes/index@0/edit?validate");
    EXPECT_NE(shown.find("Error in <B><BDI>File</BDI></B>: Duplicated item"), std::string::npos) << shown;
    // Without "?validate" the same form is shown with no error, so simply opening an item does not
    // check it.
    EXPECT_EQ(get("/hosts/host@0/edit/indexes/indexes/index@0/edit").find("Duplicated"), std::string::npos);
    EXPECT_EQ(read_file(conf_path()), before);
}

TEST_F(PagesTest, StyleSheetsAreFilledInAndNeverCached) {
    std::string head = head_of(auth() + url("/rsrc/console.css"));
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/css"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos);
    // The sheet is also served under the path that carries the version, the one the pages use. The
    // marks for left and right are replaced by the direction of the current language; English runs
    // left to right, so left stays left.
    std::string css = curl(auth() + url("/2.16.20.1/rsrc/console.css"));
    EXPECT_NE(css.find("text-align: left;"), std::string::npos);
    EXPECT_EQ(css.find("%left%"), std::string::npos);
    EXPECT_EQ(css.find("%right%"), std::string::npos);
    // The sheet's own date is cut out of the headers and sent back word for word in the requests
    // below. It must not be empty, or the rows that use it would test nothing.
    std::string date = keldon::test::between(head, "Last-Modified: ", "\r");
    ASSERT_FALSE(date.empty()) << head;
    struct Case {
        const char* name;
        std::string header;
        const char* status;
    };
    // The sheet is not newer than its own date, so the first condition gives 304 and the third
    // lets the sheet through. It is newer than the year 2000, which gives 200 for the one header
    // and 412 for the other. A date that cannot be read is ignored, so the sheet is sent as usual.
    const Case cases[] = {
        {"not modified since its own date", "If-Modified-Since: " + date, "304"},
        {"modified since long ago", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT", "200"},
        {"unmodified since its own date", "If-Unmodified-Since: " + date, "200"},
        {"modified after the date asked", "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT", "412"},
        {"a date that does not parse", "If-Modified-Since: yesterday", "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(auth() + "-H " + shell_quote(c.header) + " " + url("/rsrc/console.css")), c.status);
    }
    EXPECT_EQ(status(auth() + url("/rsrc/nosuch.css")), "404");
    EXPECT_EQ(status(auth() + url("/favicon.ico")), "200");
    EXPECT_EQ(status(auth() + url("/2.16.20.1/doc/index.html")), "200");
    EXPECT_EQ(status(auth() + url("/rsrc/")), "403") << "folders are not listed";
}

TEST_F(PagesTest, TheRestartPageSavesStopsAndReloadsTheConsole) {
    // The Host header is set by hand to a name that differs from the address connected to. The
    // refresh target must repeat that name and the port, so the browser returns to the address it
    // used. The form has restart="yes", and so OK answers with a waiting page in place of a
    // redirect.
    std::string page =
        curl(auth() + "-H 'Host: console.example:" + std::to_string(port_) + "' --data-urlencode " +
             shell_quote("$$gumuj=" + keldon_console_state.form_token) + " --data-urlencode " +
             shell_quote("/restarting/x=changed") + " --data-urlencode " +
             shell_quote(ok_of("/restarting") + "=OK") + " " + url("/restarting"));
    EXPECT_NE(page.find("<META HTTP-EQUIV=\"Refresh\" CONTENT=\"16; URL=http://console.example:" +
                        std::to_string(port_) +
                        "/\"><TITLE>Please wait a moment...</TITLE></HEAD><BODY DIR=\"LTR\">"
                        "<CENTER>Please wait a moment...</CENTER></BODY></HTML>"),
              std::string::npos)
        << page;
    EXPECT_EQ(flatten_conf(conf_path())["root/server/restarting/x"], "changed") << "saved before the stop";
    // The server was asked to stop: its accept loop ends.
    for (int i = 0; i < 100 && keldon_httpd_is_running(server_); ++i) {
        usleep(100000);
    }
    // The server stops in its own time after the reply, so the loop above looks every tenth of a
    // second, at most 100 times. About ten seconds pass before a server that keeps running fails
    // the test.
    EXPECT_FALSE(keldon_httpd_is_running(server_));
}

TEST_F(PagesTest, CredentialsAreTriedAsSentAndInLatin1) {
    // "pässwörd" stored as its Latin-1 form, the way the credentials page stores it.
    keldon_string* hash = keldon_credentials_hash("admin", 1, "p\xc3\xa4ssw\xc3\xb6rd");
    ASSERT_NE(hash, nullptr);
    std::string conf = read_file(conf_path());
    // The new hash takes the place of the one the fixture wrote, so the login stays "admin" and
    // only the password changes. The hash string can be released once its text has been copied
    // into the configuration.
    conf = keldon::test::replace_all(conf, "<password>" + hash_ + "</password>",
                                     std::string("<password>") + keldon_string_cstr(hash) + "</password>");
    keldon_object_release(hash);
    ASSERT_TRUE(write_file(conf_path(), conf));
    // The console checks logins against the configuration it has loaded, so writing the file alone
    // would leave the old password in force.
    ASSERT_EQ(keldon_conf_load(&keldon_console_state.cursor), 1);
    struct Case {
        const char* name;
        std::string user;
        const char* status;
    };
    // The first row sends ä as the bytes c3 a4 and ö as c3 b6, which match only after they are
    // turned into e4 and f6. The second row sends those single bytes itself and matches as sent.
    // The last row has the right password, so only the case of the login can be what refuses it.
    const Case cases[] = {
        {"UTF-8 as a browser sends it", "admin:p\xc3\xa4ssw\xc3\xb6rd", "200"},
        {"Latin-1", "admin:p\xe4ssw\xf6rd", "200"},
        {"wrong password", "admin:passwort", "401"},
        {"login compared with case", "ADMIN:p\xc3\xa4ssw\xc3\xb6rd", "401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status("-u " + shell_quote(c.user) + " " + url("/params")), c.status);
    }
    // A request with no credentials at all must be answered with the challenge that makes a
    // browser ask for them.
    std::string challenge = head_of(url("/params"));
    EXPECT_NE(challenge.find("HTTP/1.1 401"), std::string::npos);
    EXPECT_NE(challenge.find("WWW-Authenticate: Basic Realm=\"Keldon Web Server Console\""),
              std::string::npos)
        << challenge;
}

TEST_F(PagesTest, TwoBrowsersPostingAtOnceLoseNothing) {
    constexpr int kPosts = 200;
    // Read once before the threads start, so neither of them touches the console's state for it
    // while requests are being served.
    std::string token = keldon_console_state.form_token;
    std::string basic = "YWUkaM59x0YpbvG0";  // admin:secret
    // Writes the request by hand, so the names are already encoded: %24%24 stands for the two
    // dollar signs and %2F for a slash. Each round waits for its reply before the next one starts,
    // so the posts of one thread reach the console in order. Each thread counts into an integer of
    // its own, so no lock is needed.
    auto poster = [&](const std::string& path, const std::string& field, const std::string& prefix, int* ok) {
        for (int i = 0; i < kPosts; ++i) {
            std::string body = "%24%24gumuj=" + token + "&" + field + "=" + prefix + std::to_string(i) + "&" +
                               keldon::test::replace_all(ok_of(path), "/", "%2F") + "=OK";
            // The length is taken from the finished body, so anything added to the form has to go
            // in above. Each request asks for its connection to be closed, so every post comes
            // over a new one.
            std::string request =
                "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic " +
                basic + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            // Only a redirect counts as success: the first 12 characters of the reply are
            // compared, which is exactly "HTTP/1.1 302". A refused form would answer 200 and be
            // missing from the total.
            std::string reply = exchange(port_, request);
            *ok += reply.compare(0, 12, "HTTP/1.1 302") == 0 ? 1 : 0;
        }
    };
    int ok_a = 0, ok_b = 0;
    // The two forms look separate but write to the same element, since the sub-form has an empty
    // dpath. A save made from an outdated copy would therefore wipe out the other thread's value.
    std::thread a(poster, "/params", "%2Fparams%2Ftimeout", "a", &ok_a);
    std::thread b(poster, "/params/advanced/edit", "%2Fparams%2Fadvanced%2Fedit%2Fkeepalive", "b", &ok_b);
    // Both threads must have ended before the counters and the file are read.
    a.join();
    b.join();
    EXPECT_EQ(ok_a, kPosts);
    EXPECT_EQ(ok_b, kPosts);
    keldon::test::conf_lines saved = flatten_conf(conf_path());
    // The posts of each thread are numbered from 0, so the last ones leave a199 and b199. An older
    // number would mean that a later save was lost.
    EXPECT_EQ(saved["root/server/parameters/timeout"], "a" + std::to_string(kPosts - 1));
    EXPECT_EQ(saved["root/server/parameters/keepalive"], "b" + std::to_string(kPosts - 1));
    // The -A option lists names that begin with a dot as well, so a hidden temporary file would
    // also be noticed.
    std::string left = shell("ls -A " + shell_quote(site_.path())).output;
    EXPECT_EQ(left, "keldon.conf\n") << "no temporary file is left";
}

}  // namespace
