// Every page of the console of the real keldonws, in headless Chromium (crawl.py): on a
// configuration with two hosts (plain, and TLS with a store certificate), a user, a group,
// a rewrite rule, a key, a certificate, an ACME account no host uses, one configuration
// error, and values holding markup, "&" and quotes. Reading pages changes nothing: the
// file stays byte-identical, the error list gains no entry and the process runs on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/console/support/console_fixture.h"
#include "tests/console/support/console_program.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::curl;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::status_of;
using keldon::test::supervised;
using keldon::test::write_file;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;
constexpr const char* kConsole = "http://127.0.0.1:9999";
const std::string kAuth = "-u admin:secret ";

// Markup the pages must show as text, never as elements (each marker id must stay absent
// from every page's document).
const std::string kMarkup = "<b id=\"kwsmark\">Tom &amp; \"Jerry\" 'q'</b>";
const std::string kMarkupInAttribute = "x&quot; onclick=&quot;kwsmark()&quot; id=&quot;kwsmark2";

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    }
    return out;
}

bool configure(const site& s) {
    const std::string rule =
        "<rule><enabled>yes</enabled><type>global</type><pattern>^/old(.*)</pattern>"
        "<replacement>/new$1</replacement><redirect>0</redirect><label>" +
        escaped(kMarkup) + "</label></rule>";
    const std::string users =
        "<users><user><name>ann</name><casesensitive>yes</casesensitive><password>" +
        keldon::test::credentials_hash("ann", "pw") +
        "</password></user></users><groups><group><name>staff &amp; co</name><members><user>ann</user>"
        "</members></group></groups><ac><rules><rule><path>/private</path><realm>" +
        escaped(kMarkup) + "</realm><order>ad</order><allow><user>ann</user></allow></rule></rules></ac>";
    return s.page("index.html", "home\n") && s.page("private/index.html", "private\n") &&
           keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           write_file(
               s.file("keldon.conf"),
               "<root><version>2.16.20.1</version><server><parameters><timeout>30</timeout><opsys>"
               "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>" +
                   keldon::test::host_element(
                       1, 8080,
                       "<names><name>site.example</name><name>" + std::string(1100, 'a') +
                           "</name></names><scripting><environment>"
                           "<var><name>NOTE</name><value>" +
                           kMarkupInAttribute +
                           "</value></var></environment></scripting><urlrewrite><rules>" + rule +
                           "</rules></urlrewrite>" + users) +
                   "<host><path>htdocs/</path><running>yes</running><id>3</id><secureport>8443</secureport>"
                   "<certificatetype>store</certificatetype><certificate>cert</certificate><names><name>"
                   "localhost</name></names></host>"
                   "</server><console><port>9999</port><language>en</language>" +
                   keldon::test::console_credentials() +
                   "</console><certificates><pkeys><pkey><name>k</name><file>host.key</file></pkey></pkeys>"
                   "<certs><cert><name>cert</name><file>host.pem</file><pkey>k</pkey></cert></certs><acme>"
                   "<accounts><account><name>idle</name><directory>https://127.0.0.1:14000/dir</directory>"
                   "<email>admin@site.example</email><pkey>k</pkey></account></accounts></acme>"
                   "</certificates></root>");
}

TEST(ConsoleCrawl, EveryPageIsWholeAndReadingThemChangesNothing) {
    if (std::string why = keldon::test::browser_run_skipped(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s));
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    ASSERT_TRUE(keldon::test::eventually([&] { return status_of(kAuth + kConsole + "/") == "200"; }))
        << read_file(s.file("out.log"));
    // The ids of the hosts are written once by the console; what the crawl must leave alone
    // is the file as it is from then on.
    curl(kAuth + kConsole + "/server/errors");
    const std::string before = read_file(s.file("keldon.conf"));
    const std::string errors_before = curl(kAuth + kConsole + "/server/errors");
    // A name too long for its ASCII form is the configuration's one error.
    ASSERT_NE(errors_before.find("Invalid host name"), std::string::npos) << errors_before;
    std::string script = KELDON_TEST_SOURCE_ROOT "/tests/console/crawl.py";
    keldon::test::shell_result r =
        shell("/usr/bin/python3 " + shell_quote(script) + " " + kConsole + " admin secret " +
              shell_quote(s.file("crawl-report.txt")) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::cout << read_file(s.file("crawl-report.txt"));
    EXPECT_EQ(read_file(s.file("keldon.conf")), before) << "reading pages saved the configuration";
    EXPECT_EQ(curl(kAuth + kConsole + "/server/errors"), errors_before) << "the error list changed";
    EXPECT_GT(front.child(), 0) << "the server process is gone";
    EXPECT_EQ(::kill(front.pid(), 0), 0);
}

}  // namespace
