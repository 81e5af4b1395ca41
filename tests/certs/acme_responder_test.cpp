// The http-01 responder in a real engine inside the test's own network namespace: the
// server hook answers on every host (a TLS one too), the host on port 80 refuses what the
// hook does not answer, and an order waiting for its test moves on at the first hit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "certs/acme_bot.h"
#include "certs/acme_order.h"
#include "certs/cert.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/server.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "tests/certs/support/acme_engine.h"
#include "tests/certs/support/acme_support.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::acme_bot_fixture;
using keldon::test::acme_engine;
using keldon::test::acme_root;
using keldon::test::read_file;
using keldon::test::shell;

// An order waiting with its http-01 slot filled, as step 4 leaves it.
void prepare(keldon_acme_order* o, int32_t state, const char* identifier, const char* token) {
    // State, token, value and slot change under the order's lock, so a thread that takes the same
    // lock sees either the old order or the whole new one, not a token without its value.
    keldon_lock_acquire(o->lock);
    o->state = state;
    keldon_string_set(o->identifier, identifier);
    keldon_string_set(o->http01.token, token);
    // The value is the body the responder must send back: "tokA" gives "tokA.thumbprint", which
    // the requests below compare with.
    keldon_string_set(o->http01.value, (std::string(token) + ".thumbprint").c_str());
    o->http01.index = 1;
    o->http01.kind = KELDON_ACME_CHALLENGE_HTTP01;
    keldon_lock_release(o->lock);
}

// status and body of one curl request.
std::string ask(const std::string& args) {
    // The -w format puts a space and the status after the body, so a good answer reads
    // "tokA.thumbprint 200" and a refusal ends in " 403". With -k curl accepts the test host's own
    // certificate, and --max-time turns a hanging server into a failed comparison.
    keldon::test::shell_result r = shell("curl -s -k --max-time 10 -w ' %{http_code}' " + args);
    return r.output;
}

class AcmeResponder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keldon::test::acme_process_ready()); }
    // The test's bot lives in a local fixture that is gone when this runs, so the global pointer
    // must be cleared before another test can reach it.
    void TearDown() override { keldon_acme_bot_current.store(nullptr); }
};

TEST_F(AcmeResponder, AnswersTheOrdersUnderTestOnEveryHost) {
    // On false this process has nothing to check and leaves. The rest binds port 80, which needs
    // the private namespace.
    if (!keldon::test::run_in_own_netns()) {
        return;
    }
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, "https://ca.test/dir");
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.queue({"site.example.test"}, KELDON_ACME_MODE_AUTO, 0), 0);
    ASSERT_EQ(f.queue({"done.example.test"}, KELDON_ACME_MODE_AUTO, 0), 1);
    prepare(f.order(0), KELDON_ACME_ORDER_CHALLENGES_READY, "site.example.test", "tokA");
    // This order has a filled slot as well and differs in its state, so the refusal of tokB below
    // comes from the state and not from an empty slot.
    prepare(f.order(1), KELDON_ACME_ORDER_CERT_READY, "done.example.test", "tokB");
    keldon_acme_bot_current.store(f.bot());
    acme_engine e;
    ASSERT_TRUE(e.add_host(8080, false, "site.example.test") && e.add_host(8443, true, "site.example.test"));
    ASSERT_EQ(keldon_acme_responder_install(f.bot(), e.server()), 1);
    keldon_host* responder = e.named(KELDON_ACME_RESPONDER_NAME);
    ASSERT_NE(responder, nullptr);
    EXPECT_EQ(keldon_host_get_port(responder), 80);
    // The mask compares just these two bits; other options of the host may be set or not.
    EXPECT_EQ(static_cast<uint32_t>(keldon_host_get_options(responder)) &
                  (KELDON_HOST_ENABLED | KELDON_HOST_FALLBACK),
              KELDON_HOST_ENABLED | KELDON_HOST_FALLBACK);
    ASSERT_EQ(keldon_acme_responder_install(f.bot(), e.server()), 1);  // once only
    ASSERT_TRUE(e.start());

    const std::string path = "/.well-known/acme-challenge/";
    // With --resolve curl connects to the loopback but still sends the real name, both as the Host
    // header and in the TLS handshake.
    const std::string tls = "--resolve site.example.test:8443:127.0.0.1 https://site.example.test:8443";
    const std::string plain80 = "--resolve site.example.test:80:127.0.0.1 http://site.example.test";
    // The first hit, on a TLS host of the name: the answer, and the order goes to test.
    EXPECT_EQ(ask(tls + path + "tokA"), "tokA.thumbprint 200");
    // Checked before the table runs, because its first rows need the order already moved on from
    // CHALLENGES_READY. The chosen challenge is 1, the index prepare() put in the slot.
    EXPECT_EQ(keldon_acme_order_state(f.order(0)), KELDON_ACME_ORDER_CHALLENGE_TEST);
    EXPECT_EQ(f.order(0)->chosen_challenge, 1);
    struct row {
        const char* name;
        std::string args;
        std::string want;
    };
    const row cases[] = {
        {"still under test, on port 80", plain80 + path + "tokA", "tokA.thumbprint 200"},
        {"on the configured plain host", "-H 'Host: site.example.test' http://127.0.0.1:8080" + path + "tokA",
         "tokA.thumbprint 200"},
        {"HEAD is not answered", "-I " + plain80 + path + "tokA", "HTTP/1.1 403"},
        {"nor POST", "-d x " + plain80 + path + "tokA", " 403"},
        {"an order whose certificate is ready",
         "--resolve done.example.test:80:127.0.0.1 http://done.example.test" + path + "tokB", " 403"},
        {"another host name", "-H 'Host: other.example.test' http://127.0.0.1:80" + path + "tokA", " 403"},
        {"the path in other letters", plain80 + "/.well-known/ACME-challenge/tokA", " 403"},
        {"the token in other letters", plain80 + path + "TOKA", " 403"},
        {"the bare prefix", plain80 + path, " 403"},
        {"any other page of the responder host", plain80 + "/index.html", " 403"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = ask(c.args);
        // The form of the wanted text picks the comparison: "HTTP/" is matched at the start, since
        // -I prints the headers first; a leading space is matched against the last four
        // characters, whatever the refusal's body says; anything else must be equal as a whole.
        if (c.want.rfind("HTTP/", 0) == 0) {
            EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
        } else if (c.want[0] == ' ') {
            EXPECT_EQ(got.substr(got.size() - 4), c.want) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
    EXPECT_NE(f.log().find("[HTTPResponder]\tGot a hit for the HTTP challenge on domain [site.example.test]"),
              std::string::npos)
        << f.log();
}

TEST_F(AcmeResponder, WithoutAnAutomaticOrderNothingListensOnPort80) {
    acme_root root;
    ASSERT_TRUE(root.ok());
    acme_bot_fixture f(root, "https://ca.test/dir");
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.queue({"a.example.test"}, KELDON_ACME_MODE_MANUAL, KELDON_ACME_MODE_MANUAL), 0);
    ASSERT_EQ(f.queue({"b.example.test"}, KELDON_ACME_MODE_DISABLED, KELDON_ACME_MODE_MANUAL), 1);
    acme_engine e;
    ASSERT_TRUE(e.add_host(8080, false, "site.example.test") && e.add_host(8443, true, "site.example.test"));
    // Installing succeeds although neither order has an automatic http-01 mode; it just adds no
    // host.
    ASSERT_EQ(keldon_acme_responder_install(f.bot(), e.server()), 1);
    EXPECT_EQ(e.named(KELDON_ACME_RESPONDER_NAME), nullptr);
    // The engine's own hosts have the indexes 0 and 1, so a host at 2 would be one the responder
    // added.
    EXPECT_EQ(keldon_httpd_get_host(e.server(), 2), nullptr);
    EXPECT_EQ(f.bot()->server, e.server());  // the restart request needs it all the same
}

}  // namespace
