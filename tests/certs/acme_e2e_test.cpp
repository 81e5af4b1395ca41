// The real keldonws under its terminal supervisor with an ACME host, against pebble in the
// test's own network namespace: the certificate is won through the host's own plain port,
// the server asks for a restart and its new process serves the stored chain; a renewal then
// runs through the challenge responder on port 80 and waits for its restart date.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "certs/cert.h"
#include "certs/keygen.h"
#include "runtime/string.h"
#include "tests/certs/support/acme_support.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::curl;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The account key in the site's key store; its store name, empty on failure.
std::string make_account_key(const keldon::test::site& s) {
    keldon::test::use_root_folder(s.root());
    EVP_PKEY* key = keldon_cert_generate_key(KELDON_CERT_KEY_RSA, 2048);
    keldon_string* name = key != nullptr ? keldon_cert_save_key(key) : nullptr;
    EVP_PKEY_free(key);
    keldon::test::use_default_folders();
    std::string out = name != nullptr ? keldon_string_cstr(name) : "";
    if (name != nullptr) {
        keldon_object_release(name);
    }
    return out;
}

std::string configuration(const keldon::test::site& s, const std::string& key,
                          const std::string& acme_extra) {
    return "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid</pidfile>"
           "</opsys></parameters>" +
           keldon::test::host_element(
               1, 8080,
               "<secureport>8443</secureport><names><name>site.example.test</name></names>"
               "<certificatetype>acme</certificatetype><acme><account>main</account><pkeycopy>" +
                   s.file("copy.key") + "</pkeycopy><certcopy>" + s.file("copy.pem") + "</certcopy></acme>") +
           "</server><console><port>9999</port></console><certificates><pkeys><pkey><name>acct</name><file>" +
           key + "</file></pkey></pkeys><acme><debuglevel>25</debuglevel><logfile>" + s.file("acme.log") +
           "</logfile>" + acme_extra +
           "<accounts><account><name>main</name><directory>https://localhost:14000/dir</directory>"
           "<email>admin@example.test</email><pkey>acct</pkey></account></accounts></acme></certificates></"
           "root>";
}

std::string pid_of(const keldon::test::site& s) {
    return read_file(s.file("log/keldonws.pid"));
}

// The store's ".acme.crt" files, oldest name first.
std::vector<std::string> stored(const keldon::test::site& s) {
    std::vector<std::string> out;
    std::string list = shell("ls " + shell_quote(s.file("kcstore")) + " | grep '\\.acme\\.crt$'").output;
    for (size_t at = 0; at < list.size();) {
        size_t eol = list.find('\n', at);
        out.push_back(s.file("kcstore/" + list.substr(at, eol - at)));
        at = eol == std::string::npos ? list.size() : eol + 1;
    }
    return out;
}

int mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The text of an openssl command on a file.
std::string openssl(const std::string& args, const std::string& file) {
    return shell("openssl " + args + " -in " + shell_quote(file) + " 2>&1").output;
}

TEST(AcmeProgram, WinsServesAndRenewsACertificateUnderTheSupervisor) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    ASSERT_TRUE(keldon::test::acme_process_ready());  // keldonws inherits the trust store
    keldon::test::pebble_ca pebble;
    ASSERT_TRUE(pebble.start(8080)) << pebble.log();
    keldon::test::site s;
    ASSERT_TRUE(s.page("index.html", "hello\n"));
    const std::string key = make_account_key(s);
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(keldon::test::write_file(s.file("keldon.conf"), configuration(s, key, "")));
    const std::string root_pem = s.file("pebble-root.pem");
    ASSERT_TRUE(keldon::test::write_file(root_pem, pebble.root()));
    const std::string https = "--cacert " + shell_quote(root_pem) +
                              " --resolve site.example.test:8443:127.0.0.1 https://site.example.test:8443/";
    const std::string acme_log = s.file("acme.log");

    std::string first_pid;
    {
        keldon::test::keldonws program(s, KELDON_TEST_KELDONWS, true);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(keldon::test::eventually([&] { return !(first_pid = pid_of(s)).empty(); }));
        // pebble validates on the host's plain port; the certificate asks for a restart, and
        // the supervisor's new child serves it.
        ASSERT_TRUE(keldon::test::eventually([&] {
            return curl("-o /dev/null -w '%{http_code}' " + https) == "200";
        })) << read_file(acme_log)
            << read_file(s.file("out.log")) << pebble.log();
        EXPECT_NE(pid_of(s), first_pid);
        EXPECT_EQ(curl("--http1.1 -w ' %{http_code} %{http_version}' " + https), "hello\n 200 1.1");
        EXPECT_EQ(curl("--http2 -w ' %{http_code} %{http_version}' " + https), "hello\n 200 2");
        std::string log = read_file(acme_log);
        const char* path[] = {"QUEUED(0) to ACME_ORDER_STATE_ACCOUNT(1)",
                              "to ACME_ORDER_STATE_NEWORDER(2)",
                              "to ACME_ORDER_STATE_AUTHZ(3)",
                              "to ACME_ORDER_STATE_CHALLENGES_REQUEST(4)",
                              "to ACME_ORDER_STATE_CHALLENGES_READY(5)",
                              "to ACME_ORDER_STATE_CHALLENGE_TEST(6)",
                              "to ACME_ORDER_STATE_CHALLENGE_VALID(8)",
                              "to ACME_ORDER_STATE_CERT_READY(14)",
                              "to ACME_ORDER_STATE_RESTART_REQUIRED(15)",
                              "ACME Bot is requesting a server restart"};
        size_t at = 0;
        for (const char* step : path) {
            at = log.find(step, at);
            ASSERT_NE(at, std::string::npos) << step << "\n" << log;
        }
        EXPECT_EQ(program.stop(), 0);
    }

    // The stored file: mode 0600, the chain to pebble's root, the key beside it; the key copy
    // is 0600 too, the chain copy (no key in it) is readable; both hold what the store holds.
    std::vector<std::string> files = stored(s);
    ASSERT_EQ(files.size(), 1u);
    const std::string& crt = files[0];
    EXPECT_EQ(mode_of(crt), 0600);
    EXPECT_EQ(shell("openssl verify -CAfile " + shell_quote(root_pem) + " -untrusted " + shell_quote(crt) +
                    " " + shell_quote(crt))
                  .status,
              0);
    EXPECT_EQ(mode_of(s.file("copy.key")), 0600);
    EXPECT_EQ(mode_of(s.file("copy.pem")), 0644);
    const std::string leaf = openssl("x509 -noout -fingerprint -sha256", crt);
    EXPECT_EQ(openssl("x509 -noout -fingerprint -sha256", s.file("copy.pem")), leaf);
    EXPECT_EQ(openssl("pkey -pubout", s.file("copy.key")), openssl("pkey -pubout", crt));
    EXPECT_EQ(openssl("x509 -noout -pubkey", crt), openssl("pkey -pubout", crt));

    // A start with the default deltas finds the certificate and sends no order.
    {
        size_t orders = count_of(read_file(acme_log), "to ACME_ORDER_STATE_NEWORDER(2)");
        keldon::test::keldonws program(s, KELDON_TEST_KELDONWS, true);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(keldon::test::await_http("http://127.0.0.1:8080/"));
        EXPECT_EQ(curl("--http1.1 " + https), "hello\n");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(count_of(read_file(acme_log), "to ACME_ORDER_STATE_NEWORDER(2)"), orders);
        EXPECT_EQ(program.stop(), 0);
    }

    // A renewal delta beyond the remaining validity runs the order at once; pebble now
    // validates on port 80, where only the challenge responder listens. The new certificate
    // waits in CERT_READY for its restart date.
    ASSERT_TRUE(pebble.restart(80)) << pebble.log();
    ASSERT_TRUE(keldon::test::write_file(s.file("keldon.conf"),
                                         configuration(s, key, "<renewaldelta>2000000000</renewaldelta>")));
    {
        size_t ready = count_of(read_file(acme_log), "to ACME_ORDER_STATE_CERT_READY(14)");
        keldon::test::keldonws program(s, KELDON_TEST_KELDONWS, true);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(keldon::test::eventually([&] {
            return count_of(read_file(acme_log), "to ACME_ORDER_STATE_CERT_READY(14)") > ready;
        })) << read_file(acme_log)
            << pebble.log();
        std::string pid = pid_of(s);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::string log = read_file(acme_log);
        EXPECT_EQ(count_of(log, "ACME Bot is requesting a server restart"), 1u) << log;
        EXPECT_EQ(pid_of(s), pid);
        EXPECT_EQ(stored(s).size(), 2u);
        // Until the restart the old certificate is still served.
        EXPECT_EQ(curl("--http1.1 " + https), "hello\n");
        EXPECT_EQ(program.stop(), 0);
    }
}

}  // namespace
