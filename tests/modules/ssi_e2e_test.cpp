// Server-side include documents through the real keldonws: a table of golden documents
// compared byte for byte (every directive, pieces cut at the read boundaries, CRLF text,
// includes that answer 404 or redirect, nesting to the limit, exec cmd on and off) over
// HTTP/1.0, HTTP/1.1 and HTTP/2 over TLS; HEAD; sizes and dates against stat; shell syntax
// in the query; paths that climb out of the root; the bounds of one request's work; and the
// TLS and statistics variables.
//
// The golden files live in tests/modules/golden/ssi: site/ is copied as the document root,
// expected/ holds the bodies. With KELDON_SSI_GOLDEN_UPDATE=1 the bodies received are
// written there instead (to be read over before they are kept).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>

#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::write_file;

const std::string kPlain = "http://127.0.0.1:8080";
const std::string kNoExec = "http://127.0.0.1:8081";
const std::string kSecure = "https://127.0.0.1:8443";
const std::string kSecret = "TOP SECRET outside the root";

std::string golden(const std::string& name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/golden/ssi/" + name;
}

std::string ssi_section(bool execcmd) {
    return std::string("<ssi><enabled>yes</enabled><execcmd>") + (execcmd ? "yes" : "no") +
           "</execcmd><extensions><ext>shtml</ext></extensions><execgipaths><path>/cgi-bin/</path>"
           "</execgipaths></ssi>";
}

// Scripts under /cgi-bin run as CGI programs.
const std::string kScripts =
    "<scripting><enabled>yes</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths></scripting>";

// Two hosts on one root: 8080 (with 8443 over TLS) may run commands and scripts, 8081 may not
// and answers a missing file with a redirect elsewhere (302).
bool configure(const site& s) {
    const std::string root = s.file("htdocs");
    return keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           write_file(s.file("keldon.conf"),
                      "<root><version>2.16.20.1</version><server><parameters><opsys>"
                      "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>"
                      "<host><path>" +
                          root +
                          "</path><running>yes</running><port>8080</port><secureport>8443</secureport>"
                          "<certificate>cert</certificate>" +
                          ssi_section(true) + kScripts + "</host><host><path>" + root +
                          "</path><running>yes</running><port>8081</port>" + ssi_section(false) +
                          "<customerrors><errors><error><status>404</status><url>http://example.invalid/gone"
                          "</url></error></errors></customerrors></host></server><console><port>9999</port></"
                          "console><certificates>"
                          "<pkeys><pkey><name>k</name><file>host.key</file></pkey></pkeys>"
                          "<certs><cert><name>cert</name><file>host.pem</file><pkey>k</pkey></cert></certs>"
                          "</certificates></root>");
}

// The golden site as document root, a secret beside it, sizes on both sides of a megabyte,
// and a fixed date on the file whose date is printed.
bool prepare(const site& s) {
    const std::string h = shell_quote(s.file("htdocs"));
    return configure(s) && shell("cp -R " + shell_quote(golden("site")) + "/. " + h).status == 0 &&
           write_file(s.file("secret.txt"), kSecret) &&
           write_file(s.file("htdocs/secret.txt.shtml"), "inside") &&
           shell("truncate -s 1048575 " + h + "/parts/kb.bin && truncate -s 1048576 " + h +
                 "/parts/mb.bin && TZ=UTC touch -d '2001-09-09 01:46:40' " + h + "/parts/hello.html")
                   .status == 0;
}

// A response: status, headers (as sent) and body.
struct answer {
    std::string status;
    std::string head;
    std::string body;
};

answer fetch(const site& s, const std::string& args) {
    std::string body = s.file("body.out");
    std::string head = s.file("head.out");
    ::unlink(body.c_str());
    keldon::test::shell_result r = shell("curl -s -g --max-time 60 -D " + shell_quote(head) + " -o " +
                                         shell_quote(body) + " -w '%{http_code}' " + args);
    return {r.output, read_file(head), read_file(body)};
}

std::string lower(std::string t) {
    for (char& c : t) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return t;
}

// Each test runs in a namespace of its own on a prepared site.
class SsiProgram : public ::testing::Test {
protected:
    // True inside the test's namespace, with the site prepared.
    bool inside() {
        if (!keldon::test::run_in_own_netns()) {
            return false;
        }
        bool ok = prepare(s_);
        EXPECT_TRUE(ok);
        return ok;
    }
    // Starts keldonws on the site; true once it answers.
    bool start() {
        p_ = std::make_unique<keldon::test::keldonws>(s_, KELDON_TEST_KELDONWS);
        return p_->started() && keldon::test::await_http(kPlain + "/parts/hello.html");
    }

    site s_;
    std::unique_ptr<keldon::test::keldonws> p_;
};

TEST_F(SsiProgram, GoldenDocuments) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    ASSERT_TRUE(start());
    const bool update = std::getenv("KELDON_SSI_GOLDEN_UPDATE") != nullptr;
    struct Case {
        const char* what;
        std::string options;
        std::string url;
        const char* expected;
    } cases[] = {
        {"echo and set", "", kPlain + "/echo.shtml?q=%3Cb%3E&y='z'", "echo.out"},
        {"echo over HTTP/2 and TLS", "-k --http2", kSecure + "/echo.shtml?q=%3Cb%3E&y='z'", "echo.out"},
        {"file name escaped", "", kPlain + "/q%26a.shtml", "qa.out"},
        {"scanner", "", kPlain + "/scanner.shtml", "scanner.out"},
        {"CRLF document", "", kPlain + "/crlf.shtml", "crlf.out"},
        {"directives across read boundaries", "", kPlain + "/boundary.shtml", "boundary.out"},
        {"include", "", kPlain + "/include.shtml", "include.out"},
        {"include over HTTP/1.0", "--http1.0", kPlain + "/include.shtml", "include.out"},
        {"a Range is for the document, not its parts", "-r 0-3", kPlain + "/include.shtml", "include.out"},
        {"include over HTTP/2 and TLS", "-k --http2", kSecure + "/include.shtml", "include.out"},
        {"include where errors redirect", "", kNoExec + "/include.shtml", "include-redirect.out"},
        {"nested to the limit", "", kPlain + "/deep.shtml", "deep.out"},
        {"exec", "", kPlain + "/exec.shtml", "exec.out"},
        {"exec cmd off", "", kNoExec + "/exec.shtml", "exec-off.out"},
        {"sizes and dates", "", kPlain + "/facts.shtml", "facts.out"},
        {"conditionals, match", "", kPlain + "/cond.shtml?x=42", "cond.out"},
        {"conditionals, other query", "", kPlain + "/cond.shtml?y", "cond-other.out"},
        {"conditionals, no query", "", kPlain + "/cond.shtml", "cond-empty.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer a = fetch(s, c.options + " " + shell_quote(c.url));
        EXPECT_EQ(a.status, "200") << a.head;
        std::string head = lower(a.head);
        EXPECT_NE(head.find("content-type: text/html\r\n"), std::string::npos) << a.head;
        EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << a.head;
        EXPECT_NE(head.find("pragma: no-cache\r\n"), std::string::npos) << a.head;
        EXPECT_EQ(a.body.find(kSecret), std::string::npos);
        const std::string expected_file = golden(std::string("expected/") + c.expected);
        if (update) {
            ASSERT_TRUE(write_file(expected_file, a.body));
            continue;
        }
        std::string expected = read_file(expected_file);
        EXPECT_EQ(a.body, expected);
        if (a.body != expected) {
            write_file(s.file("actual.out"), a.body);
            ADD_FAILURE() << shell("diff " + shell_quote(expected_file) + " " +
                                   shell_quote(s.file("actual.out")))
                                 .output;
        }
    }
    EXPECT_EQ(p_->stop(), 0);
}

// HEAD answers with the document's headers only; none of its directives runs.
TEST_F(SsiProgram, HeadRunsNoDirective) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    ASSERT_TRUE(start());
    const std::string marker = s.file("htdocs/head-marker");
    answer a = fetch(s, "-I " + kPlain + "/head.shtml");
    EXPECT_EQ(a.status, "200");
    EXPECT_NE(lower(a.head).find("content-type: text/html"), std::string::npos) << a.head;
    // curl -I writes the head as the output: nothing follows it.
    EXPECT_EQ(a.body, a.head);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a directive ran for HEAD";
    // The same document fetched runs it, in the document's folder.
    a = fetch(s, kPlain + "/head.shtml");
    EXPECT_EQ(a.body, "x");
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

// fsize and flastmod print what stat says of a file made now; commands run in the document's
// folder.
TEST_F(SsiProgram, FileFactsMatchStat) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    std::string content(12345, 'z');
    ASSERT_TRUE(s.page("dir/now.txt", content));
    ASSERT_TRUE(s.page("dir/facts.shtml",
                       "<!--#fsize file=\"now.txt\" -->|<!--#flastmod file=\"now.txt\" -->|"
                       "<!--#config sizefmt=\"abbrev\" --><!--#fsize virtual=\"/dir/now.txt\" -->|"
                       "<!--#exec cmd=\"pwd\" -->"));
    struct stat st {};
    ASSERT_EQ(::stat(s.file("htdocs/dir/now.txt").c_str(), &st), 0);
    time_t mtime = st.st_mtime;
    struct tm tm {};
    ASSERT_NE(gmtime_r(&mtime, &tm), nullptr);
    char date[128];
    ASSERT_GT(std::strftime(date, sizeof date, "%A, %d-%b-%Y %H:%M:%S GMT", &tm), 0u);
    char abbreviated[32];
    std::snprintf(abbreviated, sizeof abbreviated, "%.2f KB", static_cast<double>(st.st_size) / 1024.0);
    std::string folder = shell("cd " + shell_quote(s.file("htdocs/dir")) + " && pwd -P").output;
    ASSERT_TRUE(start());
    answer a = fetch(s, kPlain + "/dir/facts.shtml");
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.body, std::to_string(st.st_size) + "|" + date + "|" + abbreviated + "|" + folder);
}

// A query holding shell syntax reaches the command as one quoted word, however it is
// referenced: nothing it names runs.
TEST_F(SsiProgram, ShellSyntaxInTheQueryRunsNothing) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    ASSERT_TRUE(start());
    const std::string m = s.file("marker");
    const std::string probes[] = {
        "a;touch${IFS}" + m,   "`touch${IFS}" + m + "`", "$(touch${IFS}" + m + ")",    "a|touch${IFS}" + m,
        "'a';touch${IFS}" + m, "a%0Atouch${IFS}" + m,    "a&&touch${IFS}" + m + "&&b",
    };
    for (const std::string& q : probes) {
        SCOPED_TRACE(q);
        answer a = fetch(s, shell_quote(kPlain + "/inject.shtml?" + q));
        EXPECT_EQ(a.status, "200");
        EXPECT_NE(::access(m.c_str(), F_OK), 0) << a.body;
        // Each of the three references printed the query itself.
        size_t count = 0;
        for (size_t at = a.body.find("touch${IFS}"); at != std::string::npos;
             at = a.body.find("touch${IFS}", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3u) << a.body;
    }
}

// Request values in exec commands, wherever the page's author wrote the reference: bare,
// in single or double quotes, in backquotes or $(...), next to other text, twice. Each
// hostile value comes out exactly as sent, and nothing it names ever runs. A value with a
// line feed travels in PATH_INFO (a header cannot carry one), the others in a header.
TEST_F(SsiProgram, HostileValuesComeOutAsSentInEveryQuotingContext) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    struct Template {
        const char* name;
        const char* cmd;  // the command, "@" for the variable's name
        const char* out;  // what it prints, "V" where the value stands
    };
    const Template templates[] = {
        {"bare", "printf '[%s]' $@", "[V]"},
        {"in single quotes", "printf '[%s]' '$@'", "[V]"},
        {"in single quotes with other text", "printf '[%s]' 'x $@ y'", "[x V y]"},
        {"in double quotes", "printf '[%s]' \\\"$@\\\"", "[V]"},
        {"braced in double quotes", "printf '[%s]' \\\"x${@}y\\\"", "[xVy]"},
        {"in backquotes", "printf '[%s]' \\\"`printf '%s|' $@`\\\"", "[V|]"},
        {"quoted in backquotes", "printf '[%s]' \\\"`printf '%s|' '$@'`\\\"", "[V|]"},
        {"in $(...)", "printf '[%s]' \\\"\\$(printf '%s|' \\\"$@\\\")\\\"", "[V|]"},
        {"next to other text", "printf '[%s]' a$@'b'\\\"c\\\"", "[aVbc]"},
        {"two references", "printf '[%s][%s]' '$@' \\\"$@\\\"", "[V][V]"},
    };
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
        return text;
    };
    for (size_t i = 0; i < std::size(templates); ++i) {
        ASSERT_TRUE(s.page("ctx/h" + std::to_string(i) + ".shtml",
                           "<!--#exec cmd=\"" + replace(templates[i].cmd, "@", "HTTP_X_V") + "\" -->"));
        ASSERT_TRUE(s.page("ctx/p" + std::to_string(i) + ".shtml",
                           "<!--#exec cmd=\"" + replace(templates[i].cmd, "@", "PATH_INFO") + "\" -->"));
    }
    ASSERT_TRUE(start());
    // Commands run in the document's folder: a command that ran would leave this file.
    const std::string marker = s.file("htdocs/ctx/marker");
    struct Value {
        std::string sent;     // the header's value, or the encoded PATH_INFO
        std::string printed;  // what the command sees
        bool in_path;
    };
    const Value values[] = {
        {"a;touch marker", "a;touch marker", false},
        {"$(touch marker)", "$(touch marker)", false},
        {"`touch marker`", "`touch marker`", false},
        {"';touch marker;'", "';touch marker;'", false},
        {"\";touch marker;\"", "\";touch marker;\"", false},
        {"a\\", "a\\", false},
        {"\\$(touch marker)\\", "\\$(touch marker)\\", false},
        {"${IFS}touch${IFS}marker", "${IFS}touch${IFS}marker", false},
        {"') ; touch marker ; echo ('", "') ; touch marker ; echo ('", false},
        {"*", "*", false},
        {"/a%0Atouch%20marker%0Ab", "/a\ntouch marker\nb", true},
        {"/'%0Atouch%20marker%0A'", "/'\ntouch marker\n'", true},
    };
    for (const Value& v : values) {
        for (size_t i = 0; i < std::size(templates); ++i) {
            SCOPED_TRACE(std::string(templates[i].name) + " with " + v.sent);
            std::string n = std::to_string(i);
            answer a = v.in_path ? fetch(s, shell_quote(kPlain + "/ctx/p" + n + ".shtml" + v.sent))
                                 : fetch(s, "-H " + shell_quote("X-V: " + v.sent) + " " +
                                                shell_quote(kPlain + "/ctx/h" + n + ".shtml"));
            EXPECT_EQ(a.status, "200");
            EXPECT_EQ(a.body, replace(templates[i].out, "V", v.printed));
            EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a command ran";
            ::unlink(marker.c_str());
        }
    }
}

// However a path is written, a document outside the root is never shown.
TEST_F(SsiProgram, PathsThatClimbOutShowNothingOutside) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    const char* paths[] = {
        "virtual=\"/../secret.txt\"",   "virtual=\"/%2e%2e/secret.txt\"",
        "virtual=\"/..%2fsecret.txt\"", "virtual=\"/parts/../../secret.txt\"",
        "virtual=\"//../secret.txt\"",  "virtual=\"/./../secret.txt\"",
        "file=\"../secret.txt\"",       "file=\"..\"",
        "file=\"%2e%2e/secret.txt\"",   "virtual=\"sub/../../secret.txt\"",
        "virtual=\"..%2Fsecret.txt\"",  "file=\"/../secret.txt\"",
    };
    std::string doc;
    for (const char* p : paths) {
        doc += std::string("[<!--#include ") + p + " -->]\n[<!--#fsize " + p + " -->]\n";
    }
    doc += "[<!--#exec cgi=\"../secret.txt\" -->]\n[<!--#exec cgi=\"/../secret.txt\" -->]\n";
    ASSERT_TRUE(s.page("trav.shtml", doc));
    ASSERT_TRUE(start());
    answer a = fetch(s, kPlain + "/trav.shtml");
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(std::to_string(kSecret.size())), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Bad file path"), std::string::npos) << a.body;
}

// A document that includes itself twice stops at the bound of one request's subrequests
// instead of doubling its work at each level; a command that writes without end is cut at
// the bound of one request's output.
TEST_F(SsiProgram, WorkOfOneRequestIsBounded) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    ASSERT_TRUE(s.page("flood.shtml", "a<!--#exec cmd=\"yes\" -->b"));
    ASSERT_TRUE(start());
    answer a = fetch(s, kPlain + "/twice.shtml");
    EXPECT_EQ(a.status, "200");
    EXPECT_NE(a.body.find("Too many nested inclusions"), std::string::npos);
    size_t xs = 0;
    for (char c : a.body) {
        xs += c == 'x';
    }
    EXPECT_GT(xs, 16u);
    EXPECT_LE(xs, 1025u);
    a = fetch(s, kPlain + "/flood.shtml");
    EXPECT_EQ(a.status, "200");
    EXPECT_GE(a.body.size(), uint64_t{32} << 20);
    EXPECT_LE(a.body.size(), (uint64_t{64} << 20) + 2);
    EXPECT_EQ(a.body.substr(0, 3), "ay\n");
    // The server still answers.
    EXPECT_EQ(fetch(s, kPlain + "/parts/hello.html").status, "200");
}

// Over TLS the document sees the connection's cipher as openssl reports it, and the
// statistics variables are in its table.
TEST_F(SsiProgram, TlsAndStatisticsVariables) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    ASSERT_TRUE(s.page("env.shtml", "<!--#printenv -->"));
    ASSERT_TRUE(start());
    keldon::test::shell_result r = shell(
        "printf 'GET /tls.shtml HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
        "timeout 20 openssl s_client -connect 127.0.0.1:8443 -servername localhost -ign_eof 2>/dev/null");
    size_t at = r.output.find("Cipher is ");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string cipher = r.output.substr(at + 10, r.output.find('\n', at) - at - 10);
    ASSERT_FALSE(cipher.empty());
    EXPECT_NE(r.output.find("cipher=" + cipher + "\n"), std::string::npos) << r.output;
    answer a = fetch(s, "-k " + kSecure + "/env.shtml");
    EXPECT_NE(a.body.find("\nX_KELDON_STATS_HOST_"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\nX_KELDON_STATS_SERVER_"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\nHTTPS=on\n"), std::string::npos) << a.body;
    // In clear there is no cipher to echo.
    EXPECT_EQ(fetch(s, kPlain + "/tls.shtml").body, "cipher=\n");
}

// Scripts reached by include virtual and exec cgi run as their own responses.
TEST_F(SsiProgram, ScriptsIncludedAndExecuted) {
    if (!inside()) {
        return;
    }
    const site& s = s_;
    ASSERT_TRUE(start());
    EXPECT_EQ(fetch(s, kPlain + "/cgi-bin/hello.cgi?v=0").body, "script ran v=0");
    EXPECT_EQ(fetch(s, kPlain + "/script.shtml").body, "S[script ran v=1][script ran ]");
}

}  // namespace
