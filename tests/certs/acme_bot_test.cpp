// The ACME bot without a CA: its language, the queue that merges orders of the same host,
// the status string and the order actions the console drives, and the thread's idle pass,
// stop and restart rules.
#include "certs/acme_bot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_order.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "tests/certs/support/acme_support.h"

namespace {

using keldon::test::acme_bot_fixture;
using keldon::test::acme_root;
using keldon::test::read_file;
using keldon::test::wait_until;

// A null string turns into "<null>", so a comparison can tell a missing string from an empty one
// and fails with readable text.
std::string text(const keldon_string* s) {
    return s != nullptr ? std::string(keldon_string_cstr(s)) : "<null>";
}

// Copies the entries out in array order, so that one comparison checks count, order and content
// together.
std::vector<std::string> texts(const keldon_array* a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < keldon_array_count(a); ++i) {
        out.push_back(text(static_cast<keldon_string*>(keldon_array_get(a, i))));
    }
    return out;
}

// Puts an order straight into a state without running the steps that lead there. The write is made
// under the order's own lock.
void set_state(keldon_acme_order* o, int32_t state) {
    keldon_lock_acquire(o->lock);
    o->state = state;
    keldon_lock_release(o->lock);
}

class AcmeBot : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on a process that is
    // not ready.
    void SetUp() override { ASSERT_TRUE(keldon::test::acme_process_ready()); }
};

TEST_F(AcmeBot, LanguageAddsEnglishAsTheSecondChoice) {
    keldon_acme_bot bot;
    ASSERT_EQ(keldon_acme_bot_init(&bot, nullptr), 1);
    struct row {
        const char* in;
        const char* out;
    };
    // One bot serves all rows, so each call has to replace the value of the row before. The match
    // with "en" is exact: "EN" still gets the second choice. Null comes last and must leave an
    // empty string, not the earlier language and not null.
    const row cases[] = {
        {"en", "en"}, {"de", "de, en;q=0.5"}, {"fr", "fr, en;q=0.5"}, {"EN", "EN, en;q=0.5"}, {nullptr, ""}};
    for (const row& c : cases) {
        SCOPED_TRACE(c.in != nullptr ? c.in : "null");
        ASSERT_EQ(keldon_acme_bot_set_language(&bot, c.in), 1);
        EXPECT_EQ(text(bot.language), c.out);
    }
    // These are the defaults of keldon_acme_bot_init, as only the language was set since. 2592000
    // is 30 * 86400, thirty days in seconds.
    EXPECT_EQ(bot.renewal_delta, 2592000u);
    EXPECT_EQ(bot.restart_delta, 3600u);
    EXPECT_EQ(bot.retry_delta, 0u);
    EXPECT_EQ(bot.proxy.port, 0u);
    keldon_acme_bot_free(&bot);
}

TEST_F(AcmeBot, OrdersOfTheSameFirstNameMergeTheirCopies) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, "https://ca.test/dir");
    ASSERT_TRUE(f.ready());
    // The result is the index of the order that took the request: 0 for the new order and for both
    // requests merged into it, 1 for the next host.
    EXPECT_EQ(
        f.queue({"Site.Example.Test", "www.example.test"}, KELDON_ACME_MODE_MANUAL, 0, "test", "k1", "c1"),
        0);
    // Taken after the first order, so the check for one more change at the end counts the order of
    // the other host alone; neither merge may add to it.
    uint32_t changes = f.bot()->order_changes;
    // The second host's order is not queued: its copies join the first, whose settings stay.
    EXPECT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_AUTO, 2, "test", "k2", nullptr), 0);
    // The same request again: its pair of copies is already in the lists, which must stay at two
    // entries.
    EXPECT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_AUTO, 2, "test", "k2", nullptr), 0);
    EXPECT_EQ(f.queue({"other.example.test"}, KELDON_ACME_MODE_AUTO, 2, "test"), 1);
    ASSERT_EQ(keldon_vector_count(f.bot()->orders), 2u);
    keldon_acme_order* first = f.order(0);
    // Order names count from 1 while indexes count from 0. The merged requests use up no number,
    // so the next order is #2.
    EXPECT_EQ(text(first->name), "Order #1");
    EXPECT_EQ(text(f.order(1)->name), "Order #2");
    EXPECT_EQ(texts(first->names), (std::vector<std::string>{"Site.Example.Test", "www.example.test"}));
    EXPECT_EQ(texts(first->key_copies), (std::vector<std::string>{"k1", "k2"}));
    // Key and certificate copies are parallel lists. The second request named k2 but no
    // certificate copy, so "" fills the place and index 1 still means the same request in both.
    EXPECT_EQ(texts(first->cert_copies), (std::vector<std::string>{"c1", ""}));
    EXPECT_EQ(first->http01.mode, KELDON_ACME_MODE_MANUAL);
    EXPECT_EQ(f.bot()->order_changes, changes + 1);
    // Orders bind the account; a merged one leaves no count behind.
    EXPECT_EQ(keldon_acme_account_order_count(f.account()), 2);
}

TEST_F(AcmeBot, StatusStringAndConsoleActionsFollowTheStates) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, "https://ca.test/dir");
    ASSERT_TRUE(f.ready());
    for (const char* n : {"a.test", "b.test", "c.test", "d.test"}) {
        ASSERT_GE(f.queue({n}, KELDON_ACME_MODE_AUTO, 0), 0);
    }
    // One order per letter of the status string: 5 at index 0 gives t0, 14 at index 1 gives r1, 33
    // at index 2 gives e2, and 3 at index 3 adds nothing.
    const int32_t states[] = {5, 14, 33, 3};
    for (uint32_t i = 0; i < 4; ++i) {
        set_state(f.order(i), states[i]);
    }
    keldon_string* s = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
    ASSERT_EQ(keldon_acme_bot_status_string(f.bot(), s), 1);
    EXPECT_EQ(text(s), "t0r1e2");
    keldon_object_release(s);

    keldon_acme_order* o = f.order(0);
    struct row {
        const char* name;
        int32_t from;
        // Lambdas without captures convert to this pointer type, which lets the challenge test
        // with its extra argument share the table with the plain actions.
        int (*action)(keldon_acme_order*);
        int32_t to;
    };
    const row cases[] = {
        {"a test starts in state 5", 5,
         [](keldon_acme_order* x) { return keldon_acme_order_start_challenge_test(x, 1); }, 6},
        {"and nowhere else", 7,
         [](keldon_acme_order* x) { return keldon_acme_order_start_challenge_test(x, 1); }, 7},
        {"a failed challenge is tried again", 9, keldon_acme_order_retry_challenge, 4},
        {"retry restarts an order in error", 34, keldon_acme_order_retry, 0},
        {"also an aborted one", 64, keldon_acme_order_retry, 0},
        {"retry leaves a working order", 7, keldon_acme_order_retry, 7},
        {"abort stops a working order", 7, keldon_acme_order_abort, 64},
        {"abort leaves an order in error", 35, keldon_acme_order_abort, 35},
    };
    // All rows use the same order. Its state is set anew before each action, so no row depends on
    // the state the last one left.
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        set_state(o, c.from);
        c.action(o);
        EXPECT_EQ(keldon_acme_order_state(o), c.to);
    }
    set_state(o, 5);
    EXPECT_EQ(keldon_acme_order_start_challenge_test(o, 3), 1);
    EXPECT_EQ(o->chosen_challenge, 3);
    set_state(o, 7);
    keldon_acme_order_abort(o);
    keldon_time* now = keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED);
    keldon_time_now(now);
    int32_t behind = 0;
    // The difference is the first time minus the second, so a positive value means that
    // stall_until already lies in the past.
    keldon_time_diff(now, o->stall_until, &behind);
    EXPECT_GE(behind, 59);
    // A retry after the abort steps at once: the order is not stalled.
    keldon_acme_order_retry(o);
    // The step is called directly, without the bot's thread. The retry put the order back to state
    // 0, and one step takes it on to the account state.
    EXPECT_EQ(keldon_acme_order_step(o, now, nullptr), 0);
    EXPECT_EQ(keldon_acme_order_state(o), KELDON_ACME_ORDER_ACCOUNT);
    keldon_object_release(now);

    // Numbers without a state get a fixed fallback text, not null. The account states have gaps:
    // 20 has a name, 4 has none.
    EXPECT_STREQ(keldon_acme_order_state_text(13), "ACME_ORDER_STATE_CERT_GET");
    EXPECT_STREQ(keldon_acme_order_state_text(99), "acme_order_unknown_state");
    EXPECT_STREQ(keldon_acme_account_state_text(20), "ACME_ACCOUNT_STATE_PKEY_ERROR");
    EXPECT_STREQ(keldon_acme_account_state_text(4), "acme_account_unknown_state");
}

TEST_F(AcmeBot, StopEndsTheIdleWaitAtOnce) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, "https://ca.test/dir");
    ASSERT_TRUE(f.ready());
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(wait_until([&] { return f.log().find("ACME Bot is starting") != std::string::npos; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside its wait
    // The result is the time the stop took in milliseconds. The limit fails the test if the thread
    // is left to sit out a longer wait.
    int ms = f.stop();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_NE(f.log().find("ACME Bot is stopping"), std::string::npos) << f.log();
}

TEST_F(AcmeBot, CertificatesReadyByHandAskForNoRestart) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, "https://ca.test/dir");
    ASSERT_TRUE(f.ready());
    // One order is manual in its first mode, the other in its second, so either alone has to hold
    // back the restart.
    ASSERT_GE(f.queue({"a.test"}, KELDON_ACME_MODE_MANUAL, 0), 0);
    ASSERT_GE(f.queue({"b.test"}, KELDON_ACME_MODE_DISABLED, KELDON_ACME_MODE_MANUAL), 0);
    // Both states are set before the thread starts, so its first pass already finds the
    // certificates ready.
    set_state(f.order(0), KELDON_ACME_ORDER_CERT_READY);
    set_state(f.order(1), KELDON_ACME_ORDER_CERT_READY);
    ASSERT_TRUE(f.start());
    // Something that must not happen cannot be waited for, so the thread gets a fixed time to act
    // wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(keldon_acme_order_state(f.order(0)), KELDON_ACME_ORDER_CERT_READY);
    EXPECT_EQ(keldon_acme_order_state(f.order(1)), KELDON_ACME_ORDER_CERT_READY);
    EXPECT_LT(f.stop(), 1000);
    EXPECT_EQ(f.log().find("restart"), std::string::npos) << f.log();
}

}  // namespace
