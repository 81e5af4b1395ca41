// Pane switchers on the server: the first choice worked out from other settings, only the
// chosen pane's fields parsed, validated and written (an unused port emptied, never made),
// the three-state list, list columns through panes, and the pane map and headers the page
// hands to its script. What the script does with them in a browser is browser_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::conf_diff;
using keldon::test::ConsoleTest;
using keldon::test::describe;
using keldon::test::diff_conf;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::replace_all;
using lines = std::vector<std::string>;
using fields = std::vector<std::pair<std::string, std::string>>;

// Three pages for the tests below. In /console/parameters a two-way switcher looks at one setting,
// the certificate. In /host a three-way one looks at two ports, and its third pane holds another
// switcher. In /rules a switcher sits inside a list's elements. The same field name recurs in
// several panes, so a posted name carries the pane's key, as in /host/$ishttps/0Pane/port. A
// whidden field stands for a setting the chosen pane does not use: choosing that pane empties it
// if it exists.
constexpr const char* kPages = R"(<root><children>
<obj class="wautoform" name="console" fname="Console"><children>
  <obj class="wautoform" name="parameters" fname="Parameters" dpath="">
    <children>
      <obj class="wboolpane" name="$ishttps" fname="Protocol" testdpath="certificate">
        <options>
          <option key="no" value="HTTP"><pane><children>
            <obj class="wtext" name="port" fname="Port"/>
            <obj class="whidden" name="certificate"/>
          </children></pane></option>
          <option key="yes" value="HTTPS"><pane><children>
            <obj class="wtext" name="port" fname="Port"/>
            <obj class="wtext" name="certificate" fname="Certificate"/>
          </children></pane></option>
        </options>
      </obj>
    </children>
  </obj>
</children></obj>
<obj class="wautoform" name="host" fname="Host" dpath="server/host">
  <children>
    <obj class="wtripane" name="$ishttps" fname="Protocol" testdpath="port" testdpath2="secureport">
      <options>
        <option key="0" value="HTTP"><pane><children>
          <obj class="wnumber" name="port" fname="Port"/>
          <obj class="whidden" name="secureport"/>
          <obj class="whidden" name="certificate"/>
        </children></pane></option>
        <option key="1" value="HTTPS"><pane><children>
          <obj class="wnumber" name="secureport" fname="Secure Port"/>
          <obj class="whidden" name="port"/>
          <obj class="wtext" name="certificate" fname="Certificate"/>
        </children></pane></option>
        <option key="2" value="Both"><pane><children>
          <obj class="wnumber" name="port" fname="Port"/>
          <obj class="wnumber" name="secureport" fname="Secure Port"/>
          <obj class="wmultipane" name="certificatetype" fname="Type" default="store">
            <options>
              <option key="store" value="Store"><pane><children>
                <obj class="wtext" name="certificate" fname="Certificate"/>
              </children></pane></option>
              <option key="acme" value="ACME"><pane><children>
                <obj class="wtext" name="account" fname="Account" dpath="acme/account"/>
              </children></pane></option>
            </options>
          </obj>
        </children></pane></option>
      </options>
    </obj>
    <obj class="wtristatelist" name="both" fname="Both Only" dpath="" single="extra" testdpath="port" testdpath2="secureport">
      <elements><children><obj class="wtext" name="v" fname="V" dpath=""/></children></elements>
    </obj>
  </children>
</obj>
<obj class="wautoform" name="rules" fname="Rules" dpath="server">
  <children>
    <obj class="wlist" name="rules" fname="Rules" dpath="rules" single="rule"><elements><children>
      <obj class="wmultipane" name="type" fname="Type">
        <options>
          <option key="a" value="Kind A"><pane><children><obj class="wtext" name="x" fname="X"/></children></pane></option>
          <option key="b" value="Kind B"><pane><children><obj class="wtext" name="y" fname="Y"/></children></pane></option>
        </options>
      </obj>
    </children></elements></obj>
  </children>
</obj>
</children></root>)";

// Runs a console on kPages and lets a test replace its settings as often as it likes. Each
// configure() starts again from the text saved in SetUp, so settings from an earlier case don't
// pile up in the next.
class PanesTest : public ConsoleTest {
protected:
    // The base fixture goes first, then the console, and the settings file is read last, because
    // configure() uses that text as its template.
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console("", console_settings(), kPages);
        pristine_ = read_file(conf_path());
    }
    // keldon.conf with the host's inner elements (and the console's extra ones).
    void configure(const std::string& host, const std::string& console = "") {
        // Placed by matching text: the template must hold an empty server element spelled exactly
        // this way. The two rules go in whatever the host is, one of each kind, for the list test.
        std::string text = replace_all(pristine_, "<server></server>",
                                       "<server><host>" + host +
                                           "</host>"
                                           "<rules><rule><type>a</type><x>1</x></rule>"
                                           "<rule><type>b</type><y>2</y></rule></rules></server>");
        // The extra elements land just before the closing tag, inside the console element. With
        // the default empty argument the text stays as it was.
        reset_conf(replace_all(text, "</console>", console + "</console>"));
    }
    // The key the switcher's SELECT shows chosen.
    static std::string chosen(const std::string& page, const std::string& name) {
        // Cutting the page down to this one SELECT keeps the search below from finding another
        // switcher's chosen option.
        std::string select = keldon::test::between(page, "NAME=\"" + name + "\"", "</SELECT>");
        size_t at = select.find(" SELECTED");
        // A marker that is no option key, so a SELECT with nothing chosen fails the comparison
        // with a readable message.
        if (at == std::string::npos) {
            return "<none>";
        }
        // Searches backwards from the mark to the option that carries it; 15 is the length of the
        // text searched for. In <OPTION VALUE="1" SELECTED> the mark is at 17, the option at 0,
        // the key starts at 15 and its closing quote is at 16, giving "1".
        size_t start = select.rfind("<OPTION VALUE=\"", at) + 15;
        return select.substr(start, select.find('"', start) - start);
    }
    std::string pristine_;
};

TEST_F(PanesTest, TheFirstChoiceComesFromTheOtherSettingsUntilTheUserChooses) {
    // One set of settings gives two answers: a key of the three-way switcher on /host and a key of
    // the two-way one on /console/parameters.
    struct Case {
        const char* name;
        std::string host;
        std::string console;
        const char* host_choice;
        const char* console_choice;
    };
    // An empty element counts as not set: with secureport 443 and an empty port the host is "1",
    // not "2", and an empty certificate gives "no". With neither port set, the host falls back to
    // "0", the same as with a plain port alone.
    const Case cases[] = {
        {"plain port only", "<port>80</port>", "", "0", "no"},
        {"secure port only", "<secureport>443</secureport><port></port>", "<certificate>c</certificate>", "1",
         "yes"},
        {"both", "<port>80</port><secureport>443</secureport>", "<certificate></certificate>", "2", "no"},
        {"neither", "", "", "0", "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.host, c.console);
        EXPECT_EQ(chosen(get("/host"), "/host/$ishttps"), c.host_choice);
        EXPECT_EQ(chosen(get("/console/parameters"), "/console/parameters/$ishttps"), c.console_choice);
    }
    // A choice the user made and the page drew again wins over the settings.
    configure("<port>80</port>");
    // There is no certificate in these settings, so they alone would give "no"; a "yes" on the
    // next read can come only from the submitted choice.
    submit("/console/parameters", {{"/console/parameters/$ishttps", "yes"}});
    EXPECT_EQ(chosen(get("/console/parameters"), "/console/parameters/$ishttps"), "yes");
    // Cancel drops the pending choice, and the settings decide again.
    post("/console/parameters", {{"/console/parameters/bcancel", "Cancel"}});
    EXPECT_EQ(chosen(get("/console/parameters"), "/console/parameters/$ishttps"), "no");
}

TEST_F(PanesTest, OnlyTheChosenPaneIsValidatedAndWritten) {
    // The form leaves out the OK button, which the loop adds. Added entries read path=value and
    // changed ones path=old->new, both listed in sorted order.
    struct Case {
        const char* name;
        std::string host;
        fields form;
        const char* reply;
        lines added;
        lines changed;
    };
    // The first case posts "bad" as the port of pane 2 while pane 0 is chosen, and the OK still
    // succeeds; the last posts it in the chosen pane and gets the page back with nothing written.
    // In the nested case port 80 is posted unchanged, so it is no change, and "never" belongs to
    // the unchosen store pane, so it isn't written. The switcher certificatetype is saved as a
    // setting itself, while $ishttps appears in no expected result.
    const Case cases[] = {
        {"plain: the secure port and the certificate are emptied",
         "<port>80</port><secureport>443</secureport><certificate>c</certificate>",
         {{"/host/$ishttps", "0"},
          {"/host/$ishttps/0Pane/port", "8080"},
          {"/host/$ishttps/2Pane/port", "bad"}},
         "302 /",
         {},
         {"root/server/host/certificate=c->", "root/server/host/port=80->8080",
          "root/server/host/secureport=443->"}},
        {"plain on a host that has no secure port: none is made",
         "<port>80</port>",
         {{"/host/$ishttps", "0"}, {"/host/$ishttps/0Pane/port", "81"}},
         "302 /",
         {},
         {"root/server/host/port=80->81"}},
        {"secure only: the plain port emptied",
         "<port>80</port>",
         {{"/host/$ishttps", "1"},
          {"/host/$ishttps/1Pane/secureport", "8443"},
          {"/host/$ishttps/1Pane/certificate", "mine"}},
         "302 /",
         {"root/server/host/certificate=mine", "root/server/host/secureport=8443"},
         {"root/server/host/port=80->"}},
        {"both, with the nested switcher's ACME pane",
         "<port>80</port>",
         {{"/host/$ishttps", "2"},
          {"/host/$ishttps/2Pane/port", "80"},
          {"/host/$ishttps/2Pane/secureport", "443"},
          {"/host/$ishttps/2Pane/certificatetype", "acme"},
          {"/host/$ishttps/2Pane/certificatetype/acmePane/account", "acct"},
          {"/host/$ishttps/2Pane/certificatetype/storePane/certificate", "never"}},
         "302 /",
         {"root/server/host/acme/account=acct", "root/server/host/certificatetype=acme",
          "root/server/host/secureport=443"},
         {}},
        {"an invalid field of the chosen pane stops the OK",
         "<port>80</port>",
         {{"/host/$ishttps", "0"}, {"/host/$ishttps/0Pane/port", "bad"}},
         "200 ",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.host);
        // Taken after configure(), so the differences are those made by the post alone.
        auto before = flatten_conf(conf_path());
        fields form = c.form;
        form.push_back({ok_of("/host"), "OK"});
        EXPECT_EQ(post("/host", form), c.reply);
        conf_diff d = diff_conf(before, flatten_conf(conf_path()));
        // Sorted so that the comparison doesn't depend on the order in which differences are
        // found.
        std::sort(d.added.begin(), d.added.end());
        std::sort(d.changed.begin(), d.changed.end());
        EXPECT_EQ(d.added, c.added) << describe(d);
        EXPECT_EQ(d.changed, c.changed) << describe(d);
        // Holds for every case: an unused setting keeps its element and loses just its value, as
        // in secureport=443->.
        EXPECT_TRUE(d.removed.empty()) << describe(d);
    }
}

TEST_F(PanesTest, TheThreeStateListShowsOnlyWithBothPortsAndKeepsItsElements) {
    // The list tests the same two settings as the switcher, and it shows when both have a value.
    configure("<port>80</port><secureport>443</secureport><extra>kept</extra>");
    EXPECT_NE(get("/host").find("ID=\"_host_both_Pane\""), std::string::npos);
    configure("<port>80</port><extra>kept</extra>");
    std::string page = get("/host");
    EXPECT_EQ(page.find("_host_both_Pane"), std::string::npos) << "no row for the list";
    // The list wasn't on the page, so the form says nothing about it. The OK must not take that
    // silence for an emptied list.
    EXPECT_EQ(
        post("/host", {{"/host/$ishttps", "0"}, {"/host/$ishttps/0Pane/port", "80"}, {ok_of("/host"), "OK"}}),
        "302 /");
    EXPECT_EQ(flatten_conf(conf_path())["root/server/host/extra"], "kept");
}

TEST_F(PanesTest, ListColumnsComeFromTheChosenPane) {
    configure("");
    std::string page = get("/rules");
    // The Type column shows the option's label, "Kind A", not the stored key "a". The action cell
    // follows X directly, which proves that the row has no cell for the other pane's Y.
    EXPECT_NE(
        page.find("<TD CLASS=\"wlist_item_content\" data-label=\"Type\">Kind A</TD><TD "
                  "CLASS=\"wlist_item_content\" data-label=\"X\">1</TD><TD CLASS=\"wlist_item_action\">"),
        std::string::npos)
        << page;
    // The second rule is of the other kind, so its second column is labelled Y: columns are worked
    // out row by row.
    EXPECT_NE(
        page.find("data-label=\"Type\">Kind B</TD><TD CLASS=\"wlist_item_content\" data-label=\"Y\">2</TD>"),
        std::string::npos);
}

TEST_F(PanesTest, ThePageTellsItsScriptWhichRowsBelongToWhichChoice) {
    configure("<port>80</port>");
    std::string console = get("/console/parameters");
    // An entry is a row's id, then the switcher's id and the key it must have for the row to show.
    // Ids are the field names with each slash turned into an underscore. The certificate is listed
    // although "no" is the current choice, since the map covers the unchosen pane too.
    EXPECT_NE(console.find("'_console_parameters_$ishttps_yesPane_certificate_Pane', [ "
                           "'_console_parameters_$ishttps', 'yes']"),
              std::string::npos)
        << console;
    // The pane's own header row has an entry as well, so it comes and goes with its fields.
    EXPECT_NE(console.find("function update(){updateItems(['_console_parameters_$ishttps_noPane_Pane', [ "
                           "'_console_parameters_$ishttps', 'no'], "),
              std::string::npos);
    // The header quotes the option's label, not its key, with the quotes escaped for HTML. The
    // three bytes are the UTF-8 form of a right arrow.
    EXPECT_NE(
        console.find(
            "<DIV CLASS=\"wform_pane_header\"  ID=\"_console_parameters_$ishttps_yesPane_Pane_QHeader\" "
            ">\xE2\x86\x92 Parameter(s) for &quot;HTTPS&quot;</DIV>"),
        std::string::npos);
    // Changing the selection runs update(), which applies the map again.
    EXPECT_NE(console.find("NAME=\"/console/parameters/$ishttps\"  ID=\"_console_parameters_$ishttps\"  "
                           "onchange=\"update()\">"),
              std::string::npos);
    std::string host = get("/host");
    // A nested row lists a pair for each switcher around it, and all must match: account needs the
    // type "acme" and the protocol "2".
    EXPECT_NE(host.find("'_host_$ishttps_2Pane_certificatetype_acmePane_account_Pane', [ "
                        "'_host_$ishttps_2Pane_certificatetype', 'acme', '_host_$ishttps', '2']"),
              std::string::npos)
        << "nested switchers: the innermost first";
    // Lists in a form get no entries for their items; a form without switchers has an
    // empty map.
    std::string rules = get("/rules");
    EXPECT_NE(rules.find("function update(){updateItems([]);}"), std::string::npos) << rules;
}

}  // namespace
