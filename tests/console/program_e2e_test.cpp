// The console of the real keldonws, each test in namespaces of its own: the first-run
// set-up, the console closed to other machines until it has credentials, the pages of
// the built-in description, its resources, the IP rule for other addresses, the restart
// under the terminal supervisor, and a console served over TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "server/helpers.h"
#include "tests/console/support/console_fixture.h"
#include "tests/console/support/console_program.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::flatten_conf;
using keldon::test::keldonws;
using keldon::test::read_file;
using keldon::test::replace_all;
using keldon::test::run_in_own_netns;
using keldon::test::run_in_own_netns_with;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::status_of;
using keldon::test::supervised;
using keldon::test::token_of;
using keldon::test::write_file;

// The path of the server binary, handed in by the build as a macro, so the tests start the real
// program and not code linked into the test.
constexpr const char* kProgram = KELDON_TEST_KELDONWS;
// A second address of the namespace, on an interface of its own (one end of a veth pair:
// the machine has no dummy interfaces): a client that is not on the loopback address.
constexpr const char* kOutside = "10.77.0.2";
// A piece of shell that ends in "&&", so that the command put behind it runs only if the
// interfaces came up. Both ends of the pair are set up because a veth end has no carrier while its
// peer is down. The address has to stay the same as kOutside.
const std::string kDummy =
    "ip link add outside type veth peer name inside && ip addr add 10.77.0.2/24 dev outside && "
    "ip link set outside up && ip link set inside up && ";
// The port is the one configure() writes and the one used in the hand-written configurations
// below; changing it means changing them too.
constexpr const char* kConsole = "http://127.0.0.1:9999";

// keldon.conf with one host on 8080 and the console section's inner text.
bool configure(const site& s, const std::string& console) {
    // Returns false as soon as the page or the configuration cannot be written. The console text
    // is put inside the console element behind the port, so callers pass whole child elements such
    // as language or ipcontrol and no wrapping element.
    return s.page("index.html", "home\n") &&
           write_file(s.file("keldon.conf"),
                      "<root><version>2.16.20.1</version><server><parameters><timeout>30</timeout><opsys>"
                      "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>" +
                          keldon::test::host_element(1, 8080, "<names><name>site.example</name></names>") +
                          "</server><console><port>9999</port>" + console + "</console></root>");
}

// Has to match the account that console_credentials() writes to the configuration. The space at
// the end lets callers append the next curl argument directly.
const std::string kAuth = "-u admin:secret ";

// Posts fields to the page with the token its own page carries; status and Location.
std::string post(const std::string& page, const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& token) {
    // The quoting is needed: without it the shell would replace the two dollar signs at the start
    // of the token's field name with its process number. The data options also turn the request
    // into a POST.
    std::string args = kAuth + "-o /dev/null -w '%{http_code} %header{location}' --data-urlencode " +
                       shell_quote("$$gumuj=" + token) + " ";
    // curl encodes only what follows the first "=", so field names with slashes, "@" and "$" are
    // sent as they stand while the values are encoded.
    for (const auto& [name, value] : fields) {
        args += "--data-urlencode " + shell_quote(name + "=" + value) + " ";
    }
    return curl(args + std::string(kConsole) + page);
}

// The front end's server process once it is another than first, or -1.
pid_t await_next(const supervised& front, pid_t first) {
    // Polls every 100 ms for at most 300 rounds, about 30 seconds. A value of zero or below counts
    // as no process yet, so the gap between the old server's end and the new one's start is waited
    // through.
    pid_t next = -1;
    for (int i = 0; i < 300 && (next <= 0 || next == first); ++i) {
        usleep(100000);
        next = front.child();
    }
    return next == first ? -1 : next;
}

// Presses Restart on the first page; the front end's new server process, or -1.
pid_t restart_and_await(const supervised& front, const std::string& token) {
    // Read before the button is pressed. Afterwards the front end might already have its new
    // process, which would then be taken for the old one and waited on in vain.
    pid_t first = front.child();
    curl(kAuth + "--data-urlencode " + shell_quote("$$gumuj=" + token) +
         " --data-urlencode '/restart=Restart' " + kConsole + "/");
    return await_next(front, first);
}

// Walks through the set-up in the order a user meets it: language, then credentials. Each step is
// checked from loopback, and the outside address is tried both before any set-up and after a login
// name without a password.
TEST(ConsoleProgram, FirstRunSetUpAndTheConsoleClosedToOthers) {
    if (!run_in_own_netns_with(kDummy)) {
        return;
    }
    site s;
    ASSERT_TRUE(
        configure(s, "<ipcontrol><order>ad</order><allow>10.0.0.1-10.255.255.254</allow></ipcontrol>"));
    keldonws server(s, kProgram);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(await_http(std::string(kConsole) + "/console/language"));
    // The server is reached at its outside address, and the requests below also use --interface to
    // send from that address. Both are needed for the server to see a client that is not on
    // loopback.
    const std::string outside = std::string("http://") + kOutside + ":9999";
    // No language: every page leads to the language page, which is served.
    for (const char* path : {"/", "/server/parameters", "/console/credentials", "/nosuch"}) {
        SCOPED_TRACE(path);
        // Even /nosuch gets the redirect, so the question of the language comes before the check
        // whether a page exists.
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %header{location}' " + std::string(kConsole) + path),
                  "302 /console/language");
    }
    std::string language = curl(std::string(kConsole) + "/console/language");
    EXPECT_NE(language.find("<TITLE>Language</TITLE>"), std::string::npos) << language;
    // Until there are credentials only this machine is served.
    EXPECT_EQ(status_of("--interface " + std::string(kOutside) + " " + outside + "/console/language"), "403");
    // The style sheet is refused as well: before there are credentials the rule covers resources,
    // not only pages.
    EXPECT_EQ(status_of("--interface " + std::string(kOutside) + " " + outside + "/rsrc/console.css"), "403");
    // Choosing the language leads back to the first page, which now asks for credentials.
    std::string token = token_of(language);
    // The token is taken from the language page and used again for the credentials form below;
    // both posts go to the same server process.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(post("/console/language", {{"/console/language/en", "English"}}, token), "302 /");
    EXPECT_EQ(flatten_conf(s.file("keldon.conf"))["root/console/language"], "en");
    // The same address that led to the language page before now leads one step further, which
    // shows that the choice works without a restart.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %header{location}' " + std::string(kConsole) + "/"),
              "302 /console/credentials");
    std::string credentials_page = curl(std::string(kConsole) + "/console/credentials");
    EXPECT_NE(credentials_page.find("NAME=\"/console/credentials/login\""), std::string::npos);
    EXPECT_EQ(credentials_page.find("The configuration has changed."), std::string::npos)
        << "the language page changes nothing a restart would need";
    // The OK button's name holds the token in front of "bok", so it cannot be written as a
    // constant. The password is left out on purpose; the reply is the normal redirect, so only the
    // next check shows that the login alone does not open the console.
    EXPECT_EQ(post("/console/credentials",
                   {{"/console/credentials/login", "admin"}, {"/console/credentials/" + token + "bok", "OK"}},
                   token),
              "302 /");
    EXPECT_EQ(status_of("--interface " + std::string(kOutside) + " " + outside + "/"), "403")
        << "a login without a password still leaves the console closed";
    EXPECT_EQ(server.stop(), 0);
}

TEST(ConsoleProgram, WithCredentialsTheBuiltInPagesAndResourcesAreServed) {
    if (!run_in_own_netns_with(kDummy)) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s, "<language>en</language>" + keldon::test::console_credentials() +
                                 "<ipcontrol><order>ad</order><allow>10.0.0.1-10.255.255.254</allow>"
                                 "<deny>10.77.0.3</deny></ipcontrol>"));
    // Made by hand so that the 404 expected for it further down is given for a file that exists
    // and is not simply missing.
    ASSERT_TRUE(write_file(s.file("persist.data"), "<root/>"));
    keldonws server(s, kProgram);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(await_http(std::string(kConsole) + "/"));
    // Holds a curl option and the start of a URL in one string, so it has to come last in the
    // arguments, with the path appended directly.
    const std::string outside = std::string("--interface ") + kOutside + " http://" + kOutside + ":9999";
    // No login and a wrong password are both answered 401, from an address that is let in. This
    // keeps the login check apart from the address rule, which answers 403.
    EXPECT_EQ(status_of(std::string(kConsole) + "/"), "401");
    EXPECT_EQ(status_of("-u admin:wrong " + std::string(kConsole) + "/"), "401");
    EXPECT_EQ(status_of(kAuth + outside + "/"), "200") << "with credentials other machines are served";
    // path is the page asked for, title has to be its whole title, and holds is one piece of text
    // that must occur somewhere in it.
    struct Page {
        const char* path;
        const char* title;
        const char* holds;
    };
    // The configuration has one host, host@0. Asking for host@1, one past the last, gives the page
    // for a new host, whose title is "Hosts - Add" and which offers port 80. The advanced pages
    // show values that the configuration does not set, such as 4096 and 65535.
    const Page pages[] = {
        {"/", "Keldon Web Server Console", "site.example"},
        {"/server/parameters", "Parameters", "NAME=\"/server/parameters/timeout\""},
        {"/server/parameters/advanced/edit", "Edit - Advanced Parameters", "VALUE=\"4096\""},
        {"/server/parameters/advanced/edit/http2/edit", "Edit - HTTP/2 Parameters", "VALUE=\"65535\""},
        {"/server/parameters/opsys/edit", "Edit - Operating System Parameters", "log/keldonws.pid"},
        {"/hosts/host@0/edit", "Hosts - Edit - http://site.example:8080", "/hosts/host@0/edit/general"},
        {"/hosts/host@0/edit/general", "General",
         "NAME=\"/hosts/host@0/edit/general/path\" SIZE=\"40\" VALUE=\"htdocs/\""},
        {"/hosts/host@0/edit/indexes", "Index Files", "index.html"},
        {"/hosts/host@0/edit/aliases", "Aliases", "wlist_none"},
        {"/hosts/host@1/edit", "Hosts - Add", "VALUE=\"80\""},
        {"/console/credentials", "Access Credentials", "VALUE=\"admin\""},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.path);
        std::string page = curl(kAuth + std::string(kConsole) + p.path);
        EXPECT_NE(page.find(std::string("<TITLE>") + p.title + "</TITLE>"), std::string::npos)
            << page.substr(0, 400);
        EXPECT_NE(page.find(p.holds), std::string::npos);
        // The closing tags are looked for because a page cut off halfway could still have the
        // right title and text.
        EXPECT_NE(page.find("</BODY></HTML>"), std::string::npos);
    }
    // -i puts the response headers into the output, so the header checks and the check of the body
    // can use one reply.
    std::string css = curl(kAuth + "-i " + std::string(kConsole) + "/rsrc/console.css");
    EXPECT_NE(css.find("Content-Type: text/css"), std::string::npos) << css.substr(0, 300);
    EXPECT_NE(css.find("Cache-Control: no-cache"), std::string::npos);
    // The sheet is a template with placeholders for its sides; one left in the reply would mean
    // that it was sent without being filled in.
    EXPECT_EQ(css.find("%left%"), std::string::npos);
    EXPECT_EQ(status_of(std::string(kConsole) + "/favicon.ico"), "200") << "resources need no login";
    EXPECT_EQ(status_of(std::string(kConsole) + "/2.16.20.1/doc/index.html"), "200");
    // Each request carries a good login, so the 404 does not come from a missing password: the
    // console must not hand out files of the root folder even to its administrator.
    for (const char* secret : {"/keldon.conf", "/persist.data", "/log/keldonws.pid", "/htdocs/index.html"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(status_of(kAuth + std::string(kConsole) + secret), "404");
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(ConsoleProgram, ADenyRuleRefusesItsAddressAndLoopbackStaysServed) {
    if (!run_in_own_netns_with(kDummy)) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s, "<language>en</language>" + keldon::test::console_credentials() +
                                 "<ipcontrol><order>ad</order><allow>10.0.0.1-10.255.255.254</allow>"
                                 "<deny>10.77.0.2</deny></ipcontrol>"));
    keldonws server(s, kProgram);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(await_http(std::string(kConsole) + "/"));
    // The login is correct here, which leaves the address as the only reason for the 403.
    EXPECT_EQ(status_of(kAuth + "--interface " + kOutside + " http://" + kOutside + ":9999/"), "403");
    EXPECT_EQ(status_of(kAuth + std::string(kConsole) + "/"), "200");
    // Loopback over IPv6 is checked as well as 127.0.0.1. Neither address is in the allow range,
    // so loopback is served without being listed.
    EXPECT_EQ(status_of(kAuth + "http://[::1]:9999/"), "200");
    // The rule is rebuilt after each request and still refuses.
    EXPECT_EQ(status_of(kAuth + "--interface " + kOutside + " http://" + kOutside + ":9999/"), "403");
    EXPECT_EQ(server.stop(), 0);
}

// Dictionaries a user drops into the root folder's lang/: a French one and a right-to-left one.
const std::string kFrench =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><dico langid=\"fr\"><lang>Fran\xc3\xa7"
    "ais</lang>"
    "<expr id=\"choose_language\">Choisissez la langue que vous voulez utiliser.</expr>"
    "<expr id=\"access_credentials\">Identifiants d'acc\xc3\xa8s</expr></dico>";
// Has only two expressions: the language question for the language page and the one that the title
// of the console's first page is compared with. The rtl attribute is what the checks for DIR='RTL'
// and the swapped style sheet depend on.
const std::string kHebrew =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><dico langid=\"he\" "
    "rtl=\"yes\"><lang>\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99"
    "\xd7\xaa</lang><expr id=\"choose_language\">\xd7\x91\xd7\x97\xd7\xa8 \xd7\xa9\xd7\xa4\xd7\x94</expr>"
    "<expr id=\"keldon_console\">\xd7\x9e\xd7\xa1\xd7\x95\xd7\xa3</expr></dico>";

// With -p, mkdir also succeeds when lang exists already, so the function can be called once for
// each dictionary.
bool add_dictionary(const site& s, const std::string& name, const std::string& text) {
    return shell("mkdir -p " + shell_quote(s.file("lang"))).status == 0 &&
           write_file(s.file("lang/" + name), text);
}

// No configuration is written here, unlike in the tests that call configure(). The server has to
// start in a root folder with nothing but the dictionaries, make its own keldon.conf and serve the
// console on port 9999.
TEST(ConsoleProgram, ANewUserSetsUpTheConsoleFromAFreshRootFolder) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    // The dictionaries go in before the server starts, so they are there when it looks for
    // languages.
    ASSERT_TRUE(add_dictionary(s, "fr.lng", kFrench));
    ASSERT_TRUE(add_dictionary(s, "he.lng", kHebrew));
    keldonws server(s, kProgram);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(await_http(std::string(kConsole) + "/console/language")) << read_file(s.file("out.log"));
    // One button per dictionary, each "choose_language" in its own language and direction.
    std::string language = curl(std::string(kConsole) + "/console/language");
    // The French literal is split after \xa7 because a hex escape takes in as many hex digits as
    // follow. The "a" of "ais" is one of them and would become part of the escape.
    for (const std::string& button :
         {std::string("NAME=\"/console/language/en\" VALUE=\"English\""),
          std::string("NAME=\"/console/language/fr\" VALUE=\"Fran\xc3\xa7"
                      "ais\""),
          std::string(
              "<SPAN DIR='RTL'><INPUT CLASS=\"wbutton\" TYPE=\"SUBMIT\" NAME=\"/console/language/he\"")}) {
        EXPECT_NE(language.find(button), std::string::npos) << button << "\n" << language;
    }
    EXPECT_NE(
        language.find("<SPAN DIR='LTR'><DIV CLASS=\"wstatic\" >Choose the language you want to use.</DIV>"),
        std::string::npos);
    EXPECT_NE(
        language.find(
            "<SPAN DIR='LTR'><DIV CLASS=\"wstatic\" >Choisissez la langue que vous voulez utiliser.</DIV>"),
        std::string::npos);
    EXPECT_NE(language.find("<SPAN DIR='RTL'><DIV CLASS=\"wstatic\" >\xd7\x91\xd7\x97\xd7\xa8 "
                            "\xd7\xa9\xd7\xa4\xd7\x94</DIV>"),
              std::string::npos);
    // The file is one the server wrote itself, as the test made none. The copy is the base for
    // showing that choosing a language changes a single setting.
    auto before = flatten_conf(s.file("keldon.conf"));
    ASSERT_FALSE(before.empty());
    std::string token = token_of(language);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %header{location}' --data-urlencode " +
                   shell_quote("$$gumuj=" + token) +
                   " --data-urlencode '/console/language/fr=Fran\xc3\xa7"
                   "ais' " +
                   kConsole + "/console/language"),
              "302 /");
    // Comparing the flattened files catches side effects: had the post also written defaults or
    // reordered values, they would appear next to the one added line.
    keldon::test::conf_diff d = keldon::test::diff_conf(before, flatten_conf(s.file("keldon.conf")));
    EXPECT_EQ(d.added, (std::vector<std::string>{"root/console/language=fr"})) << keldon::test::describe(d);
    EXPECT_TRUE(d.changed.empty() && d.removed.empty()) << keldon::test::describe(d);
    // The credentials page, in French where the dictionary has the words, without the
    // changed banner: choosing a language needs no restart.
    std::string credentials_page = curl(std::string(kConsole) + "/console/credentials");
    // The apostrophe of the French text arrives escaped in the title, so text from a dictionary is
    // treated like other text when it is put into the page.
    EXPECT_NE(credentials_page.find("<TITLE>Identifiants d&#39;acc\xc3\xa8s</TITLE>"), std::string::npos)
        << credentials_page;
    EXPECT_EQ(credentials_page.find("wform_info"), std::string::npos);
    // Posts a login with two passwords, one for each of the two input fields. The token comes from
    // the language page and stays good because the server process is still the same. A form shown
    // again gives "200 " with an empty Location, a saved one gives the redirect.
    auto credentials = [&](const std::string& p1, const std::string& p2) {
        return curl("-o /dev/null -w '%{http_code} %header{location}' --data-urlencode " +
                    shell_quote("$$gumuj=" + token) +
                    " --data-urlencode '/console/credentials/login=owner' " + "--data-urlencode " +
                    shell_quote("/console/credentials/password/$pass1=" + p1) + " " + "--data-urlencode " +
                    shell_quote("/console/credentials/password/$pass2=" + p2) + " " + "--data-urlencode " +
                    shell_quote("/console/credentials/" + token + "bok=OK") + " " + kConsole +
                    "/console/credentials");
    };
    // Two different passwords and two empty ones both bring the form back, and the next check
    // shows that no password was written in either case.
    EXPECT_EQ(credentials("one", "two"), "200 ");
    EXPECT_EQ(credentials("", ""), "200 ");
    EXPECT_EQ(flatten_conf(s.file("keldon.conf")).count("root/console/password"), 0u);
    // With two equal passwords the same form is saved, so the earlier refusals were due to the
    // passwords and not to the login or the token.
    EXPECT_EQ(credentials("s3cret", "s3cret"), "302 /");
    auto saved = flatten_conf(s.file("keldon.conf"));
    EXPECT_EQ(saved["root/console/login"], "owner");
    EXPECT_EQ(saved["root/console/logincasesensitive"], "no");
    // The test calls the runtime directly from here on, on its own thread, so that thread's
    // context is set up before the first string is made.
    keldon_thread_context_ensure();
    // The expected value is computed with the server's own hash function from the login, the
    // password and 0 for the case flag, which goes with the "no" saved for logincasesensitive. The
    // file has to hold this hash and not the password as typed.
    keldon::detail::held<keldon_string> hash(keldon_credentials_hash("owner", 0, "s3cret"));
    EXPECT_EQ(saved["root/console/password"], keldon_string_cstr(hash.p));
    // The three replies show that the new credentials apply at once, in the same process: the
    // right password opens the page, while a wrong one and none get 401.
    EXPECT_EQ(status_of("-u owner:s3cret " + std::string(kConsole) + "/"), "200");
    EXPECT_EQ(status_of("-u owner:wrong " + std::string(kConsole) + "/"), "401");
    EXPECT_EQ(status_of(std::string(kConsole) + "/"), "401");
    // The right-to-left language turns the pages and the style sheet around.
    const std::string owner = "-u owner:s3cret ";
    // Fetched while the language is still French, because the switch to Hebrew below turns the
    // sheet around and the left-to-right form could not be had afterwards.
    std::string css_ltr = curl(owner + kConsole + "/rsrc/console.css");
    // The button's name picks the language; the value "x" is not its caption and is accepted all
    // the same. The redirect goes to /console here, not to the first page as it did during the
    // set-up.
    EXPECT_EQ(curl(owner + "-o /dev/null -w '%{http_code} %header{location}' --data-urlencode " +
                   shell_quote("$$gumuj=" + token) + " --data-urlencode '/console/language/he=x' " +
                   kConsole + "/console/language"),
              "302 /console");
    std::string first = curl(owner + kConsole + "/");
    EXPECT_NE(first.find("<BODY  DIR='RTL' "), std::string::npos) << first.substr(0, 1500);
    EXPECT_NE(first.find("<TITLE>\xd7\x9e\xd7\xa1\xd7\x95\xd7\xa3</TITLE>"), std::string::npos);
    std::string css_rtl = curl(owner + kConsole + "/rsrc/console.css");
    // The sheet as written names its sides %left% and %right%: filled in as they are for
    // left-to-right pages, swapped for this one.
    std::string sheet = read_file(KELDON_TEST_SOURCE_ROOT "/Resources/console/console.css");
    // Without a placeholder in the source both expected texts below would be the same, and the
    // comparison would no longer prove any swap.
    ASSERT_NE(sheet.find("%left%"), std::string::npos);
    EXPECT_EQ(css_ltr, replace_all(replace_all(sheet, "%left%", "left"), "%right%", "right"));
    // The replacements cannot disturb each other: what the first puts in is "right" without
    // percent signs, so the second finds only the placeholders that were there from the start.
    EXPECT_EQ(css_rtl, replace_all(replace_all(sheet, "%left%", "right"), "%right%", "left"));
    EXPECT_EQ(server.stop(), 0);
}

// The dictionary has a name and one expression but not the question that the language page is
// built around. The test records that the page is then gone while the first page still leads to
// it.
TEST(ConsoleProgram, ADictionaryWithoutTheLanguageQuestionLeavesNoLanguagePage) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(add_dictionary(s, "xx.lng",
                               "<dico langid=\"xx\"><lang>Mute</lang><expr id=\"ok\">Yes</expr></dico>"));
    keldonws server(s, kProgram);
    ASSERT_TRUE(server.started());
    std::string reply;
    // The 404 is itself the sign that the console is up, so the test polls for that status. The
    // last status is kept outside the lambda so that it can be printed if the wait runs out.
    ASSERT_TRUE(keldon::test::eventually([&] {
        reply = status_of(std::string(kConsole) + "/console/language");
        return reply == "404";
    })) << reply;
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %header{location}' " + std::string(kConsole) + "/"),
              "302 /console/language");
    EXPECT_EQ(server.stop(), 0);
}

// Follows one change from the form to a new process: the port is saved, the restart stops the old
// server, the front end starts another, and that one listens on the new port. At the end a form of
// the old process is posted to the new one.
TEST(ConsoleProgram, RestartSavesAndANewProcessServesTheSavedValues) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(configure(s, "<language>en</language>" + keldon::test::console_credentials()));
    // Runs the server under its front end, which outlives the restart. A server started on its
    // own, as in the tests above, would have nothing to bring it back.
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    ASSERT_TRUE(await_http(std::string(kConsole) + "/"));
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    // The process number of the server before the restart; await_next needs it to tell the new
    // process from the old one.
    pid_t first = front.child();
    ASSERT_GT(first, 0);
    const std::string general = "/hosts/host@0/edit/general";
    std::string edit = curl(kAuth + std::string(kConsole) + general);
    std::string token = token_of(edit);
    ASSERT_FALSE(token.empty());
    // The value 0 of $ishttps goes with the pane 0Pane, and the port is posted under that pane's
    // name. Saving leads one level up, to the host's page.
    EXPECT_EQ(post(general,
                   {{general + "/$ishttps", "0"},
                    {general + "/$ishttps/0Pane/port", "8081"},
                    {general + "/" + token + "bok", "OK"}},
                   token),
              "302 /hosts/host@0/edit");
    // The new port is in the file now, but the restart has yet to come; the next checks look for
    // the button that brings it.
    EXPECT_EQ(flatten_conf(s.file("keldon.conf"))["root/server/host/port"], "8081");
    std::string first_page = curl(kAuth + std::string(kConsole) + "/");
    EXPECT_NE(first_page.find("NAME=\"/restart\" VALUE=\"Restart\""), std::string::npos) << first_page;
    // The Host header carries a name other than the address used to connect. The waiting page has
    // to send the browser back to that name, since it is the one the user typed.
    std::string restart =
        curl(kAuth + "-H 'Host: console.example:9999' --data-urlencode " + shell_quote("$$gumuj=" + token) +
             " --data-urlencode '/restart=Restart' " + kConsole + "/");
    // Cuts out the seconds in front of the expected URL. If the URL differs, the text between the
    // two marks is not found and delay stays empty, so the assertion below covers both.
    std::string delay = keldon::test::between(restart, "HTTP-EQUIV=\"Refresh\" CONTENT=\"",
                                              "; URL=http://console.example:9999/\"");
    ASSERT_FALSE(delay.empty()) << restart;
    EXPECT_GE(std::atoi(delay.c_str()), 16);
    // The server stops, the front end starts a new one, and that one serves the saved port.
    EXPECT_NE(await_next(front, first), -1);
    ASSERT_TRUE(await_http("http://127.0.0.1:8081/"));
    EXPECT_EQ(curl("-H 'Host: site.example' http://127.0.0.1:8081/"), "home\n");
    // The time limit keeps the check short if the port does not answer. The expected outcome is
    // anything but 200, since a refused connection gives no normal status.
    EXPECT_NE(status_of("--max-time 2 http://127.0.0.1:8080/"), "200") << "the old port is closed";
    ASSERT_TRUE(await_http(std::string(kConsole) + "/"));
    // A form drawn by the earlier process is refused.
    const std::string before = read_file(s.file("keldon.conf"));
    // Uses the token read before the restart. The post is answered with a redirect to the first
    // page, not to a page of the host as for a saved form, and the file has to stay as it was.
    EXPECT_EQ(post("/hosts/host@0/edit",
                   {{"/hosts/host@0/edit/$ishttps", "0"},
                    {"/hosts/host@0/edit/$ishttps/0Pane/port", "8082"},
                    {"/hosts/host@0/edit/" + token + "bok", "OK"}},
                   token),
              "302 /");
    EXPECT_EQ(read_file(s.file("keldon.conf")), before);
    EXPECT_EQ(curl(kAuth + std::string(kConsole) + "/").find("The configuration has changed."),
              std::string::npos)
        << "a new process starts unchanged";
}

// The console has a certificate, so the helpers built on the plain kConsole address cannot be
// used. Requests go to https with the test certificate as the trusted one, and one plain request
// checks where it is sent.
TEST(ConsoleProgram, AConsoleWithACertificateSpeaksTlsAndSendsPlainRequestsThere) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    // The configuration below names host.key and host.pem, and these files have to be in kcstore
    // before the server starts.
    ASSERT_TRUE(keldon::test::TestCert::get().copy_to(s.file("kcstore")));
    ASSERT_TRUE(s.page("index.html", "home\n"));
    // The names form a chain: the console refers to the certificate "cert", that one to the key
    // "k", and each of them to its file. A name changed in one place has to be changed in the
    // other.
    ASSERT_TRUE(
        write_file(s.file("keldon.conf"),
                   "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid</"
                   "pidfile></opsys>"
                   "</parameters></server><console><port>9999</port><language>en</language>" +
                       keldon::test::console_credentials() +
                       "<certificate>cert</certificate></console><certificates><pkeys><pkey><name>k</name>"
                       "<file>host.key</file></pkey></pkeys><certs><cert><name>cert</name><file>host.pem</"
                       "file><pkey>k</pkey>"
                       "</cert></certs></certificates></root>"));
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    // The host name matters for TLS: curl compares it with the names in the certificate, and the
    // test certificate has to be valid for it.
    const std::string https = "https://localhost:9999";
    std::string ca = "--cacert " + shell_quote(keldon::test::TestCert::get().pem) + " ";
    bool up = false;
    // Up to 300 tries of at most 2 seconds each, with 100 ms between them. The favicon serves as
    // the sign of life because resources need no login.
    for (int i = 0; i < 300 && !up; ++i) {
        up = status_of(ca + "--max-time 2 " + https + "/favicon.ico") == "200";
        if (!up) {
            usleep(100000);
        }
    }
    ASSERT_TRUE(up) << read_file(s.file("out.log"));
    // echo closes the input, so openssl ends after the handshake instead of waiting for something
    // to send. The errors are sent to the same output because they are wanted in the failure
    // message.
    std::string handshake =
        shell("echo | openssl s_client -connect 127.0.0.1:9999 -servername localhost -CAfile " +
              shell_quote(keldon::test::TestCert::get().pem) + " 2>&1")
            .output;
    EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;
    // Plain HTTP sent to the TLS port is answered with a redirect. The name and port come from the
    // Host header and the path is kept, so a user who typed http ends up on the page wanted.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %header{location}' -H 'Host: localhost:9999' "
                   "http://127.0.0.1:9999/server/parameters"),
              "302 https://localhost:9999/server/parameters");
    std::string page = curl(ca + kAuth + https + "/");
    std::string token = token_of(page);
    ASSERT_FALSE(token.empty()) << page;
    std::string restart = curl(ca + kAuth + "--data-urlencode " + shell_quote("$$gumuj=" + token) +
                               " --data-urlencode '/restart=Restart' " + https + "/");
    // The address to return to after a restart has to keep the https scheme; the earlier restart
    // test checks the same for plain HTTP.
    EXPECT_NE(restart.find("; URL=https://localhost:9999/\""), std::string::npos) << restart;
}

// A key and a self-signed certificate made on the console's pages serve the host's TLS
// port once the console's restart has brought a new process.
TEST(ConsoleProgram, AKeyAndCertificateMadeInTheConsoleServeAfterRestart) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    // The host refers to a certificate called "site" that does not exist yet, and the
    // configuration has no key either. The server must still start and serve the console, where
    // both are then made.
    ASSERT_TRUE(write_file(
        s.file("keldon.conf"),
        "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid</pidfile>"
        "</opsys></parameters>" +
            keldon::test::host_element(
                1, 8080,
                "<secureport>8443</secureport><certificatetype>store</certificatetype>"
                "<certificate>site</certificate><names><name>site.example</name></names>") +
            "</server><console><port>9999</port><language>en</language>" +
            keldon::test::console_credentials() + "</console></root>"));
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    ASSERT_TRUE(await_http(std::string(kConsole) + "/")) << read_file(s.file("out.log"));
    // Taken before any change is made, so that the wait after the restart can recognise the new
    // process.
    pid_t first = front.child();
    // The certificate pages send to the key form while there is no key.
    EXPECT_EQ(curl(kAuth + "-o /dev/null -w '%{http_code} %header{location}' " + std::string(kConsole) +
                   "/certificates/certs/cert@0/edit"),
              "302 /certificates/nokeys");
    std::string key = "/certificates/pkeys/pkey@0/edit";
    // The token of the key page is used for the certificate form and the restart as well, all of
    // them handled by the same process.
    std::string token = token_of(curl(kAuth + std::string(kConsole) + key));
    ASSERT_FALSE(token.empty());
    // The key has to be made before the certificate, which names it in its pkey field. As with the
    // host's port, the chosen number and the pane in the field names belong together: $action 0
    // and 0Pane.
    EXPECT_EQ(post(key,
                   {{key + "/name", "k"},
                    {key + "/$action", "0"},
                    {key + "/$action/0Pane/$type", "ec256"},
                    {key + "/" + token + "bok", "OK"}},
                   token),
              "302 /certificates");
    std::string cert = "/certificates/certs/cert@0/edit";
    // The 1 in 1Pane has to match the value posted for $type below, as the fields of the
    // certificate are posted under the pane that this value picks.
    std::string pane = cert + "/$type/1Pane/";
    // The name "site" is the one the host's configuration already refers to; with another name the
    // host would still have no certificate after the restart. The common name field takes several
    // names separated by spaces, here a host name and an address.
    EXPECT_EQ(post(cert,
                   {{cert + "/name", "site"},
                    {cert + "/pkey", "k"},
                    {cert + "/$type", "1"},
                    {pane + "$commonname", "site.example 127.0.0.1"},
                    {pane + "$country", "FR"},
                    {pane + "$validuntil", "2049-12-31"},
                    {pane + "$signingalgorithm", "sha256"},
                    {cert + "/" + token + "bok", "OK"}},
                   token),
              "302 /certificates");
    auto conf = flatten_conf(s.file("keldon.conf"));
    // The console picks the file's name itself, so the test learns it from the saved
    // configuration. The assertion below stops the test if none was saved, as the path would then
    // name only the folder.
    std::string chain = s.file("kcstore/" + conf["root/certificates/certs/cert/file"]);
    ASSERT_FALSE(conf["root/certificates/certs/cert/file"].empty());
    EXPECT_EQ(conf["root/certificates/certs/cert/pkey"], "k");
    // The key never appears on its page.
    EXPECT_EQ(curl(kAuth + std::string(kConsole) + "/certificates/pkeys/pkey@0/edit").find("PRIVATE KEY"),
              std::string::npos);

    std::string restart = curl(kAuth + "--data-urlencode " + shell_quote("$$gumuj=" + token) +
                               " --data-urlencode '/restart=Restart' " + kConsole + "/");
    EXPECT_NE(restart.find("Please wait a moment..."), std::string::npos) << restart;
    EXPECT_NE(await_next(front, first), -1);
    // A self-signed certificate is its own issuer, so the file just made is what curl is told to
    // trust. --resolve sends site.example to loopback without any name server, which leaves the
    // name check working on the real name.
    const std::string ca = "--cacert " + shell_quote(chain) + " --resolve site.example:8443:127.0.0.1 ";
    bool up = false;
    // Waits for the TLS port and not for the console, because the point is that the new process
    // has loaded the certificate. With the verification on, 200 also means that the certificate
    // was accepted.
    for (int i = 0; i < 300 && !up; ++i) {
        up = status_of(ca + "--max-time 2 https://site.example:8443/") == "200";
        if (!up) {
            usleep(100000);
        }
    }
    ASSERT_TRUE(up) << read_file(s.file("out.log"));
    EXPECT_EQ(curl(ca + "--http2 https://site.example:8443/"), "home\n");
    // A second opinion from openssl, which asks for the host by name and with -verify_return_error
    // ends the handshake when the verification fails.
    std::string handshake = shell(
                                "echo | openssl s_client -connect 127.0.0.1:8443 -servername site.example "
                                "-verify_return_error -CAfile " +
                                shell_quote(chain) + " 2>&1")
                                .output;
    EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;
}

// A user renamed on the users page keeps the group and the access rule that name it, and
// after Restart the new name passes the rule while the old one is refused.
TEST(ConsoleProgram, ARenamedUserPassesTheRuleAfterRestart) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("private/index.html", "private\n"));
    ASSERT_TRUE(configure(s, "<language>en</language>" + keldon::test::console_credentials()));
    // The host with its users, group and rule, in place of configure()'s plain one.
    std::string conf = read_file(s.file("keldon.conf"));
    // The replacement relies on configure() writing exactly this names element; any change of its
    // text there would leave the file without users. Both users are in the group, but the rule
    // names only alice, so bob shows that the group alone does not open the folder.
    conf = replace_all(
        conf, "<names><name>site.example</name></names>",
        "<names><name>site.example</name></names><users><user><name>alice</name><password>" +
            keldon::test::credentials_hash("alice", "pw") +
            "</password></user><user><name>bob</name><password>" +
            keldon::test::credentials_hash("bob", "pw") +
            "</password></user></users><groups><group><name>staff</name><members><user>alice</user>"
            "<user>bob</user></members></group></groups><ac><rules><rule><path>/private</path>"
            "<realm>Private</realm><allow><user>alice</user></allow></rule>"
            "</rules></ac>");
    ASSERT_TRUE(write_file(s.file("keldon.conf"), conf));
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    ASSERT_TRUE(await_http(std::string(kConsole) + "/")) << read_file(s.file("out.log"));
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    // Includes the Host header, which selects site.example, so each status check below needs only
    // the login in front of it.
    const std::string url = "-H 'Host: site.example' http://127.0.0.1:8080/private/";
    // The state before the change: alice passes and bob, with a correct password, is refused.
    // Without this the checks after the restart would not show what the renaming did.
    EXPECT_EQ(status_of("-u alice:pw " + url), "200") << read_file(s.file("out.log"));
    EXPECT_EQ(status_of("-u bob:pw " + url), "401");
    const std::string user = "/hosts/host@0/edit/ug/users/user@0/edit";
    std::string page = curl(kAuth + std::string(kConsole) + user);
    EXPECT_NE(page.find("VALUE=\"alice\""), std::string::npos) << page.substr(0, 2000);
    std::string token = token_of(page);
    ASSERT_FALSE(token.empty());
    auto before = flatten_conf(s.file("keldon.conf"));
    // The password is typed again although it stays "pw": the stored hash is made from the name
    // and the password together, so the hash for alice would not fit alicia.
    std::string reply = post(user,
                             {{user + "/name", "alicia"},
                              {user + "/casesensitive", "yes"},
                              {user + "/password/$pass1", "pw"},
                              {user + "/password/$pass2", "pw"},
                              {user + "/" + token + "bok", "OK"}},
                             token);
    EXPECT_EQ(reply.substr(0, 3), "302") << reply;
    auto after = flatten_conf(s.file("keldon.conf"));
    keldon::test::conf_diff d = keldon::test::diff_conf(before, after);
    const std::string h = "root/server/host/";
    // The four changes are the name itself, the new hash, and the two places that refer to the
    // user by name, the group and the rule. The order counts because vectors are compared, and
    // bob's entries must not appear. Settings that were added are not compared here.
    EXPECT_EQ(d.changed, (std::vector<std::string>{
                             h + "ac/rules/rule/allow/user=alice->alicia",
                             h + "groups/group/members/user=alice->alicia",
                             h + "users/user/name=alice->alicia",
                             h + "users/user/password=" + before[h + "users/user/password"] + "->" +
                                 keldon::test::credentials_hash("alicia", "pw"),
                         }))
        << keldon::test::describe(d);
    EXPECT_TRUE(d.removed.empty()) << keldon::test::describe(d);
    EXPECT_NE(restart_and_await(front, token), -1);
    // The front end having a new process does not mean that its port is open yet, so the first
    // request is repeated until it gets through. The checks below can then be made once each.
    EXPECT_TRUE(keldon::test::eventually([&] {
        return status_of("--max-time 2 -u alicia:pw " + url) == "200";
    })) << read_file(s.file("out.log"));
    EXPECT_EQ(curl("-u alicia:pw " + url), "private\n");
    // The old name is refused with the same password, so the rule and the user list both follow
    // the new name. bob is still refused, as before.
    EXPECT_EQ(status_of("-u alice:pw " + url), "401");
    EXPECT_EQ(status_of("-u bob:pw " + url), "401");
}

// A port the test holds, so the host given it cannot listen.
class held_port {
public:
    // Takes the port on every IPv4 address of the machine, so that a server cannot bind it on one
    // of them. A failure is not reported here; the caller has to ask held().
    explicit held_port(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // The order is fixed by the socket calls: bind needs a descriptor and listen needs the
        // bound address. The first failure ends the chain and leaves held_ false.
        held_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~held_port() {
        // The descriptor is -1 when the socket could not be made, and then there is nothing to
        // close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would hold the same descriptor and close it a second time, which could hit a file
    // opened in between, so copying is ruled out.
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The host list of a running server: each host's URLs and state as the process has them,
// a host that could not listen linking its errors page, and Stop bringing a new process.
TEST(ConsoleProgram, TheHostListShowsTheStatesOfTheRunningServer) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(keldon::test::TestCert::get().copy_to(s.file("kcstore")));
    ASSERT_TRUE(s.page("index.html", "home\n"));
    // Has to be made inside the namespace, because ports are counted separately in each one, and
    // before the server starts, so that the server is the one that finds the port taken.
    held_port taken(8082);
    ASSERT_TRUE(taken.held());
    // The hosts are written with the numbers 1, 2 and 4, but the console's addresses count
    // positions from 0. The third host, number 4 on port 8082, is therefore host@2 in the rows
    // below.
    ASSERT_TRUE(write_file(
        s.file("keldon.conf"),
        "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid</pidfile>"
        "</opsys></parameters>" +
            keldon::test::host_element(1, 8080, "<names><name>a.example</name></names>") +
            keldon::test::host_element(
                2, 8081,
                "<secureport>8443</secureport><certificatetype>store</certificatetype>"
                "<certificate>cert</certificate><names><name>b.example</name></names>") +
            keldon::test::host_element(4, 8082, "<names><name>c.example</name></names>") +
            "</server><console><port>9999</port><language>en</language>" +
            keldon::test::console_credentials() +
            "</console><certificates><pkeys><pkey><name>k</name><file>host.key</file></pkey></pkeys><certs>"
            "<cert><name>cert</name><file>host.pem</file><pkey>k</pkey></cert></certs></certificates></"
            "root>"));
    supervised front(s, kProgram);
    ASSERT_GT(front.pid(), 0);
    ASSERT_TRUE(await_http(std::string(kConsole) + "/")) << read_file(s.file("out.log"));
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/"));
    std::string list = curl(kAuth + std::string(kConsole) + "/");
    // Two hosts run and offer a Stop button. The third could not take its port and links to its
    // errors page instead. The host with a secure port lists both of its URLs in one cell.
    for (const char* row : {
             "http://a.example:8080</TD>",
             "http://b.example:8081 <BR/>+ https://b.example:8443</TD>",
             "http://c.example:8082</TD>",
             "<A HREF=\"/hosts/host@2/edit/errors\">Listening Error</A>",
             "NAME=\"/hosts/host@0/stop\"",
             "NAME=\"/hosts/host@1/stop\"",
         }) {
        EXPECT_NE(list.find(row), std::string::npos) << row << "\n" << list;
    }
    EXPECT_EQ(list.find("HTTPS: "), std::string::npos) << "both ports of the TLS host run";
    // The page the list links to has to name the URL concerned along with the error, so that a
    // host with several ports can be told which one failed.
    std::string errors = curl(kAuth + std::string(kConsole) + "/hosts/host@2/edit/errors");
    EXPECT_NE(
        errors.find("<DIV CLASS=\"werrordump\">http://c.example:8082:<UL><LI>Listening Error</LI></UL>"),
        std::string::npos)
        << errors;
    // -k skips the verification, as this check is about the port being open and serving the host.
    // The list said that both ports run, and this compares that with the real thing.
    EXPECT_EQ(curl("-k --resolve b.example:8443:127.0.0.1 https://b.example:8443/"), "home\n");

    std::string token = token_of(list);
    ASSERT_FALSE(token.empty());
    // Stop on a running host saves running as "no" and restarts the server, which is why the reply
    // is the waiting page and not the list.
    std::string wait = curl(kAuth + "--data-urlencode " + shell_quote("$$gumuj=" + token) +
                            " --data-urlencode '/hosts/host@0/stop=Stop' " + kConsole + "/");
    EXPECT_NE(wait.find("Please wait a moment..."), std::string::npos) << wait;
    EXPECT_EQ(flatten_conf(s.file("keldon.conf"))["root/server/host/running"], "no");
    pid_t first = front.child();
    EXPECT_NE(await_next(front, first), -1);
    ASSERT_TRUE(await_http(std::string(kConsole) + "/"));
    // The second host is the one waited for, because the first is stopped and must not come back.
    // Once 8081 answers, the closed port 8080 can be checked below without mistaking a slow start
    // for a stopped host.
    ASSERT_TRUE(await_http("http://127.0.0.1:8081/"));
    list = curl(kAuth + std::string(kConsole) + "/");
    // The button has turned from Stop to Start, and both are checked so that a list showing the
    // two at once would fail.
    EXPECT_NE(list.find("NAME=\"/hosts/host@0/start\""), std::string::npos) << list;
    EXPECT_EQ(list.find("NAME=\"/hosts/host@0/stop\""), std::string::npos) << list;
    EXPECT_NE(list.find(">Stopped</TD>"), std::string::npos) << list;
    EXPECT_NE(status_of("--max-time 2 http://127.0.0.1:8080/"), "200") << "the stopped host's port is closed";
}

}  // namespace
