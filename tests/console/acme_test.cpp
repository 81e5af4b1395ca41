// The ACME views on the test's own server, with a bot of the test's own whose orders and
// accounts stand in the states a run reaches: the order blocks and their buttons, the
// actions the buttons take, the banner of the other pages until the bot's page was shown,
// the account drop-down and rows, and the bot's language set from the language page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_order.h"
#include "console/console.h"
#include "runtime/string.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::between;
using keldon::test::ConsoleTest;
using keldon::test::describe;
using keldon::test::diff_conf;
using keldon::test::flatten_conf;

// Runs the console on a small page description against a bot and a configuration that each test
// sets up itself. SetUp gives the bot one account, order() queues orders in chosen states, and
// start() writes a language file, brings the console up with this description, adds the
// certificates element and then makes the bot current. Tests fetch pages and press buttons, then
// look at the HTML, the order records in the bot or the saved configuration. Orders are queued
// before start(), so the first page fetched can already show them.
constexpr const char* kPages = R"(<root><children>
<obj class="wautoform" name="params" fname="Parameters" dpath="server/parameters"><children>
  <obj class="wtext" name="timeout" fname="Timeout"/></children></obj>
<obj class="wautoform" name="certificates" fname="Certificates" dpath="certificates"><children>
  <obj class="wautoform" name="nokeys" fname="No Private Keys" dpath=""/>
  <obj class="wsingleedit" name="zididiz" fname="ACME-Bot Status" dpath="" editclass="wstatsform" caption="@view;">
    <child b_reset="no" b_cancel="no" reload_every="10"><children><obj class="wacmeview" name="liveview"/></children></child>
  </obj>
  <obj class="wsingleedit" name="acme" fname="ACME Parameters" dpath="acme"><child><children>
    <obj class="wlist" name="accounts" fname="ACME Accounts" single="account" itemclass="wacmeaccountitem">
      <elements editclass="wacmeaccountautoform"><children>
        <obj class="wtext" name="name" fname="Name" listkey="yes"/>
        <obj class="wtext" name="directory" fname="Directory URL"/>
        <obj class="wsslpkeys" name="pkey" fname="Private Key"/>
        <obj class="wemailaddr" name="email" fname="Contact Email"/>
      </children></elements>
    </obj>
  </children></child></obj>
</children></obj>
<obj class="wlist" name="hosts" fname="Hosts" dpath="server" single="host">
  <elements><children>
    <obj class="wtext" name="port" fname="Port"/>
    <obj class="wacmeaccount" name="account" fname="ACME Account" dpath="acme/account"/>
  </children></elements>
</obj>
<obj class="wlangform" name="language" fname="Language" dpath="console/language" na="no"/>
</children></root>)";

// A bot of the test's own, current while the test runs.
class AcmeTest : public ConsoleTest {
protected:
    // The account's name holds markup characters, so that pages showing it reveal whether names
    // are escaped. Orders refer to the account by this same name, so it has to be registered
    // before order() is called.
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_EQ(keldon_acme_bot_init(&bot_, pool_), 1);
        keldon_acme_account account{};
        ASSERT_EQ(keldon_acme_account_init(&account, pool_, "acct<&>", "https://127.0.0.1:14000/dir",
                                           "a@example.com", "a.key", "https://ca/acct/1"),
                  1);
        // The bot takes the record over (a copy of the fields): nothing to free here.
        ASSERT_EQ(keldon_acme_bot_add_account(&bot_, &account), 1);
    }
    // The order matters: the global pointer is cleared first, so nothing finds the bot through it
    // while the console goes down, and the bot's own memory is released last.
    void TearDown() override {
        keldon_acme_bot_current.store(nullptr);
        ConsoleTest::TearDown();
        keldon_acme_bot_free(&bot_);
    }
    // Queues an order for the names in the state.
    keldon_acme_order* order(std::vector<const char*> names, int32_t state) {
        // The order is built in a local record, queued, and then freed here; callers get the entry
        // at the end of the bot's vector, since the local one is gone on return.
        keldon_acme_order o{};
        EXPECT_EQ(keldon_acme_order_init(&o, pool_), 1);
        for (const char* n : names) {
            keldon_acme_order_add_name(&o, n);
        }
        EXPECT_EQ(keldon_acme_order_set_account(&o, &bot_, "acct<&>"), 1);
        o.state = state;
        EXPECT_EQ(keldon_acme_bot_queue_order(&bot_, &o, nullptr, nullptr), 1);
        keldon_acme_order_free(&o);
        return static_cast<keldon_acme_order*>(
            keldon_vector_get(bot_.orders, keldon_vector_count(bot_.orders) - 1));
    }
    // The defaults put one private key in the configuration, because without any key an account's
    // page is redirected; a test that wants none passes an empty string.
    void start(
        const std::string& certificates = "<pkeys><pkey><name>k</name><file>k.key</file></pkey></pkeys>",
        const std::string& hosts = "") {
        // A second language, for the language page.
        ASSERT_EQ(keldon::test::shell("mkdir -p " + keldon::test::shell_quote(site_.file("lang"))).status, 0);
        ASSERT_TRUE(keldon::test::write_file(site_.file("lang/fr.lng"),
                                             "<dico langid=\"fr\"><lang>Francais</lang>"
                                             "<expr id=\"choose_language\">Choisissez</expr></dico>"));
        start_console(hosts, console_settings(), kPages);
        std::string conf = keldon::test::read_file(conf_path());
        // Goes in just before the server element. The search has to succeed: with no such element
        // find gives npos and insert throws out_of_range.
        conf.insert(conf.find("<server>"), "<certificates>" + certificates + "</certificates>");
        conf_ = conf;
        reset_conf(conf);
        keldon_acme_bot_current.store(&bot_);
    }
    // Takes the pointer by reference, because an unset field gets a newly created string stored
    // into the order, while an existing one is changed in place.
    static void set_text(keldon_string*& field, const char* text) {
        if (field == nullptr) {
            field = keldon_string_create(text);
        } else {
            keldon_string_set(field, text);
        }
    }
    keldon_acme_bot bot_{};
    std::string conf_;
};

// Path of the bot's page, and also the prefix of its button names, which go on with the live
// view's name and end in an order index.
constexpr const char* kBot = "/certificates/zididiz/edit";

// Queues three orders in states 5, 7 and 9, checks how the page shows them, then presses one
// button for each and reads the new state straight from the bot's records: 5 becomes 6, 7 becomes
// 64 and 9 becomes 4.
TEST_F(AcmeTest, OrdersShowTheirChallengesAndTheButtonsDriveThem) {
    keldon_acme_order* dns = order({"www.example.com", "example.com"}, 5);
    set_text(dns->identifier, "www.example.com");
    dns->dns01.index = 0;
    set_text(dns->dns01.value, "tXt<v>");
    keldon_acme_order* waiting = order({"w.example"}, 7);
    keldon_acme_order* failed = order({"f.example"}, 9);
    start();
    std::string page = get(kBot);
    // Cuts out the live view, so that the following searches cannot match the rest of the page,
    // and a find() result of 0 means the block is the very first thing in the view.
    std::string view = between(page, "<DIV CLASS=\"wliveview\">", "wform_buttons");
    // The order ready for its challenge comes first, with the TXT record to set.
    EXPECT_EQ(view.find("<DIV class=\"wacmeorder wacmeitem\" id=\"www.example.com/example.com\">"), 0u)
        << view;
    EXPECT_NE(view.find("Order for www.example.com, example.com (due by "), std::string::npos) << view;
    EXPECT_NE(view.find("<PRE>_acme-challenge.www.example.com. 300 IN TXT &quot;tXt&lt;v&gt;&quot;</PRE>"),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("Add the following DNS record to www.example.com and press Test DNS-01 Challenge"),
              std::string::npos)
        << view;
    EXPECT_NE(
        view.find("NAME=\"" + std::string(kBot) + "/liveview/test1.0\" VALUE=\"Test DNS-01 Challenge\""),
        std::string::npos)
        << view;
    EXPECT_NE(view.find("VALUE=\"Stop\""), std::string::npos) << view;
    EXPECT_NE(view.find("VALUE=\"Continue\""), std::string::npos) << view;
    // The account of the orders, its name escaped.
    EXPECT_NE(view.find("Account acct&lt;&amp;&gt;"), std::string::npos) << view;
    EXPECT_NE(view.find("<DT>KID</DT><DD><TT>https://ca/acct/1</TT></DD>"), std::string::npos) << view;

    // The number after the dot is the order's place in the bot's queue, counted from 0: here 0 is
    // dns, 1 is waiting and 2 is failed.
    submit(kBot, {{std::string(kBot) + "/liveview/test1.0", "Test DNS-01 Challenge"}});
    EXPECT_EQ(keldon_acme_order_state(dns), 6);
    submit(kBot, {{std::string(kBot) + "/liveview/test1.1", "Stop"}});
    EXPECT_EQ(keldon_acme_order_state(waiting), 64);
    page = get(kBot);
    EXPECT_NE(page.find("ACME order processing aborted by user"), std::string::npos) << page;
    submit(kBot, {{std::string(kBot) + "/liveview/test1.2", "Continue"}});
    EXPECT_EQ(keldon_acme_order_state(failed), 4);
    // A button of an order that is not there does nothing.
    submit(kBot, {{std::string(kBot) + "/liveview/test1.9", "Retry"}});
    EXPECT_EQ(keldon_acme_order_state(dns), 6);
}

// The sequence of requests is what counts: a page fetched before the visit shows the banner, the
// visit to the bot's page marks the challenges as seen, and a page fetched after it shows none.
TEST_F(AcmeTest, TheBannerShowsUntilTheBotsPageWasShown) {
    keldon_acme_order* dns = order({"www.example.com"}, 5);
    set_text(dns->identifier, "www.example.com");
    dns->dns01.index = 0;
    start();
    const std::string banner =
        "<DIV CLASS=\"wform_info\"><IMG SRC=\"/2.16.20.1/rsrc/info.gif\"><SPAN> ACME-Bot has challenges to "
        "perform. <A HREF=\"/certificates/zididiz/edit\">Check the ACME-Bot status.</A></SPAN></DIV>";
    EXPECT_NE(get("/params").find(banner), std::string::npos);
    // This request does two jobs: it checks the bot's own page and is also the visit the next
    // expectation relies on.
    EXPECT_EQ(get(kBot).find("ACME-Bot has challenges"), std::string::npos) << "not on the bot's own page";
    EXPECT_EQ(get("/params").find("ACME-Bot has"), std::string::npos) << "seen";
    // An order in error shows its banner whatever was seen.
    keldon_acme_order_abort(dns);
    EXPECT_NE(get("/params").find("ACME-Bot has errors."), std::string::npos);
}

TEST_F(AcmeTest, AccountsInUseKeepTheirRowAndTheirNameFollowsTheHosts) {
    // Two accounts and two hosts: the first host uses ACME with the account "used", the second
    // names the account "free" but takes its certificate from the store, so that reference does
    // not count as use.
    start(
        "<pkeys><pkey><name>k</name><file>k.key</file></pkey></pkeys><acme><accounts>"
        "<account><name>used</name><pkey>k</pkey><email>a@example.com</email></account>"
        "<account><name>free</name><pkey>k</pkey><email>b@example.com</email></account></accounts></acme>",
        "<host><port>1</port><certificatetype>acme</certificatetype><acme><account>used</account></acme></"
        "host>"
        "<host><port>2</port><certificatetype>store</certificatetype><acme><account>free</account></acme></"
        "host>");
    std::string list = get("/certificates/acme/edit");
    EXPECT_EQ(list.find("account@0.bdel"), std::string::npos) << list;
    EXPECT_NE(list.find("account@1.bdel"), std::string::npos) << list;
    auto before = flatten_conf(conf_path());
    std::string edit = "/certificates/acme/edit/accounts/account@0/edit";
    EXPECT_EQ(post(edit, {{edit + "/name", "renamed"}, {ok_of(edit), "OK"}}).substr(0, 3), "302");
    auto d = diff_conf(before, flatten_conf(conf_path()));
    // One post must change exactly two values: the account's own name and the host's reference to
    // it, which would otherwise name an account that no longer exists.
    EXPECT_EQ(d.changed,
              (std::vector<std::string>{"root/certificates/acme/accounts/account/name=used->renamed",
                                        "root/server/host/acme/account=used->renamed"}))
        << describe(d);
    before = flatten_conf(conf_path());
    // Posts the delete form directly, although the list offers no button for it, so the refusal
    // has to come from the server's own check.
    post("/certificates/acme/edit/accounts/account@0/del",
         {{ok_of("/certificates/acme/edit/accounts/account@0/del"), "OK"}});
    EXPECT_EQ(flatten_conf(conf_path()), before) << "an account in use is not deleted";
    // The host's drop-down offers the accounts.
    std::string host = get("/hosts/host@0/edit");
    EXPECT_NE(host.find("<OPTION VALUE=\"renamed\" SELECTED"), std::string::npos)
        << keldon::test::between(host, "ACME Account", "</SELECT>");
}

TEST_F(AcmeTest, WithoutAccountsOrKeys) {
    start("");
    EXPECT_NE(
        keldon::test::between(get("/hosts/host@0/edit"), "<SPAN CLASS=\"wacmeaccount_none\">", "</SPAN>"),
        "");
    // An account needs a private key to choose from, so the request is redirected to the page that
    // says there are none.
    EXPECT_NE(head_of(auth() + url("/certificates/acme/edit/accounts/account@0/edit"))
                  .find("Location: /certificates/nokeys"),
              std::string::npos);
}

TEST_F(AcmeTest, ChoosingALanguageSetsTheBotsLanguage) {
    start();
    // The button is named after the langid of the file start() wrote, so this step relies on
    // lang/fr.lng being there.
    submit("/language", {{"/language/fr", "Francais"}});
    // Read under the bot's lock, as the bot's thread reads it.
    ASSERT_EQ(keldon_acme_bot_lock(&bot_), 1);
    std::string language = keldon_string_cstr(bot_.language);
    keldon_acme_bot_unlock(&bot_);
    EXPECT_EQ(language, "fr, en;q=0.5");
}

}  // namespace
