// URL rewriting through the real keldonws, with curl as the client: one host whose rules
// cover internal rewrites below a base, redirections, query strings, conditions with
// back-references, chains, stops, restarts, the loop limit, error answers, dropped
// connections and percent-encoding; the trace file of that run is compared with a golden
// file. A second host shows that request values cannot add header lines and that the trace
// keeps credentials out.
//
// The golden file (tests/modules/golden/urlrewrite/trace.txt) holds the trace with each
// request date replaced by "DATE" (see masked()). Run with KELDON_UPDATE_GOLDEN=1 to write
// it anew after an intended change of the trace, then review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::host_element;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::site;
using keldon::test::write_file;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;

using fields = std::vector<std::pair<std::string, std::string>>;

std::string element(const std::string& name, const fields& children) {
    std::string xml = "<" + name + ">";
    for (const auto& [k, v] : children) {
        xml += "<" + k + ">" + v + "</" + k + ">";
    }
    return xml + "</" + name + ">";
}

std::string rule(const fields& f) {
    return element("rule", f);
}

std::string condition(const fields& f) {
    return element("condition", f);
}

std::string host(int port, const std::string& rewrite) {
    return host_element(port - 8079, port, "<urlrewrite>" + rewrite + "</urlrewrite>");
}

// The trace with what differs from run to run masked: the request date of each block.
std::string masked(const std::string& trace) {
    std::string out;
    size_t at = 0;
    const std::string open = "Date=[";
    for (size_t d; (d = trace.find(open, at)) != std::string::npos;) {
        size_t close = trace.find(']', d);
        if (close == std::string::npos) {
            break;
        }
        out += trace.substr(at, d - at) + open + "DATE";
        at = close;
    }
    return out + trace.substr(at);
}

std::string golden_path() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/golden/urlrewrite/trace.txt";
}

// The status line and headers of a response (curl -i), or curl's failure.
std::string head_of(const std::string& args) {
    std::string r = curl("-i " + args);
    size_t end = r.find("\r\n\r\n");
    return end == std::string::npos ? r : r.substr(0, end + 2);
}

// One request: its status, its redirect target (resolved as curl resolves it; empty when
// none) and its body.
struct answer {
    std::string status, location, body;
};

answer fetch(const std::string& args) {
    std::string out = curl("-w '\\n%{http_code} %{redirect_url}' " + args);
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) {
        return {out, "", ""};
    }
    std::string last = out.substr(nl + 1);
    size_t space = last.find(' ');
    return {last.substr(0, space), space == std::string::npos ? "" : last.substr(space + 1),
            out.substr(0, nl)};
}

const std::string kRules =
    rule({{"label", "docs"},
          {"type", "base"},
          {"base", "/docs"},
          {"pattern", "^old/(.*)$"},
          {"replacement", "new/$1"}}) +
    rule({{"label", "moved"},
          {"pattern", "^/moved/(.*)$"},
          {"replacement", "/docs/new/$1"},
          {"redirect", "1"},
          {"status", "301"}}) +
    rule({{"pattern", "^/q1$"}, {"replacement", "/echo.html?y=2"}, {"redirect", "1"}}) +
    rule({{"pattern", "^/q2$"}, {"replacement", "/echo.html"}, {"redirect", "1"}}) +
    rule({{"label", "agent"},
          {"pattern", "^/ua$"},
          {"replacement", "/ua-%1.html"},
          {"conditions",
           condition(
               {{"variable", "HTTP_USER_AGENT"}, {"operator", "match"}, {"value", "^Agent/([0-9]+)"}})}}) +
    rule({{"label", "text order"},
          {"pattern", "^/num$"},
          {"replacement", "/text-less.html"},
          {"qsa", "no"},
          {"conditions", condition({{"variable", "QUERY_STRING"}, {"operator", "lt"}, {"value", "10"}})}}) +
    rule({{"label", "number order"},
          {"pattern", "^/num$"},
          {"replacement", "/number-less.html"},
          {"qsa", "no"},
          {"conditions", condition({{"variable", "QUERY_STRING"}, {"operator", "n_lt"}, {"value", "10"}})}}) +
    rule({{"label", "stop"}, {"pattern", "^/stop$"}, {"replacement", "/a"}, {"nextaction", "1"}}) +
    rule({{"label", "chain 1"}, {"pattern", "^/a$"}, {"replacement", "/b"}}) +
    rule({{"label", "chain 2"}, {"pattern", "^/b$"}, {"replacement", "/b.html"}}) +
    rule({{"label", "restart"}, {"pattern", "^/again$"}, {"replacement", "/a"}, {"nextaction", "2"}}) +
    rule({{"label", "loop"}, {"pattern", "^/loop$"}, {"replacement", "/loop"}, {"nextaction", "2"}}) +
    rule({{"label", "refuse"}, {"pattern", "^/secret"}, {"redirect", "2"}, {"status", "403"}}) +
    rule({{"label", "drop"}, {"pattern", "^/drop"}, {"redirect", "3"}}) +
    rule({{"label", "escape"}, {"pattern", "^/sp/(.*)$"}, {"replacement", "/spaced/$1"}, {"redirect", "1"}}) +
    rule({{"label", "away"}, {"pattern", "^/ext$"}, {"replacement", "http://example.com/landing"}}) +
    rule({{"label", "backslash"},
          {"pattern", "^/bs/(.*)$"},
          {"replacement", "/t/\\$1"},
          {"redirect", "1"},
          {"escape", "no"}}) +
    rule({{"label", "any case"},
          {"pattern", "^/CASE$"},
          {"casesensitive", "no"},
          {"replacement", "/b.html"}}) +
    rule({{"label", "off"}, {"enabled", "no"}, {"pattern", "^/off$"}, {"replacement", "/b.html"}});

TEST(UrlrewriteE2E, RulesRewriteRedirectRefuseAndTraceEachDecision) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    struct page {
        const char* path;
        const char* body;
    };
    for (const page& p :
         {page{"index.html", "home\n"}, page{"docs/new/a.html", "new a\n"},
          page{"docs/old/a.html", "old a\n"}, page{"echo.html", "echo\n"}, page{"ua-7.html", "seven\n"},
          page{"text-less.html", "text\n"}, page{"number-less.html", "number\n"}, page{"a", "plain a\n"},
          page{"b.html", "b\n"}}) {
        ASSERT_TRUE(s.page(p.path, p.body));
    }
    const std::string trace = s.file("rewrite.log");
    ASSERT_TRUE(s.configure(host(8080, "<debugfile>" + trace + "</debugfile><rules>" + kRules + "</rules>")));
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/index.html")) << read_file(s.file("out.log"));
    const std::string url = "http://127.0.0.1:8080";

    struct Case {
        const char* name;
        std::string args;
        std::string status;
        std::string location;  // the redirect target; empty: none
        std::string body;      // checked when not empty
    };
    const Case cases[] = {
        {"internal rewrite below a base", url + "/docs/old/a.html", "200", "", "new a\n"},
        {"double slash is cleaned first", "--path-as-is " + url + "//docs/old/a.html", "200", "", "new a\n"},
        {"dot segment is cleaned first", "--path-as-is " + url + "/./docs/old/a.html", "200", "", "new a\n"},
        {"climb back is cleaned first", "--path-as-is " + url + "/x/../docs/old/a.html", "200", "",
         "new a\n"},
        {"base needs a slash boundary", url + "/docsold/a.html", "404", "", ""},
        {"external redirection with its status", url + "/moved/a.html", "301", url + "/docs/new/a.html", ""},
        {"query replacement before the request's query", "'" + url + "/q1?x=1'", "302",
         url + "/echo.html?y=2&x=1", ""},
        {"request's query alone", "'" + url + "/q2?x=1'", "302", url + "/echo.html?x=1", ""},
        {"condition group in the replacement", "-A Agent/7 " + url + "/ua", "200", "", "seven\n"},
        {"condition false: no rule", "-A Other/7 " + url + "/ua", "404", "", ""},
        {"lt compares text, n_lt numbers", "'" + url + "/num?9'", "200", "", "number\n"},
        {"nextaction 1 stops the chain", url + "/stop", "200", "", "plain a\n"},
        {"chain of two rules", url + "/a", "200", "", "b\n"},
        {"restart runs the rules again", url + "/again", "200", "", "b\n"},
        {"rewrite loop ends at the limit", url + "/loop", "500", "", ""},
        {"error answer", url + "/secret/x", "403", "", ""},
        {"space percent-encoded, slash kept", "'" + url + "/sp/a%20b/c'", "302", url + "/spaced/a%20b/c", ""},
        {"internal rule to another origin", url + "/ext", "302", "http://example.com/landing", ""},
        {"backslash keeps $1 as written", url + "/bs/z", "302", url + "/t/\\$1", ""},
        {"pattern without regard to case", url + "/case", "200", "", "b\n"},
        {"disabled rule not loaded", url + "/off", "404", "", ""},
    };
    // One request per case, so that the trace holds one block (or one run of restarts) each.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer a = fetch(c.args);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.location, c.location);
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
    }
    // Closing: no answer at all (empty reply, or a reset while receiving).
    std::string dropped = curl(url + "/drop");
    EXPECT_TRUE(dropped == "<curl 52>" || dropped == "<curl 56>") << dropped;
    // The connection dropped, the host still serves.
    EXPECT_EQ(curl(url + "/index.html"), "home\n");
    EXPECT_EQ(p.stop(), 0);

    std::string got = masked(read_file(trace));
    if (std::getenv("KELDON_UPDATE_GOLDEN") != nullptr) {
        ASSERT_TRUE(write_file(golden_path(), got));
    }
    EXPECT_EQ(got, read_file(golden_path()));
}

TEST(UrlrewriteE2E, RequestBytesNeverAddHeaderLinesAndTraceHidesCredentials) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("index.html", "home\n"));
    const std::string trace = s.file("rewrite.log");
    const std::string rules =
        rule({{"label", "raw"},
              {"pattern", "(?s)^/raw/(.*)$"},
              {"replacement", "/x/$1"},
              {"redirect", "1"},
              {"escape", "no"}}) +
        rule({{"label", "encoded"},
              {"pattern", "(?s)^/enc/(.*)$"},
              {"replacement", "/x/$1"},
              {"redirect", "1"}}) +
        rule({{"label", "cookie"},
              {"pattern", "^/who$"},
              {"replacement", "/index.html"},
              {"conditions",
               condition({{"variable", "HTTP_COOKIE"}, {"operator", "match"}, {"value", "id=(.*)"}})}});
    ASSERT_TRUE(s.configure(host(
        8080, "<debugfile>" + trace + "</debugfile><logvars>yes</logvars><rules>" + rules + "</rules>")));
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/index.html")) << read_file(s.file("out.log"));
    const std::string url = "http://127.0.0.1:8080";
    const std::string probe = "a%0d%0aSet-Cookie:%20evil=1";

    // Without escaping the decoded CR LF would reach Location: the target is refused.
    std::string raw = head_of("'" + url + "/raw/" + probe + "'");
    EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
    EXPECT_EQ(raw.find("evil"), std::string::npos) << raw;
    // With escaping the bytes stay inside the one Location value.
    std::string encoded = head_of("'" + url + "/enc/" + probe + "'");
    EXPECT_EQ(encoded.rfind("HTTP/1.1 302", 0), 0u) << encoded;
    EXPECT_NE(encoded.find("\r\nLocation: /x/a%0D%0ASet-Cookie%3A%20evil%3D1\r\n"), std::string::npos)
        << encoded;
    EXPECT_EQ(encoded.find("\r\nSet-Cookie"), std::string::npos) << encoded;

    EXPECT_EQ(curl("-b 'id=s3cr3t' -u 'ann:pa55word' " + url + "/who"), "home\n");
    EXPECT_EQ(p.stop(), 0);

    std::string t = read_file(trace);
    EXPECT_NE(t.find("Variables:\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\tHTTP_COOKIE=(hidden)\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\tHTTP_AUTHORIZATION=(hidden)\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Variable [HTTP_COOKIE] (value: [(hidden)]) matches with [id=(.*)] => TRUE"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
    EXPECT_EQ(t.find("YW5uOnBhNTV3b3Jk"), std::string::npos) << t;  // base64 of ann:pa55word
    // The decoded CR LF of the probe is written escaped, never as a line break.
    EXPECT_NE(t.find("Request URI=[/raw/a\\x0D\\x0ASet-Cookie: evil=1]"), std::string::npos) << t;
}

}  // namespace
