// A server set up through the console alone (setup_scenario.py in headless Chromium, from a
// fresh root folder to the restart), then used: its host answers over HTTP and over HTTPS
// with the certificate the console made (verified against the key store's file), /private
// asks for the user the console added, the access log holds Combined lines, and keldon.conf
// differs from the built-in default by exactly what the scenario set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/conffile.h"
#include "tests/console/support/console_fixture.h"
#include "tests/console/support/console_program.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::curl;
using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::status_of;
using keldon::test::supervised;
using keldon::test::write_file;

// The program's path is a string literal from the build. The console address must agree with the
// root/console/port=9999 that the finished configuration is expected to hold.
constexpr const char* kProgram = KELDON_TEST_KELDONWS;
constexpr const char* kConsole = "http://127.0.0.1:9999";
const std::string kResolve =
    "--resolve www.example.test:8081:127.0.0.1 --resolve www.example.test:8443:127.0.0.1 ";

// "path=value" lines; a value "*" stands for any value (hashes, generated file names).
bool matches(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    // Entries are compared by position, so both lists must be sorted beforehand. One entry too
    // many or too few already fails here, which also keeps expected[i] in range.
    if (got.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& e = expected[i];
        bool any = e.size() >= 2 && e.compare(e.size() - 2, 2, "=*") == 0;
        // A wildcard compares everything up to and including the equals sign:
        // "root/console/bindip=*" has 21 characters, of which the first 20 must agree. A shorter
        // entry still differs, while an empty value after the equals sign passes.
        if (any ? got[i].compare(0, e.size() - 1, e, 0, e.size() - 1) != 0 : got[i] != e) {
            return false;
        }
    }
    return true;
}

TEST(ConsoleSetUp, AServerSetUpThroughTheConsoleServesWhatWasSetUp) {
    if (keldon::test::kSanitizedBuild) {
        GTEST_SKIP() << "runs once, in the plain build";
    }
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/chromedriver", X_OK) != 0) {
        GTEST_SKIP() << "needs chromium and chromium-driver";
    }
    // The ports 9999, 8081 and 8443 are fixed, so they need a network namespace where nothing else
    // can hold them. A false result ends the body here without a failure.
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    // Both pages are in place before the program starts. Their directory is the one handed to the
    // scenario below and expected later as the host's path.
    ASSERT_TRUE(s.page("../www/index.html", "www home\n"));
    ASSERT_TRUE(s.page("../www/private/index.html", "private\n"));
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    // The browser script needs a console that already answers, so the test waits for one of its
    // pages and shows the program's output if none comes.
    ASSERT_TRUE(keldon::test::await_http(std::string(kConsole) + "/console/language"))
        << read_file(s.file("out.log"));
    std::string script = KELDON_TEST_SOURCE_ROOT "/tests/console/setup_scenario.py";
    // The script gets the console's address and the document directory as its arguments. Standard
    // error is merged into the output, so a Python traceback appears in the failure message.
    keldon::test::shell_result r = shell("/usr/bin/python3 " + shell_quote(script) + " " + kConsole + " " +
                                         shell_quote(s.file("www")) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;

    // After the restart the host serves both ports.
    ASSERT_TRUE(keldon::test::eventually([&] {
        // A connection refused during the restart gives a different text from the page, which
        // leads to another try and not to a failure.
        return curl(kResolve + "http://www.example.test:8081/") == "www home\n";
    })) << read_file(s.file("out.log"));
    const std::map<std::string, std::string> conf = keldon::test::flatten_conf(s.file("keldon.conf"));
    // The iterator is dereferenced below for the generated file name, so the assertion has to stop
    // the test when the entry is absent.
    auto file = conf.find("root/certificates/certs/cert/file");
    ASSERT_NE(file, conf.end()) << "the certificate is in the store";
    std::string pem = s.file("kcstore/" + file->second);
    // A self-signed certificate is its own trust anchor, so passing it as the CA file lets curl
    // verify it. A name that does not match the URL's host would fail the request and leave the
    // body different.
    EXPECT_EQ(curl(kResolve + "--cacert " + shell_quote(pem) + " https://www.example.test:8443/"),
              "www home\n")
        << "the certificate verifies for the host's name";
    // The three requests cover no credentials, the right password and a wrong one. The 200 shows
    // that the 401 answers come from the access rule and not from an unreachable page.
    EXPECT_EQ(status_of(kResolve + "http://www.example.test:8081/private/"), "401");
    EXPECT_EQ(status_of(kResolve + "-u ann:pw http://www.example.test:8081/private/"), "200");
    EXPECT_EQ(status_of(kResolve + "-u ann:wrong http://www.example.test:8081/private/"), "401");

    // Combined lines: address, identity, user, date, request, status, size, referrer, agent.
    const std::regex combined(R"re(^\S+ \S+ \S+ \[[^\]]+\] "[^"]*" \d{3} \S+ "[^"]*" "[^"]*"$)re");
    std::string log;
    // A log line may be written after the client has its response, so the file is read again until
    // the user's name turns up in it.
    EXPECT_TRUE(keldon::test::eventually([&] {
        log = read_file(s.file("log/www.log"));
        return log.find("ann") != std::string::npos;
    })) << log;
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, combined)) << line;
        ++count;
    }
    // Four requests lead up to the first accepted one by ann: the home page over HTTP and over
    // HTTPS, /private/ without a user, and /private/ with the right password. The wrong password's
    // line may not be there yet, and repeated tries can add more.
    EXPECT_GE(count, 4);

    // What the scenario set, against the built-in default configuration.
    ASSERT_TRUE(write_file(s.file("default.conf"), keldon_conf_default_document()));
    // The default goes first, so "added" means present in the finished configuration and absent
    // from the default. Both sides pass through flatten_conf and so have the same path form.
    keldon::test::conf_diff d =
        keldon::test::diff_conf(keldon::test::flatten_conf(s.file("default.conf")), conf);
    // The loop goes over pointers, so the vectors inside d are sorted in place and not as copies.
    for (auto* part : {&d.added, &d.changed, &d.removed}) {
        std::sort(part->begin(), part->end());
    }
    // Repeated sibling elements are numbered from the second one on, as with allow and allow@1
    // below. This prefix is therefore the second host, and plain root/server/host is the default
    // one.
    const std::string host = "root/server/host@1/";
    std::vector<std::string> added = {
        "root/certificates/certs/cert/file=*",
        "root/certificates/certs/cert/name=c1",
        "root/certificates/certs/cert/pkey=k1",
        // The self-signed certificate's settings are the signing request's.
        "root/certificates/csr/commonname=www.example.test",
        "root/certificates/csr/country=AD",
        "root/certificates/csr/signingalgorithm=sha256",
        "root/certificates/csr/validuntil=2049-12-31",
        "root/certificates/pkeys/pkey/file=*",
        "root/certificates/pkeys/pkey/name=k1",
        // The program's own, when it made the file and upgraded it.
        "root/console/bindip=*",
        "root/console/ipcontrol/allow=192.168.0.1-192.168.255.254",
        "root/console/ipcontrol/allow@1=172.16.0.1-172.31.255.254",
        "root/console/ipcontrol/allow@2=10.0.0.1-10.255.255.254",
        "root/console/ipcontrol/allow@3=fc00::/7",
        "root/console/ipcontrol/allow@4=fe80::/10",
        "root/console/ipcontrol/order=ad",
        "root/console/port=9999",
        "root/server/antihack/denied/ip@1=::1",
        "root/server/host/compress/level=6",
        "root/server/host/compress/mimes/allow/mime=text/*",
        "root/server/host/compress/scope/allow/path=/",
        "root/server/host/compress/scope/order=ad",
        "root/server/host/dirlist/hidden/file=.*",
        "root/server/host/dirlist/scope/allow/path=/",
        "root/server/host/dirlist/scope/order=ad",
        "root/server/host/http2/http11required/allow=*/nph-*",
        "root/server/host/log/format=.combined",
        "root/server/host/port=80",
        "root/version=2.16.20.1",
        // The scenario's.
        "root/console/language=en",
        "root/console/login=admin",
        "root/console/logincasesensitive=no",
        "root/console/password=*",
        host + "ac/rules/rule/allow/user=ann",
        host + "ac/rules/rule/order=ad",
        host + "ac/rules/rule/path=/private",
        host + "ac/rules/rule/realm=Private",
        host + "antileech/strict=no",
        host + "bindip=*",
        host + "certificate=c1",
        host + "compress/level=6",
        host + "compress/mimes/allow/mime=text/*",
        host + "compress/scope/allow/path=/",
        host + "compress/scope/order=ad",
        host + "certificatetype=store",
        host + "dirlist/hidden/file=.*",
        host + "dirlist/scope/allow/path=/",
        host + "dirlist/scope/order=ad",
        host + "dirlist/type=1",
        host + "groups/group/members/user=ann",
        host + "groups/group/name=staff",
        host + "http2/http11required/allow=*/nph-*",
        host + "indexes/index=index.html",
        host + "indexes/index@1=index.htm",
        host + "log/file=log/www.log",
        host + "log/format=.combined",
        host + "names/name=www.example.test",
        host + "path=" + s.file("www"),
        host + "port=8081",
        host + "running=yes",
        host + "scripting/cgi/errorfile=log/cgi.log",
        host + "scripting/cgi/timeout=30",
        host + "scripting/cgi/useregistry=no",
        host + "scripting/cgi/useshebang=yes",
        host + "scripting/enabled=yes",
        host + "scripting/fastcgi/debuglevel=1",
        host + "scripting/fastcgi/errorfile=log/fastcgi.log",
        host + "scripting/fastcgi/timeout=240",
        host + "scripting/isapi/debuglevel=0",
        host + "scripting/isapi/errorfile=log/isapi.log",
        host + "scripting/isapi/ext=dll",
        host + "secureport=8443",
        host + "ssi/abbreviatesize=yes",
        host + "ssi/enabled=yes",
        host + "ssi/execcmd=no",
        host + "ssi/extensions/ext=shtml",
        host + "ssi/extensions/ext@1=shtm",
        host + "ssi/extensions/ext@2=stm",
        host + "users/user/casesensitive=yes",
        host + "users/user/name=ann",
        host + "users/user/password=*",
        "root/server/log/formats/format/fields/field/attr=cs-uri",
        "root/server/log/formats/format/fields/field/source=x-general",
        "root/server/log/formats/format/name=mine",
    };
    // Sorting lets the list above stay grouped by origin. A wildcard cannot change an entry's
    // position, because paths are unique and two entries already differ at or before the equals
    // sign.
    std::sort(added.begin(), added.end());
    EXPECT_TRUE(matches(d.added, added)) << keldon::test::describe(d);
    // The program gives the server root at creation and turns the default host's
    // extended-format flag into its format.
    EXPECT_EQ(d.changed, std::vector<std::string>{"root/server/parameters/root=->" + s.root()})
        << keldon::test::describe(d);
    // This removal belongs with the added root/server/host/log/format=.combined. Any other default
    // setting lost on the way would fail the comparison.
    EXPECT_EQ(d.removed, std::vector<std::string>{"root/server/host/log/extendedformat=yes"})
        << keldon::test::describe(d);
}

}  // namespace
