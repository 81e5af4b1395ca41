// Conditions and variables of server-side include documents through the real keldonws:
// expressions on request data, regular-expression captures echoed back, the precedence of
// "||" over "&&", failed expressions skipping their whole conditional, and the document and
// date variables.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::curl;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;

// The port must stay equal to the one written into the configuration below.
const std::string kBase = "http://127.0.0.1:8080";

// Enables includes for the extension shtml, which the pages written by these tests have, and makes
// htdocs/ the root, so the page "dir/vars.shtml" is requested as /dir/vars.shtml.
bool configure(const site& s) {
    return s.configure(
        "<host><path>htdocs/</path><running>yes</running><port>8080</port>"
        "<ssi><enabled>yes</enabled><extensions><ext>shtml</ext></extensions></ssi></host>");
}

// Builds the text expected in place of a failed directive. Bodies are compared whole, so the
// brackets, spacing and line number must match the server's output byte for byte.
std::string report(const char* directive, int line, const std::string& message) {
    return "[XSSI Error in directive " + std::string(directive) + " in line " + std::to_string(line) + ": " +
           message + "]";
}

TEST(SsiExpressionsProgram, ConditionsOnRequestData) {
    // A false result ends the test here without a failure; nothing has been written or started
    // yet.
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s));
    // The single quotes around $QUERY_STRING keep the expanded text one operand: bare,
    // "id=42&name=a" would split at its "=". The dollar that ends the pattern is escaped so that
    // expansion leaves a plain "$" as the anchor instead of reading a reference.
    ASSERT_TRUE(s.page("q.shtml",
                       "<!--#if expr=\"'$QUERY_STRING' = /^id=([0-9]+)&name=(.*)\\$/\" -->"
                       "id <!--#echo var=\"1\" --> name <!--#echo var=\"2\" -->"
                       "<!--#elif expr=\"'$QUERY_STRING'\" -->other <!--#echo var=\"QUERY_STRING\" -->"
                       "<!--#else -->none<!--#endif -->\n"));
    // The header is expanded without quotes here, so "zz top" becomes two words that the operand
    // joins again with one space. It does not sort before "m", hence the pattern on the right
    // decides that case.
    ASSERT_TRUE(s.page("h.shtml",
                       "<!--#if expr=\"$HTTP_X_TEST < m || ${HTTP_X_TEST} = /^zz/\" -->low-or-zz"
                       "<!--#else -->high<!--#endif -->\n"));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(keldon::test::await_http(kBase + "/q.shtml"));

    struct Case {
        const char* name;
        // Shell text: the URLs with a query stand in single quotes because the shell would take a
        // bare "&" as the end of the command.
        std::string args;
        std::string body;
    } cases[] = {
        {"captures of the match", "'" + kBase + "/q.shtml?id=42&name=a%20b'", "id 42 name a%20b\n"},
        {"no match, non-empty text", "'" + kBase + "/q.shtml?id=x'", "other id=x\n"},
        {"empty text is false", "'" + kBase + "/q.shtml'", "none\n"},
        {"bytes compare with case", "-H 'X-Test: Zebra' " + kBase + "/h.shtml", "low-or-zz\n"},
        {"lower case sorts after upper", "-H 'X-Test: zebra' " + kBase + "/h.shtml", "high\n"},
        {"regular expression on the right of ||", "-H 'X-Test: zz top' " + kBase + "/h.shtml", "low-or-zz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curl(c.args), c.body);
    }
    EXPECT_EQ(p.stop(), 0);
}

TEST(SsiExpressionsProgram, PrecedenceGroupsAndFailedExpressions) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s));
    // Expected in order F, T, T, T. The first reads as '' && (x || y), the group in the second
    // turns that round, the third has a parenthesis glued to a word, and the fourth has a bang
    // that belongs to the word.
    ASSERT_TRUE(s.page("logic.shtml",
                       "<!--#if expr=\"'' && x || y\" -->T<!--#else -->F<!--#endif -->"
                       "<!--#if expr=\"('' && x) || y\" -->T<!--#else -->F<!--#endif -->"
                       "<!--#if expr=\"!(a = b) && f(x) = 'f( x)'\" -->T<!--#else -->F<!--#endif -->"
                       "<!--#if expr=\"abc! = 'abc!'\" -->T<!--#else -->F<!--#endif -->\n"));
    // One conditional per line, so the line number in a report tells which one failed. The "|"
    // stands after the endif and must appear although neither branch does.
    ASSERT_TRUE(s.page("bad.shtml",
                       "<!--#if expr=\"a = /(/\" -->yes<!--#else -->no<!--#endif -->|\n"
                       "<!--#if expr=\"a = b )\" -->yes<!--#else -->no<!--#endif -->|\n"
                       "<!--#if expr=\"$HTTP_X_TEST\" -->yes<!--#else -->no<!--#endif -->|\n"
                       "<!--#if -->yes<!--#else -->no<!--#endif -->|\n"));
    // Groups as deep as the directive buffer allows run on a connection thread's stack.
    const std::string nested = std::string(30, '(') + "x" + std::string(30, ')');
    const std::string deep = std::string(480, '(') + "x" + std::string(480, ')');
    ASSERT_TRUE(s.page("deep.shtml", "<!--#if expr=\"" + nested + "\" -->T<!--#endif --><!--#if expr=\"" +
                                         deep + "\" -->T<!--#else -->F<!--#endif -->\n"));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(keldon::test::await_http(kBase + "/logic.shtml"));
    // "Error at token '" takes 16 of the 127 bytes a message may have, so 111 opening parentheses
    // follow and the closing quote is lost. Neither T nor F comes from the second conditional.
    EXPECT_EQ(curl(kBase + "/deep.shtml"),
              "T" + report("if", 1, ("Error at token '" + deep).substr(0, 127)) + "\n");

    EXPECT_EQ(curl(kBase + "/logic.shtml"), "FTTT\n");
    // Request text in a report reaches the page escaped.
    EXPECT_EQ(curl("-H 'X-Test: a ) <b>' " + kBase + "/bad.shtml"),
              report("if", 1, "Bad regular expression 'missing closing parenthesis'") +
                  report("if", 1, "Error at token 'a = /(/'") + "|\n" +
                  report("if", 2, "Extra tokens in expression ' )'") + "|\n" +
                  report("if", 3, "Extra tokens in expression ' ) &lt;b&gt;'") + "|\n" +
                  report("if", 4, "Missing 'expr' attribute") + "|\n");
    EXPECT_EQ(p.stop(), 0);
}

TEST(SsiExpressionsProgram, DocumentAndDateVariables) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s));
    // Variables are echoed in another case than they were set in, and the dates are echoed after a
    // timefmt, which must therefore recompute them within the same page.
    ASSERT_TRUE(
        s.page("dir/vars.shtml",
               "<!--#echo var=\"DOCUMENT_URI\" --> <!--#echo var=\"document_name\" -->\n"
               "<!--#set var=\"greet\" value=\"hi ${DOCUMENT_NAME}! \\$X\" --><!--#echo var=\"GREET\" -->\n"
               "<!--#config timefmt=\"%d.%m.%Y\" --><!--#echo var=\"LAST_MODIFIED\" -->\n"
               "<!--#config timefmt=\"%Y\" --><!--#echo var=\"DATE_GMT\" -->\n"));
    // Noon UTC lies twelve hours from either change of day, so the expected date does not hang on
    // a small zone offset.
    ASSERT_EQ(
        shell("touch -d '2001-02-03 12:00:00 UTC' " + shell_quote(s.file("htdocs/dir/vars.shtml"))).status,
        0);
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(keldon::test::await_http(kBase + "/dir/vars.shtml"));

    // DATE_GMT is compared by its year alone, taken in UTC as the variable is, since a finer
    // format would change between this call and the request.
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char year[8];
    std::strftime(year, sizeof year, "%Y", &tm);
    EXPECT_EQ(curl(kBase + "/dir/vars.shtml"),
              "/dir/vars.shtml vars.shtml\nhi vars.shtml! $X\n03.02.2001\n" + std::string(year) + "\n");
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
