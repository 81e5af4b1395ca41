// New keys, signing requests and self-signed certificates, each checked through the openssl
// command's own reading of what was made: keys with "pkey -check", requests with
// "req -verify", certificates with "x509 -text" and "verify -check_ss_sig".
#include "certs/keygen.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "certs/cert.h"
#include "certs/certinfo.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/certs/support/store_fixture.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::slurp;
using keldon::test::spit;

const std::string kLong65(65, 'x');

// What names a request or certificate, in the argument order of the interface.
struct naming {
    const char* cn = nullptr;
    const char* email = nullptr;
    const char* org = nullptr;
    const char* unit = nullptr;
    const char* country = nullptr;
    const char* locality = nullptr;
    const char* state = nullptr;
    std::vector<std::string> dns{};
    std::vector<std::string> ips{};
};

// The text after "label" on its line of openssl's output; "<none>" when the label is absent.
std::string after(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) {
        return "<none>";
    }
    at += label.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The line below the label's line, without its indentation ("<none>" as above).
std::string below(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) {
        return "<none>";
    }
    at = text.find('\n', at);
    size_t start = text.find_first_not_of(' ', at + 1);
    return text.substr(start, text.find('\n', start) - start);
}

std::string colon_hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : ":%02X", p[i]);
        out += b;
    }
    return out;
}

class KeygenTest : public keldon::test::StoreFolderTest {
protected:
    void SetUp() override {
        StoreFolderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        keldon_cert_clear_errors();
    }
    void TearDown() override {
        for (EVP_PKEY* k : keys_) {
            EVP_PKEY_free(k);
        }
        StoreFolderTest::TearDown();
    }
    EVP_PKEY* key(int type, int bits) {
        EVP_PKEY* k = keldon_cert_generate_key(type, bits);
        if (k != nullptr) {
            keys_.push_back(k);
        }
        return k;
    }
    // A new key saved in the store: its store name ("" when it could not be made).
    std::string saved_key(int type = KELDON_CERT_KEY_EC, int bits = 256) {
        EVP_PKEY* k = key(type, bits);
        keldon_string* name = k != nullptr ? hold(keldon_cert_save_key(k)) : nullptr;
        return name != nullptr ? keldon_string_cstr(name) : "";
    }
    // A new key saved in the store and loaded back from it (held by the test); name (out)
    // its store name.
    EVP_PKEY* stored_key(std::string* name, int type = KELDON_CERT_KEY_EC, int bits = 256) {
        *name = saved_key(type, bits);
        EVP_PKEY* k = name->empty() ? nullptr : keldon_cert_load_private_key(name->c_str());
        if (k != nullptr) {
            keys_.push_back(k);
        }
        return k;
    }
    // openssl with the arguments in the store folder: its output, or a note of its failure.
    std::string openssl(const std::string& args) {
        keldon::test::shell_result r = shell("cd " + shell_quote(store_) + " && openssl " + args);
        return r.status == 0 ? r.output : "<openssl " + args + " failed: " + r.output + ">";
    }
    keldon_array* dns(const std::vector<std::string>& names) {
        keldon_array* a = hold(keldon_array_create(keldon_object_release, nullptr));
        for (const std::string& n : names) {
            keldon_array_append(a, keldon_string_create(n.c_str()));
        }
        return a;
    }
    keldon_array* ips(const std::vector<std::string>& texts) {
        keldon_array* a = hold(keldon_array_create(keldon_object_release, nullptr));
        for (const std::string& t : texts) {
            keldon_ip* ip = keldon_ip_create();
            EXPECT_TRUE(keldon_ip_parse(ip, t.c_str())) << t;
            keldon_array_append(a, ip);
        }
        return a;
    }
    X509_REQ* csr(EVP_PKEY* k, const naming& n, const char* digest = "sha256") {
        return keldon_cert_make_csr(k, n.cn, n.email, n.org, n.unit, n.country, n.locality, n.state,
                                    dns(n.dns), ips(n.ips), digest);
    }
    keldon_array* self_signed(const std::string& key_name, const naming& n, const char* digest = "sha256",
                              const char* not_after = nullptr) {
        return hold(keldon_cert_make_self_signed(key_name.c_str(), n.cn, n.email, n.org, n.unit, n.country,
                                                 n.locality, n.state, dns(n.dns), ips(n.ips), digest,
                                                 not_after));
    }
    // openssl's reading of the request (PEM in a file of the store folder), or a note.
    std::string request_text(X509_REQ* req) {
        keldon_string* pem = hold(keldon_string_create(""));
        EXPECT_EQ(keldon_cert_csr_encode(pem, req, KELDON_CERT_FORM_PEM), 1);
        spit(store_ + "r.csr", keldon_string_cstr(pem));
        return openssl("req -in r.csr -verify -noout -text -nameopt oneline,-esc_msb");
    }
    // openssl's reading of the chain saved in the store, with the named extensions, serial
    // and dates; name (out) the store name.
    std::string certificate_text(keldon_array* chain, std::string* name = nullptr) {
        keldon_string* saved = chain != nullptr ? hold(keldon_cert_save_chain(chain)) : nullptr;
        if (saved == nullptr) {
            return "<not saved>";
        }
        if (name != nullptr) {
            *name = keldon_string_cstr(saved);
        }
        return openssl("x509 -in " + std::string(keldon_string_cstr(saved)) +
                       " -noout -text -serial -dates -nameopt oneline,-esc_msb "
                       "-ext subjectAltName,subjectKeyIdentifier,authorityKeyIdentifier,basicConstraints");
    }
    // The text of the failure queued by the last operation.
    static std::string reason() {
        keldon_string* s = keldon_string_create("");
        keldon_cert_error_text(s);
        std::string out = keldon_string_cstr(s);
        keldon_object_release(s);
        return out;
    }

    std::vector<EVP_PKEY*> keys_;
};

// ---- keys ----------------------------------------------------------------------------------------

TEST_F(KeygenTest, KeysHaveTheTypeAndSizeOpensslReads) {
    struct row {
        const char* name;
        int type;
        int bits;
        const char* size_text;  // openssl's "Private-Key:" line
        const char* curve;      // its "ASN1 OID:" line (named-curve encoding), null for RSA
        const char* description;
    };
    const row cases[] = {
        {"RSA below 2048 becomes 2048", KELDON_CERT_KEY_RSA, 1024, "(2048 bit, 2 primes)", nullptr,
         "RSA 2048 bits"},
        {"RSA 2048", KELDON_CERT_KEY_RSA, 2048, "(2048 bit, 2 primes)", nullptr, "RSA 2048 bits"},
        {"RSA 3072", KELDON_CERT_KEY_RSA, 3072, "(3072 bit, 2 primes)", nullptr, "RSA 3072 bits"},
        {"EC 256", KELDON_CERT_KEY_EC, 256, "(256 bit)", "prime256v1", "EC 256 bits"},
        {"EC 384", KELDON_CERT_KEY_EC, 384, "(384 bit)", "secp384r1", "EC 384 bits"},
        {"EC 521 gives P-256", KELDON_CERT_KEY_EC, 521, "(256 bit)", "prime256v1", "EC 256 bits"},
        {"EC 0 gives P-256", KELDON_CERT_KEY_EC, 0, "(256 bit)", "prime256v1", "EC 256 bits"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        EVP_PKEY* k = key(c.type, c.bits);
        ASSERT_NE(k, nullptr) << reason();
        keldon_string* name = hold(keldon_cert_save_key(k));
        ASSERT_NE(name, nullptr);
        std::string file = keldon_string_cstr(name);
        std::string text = openssl("pkey -in " + file + " -check -noout -text");
        EXPECT_NE(text.find("Key is valid"), std::string::npos) << text;
        EXPECT_EQ(after(text, "Private-Key: "), c.size_text) << text;
        if (c.curve != nullptr) {
            EXPECT_EQ(after(text, "ASN1 OID: "), c.curve) << text;
        } else {
            EXPECT_EQ(after(text, "publicExponent: "), "65537 (0x10001)") << text;
        }
        EXPECT_EQ(slurp(store_ + file).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
        struct stat st;
        ASSERT_EQ(stat((store_ + file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EVP_PKEY* again = keldon_cert_load_private_key(file.c_str());
        EXPECT_EQ(EVP_PKEY_eq(k, again), 1);
        EVP_PKEY_free(again);

        keldon_string* description = hold(keldon_cert_key_description(file.c_str()));
        EXPECT_STREQ(keldon_string_cstr(description), c.description);
        keldon_string* fingerprint = hold(keldon_cert_key_fingerprint(file.c_str()));
        std::string digest = shell("cd " + shell_quote(store_) + " && openssl pkey -in " + file +
                                   " -pubout -outform DER | sha256sum")
                                 .output;
        EXPECT_EQ(std::string(keldon_string_cstr(fingerprint)) + "  -\n", digest);
    }
}

TEST_F(KeygenTest, AnUnknownKeyTypeMakesNoKey) {
    for (int type : {0, 3, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(keldon_cert_generate_key(type, 2048), nullptr);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        EXPECT_NE(reason().find("unsupported key type"), std::string::npos);
    }
}

// ---- digests -------------------------------------------------------------------------------------

TEST_F(KeygenTest, DigestNamesInAnyCaseAndTheirDefault) {
    struct row {
        const char* name;
        const EVP_MD* md;
        const char* signature;  // openssl's name of the ECDSA signature
    };
    const row cases[] = {
        {"sha1", EVP_sha1(), "ecdsa-with-SHA1"},       {"sHa1", EVP_sha1(), "ecdsa-with-SHA1"},
        {"sha256", EVP_sha256(), "ecdsa-with-SHA256"}, {"Sha256", EVP_sha256(), "ecdsa-with-SHA256"},
        {"sha2", EVP_sha256(), "ecdsa-with-SHA256"},   {"SHA-2", EVP_sha256(), "ecdsa-with-SHA256"},
        {"", EVP_sha256(), "ecdsa-with-SHA256"},       {nullptr, EVP_sha256(), "ecdsa-with-SHA256"},
        {"md5", EVP_sha256(), "ecdsa-with-SHA256"},    {"sha384", EVP_sha384(), "ecdsa-with-SHA384"},
        {"SHA384", EVP_sha384(), "ecdsa-with-SHA384"}, {"sha512", EVP_sha512(), "ecdsa-with-SHA512"},
    };
    std::string key_name;
    EVP_PKEY* k = stored_key(&key_name);
    ASSERT_NE(k, nullptr);
    naming n;
    n.dns = {"host.example"};
    for (const row& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(keldon_cert_digest(c.name), c.md);
        X509_REQ* req = csr(k, n, c.name);
        ASSERT_NE(req, nullptr) << reason();
        EXPECT_EQ(after(request_text(req), "Signature Algorithm: "), c.signature);
        X509_REQ_free(req);
        std::string text = certificate_text(self_signed(key_name, n, c.name));
        EXPECT_EQ(after(text, "Signature Algorithm: "), c.signature) << text;
    }
}

// ---- names ---------------------------------------------------------------------------------------

TEST_F(KeygenTest, CommonNameFallbackAndAlternativeNames) {
    struct row {
        const char* name;
        naming in;
        const char* subject;    // openssl's "Subject: " text
        const char* alt_names;  // the line below "X509v3 Subject Alternative Name: critical"
    };
    const row cases[] = {
        {"two names: the first is the CN",
         {.dns = {"a.example", "b.example"}},
         "CN = a.example",
         "DNS:a.example, DNS:b.example"},
        {"a first name over 64 characters is passed over",
         {.dns = {kLong65, "short.example"}},
         "CN = short.example",
         nullptr},
        {"no name of 1 to 64 characters: no CN", {.dns = {kLong65}}, "", nullptr},
        {"addresses only: no CN",
         {.ips = {"127.0.0.1", "::1"}},
         "",
         "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
        {"a given CN wins",
         {.cn = "given.example", .dns = {"a.example"}},
         "CN = given.example",
         "DNS:a.example"},
        {"empty names are skipped", {.dns = {"", "b.example"}}, "CN = b.example", "DNS:b.example"},
        {"a CN without alternative names", {.cn = "alone.example"}, "CN = alone.example", nullptr},
    };
    std::string key_name;
    EVP_PKEY* k = stored_key(&key_name);
    ASSERT_NE(k, nullptr);
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        X509_REQ* req = csr(k, c.in);
        ASSERT_NE(req, nullptr) << reason();
        std::string texts[] = {request_text(req), certificate_text(self_signed(key_name, c.in))};
        X509_REQ_free(req);
        for (const std::string& text : texts) {
            EXPECT_EQ(after(text, "Subject: "), c.subject) << text;
            std::string expected = c.alt_names != nullptr ? c.alt_names : "";
            if (c.alt_names == nullptr) {
                for (const std::string& d : c.in.dns) {
                    expected += d.empty() ? "" : (expected.empty() ? "DNS:" : ", DNS:") + d;
                }
            }
            if (expected.empty()) {
                EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos) << text;
            } else {
                EXPECT_EQ(below(text, "X509v3 Subject Alternative Name: critical"), expected) << text;
            }
        }
    }
}

TEST_F(KeygenTest, SubjectInItsFixedOrderAndAddressesAfterNames) {
    naming n{.cn = "host.example",
             .email = "admin@host.example",
             .org = "Soci\xc3\xa9t\xc3\xa9",
             .unit = "Web",
             .country = "FR",
             .locality = "Lyon",
             .state = "Rhone",
             .dns = {"b.example", "a.example"},
             .ips = {"10.0.0.1", "2001:db8::1", "192.0.2.7"}};
    const std::string subject =
        "C = FR, L = Lyon, ST = Rhone, O = Soci\xc3\xa9t\xc3\xa9, OU = Web, CN = host.example, "
        "emailAddress = admin@host.example";
    const std::string alt =
        "DNS:b.example, DNS:a.example, IP Address:10.0.0.1, IP Address:2001:DB8:0:0:0:0:0:1, "
        "IP Address:192.0.2.7";
    std::string key_name;
    EVP_PKEY* k = stored_key(&key_name, KELDON_CERT_KEY_RSA, 2048);
    ASSERT_NE(k, nullptr);
    // An address of another family is passed over.
    keldon_array* addresses = ips(n.ips);
    keldon_ip* odd = keldon_ip_create();
    odd->addr.family = AF_UNIX;
    keldon_array_insert(addresses, 1, odd);

    X509_REQ* req = keldon_cert_make_csr(k, n.cn, n.email, n.org, n.unit, n.country, n.locality, n.state,
                                         dns(n.dns), addresses, "sha256");
    ASSERT_NE(req, nullptr) << reason();
    std::string request = request_text(req);
    X509_REQ_free(req);
    EXPECT_EQ(after(request, "Subject: "), subject) << request;
    EXPECT_EQ(after(request, "Version: "), "1 (0x0)");
    EXPECT_NE(request.find("verify OK"), std::string::npos) << request;
    EXPECT_EQ(below(request, "Requested Extensions:"), "X509v3 Subject Alternative Name: critical")
        << request;
    EXPECT_EQ(below(request, "X509v3 Subject Alternative Name: critical"), alt);

    keldon_array* chain =
        hold(keldon_cert_make_self_signed(key_name.c_str(), n.cn, n.email, n.org, n.unit, n.country,
                                          n.locality, n.state, dns(n.dns), addresses, "sha256", nullptr));
    std::string cert = certificate_text(chain);
    EXPECT_EQ(after(cert, "Subject: "), subject) << cert;
    EXPECT_EQ(below(cert, "X509v3 Subject Alternative Name: critical"), alt);
}

// ---- certificates ----------------------------------------------------------------------------------

TEST_F(KeygenTest, SelfSignedCertificateIssuerExtensionsAndSerial) {
    std::string key_name = saved_key();
    ASSERT_FALSE(key_name.empty());
    naming n{.org = "Example", .country = "FR", .dns = {"host.example"}};
    keldon_array* chain = self_signed(key_name, n);
    ASSERT_NE(chain, nullptr) << reason();
    ASSERT_EQ(keldon_array_count(chain), 1u);
    auto* cert = static_cast<X509*>(keldon_array_get(chain, 0));
    std::string file;
    std::string text = certificate_text(chain, &file);

    EXPECT_EQ(after(text, "Version: "), "3 (0x2)");
    EXPECT_EQ(after(text, "Subject: "), "C = FR, O = Example, CN = host.example");
    EXPECT_EQ(after(text, "Issuer: "), after(text, "Subject: "));
    // The subject key identifier is the SHA-1 of the public key's bits ("hash").
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), sha1);
    std::string ski = colon_hex(sha1, sizeof sha1);
    EXPECT_EQ(below(text, "X509v3 Subject Key Identifier: \n"), ski) << text;
    // keyid, then the issuer's name and serial.
    std::string serial = after(text, "serial=");
    ASSERT_EQ(serial.size(), 16u) << text;
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_GE(serial[0], '8');
    size_t aki = text.find("X509v3 Authority Key Identifier: \n");
    ASSERT_NE(aki, std::string::npos) << text;
    std::string aki_lines = text.substr(aki, text.find("X509v3 Basic Constraints", aki) - aki);
    EXPECT_NE(aki_lines.find("keyid:" + ski + "\n"), std::string::npos) << aki_lines;
    EXPECT_NE(aki_lines.find("DirName:/C=FR/O=Example/CN=host.example\n"), std::string::npos) << aki_lines;
    std::string colon_serial;
    for (size_t i = 0; i < serial.size(); i += 2) {
        colon_serial += (i > 0 ? ":" : "") + serial.substr(i, 2);
    }
    EXPECT_NE(aki_lines.find("serial:" + colon_serial + "\n"), std::string::npos) << aki_lines;
    // Not critical, CA false, no path length.
    EXPECT_EQ(below(text, "X509v3 Basic Constraints: \n"), "CA:FALSE") << text;
    // The extensions in their order.
    size_t san = text.find("X509v3 Subject Alternative Name: critical");
    size_t skid = text.find("X509v3 Subject Key Identifier");
    size_t bc = text.find("X509v3 Basic Constraints");
    EXPECT_LT(san, skid);
    EXPECT_LT(skid, aki);
    EXPECT_LT(aki, bc);
    EXPECT_NE(bc, std::string::npos);

    EXPECT_EQ(openssl("verify -check_ss_sig -CAfile " + file + " " + file), file + ": OK\n");
    EXPECT_EQ(keldon_cert_check_key(chain, keys_.back()), 1);

    // Another certificate draws another serial.
    std::string other = certificate_text(self_signed(key_name, n));
    EXPECT_NE(after(other, "serial="), serial);
    EXPECT_EQ(after(other, "serial=").size(), 16u);
}

TEST_F(KeygenTest, ValidityFrom1979ToTheGivenEnd) {
    struct row {
        const char* end;
        const char* not_after;  // openssl's notAfter, null: refused
        int form;               // how the end is encoded: UTCTime before 2050
    };
    constexpr int utc = V_ASN1_UTCTIME;
    constexpr int general = V_ASN1_GENERALIZEDTIME;
    const row cases[] = {
        {nullptr, "Dec 31 23:59:59 2049 GMT", utc},
        {"", "Dec 31 23:59:59 2049 GMT", utc},
        {"20601231120000Z", "Dec 31 12:00:00 2060 GMT", general},
        {"20500101000000Z", "Jan  1 00:00:00 2050 GMT", general},
        {"20301231235959Z", "Dec 31 23:59:59 2030 GMT", utc},
        {"301231235959Z", "Dec 31 23:59:59 2030 GMT", utc},
        {"790101000001Z", "Jan  1 00:00:01 1979 GMT", utc},
        {"790101000000Z", nullptr, 0},    // not after the start
        {"600101000000Z", nullptr, 0},    // 1960 in the two-digit form
        {"19781231235959Z", nullptr, 0},  // before the start
        {"20491301000000Z", nullptr, 0},  // month 13
        {"20600101000000", nullptr, 0},   // no zone
        {"2060-01-01 00:00:00Z", nullptr, 0},
        {"20600101000000+0100", nullptr, 0},
        {"soon", nullptr, 0},
    };
    std::string key_name = saved_key();
    ASSERT_FALSE(key_name.empty());
    naming n;
    n.dns = {"host.example"};
    for (const row& c : cases) {
        SCOPED_TRACE(c.end != nullptr ? c.end : "(null)");
        keldon_cert_clear_errors();
        keldon_array* chain = self_signed(key_name, n, "sha256", c.end);
        if (c.not_after == nullptr) {
            EXPECT_EQ(chain, nullptr);
            EXPECT_EQ(keldon_error_get(), EINVAL);
            EXPECT_NE(reason().find("illegal time value"), std::string::npos);
            continue;
        }
        ASSERT_NE(chain, nullptr) << reason();
        std::string text = certificate_text(chain);
        EXPECT_EQ(after(text, "notBefore="), "Jan  1 00:00:00 1979 GMT") << text;
        EXPECT_EQ(after(text, "notAfter="), c.not_after) << text;
        auto* cert = static_cast<X509*>(keldon_array_get(chain, 0));
        EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), c.form);
    }
}

TEST_F(KeygenTest, RequestsAndCertificatesRefuseBadInputWithAReason) {
    struct row {
        const char* name;
        naming in;
        const char* reason;
    };
    const row cases[] = {
        {"a country of three letters", {.country = "FRA", .dns = {"host.example"}}, "string too long"},
        {"a given common name over 64 characters", {.cn = kLong65.c_str()}, "string too long"},
        {"an e-mail address that is not ASCII",
         {.email = "\xc3\xa9@host.example", .dns = {"host.example"}},
         "illegal characters"},
        {"no name and no address", {}, "no subject details"},
        {"only empty names", {.dns = {"", ""}}, "no subject details"},
        {"a DNS name with a blank", {.dns = {"bad name.example"}}, "invalid name"},
        {"a DNS name that is not ASCII", {.dns = {"\xc3\xa9t\xc3\xa9.example"}}, "invalid name"},
    };
    std::string key_name;
    EVP_PKEY* k = stored_key(&key_name);
    ASSERT_NE(k, nullptr);
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_cert_clear_errors();
        EXPECT_EQ(csr(k, c.in), nullptr);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        EXPECT_NE(reason().find(c.reason), std::string::npos);
        EXPECT_EQ(self_signed(key_name, c.in), nullptr);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        EXPECT_NE(reason().find(c.reason), std::string::npos);
    }
    naming named;
    named.dns = {"host.example"};
    EXPECT_EQ(csr(nullptr, named), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_FALSE(reason().empty());
    // The key of a certificate comes from the store: a missing file, one without a key.
    EXPECT_EQ(self_signed("missing.key", named), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    spit(store_ + "text.key", "no key here\n");
    EXPECT_EQ(self_signed("text.key", named), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_cert_clear_errors();
}

// ---- encodings -------------------------------------------------------------------------------------

TEST_F(KeygenTest, PemAndDerFormsHoldOneRequest) {
    EVP_PKEY* k = key(KELDON_CERT_KEY_EC, 384);
    ASSERT_NE(k, nullptr);
    naming n{.email = "admin@host.example", .dns = {"host.example", "www.host.example"}};
    X509_REQ* req = csr(k, n, "SHA-2");
    ASSERT_NE(req, nullptr) << reason();
    keldon_string* pem = hold(keldon_string_create(""));
    keldon_string* der = hold(keldon_string_create("prefix"));
    ASSERT_EQ(keldon_cert_csr_encode(pem, req, KELDON_CERT_FORM_PEM), 1);
    ASSERT_EQ(keldon_cert_csr_encode(der, req, KELDON_CERT_FORM_DER), 1);
    std::string der_bytes(keldon_string_cstr(der), keldon_string_length(der));
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    ASSERT_EQ(der_bytes.rfind("prefix", 0), 0u);  // appended
    der_bytes.erase(0, 6);
    EXPECT_EQ(std::string(keldon_string_cstr(pem)).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    spit(store_ + "r.pem", keldon_string_cstr(pem));
    spit(store_ + "r.der", der_bytes);
    std::string from_pem = openssl("req -in r.pem -verify -noout -text");
    std::string from_der = openssl("req -inform DER -in r.der -verify -noout -text");
    EXPECT_NE(from_pem.find("verify OK"), std::string::npos) << from_pem;
    EXPECT_EQ(from_der, from_pem);
    EXPECT_EQ(openssl("req -in r.pem -outform DER -out again.der"), "");
    EXPECT_EQ(slurp(store_ + "again.der"), der_bytes);

    keldon_string* text = hold(keldon_string_create("kept"));
    EXPECT_EQ(keldon_cert_csr_encode(text, req, 2), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_cert_csr_encode(text, nullptr, KELDON_CERT_FORM_PEM), 0);
    EXPECT_EQ(keldon_cert_csr_encode(nullptr, req, KELDON_CERT_FORM_PEM), 0);
    EXPECT_STREQ(keldon_string_cstr(text), "kept");
    X509_REQ_free(req);
}

}  // namespace
