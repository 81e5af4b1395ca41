// The real keldonws serving self-signed certificates that this test made with the key and
// certificate functions, in the site's key store, as the console makes them: RSA 2048, EC
// P-256 and P-384 for DNS names and an EC certificate for an IP address alone. curl (HTTP/1.1
// and HTTP/2) and openssl s_client trust the saved certificate and nothing else, and a
// server-side include page shows the certificate variables openssl reads from the file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "certs/cert.h"
#include "certs/keygen.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/server/fixtures/conf_text.h"

namespace {

using keldon::test::shell;
using keldon::test::shell_quote;

// Makes a key and self-signed certificate for each case, serves them from one running keldonws,
// and checks each over TLS with curl and openssl. A case's type, bits, names and addresses go
// through make_material, which leaves files in the site's key store and returns their names. Those
// names are written into keldon.conf, so the material must exist before the program starts. The
// second loop then uses the same index for a case and its material, and the saved certificate file
// serves as the only trust anchor.
struct host_case {
    const char* name;
    int type;
    int bits;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    int port;  // the secure port; the plain one is 1000 below
};

// The store names of a new key and a self-signed certificate for it; empty on failure.
struct made {
    std::string key;
    std::string chain;
};

// The key is saved first because the certificate call takes the key's store name, not the
// EVP_PKEY. If a later step fails, key is already set and chain stays empty, so callers test
// chain.
made make_material(const host_case& c) {
    made out;
    EVP_PKEY* key = keldon_cert_generate_key(c.type, c.bits);
    keldon_string* key_name = key != nullptr ? keldon_cert_save_key(key) : nullptr;
    // The key in memory is no longer needed once it is saved; EVP_PKEY_free accepts null, so a
    // failed generation needs no branch of its own.
    EVP_PKEY_free(key);
    if (key_name == nullptr) {
        return out;
    }
    out.key = keldon_string_cstr(key_name);
    keldon_object_release(key_name);
    // Both arrays get keldon_object_release for their elements, so the strings and addresses
    // appended below are not released one by one here.
    keldon_array* dns = keldon_array_create(keldon_object_release, nullptr);
    keldon_array* ips = keldon_array_create(keldon_object_release, nullptr);
    for (const std::string& d : c.dns) {
        keldon_array_append(dns, keldon_string_create(d.c_str()));
    }
    for (const std::string& t : c.ips) {
        keldon_ip* ip = keldon_ip_create();
        keldon_ip_parse(ip, t.c_str());
        keldon_array_append(ips, ip);
    }
    keldon_array* chain = keldon_cert_make_self_signed(out.key.c_str(), nullptr, nullptr, "Example", "Web",
                                                       "FR", nullptr, nullptr, dns, ips, "sha256", nullptr);
    keldon_string* chain_name = chain != nullptr ? keldon_cert_save_chain(chain) : nullptr;
    if (chain_name != nullptr) {
        out.chain = keldon_string_cstr(chain_name);
        keldon_object_release(chain_name);
    }
    if (chain != nullptr) {
        keldon_object_release(chain);
    }
    keldon_object_release(dns);
    keldon_object_release(ips);
    return out;
}

// The labels and line order copy what openssl x509 prints for -subject, -serial and -dates, so the
// whole page can be compared as one string; the cn line is added to the expected text by hand.
constexpr char kVarsPage[] =
    "subject=<!--#echo var=\"SSL_SERVER_S_DN\" -->\n"
    "serial=<!--#echo var=\"SSL_SERVER_M_SERIAL\" -->\n"
    "notBefore=<!--#echo var=\"SSL_SERVER_V_START\" -->\n"
    "notAfter=<!--#echo var=\"SSL_SERVER_V_END\" -->\n"
    "cn=<!--#echo var=\"SSL_SERVER_S_DN_CN\" -->\n";

TEST(SelfSignedProgram, ServesCertificatesMadeByTheKeyAndCertificateFunctions) {
    // The fixed ports below (7443 to 7446, 8443 to 8446, 9999) rely on the separate network
    // namespace; on false the body does not run in this process.
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    ASSERT_TRUE(keldon_thread_context_ensure());
    const host_case cases[] = {
        {"RSA 2048", KELDON_CERT_KEY_RSA, 2048, {"rsa.example", "www.rsa.example"}, {}, 8443},
        {"EC P-256", KELDON_CERT_KEY_EC, 256, {"ec256.example"}, {}, 8444},
        {"EC P-384", KELDON_CERT_KEY_EC, 384, {"ec384.example"}, {}, 8445},
        {"IP address only", KELDON_CERT_KEY_EC, 256, {}, {"127.0.0.1"}, 8446},
    };
    keldon::test::site s;
    // Must precede make_material, which saves through the current root folder; the default folders
    // are put back once the last certificate is made.
    keldon::test::use_root_folder(s.root());  // the key store is the site's kcstore/
    std::string hosts;
    std::string pkeys;
    std::string certs;
    std::vector<made> material;
    // The bound is the number of cases, here and in the loop below; a new case needs both raised.
    for (int i = 0; i < 4; ++i) {
        const host_case& c = cases[i];
        material.push_back(make_material(c));
        ASSERT_FALSE(material.back().chain.empty()) << c.name;
        std::string n = std::to_string(i);
        // Links go by name: for i = 0 the host has id 1, plain port 7443 and secure port 8443, and
        // uses cert0, which names key0, whose file is the saved key.
        hosts += keldon::test::host_element(
            i + 1, c.port - 1000,
            "<secureport>" + std::to_string(c.port) + "</secureport><certificate>cert" + n +
                "</certificate><ssi><enabled>yes</enabled><extensions><ext>shtml</ext></extensions></ssi>");
        pkeys += "<pkey><name>key" + n + "</name><file>" + material.back().key + "</file></pkey>";
        certs += "<cert><name>cert" + n + "</name><file>" + material.back().chain + "</file><pkey>key" + n +
                 "</pkey></cert>";
    }
    keldon::test::use_default_folders();
    ASSERT_TRUE(s.page("index.html", "hello\n"));
    ASSERT_TRUE(s.page("vars.shtml", kVarsPage));
    ASSERT_TRUE(keldon::test::write_file(
        s.file("keldon.conf"),
        "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid</pidfile>"
        "</opsys></parameters>" +
            hosts + "</server><console><port>9999</port></console><certificates><pkeys>" + pkeys +
            "</pkeys><certs>" + certs + "</certs></certificates></root>"));
    keldon::test::keldonws program(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(program.started());
    // 7446 is the plain port of the last case, 8446 - 1000.
    ASSERT_TRUE(keldon::test::await_http("http://127.0.0.1:7446/"));

    for (int i = 0; i < 4; ++i) {
        const host_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string crt = s.file("kcstore/" + material[i].chain);
        const std::string port = std::to_string(c.port);
        const bool by_address = c.dns.empty();
        const std::string host = by_address ? c.ips[0] : c.dns[0];
        const std::string url = "https://" + host + ":" + port + "/";
        const std::string trust = "--cacert " + shell_quote(crt) +
                                  (by_address ? "" : " --resolve " + host + ":" + port + ":127.0.0.1") + " ";
        EXPECT_EQ(
            keldon::test::curl("--http1.1 -o /dev/null -w '%{http_code} %{http_version}' " + trust + url),
            "200 1.1");
        EXPECT_EQ(keldon::test::curl("--http2 -o /dev/null -w '%{http_code} %{http_version}' " + trust + url),
                  "200 2");
        EXPECT_EQ(keldon::test::curl("--http2 " + trust + url), "hello\n");

        // The piped echo ends the input so s_client quits after the handshake, and timeout bounds
        // a hang. Without -verify_return_error a failed verification would not stop the handshake.
        const std::string s_client = "echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                                     " -verify_return_error -CAfile " + shell_quote(crt) + " ";
        // Server name indication carries DNS names only, so the address case sends none and checks
        // the IP instead.
        const std::string check =
            by_address ? "-verify_ip " + host : "-servername " + host + " -verify_hostname " + host;
        keldon::test::shell_result r = shell(s_client + check);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
        // The name is checked for real: another one fails.
        const std::string wrong =
            by_address ? "-verify_ip 127.0.0.2" : "-servername " + host + " -verify_hostname other.example";
        // Host, port and trust file are unchanged, so only the expected name or address differs
        // from the passing run.
        EXPECT_NE(shell(s_client + wrong).status, 0);

        // The variables scripts see are what openssl reads from the saved file.
        std::string expected =
            shell("openssl x509 -in " + shell_quote(crt) + " -noout -subject -nameopt compat -serial -dates")
                .output;
        // The common name is the first DNS name, rsa.example in the first case; with an address
        // alone the variable is expected to be empty.
        expected += "cn=" + (by_address ? std::string() : c.dns[0]) + "\n";
        EXPECT_EQ(keldon::test::curl("--http1.1 " + trust + url + "vars.shtml"), expected);
    }
    // Stopping comes before reading the log, so messages written during shutdown are searched too.
    EXPECT_EQ(program.stop(), 0);
    std::string log = keldon::test::read_file(s.file("out.log"));
    EXPECT_EQ(log.find("Bad certificate"), std::string::npos) << log;
}

}  // namespace
