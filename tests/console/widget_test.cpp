// The widget model without a server: class table and conditions, trees built from a
// description, paths, data paths, HTML ids, help addresses, session values, change
// notification and the text field's trimming and storage.
#include "console/widget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/state.h"
#include "console/fields.h"
#include "console/forms.h"
#include "console/lists.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "tests/console/support/console_fixture.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::conf_lines;
using keldon::test::flatten_conf;
using keldon::test::temp_dir;

// Releases the string it is given, so calls that return a new reference can be nested in it. A
// null becomes "<null>". The copy ends at the first NUL.
std::string text_of(keldon_string* s) {
    std::string out = s != nullptr ? keldon_string_cstr(s) : "<null>";
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return out;
}

// A description exercising names, data paths, arguments, help attributes and "na".
constexpr const char* kPages = R"(<root><children>
  <obj class="wautoform" name="hosts" fname="Hosts" dpath="server/host">
    <children>
      <obj class="wautoform" name="first" fname="First" dpath="@0">
        <children><obj class="wtext" name="port" fname="Port"/></children>
      </obj>
      <obj class="wtext" name="" fname="Nameless" dpath=""/>
      <obj class="wtext" name="a_b" fname="Underscore" dpath="ab"/>
      <obj class="wtext" name="win" system="win32"/>
      <obj class="wtext" name="ssl" system="ssl"/>
      <obj class="wtext" name="mac" system="macosx"/>
      <obj class="wtext" name="nix" system="unix !win32"/>
      <obj class="wtext" fname="no name"/>
      <obj name="noclass"/>
    </children>
  </obj>
  <obj class="wlistitemautoform" name="page" fname="Page" dpath="" hpage="hosts">
    <children>
      <obj class="wautoform" name="edit" fname="Edit" dpath="">
        <children>
          <obj class="wtext" name="port" fname="Port"/>
          <obj class="wtext" name="jump" fname="Jump" hanchor=">>"/>
          <obj class="wtext" name="fresh" fname="Fresh" hanchor=">"/>
          <obj class="wtext" name="own" fname="Own" hanchor="*"/>
          <obj class="wtext" name="named" fname="Named" hanchor="Custom"/>
        </children>
      </obj>
      <obj class="wautoform" name="quiet" fname="Quiet" dpath="" na="no">
        <children>
          <obj class="wtext" name="inherits" dpath="q1"/>
          <obj class="wtext" name="loud" dpath="q2" na="YES"/>
          <obj class="wautoform" name="deeper" dpath="">
            <children><obj class="wtext" name="deepest" dpath="q3"/></children>
          </obj>
        </children>
      </obj>
    </children>
  </obj>
  <obj class="wautoform" name="texts" fname="Texts" dpath="server/texts">
    <children>
      <obj class="wtext" name="plain"/>
      <obj class="wtext" name="raw" trim="no"/>
      <obj class="wtext" name="slashes" trimchars="/"/>
      <obj class="wtext" name="area" rows="5"/>
      <obj class="wtext" name="areaplain" rows="5" protected="no"/>
      <obj class="wtext" name="optional" setempty="no" notempty="no"/>
      <obj class="wtext" name="present" setempty="no" notempty="no"/>
      <obj class="wtext" name="fallback" default="from default"/>
      <obj class="wtext" name="stored" default="from default"/>
      <obj class="wtext" name="marked" fname="Say &lt;b&gt;&amp;&quot;" default="&lt;/INPUT&gt;&amp;&quot;'"/>
    </children>
  </obj>
  <obj class="wautoform" name="joined" dpath="" joiner=" , ">
    <children>
      <obj class="wtext" name="j1" default="a"/><obj class="wtext" name="j2"/><obj class="wtext" name="j3" default="b"/>
    </children>
  </obj>
  <obj class="wautoform" name="spaced" dpath="">
    <children>
      <obj class="wtext" name="s1" default="a"/><obj class="wtext" name="s2"/><obj class="wtext" name="s3" default="b"/>
    </children>
  </obj>
</children></root>)";

// Each test gets a configuration file and a widget tree of its own, built from kPages without a
// request. The tests depend on both texts: a changed attribute or a changed stored element alters
// the expected tables.
class WidgetTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
        // The stored elements matter later: "present" exists with a text so that it can be
        // overwritten with an empty one, and "stored" has both a saved text and a default, which
        // shows that the saved one wins.
        keldon::test::load_console_state(&startup_, pool_, dir_.file("keldon.conf"),
                                         "<root><server><host><port>80</port></host><texts><present>kept</"
                                         "present><stored>stored text</stored>"
                                         "</texts></server><console><language>en</language></console></root>",
                                         kPages);
        // The root has an empty name and the data path "root", from which the paths of the widgets
        // below it are put together.
        root_ = keldon_wobject_create(nullptr, "wautoform", "", "@keldon_console", "root",
                                      keldon_console_state.page_root);
        ASSERT_NE(root_, nullptr);
    }
    void TearDown() override {
        // Null when SetUp stopped early. The tree is released before the configuration it was
        // built on is closed, and that before the pool goes.
        if (root_ != nullptr) {
            root_->release(root_);
        }
        keldon_conf_close(&startup_);
        PoolTest::TearDown();
    }
    // Returns null when no widget matches. The tests do not release what they get: it belongs to
    // the tree and must not be used after root_ is released.
    keldon_wobject* find(const std::string& path) {
        keldon_wurl url = keldon::detail::console_split_url(path);
        return root_->find_by_path(root_, &url, 0);
    }
    static std::string path_of(keldon_wobject* w) { return text_of(w->path(w)); }
    static std::string dpath_of(keldon_wobject* w) { return text_of(w->dpath(w)); }

    temp_dir dir_;
    keldon_conf_cursor startup_{};
    keldon_wobject* root_ = nullptr;
};

TEST(WidgetClasses, EveryRowHasAFactoryAndNamesAreFoundExactly) {
    // The rows and their order are checked against the whole table with the page description.
    for (const keldon_wclass_entry* e = keldon_wclass_table; e->name != nullptr; ++e) {
        EXPECT_NE(e->factory, nullptr) << e->name;
    }
    // Pins "wtext" to the fourth row, so a row inserted before it has to be followed here.
    EXPECT_EQ(keldon_wclass_find("wtext"), &keldon_wclass_table[3]);
    EXPECT_EQ(keldon_wclass_find("WTEXT"), nullptr) << "class names are exact";
    EXPECT_EQ(keldon_wclass_find("wpath"), nullptr);
}

TEST(WidgetClasses, IsaNamesTheWholeChainAndNothingElse) {
    struct Case {
        const char* klass;
        std::vector<const char*> yes;
        std::vector<const char*> no;
    };
    const Case cases[] = {
        {"wobject", {"wobject"}, {"wform", "wtext"}},
        {"wbutton", {"wbutton", "wobject"}, {"wsingleedit", "wtext"}},
        {"wsingleedit", {"wsingleedit", "wbutton", "wobject"}, {"wform"}},
        {"wform", {"wform", "wobject"}, {"wautoform"}},
        {"wautoform", {"wautoform", "wform", "wobject"}, {"wlistitemautoform"}},
        {"wlistitemautoform", {"wlistitemautoform", "wautoform", "wform", "wobject"}, {"wdellistitemform"}},
        {"wdellistitemform", {"wdellistitemform", "wautoform", "wform", "wobject"}, {"wlistitemautoform"}},
        {"wtext", {"wtext", "wobject"}, {"wbutton", "wlist"}},
        {"wlist", {"wlist", "wobject"}, {"wstringlist", "wlistitem"}},
        {"wstringlist", {"wstringlist", "wlist", "wobject"}, {"wstringlistitem"}},
        {"wlistitem", {"wlistitem", "wobject"}, {"wlist"}},
        {"wstringlistitem", {"wstringlistitem", "wlistitem", "wobject"}, {"wstringlist", "WLISTITEM"}},
    };
    // These tests run without the pool fixture, so the thread's context is set up here before the
    // first widget is created.
    ASSERT_TRUE(keldon_thread_context_ensure());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.klass);
        keldon_wobject* w = keldon_wobject_create(nullptr, c.klass, "x", nullptr, nullptr, nullptr);
        ASSERT_NE(w, nullptr);
        // A class answers to its own name and to those of its ancestors. The second list holds
        // descendants, siblings and a name in the wrong case, which must be refused.
        for (const char* y : c.yes) {
            EXPECT_TRUE(w->isa(w, y)) << y;
        }
        for (const char* n : c.no) {
            EXPECT_FALSE(w->isa(w, n)) << n;
        }
        EXPECT_FALSE(w->isa(w, nullptr));
        w->release(w);
    }
}

TEST(WidgetClasses, SystemConditionsAgainstAnAvailableSet) {
    // The available set is an argument, so the macOS column can be checked on a Linux build as
    // well.
    constexpr uint32_t linux_set = KELDON_SYSTEM_LINUX;
    constexpr uint32_t mac_set = KELDON_SYSTEM_MACOSX;
    struct Case {
        const char* value;
        int on_linux;
        int on_mac;
    };
    // The rows fit one rule: each known token in the list must hold, and unknown ones do not
    // count. So "macosx ssl" fails on Linux although "ssl" alone holds there, and "nosuchtoken"
    // holds. Negated tokens fail, even "!win32", with "!all" as the one exception. Token case is
    // ignored, and no value or an empty one holds.
    const Case cases[] = {
        {nullptr, 1, 1},       {"", 1, 1},
        {"unix", 1, 1},        {"linux", 1, 0},
        {"macosx", 0, 1},      {"win32", 0, 0},
        {"freebsd", 0, 0},     {"ssl", 1, 1},
        {"npipes", 1, 1},      {"SSL", 1, 1},
        {"dotnet", 0, 0},      {"nodotnet", 0, 0},
        {"aspnet", 0, 0},      {"all", 0, 0},
        {"!all", 1, 1},        {"!win32", 0, 0},
        {"!unix", 0, 0},       {"!ssl", 0, 0},
        {"unix ssl", 1, 1},    {"win32 aspnet", 0, 0},
        {"nosuchtoken", 1, 1}, {"unix  nosuch", 1, 1},
        {"macosx ssl", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        EXPECT_EQ(keldon_console_system_condition_for(c.value, linux_set), c.on_linux);
        EXPECT_EQ(keldon_console_system_condition_for(c.value, mac_set), c.on_mac);
    }
    EXPECT_EQ(keldon_console_system_condition("linux"), 1) << "this build's set is Linux's";
    EXPECT_EQ(keldon_console_system_condition("macosx"), 0);
}

TEST_F(WidgetTest, UrlsNameWidgetsLevelByLevel) {
    struct Case {
        const char* url;
        const char* found;  // the widget's path, or null for none
    };
    // An underscore ends the name and starts the arguments, so "/hosts/a_b" looks for a widget "a"
    // with the argument "b" and finds none; the widget named "a_b" is reached only as "a$5fb".
    // Arguments play no part in the match. Objects whose system condition fails, or that have no
    // class, are not in the tree.
    const Case cases[] = {
        {"/", ""},
        {"/hosts", "/hosts"},
        {"/hosts/first/port", "/hosts/first/port"},
        {"/hosts_x_y/first", "/hosts/first"},
        {"/hosts/a$5fb", "/hosts/a_b"},
        {"/hosts/a_b", nullptr},
        {"/hosts/win", nullptr},
        {"/hosts/ssl", "/hosts/ssl"},
        {"/hosts/nix", nullptr},  // a negated token other than "all" never holds
        {"/hosts/mac", nullptr},
        {"/hosts/noclass", nullptr},
        {"/hosts/first/port/deeper", nullptr},
        {"/nosuch", nullptr},
        {"/hosts$zz", nullptr},
        {"/hosts$00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        keldon_wobject* w = find(c.url);
        if (c.found == nullptr) {
            EXPECT_EQ(w, nullptr);
        } else {
            ASSERT_NE(w, nullptr);
            // The path is built from the widget's names and not from the URL, so the arguments are
            // gone from it.
            EXPECT_EQ(path_of(w), c.found);
        }
    }
    // The leading slash yields an empty first segment, which stands for the root, so two names
    // give three segments. Parts are split at the underscores first and unescaped afterwards:
    // "$41" arrives as "A".
    keldon_wurl url = keldon::detail::console_split_url("/hosts_x_$41/first");
    ASSERT_EQ(url.size(), 3u);
    EXPECT_EQ(url[0].name, "");
    EXPECT_FALSE(url[0].has_args);
    EXPECT_EQ(url[1].name, "hosts");
    EXPECT_TRUE(url[1].has_args);
    EXPECT_EQ(url[1].args, (std::vector<std::string>{"x", "A"}));
    EXPECT_FALSE(url[2].has_args);
    // The second part cannot be decoded and becomes an empty argument, but it keeps its place, so
    // "b" remains the second one.
    EXPECT_EQ(keldon::detail::console_split_url("/a_$zz_b")[1].args, (std::vector<std::string>{"", "b"}))
        << "a bad escape empties its part only";
    // The root's own name is empty, so a URL has to start with an empty segment to match it.
    keldon_wurl rooted = {{"x", false, {}}};
    EXPECT_EQ(root_->find_by_path(root_, &rooted, 0), nullptr) << "a first segment that is not empty";
}

TEST_F(WidgetTest, PathsDataPathsAndHtmlIds) {
    struct Case {
        const char* url;
        const char* path;
        const char* dpath;
        const char* id;
    };
    // A data path is the parent's with the widget's own part added. That part is the dpath
    // attribute, or the name when there is none: "port" below "first" gives
    // "root/server/host@0/port". A part such as "@0" is an index and is joined without a slash.
    // The HTML id is the path with underscores for slashes.
    const Case cases[] = {
        {"/", "", "root", ""},
        {"/hosts", "/hosts", "root/server/host", "_hosts"},
        {"/hosts/first", "/hosts/first", "root/server/host@0", "_hosts_first"},
        {"/hosts/first/port", "/hosts/first/port", "root/server/host@0/port", "_hosts_first_port"},
        {"/hosts/a$5fb", "/hosts/a_b", "root/server/host/ab", "_hosts_a_b"},
        {"/page/edit/port", "/page/edit/port", "root/port", "_page_edit_port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        keldon_wobject* w = find(c.url);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(path_of(w), c.path);
        EXPECT_EQ(dpath_of(w), c.dpath);
        // The id is written into a string supplied by the caller, which text_of() then releases.
        keldon_string* id = keldon_string_create(nullptr);
        ASSERT_EQ(keldon_wobject_html_id(w, id), 1);
        EXPECT_EQ(text_of(id), c.id);
    }
    keldon_wobject* hosts = find("/hosts");
    ASSERT_NE(hosts, nullptr);
    keldon_wobject* nameless = nullptr;
    // A widget with an empty name has no URL segment of its own, so it is looked up among the
    // children.
    for (uint32_t i = 0; i < keldon_array_count(hosts->children); ++i) {
        auto* c = static_cast<keldon_wobject*>(keldon_array_get(hosts->children, i));
        if (keldon_string_length(c->name) == 0) {
            nameless = c;
        }
    }
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(path_of(nameless), "/hosts") << "an empty name adds nothing to the path";
    EXPECT_EQ(dpath_of(nameless), "root/server/host") << "an empty dpath shares the parent's";
    // Built by hand, because the description contains no list item. Its name has the form of a
    // configuration element with an index.
    keldon_wobject* item = keldon_wobject_create(nullptr, "wlistitem", "host@1", nullptr, nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    keldon_wobject* ssl = keldon_wobject_create(nullptr, "wtext", "ssl", nullptr, nullptr, nullptr);
    ASSERT_NE(ssl, nullptr);
    // The item has to hang below "hosts" before the ids and paths are read, since they are put
    // together through the parents.
    ASSERT_EQ(hosts->add_child(hosts, item), 1);
    ASSERT_EQ(item->add_child(item, ssl), 1);
    keldon_string* id = keldon_string_create(nullptr);
    ASSERT_EQ(keldon_wobject_html_id(ssl, id), 1);
    // The "@" is replaced by "Q" in the id, while the URL checked next keeps it.
    EXPECT_EQ(text_of(id), "_hosts_hostQ1_ssl");
    EXPECT_EQ(text_of(keldon_wobject_url(ssl)), "/hosts/host@1/ssl");
    // The item has no data path, so its name is added to the parent's: "root/server/host" plus
    // "/host@1". The field "ssl" below it is not part of the result.
    EXPECT_EQ(text_of(keldon_wobject_host_path(ssl)), "root/server/host/host@1") << "the first host@ segment";
    // The result is 1 for a child that was removed, 0 for a widget that is not a child, and 1
    // again for null, where there is nothing to remove.
    EXPECT_EQ(hosts->remove_child(hosts, item), 1);
    EXPECT_EQ(hosts->remove_child(hosts, item), 0) << "no longer a child";
    EXPECT_EQ(hosts->remove_child(hosts, nullptr), 1);
    // The references from the two create calls still belong to the test, because add_child does
    // not take them over.
    ssl->release(ssl);
    item->release(item);
}

TEST_F(WidgetTest, HelpAddressesFollowTheAnchorsUpToThePage) {
    struct Case {
        const char* url;
        const char* help;
    };
    // The nearest "hpage" above names the document, and the names below it form the anchor in
    // capitals, joined by hyphens: "edit" and "port" give "EDIT-PORT". An anchor of ">>" adds
    // nothing to the parent's, ">" adds the widget's own name, and another text replaces that
    // name. With "*", or with no page above, there is no address.
    const Case cases[] = {
        {"/page/edit/port", "/2.16.20.1/doc/hosts.html#EDIT-PORT"},
        {"/page/edit/jump", "/2.16.20.1/doc/hosts.html#EDIT"},
        {"/page/edit/fresh", "/2.16.20.1/doc/hosts.html#EDIT-FRESH"},
        {"/page/edit/named", "/2.16.20.1/doc/hosts.html#EDIT-CUSTOM"},
        {"/page/edit", "/2.16.20.1/doc/hosts.html#EDIT"},
        {"/page", "/2.16.20.1/doc/hosts.html"},
        {"/page/edit/own", "<null>"},
        {"/hosts/first/port", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        keldon_wobject* w = find(c.url);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(text_of(keldon_wobject_help_url(w)), c.help);
    }
}

TEST_F(WidgetTest, SessionClearTakesThePathAndWhatLiesUnderIt) {
    keldon_console_session_set("/hosts", "1");
    keldon_console_session_set("/hosts/host@1/port", "2");
    // Shares its first letters with "/hosts" but is no path below it. It must survive, so a plain
    // prefix comparison would not do.
    keldon_console_session_set("/hostsx", "3");
    keldon_console_session_set("/other", "4");
    keldon_wobject* hosts = find("/hosts");
    ASSERT_NE(hosts, nullptr);
    hosts->session_clear(hosts);
    EXPECT_EQ(text_of(keldon_console_session_get("/hosts", nullptr)), "<null>");
    EXPECT_EQ(text_of(keldon_console_session_get("/hosts/host@1/port", nullptr)), "<null>");
    EXPECT_EQ(text_of(keldon_console_session_get("/hostsx", nullptr)), "3");
    // The default is passed but not used, since a value exists; the next line shows it for a
    // missing one.
    EXPECT_EQ(text_of(keldon_console_session_get("/other", "d")), "4");
    EXPECT_EQ(text_of(keldon_console_session_get("/gone", "d")), "d");
    // The root's path is empty, so each stored path lies under it.
    root_->session_clear(root_);
    EXPECT_EQ(text_of(keldon_console_session_get("/hostsx", nullptr)), "<null>")
        << "the root clears everything";
    EXPECT_EQ(text_of(keldon_console_session_get("/other", nullptr)), "<null>");
}

TEST_F(WidgetTest, NotificationComesFromTheNearestWidgetThatSetsIt) {
    struct Case {
        const char* url;
        int notify;
    };
    // The value is read without regard to case, as "YES" shows. A widget without the attribute
    // asks its parent, and when none up to the root has it the answer is 1.
    const Case cases[] = {
        {"/page/edit/port", 1},             // no "na" up to the root
        {"/page/quiet", 0},                 // na="no"
        {"/page/quiet/inherits", 0},        // inherits from the form
        {"/page/quiet/loud", 1},            // na="YES" wins over the ancestor
        {"/page/quiet/deeper/deepest", 0},  // two levels of inheritance
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        keldon_wobject* w = find(c.url);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(keldon_wobject_notify_flag(w), c.notify);
    }
    // A quiet save leaves the changed-since-start flag alone; a loud one sets it.
    keldon_wobject* quiet = find("/page/quiet/inherits");
    auto* t = keldon_wcast<keldon_wtext>(quiet);
    t->set_value(t, "x");
    // The quiet save has to come first: after the loud one the flag is 1, and it could no longer
    // be seen that this save leaves it alone.
    quiet->save(quiet);
    EXPECT_EQ(keldon_console_state.cursor.changed.load(), 0);
    keldon_wobject* loud = find("/page/quiet/loud");
    t = keldon_wcast<keldon_wtext>(loud);
    t->set_value(t, "y");
    loud->save(loud);
    EXPECT_EQ(keldon_console_state.cursor.changed.load(), 1);
}

TEST_F(WidgetTest, TextFieldsTrimAndStoreTheirValue) {
    struct Case {
        const char* field;
        const char* posted;  // null: not posted
        const char* value;   // after building and the post
        int cdata;
    };
    // Trimming works on the ends only. "trimchars" adds to the blanks instead of replacing them: "
    // /a/b/ " loses blanks and slashes at both ends and keeps the inner slash, giving "a/b". A
    // field with rows is stored as CDATA unless protected="no" is set.
    const Case cases[] = {
        {"plain", "  abc  ", "abc", 0},
        {"raw", "  abc  ", "  abc  ", 0},
        {"slashes", " /a/b/ ", "a/b", 0},
        {"area", "line1\r\nline2", "line1\r\nline2", 1},
        {"areaplain", "x", "x", 0},
        {"optional", "", "", 0},
        {"present", "", "", 0},
        {"fallback", nullptr, "from default", 0},
        {"stored", nullptr, "stored text", 0},
    };
    keldon_strmap* vars = keldon_strmap_create(1);
    for (const Case& c : cases) {
        if (c.posted != nullptr) {
            // Posted values are keyed by the widget's path, so one map serves all the fields and
            // each picks out its own.
            keldon_strmap_add(vars, (std::string("/texts/") + c.field).c_str(), c.posted);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        keldon_wobject* w = find(std::string("/texts/") + c.field);
        ASSERT_NE(w, nullptr);
        w->parse_input(w, vars);
        EXPECT_EQ(text_of(w->value(w)), c.value);
        EXPECT_EQ(w->text_mode(w), c.cdata);
        // Separates a field posted empty from one that was not posted, which the value alone
        // cannot do. Validation relies on the difference.
        EXPECT_EQ(keldon_wcast<keldon_wtext>(w)->submitted, c.posted != nullptr ? 1 : 0);
    }
    // The map goes before anything is saved, so what is saved below comes from the widgets
    // themselves.
    keldon_object_release(vars);
    // Building copied each text into the session values, under the field's path.
    EXPECT_EQ(text_of(keldon_console_session_get("/texts/plain", nullptr)), "abc");
    keldon_wobject* texts = find("/texts");
    texts->save_children(texts);
    // Read from the configuration in memory, before it is written out: the blanks around the text
    // are still there.
    keldon_string* raw_value =
        keldon_conf_get_string_at(&keldon_console_state.cursor, "root/server/texts/raw", nullptr);
    EXPECT_EQ(text_of(raw_value), "  abc  ");
    // Saving the widgets changes the configuration in memory. The file read next has the new texts
    // only after this call.
    keldon_conf_save(&keldon_console_state.cursor);
    conf_lines saved = flatten_conf(dir_.file("keldon.conf"));
    EXPECT_EQ(saved["root/server/texts/plain"], "abc");
    EXPECT_EQ(saved["root/server/texts/area"], "line1\nline2") << "CDATA, line ends normalised";
    // Uses count() because indexing would give an empty text for a missing element too.
    EXPECT_EQ(saved.count("root/server/texts/optional"), 0u) << "an empty optional field creates nothing";
    EXPECT_EQ(saved["root/server/texts/present"], "") << "an existing element takes the empty text";
    EXPECT_EQ(saved["root/server/texts/fallback"], "from default");
    // The flattened form holds parsed texts, in which CDATA and escaped text look alike, so the
    // bytes of the file are needed.
    std::string raw = keldon::test::read_file(dir_.file("keldon.conf"));
    // Returns up to 15 characters of what follows the tag, skipping blanks and line ends, or an
    // empty text when the tag is missing. A failed search is passed on unchanged, since adding the
    // tag's length to npos would wrap around.
    auto after_blanks = [&](const std::string& tag) {
        size_t at = raw.find(tag);
        at = at == std::string::npos ? at : raw.find_first_not_of(" \t\n", at + tag.size());
        return at == std::string::npos ? std::string() : raw.substr(at, 15);
    };
    // The CDATA opening has 9 characters and "line1" has 5, hence 14. The check below compares
    // only the opening.
    EXPECT_EQ(after_blanks("<area>").substr(0, 14), "<![CDATA[line1") << raw;
    EXPECT_NE(after_blanks("<areaplain>").substr(0, 9), "<![CDATA[") << raw;
    EXPECT_EQ(text_of(keldon_console_session_get("/texts/plain", nullptr)), "<null>") << "saving forgets it";
}

TEST_F(WidgetTest, SavingAFieldWithoutAValueWritesNothingAndKeepsItsSessionValue) {
    // The base class is used because it has no value of its own to save. Without a parent its path
    // is "/lonely", the key used for the session value.
    keldon_wobject* w =
        keldon_wobject_create(nullptr, "wobject", "lonely", nullptr, "server/lonely", nullptr);
    ASSERT_NE(w, nullptr);
    keldon_console_session_set("/lonely", "pending");
    w->save(w);
    // The configuration was loaded just before and not touched, so a write by save() would show
    // here.
    EXPECT_EQ(keldon_conf_is_modified(&keldon_console_state.cursor), 0);
    EXPECT_EQ(text_of(keldon_console_session_get("/lonely", nullptr)), "pending");
    w->release(w);
}

TEST_F(WidgetTest, JoinedValuesSkipEmptyOnesAndUseTheJoiner) {
    // The middle field has no value. If it were joined as well, the result would have two joiners
    // in a row.
    EXPECT_EQ(text_of(keldon_wobject_joined_values(find("/joined"))), "a , b");
    // Without a "joiner" attribute a single blank is used.
    EXPECT_EQ(text_of(keldon_wobject_joined_values(find("/spaced"))), "a b");
}

TEST_F(WidgetTest, SubmittedEmptyFieldsFailValidationAndOthersDoNot) {
    keldon_strmap* vars = keldon_strmap_create(1);
    // Only blanks: trimming leaves an empty text, and because the field was submitted it fails
    // validation.
    keldon_strmap_add(vars, "/texts/plain", "   ");
    keldon_strmap_add(vars, "/texts/optional", "");
    keldon_wobject* plain = find("/texts/plain");
    keldon_wobject* optional = find("/texts/optional");
    keldon_wobject* stored = find("/texts/stored");
    plain->parse_input(plain, vars);
    optional->parse_input(optional, vars);
    stored->parse_input(stored, vars);
    keldon_object_release(vars);
    EXPECT_EQ(plain->validate(plain), 0);
    EXPECT_EQ(text_of(plain->find_error(plain)), "Empty Parameter");
    EXPECT_EQ(optional->validate(optional), 1) << "notempty=\"no\"";
    EXPECT_EQ(stored->validate(stored), 1) << "not submitted";
    keldon_wobject* texts = find("/texts");
    // The form has no error of its own; it is asked for the first one found among its children.
    EXPECT_EQ(text_of(texts->find_error(texts)), "Empty Parameter") << "the first child's message";
    keldon_wobject* e = keldon_wobject_find_error_widget(texts);
    EXPECT_EQ(e, plain);
    // Unlike the result of find(), this one carries a reference that the caller must release.
    e->release(e);
    // The form looks its message up in the child each time, so clearing the child is enough for
    // the check that follows.
    plain->clear_error(plain);
    EXPECT_EQ(text_of(texts->find_error(texts)), "<null>");
}

// What a widget writes, captured from the response of a request that has no connection.
std::string* g_written = nullptr;
// Also passed as the last of the three writer functions, which has the same signature. Returning 1
// reports success.
int capture_begin(keldon_request*, uintptr_t) noexcept {
    return 1;
}
int capture_write(keldon_request*, const void* bytes, uint64_t n) noexcept {
    // The bytes come with a length and need not end in NUL.
    g_written->append(static_cast<const char*>(bytes), n);
    return 1;
}

TEST_F(WidgetTest, TextsFromDataAreEscapedOnceWhereTheyAreWritten) {
    // A static, so the runtime is initialised once per process even when the test is repeated.
    static bool initialised = keldon_init() != 0;
    ASSERT_TRUE(initialised);
    keldon_host* host = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, "/tmp");
    ASSERT_NE(host, nullptr);
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/texts", nullptr, 0, host, nullptr);
    ASSERT_NE(r, nullptr);
    std::string written;
    g_written = &written;
    ASSERT_EQ(keldon_response_set_writer(r, capture_begin, capture_write, capture_begin), 1);
    // A second tree is needed: the fixture's root_ was made without a request, and rendering
    // writes to the response of the request a widget was created with.
    keldon_wobject* root =
        keldon_wobject_create(r, "wautoform", "", "@keldon_console", "root", keldon_console_state.page_root);
    ASSERT_NE(root, nullptr);
    keldon_wurl url = keldon::detail::console_split_url("/texts");
    keldon_wobject* texts = root->find_by_path(root, &url, 0);
    ASSERT_NE(texts, nullptr);
    keldon_wobject* marked = nullptr;
    for (uint32_t i = 0; i < keldon_array_count(texts->children); ++i) {
        auto* c = static_cast<keldon_wobject*>(keldon_array_get(texts->children, i));
        if (keldon_string_compare(c->name, "marked", 0) == 0) {
            marked = c;
        }
    }
    ASSERT_NE(marked, nullptr);
    // The "@" marks a message name, which is looked up and appears as "Empty Parameter" in the
    // output. The detail set next is given as plain text and stays unescaped until it is written.
    marked->set_error(marked, "@empty_parameter");
    keldon_wobject_set_error_detail(marked, "<b>detail</b> & more");
    texts->render(texts);
    // The tree goes before the request it refers to, and the request before its host. The global
    // is reset in between because it points to a local string.
    root->release(root);
    g_written = nullptr;
    keldon_object_release(r);
    keldon_object_release(host);
    // Parsing the description turns its entities back into plain characters, so the label in
    // memory has a real "<b>". The entities expected here come from the escaping on output.
    EXPECT_NE(written.find("Error in <B><BDI>Say &lt;b&gt;&amp;&quot;</BDI></B>: Empty Parameter<BR/><PRE>"
                           "&lt;b&gt;detail&lt;/b&gt; &amp; more</PRE>"),
              std::string::npos)
        << written;
    // The default holds a closing tag and both kinds of quote. Left as they are, they would end
    // the attribute or the element early.
    EXPECT_NE(written.find("VALUE=\"&lt;/INPUT&gt;&amp;&quot;&#39;\">"), std::string::npos);
    EXPECT_NE(written.find("<LABEL FOR=\"_texts_marked\" >Say &lt;b&gt;&amp;&quot;</LABEL>"),
              std::string::npos);
    // The page's own tags seen here are in capitals, so a lowercase "<b>" could only have come
    // from the data.
    EXPECT_EQ(written.find("<b>"), std::string::npos);
    // Escaping "&lt;" once more would turn its ampersand into "&amp;" and give this text.
    EXPECT_EQ(written.find("&amp;lt;"), std::string::npos) << "nothing is escaped twice";
    // The ampersands between the parameters are escaped because the address stands inside an
    // attribute. The language matches the one in the configuration loaded by SetUp.
    EXPECT_NE(written.find("?v=Q5&amp;iv=2.16.20.1&amp;opsys=macos&amp;lng=en\""), std::string::npos);
}

}  // namespace
