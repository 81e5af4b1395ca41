// Drop-downs on the console: the options a field offers (from its description, the
// system's accounts and groups as getent lists them, the namespace's interfaces, the
// engine's status codes, the configured log formats and hosts), which one is shown chosen,
// what is saved, and the free-text field of a wtextselect with its checks on the
// drop-down's row; a new host copied from another.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "http/response.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "tests/console/support/console_fixture.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::replace_all;
using keldon::test::shell;
using fields = std::vector<std::pair<std::string, std::string>>;

// One entry of a SELECT. Key and label are held as the page writes them, still HTML-escaped, so
// expected values must be escaped too. Equality includes the chosen flag, so comparing two vectors
// checks order, texts and selection in one step.
struct Option {
    std::string key;
    std::string label;
    bool selected;
    bool operator==(const Option& o) const {
        return key == o.key && label == o.label && selected == o.selected;
    }
};

// Lets a failed comparison of options print readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Option& o) {
    return out << "{" << o.key << " | " << o.label << (o.selected ? " | selected" : "") << "}";
}

// The options of the SELECT named so, as the page writes them (texts HTML-escaped).
std::vector<Option> options_of(const std::string& page, const std::string& name) {
    std::vector<Option> out;
    // The closing quote after the name belongs to the searched text, so asking for "/f/p" cannot
    // match a field called "/f/p/$other".
    std::string select =
        keldon::test::between(page, "<SELECT CLASS=\"wdropdown\" NAME=\"" + name + "\"", "</SELECT>");
    size_t at = 0;
    while ((at = select.find("<OPTION VALUE=\"", at)) != std::string::npos) {
        // 15 is the length of the opening text up to and including the quote, which puts the
        // position on the first character of the key.
        at += 15;
        size_t q = select.find('"', at);
        Option o{select.substr(at, q - at), "", false};
        size_t gt = select.find('>', q);
        // Only the part between the key's closing quote and the end of the tag is searched, so a
        // label that contains the word does not count as chosen.
        o.selected = select.substr(q, gt - q).find(" SELECTED") != std::string::npos;
        // The page writes one space before the closing tag, and it is cut off here. A label that
        // ends in a space itself keeps it: with two spaces before the tag the match starts at the
        // second one, as for "Default Host On Port 8081 ".
        size_t end = select.find(" </OPTION>", gt);
        o.label = select.substr(gt + 1, end - gt - 1);
        out.push_back(o);
        at = end;
    }
    return out;
}

// Escapes with the engine's own function, so that expected account names, reason phrases and
// labels take the same form as in the page. The result is copied into the returned std::string
// before the two local strings go away.
std::string escaped(const std::string& text) {
    keldon::detail::held<keldon_string> source(keldon_string_create(text.c_str()));
    keldon::detail::held<keldon_string> out(keldon_string_create(nullptr));
    keldon_string_html_escape(out.p, source.p);
    return keldon_string_cstr(out.p);
}

// The colon-separated fields of each line getent prints for the database.
std::vector<std::vector<std::string>> getent(const std::string& database) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(shell("getent " + database).output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> parts;
        size_t pos = 0;
        // Empty fields are kept, since later code picks fields by position. "staff:x:50:" gives
        // four fields with the last one empty, so a group without members still passes the test's
        // size check.
        while (true) {
            size_t colon = line.find(':', pos);
            parts.push_back(line.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
            if (colon == std::string::npos) {
                break;
            }
            pos = colon + 1;
        }
        out.push_back(parts);
    }
    return out;
}

// Starts the console with three hosts and two named log formats, then lets each test swap in its
// own form and configuration. Both always start from pristine_, so a value saved by one case
// cannot reach the next.
class DropdownsTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console(kServer, console_settings(), form_pages("").c_str());
        // Read only after the console has started, so a reset returns to the file as it stood for
        // the running console.
        pristine_ = read_file(conf_path());
    }
    // The form f holding the fields, keldon.conf with f's inner elements.
    void prepare(const std::string& fields_xml, const std::string& f_inner) {
        // Puts the form's fields in place and resets the configuration to match. The inner text
        // goes into the file as raw XML just before the server's closing tag, so callers must pass
        // it escaped and well formed.
        use_pages(form_pages(fields_xml));
        reset_conf(replace_all(pristine_, "</server>", "<f>" + f_inner + "</f></server>"));
    }
    // A missing element reads as the empty string, because the lookup creates a default entry in
    // the temporary map. Tests that must tell missing from empty use count() instead.
    std::string value(const std::string& name) { return flatten_conf(conf_path())["root/server/f/" + name]; }

    // The ids 1, 3 and 5 have gaps, so a key that follows the host's position differs from one
    // that follows its id. The second host carries its own index and log for the copy test, the
    // third has no name, and the second log format has an ampersand to show escaping.
    static constexpr const char* kServer =
        "<host><id>1</id><port>80</port><names><name>one.example</name></names><path>one/</path></host>"
        "<host><id>3</id><port>8080</port><names><name>two.example</name></names><path>two/</path>"
        "<indexes><index>home.html</index></indexes><log><file>log/two.log</file></log></host>"
        "<host><id>5</id><port>8081</port><path>three/</path></host>"
        "<log><formats><format><name>short</name></format><format><name>Long &amp; "
        "full</name></format></formats>"
        "</log>";
    std::string pristine_;
};

TEST_F(DropdownsTest, ADropDownAlwaysHoldsOneOfItsKeys) {
    // Four options are described, but "w" is bound to another system and is left out. The second
    // drop-down has no options at all and accepts being empty.
    const std::string field =
        "<obj class=\"wdropdown\" name=\"d\" fname=\"Drop\"><options><option key=\"a\" value=\"@yes\"/>"
        "<option value=\"@no;\"/><option key=\"9999\"/><option key=\"w\" value=\"Windows\" system=\"win32\"/>"
        "</options></obj><obj class=\"wdropdown\" name=\"e\" fname=\"Nothing\" notempty=\"no\"/>";
    struct Case {
        const char* name;
        const char* configured;  // null: no element
        const char* posted;      // null: not posted
        const char* stored;
    };
    // The stored value is a key that is on offer, whatever was configured or posted. For example,
    // a configured "c" with nothing posted is saved as "a", and a posted "zzz" replaces a valid
    // "9999" by "a" as well, without an error.
    const Case cases[] = {
        {"a configured key", "9999", nullptr, "9999"},
        {"a value that is no key is the first option", "c", nullptr, "a"},
        {"keys compare with case", "A", nullptr, "a"},
        {"an option whose system fails is no key", "w", nullptr, "a"},
        {"nothing configured", nullptr, nullptr, "a"},
        {"a posted key", "a", "@no;", "@no;"},
        {"a posted text that is no key: the first option, no error", "9999", "zzz", "a"},
        {"a posted key that the system leaves out", "9999", "w", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(field, c.configured != nullptr ? "<d>" + std::string(c.configured) + "</d>" : "");
        std::string page = get("/f");
        std::vector<Option> shown = options_of(page, "/f/d");
        // Three of the four described options remain, since "w" is not offered here.
        ASSERT_EQ(shown.size(), 3u) << page;
        EXPECT_EQ(shown[0].key + "=" + shown[0].label, "a=Yes");
        EXPECT_EQ(shown[1].key + "=" + shown[1].label, "@no;=No")
            << "the raw value is the key, its expansion the label";
        EXPECT_EQ(shown[2].key + "=" + shown[2].label, "9999=9999") << "a key alone labels itself";
        fields form = {{ok_of("/f"), "OK"}};
        if (c.posted != nullptr) {
            form.push_back({"/f/d", c.posted});
        }
        std::string reply = submit("/f", form);
        EXPECT_EQ(banner_message(reply, "Drop"), "");
        EXPECT_EQ(value("d"), c.stored);
        // Counted rather than read with value(), which would give an empty string for a missing
        // element too.
        EXPECT_EQ(flatten_conf(conf_path()).count("root/server/f/e"), 0u)
            << "an empty drop-down creates nothing";
    }
    prepare(field, "<d>c</d>");
    std::string page = get("/f");
    // The page shows the first option as chosen for the unknown "c", which agrees with the "a"
    // that saving stores.
    EXPECT_TRUE(options_of(page, "/f/d")[0].selected);
    EXPECT_NE(page.find("<SELECT CLASS=\"wdropdown\" NAME=\"/f/e\"  ID=\"_f_e\"  ></SELECT>"),
              std::string::npos)
        << page;
    // An empty key is refused like an empty text, unless notempty="no".
    prepare(
        "<obj class=\"wdropdown\" name=\"d\" fname=\"Drop\"><options><option key=\"\" value=\"None\"/>"
        "<option key=\"x\"/></options></obj>",
        "<d>x</d>");
    // The empty key is on offer and can be chosen, yet saving it is refused, and the configured
    // "x" stays.
    EXPECT_EQ(banner_message(submit("/f", {{"/f/d", ""}, {ok_of("/f"), "OK"}}), "Drop"), "Empty Parameter");
    EXPECT_EQ(value("d"), "x");
}

TEST_F(DropdownsTest, ListsShowTheLabelOfTheKeyOrOfTheFirstOption) {
    use_pages(
        "<root><children><obj class=\"wautoform\" name=\"f\" fname=\"Form\" dpath=\"server/f\"><children>"
        "<obj class=\"wlist\" name=\"l\" fname=\"List\" dpath=\"\" single=\"item\"><elements><children>"
        "<obj class=\"wdropdown\" name=\"d\" fname=\"Drop\" dpath=\"\"><options><option key=\"a\" "
        "value=\"First\"/>"
        "<option key=\"b\" value=\"Second &amp; last\"/></options></obj>"
        "<obj class=\"wtextselect\" name=\"t\" fname=\"Free\"><options><option key=\"1\" value=\"One\"/>"
        "<option key=\"\" value=\"Other\"/></options></obj>"
        "</children></elements></obj></children></obj></children></root>");
    // The drop-down's path is empty, so it reads the item's own text, "b" or "zz", while the
    // second field reads the t element inside the same item.
    reset_conf(
        replace_all(pristine_, "</server>", "<f><item>b<t>1</t></item><item>zz<t>7</t></item></f></server>"));
    std::string page = get("/f");
    EXPECT_NE(page.find("data-label=\"Drop\">Second &amp; last</TD><TD CLASS=\"wlist_item_content\" "
                        "data-label=\"Free\">One</TD>"),
              std::string::npos)
        << page;
    // The two kinds of field differ for a value without an option: the drop-down shows the label
    // of its first option for "zz", while the free-text kind shows the "7" itself.
    EXPECT_NE(
        page.find(
            "data-label=\"Drop\">First</TD><TD CLASS=\"wlist_item_content\" data-label=\"Free\">7</TD>"),
        std::string::npos);
}

TEST_F(DropdownsTest, AFreeTextFieldHoldsTheValueTheOptionsLack) {
    // The keys 443 and 4430 share a beginning, and 8443 ends in 443, so a comparison of only part
    // of the text would choose a wrong entry. The empty key stands for free text, whose checks
    // come from the class named in the other element.
    const std::string field =
        "<obj class=\"wtextselect\" name=\"p\" fname=\"Port\"><options><option key=\"443\"/><option "
        "key=\"4430\"/>"
        "<option key=\"\" value=\"@other_port;\"/></options><other class=\"wport\"/></obj>";
    struct Shown {
        const char* configured;
        const char* selected;  // the key shown chosen
    };
    // 8443 matches no key, so the entry with the empty key must be the chosen one. The other two
    // must each choose exactly their own option.
    for (const Shown& s : {Shown{"8443", ""}, Shown{"443", "443"}, Shown{"4430", "4430"}}) {
        SCOPED_TRACE(s.configured);
        prepare(field, "<p>" + std::string(s.configured) + "</p>");
        std::string page = get("/f");
        std::vector<Option> shown = options_of(page, "/f/p");
        ASSERT_EQ(shown.size(), 3u) << page;
        EXPECT_EQ(shown[2].label, "Other Port");
        for (const Option& o : shown) {
            // Checked for each option, so that a second one marked as chosen fails too, not just a
            // missing choice.
            EXPECT_EQ(o.selected, o.key == s.selected) << o;
        }
        // The other field always holds the real value.
        EXPECT_NE(page.find("NAME=\"/f/p/$other\" SIZE=\"5\" STEP=\"1\" VALUE=\"" +
                            std::string(s.configured) + "\">"),
                  std::string::npos)
            << page;
    }
    // The script shows the other field only for the free-text entry, and focuses it.
    std::string page = get("/f");
    // Element ids are the field names with slashes turned into underscores, while the dollar sign
    // stays: "/f/p/$other" becomes "_f_p_$other". The script relies on this spelling to find the
    // input.
    EXPECT_NE(
        page.find("onchange=\"showItem('_f_p_$other', (this.options[this.selectedIndex].value == '')); z = "
                  "zelement('_f_p_$other'); if (z && (this.options[this.selectedIndex].value == '')) "
                  "{ z.focus(); z.select(); }\""),
        std::string::npos)
        << page;
    // The same test on the chosen value appears a second time, apart from the change handler. It
    // finds the select by its id there, as it has no "this" to start from, and does not move the
    // focus.
    EXPECT_NE(page.find(";z = zelement('_f_p'); if (z) { showItem('_f_p_$other', "
                        "(z.options[z.selectedIndex].value == '')); }\""),
              std::string::npos);
    struct Post {
        const char* name;
        const char* chosen;  // null: not posted
        const char* other;   // null: not posted
        const char* message;
        const char* stored;
    };
    // The other field counts only when the posted key is empty: "4430" wins over an other text of
    // "123". A posted text that is no key and comes without the other field is taken as the value
    // itself, so "12345" is stored.
    const Post posts[] = {
        {"an option", "4430", "123", nullptr, "4430"},
        {"the free text", "", "8080", nullptr, "8080"},
        {"a text that is no option, without the other field", "12345", nullptr, nullptr, "12345"},
        {"the free text left empty", "", "", "Empty Parameter", nullptr},
        {"a port out of range", "", "70000", "Number out of valid range", nullptr},
        {"not a number: below the smallest port as well, and that message wins", "", "https",
         "Number out of valid range", nullptr},
    };
    for (const Post& p : posts) {
        SCOPED_TRACE(p.name);
        // The starting value 8443 differs from the stored results expected below, so an accepted
        // post has to change the file.
        prepare(field, "<p>8443</p>");
        const std::string before = read_file(conf_path());
        fields form = {{ok_of("/f"), "OK"}};
        if (p.chosen != nullptr) {
            form.push_back({"/f/p", p.chosen});
        }
        if (p.other != nullptr) {
            form.push_back({"/f/p/$other", p.other});
        }
        std::string reply = submit("/f", form);
        if (p.message != nullptr) {
            EXPECT_EQ(banner_message(reply, "Port"), p.message) << "on the drop-down's row";
            EXPECT_NE(reply.find("<DIV CLASS=\"wform_item_name_error\"><LABEL FOR=\"_f_p\" >Port</LABEL>"),
                      std::string::npos);
            // The whole file is compared, so a refused form may not write any other part of it
            // either.
            EXPECT_EQ(read_file(conf_path()), before);
        } else {
            EXPECT_EQ(banner_message(reply, "Port"), "");
            EXPECT_EQ(value("p"), p.stored);
        }
    }
}

TEST_F(DropdownsTest, StatusCodesComeFromTheEnginesTableWithinTheOtherFieldsBounds) {
    struct Case {
        const char* bounds;
        uint32_t first;
        uint32_t last;
    };
    // The upper bound expected for 400 to 999 is 599, as no higher code is on offer. For 600 to
    // 999 the pair 600 and 599 makes the loop below run zero times, leaving the free-text entry
    // alone.
    for (const Case& c :
         {Case{"min=\"301\" max=\"399\"", 301, 399}, Case{"min=\"400\" max=\"999\"", 400, 599},
          Case{"min=\"600\" max=\"999\"", 600, 599}}) {
        SCOPED_TRACE(c.bounds);
        prepare(
            "<obj class=\"wstatuscode\" name=\"s\" fname=\"Status\"><options><option key=\"\" "
            "value=\"@other_status_code;\"/></options><other class=\"wnumber\" " +
                std::string(c.bounds) + "/></obj>",
            "<s>302</s>");
        std::vector<Option> expected;
        for (uint32_t code = c.first; code <= c.last; ++code) {
            // Codes for which the engine has no reason phrase are not offered, so the list has
            // gaps within its bounds.
            if (const char* reason = keldon_http_status_lookup(code)) {
                std::string key = std::to_string(code);
                expected.push_back({key, escaped(key + " - " + reason), code == 302});
            }
        }
        // The configured 302 lies outside the list when the lower bound is 400 or 600, and the
        // free-text entry is then the chosen one. With 301 as the lower bound, 302 has its own
        // option.
        expected.push_back({"", "Other Status Code", c.first > 302});
        EXPECT_EQ(options_of(get("/f"), "/f/s"), expected);
    }
    prepare(
        "<obj class=\"wstatuscode\" name=\"s\" fname=\"Status\"><options><option key=\"\" "
        "value=\"@other_status_code;\"/></options><other class=\"wnumber\" min=\"301\" max=\"399\"/></obj>",
        "<s>399</s>");
    std::vector<Option> shown = options_of(get("/f"), "/f/s");
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().selected) << "399 has no reason phrase: the free-text entry";
    // Saving without touching the field must keep 399, although no option has that key.
    EXPECT_EQ(submit("/f", {{ok_of("/f"), "OK"}}).find("Error in"), std::string::npos);
    EXPECT_EQ(value("s"), "399");
}

TEST_F(DropdownsTest, AccountsAndGroupsAreThoseOfTheSystem) {
    std::vector<Option> users;
    for (const auto& p : getent("passwd")) {
        // The size is tested first, because the user id and the full name are read by position.
        // Accounts are left out by user id and not by name, so a second account with id 0 is not
        // expected either.
        if (p.size() < 5 || p[0].empty() || p[2] == "0") {
            continue;
        }
        // The full name comes first with the login name in brackets. An account without a full
        // name is labelled by its login name alone.
        std::string label = p[4].empty() ? p[0] : p[4] + " (" + p[0] + ")";
        users.push_back({escaped(p[0]), escaped(label), false});
    }
    // The option from the field's description, with its empty key, comes before the system's
    // groups.
    std::vector<Option> groups = {{"", "Default User&#39;s Login Group", false}};
    for (const auto& g : getent("group")) {
        if (g.size() < 4 || g[0].empty()) {
            continue;
        }
        // getent separates members by bare commas, and the label puts a space after each, so "a,b"
        // is shown as "a, b".
        std::string members = replace_all(g[3], ",", ", ");
        groups.push_back(
            {escaped(g[0]), escaped(members.empty() ? g[0] : g[0] + " (" + members + ")"), false});
    }
    // The second account is configured below, and at least two real groups must stand beside the
    // default entry. A system with fewer cannot support this test.
    ASSERT_GE(users.size(), 2u);
    ASSERT_GE(groups.size(), 3u);
    // The second account and the last group are the configured ones.
    prepare(
        "<obj class=\"wsysusers\" name=\"u\" fname=\"User\"/><obj class=\"wsysgroups\" name=\"g\" "
        "fname=\"Group\">"
        "<options><option key=\"\" value=\"@default_group;\"/></options></obj>",
        "<u>" + users[1].key + "</u><g>" + groups.back().key + "</g>");
    // Marked only now, once the configuration has been written from the keys. The lists then hold
    // the full expected state, including that no other entry is chosen.
    users[1].selected = true;
    groups.back().selected = true;
    std::string page = get("/f");
    EXPECT_EQ(options_of(page, "/f/u"), users);
    EXPECT_EQ(options_of(page, "/f/g"), groups);
    for (const Option& u : users) {
        EXPECT_NE(u.key, "root") << "the account with user id 0 is never offered";
    }
    const std::string before = read_file(conf_path());
    // Neither field is posted, so both are saved from what is configured. The redirect shows that
    // the form was accepted.
    EXPECT_EQ(post("/f", {{ok_of("/f"), "OK"}}), "302 /");
    EXPECT_EQ(read_file(conf_path()), before) << "saving without a change keeps both";
}

TEST_F(DropdownsTest, LogFormatsAreTheTwoStandardOnesAndTheConfiguredOnes) {
    prepare("<obj class=\"wcustomlogformats\" name=\"l\" fname=\"Format\"/>", "<l>Long &amp; full</l>");
    // The standard formats come first, under keys that begin with a dot. The configured ones
    // follow in file order, with the name serving as both key and label.
    EXPECT_EQ(options_of(get("/f"), "/f/l"),
              (std::vector<Option>{{".common", "Common Log Format (Standard)", false},
                                   {".combined", "Combined Log Format (Recommended - Standard)", false},
                                   {"short", "short", false},
                                   {"Long &amp; full", "Long &amp; full", true}}));
}

TEST_F(DropdownsTest, BindAddressesAreTheWildcardsAndTheNamespacesInterfaces) {
    // The list below is exact and allows only loopback addresses, which a machine's other
    // interfaces would upset. When the helper returns false, this process ends the test here
    // without checking the list.
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    prepare(
        "<obj class=\"wbindip\" name=\"b\" fname=\"Bind\" default=\"*\"><options><option key=\"\" "
        "value=\"@other_address;\"/></options><other class=\"wip\"/></obj>",
        "<b>::1</b>");
    EXPECT_EQ(options_of(get("/f"), "/f/b"),
              (std::vector<Option>{{"*", "* (All Network Interfaces)", false},
                                   {"0.0.0.0", "0.0.0.0 (IPv4 Network Interfaces)", false},
                                   {"::0", "::0 (IPv6 Network Interfaces)", false},
                                   {"127.0.0.1", "127.0.0.1 (lo)", false},
                                   {"::1", "::1 (lo)", true},
                                   {"", "Other Address", false}}));
    // The last part, 300, is above 255, so the address class of the other field refuses it, and
    // the message appears under the drop-down's own name.
    EXPECT_EQ(banner_message(submit("/f", {{"/f/b", ""}, {"/f/b/$other", "10.1.2.300"}, {ok_of("/f"), "OK"}}),
                             "Bind"),
              "Invalid IP address");
    EXPECT_EQ(post("/f", {{"/f/b", ""}, {"/f/b/$other", "10.1.2.3"}, {ok_of("/f"), "OK"}}), "302 /");
    EXPECT_EQ(value("b"), "10.1.2.3");
}

TEST_F(DropdownsTest, ANewHostCopiedFromAnotherTakesItsElementWithoutIdNamesOrDefaults) {
    use_pages(
        "<root><children><obj class=\"wlist\" name=\"hosts\" fname=\"Hosts\" dpath=\"server\" "
        "single=\"host\">"
        "<elements><children><obj class=\"wtext\" name=\"port\" fname=\"Port\"/></children>"
        "<add><children><obj class=\"wtext\" name=\"port\" fname=\"Port\"/>"
        "<obj class=\"whosts\" name=\"$template\" fname=\"@copy_configuration_from;\"/></children>"
        "<init dpath=\"running\" value=\"yes\"/><init dpath=\"indexes/index@-\" value=\"index.html\"/></add>"
        "</elements></obj></children></root>");
    reset_conf(pristine_);
    // The configuration has hosts 0 to 2, so host@3 addresses one that does not exist yet. The
    // keys count positions from 1, not ids: the host with id 3 has key "2". Port 80 is left out of
    // a label, other ports are shown.
    EXPECT_EQ(options_of(get("/hosts/host@3/edit"), "/hosts/host@3/edit/$template"),
              (std::vector<Option>{{"0", "Default Configuration", true},
                                   {"1", "http://one.example", false},
                                   {"2", "http://two.example:8080", false},
                                   {"3", "Default Host On Port 8081 ", false}}));
    struct Case {
        const char* key;
        std::vector<std::string> added;
    };
    // With key "2" the index, log and path come from the second host, the posted port 9000
    // replaces its 8080, and the form's initial values are not applied. With key "0" only the port
    // and those initial values appear. The lists are in sorted order, as the result is sorted
    // before comparing.
    const Case cases[] = {
        {"2",
         {"root/server/host@3/indexes/index=home.html", "root/server/host@3/log/file=log/two.log",
          "root/server/host@3/path=two/", "root/server/host@3/port=9000"}},
        {"0",
         {"root/server/host@3/indexes/index=index.html", "root/server/host@3/port=9000",
          "root/server/host@3/running=yes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The first case has created host@3, so the file must go back for the index to mean a new
        // host again.
        reset_conf(pristine_);
        auto before = flatten_conf(conf_path());
        EXPECT_EQ(post("/hosts/host@3/edit", {{"/hosts/host@3/edit/port", "9000"},
                                              {"/hosts/host@3/edit/$template", c.key},
                                              {ok_of("/hosts/host@3/edit"), "OK"}}),
                  "302 /");
        keldon::test::conf_diff d = keldon::test::diff_conf(before, flatten_conf(conf_path()));
        std::sort(d.added.begin(), d.added.end());
        EXPECT_EQ(d.added, c.added) << keldon::test::describe(d);
        // Copying must leave the source host and the rest of the file as they were.
        EXPECT_TRUE(d.changed.empty() && d.removed.empty()) << keldon::test::describe(d);
    }
}

}  // namespace
