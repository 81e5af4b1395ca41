/*
 * Exercises the keldon_regex object, which holds one compiled PCRE2 pattern at a time, through
 * compiling, matching and reading back the last compile error. The fixture gives every test a
 * fresh regex and an empty output array, and a successful match appends its captures to that array
 * as keldon_string objects. A pattern must have compiled before a match; otherwise the match fails
 * with EINVAL. A plain miss gives ENOENT, while a bad pattern, a subject that is not UTF-8 or an
 * exhausted search gives EACCES. Results are 1 or 0 with the reason in the last error, which the
 * tests often clear first so that an old value cannot pass for a new one.
 */
#include "runtime/regex.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"

namespace {

using strings = std::vector<std::string>;

// Copies each item by its stored length instead of stopping at the first zero byte. The cast is
// unchecked, so the array may hold nothing but keldon_string objects.
strings contents(const keldon_array* a) {
    strings out;
    for (uint32_t i = 0; i < keldon_array_count(a); ++i) {
        auto* s = static_cast<const keldon_string*>(keldon_array_get(a, i));
        out.emplace_back(keldon_string_cstr(s), keldon_string_length(s));
    }
    return out;
}

class RegexTest : public keldon::test::PoolTest {
protected:
    // The base class runs first here and last in TearDown, so pool_ is there for as long as the
    // two objects made from it.
    void SetUp() override {
        PoolTest::SetUp();
        re_ = keldon_regex_new(pool_, 0);
        ASSERT_NE(re_, nullptr);
        // The array is given keldon_object_release for its items, so releasing the array also
        // gives up the strings that a match has put in it.
        out_ = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        keldon_object_release(out_);
        keldon_object_release(re_);
        PoolTest::TearDown();
    }
    // Starts from an empty string because the library call appends to its target. The text is
    // copied into a std::string before the object is released. The call must return 1 even when
    // there is no message to append.
    std::string error_text() {
        keldon_string* s = keldon_string_new(pool_, 0, "");
        EXPECT_EQ(keldon_regex_error_text(re_, s), 1);
        std::string t = keldon_string_cstr(s);
        keldon_object_release(s);
        return t;
    }
    keldon_regex* re_ = nullptr;
    keldon_array* out_ = nullptr;
};

// max_pairs counts the whole match as the first pair: with "(\\d+)-(\\d+)" a limit of 1 stores
// "10-20" and neither group. A limit of 0 stores nothing, yet the result is still 1 for a match.
struct match_case {
    const char* name;
    const char* pattern;
    uint32_t options;
    const char* subject;
    uint32_t max_pairs;
    int result;
    int32_t error;     // last error when result is 0
    strings captured;  // what the array holds afterwards
};

// A group that took no part still fills its place with an empty string, so an item's index stays
// equal to its group number: "^(x)?(a)" on "a" gives "a", "", "a". The UTF-8 rows need no option,
// which shows that patterns and subjects are read as UTF-8 by default.
TEST_F(RegexTest, MatchTable) {
    const match_case cases[] = {
        {"whole match and groups",
         "(\\w+)@(\\w+)",
         0,
         "mail: joe@example now",
         10,
         1,
         0,
         {"joe@example", "joe", "example"}},
        {"second group not taking part gives an empty string", "^(a)(b)?", 0, "ac", 10, 1, 0, {"a", "a", ""}},
        {"unset middle group gives an empty string", "^(x)?(a)", 0, "a", 10, 1, 0, {"a", "", "a"}},
        {"maximum of one gives only the whole match", "(\\d+)-(\\d+)", 0, "10-20", 1, 1, 0, {"10-20"}},
        {"maximum of zero gives nothing", "(\\d+)", 0, "10", 0, 1, 0, {}},
        {"maximum above the group count", "(b)", 0, "abc", 10, 1, 0, {"b", "b"}},
        {"empty match", "x*", 0, "abc", 10, 1, 0, {""}},
        {"no match leaves the array unchanged", "^z", 0, "abc", 10, 0, ENOENT, {}},
        {"case matters by default", "^abc$", 0, "ABC", 10, 0, ENOENT, {}},
        {"caseless", "^a(b)c$", KELDON_REGEX_CASELESS, "AbC", 10, 1, 0, {"AbC", "b"}},
        {"caseless beyond ASCII",
         "^\xc3\xa9t\xc3\xa9$",
         KELDON_REGEX_CASELESS,
         "\xc3\x89T\xc3\x89",
         10,
         1,
         0,
         {"\xc3\x89T\xc3\x89"}},
        {"a multi-byte character is one for a dot",
         "^(.)$",
         0,
         "\xc3\xa9",
         10,
         1,
         0,
         {"\xc3\xa9", "\xc3\xa9"}},
        {"two dots do not match one multi-byte character", "^..$", 0, "\xc3\xa9", 10, 0, ENOENT, {}},
        {"four-byte character",
         "^(.)x$",
         0,
         "\xf0\x9f\x98\x80x",
         10,
         1,
         0,
         {"\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80"}},
        {"subject that is not UTF-8", "a", 0, "a\xff", 10, 0, EACCES, {}},
        {"truncated UTF-8 sequence in the subject", "a", 0, "a\xc3", 10, 0, EACCES, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One regex object serves every row, so each compilation must fully replace the pattern
        // and options of the row before.
        ASSERT_EQ(keldon_regex_compile(re_, c.pattern, c.options), 1);
        // A match appends, so a shared array would carry the captures of earlier rows into the
        // comparison below.
        keldon_array* out = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        ASSERT_NE(out, nullptr);
        keldon_error_set(0);
        EXPECT_EQ(keldon_regex_match(re_, c.subject, c.max_pairs, out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        EXPECT_EQ(contents(out), c.captured);
        // Without an output array only the verdict comes back.
        EXPECT_EQ(keldon_regex_match(re_, c.subject, c.max_pairs, nullptr), c.result);
        keldon_object_release(out);
    }
}

// Appending hands `first` over to the array, which is why the test never releases it.
// capture_count leaves out the whole match, so "(b+)" counts 1 although two strings are added.
TEST_F(RegexTest, StringsAppendAfterExistingItemsInTheArraysPool) {
    keldon_string* first = keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, "kept");
    ASSERT_TRUE(keldon_array_append(out_, first));
    ASSERT_EQ(keldon_regex_compile(re_, "(b+)", 0), 1);
    EXPECT_EQ(re_->capture_count, 1u);
    ASSERT_EQ(keldon_regex_match(re_, "abbc", 10, out_), 1);
    EXPECT_EQ(contents(out_), (strings{"kept", "bb", "bb"}));
    // Index 0 is still "kept", so index 1 is the first string made by the match. It must be the
    // same kind of object as `first`: unregistered and from pool_.
    auto* s = static_cast<keldon_string*>(keldon_array_get(out_, 1));
    EXPECT_EQ(s->pool, pool_);
    EXPECT_EQ(s->registry, nullptr);
    EXPECT_TRUE(s->flags & KELDON_OBJ_UNREGISTERED);
}

// The text is compared in full, so a PCRE2 release that words a message differently makes the row
// fail.
struct error_case {
    const char* name;
    const char* pattern;
    const char* text;  // PCRE2's message
};

TEST_F(RegexTest, CompileErrorTable) {
    const error_case cases[] = {
        {"one opening parenthesis", "(", "missing closing parenthesis"},
        {"unmatched closing parenthesis", "a)", "unmatched closing parenthesis"},
        {"backslash at the end", "ab\\", "\\ at end of pattern"},
        {"quantifier out of order", "a{3,1}", "numbers out of order in {} quantifier"},
        {"range out of order", "[z-a]", "range out of order in character class"},
        {"nothing to repeat", "*a", "quantifier does not follow a repeatable item"},
        {"pattern that is not UTF-8", "\xff", "UTF-8 error: illegal byte (0xfe or 0xff)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A working pattern is put in place first; without it the checks below could not tell a
        // pattern that was dropped from one that was never there.
        ASSERT_EQ(keldon_regex_compile(re_, "ok", 0), 1);
        keldon_error_set(0);
        EXPECT_EQ(keldon_regex_compile(re_, c.pattern, 0), 0);
        EXPECT_EQ(keldon_error_get(), EACCES);
        EXPECT_EQ(re_->code, nullptr);
        EXPECT_NE(keldon_regex_error_code(re_), 0);  // UTF errors are negative, syntax errors positive
        EXPECT_EQ(error_text(), c.text);
        // The failed compilation dropped the earlier pattern as well.
        EXPECT_EQ(keldon_regex_match(re_, "ok", 10, out_), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    // Seven matches were tried without a pattern, and none may have added to the array.
    EXPECT_EQ(keldon_array_count(out_), 0u);
}

// The offset counts from the start of the pattern: "abc(" is found incomplete only at its end,
// after 4 bytes. The same object must then accept a good pattern, with nothing left over from the
// failure.
TEST_F(RegexTest, ErrorPositionAndRecompilation) {
    EXPECT_EQ(keldon_regex_compile(re_, "abc(", 0), 0);
    EXPECT_EQ(re_->error_offset, 4u);
    ASSERT_EQ(keldon_regex_compile(re_, "(a)(b)", 0), 1);
    EXPECT_EQ(re_->capture_count, 2u);
    ASSERT_EQ(keldon_regex_match(re_, "ab", 10, out_), 1);
    EXPECT_EQ(contents(out_), (strings{"ab", "a", "b"}));
}

TEST_F(RegexTest, ErrorTextAppendsToWhatIsThere) {
    ASSERT_EQ(keldon_regex_compile(re_, "(", 0), 0);
    keldon_string* s = keldon_string_new(pool_, 0, "bad rule: ");
    ASSERT_EQ(keldon_regex_error_text(re_, s), 1);
    EXPECT_STREQ(keldon_string_cstr(s), "bad rule: missing closing parenthesis");
    keldon_object_release(s);
}

// An object that was never compiled reports code 0 and an empty text, yet refuses to match with
// EINVAL, just as it does after a failed compilation.
TEST_F(RegexTest, NeverCompiledObject) {
    EXPECT_EQ(keldon_regex_error_code(re_), 0);
    EXPECT_EQ(error_text(), "");  // PCRE2 has no message for code 0
    EXPECT_EQ(keldon_regex_match(re_, "a", 10, out_), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// The error code function answers -1 for a null object, because 0 is already its answer for an
// object without an error. The other functions answer 0.
TEST_F(RegexTest, NullArguments) {
    keldon_string* s = keldon_string_new(pool_, 0, "");
    keldon_error_set(0);
    EXPECT_EQ(keldon_regex_compile(nullptr, "a", 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_regex_compile(re_, nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_regex_error_code(nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_regex_error_text(nullptr, s), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // With a valid pattern in place, the EINVAL that follows can only come from the null subject.
    ASSERT_EQ(keldon_regex_compile(re_, "a", 0), 1);
    keldon_error_set(0);
    EXPECT_EQ(keldon_regex_match(re_, nullptr, 10, out_), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_regex_match(nullptr, "a", 10, out_), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_object_release(s);
}

// Patterns come from the configuration and subjects from clients: exponential
// backtracking must end in a failure, not hold the connection's thread.
TEST_F(RegexTest, CatastrophicPatternFailsInsteadOfHanging) {
    const struct {
        const char* name;
        const char* pattern;
    } cases[] = {
        {"nested quantifier", "^(a+)+$"},
        {"alternation under a repeat", "^(a|a)*$"},
        {"words and optional blanks", "^(\\w+\\s?)*$"},
    };
    // Each pattern can consume the 40 letters in a great many ways, and the final '!' makes "$"
    // fail after every one of them. For "^(a+)+$" alone there are 2^39 ways to split the run into
    // groups.
    std::string subject(40, 'a');
    subject += '!';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(keldon_regex_compile(re_, c.pattern, 0), 1);
        keldon_error_set(0);
        EXPECT_EQ(keldon_regex_match(re_, subject.c_str(), 10, out_), 0);
        // EACCES and not ENOENT: the search was given up before it was finished, so a caller can
        // tell this from a real miss.
        EXPECT_EQ(keldon_error_get(), EACCES);
        EXPECT_EQ(keldon_array_count(out_), 0u);
        // The same pattern still answers ordinary subjects.
        EXPECT_EQ(keldon_regex_match(re_, "aaaa", 1, nullptr), 1);
    }
}

// Counterpart to the test above: limits that stop runaway patterns must leave room for long but
// simple work. The greedy x* takes all 16000 letters and the next slash fits at once, so hardly
// any backtracking is needed.
TEST_F(RegexTest, LongSubjectWithinTheLimits) {
    // A request line of realistic size must still match a simple rule.
    std::string subject = "/" + std::string(16000, 'x') + "/end";
    ASSERT_EQ(keldon_regex_compile(re_, "^/(x*)/(.*)$", 0), 1);
    ASSERT_EQ(keldon_regex_match(re_, subject.c_str(), 10, out_), 1);
    strings got = contents(out_);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].size(), 16000u);
    EXPECT_EQ(got[2], "end");
}

TEST_F(RegexTest, CreateUsesTheThreadPool) {
    keldon_mempool* old = keldon_thread_get_pool(KELDON_CURRENT);
    keldon_thread_set_pool(pool_, KELDON_CURRENT);
    keldon_regex* re = keldon_regex_create();
    // The old pool goes back before the first assertion, because a failing ASSERT leaves the test
    // at once and would leave the thread with this test's pool.
    keldon_thread_set_pool(old, KELDON_CURRENT);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->pool, pool_);
    EXPECT_EQ(re->code, nullptr);
    EXPECT_EQ(re->error_offset, 0u);
    EXPECT_EQ(re->capture_count, 0u);
    keldon_object_release(re);
}

}  // namespace
