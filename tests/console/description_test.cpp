// The page description the program carries: it parses, names only classes of the class
// table (which holds every class in its fixed order), resolves the console's pages to
// widgets of the right class and caption, and uses no expression the built-in English
// dictionary lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/embedded.h"
#include "console/detail/state.h"
#include "console/detail/text.h"
#include "console/widget.h"
#include "runtime/xml.h"
#include "server/errors.h"
#include "tests/console/support/console_fixture.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::detail::node_attr;
using keldon::detail::node_content;
using keldon::detail::view;

// The whole class table, in its order.
const std::vector<std::string> kClassTable = {"wobject",
                                              "wbutton",
                                              "wform",
                                              "wtext",
                                              "wautoform",
                                              "wlistitem",
                                              "wlist",
                                              "wiconpanel",
                                              "wemailaddr",
                                              "wcertdate",
                                              "wheadername",
                                              "wheadervalue",
                                              "wnumber",
                                              "wdouble",
                                              "wbool",
                                              "wphantom",
                                              "whidden",
                                              "whiddenvalue",
                                              "whostitem",
                                              "wdelhostitemform",
                                              "wdropdown",
                                              "whosts",
                                              "wstringlistitem",
                                              "wstringlist",
                                              "wdellistitemform",
                                              "wstatic",
                                              "whtml",
                                              "wversion",
                                              "wpathset",
                                              "wpathform",
                                              "wrpathform",
                                              "wrpath",
                                              "wvpathform",
                                              "wvpath",
                                              "wlangform",
                                              "wpassword",
                                              "wtextselect",
                                              "wiprange",
                                              "wstatuscode",
                                              "wscriptpathslist",
                                              "wlistitemautoform",
                                              "wusergroup",
                                              "werrordump",
                                              "wpattern",
                                              "wregex",
                                              "wextension",
                                              "wport",
                                              "wip",
                                              "wbindip",
                                              "whostname",
                                              "wsingleedit",
                                              "wlocalhostinlist",
                                              "wliveview",
                                              "wstat",
                                              "wstatsform",
                                              "wresetstatsform",
                                              "wsysusers",
                                              "wsysgroups",
                                              "whostslist",
                                              "wurllist",
                                              "wuserlistitemautoform",
                                              "wgrouplistitemautoform",
                                              "wuserdellistitemform",
                                              "wgroupdellistitemform",
                                              "wpane",
                                              "wmultipane",
                                              "wboolpane",
                                              "wtripane",
                                              "wtristatelist",
                                              "waspnetversion",
                                              "wcustomlogformats",
                                              "wsslpkeyitem",
                                              "wsslpkeyitemautoform",
                                              "wsslpkeys",
                                              "wsslcertautoform",
                                              "wsslcertdump",
                                              "wsslpkeydump",
                                              "wsslcert",
                                              "wsslcertitem",
                                              "wsslcsr",
                                              "wsslcsrautoform",
                                              "wsslpkeycertdellistitemform",
                                              "wsslcertinfo",
                                              "wcountrycode",
                                              "wacmeview",
                                              "wacmeaccount",
                                              "wacmeaccountautoform",
                                              "wacmeaccountitem",
                                              "winternalmimetypeslist"};

// Walks the program's table up to the entry with a null name, which ends it. The end marker itself
// is not returned, so the result can be compared entry by entry with kClassTable.
std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const keldon_wclass_entry* e = keldon_wclass_table; e->name != nullptr; ++e) {
        names.emplace_back(e->name);
    }
    return names;
}

// Asks the program's own lookup instead of searching kClassTable, so a class counts as known
// exactly when that lookup finds it.
bool in_table(const std::string& name) {
    return keldon_wclass_find(name.c_str()) != nullptr;
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) {
        s += (s.empty() ? "" : " ") + n;
    }
    return s;
}

// Calls f(element) for the element and every element below it.
template <class F>
void each_element(const keldon_xmlnode* node, F f) {
    // Null and non-element nodes end the recursion here, so f never sees text nodes and need not
    // check the node's type. A null root visits nothing and reports nothing, which is why the
    // fixture asserts that the root exists.
    if (node == nullptr || node->type != KELDON_XMLNODE_ELEMENT) {
        return;
    }
    // The parent is visited before its children, in document order. f is passed by value at each
    // level, so a callable has to collect its results through references, as the lambdas below do
    // with their captures; counts kept inside the callable would be lost in the copies.
    f(node);
    for (uint32_t i = 0, n = keldon_array_count(node->children); i < n; ++i) {
        each_element(static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i)), f);
    }
}

// The expression ids of a text, as the expansion finds them: "@", then the id up to ";"
// or a blank; "@@;" is a literal "@".
std::vector<std::string> expression_ids(const std::string& text) {
    // For example "@a; x @@; @b c" gives a and b: the first id ends at the semicolon, the middle
    // one is the literal form and is dropped, and the last ends at the blank.
    std::vector<std::string> ids;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') {
            continue;
        }
        size_t j = i + 1;
        // Every byte up to 32 ends an id, so tabs and line breaks do as well as a blank. The cast
        // keeps bytes above 127, as in UTF-8 text, from being negative where char is signed, which
        // would cut the id short.
        while (j < text.size() && text[j] != ';' && static_cast<unsigned char>(text[j]) > 32) {
            ++j;
        }
        // When "@" is the last character, i + 1 equals the text's size; substr allows that
        // position and gives an empty id, which is then skipped.
        std::string id = text.substr(i + 1, j - i - 1);
        if (!id.empty() && id != "@") {
            ids.push_back(id);
        }
        // Continues at the terminator, which the loop's own increment steps over. In "@a;@b;" the
        // first id ends at index 2 and the scan resumes at 3, on the next "@".
        i = j;
    }
    return ids;
}

// Loads the console state for each test from a configuration with a single host, so that URLs with
// host@0 have something to resolve to. The tests then read the global keldon_console_state
// directly, without sending any request.
class DescriptionTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
        // No description given: the state loads the one the program carries.
        keldon::test::load_console_state(&startup_, pool_, dir_.file("keldon.conf"),
                                         "<root><server><host><port>80</port><names><name>a.example</name>"
                                         "</names></host></server><console><language>en</language></console>"
                                         "</root>",
                                         nullptr);
        // A fatal failure in SetUp keeps the test body from running. Without it a missing root
        // would let the dictionary test pass, as a walk over nothing finds no undefined id.
        ASSERT_NE(keldon_console_state.page_root, nullptr) << "the description the program carries parses";
    }
    void TearDown() override {
        // Closed before the base class tears down, because the state was loaded with pool_, which
        // belongs to that base.
        keldon_conf_close(&startup_);
        PoolTest::TearDown();
    }

    keldon::test::temp_dir dir_;
    keldon_conf_cursor startup_{};
};

// Needs no fixture, since the table is read without any console state. The comparison covers order
// and length as well as names, so a class added to, moved in or removed from the table calls for
// the same change in kClassTable.
TEST(DescriptionClasses, TheTableHoldsEveryClassInItsOrder) {
    std::vector<std::string> expected(std::begin(kClassTable), std::end(kClassTable));
    EXPECT_EQ(table_names(), expected);
}

// Checks the description against the class table. Unknown classes are gathered in a set and
// reported together at the end, so one run names each of them once instead of stopping at the
// first.
TEST_F(DescriptionTest, EveryObjNamesAClassOfTheTable) {
    std::set<std::string> unknown;
    size_t objs = 0;
    each_element(keldon_console_state.page_root, [&](const keldon_xmlnode* e) {
        if (view(e->name) != "obj") {
            return;
        }
        ++objs;
        const char* cls = node_attr(e, "class");
        // These assertions sit in a lambda, so a failure leaves only the current element and the
        // walk goes on. This one comes before cls is used, as a null pointer must not reach the
        // message, the lookup or the set.
        ASSERT_NE(cls, nullptr) << "an obj without class";
        ASSERT_NE(node_attr(e, "name"), nullptr) << "an obj of class " << cls << " without name";
        if (!in_table(cls)) {
            unknown.insert(cls);
        }
    });
    // Guards against an empty success: if the walk met no obj at all, the set of unknown classes
    // would be empty too.
    EXPECT_GT(objs, 0u);
    EXPECT_TRUE(unknown.empty()) << "classes no table row names: "
                                 << joined(std::vector<std::string>(unknown.begin(), unknown.end()));
}

// Collects the texts of each element that may hold expressions, extracts the ids and looks up
// every one in the loaded dictionaries. Missing ids go into a set, which drops repeats, so an
// expression used on many pages is reported once.
TEST_F(DescriptionTest, EveryExpressionIsInTheBuiltInDictionary) {
    std::set<std::string> undefined;
    each_element(keldon_console_state.page_root, [&](const keldon_xmlnode* e) {
        std::vector<std::string> texts;
        // The attributes whose text is searched; one that is absent gives null and is passed over.
        // Expressions in a further attribute are checked only if its name is added here.
        for (const char* a : {"fname", "caption", "description", "unit", "sep"}) {
            if (const char* v = node_attr(e, a)) {
                texts.emplace_back(v);
            }
        }
        std::string_view tag = view(e->name);
        // An option's value is its label on the page and may hold an expression. Its key is the
        // value that gets stored, so it is not searched.
        if (tag == "option" && node_attr(e, "value") != nullptr) {
            texts.emplace_back(node_attr(e, "value"));
        }
        if (tag == "obj" && keldon::detail::node_attr_is(e, "class", "whtml")) {
            texts.push_back(node_content(e));
        }
        for (const std::string& t : texts) {
            for (const std::string& id : expression_ids(t)) {
                keldon_string* found =
                    keldon_lang_lookup(&keldon_console_state.dictionaries, id.c_str(), nullptr);
                // Null means the dictionaries do not know the id. A string that is found comes
                // with a reference for the caller, which has to be given back, or each successful
                // lookup would leak one.
                if (found == nullptr) {
                    undefined.insert(id);
                } else {
                    keldon_object_release(found);
                }
            }
        }
    });
    EXPECT_TRUE(undefined.empty()) << joined(std::vector<std::string>(undefined.begin(), undefined.end()));
}

// The pages of the console: each URL resolves to a widget of its class whose caption is
// the page's; the Windows-only pages resolve to nothing.
TEST_F(DescriptionTest, EveryPageResolvesToItsWidget) {
    // Building a page builds its siblings, and a class the table lacks is fatal.
    struct Case {
        const char* url;
        const char* cls;  // null: no widget
        const char* caption;
    };
    // A null class says the URL must find no widget, and the caption is then ignored. With a class
    // given, a null caption skips the caption check, as for the delete page, whereas an empty
    // string demands an empty caption, as for panel. An "edit" part after a wsingleedit, as in
    // cgi/edit/timeout, leads to the widgets inside it.
    const Case cases[] = {
        {"/hosts", "whostslist", "Hosts"},
        {"/hosts/host@0/del", "wdelhostitemform", nullptr},
        {"/hosts/host@0/edit/errors", "wautoform", "Errors"},
        {"/hosts/host@0/edit/panel", "wiconpanel", ""},
        {"/hosts/host@0/edit/stats", "wstatsform", "Statistics"},
        {"/hosts/host@0/edit/scripting", "wautoform", "Scripting Parameters"},
        {"/hosts/host@0/edit/scripting/cgi", "wsingleedit", "CGI Parameters"},
        {"/hosts/host@0/edit/scripting/cgi/edit/timeout", "wnumber", "I/O Timeout"},
        {"/hosts/host@0/edit/scripting/cgi/edit/useregistry", nullptr, nullptr},
        {"/hosts/host@0/edit/scripting/fastcgi/edit/timeout", "wnumber", "FastCGI Processes Timeout"},
        {"/hosts/host@0/edit/scripting/interpreters", "wlist", "Interpreters"},
        {"/hosts/host@0/edit/scripting/paths", "wscriptpathslist", "Script Paths"},
        {"/hosts/host@0/edit/dirlist", "wautoform", "Directory Listing"},
        {"/hosts/host@0/edit/urlrewrite", "wautoform", "URL Rewriting"},
        {"/hosts/host@0/edit/revproxy", "wautoform", "Reverse Proxy"},
        {"/hosts/host@0/edit/ipcontrol", "wautoform", "IP Address Control"},
        {"/hosts/host@0/edit/antileech", "wautoform", "Anti-Leeching"},
        {"/hosts/host@0/edit/customerrors", "wautoform", "Custom Error Pages"},
        {"/hosts/host@0/edit/ssi", "wautoform", "XSSI Parameters"},
        {"/hosts/host@0/edit/log", "wautoform", "Logging"},
        {"/hosts/host@0/edit/log/rotation", "wsingleedit", "Log Rotation"},
        {"/hosts/host@0/edit/general", "wautoform", "General"},
        {"/hosts/host@0/edit/general/advanced/edit/secureonly", "wtristatelist",
         "Exclusively Serve On HTTPS"},
        {"/hosts/host@0/edit/indexes", "wautoform", "Index Files"},
        {"/hosts/host@0/edit/aliases", "wautoform", "Aliases"},
        {"/hosts/host@0/edit/resdnld", "wautoform", "Restricted Download Areas"},
        {"/hosts/host@0/edit/ac", "wautoform", "Access Control"},
        {"/hosts/host@0/edit/ug", "wautoform", "Users and Groups"},
        {"/hosts/host@0/edit/ug/users", "wlist", "Users"},
        {"/hosts/host@0/aspnet", nullptr, nullptr},
        {"/hosts/host@0/edit/compress", "wautoform", "Compression"},
        {"/zididiz", "wstatsform", "ACME-Bot Status"},
        {"/stats", "wstatsform", "Statistics"},
        {"/help", "wautoform", "Help and Support"},
        {"/about", "wautoform", "About Keldon Web Server"},
        {"/3rdparty", "wautoform", "About Keldon Web Server"},
        {"/console", "wautoform", "Console Configuration"},
        {"/console/ipcontrol", "wautoform", "IP Address Control"},
        {"/console/parameters", "wautoform", "Parameters"},
        {"/console/parameters/advanced/edit/securelayer", "wsingleedit", "SSL/TLS Parameters"},
        {"/console/credentials", "wautoform", "Access Credentials"},
        {"/console/language", "wlangform", "Language"},
        {"/server", "wautoform", "Server Configuration"},
        {"/server/mimetypes", "wautoform", "MIME Types"},
        {"/server/errors", "wautoform", "Errors"},
        {"/server/parameters", "wautoform", "Parameters"},
        {"/server/parameters/rpaf", "wsingleedit", "Back-end Operation Support"},
        {"/server/throttle", "wautoform", "Global Bandwidth Limits"},
        {"/server/antihack", "wautoform", "Anti-Hacking Protection"},
        {"/server/log", "wautoform", "Logging Parameters"},
        {"/certificates", "wautoform", "SSL/TLS Certificates"},
        {"/certificates/pkeys", "wlist", "Private Keys"},
        {"/certificates/certs", "wlist", "Certificate Store"},
        {"/certificates/nokeys", "wautoform", "No Private Keys"},
        {"/certificates/csr", "wsingleedit", "Certificate Signing Request"},
        {"/certificates/zididiz", "wsingleedit", "ACME-Bot Status"},
        {"/certificates/acme", "wsingleedit", "ACME Parameters"},
        {"/certificates/acme/edit/accounts", "wlist", "ACME Accounts"},
        {"/nosuchpage", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The tree is built afresh for each case, so widgets created while resolving one URL are
        // not there for the next. The root has an empty name because the URLs start below it.
        keldon_wobject* root = keldon_wobject_create(nullptr, "wautoform", "", "@keldon_console", "root",
                                                     keldon_console_state.page_root);
        ASSERT_NE(root, nullptr);
        keldon_wurl url = keldon::detail::console_split_url(c.url);
        keldon_wobject* w = root->find_by_path(root, &url, 0);
        if (c.cls == nullptr) {
            EXPECT_EQ(w, nullptr);
        } else if (w == nullptr) {
            // This failure does not leave the function, so the root is still released and the
            // remaining URLs are tried.
            ADD_FAILURE() << "no widget";
        } else {
            EXPECT_TRUE(w->isa(w, c.cls)) << "not a " << c.cls;
            if (c.caption != nullptr) {
                EXPECT_EQ(std::string(keldon_string_cstr(w->caption)), c.caption);
            }
        }
        // Releases the one reference this round holds. The widget found is not released
        // separately, since it belongs to the tree, and so it must not be used after this line.
        root->release(root);
    }
}

}  // namespace
