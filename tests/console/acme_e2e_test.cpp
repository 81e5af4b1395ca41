// A certificate won through the console alone (acme_scenario.py in headless Chromium) from
// pebble by a manual dns-01 challenge, under the terminal supervisor in the test's own
// network namespace: after the last restart the new process serves pebble's certificate for
// the host's name, verified against pebble's root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

// The scripted CA files of the certificate tests, which pebble_ca does not use.
#define KELDON_CERTS_SUPPORT KELDON_TEST_SOURCE_ROOT "/tests/certs/support"
#include "tests/certs/support/acme_support.h"
#include "tests/console/support/console_fixture.h"
#include "tests/console/support/console_program.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::curl;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::supervised;

constexpr const char* kConsole = "http://127.0.0.1:9999";

TEST(ConsoleAcme, ACertificateWonThroughTheConsoleByDnsIsServedAfterTheRestart) {
    if (std::string why = keldon::test::browser_run_skipped(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    ASSERT_TRUE(keldon::test::acme_process_ready());  // keldonws inherits the trust store
    keldon::test::pebble_ca pebble;
    ASSERT_TRUE(pebble.start(5002)) << pebble.log();
    site s;
    ASSERT_TRUE(s.page("../www/index.html", "acme home\n"));
    supervised front(s, KELDON_TEST_KELDONWS);
    ASSERT_GT(front.pid(), 0);
    ASSERT_TRUE(keldon::test::await_http(std::string(kConsole) + "/console/language"))
        << read_file(s.file("out.log"));
    const pid_t first = front.child();
    std::string script = KELDON_TEST_SOURCE_ROOT "/tests/console/acme_scenario.py";
    keldon::test::shell_result r = shell("/usr/bin/python3 " + shell_quote(script) + " " + kConsole + " " +
                                         keldon::test::pebble_ca::kDirectory + " http://127.0.0.1:8055 " +
                                         shell_quote(s.file("www")) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output << read_file(s.file("log/acme.log")) << pebble.log();

    const std::string root = s.file("pebble-root.pem");
    ASSERT_TRUE(keldon::test::write_file(root, pebble.root()));
    const std::string https = "--cacert " + shell_quote(root) +
                              " --resolve acme.example.test:8443:127.0.0.1 https://acme.example.test:8443/";
    ASSERT_TRUE(keldon::test::eventually([&] { return curl(https) == "acme home\n"; }))
        << read_file(s.file("out.log")) << read_file(s.file("log/acme.log"));
    keldon::test::shell_result tls = shell(
        "openssl s_client -connect 127.0.0.1:8443 -servername acme.example.test -verify_return_error "
        "-verify_hostname acme.example.test -CAfile " +
        shell_quote(root) + " </dev/null 2>&1");
    EXPECT_EQ(tls.status, 0) << tls.output;
    EXPECT_NE(tls.output.find("Verify return code: 0 (ok)"), std::string::npos) << tls.output;
    EXPECT_NE(front.child(), first) << "a new process serves it";
}

}  // namespace
