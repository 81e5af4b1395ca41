// Compression settings, the reading of Accept-Encoding, and the counters the console reads
// and resets.
#include <gtest/gtest.h>

#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "modules/gzip.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;

TEST(CompressAcceptEncoding, TokensWeightsAndCase) {
    struct Case {
        const char* value;
        int accepts;
    };
    // The name must match as a whole and without regard to case: x-gzip counts as gzip, while
    // xgzip and gzipped do not. A weight refuses when its value is zero, so q=0.000 gives 0 but
    // q=0.001 still gives 1. The last row pins that a bare * accepts even after gzip;q=0, so a
    // refused gzip entry does not settle the answer by itself.
    const Case cases[] = {
        {"gzip", 1},
        {"GZIP", 1},
        {"deflate, gzip", 1},
        {" gzip ;q=0.5 , br", 1},
        {"x-gzip", 1},
        {"*", 1},
        {"gzip;q=0", 0},
        {"gzip; q=0.000", 0},
        {"gzip;Q=0.0, deflate", 0},
        {"gzip;q=0.001", 1},
        {"deflate, br", 0},
        {"xgzip", 0},
        {"gzipped", 0},
        {"identity", 0},
        {"", 0},
        {"gzip;q=0, *;q=0", 0},
        {"gzip;q=0, *", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keldon_compress_accepts_gzip(c.value), c.accepts) << "\"" << c.value << "\"";
    }
    // Kept out of the table because a failing row prints its value as a string, which a null
    // pointer does not allow.
    EXPECT_EQ(keldon_compress_accepts_gzip(nullptr), 0);
}

class CompressTest : public ModuleTest {
protected:
    // The base set-up comes first because the calls after it use server_ and add_host, which this
    // class inherits. The server's configuration is created before any host gets its own.
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_compress_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_compress_server_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_compress_server_conf_create(server_), 1);
        host_ = add_host(free_port());
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(keldon_compress_conf_create(host_), 1);
    }
    // A null list means that nothing is hooked in the output phase. Rank 0 is a valid place in the
    // list, so absence shows as a negative rank.
    bool has_filter() {
        keldon_hooks* list = host_->hooks[KELDON_HPHASE_OUTPUT];
        return list != nullptr && keldon_hooks_rank_of(list, keldon_compress_filter) >= 0;
    }
    // has_filter looks at this host, so a test that makes another one must store it here before
    // asking.
    keldon_host* host_ = nullptr;
};

TEST_F(CompressTest, SettingsAndHooks) {
    struct Case {
        const char* section;
        int result;
        int32_t level;
        bool hooks;
    };
    // An accepted level above the range is clamped (14 is read back as 9), and level 0 is valid
    // but leaves the filter out. A section with an unreadable value returns 0 and must not hook
    // the filter either.
    const Case cases[] = {
        {"<compress><level>0</level></compress>", 1, 0, false},
        {"<compress><level>14</level><errorpages>yes</errorpages></compress>", 1, 9, true},
        {"<compress><errorpages>maybe</errorpages></compress>", 0, 6, false},
        {"<compress><level>x</level></compress>", 0, 6, false},
        {"<compress><scope><order>xy</order></scope></compress>", 0, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // Each row gets a new host on its own port, so that neither settings nor hooks of an
        // earlier row can decide its result.
        keldon_host* h = add_host(free_port());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(keldon_compress_conf_create(h), 1);
        host_ = h;
        EXPECT_EQ(configure(c.section, "compress", keldon_compress_configure, h), c.result);
        keldon_compress_conf conf{};
        ASSERT_EQ(keldon_compress_get_host_counters(h, &conf), 1);
        // The level is compared for accepted sections alone; the refused rows are judged by their
        // result and their hooks.
        if (c.result) {
            EXPECT_EQ(conf.level, c.level);
        }
        EXPECT_EQ(has_filter(), c.hooks);
        // The CGI variables exist whatever the settings.
        EXPECT_GE(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_CGI_ENV], keldon_compress_cgi_vars), 0);
    }
}

TEST_F(CompressTest, MimePatternsAndScopeAreRead) {
    ASSERT_EQ(
        configure("<compress><scope><allow><path>/a/</path><path>/b</path></allow><deny><path>/a/x</path>"
                  "</deny><order>da</order></scope><mimes><allow><mime>text/*</mime><mime></mime>"
                  "<mime>application/json; charset=utf-8</mime></allow></mimes></compress>",
                  "compress", keldon_compress_configure, host_),
        1);
    keldon_compress_conf conf{};
    ASSERT_EQ(keldon_compress_get_host_counters(host_, &conf), 1);
    // The order "da" is read back as 0.
    EXPECT_EQ(conf.order, 0);
    EXPECT_EQ(conf.allow->count, 2u);
    EXPECT_EQ(conf.deny->count, 1u);
    EXPECT_EQ(conf.mimes->count, 2u) << "the empty pattern is skipped";
    EXPECT_TRUE(has_filter());
}

TEST_F(CompressTest, CountersReadAndResetPerObject) {
    // The reset hands back the live record and not a copy: the numbers written through it below
    // are what the getters then return.
    keldon_compress_conf* rec = keldon_compress_reset_host_counters(host_);
    ASSERT_NE(rec, nullptr);
    // In the order total, original, compressed, as the checks below read them back.
    rec->counters = {3, 30000, 9000};
    keldon_compress_counters* server = keldon_compress_reset_server_counters(server_);
    ASSERT_NE(server, nullptr);
    *server = {5, 50000, 15000};
    keldon_compress_conf copy{};
    ASSERT_EQ(keldon_compress_get_host_counters(host_, &copy), 1);
    EXPECT_EQ(copy.counters.total, 3u);
    EXPECT_EQ(copy.counters.original, 30000u);
    EXPECT_EQ(copy.counters.compressed, 9000u);
    // Resetting the host leaves the server's totals.
    keldon_compress_reset_host_counters(host_);
    // A snapshot of the server's totals, taken after the host's reset to show that 5 and 15000
    // survived it.
    keldon_compress_counters s{};
    ASSERT_EQ(keldon_compress_get_server_counters(server_, &s), 1);
    EXPECT_EQ(s.total, 5u);
    EXPECT_EQ(s.compressed, 15000u);
    // Read again, since the copy filled before the reset still holds 3.
    ASSERT_EQ(keldon_compress_get_host_counters(host_, &copy), 1);
    EXPECT_EQ(copy.counters.total, 0u);
    EXPECT_EQ(keldon_compress_get_host_counters(nullptr, &copy), 0);
}

}  // namespace
