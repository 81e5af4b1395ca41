/*
 * Checks URL rewriting from its smallest step to a whole request: template expansion first, then
 * stored rules and conditions, then the XML section, then the request hook with its trace output.
 * The fixtures build on each other: one installs the module on a host, and the next adds a
 * document root, a variable map and a shared result array. Rules are appended to the host's
 * configuration and read back by index, so tests depend on the order in which they add them. A
 * matching condition leaves its groups in the result array, and the hook offers them to the
 * replacement as %0, %1 and so on beside the pattern's own $0, $1.
 */
#include "modules/urlrewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/modules/support/access_support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::read_file;
using keldon::test::temp_dir;
using keldon::test::write_file;

std::string text_of(const keldon_string* s) {
    return s != nullptr ? std::string(keldon_string_cstr(s), keldon_string_length(s)) : "<none>";
}

// Takes a retained string.
std::string taken(keldon_string* s) {
    // The copy has to come before the release, since the release may free the bytes it reads.
    std::string t = text_of(s);
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return t;
}

// Uses EXPECT rather than ASSERT for the additions because the fatal macros return without a value
// and so cannot be used in a function that returns a map.
keldon_strmap* map_of(keldon_mempool* pool, const std::vector<std::pair<const char*, const char*>>& pairs) {
    keldon_strmap* m = keldon_strmap_new(pool, 0, 1);
    for (const auto& [name, value] : pairs) {
        EXPECT_TRUE(keldon_strmap_add(m, name, value));
    }
    return m;
}

// ---- template expansion ------------------------------------------------------------------------

class UrlrewriteExpandTest : public keldon::test::PoolTest {};

// Covers both kinds of group and named variables with one set of maps. A group that is present but
// empty ($2) expands to nothing, while a group that is absent ($5) is copied as written; an absent
// variable, in contrast, disappears.
TEST_F(UrlrewriteExpandTest, SubstitutesGroupsVariablesAndKeepsEscapes) {
    keldon_strmap* dollars = map_of(pool_, {{"$0", "/docs/old/a.html"}, {"$1", "a.html"}, {"$2", ""}});
    keldon_strmap* percents = map_of(pool_, {{"%0", "Agent/7"}, {"%1", "7"}});
    keldon_strmap* vars = map_of(pool_, {{"HTTP_HOST", "example.org"}, {"EMPTY", ""}});
    struct Case {
        const char* tmpl;
        const char* expected;
    };
    // "%%1" gives "%7" because the first "%" is followed by neither a digit nor "{" and is copied,
    // after which "%1" expands on its own. A backslash protects "%{HTTP_HOST}" in the same way as
    // "$1", and it remains in the output in both cases.
    const Case cases[] = {
        {"new/$1", "new/a.html"},
        {"$0", "/docs/old/a.html"},
        {"[$2]", "[]"},
        {"\\$1", "\\$1"},    // the backslash stays and stops the substitution
        {"a\\", "a\\"},      // a trailing backslash alone
        {"$10", "a.html0"},  // "$1" then a plain "0"
        {"$5", "$5"},        // no such group: copied as written
        {"%1-$1", "7-a.html"},
        {"%%1", "%7"},
        {"%{HTTP_HOST}/x", "example.org/x"},
        {"a%{MISSING}b", "ab"},
        {"%{EMPTY}", ""},
        {"%{HTTP_HOST", "example.org"},  // without "}" the rest is the name
        {"\\%{HTTP_HOST}", "\\%{HTTP_HOST}"},
        {"$", "$"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        // Every case needs a new output string because expansion appends; a shared one would still
        // hold the previous case's text.
        keldon_string* out = keldon_string_new(pool_, 0, "");
        keldon_string* scratch = keldon_string_new(pool_, 0, "");
        keldon_string* tmpl = keldon_string_new(pool_, 0, c.tmpl);
        // The variable map travels as the opaque argument handed to the lookup callback, so the
        // expansion itself needs no knowledge of where variables come from.
        ASSERT_EQ(keldon_urlrewrite_expand(out, tmpl, dollars, percents, 0, "%{", "}",
                                           keldon_urlrewrite_variable_lookup, vars, scratch),
                  1);
        EXPECT_EQ(text_of(out), c.expected);
    }
}

// Without maps both group references stay as text, and without a lookup function "%{X}" expands to
// nothing, so "$1%1%{X}" adds just "$1%1" behind the existing "kept:".
TEST_F(UrlrewriteExpandTest, WorksWithoutMapsOrVariablesAndAppends) {
    keldon_string* out = keldon_string_new(pool_, 0, "kept:");
    keldon_string* scratch = keldon_string_new(pool_, 0, "");
    keldon_string* tmpl = keldon_string_new(pool_, 0, "$1%1%{X}");
    ASSERT_EQ(keldon_urlrewrite_expand(out, tmpl, nullptr, nullptr, 0, "%{", "}", nullptr, nullptr, scratch),
              1);
    EXPECT_EQ(text_of(out), "kept:$1%1");
    // A missing output string is an error reported through the return value and EINVAL, unlike the
    // missing maps above, which are allowed.
    EXPECT_EQ(
        keldon_urlrewrite_expand(nullptr, tmpl, nullptr, nullptr, 0, "%{", "}", nullptr, nullptr, scratch),
        0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// ---- rules and conditions on a host ----------------------------------------------------------------

class UrlrewriteTest : public keldon::test::AccessModuleTest {
protected:
    // The base fixture has to be set up first because the host used below comes from it. The
    // configuration must be created before it can be fetched. A fatal failure here makes the test
    // framework skip the test body, so tests can use conf_ without checking it.
    void SetUp() override {
        AccessModuleTest::SetUp();
        keldon_module_registries registries = keldon_module_keys;
        ASSERT_TRUE(keldon_urlrewrite_install(&registries));
        ASSERT_TRUE(keldon_urlrewrite_conf_create(host_));
        conf_ = keldon_urlrewrite_get(host_);
        ASSERT_NE(conf_, nullptr);
    }

    // Looks the rule up by its position, which equals the value add() returned for it as long as
    // no earlier rule has been removed.
    keldon_urlrewrite_rule* rule(uint32_t i) const {
        return static_cast<keldon_urlrewrite_rule*>(keldon_vector_get(conf_->rules, i));
    }
    keldon_urlrewrite_condition* condition(uint32_t rule_index, uint32_t i) const {
        return static_cast<keldon_urlrewrite_condition*>(keldon_vector_get(rule(rule_index)->conditions, i));
    }

    // A rule with the usual settings: internal, qsa, escape, subrequests, case-sensitive.
    struct rule_def {
        const char* pattern;
        // May stay null for rules that need no target, such as those that close the connection or
        // answer with an error status.
        const char* replacement = nullptr;
        const char* base = nullptr;
        // With 0 the rule answers the client by a redirect, an error status or a close, instead of
        // changing the request's URI in place.
        int32_t internal = 1;
        uint16_t status = 302;
        // 1 ends the chain after this rule and 2 restarts the request; the handler cases show 0
        // and 9 both going on to the next rule.
        uint32_t nextaction = 0;
        int32_t qsa = 1;
        int32_t escape = 1;
        int32_t subrequests = 1;
        int32_t case_sensitive = 1;
        int32_t close = 0;
    };
    // Returns the new rule's index, or -1 when the rule is refused. The parameters follow a
    // different order from the fields above, and many are plain integers that would convert
    // silently if swapped, so the mapping is kept in this one place.
    int32_t add(const rule_def& s) {
        return keldon_urlrewrite_add_rule(&cursor_, host_, nullptr, s.base, s.pattern, s.replacement, s.qsa,
                                          s.internal, s.status, s.nextaction, s.subrequests, s.case_sensitive,
                                          s.escape, s.close);
    }

    // Reads the section of a host element into the host.
    int configure(const std::string& section_inner) {
        // Leaves cursor_ on the urlrewrite element, which is where the configure call below starts
        // reading.
        load("<root><server><host><urlrewrite>" + section_inner + "</urlrewrite></host></server></root>",
             "root/server/host/urlrewrite");
        return keldon_urlrewrite_configure(host_, &cursor_);
    }

    keldon_urlrewrite_conf* conf_ = nullptr;
};

TEST_F(UrlrewriteTest, AddRuleSplitsTheReplacementAtItsFirstQuestionMark) {
    struct Case {
        const char* replacement;
        const char* path;
        const char* query;  // "<none>" when the rule has none
    };
    // In the first case the first "?" starts the query and stays part of it, the space becomes
    // "+", and the second "?" is ordinary query text. "/x?" stores the query "?", which is not the
    // same as having none.
    const Case cases[] = {
        {"new/$1?a b=1&c?d", "new/$1", "?a+b=1&c?d"},
        {"/x?", "/x", "?"},
        {"/x", "/x", "<none>"},
        {"?only", "", "?only"},
    };
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].replacement);
        // Rules pile up across the cases, so the returned index must equal i for rule(i) to be the
        // one just added.
        ASSERT_EQ(add({.pattern = "^x$", .replacement = cases[i].replacement}), static_cast<int32_t>(i));
        EXPECT_EQ(text_of(rule(i)->replacement), cases[i].path);
        EXPECT_EQ(text_of(rule(i)->query), cases[i].query);
    }
}

TEST_F(UrlrewriteTest, AddRuleNormalisesTheBase) {
    struct Case {
        const char* base;
        const char* stored;
    };
    // Backslashes become slashes, repeated slashes collapse, and dot segments are resolved: in
    // "/docs/./x/../y" the "." is dropped and ".." takes "x" away, which leaves "/docs/y".
    const Case cases[] = {
        {"\\docs\\sub", "/docs/sub"},
        {"/docs/./x/../y", "/docs/y"},
        {"//a//b", "/a/b"},
    };
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].base);
        ASSERT_EQ(add({.pattern = "x", .base = cases[i].base}), static_cast<int32_t>(i));
        EXPECT_EQ(text_of(rule(i)->base), cases[i].stored);
    }
}

// A refused pattern must leave no trace in the configuration: the rule list stays empty after the
// bad rule, and the good rule has no conditions after the bad condition.
TEST_F(UrlrewriteTest, APatternThatDoesNotCompileIsReportedAndNotAdded) {
    EXPECT_EQ(add({.pattern = "(", .replacement = "/x"}), -1);
    EXPECT_EQ(keldon_error_get(), EACCES);
    EXPECT_EQ(keldon_vector_count(conf_->rules), 0u);
    // Fatal, because the next checks index the first report.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].message.find("missing closing parenthesis"), std::string::npos)
        << reports()[0].message;
    EXPECT_EQ(reports()[0].severity, KELDON_SEVERITY_ERROR);

    // Adding a condition needs an existing rule, so a valid one goes in first; it becomes rule 0
    // because the failed attempt took no index.
    ASSERT_EQ(add({.pattern = "x"}), 0);
    EXPECT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 0, 1, "HTTP_X", "match", "([", 1), 0);
    EXPECT_EQ(keldon_error_get(), EACCES);
    EXPECT_EQ(keldon_urlrewrite_rule_has_conditions(rule(0)), 0);
    // Only rule 0 exists, so index 1 is out of range. The error code differs from the one for a
    // bad pattern, which lets a caller tell the two failures apart.
    EXPECT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 1, 1, "HTTP_X", "eq", "", 1), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
}

// There are no stored codes for "less" comparisons: "lt" is kept as a negated GE and "le" as a
// negated GT. A "not_" prefix flips that flag once more, so "not_lt" ends up as plain GE with
// negated 0. Names are read without regard to case, and an unknown or empty name falls back to EQ,
// with "not_" still honoured.
TEST_F(UrlrewriteTest, OperatorNamesMapToStoredCodes) {
    struct Case {
        const char* name;
        uint32_t op;
        int32_t negated;
    };
    const Case cases[] = {
        {"eq", KELDON_URLREWRITE_OP_EQ, 0},           {"EQ", KELDON_URLREWRITE_OP_EQ, 0},
        {"Ge", KELDON_URLREWRITE_OP_GE, 0},           {"gt", KELDON_URLREWRITE_OP_GT, 0},
        {"lt", KELDON_URLREWRITE_OP_GE, 1},           {"le", KELDON_URLREWRITE_OP_GT, 1},
        {"match", KELDON_URLREWRITE_OP_MATCH, 0},     {"n_eq", KELDON_URLREWRITE_OP_N_EQ, 0},
        {"n_ge", KELDON_URLREWRITE_OP_N_GE, 0},       {"n_gt", KELDON_URLREWRITE_OP_N_GT, 0},
        {"n_lt", KELDON_URLREWRITE_OP_N_GE, 1},       {"N_LE", KELDON_URLREWRITE_OP_N_GT, 1},
        {"isfile", KELDON_URLREWRITE_OP_ISFILE, 0},   {"isdir", KELDON_URLREWRITE_OP_ISDIR, 0},
        {"isempty", KELDON_URLREWRITE_OP_ISEMPTY, 0}, {"not_eq", KELDON_URLREWRITE_OP_EQ, 1},
        {"not_lt", KELDON_URLREWRITE_OP_GE, 0},       {"NOT_le", KELDON_URLREWRITE_OP_GT, 0},
        {"not_match", KELDON_URLREWRITE_OP_MATCH, 1}, {"bogus", KELDON_URLREWRITE_OP_EQ, 0},
        {"not_bogus", KELDON_URLREWRITE_OP_EQ, 1},    {"", KELDON_URLREWRITE_OP_EQ, 0},
    };
    ASSERT_EQ(add({.pattern = "x"}), 0);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The operand "x" is also a valid regular expression, so one operand serves every operator
        // in the table, "match" included.
        ASSERT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 0, 1, "V", cases[i].name, "x", 1), 1);
        EXPECT_EQ(condition(0, i)->op, cases[i].op);
        EXPECT_EQ(condition(0, i)->negated, cases[i].negated);
        // Only match operators carry a compiled expression; for all others in the table the field
        // stays null.
        EXPECT_EQ(condition(0, i)->compiled != nullptr, cases[i].op == KELDON_URLREWRITE_OP_MATCH);
    }
}

// Conditions against a small document root: f.txt (10 bytes), empty.txt, sub/.
class UrlrewriteConditionTest : public UrlrewriteTest {
protected:
    void SetUp() override {
        UrlrewriteTest::SetUp();
        ASSERT_TRUE(write_file(root_.file("f.txt"), "0123456789"));
        ASSERT_TRUE(write_file(root_.file("empty.txt"), ""));
        ASSERT_EQ(::mkdir(root_.file("sub").c_str(), 0755), 0);
        // DOCUMENT_ROOT is what relative file subjects such as "f.txt" are resolved against.
        // QUERY_STRING holds "9" so that text and number comparisons with "10" give different
        // answers.
        vars_ = map_of(pool_, {{"DOCUMENT_ROOT", root_.path().c_str()},
                               {"HTTP_USER_AGENT", "Agent/7 (x)"},
                               {"QUERY_STRING", "9"},
                               {"HTTP_COOKIE", "id=s3cr3t"}});
        // Conditions must belong to a rule. Its pattern plays no part here, since the tests
        // evaluate the conditions directly.
        ASSERT_EQ(add({.pattern = "x"}), 0);
        // Shared by all evaluations of one test, so what one match leaves behind can be observed
        // after the next condition.
        results_ = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
    }
    // Adds the condition and evaluates it; its trace line(s) in *trace when given.
    int eval(bool is_variable, const std::string& subject, const char* op, const std::string& operand,
             int32_t case_sensitive = 1, std::string* trace = nullptr) {
        // Taken before the addition, so it is the index the new condition will get. Conditions
        // accumulate on rule 0, but only the newest is evaluated.
        uint32_t i = keldon_vector_count(rule(0)->conditions);
        EXPECT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 0, is_variable, subject.c_str(), op,
                                                  operand.c_str(), case_sensitive),
                  1);
        keldon_string* t = keldon_string_new(pool_, 0, "");
        // Calls the evaluation of a single condition, which keeps false results of earlier cases
        // from stopping this one.
        int result = keldon_urlrewrite_eval_condition(condition(0, i), vars_, results_, t);
        if (trace != nullptr) {
            *trace = text_of(t);
        }
        return result;
    }
    // Copies the texts out, so a comparison does not depend on strings that a later match may
    // replace.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < keldon_array_count(results_); ++i) {
            out.push_back(text_of(static_cast<keldon_string*>(keldon_array_get(results_, i))));
        }
        return out;
    }

    temp_dir root_;
    keldon_strmap* vars_ = nullptr;
    keldon_array* results_ = nullptr;
};

TEST_F(UrlrewriteConditionTest, OperatorsOnTextsNumbersAndFiles) {
    struct Case {
        const char* name;
        bool is_variable;
        std::string subject;
        const char* op;
        std::string operand;
        int32_t case_sensitive;
        int expected;
    };
    // An absolute subject must be used as it is and not be placed below the document root.
    const std::string abs_file = root_.file("f.txt");
    // As text "9" is not below "10" because "9" sorts after "1"; as numbers 9 < 10 holds.
    // 99999999999999999999 does not fit into 64 bits and must be held at the largest value:
    // wrapping round would give 7766279631452241919, which is below 18446744073709551615, and n_ge
    // would fail. Number operators read the leading digits, so "12abc" is 12 and "abc" is 0. A
    // missing path fails both isfile and isdir, yet counts as empty.
    const Case cases[] = {
        {"text equal without case", false, "abc", "eq", "ABC", 0, 1},
        {"text equal with case", false, "abc", "eq", "ABC", 1, 0},
        {"lt compares text: 9 is not below 10", true, "QUERY_STRING", "lt", "10", 1, 0},
        {"n_lt compares numbers", true, "QUERY_STRING", "n_lt", "10", 1, 1},
        {"ge", false, "b", "ge", "a", 1, 1},
        {"gt of equal texts", false, "a", "gt", "a", 1, 0},
        {"le of equal texts", false, "a", "le", "a", 1, 1},
        {"ge without case", false, "B", "ge", "a", 0, 1},
        {"ge with case (B sorts before a)", false, "B", "ge", "a", 1, 0},
        {"a prefix sorts first", false, "ab", "lt", "abc", 1, 1},
        {"leading zeros", false, "007", "n_eq", "7", 1, 1},
        {"digits then text", false, "12abc", "n_gt", "11", 1, 1},
        {"no digits reads as 0", false, "abc", "n_eq", "0", 1, 1},
        {"huge numbers stay largest", false, "99999999999999999999", "n_ge", "18446744073709551615", 1, 1},
        {"n_le", false, "10", "n_le", "9", 1, 0},
        {"missing variable is empty", true, "NOT_THERE", "eq", "", 1, 1},
        {"relative file", false, "f.txt", "isfile", "", 1, 1},
        {"absolute file", false, abs_file, "isfile", "", 1, 1},
        {"a folder is no file", false, "sub", "isfile", "", 1, 0},
        {"folder", false, "sub", "isdir", "", 1, 1},
        {"a file is no folder", false, "f.txt", "isdir", "", 1, 0},
        {"missing is neither file", false, "missing", "isfile", "", 1, 0},
        {"nor folder", false, "missing", "isdir", "", 1, 0},
        {"not_isfile of a missing file", false, "missing", "not_isfile", "", 1, 1},
        {"empty file", false, "empty.txt", "isempty", "", 1, 1},
        {"file with bytes", false, "f.txt", "isempty", "", 1, 0},
        {"missing file counts as empty", false, "missing", "isempty", "", 1, 1},
        {"match without case", true, "HTTP_USER_AGENT", "match", "^agent/([0-9]+)", 0, 1},
        {"match with case", true, "HTTP_USER_AGENT", "match", "^agent/([0-9]+)", 1, 0},
        {"not_match", true, "HTTP_USER_AGENT", "not_match", "^Agent", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eval(c.is_variable, c.subject, c.op, c.operand, c.case_sensitive), c.expected);
    }
}

TEST_F(UrlrewriteConditionTest, MatchKeepsTheWholeMatchAndItsGroups) {
    ASSERT_EQ(eval(true, "HTTP_USER_AGENT", "match", "^(Agent)/([0-9]+)(z)?"), 1);
    // The optional third group takes no part in the match, yet it still has an entry, an empty
    // one, so the later group numbers would not shift.
    EXPECT_EQ(results(), (std::vector<std::string>{"Agent/7", "Agent", "7", ""}));
    // A match that fails empties the results; text operators leave them alone.
    ASSERT_EQ(eval(true, "HTTP_USER_AGENT", "not_match", "^Other"), 1);
    // The expression itself did not match, which is why not_match is true; the groups of the
    // earlier match must not survive it.
    EXPECT_TRUE(results().empty());
    ASSERT_EQ(eval(true, "HTTP_USER_AGENT", "match", "(x)"), 1);
    ASSERT_EQ(eval(false, "a", "eq", "a"), 1);
    // The array still holds the result of "(x)", whole match and group 1, because the eq condition
    // in between did not touch it.
    EXPECT_EQ(results(), (std::vector<std::string>{"x", "x"}));
    // At most nine groups.
    ASSERT_EQ(eval(false, "abcdefghijkl", "match", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)"), 1);
    // Eleven groups and the whole match would make twelve entries, so this count shows that the
    // list is cut off at the limit.
    EXPECT_EQ(results().size(), KELDON_URLREWRITE_RESULTS);
}

// Compares each trace text byte for byte, so any change to the wording, tabs or spacing of the
// trace has to be made here too.
TEST_F(UrlrewriteConditionTest, TraceLinesShowValuesOperandsAndVerdicts) {
    struct Case {
        bool is_variable;
        std::string subject;
        const char* op;
        const char* operand;
        std::string line;
    };
    const std::string root = root_.path();
    // Text operators put value and operand in brackets; number operators show the converted number
    // beside the original text, and file operators show the full path. In the value, a quote, a
    // backslash and a control byte are written as \x22, \x5C and \x01, while the subject in the
    // first brackets is printed unchanged. For HTTP_COOKIE the value and every matched group read
    // "(hidden)", so the cookie's content does not reach the trace.
    const Case cases[] = {
        {true, "QUERY_STRING", "lt", "10", "\t\tVariable [QUERY_STRING] (value: [9]) < [10] => FALSE\r\n"},
        {true, "QUERY_STRING", "n_lt", "10",
         "\t\tVariable [QUERY_STRING] (value: 9 converted from [9]) < 10 => TRUE\r\n"},
        {false, "f.txt", "isfile", "",
         "\t\tString [f.txt] (value: [" + root + "/f.txt]) expanded from [f.txt]) is a fileTRUE\r\n"},
        {false, root + "/sub", "not_isdir", "",
         "\t\tString [" + root + "/sub] (value: [" + root + "/sub]) is not\ta directoryFALSE\r\n"},
        {false, "a\"b\\c\x01", "eq", "x",
         "\t\tString [a\"b\\c\x01] (value: [a\\x22b\\x5Cc\\x01]) == [x] => FALSE\r\n"},
        {true, "HTTP_USER_AGENT", "match", "^Agent/([0-9]+)",
         "\t\tVariable [HTTP_USER_AGENT] (value: [Agent/7 (x)]) matches with [^Agent/([0-9]+)] => TRUE\r\n"
         "\t\t\tMatching results:\r\n\t\t\t\t%0=Agent/7\r\n\t\t\t\t%1=7\r\n"},
        {true, "HTTP_COOKIE", "match", "id=(.*)",
         "\t\tVariable [HTTP_COOKIE] (value: [(hidden)]) matches with [id=(.*)] => TRUE\r\n"
         "\t\t\tMatching results:\r\n\t\t\t\t%0=(hidden)\r\n\t\t\t\t%1=(hidden)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject + " " + c.op);
        std::string trace;
        // The return value is not needed, since the verdict is part of the text being compared.
        eval(c.is_variable, c.subject, c.op, c.operand, 1, &trace);
        EXPECT_EQ(trace, c.line);
    }
}

TEST_F(UrlrewriteConditionTest, ConditionsStopAtTheFirstFalseOne) {
    // Adds a literal-text condition to rule 0. The fatal assertion is allowed inside the lambda
    // because it returns nothing.
    auto cond = [&](const char* subject, const char* op, const char* operand) {
        ASSERT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 0, 0, subject, op, operand, 1), 1);
    };
    cond("a", "eq", "a");
    cond("a", "eq", "b");
    // This one would be true. Its subject is a word that occurs nowhere else in the trace, so its
    // absence proves that it was not evaluated.
    cond("third", "eq", "third");
    keldon_string* t = keldon_string_new(pool_, 0, "");
    EXPECT_EQ(keldon_urlrewrite_eval_conditions(rule(0), vars_, results_, t), 0);
    EXPECT_EQ(text_of(t).find("third"), std::string::npos) << text_of(t);
    EXPECT_NE(
        text_of(t).find("=> FALSE\r\nLast condition is FALSE. Validation of next conditions is useless.\r\n"),
        std::string::npos)
        << text_of(t);

    // The last one false, then all true.
    ASSERT_EQ(add({.pattern = "y"}), 1);
    // The only condition is also the last, so nothing is left to skip and the trace closes with
    // the general "not verified" line instead of the early stop message.
    ASSERT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 1, 0, "a", "eq", "b", 1), 1);
    keldon_string* t2 = keldon_string_new(pool_, 0, "");
    EXPECT_EQ(keldon_urlrewrite_eval_conditions(rule(1), vars_, results_, t2), 0);
    EXPECT_NE(text_of(t2).find("FALSE\r\n\tThe conditions are not verified (FALSE).\r\n"), std::string::npos);
    ASSERT_EQ(add({.pattern = "z"}), 2);
    ASSERT_EQ(keldon_urlrewrite_add_condition(&cursor_, host_, 2, 0, "a", "eq", "a", 1), 1);
    keldon_string* t3 = keldon_string_new(pool_, 0, "");
    EXPECT_EQ(keldon_urlrewrite_eval_conditions(rule(2), vars_, results_, t3), 1);
    // The complete text is compared here, which also pins down the heading and the nesting of the
    // tabs.
    EXPECT_EQ(text_of(t3),
              "\tTesting the conditions:\r\n\t\tString [a] (value: [a]) == [a] => TRUE\r\n"
              "\tAll the conditions are verified (TRUE).\r\n");
}

// ---- the configuration section ------------------------------------------------------------------

TEST_F(UrlrewriteTest, ConfigureLoadsRulesWithDefaultsAndSkipsIncompleteOnes) {
    // Seven rules go in and three come out. The disabled rule is dropped, as is the one without a
    // pattern, and so are the two without a replacement where redirect is absent or 1. Redirect 2
    // and 3 need no replacement, so the last two rules stay.
    ASSERT_EQ(
        configure("<rules>"
                  "<rule><enabled>no</enabled><pattern>^/off$</pattern><replacement>/x</replacement></rule>"
                  "<rule><replacement>/no-pattern</replacement></rule>"
                  "<rule><pattern>^/no-replacement$</pattern></rule>"
                  "<rule><pattern>^/no-replacement-redirect$</pattern><redirect>1</redirect></rule>"
                  "<rule><label>plain</label><pattern>^/a$</pattern><replacement>/b</replacement>"
                  "<type>Base</type><base>/ignored</base>"
                  "<conditions><condition><variable>HTTP_X</variable></condition>"
                  "<condition><operand_type>STRING</operand_type><string>text</string><variable>V</variable>"
                  "<operator>not_match</operator><value>^t</value><casesensitive>no</casesensitive>"
                  "</condition></conditions></rule>"
                  "<rule><type>base</type><base>/docs/</base><pattern>^x$</pattern><redirect>2</redirect>"
                  "<status>403</status><qsa>no</qsa><escape>no</escape><subrequests>no</subrequests>"
                  "<casesensitive>no</casesensitive><nextaction>7</nextaction></rule>"
                  "<rule><pattern>^/drop$</pattern><redirect>3</redirect></rule>"
                  "</rules>"),
        1);
    // Fatal, because the checks below read rules 0 to 2 by index.
    ASSERT_EQ(keldon_vector_count(conf_->rules), 3u);
    keldon_urlrewrite_rule* plain = rule(0);
    EXPECT_EQ(text_of(plain->label), "plain");
    EXPECT_EQ(plain->base, nullptr);  // "Base" is not "base"
    EXPECT_EQ(text_of(plain->pattern_text), "^/a$");
    EXPECT_EQ(text_of(plain->replacement), "/b");
    EXPECT_EQ(plain->query, nullptr);
    EXPECT_EQ(plain->internal, 1);
    EXPECT_EQ(plain->close, 0);
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->nextaction, 0u);
    // The four flags are on by default; their sum checks them together, and the sum of 0 on the
    // next rule does the same for "no".
    EXPECT_EQ(plain->qsa + plain->escape + plain->subrequests + plain->case_sensitive, 4);
    ASSERT_EQ(keldon_vector_count(plain->conditions), 2u);
    // Only a variable was given, so the rest comes from the defaults: a case-sensitive eq against
    // an empty operand.
    keldon_urlrewrite_condition* by_default = condition(0, 0);
    EXPECT_EQ(text_of(by_default->variable), "HTTP_X");
    EXPECT_EQ(by_default->text, nullptr);
    EXPECT_EQ(by_default->op, KELDON_URLREWRITE_OP_EQ);
    EXPECT_EQ(by_default->negated, 0);
    EXPECT_EQ(text_of(by_default->operand), "");
    EXPECT_EQ(by_default->case_sensitive, 1);
    // The element names both a string and a variable; operand_type decides, and the variable is
    // left null. Here the upper-case "STRING" is accepted, unlike "Base" for the rule type.
    keldon_urlrewrite_condition* text = condition(0, 1);
    EXPECT_EQ(text->variable, nullptr);
    EXPECT_EQ(text_of(text->text), "text");
    EXPECT_EQ(text->op, KELDON_URLREWRITE_OP_MATCH);
    EXPECT_EQ(text->negated, 1);
    EXPECT_EQ(text->case_sensitive, 0);

    keldon_urlrewrite_rule* refuse = rule(1);
    // The section says "/docs/"; the trailing slash is removed when the base is stored.
    EXPECT_EQ(text_of(refuse->base), "/docs");
    // Redirect 2 makes the rule an external one that keeps its own status, here 403.
    EXPECT_EQ(refuse->internal, 0);
    EXPECT_EQ(refuse->status, 403);
    EXPECT_EQ(refuse->nextaction, 7u);
    EXPECT_EQ(refuse->qsa + refuse->escape + refuse->subrequests + refuse->case_sensitive, 0);
    // Redirect 3 is what sets close, and it turns internal off as well.
    EXPECT_EQ(rule(2)->close, 1);
    EXPECT_EQ(rule(2)->internal, 0);
    // Skipping an incomplete or disabled rule is silent; it is neither an error nor a warning.
    EXPECT_TRUE(reports().empty());
}

TEST_F(UrlrewriteTest, ConfigureFailsOnBadValuesWithAReport) {
    struct Case {
        const char* name;
        std::string section;
        const char* message;  // part of the report
    };
    // "3o2" contains a letter, and the whole value is refused instead of being read as 3. That is
    // stricter than the number operators of conditions, which stop at the first non-digit.
    const Case cases[] = {
        {"bad Boolean",
         "<rules><rule><pattern>x</pattern><replacement>/y</replacement><qsa>maybe</qsa></rule></rules>",
         "Bad Boolean"},
        {"bad integer",
         "<rules><rule><pattern>x</pattern><replacement>/y</replacement><status>3o2</status></rule></rules>",
         "Bad integer"},
        {"bad logvars", "<logvars>si</logvars>", "Bad Boolean"},
        {"bad pattern", "<rules><rule><pattern>a(</pattern><replacement>/y</replacement></rule></rules>",
         "missing closing parenthesis"},
        {"bad operand",
         "<rules><rule><pattern>x</pattern><replacement>/y</replacement><conditions><condition><variable>V</"
         "variable>"
         "<operator>match</operator><value>[z</value></condition></conditions></rule></rules>",
         "missing terminating ]"},
        {"debug file in a missing folder", "<debugfile>/nonexistent-folder/trace.txt</debugfile>",
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reports add up over the cases, so the count is taken first. Without it, a case that
        // reports nothing could pass on the message of the case before.
        uint32_t before = static_cast<uint32_t>(reports().size());
        EXPECT_EQ(configure(c.section), 0);
        ASSERT_GT(reports().size(), before);
        EXPECT_NE(reports().back().message.find(c.message), std::string::npos) << reports().back().message;
        EXPECT_EQ(reports().back().severity, KELDON_SEVERITY_ERROR);
    }
}

// ---- the request hook ---------------------------------------------------------------------------

TEST_F(UrlrewriteTest, HandlerRewritesRedirectsRefusesAndCloses) {
    struct Case {
        const char* name;
        // Applied in this order; each rule sees the URI left by the internal rewrites before it.
        std::vector<rule_def> rules;
        // Given as the client sends it, still encoded. Patterns see the decoded path:
        // "/sp/a%20b/c" is matched as "/sp/a b/c", $1 becomes "a b/c", and escaping then restores
        // "%20" but leaves the slash.
        const char* uri;
        // In this table 1 means the request goes on, rewritten or not; 3 means that an answer was
        // set or a restart was asked for; 5 means that the connection is to be closed.
        int result;
        uint32_t status;       // 0: none set
        const char* location;  // "<none>": no Location header
        // Only internal rewrites change it. After an external redirect it keeps the original, even
        // when an internal rule ran first: "/a" goes to "/b" internally, "/b" is sent to "/c", and
        // the request still says "/a".
        const char* new_uri;   // the request's URI afterwards
    };
    // With base "/docs", the URI "/docs/old/a.html" loses the base and its slash, so the pattern
    // sees "old/a.html" and $1 is "a.html"; "new/a.html" is then put back below the base. The base
    // as spelled in the rule is used for that, hence "/Docs/b" for a request to "/docs/a". In the
    // CR LF case the path decodes to real line breaks, (?s) lets "." match them and escaping is
    // off, so they would end up in the header; the answer is 400 without a Location.
    const Case cases[] = {
        {"internal rewrite below a base",
         {{.pattern = "^old/(.*)$", .replacement = "new/$1", .base = "/docs"}},
         "/docs/old/a.html",
         1,
         0,
         "<none>",
         "/docs/new/a.html"},
        {"the same redirected",
         {{.pattern = "^old/(.*)$", .replacement = "new/$1", .base = "/docs", .internal = 0}},
         "/docs/old/a.html",
         3,
         302,
         "/docs/new/a.html",
         "/docs/old/a.html"},
        {"base itself, empty subject",
         {{.pattern = "^$", .replacement = "index.html", .base = "/docs"}},
         "/docs",
         1,
         0,
         "<none>",
         "/docs/index.html"},
        {"base needs a slash boundary",
         {{.pattern = ".*", .replacement = "/hit", .base = "/docs"}},
         "/docsx/a",
         1,
         0,
         "<none>",
         "/docsx/a"},
        {"base without regard to case",
         {{.pattern = "^A$", .replacement = "b", .base = "/Docs", .case_sensitive = 0}},
         "/docs/a",
         1,
         0,
         "<none>",
         "/Docs/b"},
        {"query replacement then the request's query",
         {{.pattern = "^/q$", .replacement = "/e?y=2", .internal = 0}},
         "/q?x=1",
         3,
         302,
         "/e?y=2&x=1",
         "/q?x=1"},
        {"request's query alone",
         {{.pattern = "^/q$", .replacement = "/e", .internal = 0}},
         "/q?x=1",
         3,
         302,
         "/e?x=1",
         "/q?x=1"},
        {"no qsa",
         {{.pattern = "^/q$", .replacement = "/e?y=2", .internal = 0, .qsa = 0}},
         "/q?x=1",
         3,
         302,
         "/e?y=2",
         "/q?x=1"},
        {"relative target without base keeps the folder",
         {{.pattern = "^/dir/page$", .replacement = "other"}},
         "/dir/page",
         1,
         0,
         "<none>",
         "/dir/other"},
        {"chain: both rules apply",
         {{.pattern = "^/a$", .replacement = "/b"}, {.pattern = "^/b$", .replacement = "/c"}},
         "/a",
         1,
         0,
         "<none>",
         "/c"},
        {"nextaction 1 stops the chain",
         {{.pattern = "^/a$", .replacement = "/b", .nextaction = 1},
          {.pattern = "^/b$", .replacement = "/c"}},
         "/a",
         1,
         0,
         "<none>",
         "/b"},
        {"nextaction 2 restarts the request",
         {{.pattern = "^/a$", .replacement = "/b", .nextaction = 2},
          {.pattern = "^/b$", .replacement = "/c"}},
         "/a",
         3,
         0,
         "<none>",
         "/b"},
        {"other nextaction values go on",
         {{.pattern = "^/a$", .replacement = "/b", .nextaction = 9},
          {.pattern = "^/b$", .replacement = "/c"}},
         "/a",
         1,
         0,
         "<none>",
         "/c"},
        {"internal then external: the last rule's status",
         {{.pattern = "^/a$", .replacement = "/b"},
          {.pattern = "^/b$", .replacement = "/c", .internal = 0, .status = 301}},
         "/a",
         3,
         301,
         "/c",
         "/a"},
        {"error answer",
         {{.pattern = "^/secret", .internal = 0, .status = 404}},
         "/secret/x",
         3,
         404,
         "<none>",
         "/secret/x"},
        {"3xx error answer redirects",
         {{.pattern = "^/s", .replacement = "/t", .internal = 0, .status = 307}},
         "/s",
         3,
         307,
         "/t",
         "/s"},
        {"close", {{.pattern = "^/drop", .internal = 0, .close = 1}}, "/drop", 5, 0, "<none>", "/drop"},
        {"not for internal requests",
         {{.pattern = "^/a$", .replacement = "/b", .subrequests = 0}},
         "/a",
         1,
         0,
         "<none>",
         "/a"},
        {"space encoded, slash kept",
         {{.pattern = "^/sp/(.*)$", .replacement = "/x/$1", .internal = 0}},
         "/sp/a%20b/c",
         3,
         302,
         "/x/a%20b/c",
         "/sp/a%20b/c"},
        {"colon in a path is path",
         {{.pattern = "^/c/(.*)$", .replacement = "/x/$1", .internal = 0}},
         "/c/a:b",
         3,
         302,
         "/x/a%3Ab",
         "/c/a:b"},
        {"without escape",
         {{.pattern = "^/sp/(.*)$", .replacement = "/x/$1", .internal = 0, .escape = 0}},
         "/sp/a%20b",
         3,
         302,
         "/x/a b",
         "/sp/a%20b"},
        {"internal rule to another origin",
         {{.pattern = "^/ext$", .replacement = "http://example.com/p q"}},
         "/ext",
         3,
         302,
         "http://example.com/p%20q",
         "/ext"},
        {"CR LF in a Location is refused",
         {{.pattern = "(?s)^/r/(.*)$", .replacement = "/x/$1", .internal = 0, .escape = 0}},
         "/r/a%0d%0aSet-Cookie:%20x=1",
         3,
         400,
         "<none>",
         "/r/a%0d%0aSet-Cookie:%20x=1"},
        {"no rule matches", {{.pattern = "^/z$", .replacement = "/y"}}, "/a", 1, 0, "<none>", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one host, so rules left by the previous case would join this case's
        // chain.
        keldon_vector_remove_range(conf_->rules, 0, keldon_vector_count(conf_->rules));
        for (const rule_def& s : c.rules) {
            ASSERT_GE(add(s), 0);
        }
        // The fixture's requests count as internal ones, which is why a rule with subrequests set
        // to 0 is passed over.
        keldon_request* r = request("GET", c.uri);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(keldon_urlrewrite_handler(r, nullptr), c.result);
        EXPECT_EQ(keldon_request_status(r), static_cast<int32_t>(c.status));
        // The header lookup hands back a retained string, so it goes through taken() to be
        // released. The URI below still belongs to the request and must not be.
        EXPECT_EQ(taken(keldon_response_header(r, "Location")), c.location);
        EXPECT_EQ(text_of(r->uri), c.new_uri);
    }
}

// Both conditions match "Agent/7" and the second replaces the groups of the first: %1 is "Agent"
// after the first and "7" when the replacement is expanded.
TEST_F(UrlrewriteTest, HandlerUsesGroupsOfTheLastMatchCondition) {
    ASSERT_EQ(add({.pattern = "^/ua/(.*)$", .replacement = "/agents/%1/%2/$1"}), 0);
    ASSERT_EQ(
        keldon_urlrewrite_add_condition(&cursor_, host_, 0, 1, "HTTP_USER_AGENT", "match", "^(\\w+)", 1), 1);
    ASSERT_EQ(
        keldon_urlrewrite_add_condition(&cursor_, host_, 0, 1, "HTTP_USER_AGENT", "match", "/([0-9]+)$", 1),
        1);
    keldon_request* r = request("GET", "/ua/x");
    ASSERT_TRUE(keldon_request_set_header(r, "User-Agent", "Agent/7"));
    EXPECT_EQ(keldon_urlrewrite_handler(r, nullptr), 1);
    // %2 names no group of the last match: it stays, encoded in the URI like any "%".
    EXPECT_EQ(text_of(r->uri), "/agents/7/%252/x");
    EXPECT_EQ(text_of(r->decoded_path), "/agents/7/%2/x");

    // "Agent" has no slash and number, so the second condition fails. The rule is then skipped as
    // a whole, although its pattern and its first condition match.
    keldon_request* other = request("GET", "/ua/x");
    ASSERT_TRUE(keldon_request_set_header(other, "User-Agent", "Agent"));
    EXPECT_EQ(keldon_urlrewrite_handler(other, nullptr), 1);
    EXPECT_EQ(text_of(other->uri), "/ua/x");
}

TEST_F(UrlrewriteTest, HandlerEndsALoopAtTheRedirectLimit) {
    // The rule rewrites the path to itself and asks for a restart, so only the redirect limit can
    // end it.
    ASSERT_EQ(add({.pattern = "^/loop$", .replacement = "/loop", .nextaction = 2}), 0);
    keldon_request* r = request("GET", "/loop");
    int result = 0;
    // Bounded at 100 in the loop, so that a limit that never takes effect fails the test instead
    // of hanging it.
    int runs = 0;
    // What the pipeline does with result 3 after an internal redirect: run the hook again.
    while ((result = keldon_urlrewrite_handler(r, nullptr)) == 3 && r->restart && runs < 100) {
        // Must be cleared before the next run. The handler also returns 3 when it gives up, and
        // only this flag tells a new restart from that final answer.
        r->restart = 0;
        ++runs;
    }
    EXPECT_EQ(result, 3);
    // Seventeen runs each ask for a restart. The eighteenth call finds the limit reached, sets
    // status 500 and does not count another redirect.
    EXPECT_EQ(runs, 17);
    EXPECT_EQ(keldon_request_status(r), 500);
    EXPECT_EQ(keldon_request_redirect_count(r), 17);
}

TEST_F(UrlrewriteTest, TraceBlocksGoToTheDebugFileInOnePiece) {
    const std::string path = dir_.file("trace.txt");
    // Set before the requests are handled, since only then do their trace blocks have a file to go
    // to.
    ASSERT_EQ(keldon_urlrewrite_set_debugfile(host_, path.c_str()), 1);
    // The replacement has no leading slash and the rule has no base, so the trace also shows the
    // step from "b" to "/b".
    ASSERT_EQ(add({.pattern = "^/a$", .replacement = "b"}), 0);
    EXPECT_EQ(keldon_urlrewrite_handler(request("GET", "/a"), nullptr), 1);
    EXPECT_EQ(keldon_urlrewrite_handler(request("GET", "/c"), nullptr), 1);
    const std::string dashes(46, '-');
    std::string t = read_file(path);
    // The search starts behind the date, whose text changes from run to run. Ending it with the
    // dashes and the next "Date=[" shows that the second block follows the first with nothing in
    // between.
    size_t first = t.find(
        "]\tInternal Request URI=[/a]:\r\n\tRule #1: Regex [^/a$] matches with the request URI\r\n"
        "\tMatching results:\r\n\t\t$0=/a\r\n"
        "\tReplacing the virtual path with [b] => b\r\n"
        "\tConverting the relative virtual path to an absolute one =>/b\r\n"
        "\t ===> Internal redirection to /b\r\n\t\r\n" +
        dashes + "\r\nDate=[");
    EXPECT_NE(first, std::string::npos) << t;
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the file begins with a block header.
    EXPECT_EQ(t.rfind("Date=[", 0), 0u);
    EXPECT_NE(
        t.find(
            "]\tInternal Request URI=[/c]:\r\n\tRule #1: Regex [^/a$] does not match with the request URI\r\n"
            "\t ===> No rule matches.\r\n\t\r\n" +
            dashes + "\r\n"),
        std::string::npos)
        << t;
    // The last separator is 46 dashes plus CR LF, 48 bytes, so the file must end right there with
    // no partial block behind it.
    EXPECT_EQ(t.size() - t.rfind(dashes), dashes.size() + 2);
}

}  // namespace
