// Server-side include documents processed on their own: the scanner with openers that break
// off, closing dashes and pieces cut anywhere, the directive parser's attribute syntax, the
// conditionals' states, encodings and reports, size and date formats, path resolution, and
// the module's settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/detail/module_support.h"
#include "modules/ssi.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/modules/support/module_server.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::temp_dir;
using keldon::test::write_file;

// Null outside a test, so capture_write drops bytes instead of touching a dead buffer. It is per
// thread: a write made on another thread would find null there and not be captured.
thread_local std::string* written = nullptr;

// Does nothing but report success. new_request installs it both before and after capture_write in
// the writer's argument list, so only what goes through capture_write ends up in the captured
// text.
int capture_begin(keldon_request*, uintptr_t) {
    return 1;
}
// Appends by length, so zero bytes in the output are kept. It returns 1 even when nothing is being
// captured, and the code under test then goes on as after a successful write.
int capture_write(keldon_request*, const void* bytes, uint64_t n) {
    if (written != nullptr) {
        written->append(static_cast<const char*>(bytes), n);
    }
    return 1;
}

// A null string becomes a visible marker, which lets a comparison tell "no string" from an empty
// one; PathResolution uses the marker as the expected text of a refused path. The length is passed
// on, so embedded zero bytes do not shorten the copy.
std::string str(const keldon_string* s) {
    return s == nullptr ? "<null>" : std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// A document of an internal request for /dir/page.shtml whose response is captured.
class SsiDocTest : public keldon::test::PoolTest {
protected:
    // The objects come from the base fixture's pool, so the base runs first. The capture pointer
    // is set last: if one of the checks above it stops the set-up, nothing is pointed at out_.
    void SetUp() override {
        PoolTest::SetUp();
        host_ = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, root_.path().c_str());
        ASSERT_NE(host_, nullptr);
        conf_.extensions = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        conf_.exec_paths = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        conf_.shell = keldon_string_new(pool_, 0, "/bin/sh");
        ASSERT_TRUE(conf_.extensions && conf_.exec_paths && conf_.shell);
        written = &out_;
    }
    // Runs in the reverse order of SetUp: capture stops first, then the settings' objects go, then
    // the host, and the pool's fixture comes last. No test here sets conf_.time_format, and only
    // ConfigDirective sets error_message, so release_all regularly gets null fields.
    void TearDown() override {
        written = nullptr;
        keldon::detail::release_all(conf_.extensions, conf_.exec_paths, conf_.shell, conf_.time_format,
                                    conf_.error_message);
        keldon_object_release(host_);
        PoolTest::TearDown();
    }

    // The caller owns the request and must release it. The check for null is an EXPECT because a
    // function that returns a value cannot use ASSERT; callers therefore have to test the result
    // themselves.
    keldon_request* new_request(const char* path) {
        keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", path, nullptr, 0, host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            keldon_response_set_writer(r, capture_begin, capture_write, capture_begin);
        }
        return r;
    }

    // A document's state, ended and released with it.
    struct doc {
        keldon_request* r = nullptr;
        keldon_ssi_state st{};
        // True only after a successful keldon_ssi_state_init, so the destructor never ends a state
        // that was not set up.
        bool ok = false;
        // The state is ended while its request is still alive, since it was initialised on that
        // request; releasing the request first would leave the state with a dangling pointer.
        ~doc() {
            if (ok) {
                keldon_ssi_end(&st);
            }
            if (r != nullptr) {
                keldon_object_release(r);
            }
        }
    };
    // Fills the caller's object in place and does not return one, because the state is tied to its
    // request by address and must not move. If the request could not be made, the && skips the
    // initialisation and ok stays false, which callers check before feeding anything.
    void begin(doc& d, const char* path = "/dir/page.shtml") {
        d.r = new_request(path);
        d.ok = d.r != nullptr && keldon_ssi_state_init(&d.st, d.r, &conf_) == 1;
    }

    // The document's output when it is fed in the given pieces.
    std::string run(const std::vector<std::string>& pieces, const char* path = "/dir/page.shtml") {
        // Tests call this several times, and each call must see only its own output.
        out_.clear();
        {
            // The inner block destroys the document before out_ is read, so the result is that of
            // a finished document, including what ending does with an opener, a directive or a
            // conditional still open.
            doc d;
            begin(d, path);
            EXPECT_TRUE(d.ok);
            for (const std::string& p : pieces) {
                // Testing ok first keeps a failed start from being followed by a feed into an
                // uninitialised state.
                EXPECT_TRUE(d.ok && keldon_ssi_feed(&d.st, p.data(), p.size()) == 1);
            }
        }
        return out_;
    }
    // The same text whole, byte by byte and in pieces of seven: the three must agree.
    std::string run_cut(const std::string& doc) {
        // Takes the uncut result as the reference; the two cut runs reuse out_, which is why it is
        // held as a copy. A caller compares only this value, and the checks below extend the
        // comparison to the cuts.
        std::string whole = run({doc});
        std::vector<std::string> bytes, sevens;
        for (char c : doc) {
            bytes.emplace_back(1, c);
        }
        // Seven does not line up with the markup's own parts: "<!--#echo text=hi -->" becomes
        // "<!--#ec", "ho text" and "=hi -->", so the name and the attribute are both split. The
        // last piece may be shorter, as substr stops at the end.
        for (size_t i = 0; i < doc.size(); i += 7) {
            sevens.push_back(doc.substr(i, 7));
        }
        EXPECT_EQ(run(bytes), whole) << "byte by byte";
        EXPECT_EQ(run(sevens), whole) << "pieces of seven";
        return whole;
    }

    temp_dir root_;
    keldon_host* host_ = nullptr;
    // Starts zeroed, so #exec cmd is off and there is no error text until a test says otherwise.
    // begin() passes it anew for each document, so a change made between two runs counts from the
    // next run on.
    keldon_ssi_conf conf_{};
    std::string out_;
};

// In most tables out is the complete output, but two tables keep only part of it:
// VariablesSetEchoAndPrintenv stores the bare message, and ReportsOfIncludeExecAndFileFacts stores
// "directive: message". Their loops build the full report around it.
struct DocCase {
    const char* name;
    std::string doc;
    std::string out;
};

// ---- the scanner -------------------------------------------------------------------------------

TEST_F(SsiDocTest, ScannerOpenersDashesAndPieces) {
    // Longer than the 1023 bytes a directive keeps, so the cut falls inside the value and the
    // closing dashes are still found far behind it.
    const std::string long_text(2000, 'a');
    // A few rows fix finer rules. In "<!-- \t\x01y" the space, the tab and the control byte each
    // come out as one space, giving three. In "<<!--#echo" the second < only breaks off the first
    // and does not begin an opener itself. In "text=a-- -- -->" the unquoted value ends at the
    // blank, so "a--" is written and the lone "--" is lost.
    const DocCase cases[] = {
        {"plain text and markup pass", "a<b>c</b><!DOCTYPE x><!-- note -->",
         "a<b>c</b><!DOCTYPE x><!-- note -->"},
        {"directive replaced", "a<!--#echo text=hi -->b", "ahib"},
        {"blanks before the hash", "<!--  \t#echo text=hi -->", "hi"},
        {"other byte after the opener", "<!--x", "<!--x"},
        {"blanks then another byte: one space each", "<!-- \t\x01y", "<!--   y"},
        {"line break after the opener is text", "<!--\n#echo text=hi -->", "<!--\n#echo text=hi -->"},
        {"a < before the opener hides it", "<<!--#echo text=hi -->", "<<!--#echo text=hi -->"},
        {"broken at each step", "<x<!x<!-x", "<x<!x<!-x"},
        {"three closing dashes removed", "<!--#echo text=hi --->", "hi"},
        {"dashes inside the directive kept", "<!--#echo text=a-b--c -->", "a-b--c"},
        {"dashes without > go on", "<!--#echo text=a-- -- -->", "a--"},
        {"unterminated directive dropped", "x<!--#echo text=hi", "x"},
        {"partial opener at the end dropped", "x<!-", "x"},
        {"directive name in any case", "<!--#EcHo TEXT=x -->", "x"},
        {"empty directive", "a<!--# -->b", "ab"},
        {"long directive keeps its first 1023 bytes", "<!--#echo text=" + long_text + " -->",
         std::string(1011, 'a')},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_cut(c.doc), c.out);
    }
}

TEST_F(SsiDocTest, LineNumbersOfReports) {
    EXPECT_EQ(run_cut("\n\n<!--#bogus -->"),
              "\n\n[XSSI Error in directive bogus in line 3: Unknown directive]");
    // The line is the one on which the directive ends.
    EXPECT_EQ(run_cut("<!--#bogus x=\ny=\nz -->"),
              "[XSSI Error in directive bogus in line 3: Unknown directive]");
    EXPECT_EQ(run_cut("a\r\n<!--#bogus -->\r\n"),
              "a\r\n[XSSI Error in directive bogus in line 2: Unknown directive]\r\n");
}

// ---- attribute syntax --------------------------------------------------------------------------

TEST_F(SsiDocTest, AttributeSyntax) {
    // Expected texts have been through echo's default entity encoding, hence &quot; and &#39; for
    // quotes that the parser has already unescaped. An attribute that is dropped gives empty
    // output and no report, unlike an echo written with no attributes at all. The unclosed quote
    // keeps the blank before the closing dashes, since those are removed before the value is read.
    const DocCase cases[] = {
        {"double quotes with escapes", R"(<!--#echo text="a \"b\" \\ c" -->)", "a &quot;b&quot; \\ c"},
        {"single quotes", R"(<!--#echo text='it\'s' -->)", "it&#39;s"},
        {"backquotes", "<!--#echo text=`x y` -->", "x y"},
        {"blanks around =", "<!--#echo text =  \"v\" -->", "v"},
        {"repeated name replaces", "<!--#echo text=a text=b -->", "b"},
        {"name of any case", "<!--#echo TeXt=v -->", "v"},
        {"line break after the name", "<!--#echo\ntext=v -->", "v"},
        {"line break after an unquoted value", "<!--#echo text=v\n-->", "v"},
        {"line break after a quoted value drops it", "<!--#echo text=\"v\"\n-->", ""},
        {"CR LF after a quoted value drops it", "<!--#echo text=\"v\"\r\n-->", ""},
        {"nothing after = drops it", "<!--#echo text= -->", ""},
        {"= without a name drops it", "<!--#echo =x -->", ""},
        {"unclosed quote runs to the end", "<!--#echo text=\"a b -->", "a b "},
        {"words before = lose all but the first", "<!--#echo text junk=v -->", "v"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_cut(c.doc), c.out);
    }
}

TEST_F(SsiDocTest, VariablesSetEchoAndPrintenv) {
    // The same variable is found as x and as X, so names are looked up without regard to case. The
    // stored value is raw; only echo encodes it, and encoding=none shows it unchanged.
    EXPECT_EQ(run({"<!--#set var=x value=\"<1>\" --><!--#echo var=x -->|<!--#echo var=X encoding=none -->"}),
              "&lt;1&gt;|<1>");
    // The variable is set in one piece and read in the next, so it has to survive between feeds.
    // In the text, $x gives 1, \$x gives a literal $x, and ${x}y gives 1 followed by y; without
    // the braces the name would be xy.
    EXPECT_EQ(run({"<!--#set var=x value=1 -->", R"(<!--#echo text="$x\$x${x}y" -->)"}), "1$x1y");
    // Not in the table: nothing; the encoding is not even read then.
    EXPECT_EQ(run({"<!--#echo var=nope encoding=bogus -->"}), "");
    const DocCase reports[] = {
        {"echo without attributes", "<!--#echo -->", "Missing 'var' attribute"},
        {"set without var", "<!--#set value=1 -->", "Missing 'var' attribute"},
        {"set without value", "<!--#set var=a -->", "Missing 'value' attribute"},
        {"set with an empty var", "<!--#set var=\"\" value=1 -->", "'var' attribute cannot be empty"},
    };
    for (const DocCase& c : reports) {
        SCOPED_TRACE(c.name);
        // Cuts the directive's name out of the document: the five bytes of "<!--#" are skipped and
        // the name runs to the first blank. For "<!--#set value=1 -->" the blank is at 8, so three
        // bytes, "set", are taken.
        std::string name = c.doc.substr(5, c.doc.find(' ') - 5);
        EXPECT_EQ(run({c.doc}), "[XSSI Error in directive " + name + " in line 1: " + c.out + "]");
    }
    // printenv writes the whole table, escaped, in order; a variable set last is the last line.
    std::string env = run({"<!--#set var=zz_last value=\"a&b\" --><!--#printenv -->"});
    const std::string last = "zz_last=a&amp;b\n";
    // Only the end is compared, because the rest of the table depends on the request. The size is
    // tested first: with output shorter than the expected ending the subtraction would wrap and
    // substr would throw, so the whole text is compared instead and shown in the failure.
    EXPECT_EQ(env.size() >= last.size() ? env.substr(env.size() - last.size()) : env, last) << env;
    // With url encoding the = and the line feed that printenv adds are coded too, as %3D and %0A,
    // so the whole line is encoded and not just the value.
    env = run({"<!--#set var=v value=\"a b\" --><!--#printenv encoding=url -->"});
    const std::string coded = "v%3Da%20b%0A";
    EXPECT_EQ(env.size() >= coded.size() ? env.substr(env.size() - coded.size()) : env, coded) << env;
}

TEST_F(SsiDocTest, Encodings) {
    // The name of an encoding is matched in any case, as the URL row shows. url leaves / and ~
    // alone but codes the blank and &. reverse-url decodes %20, keeps + as it is, and passes an
    // incomplete escape such as a final % through unchanged.
    const DocCase cases[] = {
        {"entity by default", R"(<!--#echo text="<a href='x'>&" -->)", "&lt;a href=&#39;x&#39;&gt;&amp;"},
        {"none", R"(<!--#echo text="<b>" encoding=none -->)", "<b>"},
        {"url", R"(<!--#echo text="a b&c/d~" encoding=URL -->)", "a%20b%26c/d~"},
        {"reverse-url keeps +", R"(<!--#echo text="a%20b+c" encoding=reverse-url -->)", "a b+c"},
        {"reverse-url with a broken escape", R"(<!--#echo text="100%" encoding=reverse-url -->)", "100%"},
        {"empty keeps the default", R"(<!--#echo text="<" encoding="" -->)", "&lt;"},
        {"anything else reports and writes nothing", R"(<!--#echo text="x" encoding=base64 -->)",
         "[XSSI Error in directive echo in line 1: 'encoding' attribute can only have 'none', 'url', "
         "'reverse-url', or 'entity' as value]"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run({c.doc}), c.out);
    }
}

TEST_F(SsiDocTest, ConfigDirective) {
    // The configured text stands in for the complete report, with no directive name or line number
    // added.
    EXPECT_EQ(run({"<!--#config errmsg=oops --><!--#bogus -->"}), "oops");
    // errormsg is accepted as a second spelling of errmsg. An empty value sets no replacement, so
    // the built-in report appears.
    EXPECT_EQ(run({"<!--#config errormsg=\"\" --><!--#bogus -->"}),
              "[XSSI Error in directive bogus in line 1: Unknown directive]");
    EXPECT_EQ(
        run({"<!--#config -->"}),
        "[XSSI Error in directive config in line 1: Missing 'errmsg', 'timefmt' or 'sizefmt' attribute]");
    EXPECT_EQ(run({"<!--#config sizefmt=kb -->"}),
              "[XSSI Error in directive config in line 1: 'sizefmt' attribute can only have 'bytes' or "
              "'abbrev' as value]");
    // The time format changes the date variables at once.
    std::string out = run({"<!--#config timefmt=\"%Y!\" --><!--#echo var=DATE_GMT -->"});
    // The year itself is not compared, as it changes; four digits and the exclamation mark make
    // five bytes.
    EXPECT_EQ(out.size(), 5u) << out;
    EXPECT_EQ(out.back(), '!') << out;
    // A configured error text replaces every report.
    conf_.error_message = keldon_string_new(pool_, 0, "[failed]");
    // Both directives fail for different reasons, yet the text is the same. It takes effect
    // because run() starts a new document from conf_; a document already begun is not involved.
    EXPECT_EQ(run({"<!--#bogus --><!--#echo -->"}), "[failed][failed]");
}

// Request text in a report cannot open markup; the fixed messages stay as they are.
TEST_F(SsiDocTest, ReportsAreEscaped) {
    // The > inside the name does not end the directive, since no two dashes stand before it.
    EXPECT_EQ(run({"<!--#<b> -->"}), "[XSSI Error in directive &lt;b&gt; in line 1: Unknown directive]");
    // The stray parenthesis makes the expression invalid, so the report quotes it after $q has
    // been replaced. The markup thus reaches the report through a variable and not from the
    // directive's own text.
    std::string out = run({"<!--#set var=q value=\"<i>\" --><!--#if expr=\"$q )\" --><!--#endif -->"});
    EXPECT_EQ(out.find("<i>"), std::string::npos) << out;
    // Guards the check before it: if no report were written at all, the absence of raw markup
    // would prove nothing.
    EXPECT_NE(out.find("&lt;i&gt;"), std::string::npos) << out;
}

// ---- conditionals ------------------------------------------------------------------------------

TEST_F(SsiDocTest, Conditionals) {
    const std::string no_match = "[XSSI Error in directive %s in line 1: No matching conditional directive]";
    // Puts the directive's name in place of the two bytes "%s" in a copy of the template, leaving
    // the template ready for the next row.
    auto report = [&](const char* name) {
        std::string s = no_match;
        s.replace(s.find("%s"), 2, name);
        return s;
    };
    // A non-empty word such as a counts as true and an empty text as false. A second else is
    // reported but does not switch the output off, so C follows the report. An elif after a
    // skipped else says nothing, because reports are off while output is. An if without expr takes
    // neither branch, yet its endif still closes it, so the text behind it appears.
    const DocCase cases[] = {
        {"if true", "<!--#if expr=a -->A<!--#else -->B<!--#endif -->", "A"},
        {"if false", "<!--#if expr=\"\" -->A<!--#else -->B<!--#endif -->", "B"},
        {"first true elif only",
         "<!--#if expr=\"\" -->A<!--#elif expr=b -->B<!--#elif expr=c -->C<!--#else -->D<!--#endif -->", "B"},
        {"elif after a taken branch", "<!--#if expr=a -->A<!--#elif expr=b -->B<!--#endif -->", "A"},
        {"nested in a skipped branch",
         "<!--#if expr=\"\" --><!--#if expr=a -->X<!--#else -->Y<!--#endif --><!--#else -->Z<!--#endif -->",
         "Z"},
        {"nested taken", "<!--#if expr=a --><!--#if expr=b -->X<!--#endif -->Y<!--#endif -->", "XY"},
        {"directives and reports off in a false branch",
         "<!--#if expr=\"\" --><!--#echo text=x --><!--#bogus --><!--#echo --><!--#endif -->", ""},
        {"else twice", "<!--#if expr=\"\" -->A<!--#else -->B<!--#else -->C<!--#endif -->",
         "B" + report("else") + "C"},
        {"elif after else", "<!--#if expr=a -->A<!--#else -->B<!--#elif expr=c -->C<!--#endif -->", "A"},
        {"endif without if", "<!--#endif -->", report("endif")},
        {"else without if", "<!--#else -->", report("else")},
        {"elif without if", "<!--#elif expr=a -->", report("elif")},
        {"open at the end dropped", "<!--#if expr=\"\" -->A", ""},
        {"missing expr skips the whole conditional", "<!--#if -->A<!--#else -->B<!--#endif -->C",
         "[XSSI Error in directive if in line 1: Missing 'expr' attribute]C"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_cut(c.doc), c.out);
    }
}

// ---- directives that need more than the document -----------------------------------------------

TEST_F(SsiDocTest, ReportsOfIncludeExecAndFileFacts) {
    // A relative path may not leave the document's own folder, even when the result would still be
    // under the root: from /dir, "a/../../x" steps into a, back to /dir and then out of it. The
    // %2e%2e row shows that escapes are decoded before the path is checked.
    const DocCase cases[] = {
        {"include without a path", "<!--#include -->", "include: Missing 'virtual' or 'file' attribute"},
        {"file climbing", "<!--#include file=\"../x.html\" -->", "include: Bad file path"},
        {"relative virtual climbing", "<!--#include virtual=\"a/../../x\" -->", "include: Bad file path"},
        {"absolute virtual above the root", "<!--#include virtual=\"/../x\" -->", "include: Bad file path"},
        {"encoded dots above the root", "<!--#fsize virtual=\"/%2e%2e/x\" -->", "fsize: Bad file path"},
        {"exec without attributes", "<!--#exec -->", "exec: Missing 'cgi' or 'cmd' attribute"},
        {"exec cmd while it is off", "<!--#exec cmd=\"echo hi\" -->", "exec: #exec cmd is disabled"},
        {"exec cgi climbing", "<!--#exec cgi=\"../x.cgi\" -->", "exec: Bad file path"},
        {"flastmod without a path", "<!--#flastmod -->", "flastmod: Missing 'virtual' or 'file' attribute"},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Splits the row's text at the colon. For "exec: Bad file path" the name is "exec", and
        // the part taken below starts one byte after the colon's position, so it brings its own
        // leading blank into the report.
        std::string name = c.out.substr(0, c.out.find(':'));
        EXPECT_EQ(run({c.doc}),
                  "[XSSI Error in directive " + name + " in line 1:" + c.out.substr(name.size() + 1) + "]");
    }
    // A document at the top: ".." from its folder climbs.
    EXPECT_EQ(run({"<!--#include file=\"..\" -->"}, "/page.shtml"),
              "[XSSI Error in directive include in line 1: Bad file path]");
}

// Values expanded into a command reach the shell as one quoted word each.
TEST_F(SsiDocTest, CommandValuesAreQuoted) {
    // Must be set before run(), which hands conf_ to each new document; otherwise each command
    // below would give the disabled report.
    conf_.exec_cmd = 1;
    // Apart from the first, each value holds something the shell would act on if it stood bare: a
    // quote, a command separator, a substitution, a line break, an empty word or a backslash.
    // printf %s repeats its one argument, so correct quoting gives the value back byte for byte.
    const char* values[] = {
        "plain", "a'b", "x;echo INJECTED", "$(echo INJECTED)", "`echo INJECTED`", "a\nb", "''", "\\'",
    };
    for (const char* v : values) {
        SCOPED_TRACE(v);
        std::string doc = "<!--#set var=v value='";
        for (const char* c = v; *c != '\0'; ++c) {
            // The value is placed in a single-quoted attribute, so its quotes and backslashes need
            // a backslash for the directive parser to restore them: a'b is written as a\'b. This
            // layer is undone before any quoting for the shell.
            doc += *c == '\'' || *c == '\\' ? std::string("\\") + *c : std::string(1, *c);
        }
        doc += "' -->";
        // Tries both ways of naming the variable. The brackets lie outside the commands, so a lost
        // or an extra byte at either edge of the value shows up.
        EXPECT_EQ(run({doc + "[<!--#exec cmd=\"printf %s $v\" -->][<!--#exec cmd=\"printf %s ${v}\" -->]"}),
                  "[" + std::string(v) + "][" + v + "]");
    }
    // A value referenced by the shell itself comes from the environment.
    EXPECT_EQ(run({"<!--#set var=v value=\"a;b\" --><!--#exec cmd='printf %s \"$v\"' -->"}), "a;b");
}

// The writers of subrequests: what a status inserts, and a body inserted only after a 2xx,
// through the directive's encoding.
TEST_F(SsiDocTest, SubrequestWriters) {
    struct Case {
        const char* name;
        uint32_t status;
        const char* location;  // null: no Location
        int32_t in_include;
        const char* out;
    } cases[] = {
        {"2xx inserts the body", 200, nullptr, 1, "<b>"},
        {"206 is 2xx too", 206, nullptr, 1, "<b>"},
        {"redirect in an include: a link, escaped", 302, "/x\"><i>", 1,
         "<A HREF=\"/x&quot;&gt;&lt;i&gt;\">/x&quot;&gt;&lt;i&gt;</A>"},
        {"redirect without Location", 301, nullptr, 1,
         "[XSSI Error in directive include in line 1: Redirection without a Location header]"},
        {"redirect outside an include", 302, "/x", 0,
         "[XSSI Error in directive include in line 1: Moved Temporarily]"},
        {"error status", 404, nullptr, 1, "[XSSI Error in directive include in line 1: Not Found]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This test does not go through run(), so it has to empty the buffer for each row itself.
        out_.clear();
        doc d;
        begin(d);
        ASSERT_TRUE(d.ok);
        // No directive is parsed here, so the state is given by hand what the scanner would have
        // left: the name in its buffer and the pointer to it. Reports take the name from there,
        // while the line is still the initial 1.
        std::snprintf(d.st.buffer, sizeof d.st.buffer, "include");
        d.st.directive_name = d.st.buffer;
        d.st.in_include = c.in_include;
        keldon_request* sub = keldon_request_new_internal(pool_, 0, "GET", "/x", nullptr, 0, host_, nullptr);
        ASSERT_NE(sub, nullptr);
        // The two writers receive only the subrequest, so the parent link is their way to the
        // document's state and output. Without it they could not find st.
        keldon_request_set_parent(sub, d.r);
        sub->status = c.status;
        if (c.location != nullptr) {
            ASSERT_EQ(keldon_response_set_header(sub, "Location", c.location), 1);
        }
        // The status comes before the body, as the body's treatment depends on it. For a 2xx this
        // step writes nothing; for the others it writes the link or the report.
        EXPECT_EQ(keldon_ssi_subrequest_status(sub, 0), 1);
        // Called for all rows, and it must succeed even when the body is dropped. After a 404 the
        // output therefore holds only the report and no "<b>".
        EXPECT_EQ(keldon_ssi_subrequest_body(sub, "<b>", 3), 1);
        EXPECT_EQ(out_, c.out);
        // The directive's encoding applies to the body.
        if (c.status == 200) {
            // The buffer is not emptied, so the expected text is the first, unencoded body
            // followed by the encoded one.
            d.st.encoding = KELDON_SSI_ENC_ENTITY;
            EXPECT_EQ(keldon_ssi_subrequest_body(sub, "<b>", 3), 1);
            EXPECT_EQ(out_, std::string(c.out) + "&lt;b&gt;");
        }
        // The subrequest goes first; its parent, d.r, is released only when d leaves the loop
        // body.
        keldon_object_release(sub);
    }
}

TEST_F(SsiDocTest, PathResolution) {
    doc d;
    begin(d);
    ASSERT_TRUE(d.ok);
    keldon_ssi_state& st = d.st;
    // A null virt or file means the attribute is absent. When both are given, virtual wins. An
    // accepted path is returned as written, with its dots and query still in it: the check only
    // decides whether it is allowed. A lone ".." as file passes from /dir, because that still lies
    // under the root, but "a/../b" is refused.
    struct Case {
        const char* virt;
        const char* file;
        const char* path;  // null: refused
    } cases[] = {
        {"/a/../b.html?x=1", nullptr, "/a/../b.html?x=1"},
        {"sub/b.html", nullptr, "/dir/sub/b.html"},
        {nullptr, "b.html", "/dir/b.html"},
        {"/x", "y", "/x"},
        {nullptr, "..", "/dir/.."},
        {nullptr, "a/../b", nullptr},
        {"/..", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.virt ? c.virt : "-") + " " + (c.file ? c.file : "-"));
        // All rows share one document, so the attributes of the row before must go; a leftover
        // virtual would win over the file of later rows.
        keldon_strmap_remove(st.attributes, 0, keldon_strmap_count(st.attributes));
        if (c.virt != nullptr) {
            keldon_strmap_set(st.attributes, "virtual", c.virt);
        }
        if (c.file != nullptr) {
            keldon_strmap_set(st.attributes, "file", c.file);
        }
        keldon_string* p = keldon_ssi_get_path(&st);
        // The path is the caller's to release, hence the release below. A refusal is a null
        // result, which str turns into the marker.
        EXPECT_EQ(str(p), c.path != nullptr ? c.path : "<null>");
        if (p != nullptr) {
            keldon_object_release(p);
        }
    }
}

// ---- formats -----------------------------------------------------------------------------------

TEST_F(SsiDocTest, SizeAndTimeFormats) {
    doc d;
    begin(d);
    ASSERT_TRUE(d.ok);
    keldon_ssi_state& st = d.st;
    // The unit is chosen from the exact size, before rounding: 1048575 is one byte short of a
    // megabyte, so it stays in KB, and 1048575 / 1024 rounds to 1024.00. MB is the largest unit,
    // so 5368709120 / 1048576 is shown as 5120.00 MB. Unabbreviated sizes cover the full unsigned
    // 64-bit range.
    struct Case {
        int32_t abbreviate;
        uint64_t size;
        const char* text;
    } sizes[] = {
        {0, 0, "0"},
        {0, 1048576, "1048576"},
        {1, 0, "0.00 KB"},
        {1, 1536, "1.50 KB"},
        {1, 1048575, "1024.00 KB"},
        {1, 1048576, "1.00 MB"},
        {0, 18446744073709551615ull, "18446744073709551615"},
        {1, 5368709120ull, "5120.00 MB"},
    };
    for (const Case& c : sizes) {
        st.abbreviate = c.abbreviate;
        keldon_string* s = keldon_ssi_format_size(&st, c.size);
        EXPECT_EQ(str(s), c.text) << c.size;
        if (s != nullptr) {
            keldon_object_release(s);
        }
    }
    // 365 days after the epoch is the first day of 1971, as 1970 was no leap year. No time format
    // is set yet, so this is the built-in one.
    keldon_string* s = keldon_ssi_format_time(&st, 86400 * 365, 0);
    EXPECT_EQ(str(s), "Friday, 01-Jan-1971 00:00:00 GMT");
    keldon_object_release(s);
    // The field is still null, since conf_ gave the document no format, so no earlier string is
    // lost by the assignment.
    st.time_format = keldon_string_new(pool_, 0, "%Y-%m-%d %H:%M:%S %Z");
    s = keldon_ssi_format_time(&st, 1000000000, 0);
    EXPECT_EQ(str(s), "2001-09-09 01:46:40 GMT");
    keldon_object_release(s);
}

// ---- settings ----------------------------------------------------------------------------------

class SsiSettingsTest : public keldon::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The module is installed before settings are created for a host, and the settings must
        // exist before the setters or keldon_ssi_configure are used on it.
        ASSERT_EQ(keldon_ssi_install(&keldon_module_keys), 1);
        host_ = add_host(18481);
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(keldon_ssi_conf_create(host_), 1);
    }
    int handler_hooks() {
        // The rank is negative when the handler is not in the list. The result says only whether
        // it is there, as 1 or 0, not how often.
        return keldon_hooks_rank_of(host_->hooks[KELDON_HPHASE_HANDLER], keldon_ssi_handler) >= 0 ? 1 : 0;
    }
    static std::vector<std::string> texts(const keldon_array* a) {
        std::vector<std::string> out;
        for (uint32_t i = 0, n = keldon_array_count(a); i < n; ++i) {
            out.push_back(str(static_cast<keldon_string*>(keldon_array_get(a, i))));
        }
        return out;
    }
    keldon_host* host_ = nullptr;
};

TEST_F(SsiSettingsTest, DefaultsAndSetters) {
    keldon_ssi_conf* c = keldon_ssi_get_conf(host_);
    ASSERT_NE(c, nullptr);
    // The default shell is taken from the environment, so the expected value has to be read from
    // there too; /bin/sh applies only when SHELL is unset.
    const char* shell = std::getenv("SHELL");
    EXPECT_EQ(str(c->shell), shell != nullptr ? shell : "/bin/sh");
    EXPECT_EQ(c->time_format, nullptr);
    EXPECT_EQ(c->error_message, nullptr);
    // The two flags are combined with a bitwise or, so the result is zero only if both are off.
    EXPECT_EQ(c->abbreviate | c->exec_cmd, 0u);
    EXPECT_TRUE(keldon_ssi_set_timeformat(host_, "%Y") && keldon_ssi_set_errormessage(host_, "e") &&
                keldon_ssi_set_abbreviate(host_, 7) && keldon_ssi_set_execcmd(host_, 1) &&
                keldon_ssi_add_extension(host_, "shtml") && keldon_ssi_add_exec_path(host_, "/cgi-bin"));
    EXPECT_EQ(str(c->time_format), "%Y");
    EXPECT_EQ(str(c->error_message), "e");
    // The setter was given 7: a non-zero value is stored as 1, not as it came.
    EXPECT_EQ(c->abbreviate, 1u);
    EXPECT_EQ(c->exec_cmd, 1u);
    EXPECT_EQ(texts(c->extensions), std::vector<std::string>{"shtml"});
    EXPECT_EQ(texts(c->exec_paths), std::vector<std::string>{"/cgi-bin"});
    // Empty texts: none, and no shell.
    EXPECT_TRUE(keldon_ssi_set_timeformat(host_, "") && keldon_ssi_set_errormessage(host_, "") &&
                keldon_ssi_set_shell(host_, ""));
    EXPECT_EQ(c->time_format, nullptr);
    EXPECT_EQ(c->error_message, nullptr);
    EXPECT_EQ(c->shell, nullptr);
    // A host without settings.
    keldon_host* bare = add_host(18482);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(keldon_ssi_add_extension(bare, "shtml"), 0);
    EXPECT_EQ(keldon_ssi_set_execcmd(bare, 1), 0);
    // Asked after the two refused setters, so it also shows that neither of them created settings
    // for this host.
    EXPECT_EQ(keldon_ssi_get_conf(bare), nullptr);
}

// A state begun for a request copies its host's settings (the folder list is shared) and
// hangs on the request until it ends.
TEST_F(SsiSettingsTest, BeginTakesTheHostsSettings) {
    ASSERT_TRUE(keldon_ssi_set_timeformat(host_, "%Y") && keldon_ssi_set_errormessage(host_, "e") &&
                keldon_ssi_set_abbreviate(host_, 1) && keldon_ssi_set_execcmd(host_, 1) &&
                keldon_ssi_add_exec_path(host_, "/cgi-bin") && keldon_ssi_set_shell(host_, "/bin/dash"));
    keldon_ssi_conf* c = keldon_ssi_get_conf(host_);
    ASSERT_NE(c, nullptr);
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/a.shtml", nullptr, 0, host_, nullptr);
    ASSERT_NE(r, nullptr);
    // Left uninitialised on purpose of the call below: keldon_ssi_begin has to fill the state
    // without relying on earlier contents.
    keldon_ssi_state st;
    ASSERT_EQ(keldon_ssi_begin(&st, r), 1);
    EXPECT_EQ(str(st.time_format), "%Y");
    EXPECT_EQ(str(st.error_message), "e");
    EXPECT_EQ(str(st.shell), "/bin/dash");
    // Different pointers with equal text show a real copy, whereas the folder list in the next
    // check is the very same object. A document must therefore not change that list, or it would
    // change the host's settings.
    EXPECT_NE(st.shell, c->shell);
    EXPECT_EQ(st.exec_paths, c->exec_paths);
    EXPECT_EQ(st.abbreviate, 1);
    EXPECT_EQ(st.exec_cmd, 1);
    EXPECT_EQ(st.exec_timeout, 30000u);
    // The initial state encodes nothing; the entity encoding that echo uses by default is not a
    // property of the state.
    EXPECT_EQ(st.encoding, KELDON_SSI_ENC_NONE);
    EXPECT_EQ(st.line, 1u);
    EXPECT_EQ(st.output_enabled, 1);
    // The request keeps the address of the state, so the state must stay where it is and be ended
    // before its storage goes.
    EXPECT_EQ(keldon_request_data(r), &st);
    // The state's copies are its own: a change by config stays in the document.
    const std::string config = "<!--#config timefmt=\"%H\" errmsg=x -->";
    EXPECT_EQ(keldon_ssi_feed(&st, config.data(), config.size()), 1);
    EXPECT_EQ(str(st.time_format), "%H");
    keldon_ssi_end(&st);
    EXPECT_EQ(keldon_request_data(r), nullptr);
    // The document replaced its own strings through config. The host's are read again only after
    // the document has ended, so neither the change nor the clean-up may have touched them.
    EXPECT_EQ(str(c->time_format), "%Y");
    EXPECT_EQ(str(c->error_message), "e");
    keldon_object_release(r);

    keldon_host* bare = add_host(18483);
    ASSERT_NE(bare, nullptr);
    r = keldon_request_new_internal(pool_, 0, "GET", "/a.shtml", nullptr, 0, bare, nullptr);
    ASSERT_NE(r, nullptr);
    // The start fails for a host without settings, and no keldon_ssi_end follows, only the release
    // of the request.
    EXPECT_EQ(keldon_ssi_begin(&st, r), 0);
    keldon_object_release(r);
}

TEST_F(SsiSettingsTest, ConfigureSection) {
    // Covers the clean-up of the lists as well: the empty ext is left out, "/cgi-bin/" loses its
    // final slash, and "/" stays, since removing its slash would leave nothing. Booleans are
    // accepted in capitals.
    EXPECT_EQ(
        configure("<ssi><enabled>yes</enabled><errormessage>err</errormessage><timeformat>%H</timeformat>"
                  "<abbreviatesize>yes</abbreviatesize><execcmd>YES</execcmd><extensions><ext>shtml</ext>"
                  "<ext>sht*</ext><ext></ext></extensions><execgipaths><path>/cgi-bin/</path><path>/</path>"
                  "</execgipaths></ssi>",
                  "ssi", keldon_ssi_configure, host_),
        1);
    keldon_ssi_conf* c = keldon_ssi_get_conf(host_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(c->error_message), "err");
    EXPECT_EQ(str(c->time_format), "%H");
    EXPECT_EQ(c->abbreviate, 1u);
    EXPECT_EQ(c->exec_cmd, 1u);
    EXPECT_EQ(texts(c->extensions), (std::vector<std::string>{"shtml", "sht*"}));
    EXPECT_EQ(texts(c->exec_paths), (std::vector<std::string>{"/cgi-bin", "/"}));
    EXPECT_EQ(handler_hooks(), 1);
}

TEST_F(SsiSettingsTest, HandlerOnlyWhenEnabledWithExtensions) {
    // result is what keldon_ssi_configure returns and hooked whether the handler was registered.
    // The two differ in the first rows: a section that is switched off, or names no extension, is
    // valid but registers nothing.
    struct Case {
        const char* name;
        const char* section;
        int result;
        int hooked;
    } cases[] = {
        {"disabled", "<ssi><extensions><ext>shtml</ext></extensions></ssi>", 1, 0},
        {"no extension", "<ssi><enabled>yes</enabled></ssi>", 1, 0},
        {"bad Boolean", "<ssi><enabled>maybe</enabled><extensions><ext>shtml</ext></extensions></ssi>", 0, 0},
        {"bad execcmd",
         "<ssi><enabled>yes</enabled><execcmd>1</execcmd><extensions><ext>x</ext></extensions></ssi>", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new host, so neither settings nor a hook from the row before can affect
        // it.
        keldon_host* h = add_host(18490);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(keldon_ssi_conf_create(h), 1);
        EXPECT_EQ(configure(c.section, "ssi", keldon_ssi_configure, h), c.result);
        // handler_hooks() looks at host_, so the lookup is repeated here for the row's own host.
        EXPECT_EQ(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_HANDLER], keldon_ssi_handler) >= 0 ? 1 : 0,
                  c.hooked);
    }
    // The rows with a bad Boolean must leave a message. It is checked once for the whole table, so
    // it proves at least one entry and not one per row.
    EXPECT_NE(new_errors().size(), 0u);
}

// The handler through the engine: the document's headers, HEAD, extensions by pattern, and
// files that cannot be read.
TEST_F(SsiSettingsTest, HandlerResponses) {
    // The pattern is in capitals while the files end in .shtml, so extensions are matched without
    // regard to case. The section is read before start(), so the handler is in place for the first
    // request.
    ASSERT_EQ(configure("<ssi><enabled>yes</enabled><extensions><ext>SHT*</ext></extensions></ssi>", "ssi",
                        keldon_ssi_configure, host_),
              1);
    ASSERT_TRUE(write_file(root_.file("d.shtml"), "a<!--#echo text=b -->c"));
    ASSERT_TRUE(write_file(root_.file("d.txt"), "a<!--#echo text=b -->c"));
    ASSERT_TRUE(write_file(root_.file("locked.shtml"), "x"));
    // With no permission bits the file exists but cannot be opened, which separates the 403 from
    // the 404 of a missing file.
    ASSERT_EQ(::chmod(root_.file("locked.shtml").c_str(), 0), 0);
    start();
    std::string raw = exchange(18481, get("/d.shtml"));
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(raw, "Content-Type"), "text/html");
    EXPECT_EQ(header_of(raw, "Cache-Control"), "no-cache");
    EXPECT_EQ(header_of(raw, "Pragma"), "no-cache");
    EXPECT_NE(raw.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(raw.find("abc"), std::string::npos) << raw;
    raw = exchange(18481, "HEAD /d.shtml HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    // Skips the four bytes of the blank line that ends the headers; for HEAD nothing may follow
    // them.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
    raw = exchange(18481, get("/d.txt"));
    // The extension does not match the pattern, so the same text arrives with its directive
    // unprocessed.
    EXPECT_NE(raw.find("a<!--#echo text=b -->c"), std::string::npos) << raw;
    EXPECT_EQ(status_line(exchange(18481, get("/missing.shtml"))), "HTTP/1.1 404 Not Found");
    // Root may read a file whatever its permission bits say, so the locked file would be served
    // and the check would fail for a reason that has nothing to do with the module.
    if (::geteuid() != 0) {
        EXPECT_EQ(status_line(exchange(18481, get("/locked.shtml"))), "HTTP/1.1 403 Forbidden");
    }
}

}  // namespace
