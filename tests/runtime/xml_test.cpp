/*
 * Follows XML documents through their whole life: parsed into a tree, searched, changed, written
 * to a string, a file or a callback, saved over an existing file and loaded again. Trees are
 * compared by turning each into one string with describe(), while written output is compared byte
 * for byte. Objects are reference counted, and the base fixture keeps the references that tests
 * hand to it and drops them when the test ends. Two derived fixtures add a temporary folder for
 * the save tests and a parsed sample for the path tests. Error codes are preset before many calls,
 * so that a stale value can't pass for a fresh one.
 */
#include "runtime/xml.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/pool_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/thread.h"

namespace {

namespace fs = std::filesystem;

// The length is passed along instead of relying on the terminator, so a NUL byte inside a string
// would show up in a comparison.
std::string text(const keldon_string* s) {
    return std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// A canonical, escape-free picture of a tree, so that two trees compare as strings.
std::string describe(const keldon_xmlnode* n) {
    // The form is a kind letter, then the byte length and name in parentheses with the optional
    // value and attributes, then the children in braces, each closed by a semicolon. An element
    // port holding the text 80 gives E(4:port){T(2:80);}. Text, CDATA and comment nodes keep their
    // content in the name field. The length in front keeps content that itself holds brackets or
    // semicolons from looking like structure.
    std::string out;
    switch (n->type) {
        case KELDON_XMLNODE_ELEMENT:
            out += "E";
            break;
        case KELDON_XMLNODE_TEXT:
            out += "T";
            break;
        case KELDON_XMLNODE_CDATA:
            out += "C";
            break;
        case KELDON_XMLNODE_COMMENT:
            out += "M";
            break;
        case KELDON_XMLNODE_PI:
            out += "P";
            break;
        case KELDON_XMLNODE_DECLARATION:
            // The extra number holds the standalone setting, so it takes part in the comparison.
            // The tests here show 2 for "yes", 1 for "no" and 0 when nothing is written.
            out += "D" + std::to_string(n->extra);
            break;
        default:
            out += "?";
    }
    out += "(" + std::to_string(text(n->name).size()) + ":" + text(n->name);
    // A null value leaves out the bar, while an empty one would still print it, so the two can be
    // told apart.
    if (n->value != nullptr) {
        out += "|" + text(n->value);
    }
    // Attributes are listed in stored order, which makes a changed order count as a difference.
    for (uint32_t i = 0; i < keldon_strmap_count(n->attributes); ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(n->attributes->entries, i));
        out += " " + text(e->name) + "=[" + text(e->value) + "]";
    }
    out += ")";
    if (keldon_array_count(n->children) > 0) {
        out += "{";
        for (uint32_t i = 0; i < keldon_array_count(n->children); ++i) {
            out += describe(static_cast<const keldon_xmlnode*>(keldon_array_get(n->children, i)));
            out += ";";
        }
        out += "}";
    }
    return out;
}

class XmlTest : public keldon::test::PoolTest {
protected:
    // The held objects were made in pool_, which belongs to the base fixture, so they are released
    // before its teardown runs.
    void TearDown() override {
        for (void* o : held_) {
            keldon_object_release(o);
        }
        PoolTest::TearDown();
    }
    // Takes over the caller's one reference and hands the pointer back, so it can wrap a call that
    // makes an object. A test must not release a held object itself unless it also takes it out of
    // held_. Null passes through without being stored.
    template <class T>
    T* hold(T* obj) {
        if (obj != nullptr) {
            held_.push_back(obj);
        }
        return obj;
    }

    keldon_xmlparser* parser() { return hold(keldon_xmlparser_new(pool_, 0)); }

    // The finished document of the text fed in pieces of the given size (0: whole), or null.
    keldon_xmlnode* parse(const std::string& doc, size_t piece = 0) {
        keldon_xmlparser* p = parser();
        EXPECT_NE(p, nullptr);
        // With piece 0 and an empty document the step is 0, but the loop below then has nothing to
        // do and can't spin.
        size_t step = piece == 0 ? doc.size() : piece;
        for (size_t i = 0; i < doc.size(); i += step) {
            // The last piece is cut to what is left: 10 bytes in pieces of 3 are fed as 3, 3, 3
            // and 1.
            if (!keldon_xmlparser_feed(p, doc.data() + i, std::min(step, doc.size() - i))) {
                return nullptr;
            }
        }
        // A null pointer with length 0 marks the end of the input. Until it has been given, the
        // parser hands out no root.
        if (!keldon_xmlparser_feed(p, nullptr, 0)) {
            return nullptr;
        }
        return hold(keldon_xmlparser_root(p));
    }

    std::string serialise(const keldon_xmlnode* n) {
        // The string form has no indentation, unlike the file form, so expected texts built on
        // this helper have no leading tabs.
        keldon_string* s = hold(keldon_string_new(pool_, 0, ""));
        EXPECT_EQ(keldon_xmlnode_to_string(n, s), 1);
        return text(s);
    }

    // With a parent, the new node is appended and the first reference dropped, so the returned
    // pointer is borrowed and lives only as long as something in the tree holds it. Without a
    // parent, the fixture holds the node until teardown.
    keldon_xmlnode* element(const char* name, keldon_xmlnode* parent = nullptr) {
        keldon_xmlnode* n = keldon_xmlnode_new(pool_, 0, name, nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0);
        EXPECT_NE(n, nullptr);
        if (parent != nullptr) {
            EXPECT_EQ(keldon_xmlnode_append_child(parent, n), 1);
            keldon_object_release(n);
        } else {
            hold(n);
        }
        return n;
    }

    // A document node as the parser makes it, for trees built in memory.
    keldon_xmlnode* document() { return element("ROOT"); }

    // Returns nothing because ASSERT_NE needs a void function. The call hands back a reference to
    // the text node, which has to be released although the tree keeps the node.
    void add_text(keldon_xmlnode* n, const std::string& t, int cdata = 0) {
        keldon_xmlnode* c = keldon_xmlnode_append_text(n, t.data(), t.size(), cdata);
        ASSERT_NE(c, nullptr);
        keldon_object_release(c);
    }

    // Null becomes the word "<null>", which lets the tables expect a missing value as an ordinary
    // string. The string from the getter is the caller's to release, so it is copied first.
    std::string value(const keldon_xmlnode* n, const char* path) {
        keldon_string* s = keldon_xmlnode_get_value(n, path, '/');
        if (s == nullptr) {
            return "<null>";
        }
        std::string t = text(s);
        keldon_object_release(s);
        return t;
    }

    // One entry stands for one reference to give back. An object put in twice would be released
    // twice.
    std::vector<void*> held_;
};

// ---- parsing into the tree ---------------------------------------------------------------

TEST_F(XmlTest, ParsedTreeNormalisedAndRead) {
    keldon_xmlnode* doc = parse("<root>\n\t<server>\n\t\t<port>80</port>\n\t</server>\n</root>\n");
    ASSERT_NE(doc, nullptr);
    // Before normalising, the blanks between tags are text nodes of their own, such as the newline
    // and tab in front of server. The newline after the closing root tag lies outside the document
    // element and leaves no node.
    EXPECT_EQ(
        describe(doc),
        "E(4:ROOT){E(4:root){T(2:\n\t);E(6:server){T(3:\n\t\t);E(4:port){T(2:80);};T(2:\n\t);};T(1:\n);};}");
    ASSERT_EQ(keldon_xmlnode_normalize(doc, 1), 1);
    EXPECT_EQ(describe(doc), "E(4:ROOT){E(4:root){E(6:server){E(4:port){T(2:80);};};};}");
    EXPECT_EQ(value(doc, "root/server/port/text()"), "80");
    // The value of an element is not its text: without the text() step at the end the path gives
    // null.
    EXPECT_EQ(value(doc, "root/server/port"), "<null>");
    int32_t port = 0;
    EXPECT_EQ(keldon_xmlnode_get_int(doc, "root/server/port/text()", '/', &port, 7), 1);
    EXPECT_EQ(port, 80);
    // A missing path is not a failure when a number is read. The call succeeds and stores the
    // default, here 7.
    EXPECT_EQ(keldon_xmlnode_get_int(doc, "root/server/missing/text()", '/', &port, 7), 1);
    EXPECT_EQ(port, 7);

    keldon_xmlnode* portnode = keldon_xmlnode_find(doc, "root/server/port", '/', nullptr, nullptr);
    ASSERT_NE(portnode, nullptr);
    EXPECT_EQ(keldon_xmlnode_line(portnode), 3);
    EXPECT_EQ(keldon_xmlnode_column(portnode), 2);
    keldon_object_release(portnode);
}

TEST_F(XmlTest, EveryKindOfNodeIsBuilt) {
    const char* doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<!DOCTYPE root [<!ENTITY e \"expanded\">]>\n"
        "<?keep data here?>\n"
        "<root a=\"1\" B='x &amp; y' a2=\"&#9;t\">"
        "<!-- note -->"
        "x &lt; &#233;&e;"
        "<![CDATA[<raw> & ]]>"
        "<empty/>"
        "</root>";
    keldon_xmlnode* root = parse(doc);
    ASSERT_NE(root, nullptr);
    // The DOCTYPE leaves no node in the tree. The text is "x < " and a two-byte character, 6 bytes
    // in all: the entity &e; adds nothing to the text here, though it is declared. In attributes
    // the references are resolved, so &#9; arrives as a real tab.
    EXPECT_EQ(
        describe(root),
        "E(4:ROOT){D2(3:1.0|UTF-8);P(4:keep|data here);"
        "E(4:root a=[1] B=[x & y] a2=[\tt]){M(6: note );T(6:x < \xc3\xa9);C(8:<raw> & );E(5:empty);};}");
}

TEST_F(XmlTest, PiecesOfAnySizeGiveTheSameTree) {
    const std::string doc =
        "<?xml version=\"1.0\"?><root><host name=\"caf\xc3\xa9\">text &amp; more<![CDATA[x]]></host>"
        "<!--c--></root>";
    keldon_xmlnode* whole = parse(doc);
    ASSERT_NE(whole, nullptr);
    // Pieces of one byte cut through tags, the &amp; reference, the CDATA opening and the two-byte
    // character in the attribute. The parser must carry its state over each cut and join text that
    // arrives in parts.
    for (size_t piece : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(piece);
        keldon_xmlnode* split = parse(doc, piece);
        ASSERT_NE(split, nullptr);
        EXPECT_EQ(describe(split), describe(whole));
    }
}

// Position and message must be exactly what the parser records in its error fields. Lines count
// from 1, columns from 0.
struct malformed_case {
    const char* name;
    std::string doc;
    int32_t line;
    int32_t column;
    const char* message;
};

// A document that is cut short or broken is an error with its position, never a partial tree.
TEST_F(XmlTest, MalformedAndTruncatedDocuments) {
    std::string deep;
    // The loop runs one step past the limit, so the last tag is the one refused. Each tag takes 3
    // columns and the limit's worth of tags comes before it, which puts the error at column 3 *
    // KELDON_XML_MAX_DEPTH, written in the table as 3 * (limit + 1) - 3.
    for (int i = 0; i <= KELDON_XML_MAX_DEPTH; ++i) {
        deep += "<a>";
    }
    // For a mismatched end tag the position is that of the name, past the "</": two blanks and the
    // 8 characters of the start tag come first, then two more, which makes column 12. For a
    // document cut short between tags it is the end of the input, as with "<a><b>" at column 6.
    const malformed_case cases[] = {
        {"end tag does not match", "<root>\n  <server></host>\n</root>", 2, 12, "mismatched tag"},
        {"truncated after start tags", "<a><b>", 1, 6, "no element found"},
        {"truncated inside a tag", "<root>\n<server port=\"8", 2, 0, "unclosed token"},
        {"truncated inside text", "<root>abc", 1, 9, "no element found"},
        {"empty document", "", 1, 0, "no element found"},
        {"blank document", "  \n ", 2, 1, "no element found"},
        {"text after the document element", "<a/>\nxyz", 2, 0, "junk after document element"},
        {"two document elements", "<a/><b/>", 1, 4, "junk after document element"},
        {"control character", "<a>\x01</a>", 1, 3, "not well-formed (invalid token)"},
        {"bytes that are not UTF-8", "<a>\xff</a>", 1, 3, "not well-formed (invalid token)"},
        {"undefined entity", "<a>&nope;</a>", 1, 3, "undefined entity"},
        {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", 1, 9, "duplicate attribute"},
        {"unquoted attribute", "<a x=1/>", 1, 5, "not well-formed (invalid token)"},
        {"elements nested too deeply", deep, 1, 3 * (KELDON_XML_MAX_DEPTH + 1) - 3,
         "elements nested too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_xmlparser* p = parser();
        ASSERT_NE(p, nullptr);
        keldon_error_set(0);
        int fed = keldon_xmlparser_feed(p, c.doc.data(), c.doc.size());
        // Broken markup can fail in the first call, but a document cut short shows only once the
        // end is signalled, so both calls count. The empty document passes a non-null pointer with
        // length 0, which is not the end mark.
        int finished = fed && keldon_xmlparser_feed(p, nullptr, 0);
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
        EXPECT_EQ(p->error_line, c.line);
        EXPECT_EQ(p->error_column, c.column);
        EXPECT_STREQ(p->error_text, c.message);
        // Cleared again so that asking for the root must report the parse error by itself.
        keldon_error_set(0);
        EXPECT_EQ(keldon_xmlparser_root(p), nullptr);
        EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
        // A failed parser stays failed.
        EXPECT_EQ(keldon_xmlparser_feed(p, "<x/>", 4), 0);
        EXPECT_EQ(keldon_xmlparser_feed(p, nullptr, 0), 0);
        // The later refused calls must not overwrite the position of the first error.
        EXPECT_EQ(p->error_line, c.line);
    }
}

TEST_F(XmlTest, NestingUpToTheLimitIsAccepted) {
    std::string doc;
    for (int i = 0; i < KELDON_XML_MAX_DEPTH; ++i) {
        doc += "<a>";
    }
    for (int i = 0; i < KELDON_XML_MAX_DEPTH; ++i) {
        doc += "</a>";
    }
    keldon_xmlnode* root = parse(doc);
    ASSERT_NE(root, nullptr);
    int depth = 0;
    // Follows the first child down from the document node and counts a level for each step. The
    // innermost element has no children and ends the walk. The document node itself is not
    // counted, which shows that the limit applies to elements alone.
    for (const keldon_xmlnode* n = root; keldon_array_count(n->children) > 0;
         n = static_cast<const keldon_xmlnode*>(keldon_array_get(n->children, 0))) {
        ++depth;
    }
    EXPECT_EQ(depth, KELDON_XML_MAX_DEPTH);
}

// Every tree operation recurses once per level; the deepest document the parser accepts
// must still fit the stack of a server thread.
void* deep_document_work(void* arg) {
    // The outcome goes back through this int, which the starting test reads after joining the
    // thread.
    auto* ok = static_cast<int*>(arg);
    // A bare pthread has no context yet, so one is made here and freed at the end, after the
    // objects and the pool are gone.
    keldon_thread_context_ensure();
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    std::string doc, path;
    for (int i = 0; i < KELDON_XML_MAX_DEPTH; ++i) {
        doc += "<a x=\"1\">";
        // The path gets one step per level, so the search has to go as deep as the tree.
        path += "a/";
    }
    doc += "deep";
    for (int i = 0; i < KELDON_XML_MAX_DEPTH; ++i) {
        doc += "</a>";
    }
    path += "text()";
    keldon_xmlparser* p = keldon_xmlparser_new(pool, 0);
    keldon_xmlnode* root = nullptr;
    if (p != nullptr && keldon_xmlparser_feed(p, doc.data(), doc.size()) &&
        keldon_xmlparser_feed(p, nullptr, 0)) {
        root = keldon_xmlparser_root(p);
    }
    keldon_object_release(p);
    keldon_string* out = keldon_string_new(pool, 0, "");
    keldon_xmlnode* copy = root ? keldon_xmlnode_clone_in(pool, 0, root) : nullptr;
    keldon_string* v = copy ? keldon_xmlnode_get_value(copy, path.c_str(), '/') : nullptr;
    // Cutting the last 7 characters, "/text()", leaves the path of the innermost element. The
    // temporary string lives until the end of the full expression, long enough for the search to
    // read it.
    keldon_xmlnode* leaf =
        copy ? keldon_xmlnode_find(copy, path.substr(0, path.size() - 7).c_str(), '/', nullptr, nullptr)
             : nullptr;
    *ok = root != nullptr && copy != nullptr && keldon_xmlnode_normalize(copy, 1) &&
          keldon_xmlnode_to_string(copy, out) && keldon_xmlnode_path(leaf, out) &&
          std::string(keldon_string_cstr(v)) == "deep";
    // Some of these pointers are null when an earlier step failed, so the cleanup relies on
    // release accepting null. The pool goes after the objects made in it.
    keldon_object_release(leaf);
    keldon_object_release(v);
    keldon_object_release(copy);
    keldon_object_release(root);
    keldon_object_release(out);
    keldon_object_release(pool);
    keldon_thread_context_free();
    return nullptr;
}

TEST_F(XmlTest, DeepestDocumentFitsAServerThreadStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The thread gets the same stack size as a server thread. With a different size the test would
    // say nothing about the depth limit chosen for those threads.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, KELDON_THREAD_STACK_SIZE), 0);
    int ok = 0;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, deep_document_work, &ok), 0);
    // Joining comes first because ok lives on this stack and the thread writes to it.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(ok, 1);
}

TEST_F(XmlTest, RootIsGivenOnlyForAFinishedDocument) {
    keldon_xmlparser* p = parser();
    // A null root has three meanings told apart by the error code: 0 when nothing was fed, EAGAIN
    // when the document isn't finished, KELDON_ERR_PARSE when it failed. Starting from EINVAL
    // proves that the call itself clears the code.
    keldon_error_set(EINVAL);
    EXPECT_EQ(keldon_xmlparser_root(p), nullptr);
    EXPECT_EQ(keldon_error_get(), 0);  // nothing fed yet
    ASSERT_EQ(keldon_xmlparser_feed(p, "<a><b>", 6), 1);
    EXPECT_EQ(keldon_xmlparser_root(p), nullptr);
    EXPECT_EQ(keldon_error_get(), EAGAIN);
    ASSERT_EQ(keldon_xmlparser_feed(p, "</b></a>", 8), 1);
    // An empty piece with a non-null pointer is accepted and does not end the document.
    ASSERT_EQ(keldon_xmlparser_feed(p, "", 0), 1);
    EXPECT_EQ(keldon_xmlparser_feed(p, nullptr, 0), 1);  // finishing twice is harmless
    keldon_xmlnode* root = keldon_xmlparser_root(p);
    ASSERT_NE(root, nullptr);
    // Feeding after the end is refused and leaves the tree alone.
    EXPECT_EQ(keldon_xmlparser_feed(p, "<c/>", 4), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
    // The root outlives the parser.
    keldon_object_release(p);
    // The parser was released by hand, so it has to leave held_, or teardown would release it a
    // second time. The root was not held and is released at the end of the test.
    held_.erase(std::find(held_.begin(), held_.end(), static_cast<void*>(p)));
    EXPECT_EQ(describe(root), "E(4:ROOT){E(1:a){E(1:b);};}");
    keldon_object_release(root);
}

// ---- writing -------------------------------------------------------------------------------

struct output_case {
    const char* name;
    int32_t type;
    std::string content;
    std::string written;
};

TEST_F(XmlTest, WrittenFormOfEachNode) {
    // A carriage return is written as &#13; because an XML reader turns a raw one into a newline.
    // CDATA can't contain "]]>", so "a]]>b" becomes a section with a, the escaped text "]]&gt;"
    // and a section with b. Bytes that are not valid UTF-8 are replaced one by one: the 3 bytes of
    // an encoded surrogate give 3 replacement characters, while the "(" after a cut-off \xc3 is
    // kept.
    const output_case cases[] = {
        {"text escaped", KELDON_XMLNODE_TEXT, "a<b & 'c'", "a&lt;b &amp; &#39;c&#39;\n"},
        {"escaped after a backslash too", KELDON_XMLNODE_TEXT, "\\<\\&", "\\&lt;\\&amp;\n"},
        {"quotes and greater-than in text", KELDON_XMLNODE_TEXT, "\"x\" > ]]>",
         "&quot;x&quot; &gt; ]]&gt;\n"},
        {"carriage return in text", KELDON_XMLNODE_TEXT, "a\r\nb\tc", "a&#13;\nb\tc\n"},
        {"control characters cannot be carried", KELDON_XMLNODE_TEXT,
         std::string("a\x01\x1f", 3) + '\0' + "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b\n"},
        {"bytes that are not UTF-8", KELDON_XMLNODE_TEXT, "a\xff\xc3(\xed\xa0\x80\xef\xbf\xbe",
         "a\xEF\xBF\xBD\xEF\xBF\xBD("
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"UTF-8 kept", KELDON_XMLNODE_TEXT, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"},
        {"empty text writes nothing", KELDON_XMLNODE_TEXT, "", ""},
        {"CDATA holding ]]>", KELDON_XMLNODE_CDATA, "a]]>b", "<![CDATA[a]]>\n]]&gt;<![CDATA[b]]>\n"},
        {"CDATA raw", KELDON_XMLNODE_CDATA, "<&>", "<![CDATA[<&>]]>\n"},
        {"comment raw", KELDON_XMLNODE_COMMENT, " a<b ", "<!-- a<b -->\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_xmlnode* n = hold(keldon_xmlnode_new(pool_, 0, nullptr, nullptr, c.type, 0, 0, 0));
        ASSERT_EQ(keldon_xmlnode_append_text_raw(n, c.content.data(), c.content.size()), 1);
        EXPECT_EQ(serialise(n), c.written);
    }
}

TEST_F(XmlTest, WrittenElementsAttributesAndDeclarations) {
    keldon_xmlnode* doc = document();
    keldon_xmlnode* root = element("root", doc);
    keldon_xmlnode* empty = element("empty", root);
    // A value with double quotes is put between single quotes, and its quotes are escaped as well.
    // Tab, newline and carriage return become character references, since a reader would turn raw
    // ones in an attribute into spaces.
    ASSERT_EQ(keldon_xmlnode_set_attr(empty, "q", "say \"hi\""), 1);
    ASSERT_EQ(keldon_xmlnode_set_attr(empty, "ws", "a\tb\nc\rd"), 1);
    ASSERT_EQ(keldon_xmlnode_set_attr(empty, "apos", "it's <&>"), 1);
    keldon_xmlnode* pi = keldon_xmlnode_new(pool_, 0, "app", "go now", KELDON_XMLNODE_PI, 0, 0, 0);
    ASSERT_EQ(keldon_xmlnode_append_child(root, pi), 1);
    keldon_object_release(pi);
    // A declaration appended last still goes first.
    keldon_xmlnode* decl =
        keldon_xmlnode_new(pool_, 0, "1.0", "ISO-8859-1", KELDON_XMLNODE_DECLARATION, 1, 0, 0);
    ASSERT_EQ(keldon_xmlnode_append_child(doc, decl), 1);
    keldon_object_release(decl);
    // The pointer may still be compared after the release because the document holds its own
    // reference.
    EXPECT_EQ(keldon_xmlnode_child_index(doc, decl), 0);

    const std::string expected_root =
        "<root>\n"
        "<empty q='say &quot;hi&quot;' ws=\"a&#9;b&#10;c&#13;d\" apos=\"it&#39;s &lt;&amp;&gt;\"/>\n"
        "<?app go now?>\n"
        "</root>\n";
    // The tree is UTF-8 whatever it was read from, so that is the encoding written.
    EXPECT_EQ(serialise(decl), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n");
    EXPECT_EQ(serialise(root), expected_root);

    // The file form indents with one tab per level.
    fs::path file = fs::temp_directory_path() / ("keldon_xml_write_" + std::to_string(getpid()));
    keldon_file* f = keldon_file_open(file.c_str(), KELDON_FILE_CREATE, KELDON_OBJ_UNREGISTERED);
    ASSERT_NE(f, nullptr);
    // The 1 is the depth to start from, so root itself is indented by one tab and its children by
    // two.
    EXPECT_EQ(keldon_xmlnode_write(root, 1, f), 1);
    // The file is released before it is read back, so that output still waiting in it has reached
    // the disk.
    keldon_object_release(f);
    std::ifstream in(file);
    std::stringstream got;
    got << in.rdbuf();
    fs::remove(file);
    EXPECT_EQ(
        got.str(),
        "\t<root>\n"
        "\t\t<empty q='say &quot;hi&quot;' ws=\"a&#9;b&#10;c&#13;d\" apos=\"it&#39;s &lt;&amp;&gt;\"/>\n"
        "\t\t<?app go now?>\n"
        "\t</root>\n");
}

// One row is a node placed between two good siblings. For a comment the content goes into
// name_field, since that is where such nodes keep it.
struct unwritable_case {
    const char* name;
    int32_t type;
    const char* name_field;
    const char* value;
    const char* attr;  // an attribute name to add twice, or null
};

// A node that no escaping can turn into well-formed XML fails the write instead of
// producing a document that does not load again.
TEST_F(XmlTest, UnwritableNodesFailTheWrite) {
    const unwritable_case cases[] = {
        {"element name with a blank", KELDON_XMLNODE_ELEMENT, "a b", nullptr, nullptr},
        {"empty element name", KELDON_XMLNODE_ELEMENT, "", nullptr, nullptr},
        {"element name starting with a digit", KELDON_XMLNODE_ELEMENT, "1a", nullptr, nullptr},
        {"duplicate attribute", KELDON_XMLNODE_ELEMENT, "a", nullptr, "x"},
        {"comment holding --", KELDON_XMLNODE_COMMENT, "a--b", nullptr, nullptr},
        {"comment ending in -", KELDON_XMLNODE_COMMENT, "a-", nullptr, nullptr},
        {"processing instruction holding ?>", KELDON_XMLNODE_PI, "t", "a?>b", nullptr},
        {"processing instruction named xml", KELDON_XMLNODE_PI, "XmL", "a", nullptr},
        {"declaration with a bad version", KELDON_XMLNODE_DECLARATION, "2\"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_xmlnode* root = element("root");
        element("before", root);
        keldon_xmlnode* n = keldon_xmlnode_new(pool_, 0, c.name_field, c.value, c.type, 0, 0, 0);
        ASSERT_NE(n, nullptr);
        if (c.attr != nullptr) {
            ASSERT_EQ(keldon_xmlnode_set_attr(n, c.attr, "1"), 1);
            // Setting an attribute adds a new one even if the name exists, so the second call
            // produces the duplicate that the writer must refuse.
            ASSERT_EQ(keldon_xmlnode_set_attr(n, c.attr, "2"), 1);
        }
        ASSERT_EQ(keldon_xmlnode_append_child(root, n), 1);
        keldon_object_release(n);
        element("after", root);
        keldon_string* s = hold(keldon_string_new(pool_, 0, ""));
        keldon_error_set(0);
        EXPECT_EQ(keldon_xmlnode_to_string(root, s), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        // Output from before the bad node may remain in the string, but the write has to stop
        // there: the sibling after it must not appear.
        EXPECT_EQ(text(s).find("after"), std::string::npos);
    }
}

// Declared ahead of the struct because its constructor needs the address, while the body needs the
// complete struct.
int counting_write(const keldon_xmlnode*, int32_t, keldon_xmlwriter* w, const char* bytes, uint64_t length);

struct count_writer {
    count_writer() : w{counting_write, nullptr} {}
    // This has to stay the first member: the routine receives a pointer to it and casts that back
    // to the whole struct.
    keldon_xmlwriter w;
    int calls = 0;
    // Number of the call that fails, counted from 0. The start value of -1 equals no call number,
    // so such a writer takes everything.
    int fail_at = -1;
    std::string text;
};

int counting_write(const keldon_xmlnode*, int32_t, keldon_xmlwriter* w, const char* bytes, uint64_t length) {
    auto* c = reinterpret_cast<count_writer*>(w);
    // The comparison uses the count from before this call and then raises it, so a refused call is
    // counted too. That is why the test expects at + 1 calls.
    if (c->calls++ == c->fail_at) {
        return 0;
    }
    c->text.append(bytes, length);
    return 1;
}

TEST_F(XmlTest, WriterRoutineStopsTheWrite) {
    keldon_xmlnode* root = element("root");
    for (int i = 0; i < 3; ++i) {
        add_text(element("x", root), "v");
    }
    // A full run first finds out how many calls the tree needs. Then each of them is made to fail
    // in turn, and the write must return 0 without calling the routine again.
    count_writer all;
    ASSERT_EQ(keldon_xmlnode_write_cb(root, 0, &all.w), 1);
    EXPECT_EQ(all.text, "<root>\n<x>\nv\n</x>\n<x>\nv\n</x>\n<x>\nv\n</x>\n</root>\n");
    for (int at = 0; at < all.calls; ++at) {
        SCOPED_TRACE(at);
        count_writer w;
        w.fail_at = at;
        EXPECT_EQ(keldon_xmlnode_write_cb(root, 0, &w.w), 0);
        EXPECT_EQ(w.calls, at + 1);
    }
}

TEST_F(XmlTest, FailedFileWriteIsReported) {
    fs::path file = fs::temp_directory_path() / ("keldon_xml_ro_" + std::to_string(getpid()));
    // The file must exist already, because it is opened for reading only. The unnamed stream
    // closes at the end of the statement.
    std::ofstream(file) << "x";
    keldon_xmlnode* root = element("root");
    for (int i = 0; i < 2000; ++i) {
        element("child", root);  // more than one buffer of text
    }
    keldon_file* f = keldon_file_open(file.c_str(), KELDON_FILE_READONLY, KELDON_OBJ_UNREGISTERED);
    ASSERT_NE(f, nullptr);
    keldon_error_set(0);
    EXPECT_EQ(keldon_xmlnode_write(root, 0, f), 0);
    // Writing to a descriptor opened for reading gives EBADF, and that code must reach the caller
    // of the tree write.
    EXPECT_EQ(keldon_error_get(), EBADF);
    keldon_object_release(f);
    fs::remove(file);
}

// ---- writing and reading back --------------------------------------------------------------

const char* const kSampleConf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root>\n"
    "\t<version>2.16.20.1</version>\n"
    "\t<server>\n"
    "\t\t<parameters>\n"
    "\t\t\t<root>/srv/www</root>\n"
    "\t\t\t<timeout>30</timeout>\n"
    "\t\t</parameters>\n"
    "\t\t<host id=\"1\" kind=\"plain\">\n"
    "\t\t\t<names><name>example.com</name><name>www.example.com</name></names>\n"
    "\t\t\t<port>80</port>\n"
    "\t\t\t<path>/srv/www/example</path>\n"
    "\t\t\t<running>yes</running>\n"
    "\t\t\t<ssi><errormessage><![CDATA[<b>error</b>\n  keep  spacing]]></errormessage></ssi>\n"
    "\t\t</host>\n"
    "\t\t<host id=\"3\">\n"
    "\t\t\t<port>8080</port>\n"
    "\t\t\t<running>no</running>\n"
    "\t\t</host>\n"
    "\t\t<!-- server modules -->\n"
    "\t\t<log><format>%h %l &amp; \"%r\"</format></log>\n"
    "\t</server>\n"
    "\t<console><port>9999</port><bindip>*</bindip></console>\n"
    "</root>\n";

TEST_F(XmlTest, ConfigurationChangedSavedAndLoadedAgain) {
    keldon_xmlnode* doc = parse(kSampleConf);
    ASSERT_NE(doc, nullptr);
    // Indexes in the paths below count the children of a node from 0. They fit only after the
    // white space nodes are gone: then parameters is child 0 of server and the first host is child
    // 1.
    ASSERT_EQ(keldon_xmlnode_normalize(doc, 1), 1);
    EXPECT_EQ(value(doc, "root/server/host/@id"), "3");  // the last host the path reached
    EXPECT_EQ(value(doc, "root/server/host/port/text()"), "8080");
    EXPECT_EQ(value(doc, "root/server/1/port/text()"), "80");
    EXPECT_EQ(value(doc, "root/server/1/ssi/errormessage/text()"), "<b>error</b>\n  keep  spacing");
    EXPECT_EQ(value(doc, "root/server/log/format/text()"), "%h %l & \"%r\"");

    // Change it: a new attribute with awkward text, a changed port, a new host.
    keldon_xmlnode* host = keldon_xmlnode_find(doc, "root/server/host", '/', nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(keldon_xmlnode_set_attr(host, "note", "a < b & \"c\" 'd'"), 1);
    // Step 0 below port is its text node. Text is kept in the name field, so setting that field
    // changes the port.
    keldon_xmlnode* port = keldon_xmlnode_find(host, "port/0", '/', nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    keldon_string_set(port->name, "8000");
    keldon_object_release(port);
    // The parent comes back as a new reference, taken before the host is let go. The added host
    // stays valid after server is released, since the document keeps both.
    keldon_xmlnode* server = keldon_xmlnode_parent(host);
    keldon_object_release(host);
    keldon_xmlnode* added = element("host", server);
    keldon_object_release(server);
    ASSERT_EQ(keldon_xmlnode_set_attr(added, "id", "5"), 1);
    add_text(element("path", added), "/srv/caf\xc3\xa9 & <bar>");
    add_text(element("cdata", added), "x ]]> y", 1);
    element("empty", added);

    fs::path dir = fs::temp_directory_path() / ("keldon_xml_conf_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string path = (dir / "keldon.conf").string();
    ASSERT_EQ(keldon_xmlnode_save(doc, path.c_str(), nullptr, nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The folder is new, so the save creates this file, and it must be readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    keldon_xmlparser* p = parser();
    // This call also signals the end of the input, so the root can be asked for right away.
    ASSERT_EQ(keldon_xmlparser_parse_file(p, path.c_str()), 1);
    keldon_xmlnode* again = hold(keldon_xmlparser_root(p));
    ASSERT_NE(again, nullptr);
    // The saved file is indented, which adds white space nodes that the tree in memory does not
    // have. Normalising removes them before the two are compared.
    ASSERT_EQ(keldon_xmlnode_normalize(again, 1), 1);
    keldon_xmlnode* server2 = hold(keldon_xmlnode_find(again, "root/server", '/', nullptr, nullptr));
    ASSERT_NE(server2, nullptr);
    // The last argument picks one of the matching children, counted from 0, so 2 further down
    // means the third host.
    keldon_xmlnode* first = hold(keldon_xmlnode_find_child(server2, "host", 0, KELDON_XMLNODE_ELEMENT, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(value(first, "@note"), "a < b & \"c\" 'd'");
    EXPECT_EQ(value(first, "port/text()"), "8000");
    keldon_xmlnode* third = hold(keldon_xmlnode_find_child(server2, "host", 0, KELDON_XMLNODE_ELEMENT, 2));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(value(third, "@id"), "5");
    EXPECT_EQ(value(third, "path/text()"), "/srv/caf\xc3\xa9 & <bar>");
    EXPECT_EQ(value(third, "cdata/text()"), "x ]]> y");

    // Apart from the CDATA holding "]]>" (written as two sections around a text), the
    // trees are the same; the declaration was written fresh.
    keldon_xmlnode* cdata = keldon_xmlnode_find(doc, "root/server/5/cdata", '/', nullptr, nullptr);
    ASSERT_NE(cdata, nullptr);
    // The CDATA that can't come back in one piece is set to "x y" in both trees. Below, the
    // reloaded one first loses the two nodes that the split added, so that the final comparison
    // covers the rest of the configuration.
    keldon_string_set(static_cast<keldon_xmlnode*>(keldon_array_get(cdata->children, 0))->name, "x y");
    keldon_object_release(cdata);
    cdata = keldon_xmlnode_find(again, "root/server/5/cdata", '/', nullptr, nullptr);
    ASSERT_NE(cdata, nullptr);
    EXPECT_EQ(describe(cdata), "E(5:cdata){C(2:x );T(3:]]>);C(2: y);}");
    while (keldon_xmlnode_child_count(cdata) > 1) {
        keldon_xmlnode_remove_child(cdata,
                                    static_cast<keldon_xmlnode*>(keldon_array_get(cdata->children, 1)));
    }
    keldon_string_set(static_cast<keldon_xmlnode*>(keldon_array_get(cdata->children, 0))->name, "x y");
    keldon_object_release(cdata);
    EXPECT_EQ(describe(again), describe(doc));
    fs::remove_all(dir);
}

// Strings that XML must escape, quote or cannot carry raw.
const char* const kAwkward[] = {
    "<",        "&",         ">",      "\"",       "'",      "a<b & 'c'", "]]>",
    "a]]>b",    "&amp;",     "&#60;",  "\\<",      "x\"y'z", "\xc3\xa9",  "\xe2\x82\xac\xf0\x9f\x98\x80",
    "",         " lead",     "trail ", "in  side", "t\tab",  "l\nf",      "c\rr",
    "c\r\nrlf", "<![CDATA[", "-->",    "<?x?>",    "%s%n",   "\x7f",      "\xc2\x85",
};

// A small deterministic generator of trees, so that failures reproduce.
class tree_maker {
public:
    // The pool is borrowed from the fixture. The seed alone decides the sequence of choices, so
    // the seed shown in a failure trace is enough to build the same tree again.
    tree_maker(keldon_mempool* pool, uint32_t seed) : pool_(pool), state_(seed) {}
    void fill(keldon_xmlnode* n, int depth) {
        // Between 0 and 3 attributes, named a0, a1 and a2. The names differ because a duplicate
        // would make the write fail.
        int attrs = static_cast<int>(next() % 4);
        for (int i = 0; i < attrs; ++i) {
            std::string name = "a" + std::to_string(i);
            keldon_xmlnode_set_attr(n, name.c_str(), pick());
        }
        // Depth is 0 for the first call and nodes deeper than 4 get no children, which bounds the
        // recursion. Other nodes get 0 to 4.
        int children = depth > 4 ? 0 : static_cast<int>(next() % 5);
        for (int i = 0; i < children; ++i) {
            switch (next() % 5) {
                case 0:
                case 1: {
                    const char* names[] = {"host", "server", "x-y", "n.1", "_u", "caf\xc3\xa9", "ns:e"};
                    // The 7 has to match the number of names in the array above.
                    keldon_xmlnode* c = keldon_xmlnode_new(pool_, 0, names[next() % 7], nullptr,
                                                           KELDON_XMLNODE_ELEMENT, 0, 0, 0);
                    keldon_xmlnode_append_child(n, c);
                    // The parent keeps the child alive, so it can be filled after this reference
                    // is gone.
                    keldon_object_release(c);
                    fill(c, depth + 1);
                    break;
                }
                case 2: {
                    const char* t = pick();
                    keldon_object_release(keldon_xmlnode_append_text(n, t, std::strlen(t), 0));
                    break;
                }
                case 3: {
                    // CDATA comes back as written, except "]]>" and carriage returns,
                    // which XML cannot hold inside a section.
                    std::string t = pick();
                    if (t.find("]]>") == std::string::npos && t.find('\r') == std::string::npos) {
                        keldon_object_release(keldon_xmlnode_append_text(n, t.data(), t.size(), 1));
                    }
                    break;
                }
                // Comments get a fixed word, since some of the awkward strings hold "--", which
                // the writer refuses in a comment.
                default: {
                    keldon_xmlnode* c =
                        keldon_xmlnode_new(pool_, 0, "note", nullptr, KELDON_XMLNODE_COMMENT, 0, 0, 0);
                    keldon_xmlnode_append_child(n, c);
                    keldon_object_release(c);
                    break;
                }
            }
        }
    }

private:
    uint32_t next() {
        // The multiplication wraps at 32 bits, which unsigned arithmetic defines. The low 8 bits
        // are dropped because they repeat after a short period in a generator of this kind.
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    // Dividing the sizes gives the number of strings, so the table can grow without a change here.
    // Adding one does alter the trees that existing seeds produce.
    const char* pick() { return kAwkward[next() % (sizeof kAwkward / sizeof kAwkward[0])]; }
    keldon_mempool* pool_;
    uint32_t state_;
};

TEST_F(XmlTest, GeneratedTreesWithAwkwardTextParseBackTheSame) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        keldon_xmlnode* doc = document();
        keldon_xmlnode* root = element("root", doc);
        tree_maker(pool_, seed).fill(root, 0);
        // The loader collapses white space in text; attribute values stay exact here.
        keldon_xmlnode_normalize(doc, 0);
        // Only the element is written, not the document node above it. Parsing the result puts a
        // new document node around it, so whole documents can be compared afterwards.
        std::string written = serialise(root);
        keldon_xmlnode* back = parse(written);
        ASSERT_NE(back, nullptr) << written;
        // The writer puts each node on its own line, and those newlines come back as text. Both
        // sides are normalised the same way before the comparison.
        keldon_xmlnode_normalize(back, 0);
        ASSERT_EQ(describe(back), describe(doc)) << written;
        // And once more: what is read back writes the same text.
        EXPECT_EQ(serialise(static_cast<keldon_xmlnode*>(keldon_array_get(back->children, 0))), written);
    }
}

// Rows found by the fuzz target: what expat reads must always write back loadable.
TEST_F(XmlTest, ParsedDocumentsWriteBackTheSame) {
    const struct {
        const char* name;
        // The length 10 is given for the UTF-16 row because the text holds NUL bytes: 2 for the
        // byte order mark and 2 for each of the 4 characters.
        std::string doc;
    } cases[] = {
        {"version other than 1.0", "<?xml version=\"0.0\"?><r/>"},
        {"empty version", "<?xml version=\"\"?><r>:0</r>"},
        {"Latin-1 document", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xe9\">\xe9</r>"},
        {"UTF-16 document", std::string("\xff\xfe<\0r\0/\0>\0", 10)},
        {"references in attributes", "<r a=\"&#13;&#10;&#9;&lt;&quot;&apos;\" b='\"'/>"},
        {"entity expanded in an attribute", "<!DOCTYPE r [<!ENTITY e \"x&#38;#60;y\">]><r a=\"&e;\">&e;</r>"},
        {"text that looks like markup", "<r>&lt;![CDATA[ ]]&gt; &lt;!-- --&gt;</r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_xmlnode* doc = parse(c.doc);
        ASSERT_NE(doc, nullptr);
        keldon_xmlnode_normalize(doc, 0);
        std::string written;
        // The children of the document node are written one after another, so a declaration or
        // other node beside the root element is included.
        for (uint32_t i = 0; i < keldon_array_count(doc->children); ++i) {
            written += serialise(static_cast<keldon_xmlnode*>(keldon_array_get(doc->children, i)));
        }
        keldon_xmlnode* back = parse(written);
        ASSERT_NE(back, nullptr) << written;
        keldon_xmlnode_normalize(back, 0);
        std::string again;
        for (uint32_t i = 0; i < keldon_array_count(back->children); ++i) {
            again += serialise(static_cast<keldon_xmlnode*>(keldon_array_get(back->children, i)));
        }
        // The written texts are compared, not the trees, since a tree may differ on purpose: a
        // declaration read as ISO-8859-1 is written as UTF-8 and comes back so.
        EXPECT_EQ(again, written);
    }
}

TEST_F(XmlTest, CharactersXmlCannotCarryComeBackAsReplacement) {
    keldon_xmlnode* root = element("root");
    // The literal is split because a hex escape takes as many hex digits as follow, and the b
    // would become part of \x01.
    ASSERT_EQ(keldon_xmlnode_set_attr(root, "v",
                                      "a\x01"
                                      "b\xff"),
              1);
    add_text(root, "x\x02y");
    add_text(element("c", root), "p\x1bq", 1);
    keldon_xmlnode* back = parse(serialise(root));
    ASSERT_NE(back, nullptr);
    keldon_xmlnode_normalize(back, 0);
    // Each byte that can't be carried comes back as one replacement character, EF BF BD. The
    // original byte is lost, so these are the strings that do not survive a round trip.
    EXPECT_EQ(value(back, "root/@v"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(value(back, "root/text()"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(value(back, "root/c/text()"), "p\xEF\xBF\xBDq");
}

// ---- atomic save ---------------------------------------------------------------------------

class XmlSaveTest : public XmlTest {
protected:
    void SetUp() override {
        XmlTest::SetUp();
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/keldon_xml_save_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        target_ = (dir_ / "keldon.conf").string();
        // The old content is on disk when this statement ends, because the unnamed stream closes
        // there. The failure tests compare against it.
        std::ofstream(target_) << kOld;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        XmlTest::TearDown();
    }
    // A file that can't be opened reads as an empty string, which differs from kOld, so a vanished
    // target is noticed.
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The order of a directory listing is unspecified, so the names are sorted to compare them as
    // a list.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The declaration becomes child 0 of the document and root child 1; the failure test relies on
    // that index. The encoding latin1 is there to show that it is not what gets written.
    keldon_xmlnode* sample() {
        keldon_xmlnode* doc = document();
        keldon_xmlnode* decl =
            keldon_xmlnode_new(pool_, 0, "1.0", "latin1", KELDON_XMLNODE_DECLARATION, 0, 0, 0);
        keldon_xmlnode_append_child(doc, decl);
        keldon_object_release(decl);
        keldon_xmlnode* root = element("root", doc);
        add_text(element("port", element("server", root)), "80");
        return doc;
    }
    static constexpr const char* kOld = "<root><old/></root>\n";
    fs::path dir_;
    std::string target_;
};

TEST_F(XmlSaveTest, SaveReplacesTheFile) {
    ASSERT_EQ(keldon_xmlnode_save(sample(), target_.c_str(), nullptr, nullptr), 1);
    // The document node writes nothing itself, so its children start without indentation. Text
    // stands on a line of its own, one tab deeper than its element.
    EXPECT_EQ(read(target_),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<root>\n\t<server>\n\t\t<port>\n\t\t\t80\n\t\t</port>\n\t</server>\n</root>\n");
    // The target is the sole entry left in the folder, so a successful save leaves no working file
    // beside it.
    EXPECT_EQ(entries(), std::vector<std::string>{"keldon.conf"});
}

// Returning 0 from the prepare routine stops the save. The code set here must reach the caller
// unchanged, even though the save still has to clean up after it.
int refuse(keldon_file*, void*) {
    keldon_error_set(EPERM);
    return 0;
}

int record_fd(keldon_file* f, void* arg) {
    *static_cast<int*>(arg) = f->fd;
    return 1;
}

TEST_F(XmlSaveTest, PrepareRoutineSeesTheNewFile) {
    int fd = -1;
    // The routine gets the opened file and the caller's pointer, here used to bring the descriptor
    // out. The number is only checked, not used, once the save is over.
    ASSERT_EQ(keldon_xmlnode_save(sample(), target_.c_str(), record_fd, &fd), 1);
    EXPECT_GE(fd, 0);
}

struct failed_save_case {
    const char* name;
    std::string target;  // relative to the folder
    int broken;          // 1: the tree cannot be written; 2: the prepare routine refuses
    int32_t error;
};

// Whatever fails, the file that was there stays whole and no new file is left behind.
TEST_F(XmlSaveTest, FailedSaveLeavesTheOldFileWhole) {
    fs::create_directory(dir_ / "taken");
    // With a file inside, the folder is not empty, so the test can also check that its contents
    // survive the failed save.
    std::ofstream(dir_ / "taken" / "inside") << "x";
    const failed_save_case cases[] = {
        {"folder does not exist", "missing/keldon.conf", 0, ENOENT},
        {"a folder in the target's place", "taken", 0, EISDIR},
        {"a node that cannot be written", "keldon.conf", 1, EINVAL},
        {"prepare routine refuses", "keldon.conf", 2, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_xmlnode* doc = sample();
        if (c.broken == 1) {
            // Child 1 is the root element, after the declaration. A blank in an element name is
            // something the writer refuses with EINVAL.
            element("no good", static_cast<keldon_xmlnode*>(keldon_array_get(doc->children, 1)));
        }
        std::string path = (dir_ / c.target).string();
        keldon_error_set(0);
        EXPECT_EQ(keldon_xmlnode_save(doc, path.c_str(), c.broken == 2 ? refuse : nullptr, nullptr), 0);
        // The code must be that of the step that failed, not one left by the cleanup after it.
        EXPECT_EQ(keldon_error_get(), c.error);
        // The old file is checked in each case, including those that aim at another target,
        // together with the full list of names in the folder.
        EXPECT_EQ(read(target_), kOld);
        EXPECT_EQ(entries(), (std::vector<std::string>{"keldon.conf", "taken"}));
        EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
        EXPECT_EQ(read((dir_ / "taken" / "inside").string()), "x");
    }
}

TEST_F(XmlSaveTest, ParseFileErrors) {
    keldon_xmlparser* p = parser();
    keldon_error_set(0);
    EXPECT_EQ(keldon_xmlparser_parse_file(p, (dir_ / "absent").c_str()), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);

    // A file longer than one read, cut short.
    std::string doc = "<root>\n";
    for (int i = 0; i < 100; ++i) {
        doc += "  <host id=\"" + std::to_string(i) + "\"><port>80</port></host>\n";
    }
    std::ofstream(target_, std::ios::trunc) << doc;
    // A new parser is needed for each attempt, because one that has failed refuses further input.
    p = parser();
    EXPECT_EQ(keldon_xmlparser_parse_file(p, target_.c_str()), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
    EXPECT_EQ(p->error_line, 102);
    EXPECT_EQ(p->error_column, 0);
    EXPECT_EQ(keldon_xmlparser_root(p), nullptr);

    std::ofstream(target_, std::ios::app) << "</root>\n";
    p = parser();
    ASSERT_EQ(keldon_xmlparser_parse_file(p, target_.c_str()), 1);
    keldon_xmlnode* root = hold(keldon_xmlparser_root(p));
    ASSERT_NE(root, nullptr);
    keldon_xmlnode_normalize(root, 1);
    // After normalising, root holds nothing but the hosts, so index 99 is the last of the 100 and
    // agrees with the id read below.
    EXPECT_EQ(value(root, "root/99/port/text()"), "80");
    EXPECT_EQ(value(root, "root/host/@id"), "99");
}

// ---- paths ---------------------------------------------------------------------------------

class XmlPathTest : public XmlTest {
protected:
    void SetUp() override {
        XmlTest::SetUp();
        doc_ = parse(
            "<root><server>"
            "<host id=\"1\" Name=\"first\"><port>80</port></host>"
            "<host id=\"3\"><port>81</port><alias><real>/x</real></alias></host>"
            "<mixed>a<![CDATA[ b ]]>c<!--n--></mixed>"
            "<empty/>"
            "<nums i=\"12\" neg=\" -1\" big=\"4294967295\" over=\"4294967296\" low=\"-2147483649\" "
            "min=\"-2147483648\" e=\"\" junk=\"12x\" hex=\"0x10\" plus=\"+7\" blank=\" \" sign=\"-\"/>"
            "<flags a=\" yes \" b=\"Yes\" c=\"no\" d=\"yes no\"/>"
            "</server></root>");
        ASSERT_NE(doc_, nullptr);
        // The 0 keeps attribute values as they were parsed. The number and yes/no tests depend on
        // it, as they use values such as " -1", " yes " and a single blank.
        keldon_xmlnode_normalize(doc_, 0);
    }
    // Borrowed: parse() has already put the reference into held_, so tests must not release it.
    keldon_xmlnode* doc_ = nullptr;
};

struct value_case {
    const char* name;
    const char* path;
    const char* value;  // "<null>" for none
    int32_t error;      // when none
};

TEST_F(XmlPathTest, ValueTable) {
    // A step can be an element name, a child index, an attribute by name or position after @, or
    // text(). With several hosts the last one that has the rest of the path wins: @id gives 3.
    // Missing names report ENOENT, and an index past the end reports ERANGE. Element names are
    // compared with case, attribute names without. For text() the pieces "a", " b " and "c" are
    // joined and the comment is passed over.
    const value_case cases[] = {
        {"attribute of the last element reached", "root/server/host/@id", "3", 0},
        {"attribute of an indexed element", "root/server/0/@id", "1", 0},
        {"attribute names ignore case", "root/server/0/@name", "first", 0},
        {"attribute by position", "root/server/0/@1", "first", 0},
        {"attribute position past the end", "root/server/0/@2", "<null>", ERANGE},
        {"missing attribute", "root/server/0/@nope", "<null>", ENOENT},
        {"backtracks to the host that has the path", "root/server/host/alias/real/text()", "/x", 0},
        {"text of the last element reached", "root/server/host/port/text()", "81", 0},
        {"text of an indexed element", "root/server/0/port/text()", "80", 0},
        {"text node by index", "root/server/host/port/0", "80", 0},
        {"text and CDATA concatenated", "root/server/mixed/text()", "a b c", 0},
        {"CDATA by index", "root/server/mixed/1", " b ", 0},
        {"comment is no value", "root/server/mixed/3", "<null>", ENOENT},
        {"element without text", "root/server/empty/text()", "<null>", ENOENT},
        {"element itself is no value", "root/server/empty", "<null>", ENOENT},
        {"index past the end", "root/server/99/@id", "<null>", ERANGE},
        {"names are case-sensitive", "root/Server/host/@id", "<null>", ENOENT},
        {"unknown rest", "root/server/host/other()", "<null>", ENOENT},
        {"attribute with more path after it", "root/server/host/@id/x", "<null>", ENOENT},
        {"leading and doubled separators are skipped", "/root//server/0/port/text()", "80", 0},
        {"trailing separator addresses the element", "root/server/host/port/", "<null>", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from -1, a code the table doesn't use, shows that a failed lookup sets the
        // error itself. After a success the code is not checked.
        keldon_error_set(-1);
        EXPECT_EQ(value(doc_, c.path), c.value);
        if (std::string(c.value) == "<null>") {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
    }
}

TEST_F(XmlPathTest, FindReportsWhereItStopped) {
    const char* rest = nullptr;
    const keldon_xmlnode* last = nullptr;
    EXPECT_EQ(keldon_xmlnode_find(doc_, "root/server/host/missing", '/', &rest, &last), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    // On failure the rest points at the step that could not be resolved, and last is the element
    // reached before it, here the host with id 3. Unlike the attribute string, last is not
    // released: it carries no reference for the caller.
    EXPECT_STREQ(rest, "missing");
    ASSERT_NE(last, nullptr);
    keldon_string* id = keldon_xmlnode_attr_get(last, "id");
    EXPECT_EQ(text(id), "3");
    keldon_object_release(id);

    // An empty path finds the starting node itself and still returns a new reference to it.
    keldon_xmlnode* found = keldon_xmlnode_find(doc_, "", '/', &rest, &last);
    EXPECT_EQ(found, doc_);
    keldon_object_release(found);
}

// Used for numbers and for yes/no values alike, since the two getters take the same arguments.
struct int_case {
    const char* name;
    const char* path;
    int result;
    int32_t value;  // stored, or the untouched start value
};

TEST_F(XmlPathTest, IntegersOutOfRangeFail) {
    // Values up to 4294967295 are accepted and stored with the same 32 bits, so that one reads as
    // -1; one more fails. Below zero the limit is -2147483648. An empty value gives 0, but a lone
    // blank or a lone sign is an error.
    const int_case cases[] = {
        {"plain", "root/server/nums/@i", 1, 12},
        {"leading blank and sign", "root/server/nums/@neg", 1, -1},
        {"plus sign", "root/server/nums/@plus", 1, 7},
        {"all ones wraps as unsigned", "root/server/nums/@big", 1, -1},
        {"lowest", "root/server/nums/@min", 1, INT32_MIN},
        {"empty reads as 0", "root/server/nums/@e", 1, 0},
        {"missing gives the default", "root/server/nums/@none", 1, 555},
        {"above 32 bits", "root/server/nums/@over", 0, 99},
        {"below the lowest", "root/server/nums/@low", 0, 99},
        {"trailing junk", "root/server/nums/@junk", 0, 99},
        {"hexadecimal", "root/server/nums/@hex", 0, 99},
        {"only a blank", "root/server/nums/@blank", 0, 99},
        {"only a sign", "root/server/nums/@sign", 0, 99},
        {"text of an element", "root/server/0/port/text()", 1, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start value 99 and the default 555 differ, so the result tells whether the call left
        // the output alone, as it must on failure, or stored the default.
        int32_t v = 99;
        EXPECT_EQ(keldon_xmlnode_get_int(doc_, c.path, '/', &v, 555), c.result);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(XmlPathTest, Booleans) {
    // Outer blanks are dropped before the comparison, so " yes " counts as yes, but "Yes" and "yes
    // no" are errors. A missing attribute stores the default as given: 555 is not reduced to 1.
    const int_case cases[] = {
        {"white space collapsed", "root/server/flags/@a", 1, 1},
        {"case matters", "root/server/flags/@b", 0, 99},
        {"no", "root/server/flags/@c", 1, 0},
        {"two words", "root/server/flags/@d", 0, 99},
        {"missing gives the default", "root/server/flags/@e", 1, 555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t v = 99;
        EXPECT_EQ(keldon_xmlnode_get_bool(doc_, c.path, '/', &v, 555), c.result);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(XmlPathTest, NodePaths) {
    keldon_xmlnode* doc = parse("<root><server><host/><host><port/></host><host/><x/></server></root>");
    ASSERT_NE(doc, nullptr);
    // The index in the search counts all children, while the one in the resulting path counts
    // siblings of the same name from 0. Child 3 of server is the sole x and gets no index; child 1
    // is the second host and becomes host@1. The document node adds nothing, so its own path is
    // empty.
    const struct {
        const char* find;
        const char* path;
    } cases[] = {
        {"0/0/1", "/root/server/host@1"},
        {"0/0/0", "/root/server/host@0"},
        {"0/0/3", "/root/server/x"},
        {"0/0/1/0", "/root/server/host@1/port"},
        {"0", "/root"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.find);
        keldon_xmlnode* n = keldon_xmlnode_find(doc, c.find, '/', nullptr, nullptr);
        ASSERT_NE(n, nullptr);
        keldon_string* s = hold(keldon_string_new(pool_, 0, ""));
        EXPECT_EQ(keldon_xmlnode_path(n, s), 1);
        EXPECT_EQ(text(s), c.path);
        keldon_object_release(n);
    }
}

// ---- tree operations -----------------------------------------------------------------------

TEST_F(XmlTest, AppendMovesANodeBetweenParents) {
    keldon_xmlnode* a = element("a");
    keldon_xmlnode* b = element("b");
    keldon_xmlnode* x = element("x", a);
    element("y", a);
    // Appending a node that already has a parent takes it out of the old one first, so a node is
    // never in two lists. The reference count checked below shows that the old parent's reference
    // was dropped as well.
    ASSERT_EQ(keldon_xmlnode_append_child(b, x), 1);
    EXPECT_EQ(describe(a), "E(1:a){E(1:y);}");
    EXPECT_EQ(describe(b), "E(1:b){E(1:x);}");
    EXPECT_EQ(x->parent, b);
    EXPECT_EQ(x->refcount, 1);  // only b holds it
    // Appending to the same parent moves it to the end.
    element("z", b);
    ASSERT_EQ(keldon_xmlnode_append_child(b, x), 1);
    EXPECT_EQ(describe(b), "E(1:b){E(1:z);E(1:x);}");

    keldon_error_set(0);
    EXPECT_EQ(keldon_xmlnode_remove_child(a, x), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    // Removal drops the reference of b, the last one there is. Without this extra one x would be
    // freed before its fields are read below.
    ASSERT_EQ(keldon_object_retain(x), 1);
    ASSERT_EQ(keldon_xmlnode_remove_child(b, x), 1);
    EXPECT_EQ(x->parent, nullptr);
    EXPECT_EQ(x->refcount, 1);
    keldon_object_release(x);
}

TEST_F(XmlTest, AppendingUnderItselfIsRefusedInsteadOfMakingACycle) {
    keldon_xmlnode* a = element("a");
    keldon_xmlnode* b = element("b", a);
    keldon_xmlnode* c = element("c", b);
    keldon_error_set(0);
    // Three forms of the same mistake: a node under itself, under its grandchild and under its
    // child. In a cycle the nodes would keep each other alive and recursive operations would not
    // end, so the tree must come out unchanged.
    EXPECT_EQ(keldon_xmlnode_append_child(a, a), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_xmlnode_append_child(c, a), 0);
    EXPECT_EQ(keldon_xmlnode_append_child(c, b), 0);
    EXPECT_EQ(describe(a), "E(1:a){E(1:b){E(1:c);};}");
}

TEST_F(XmlTest, NodeReleasedByItsRegistryLeavesItsParent) {
    keldon_xmlnode* parent = element("parent");
    keldon_registry* reg = keldon_registry_new(pool_);
    ASSERT_NE(reg, nullptr);
    keldon_registry* old = keldon_thread_get_registry(KELDON_CURRENT);
    // The node is created while this registry is current, so it is entered there. The old one is
    // put back at once, so that later objects don't land in the registry about to be released.
    keldon_thread_set_registry(reg, KELDON_CURRENT);
    keldon_xmlnode* child = keldon_xmlnode_new(pool_, 0, "child", nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0);
    keldon_thread_set_registry(old, KELDON_CURRENT);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(keldon_xmlnode_append_child(parent, child), 1);
    keldon_object_release(child);  // the parent's reference is the only one now
    keldon_object_release(reg);    // ... and the registry releases it once more
    // The registry's release takes away the last reference, which was the parent's. The node must
    // then remove itself from the parent's list, or the count and the write below would run into a
    // freed node.
    EXPECT_EQ(keldon_xmlnode_child_count(parent), 0);
    EXPECT_EQ(serialise(parent), "<parent/>\n");
}

TEST_F(XmlTest, ChildrenSurviveTheirParent) {
    // Made directly instead of through element(), which would hold the parent and release it again
    // at teardown.
    keldon_xmlnode* parent = keldon_xmlnode_new(pool_, 0, "p", nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0);
    keldon_xmlnode* child = element("c", parent);
    ASSERT_EQ(keldon_object_retain(child), 1);
    keldon_object_release(parent);
    // The link to the parent is not a reference, so it has to be cleared when the parent goes;
    // otherwise the child would point at freed memory.
    EXPECT_EQ(child->parent, nullptr);
    // Null with error 0 means that there is no parent, as opposed to a failed call. The preset
    // EINVAL proves that the code is cleared.
    keldon_error_set(EINVAL);
    EXPECT_EQ(keldon_xmlnode_parent(child), nullptr);
    EXPECT_EQ(keldon_error_get(), 0);
    keldon_object_release(child);
}

TEST_F(XmlTest, ChildAccess) {
    keldon_xmlnode* n = element("n");
    keldon_error_set(0);
    // A node without children answers any index with EINVAL. Once it has some, an index past the
    // end gives ERANGE instead, as checked below.
    EXPECT_EQ(keldon_xmlnode_child(n, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_xmlnode* a = element("a", n);
    keldon_xmlnode* b = element("B", n);
    add_text(n, "one ");
    add_text(n, "two");  // merged into the text before
    add_text(n, "c", 1);
    EXPECT_EQ(keldon_xmlnode_child_count(n), 4);
    EXPECT_EQ(keldon_xmlnode_child(n, 4), nullptr);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(keldon_xmlnode_child_index(n, b), 1);
    EXPECT_EQ(keldon_xmlnode_child_index(n, n), -1);
    EXPECT_EQ(keldon_xmlnode_child_index(n, nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    ASSERT_EQ(keldon_xmlnode_swap_children(n, 0, 1), 1);
    EXPECT_EQ(keldon_xmlnode_child_index(n, a), 1);
    EXPECT_EQ(keldon_xmlnode_swap_children(n, 0, 4), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(describe(n), "E(1:n){E(1:B);E(1:a);T(7:one two);C(1:c);}");

    // The number n counts matches, not children, so the second text or CDATA node is the one at
    // child position 3. A null name matches any name, and the mask can combine node types. The
    // expected pointers reflect the order after the swap, with B before a.
    const struct {
        const char* name;
        uint32_t flags;
        uint32_t mask;
        uint32_t n;
        keldon_xmlnode* want;
    } finds[] = {
        {"b", 0, KELDON_XMLNODE_ELEMENT, 0, nullptr},
        {"b", KELDON_CMP_NOCASE, KELDON_XMLNODE_ELEMENT, 0, b},
        {"?", KELDON_CMP_WILDCARD | KELDON_CMP_SWAP, KELDON_XMLNODE_ELEMENT, 1, a},
        {nullptr, 0, KELDON_XMLNODE_ELEMENT, 1, a},
        {nullptr, 0, KELDON_XMLNODE_ELEMENT, 2, nullptr},
        {nullptr, 0, KELDON_XMLNODE_TEXT | KELDON_XMLNODE_CDATA, 1,
         static_cast<keldon_xmlnode*>(n->children->items[3])},
    };
    for (const auto& f : finds) {
        SCOPED_TRACE(f.name ? f.name : "any");
        keldon_error_set(0);
        keldon_xmlnode* got = keldon_xmlnode_find_child(n, f.name, f.flags, f.mask, f.n);
        EXPECT_EQ(got, f.want);
        if (got == nullptr) {
            EXPECT_EQ(keldon_error_get(), ENOENT);
        }
        // Reached with null for the rows that find nothing, so it relies on release accepting
        // null.
        keldon_object_release(got);
    }
}

TEST_F(XmlTest, AttributesOnlyOnElements) {
    keldon_xmlnode* t = hold(keldon_xmlnode_new(pool_, 0, "x", nullptr, KELDON_XMLNODE_TEXT, 0, 0, 0));
    keldon_error_set(0);
    EXPECT_EQ(keldon_xmlnode_set_attr(t, "a", "1"), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_xmlnode_attr_count(t), 0);
    keldon_xmlnode* e = element("e");
    ASSERT_EQ(keldon_xmlnode_set_attr(e, "Id", "1"), 1);
    // Both spellings are kept as separate attributes. Reading by name ignores case and gives the
    // first one stored, which is why "ID" yields 1 and not 2.
    ASSERT_EQ(keldon_xmlnode_set_attr(e, "id", "2"), 1);  // duplicates stay
    EXPECT_EQ(keldon_xmlnode_attr_count(e), 2);
    keldon_string* v = keldon_xmlnode_attr_get(e, "ID");
    EXPECT_EQ(text(v), "1");
    keldon_object_release(v);
    keldon_string* name = keldon_xmlnode_attr_name_at(e, 1);
    EXPECT_EQ(text(name), "id");
    keldon_object_release(name);
    // Positions count from 0, so 2 is just past the end of the two attributes.
    EXPECT_EQ(keldon_xmlnode_attr_value_at(e, 2), nullptr);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(keldon_xmlnode_attr_count(nullptr), -1);
}

TEST_F(XmlTest, CloneIsDeepAndIndependent) {
    keldon_xmlnode* doc =
        parse("<?xml version=\"1.0\"?><root a=\"1\"><b>t<![CDATA[c]]></b><!--m--><?p d?></root>");
    ASSERT_NE(doc, nullptr);
    keldon_xmlnode* copy = hold(keldon_xmlnode_clone_in(pool_, 0, doc));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(describe(copy), describe(doc));
    keldon_xmlnode* b = keldon_xmlnode_find(copy, "root/b", '/', nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    // A copy carries no position: its line is 0, while parsed nodes count lines from 1. It is also
    // marked as unregistered although the flags passed were 0, so its owner has to release it.
    EXPECT_EQ(b->line, 0);
    EXPECT_TRUE(b->flags & KELDON_OBJ_UNREGISTERED);
    keldon_string_set(static_cast<keldon_xmlnode*>(b->children->items[0])->name, "changed");
    keldon_object_release(b);
    // The text is changed in the copy alone. The original still reads "tc", which shows that the
    // strings are not shared between the trees.
    EXPECT_EQ(value(doc, "root/b/text()"), "tc");
    EXPECT_EQ(value(copy, "root/b/text()"), "changedc");
}

TEST_F(XmlTest, NormaliseKeepsCdataAndCollapsesAttributesOnRequest) {
    keldon_xmlnode* doc =
        parse("<r a=\"  x &#10; y \"><t>  one\n two  </t><c><![CDATA[  keep \n ]]></c><!--  m  --> \n </r>");
    ASSERT_NE(doc, nullptr);
    // Copied before normalising, so that the two settings start from the same raw tree.
    keldon_xmlnode* copy = hold(keldon_xmlnode_clone_in(pool_, 0, doc));
    // Text is trimmed and its inner blanks collapsed with either setting, and nodes holding
    // nothing but white space vanish. The flag decides about attributes alone: "  x \n y " stays
    // as it is with 0 and becomes "x y" with 1. CDATA and comments keep their spacing.
    keldon_xmlnode_normalize(doc, 0);
    EXPECT_EQ(describe(doc),
              "E(4:ROOT){E(1:r a=[  x \n y ]){E(1:t){T(7:one two);};E(1:c){C(9:  keep \n );};M(5:  m  );};}");
    keldon_xmlnode_normalize(copy, 1);
    EXPECT_EQ(describe(copy),
              "E(4:ROOT){E(1:r a=[x y]){E(1:t){T(7:one two);};E(1:c){C(9:  keep \n );};M(5:  m  );};}");
}

TEST_F(XmlTest, GettersOfEmptyFields) {
    keldon_xmlnode* n = element("n");
    keldon_error_set(EINVAL);
    // An element made without a value gives null with error 0: the field is empty, but the call
    // did not fail.
    EXPECT_EQ(keldon_xmlnode_value(n), nullptr);
    EXPECT_EQ(keldon_error_get(), 0);
    keldon_string* name = keldon_xmlnode_name(n);
    EXPECT_EQ(text(name), "n");
    keldon_object_release(name);
    EXPECT_EQ(keldon_xmlnode_type(nullptr), -1);
    EXPECT_EQ(keldon_xmlnode_child_count(nullptr), -1);
    EXPECT_EQ(keldon_xmlnode_type(n), KELDON_XMLNODE_ELEMENT);
    // Null bytes are refused even with length 0, so this can't be used to add an empty text node.
    EXPECT_EQ(keldon_xmlnode_append_text(n, nullptr, 0, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(XmlTest, DumpListsTheTree) {
    keldon_xmlnode* doc =
        parse("<?xml version=\"1.0\"?><root a='say \"x\"'><b>t</b><![CDATA[c]]><!--m--><?p d?></root>");
    ASSERT_NE(doc, nullptr);
    // The dump goes to standard error, so that is what gets captured. Capturing must start before
    // the call and be read straight after it.
    testing::internal::CaptureStderr();
    keldon_xmlnode_dump(doc, 0);
    std::string out = testing::internal::GetCapturedStderr();
    // The dump indents by two blanks per level: the document at 0, root at 2, its children at 4
    // and the text inside b at 6. Quotes in the attribute appear unescaped, so this form is for
    // reading and not for loading again. Searching for single lines leaves the rest of the layout
    // free to change.
    EXPECT_NE(out.find("<ROOT\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  <?xml version=\"1.0\"?>\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" a='say \"x\"'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("      t\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    <![CDATA[c]]>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    <!--m-->\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    <?p d?>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  </root>\n"), std::string::npos) << out;
}

}  // namespace
