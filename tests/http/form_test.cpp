// URL-encoded forms and query strings: pair parsing with and without decoding, the form
// body reader with its content-type rule and bound, and the query-then-body reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "http/body.h"
#include "http/request.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::EngineTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks how URL-encoded text becomes name/value pairs and how a POST body reaches that parser.
// The fixture builds string maps, strings and in-memory POST requests on top of the engine server
// and host, and keeps each one until teardown, so a test body never releases what a helper
// returned. Most tests walk a table of cases, run one parse or read per case, then compare the
// return value, the error code on failure and the contents left behind. One test uses a real
// loopback connection instead, because a body cut off by the peer needs a live socket.
class FormTest : public EngineTest {
protected:
    // These objects are made from pool_, so they are released before the base teardown, which ends
    // by running the pool fixture's own teardown.
    void TearDown() override {
        for (void* o : objects_) {
            keldon_object_release(o);
        }
        EngineTest::TearDown();
    }
    keldon_strmap* list() {
        keldon_strmap* m = keldon_strmap_new(pool_, 0, 1);
        EXPECT_NE(m, nullptr);
        objects_.push_back(m);
        return m;
    }
    keldon_string* text(const std::string& t) {
        keldon_string* s = keldon_string_new(pool_, 0, "");
        EXPECT_NE(s, nullptr);
        // The length is passed explicitly, so a zero byte in the input does not cut the text
        // short.
        EXPECT_EQ(keldon_string_append_bytes(s, t.data(), t.size()), 1);
        objects_.push_back(s);
        return s;
    }
    // Flattens a map into index order, so comparing the result checks order and repeated names as
    // well as content. The name and value handed out for each index are released here once copied;
    // the copies go by length, not by terminator.
    static Pairs pairs_of(const keldon_strmap* m) {
        Pairs out;
        for (uint32_t i = 0; i < keldon_strmap_count(m); ++i) {
            keldon_string* n = keldon_strmap_name_at(m, i);
            keldon_string* v = keldon_strmap_value_at(m, i);
            out.emplace_back(std::string(keldon_string_cstr(n), keldon_string_length(n)),
                             std::string(keldon_string_cstr(v), keldon_string_length(v)));
            keldon_object_release(n);
            keldon_object_release(v);
        }
        return out;
    }
    // A POST holding the body in memory, with the Content-Type given (null: none).
    keldon_request* post(const std::string& body, const char* type, const char* uri = "/form") {
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "POST", uri, body.data(), body.size(), host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            // The base class releases whatever is in requests_, so the request must not go into
            // objects_ as well.
            requests_.push_back(r);
            if (type != nullptr) {
                EXPECT_EQ(keldon_request_set_header(r, "Content-Type", type), 1);
            }
        }
        return r;
    }
    std::vector<void*> objects_;
};

TEST_F(FormTest, PairsAreSplitAndDecoded) {
    struct Case {
        const char* name;
        std::string text;
        int decode;
        int result;
        Pairs pairs;  // what the list holds afterwards
    };
    // The first text splits at '&' into four parts: "a=1", "b=" with an empty value, "=x", which
    // is dropped for having no name, and "c", which is kept with an empty value. Only the first
    // '=' of a part separates, so "a=1=2" gives the value "1=2".
    const Case cases[] = {
        {"empty parts, a nameless part and a bare name",
         "a=1&b=&=x&c",
         1,
         1,
         {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"runs of separators", "&&a=1&&&b=2&", 1, 1, {{"a", "1"}, {"b", "2"}}},
        {"value holding '='", "a=1=2", 1, 1, {{"a", "1=2"}}},
        {"repeated names kept in order", "x=1&y=2&x=3", 1, 1, {{"x", "1"}, {"y", "2"}, {"x", "3"}}},
        {"plus and escapes decoded", "na%20me=v+a%2Bl%c3%a9", 1, 1, {{"na me", "v a+l\xc3\xa9"}}},
        {"left as sent without decoding", "a+b=%41&c=%zz", 0, 1, {{"a+b", "%41"}, {"c", "%zz"}}},
        {"nothing at all", "", 1, 1, {}},
        {"broken escape in a value", "a=1&b=%zz&c=3", 1, 0, {{"a", "1"}}},
        {"escape cut off at the end", "a=1&b=%4", 1, 0, {{"a", "1"}}},
        {"broken escape in a name", "%g1=2", 1, 0, {}},
        {"escape of a zero byte", "a=%00", 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_strmap* m = list();
        // Escapes are checked only when decoding, which is why "%zz" succeeds in the undecoded
        // case and fails in the decoded one.
        int r = c.decode ? keldon_form_parse_decoded(m, text(c.text)) : keldon_form_parse(m, text(c.text), 0);
        EXPECT_EQ(r, c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), ERANGE);
        }
        // Compared after failures too: parsing stops at the broken pair but keeps those already
        // added, so "a=1&b=%zz&c=3" leaves just a=1.
        EXPECT_EQ(pairs_of(m), c.pairs);
    }
    EXPECT_EQ(keldon_form_parse(nullptr, text("a=1"), 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_form_parse(list(), nullptr, 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(FormTest, FormBodyOnlyForTheExactContentType) {
    struct Case {
        const char* name;
        const char* type;
        bool read;
    };
    const Case cases[] = {
        {"exact type", "application/x-www-form-urlencoded", true},
        {"type in another case", "Application/X-WWW-Form-URLEncoded", true},
        {"type with a charset", "application/x-www-form-urlencoded; charset=utf-8", false},
        {"other type", "multipart/form-data; boundary=x", false},
        {"no type", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = post("a=1&b=&=x&c", c.type);
        ASSERT_NE(r, nullptr);
        keldon_string* s = text("");
        // A content type that does not match still returns 1; only the empty text and the
        // untouched body show that nothing was read.
        EXPECT_EQ(keldon_request_read_form(r, s, 0), 1);
        EXPECT_STREQ(keldon_string_cstr(s), c.read ? "a=1&b=&=x&c" : "");
        // The sample body is 11 bytes long, so a matching type consumes it entirely.
        EXPECT_EQ(r->body_consumed, c.read ? 11u : 0u);
    }
}

TEST_F(FormTest, FormBodyIsReadWholeAndAppended) {
    std::string body(1500, 'x');
    body[3] = '\0';
    // The second zero byte is the very last one, so the replacement is checked at the end of the
    // body as well as inside it.
    body[1499] = '\0';
    keldon_request* r = post(body, "application/x-www-form-urlencoded");
    ASSERT_NE(r, nullptr);
    keldon_string* s = text("q=1&");
    // The maximum equals the body size, and the four bytes of "q=1&" already in the string do not
    // count towards it.
    ASSERT_EQ(keldon_request_read_form(r, s, 1500), 1);
    // NUL bytes cannot end a form text early: they become spaces.
    std::string want = "q=1&" + body;
    // Offsets shift by the 4 bytes of "q=1&": body byte 3 lands at 7 and byte 1499 at 1503.
    want[4 + 3] = ' ';
    want[4 + 1499] = ' ';
    EXPECT_EQ(std::string(keldon_string_cstr(s), keldon_string_length(s)), want);
}

TEST_F(FormTest, FormBodyOverItsBoundIsNotRead) {
    struct Case {
        const char* name;
        uint64_t length;
        uint64_t max;
        int result;
    };
    // Each bound is inclusive and tested on both sides. A maximum of 0 selects
    // KELDON_FORM_DEFAULT_MAX rather than meaning unlimited or nothing.
    const Case cases[] = {
        {"one byte over the maximum", 11, 10, 0},
        {"at the maximum", 10, 10, 1},
        {"no maximum: the default bound", KELDON_FORM_DEFAULT_MAX + 1, 0, 0},
        {"no maximum, at the default bound", KELDON_FORM_DEFAULT_MAX, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = post(std::string(c.length, 'a'), "application/x-www-form-urlencoded");
        ASSERT_NE(r, nullptr);
        keldon_string* s = text("");
        EXPECT_EQ(keldon_request_read_form(r, s, c.max), c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), E2BIG);
            // An oversized body is refused as a whole: no byte is consumed and no truncated text
            // is left in the string.
            EXPECT_EQ(r->body_consumed, 0u);
            EXPECT_EQ(keldon_string_length(s), 0u);
        } else {
            EXPECT_EQ(keldon_string_length(s), c.length);
        }
    }
    EXPECT_EQ(keldon_request_read_form(nullptr, text(""), 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(FormTest, FormBodyCutOffByThePeerFails) {
    // If an assertion returns early, the destructor still closes the connection and lets its
    // waiting thread finish.
    keldon::test::Loopback loop;
    ASSERT_TRUE(loop.open(pool_, server_));
    keldon_request* r = keldon_request_new(pool_, 0, loop.conn, 0);
    ASSERT_NE(r, nullptr);
    requests_.push_back(r);
    ASSERT_EQ(keldon_request_add_header(r, "Content-Type", "application/x-www-form-urlencoded", nullptr, 0),
              1);
    // Promises 20 bytes while the client sends 7, leaving 13 that never come.
    ASSERT_EQ(keldon_request_add_header(r, "Content-Length", "20", nullptr, 0), 1);
    ASSERT_TRUE(loop.client.send("a=1&b=2"));
    // Ending the client's sending side makes the reader meet the end of the stream instead of
    // waiting for the missing bytes.
    loop.client.shutdown_write();
    keldon_string* s = text("");
    EXPECT_EQ(keldon_request_read_form(r, s, 0), 0);
    EXPECT_EQ(keldon_error_get(), EPIPE);
    loop.close();
}

TEST_F(FormTest, ParamsComeFromTheQueryThenTheBody) {
    struct Case {
        const char* name;
        const char* uri;
        std::string body;
        uint64_t max;
        int result;
        Pairs pairs;
    };
    // Query pairs come first, then body pairs, both decoded. In the last case the 7-byte body
    // exceeds the maximum of 3, yet the query pair is already in the map and stays there despite
    // the failure.
    const Case cases[] = {
        {"query and body",
         "/f?q=1&x=%41",
         "a=1&b=two+words",
         0,
         1,
         {{"q", "1"}, {"x", "A"}, {"a", "1"}, {"b", "two words"}}},
        {"no query", "/f", "a=1", 0, 1, {{"a", "1"}}},
        {"broken escape in the body", "/f?q=1", "a=%z", 0, 0, {{"q", "1"}}},
        {"body over the maximum", "/f?q=1", "a=12345", 3, 0, {{"q", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = post(c.body, "application/x-www-form-urlencoded", c.uri);
        ASSERT_NE(r, nullptr);
        keldon_strmap* m = list();
        EXPECT_EQ(keldon_request_read_params(r, m, 0, c.max), c.result);
        // A result of 0 therefore does not mean an empty map; callers may find the query's pairs
        // in it.
        EXPECT_EQ(pairs_of(m), c.pairs);
    }
    EXPECT_EQ(keldon_request_read_params(nullptr, list(), 0, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
