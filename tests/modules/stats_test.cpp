// Statistics: counting through real connections (plain, TLS, HTTP/2), twin host objects
// sharing one record, persist.data round trips, resets, uptime and the CGI variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/host.h"
#include "http/pipeline.h"
#include "modules/stats.h"
#include "runtime/date.h"
#include "runtime/thread.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;

// Gives the live record attached to a host under "stats" or to the server under "stats_server",
// not a copy. Tests write through this pointer to plant values such as an old start mark or a full
// 64-bit total, then call the public functions and look at the same record again. Two hosts that
// share a record give the same pointer here.
keldon_stats_counters* raw_record(void* object, const char* key) {
    return static_cast<keldon_stats_counters*>(keldon_object_get_data_by_name(object, key));
}

// The helpers return counters by value, so a test can keep one reading and compare it with a later
// one while requests go on changing the record. Tests that send requests call start() after their
// hosts, sharing and planted values are in place; the others call the stats functions directly.
class StatsTest : public ModuleTest {
protected:
    keldon_stats_counters host_stats(keldon_host* host) {
        // Zeroed first, so that a failed read, which is only a non-fatal failure here, does not
        // hand indeterminate values to the caller.
        keldon_stats_counters c{};
        EXPECT_EQ(keldon_stats_get_host(host, &c), 1);
        return c;
    }
    keldon_stats_counters server_stats() {
        keldon_stats_counters c{};
        EXPECT_EQ(keldon_stats_get_server(server_, &c), 1);
        return c;
    }
    // A client may see its response before the server has closed the request; the count
    // follows right after. Waits (bounded) until the server's total reaches n.
    bool wait_total(uint64_t n) {
        // 2000 rounds of 5 ms give at least 10 seconds of waiting before the answer is false. The
        // total is cumulative, so callers pass the number of all requests so far, not of the new
        // ones.
        for (int i = 0; i < 2000; ++i) {
            if (server_stats().total >= n) {
                return true;
            }
            keldon_sleep_ms(5);
        }
        return false;
    }
    std::string tls_get(uint16_t port, const std::string& path, const char* version) {
        // The version argument is a curl option such as "--http2". The -k accepts the test
        // certificate without verifying it, and the body is dropped, so the result is just the
        // status and protocol, as in "200 2".
        return curl(std::string("-k ") + version +
                    " -o /dev/null -w '%{http_code} %{http_version}' https://localhost:" +
                    std::to_string(port) + path);
    }
};

TEST_F(StatsTest, AMixOfRequestsCountsExactlyInTheSharedHostRecordAndTheServer) {
    uint16_t plain_port = free_port();
    uint16_t secure_port = free_port();
    uint16_t other_port = free_port();
    keldon_host* plain = add_host(plain_port);
    keldon_host* secure = add_host(secure_port, tls_context());
    keldon_host* other = add_host(other_port);
    ASSERT_NE(secure, nullptr);
    // Done before start(), so the first request already finds both hosts on one record. The
    // requests to the secure port below are then expected in the figures of the plain host.
    ASSERT_EQ(keldon_stats_share(secure, plain), 1);
    keldon_stats_last_request_ms = UINT32_MAX;  // no tick the test reaches
    start();

    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"text/html counts as HTML", get("/index.html"), "HTTP/1.1 200"},
        {"text/html with a charset is neither HTML nor image", get("/page.htm"), "HTTP/1.1 200"},
        {"image/png counts as image", get("/pic.png"), "HTTP/1.1 200"},
        {"a 404 counts as error", get("/missing.txt"), "HTTP/1.1 404"},
        {"a 304 counts as not modified, not as error",
         get("/a.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"), "HTTP/1.1 304"},
    };
    uint64_t received = 0;
    uint64_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = exchange(plain_port, c.request);
        // Twelve characters cover "HTTP/1.1 200": eight for the protocol, one space and three
        // digits. The reason phrase is left out of the comparison.
        EXPECT_EQ(status_line(raw).substr(0, 12), c.status) << raw;
        // This port speaks plain HTTP/1.1, so the raw length of each reply can be summed and
        // compared exactly with the byte counter.
        received += raw.size();
        // Waiting after each request keeps the counters settled at every step. Without it, the
        // reading taken after the loop could miss the last request.
        ASSERT_TRUE(wait_total(++n));
    }
    keldon_stats_counters before_tls = host_stats(plain);
    EXPECT_EQ(before_tls.bytes, received) << "status lines, headers and bodies as the client got them";

    EXPECT_EQ(tls_get(secure_port, "/a.txt", "--http1.1"), "200 1.1");
    ASSERT_TRUE(wait_total(++n));
    // Same path over the same secure port, but with HTTP/2, so of the two TLS requests only this
    // one may raise h2 while both raise https.
    EXPECT_EQ(tls_get(secure_port, "/a.txt", "--http2"), "200 2");
    ASSERT_TRUE(wait_total(++n));
    EXPECT_EQ(status_line(exchange(other_port, get("/a.txt"))), "HTTP/1.1 200 OK");
    ASSERT_TRUE(wait_total(++n));

    keldon_stats_counters p = host_stats(plain);
    keldon_stats_counters s = host_stats(secure);
    struct Field {
        const char* name;
        uint64_t host, server;
        uint64_t expected_host, expected_server;
    };
    keldon_stats_counters all = server_stats();
    // The host's total of 7 is five plain requests plus two over TLS. The server's 8 adds the one
    // request to the other host, which is a plain 200 for a text file and so changes no further
    // row.
    const Field fields[] = {
        {"total", p.total, all.total, 7, 8}, {"h2", p.h2, all.h2, 1, 1},
        {"https", p.https, all.https, 2, 2}, {"error", p.error, all.error, 1, 1},
        {"image", p.image, all.image, 1, 1}, {"notmodified", p.notmodified, all.notmodified, 1, 1},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.host, f.expected_host);
        EXPECT_EQ(f.server, f.expected_server);
    }
    // The built-in error page is HTML too, so index.html and the 404 count there.
    EXPECT_EQ(p.html, before_tls.html);
    EXPECT_EQ(p.html, 2u);
    // Only a lower bound, because curl discards the TLS replies and their exact size is not
    // measured here.
    EXPECT_GT(p.bytes, received);
    EXPECT_EQ(s.total, p.total) << "the twin reads the same record";
    EXPECT_EQ(s.bytes, p.bytes);
    keldon_stats_counters o = host_stats(other);
    EXPECT_EQ(o.total, 1u);
    // The secure host is left out of the sum: it reads the same record as the plain one, and
    // adding it would count those bytes twice.
    EXPECT_EQ(all.bytes, p.bytes + o.bytes);
    // The tick was set to UINT32_MAX before the start, so this also shows that a request has
    // overwritten it.
    EXPECT_LE(keldon_stats_last_request_ms.load(), keldon_clock_ms()) << "the tick of the last request";
}

TEST_F(StatsTest, InternalRequestsAreNotCounted) {
    keldon_host* host = add_host(free_port());
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/a.txt", nullptr, 0, host, nullptr);
    ASSERT_NE(r, nullptr);
    keldon_request_process(r);
    // The 200 shows that the request was really served, so the zero totals below do not come from
    // a request that failed early.
    EXPECT_EQ(keldon_request_status(r), 200);
    // Released before the counters are read, so that a count made while the request is torn down
    // would show as well.
    keldon_object_release(r);
    EXPECT_EQ(host_stats(host).total, 0u);
    EXPECT_EQ(server_stats().total, 0u);
}

TEST_F(StatsTest, PersistedCountersComeBackAndTheUptimeCarriesOn) {
    keldon_host* host = add_host(free_port());
    keldon_stats_counters* rec = raw_record(host, "stats");
    ASSERT_NE(rec, nullptr);
    rec->total = 18446744073709551615u;  // the whole 64-bit range survives
    rec->h2 = 2;
    rec->https = 3;
    rec->error = 4;
    rec->html = 5;
    rec->image = 6;
    rec->notmodified = 7;
    rec->bytes = 123456789012345;
    rec->previous_uptime = 1000;
    ASSERT_EQ(keldon_time_parse(rec->since, "Sun, 06 Nov 1994 08:49:37 GMT"), 1);

    // keldon_stats_persist_host works in both directions: in write mode it stores the record in
    // the section, otherwise it fills the record from it. The mode is switched back before the
    // values are read below.
    keldon_conf_set_write_mode(&cursor_, 1);
    ASSERT_EQ(keldon_conf_enter(&cursor_, "stats", 0), 0);  // a fresh section
    ASSERT_EQ(keldon_stats_persist_host(host, &cursor_), 1);
    // Leaves the section again, so that the "stats/..." paths used below start from the level
    // above it.
    keldon_conf_leave(&cursor_);
    keldon_conf_set_write_mode(&cursor_, 0);
    auto at = [this](const char* key) {
        keldon_string* s =
            keldon_conf_get_string_at(&cursor_, (std::string("stats/") + key).c_str(), nullptr);
        // The text is copied into a std::string before the object is released, since the pointer
        // from keldon_string_cstr belongs to that object.
        std::string v = s != nullptr ? keldon_string_cstr(s) : "<none>";
        if (s != nullptr) {
            keldon_object_release(s);
        }
        return v;
    };
    EXPECT_EQ(at("total"), "18446744073709551615");
    EXPECT_EQ(at("bytes"), "123456789012345");
    EXPECT_EQ(at("notmodified"), "7");
    EXPECT_EQ(at("since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    uint32_t saved_uptime = static_cast<uint32_t>(std::stoul(at("uptime")));
    // The saved uptime includes the 1000 seconds of earlier runs, so it cannot be lower even when
    // this run has just begun.
    EXPECT_GE(saved_uptime, 1000u);

    // A later run reads it into a fresh record.
    keldon_host* later = add_host(free_port());
    ASSERT_EQ(keldon_conf_enter(&cursor_, "stats", 0), 1);
    ASSERT_EQ(keldon_stats_persist_host(later, &cursor_), 1);
    keldon_conf_leave(&cursor_);
    keldon_stats_counters c = host_stats(later);
    EXPECT_EQ(c.total, 18446744073709551615u);
    EXPECT_EQ(c.h2, 2u);
    EXPECT_EQ(c.https, 3u);
    EXPECT_EQ(c.error, 4u);
    EXPECT_EQ(c.html, 5u);
    EXPECT_EQ(c.image, 6u);
    EXPECT_EQ(c.notmodified, 7u);
    EXPECT_EQ(c.bytes, 123456789012345u);
    // What one run saved as its whole uptime becomes the previous uptime of the next. If 1002 was
    // saved, the new record starts from 1002 and adds its own running time.
    EXPECT_EQ(c.previous_uptime, saved_uptime);
    EXPECT_GE(c.uptime, saved_uptime);
    char date[KELDON_DATE_HTTP_SIZE];
    ASSERT_EQ(keldon_time_format_buf(c.since, date, KELDON_TIME_HTTP), 1);
    EXPECT_STREQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(StatsTest, ReadingPersistedDataKeepsFieldsWhoseValueIsNoNumber) {
    struct Case {
        const char* name;
        const char* section;
        uint64_t total, error;
        uint32_t previous;
        bool since_read;
    };
    // Each case starts with total 77, error 5 and a date in 2001. A result of 0 therefore means
    // that a missing key overwrote the field, while 77 or 5 means that the field was left alone.
    const Case cases[] = {
        {"a missing key gives 0", "<stats><error>9</error><uptime>50</uptime></stats>", 0, 9, 50, false},
        {"a value that is no number leaves the field",
         "<stats><total>many</total><error>-3</error><uptime>50</uptime></stats>", 77, 5, 50, false},
        {"since is read with an uptime",
         "<stats><uptime>50</uptime><since>Sun, 06 Nov 1994 08:49:37 GMT</since></stats>", 0, 0, 50, true},
        {"since is not read without an uptime", "<stats><since>Sun, 06 Nov 1994 08:49:37 GMT</since></stats>",
         0, 0, 0, false},
        {"an unreadable since leaves the date", "<stats><uptime>50</uptime><since>yesterday</since></stats>",
         0, 0, 50, false},
    };
    keldon_host* host = add_host(free_port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_stats_counters* rec = raw_record(host, "stats");
        // The cases share one host and one record, so it is reset first; otherwise the uptime of
        // 50 read by one case could carry over into the next.
        keldon_stats_counters_reset(rec);
        rec->total = 77;
        rec->error = 5;
        // A date that is neither the one in the documents nor the current time, so the final check
        // can tell a kept date from one that was read.
        ASSERT_EQ(keldon_time_parse(rec->since, "Mon, 01 Jan 2001 00:00:00 GMT"), 1);
        load(std::string("<root>") + c.section + "</root>");
        ASSERT_EQ(keldon_conf_enter(&cursor_, "root", 0), 1);
        ASSERT_EQ(keldon_conf_enter(&cursor_, "stats", 0), 1);
        EXPECT_EQ(keldon_stats_persist(rec, &cursor_), 1);
        EXPECT_EQ(rec->total, c.total);
        EXPECT_EQ(rec->error, c.error);
        EXPECT_EQ(rec->previous_uptime, c.previous);
        char date[KELDON_DATE_HTTP_SIZE];
        ASSERT_EQ(keldon_time_format_buf(rec->since, date, KELDON_TIME_HTTP), 1);
        EXPECT_STREQ(date, c.since_read ? "Sun, 06 Nov 1994 08:49:37 GMT" : "Mon, 01 Jan 2001 00:00:00 GMT");
    }
    EXPECT_TRUE(new_errors().empty()) << "unreadable persistent values are not reported";
}

TEST_F(StatsTest, ResettingAHostResetsItsTwinAndResettingTheServerResetsEveryHost) {
    keldon_host* plain = add_host(free_port());
    keldon_host* secure = add_host(free_port());
    keldon_host* other = add_host(free_port());
    ASSERT_EQ(keldon_stats_share(secure, plain), 1);
    // Gives every field that is_reset looks at a value that it rejects, so a field skipped by a
    // reset is noticed.
    auto fill = [](keldon_stats_counters* r) {
        r->total = r->error = r->bytes = 10;
        r->previous_uptime = 500;
        r->uptime = 600;
        keldon_time_parse(r->since, "Sun, 06 Nov 1994 08:49:37 GMT");
    };
    auto is_reset = [](keldon_stats_counters* r) {
        keldon_time now{};
        keldon_time_now(&now);
        // If the difference cannot be computed and age is not written, it stays at 1073741824 and
        // fails the test against 3600. A reset must set since to the present, and the margin
        // allows for a slow run.
        int32_t age = 1 << 30;
        keldon_time_diff(&now, r->since, &age);
        return r->total == 0 && r->error == 0 && r->bytes == 0 && r->previous_uptime == 0 && r->uptime == 0 &&
               age >= 0 && age < 3600;
    };
    fill(raw_record(plain, "stats"));
    fill(raw_record(other, "stats"));
    fill(raw_record(server_, "stats_server"));
    // The reset goes through the secure host and is checked on the plain one, which shows that it
    // reaches the shared record. The other host and the server must keep their values.
    ASSERT_EQ(keldon_stats_reset_host(secure), 1);
    EXPECT_TRUE(is_reset(raw_record(plain, "stats")));
    EXPECT_FALSE(is_reset(raw_record(other, "stats")));
    EXPECT_FALSE(is_reset(raw_record(server_, "stats_server")));

    // Only this record needs filling again; the other host and the server still hold the values
    // from the first round, as the checks above have just shown.
    fill(raw_record(plain, "stats"));
    ASSERT_EQ(keldon_stats_reset_server(server_), 1);
    EXPECT_TRUE(is_reset(raw_record(plain, "stats")));
    EXPECT_TRUE(is_reset(raw_record(other, "stats")));
    EXPECT_TRUE(is_reset(raw_record(server_, "stats_server")));
}

TEST_F(StatsTest, AStoppedHostsUptimeStandsStillWhileTheServersRunsOn) {
    keldon_host* host = add_host(free_port());
    keldon_stats_counters* h = raw_record(host, "stats");
    keldon_stats_counters* s = raw_record(server_, "stats_server");
    h->previous_uptime = 7;
    // Counting began 100 seconds ago (tick seconds may start near 0: move the clock's
    // reading rather than the mark below it).
    uint32_t now = keldon_clock_seconds();
    // Uptime is measured from start_mark, so moving the mark back gives 100 seconds of running
    // time without a wait.
    h->start_mark = now - 100;
    s->start_mark = now - 100;
    ASSERT_EQ(keldon_stats_refresh_host_uptime(host), 1);
    EXPECT_GE(h->current_uptime, 100u);
    // The whole uptime is the current run plus earlier runs: 100 seconds now and 7 before give
    // 107.
    EXPECT_EQ(h->uptime, h->current_uptime + 7);

    // Taken from the record rather than assumed to be 100, as the clock may have moved on to the
    // next second.
    uint32_t frozen = h->current_uptime;
    // Clearing the options stops the host. This comes before the marks move, so the next refresh
    // already finds it stopped.
    ASSERT_EQ(keldon_host_set_options(host, 0), 1);
    // A host still counting would now show at least 1000 seconds, far from the frozen value, so
    // the two outcomes cannot be confused. The server gets the same mark and must follow it.
    h->start_mark = now - 1000;
    s->start_mark = now - 1000;
    ASSERT_EQ(keldon_stats_refresh_host_uptime(host), 1);
    ASSERT_EQ(keldon_stats_refresh_server_uptime(server_), 1);
    EXPECT_EQ(h->current_uptime, frozen);
    EXPECT_EQ(h->uptime, frozen + 7);
    EXPECT_GE(s->current_uptime, 1000u);
}

TEST_F(StatsTest, AScriptGetsTwentyVariablesServerFirst) {
    uint16_t port = free_port();
    keldon_host* host = add_host(port);
    keldon_stats_counters* h = raw_record(host, "stats");
    keldon_stats_counters* s = raw_record(server_, "stats_server");
    h->total = 11;
    h->bytes = 5000000000;  // beyond 32 bits
    s->total = 22;
    s->image = 3;
    h->previous_uptime = 40;
    start();
    std::string raw = exchange(port, get("/_env"));
    ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
    std::vector<std::pair<std::string, std::string>> stats;
    // The four characters skipped are the blank line that ends the headers, so only the body is
    // split into variables.
    for (const auto& v : env_lines(raw.substr(raw.find("\r\n\r\n") + 4))) {
        // rfind with position 0 matches only at the start of the name, so a variable with this
        // text further in is not taken.
        if (v.first.rfind("X_KELDON_STATS_", 0) == 0) {
            stats.push_back(v);
        }
    }
    const char* names[] = {"TOTAL", "H2",          "HTTPS",  "ERROR",  "HTML",
                           "IMAGE", "NOTMODIFIED", "OUTPUT", "UPTIME", "CURRENT_UPTIME"};
    // Fatal on purpose: the checks below index up to 19 and would read past the end of a shorter
    // list.
    ASSERT_EQ(stats.size(), 20u);
    // The order is part of what is tested: entry i belongs to the server and entry i + 10 to the
    // host. Entry 17 is thus the host's OUTPUT, and entries 18 and 19 its UPTIME and
    // CURRENT_UPTIME.
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(stats[i].first, std::string("X_KELDON_STATS_SERVER_") + names[i]);
        EXPECT_EQ(stats[i + 10].first, std::string("X_KELDON_STATS_HOST_") + names[i]);
    }
    // Still the planted 22, and 11 for the host below: the request that asks for the variables is
    // not yet part of the figures it gets.
    EXPECT_EQ(stats[0].second, "22");
    EXPECT_EQ(stats[5].second, "3");
    EXPECT_EQ(stats[10].second, "11");
    EXPECT_EQ(stats[17].second, "5000000000");
    EXPECT_GE(std::stoul(stats[18].second), 40u) << "the host's uptime includes earlier runs";
    EXPECT_EQ(std::stoul(stats[18].second), std::stoul(stats[19].second) + 40);
}

TEST_F(StatsTest, ASharedRecordLivesUntilItsLastHostGoes) {
    // Hosts made outside the server, so the test decides when each one goes.
    auto make = [this] {
        keldon_host* h = keldon_host_new(spool_, KELDON_OBJ_OWN_MUTEX, nullptr, 80, nullptr, "/tmp");
        // The registry goes on before the record is created, because the record is attached to the
        // host under a named key.
        EXPECT_EQ(keldon_object_set_keyreg(h, keldon_module_keys.host_registry), 1);
        EXPECT_EQ(keldon_stats_conf_create(h), 1);
        return h;
    };
    // Both orders are run, since the record must not depend on whether the host that brought it or
    // the one that joined it goes first.
    for (bool secure_first : {true, false}) {
        SCOPED_TRACE(secure_first ? "secure object goes first" : "plain object goes first");
        keldon_host* plain = make();
        keldon_host* secure = make();
        ASSERT_EQ(keldon_stats_share(secure, plain), 1);
        keldon_stats_counters* shared = raw_record(plain, "stats");
        EXPECT_EQ(raw_record(secure, "stats"), shared);
        // shares counts the hosts beyond the first: 1 for two hosts, and 0 once a single one is
        // left.
        EXPECT_EQ(shared->shares, 1);
        keldon_host* first = secure_first ? secure : plain;
        keldon_host* last = secure_first ? plain : secure;
        keldon_object_release(first);
        EXPECT_EQ(shared->shares, 0);
        keldon_stats_counters c{};
        EXPECT_EQ(keldon_stats_get_host(last, &c), 1);  // still readable: ASan watches
        // The last holder goes here, and the record with it, so the shared pointer is not used
        // after this line.
        keldon_object_release(last);
    }
}

TEST_F(StatsTest, ObjectsWithoutARecordAnswerPlainly) {
    keldon_host* bare = keldon_host_new(spool_, 0, nullptr, 80, nullptr, "/tmp");
    // The host gets its registry but no keldon_stats_conf_create, so the record is the only thing
    // it lacks.
    ASSERT_EQ(keldon_object_set_keyreg(bare, keldon_module_keys.host_registry), 1);
    keldon_stats_counters c{};
    EXPECT_EQ(keldon_stats_get_host(bare, &c), 0);
    // Read directly after the failing call, before another call can replace the error.
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_stats_reset_host(bare), 0);
    keldon_host* with = add_host(free_port());
    EXPECT_EQ(keldon_stats_share(with, bare), 0) << "nothing to share";
    // A placeholder host object is saved without a section of its own and without failing.
    keldon_conf_set_write_mode(&cursor_, 1);
    EXPECT_EQ(keldon_stats_persist_host(bare, &cursor_), 1);
    keldon_object_release(bare);
}

}  // namespace
