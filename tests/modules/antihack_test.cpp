/*
 * Runs the antihack module on a test server and checks how it reads its settings, counts client
 * errors per address, bans addresses and keeps the bans in the configuration. A finished request
 * goes through the host's last phase, which adds its error to the client's record; past the
 * threshold the record is replaced by a ban. The server's connection phase then looks the peer up
 * in the ban list and aborts or continues. Both paths share the conf behind data_. The conf must
 * be created, then configured, and the host attached after that, because attaching adds a hook
 * only when the module is enabled.
 */
#include "modules/antihack.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/hostmodules.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "tests/modules/support/access_support.h"

namespace {

using keldon::test::AccessReport;
using keldon::test::Loopback;

std::string section(const std::string& inner) {
    return "<root><server><antihack>" + inner + "</antihack></server></root>";
}

// The fixture owns one server, one host and one loopback connection. data_ points at the server's
// current conf, so a test that creates the conf again has to fetch it again.
class AntihackTest : public keldon::test::AccessModuleTest {
protected:
    void SetUp() override {
        AccessModuleTest::SetUp();
        keldon_module_registries registries = keldon_module_keys;
        ASSERT_TRUE(keldon_antihack_install(&registries));
        ASSERT_TRUE(keldon_antihack_conf_create(server_));
        data_ = keldon_antihack_get(server_);
        ASSERT_NE(data_, nullptr);
    }
    void TearDown() override {
        // Closed before the base class tears down, since the connection was opened on its pool and
        // server.
        loop_.close();
        AccessModuleTest::TearDown();
    }
    // Configures the module from the section's inner text. The configure result.
    int configure(const std::string& inner) {
        // Returns the module's own result: 1 also when bad integers were only warned about, 0 when
        // the section is refused.
        load(section(inner), "root/server/antihack");
        return keldon_antihack_configure(server_, &cursor_);
    }
    // Enabled with that threshold, attached to the test host, with a real connection for
    // the requests.
    void start(uint32_t threshold, const std::string& more = "") {
        // The extra text is placed after the threshold inside the same section, which lets a test
        // add periods or exempt ranges. An ASSERT that fails here ends this helper but not the
        // calling test.
        ASSERT_EQ(configure("<enabled>yes</enabled><threshold>" + std::to_string(threshold) + "</threshold>" +
                            more),
                  1);
        ASSERT_EQ(keldon_antihack_attach_host(server_, host_), 1);
        ASSERT_TRUE(loop_.open(pool_, server_));
    }
    // One answered request from the client address, through host phase 6.
    void answer(const char* client, uint32_t status, bool internal = false) {
        // An internal request is one without a connection. The client's address is set on the
        // request itself below, so it can differ from the address of the peer.
        keldon_request* r = request("GET", "/x", internal ? nullptr : loop_.conn);
        ASSERT_NE(r, nullptr);
        keldon_ip* ip = keldon_ip_new(pool_, 0);
        ASSERT_TRUE(keldon_ip_parse(ip, client));
        ASSERT_TRUE(keldon_request_set_remote_address(r, ip));
        keldon_object_release(ip);
        ASSERT_TRUE(keldon_request_set_status(r, status));
        // The phase continues even for the request that triggers a ban: its answer is already
        // done, and the ban shows at the next connection.
        EXPECT_EQ(keldon_host_run_hooks(host_, KELDON_HPHASE_DONE, r, nullptr), KELDON_HOOK_CONTINUE);
    }
    bool banned(const char* address) {
        keldon_ip* ip = keldon_ip_new(pool_, 0);
        EXPECT_TRUE(keldon_ip_parse(ip, address));
        // Asks the ban list directly. Exemptions are not part of this question; they count in the
        // connection check, which connect_from runs.
        bool b = keldon_antihack_is_banned(server_, ip) == 1;
        keldon_object_release(ip);
        return b;
    }
    // The connection check for a peer at that address.
    int connect_from(const char* address) {
        // Rewrites the peer address of the one loopback connection, so any address can be tried
        // without a real client there. The new address stays on the connection until the next
        // call.
        EXPECT_TRUE(keldon_ipaddr_parse(&loop_.conn->remote, address));
        return keldon_httpd_run_hooks(server_, KELDON_SPHASE_CONNECTION, nullptr, loop_.conn);
    }
    void ban(const char* address, int64_t end) {
        keldon_ip* ip = keldon_ip_new(pool_, 0);
        ASSERT_TRUE(keldon_ip_parse(ip, address));
        // The end goes in by pointer because a null there asks for the default period. It may also
        // lie in the past, which some tests use to get a ban that is already over.
        ASSERT_EQ(keldon_antihack_ban(server_, ip, &end), 1);
        keldon_object_release(ip);
    }
    std::string address_of(uint32_t record) const {
        auto* r = static_cast<keldon_antihack_client*>(keldon_vector_get(data_->clients, record));
        char buf[KELDON_IPADDR_TEXT_SIZE];
        return keldon_ipaddr_to_text(&r->address->addr, buf);
    }
    int32_t hooks(int phase) const { return keldon_hooks_count(server_->hooks[phase]); }
    int32_t host_hooks(int phase) const { return keldon_hooks_count(host_->hooks[phase]); }

    keldon_antihack_conf* data_ = nullptr;
    Loopback loop_;
};

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// ---- configuration ---------------------------------------------------------------------------

TEST_F(AntihackTest, SettingsFromTheSection) {
    // The monitoring period has two defaults: 15 when the key is absent, but the 120 set at
    // creation when its value is malformed. A malformed number costs one warning and leaves the
    // creation value in place; configuring still succeeds.
    struct Case {
        const char* name;
        const char* inner;
        uint32_t ban_period, threshold, monitor_period;
        size_t warnings;
    };
    const Case cases[] = {
        {"absent keys", "<enabled>yes</enabled>", 300, 15, 15, 0},
        {"given",
         "<enabled>YES</enabled><banperiod>60</banperiod><threshold>3</threshold>"
         "<monitorperiod>30</monitorperiod>",
         60, 3, 30, 0},
        {"malformed keep the values of creation",
         "<enabled>yes</enabled><banperiod>x</banperiod><threshold>1O</threshold><monitorperiod>2 "
         "m</monitorperiod>",
         300, 15, 120, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new conf so that the values of the case before do not carry
        // over.
        ASSERT_TRUE(keldon_antihack_conf_create(server_));
        data_ = keldon_antihack_get(server_);
        // Reports pile up over the cases, so only those after this mark belong to the current one.
        size_t before = reports().size();
        ASSERT_EQ(configure(c.inner), 1);
        EXPECT_EQ(data_->enabled, 1u);
        EXPECT_EQ(data_->ban_period, c.ban_period);
        EXPECT_EQ(data_->threshold, c.threshold);
        EXPECT_EQ(data_->monitor_period, c.monitor_period);
        std::vector<AccessReport> got = reports();
        ASSERT_EQ(got.size() - before, c.warnings);
        for (size_t i = before; i < got.size(); i++) {
            EXPECT_EQ(got[i].message, "Bad integer");
            EXPECT_EQ(got[i].severity, KELDON_SEVERITY_WARNING);
        }
    }
}

TEST_F(AntihackTest, DisabledReadsNothingAndHooksNothing) {
    // The malformed threshold and the bad range would give a warning and a failure if they were
    // read. Success with no report shows that reading stops at the disabled flag.
    ASSERT_EQ(configure("<enabled>no</enabled><threshold>x</threshold><denied><ip>bad</ip></denied>"), 1);
    EXPECT_EQ(data_->enabled, 0u);
    EXPECT_EQ(data_->threshold, KELDON_ANTIHACK_THRESHOLD);
    EXPECT_EQ(keldon_array_count(data_->exempt), 0u);
    EXPECT_EQ(hooks(KELDON_SPHASE_CONNECTION), 0);
    EXPECT_TRUE(reports().empty());
    // Attaching a host while disabled succeeds but adds no hook.
    EXPECT_EQ(keldon_antihack_attach_host(server_, host_), 1);
    EXPECT_EQ(host_hooks(KELDON_HPHASE_DONE), 0);
}

TEST_F(AntihackTest, MalformedEnabledFailsWithACriticalReport) {
    // Unlike a malformed number, a malformed switch fails the configuration, since there is no
    // telling whether the module should run.
    EXPECT_EQ(configure("<enabled>maybe</enabled>"), 0);
    std::vector<AccessReport> got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "Bad Boolean");
    EXPECT_EQ(got[0].severity, KELDON_SEVERITY_CRITICAL);
    EXPECT_EQ(hooks(KELDON_SPHASE_CONNECTION), 0);
}

TEST_F(AntihackTest, InvalidExemptRangeFails) {
    // One bad range fails the whole section even though a good one comes first, and the connection
    // hook is not added.
    EXPECT_EQ(configure("<enabled>yes</enabled><denied><ip>10.0.0.0/8</ip><ip>not an address</ip></denied>"),
              0);
    EXPECT_EQ(hooks(KELDON_SPHASE_CONNECTION), 0);
}

TEST_F(AntihackTest, EnabledAddsTheConnectionHookAndTheHostHook) {
    start(15, "<denied><ip>10.9.0.0/16</ip></denied>");
    EXPECT_EQ(hooks(KELDON_SPHASE_CONNECTION), 1);
    EXPECT_EQ(host_hooks(KELDON_HPHASE_DONE), 1);
    // The configured range, then the two loopback addresses.
    EXPECT_EQ(keldon_array_count(data_->exempt), 3u);
}

// ---- counting and the ban rule ---------------------------------------------------------------

TEST_F(AntihackTest, BanRuleWeighsClientErrorsTwice) {
    // A 400 weighs 2 and a 404 weighs 1, and a client is banned once its sum exceeds twice the
    // threshold. With threshold 15 the limit is 30: sixteen 400s make 32 and thirty-one 404s make
    // 31, while one fewer of either makes just 30. With threshold 2, a 400 and three 404s make 5,
    // over the limit of 4.
    struct Case {
        const char* name;
        uint32_t threshold;
        std::vector<uint32_t> statuses;  // the last one bans, none before it does
    };
    std::vector<Case> cases = {
        {"16th 400 with threshold 15", 15, std::vector<uint32_t>(16, 400)},
        {"31st 404 with threshold 15", 15, std::vector<uint32_t>(31, 404)},
        {"400 then three 404 with threshold 2", 2, {400, 404, 404, 404}},
        {"401 and 405, 408, 403 mixed with threshold 2", 2, {401, 405, 408, 403}},
    };
    // With threshold 0 the limit is 0, so a single error of each counted status is enough.
    for (uint32_t status : {400u, 401u, 403u, 404u, 405u, 408u}) {
        cases.push_back({"threshold 0, first error", 0, {status}});
    }
    start(15);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.statuses.back()));
        // Changed in the conf directly, without configuring again: the hook compares with the
        // current value at each request.
        data_->threshold = c.threshold;
        // A new address for each case, so that no earlier ban or count plays a part.
        std::string client = "10.0.0." + std::to_string(++n);
        for (size_t i = 0; i + 1 < c.statuses.size(); i++) {
            answer(client.c_str(), c.statuses[i]);
            ASSERT_FALSE(banned(client.c_str())) << "after " << i + 1;
        }
        answer(client.c_str(), c.statuses.back());
        EXPECT_TRUE(banned(client.c_str()));
        // The record went with the ban.
        EXPECT_EQ(keldon_vector_count(data_->clients), 0u);
        EXPECT_EQ(connect_from(client.c_str()), KELDON_HOOK_ABORT);
    }
}

TEST_F(AntihackTest, OtherStatusesAreListedButNeverBan) {
    start(0);
    // These statuses go into the error list but raise neither counter, so the weighted sum stays 0
    // and does not exceed even a threshold of 0. Seven statuses sent 20 times each make the 140
    // entries below.
    for (uint32_t status : {402u, 406u, 407u, 409u, 410u, 429u, 499u}) {
        for (int i = 0; i < 20; i++) {
            answer("10.0.1.1", status);
        }
    }
    EXPECT_FALSE(banned("10.0.1.1"));
    ASSERT_EQ(keldon_vector_count(data_->clients), 1u);
    auto* record = static_cast<keldon_antihack_client*>(keldon_vector_get(data_->clients, 0));
    EXPECT_EQ(keldon_vector_count(record->errors), 140u);
    EXPECT_EQ(record->bad_requests + record->refused_requests, 0u);
}

TEST_F(AntihackTest, NonErrorsAndInternalRequestsAreNotCounted) {
    start(0);
    // 399 and 500 lie just outside the range of client errors, 400 to 499.
    for (uint32_t status : {200u, 304u, 399u, 500u, 503u}) {
        answer("10.0.1.2", status);
    }
    // A 404 would ban at threshold 0, so the missing connection is what keeps this one out of the
    // count.
    answer("10.0.1.2", 404, true);
    EXPECT_EQ(keldon_vector_count(data_->clients), 0u);
    EXPECT_FALSE(banned("10.0.1.2"));
}

TEST_F(AntihackTest, ExemptAddressesAreNeverCountedOrRefused) {
    start(0, "<denied><ip>10.9.0.0/16</ip><ip>127.0.0.1</ip></denied>");
    const char* clients[] = {"127.0.0.1", "::1", "::ffff:127.0.0.1", "10.9.3.4"};
    for (const char* client : clients) {
        SCOPED_TRACE(client);
        answer(client, 400);
        EXPECT_EQ(keldon_vector_count(data_->clients), 0u);
        EXPECT_EQ(keldon_vector_count(data_->bans), 0u);
    }
    // A loop of its own, because bans made by hand would break the empty ban list checked above.
    for (const char* client : clients) {
        SCOPED_TRACE(client);
        // Even a ban made by hand does not stop them.
        ban(client, now() + 3600);
        EXPECT_EQ(connect_from(client), KELDON_HOOK_CONTINUE);
    }
    // 127.0.0.2 is no loopback exemption.
    answer("127.0.0.2", 400);
    EXPECT_TRUE(banned("127.0.0.2"));
}

TEST_F(AntihackTest, ErrorsExpireAfterTheMonitoringPeriod) {
    start(15, "<monitorperiod>60</monitorperiod>");
    for (int i = 0; i < 3; i++) {
        answer("10.0.2.1", 400);
    }
    ASSERT_EQ(keldon_vector_count(data_->clients), 1u);
    auto* record = static_cast<keldon_antihack_client*>(keldon_vector_get(data_->clients, 0));
    EXPECT_EQ(record->bad_requests, 3u);
    // A request dated after every listed expiry finds them gone.
    ASSERT_EQ(keldon_antihack_count_error(server_, data_, record, now() + 61, 404), 1);
    // The listed errors expired at about now plus 60, before the given time of now plus 61.
    // Dropping them from the list also takes them out of the counters, so just the new 404 is
    // left.
    EXPECT_EQ(record->bad_requests, 0u);
    EXPECT_EQ(record->refused_requests, 1u);
    EXPECT_EQ(keldon_vector_count(record->errors), 1u);
    EXPECT_GE(record->last_expiry, now() + 59);
}

TEST_F(AntihackTest, RecordsOfOtherClientsGoOnceTheirLastErrorExpired) {
    start(15);
    answer("10.0.3.1", 404);
    answer("10.0.3.2", 404);
    ASSERT_EQ(keldon_vector_count(data_->clients), 2u);
    // Dated back by hand to avoid waiting out the period. The next error of another client sweeps
    // out this record and then adds its own, so the count stays 2 and the second record moves to
    // the front.
    static_cast<keldon_antihack_client*>(keldon_vector_get(data_->clients, 0))->last_expiry = now() - 10;
    answer("10.0.3.3", 404);
    ASSERT_EQ(keldon_vector_count(data_->clients), 2u);
    EXPECT_EQ(address_of(0), "10.0.3.2");
    EXPECT_EQ(address_of(1), "10.0.3.3");
}

// ---- bans and the connection check -------------------------------------------------------------

TEST_F(AntihackTest, ConnectionCheckDropsBannedPeersAndForgetsEndedBans) {
    start(15);
    ban("10.0.4.1", now() + 3600);
    // A ban that is over from the start. It goes from the list while other peers are being
    // checked, before its own address connects.
    ban("10.0.4.2", now() - 1);
    EXPECT_EQ(connect_from("10.0.4.1"), KELDON_HOOK_ABORT);
    // A dual-stack listener reports IPv4 peers in the mapped form.
    EXPECT_EQ(connect_from("::ffff:10.0.4.1"), KELDON_HOOK_ABORT);
    EXPECT_EQ(connect_from("10.0.4.3"), KELDON_HOOK_CONTINUE);
    EXPECT_EQ(keldon_vector_count(data_->bans), 1u);  // the ended one was removed
    EXPECT_EQ(connect_from("10.0.4.2"), KELDON_HOOK_CONTINUE);
}

TEST_F(AntihackTest, ALaterEndReplacesAnEarlierBanAndNeverTheReverse) {
    start(15);
    int64_t t = now();
    ban("10.0.5.1", t + 100);
    ban("10.0.5.1", t + 50);
    ASSERT_EQ(keldon_vector_count(data_->bans), 1u);
    EXPECT_EQ(static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data_->bans, 0))->end, t + 100);
    // The mapped form finds the entry of the plain IPv4 address, so the end moves and no second
    // entry appears.
    ban("::ffff:10.0.5.1", t + 200);
    ASSERT_EQ(keldon_vector_count(data_->bans), 1u);
    EXPECT_EQ(static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data_->bans, 0))->end, t + 200);
    // Without an end: now plus the ban period.
    keldon_ip* ip = keldon_ip_new(pool_, 0);
    ASSERT_TRUE(keldon_ip_parse(ip, "10.0.5.2"));
    ASSERT_EQ(keldon_antihack_ban(server_, ip, nullptr), 1);
    keldon_object_release(ip);
    ASSERT_EQ(keldon_vector_count(data_->bans), 2u);
    int64_t end = static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data_->bans, 1))->end;
    // A lower bound, since the clock may have moved on since t was taken.
    EXPECT_GE(end, t + KELDON_ANTIHACK_BAN_PERIOD);
}

TEST_F(AntihackTest, ForwardedClientIsBannedWhileItsProxyStillConnects) {
    start(0);
    // Errors are counted for the address on the request, while the connection check looks at the
    // peer's address. A ban on a forwarded client therefore leaves its proxy's connections alone.
    answer("10.0.6.9", 404);  // the request's client address, as forwarded
    EXPECT_TRUE(banned("10.0.6.9"));
    EXPECT_EQ(connect_from("10.0.6.1"), KELDON_HOOK_CONTINUE);  // the proxy
}

// ---- persistent data ---------------------------------------------------------------------------

TEST_F(AntihackTest, BansSurviveAWriteAndARead) {
    start(15);
    int64_t t = now();
    ban("10.0.7.1", t + 3600);
    ban("2001:db8::5", t + 7200);
    ban("10.0.7.2", t - 60);  // over, yet saved and loaded as it is
    keldon_conf_cursor c{};
    ASSERT_TRUE(keldon_conf_init(&c, pool_));
    // Write mode is on before the path is entered, because the new document has no such elements
    // yet and entering has to create them. The same mode decides which way persist works: with 1
    // it saves the bans, with 0 it loads them.
    keldon_conf_set_write_mode(&c, 1);
    ASSERT_TRUE(keldon_conf_enter_path(&c, "root/server/antihack", 0));
    EXPECT_EQ(keldon_antihack_persist(server_, &c), 1);
    keldon_string* ip0 = keldon_conf_get_string_at(&c, "blackip@0/ip", nullptr);
    keldon_string* ip1 = keldon_conf_get_string_at(&c, "blackip@1/ip", nullptr);
    ASSERT_NE(ip0, nullptr);
    ASSERT_NE(ip1, nullptr);
    EXPECT_STREQ(keldon_string_cstr(ip0), "10.0.7.1");
    EXPECT_STREQ(keldon_string_cstr(ip1), "2001:db8::5");
    keldon_object_release(ip0);
    keldon_object_release(ip1);
    EXPECT_TRUE(keldon_conf_exists(&c, "blackip@2/until"));
    EXPECT_FALSE(keldon_conf_exists(&c, "blackip@3"));

    // A fresh start reads them back, from a cursor that finds the elements.
    for (int i = 0; i < 3; i++) {
        // Three steps back up, one for each level of root/server/antihack, so that the path can be
        // entered again from the top.
        keldon_conf_leave(&c);
    }
    ASSERT_TRUE(keldon_conf_enter_path(&c, "root/server/antihack", 0));
    // The new conf starts without bans, so the three found below must come from the document.
    ASSERT_TRUE(keldon_antihack_conf_create(server_));
    data_ = keldon_antihack_get(server_);
    keldon_conf_set_write_mode(&c, 0);
    EXPECT_EQ(keldon_antihack_persist(server_, &c), 1);
    ASSERT_EQ(keldon_vector_count(data_->bans), 3u);
    EXPECT_EQ(static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data_->bans, 0))->end, t + 3600);
    EXPECT_EQ(static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data_->bans, 1))->end, t + 7200);
    EXPECT_TRUE(banned("10.0.7.1"));
    EXPECT_TRUE(banned("2001:db8::5"));
    // The ended ban is in the list again, but its end has passed, so the address does not count as
    // banned.
    EXPECT_FALSE(banned("10.0.7.2"));
    keldon_conf_close(&c);
}

TEST_F(AntihackTest, PersistedEntriesWithoutBothValuesAreSkipped) {
    load(section("<blackip><ip>10.0.8.1</ip><until>Fri, 31 Dec 2049 23:59:59 GMT</until></blackip>"
                 "<blackip><ip>10.0.8.2</ip></blackip>"
                 "<blackip><until>Fri, 31 Dec 2049 23:59:59 GMT</until></blackip>"
                 "<blackip><ip>nonsense</ip><until>Fri, 31 Dec 2049 23:59:59 GMT</until></blackip>"
                 "<blackip><ip>10.0.8.5</ip><until>someday</until></blackip>"
                 "<blackip><ip>10.0.8.6</ip><until>Fri, 31 Dec 2049 23:59:59 GMT</until></blackip>"),
         "root/server/antihack");
    EXPECT_EQ(keldon_antihack_persist(server_, &cursor_), 1);
    // Of six entries, the first and the last are kept. A missing or unreadable address or date
    // drops just its own entry; reading goes on and still returns 1.
    ASSERT_EQ(keldon_vector_count(data_->bans), 2u);
    EXPECT_TRUE(banned("10.0.8.1"));
    EXPECT_TRUE(banned("10.0.8.6"));
    EXPECT_FALSE(banned("10.0.8.2"));
    EXPECT_FALSE(banned("10.0.8.5"));
}

}  // namespace
