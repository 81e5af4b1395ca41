// A host whose certificate comes from ACME, as the server core reads it: the order it
// queues with the bot (account, names, modes, copies, and the run and restart dates at the
// stored certificate's expiry minus each delta), the entry built from the stored file, and
// the reports of what cannot be prepared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs/acme_bot.h"
#include "certs/acme_order.h"
#include "certs/acme_store.h"
#include "certs/cert.h"
#include "certs/keygen.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/tlslist.h"
#include "tests/certs/support/acme_support.h"
#include "tests/certs/support/store_fixture.h"
#include "tests/server/fixtures/conf_text.h"

namespace {

using keldon::test::acme_bot_fixture;
using keldon::test::acme_root;
using keldon::test::slurp;
using keldon::test::spit;

// The stored file and the account of the bot fixture both use this directory. The lookup goes by
// directory and names, so with two different values the certificate would not be found.
constexpr const char* kDirectory = "https://ca.test/dir";

// A store file for the names, valid for about a year, as an order writes it.
bool store_certificate(const acme_root& root, const std::vector<std::string>& names) {
    EVP_PKEY* key = keldon_cert_generate_key(KELDON_CERT_KEY_EC, 256);
    // The key is saved first because the self-signed certificate is made from the key's name in
    // the store, not from the key object.
    keldon_string* key_name = keldon_cert_save_key(key);
    // With this free routine the array releases its strings, so releasing dns at the end covers
    // the names too.
    keldon_array* dns = keldon_array_create(keldon_object_release, nullptr);
    std::string joined;
    for (const std::string& n : names) {
        keldon_array_append(dns, keldon_string_create(n.c_str()));
        joined += (joined.empty() ? "" : ",") + n;
    }
    keldon_time* end = keldon_time_new(nullptr, 0);
    keldon_time_now(end);
    keldon_time_add_seconds(end, 365 * 86400);
    char not_after[32];
    // The month counts from 0 and needs the 1 added, the day does not: 5 March 2030, 07:08:09 has
    // month 2 and gives "20300305070809Z".
    std::snprintf(not_after, sizeof not_after, "%04d%02d%02d%02d%02d%02dZ", end->date.year,
                  end->date.month + 1, end->date.day, end->date.hour, end->date.minute, end->date.second);
    keldon_array* chain =
        keldon_cert_make_self_signed(keldon_string_cstr(key_name), nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, dns, nullptr, "sha256", not_after);
    keldon_string* chain_name = chain != nullptr ? keldon_cert_save_chain(chain) : nullptr;
    keldon_string* pem = keldon_string_create("");
    // A failure in the chain steps ends up as a null chain_name, which skips the key export. The
    // file is then not written and the caller gets false.
    bool ok = chain_name != nullptr && keldon_cert_key_to_pem(key, pem);
    if (ok) {
        // The order of the parts is the file format: a marker line, the directory, the names, the
        // chain and last the private key. The chain text is read back from the file that
        // keldon_cert_save_chain has just written.
        spit(root.store("00000001.acme.crt"), "ACMECERT1\n" + std::string(kDirectory) + "\n" + joined + "\n" +
                                                  slurp(root.store(keldon_string_cstr(chain_name))) + "\n" +
                                                  keldon_string_cstr(pem));
    }
    // Success and failure both come through here, so objects that were never made are skipped. The
    // key is an OpenSSL object and is freed on its own below.
    for (keldon_object* o : std::vector<keldon_object*>{key_name, chain_name, pem, dns, chain, end}) {
        if (o != nullptr) {
            keldon_object_release(o);
        }
    }
    EVP_PKEY_free(key);
    return ok;
}

// Gives each test a fresh configuration cursor and pool. The error list and the TLS context list
// belong to the process and keep what earlier tests put in.
class AcmeHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keldon::test::acme_process_ready());
        ASSERT_EQ(keldon_errlist_create(), 1);
        ASSERT_EQ(keldon_tls_ctx_list_create(nullptr), 1);
        pool_ = keldon_mempool_new(nullptr, 0, 0);
        ASSERT_EQ(keldon_conf_init(&c_, pool_), 1);
    }
    void TearDown() override {
        // The cursor was set up on the pool, so it is closed before the pool is released.
        keldon_conf_close(&c_);
        keldon_object_release(pool_);
    }
    // Both numbers start at -1, which is neither success nor failure, so a value the call never
    // wrote fails every check. The entry belongs to the process-wide list and is not released
    // here.
    struct outcome {
        int result = -1;
        int32_t acme = -1;
        keldon_ssl_ctx_entry* entry = nullptr;
        std::vector<std::string> reports;
    };
    // Reads a configuration with a single host element the way the server core does and gathers
    // everything the call hands back. Can be called repeatedly in a test: the bot keeps its orders
    // between calls.
    outcome read(const std::string& acme_xml, keldon_acme_bot* bot, const std::vector<std::string>& names,
                 int running = 1) {
        keldon::test::load_conf_text(&c_, pool_,
                                     "<root><server><host><certificatetype>acme</certificatetype>" +
                                         acme_xml + "</host></server></root>");
        // EXPECT, not ASSERT: the fatal form returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(keldon_conf_enter_path(&c_, "root/server/host", 0), 1);
        keldon_array* list = keldon_array_create(keldon_object_release, nullptr);
        for (const std::string& n : names) {
            keldon_array_append(list, keldon_string_create(n.c_str()));
        }
        // Counted just before the call, so reports of earlier rows and tests stay out of the
        // outcome.
        uint32_t seen = keldon_errlist_count();
        outcome o;
        int32_t sni = 0;
        o.result =
            keldon_conf_read_host_certificate(&c_, nullptr, list, bot, &o.entry, &sni, running, &o.acme, 0);
        o.reports = keldon::test::reports_since(seen, false);
        // The names go away right after the call. A queued order must not depend on this list, as
        // a later read still has to match its names.
        keldon_object_release(list);
        return o;
    }
    keldon_mempool* pool_ = nullptr;
    keldon_conf_cursor c_{};
};

TEST_F(AcmeHost, OrdersThatCannotBePreparedAreReported) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, kDirectory, "acct.key", "main");
    ASSERT_TRUE(f.ready());
    struct row {
        const char* name;
        std::string xml;
        bool with_bot;
        std::vector<std::string> names;
        std::vector<std::string> reports;
    };
    // The reports start with the severity. The account name is matched with its case, so "Main"
    // does not find "main", unlike host names, which merge whatever their case.
    const row cases[] = {
        {"no bot (the console's own certificate)",
         "<acme><account>main</account></acme>",
         false,
         {"a.test"},
         {"8 Cannot find ACME account"}},
        {"no account named", "<acme/>", true, {"a.test"}, {"8 Cannot find ACME account"}},
        {"an account the bot does not know",
         "<acme><account>Main</account></acme>",
         true,
         {"a.test"},
         {"8 Cannot find ACME account"}},
        {"a host without a name",
         "<acme><account>main</account></acme>",
         true,
         {},
         {"8 ACME order cannot be prepared for a host with no name"}},
    };
    // A failed preparation must give 0 for result and acme and no entry, with a single report for
    // the cause.
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = read(c.xml, c.with_bot ? f.bot() : nullptr, c.names);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.acme, 0);
        EXPECT_EQ(o.entry, nullptr);
        EXPECT_EQ(o.reports, c.reports);
    }
    // Checked after all rows, as they share one bot. The row without a host name does find the
    // account, and even that must leave neither an order nor a count on the account.
    EXPECT_EQ(keldon_vector_count(f.bot()->orders), 0u);
    EXPECT_EQ(keldon_acme_account_order_count(f.account()), 0);
}

TEST_F(AcmeHost, AStoredCertificateServesAndDatesTheRenewal) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    // The certificate covers two names while the host below asks only for the second, so a
    // certificate with more names than needed has to match.
    ASSERT_TRUE(store_certificate(root, {"site.example.test", "www.example.test"}));
    acme_bot_fixture f(root, kDirectory, "acct.key", "main");
    ASSERT_TRUE(f.ready());
    // The deltas differ from each other and from the defaults, so a mix-up shows. They are set
    // before the read because the order's dates are worked out there.
    f.bot()->renewal_delta = 1000;
    f.bot()->restart_delta = 100;
    f.bot()->retry_delta = 7;
    // The scan brings the file into the bot's store. It has to come before the read, which looks
    // for the certificate among the store's entries.
    ASSERT_EQ(keldon_acme_store_scan(&f.bot()->store), 1);
    const std::string acme =
        "<acme><account>main</account><challenges><http01><mode>manual</mode></http01><dns01>"
        "<mode>disabled</mode></dns01></challenges><pkeycopy>k.pem</pkeycopy>"
        "<certcopy>c.pem</certcopy></acme>";
    // A host that is not running gets the certificate but no order.
    outcome idle = read(acme, f.bot(), {"www.example.test"}, 0);
    EXPECT_EQ(idle.result, 1);
    EXPECT_EQ(idle.acme, 1);
    EXPECT_EQ(keldon_vector_count(f.bot()->orders), 0u);
    outcome o = read(acme, f.bot(), {"www.example.test"});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.acme, 1);
    // The streamed text is evaluated only when the check fails, so reports[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(o.reports.empty()) << o.reports[0];
    ASSERT_NE(o.entry, nullptr);
    EXPECT_EQ(std::string(keldon_string_cstr(o.entry->name)), root.store("00000001.acme.crt"));
    ASSERT_EQ(keldon_vector_count(f.bot()->orders), 1u);
    keldon_acme_order* order = f.order(0);
    auto* cert = static_cast<keldon_acme_cert*>(keldon_vector_get(f.bot()->store.entries, 0));
    EXPECT_EQ(cert->in_use, 1u);
    int32_t run_gap = 0;
    int32_t restart_gap = 0;
    // The gap is the first time minus the second. The order runs 1000 seconds before the expiry
    // and restarts 100 seconds before it, so 900 seconds lie between the two dates.
    keldon_time_diff(cert->expiry, order->run_date, &run_gap);
    keldon_time_diff(cert->expiry, order->restart_date, &restart_gap);
    EXPECT_EQ(run_gap, 1000);
    EXPECT_EQ(restart_gap, 100);
    EXPECT_EQ(order->has_cert, 1u);
    EXPECT_EQ(keldon_time_compare(order->cert_expiry, cert->expiry), 0);
    EXPECT_EQ(order->http01.mode, KELDON_ACME_MODE_MANUAL);
    EXPECT_EQ(order->dns01.mode, KELDON_ACME_MODE_DISABLED);
    EXPECT_EQ(order->retry_delta, 7u);
    // Pointers are compared: the order refers to the bot's own account object.
    EXPECT_EQ(order->account, f.account());
    EXPECT_EQ(
        std::string(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(order->key_copies, 0)))),
        "k.pem");
    EXPECT_EQ(
        std::string(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(order->cert_copies, 0)))),
        "c.pem");
}

TEST_F(AcmeHost, WithoutACertificateTheOrderRunsNowAndTheHostWaits) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, kDirectory, "acct.key", "main");
    ASSERT_TRUE(f.ready());
    // Taken before the read as the lower bound for "now": a run date moved back by a delta would
    // fall below it.
    keldon_time* before = keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED);
    keldon_time_now(before);
    outcome o = read("<acme><account>main</account></acme>", f.bot(), {"new.example.test"});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.acme, 1);
    // Success without an entry: the order is queued, but the host has no certificate to serve yet.
    EXPECT_EQ(o.entry, nullptr);
    ASSERT_EQ(keldon_vector_count(f.bot()->orders), 1u);
    keldon_acme_order* order = f.order(0);
    EXPECT_GE(keldon_time_compare(order->run_date, before), 0);
    // Both dates are the same moment. Had the default deltas of 2592000 and 3600 been subtracted,
    // they would differ.
    EXPECT_EQ(keldon_time_compare(order->run_date, order->restart_date), 0);
    EXPECT_EQ(order->has_cert, 0u);
    // The configuration has no challenges element, so these are the default modes: http01
    // automatic, dns01 manual.
    EXPECT_EQ(order->http01.mode, KELDON_ACME_MODE_AUTO);
    EXPECT_EQ(order->dns01.mode, KELDON_ACME_MODE_MANUAL);
    // The secure pass of the same host element adds nothing but its copies.
    read("<acme><account>main</account><pkeycopy>k2</pkeycopy></acme>", f.bot(), {"New.Example.Test"});
    // The name differs from the first read only in case, so the request joins the existing order.
    EXPECT_EQ(keldon_vector_count(f.bot()->orders), 1u);
    // The first read named no key copy and still holds a place in the list, so k2 becomes the
    // second entry.
    EXPECT_EQ(keldon_array_count(order->key_copies), 2u);
    keldon_object_release(before);
}

}  // namespace
