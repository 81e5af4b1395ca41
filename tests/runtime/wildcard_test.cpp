/*
 * Pins down what the wildcard matcher answers, mostly through tables of pattern, text and the
 * exact result code the pair must give. The same inputs are also put to the plain yes-or-no call,
 * which has to agree with the code. Smaller tests cover null arguments, the search for special
 * characters and the pattern checker, which reports its own set of fault codes. The last tests
 * deal with cost and depth: patterns with many stars must end quickly and without deep recursion.
 * Each test starts with a context for the calling thread, made by the fixture.
 */
#include "runtime/wildcard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runtime/context.h"

namespace {

class WildcardTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no matcher call runs on a
    // thread that has no context.
    void SetUp() override { ASSERT_EQ(keldon_thread_context_ensure(), 1); }
};

// One row for the two tables that check a full result code. The name is used for the failure trace
// alone; the other fields go straight into the call.
struct MatchCase {
    const char* name;
    const char* pattern;
    const char* text;
    // Nonzero makes letters match in either case. Bytes above 0x7f stay as they are: the match
    // table expects \xe9 against \xc9 to be a literal miss even with folding on.
    int fold;
    int expected;
};

TEST_F(WildcardTest, MatchResultCodes) {
    // Several rows fix which fault is seen first when two apply. "ab\\" is malformed against
    // "abc", where a byte is left when the backslash is reached, but gives text ended against
    // "ab". "[!ab" against "a" is a set miss, because the member a decides before the missing
    // bracket is noticed, while "[ab" against "a" is malformed, because a hit must still find its
    // closing bracket. A change in the order of the matcher's checks shows up here.
    const MatchCase cases[] = {
        {"exact text", "abc", "abc", 0, KELDON_WILD_MATCH},
        {"empty pattern and text", "", "", 0, KELDON_WILD_MATCH},
        {"star suffix", "*.html", "index.html", 0, KELDON_WILD_MATCH},
        {"star suffix, text too short", "*.html", "index.htm", 0, KELDON_WILD_TEXT_ENDED},
        {"question mark takes one byte", "a?c", "abc", 0, KELDON_WILD_MATCH},
        {"range member", "[a-c]x", "bx", 0, KELDON_WILD_MATCH},
        {"outside the range", "[a-c]x", "dx", 0, KELDON_WILD_SET_MISS},
        {"inside a negated set", "[!a-c]x", "bx", 0, KELDON_WILD_SET_MISS},
        {"outside a caret-negated set", "[^a-c]x", "dx", 0, KELDON_WILD_MATCH},
        {"reversed range", "[z-a]", "m", 0, KELDON_WILD_MATCH},
        {"escaped dash is a member", "[a\\-z]", "-", 0, KELDON_WILD_MATCH},
        {"escaped dash makes no range", "[a\\-z]", "m", 0, KELDON_WILD_SET_MISS},
        {"escaped range end", "[a-\\]]", "]", 0, KELDON_WILD_MATCH},
        {"folded star suffix", "*.HTML", "index.html", 1, KELDON_WILD_MATCH},
        {"case differs without folding", "*.HTML", "index.html", 0, KELDON_WILD_TEXT_ENDED},
        {"folded literal after star", "*HTML", "xhtml", 1, KELDON_WILD_MATCH},
        {"pattern ended, text remained", "abc", "abcd", 0, KELDON_WILD_PATTERN_ENDED},
        {"empty pattern, text remained", "", "a", 0, KELDON_WILD_PATTERN_ENDED},
        {"text ended, pattern remained", "abc", "ab", 0, KELDON_WILD_TEXT_ENDED},
        {"literal differs", "abc", "abd", 0, KELDON_WILD_LITERAL_MISS},
        {"lone backslash at the end", "ab\\", "abc", 0, KELDON_WILD_MALFORMED},
        {"text end is seen before the lone backslash", "ab\\", "ab", 0, KELDON_WILD_TEXT_ENDED},
        {"escaped star is literal", "a\\*", "a*", 0, KELDON_WILD_MATCH},
        {"escaped star is not a star", "a\\*", "ab", 0, KELDON_WILD_LITERAL_MISS},
        {"star alone takes the empty text", "*", "", 0, KELDON_WILD_MATCH},
        {"star in the middle", "a*b*c", "axxbyyc", 0, KELDON_WILD_MATCH},
        {"star in the middle, tail missing", "a*b*c", "axxbyy", 0, KELDON_WILD_TEXT_ENDED},
        {"star retries after a false start", "*aab", "aaab", 0, KELDON_WILD_MATCH},
        {"star before a set", "*[0-9].txt", "file7.txt", 0, KELDON_WILD_MATCH},
        {"question marks after a star need bytes", "*??", "a", 0, KELDON_WILD_TEXT_ENDED},
        {"question mark after a star", "a*?c", "abc", 0, KELDON_WILD_MATCH},
        {"trailing backslash after a star", "*\\", "abc", 0, KELDON_WILD_MALFORMED},
        {"empty set", "[]", "a", 0, KELDON_WILD_MALFORMED},
        {"set holding only its negation", "[!]", "a", 0, KELDON_WILD_MALFORMED},
        {"matched set never closed", "[ab", "a", 0, KELDON_WILD_MALFORMED},
        {"unmatched set never closed", "[ab", "c", 0, KELDON_WILD_MALFORMED},
        {"negated hit before the missing close", "[!ab", "a", 0, KELDON_WILD_SET_MISS},
        {"range without its end", "[a-]", "a", 0, KELDON_WILD_MALFORMED},
        {"high bytes compare unsigned in ranges", "[\x80-\xff]", "\xe9", 0, KELDON_WILD_MATCH},
        {"high bytes are not folded", "caf\xe9", "CAF\xc9", 1, KELDON_WILD_LITERAL_MISS},
        {"range without folding", "[a-z]", "Q", 0, KELDON_WILD_SET_MISS},
        {"folded lower range", "[a-z]", "Q", 1, KELDON_WILD_MATCH},
        {"folded upper range", "[A-Z]", "q", 1, KELDON_WILD_MATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keldon_wildcard_match(c.pattern, c.text, c.fold), c.expected);
        // The yes-or-no form turns each code other than a match into 0, so a caller using it can't
        // tell a malformed pattern from a plain miss.
        EXPECT_EQ(keldon_wildcard_matches(c.pattern, c.text, c.fold),
                  c.expected == KELDON_WILD_MATCH ? 1 : 0);
    }
}

TEST_F(WildcardTest, SearchAfterStarOnItsOwn) {
    // The pattern given to this call still begins with its star. A failed try normally moves on to
    // the next text position, but a malformed result must end the search at once: "*[" against "x"
    // reports the fault instead of running on to text ended.
    const MatchCase cases[] = {
        {"star takes the rest", "*", "abc", 0, KELDON_WILD_MATCH},
        {"star then literal", "*b", "aab", 0, KELDON_WILD_MATCH},
        {"literal never found", "*c", "ab", 0, KELDON_WILD_TEXT_ENDED},
        {"question mark past the end", "*?", "", 0, KELDON_WILD_TEXT_ENDED},
        {"run of stars", "**", "", 0, KELDON_WILD_MATCH},
        {"trailing backslash", "*\\", "x", 0, KELDON_WILD_MALFORMED},
        {"malformed set found by a try", "*[", "x", 0, KELDON_WILD_MALFORMED},
        {"folded literal", "*B", "aab", 1, KELDON_WILD_MATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keldon_wildcard_match_after_star(c.pattern, c.text, c.fold), c.expected);
    }
}

TEST_F(WildcardTest, NullArgumentsAreMalformed) {
    // The error code is cleared first, so that the EINVAL read below must come from the null
    // pattern.
    keldon_error_set(0);
    EXPECT_EQ(keldon_wildcard_match(nullptr, "a", 0), KELDON_WILD_MALFORMED);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_wildcard_match("a", nullptr, 0), KELDON_WILD_MALFORMED);
    EXPECT_EQ(keldon_wildcard_match_after_star(nullptr, "a", 0), KELDON_WILD_MALFORMED);
    EXPECT_EQ(keldon_wildcard_matches(nullptr, nullptr, 0), 0);
    EXPECT_EQ(keldon_wildcard_has_special(nullptr), 0);
    // 99 is none of the codes the checker gives in the Validate table, so finding it still there
    // proves that a null pattern leaves the output untouched.
    int code = 99;
    EXPECT_EQ(keldon_wildcard_validate(nullptr, &code), 0);
    EXPECT_EQ(code, 99);
    EXPECT_EQ(keldon_wildcard_validate("a", nullptr), 0);
}

TEST_F(WildcardTest, HasSpecial) {
    struct Case {
        const char* name;
        const char* text;
        int expected;
    };
    // A closing bracket counts as plain text because it means something only after an opening one.
    // A backslash does count, since it changes how the next byte is read.
    const Case cases[] = {
        {"plain path", "/docs/a.html", 0},  {"empty", "", 0},         {"star", "*.php", 1},
        {"question mark", "a?", 1},         {"open bracket", "[", 1}, {"backslash", "a\\b", 1},
        {"closing bracket alone", "a]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keldon_wildcard_has_special(c.text), c.expected);
    }
}

TEST_F(WildcardTest, Validate) {
    struct Case {
        const char* name;
        const char* pattern;
        int code;
    };
    // The codes sort faults by kind: -1 is a backslash with nothing after it, inside or outside a
    // set; -2 a range without its end; -3 a set that is not closed; -4 an empty set. The scan
    // stops at the first fault from the left, so "[]\\" gives -4 and not -1. Passing here does not
    // rule out a malformed match result: "[!]" is accepted by this call and malformed in the match
    // table.
    const Case cases[] = {
        {"plain star pattern", "*.html", 0},
        {"empty pattern", "", 0},
        {"set with range", "[a-z]x", 0},
        {"escaped bracket inside a set", "[\\]]", 0},
        {"escaped bracket outside a set", "\\[", 0},
        {"set of only the negation mark", "[!]", 0},
        {"lone backslash", "a\\", -1},
        {"backslash ending inside a set", "[a\\", -1},
        {"range end missing at the end", "[a-", -2},
        {"range end missing before the close", "[a-]", -2},
        {"set without close", "[ab", -3},
        {"open bracket alone", "[", -3},
        {"range then end of pattern", "[a-b", -3},
        {"empty set", "[]", -4},
        {"first fault wins", "[]\\", -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs are reset for each row, so a value left by the row before can't make this
        // one pass. Success must store 0 in the code and leave the error at 0.
        int code = 99;
        keldon_error_set(0);
        EXPECT_EQ(keldon_wildcard_validate(c.pattern, &code), c.code == 0 ? 1 : 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(keldon_error_get(), c.code == 0 ? 0 : EINVAL);
    }
}

// Without the early stop of the search after a star, each star would retry every later position
// and these would run for ages.
TEST_F(WildcardTest, HostileStarPatternAgainstLongRunOfOneLetterFinishes) {
    const std::string run(5000, 'a');
    // The strings are held by value because some texts are put together at run time, such as run +
    // "b", and must live as long as the table.
    struct Case {
        const char* name;
        std::string pattern;
        std::string text;
        int fold;
        int expected;
    };
    // In the last row the text ends in b but the pattern ends in a literal a. The final a can
    // match at many places, yet each time text is left over, so the search goes on to the end and
    // reports text ended, not pattern ended.
    const Case cases[] = {
        {"final literal missing", "*a*a*a*a*a*a*a*a*a*a*a*a*b", run, 0, KELDON_WILD_TEXT_ENDED},
        {"final literal missing, folded", "*A*A*A*A*A*A*A*A*A*A*A*A*b", run, 1, KELDON_WILD_TEXT_ENDED},
        {"sets between stars", "*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[b]", run, 0,
         KELDON_WILD_TEXT_ENDED},
        {"question marks between stars", "*a?*a?*a?*a?*a?*a?*a?*a?*a?*a?*b", run, 0, KELDON_WILD_TEXT_ENDED},
        {"long segments that almost match", "*aaaaaaaaab*aaaaaaaaab*aaaaaaaaab", run, 0,
         KELDON_WILD_TEXT_ENDED},
        {"matching tail", "*a*a*a*a*a*a*a*a*a*a*a*a*b", run + "b", 0, KELDON_WILD_MATCH},
        {"text longer than the pattern's tail", "*a*a*a*a*a*a*a*a*a*a*a*a", run + "b", 0,
         KELDON_WILD_TEXT_ENDED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keldon_wildcard_match(c.pattern.c_str(), c.text.c_str(), c.fold), c.expected);
    }
}

TEST_F(WildcardTest, PatternWithVeryManyStarsDoesNotExhaustTheStack) {
    std::string pattern;
    // Each "*a" pair can use up one letter with its star taking nothing, so 200000 pairs fit
    // 200000 letters exactly. A matcher that called itself once per star would need as many stack
    // frames. With "b" added no byte is left for it, which gives text ended.
    for (int i = 0; i < 200000; ++i) {
        pattern += "*a";
    }
    const std::string text(200000, 'a');
    EXPECT_EQ(keldon_wildcard_match(pattern.c_str(), text.c_str(), 0), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match((pattern + "b").c_str(), text.c_str(), 0), KELDON_WILD_TEXT_ENDED);
}

TEST_F(WildcardTest, RunOfStarsMatchesAnEmptyRestOfText) {
    // Stars left over when the text ends must still be consumed before the result is chosen. In
    // "a**" against "a" both take nothing and the pattern is done; in "a**b" the b remains, so the
    // text ended too early.
    EXPECT_EQ(keldon_wildcard_match("a**", "a", 0), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match("/docs/***", "/docs/", 0), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match("**", "", 0), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match("a**b", "a", 0), KELDON_WILD_TEXT_ENDED);
}

TEST_F(WildcardTest, FoldedSetMemberTakesBothCases) {
    EXPECT_EQ(keldon_wildcard_match("[a]x", "Ax", 1), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match("[a]x", "ax", 1), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match("[A]x", "ax", 1), KELDON_WILD_MATCH);
    // Folding is applied before the negation: A counts as the member a, and the negated set
    // therefore refuses it.
    EXPECT_EQ(keldon_wildcard_match("[!a]x", "Ax", 1), KELDON_WILD_SET_MISS);
    EXPECT_EQ(keldon_wildcard_match("[z-a]", "M", 1), KELDON_WILD_MATCH);
    EXPECT_EQ(keldon_wildcard_match("[a]x", "Ax", 0), KELDON_WILD_SET_MISS);
}

}  // namespace
