// Value fields on the console: each validator's accepted and refused texts as a table
// (the message on the form's banner and keldon.conf untouched, or the stored value), the
// check box's three ways of arriving, what numbers and host names show in lists, the
// inputs the fields draw, and the static displays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using fields = std::vector<std::pair<std::string, std::string>>;

// Holds a form with a single field called v, whose class and attributes change from case to case.
// The starting configuration has no element for that form, so a stored value can only come from
// the post under test.
class FieldsTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console("<parameters><timeout>30</timeout></parameters>", console_settings(),
                      form_pages("<obj class=\"wtext\" name=\"v\" fname=\"Value\"/>").c_str());
        pristine_ = read_file(conf_path());
    }
    // The form with one field of the class and attributes; posts the text with OK.
    std::string post_value(const std::string& klass, const std::string& attributes, const std::string& text) {
        // Class and attributes are pasted into the page's XML as they are, so they must be well
        // formed there. The configuration is reset before each post, so one row's saved value
        // cannot pass for the next one's.
        use_pages(form_pages("<obj class=\"" + klass + "\" name=\"v\" fname=\"Value\" " + attributes + "/>"));
        reset_conf(pristine_);
        return submit("/f", {{"/f/v", text}, {ok_of("/f"), "OK"}});
    }
    // An element that is missing gives the empty string as well, so an expected "" holds both for
    // an empty element and for none.
    std::string stored() { return flatten_conf(conf_path())["root/server/f/v"]; }

    std::string pristine_;
};

// Either message or stored is set, not both. The stored text is read only when message is null and
// must not be null then, as it is compared with a std::string.
struct Row {
    const char* klass;
    const char* attributes;
    const char* text;
    const char* message;  // null: accepted
    const char* stored;   // what an accepted text is saved as
};

// Some checks look only at the shape of a text: the date "2019-19-39" is accepted although no such
// day exists, while "2025-6-30" lacks a digit and is refused. Setting notempty to "no" lets an
// empty number, email address, host name or header value through, but not an empty date or header
// name, whose own check still refuses it.
TEST_F(FieldsTest, EachValidatorAcceptsAndRefusesItsTexts) {
    // Without attributes a number may go from 0 up to and including 1073741824. The message
    // depends on the bounds: "abc" is reported as out of range when min is 1, whereas "42abc"
    // without a min is an invalid number. What is stored may differ from what was typed: " 42"
    // loses its space, and the extension text ". .php" becomes "php".
    const Row rows[] = {
        {"wnumber", "", "0", nullptr, "0"},
        {"wnumber", "", "1073741824", nullptr, "1073741824"},
        {"wnumber", "", "1073741825", "Number out of valid range", nullptr},
        {"wnumber", "", "-1", "Invalid number", nullptr},
        {"wnumber", "", " 42", nullptr, "42"},
        {"wnumber", "", "42abc", "Invalid number", nullptr},
        {"wnumber", "min=\"1\"", "abc", "Number out of valid range", nullptr},
        {"wnumber", "", "99999999999999999999999", "Number out of valid range", nullptr},
        {"wnumber", "", "", "Empty Parameter", nullptr},
        {"wnumber", "notempty=\"no\"", "", nullptr, ""},
        {"wport", "", "1", nullptr, "1"},
        {"wport", "", "65535", nullptr, "65535"},
        {"wport", "", "0", "Number out of valid range", nullptr},
        {"wport", "", "65536", "Number out of valid range", nullptr},
        {"wdouble", "min=\"0\" max=\"100\"", "12.5", nullptr, "12.5"},
        {"wdouble", "min=\"0\" max=\"100\"", "1e2", nullptr, "1e2"},
        {"wdouble", "min=\"0\" max=\"100\"", "1e3", "Number out of valid range", nullptr},
        {"wdouble", "min=\"0\" max=\"100\"", "12,5", "Invalid number", nullptr},
        {"wdouble", "min=\"0\" max=\"100\"", "nan", "Invalid number", nullptr},
        {"wemailaddr", "", "me@example.com", nullptr, "me@example.com"},
        {"wemailaddr", "", "a@b@c", nullptr, "a@b@c"},
        {"wemailaddr", "", "@example.com", "Invalid email address", nullptr},
        {"wemailaddr", "", "me@", "Invalid email address", nullptr},
        {"wemailaddr", "", "example.com", "Invalid email address", nullptr},
        {"wemailaddr", "notempty=\"no\"", "", nullptr, ""},
        {"wcertdate", "", "2025-06-30", nullptr, "2025-06-30"},
        {"wcertdate", "", "2019-19-39", nullptr, "2019-19-39"},
        {"wcertdate", "", "1000-01-01", nullptr, "1000-01-01"},
        {"wcertdate", "", "1899-01-01", "Invalid Value", nullptr},
        {"wcertdate", "", "2025-6-30", "Invalid Value", nullptr},
        {"wcertdate", "notempty=\"no\"", "", "Invalid Value", nullptr},
        {"wheadername", "", "X-Custom-Header", nullptr, "X-Custom-Header"},
        {"wheadername", "", "X Custom", "Invalid Name", nullptr},
        {"wheadername", "", "X:Custom", "Invalid Name", nullptr},
        {"wheadername", "notempty=\"no\"", "", "Invalid Name", nullptr},
        {"wheadervalue", "", "a value", nullptr, "a value"},
        {"wheadervalue", "", "a\rb", "Invalid Value", nullptr},
        {"wheadervalue", "", "a\x7f", "Invalid Value", nullptr},
        {"wheadervalue", "notempty=\"no\"", "", nullptr, ""},
        {"wip", "", "192.168.1.1", nullptr, "192.168.1.1"},
        {"wip", "", "::1", nullptr, "::1"},
        {"wip", "", "*", nullptr, "*"},
        {"wip", "", "192.168.1.256", "Invalid IP address", nullptr},
        {"wip", "", "10.0.1", "Invalid IP address", nullptr},
        {"wiprange", "", "10.0.0.0/8", nullptr, "10.0.0.0/8"},
        {"wiprange", "", "10.0.0.1-10.0.0.9", nullptr, "10.0.0.1-10.0.0.9"},
        {"wiprange", "", "10.0.*.*", nullptr, "10.0.*.*"},
        {"wiprange", "", "::1", nullptr, "::1"},
        {"wiprange", "", "10.0.0.1-::9", "Invalid IP address or IP range", nullptr},
        {"whostname", "", "www.example.com", nullptr, "www.example.com"},
        {"whostname", "",
         "b\xc3\xbc"
         "cher.example",
         nullptr,
         "b\xc3\xbc"
         "cher.example"},
        {"whostname", "", "www example.com", "Invalid host name", nullptr},
        {"whostname", "notempty=\"no\"", "", nullptr, ""},
        {"wpattern", "", "*.php", nullptr, "*.php"},
        {"wpattern", "", "index", nullptr, "index"},
        {"wpattern", "", "a[]", "A [..] construct is empty", nullptr},
        {"wpattern", "", "a[bc", "A [..] construct has no end bracket", nullptr},
        {"wpattern", "", "a[b-]", "A [..] construct has a no end range in a '-' pair (for example [a-])",
         nullptr},
        {"wpattern", "", "a\\", "The pattern has an invalid escape (a backslash \\ at the end)", nullptr},
        {"wextension", "", ". .php", nullptr, "php"},
        {"wregex", "", "^/(a|b)+$", nullptr, "^/(a|b)+$"},
        {"wtext", "", "  ", "Empty Parameter", nullptr},
    };
    for (const Row& r : rows) {
        // The brackets around the text make leading spaces and empty input visible in the failure
        // output.
        SCOPED_TRACE(std::string(r.klass) + " " + r.attributes + " [" + r.text + "]");
        std::string page = post_value(r.klass, r.attributes, r.text);
        if (r.message != nullptr) {
            // The attribute text is escaped where it is written: compare in that form.
            std::string expected = keldon::test::replace_all(r.message, "'", "&#39;");
            EXPECT_EQ(banner_message(page, "Value"), expected) << page.substr(0, 200);
            // Compared as a whole file, so that a refused post may not even create an empty
            // element for the field.
            EXPECT_EQ(read_file(conf_path()), pristine_) << "a refused form writes nothing";
        } else {
            // An accepted text must leave no message on the banner, and is then read back from the
            // file, not from the page.
            EXPECT_EQ(banner_message(page, "Value"), "");
            EXPECT_EQ(stored(), r.stored);
        }
    }
}

TEST_F(FieldsTest, ARegularExpressionThatDoesNotCompileShowsTheEnginesMessage) {
    std::string page = post_value("wregex", "", "^/(a|b");
    std::string message = banner_message(page, "Value");
    // Finding the text at position 0 with rfind is a test for a beginning. Only this prefix is
    // fixed, as what follows is the regular expression library's own wording.
    EXPECT_EQ(message.rfind("Bad regular expression: ", 0), 0u) << page;
    // The pattern opens a group and never closes it. The cut-off word matches both "parenthesis"
    // and "parentheses", so the exact phrase may vary.
    EXPECT_NE(message.find("parenthes"), std::string::npos) << message;
    EXPECT_EQ(read_file(conf_path()), pristine_);
}

// Browsers send nothing for an unticked box, which would look the same as a form without the
// field. The hidden marker tells the two apart: with it, a missing box means "no"; without it, the
// box's value is ignored and the configured one is kept.
TEST_F(FieldsTest, ACheckBoxIsTakenOnlyWithItsSubmittedMarker) {
    struct Case {
        const char* name;
        const char* configured;  // null: no element
        fields form;
        const char* stored;
    };
    // The fourth case posts "no" without the marker and still expects "yes". The last two post
    // neither marker nor box, so the configured value, or the default where there is none, is what
    // gets saved.
    const Case cases[] = {
        {"marker without the box: unticked", "yes", {{"/f/v.submitted", "yes"}}, "no"},
        {"ticked", "no", {{"/f/v.submitted", "yes"}, {"/f/v", "on"}}, "yes"},
        {"a value that is no word for yes", "yes", {{"/f/v.submitted", "yes"}, {"/f/v", "maybe"}}, "no"},
        {"no marker: the value stays", "yes", {{"/f/v", "no"}}, "yes"},
        {"a configured YES is saved as yes", "YES", {}, "yes"},
        {"missing: the default", nullptr, {}, "no"},
    };
    use_pages(form_pages("<obj class=\"wbool\" name=\"v\" fname=\"Value\" default=\"no\"/>"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With nothing configured the replacement puts the closing tag back unchanged, so the
        // form's element is missing altogether.
        reset_conf(keldon::test::replace_all(pristine_, "</server>",
                                             c.configured != nullptr
                                                 ? "<f><v>" + std::string(c.configured) + "</v></f></server>"
                                                 : "</server>"));
        // The case is const, so the OK button is added to a copy of its fields.
        fields form = c.form;
        form.push_back({ok_of("/f"), "OK"});
        // Even a text that is no word for yes is accepted and saved as "no": the check box refuses
        // none of these posts.
        EXPECT_EQ(post("/f", form), "302 /");
        EXPECT_EQ(stored(), c.stored);
    }
    reset_conf(keldon::test::replace_all(pristine_, "</server>", "<f><v>YES</v></f></server>"));
    std::string page = get("/f");
    // A configured "YES" counts as ticked when shown, just as it is saved as "yes" above. The
    // marker must carry the box's name with ".submitted" added, since the form handler looks for
    // it under that name.
    EXPECT_NE(
        page.find("<INPUT TYPE=\"HIDDEN\" NAME=\"/f/v.submitted\" VALUE=\"yes\"><INPUT CLASS=\"wcheckbox\" "
                  "TYPE=\"CHECKBOX\" NAME=\"/f/v\" ID=\"_f_v\"   CHECKED />&nbsp;<LABEL FOR=\"_f_v\" "
                  ">Value</LABEL>"),
        std::string::npos)
        << page;
}

TEST_F(FieldsTest, NumbersAndHostNamesAsListsShowThem) {
    // A list whose columns are a number with a unit, a host name and a phantom made of both.
    use_pages(
        "<root><children><obj class=\"wautoform\" name=\"f\" fname=\"Form\" dpath=\"server\"><children>"
        "<obj class=\"wlist\" name=\"l\" fname=\"List\" dpath=\"\" single=\"item\"><elements><children>"
        "<obj class=\"wnumber\" name=\"n\" fname=\"Wait\" unit=\"@seconds;:@minutes\" notempty=\"no\"/>"
        "<obj class=\"whostname\" name=\"h\" fname=\"Name\"/>"
        "<obj class=\"wphantom\" name=\"_value\" fname=\"Both\" dpath=\"h\" dpath2=\"n\" sep=\" -- "
        "@status_code;: \"/>"
        "<obj class=\"wphantom\" name=\"_none\" fname=\"Nobody\" dpath=\"nosuch\" sep=\"@stop_matching\"/>"
        "</children></elements></obj></children></obj></children></root>");
    // The host name's literal is split after its last hex escape because such an escape has no
    // fixed length in C++: the "c" that follows would be read as another hex digit. The second
    // item has an empty number and an ASCII name, to show the list without unit and brackets.
    reset_conf(keldon::test::replace_all(
        pristine_, "</server>",
        "<item><n>30</n><h>b\xc3\xbc"
        "cher.example</h></item><item><n></n><h>plain.example</h></item></server>"));
    std::string page = get("/f");
    // Each expanded text stands between its own pair of marks, while the colon written directly in
    // the unit attribute stays outside them. The same string is expected in the list and in the
    // item's form.
    const std::string unit = "\xE2\x81\xA7second(s)\xE2\x81\xA9:\xE2\x81\xA7minute(s)\xE2\x81\xA9";
    EXPECT_NE(page.find("data-label=\"Wait\">30 " + unit + "</TD>"), std::string::npos) << page;
    // A name with characters outside ASCII is followed by its encoded DNS form in brackets.
    EXPECT_NE(page.find("data-label=\"Name\">b\xc3\xbc"
                        "cher.example [xn--bcher-kva.example]</TD>"),
              std::string::npos);
    // The phantom column joins its two paths with the separator between them, and each value
    // appears as its own column shows it, with the brackets and the unit. References inside the
    // separator are expanded too.
    EXPECT_NE(page.find("data-label=\"Both\">b\xc3\xbc"
                        "cher.example [xn--bcher-kva.example] -- Status Code: 30 " +
                        unit + "</TD>"),
              std::string::npos);
    // The path leads to no element and there is no second one, so only the expanded separator
    // remains. A column can show a fixed text this way.
    EXPECT_NE(page.find("data-label=\"Nobody\">Stop matching</TD>"), std::string::npos);
    EXPECT_NE(page.find("data-label=\"Wait\">&nbsp;</TD><TD CLASS=\"wlist_item_content\" data-label=\"Name\">"
                        "plain.example</TD>"),
              std::string::npos)
        << "an empty number shows no unit, an ASCII name no brackets";
    // The item's form: the number input with its step and the unit after it.
    std::string edit = get("/f/l/item@0/edit");
    EXPECT_NE(
        edit.find(
            "TYPE=NUMBER ID=\"_f_l_itemQ0_edit_n\"   NAME=\"/f/l/item@0/edit/n\" SIZE=\"10\" STEP=\"1\" "
            "VALUE=\"30\"> </SPAN><span class=\"wunit\">" +
            unit + "</span>"),
        std::string::npos)
        << edit;
}

TEST_F(FieldsTest, InputsCarryTheirTypesSizesAndBounds) {
    struct Case {
        const char* klass;
        const char* attributes;
        const char* input;  // the INPUT element from its TYPE to its NAME
    };
    // The texts are matched exactly, including the three spaces between ID and NAME and the single
    // quotes around the date's bounds. The decimal field needs a step of "any", as a step of 1
    // would make browsers refuse 12.5. The date's bounds here are narrower than the check on
    // saving, which accepts "1000-01-01".
    const Case cases[] = {
        {"wport", "", "TYPE=NUMBER ID=\"_f_v\"   NAME=\"/f/v\" SIZE=\"5\" STEP=\"1\""},
        {"wdouble", "min=\"0\" max=\"100\"",
         "TYPE=NUMBER ID=\"_f_v\"   NAME=\"/f/v\" SIZE=\"8\" MIN=\"0\" MAX=\"100\" STEP=\"any\""},
        {"wemailaddr", "", "TYPE=EMAIL ID=\"_f_v\"   NAME=\"/f/v\""},
        {"wcertdate", "", "TYPE=DATE ID=\"_f_v\"   NAME=\"/f/v\" MIN='1979-01-02' MAX='2049-12-31'"},
        {"whostname", "", "TYPE=TEXT ID=\"_f_v\"   NAME=\"/f/v\" SIZE=\"40\""},
        {"wheadername", "textsize=\"12\"", "TYPE=TEXT ID=\"_f_v\"   NAME=\"/f/v\" SIZE=\"12\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.klass);
        use_pages(form_pages("<obj class=\"" + std::string(c.klass) + "\" name=\"v\" fname=\"Value\" " +
                             c.attributes + "/>"));
        std::string page = get("/f");
        EXPECT_NE(page.find(c.input), std::string::npos) << page.substr(page.find("wform_frame"), 400);
    }
    // The three value-only fields take rows with nothing in them.
    use_pages(
        form_pages("<obj class=\"whidden\" name=\"a\"/><obj class=\"whiddenvalue\" name=\"b\"/>"
                   "<obj class=\"wphantom\" name=\"c\"/>"));
    std::string page = get("/f");
    // Each of these fields still gets its row, with an id made from the field's own and "_Pane",
    // but the row holds no label and no input.
    for (const char* id : {"_f_a", "_f_b", "_f_c"}) {
        EXPECT_NE(page.find("<DIV CLASS=\"wform_item_single\"  ID=\"" + std::string(id) + "_Pane\" ></DIV>"),
                  std::string::npos)
            << id;
    }
}

// The two classes treat what they find differently. The first empties an existing element and does
// nothing for a missing one; the second keeps an existing value and writes its default where there
// is none.
TEST_F(FieldsTest, HiddenFieldsEmptyWhatIsThereAndCreateNothing) {
    use_pages(
        form_pages("<obj class=\"whidden\" name=\"gone\"/><obj class=\"whidden\" name=\"never\"/>"
                   "<obj class=\"whiddenvalue\" name=\"kept\" default=\"no\"/>"
                   "<obj class=\"whiddenvalue\" name=\"made\" default=\"no\"/>"));
    reset_conf(keldon::test::replace_all(pristine_, "</server>",
                                         "<f><gone>9443</gone><kept>yes</kept></f></server>"));
    // Taken after the reset, so the difference shows only what the post did and not the prepared
    // values.
    auto before = flatten_conf(conf_path());
    EXPECT_EQ(post("/f", {{ok_of("/f"), "OK"}}), "302 /");
    keldon::test::conf_diff d = keldon::test::diff_conf(before, flatten_conf(conf_path()));
    // A single added entry proves two things: the missing "made" received its default, and "never"
    // was not created.
    EXPECT_EQ(d.added, (std::vector<std::string>{"root/server/f/made=no"})) << keldon::test::describe(d);
    // The value goes from 9443 to nothing, but the element itself stays, which is why it counts as
    // changed and the removed list is empty. That "kept" is not listed shows that its "yes" was
    // not replaced by the default "no".
    EXPECT_EQ(d.changed, (std::vector<std::string>{"root/server/f/gone=9443->"}))
        << keldon::test::describe(d);
    EXPECT_TRUE(d.removed.empty());
}

TEST_F(FieldsTest, StaticDisplays) {
    // The number field at the end is there only so that a post can fail, which the block shown on
    // errors needs.
    use_pages(form_pages(
        "<obj class=\"wstatic\" name=\"s\" fname=\"@choose_language\"/>"
        "<obj class=\"wversion\" name=\"ver\"/>"
        "<obj class=\"wurllist\" name=\"links\"><url href=\"$CheckUpdates\" caption=\"@help\" "
        "description=\"Up &lt;b&gt;\"/>"
        "<url href=\"/a?b=1&amp;c=&quot;\" caption=\"Plain\"/></obj>"
        "<obj class=\"whtml\" name=\"always\"><![CDATA[<P>@help;</P>]]></obj>"
        "<obj class=\"whtml\" name=\"onerror\" displayonerror=\"yes\"><![CDATA[<P>Something is "
        "wrong</P>]]></obj>"
        "<obj class=\"whtml\" name=\"capital\" displayonerror=\"YES\"><![CDATA[<P>Shown anyway</P>]]></obj>"
        "<obj class=\"wnumber\" name=\"n\" fname=\"Number\"/>"));
    std::string page = get("/f");
    EXPECT_NE(page.find("<DIV CLASS=\"wstatic\" >Choose the language you want to use.</DIV>"),
              std::string::npos);
    EXPECT_NE(page.find("<DIV CLASS=\"wversion\">Keldon Web Server Q5 (v 2.16.20.1)<BR/>"),
              std::string::npos);
    // The expected link is taken from the engine's own function instead of being spelled out, so
    // the test follows whatever address it builds. Its ampersands are escaped below, as the page
    // writes it into an attribute.
    keldon::detail::held<keldon_string> update(keldon_update_check_url());
    // An entry without a description still gets its empty DD, so each link keeps its pair of
    // elements. Escapes from the page description, such as those around "b", are still escapes in
    // the output.
    EXPECT_NE(
        page.find(
            "<DL CLASS=\"wurllist\"><DT><A HREF=\"" +
            keldon::test::replace_all(keldon_string_cstr(update.p), "&", "&amp;") +
            "\" TARGET=\"VIRIVU\">Help</A></DT><DD>Up &lt;b&gt;</DD><DT><A HREF=\"/a?b=1&amp;c=&quot;\" "
            "TARGET=\"VIRIVU\">Plain</A></DT><DD></DD></DL>"),
        std::string::npos)
        << page;
    // References are expanded inside the block, but its markup is passed on as it stands, without
    // escaping.
    EXPECT_NE(page.find("<DIV CLASS=\"whtml\"><P>Help</P></DIV>"), std::string::npos);
    EXPECT_EQ(page.find("Something is wrong"), std::string::npos) << "no error yet";
    EXPECT_NE(page.find("Shown anyway"), std::string::npos) << "\"YES\" counts as absent";
    // "x" is not a number, so the form comes back with an error, and only now does the block
    // marked "yes" appear.
    std::string refused = submit("/f", {{"/f/n", "x"}, {ok_of("/f"), "OK"}});
    EXPECT_NE(refused.find("<DIV CLASS=\"whtml\"><P>Something is wrong</P></DIV>"), std::string::npos)
        << refused;
}

}  // namespace
