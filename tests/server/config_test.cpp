/*
 * Exercises the configuration cursor functions on small XML documents held in memory, along with
 * two free-standing text parsers. The fixture gives a test a fresh cursor; load() puts a document
 * under it and puts the position back at the top, so a test loads first and enters a section
 * afterwards. Results are checked through text lookups, a compact dump of the document and the
 * error-list records added since the previous look. Lookup, writing and typed reading run from
 * tables of cases whose loop reloads the document where position or content would carry over.
 * Change handlers are plain functions, so they report through globals that a test sets before the
 * handler can run.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/errors.h"
#include "tests/server/fixtures/conf_text.h"
#include "tests/support/pool_fixture.h"

namespace {

// Uses the stored length rather than the terminator, and turns null into a marker so that a
// missing string and an empty one compare as different.
std::string text(const keldon_string* s) {
    return s == nullptr ? "<null>" : std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// Holds one cursor on the pool of the base fixture, plus the helpers that turn a document or a
// lookup into plain strings for comparison.
class ConfTest : public keldon::test::PoolTest {
protected:
    // The base goes first because the cursor is initialised with its pool_. The mark in seen_ is
    // taken last, so records that were already in the error list do not show up in a test's first
    // reports().
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
        ASSERT_EQ(keldon_conf_init(&c_, pool_), 1);
        seen_ = keldon_errlist_count();
    }
    // The cursor is closed while the pool it was initialised with still exists; the base is torn
    // down after it.
    void TearDown() override {
        keldon_conf_close(&c_);
        PoolTest::TearDown();
    }

    // Loads a document the way the loader does: parsed, normalised, set as the root.
    void load(const std::string& xml) { keldon::test::load_conf_text(&c_, pool_, xml); }

    // The text at an absolute path (from the top position), or "<missing>".
    std::string at(const char* path) {
        // With a null default a lookup that finds no text comes back as null, which is what
        // becomes "<missing>". An element that exists but has no text therefore reads as
        // "<missing>" too.
        keldon_string* s = keldon_conf_get_string_at(&c_, path, nullptr);
        std::string r = s == nullptr ? "<missing>" : text(s);
        if (s != nullptr) {
            // The lookup hands over a reference, so it is given back once the text has been copied
            // out.
            keldon_object_release(s);
        }
        return r;
    }

    // The document's "root" element in a compact form: elements as tags (empty ones as
    // <name/>), text as it is, CDATA and comments marked.
    std::string doc() {
        // Searches from the top node, so the dump does not depend on where the cursor stands. The
        // node found is a reference of the caller's and is released below.
        keldon_xmlnode* root = keldon_xmlnode_find_child(c_.top, "root", 0, KELDON_XMLNODE_ELEMENT, 0);
        if (root == nullptr) {
            return "<no root>";
        }
        std::string r = compact(root);
        keldon_object_release(root);
        return r;
    }
    // Builds the form recursively: the opening tag with its attributes, then the children in
    // document order, then the closing tag. Kinds of node outside the switch show up as "<?>", so
    // an unexpected one makes a comparison fail instead of vanishing.
    static std::string compact(const keldon_xmlnode* n) {
        switch (n->type) {
            case KELDON_XMLNODE_TEXT:
                return text(n->name);
            case KELDON_XMLNODE_CDATA:
                return "<![CDATA[" + text(n->name) + "]]>";
            case KELDON_XMLNODE_COMMENT:
                return "<!--" + text(n->name) + "-->";
            case KELDON_XMLNODE_ELEMENT:
                break;
            default:
                return "<?>";
        }
        std::string tag = text(n->name);
        std::string open = "<" + tag;
        for (int32_t i = 0; i < keldon_xmlnode_attr_count(n); ++i) {
            // Name and value come back as references of the caller's, hence the two releases at
            // the end of the pass.
            keldon_string* k = keldon_xmlnode_attr_name_at(n, static_cast<uint32_t>(i));
            keldon_string* v = keldon_xmlnode_attr_value_at(n, static_cast<uint32_t>(i));
            open += " " + text(k) + "=\"" + text(v) + "\"";
            keldon_object_release(k);
            keldon_object_release(v);
        }
        int32_t count = keldon_xmlnode_child_count(n);
        // Keeps two states apart that several tests rely on: an element with no children gives
        // <a/>, while one holding an empty text node gives <a></a>.
        if (count <= 0) {
            return open + "/>";
        }
        std::string body;
        for (int32_t i = 0; i < count; ++i) {
            // The child is read straight from the array, without taking a reference, so nothing is
            // released here.
            body += compact(static_cast<keldon_xmlnode*>(n->children->items[i]));
        }
        return open + ">" + body + "</" + tag + ">";
    }

    // Error-list records added since the last call.
    std::vector<const keldon_errlist_entry*> reports() {
        std::vector<const keldon_errlist_entry*> r;
        // Moving seen_ itself forward is what makes a record come back once: with 3 seen and 5 in
        // the list, this returns records 3 and 4, and a second call returns nothing. The entries
        // stay the property of the list.
        for (uint32_t n = keldon_errlist_count(); seen_ < n; ++seen_) {
            r.push_back(keldon_errlist_get(seen_));
        }
        return r;
    }

    // Zeroed before keldon_conf_init fills it in.
    keldon_conf_cursor c_{};
    // Index of the first error-list record that reports() has not yet returned.
    uint32_t seen_ = 0;
};

// ---- lifecycle --------------------------------------------------------------------------

TEST_F(ConfTest, FreshCursorHoldsAnEmptyRootAtTheTop) {
    EXPECT_EQ(c_.owner_uid, -1);
    EXPECT_EQ(c_.owner_gid, -1);
    EXPECT_EQ(keldon_conf_is_modified(&c_), 0);
    EXPECT_EQ(c_.changed.load(), 0);
    EXPECT_STREQ(keldon_conf_get_file(&c_), "");
    EXPECT_EQ(text(c_.path), "");
    // The starting position is the top node above the root element, which is why paths in these
    // tests begin with "root".
    EXPECT_EQ(keldon_conf_current_node(&c_), c_.top);
    EXPECT_EQ(keldon_conf_exists(&c_, "root"), 1);
    EXPECT_EQ(keldon_conf_exists(&c_, "root/x"), 0);
    EXPECT_EQ(doc(), "<root/>");

    // Leaves the cursor initialised again at the end, as the fixture closes it once more in
    // TearDown.
    keldon_conf_close(&c_);
    EXPECT_EQ(c_.top, nullptr);
    EXPECT_EQ(c_.pool, nullptr);
    keldon_conf_close(&c_);  // a second close is harmless
    ASSERT_EQ(keldon_conf_init(&c_, pool_), 1) << "a closed cursor may be initialised again";
    EXPECT_EQ(keldon_conf_exists(&c_, "root"), 1);
}

TEST_F(ConfTest, SetRootClearsPositionAndFlags) {
    load("<root><a>1</a></root>");
    ASSERT_EQ(keldon_conf_enter(&c_, "root", 0), 1);
    // Writing with the notify argument set raises both flags, modified and changed, so the second
    // load has a position and two flags to clear.
    keldon_conf_set_string(&c_, "a", "2", 0, 1);
    EXPECT_EQ(c_.changed.load(), 1);
    load("<root><b>3</b></root>");
    EXPECT_EQ(text(c_.path), "");
    EXPECT_EQ(c_.missing, 0);
    EXPECT_EQ(keldon_conf_is_modified(&c_), 0);
    EXPECT_EQ(c_.changed.load(), 0);
    EXPECT_EQ(at("root/b"), "3");
}

// The visitor has to stay the first member: the callback gets a pointer to it and casts that back
// to the whole struct, which holds only while both share one address.
struct visit_counter {
    keldon_visitor base;
    int seen;
};

int count_item(void* item, keldon_visitor* v) {
    // Adds 1 for an item that is present and 0 for a null one, so a slot the cursor left empty
    // lowers the total.
    reinterpret_cast<visit_counter*>(v)->seen += item != nullptr;
    return 1;
}

TEST_F(ConfTest, VisitHandsOverEveryOwnedObject) {
    // The inner braces fill the visitor with its callback, the 0 starts the count.
    visit_counter v{{count_item}, 0};
    EXPECT_EQ(keldon_conf_visit(&c_, &v.base), 1);
    EXPECT_EQ(v.seen, 7);  // pool, key, path, file, node, top, lock
}

TEST_F(ConfTest, SetFileCleansAndJoinsTheConfigurationFolder) {
    // "./" is dropped and "conf/.." cancels out, leaving /srv/www/keldon.conf. With 0 as the last
    // argument the configuration folder plays no part.
    EXPECT_EQ(keldon_conf_set_file(&c_, "/srv/www/./conf/../keldon.conf", 0), 1);
    EXPECT_STREQ(keldon_conf_get_file(&c_), "/srv/www/keldon.conf");

    // The folder is a global shared with other tests, so the old pointer is kept and put back
    // after the temporary string has been released.
    keldon_string* saved = keldon_config_folder;
    keldon_config_folder = keldon_string_new(pool_, 0, "/etc/keldon/");
    // The 1 asks for the configuration folder in front; the relative path is cleaned as well, so
    // "sub/./persist.data" ends up under /etc/keldon/sub.
    EXPECT_EQ(keldon_conf_set_file(&c_, "sub/./persist.data", 1), 1);
    EXPECT_STREQ(keldon_conf_get_file(&c_), "/etc/keldon/sub/persist.data");
    keldon_object_release(keldon_config_folder);
    keldon_config_folder = saved;
}

// ---- paths ------------------------------------------------------------------------------

constexpr const char* kHosts =
    "<root><server>"
    "<host><port>80</port></host>"
    "<host><port>81</port><name>b</name></host>"
    "<x>top</x>"
    "</server><a><b>ab</b></a><b>bee</b></root>";

// One path with the two answers expected for it: the text read there and whether a node exists
// there.
struct lookup_case {
    const char* name;
    const char* path;
    const char* expect;  // "<missing>" when nothing is found or the node has no text
    // Kept apart from expect because a node can exist and still have no text.
    int exists;
};

TEST_F(ConfTest, PathLookups) {
    load(kHosts);
    // Indexes count from 0 among the children that match the segment. Under server stand host,
    // host and x: host@1 is the second host with port 81 and host@2 finds nothing, but *@2 is x,
    // as the star counts children of different names together.
    const lookup_case cases[] = {
        {"first of a name", "root/server/host/port", "80", 1},
        {"index selects among the same name", "root/server/host@1/port", "81", 1},
        {"index past the end", "root/server/host@2/port", "<missing>", 0},
        {"@- addresses nothing in a lookup", "root/server/host@-/port", "<missing>", 0},
        {"empty and leading segments are ignored", "/root//server/host@1//port/", "81", 1},
        {"dot-dot removes the segment before it", "root/a/../b", "bee", 1},
        {"dot-dot at the top is dropped", "../root/b", "bee", 1},
        {"dot-dot twice", "root/a/b/../../b", "bee", 1},
        {"star matches any child", "root/server/*@1/port", "81", 1},
        {"star counts children of every name", "root/server/*@2", "top", 1},
        {"index reads leading digits", "root/server/host@1x/port", "81", 1},
        {"nothing after @ is index 0", "root/server/host@/port", "80", 1},
        {"letters after @ are index 0", "root/server/host@abc/port", "80", 1},
        {"names are case-sensitive", "Root/b", "<missing>", 0},
        {"huge index finds nothing", "root/server/host@99999999999/port", "<missing>", 0},
        {"element text concatenates only text children", "root/a", "<missing>", 1},
    };
    // Both functions must resolve a path alike. They part only at root/a, which exists but whose
    // "ab" belongs to its child b, so it has no text of its own.
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(at(c.path), c.expect) << c.path;
        EXPECT_EQ(keldon_conf_exists(&c_, c.path), c.exists) << c.path;
    }
}

TEST_F(ConfTest, PathsJoinTheCurrentPosition) {
    load(kHosts);
    // From here on paths are relative to root/server.
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server", 0), 1);
    EXPECT_EQ(at("host@1/port"), "81");
    // Climbs from root/server to root and finds its own b, not the one inside a.
    EXPECT_EQ(at("../b"), "bee");
    // Joined to the position this means root/server/root/b, and server has no child named root.
    EXPECT_EQ(at("root/b"), "<missing>") << "there is no absolute form below the top";
    EXPECT_EQ(keldon_conf_count(&c_, "host"), 2u);
    EXPECT_EQ(keldon_conf_count(&c_, "x"), 1u);
    EXPECT_EQ(keldon_conf_count(&c_, "none"), 0u);
    // The star takes in two hosts and the x; the count by name above sees the hosts alone.
    EXPECT_EQ(keldon_conf_count(&c_, "*"), 3u);
}

// One path to split, with the position it is split at and the segments expected from it.
struct split_case {
    const char* name;
    const char* position;  // entered first, or ""
    const char* path;
    // With 1 the segments of the current position go in front, and ".." may then remove them; with
    // 0 the position is ignored.
    int join;
    std::vector<std::string> expect;
};

TEST_F(ConfTest, SplitPath) {
    load(kHosts);
    // Splitting works on the text alone: host@2 is kept as a segment although the document has
    // just two hosts, and its index stays part of the string. In a/b/../c/../../d the first ".."
    // removes b, the second c and the third a, which leaves d.
    const split_case cases[] = {
        {"plain", "", "root/server/host@2/port", 0, {"root", "server", "host@2", "port"}},
        {"empty segments dropped", "", "//a///b/", 0, {"a", "b"}},
        {"dot-dot resolved", "", "a/b/../c/../../d", 0, {"d"}},
        {"dot-dot beyond the start dropped", "", "../../a", 0, {"a"}},
        {"joined to the position", "root/server", "host@2/port", 1, {"root", "server", "host@2", "port"}},
        {"dot-dot climbs into the position", "root/server", "../a", 1, {"root", "a"}},
        {"not joined", "root/server", "port", 0, {"port"}},
        {"empty path", "", "", 0, {}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the cursor back to the top for this case. Without it enter_path would start from
        // the position the previous case had entered, such as root/server.
        load(kHosts);
        keldon_conf_enter_path(&c_, c.position, 0);
        // The array belongs to the caller and is released at the end of the pass; its items are
        // read as strings without a release of their own.
        keldon_array* a = keldon_conf_split_path(&c_, c.path, c.join);
        ASSERT_NE(a, nullptr);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < keldon_array_count(a); ++i) {
            got.push_back(text(static_cast<keldon_string*>(keldon_array_get(a, i))));
        }
        EXPECT_EQ(got, c.expect);
        keldon_object_release(a);
    }
}

// ---- navigation -------------------------------------------------------------------------

TEST_F(ConfTest, EnterAndLeaveStayInBalanceThroughMissingLevels) {
    load(kHosts);
    EXPECT_EQ(keldon_conf_leave(&c_), 0) << "nothing above the top";
    EXPECT_EQ(text(c_.path), "");

    // Entering adds a level to the path whether or not the element exists; the result tells which
    // it was. Callers can therefore pair an enter with a leave without looking at the result.
    EXPECT_EQ(keldon_conf_enter(&c_, "root", 0), 1);
    EXPECT_EQ(keldon_conf_enter(&c_, "server", 0), 1);
    EXPECT_EQ(keldon_conf_enter(&c_, "host", 1), 1);
    EXPECT_EQ(text(c_.path), "root/server/host@1");
    EXPECT_EQ(keldon_conf_enter(&c_, "ghost", 0), 0);
    EXPECT_EQ(keldon_conf_enter(&c_, "deeper", 3), 0);
    // The host at this position does have a port, but the cursor already stands two levels inside
    // ghost, which does not exist, so the name has nothing to match.
    EXPECT_EQ(keldon_conf_enter(&c_, "port", 0), 0) << "nothing exists inside a missing level";
    // Index -1 stands for a new element and appears as "@-" in the path, whereas index 0 adds no
    // suffix at all.
    EXPECT_EQ(keldon_conf_enter(&c_, "new", -1), 0);
    EXPECT_EQ(c_.missing, 4);
    EXPECT_EQ(text(c_.path), "root/server/host@1/ghost/deeper@3/port/new@-");
    // Inside a missing level there is no node to stand on, while the path still records where a
    // write would go.
    EXPECT_EQ(keldon_conf_current_node(&c_), nullptr);

    // As many leaves as there are missing levels: ghost, deeper, port and new. After them the
    // cursor is back on the real host node.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(keldon_conf_leave(&c_), 1);
    }
    EXPECT_EQ(text(c_.path), "root/server/host@1");
    ASSERT_NE(keldon_conf_current_node(&c_), nullptr);
    EXPECT_EQ(keldon_conf_enter(&c_, "name", 0), 1);
    uint32_t port = 0;
    // Had ".." stepped up from name to host, this would read 81. It gives the default 0 and still
    // succeeds, as a value that is not found is no failure for a typed reader.
    EXPECT_EQ(keldon_conf_get_uint(&c_, "../port", &port, 0, 8), 1);
    EXPECT_EQ(port, 0u) << "readers take names in the model's form, where .. is no step up";
    // Leaves the four real levels name, host, server and root, which brings the cursor to the top,
    // where one more leave returns 0.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(keldon_conf_leave(&c_), 1);
    }
    EXPECT_EQ(text(c_.path), "");
    EXPECT_EQ(keldon_conf_current_node(&c_), c_.top);
    EXPECT_EQ(keldon_conf_leave(&c_), 0);
}

TEST_F(ConfTest, EnterNameWithSlashNeverMatches) {
    load(kHosts);
    // The name is matched as a single segment and not split, though root/server exists as a path.
    // The failed enter still counts as a missing level.
    EXPECT_EQ(keldon_conf_enter(&c_, "root/server", 0), 0);
    EXPECT_EQ(c_.missing, 1);
    EXPECT_EQ(keldon_conf_current_node(&c_), nullptr);
}

TEST_F(ConfTest, EnterExistingLeavesThePositionAloneWhenNothingIsThere) {
    load(kHosts);
    // Unlike the plain enter, a failed call here adds no level, so it must not be paired with a
    // leave.
    ASSERT_EQ(keldon_conf_enter_existing(&c_, "root", 0), 1);
    EXPECT_EQ(keldon_conf_enter_existing(&c_, "nothing", 0), 0);
    // There is one server, so index 5 finds nothing and the position stays at root.
    EXPECT_EQ(keldon_conf_enter_existing(&c_, "server", 5), 0);
    EXPECT_EQ(text(c_.path), "root");
    EXPECT_EQ(c_.missing, 0);
    EXPECT_EQ(keldon_conf_enter_existing(&c_, "server", 0), 1);
    EXPECT_EQ(text(c_.path), "root/server");
}

TEST_F(ConfTest, MissingSectionReadsDefaultsAndWritesWhereThePathPoints) {
    load("<root/>");
    ASSERT_EQ(keldon_conf_enter(&c_, "root", 0), 1);
    // Returns 0 but moves into the missing section, which the reads and the write below then use
    // as their position.
    EXPECT_EQ(keldon_conf_enter(&c_, "cache", 0), 0);
    uint32_t size = 0;
    int32_t on = 0;
    // A setting that is absent yields the given default and succeeds, without a report.
    EXPECT_EQ(keldon_conf_get_uint(&c_, "size", &size, 64, 8), 1);
    EXPECT_EQ(keldon_conf_get_bool(&c_, "enabled", &on, 1, 8), 1);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(on, 1);
    // Nothing was found, so there is no source line, yet the key still names the full path that
    // was asked for.
    EXPECT_EQ(c_.line, 0u);
    EXPECT_EQ(text(c_.key), "root/cache/enabled");
    // The write creates the missing cache element along with size, at the place the cursor's path
    // names.
    EXPECT_EQ(keldon_conf_set_uint(&c_, "size", 128, 0, 0), 1);
    EXPECT_EQ(keldon_conf_leave(&c_), 1);
    EXPECT_EQ(keldon_conf_leave(&c_), 1);
    EXPECT_EQ(doc(), "<root><cache><size>128</size></cache></root>");
    EXPECT_TRUE(reports().empty());
}

// ---- writers ----------------------------------------------------------------------------

struct write_op {
    // One write of a sequence, given as a path from the top.
    const char* path;
    // Null and empty differ on an existing element: null removes its text, empty leaves it with an
    // empty text.
    const char* value;
    int cdata = 0;
    bool saved_before = false;  // clear modified first, as a save does
};

// A starting document, the writes made to it in order, and the dump and modified flag expected
// after the last of them.
struct write_case {
    const char* name;
    const char* start;
    std::vector<write_op> writes;
    const char* expect;
    int modified;
};

TEST_F(ConfTest, SetString) {
    // An index past the end adds one element, not a run of them: h@7 next to a single h makes the
    // second h. In the CDATA case the stored \r\n and \r count as \n for the comparison, so the
    // second write finds the same value and the document keeps its original line ends. Plain text
    // gets no such treatment, so there the second write replaces the first.
    const write_case cases[] = {
        {"empty value at a missing path creates nothing", "<root/>", {{"root/a/b", ""}}, "<root/>", 0},
        {"null value at a missing path creates nothing", "<root/>", {{"root/a", nullptr}}, "<root/>", 0},
        {"missing elements are created on the way",
         "<root><a/></root>",
         {{"root/a/b/c", "v"}},
         "<root><a><b><c>v</c></b></a></root>",
         1},
        {"empty value replaces the text of an existing element",
         "<root><a>x</a></root>",
         {{"root/a", ""}},
         "<root><a></a></root>",
         1},
        {"null value removes the text",
         "<root><a>x<b>y</b>z</a></root>",
         {{"root/a", nullptr}},
         "<root><a><b>y</b></a></root>",
         1},
        {"new text goes after the child elements",
         "<root><a>x<b>y</b>z</a></root>",
         {{"root/a", "n"}},
         "<root><a><b>y</b>n</a></root>",
         1},
        {"@- appends each time",
         "<root/>",
         {{"root/h@-", "1"}, {"root/h@-", "2"}},
         "<root><h>1</h><h>2</h></root>",
         1},
        {"index past the end appends one element",
         "<root><h>0</h></root>",
         {{"root/h@7", "x"}},
         "<root><h>0</h><h>x</h></root>",
         1},
        {"index 7 with none of that name makes the first",
         "<root/>",
         {{"root/h@7/p", "x"}},
         "<root><h><p>x</p></h></root>",
         1},
        {"same value leaves the document unmodified",
         "<root><a>x</a></root>",
         {{"root/a", "x"}},
         "<root><a>x</a></root>",
         0},
        {"CDATA compares with normalised line ends",
         "<root/>",
         {{"root/a", "l1\r\nl2\rl3", 1}, {"root/a", "l1\nl2\nl3", 1, true}},
         "<root><a><![CDATA[l1\r\nl2\rl3]]></a></root>",
         0},
        {"plain text compares exactly",
         "<root/>",
         {{"root/a", "l1\r\nl2"}, {"root/a", "l1\nl2", 0, true}},
         "<root><a>l1\nl2</a></root>",
         1},
        {"a $ segment anywhere is never written",
         "<root><a>x</a></root>",
         {{"root/$tmp/a", "v"}, {"root/a/$x", "v"}, {"$root/a", "v"}, {"root/$/a", "v"}},
         "<root><a>x</a></root>",
         0},
        {"a $ segment resolved away by .. is written",
         "<root/>",
         {{"root/$tmp/../a", "v"}},
         "<root><a>v</a></root>",
         1},
        {"dot-dot and doubled slashes", "<root/>", {{"root//a/../b/", "v"}}, "<root><b>v</b></root>", 1},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.start);
        for (const write_op& w : c.writes) {
            // The flag stays up once a write has changed something. Clearing it in between makes
            // the final check speak about the later write alone.
            if (w.saved_before) {
                c_.modified = 0;
            }
            // The result is 1 even where nothing is written, as with a "$" segment or an empty
            // value at a missing path, so callers cannot tell from it whether the document
            // changed.
            EXPECT_EQ(keldon_conf_set_string(&c_, w.path, w.value, w.cdata, 0), 1);
        }
        EXPECT_EQ(doc(), c.expect);
        EXPECT_EQ(keldon_conf_is_modified(&c_), c.modified);
    }
}

TEST_F(ConfTest, EmptyTextReadsAsEmptyNotAsTheDefault) {
    load("<root><a>x</a></root>");
    // Leaves an empty text node behind, so the element counts as having a text, and that text is
    // "". The <a/> loaded below has none and falls back to the default.
    keldon_conf_set_string(&c_, "root/a", "", 0, 0);
    EXPECT_EQ(at("root/a"), "");
    keldon_string* def = keldon_string_new(pool_, 0, "d");
    load("<root><a/></root>");
    keldon_string* s = keldon_conf_get_string_at(&c_, "root/a", def);
    EXPECT_EQ(s, def) << "an element without text gives the default itself";
    // The lookup handed out a reference of its own to the default, next to the one held since its
    // creation, so the same object is released twice.
    keldon_object_release(s);
    keldon_object_release(def);
}

TEST_F(ConfTest, StarIsAnOrdinaryNameInWrites) {
    load("<root><a>x</a></root>");
    // Lookups treat "*" as a wildcard, but this write neither matches nor changes a. It adds an
    // element whose name is the star itself.
    keldon_conf_set_string(&c_, "root/*", "v", 0, 0);
    EXPECT_EQ(at("root/a"), "x");
    // The wildcard counts both children: a is number 0 and the new element number 1.
    EXPECT_EQ(at("root/*@1"), "v");
}

// What the change handler saw: how often it ran and with which paths, in order.
struct change_log {
    int calls = 0;
    std::vector<std::string> paths;
};
// The handler receives the cursor and the segments but no argument for a caller's data, so the log
// is reached through this pointer. It must be set before a notifying write, since the handler uses
// it without a check.
change_log* g_log = nullptr;

// Joins the segments with slashes for comparison. The array is the caller's and is not released
// here.
int record_change(keldon_conf_cursor*, keldon_array* segments) {
    std::string p;
    for (uint32_t i = 0; i < keldon_array_count(segments); ++i) {
        p += (i ? "/" : "") + text(static_cast<keldon_string*>(keldon_array_get(segments, i)));
    }
    g_log->calls++;
    g_log->paths.push_back(p);
    // An unusual value, so the test can tell that the handler's own result is what
    // keldon_conf_call_change_handler returns.
    return 7;
}

TEST_F(ConfTest, NotifyingWritesCallTheOwnerWithResolvedSegments) {
    change_log log;
    g_log = &log;
    load("<root><server><host/><host/><host><port>80</port></host></server></root>");
    c_.on_change = record_change;
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server", 0), 1);

    // The port is 80 already. A write that alters nothing does not reach the handler, even with
    // the notify flag.
    keldon_conf_set_string(&c_, "host@2/port", "80", 0, 1);
    EXPECT_EQ(log.calls, 0) << "an unchanged document is not reported";
    EXPECT_EQ(c_.changed.load(), 0);

    // Here the value does differ from the stored 80, but the last argument is 0, so neither the
    // handler nor the changed flag reacts.
    keldon_conf_set_string(&c_, "host@2/./../host@2/port", "81", 0, 0);
    EXPECT_EQ(log.calls, 0) << "no notify flag";
    EXPECT_EQ(c_.changed.load(), 0);

    // The handler must see the resolved path with the position in front, not the text passed in:
    // "host@1//.." cancels out and root/server is added.
    keldon_conf_set_string(&c_, "host@1//../host@2/port", "82", 0, 1);
    keldon_conf_delete(&c_, "host@0", 1);
    // A "$" segment is not written and so not reported either, which keeps the number of calls at
    // 2.
    keldon_conf_set_uint(&c_, "$work/x", 1, 0, 1);
    ASSERT_EQ(log.calls, 2);
    EXPECT_EQ(log.paths[0], "root/server/host@2/port");
    EXPECT_EQ(log.paths[1], "root/server/host@0");
    EXPECT_EQ(c_.changed.load(), 1);

    // Lowered by hand to show that calling the handler directly raises the flag by itself.
    c_.changed = 0;
    // Joined to the position this becomes root/server/a, which need not exist in the document.
    keldon_array* segs = keldon_conf_split_path(&c_, "a", 1);
    EXPECT_EQ(keldon_conf_call_change_handler(&c_, segs), 7);
    EXPECT_EQ(c_.changed.load(), 1);
    EXPECT_EQ(log.paths.back(), "root/server/a");
    keldon_object_release(segs);
    c_.on_change = nullptr;
    // With no handler installed the call gives 0, and null in place of the segments is accepted.
    EXPECT_EQ(keldon_conf_call_change_handler(&c_, nullptr), 0);
    // The log is a local of this test, so the global must not outlive it.
    g_log = nullptr;
}

TEST_F(ConfTest, SetNodeAppendsANormalisedCopy) {
    load("<root><list>old text<item>1</item></list></root>");
    keldon_xmlnode* n = keldon_xmlnode_new(pool_, 0, "item", nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0);
    // The 14 bytes are the whole literal, including the spaces at both ends that the copy is
    // expected to lose.
    keldon_xmlnode_append_text(n, "  two   words ", 14, 0);
    keldon_xmlnode_set_attr(n, "k", "  a  b ");
    // The path names the parent, not the new element: the copy is appended below list. Runs of
    // white space shrink to one space and the ends are trimmed, in the text as well as in the
    // attribute.
    EXPECT_EQ(keldon_conf_set_node(&c_, "root/list", n, 0), 1);
    EXPECT_EQ(doc(), "<root><list><item>1</item><item k=\"a b\">two words</item></list></root>")
        << "the existing text of the element goes, the copy is normalised";
    EXPECT_EQ(text(n->name), "item");
    EXPECT_EQ(keldon_xmlnode_child_count(n), 1) << "the caller's node stays its own";
    EXPECT_EQ(keldon_conf_is_modified(&c_), 1);

    // The flag is still up from the append above; lowering it shows that the "$" path leaves the
    // document alone.
    c_.modified = 0;
    EXPECT_EQ(keldon_conf_set_node(&c_, "root/$draft", n, 0), 1);
    EXPECT_EQ(keldon_conf_is_modified(&c_), 0);
    // The missing new and place are created on the way, and the item goes inside the latter.
    EXPECT_EQ(keldon_conf_set_node(&c_, "root/new/place", n, 0), 1);
    EXPECT_EQ(at("root/new/place/item"), "two words");
    keldon_object_release(n);
}

TEST_F(ConfTest, CopyNodeAndChildren) {
    load("<root><src><a>1</a><!--c--><b>2</b></src><dst><z>0</z></dst></root>");
    // The target comes first and the source second.
    EXPECT_EQ(keldon_conf_copy_node(&c_, "root/dst", "root/src/b", 0), 1);
    // A missing source is a failure here, while copying the children of a missing source, further
    // down, succeeds and leaves the target uncreated.
    EXPECT_EQ(keldon_conf_copy_node(&c_, "root/dst", "root/src/none", 0), 0);
    EXPECT_EQ(doc(), "<root><src><a>1</a><!--c--><b>2</b></src><dst><z>0</z><b>2</b></dst></root>");

    load("<root><src><a>1</a><!--c--><b>2</b></src></root>");
    EXPECT_EQ(keldon_conf_copy_children(&c_, "root/copy", "root/src", 0), 1);
    EXPECT_EQ(at("root/copy/a"), "1");
    // The star counts the comment along with a and b, hence 3.
    EXPECT_EQ(keldon_conf_count(&c_, "root/copy/*"), 3u) << "every kind of child is copied";
    EXPECT_EQ(doc(), "<root><src><a>1</a><!--c--><b>2</b></src><copy><a>1</a><!--c--><b>2</b></copy></root>");
    EXPECT_EQ(at("root/copy/b"), "2");
    EXPECT_EQ(keldon_conf_copy_children(&c_, "root/copy2", "root/nothing", 0), 1);
    EXPECT_EQ(keldon_conf_exists(&c_, "root/copy2"), 0);
}

TEST_F(ConfTest, CopyChildrenIntoItsOwnSourceEnds) {
    // Each copy lands under the source itself; only the children present at the start
    // are copied, so the walk cannot chase its own copies.
    load("<root><s><a>1</a><b>2</b></s></root>");
    EXPECT_EQ(keldon_conf_copy_children(&c_, "root/s", "root/s", 0), 1);
    EXPECT_EQ(doc(), "<root><s><a>1</a><b>2</b><a>1</a><b>2</b></s></root>");
    // After the first copy s holds a, b, a, b. The target is the first b, itself one of the
    // children being copied; it receives one copy of each of the four, two of which are named a.
    EXPECT_EQ(keldon_conf_copy_children(&c_, "root/s/b", "root/s", 0), 1);
    EXPECT_EQ(keldon_conf_count(&c_, "root/s/b/a"), 2u);
}

TEST_F(ConfTest, DeleteShiftsLaterIndexes) {
    load("<root><h>0</h><h>1</h><h>2</h></root>");
    // Removes the middle element, so the one that was h@2 answers to h@1 from now on. Code that
    // deletes in a loop by index has to allow for this.
    EXPECT_EQ(keldon_conf_delete(&c_, "root/h@1", 0), 1);
    EXPECT_EQ(at("root/h@1"), "2");
    EXPECT_EQ(keldon_conf_count(&c_, "root/h"), 2u);
    EXPECT_EQ(keldon_conf_is_modified(&c_), 1);
    c_.modified = 0;
    // Deleting what is not there succeeds but touches neither flag, although the notify argument
    // is set.
    EXPECT_EQ(keldon_conf_delete(&c_, "root/h@9", 1), 1);
    EXPECT_EQ(keldon_conf_delete(&c_, "", 1), 1) << "the top has no parent to leave";
    EXPECT_EQ(keldon_conf_is_modified(&c_), 0);
    EXPECT_EQ(c_.changed.load(), 0);
}

TEST_F(ConfTest, MoveNodeSwapsSiblingsOnly) {
    change_log log;
    g_log = &log;
    load("<root><a><h>0</h><h>1</h><x/><h>2</h></a><b><h>9</h></b></root>");
    c_.on_change = record_change;
    // The target h exists, but under b; a swap is refused unless both nodes share a parent.
    EXPECT_EQ(keldon_conf_move_node(&c_, "root/a/h@0", "root/b/h", 1), 0) << "different parents";
    EXPECT_EQ(keldon_conf_move_node(&c_, "root/a/h@0", "root/a/h@7", 1), 0) << "missing node";
    // Two paths to one node: h@1 is the second h and *@1 the second child of a. That counts as
    // success but changes nothing, so no flag is raised and no handler runs.
    EXPECT_EQ(keldon_conf_move_node(&c_, "root/a/h@1", "root/a/*@1", 1), 1) << "a node with itself";
    EXPECT_EQ(keldon_conf_is_modified(&c_), 0);
    EXPECT_EQ(log.calls, 0);

    // The two nodes trade places, while h 1 and x between them stay where they are.
    EXPECT_EQ(keldon_conf_move_node(&c_, "root/a/h@0", "root/a/h@2", 1), 1);
    EXPECT_EQ(doc(), "<root><a><h>2</h><h>1</h><x/><h>0</h></a><b><h>9</h></b></root>");
    EXPECT_EQ(keldon_conf_is_modified(&c_), 1);
    // One change is reported for each of the two paths, in the order of the arguments.
    ASSERT_EQ(log.calls, 2);
    EXPECT_EQ(log.paths[0], "root/a/h@0");
    EXPECT_EQ(log.paths[1], "root/a/h@2");
    g_log = nullptr;
}

// ---- typed readers ----------------------------------------------------------------------

enum class reader {
    string,
    vpath,
    header_name,
    header_value,
    uint,
    port,
    boolean,
    // The yes-or-no reader with its own pair of words and its own message, here on and off.
    words,
    order,
    floating,
    u64,
    // The exchange operation with write mode off, where it acts as a reader.
    xuint
};

// One reader, the content it finds, and what must come out: result, value and report.
struct reader_case {
    const char* name;
    reader kind;
    const char* value;  // XML content of the element; null: no element
    const char* def;    // as text
    int ok;
    const char* expect;   // value read, as text; "<untouched>" when the place keeps its value
    const char* message;  // report, or null
    // Handed to the reader and expected back in its report; 0 keeps the reader quiet while it
    // still fails.
    int32_t severity = KELDON_SEVERITY_ERROR;
};

// Runs one reader at the cursor's position; the value comes back as text.
std::pair<int, std::string> run_reader(keldon_conf_cursor* c, const reader_case& r) {
    const char* def = r.def;
    // The default as a decimal number, or 0 where a case gives none.
    auto num = [&] { return def != nullptr ? std::strtoull(def, nullptr, 10) : 0ull; };
    char buf[64];
    int ok = 0;
    // Stays as it is when the reader does not write to its place. To notice that, the branches
    // below start their variable at a value that no case expects.
    std::string out = "<untouched>";
    switch (r.kind) {
        case reader::string:
        case reader::vpath:
        case reader::header_name:
        case reader::header_value: {
            // A marker address that is compared but not dereferenced. Null would not do, as null
            // is a genuine result for a missing string without a default.
            keldon_string* s = reinterpret_cast<keldon_string*>(0x1);
            ok = r.kind == reader::string        ? keldon_conf_get_string(c, "v", &s, def)
                 : r.kind == reader::vpath       ? keldon_conf_get_vpath(c, "v", &s, def)
                 : r.kind == reader::header_name ? keldon_conf_get_header_name(c, "v", &s, def, r.severity)
                                                 : keldon_conf_get_header_value(c, "v", &s, def, r.severity);
            if (s != reinterpret_cast<keldon_string*>(0x1)) {
                out = text(s);
                if (s != nullptr) {
                    keldon_object_release(s);
                }
            }
            break;
        }
        case reader::uint:
        case reader::port:
        case reader::xuint: {
            uint32_t v = 0xABCDu;
            ok = r.kind == reader::uint
                     ? keldon_conf_get_uint(c, "v", &v, static_cast<uint32_t>(num()), r.severity)
                 : r.kind == reader::port
                     ? keldon_conf_get_port(c, "v", &v, static_cast<uint32_t>(num()), r.severity)
                     : keldon_conf_exchange_uint(c, "v", &v, static_cast<uint32_t>(num()), r.severity, 0);
            if (v != 0xABCDu) {
                out = std::to_string(v);
            }
            break;
        }
        case reader::boolean:
        case reader::words:
        case reader::order: {
            // 0 and 1 are both real results, so neither can mark an untouched place.
            int32_t v = 77;
            ok = r.kind == reader::boolean
                     ? keldon_conf_get_bool(c, "v", &v, static_cast<int32_t>(num()), r.severity)
                 : r.kind == reader::words
                     ? keldon_conf_get_bool_words(c, "v", &v, static_cast<int32_t>(num()), r.severity, "on",
                                                  "off", "Bad switch")
                     : keldon_conf_get_order(c, "v", &v, static_cast<int32_t>(num()), r.severity);
            if (v != 77) {
                out = std::to_string(v);
            }
            break;
        }
        case reader::floating: {
            float v = -99.0f;
            // The default comes after the severity here, the other way round from the integer
            // readers.
            ok = keldon_conf_get_float(c, "v", &v, r.severity,
                                       def != nullptr ? std::strtof(def, nullptr) : 0.0f);
            if (v != -99.0f) {
                std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
                out = buf;
            }
            break;
        }
        case reader::u64: {
            uint64_t v = 0xABCDu;
            // Reads because write mode is off on a cursor that has not been switched; the last
            // argument is the notify flag, which matters to writes.
            ok = keldon_conf_exchange_u64(c, "v", &v, num(), r.severity, 0);
            if (v != 0xABCDu) {
                out = std::to_string(v);
            }
            break;
        }
    }
    return {ok, out};
}

TEST_F(ConfTest, TypedReadersWithDefaultsAndReports) {
    // A refused value leaves the caller's variable alone; the default applies to a missing
    // element, not to a bad one. Defaults pass the same checks as values, so a missing port with
    // default 0 is refused. For uint, -1 wraps to 4294967295, whereas 4294967297 must be refused,
    // since cut to 32 bits it would pass as 1. The u64 reader differs: an even number of minus
    // signs cancels out, and a single one before a nonzero number is refused.
    const reader_case cases[] = {
        {"string", reader::string, "text", "d", 1, "text", nullptr},
        {"string missing gives the default", reader::string, nullptr, "d", 1, "d", nullptr},
        {"string missing without default gives none", reader::string, nullptr, nullptr, 1, "<null>", nullptr},
        {"CDATA keeps its spacing", reader::string, "<![CDATA[ a  b ]]>", nullptr, 1, " a  b ", nullptr},
        {"vpath loses trailing slashes", reader::vpath, "/a/b//", nullptr, 1, "/a/b", nullptr},
        {"vpath of slashes only is the root", reader::vpath, "///", nullptr, 1, "/", nullptr},
        {"vpath default is cut too", reader::vpath, nullptr, "/x/", 1, "/x", nullptr},
        {"vpath missing without default", reader::vpath, nullptr, nullptr, 1, "<null>", nullptr},
        {"header name", reader::header_name, "X-Test", nullptr, 1, "X-Test", nullptr},
        {"header name with a space", reader::header_name, "Bad Name", nullptr, 0, "<untouched>",
         "Bad header name"},
        {"missing header name without default", reader::header_name, nullptr, nullptr, 0, "<untouched>",
         "Bad header name"},
        {"header value", reader::header_value, "<![CDATA[a b\tc]]>", nullptr, 1, "a b\tc", nullptr},
        {"header value with DEL", reader::header_value, "a&#127;b", nullptr, 0, "<untouched>",
         "Bad header value"},
        {"uint", reader::uint, "12", "5", 1, "12", nullptr},
        {"uint with trailing letters", reader::uint, "12x", "5", 0, "<untouched>", "Bad integer"},
        {"uint of -1", reader::uint, "-1", "5", 1, "4294967295", nullptr},
        {"uint with a plus sign", reader::uint, "+7", "5", 1, "7", nullptr},
        {"uint largest", reader::uint, "4294967295", "5", 1, "4294967295", nullptr},
        {"uint beyond 32 bits is refused", reader::uint, "4294967297", "5", 0, "<untouched>", "Bad integer"},
        {"uint in hexadecimal is refused", reader::uint, "0x10", "5", 0, "<untouched>", "Bad integer"},
        {"uint missing", reader::uint, nullptr, "5", 1, "5", nullptr},
        {"uint report suppressed by severity 0", reader::uint, "zz", "5", 0, "<untouched>", nullptr, 0},
        {"port", reader::port, "8080", "80", 1, "8080", nullptr},
        {"port 0", reader::port, "0", "80", 0, "<untouched>", "Bad port value"},
        {"port 65536", reader::port, "65536", "80", 0, "<untouched>", "Bad port value"},
        {"port that is no number", reader::port, "http", "80", 0, "<untouched>", "Bad integer"},
        {"port missing with default 0", reader::port, nullptr, "0", 0, "<untouched>", "Bad port value"},
        {"port missing with a good default", reader::port, nullptr, "443", 1, "443", nullptr},
        {"bool YES", reader::boolean, "YES", "0", 1, "1", nullptr},
        {"bool no", reader::boolean, "no", "1", 1, "0", nullptr},
        {"bool true is refused", reader::boolean, "true", "0", 0, "<untouched>", "Bad Boolean"},
        {"bool missing", reader::boolean, nullptr, "1", 1, "1", nullptr},
        {"own words", reader::words, "ON", "0", 1, "1", nullptr},
        {"own words refuse others", reader::words, "yes", "0", 0, "<untouched>", "Bad switch"},
        {"order AD", reader::order, "AD", "0", 1, "1", nullptr},
        {"order da", reader::order, "da", "1", 1, "0", nullptr},
        {"order other", reader::order, "allow", "1", 0, "<untouched>", "Bad value"},
        {"float", reader::floating, "1.5", "0", 1, "1.5", nullptr},
        {"float with trailing letters", reader::floating, "1.5x", "0", 0, "<untouched>",
         "Bad floating number"},
        {"float missing", reader::floating, nullptr, "2.25", 1, "2.25", nullptr},
        {"u64 largest", reader::u64, "18446744073709551615", "1", 1, "18446744073709551615", nullptr},
        {"u64 two minus signs", reader::u64, "--5", "1", 1, "5", nullptr},
        {"u64 signs in a run", reader::u64, "+-+-7", "1", 1, "7", nullptr},
        {"u64 one minus sign", reader::u64, "-5", "1", 0, "<untouched>", "Bad integer"},
        {"u64 above the range", reader::u64, "18446744073709551616", "1", 0, "<untouched>", "Bad integer"},
        {"u64 trailing characters", reader::u64, "5 5", "1", 0, "<untouched>", "Bad integer"},
        {"u64 missing", reader::u64, nullptr, "9", 1, "9", nullptr},
        {"exchanged uint reads as the reader", reader::xuint, "-1", "1", 1, "4294967295", nullptr},
        {"exchanged uint refuses letters", reader::xuint, "1a", "1", 0, "<untouched>", "Bad integer"},
    };
    for (const reader_case& r : cases) {
        SCOPED_TRACE(r.name);
        // The value sits on line 3, column 2, inside host object 17's section.
        std::string xml = r.value != nullptr
                              ? std::string("<root>\n <s>\n  <v>") + r.value + "</v>\n </s>\n</root>"
                              : std::string("<root>\n <s>\n </s>\n</root>");
        load(xml.c_str());
        ASSERT_EQ(keldon_conf_set_file(&c_, "/srv/conf/keldon.conf", 0), 1);
        ASSERT_EQ(keldon_conf_set_report_context(&c_, 0, 17), 1);
        // Done after the load, which puts the position back at the top.
        ASSERT_EQ(keldon_conf_enter_path(&c_, "root/s", 0), 1);
        // Drops the records made so far, so the next call returns what the reader itself reported.
        reports();
        auto [ok, value] = run_reader(&c_, r);
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(value, r.expect);
        // The key is set for found, missing and refused values alike, which is what lets a report
        // name a setting that is not in the document.
        EXPECT_EQ(text(c_.key), "root/s/v");
        std::vector<const keldon_errlist_entry*> got = reports();
        if (r.message == nullptr) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // Stops the test here if the count is wrong, as the first record is used next.
        ASSERT_EQ(got.size(), 1u);
        const keldon_errlist_entry* e = got[0];
        EXPECT_EQ(text(e->message), r.message);
        EXPECT_EQ(text(e->file), "/srv/conf/keldon.conf");
        EXPECT_EQ(text(e->key), "root/s/v");
        // A missing element has no place in the source, so its report carries 0 for line and
        // column.
        EXPECT_EQ(e->line, r.value != nullptr ? 3 : 0);
        EXPECT_EQ(e->column, r.value != nullptr ? 2 : 0);
        EXPECT_EQ(e->context, 17);
        EXPECT_EQ(e->subcontext, 0);
        EXPECT_EQ(e->severity, r.severity);
    }
}

TEST_F(ConfTest, ReaderNamesUseTheModelPathForm) {
    load("<root><s><a><b>1</b></a><a><b>2</b><c>3</c></a>own</s></root>");
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/s", 0), 1);
    uint32_t v = 0;
    // Names given to the typed readers follow other rules than the paths used by the lookups:
    // there is no "@" index, and digits select by position.
    EXPECT_EQ(keldon_conf_get_uint(&c_, "a/b", &v, 0, 8), 1);
    EXPECT_EQ(v, 1u) << "the first match";
    // The first a has no c. The search goes back and tries the second one instead of giving up.
    EXPECT_EQ(keldon_conf_get_uint(&c_, "a/c", &v, 0, 8), 1);
    EXPECT_EQ(v, 3u) << "found by backtracking into the second a";
    EXPECT_EQ(text(c_.key), "root/s/a/c");
    // Position 1 is the second child of s, which is the a holding 2.
    EXPECT_EQ(keldon_conf_get_uint(&c_, "1/b", &v, 0, 8), 1);
    EXPECT_EQ(v, 2u) << "a segment of digits selects by position";
    keldon_string* s = nullptr;
    EXPECT_EQ(keldon_conf_get_string(&c_, nullptr, &s, nullptr), 1);
    EXPECT_EQ(text(s), "own") << "no name reads the element itself";
    EXPECT_EQ(text(c_.key), "root/s");
    keldon_object_release(s);
    // Taken as a plain name, "a@1" matches no element, so the default 42 comes back.
    EXPECT_EQ(keldon_conf_get_uint(&c_, "a@1/b", &v, 42, 8), 1);
    EXPECT_EQ(v, 42u) << "the model form has no @ index";
}

// ---- reports ----------------------------------------------------------------------------

TEST_F(ConfTest, ReportsCarryThePositionOfTheLastRead) {
    // The port stands on the third line behind a single tab, which counts as one column.
    load("<root>\n<console>\n\t<port>x</port>\n</console>\n</root>");
    keldon_conf_set_file(&c_, "/c/keldon.conf", 0);
    keldon_conf_set_report_context(&c_, 0, KELDON_CONTEXT_CONSOLE);
    keldon_conf_enter_path(&c_, "root/console", 0);
    keldon_string* s = nullptr;
    // A successful read that reports nothing itself but leaves its key, line and column in the
    // cursor for the reports that follow.
    keldon_conf_get_string(&c_, "port", &s, nullptr);
    keldon_object_release(s);
    keldon_conf_report(&c_, KELDON_SEVERITY_WARNING, "Check the port");
    // A report of this severity adds no record, so 2 records are expected from three calls.
    keldon_conf_report(&c_, KELDON_SEVERITY_NONE, "dropped");
    keldon_error_set(ENOENT);
    // Takes its message from the last error, here the system's text for ENOENT, and must leave
    // that error in place for the caller.
    keldon_conf_report_last_error(&c_, KELDON_SEVERITY_CRITICAL);
    EXPECT_EQ(keldon_error_get(), ENOENT) << "reporting keeps the last error";

    std::vector<const keldon_errlist_entry*> got = reports();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0]->message), "Check the port");
    EXPECT_EQ(got[0]->context, KELDON_CONTEXT_CONSOLE);
    EXPECT_EQ(got[0]->line, 3);
    EXPECT_EQ(got[0]->column, 1);
    EXPECT_EQ(text(got[0]->key), "root/console/port");
    EXPECT_EQ(text(got[1]->message), std::strerror(ENOENT));
    EXPECT_EQ(got[1]->severity, KELDON_SEVERITY_CRITICAL);
}

TEST_F(ConfTest, CloneReportsAtTheSourcePositionAndHoldsNoDocument) {
    load("<root>\n<server>\n<port>bad</port>\n</server>\n</root>");
    keldon_conf_set_file(&c_, "/c/keldon.conf", 0);
    keldon_conf_set_report_context(&c_, 0, 18);
    keldon_conf_enter_path(&c_, "root/server", 0);
    uint32_t port = 0;
    // Fails on "bad" without a report, as the severity is 0, but still leaves the key and line of
    // port in the cursor. Those are what the clone is to inherit.
    keldon_conf_get_uint(&c_, "port", &port, 80, 0);

    keldon_conf_cursor clone{};
    ASSERT_EQ(keldon_conf_clone(&clone, &c_), 1);
    // A clone carries the file, key, line and context needed for reporting, but no node of the
    // document, and it has a lock of its own.
    EXPECT_EQ(clone.top, nullptr);
    EXPECT_EQ(clone.node, nullptr);
    EXPECT_NE(clone.lock, c_.lock);
    keldon_conf_report(&clone, KELDON_SEVERITY_ERROR, "later");
    std::vector<const keldon_errlist_entry*> got = reports();
    // The single record is the one made through the clone, which also confirms that the read above
    // stayed quiet.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0]->key), "root/server/port");
    EXPECT_EQ(text(got[0]->file), "/c/keldon.conf");
    EXPECT_EQ(got[0]->line, 3);
    EXPECT_EQ(got[0]->context, 18);

    // With no document the clone treats a setting as missing: the default 81 is given and the call
    // succeeds.
    EXPECT_EQ(keldon_conf_get_uint(&clone, "port", &port, 81, 8), 1);
    EXPECT_EQ(port, 81u) << "a clone finds nothing when it reads";
    EXPECT_EQ(keldon_conf_exists(&clone, "root"), 0);
    keldon_conf_close(&clone);
    // Closing the clone leaves the source cursor and its position in working order.
    EXPECT_EQ(keldon_conf_exists(&c_, "port"), 1);
}

// ---- exchange operations ------------------------------------------------------------------

TEST_F(ConfTest, ExchangeWritesThenReadsBack) {
    load("<root/>");
    keldon_conf_enter(&c_, "root", 0);
    keldon_conf_enter(&c_, "stats", 0);  // missing: the writes create it

    // Both numbers lie beyond the signed range of their width, so a detour through a signed type
    // would show in the text.
    uint64_t hits = UINT64_MAX;
    uint32_t uptime = 4000000000u;
    keldon_time* reset = keldon_time_new(pool_, 0);
    ASSERT_EQ(keldon_time_set_time(reset, 2240524800), 1);  // 2040-12-31, past 2038
    keldon_ip* peer = keldon_ip_new(pool_, 0);
    ASSERT_EQ(keldon_ip_parse(peer, "2001:db8::7"), 1);

    // Turns the direction of the exchange calls round: the same call now copies the variable into
    // the document. With the mode off it copies from the document into the variable.
    keldon_conf_set_write_mode(&c_, 1);
    EXPECT_EQ(keldon_conf_is_write_mode(&c_), 1);
    EXPECT_EQ(keldon_conf_exchange_u64(&c_, "hits", &hits, 0, 8, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_uint(&c_, "uptime", &uptime, 0, 8, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_date(&c_, "reset", reset, nullptr, 8, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_ip(&c_, "peer", peer, nullptr, 8, 0), 1);
    keldon_conf_set_write_mode(&c_, 0);
    // The writes made the section the cursor stood in; entering it again finds them.
    keldon_conf_leave(&c_);
    ASSERT_EQ(keldon_conf_enter(&c_, "stats", 0), 1);
    EXPECT_EQ(at("hits"), "18446744073709551615");
    EXPECT_EQ(at("uptime"), "4000000000");
    EXPECT_EQ(at("reset"), "Mon, 31 Dec 2040 00:00:00 GMT");
    EXPECT_EQ(at("peer"), "2001:db8::7");

    // The receiving variables start at other values than those written, so equality at the end
    // shows they were really read.
    uint64_t hits2 = 0;
    uint32_t uptime2 = 0;
    keldon_time* reset2 = keldon_time_new(pool_, 0);
    keldon_time_set_time(reset2, 0);
    keldon_ip* peer2 = keldon_ip_new(pool_, 0);
    EXPECT_EQ(keldon_conf_exchange_u64(&c_, "hits", &hits2, 0, 8, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_uint(&c_, "uptime", &uptime2, 0, 8, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_date(&c_, "reset", reset2, nullptr, 8, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_ip(&c_, "peer", peer2, nullptr, 8, 0), 1);
    EXPECT_EQ(hits2, UINT64_MAX);
    EXPECT_EQ(uptime2, 4000000000u);
    EXPECT_EQ(keldon_time_compare(reset, reset2), 0);
    keldon_ipaddr a{}, b{};
    keldon_ip_get(peer, &a);
    keldon_ip_get(peer2, &b);
    EXPECT_TRUE(keldon_ipaddr_equal(&a, &b));
    EXPECT_TRUE(reports().empty());

    for (void* o : {static_cast<void*>(reset), static_cast<void*>(reset2), static_cast<void*>(peer),
                    static_cast<void*>(peer2)}) {
        keldon_object_release(o);
    }
}

TEST_F(ConfTest, ExchangeOfBadOrMissingDatesAndAddressesKeepsTheValue) {
    load("<root><p><when>yesterday</when><ip>300.1.1.1</ip></p></root>");
    keldon_conf_enter_path(&c_, "root/p", 0);
    keldon_time* when = keldon_time_new(pool_, 0);
    // One day after the epoch, while the default below is the epoch itself. The day of the month,
    // 2 or 1, then tells whether the value was kept or replaced by the default.
    keldon_time_set_time(when, 86400);
    keldon_time* def = keldon_time_new(pool_, 0);
    keldon_time_set_time(def, 0);
    keldon_ip* ip = keldon_ip_new(pool_, 0);
    keldon_ip_parse(ip, "192.0.2.1");

    EXPECT_EQ(keldon_conf_exchange_date(&c_, "when", when, def, 8, 0), 1) << "a bad date still succeeds";
    // A missing date keeps the old value as well, although a default is passed, and makes no
    // report.
    EXPECT_EQ(keldon_conf_exchange_date(&c_, "missing", when, def, 8, 0), 1);
    // The severity 4 is checked in the report below.
    EXPECT_EQ(keldon_conf_exchange_ip(&c_, "ip", ip, nullptr, 4, 0), 1);
    EXPECT_EQ(keldon_conf_exchange_ip(&c_, "none", ip, nullptr, 4, 0), 1);
    EXPECT_EQ(keldon_time_field(when, 3), 2) << "the date is left as it was (1970-01-02)";
    keldon_string* s = keldon_string_new(pool_, 0, "");
    keldon_ip_to_string(ip, s);
    EXPECT_EQ(text(s), "192.0.2.1");
    keldon_object_release(s);

    std::vector<const keldon_errlist_entry*> got = reports();
    // Four calls but two records: the bad date and the bad address are reported, the two missing
    // ones are not.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0]->message), "Bad date");
    EXPECT_EQ(text(got[0]->key), "root/p/when");
    EXPECT_EQ(text(got[1]->message), "Bad IP address");
    EXPECT_EQ(got[1]->severity, 4);
    for (void* o : {static_cast<void*>(when), static_cast<void*>(def), static_cast<void*>(ip)}) {
        keldon_object_release(o);
    }
}

// An input with the number expected from it and how far the parser got.
struct u64_case {
    const char* text;
    uint64_t value;
    int consumed;  // bytes up to the end position; 0 when rejected
};

TEST(ConfParse, U64) {
    // Consumed counts leading spaces and signs: "  42" takes 4 bytes and "+-+-42" takes 6. A
    // single minus is refused before 42 but accepted before 0. Trailing letters merely stop the
    // parser, as in "42abc" after 2 bytes; refusing them is left to the caller, which can compare
    // the end position.
    const u64_case cases[] = {
        {"0", 0, 1},
        {"  42", 42, 4},
        {"--42", 42, 4},
        {"+-+-42", 42, 6},
        {"-0", 0, 2},
        {"-42", 0, 0},
        {"18446744073709551615", UINT64_MAX, 20},
        {"18446744073709551616", 0, 0},
        {"99999999999999999999999", 0, 0},
        {"42abc", 42, 2},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
    };
    for (const u64_case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        EXPECT_EQ(keldon_conf_parse_u64(c.text, &end), c.value);
        // A rejected input leaves the end at its start, so a 0 here tells a failure from a parsed
        // zero, which consumes at least one byte.
        EXPECT_EQ(end - c.text, c.consumed);
    }
}

TEST(ConfParse, NormalizeNewlines) {
    // No fixture runs for this test, so it sets up the thread's context itself before a string is
    // made.
    ASSERT_TRUE(keldon_thread_context_ensure());
    // Only \r followed by \n counts as one line end. In \r\r\n the first \r stands alone and the
    // rest is a pair, giving two newlines; \n\r is in the wrong order for a pair and gives two as
    // well.
    const std::pair<const char*, const char*> cases[] = {
        {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"},
        {"\n\r", "\n\n"},   {"", ""},         {"plain", "plain"},
    };
    for (const auto& [in, out] : cases) {
        keldon_string* s = keldon_conf_normalize_newlines(in);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(text(s), out);
        keldon_object_release(s);
    }
}

// ---- threads ----------------------------------------------------------------------------

std::atomic<int> g_changes{0};

// Runs on whichever thread made the write, so the counter is atomic. Looking at the first segment
// makes a damaged or empty array show up as a missing count.
int count_change(keldon_conf_cursor*, keldon_array* segments) {
    if (keldon_array_count(segments) > 0 &&
        text(static_cast<keldon_string*>(keldon_array_get(segments, 0))) == "root") {
        g_changes++;
    }
    return 1;
}

TEST_F(ConfTest, SharedCursorKeepsEveryWriteOfManyThreads) {
    // Used as the console's cursor is: at the top, through path operations only, with
    // the lock held around a read-modify-write.
    load("<root><counter>0</counter><shared/></root>");
    g_changes = 0;
    c_.on_change = count_change;
    constexpr int kThreads = 8, kEach = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &wrong] {
            // The context belongs to a thread, so a new one needs its own before it calls the
            // runtime, and gives it up as its last step.
            keldon_thread_context_ensure();
            // A section per thread: nobody else appends here, so the thread can predict its own
            // indexes and counts while others change the rest of the document.
            std::string mine = "root/t" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                keldon_conf_set_string(&c_, (mine + "/v@-").c_str(), std::to_string(i).c_str(), 0, 1);
                // Values are appended in order, so element number k holds k. In pass 7 the probe
                // is v@3 and must read "3".
                std::string probe = mine + "/v@" + std::to_string(i / 2);
                keldon_string* s = keldon_conf_get_string_at(&c_, probe.c_str(), nullptr);
                if (s == nullptr || text(s) != std::to_string(i / 2)) {
                    wrong++;
                }
                if (s != nullptr) {
                    keldon_object_release(s);
                }
                // After pass i this thread has appended i + 1 values; a lower count would mean a
                // write of its own was lost.
                if (keldon_conf_count(&c_, (mine + "/v").c_str()) != static_cast<uint32_t>(i + 1)) {
                    wrong++;
                }
                // The lock covers the read and the write together. Without it two threads could
                // read the same number and both store its successor, losing a step. The calls
                // inside must work while this thread holds it.
                keldon_conf_lock(&c_);
                keldon_string* n = keldon_conf_get_string_at(&c_, "root/counter", nullptr);
                // Written without notifying, so these steps do not enter the handler's count.
                keldon_conf_set_uint(&c_, "root/counter", static_cast<uint32_t>(std::stoul(text(n)) + 1), 0,
                                     0);
                keldon_object_release(n);
                keldon_conf_unlock(&c_);
                if (i % 10 == 0) {
                    // Threads meet on one element here. A delete takes the first x, which may be
                    // another thread's, but as a thread adds one before it removes one, there is
                    // something to remove and none are left at the end.
                    keldon_conf_set_string(&c_, "root/shared/x@-", "1", 0, 1);
                    keldon_conf_exists(&c_, "root/shared/x");
                    keldon_conf_delete(&c_, "root/shared/x", 0);
                }
            }
            keldon_thread_context_free();
        });
    }
    // The totals hold only once the writers have finished, so the checks wait for them.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // 8 threads with 150 steps each must give 1200.
    EXPECT_EQ(at("root/counter"), std::to_string(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        std::string mine = "root/t" + std::to_string(t);
        ASSERT_EQ(keldon_conf_count(&c_, (mine + "/v").c_str()), static_cast<uint32_t>(kEach));
        // Samples the list in steps of 17 instead of reading it in full.
        for (int i = 0; i < kEach; i += 17) {
            EXPECT_EQ(at((mine + "/v@" + std::to_string(i)).c_str()), std::to_string(i));
        }
    }
    EXPECT_EQ(keldon_conf_count(&c_, "root/shared/x"), 0u);
    // Notifying writes are the appends, 8 * 150 = 1200, and the shared ones made in every tenth
    // pass, 8 * 15 = 120, so 1320 in total. The deletes and the counter do not notify.
    EXPECT_EQ(g_changes.load(), kThreads * kEach + kThreads * (kEach / 10));
    c_.on_change = nullptr;
}

// ---- argument checks --------------------------------------------------------------------

TEST_F(ConfTest, NullArgumentsFailWithEinval) {
    keldon_string* s = nullptr;
    uint32_t v = 0;
    // A null cursor or a null required argument gives the failure value, 0 or null, and sets the
    // last error to EINVAL where that is checked.
    EXPECT_EQ(keldon_conf_init(nullptr, pool_), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_conf_set_string(&c_, nullptr, "v", 0, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_conf_get_string(&c_, "x", nullptr, nullptr), 0);
    EXPECT_EQ(keldon_conf_get_uint(nullptr, "x", &v, 0, 8), 0);
    EXPECT_EQ(keldon_conf_enter(&c_, nullptr, 0), 0);
    EXPECT_EQ(keldon_conf_get_string_at(&c_, nullptr, nullptr), nullptr);
    EXPECT_EQ(keldon_conf_exchange_u64(&c_, "x", nullptr, 0, 8, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // Queries on a null cursor answer with a neutral value, so a caller gets "not modified" and an
    // empty file name, not a null pointer.
    EXPECT_EQ(keldon_conf_is_modified(nullptr), 0);
    EXPECT_STREQ(keldon_conf_get_file(nullptr), "");
    // Has no result to check; the test passes if the call returns.
    keldon_conf_report(nullptr, 8, "nothing");
    (void)s;
}

}  // namespace
