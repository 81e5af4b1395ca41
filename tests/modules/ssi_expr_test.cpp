// Variables and conditional expressions of server-side include documents: "$" references,
// tokens, operands, the grammar with its odd precedence, regular-expression captures, the
// reports of failed expressions, and the variable table of a request.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "http/cgi.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/ssi.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/modules/support/response_capture.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::temp_dir;
using keldon::test::write_file;

// Takes the length from the string itself instead of searching for a terminator, so a zero byte
// inside would show up in a comparison.
std::string str(const keldon_string* s) {
    return {keldon_string_cstr(s), static_cast<size_t>(keldon_string_length(s))};
}

class SsiExprTest : public keldon::test::PoolTest {
protected:
    // The base class goes first because the objects below are made from pool_. The page is written
    // before the host is made on its directory, and the request needs that host.
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_TRUE(write_file(root_.file("page.shtml"), "<p>page</p>"));
        host_ = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, root_.path().c_str());
        ASSERT_NE(host_, nullptr);
        request_ = keldon_request_new_internal(pool_, 0, "GET", "/page.shtml", nullptr, 0, host_, nullptr);
        ASSERT_NE(request_, nullptr);
        // From here on, output sent for the request lands in out_, where the tests look for
        // reports.
        ASSERT_EQ(keldon::test::capture_response(request_, &out_), 1);
        state_.request = request_;
        state_.line = 1;
        state_.encoding = KELDON_SSI_ENC_NONE;
        // With 0 here the evaluator would skip expressions unread and the tests would see neither
        // values nor reports.
        state_.output_enabled = 1;
        state_.attributes = keldon_strmap_new(pool_, 0, 0);
        state_.variables = keldon_strmap_new(pool_, 0, 0);
        state_.scratch_a = keldon_string_new(pool_, 0, nullptr);
        state_.scratch_b = keldon_string_new(pool_, 0, nullptr);
        // Holds one int32_t for an evaluated "if"; eval() reads the newest and takes it off again.
        state_.conditions = keldon_vector_new(pool_, 0, sizeof(int32_t), nullptr, nullptr);
        ASSERT_TRUE(state_.attributes && state_.variables && state_.scratch_a && state_.scratch_b &&
                    state_.conditions);
        std::snprintf(state_.buffer, sizeof state_.buffer, "if");
        state_.directive_name = state_.buffer;
    }
    // The capture target is cleared first because out_ dies with the fixture. Request and host are
    // released before the base class takes down the pool they were made in.
    void TearDown() override {
        keldon::test::captured_body = nullptr;
        keldon_object_release(request_);
        keldon_object_release(host_);
        PoolTest::TearDown();
    }

    // Appends by length, so test texts with bytes such as \x80 or \xc3 arrive unchanged.
    keldon_string* text(const std::string& t) {
        keldon_string* s = keldon_string_new(pool_, 0, nullptr);
        keldon_string_append_bytes(s, t.data(), t.size());
        return s;
    }
    std::string var(const char* name) {
        keldon_string* v = keldon_strmap_get_raw(state_.variables, name);
        return v == nullptr ? "<none>" : str(v);
    }
    // Writes straight to the table and leaves the CGI environment of the request alone, unlike
    // keldon_ssi_set_var. The assertion ends this helper, not the calling test, though the test is
    // still marked as failed.
    void set(const char* name, const char* value) {
        ASSERT_EQ(keldon_strmap_set(state_.variables, name, value), 1);
    }

    // Evaluates the expression as an "if" would and gives the conditional entry it pushed;
    // the output flag it left is kept in output_after_, and the state is made ready for the
    // next "if" at the same level.
    int32_t eval(const std::string& expr) {
        // Replaces the expression of the previous call, so that a test may call this in a loop.
        keldon_strmap_set(state_.attributes, "expr", expr.c_str());
        uint32_t before = keldon_vector_count(state_.conditions);
        EXPECT_EQ(keldon_ssi_expr_eval(&state_), 1);
        EXPECT_EQ(keldon_vector_count(state_.conditions), before + 1);
        // The expectation above does not stop the function, so this keeps the code below from
        // reading an entry that was not pushed. -1 is no valid entry, hence the caller's
        // comparison fails too.
        if (keldon_vector_count(state_.conditions) != before + 1) {
            return -1;
        }
        // Copied out before the removal, as the pointer leads into the vector's own storage.
        int32_t entry = *static_cast<int32_t*>(keldon_vector_get(state_.conditions, before));
        keldon_vector_remove(state_.conditions, before);
        // A false or failed expression switches output off. Without putting the flag back, the
        // next expression would be skipped unread.
        output_after_ = state_.output_enabled;
        state_.output_enabled = output_before_;
        return entry;
    }

    temp_dir root_;
    keldon_host* host_ = nullptr;
    keldon_request* request_ = nullptr;
    keldon_ssi_state state_{};
    std::string out_;
    // The flag eval() puts back after each expression. A test that runs with output disabled has
    // to change this as well as state_.output_enabled, or its second expression would run enabled.
    int32_t output_before_ = 1;
    int32_t output_after_ = 1;
};

// ---- "$" references ------------------------------------------------------------------------

struct ExpandCase {
    const char* name;
    std::string source;
    // quote is the byte that ends the text. The other three are 0 in the cases without variables,
    // where "$" and braces are copied as they stand.
    char variable, quote, open, close;
    std::string expected;
    uint64_t end;  // position after the expansion
};

// Checks both what is produced and where reading stops, since a caller goes on parsing the
// directive from that position.
TEST_F(SsiExprTest, ExpansionFollowsEscapesQuotesAndReferences) {
    set("FOO", "bar");
    set("under_score1", "u");
    // The end position counts the closing quote: 'x$FOO y"' has 8 bytes and ends at 8, while 'a"
    // b' ends at 2 with the rest unread. A reference must be closed by some byte after it: "a$FOO"
    // runs out of text inside the name, so the name is dropped and only "a" is left, although FOO
    // is set.
    const ExpandCase cases[] = {
        {"bare name ends at a byte outside letters, digits and _", "x$FOO y\"", '$', '"', '{', '}', "xbar y",
         8},
        {"name in braces runs to the closing brace", "${FOO}Y\"", '$', '"', '{', '}', "barY", 8},
        {"names compare without case", "$foo\"", '$', '"', '{', '}', "bar", 5},
        {"underscores and digits belong to the name", "$under_score1-\"", '$', '"', '{', '}', "u-", 15},
        {"escaped dollar is plain text", "\\$FOO\"", '$', '"', '{', '}', "$FOO", 6},
        {"escaped braces are plain text", "\\{\\}\"", '$', '"', '{', '}', "{}", 5},
        {"doubled backslash gives one", "a\\\\b\"", '$', '"', '{', '}', "a\\b", 5},
        {"escaped quote does not end the value", "a\\\"b\"", '$', '"', '{', '}', "a\"b", 5},
        {"other escapes keep the backslash", "a\\qb\"", '$', '"', '{', '}', "a\\qb", 5},
        {"unknown name gives nothing", "[$NOPE]\"", '$', '"', '{', '}', "[]", 8},
        {"dollar without a name", "$-x\"", '$', '"', '{', '}', "-x", 4},
        {"brace never closed gives an empty name", "${FOO", '$', '"', '{', '}', "", 5},
        {"bare name running to the end gives an empty name", "a$FOO", '$', '"', '{', '}', "a", 5},
        {"text after the quote stays unread", "a\" b", '$', '"', '{', '}', "a", 2},
        {"no variables: dollar and braces are text", "it\\'s $FOO {x}' tail", 0, '\'', 0, 0, "it's $FOO {x}",
         15},
        {"no variables: escaped dollar keeps its backslash", "\\$x'", 0, '\'', 0, 0, "\\$x", 4},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* src = text(c.source);
        keldon_string* dst = keldon_string_new(pool_, 0, nullptr);
        // Working space for the name of a reference; it must be a string apart from source and
        // destination.
        keldon_string* name = keldon_string_new(pool_, 0, nullptr);
        uint64_t pos = 0;
        ASSERT_EQ(keldon_ssi_expand_vars(dst, src, c.variable, c.quote, c.open, c.close,
                                         keldon_ssi_lookup_var, &state_, name, &pos),
                  1);
        EXPECT_EQ(str(dst), c.expected);
        EXPECT_EQ(pos, c.end);
    }
}

// 'attr="' takes 6 bytes, so reading starts just after the opening quote. 'v$X"' takes 4 more,
// which gives the end position 10. The text already in the destination is kept, so a caller that
// wants a fresh value has to clear it.
TEST_F(SsiExprTest, ExpansionStartsAtThePositionAndAppends) {
    set("X", "1");
    keldon_string* src = text("attr=\"v$X\" next");
    keldon_string* dst = text("kept:");
    keldon_string* name = keldon_string_new(pool_, 0, nullptr);
    uint64_t pos = 6;
    ASSERT_EQ(
        keldon_ssi_expand_vars(dst, src, '$', '"', '{', '}', keldon_ssi_lookup_var, &state_, name, &pos), 1);
    EXPECT_EQ(str(dst), "kept:v1");
    EXPECT_EQ(pos, 10u);
}

// Besides the two refused destinations, this pins the limit of 65536 bytes on the output. The
// refusals set EINVAL.
TEST_F(SsiExprTest, ExpansionRefusesAMissingOrSelfDestinationAndBoundsItsOutput) {
    keldon_string* src = text("abc\"");
    keldon_string* name = keldon_string_new(pool_, 0, nullptr);
    uint64_t pos = 0;
    EXPECT_EQ(
        keldon_ssi_expand_vars(nullptr, src, '$', '"', '{', '}', keldon_ssi_lookup_var, &state_, name, &pos),
        0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // Source and destination are the same string here: appending to it would change the text while
    // it is being read.
    EXPECT_EQ(
        keldon_ssi_expand_vars(src, src, '$', '"', '{', '}', keldon_ssi_lookup_var, &state_, name, &pos), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    // Values that double with every "set" must not grow without end.
    set("BIG", std::string(40000, 'x').c_str());
    // Twice 40000 is 80000, over the limit, though each value fits by itself. The destination may
    // hold part of the text after the failure, but no more than the limit.
    keldon_string* twice = text("$BIG$BIG\"");
    keldon_string* dst = keldon_string_new(pool_, 0, nullptr);
    pos = 0;
    EXPECT_EQ(
        keldon_ssi_expand_vars(dst, twice, '$', '"', '{', '}', keldon_ssi_lookup_var, &state_, name, &pos),
        0);
    EXPECT_LE(keldon_string_length(dst), 65536u);
    keldon_string* once = text("$BIG\"");
    // Needed because expansion appends: what the failed call left behind would count towards the
    // length checked below.
    keldon_string_clear(dst);
    pos = 0;
    EXPECT_EQ(
        keldon_ssi_expand_vars(dst, once, '$', '"', '{', '}', keldon_ssi_lookup_var, &state_, name, &pos), 1);
    EXPECT_EQ(keldon_string_length(dst), 40000u);
}

// ---- tokens and operands -------------------------------------------------------------------

struct Tok {
    // text is the content of a word, quoted string or pattern without its delimiters, and empty
    // for an operator or parenthesis.
    keldon_ssi_token token;
    std::string text;
};

// Reads tokens one after another through a shared position. Inside a pattern, "\/" becomes "/" and
// a doubled backslash becomes one, but "\d" keeps its backslash for the regular-expression
// library, so /a\/b\\c\d/ yields a/b\c\d.
TEST_F(SsiExprTest, TokensSplitAtOperatorsAndBlanks) {
    struct Case {
        const char* name;
        std::string expr;
        // 1 lets a slash open a pattern. With 0 the same "/ab/" is a bare word that keeps its
        // slashes, which is how the left side of a comparison is read.
        int32_t regex;
        std::vector<Tok> tokens;  // END follows
    } cases[] = {
        {"comparison without blanks",
         "a=b",
         0,
         {{KELDON_SSI_TOK_STRING, "a"}, {KELDON_SSI_TOK_EQ, ""}, {KELDON_SSI_TOK_STRING, "b"}}},
        {"grouping, logic and negation",
         "(x||y)&&!z",
         0,
         {{KELDON_SSI_TOK_LPAREN, ""},
          {KELDON_SSI_TOK_STRING, "x"},
          {KELDON_SSI_TOK_OR, ""},
          {KELDON_SSI_TOK_STRING, "y"},
          {KELDON_SSI_TOK_RPAREN, ""},
          {KELDON_SSI_TOK_AND, ""},
          {KELDON_SSI_TOK_NOT, ""},
          {KELDON_SSI_TOK_STRING, "z"}}},
        {"two-byte operators win over one-byte ones",
         "==<=>=!=<>!",
         0,
         {{KELDON_SSI_TOK_EQ, ""},
          {KELDON_SSI_TOK_LE, ""},
          {KELDON_SSI_TOK_GE, ""},
          {KELDON_SSI_TOK_NE, ""},
          {KELDON_SSI_TOK_LT, ""},
          {KELDON_SSI_TOK_GT, ""},
          {KELDON_SSI_TOK_NOT, ""}}},
        {"single bars and ampersands are word bytes", "a|b&c", 0, {{KELDON_SSI_TOK_STRING, "a|b&c"}}},
        {"quoted strings keep blanks, escapes resolved",
         "'a b' \"it\\\"s\" 'c\\\\d'",
         0,
         {{KELDON_SSI_TOK_STRING, "a b"}, {KELDON_SSI_TOK_STRING, "it\"s"}, {KELDON_SSI_TOK_STRING, "c\\d"}}},
        {"quotes inside a bare word are bytes of it", "ab'cd", 0, {{KELDON_SSI_TOK_STRING, "ab'cd"}}},
        {"regular expression where allowed",
         "/a\\/b\\\\c\\d/ x",
         1,
         {{KELDON_SSI_TOK_REGEX, "a/b\\c\\d"}, {KELDON_SSI_TOK_STRING, "x"}}},
        {"slash elsewhere begins a bare word", "/ab/", 0, {{KELDON_SSI_TOK_STRING, "/ab/"}}},
        {"controls and bytes of 128 and above are blanks",
         "\t\x01 x\x80y\xc3\xa9z \x7f",
         0,
         {{KELDON_SSI_TOK_STRING, "x"},
          {KELDON_SSI_TOK_STRING, "y"},
          {KELDON_SSI_TOK_STRING, "z"},
          {KELDON_SSI_TOK_STRING, "\x7f"}}},
        {"quoted bytes of 128 and above stay", "'caf\xc3\xa9'", 0, {{KELDON_SSI_TOK_STRING, "caf\xc3\xa9"}}},
        {"only blanks", " \t\r\n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* expr = text(c.expr);
        keldon_string* scratch = keldon_string_new(pool_, 0, nullptr);
        uint64_t pos = 0;
        for (const Tok& want : c.tokens) {
            // Clears the text of the token before, so an operator that should give no text is
            // really seen to give none.
            keldon_string_clear(scratch);
            EXPECT_EQ(keldon_ssi_expr_token(scratch, expr, &pos, c.regex), want.token);
            EXPECT_EQ(str(scratch), want.text);
        }
        // Asked for twice: the end may be read again and again without moving on or failing, which
        // a rule that looks ahead can rely on.
        EXPECT_EQ(keldon_ssi_expr_token(scratch, expr, &pos, c.regex), KELDON_SSI_TOK_END);
        EXPECT_EQ(keldon_ssi_expr_token(scratch, expr, &pos, c.regex), KELDON_SSI_TOK_END);
    }
}

// An operand is a run of pieces up to a token that cannot belong to it. Words and quoted strings
// are joined with one space, but a parenthesis or a later /x/ is glued on without one: "a(b)"
// gives "a( b)" and "a /x/ b" gives "a/x/ b".
TEST_F(SsiExprTest, OperandsJoinPiecesAndStopAtOtherTokens) {
    struct Case {
        const char* name;
        std::string expr;
        // Decides whether a flag pointer or null is passed below. That pointer is also the
        // permission: with null, "/x/" is plain text.
        bool regex_allowed;
        int ok;
        std::string value;
        int32_t is_regex;
        // The blank before the stopping token is still unread, as in " = x". On failure this is
        // the whole expression, since the position goes back to where it was.
        std::string rest;  // text left unread
    } cases[] = {
        {"string pieces joined with one space", "a  'b c'\td = x", false, 1, "a b c d", 0, " = x"},
        {"bang after a word belongs to it", "abc! = x", false, 1, "abc!", 0, " = x"},
        {"bang-equals is an operator, not glued", "abc!=x", false, 1, "abc", 0, "!=x"},
        {"parenthesis glued after a word, closed inside", "a(b) && c", false, 1, "a( b)", 0, " && c"},
        {"closing parenthesis of a group ends the operand", "a b) && c", false, 1, "a b", 0, ") && c"},
        {"regular expression first makes the operand", "/x(y)/ z", true, 1, "x(y)", 1, " z"},
        {"regular expression later is plain text", "a /x/ b", true, 1, "a/x/ b", 0, ""},
        {"regular expression not allowed on the left", "/x/", false, 1, "/x/", 0, ""},
        {"empty text is an empty operand", "  ", false, 1, "", 0, ""},
        {"an operator first is no operand", "= a", false, 0, "", 0, "= a"},
        {"a parenthesis first is no operand", "(a)", false, 0, "", 0, "(a)"},
        {"a bang first is no operand", "!a", true, 0, "", 0, "!a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* expr = text(c.expr);
        // The old content must be gone from the result, so the operand replaces its destination,
        // whereas expansion appends.
        keldon_string* dst = text("old");
        uint64_t pos = 0;
        // Starts at a value the function does not give, so the check below proves that the flag
        // was written, even for "!a", where no operand is found.
        int32_t is_regex = -1;
        EXPECT_EQ(keldon_ssi_expr_operand(expr, dst, &pos, c.regex_allowed ? &is_regex : nullptr), c.ok);
        if (c.ok) {
            EXPECT_EQ(str(dst), c.value);
        }
        if (c.regex_allowed) {
            EXPECT_EQ(is_regex, c.is_regex);
        }
        // substr accepts a position equal to the length and gives "", but throws for one beyond
        // it, so a position past the end cannot go unnoticed.
        EXPECT_EQ(c.expr.substr(pos), c.rest);
    }
}

// ---- the grammar ---------------------------------------------------------------------------

struct EvalCase {
    const char* name;
    std::string expr;
    int32_t entry;  // 1 true, 2 false, 0 failed
};

// Runs whole expressions that are well formed enough to give a value, true or false, without any
// report.
TEST_F(SsiExprTest, ExpressionTable) {
    set("EMPTY", "");
    // "||" is grouped first, so "x || '' && ''" is (x || '') && '' and false, where C would give
    // true. Bytes of 128 and above are blanks outside quotes, so the accented bare word shrinks to
    // "caf" and equals it. A pattern counts only directly after an equals or not-equals operator:
    // in "b > /a/" the text "/a/" is compared, and "b" sorts after "/".
    const EvalCase cases[] = {
        {"empty expression is false", "", KELDON_SSI_COND_PENDING},
        {"a non-empty word is true", "x", KELDON_SSI_COND_TAKEN},
        {"the word 0 is true", "0", KELDON_SSI_COND_TAKEN},
        {"an empty quoted string is false", "''", KELDON_SSI_COND_PENDING},
        {"equal texts", "abc = abc", KELDON_SSI_COND_TAKEN},
        {"double equals is equals", "abc == abc", KELDON_SSI_COND_TAKEN},
        {"different texts", "abc = abd", KELDON_SSI_COND_PENDING},
        {"not equal", "abc != abd", KELDON_SSI_COND_TAKEN},
        {"comparison is with case", "abc = ABC", KELDON_SSI_COND_PENDING},
        {"bytes order abc before abd", "abc < abd", KELDON_SSI_COND_TAKEN},
        {"upper case sorts before lower case", "B < a", KELDON_SSI_COND_TAKEN},
        {"lower case is not less than upper case", "a < B", KELDON_SSI_COND_PENDING},
        {"a prefix is less", "ab < abc", KELDON_SSI_COND_TAKEN},
        {"greater", "abd > abc", KELDON_SSI_COND_TAKEN},
        {"less or equal on equal texts", "abc <= abc", KELDON_SSI_COND_TAKEN},
        {"greater or equal", "abc >= abd", KELDON_SSI_COND_PENDING},
        {"high bytes compare above ASCII", "'\xc3\xa9' > z", KELDON_SSI_COND_TAKEN},
        {"pieces of an operand join with one space", "a   b = 'a b'", KELDON_SSI_COND_TAKEN},
        {"word with a bang", "abc! = 'abc!'", KELDON_SSI_COND_TAKEN},
        {"accented bare word falls apart", "caf\xc3\xa9 = caf", KELDON_SSI_COND_TAKEN},
        {"accented quoted word stays whole", "'caf\xc3\xa9' = caf", KELDON_SSI_COND_PENDING},
        {"right side missing compares nothing", "x =", KELDON_SSI_COND_PENDING},
        {"negation", "!x", KELDON_SSI_COND_PENDING},
        {"negation of an empty string", "!''", KELDON_SSI_COND_TAKEN},
        {"negated group", "!(a = b)", KELDON_SSI_COND_TAKEN},
        {"or", "'' || x", KELDON_SSI_COND_TAKEN},
        {"and", "x && ''", KELDON_SSI_COND_PENDING},
        // "||" binds tighter than "&&".
        {"a && b || c with a false and c true", "'' && x || y", KELDON_SSI_COND_PENDING},
        {"a || b && c with c false", "x || '' && ''", KELDON_SSI_COND_PENDING},
        {"a || b && c with a true", "x || '' && y", KELDON_SSI_COND_TAKEN},
        {"groups override", "('' && x) || y", KELDON_SSI_COND_TAKEN},
        {"nested groups", "((a = a) && (b != c))", KELDON_SSI_COND_TAKEN},
        {"group around a false comparison", "( a = b )", KELDON_SSI_COND_PENDING},
        {"group holding an and", "(x && '') || ''", KELDON_SSI_COND_PENDING},
        {"glued parentheses in a word", "f(x) = 'f( x)'", KELDON_SSI_COND_TAKEN},
        {"group ending in a regular expression", "(abc = /b/)", KELDON_SSI_COND_TAKEN},
        {"trailing or without a unary", "'' ||", KELDON_SSI_COND_PENDING},
        {"regular expression matches", "abc = /^ab/", KELDON_SSI_COND_TAKEN},
        {"regular expression does not match", "abc = /^b/", KELDON_SSI_COND_PENDING},
        {"negated match", "abc != /^b/", KELDON_SSI_COND_TAKEN},
        {"regular expression in UTF mode", "'\xc3\xa9' = /^.$/", KELDON_SSI_COND_TAKEN},
        {"a subject that is no UTF-8 does not match", "'\xe9' = /./", KELDON_SSI_COND_PENDING},
        {"regular expression with an escaped slash", "'a/b' = /a\\/b/", KELDON_SSI_COND_TAKEN},
        {"regular expression with another comparison is text", "b > /a/", KELDON_SSI_COND_TAKEN},
        {"regular expression later in the right side is text", "'x/y/' = x /y/", KELDON_SSI_COND_TAKEN},
        {"variables are expanded before, not here", "$EMPTY", KELDON_SSI_COND_TAKEN},
    };
    for (const EvalCase& c : cases) {
        SCOPED_TRACE(c.name);
        out_.clear();
        EXPECT_EQ(eval(c.expr), c.entry);
        // Output stays on for a true condition alone; a false one turns it off until a later
        // branch is taken.
        EXPECT_EQ(output_after_, c.entry == KELDON_SSI_COND_TAKEN ? 1 : 0);
        EXPECT_EQ(out_, "");
    }
}

// Two messages tell how far reading got. If the expression cannot be read from its start, "Error
// at token" shows it whole, as in "(a = a". If a readable part came first, "Extra tokens" shows
// what is left: in "a && )" the "&&" is consumed, nothing after it can be read, and " )" remains.
TEST_F(SsiExprTest, FailedExpressionsAreReportedAndSkipped) {
    struct Case {
        const char* name;
        std::string expr;
        // Written as it reaches the page, with "&" and angle brackets already turned into
        // entities.
        std::string report;  // the message inside the report
    } cases[] = {
        {"operator first", "= a", "Error at token '= a'"},
        {"unclosed group", "(a = a", "Error at token '(a = a'"},
        {"closing parenthesis left over", "a = b )", "Extra tokens in expression ' )'"},
        {"nothing readable after and", "a && )", "Extra tokens in expression ' )'"},
        {"nothing readable after or", "a || ) b", "Extra tokens in expression ' ) b'"},
        {"request text in a report is escaped", "a ) 'x&y'", "Extra tokens in expression ' ) 'x&amp;y''"},
        {"request text in a report is escaped", ") <b>", "Error at token ') &lt;b&gt;'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reports pile up in out_, so the previous one has to go before this one is compared.
        out_.clear();
        // Skipped differs from false: a false condition may still lead to the else branch, while a
        // skipped one yields no branch at all.
        EXPECT_EQ(eval(c.expr), KELDON_SSI_COND_SKIPPED);
        EXPECT_EQ(out_, "[XSSI Error in directive if in line 1: " + c.report + "]");
        EXPECT_EQ(output_after_, 0);
    }
}

// Calls the evaluator directly because eval() would set the attribute. The result is 1 even so: a
// mistake in the page is reported there and does not count as a failure of the call, and the entry
// is still pushed.
TEST_F(SsiExprTest, AMissingExpressionIsReportedAndSkipped) {
    EXPECT_EQ(keldon_ssi_expr_eval(&state_), 1);
    ASSERT_EQ(keldon_vector_count(state_.conditions), 1u);
    EXPECT_EQ(*static_cast<int32_t*>(keldon_vector_get(state_.conditions, 0)), KELDON_SSI_COND_SKIPPED);
    EXPECT_EQ(out_, "[XSSI Error in directive if in line 1: Missing 'expr' attribute]");
}

TEST_F(SsiExprTest, NothingIsEvaluatedWhileOutputIsDisabled) {
    // Both flags are needed, as eval() puts output_before_ back after the first expression.
    state_.output_enabled = output_before_ = 0;
    // If it were evaluated, this would store "b" as variable 1, and the next line would write a
    // report. The checks below find neither, yet eval() still sees an entry pushed for each, which
    // keeps nested conditionals in step.
    EXPECT_EQ(eval("abc = /(b)/"), KELDON_SSI_COND_SKIPPED);
    EXPECT_EQ(eval("= bad"), KELDON_SSI_COND_SKIPPED);
    EXPECT_EQ(var("1"), "<none>");
    EXPECT_EQ(out_, "");
}

// The pattern is reported where it fails to compile; the comparison then fails like any unreadable
// text and the evaluator adds its own report. Alone, the comparison goes back to the start of the
// text, so the second report shows all of it.
TEST_F(SsiExprTest, ABadPatternGivesTwoReportsAndSkips) {
    EXPECT_EQ(eval("a = /(/"), KELDON_SSI_COND_SKIPPED);
    EXPECT_EQ(out_,
              "[XSSI Error in directive if in line 1: Bad regular expression 'missing closing parenthesis']"
              "[XSSI Error in directive if in line 1: Error at token 'a = /(/']");
    out_.clear();
    // After an "&&" the rest of the text is left over.
    EXPECT_EQ(eval("x && a = /[/"), KELDON_SSI_COND_SKIPPED);
    EXPECT_EQ(out_,
              "[XSSI Error in directive if in line 1: Bad regular expression 'missing terminating ] for "
              "character class']"
              "[XSSI Error in directive if in line 1: Extra tokens in expression ' a = /[/']");
}

// "Error at token '= " is 18 bytes long, so 109 of the 300 letters fit. The limit covers the
// message alone: the text around it, with the directive, line and closing bracket, is whole.
TEST_F(SsiExprTest, ReportsAreCutTo127Bytes) {
    std::string word(300, 'w');
    EXPECT_EQ(eval("= " + word), KELDON_SSI_COND_SKIPPED);
    // The formatted message is cut, closing quote included.
    std::string message = ("Error at token '= " + word).substr(0, 127);
    EXPECT_EQ(out_, "[XSSI Error in directive if in line 1: " + message + "]");
}

// Each open group is a nested call of the grammar rules, so depth must be limited by count. The
// test fixes that 20 levels work and 1000 are refused with an ordinary report, and leaves the
// limit itself open.
TEST_F(SsiExprTest, DeeplyNestedGroupsFailWithoutExhaustingTheStack) {
    std::string shallow = std::string(20, '(') + "x" + std::string(20, ')');
    EXPECT_EQ(eval(shallow), KELDON_SSI_COND_TAKEN);
    // As deep as a directive buffer allows.
    std::string deep = std::string(1000, '(') + "x" + std::string(1000, ')');
    out_.clear();
    EXPECT_EQ(eval(deep), KELDON_SSI_COND_SKIPPED);
    // rfind with position 0 can match at the very start only, so this checks the beginning of the
    // report and ignores where the message is cut.
    EXPECT_EQ(out_.rfind("[XSSI Error in directive if in line 1: Error at token '(((", 0), 0u);
}

// Calls single rules to see where they leave the position. A rule that fails must put it back,
// because the caller tries something else from there or reports the text from that point. In "a =
// && b" the operator is consumed, no operand follows, and the value is the truth of "a" by itself.
// "x =" in the table above differs: at the end of the text the right side is an empty operand, and
// x does not equal it.
TEST_F(SsiExprTest, GrammarRulesRestoreThePositionWhenTheyFail) {
    using rule_fn = int (*)(keldon_ssi_state*, const keldon_string*, int32_t*, uint64_t*);
    struct Case {
        const char* name;
        rule_fn rule;
        std::string expr;
        int ok;
        int32_t value;
        std::string rest;
    } cases[] = {
        {"comparison without a left operand", keldon_ssi_expr_comparison, "= x", 0, 0, "= x"},
        {"comparison leaves a following operator", keldon_ssi_expr_comparison, "a && b", 1, 1, " && b"},
        {"comparison without a right operand reads on after the operator", keldon_ssi_expr_comparison,
         "a = && b", 1, 1, " && b"},
        {"comparison with a bad pattern", keldon_ssi_expr_comparison, "a = /(/", 0, 0, "a = /(/"},
        {"primary with an unclosed group", keldon_ssi_expr_primary, "(a = a", 0, 0, "(a = a"},
        {"primary with a group", keldon_ssi_expr_primary, " (a || '') x", 1, 1, " x"},
        {"negation without a primary", keldon_ssi_expr_not, "! )", 0, 0, "! )"},
        {"negation applies to one primary only", keldon_ssi_expr_not, "!'' || ''", 1, 1, " || ''"},
        {"or-list stops before and", keldon_ssi_expr_or, "'' || x && ''", 1, 1, " && ''"},
        {"or-list that cannot begin", keldon_ssi_expr_or, "|| x", 0, 0, "|| x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* expr = text(c.expr);
        uint64_t pos = 0;
        // Neither true nor false, so a rule that reports success without writing its value is
        // caught.
        int32_t value = -1;
        EXPECT_EQ(c.rule(&state_, expr, &value, &pos), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(c.expr.substr(pos), c.rest);
    }
}

// ---- regular-expression captures -------------------------------------------------------------

TEST_F(SsiExprTest, MatchesStoreTheirSubstringsAndKeepHigherOnes) {
    // The steps share one variable table and depend on their order: several expect values that an
    // earlier step stored.
    struct Step {
        const char* name;
        std::string expr;
        int32_t entry;
        std::vector<std::pair<const char*, std::string>> vars;
    } steps[] = {
        {"match with one group",
         "abc = /^ab(c)/",
         KELDON_SSI_COND_TAKEN,
         {{"0", "abc"}, {"1", "c"}, {"2", "<none>"}}},
        {"mismatch changes nothing", "xyz = /^ab(c)/", KELDON_SSI_COND_PENDING, {{"0", "abc"}, {"1", "c"}}},
        {"match with three groups",
         "'k=v;w' = /(.)=(.);(.)/",
         KELDON_SSI_COND_TAKEN,
         {{"0", "k=v;w"}, {"1", "k"}, {"2", "v"}, {"3", "w"}}},
        {"fewer groups leave the higher ones",
         "pq = /p(q)/",
         KELDON_SSI_COND_TAKEN,
         {{"0", "pq"}, {"1", "q"}, {"2", "v"}, {"3", "w"}}},
        {"not-equal stores a match too", "mn != /(m)n/", KELDON_SSI_COND_PENDING, {{"0", "mn"}, {"1", "m"}}},
        {"a group outside the match is empty",
         "ac = /a(b)?(c)/",
         KELDON_SSI_COND_TAKEN,
         {{"1", ""}, {"2", "c"}}},
        {"the match part only", "xxabyy = /ab/", KELDON_SSI_COND_TAKEN, {{"0", "ab"}}},
        {"at most nine groups",
         "abcdefghijk = /(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)/",
         KELDON_SSI_COND_TAKEN,
         {{"9", "i"}, {"10", "<none>"}}},
    };
    // After "k=v;w" the groups 1 to 3 hold k, v and w. "pq" then matches with one group, which
    // overwrites 0 and 1 and leaves v and w in place, so a page can read groups of an older match.
    // The step with "!=" is false because the pattern matches, but its groups are stored all the
    // same.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(eval(s.expr), s.entry);
        for (const auto& [name, value] : s.vars) {
            EXPECT_EQ(var(name), value) << name;
        }
    }
    EXPECT_EQ(out_, "");
}

// Pages can see this through the captures: a match on the right of a decided "||" or "&&" still
// overwrites variable 1.
TEST_F(SsiExprTest, EveryOperandIsEvaluatedWithoutShortCircuit) {
    // The second match runs although the first side already decides the "||".
    EXPECT_EQ(eval("x || ab = /a(b)/"), KELDON_SSI_COND_TAKEN);
    EXPECT_EQ(var("1"), "b");
    // The empty string already makes the "&&" false, yet d replaces the b stored by the line
    // before.
    EXPECT_EQ(eval("'' && cd = /c(d)/"), KELDON_SSI_COND_PENDING);
    EXPECT_EQ(var("1"), "d");
}

// ---- the variable table --------------------------------------------------------------------

TEST_F(SsiExprTest, TableHoldsTheCgiEnvironmentThenTheDocumentVariables) {
    // The document name and the modification date come from this file, so the path has to be set
    // before the table is built.
    ASSERT_EQ(keldon_request_set_file_path(request_, root_.file("page.shtml").c_str()), 1);
    // Set before the table is built, so that it is copied along with the rest of the environment.
    // Its mixed case is looked up in upper case at the end.
    ASSERT_EQ(keldon_request_set_cgi_variable(request_, "Custom_Var", "c"), 1);
    // Drops the empty table of the fixture, as the call below puts its own in this place.
    keldon_object_release(state_.variables);
    state_.variables = nullptr;
    ASSERT_EQ(keldon_ssi_build_vars(&state_), 1);
    keldon_strmap* env = keldon_request_cgi_environment(request_);
    ASSERT_NE(env, nullptr);
    std::vector<std::string> names;
    // Walks the entries in stored order, because the order itself is checked: the environment
    // first, then the document variables.
    for (uint32_t i = 0; i < keldon_strmap_count(state_.variables); ++i) {
        auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(state_.variables->entries, i));
        names.push_back(str(e->name));
    }
    uint32_t n = keldon_strmap_count(env);
    // Has to stop the test when it fails: the loop below indexes names up to n, and begin() + n
    // must lie within the vector.
    ASSERT_GE(names.size(), n + 5);
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(env->entries, i));
        EXPECT_EQ(names[i], str(e->name));
    }
    // Comparing everything after the environment shows that these five come in this order and that
    // no sixth follows.
    EXPECT_EQ(std::vector<std::string>(names.begin() + n, names.end()),
              (std::vector<std::string>{"DOCUMENT_URI", "DOCUMENT_NAME", "DATE_LOCAL", "DATE_GMT",
                                        "LAST_MODIFIED"}));
    // DOCUMENT_URI must repeat this value, so the test compares the two and does not write the
    // path out.
    keldon_string* script = keldon_strmap_get_raw(env, "SCRIPT_NAME");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(var("document_uri"), str(script));
    EXPECT_EQ(var("Document_Name"), "page.shtml");
    EXPECT_EQ(var("CUSTOM_VAR"), "c");
}

// Two spellings of a name must share one entry, with the later value winning. The variable also
// goes into the CGI environment of the request, so both places are checked.
TEST_F(SsiExprTest, SetVariableGoesToTheEnvironmentAndTheTableWithoutCase) {
    ASSERT_EQ(keldon_ssi_set_var(&state_, "Greeting", "hi"), 1);
    ASSERT_EQ(keldon_ssi_set_var(&state_, "GREETING", "hello"), 1);
    EXPECT_EQ(var("greeting"), "hello");
    EXPECT_EQ(keldon_strmap_count(state_.variables), 1u);
    keldon_strmap* env = keldon_request_cgi_environment(request_);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(str(keldon_strmap_get_raw(env, "Greeting")), "hello");
    // A missing name is refused with EINVAL.
    EXPECT_EQ(keldon_ssi_set_var(&state_, nullptr, "x"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// The modification time is set by hand, so it can be compared exactly; the two current dates move
// on, so they are checked only in part.
TEST_F(SsiExprTest, DateVariablesFollowTheTimeFormat) {
    std::string page = root_.file("page.shtml");
    struct utimbuf times = {978307200, 978307200};  // 2001-01-01 00:00:00 GMT
    ASSERT_EQ(utime(page.c_str(), &times), 0);
    ASSERT_EQ(keldon_request_set_file_path(request_, page.c_str()), 1);
    // "%Z" puts the zone into the text, which shows that LAST_MODIFIED is given in GMT whatever
    // the zone of the machine is.
    state_.time_format = keldon_string_new(pool_, 0, "%Y-%m-%d %H:%M %Z");
    ASSERT_EQ(keldon_ssi_set_date_vars(&state_), 1);
    EXPECT_EQ(var("LAST_MODIFIED"), "2001-01-01 00:00 GMT");
    char year[8];
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(year, sizeof year, "%Y", &tm);
    // The year comes first in this format, so four characters are enough and the clock may move on
    // between the two calls.
    EXPECT_EQ(var("DATE_GMT").substr(0, 4), year);
    // The local zone is unknown to the test, so it is only required that the variable exists.
    EXPECT_NE(var("DATE_LOCAL"), "<none>");

    // A new format recomputes all three.
    keldon_string_set(state_.time_format, "%d.%m.%Y");
    ASSERT_EQ(keldon_ssi_set_date_vars(&state_), 1);
    EXPECT_EQ(var("LAST_MODIFIED"), "01.01.2001");
    // In "%d.%m.%Y" the day, the month and two dots take six characters, and the year starts after
    // them.
    EXPECT_EQ(var("DATE_GMT").substr(6), year);
}

}  // namespace
