// Throttling through the real keldonws: downloads measured by curl against a 10 KB/s limit
// (one, two at once, and a slow client beside a fast one), and the per-address request limit
// with requests in progress, refused, ended early and from a second address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::status_of;

const std::string kPlain = "http://127.0.0.1:8080";
constexpr double kLimit = 10240;  // 10 KB per second

std::string host_element(const site& s, const std::string& inner) {
    return "<host><path>" + s.file("htdocs") + "</path><running>yes</running><port>8080</port>" + inner +
           "</host>";
}

// A running program with the server's throttle section and the host's inner elements.
struct throttled {
    site s;
    keldon::test::keldonws* p = nullptr;
    bool start(const std::string& server_section, const std::string& host_inner = "") {
        if (!s.configure("<throttle>" + server_section + "</throttle>" + host_element(s, host_inner)) ||
            !s.page("small.txt", "small") || !s.page("f40.bin", std::string(40960, 'a')) ||
            !s.page("f20a.bin", std::string(20480, 'b')) || !s.page("f20b.bin", std::string(20480, 'c')) ||
            !s.page("slow/f20.bin", std::string(20480, 'd'))) {
            return false;
        }
        p = new keldon::test::keldonws(s, KELDON_TEST_KELDONWS);
        return p->started() && keldon::test::await_http(kPlain + "/small.txt");
    }
    ~throttled() { delete p; }
};

// Runs the curl commands at once; each line of the result: bytes and seconds.
std::vector<std::pair<double, double>> downloads(const std::vector<std::string>& args) {
    keldon::test::temp_dir results;
    std::string cmd;
    for (size_t i = 0; i < args.size(); ++i) {
        cmd += "curl -s --max-time 30 -o /dev/null -w '%{size_download} %{time_total}\\n' " + args[i] +
               " > " + shell_quote(results.file(std::to_string(i))) + " & ";
    }
    cmd += "wait; cat";
    for (size_t i = 0; i < args.size(); ++i) {
        cmd += " " + shell_quote(results.file(std::to_string(i)));
    }
    std::istringstream in(shell(cmd).output);
    std::vector<std::pair<double, double>> out;
    double bytes = 0, seconds = 0;
    while (in >> bytes >> seconds) {
        out.emplace_back(bytes, seconds);
    }
    return out;
}

void expect_near_limit(double bytes, double seconds, const char* what) {
    ASSERT_GT(seconds, 0) << what;
    double rate = bytes / seconds;
    EXPECT_GT(rate, kLimit * 0.85) << what << ": " << bytes << " bytes in " << seconds << " s";
    EXPECT_LT(rate, kLimit * 1.15) << what << ": " << bytes << " bytes in " << seconds << " s";
}

TEST(ThrottleProgram, ServerBandwidthHoldsForOneAndTwoDownloads) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    throttled t;
    ASSERT_TRUE(t.start("<maxspeed>10</maxspeed>"));
    {
        auto r = downloads({kPlain + "/f40.bin"});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].first, 40960);
        expect_near_limit(r[0].first, r[0].second, "one download");
    }
    {
        auto r = downloads({kPlain + "/f20a.bin", kPlain + "/f20b.bin"});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].first + r[1].first, 40960);
        // Together they share the one limit.
        expect_near_limit(r[0].first + r[1].first, std::max(r[0].second, r[1].second), "two downloads");
    }
    EXPECT_EQ(t.p->stop(), 0);
}

TEST(ThrottleProgram, SlowClientLeavesFastClientItsLimit) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    throttled t;
    ASSERT_TRUE(t.start("<maxspeedperip>10</maxspeedperip>"));
    auto r =
        downloads({"--interface 127.0.0.2 --limit-rate 4K " + kPlain + "/f20a.bin", kPlain + "/f40.bin"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, 20480);
    EXPECT_EQ(r[1].first, 40960);
    expect_near_limit(r[1].first, r[1].second, "fast download beside a slow one");
    EXPECT_EQ(t.p->stop(), 0);
}

TEST(ThrottleProgram, RequestLimitPerAddress) {
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    throttled t;
    // Downloads under /slow share 10 KB/s, so two of them stay in progress for seconds.
    ASSERT_TRUE(
        t.start("<maxrequestsperip>2</maxrequestsperip>",
                "<throttle><enabled>yes</enabled><rules><rule><path>/slow</path><maxspeed>10</maxspeed>"
                "</rule></rules></throttle>"));
    // Below the count every request passes, one after another.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(status_of(kPlain + "/small.txt"), "200");
    }
    // Outside htdocs/: the mark is not the server's to serve.
    std::string done = t.s.file("downloads-done");
    // One download ends early (the client gives up), the other runs to its end.
    shell("(curl -s --max-time 1 -o /dev/null " + kPlain +
          "/slow/f20.bin & curl -s --max-time 30 -o /dev/null " + kPlain + "/slow/f20.bin & wait; touch " +
          shell_quote(done) + ") >/dev/null 2>&1 &");
    usleep(400000);
    EXPECT_EQ(status_of(kPlain + "/small.txt"), "429") << "a third request while two are in progress";
    EXPECT_EQ(status_of(kPlain + "/small.txt"), "429") << "a refused request frees no slot";
    EXPECT_EQ(status_of("--interface 127.0.0.2 " + kPlain + "/small.txt"), "200") << "another address";
    // Once the early one has gone, its slot is free again.
    std::string code;
    for (int i = 0; i < 60 && code != "200"; ++i) {
        usleep(100000);
        code = status_of(kPlain + "/small.txt");
    }
    EXPECT_EQ(code, "200");
    for (int i = 0; i < 100 && access(done.c_str(), F_OK) != 0; ++i) {
        usleep(100000);
    }
    // With both ended, two at once pass again.
    auto r = downloads({kPlain + "/small.txt", kPlain + "/small.txt"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first + r[1].first, 10);
    EXPECT_EQ(status_of(kPlain + "/small.txt"), "200");
    EXPECT_EQ(t.p->stop(), 0);
}

}  // namespace
