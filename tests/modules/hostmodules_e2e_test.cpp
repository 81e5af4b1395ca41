// Statistics, HTTP parameters, forwarded addresses, TLS variables and script sources
// through the real keldonws: configurations written by the tests, curl and raw sockets as
// clients, and persist.data read back after the program stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::curl;
using keldon::test::persisted_value;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::write_file;

const std::string kPlain = "http://127.0.0.1:8080";
const std::string kSecure = "https://127.0.0.1:8443";
// A plain and a secure port in one host element make two host objects, which persist.data lists as
// host@0 and host@1. The certificate name must match the one that configure() defines.
const std::string kTwinPorts =
    "<port>8080</port><secureport>8443</secureport><certificate>cert</certificate>";

// The pages of the tests, and the test certificate in the key store as "cert".
bool prepare(const site& s) {
    // The chain stops at the first step that fails. The folder named/ lies beside htdocs/, where
    // page() writes, so it is made by hand; it is the root of the second host in the forwarding
    // test.
    return keldon::test::TestCert::get().copy_to(s.file("kcstore")) && s.page("index.html", "<p>index</p>") &&
           s.page("a.txt", "0123456789") && s.page("pic.png", "PNG!") && s.page("secret/s.txt", "secret") &&
           shell("mkdir -p " + shell_quote(s.file("named"))).status == 0 &&
           write_file(s.file("named/index.html"), "named");
}

// keldon.conf with the server modules' sections, the host elements and the certificate.
bool configure(const site& s, const std::string& sections, const std::string& hosts) {
    // The sections land inside the server element, ahead of the hosts, so the caller passes
    // complete elements. The names tie the certificate together: the cert entry refers to the key
    // "k", and the hosts refer to "cert".
    return write_file(s.file("keldon.conf"),
                      "<root><version>2.16.20.1</version><server><parameters><opsys>"
                      "<pidfile>log/keldonws.pid</pidfile></opsys></parameters>" +
                          sections + hosts +
                          "</server><console><port>9999</port></console><certificates>"
                          "<pkeys><pkey><name>k</name><file>host.key</file></pkey></pkeys>"
                          "<certs><cert><name>cert</name><file>host.pem</file><pkey>k</pkey></cert></certs>"
                          "</certificates></root>");
}

// A host element serving htdocs/ (or the folder given) with the inner elements given.
std::string host(const site& s, const std::string& inner, const std::string& folder = "htdocs") {
    // The inner elements are inserted as they are, so ports, names and module settings must come
    // as well-formed XML. Without a folder argument the host serves what page() wrote.
    return "<host><path>" + s.file(folder) +
           "</path><running>yes</running><indexes><index>index.html</index></indexes>" + inner + "</host>";
}

// One HTTP/1.1 exchange on a connection of its own; what came back.
std::string raw(const std::string& request) {
    // A connection that cannot be made comes back as a marker text, so the caller's comparison
    // fails and shows it, with no separate check needed.
    keldon::test::Client c;
    if (!c.connect("127.0.0.1", 8080)) {
        return "<no connection>";
    }
    c.send(request);
    return c.read_all();
}

// The extra text must be whole header lines, each with its own CR LF, because the blank line that
// ends the head follows it directly. Connection: close makes the server end the connection after
// its answer, which lets raw() read to the end.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string status_of(const std::string& response) {
    return keldon::test::ModuleTest::status_line(response);
}

std::string header_of(const std::string& response, const std::string& name) {
    return keldon::test::ModuleTest::header_of(response, name);
}

// The first run makes a known set of requests over both ports and stops, and the counters are then
// read from persist.data. Both host entries must hold the same sums, whichever port a request came
// in on. A second run on the same site must add to those sums and not start afresh.
TEST(HostModulesE2e, TwinHostObjectsShareTheirStatisticsAcrossARestart) {
    // On false the test ends here, before any site is written or program started. The ports are
    // fixed and the same in each test of this file, so they count on a network namespace of their
    // own.
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(prepare(s));
    ASSERT_TRUE(configure(s, "", host(s, kTwinPorts)));
    // Adds up the four raw responses, heads included, as a lower bound for the persisted byte
    // counter.
    uint64_t plain_bytes = 0;
    {
        // The block ends this program object before the second run builds another on the same site
        // and ports.
        keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
        ASSERT_TRUE(
            keldon::test::await_http(kPlain + "/a.txt"));  // the one answered request counts: 200, text/plain
        const char* expected[] = {"HTTP/1.1 200", "HTTP/1.1 404", "HTTP/1.1 200", "HTTP/1.1 304"};
        const std::string requests[] = {
            get("/index.html"), get("/missing.txt"), get("/pic.png"),
            get("/a.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n")};
        for (size_t i = 0; i < 4; ++i) {
            std::string r = raw(requests[i]);
            // The first 12 characters are the version and the code, as in "HTTP/1.1 404"; the
            // reason phrase is left out.
            EXPECT_EQ(status_of(r).substr(0, 12), expected[i]) << r;
            plain_bytes += r.size();
        }
        // Both requests use TLS but just the second speaks HTTP/2, which is why https must reach 2
        // and h2 must stay at 1.
        EXPECT_EQ(curl("-k --http1.1 -o /dev/null -w '%{http_code}' " + kSecure + "/a.txt"), "200");
        EXPECT_EQ(curl("-k --http2 -o /dev/null -w '%{http_version}' " + kSecure + "/a.txt"), "2");
        EXPECT_EQ(p.stop(), 0);
    }
    struct Counter {
        const char* key;
        const char* value;
    };
    // The total of 7 is the start-up request, the four raw ones and the two over TLS. The 404 is
    // the one error, pic.png the one image and the 304 the one notmodified. The two html answers
    // are index.html and the 404's page, as the other requests are for a.txt or the image. A
    // further request above changes these numbers.
    const Counter counters[] = {{"total", "7"}, {"https", "2"}, {"h2", "1"},         {"error", "1"},
                                {"html", "2"},  {"image", "1"}, {"notmodified", "1"}};
    EXPECT_EQ(persisted_value(s, "root/server/host@0/id"), "1");
    EXPECT_EQ(persisted_value(s, "root/server/host@1/id"), "2");
    for (const Counter& c : counters) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(persisted_value(s, std::string("root/server/host@0/stats/") + c.key), c.value);
        EXPECT_EQ(persisted_value(s, std::string("root/server/host@1/stats/") + c.key), c.value)
            << "the twin's entry";
    }
    std::string bytes = persisted_value(s, "root/server/host@0/stats/bytes");
    EXPECT_EQ(persisted_value(s, "root/server/host@1/stats/bytes"), bytes);
    // Strictly greater, because the start-up request and the two TLS responses are counted as well
    // but are not in plain_bytes.
    EXPECT_GT(std::stoull(bytes), plain_bytes);
    EXPECT_GE(std::stoull(persisted_value(s, "root/server/stats/total")), 7u);
    // The date and the uptime of the first run are kept here, since the second run writes
    // persist.data again.
    std::string since = persisted_value(s, "root/server/host@0/stats/since");
    uint64_t first_uptime = std::stoull(persisted_value(s, "root/server/host@0/stats/uptime"));

    // The next run goes on from there.
    {
        // The start-up check is this run's single request and goes to the plain port: the total
        // goes from 7 to 8 on both entries, while https stays at 2.
        keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
        ASSERT_TRUE(keldon::test::await_http(kPlain + "/a.txt"));
        EXPECT_EQ(p.stop(), 0);
    }
    EXPECT_EQ(persisted_value(s, "root/server/host@0/stats/total"), "8");
    EXPECT_EQ(persisted_value(s, "root/server/host@1/stats/total"), "8");
    EXPECT_EQ(persisted_value(s, "root/server/host@1/stats/https"), "2");
    EXPECT_GE(std::stoull(persisted_value(s, "root/server/host@1/stats/uptime")), first_uptime);
    // A first run short enough to be stored with an uptime of 0 is left out of this comparison.
    if (first_uptime != 0) {
        EXPECT_EQ(persisted_value(s, "root/server/host@0/stats/since"), since)
            << "the date of the last reset stays";
    }
}

// One configuration sets a rule of each kind on some path, and the requests then compare a path
// under the rule with one outside it. That shows both that a rule works and that it does not reach
// further than its path.
TEST(HostModulesE2e, HttpParametersShapeTheResponsesOfTheirPaths) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(prepare(s));
    ASSERT_TRUE(configure(
        s, "",
        host(s, kTwinPorts +
                    "<http>"
                    "<customheaders>"
                    "<header><path>/</path><name>X-Custom</name><value>yes</value></header>"
                    "<header><path>/</path><name>Transfer-Encoding</name><value>chunked</value></header>"
                    "</customheaders>"
                    "<unsecure><deny>/secret</deny></unsecure>"
                    "<range><deny>/a.txt</deny></range>"
                    "<ifmodified><deny>/pic.png</deny></ifmodified>"
                    "<requestbody><restriction><path>/</path><maxlength>0.0001</maxlength></restriction>"
                    "</requestbody>"
                    "<expires><expire><path>/</path><mimetype>image/*</mimetype><delta>3600</delta></expire>"
                    "</expires>"
                    "</http>")));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(keldon::test::await_http(kPlain + "/"));

    // X-Custom and Transfer-Encoding stand in the same list, so this response also shows that the
    // refused entry does not take its neighbour with it.
    std::string index = raw(get("/index.html"));
    EXPECT_EQ(header_of(index, "X-Custom"), "yes") << index;
    EXPECT_EQ(header_of(index, "Transfer-Encoding"), "<none>")
        << "framing headers are refused at configure time";
    // The 4 skips the CR LF CR LF that ends the head. The rest must be the page byte for byte,
    // with no chunk sizes around it.
    EXPECT_EQ(index.substr(index.find("\r\n\r\n") + 4), "<p>index</p>");

    std::string png = raw(get("/pic.png"));
    EXPECT_EQ(header_of(png, "Cache-Control"), "max-age=3600");
    EXPECT_NE(header_of(png, "Expires"), "<none>");
    EXPECT_EQ(header_of(index, "Expires"), "<none>");

    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // Byte ranges include both ends, so this asks for the first four bytes; a 206 shows that it
    // was honoured.
    const std::string range = "Range: bytes=0-3\r\n";
    // The date lies far ahead, so the files count as unmodified since then, and a server that
    // heeds the condition answers 304.
    const std::string cond = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    // The head is left open, without its blank line, so that a row can add Expect before closing
    // it. The 200 bytes announced exceed the maxlength of 0.0001 configured for /. The row with
    // Expect sends no body at all, so its 417 has to come from the announced length.
    const std::string body = "POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200\r\n";
    const Case cases[] = {
        {"Range ignored under its deny path", get("/a.txt", range), "HTTP/1.1 200 OK"},
        {"Range honoured elsewhere", get("/index.html", range), "HTTP/1.1 206 Partial Content"},
        {"condition ignored under its deny path", get("/pic.png", cond), "HTTP/1.1 200 OK"},
        {"condition honoured elsewhere", get("/a.txt", cond), "HTTP/1.1 304 Not Modified"},
        {"a body over the limit", body + "\r\n" + std::string(200, 'x'),
         "HTTP/1.1 413 Request Entity Too Large"},
        {"the same expecting 100-continue", body + "Expect: 100-continue\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(raw(c.request)), c.status);
    }

    // The protected path goes to the secure twin, which serves it.
    std::string redirect = raw(get("/secret/s.txt?x=1"));
    // "HTTP/1.1 " takes 9 characters, so the three from there are the status code.
    EXPECT_EQ(status_of(redirect).substr(9, 3), "302") << redirect;
    EXPECT_EQ(header_of(redirect, "Location"), "https://localhost:8443/secret/s.txt?x=1");
    EXPECT_EQ(curl("-k --resolve localhost:8443:127.0.0.1 " + shell_quote(header_of(redirect, "Location"))),
              "secret");
    EXPECT_EQ(p.stop(), 0);
}

// Two hosts share port 8080 and are told apart by name, so the page that comes back shows which
// host name the server believed. With a threshold of 0 a single error is enough for a ban, and the
// ban of 600 outlasts the test, so the order of the requests matters: the untrusted peer can be
// served only before its 404.
TEST(HostModulesE2e, ATrustedProxyForwardsTheClientAndTheHostAnUntrustedOneDoesNot) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(prepare(s));
    ASSERT_TRUE(configure(
        s,
        "<rpaf><enabled>yes</enabled>"
        "<forwardedhostheaders><header>X-Forwarded-Host</header></forwardedhostheaders>"
        "<forwardedforheaders><header>X-Forwarded-For</header></forwardedforheaders>"
        "<proxies><allowed><ip>127.0.0.1</ip></allowed></proxies></rpaf>"
        "<antihack><enabled>yes</enabled><threshold>0</threshold><banperiod>600</banperiod></antihack>",
        host(s, "<port>8080</port>") +
            host(s, "<port>8080</port><names><name>named.example</name></names>", "named")));
    {
        keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
        ASSERT_TRUE(keldon::test::await_http(kPlain + "/"));
        const std::string untrusted = "--interface 127.0.0.2 ";
        // Host names one site and X-Forwarded-Host the other: "named" comes back if the forwarded
        // name counts, the index page if it does not.
        const std::string forward_host = "-H 'Host: localhost' -H 'X-Forwarded-Host: named.example' ";
        EXPECT_EQ(curl(forward_host + kPlain + "/"), "named");
        EXPECT_EQ(curl(untrusted + forward_host + kPlain + "/"), "<p>index</p>");

        // Errors count against the forwarded client behind the trusted proxy (the proxy
        // itself stays served), and against the peer itself when it is not trusted.
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 203.0.113.7' " + kPlain + "/x"),
                  "404");
        EXPECT_EQ(curl("-H 'X-Forwarded-For: 203.0.113.7' " + kPlain + "/"), "<p>index</p>");
        EXPECT_EQ(curl(untrusted + "-o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 203.0.113.8' " +
                       kPlain + "/x"),
                  "404");
        // When curl fails, the helper returns a text that starts with "<curl ". Searching
        // backwards from position 0 can match at the very start alone, so this tests for that
        // prefix.
        EXPECT_EQ(curl(untrusted + kPlain + "/").rfind("<curl ", 0), 0u) << "the untrusted peer is banned";
        EXPECT_EQ(curl(kPlain + "/"), "<p>index</p>");
        EXPECT_EQ(p.stop(), 0);
    }
    // A set, because the order of the entries in persist.data is not part of the test.
    std::set<std::string> banned;
    // Entries are numbered from 0 without gaps, so the first missing one ends the list; the bound
    // of 10 leaves ample room for the two expected.
    for (int i = 0; i < 10; ++i) {
        std::string ip = persisted_value(s, "root/server/antihack/blackip@" + std::to_string(i) + "/ip");
        if (ip == "<none>") {
            break;
        }
        banned.insert(ip);
    }
    EXPECT_EQ(banned, (std::set<std::string>{"203.0.113.7", "127.0.0.2"}));
}

// A file that the host's scripting settings name as a script is never sent as its source:
// not for GET or HEAD, not with PATH_INFO after it, not to a server-side include that
// includes or executes it: the script runs. A file in a script path that is no script is
// served as usual.
TEST(HostModulesE2e, ScriptSourcesAreNeverServed) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    // The marker sits in a shell comment, so running the script prints just "ran", and finding
    // SECRET in an answer means that the source was sent.
    const std::string cgi =
        "#!/bin/sh\n# SECRET-in-the-source\necho 'Content-Type: text/plain'\necho\necho ran";
    ASSERT_TRUE(prepare(s) && s.page("cgi-bin/hello.sh", cgi) && s.page("cgi-bin/tool.cgi", cgi) &&
                s.page("app/page.php", "<?php /* SECRET-in-the-source */ echo 'ran'; ?>") &&
                s.page("cgi-bin/readme.txt", "plain readme") &&
                s.page("docs.shtml",
                       "A[<!--#include virtual=\"/cgi-bin/hello.sh\" -->]\n"
                       "B[<!--#exec cgi=\"/cgi-bin/tool.cgi\" -->]\n"
                       "C[<!--#exec cgi=\"tool.cgi\" -->]\n"
                       "D[<!--#include virtual=\"/app/page.php\" -->]\n"));
    // tool.cgi has no interpreter configured for its extension and must be executable to run by
    // itself. hello.sh keeps its mode, since /bin/sh is configured to run it.
    ASSERT_EQ(::chmod(s.file("htdocs/cgi-bin/tool.cgi").c_str(), 0755), 0);
    ASSERT_TRUE(configure(
        s, "",
        host(s,
             // php-cgi answers only requests that carry REDIRECT_STATUS, as a server sets it.
             "<port>8080</port><scripting><enabled>yes</enabled><environment><var><name>REDIRECT_STATUS"
             "</name><value>200</value></var></environment><paths><path><vpath>/cgi-bin</vpath></path>"
             "</paths><interpreters><interpreter><file>/bin/sh</file><ext>sh</ext></interpreter>"
             "<interpreter><file>/usr/bin/php-cgi</file><updatepaths>yes</updatepaths><ext>php</ext>"
             "</interpreter></interpreters></scripting><ssi><enabled>yes</enabled><extensions><ext>shtml"
             "</ext></extensions><execgipaths><path>/cgi-bin/</path></execgipaths></ssi>")));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(keldon::test::await_http(kPlain + "/"));
    struct Case {
        const char* name;
        std::string args;
        const char* body;  // what the script printed; none for HEAD
    };
    const Case cases[] = {
        {"a file for an interpreter", kPlain + "/cgi-bin/hello.sh", "ran\n"},
        {"a program its owner may run", kPlain + "/cgi-bin/tool.cgi", "ran\n"},
        {"an extension whose interpreter adds its paths", kPlain + "/app/page.php", "ran"},
        {"PATH_INFO after the script", kPlain + "/cgi-bin/hello.sh/more/path", "ran\n"},
        {"HEAD", "-I " + kPlain + "/cgi-bin/hello.sh", ""},
        {"HEAD of a program", "-I " + kPlain + "/cgi-bin/tool.cgi", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -i puts the response head in front of the body, so one string serves to check the
        // status, the body and the absence of the source.
        std::string out = curl("-i " + c.args);
        EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
        size_t end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << out;
        // For the HEAD rows nothing may follow the blank line.
        EXPECT_EQ(out.substr(end + 4), c.body);
    }
    // Each include and exec got the script's answer.
    EXPECT_EQ(curl(kPlain + "/docs.shtml"), "A[ran\n]\nB[ran\n]\nC[ran\n]\nD[ran]\n");
    EXPECT_EQ(curl(kPlain + "/cgi-bin/readme.txt"), "plain readme");
    EXPECT_EQ(p.stop(), 0);
}

// A script that prints its environment is called once over each port, and the two outputs are
// compared: TLS variables belong to the secure one alone, while the forwarded address and the
// counters are checked on the plain one.
TEST(HostModulesE2e, ScriptsSeeTlsStatisticsAndForwardedVariables) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(prepare(s));
    ASSERT_TRUE(s.page("cgi-bin/env.sh", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\nenv\n"));
    ASSERT_TRUE(configure(
        s,
        "<rpaf><enabled>yes</enabled>"
        "<forwardedforheaders><header>X-Forwarded-For</header></forwardedforheaders>"
        "<proxies><allowed><ip>127.0.0.1</ip></allowed></proxies></rpaf>",
        host(s, kTwinPorts +
                    "<scripting><enabled>yes</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths>"
                    "<interpreters><interpreter><file>/bin/sh</file><ext>sh</ext></interpreter>"
                    "</interpreters></scripting>")));
    keldon::test::keldonws p(s, KELDON_TEST_KELDONWS);
    ASSERT_TRUE(keldon::test::await_http(kPlain + "/"));
    std::string plain = curl("-H 'X-Forwarded-For: 203.0.113.7' " + kPlain + "/cgi-bin/env.sh");
    // Checked first, because the source of the script would make the later look-ups fail in
    // misleading ways.
    ASSERT_NE(plain.rfind("#!", 0), 0u) << "the script was served as a file";
    std::string secure = curl("-k --http1.1 " + kSecure + "/cgi-bin/env.sh");
    // Splits the output into whole lines, so that a variable is matched with its full value. At a
    // last line without a line feed, substr runs to the end of the text and the loop stops.
    auto lines = [](const std::string& out) {
        std::set<std::string> l;
        for (size_t pos = 0; pos < out.size();) {
            size_t eol = out.find('\n', pos);
            l.insert(out.substr(pos, eol - pos));
            pos = eol == std::string::npos ? out.size() : eol + 1;
        }
        return l;
    };
    auto value = [](const std::string& out, const std::string& name) {
        std::string text = "\n" + out;  // every line, the first too, follows a line feed
        size_t at = text.find("\n" + name + "=");
        if (at == std::string::npos) {
            return std::string("<none>");
        }
        // Skips the line feed, the name and the "=": for SSL_CIPHER, 10 letters long, the value
        // starts 12 characters on.
        size_t start = at + name.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    };
    std::set<std::string> sv = lines(secure);
    EXPECT_EQ(sv.count("SSL_SERVER_S_DN_CN=localhost"), 1u) << secure;
    EXPECT_EQ(sv.count("SSL_SERVER_S_DN_O=Keldon Test"), 1u);
    EXPECT_NE(value(secure, "SSL_PROTOCOL"), "<none>");
    EXPECT_NE(value(secure, "SSL_CIPHER"), "<none>");
    // The HTTPS_ names must carry the same values as their SSL_ counterparts, so each pair is
    // compared without fixing the cipher or the subject's format.
    EXPECT_EQ(value(secure, "HTTPS_CIPHER"), value(secure, "SSL_CIPHER"));
    EXPECT_EQ(value(secure, "HTTPS_SERVER_SUBJECT"), value(secure, "SSL_SERVER_S_DN"));
    EXPECT_EQ(value(plain, "SSL_PROTOCOL"), "<none>") << plain;
    EXPECT_EQ(value(plain, "SSL_SERVER_S_DN"), "<none>");
    EXPECT_EQ(value(plain, "REMOTE_ADDR"), "203.0.113.7");
    // Ten statistics counters and three compression counters, each of the host and of the
    // server.
    size_t stats = 0;
    size_t compress = 0;
    // Each comparison adds 1 when it holds. The compression counters carry the X_KELDON_STATS_
    // prefix too and so count in both sums: (10 + 3) * 2 = 26, of which 3 * 2 = 6 are for
    // compression. A new counter changes these totals.
    for (const std::string& l : lines(plain)) {
        stats += l.rfind("X_KELDON_STATS_", 0) == 0;
        compress += l.find("_COMPRESS_") != std::string::npos;
    }
    EXPECT_EQ(stats, 26u) << plain;
    EXPECT_EQ(compress, 6u);
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
