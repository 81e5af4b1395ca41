// TLS variables for scripts: the host certificate's variables, and through real TLS
// connections the protocol and cipher variables a script receives; a plain host gets none.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <map>
#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "modules/certvars.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;

std::string value_of(keldon_strmap* m, const char* name) {
    keldon_string* v = keldon_strmap_get_raw(m, name);
    return v != nullptr ? keldon_string_cstr(v) : "<none>";
}

class CertvarsTest : public ModuleTest {
protected:
    // The variables of this module in one /_env output, leaving out the names the test
    // process's own environment holds (the server's environment comes first); a name that
    // occurs twice is marked.
    static std::map<std::string, std::string> tls_vars(const std::string& output) {
        std::map<std::string, std::string> out;
        for (const auto& [name, value] : env_lines(output)) {
            bool ours = false;
            // A prefix counts only at position 0 of the name. "SSL_CIPHER" takes in the variable
            // of that name and longer ones such as SSL_CIPHER_EXPORT.
            for (const char* prefix : {"SSL_PROTOCOL", "SSL_CIPHER", "SSL_SERVER_", "HTTPS_"}) {
                ours = ours || name.rfind(prefix, 0) == 0;
            }
            if (ours && std::getenv(name.c_str()) == nullptr) {
                // The right side is evaluated before out[name] inserts the key, an order C++17
                // guarantees for assignment. So count is 0 at the first occurrence and the value
                // is stored; at the second it is 1 and the value gives way to "<twice>", which
                // matches no expected value.
                out[name] = out.count(name) != 0 ? "<twice>" : value;
            }
        }
        return out;
    }
};

TEST_F(CertvarsTest, TheHostCertificateGivesTheServerVariables) {
    keldon_array* chain = nullptr;
    // The call hands back the certificate chain along with the context. The test owns that chain
    // and releases it once the host has taken its variables, so everything read below must hold
    // without the test's reference.
    keldon_tls_ctx* tls = tls_context(&chain);
    keldon_host* host = add_host(free_port(), tls);
    ASSERT_EQ(keldon_certvars_set_server_cert(host, chain), 1);
    keldon_object_release(chain);
    keldon_strmap* vars = keldon_certvars_server_vars(host);
    ASSERT_NE(vars, nullptr);
    EXPECT_EQ(value_of(vars, "SSL_SERVER_S_DN"), "/C=FR/O=Keldon Test/CN=localhost");
    EXPECT_EQ(value_of(vars, "SSL_SERVER_S_DN_CN"), "localhost");
    EXPECT_EQ(value_of(vars, "SSL_SERVER_S_DN_O"), "Keldon Test");
    EXPECT_EQ(value_of(vars, "SSL_SERVER_S_DN_C"), "FR");
    EXPECT_EQ(value_of(vars, "SSL_SERVER_I_DN"), "/C=FR/O=Keldon Test/CN=localhost") << "self-signed";
    // A certificate stores version 3 as the number 2, so the variable holds the stored number plus
    // one.
    EXPECT_EQ(value_of(vars, "SSL_SERVER_M_VERSION"), "3");
    // For the serial number and the end date only their presence is checked, with no fixed value
    // expected.
    EXPECT_NE(value_of(vars, "SSL_SERVER_M_SERIAL"), "<none>");
    EXPECT_NE(value_of(vars, "SSL_SERVER_V_END"), "<none>");
    EXPECT_EQ(value_of(vars, "HTTPS_SERVER_SUBJECT"), value_of(vars, "SSL_SERVER_S_DN"));
    EXPECT_EQ(value_of(vars, "HTTPS_SERVER_ISSUER"), value_of(vars, "SSL_SERVER_I_DN"));
    // The two copies come last, after everything the certificate gave.
    uint32_t n = keldon_strmap_count(vars);
    // With an empty map, n - 1 would wrap round to 4294967295, so the count is asserted before it
    // is used as an index.
    ASSERT_GE(n, 2u);
    keldon_string* last = keldon_strmap_name_at(vars, n - 1);
    EXPECT_STREQ(keldon_string_cstr(last), "HTTPS_SERVER_SUBJECT");
    keldon_object_release(last);
}

TEST_F(CertvarsTest, AChainWithoutCertificateGivesNoVariables) {
    keldon_host* host = add_host(free_port(), tls_context());
    keldon_array* empty = keldon_cert_chain_new();
    ASSERT_NE(empty, nullptr);
    // A chain with nothing in it is no error: the call returns 1 and the host gets a map that
    // exists but is empty. Null arguments, tried at the end, are refused with 0 and EINVAL
    // instead.
    EXPECT_EQ(keldon_certvars_set_server_cert(host, empty), 1);
    keldon_object_release(empty);
    ASSERT_NE(keldon_certvars_server_vars(host), nullptr);
    EXPECT_EQ(keldon_strmap_count(keldon_certvars_server_vars(host)), 0u);
    EXPECT_EQ(keldon_certvars_set_server_cert(nullptr, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Neither host is given a certificate chain here, so the hook depends on the TLS context passed to
// add_host and not on keldon_certvars_set_server_cert.
TEST_F(CertvarsTest, OnlyTlsHostObjectsGetTheHook) {
    keldon_host* plain = add_host(free_port());
    keldon_host* secure = add_host(free_port(), tls_context());
    EXPECT_LT(keldon_hooks_rank_of(plain->hooks[KELDON_HPHASE_CGI_ENV], keldon_certvars_handler), 0);
    EXPECT_GE(keldon_hooks_rank_of(secure->hooks[KELDON_HPHASE_CGI_ENV], keldon_certvars_handler), 0);
}

TEST_F(CertvarsTest, AScriptOverTlsSeesTheConnectionAndTheCertificate) {
    uint16_t plain_port = free_port();
    uint16_t secure_port = free_port();
    keldon_array* chain = nullptr;
    keldon_tls_ctx* tls = tls_context(&chain);
    keldon_host* plain = add_host(plain_port);
    keldon_host* secure = add_host(secure_port, tls);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(keldon_certvars_set_server_cert(secure, chain), 1);
    keldon_object_release(chain);
    start();
    struct Case {
        const char* name;
        std::string options;
        const char* protocol;
        const char* cipher;
        const char* bits;
    };
    // The options pin both the version and the cipher, so the expected values do not depend on
    // what curl and the server would choose. --tlsv1.2 only sets a minimum, hence --tls-max; TLS
    // 1.3 suites have an option of their own. The ECDHE-ECDSA suite can be agreed on only if the
    // host's certificate has an elliptic curve key, so changing the key type of the test
    // certificate breaks this case.
    const Case cases[] = {
        {"TLS 1.3", "--tlsv1.3 --tls13-ciphers TLS_AES_256_GCM_SHA384", "TLSv1.3", "TLS_AES_256_GCM_SHA384",
         "256"},
        {"TLS 1.2", "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2",
         "ECDHE-ECDSA-AES128-GCM-SHA256", "128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -k is needed because the certificate is self-signed, and --http1.1 keeps curl from
        // negotiating HTTP/2.
        std::string out =
            curl("-k --http1.1 " + c.options + " https://localhost:" + std::to_string(secure_port) + "/_env");
        std::map<std::string, std::string> v = tls_vars(out);
        // Reading a name that is not in the map gives an empty string, so a missing variable fails
        // its comparison and the test goes on to the next one.
        EXPECT_EQ(v["SSL_PROTOCOL"], c.protocol) << out;
        EXPECT_EQ(v["SSL_CIPHER"], c.cipher);
        EXPECT_EQ(v["SSL_CIPHER_EXPORT"], "false");
        // Both suites use the full key of their AES variant, so one number serves for the bits in
        // use and the bits of the algorithm: 256 for AES-256, 128 for AES-128.
        EXPECT_EQ(v["SSL_CIPHER_USEKEYSIZE"], c.bits);
        EXPECT_EQ(v["SSL_CIPHER_ALGKEYSIZE"], c.bits);
        EXPECT_EQ(v["HTTPS_CIPHER"], c.cipher);
        EXPECT_EQ(v["HTTPS_KEYSIZE"], c.bits);
        EXPECT_EQ(v["HTTPS_SECRETKEYSIZE"], c.bits);
        EXPECT_EQ(v["SSL_SERVER_S_DN_CN"], "localhost");
        EXPECT_EQ(v["HTTPS_SERVER_SUBJECT"], v["SSL_SERVER_S_DN"]);
    }
    std::string plain_out = exchange(plain_port, get("/_env"));
    // This proves that the script ran and printed its environment. Without it, an error page would
    // also hold no TLS variables and the next check would pass for the wrong reason.
    ASSERT_NE(plain_out.find("REMOTE_ADDR="), std::string::npos) << plain_out;
    // exchange returns the headers as well, so the text is cut after the blank line before it is
    // read as variables.
    EXPECT_TRUE(tls_vars(plain_out.substr(plain_out.find("\r\n\r\n") + 4)).empty()) << plain_out;
}

TEST_F(CertvarsTest, AConnectionWithoutCipherAddsNoCipherVariables) {
    keldon_tls_ctx* tls = tls_context();
    // The SSL object is never connected, so OpenSSL has no current cipher to report for it. The
    // function must then leave the map untouched and not add empty values.
    SSL* ssl = SSL_new(tls->ctx);
    ASSERT_NE(ssl, nullptr);
    keldon_strmap* env = keldon_strmap_new(pool_, 0, 1);
    keldon_certvars_cipher_vars(env, ssl, "SSL_CIPHER");
    EXPECT_EQ(keldon_strmap_count(env), 0u) << "no handshake, no cipher";
    SSL_free(ssl);
    keldon_object_release(env);
}

}  // namespace
