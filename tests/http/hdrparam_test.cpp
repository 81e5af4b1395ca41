// Header values with parameters: the grammar (main value, ";"-separated parameters,
// quoted values), re-parsing into an object, and the pattern comparison used to match
// content types.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "http/body.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::PoolTest;
using Params = std::vector<std::pair<std::string, std::string>>;

// Holds each value that make() returns until TearDown, so a failed ASSERT can leave a test early
// without losing the object.
class HdrparamTest : public PoolTest {
protected:
    void TearDown() override {
        // The values were created from pool_, so they are released before the base class takes
        // down its part.
        for (keldon_hdrparam* h : made_) {
            keldon_object_release(h);
        }
        PoolTest::TearDown();
    }
    // Returns null when the text is refused and records only real objects, so TearDown never
    // releases null. Callers must not release the result themselves.
    keldon_hdrparam* make(const char* text) {
        keldon_hdrparam* h = keldon_hdrparam_new(pool_, 0, text);
        if (h != nullptr) {
            made_.push_back(h);
        }
        return h;
    }
    // Copies the parameters in map order, so comparing with a Params literal checks their order as
    // well as their content. The name and value strings obtained for each index are released here,
    // after std::string has taken its copy. A name without a value comes out as an empty string.
    static Params params_of(const keldon_hdrparam* h) {
        Params out;
        for (uint32_t i = 0; i < keldon_strmap_count(h->params); ++i) {
            keldon_string* n = keldon_strmap_name_at(h->params, i);
            keldon_string* v = keldon_strmap_value_at(h->params, i);
            out.emplace_back(keldon_string_cstr(n), keldon_string_cstr(v));
            keldon_object_release(n);
            keldon_object_release(v);
        }
        return out;
    }
    std::vector<keldon_hdrparam*> made_;
};

TEST_F(HdrparamTest, ParsesMainValueAndParameters) {
    struct Case {
        const char* name;
        const char* text;
        bool parses;
        const char* value;
        Params params;
    };
    // Accepted texts come first, then refused ones. In the backslash row the parser sees
    // b="x;y\"z" and must give x;y\"z: the escaped quote does not end the value, and its backslash
    // stays in the result. In the repeated-name row b is first seen before c, so the later b=2
    // changes the value but leaves b in front.
    const Case cases[] = {
        {"quoted value and a bare name",
         "text/html; charset=\"utf-8\"; q",
         true,
         "text/html",
         {{"charset", "utf-8"}, {"q", ""}}},
        {"blanks around", " \ttext/plain \t", true, "text/plain", {}},
        {"empty parameters between separators", "a;;b=1;", true, "a", {{"b", "1"}}},
        {"name with an empty value", "a; b=", true, "a", {{"b", ""}}},
        {"quoted value keeps separators and backslashes",
         "a; b=\"x;y\\\"z\"",
         true,
         "a",
         {{"b", "x;y\\\"z"}}},
        {"repeated name keeps its place, takes the later value",
         "a; b=1; c=3; b=2",
         true,
         "a",
         {{"b", "2"}, {"c", "3"}}},
        {"names keep their case", "a; b=1; B=2", true, "a", {{"b", "1"}, {"B", "2"}}},
        {"blank before the equals sign", "a; b =1", true, "a", {{"b", "1"}}},
        {"a second word", "text/html second", false, nullptr, {}},
        {"blank after the equals sign", "a; b= 1", false, nullptr, {}},
        {"quote inside a bare value", "a; b=x\"y", false, nullptr, {}},
        {"unterminated quoted value", "a; b=\"open", false, nullptr, {}},
        {"nameless parameter", "a; =x", false, nullptr, {}},
        {"no main value", "; charset=x", false, nullptr, {}},
        {"empty text", "", false, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_hdrparam* h = make(c.text);
        // A refused text gives no object to inspect, so the row ends after the error code.
        if (!c.parses) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(keldon_string_cstr(h->value), c.value);
        EXPECT_EQ(params_of(h), c.params);
    }
    // A null text is an argument error, EINVAL, while the empty text in the table is a parse
    // error.
    EXPECT_EQ(keldon_hdrparam_new(pool_, 0, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(HdrparamTest, SetReplacesWhatWasHeld) {
    keldon_hdrparam* h = make("text/html; charset=utf-8; level=1");
    ASSERT_NE(h, nullptr);
    // charset and level must disappear with the old main value; set does not merge parameters.
    ASSERT_EQ(keldon_hdrparam_set(h, "image/png; x=y"), 1);
    EXPECT_STREQ(keldon_string_cstr(h->value), "image/png");
    EXPECT_EQ(params_of(h), (Params{{"x", "y"}}));
    // Fails by the same rule as "text/html second" above: a main value cannot be followed by a
    // blank and another word.
    EXPECT_EQ(keldon_hdrparam_set(h, "bad value"), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
    EXPECT_EQ(keldon_hdrparam_set(h, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_hdrparam_set(nullptr, "a"), 0);

    // The thread's current pool, as parsers of configuration values use it.
    keldon_hdrparam* own = keldon_hdrparam_parse("text/css");
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(keldon_string_cstr(own->value), "text/css");
    // This object did not come from make(), so TearDown does not know it and it is released here.
    keldon_object_release(own);
}

TEST_F(HdrparamTest, PatternsMatchContentTypes) {
    constexpr uint32_t kPatternNoCase = KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE;
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        uint32_t flags;
        int result;
    };
    const Case cases[] = {
        {"wildcard type, extra parameter in the value", "text/*", "text/html; charset=x", kPatternNoCase, 0},
        {"parameter missing from the value", "text/*; charset=utf-8", "text/html", kPatternNoCase, -1},
        {"parameter values without case", "text/*; charset=UTF-8", "text/html; charset=utf-8", kPatternNoCase,
         0},
        {"parameter value differs", "text/*; charset=utf-8", "text/html; charset=latin1", kPatternNoCase, -1},
        {"wildcard in a parameter value", "text/*; charset=utf-*", "text/html; charset=utf-16",
         kPatternNoCase, 0},
        {"other type", "image/*", "text/html", kPatternNoCase, -1},
        {"plain comparison keeps case", "text/html", "TEXT/HTML", 0, -1},
        {"plain comparison without case", "text/html", "TEXT/HTML", KELDON_CMP_NOCASE, 0},
        {"swapped roles", "text/html; charset=x", "text/*", kPatternNoCase | KELDON_CMP_SWAP, 0},
        {"unswapped, the value is no pattern", "text/html; charset=x", "text/*", kPatternNoCase, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_hdrparam* a = make(c.a);
        keldon_hdrparam* b = make(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(keldon_hdrparam_compare(a, b, c.flags), c.result);
    }
    keldon_hdrparam* a = make("text/*");
    ASSERT_NE(a, nullptr);
    // A missing side counts as a mismatch, whichever side it is.
    EXPECT_EQ(keldon_hdrparam_compare(a, nullptr, kPatternNoCase), -1);
    EXPECT_EQ(keldon_hdrparam_compare(nullptr, a, kPatternNoCase), -1);
}

}  // namespace
