// Access control and anti-hack through the real keldonws, with curl as the
// client: Basic authentication against digests made outside the program, groups
// within groups, a host disabled by a bad group, and bans of a second client
// address that outlive a restart.
#include <gtest/gtest.h>

#include <string>

#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::site;
using keldon::test::status_of;

// The path of the program comes from a macro that the build has to define as a string literal.
constexpr const char* kProgram = KELDON_TEST_KELDONWS;

// The stored form made by hand: md5sum of the base64 text of "login:password".
std::string digest(const std::string& login_colon_password) {
    // The text is an argument to %s, so backslashes and percent signs in it stay as they are; only
    // a single quote would break the command. md5sum prints a file name mark after the digest, and
    // the first 32 characters leave it out.
    keldon::test::shell_result r = shell("printf '%s' '" + login_colon_password + "' | base64 -w0 | md5sum");
    EXPECT_EQ(r.status, 0);
    return r.output.substr(0, 32);
}

// Writes the values into the XML as they are, so they must not contain markup characters. For a
// user who is not case sensitive the digest has to be made from the login in capitals, as with
// "BOB:hunter2".
std::string user(const std::string& name, const std::string& stored, bool case_sensitive = true) {
    return "<user><name>" + name + "</name><password>" + stored + "</password><casesensitive>" +
           (case_sensitive ? "yes" : "no") + "</casesensitive></user>";
}

// ---- access control
// ----------------------------------------------------------------------------

TEST(AccessE2E, BasicAuthenticationWithStoredDigestsAndNestedGroups) {
    // Must come before anything is created or started. The tests here all use the fixed port 8080,
    // and a false result ends this one at once.
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    ASSERT_TRUE(s.page("private/index.html", "private\n"));
    ASSERT_TRUE(s.page("admin/report.txt", "report\n"));
    // Host one protects two paths; host two serves the same pages unprotected and
    // has a user of its own, who is nobody on host one.
    ASSERT_TRUE(
        s.configure("<host><path>htdocs/</path><running>yes</"
                    "running><indexes><index>index.html</index></indexes><id>1</"
                    "id><port>8080</port>"
                    "<users>" +
                    user("alice", digest("alice:s3cret")) + user("Bob", digest("BOB:hunter2"), false) +
                    user("carol", digest("carol:pa ss")) +
                    "</users><groups>"
                    "<group><name>staff</name><members><user>alice</user><group>team</"
                    "group></members></group>"
                    "<group><name>team</name><members><user>carol</user></members></group>"
                    "</groups><ac><rules>"
                    "<rule><path>/private</path><realm>Private "
                    "Area</realm><allow><group>staff</group></allow></rule>"
                    "<rule><path>/admin</path><realm>Admins</realm><order>da</"
                    "order><deny><user>carol</user></deny></"
                    "rule>"
                    "</rules></ac></host>"
                    "<host><path>htdocs/</path><running>yes</"
                    "running><indexes><index>index.html</index></indexes><id>3</"
                    "id><port>8081</port>"
                    "<users>" +
                    user("dave", digest("dave:d")) + "</users></host>"));
    // The server is started after the configuration is written, and being declared after the site
    // it is also destroyed before it, so the files outlive the process that uses them.
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    // Waits until the first host answers, since a request sent too early would fail for want of a
    // listener. If it never answers, the log of the server is added to the failure.
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));

    const std::string one = "http://127.0.0.1:8080";
    // The challenge carries the rule's realm.
    std::string head = curl("-i " + one + "/private/");
    // rfind with position 0 can match only at the very start, so this tests that the response
    // begins with the status line.
    EXPECT_EQ(head.rfind("HTTP/1.1 401", 0), 0u) << head;
    EXPECT_NE(head.find("WWW-Authenticate: Basic Realm=\"Private Area\"\r\n"), std::string::npos) << head;
    EXPECT_NE(curl("-i " + one + "/admin/report.txt").find("Basic Realm=\"Admins\""), std::string::npos);

    struct Case {
        const char* name;
        std::string args;
        std::string expected;
    };
    // The arguments go into a shell command, so a password with a space needs quotes. With
    // --path-as-is curl sends dot segments unchanged; otherwise it would tidy the path itself and
    // the server would never see them. Bob is refused on /private, where only staff is allowed,
    // but admitted to /admin, where order da refuses only carol.
    const Case cases[] = {
        {"unprotected page", one + "/", "200"},
        {"no credentials", one + "/private/", "401"},
        {"member of the group", "-u alice:s3cret " + one + "/private/", "200"},
        {"member through the nested group", "-u 'carol:pa ss' " + one + "/private/", "200"},
        {"wrong password", "-u alice:secret " + one + "/private/", "401"},
        {"unknown user", "-u mallory:s3cret " + one + "/private/", "401"},
        {"user outside the group", "-u Bob:hunter2 " + one + "/private/", "401"},
        {"not base64", "-H 'Authorization: Basic !!!*' " + one + "/private/", "401"},
        {"another scheme", "-H 'Authorization: Bearer abc' " + one + "/private/", "401"},
        {"login in any case", "-u bOb:hunter2 " + one + "/admin/report.txt", "200"},
        {"denied user", "-u 'carol:pa ss' " + one + "/admin/report.txt", "401"},
        {"user of the other host", "-u dave:d " + one + "/admin/report.txt", "401"},
        // Every spelling of the path is judged after cleaning.
        {"double slash", "--path-as-is " + one + "//private/", "401"},
        {"dot segment", "--path-as-is " + one + "/./private/", "401"},
        {"climb back", "--path-as-is " + one + "/x/../private/", "401"},
        {"letter case", one + "/PRIVATE/", "401"},
        {"the other host has no rules", "http://127.0.0.1:8081/private/", "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.args), c.expected);
    }
    // A status of 200 alone does not show which page was sent, so the body is compared too.
    EXPECT_EQ(curl("-u alice:s3cret " + one + "/private/"), "private\n");
    EXPECT_EQ(p.stop(), 0);
}

// Runs one good host beside two that cannot be set up: on port 8081 the groups A and B contain
// each other, on 8082 a rule allows a user who does not exist. The program must still start and
// serve the first.
TEST(AccessE2E, ABadGroupOrRuleDisablesOnlyItsHost) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    const std::string alice = user("alice", digest("alice:a"));
    ASSERT_TRUE(
        s.configure("<host><path>htdocs/</path><running>yes</"
                    "running><indexes><index>index.html</index></indexes><id>1</"
                    "id><port>8080</port></host>"
                    // A group that contains itself through another group.
                    "<host><path>htdocs/</path><running>yes</"
                    "running><indexes><index>index.html</index></indexes><id>3</"
                    "id><port>8081</port><users>" +
                    alice +
                    "</users><groups>"
                    "<group><name>A</name><members><group>B</group></members></group>"
                    "<group><name>B</name><members><group>A</group></members></group></"
                    "groups></host>"
                    // A rule that names a user the host does not have.
                    "<host><path>htdocs/</path><running>yes</"
                    "running><indexes><index>index.html</index></indexes><id>5</"
                    "id><port>8082</port><users>" +
                    alice +
                    "</users><ac><rules><rule><path>/</path><allow><user>zoe</user></allow></"
                    "rule></rules></ac></host>"));
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/")) << read_file(s.file("out.log"));
    // Port 8080 has to answer first. Only then does a refused connection on the other two ports
    // mean that they are closed, and not that the server is still starting.
    EXPECT_EQ(curl("http://127.0.0.1:8080/"), "home\n");
    // curl exit 7: nothing listens on the ports of the disabled hosts.
    EXPECT_EQ(curl("http://127.0.0.1:8081/"), "<curl 7>");
    // Valid credentials for alice are sent, so the failure cannot be put down to the login.
    EXPECT_EQ(curl("-u alice:a http://127.0.0.1:8082/"), "<curl 7>");
    EXPECT_EQ(p.stop(), 0);
}

// ---- anti-hack
// ---------------------------------------------------------------------------------

bool dropped(const std::string& result) {
    // Empty reply (52) or a reset while receiving (56): no answer at all.
    return result == "<curl 52>" || result == "<curl 56>";
}

// Two runs of the server share one site, and with it persist.data, which is how the ban gets from
// the first run to the second. The ban period of 3600 seconds is far longer than the test, so the
// ban cannot run out in between.
TEST(AntihackE2E, ASecondClientIsBannedAndStaysBannedAfterARestart) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    ASSERT_TRUE(
        s.configure("<antihack><enabled>yes</enabled><threshold>2</"
                    "threshold><banperiod>3600</banperiod>"
                    "<monitorperiod>600</monitorperiod></antihack>"
                    "<host><path>htdocs/</path><running>yes</"
                    "running><indexes><index>index.html</index></"
                    "indexes><id>1</id><port>8080</port></host>"));
    const std::string url = "http://127.0.0.1:8080";
    const std::string second = "--interface 127.0.0.2 ";
    {
        // The inner block ends the first server before its saved data is read and before the
        // second one needs the same port.
        keldon::test::keldonws p(s, kProgram);
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(await_http(url + "/")) << read_file(s.file("out.log"));

        // The loopback addresses are never counted, however many errors they make.
        for (int i = 0; i < 12; i++) {
            // Twelve errors from each address are well over the five that ban the second client
            // below, so a server that did count them would fail the page requests that follow.
            ASSERT_EQ(status_of(url + "/missing"), "404");
            ASSERT_EQ(status_of("-g 'http://[::1]:8080/missing'"), "404");
        }
        EXPECT_EQ(curl(url + "/"), "home\n");
        EXPECT_EQ(curl("-g 'http://[::1]:8080/'"), "home\n");

        // Threshold 2: the fifth 404 (weight 5 > 2 x 2) bans the address; each is
        // still answered.
        EXPECT_EQ(curl(second + url + "/"), "home\n");
        // After the fourth error the weight is 4, which is not greater than 4; the fifth makes it
        // 5 and passes the limit. The loop must therefore stop at five, as a sixth request would
        // get no answer.
        for (int i = 1; i <= 5; i++) {
            ASSERT_EQ(status_of(second + url + "/missing"), "404") << "error " << i;
        }
        // Asks for a page that exists and was served to this address before the errors, so a
        // dropped connection can only come from the ban.
        std::string next = curl(second + url + "/");
        EXPECT_TRUE(dropped(next)) << next;
        EXPECT_EQ(curl(url + "/"), "home\n");
        EXPECT_EQ(p.stop(), 0);
    }
    std::string persisted = read_file(s.file("persist.data"));
    // The searches that follow start at this position, so an address or a time saved earlier in
    // the file cannot satisfy them.
    size_t ban = persisted.find("<blackip>");
    ASSERT_NE(ban, std::string::npos) << persisted;
    EXPECT_NE(persisted.find("127.0.0.2", ban), std::string::npos) << persisted;
    EXPECT_NE(persisted.find("<until>", ban), std::string::npos) << persisted;

    keldon::test::keldonws again(s, kProgram);
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(await_http(url + "/")) << read_file(s.file("out.log"));
    // This is the first request from the second address in the new run, and it has made no errors
    // here, so the refusal must come from the saved ban.
    std::string after = curl(second + url + "/");
    EXPECT_TRUE(dropped(after)) << after;
    EXPECT_EQ(curl(url + "/"), "home\n");
    // The file is read again only after the stop, so what it holds is what the second run leaves
    // behind.
    EXPECT_EQ(again.stop(), 0);
    // Still saved for the run after that.
    EXPECT_NE(read_file(s.file("persist.data")).find("127.0.0.2"), std::string::npos);
}

}  // namespace
