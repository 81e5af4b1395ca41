#include "certs/certinfo.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "certs/cert.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/cmdline.h"
#include "tests/certs/support/store_fixture.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::slurp;

// A tiny CA for "openssl ca", which alone sets exact validity dates and keeps the subject
// in the order given.
constexpr char kCaConfig[] = R"([ca]
default_ca = ca_default
[ca_default]
dir = .
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = copy
email_in_dn = yes
[policy_any]
commonName = optional
)";

// Certificates and keys made once with the openssl command.
class Material {
public:
    static Material& get() {
        static Material m;
        return m;
    }
    bool ok = false;
    keldon::test::TestCa dir;

    std::string path(const std::string& name) const { return dir.path(name); }

private:
    Material() {
        if (!dir.create()) {
            return;
        }
        std::ofstream(dir.path("ca.cnf")) << kCaConfig;
        std::ofstream(dir.path("index.txt")) << "";
        std::ofstream(dir.path("serial.txt")) << "0A1B2C3D4E5F\n";
        ok =
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                "-subj '/C=FR/O=Example CA/CN=Test CA'") &&
            // Every component of the table, two OUs, an accented organisation.
            run("openssl req -new -utf8 -newkey rsa:2048 -nodes -keyout full.key -out full.csr "
                "-subj '/C=FR/ST=Ile-de-France/L=Paris/O=Soci\xc3\xa9t\xc3\xa9/OU=Web/OU=Ops/CN=host.example/"
                "title=Boss/initials=JD/GN=John/SN=Doe/description=Front/emailAddress=admin@host.example/"
                "serialNumber=42' "
                "-addext "
                "'subjectAltName=DNS:a.example,email:x@example.org,IP:10.1.2.3,DNS:b.example,IP:::1'") &&
            sign("full", "20200101000000Z", "20491231235959Z") &&
            run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout old.key "
                "-out old.csr -subj '/C=FR/O=Example/CN=old.example'") &&
            sign("old", "20000101000000Z", "20010101000000Z") &&
            run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout future.key "
                "-out future.csr -subj '/CN=future.example'") &&
            sign("future", "20480101000000Z", "20490101000000Z") &&
            // Version 1: no extensions at all.
            run("openssl x509 -req -in future.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -out "
                "v1.pem") &&
            run("openssl genpkey -algorithm ED25519 -out ed.key");
        if (ok) {
            std::ofstream(dir.path("chain.pem"), std::ios::binary)
                << slurp(dir.path("full.pem")) << slurp(dir.path("ca.pem"));
        }
    }
    bool sign(const std::string& stem, const std::string& start, const std::string& end) {
        return run("openssl ca -batch -config ca.cnf -preserveDN -notext -cert ca.pem -keyfile ca.key -in " +
                   stem + ".csr -out " + stem + ".pem -startdate " + start + " -enddate " + end);
    }
    bool run(const std::string& cmd) const { return keldon::test::run_in(dir.dir(), cmd); }
};

class CertInfoTest : public keldon::test::StoreFolderTest {
protected:
    void SetUp() override {
        StoreFolderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(Material::get().ok) << "openssl could not make the certificates";
        ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
        for (const char* f :
             {"full.pem", "old.pem", "future.pem", "v1.pem", "chain.pem", "full.key", "old.key", "ed.key"}) {
            keldon::test::spit(store_ + f, slurp(Material::get().path(f)));
        }
        std::ofstream(store_ + "garbage.pem") << "no certificate here\n";
    }
    keldon_array* chain(const char* name) { return hold(keldon_cert_load_chain(name)); }
    keldon_strmap* vars() { return hold(keldon_strmap_create(1)); }
    std::string text(keldon_string* s) {
        hold(s);
        return s != nullptr ? std::string(keldon_string_cstr(s), keldon_string_length(s)) : "<null>";
    }
    static std::vector<std::pair<std::string, std::string>> entries(const keldon_strmap* m) {
        std::vector<std::pair<std::string, std::string>> out;
        for (uint32_t i = 0; i < keldon_strmap_count(m); i++) {
            keldon_string* n = keldon_strmap_name_at(m, i);
            keldon_string* v = keldon_strmap_value_at(m, i);
            out.emplace_back(keldon_string_cstr(n), keldon_string_cstr(v));
            keldon_object_release(n);
            keldon_object_release(v);
        }
        return out;
    }
};

// ---- certificate variables ---------------------------------------------------------------------

TEST_F(CertInfoTest, VariablesOfACertificateFollowTheNamesAndFieldsInOrder) {
    keldon_strmap* m = vars();
    ASSERT_EQ(keldon_cert_info_vars(chain("full.pem"), m, "SSL_SERVER_"), 1);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"SSL_SERVER_S_DN",
         "/C=FR/ST=Ile-de-France/L=Paris/O=Soci\\xC3\\xA9t\\xC3\\xA9/OU=Web/OU=Ops/CN=host.example/"
         "title=Boss/"
         "initials=JD/GN=John/SN=Doe/description=Front/emailAddress=admin@host.example/serialNumber=42"},
        {"SSL_SERVER_S_DN_C", "FR"},
        {"SSL_SERVER_S_DN_ST", "Ile-de-France"},
        {"SSL_SERVER_S_DN_L", "Paris"},
        {"SSL_SERVER_S_DN_O", "Soci\xc3\xa9t\xc3\xa9"},
        {"SSL_SERVER_S_DN_OU", "Web"},
        {"SSL_SERVER_S_DN_OU", "Ops"},
        {"SSL_SERVER_S_DN_CN", "host.example"},
        {"SSL_SERVER_S_DN_T", "Boss"},
        {"SSL_SERVER_S_DN_I", "JD"},
        {"SSL_SERVER_S_DN_G", "John"},
        {"SSL_SERVER_S_DN_S", "Doe"},
        {"SSL_SERVER_S_DN_D", "Front"},
        {"SSL_SERVER_S_DN_Email", "admin@host.example"},
        // serialNumber is no component of the table: nothing beyond the one-line text.
        {"SSL_SERVER_I_DN", "/C=FR/O=Example CA/CN=Test CA"},
        {"SSL_SERVER_I_DN_C", "FR"},
        {"SSL_SERVER_I_DN_O", "Example CA"},
        {"SSL_SERVER_I_DN_CN", "Test CA"},
        {"SSL_SERVER_A_SIG", "sha256"},
        {"SSL_SERVER_A_KEY", "rsaEncryption"},
        {"SSL_SERVER_M_VERSION", "3"},
        {"SSL_SERVER_V_START", "Jan  1 00:00:00 2020 GMT"},
        {"SSL_SERVER_V_END", "Dec 31 23:59:59 2049 GMT"},
        {"SSL_SERVER_M_SERIAL", "0A1B2C3D4E5F"},
    };
    EXPECT_EQ(entries(m), expected);
}

TEST_F(CertInfoTest, VersionAlgorithmsAndSerialOfOtherCertificates) {
    struct Case {
        const char* name;
        const char* file;
        const char* version;
        const char* key;
        const char* serial;
    };
    const Case cases[] = {
        // The CA signs with RSA whatever the subject's key.
        {"version 1, EC subject key", "v1.pem", "1", "rsaEncryption", "01"},
        {"first of a chain", "chain.pem", "3", "rsaEncryption", "0A1B2C3D4E5F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_strmap* m = vars();
        ASSERT_EQ(keldon_cert_info_vars(chain(c.file), m, "X_"), 1);
        EXPECT_EQ(text(keldon_strmap_get(m, "X_M_VERSION")), c.version);
        EXPECT_EQ(text(keldon_strmap_get(m, "X_A_KEY")), c.key);
        EXPECT_EQ(text(keldon_strmap_get(m, "X_M_SERIAL")), c.serial);
    }
}

TEST_F(CertInfoTest, NoCertificateAddsNothing) {
    keldon_strmap* m = vars();
    keldon_array* empty = hold(keldon_cert_chain_new());
    EXPECT_EQ(keldon_cert_info_vars(empty, m, "SSL_SERVER_"), 0);
    EXPECT_EQ(keldon_cert_info_vars(nullptr, m, "SSL_SERVER_"), 0);
    EXPECT_EQ(keldon_strmap_count(m), 0u);
}

TEST_F(CertInfoTest, NameVariablesOfTheIssuerAlone) {
    keldon_array* c = chain("old.pem");
    ASSERT_NE(c, nullptr);
    keldon_strmap* m = vars();
    auto* cert = static_cast<X509*>(keldon_array_get(c, 0));
    ASSERT_EQ(keldon_cert_dn_vars(X509_get_subject_name(cert), m, "P"), 1);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"P", "/C=FR/O=Example/CN=old.example"}, {"P_C", "FR"}, {"P_O", "Example"}, {"P_CN", "old.example"}};
    EXPECT_EQ(entries(m), expected);
}

// ---- validity ----------------------------------------------------------------------------------

int64_t unix_time(int year, int month, int day, int h, int m, int s) {
    keldon_date d{};
    d.year = year;
    d.month = month - 1;
    d.day = day;
    d.hour = h;
    d.minute = m;
    d.second = s;
    int64_t t = 0;
    EXPECT_TRUE(keldon_date_to_time(&d, &t));
    return t;
}

int64_t time_of(const keldon_time* t) {
    int64_t v = 0;
    EXPECT_TRUE(keldon_date_to_time(&t->date, &v));
    return v;
}

TEST_F(CertInfoTest, ValidityOfACurrentCertificateEndsAtItsEnd) {
    keldon_time* expiry = hold(keldon_time_new(nullptr, 0));
    int32_t period = -1;
    ASSERT_EQ(keldon_cert_validity(chain("full.pem"), expiry, &period), 1);
    EXPECT_EQ(time_of(expiry), unix_time(2049, 12, 31, 23, 59, 59));
    int64_t whole = unix_time(2049, 12, 31, 23, 59, 59) - unix_time(2020, 1, 1, 0, 0, 0);
    EXPECT_EQ(period, whole);
}

TEST_F(CertInfoTest, ExpiredAndNotYetValidCertificatesExpireNow) {
    struct Case {
        const char* name;
        const char* file;
        int64_t period;
    };
    const Case cases[] = {
        {"expired", "old.pem", unix_time(2001, 1, 1, 0, 0, 0) - unix_time(2000, 1, 1, 0, 0, 0)},
        {"not yet valid", "future.pem", unix_time(2049, 1, 1, 0, 0, 0) - unix_time(2048, 1, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_time* expiry = hold(keldon_time_new(nullptr, 0));
        int32_t period = -1;
        int64_t before = std::time(nullptr);
        ASSERT_EQ(keldon_cert_validity(chain(c.file), expiry, &period), 1);
        int64_t after = std::time(nullptr);
        EXPECT_GE(time_of(expiry), before);
        EXPECT_LE(time_of(expiry), after);
        EXPECT_EQ(period, c.period);
    }
}

TEST_F(CertInfoTest, ValidityWithoutACertificateIsNowAndNoPeriod) {
    keldon_time* expiry = hold(keldon_time_new(nullptr, 0));
    int32_t period = -1;
    int64_t before = std::time(nullptr);
    EXPECT_EQ(keldon_cert_validity(nullptr, expiry, &period), 1);
    EXPECT_GE(time_of(expiry), before);
    EXPECT_EQ(period, 0);
    EXPECT_EQ(keldon_cert_validity(chain("full.pem"), nullptr, &period), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// ---- subjectAltName, fields, dump, keys -----------------------------------------------------------

TEST_F(CertInfoTest, AlternativeNamesInCertificateOrder) {
    keldon_array* dns = hold(keldon_array_create(keldon_object_release, nullptr));
    keldon_array* ips = hold(keldon_array_create(keldon_object_release, nullptr));
    ASSERT_EQ(keldon_cert_subject_alt_names("full.pem", dns, ips), 1);
    ASSERT_EQ(keldon_array_count(dns), 2u);
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(dns, 0))), "a.example");
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(dns, 1))), "b.example");
    ASSERT_EQ(keldon_array_count(ips), 2u);
    keldon_ipaddr v4{};
    keldon_ipaddr v6{};
    ASSERT_TRUE(keldon_ipaddr_parse(&v4, "10.1.2.3"));
    ASSERT_TRUE(keldon_ipaddr_parse(&v6, "::1"));
    EXPECT_EQ(keldon_ip_equal_raw(static_cast<keldon_ip*>(keldon_array_get(ips, 0)), &v4), 1);
    EXPECT_EQ(keldon_ip_equal_raw(static_cast<keldon_ip*>(keldon_array_get(ips, 1)), &v6), 1);
}

TEST_F(CertInfoTest, AlternativeNamesWithoutTheExtensionOrWithoutACertificate) {
    keldon_array* dns = hold(keldon_array_create(keldon_object_release, nullptr));
    keldon_array* ips = hold(keldon_array_create(keldon_object_release, nullptr));
    EXPECT_EQ(keldon_cert_subject_alt_names("old.pem", dns, ips), 1);
    EXPECT_EQ(keldon_array_count(dns) + keldon_array_count(ips), 0u);
    for (const char* missing : {"garbage.pem", "nothing.pem"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(keldon_cert_subject_alt_names(missing, dns, ips), 0);
        EXPECT_EQ(keldon_error_get(), ENOENT);
    }
}

TEST_F(CertInfoTest, FieldTexts) {
    struct Case {
        const char* file;
        int field;
        const char* expected;
    };
    const Case cases[] = {
        {"full.pem", KELDON_CERT_FIELD_CN, "host.example"},
        {"chain.pem", KELDON_CERT_FIELD_CN, "host.example"},
        {"full.pem", KELDON_CERT_FIELD_EXPIRY, "Dec 31 23:59:59 2049 GMT"},
        {"old.pem", KELDON_CERT_FIELD_EXPIRY, "Jan  1 00:00:00 2001 GMT"},
        {"garbage.pem", KELDON_CERT_FIELD_CN, ""},
        {"nothing.pem", KELDON_CERT_FIELD_EXPIRY, ""},
        {"full.pem", 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.field));
        EXPECT_EQ(text(keldon_cert_field_text(c.file, c.field)), c.expected);
    }
}

TEST_F(CertInfoTest, ChainDumpPrintsEveryCertificate) {
    std::string dump = text(keldon_cert_chain_file_dump("chain.pem"));
    size_t first = dump.find("Subject: C=FR, ST=Ile-de-France");
    size_t second = dump.find("Subject: C=FR, O=Example CA, CN=Test CA");
    EXPECT_NE(first, std::string::npos) << dump;
    EXPECT_NE(second, std::string::npos) << dump;
    EXPECT_LT(first, second);
    EXPECT_EQ(text(keldon_cert_chain_file_dump("garbage.pem")), "");
}

TEST_F(CertInfoTest, KeyDescriptions) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"full.key", "RSA 2048 bits"}, {"old.key", "EC 384 bits"}, {"ed.key", "Unknown 256 bits"},
        {"full.pem", "Bad key"},       {"nothing.key", "Bad key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(text(keldon_cert_key_description(c.file)), c.expected);
    }
}

TEST_F(CertInfoTest, KeyFingerprintsAgreeWithOpenssl) {
    for (const char* file : {"full.key", "old.key", "ed.key"}) {
        SCOPED_TRACE(file);
        std::string expected;
        FILE* p =
            popen(("openssl pkey -in '" + store_ + file + "' -pubout -outform DER | sha256sum").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {0};
        if (std::fgets(line, sizeof line, p) != nullptr) {
            expected = std::string(line).substr(0, 64);
        }
        pclose(p);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(text(keldon_cert_key_fingerprint(file)), expected);
    }
    // No key: no fingerprint.
    EXPECT_EQ(text(keldon_cert_key_fingerprint("full.pem")), "");
    EXPECT_EQ(text(keldon_cert_key_fingerprint("nothing.key")), "");
    EXPECT_EQ(text(keldon_cert_key_fingerprint(nullptr)), "");
}

}  // namespace
