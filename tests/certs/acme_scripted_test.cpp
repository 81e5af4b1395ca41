// The ACME client against a scripted CA (support/scripted_ca.py) that sends what pebble
// never does: broken directories and answers, problems, bad nonces, broken transfers,
// redirects and an untrusted certificate. Every case runs an order through the bot's
// thread to the state it ends in, with its description, and the bot still stops at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_client.h"
#include "certs/acme_order.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/certs/support/acme_support.h"

namespace {

using keldon::test::acme_bot_fixture;
using keldon::test::acme_root;
using keldon::test::scripted_ca;

// One scripted CA serves the whole suite, and each test picks its behaviour by the scenario in the
// directory URL. The CA counts requests per scenario, so a test that checks counts needs a
// scenario name no other test uses.
class AcmeScripted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (keldon::test::acme_process_ready()) {
            ca_ = new scripted_ca();
            // A CA that fails to start is dropped and the pointer stays null, so SetUp() fails
            // each test with a message and no test calls through a null pointer.
            if (!ca_->start()) {
                delete ca_;
                ca_ = nullptr;
            }
        }
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(keldon::test::acme_process_ready());
        ASSERT_NE(ca_, nullptr) << "the scripted CA did not start";
    }
    static scripted_ca* ca_;
};
scripted_ca* AcmeScripted::ca_ = nullptr;

// States that end the wait in the table test. No row expects 15, 33 or 64, but an order that lands
// there by mistake is then reported at once by the state check, not by a timeout.
const std::vector<int32_t> kAtRest = {14, 15, 32, 33, 34, 35, 36, 64};

TEST_F(AcmeScripted, EveryFaultEndsInItsStateWithItsDescription) {
    // Taken from the C library at run time, because the wording of the error differs between
    // platforms.
    const std::string too_long = std::strerror(EMSGSIZE);
    struct row {
        const char* scenario;
        bool untrusted;
        int32_t order_state;
        int32_t account_state;    // -1: not looked at
        uint32_t library_error;   // 0: any (also none)
        std::string description;  // "*": any that is not empty
        bool stored;
        const char* hits;  // a part of what the CA counted, or null
    };
    // The account state tells how far an order came. It is 3 in the rows where the order itself
    // succeeds or fails, and 18 or 19 where the order ends in 32 because the account step failed:
    // 18 for broken transfers, refused redirects and the untrusted certificate, 19 for answers
    // that arrived but were no good. The counts show the retry rule for nonces: one bad nonce
    // leads to a second request ("account": 2), a second one in a row ends the order ("order": 2).
    const row cases[] = {
        {"happy", false, 14, 3, 0, "", true, nullptr},
        {"html-directory", false, 32, 19, 0, "Bad JSON", false, nullptr},
        {"no-newaccount", false, 32, 19, 0, "Bad ACME directory - Possible ACME protocol version mismatch",
         false, nullptr},
        {"no-location", false, 32, 19, 0, "No reported KID", false, nullptr},
        {"account-problem", false, 32, 19, 0,
         "urn:ietf:params:acme:error:unauthorized (Account creation refused)[Protocol Error #8]", false,
         nullptr},
        {"order-problem", false, 34, 3, 0,
         "Name refused (urn:ietf:params:acme:error:rejectedIdentifier)[Protocol Error #8]", false, nullptr},
        {"badnonce-once", false, 14, 3, 0, "", true, "\"account\": 2"},
        {"badnonce-twice", false, 34, 3, 0,
         "Stale nonce (urn:ietf:params:acme:error:badNonce)[Protocol Error #8]", false, "\"order\": 2"},
        {"no-finalize", false, 34, 3, 0, "Bad JSON", false, nullptr},
        {"poll-no-status", false, 34, 3, 0, "Bad JSON", false, nullptr},
        {"not-found", false, 34, 3, 0, "HTTP status 404[Protocol Error #8]", false, nullptr},
        {"order-invalid", false, 34, 3, 0, "CAA forbids (urn:ietf:params:acme:error:caa)[Protocol Error #8]",
         false, nullptr},
        {"non-dns", false, 35, 3, 0, "", false, nullptr},
        {"tls-alpn-only", false, 36, 3, 0, "", false, nullptr},
        {"chain-not-pem", false, 34, 3, 0, "Bad JSON", false, nullptr},
        {"chain-other-key", false, 34, 3, 0, "Bad JSON", false, nullptr},
        {"huge-body", false, 32, 18, EMSGSIZE, too_long, false, nullptr},
        {"endless-header", false, 32, 18, 0, "*", false, nullptr},
        {"mid-body-close", false, 32, 18, 0, "*", false, nullptr},
        {"happy", true, 32, 18, EPROTO, "*", false, nullptr},
        {"http-redirect", false, 32, 18, EPROTO, "*", false, nullptr},
        {"post-redirect", false, 32, 18, EPROTO, "*", false, "\"directory\": 1"},
        {"endless-redirect", false, 32, 18, EPROTO, "*", false, nullptr},
        {"deep-json", false, 32, 19, 0, "Bad JSON", false, nullptr},
    };
    for (const row& c : cases) {
        // The suffix keeps the untrusted run of "happy" apart from the plain one, in the trace as
        // well as in the URL.
        std::string scenario = std::string(c.scenario) + (c.untrusted ? "~untrusted" : "");
        SCOPED_TRACE(scenario);
        acme_root root;
        ASSERT_TRUE(root.ok());
        acme_bot_fixture f(root, ca_->directory(scenario, c.untrusted));
        ASSERT_TRUE(f.ready());
        ASSERT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_MANUAL, KELDON_ACME_MODE_DISABLED), 0);
        ASSERT_TRUE(f.start());
        // The result is kept and asserted only after stop(), so the bot's thread is also stopped
        // when the order never came to rest.
        bool rested = f.wait_state(0, kAtRest);
        int ms = f.stop();
        ASSERT_TRUE(rested) << f.log();
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, 1000);
        // The thread has ended its work by now, so state, error and description are read without a
        // race against further steps.
        EXPECT_EQ(keldon_acme_order_state(f.order(0)), c.order_state) << f.log();
        if (c.account_state >= 0) {
            EXPECT_EQ(keldon_acme_account_state(f.account()), c.account_state);
        }
        if (c.library_error != 0) {
            EXPECT_EQ(f.account()->library_error, c.library_error);
        }
        std::string description = f.description(0);
        if (c.description == "*") {
            EXPECT_FALSE(description.empty());
        } else {
            EXPECT_EQ(description, c.description);
        }
        // The same description must also reach the log. Rows with an empty text have nothing to
        // look for, and those with "*" have no fixed wording.
        if (!c.description.empty() && c.description != "*") {
            EXPECT_NE(f.log().find("Error: " + c.description), std::string::npos) << f.log();
        }
        // Only an order that succeeds leaves a file in the store; a failure at any later step,
        // such as a chain for another key, must leave none behind.
        EXPECT_EQ(root.store_files(".acme.crt").size(), c.stored ? 1u : 0u);
        if (c.hits != nullptr) {
            std::string hits = ca_->hits(scenario);
            EXPECT_NE(hits.find(c.hits), std::string::npos) << hits;
            EXPECT_EQ(hits.find("other:"), std::string::npos) << hits;  // nothing went elsewhere
        }
    }
}

// No bot thread runs here. The test steps the order itself and hands it a clock of its own, so
// pauses of up to 18 seconds cost no real time.
TEST_F(AcmeScripted, PollsOfAPendingChallengePauseLongerAndLonger) {
    struct row {
        uint32_t retry_delta;
        std::vector<int32_t> pauses;
    };
    // The pauses start at 3 seconds and grow by 5 after some polls. A retry_delta of 10 caps them,
    // so the sixth pause is 10 where it would be 13; with 0 they grow on to 18.
    const row cases[] = {
        {0, {3, 3, 3, 8, 8, 13, 13, 13, 18}},
        {10, {3, 3, 3, 8, 8, 10, 10}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.retry_delta);
        acme_root root;
        ASSERT_TRUE(root.ok());
        acme_bot_fixture f(root, ca_->directory("pending"));
        ASSERT_TRUE(f.ready());
        f.bot()->retry_delta = c.retry_delta;
        ASSERT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_AUTO, KELDON_ACME_MODE_DISABLED), 0);
        keldon_acme_order* o = f.order(0);
        keldon_time* now = keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED);
        ASSERT_TRUE(keldon_time_now(now));
        // Brings the order to its first poll; the bound of 20 steps keeps a stuck order from
        // looping for ever, and the assertion after it reports the state.
        for (int i = 0; i < 20 && keldon_acme_order_state(o) != KELDON_ACME_ORDER_CHALLENGE_WAITING; ++i) {
            keldon_acme_order_step(o, now, nullptr);
        }
        ASSERT_EQ(keldon_acme_order_state(o), KELDON_ACME_ORDER_CHALLENGE_WAITING) << f.log();
        std::vector<int32_t> pauses;
        for (size_t i = 0; i < c.pauses.size(); ++i) {
            // This step polls the challenge, finds it still pending and sets stall_until, from
            // which the pause is measured against the test's clock.
            EXPECT_EQ(keldon_acme_order_step(o, now, nullptr), 0);
            int32_t pause = 0;
            keldon_time_diff(o->stall_until, now, &pause);
            pauses.push_back(pause);
            // Stalled: a step before the date does nothing at all.
            keldon_time_add_seconds(now, pause - 1);
            // With a pause of 3 the clock goes on by 2 seconds, and the step must leave the
            // counter alone. One second more puts it exactly on stall_until, so the step of the
            // next round polls again.
            uint32_t steps = o->state_steps;
            keldon_acme_order_step(o, now, nullptr);
            EXPECT_EQ(o->state_steps, steps);
            keldon_time_add_seconds(now, 1);
        }
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_NE(f.log().find("Stalling in state ACME_ORDER_STATE_CHALLENGE_WAITING(7) for 3 seconds"),
                  std::string::npos);
        keldon_object_release(now);
    }
}

TEST_F(AcmeScripted, AFailedHttpChallengeFallsBackToThePendingDnsOne) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, ca_->directory("http-fails"));
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_AUTO, KELDON_ACME_MODE_MANUAL), 0);
    ASSERT_TRUE(f.start());
    // The return to state 4 is awaited first. CHALLENGES_READY is also where an order waits before
    // a challenge is tested, so the state alone could match too early, before the http-01
    // challenge has failed.
    ASSERT_TRUE(f.wait_until_logged("(9) to ACME_ORDER_STATE_CHALLENGES_REQUEST(4)")) << f.log();
    ASSERT_TRUE(f.wait_state(0, {KELDON_ACME_ORDER_CHALLENGES_READY})) << f.log();
    std::string log = f.log();
    size_t waiting = log.find("(6) to ACME_ORDER_STATE_CHALLENGE_WAITING(7)");
    // Each search starts where the one before matched, which proves the order of the steps. A miss
    // gives npos, and a search from npos misses too, so checking the last result covers all three.
    size_t failed = log.find("(7) to ACME_ORDER_STATE_CHALLENGE_FAILED(9)", waiting);
    size_t again = log.find("(4) to ACME_ORDER_STATE_CHALLENGES_READY(5)", failed);
    EXPECT_NE(again, std::string::npos) << log;
    keldon_acme_order* o = f.order(0);
    // The failed http-01 slot is empty, marked by the index -1, and the dns-01 slot holds the
    // challenge that is left.
    EXPECT_EQ(o->http01.index, -1);
    EXPECT_EQ(o->dns01.index, 1);
    EXPECT_EQ(std::string(keldon_string_cstr(o->dns01.token)), "t2");
    // The error of the failed challenge stays on the order after the change to dns-01, so its
    // cause can still be reported.
    EXPECT_EQ(std::string(keldon_string_cstr(o->challenge_error_type)),
              "urn:ietf:params:acme:error:connection");
    EXPECT_LT(f.stop(), 1000);
}

TEST_F(AcmeScripted, StopEndsARequestTheCaNeverAnswers) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    const std::string directory = ca_->directory("silent");
    acme_bot_fixture f(root, directory);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_MANUAL, KELDON_ACME_MODE_DISABLED), 0);
    ASSERT_TRUE(f.start());
    // The URL is logged while the request is under way, so the stop below meets a transfer in
    // progress rather than an idle bot.
    ASSERT_TRUE(f.wait_until_logged("URL: [" + directory + "]")) << f.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waiting for the answer
    EXPECT_EQ(keldon_acme_order_state(f.order(0)), KELDON_ACME_ORDER_ACCOUNT);
    int ms = f.stop();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
}

TEST_F(AcmeScripted, TransportJudgesAnswersAndKeepsOnlyGoodDirectories) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    keldon_acme_client c{};
    struct row {
        const char* scenario;
        int result;
        int32_t acme_error;
        const char* fetches;  // the directory requests after two calls
    };
    // Two calls per scenario show what is kept. A good directory is fetched once and the second
    // call uses the stored one; a bad one is fetched again, so its count is 2. The "~transport"
    // suffix gives these rows counters of their own, apart from the table test's runs of the same
    // scenarios.
    const row cases[] = {
        {"dir-once", 1, 0, "\"directory\": 1"},
        {"html-directory~transport", 0, KELDON_ACME_ERROR_BAD_JSON, "\"directory\": 2"},
        {"no-newaccount~transport", 0, KELDON_ACME_ERROR_BAD_DIRECTORY, "\"directory\": 2"},
    };
    for (const row& r : cases) {
        SCOPED_TRACE(r.scenario);
        ASSERT_EQ(
            keldon_acme_client_init(&c, ca_->directory(r.scenario).c_str(), "acct.key", nullptr, nullptr), 1);
        for (int i = 0; i < 2; ++i) {
            // Both errors start at 99, so a call that fails to write them shows up, also where the
            // expected value is 0.
            uint32_t lib = 99;
            int32_t acme = 99;
            EXPECT_EQ(keldon_acme_get_directory(&c, &lib, &acme), r.result);
            EXPECT_EQ(lib, 0u);
            EXPECT_EQ(acme, r.acme_error);
        }
        EXPECT_NE(ca_->hits(r.scenario).find(r.fetches), std::string::npos) << ca_->hits(r.scenario);
    }
    // A page that is not there: an answer all the same, for the caller to judge.
    keldon_strmap* headers = keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0);
    keldon_string* body = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
    uint16_t status = 0;
    uint32_t lib = 99;
    int32_t acme = 99;
    std::string missing = ca_->directory("dir-once");
    // Swaps the last "directory" (9 letters) in the URL, so the request stays with the same CA and
    // scenario but asks for a page that is not there.
    missing.replace(missing.rfind("directory"), 9, "nowhere");
    // The call returns 1 because an answer came. The 404 is reported in status alone, and both
    // errors are 0.
    EXPECT_EQ(
        keldon_acme_request(&c, "GET", missing.c_str(), nullptr, &status, headers, body, 1, &lib, &acme), 1);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(acme, 0);
    EXPECT_EQ(lib, 0u);
    // Every answer's nonce is kept for the next signed request.
    EXPECT_GT(keldon_string_length(c.nonce), 0u);
    // These objects were made without a pool, so the test must release them itself.
    keldon_object_release(headers);
    keldon_object_release(body);
    keldon_acme_client_free(&c);
}

}  // namespace
