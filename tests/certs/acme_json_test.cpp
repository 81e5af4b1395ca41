// The JSON answers of the CA flattened into dictionaries, and the texts the client escapes
// into its payloads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "certs/acme_client.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

// Result and entries are kept apart so that a test of refused texts can look at the code alone.
// The entries are a vector of pairs, not a map, so both document order and duplicate names take
// part in the comparison.
struct flattened {
    int result;
    entries got;
};

// Runs the flattener on a fresh dictionary and copies every entry out before the release, so the
// returned value no longer depends on the runtime's objects. The size is passed along, which lets
// a text with a zero byte in its middle reach the parser whole.
flattened flatten(const std::string& text) {
    keldon_thread_context_ensure();
    keldon_strmap* d = keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 1);
    flattened f{keldon_acme_json_flatten_bytes(text.data(), text.size(), d), {}};
    // Walks the entries by index because a lookup by name could not show both values of
    // {"a":"1","a":"2"}.
    for (uint32_t i = 0; i < keldon_strmap_count(d); ++i) {
        auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(d->entries, i));
        // Names and values are copied by length, so an embedded zero byte would show up as a
        // difference instead of silently ending the text.
        f.got.emplace_back(std::string(keldon_string_cstr(e->name), keldon_string_length(e->name)),
                           std::string(keldon_string_cstr(e->value), keldon_string_length(e->value)));
    }
    keldon_object_release(d);
    return f;
}

TEST(AcmeJson, DocumentsFlattenInDocumentOrder) {
    struct row {
        const char* name;
        std::string json;
        entries want;
    };
    const row cases[] = {
        {"an object holding an array marks both levels",
         R"({"a": {"b": [1, 2]}})",
         {{"a.", ""}, {"a.b@", ""}, {"a.b@0", "1"}, {"a.b@1", "2"}}},
        {"a new order: authorizations, identifiers and primitives as written",
         R"({"status":"pending","expires":"2030-01-01T00:00:00Z","identifiers":[{"type":"dns","value":"a.test"}],)"
         R"("authorizations":["https://ca/authz/1"],"finalize":"https://ca/fin","n":-1.5e3,"t":true,"z":null})",
         {{"status", "pending"},
          {"expires", "2030-01-01T00:00:00Z"},
          {"identifiers@", ""},
          {"identifiers@0.", ""},
          {"identifiers@0.type", "dns"},
          {"identifiers@0.value", "a.test"},
          {"authorizations@", ""},
          {"authorizations@0", "https://ca/authz/1"},
          {"finalize", "https://ca/fin"},
          {"n", "-1.5e3"},
          {"t", "true"},
          {"z", "null"}}},
        {"challenges with their nested errors",
         R"({"challenges":[{"type":"http-01","status":"invalid","error":{"type":"urn:x","detail":"no"}}]})",
         {{"challenges@", ""},
          {"challenges@0.", ""},
          {"challenges@0.type", "http-01"},
          {"challenges@0.status", "invalid"},
          {"challenges@0.error.", ""},
          {"challenges@0.error.type", "urn:x"},
          {"challenges@0.error.detail", "no"}}},
        {"string escapes are resolved, keys too",
         R"({"d":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00","k\u0065y":"v"})",
         {{"d", "a\"b\\c/d\n\t\xc3\xa9\xf0\x9f\x98\x80"}, {"key", "v"}}},
        {"duplicate members stay", R"({"a":"1","a":"2"})", {{"a", "1"}, {"a", "2"}}},
        {"an empty object", "{}", {}},
        {"blanks around everything", " \r\n{ \"a\" : [ ] }\n", {{"a@", ""}}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        flattened f = flatten(c.json);
        EXPECT_EQ(f.result, 1);
        EXPECT_EQ(f.got, c.want);
    }
}

TEST(AcmeJson, TextsThatAreNotOneObjectAreRefused) {
    // The brackets are balanced, so depth is the only reason to refuse this text. A parser that
    // recursed once per level could run out of stack here instead of returning an error.
    std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Well-formed JSON that is refused for its size alone: the 0 written here and the 69999 added
    // by the loop make 70000 elements.
    std::string wide = "{\"a\":[0";
    for (int i = 1; i < 70000; ++i) {
        wide += ",0";
    }
    wide += "]}";
    struct row {
        const char* name;
        std::string json;
    };
    // The row with the NUL byte gives its length, 10 = 7 + 1 + 2, because a string built from the
    // bare literal would end at the NUL and leave the valid object {"a":1}.
    const row cases[] = {
        {"an HTML page", "<html><body>Welcome</body></html>"},
        {"an array", "[1,2]"},
        {"a string", "\"text\""},
        {"empty", ""},
        {"cut short", R"({"a":"b")"},
        {"two documents", R"({"a":1}{"b":2})"},
        {"a member without value", R"({"a"})"},
        {"values side by side", R"({"a":1 "b":2})"},
        {"a value used as a key", R"({"a":"b":"c"})"},
        {"a primitive as a key", R"({1:2})"},
        {"a literal that is not one", R"({"a":tru})"},
        {"a number with a bad exponent", R"({"a":1e})"},
        {"a leading zero", R"({"a":01})"},
        {"a raw control byte in a string", "{\"a\":\"x\ty\"}"},
        {"an escaped NUL", R"({"a":"x\u0000y"})"},
        {"a lone high surrogate", R"({"a":"\ud83d"})"},
        {"a lone low surrogate", R"({"a":"\ude00x"})"},
        {"an unknown escape", R"({"a":"\q"})"},
        {"a NUL byte in the text", std::string("{\"a\":1}\0{}", 10)},
        {"100000-deep arrays", deep},
        {"more tokens than the cap", wide},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the error left by the row before, so that the EINVAL below must come from this
        // call.
        keldon_error_set(0);
        EXPECT_EQ(flatten(c.json).result, 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
}

TEST(AcmeJson, PayloadTextsAreEscaped) {
    keldon_thread_context_ensure();
    struct row {
        const char* in;
        const char* out;
    };
    const row cases[] = {
        {"plain@example.test", "plain@example.test"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nend\x01", "line\\u000aend\\u0001"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.in);
        keldon_string* s = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
        ASSERT_EQ(keldon_acme_json_escape(s, c.in), 1);
        EXPECT_STREQ(keldon_string_cstr(s), c.out);
        // What the client writes reads back as what it meant.
        std::string doc = std::string("{\"v\":\"") + keldon_string_cstr(s) + "\"}";
        flattened f = flatten(doc);
        ASSERT_EQ(f.result, 1);
        EXPECT_EQ(f.got, (entries{{"v", c.in}}));
        keldon_object_release(s);
    }
}

// The type is compared without regard to case, blanks around it or anything from the semicolon on.
// The row ending in "jsonx" makes sure that a matching prefix is not enough.
TEST(AcmeJson, ProblemMediaTypeIgnoresCaseAndParameters) {
    struct row {
        const char* value;
        int problem;
    };
    const row cases[] = {
        {"application/problem+json", 1},
        {"application/problem+json; charset=utf-8", 1},
        {"Application/Problem+JSON ;charset=UTF-8", 1},
        {"  application/problem+json  ", 1},
        {"application/json", 0},
        {"application/problem+jsonx", 0},
        {"text/html", 0},
        {"", 0},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(keldon_acme_media_type_is(c.value, "application/problem+json"), c.problem);
    }
    // A null value is no match, just like the empty text in the last row.
    EXPECT_EQ(keldon_acme_media_type_is(nullptr, "application/problem+json"), 0);
}

// The text stands alone in an empty string and goes into brackets after existing text. Code 0 adds
// nothing in either case, and codes without a text of their own show their number.
TEST(AcmeJson, ErrorNamesAndTexts) {
    keldon_thread_context_ensure();
    struct row {
        int32_t code;
        const char* name;
        const char* alone;
        const char* after;  // appended to "Something"
    };
    const row cases[] = {
        {0, "ACME_ERROR_UNKNOWN", "", "Something"},
        {1, "ACME_ERROR_BAD_JSON", "Bad JSON", "Something[Bad JSON]"},
        {2, "ACME_ERROR_BAD_DIRECTORY", "Bad ACME directory - Possible ACME protocol version mismatch",
         "Something[Bad ACME directory - Possible ACME protocol version mismatch]"},
        {3, "ACME_ERROR_BAD_POST_URL", "Bad POST resource URL", "Something[Bad POST resource URL]"},
        {4, "ACME_ERROR_NO_KID", "No reported KID", "Something[No reported KID]"},
        {5, "ACME_ERROR_UNKNOWN", "Protocol Error #5", "Something[Protocol Error #5]"},
        {8, "ACME_ERROR_OTHER", "Protocol Error #8", "Something[Protocol Error #8]"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(keldon_acme_error_name(c.code), c.name);
        keldon_string* s = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
        keldon_acme_append_error_text(s, c.code);
        EXPECT_STREQ(keldon_string_cstr(s), c.alone);
        // Replaces the first result, so the second append meets exactly "Something" and has to
        // take the bracketed form.
        keldon_string_set(s, "Something");
        keldon_acme_append_error_text(s, c.code);
        EXPECT_STREQ(keldon_string_cstr(s), c.after);
        keldon_object_release(s);
    }
}

}  // namespace
