// The request side of HTTP Basic authentication: the challenge header, the scheme and
// credentials of the Authorization header, strict base64 decoding of Basic credentials,
// the constant-time comparison, and the authenticated user.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "http/body.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::EngineTest;

// Calls the authentication functions directly on request objects, with no server between, and
// reads the results from output strings or from the request's own fields. The base fixture
// supplies the pool, the requests and the captured output; this one adds the strings that tests
// pass in and frees them itself.
class AuthTest : public EngineTest {
protected:
    // The strings were made from the base fixture's pool_, so they are released before the base is
    // torn down.
    void TearDown() override {
        for (keldon_string* s : strings_) {
            keldon_object_release(s);
        }
        EngineTest::TearDown();
    }
    // The fixture keeps the reference, so a test must not release the string. The starting text
    // serves as a marker: whether it is still there after a call tells if the output was written.
    keldon_string* str(const char* t = "") {
        keldon_string* s = keldon_string_new(pool_, 0, t);
        EXPECT_NE(s, nullptr);
        strings_.push_back(s);
        return s;
    }
    // A request carrying the Authorization value given (null: no header).
    keldon_request* with_authorization(const char* value) {
        keldon_request* r = request();
        if (r != nullptr && value != nullptr) {
            EXPECT_EQ(keldon_request_set_header(r, "Authorization", value), 1);
        }
        return r;
    }
    // Takes the stored length rather than stopping at a zero byte, so unexpected bytes after one
    // would show in the comparison.
    static std::string bytes(const keldon_string* s) {
        return {keldon_string_cstr(s), keldon_string_length(s)};
    }
    static std::string challenge_of(keldon_request* r) {
        // The string is used here without being released, unlike the one from
        // keldon_request_auth_user. The text for a missing header differs from an empty value, so
        // the two cannot be confused.
        keldon_string* v = keldon_strmap_get_raw(r->always_headers, "WWW-Authenticate");
        return v != nullptr ? bytes(v) : "<none>";
    }
    std::vector<keldon_string*> strings_;
};

TEST_F(AuthTest, ChallengeNamesTheRealmInLatin1) {
    struct Case {
        const char* name;
        const char* realm;
        int result;
        int32_t error;
        std::string header;
        uint32_t status;
    };
    // The input is UTF-8 and the header Latin-1: c3 a9 becomes the single byte e9, while c4 80
    // (U+0100) and e2 82 ac (U+20AC) have no such byte and become one question mark each. Quotes
    // and backslashes get a backslash before them. A refused realm leaves the request untouched,
    // with no header and the status still 0; bad UTF-8 gives ERANGE and a line break EINVAL.
    const Case cases[] = {
        {"plain realm", "Private area", 1, 0, "Basic Realm=\"Private area\"", 401},
        {"empty realm", "", 1, 0, "Basic Realm=\"\"", 401},
        {"Latin-1 character", "Caf\xc3\xa9", 1, 0, "Basic Realm=\"Caf\xe9\"", 401},
        {"character above U+00FF", "Zone \xc4\x80 \xe2\x82\xac", 1, 0, "Basic Realm=\"Zone ? ?\"", 401},
        {"quote and backslash cannot end the string", "a\"b\\c", 1, 0, "Basic Realm=\"a\\\"b\\\\c\"", 401},
        {"realm that is not UTF-8", "bad \xff realm", 0, ERANGE, "<none>", 0},
        {"realm that would split the header", "a\r\nSet-Cookie: x=1", 0, EINVAL, "<none>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(keldon_request_auth_challenge(r, c.realm), c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        EXPECT_EQ(challenge_of(r), c.header);
        EXPECT_EQ(r->status, c.status);
    }
}

TEST_F(AuthTest, ChallengeReplacesAnEarlierOneAndSurvivesTheErrorPage) {
    // Has to come before the response is sent, as the test reads the sent bytes from captured_.
    capture();
    keldon_request* r = request();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(keldon_request_auth_challenge(r, "first"), 1);
    ASSERT_EQ(keldon_request_auth_challenge(r, "second"), 1);
    EXPECT_EQ(challenge_of(r), "Basic Realm=\"second\"");
    ASSERT_EQ(keldon_response_send_error(r), 1);
    keldon::test::Response sent = keldon::test::parse_response(captured_.bytes());
    // Twelve characters cover the version and the code, so the reason phrase may vary. The 401
    // comes from the challenge; the test sets no status itself.
    EXPECT_EQ(sent.status_line.substr(0, 12), "HTTP/1.1 401");
    // Looks at the bytes sent rather than the map: a second challenge that was added instead of
    // replacing the first would count 2 here.
    EXPECT_EQ(sent.count("WWW-Authenticate"), 1);
    EXPECT_EQ(sent.header("WWW-Authenticate"), "Basic Realm=\"second\"");
    EXPECT_EQ(keldon_request_auth_challenge(nullptr, "x"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_auth_challenge(r, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(AuthTest, CredentialsSplitIntoSchemeAndRest) {
    struct Case {
        const char* name;
        const char* value;  // null: no Authorization header
        std::string scheme;
        std::string credentials;
    };
    // Blanks and tabs between the two parts are dropped, but later ones stay in the credentials. A
    // scheme without credentials empties the second output, whereas a missing header counts as
    // success and writes neither. A caller therefore has to preset both strings to tell the two
    // apart.
    const Case cases[] = {
        {"two blanks after the scheme", "Basic  QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Basic",
         "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"tab after the scheme", "Basic\tdXNlcjpwdw==", "Basic", "dXNlcjpwdw=="},
        {"scheme alone", "Negotiate", "Negotiate", ""},
        {"the rest keeps its inner blanks", "Digest a=1, b=2", "Digest", "a=1, b=2"},
        {"backslash keeps a blank in the scheme", "Ba\\ sic xyz", "Ba\\ sic", "xyz"},
        {"no header: outputs unchanged", nullptr, "keep", "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = with_authorization(c.value);
        ASSERT_NE(r, nullptr);
        keldon_string* scheme = str("keep");
        keldon_string* credentials = str("keep");
        EXPECT_EQ(keldon_request_auth_credentials(r, scheme, credentials), 1);
        EXPECT_EQ(bytes(scheme), c.scheme);
        EXPECT_EQ(bytes(credentials), c.credentials);
    }
    keldon_request* r = request();
    ASSERT_NE(r, nullptr);
    // This request has no Authorization header, which alone would be a success, so a null output
    // is refused even when there is nothing to write.
    EXPECT_EQ(keldon_request_auth_credentials(r, nullptr, str()), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_auth_credentials(nullptr, str(), str()), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(AuthTest, BasicCredentialsMustBeBase64) {
    struct Case {
        const char* name;
        const char* value;
        int result;
        int32_t error;
        std::string presented;
    };
    // EBADMSG means Basic credentials that do not decode, ENOENT that there are none to decode.
    // The text must come in whole groups of four: YWI6Y2Rl has 8 characters and gives the 6 bytes
    // of ab:cde, while dXNlcjpwdw has 10 and is refused without its two padding signs. Decoded
    // bytes above ASCII pass through unchanged.
    const Case cases[] = {
        {"padded standard base64", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, 0, "Aladdin:open sesame"},
        {"scheme in another case", "bAsIc dXNlcjpwdw==", 1, 0, "user:pw"},
        {"no padding needed", "Basic YWI6Y2Rl", 1, 0, "ab:cde"},
        {"one padding group", "Basic YWJjOmRlZg==", 1, 0, "abc:def"},
        {"bytes beyond ASCII", "Basic asO8cmdlbjpwdw==", 1, 0, "j\xc3\xbcrgen:pw"},
        {"characters outside the alphabet", "Basic QWxh!GRpbg==", 0, EBADMSG, ""},
        {"URL-safe alphabet", "Basic ab-_", 0, EBADMSG, ""},
        {"blank inside", "Basic QWxh ZGRp", 0, EBADMSG, ""},
        {"padding missing", "Basic dXNlcjpwdw", 0, EBADMSG, ""},
        {"padding in the middle", "Basic QQ==QQ==", 0, EBADMSG, ""},
        {"too much padding", "Basic Q===", 0, EBADMSG, ""},
        {"another scheme", "Bearer dXNlcjpwdw==", 0, ENOENT, ""},
        {"no credentials", "Basic", 0, ENOENT, ""},
        {"no header", nullptr, 0, ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = with_authorization(c.value);
        ASSERT_NE(r, nullptr);
        // Each failing row expects this text to be gone: a failure clears the output, so leftovers
        // cannot be taken for credentials. keldon_request_auth_credentials differs, as it leaves
        // its outputs alone when there is no header.
        keldon_string* presented = str("stale");
        EXPECT_EQ(keldon_request_auth_basic(r, presented), c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), c.error);
        }
        EXPECT_EQ(bytes(presented), c.presented);
    }
    EXPECT_EQ(keldon_request_auth_basic(nullptr, str()), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(AuthTest, SecretsCompareWholly) {
    struct Case {
        const char* name;
        std::string presented;
        std::string expected;
        int equal;
    };
    // The row with a zero byte gives the length 12 explicitly, since the constructor would
    // otherwise stop after alice. Both sides are then equally long and differ in the sixth byte
    // alone, which a comparison of C strings would not get past.
    const Case cases[] = {
        {"same", "alice:s3cret", "alice:s3cret", 1},
        {"first byte differs", "Alice:s3cret", "alice:s3cret", 0},
        {"last byte differs", "alice:s3creT", "alice:s3cret", 0},
        {"a prefix", "alice:s3cre", "alice:s3cret", 0},
        {"longer", "alice:s3cret!", "alice:s3cret", 0},
        {"both empty", "", "", 1},
        {"empty against a secret", "", "alice:s3cret", 0},
        {"zero byte inside", std::string("alice\0s3cret", 12), "alice:s3cret", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keldon_auth_secret_equal(c.presented.data(), c.presented.size(), c.expected.data(),
                                           c.expected.size()),
                  c.equal);
    }
    // A null pointer with a length above zero compares as unequal instead of being read.
    EXPECT_EQ(keldon_auth_secret_equal(nullptr, 3, "abc", 3), 0);
}

TEST_F(AuthTest, UserIsStoredInLatin1) {
    struct Case {
        const char* name;
        const char* user;
        int result;
        std::string stored;  // empty: none
    };
    const Case cases[] = {
        {"ASCII", "alice", 1, "alice"},
        {"Latin-1 letter", "j\xc3\xbcrgen", 1, "j\xfcrgen"},
        {"beyond Latin-1", "\xc4\x80x", 1, "?x"},
        {"not UTF-8", "bad\xff", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = request();
        ASSERT_NE(r, nullptr);
        // No user yet is a normal state: the result is null, but the error stays 0, unlike for a
        // null request below.
        EXPECT_EQ(keldon_request_auth_user(r), nullptr);
        EXPECT_EQ(keldon_error_get(), 0);
        EXPECT_EQ(keldon_request_set_auth(r, "Basic", c.user), c.result);
        if (c.result == 0) {
            EXPECT_EQ(keldon_error_get(), ERANGE);
        }
        keldon_string* user = keldon_request_auth_user(r);
        if (c.stored.empty()) {
            EXPECT_EQ(user, nullptr);
            // A user that cannot be converted leaves the type unset too, so a request never ends
            // up here with a scheme but no user.
            EXPECT_EQ(bytes(r->auth_type), "");
        } else {
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(bytes(user), c.stored);
            EXPECT_EQ(bytes(r->auth_type), "Basic");
            // keldon_request_auth_user hands out a reference that the caller has to drop.
            keldon_object_release(user);
        }
    }
    keldon_request* r = request();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_set_auth(r, nullptr, "a"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_set_auth(nullptr, "Basic", "a"), 0);
    EXPECT_EQ(keldon_request_auth_user(nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
