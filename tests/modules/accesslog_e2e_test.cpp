// Access logs through the real keldonws with curl as the client: Common, Combined and W3C
// lines with the server's time-zone offset, hostile requests that each give one
// well-formed line, parallel requests, size rotation keeping every line across the
// archives, and a period rotation under faketime making the dated archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/log_lines.h"

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::lines_of;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::site;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;
constexpr const char* kUrl = "http://127.0.0.1:8080";

std::string host(const std::string& log) {
    return "<host><path>htdocs/</path><running>yes</running><id>1</id><port>8080</port><log>" + log +
           "</log></host>";
}

const std::string kW3C =
    "<log><formats><format><name>w3c</name><fields>"
    "<field><source>x-general</source><attr>date</attr></field>"
    "<field><source>x-general</source><attr>time</attr></field>"
    "<field><source>x-general</source><attr>c-ip</attr></field>"
    "<field><source>x-general</source><attr>cs-method</attr></field>"
    "<field><source>x-general</source><attr>cs-uri-stem</attr></field>"
    "<field><source>x-general</source><attr>cs-uri-query</attr></field>"
    "<field><source>x-general</source><attr>sc-status</attr></field>"
    "<field><source>cs</source><attr>User-Agent</attr></field>"
    "</fields></format></formats></log>";

// A well-formed field of a W3C line: a plain token or a quoted text with doubled quotes.
const std::string kW3CField = R"((?:[^ "]+|"(?:[^"]|"")*"))";
const std::string kW3CLine = R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1 [A-Z]+ )" +
                             kW3CField + " " + kW3CField + R"( \d{3} )" + kW3CField + "$";
// Combined with nothing in a quoted part but printable bytes other than '"' and '\'.
const std::string kQuoted = R"("(?:[^"\\\x00-\x1f\x7f]|\\x[0-9A-F]{2})*")";
const std::string kCombinedTail = R"( \d{3} \d+ )" + kQuoted + " " + kQuoted + "$";

// Runs keldonws on the site with the extra environment, waits until it answers.
struct running {
    running(const site& s, const std::vector<std::pair<std::string, std::string>>& env) {
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        program = std::make_unique<keldon::test::keldonws>(s, kProgram);
        for (const auto& e : env) {
            unsetenv(e.first.c_str());
        }
    }
    std::unique_ptr<keldon::test::keldonws> program;
};

TEST(AccessLogE2E, LinesCarryTheServersZoneOffset) {
    if (!run_in_own_netns()) {
        return;
    }
    struct {
        const char* tz;
        const char* offset;
    } zones[] = {{"IST-5:30", "+0530"}, {"NST3:30", "-0330"}};
    for (const auto& z : zones) {
        site s;
        ASSERT_TRUE(s.page("a.txt", "0123456789"));
        std::string combined = s.file("combined.log");
        std::string w3c = s.file("w3c.log");
        ASSERT_TRUE(
            s.configure(kW3C + host("<file>" + combined + "</file><format>.combined</format>") +
                        "<host><path>htdocs/</path><running>yes</running><id>2</id><port>8081</port><log>"
                        "<file>" +
                        w3c + "</file><format>W3C</format></log></host>"));
        running r(s, {{"TZ", z.tz}});
        ASSERT_TRUE(r.program->started());
        ASSERT_TRUE(await_http(std::string(kUrl) + "/a.txt")) << read_file(s.file("out.log"));
        ASSERT_TRUE(await_http("http://127.0.0.1:8081/a.txt"));
        curl("-o /dev/null -A 'curl \"x\"' -e http://ref/ " + std::string(kUrl) + "/a.txt?x=1");
        curl("-o /dev/null -A 'curl \"x\"' 'http://127.0.0.1:8081/a.txt?x=1'");
        r.program->stop();
        std::vector<std::string> c = lines_of(read_file(combined));
        ASSERT_EQ(c.size(), 2u) << read_file(combined);
        EXPECT_TRUE(keldon::test::matches(
            c[1],
            (R"(^127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} \)" + std::string(z.offset) +
             R"(\] "GET /a\.txt\?x=1 HTTP/1\.1" 200 10 "http://ref/" "curl \\x22x\\x22"$)")))
            << c[1];
        std::vector<std::string> w = lines_of(read_file(w3c));
        ASSERT_EQ(w.size(), 4u) << read_file(w3c);
        EXPECT_EQ(w[0], "#Version: 1.0");
        EXPECT_EQ(w[1],
                  "#Fields: date time c-ip cs-method cs-uri-stem cs-uri-query sc-status cs(User-Agent)");
        EXPECT_TRUE(keldon::test::matches(w[3], (kW3CLine))) << w[3];
        EXPECT_NE(w[3].find(" GET /a.txt x=1 200 \"curl \\x22x\\x22\""), std::string::npos) << w[3];
    }
}

TEST(AccessLogE2E, HostileRequestsEachGiveOneWellFormedLine) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    ASSERT_TRUE(s.page("a.txt", "0123456789"));
    std::string combined = s.file("combined.log");
    std::string w3c = s.file("w3c.log");
    ASSERT_TRUE(s.configure(kW3C + host("<file>" + combined + "</file><format>.combined</format>") +
                            "<host><path>htdocs/</path><running>yes</running><id>2</id><port>8081</port><log>"
                            "<file>" +
                            w3c + "</file><format>w3c</format></log></host>"));
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http(std::string(kUrl) + "/a.txt")) << read_file(s.file("out.log"));
    ASSERT_TRUE(await_http("http://127.0.0.1:8081/a.txt"));
    // Encoded quotes, backslashes and tabs decode into the path, encoded CR and LF stay in the
    // query; raw quotes, backslashes and tabs go in the Referer and the User-Agent. (Raw
    // control bytes in a request are refused by the parser before any host sees them.)
    struct {
        const char* options;
        const char* path;
    } hostile[] = {
        {"", "/a%22b%5Cc%09d.txt"},
        {"", "/a.txt?q=%0d%0a%22%5c%22"},
        {"-e 'http://r/\" \\\\\" \"x'", "/a.txt"},
        {"-A '\"] \\\\ \"\"'", "/a.txt"},
        {"-A \"$(printf 'tab\\there')\"", "/a.txt"},
    };
    size_t sent = 0;
    for (const auto& h : hostile) {
        for (const char* base : {kUrl, "http://127.0.0.1:8081"}) {
            curl("-o /dev/null " + std::string(h.options) + " " +
                 keldon::test::shell_quote(std::string(base) + h.path));
        }
        ++sent;
    }
    p.stop();
    // An earlier line came from await_http on each host.
    std::vector<std::string> c = lines_of(read_file(combined));
    ASSERT_EQ(c.size(), sent + 1) << read_file(combined);
    for (const std::string& line : c) {
        EXPECT_TRUE(
            keldon::test::matches(line, (R"(^127\.0\.0\.1 - - \[[^\]]+\] )" + kQuoted + kCombinedTail)))
            << line;
    }
    std::vector<std::string> w = lines_of(read_file(w3c));
    ASSERT_EQ(w.size(), sent + 3) << read_file(w3c);
    for (size_t i = 2; i < w.size(); ++i) {
        EXPECT_TRUE(keldon::test::matches(w[i], (kW3CLine))) << w[i];
        EXPECT_EQ(w[i].find_first_of("\r\t\x07"), std::string::npos) << w[i];
    }
    EXPECT_NE(read_file(w3c).find(" /a\\x22b/c\\x09d.txt "), std::string::npos) << read_file(w3c);
}

// The n of each "?n=N" request found in the lines, with a check that every line is a
// whole Common line.
void collect(const std::string& text, std::multiset<int>* seen) {
    const std::string line = R"(127\.0\.0\.1 - - \[[^\]]+\] "GET /a\.txt\?n=(\d+) HTTP/1\.1" 200 10)";
    for (const std::string& l : lines_of(text)) {
        std::string n;
        EXPECT_TRUE(keldon::test::matches(l, line, &n)) << l;
        if (!n.empty()) {
            seen->insert(std::atoi(n.c_str()));
        }
    }
}

std::string parallel_requests(int count) {
    return "seq 1 " + std::to_string(count) +
           " | xargs -P 40 -I{} curl -s -o /dev/null --max-time 20 --retry 2 --retry-connrefused "
           "'http://127.0.0.1:8080/a.txt?n={}'";
}

// Serves 200 parallel requests of /a.txt?n=1..200 on a host logging to the file (with the
// rotation element given); the probe that waits for the program is not logged.
void serve_parallel(const site& s, const std::string& log, const std::string& rotation) {
    ASSERT_TRUE(s.page("a.txt", "0123456789"));
    ASSERT_TRUE(s.configure(host("<file>" + log + "</file><denied><path>/probe</path></denied>" + rotation)));
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http(std::string(kUrl) + "/probe")) << read_file(s.file("out.log"));
    keldon::test::shell_result r = shell(parallel_requests(200));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(p.stop(), 0) << read_file(s.file("out.log"));
}

TEST(AccessLogE2E, ParallelRequestsGiveOneWholeLineEach) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    std::string log = s.file("access.log");
    ASSERT_NO_FATAL_FAILURE(serve_parallel(s, log, ""));
    std::multiset<int> seen;
    collect(read_file(log), &seen);
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 200u);
}

TEST(AccessLogE2E, SizeRotationKeepsEveryLineAcrossTheArchives) {
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    std::string log = s.file("access.log");
    ASSERT_NO_FATAL_FAILURE(serve_parallel(s, log, "<rotation><type>1</type><sizek>1</sizek></rotation>"));
    std::multiset<int> seen;
    collect(read_file(log), &seen);
    int archives = 0;
    for (int n = 0; n < 100; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, ".%02d", n);
        std::string text = read_file(log + name);
        if (text.empty()) {
            break;
        }
        EXPECT_LE(text.size(), 1024u);
        collect(text, &seen);
        ++archives;
    }
    EXPECT_GT(archives, 5);
    EXPECT_EQ(shell("test -e " + keldon::test::shell_quote(log + ".0")).status, 1);
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 200u);
}

// The clock starts a few seconds before midnight (GMT) of a day of its own and runs on;
// file times are shifted with it. The line before midnight and the older one go into the
// archive named by that day, before the first line after midnight is written.
TEST(AccessLogE2E, APeriodRotationUnderFaketimeMakesTheDatedArchive) {
    if (!run_in_own_netns()) {
        return;
    }
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (shell(std::string("test -r ") + lib).status != 0) {
        GTEST_SKIP() << "faketime is not installed (scripts/install-deps)";
    }
    site s;
    ASSERT_TRUE(s.page("a.txt", "0123456789"));
    std::string log = s.file("access.log");
    ASSERT_TRUE(keldon::test::write_file(log, "an old line\n"));
    ASSERT_EQ(shell("mkdir " + s.file("archive")).status, 0);
    ASSERT_TRUE(s.configure(host("<file>" + log +
                                 "</file><rotation><type>2</type><period>daily</period>"
                                 "<localtime>no</localtime><fileprefix>day-</fileprefix><path>" +
                                 s.file("archive") + "</path></rotation>")));
    // The sanitizers' runtime wants to come first; the preloaded clock is harmless to it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    running r(s, {{"LD_PRELOAD", lib},
                  {"ASAN_OPTIONS", asan_options},
                  {"TZ", "UTC"},
                  {"FAKETIME", "@2030-01-01 23:59:54"},
                  {"DONT_FAKE_MONOTONIC", "1"}});
    ASSERT_TRUE(r.program->started());
    ASSERT_TRUE(await_http(std::string(kUrl) + "/a.txt?before")) << read_file(s.file("out.log"));
    // Lets the fake clock pass midnight.
    ASSERT_EQ(shell("sleep 7").status, 0);
    curl("-o /dev/null " + std::string(kUrl) + "/a.txt?after");
    r.program->stop();
    std::string archived = read_file(s.file("archive/day-2030_01_01"));
    EXPECT_EQ(archived.rfind("an old line\n", 0), 0u) << archived;
    EXPECT_NE(archived.find("[01/Jan/2030:23:59:"), std::string::npos) << archived;
    EXPECT_NE(archived.find("GET /a.txt?before"), std::string::npos) << archived;
    std::string fresh = read_file(log);
    EXPECT_TRUE(keldon::test::matches(
        fresh,
        (R"(^127\.0\.0\.1 - - \[02/Jan/2030:00:00:\d{2} \+0000\] "GET /a\.txt\?after HTTP/1\.1" 200 10\n)")))
        << fresh;
}

}  // namespace
