// The account key as a JSON Web Key and its thumbprint (RFC 7638), and the flattened JWS of
// every POST, its signature checked by the openssl command.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>

#include "certs/acme_client.h"
#include "certs/cert.h"
#include "certs/keygen.h"
#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/certs/support/store_fixture.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::test::run_in;
using keldon::test::slurp;
using keldon::test::spit;

// RFC 7638, section 3.1.
constexpr const char* kRfcModulus =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
    "BJECPebWKRXjBZCiFV4n3"
    "oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
    "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZ"
    "Hzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-"
    "csFCur-"
    "kEgU8awapJzKnqDKgw";
// The SHA-256 of the key's canonical JSON in base64url without padding: 32 bytes give 43
// characters.
constexpr const char* kRfcThumbprint = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs";

// Changes the two characters in which base64url differs and leaves the rest to the runtime's
// decoder. No "=" is put back, so that decoder has to accept unpadded text, such as "e30" for the
// payload {}.
std::string unbase64url(std::string text) {
    for (char& c : text) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    keldon_string* in = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, text.c_str());
    keldon_string* out = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
    keldon_string_base64_decode(out, in);
    // Copied by length because a modulus or a signature may contain zero bytes.
    std::string bytes(keldon_string_cstr(out), keldon_string_length(out));
    keldon_object_release(in);
    keldon_object_release(out);
    return bytes;
}

// The public RSA key of the RFC's example.
EVP_PKEY* rfc_key() {
    std::string n = unbase64url(kRfcModulus);
    BIGNUM* bn =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_new();
    // 65537 is 01 00 01 in bytes, which gives the "AQAB" the test expects as e.
    BN_set_word(be, 65537);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    // The builder only refers to the pushed numbers until this call copies them, so neither may be
    // freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return key;
}

// The thumbprint hashes the exact bytes of the JWK, so the members must stand in the order e, kty,
// n without blanks. Another order or an added space would still be valid JSON but give another
// thumbprint.
TEST(AcmeJwk, TheRfcExampleGivesItsTextAndThumbprint) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    keldon_acme_client c{};
    c.account_key = rfc_key();
    ASSERT_NE(c.account_key, nullptr);
    ASSERT_EQ(keldon_acme_jwk_build(&c), 1);
    EXPECT_EQ(std::string(keldon_string_cstr(c.jwk)),
              std::string("{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"") + kRfcModulus + "\"}");
    EXPECT_STREQ(keldon_string_cstr(c.thumbprint), kRfcThumbprint);
    keldon_acme_client_free(&c);
    // Freeing also sets the members to null, so the struct keeps no pointers to released objects.
    EXPECT_EQ(c.account_key, nullptr);
    EXPECT_EQ(c.jwk, nullptr);
}

// An EC key is refused with EINVAL before a JWK is stored, since the signatures checked here are
// RS256 and need RSA.
TEST(AcmeJwk, OnlyRsaKeysMakeAClient) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    keldon_acme_client c{};
    c.account_key = keldon_cert_generate_key(KELDON_CERT_KEY_EC, 256);
    keldon_error_set(0);
    EXPECT_EQ(keldon_acme_jwk_build(&c), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(c.jwk, nullptr);
    keldon_acme_client_free(&c);
}

// The key pair comes from the openssl command and its public half goes to pub.pem, so signatures
// are checked by a program that shares nothing with the client's signing code.
class AcmeJws : public keldon::test::StoreFolderTest {
protected:
    void SetUp() override {
        StoreFolderTest::SetUp();
        ASSERT_TRUE(run_in(
            dir_, "openssl genrsa -out acct.pem 2048 && openssl rsa -in acct.pem -pubout -out pub.pem"));
        key_ = keldon_cert_load_key_pem(slurp(dir_ + "/acct.pem").c_str());
        ASSERT_NE(key_, nullptr);
        // key_ and client_ share this one key, which is given up through client_ in TearDown.
        // Tests only borrow key_ and must not free it.
        client_.account_key = key_;
        ASSERT_EQ(keldon_acme_jwk_build(&client_), 1);
    }
    void TearDown() override {
        keldon_acme_client_free(&client_);
        StoreFolderTest::TearDown();
    }
    // The three members of a flattened JWS, decoded where they are base64url.
    struct parts {
        std::string protected_header;
        std::string payload;
        std::string signing_input;
        std::string signature;
    };
    // Takes the JWS apart with the client's own flattener. The values are copied into strings,
    // since the dictionary is released before the return.
    parts split(const std::string& jws) {
        keldon_strmap* d = keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 1);
        EXPECT_EQ(keldon_acme_json_flatten(jws.c_str(), d), 1) << jws;
        auto member = [&](const char* name) {
            keldon_string* v = keldon_strmap_get_raw(d, name);
            // A missing member yields a marker text, so the comparison in the test fails instead
            // of a null being read.
            return v != nullptr ? std::string(keldon_string_cstr(v)) : std::string("<none>");
        };
        // The signing input joins the two texts as they were encoded, since a JWS signs
        // base64url(header) "." base64url(payload) and not the decoded bytes.
        parts p{unbase64url(member("protected")), unbase64url(member("payload")),
                member("protected") + "." + member("payload"), unbase64url(member("signature"))};
        // Exactly three members: an unprotected header or any other addition would be noticed
        // here.
        EXPECT_EQ(keldon_strmap_count(d), 3u) << jws;
        keldon_object_release(d);
        return p;
    }
    // Whether openssl accepts the signature over the signing input with the public key.
    bool verified(const parts& p) {
        spit(dir_ + "/input", p.signing_input);
        spit(dir_ + "/sig", p.signature);
        // The status of the pipeline is that of grep, so the answer rests on the line openssl
        // prints.
        return run_in(
            dir_,
            "openssl dgst -sha256 -verify pub.pem -signature sig input 2>/dev/null | grep -q 'Verified OK'");
    }
    EVP_PKEY* key_ = nullptr;
    keldon_acme_client client_{};
};

// Every row passes the JWK, yet the header carries it only where kid is null; otherwise the kid
// takes its place. The header is compared as text, so the order alg, jwk or kid, nonce, url is
// fixed as well. A null payload and an empty one both give an empty payload member.
TEST_F(AcmeJws, SignedRequestsCarryTheirKeyOrKidAndVerify) {
    std::string jwk = keldon_string_cstr(client_.jwk);
    struct row {
        const char* name;
        const char* payload;
        const char* kid;
        std::string header;
        std::string body;
    };
    const row cases[] = {
        {"a new account: the JWK object itself, no kid", R"({"termsOfServiceAgreed": true})", nullptr,
         "{\"alg\":\"RS256\",\"jwk\":" + jwk + ",\"nonce\":\"n-1\",\"url\":\"https://ca.test/new-acct\"}",
         R"({"termsOfServiceAgreed": true})"},
        {"a known account: kid and no JWK", "{}", "https://ca.test/acct/7",
         "{\"alg\":\"RS256\",\"kid\":\"https://ca.test/acct/7\",\"nonce\":\"n-1\",\"url\":\"https://ca.test/"
         "new-acct\"}",
         "{}"},
        {"a POST-as-GET: empty payload", nullptr, "https://ca.test/acct/7",
         "{\"alg\":\"RS256\",\"kid\":\"https://ca.test/acct/7\",\"nonce\":\"n-1\",\"url\":\"https://ca.test/"
         "new-acct\"}",
         ""},
        {"texts of the header are escaped", "", "https://ca.test/\"odd\\",
         "{\"alg\":\"RS256\",\"kid\":\"https://ca.test/\\\"odd\\\\\",\"nonce\":\"n-1\",\"url\":\"https://"
         "ca.test/"
         "new-acct\"}",
         ""},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_string* out = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
        ASSERT_EQ(keldon_acme_jws_build(out, c.payload, jwk.c_str(), c.kid, "n-1", "https://ca.test/new-acct",
                                        key_, nullptr),
                  1);
        std::string jws = keldon_string_cstr(out);
        keldon_object_release(out);
        // The first payload contains a blank, but it is inside base64url here, so the JWS itself
        // must have none.
        EXPECT_EQ(jws.find(' '), std::string::npos) << jws;
        EXPECT_EQ(jws.rfind("{\"protected\":\"", 0), 0u) << jws;
        EXPECT_NE(jws.find("\",\"payload\":\""), std::string::npos) << jws;
        parts p = split(jws);
        EXPECT_EQ(p.protected_header, c.header);
        EXPECT_EQ(p.payload, c.body);
        // Without a payload nothing follows the dot, and the input ends with it.
        EXPECT_EQ(p.signing_input.back() == '.', c.body.empty());
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
        EXPECT_EQ(p.signature.size(), 256u);
        EXPECT_TRUE(verified(p));
        // The signature belongs to the input: any other input fails.
        p.signing_input += "x";
        EXPECT_FALSE(verified(p));
    }
}

// An empty kid counts as none, so the first call has nothing to name the account with. The second
// has its JWK but no key to sign with. Neither may leave a partial text in the output.
TEST_F(AcmeJws, NeitherKidNorKeyIsRefused) {
    keldon_string* out = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
    keldon_error_set(0);
    EXPECT_EQ(keldon_acme_jws_build(out, "{}", nullptr, "", "n", "https://ca.test/x", key_, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_acme_jws_build(out, "{}", keldon_string_cstr(client_.jwk), nullptr, "n",
                                    "https://ca.test/x", nullptr, nullptr),
              0);
    EXPECT_EQ(keldon_string_length(out), 0u);
    keldon_object_release(out);
}

TEST_F(AcmeJws, ClientInitLoadsTheStoreKeyAndForgetsEverythingOnFailure) {
    keldon_string* name = keldon_cert_save_key(key_);
    ASSERT_NE(name, nullptr);
    keldon_acme_client c{};
    ASSERT_EQ(
        keldon_acme_client_init(&c, "https://ca.test/dir", keldon_string_cstr(name), nullptr, "fr, en;q=0.5"),
        1);
    EXPECT_STREQ(keldon_string_cstr(c.jwk), keldon_string_cstr(client_.jwk));
    EXPECT_STREQ(keldon_string_cstr(c.thumbprint), keldon_string_cstr(client_.thumbprint));
    EXPECT_STREQ(keldon_string_cstr(c.language), "fr, en;q=0.5");
    // The null kid given to init becomes an empty string, not a null pointer, while the directory
    // stays null because init does not fetch it.
    EXPECT_EQ(keldon_string_length(c.kid), 0u);
    EXPECT_EQ(c.directory, nullptr);
    // A key that is not in the store, or not RSA, leaves nothing behind.
    EVP_PKEY* ec = keldon_cert_generate_key(KELDON_CERT_KEY_EC, 256);
    keldon_string* ec_name = keldon_cert_save_key(ec);
    // The first name fails when the key is loaded, the second only afterwards, because its key
    // exists but is EC. The client still holds the successful init when the loop starts, so the
    // nulls below also cover what that one had stored.
    for (const char* bad : {"missing.key", keldon_string_cstr(ec_name)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(keldon_acme_client_init(&c, "https://ca.test/dir", bad, nullptr, nullptr), 0);
        EXPECT_EQ(c.directory_url, nullptr);
        EXPECT_EQ(c.account_key, nullptr);
        EXPECT_EQ(c.jwk, nullptr);
        EXPECT_EQ(c.kid, nullptr);
    }
    // The failed init has already emptied the client, so freeing has to accept null members.
    keldon_acme_client_free(&c);
    EVP_PKEY_free(ec);
    keldon_object_release(ec_name);
    keldon_object_release(name);
}

}  // namespace
