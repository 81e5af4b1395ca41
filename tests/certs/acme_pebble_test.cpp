// The ACME client and bot against pebble (Debian's test CA) and its challenge test server,
// inside the test's own network namespace: accounts found again by their key, manual http-01
// and dns-01 challenges, a failed http-01 validation, abort and retry, a nonce outliving its
// CA, and pebble's own rejection of nonces.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_client.h"
#include "certs/acme_order.h"
#include "certs/detail/acme.h"
#include "runtime/date.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "tests/certs/support/acme_engine.h"
#include "tests/certs/support/acme_support.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::acme_bot_fixture;
using keldon::test::acme_engine;
using keldon::test::acme_root;
using keldon::test::pebble_ca;
using keldon::test::write_file;

constexpr int32_t kReady = KELDON_ACME_ORDER_CHALLENGES_READY;
constexpr int32_t kCertReady = KELDON_ACME_ORDER_CERT_READY;
const std::vector<int32_t> kAtRest = {14, 15, 32, 33, 34, 35, 36, 64};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::string text(const keldon_string* s) {
    return s != nullptr ? std::string(keldon_string_cstr(s)) : "<null>";
}

class AcmePebble : public ::testing::Test {
protected:
    // In the namespace: the process set up, pebble validating http-01 on port 80.
    bool enter(int http_port = 80, const std::string& nonce_reject = "0") {
        if (!keldon::test::run_in_own_netns()) {
            return false;
        }
        EXPECT_TRUE(keldon::test::acme_process_ready());
        EXPECT_TRUE(pebble_.start(http_port, nonce_reject)) << pebble_.log();
        return !::testing::Test::HasFailure();
    }
    // Writes the key authorization of the order's http-01 challenge where the host serves it.
    static bool place_file(const acme_engine& e, keldon_acme_order* o) {
        std::string folder = e.folder() + "/.well-known/acme-challenge";
        return keldon::test::shell("mkdir -p " + keldon::test::shell_quote(folder)).status == 0 &&
               write_file(folder + "/" + text(o->http01.token), text(o->http01.value));
    }
    // A bot on pebble with one order for the name, its thread started.
    bool start_order(const std::string& name, uint32_t http_mode, uint32_t dns_mode) {
        root_ = std::make_unique<acme_root>();
        EXPECT_TRUE(root_->ok());
        bot_ = std::make_unique<acme_bot_fixture>(*root_, pebble_ca::kDirectory);
        EXPECT_TRUE(bot_->ready());
        EXPECT_EQ(bot_->queue({name}, http_mode, dns_mode), 0);
        EXPECT_TRUE(bot_->start());
        return !::testing::Test::HasFailure();
    }
    void TearDown() override { keldon_acme_bot_current.store(nullptr); }

    pebble_ca pebble_;
    std::unique_ptr<acme_root> root_;
    std::unique_ptr<acme_bot_fixture> bot_;  // ends before the root
};

TEST_F(AcmePebble, AccountsAreFoundAgainByTheirKeyAndLentToEveryOrder) {
    if (!enter()) {
        return;
    }
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_engine e;
    ASSERT_TRUE(e.add_host(80, false) && e.start());
    std::string kid;
    {
        acme_bot_fixture f(root, pebble_ca::kDirectory);
        ASSERT_TRUE(f.ready());
        ASSERT_EQ(f.queue({"a.example.test"}, KELDON_ACME_MODE_MANUAL, 0), 0);
        ASSERT_EQ(f.queue({"b.example.test"}, KELDON_ACME_MODE_MANUAL, 0), 1);
        ASSERT_TRUE(f.start());
        ASSERT_TRUE(f.wait_state(0, {kReady}) && f.wait_state(1, {kReady})) << f.log();
        kid = text(f.account()->kid);
        EXPECT_EQ(kid.rfind("https://localhost:14000/", 0), 0u) << kid;
        EXPECT_EQ(text(f.order(0)->client.kid), kid);
        EXPECT_EQ(text(f.order(1)->client.kid), kid);
        EXPECT_NE(text(f.account()->terms_of_service), "");
        // One account request at the CA: the second order took the kid from the account.
        std::string new_account =
            std::string(keldon::detail::acme_value(f.account()->directory_copy, "newAccount"));
        EXPECT_EQ(count_of(f.log(), "URL: [" + new_account + "]"), 1u) << f.log();
        EXPECT_EQ(keldon_acme_account_order_count(f.account()), 2);

        // Manual http-01 waits in state 5 until the test is asked for; the file then answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(keldon_acme_order_state(f.order(0)), kReady);
        keldon_acme_order* o = f.order(0);
        ASSERT_GE(o->http01.index, 0);
        ASSERT_TRUE(place_file(e, o));
        ASSERT_EQ(keldon_acme_order_start_challenge_test(o, o->http01.index), 1);
        ASSERT_TRUE(f.wait_state(0, kAtRest)) << f.log();
        EXPECT_EQ(keldon_acme_order_state(o), kCertReady) << f.log();
        EXPECT_EQ(root.store_files(".acme.crt").size(), 1u);
        // A certificate won by hand asks for no restart.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(keldon_acme_order_state(o), kCertReady);
        EXPECT_EQ(f.log().find("requesting a server restart"), std::string::npos);
    }
    // A new run with the same key: the CA knows the account.
    acme_bot_fixture again(root, pebble_ca::kDirectory);
    ASSERT_TRUE(again.ready());
    ASSERT_EQ(again.queue({"c.example.test"}, KELDON_ACME_MODE_MANUAL, 0), 0);
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.wait_state(0, {kReady})) << again.log();
    EXPECT_EQ(text(again.account()->kid), kid);
}

TEST_F(AcmePebble, DnsChallengeSucceedsThroughTheTestServersRecord) {
    if (!enter()) {
        return;
    }
    ASSERT_TRUE(start_order("dns.example.test", KELDON_ACME_MODE_DISABLED, KELDON_ACME_MODE_MANUAL));
    acme_bot_fixture& f = *bot_;
    ASSERT_TRUE(f.wait_state(0, {kReady})) << f.log();
    keldon_acme_order* o = f.order(0);
    EXPECT_EQ(o->http01.index, -1);
    ASSERT_GE(o->dns01.index, 0);
    EXPECT_NE(f.log().find("_acme-challenge.dns.example.test. 300 IN TXT \"" + text(o->dns01.value) + "\""),
              std::string::npos)
        << f.log();
    ASSERT_TRUE(pebble_.set_txt("_acme-challenge.dns.example.test.", text(o->dns01.value)));
    ASSERT_EQ(keldon_acme_order_start_challenge_test(o, o->dns01.index), 1);
    ASSERT_TRUE(f.wait_state(0, kAtRest)) << f.log();
    EXPECT_EQ(keldon_acme_order_state(o), kCertReady) << f.log() << pebble_.log();
}

TEST_F(AcmePebble, AFailedHttpChallengeEndsWithTheValidationsError) {
    if (!enter()) {
        return;  // nothing listens on port 80: the http-01 validation fails
    }
    ASSERT_TRUE(start_order("fail.example.test", KELDON_ACME_MODE_AUTO, KELDON_ACME_MODE_MANUAL));
    acme_bot_fixture& f = *bot_;
    // pebble lists only the failed challenge of an invalid authorization: nothing is left to try.
    ASSERT_TRUE(f.wait_state(0, kAtRest)) << f.log();
    EXPECT_EQ(keldon_acme_order_state(f.order(0)), KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED);
    std::string description = f.description(0);
    EXPECT_NE(description.find("connection refused (urn:ietf:params:acme:error:connection)"),
              std::string::npos)
        << description;
    EXPECT_NE(f.log().find("(7) to ACME_ORDER_STATE_ALL_CHALLENGES_FAILED(35)"), std::string::npos)
        << f.log();
}

TEST_F(AcmePebble, AbortStopsAnOrderAndRetryStartsItAgain) {
    if (!enter()) {
        return;
    }
    ASSERT_TRUE(start_order("abort.example.test", KELDON_ACME_MODE_MANUAL, 0));
    acme_bot_fixture& f = *bot_;
    ASSERT_TRUE(f.wait_state(0, {kReady})) << f.log();
    keldon_acme_order* o = f.order(0);
    std::string first = text(o->order_url);
    keldon_acme_order_abort(o);
    EXPECT_EQ(keldon_acme_order_state(o), KELDON_ACME_ORDER_USER_ABORT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(keldon_acme_order_state(o), KELDON_ACME_ORDER_USER_ABORT);
    keldon_acme_order_retry(o);
    ASSERT_TRUE(f.wait_state(0, {kReady})) << f.log();
    EXPECT_NE(text(o->order_url), first);
    EXPECT_EQ(count_of(f.log(), "to ACME_ORDER_STATE_AUTHZ(3)"), 2u) << f.log();
}

TEST_F(AcmePebble, ANonceOutlivingItsCaIsRetriedOnce) {
    if (!enter()) {
        return;
    }
    ASSERT_TRUE(start_order("nonce.example.test", KELDON_ACME_MODE_MANUAL, 0));
    acme_bot_fixture& f = *bot_;
    ASSERT_TRUE(f.wait_state(0, {kReady})) << f.log();
    keldon_acme_order* o = f.order(0);
    ASSERT_GT(keldon_string_length(o->client.nonce), 0u);
    std::string old_kid = text(f.account()->kid);
    ASSERT_TRUE(pebble_.restart()) << pebble_.log();
    // The new CA knows neither the account nor the order's nonce. pebble looks an account up
    // before its nonce, so the account is made unknown here too: its creation then carries the
    // old CA's nonce, is refused once with badNonce, and is sent again with the fresh one.
    keldon_acme_order_abort(o);
    keldon_lock_acquire(f.account()->lock);
    f.account()->state = KELDON_ACME_ACCOUNT_QUEUED;
    keldon_string_clear(f.account()->kid);
    keldon_lock_release(f.account()->lock);
    keldon_string_clear(o->client.kid);
    keldon_acme_order_retry(o);
    ASSERT_TRUE(f.wait_state(0, {kReady})) << f.log();
    std::string log = f.log();
    EXPECT_EQ(count_of(log, "urn:ietf:params:acme:error:badNonce"), 1u) << log;
    EXPECT_NE(text(f.account()->kid), old_kid);
}

TEST_F(AcmePebble, UnderPebblesOwnNonceRejectionEveryOrderEndsCleanly) {
    if (!enter(80, "")) {
        return;
    }
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, pebble_ca::kDirectory);
    ASSERT_TRUE(f.ready());
    const int orders = 4;
    for (int i = 0; i < orders; ++i) {
        ASSERT_EQ(f.queue({"n" + std::to_string(i) + ".example.test"}, KELDON_ACME_MODE_AUTO, 0), i);
        // A restart date ahead keeps finished orders in 14, so that the others go on.
        keldon_time_add_seconds(f.order(static_cast<uint32_t>(i))->restart_date, 86400);
    }
    acme_engine e;
    keldon_acme_bot_current.store(f.bot());
    ASSERT_EQ(keldon_acme_responder_install(f.bot(), e.server()), 1);
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(f.start());
    for (int i = 0; i < orders; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(f.wait_state(static_cast<uint32_t>(i), kAtRest, 60000)) << f.log();
        int32_t s = keldon_acme_order_state(f.order(static_cast<uint32_t>(i)));
        if (s != kCertReady) {
            // A rejected nonce may hit the order's own request or the account's creation
            // the orders share; either way it ends in an error state naming it.
            EXPECT_TRUE(s == KELDON_ACME_ORDER_PROTOCOL_ERROR || s == KELDON_ACME_ORDER_ACCOUNT_ISSUE) << s;
            EXPECT_NE(f.description(static_cast<uint32_t>(i)).find("badNonce"), std::string::npos);
        }
    }
}

}  // namespace
