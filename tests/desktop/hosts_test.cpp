// The Hosts menu: one item per host with its state and actions, rebuilt at the first poll
// after each start of the server; the host actions and the console commands.
#include <gtest/gtest.h>

#include <string>

#include "desktop/app.h"
#include "desktop/webserver.h"
#include "tests/desktop/support.h"

namespace {

using keldon::test::desktop_case;
using keldon::test::host_line;
using keldon::test::items_of;
using keldon::test::kEnabled;
using keldon::test::kRunning;
using keldon::test::kUnshared;
using keldon::test::kWaitingCert;

// The end of every full listing of the menu in these tests. Each line gives an item's title, on or
// off for enabled, and its tag; host items and a separator come before these.
constexpr const char* kFixed = "Add Host\u2026 on 0\nBrowse Site off 0\nConsole on 0\nStart Server on 0\n";

// The tests rely on host items coming first, so that position n is the nth host shown. The helper
// dereferences the submenu without a check, so it takes the position of a host item, not of a
// separator or a fixed item.
class HostsMenu : public desktop_case {
protected:
    // The submenu of the host item at the position.
    std::string actions(int32_t position) { return items_of(*hosts_menu().item_at(position)->submenu()); }
};

TEST_F(HostsMenu, ThreeHostsGiveTagBlocksAndTheNextRebuildRemovesExactlyTheirItems) {
    table("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + host_line(0, 8001, kRunning) +
          host_line(0, 8002, kRunning) + "run\nstamp 2000\n" + host_line(1, 8443, kRunning));
    launch();
    poll();
    EXPECT_EQ(items_of(hosts_menu()), std::string("Default host on port 8000 [Running] on 0\n"
                                                  "Default host on port 8001 [Running] on 0\n"
                                                  "Default host on port 8002 [Running] on 0\n---\n") +
                                          kFixed);
    // Tags run on across hosts in blocks of four: 4 * host + action, with Start 0, Stop 1, Edit 2
    // and Browse 3. Browse of the third host is therefore 4 * 2 + 3 = 11.
    EXPECT_EQ(actions(0), "Start off 0\nStop on 1\nEdit on 2\nBrowse on 3\n");
    EXPECT_EQ(actions(1), "Start off 4\nStop on 5\nEdit on 6\nBrowse on 7\n");
    EXPECT_EQ(actions(2), "Start off 8\nStop on 9\nEdit on 10\nBrowse on 11\n");
    EXPECT_EQ(controller().hostsCount, 3);

    // A new server process (a new stamp): four items go, the fixed ones stay.
    auto fixed = hosts_menu().item_at(4);
    // Ending, freeing and running again starts the second process of the table under the same
    // controller, so its menu still holds the first process's items when the next poll rebuilds
    // it.
    controller().applicationWillTerminate(nullptr);
    keldon_srvctl_free(&keldon_app_srvctl);
    controller().run(nullptr);
    poll();
    EXPECT_EQ(items_of(hosts_menu()),
              std::string("Default secure host on port 8443 [Running] on 0\n---\n") + kFixed);
    // Add Host was at position 4, after three hosts and a separator, and is now at 2, after one
    // host and a separator. Comparing the objects shows that it was kept, not made anew with the
    // same title.
    EXPECT_EQ(hosts_menu().item_at(2), fixed);
}

TEST_F(HostsMenu, AnInternalHostLastGetsNoItem) {
    table("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + host_line(0, 8001, 0) +
          host_line(0, 80, kRunning, 0, 1, "ACME challenge responder") + "run\nstamp 2000\n" +
          host_line(0, 8000, kRunning) + host_line(0, 80, kRunning, 0, 1, "ACME challenge responder"));
    launch();
    poll();
    EXPECT_EQ(
        items_of(hosts_menu()),
        std::string(
            "Default host on port 8000 [Running] on 0\nDefault host on port 8001 [Stopped] on 0\n---\n") +
            kFixed);
    // The count covers the hosts shown, not all three that the server reports. It has to agree
    // with the items in the menu: the next rebuild must take out two hosts and a separator, and
    // one entry more would be Add Host.
    EXPECT_EQ(controller().hostsCount, 2);
    controller().applicationWillTerminate(nullptr);
    keldon_srvctl_free(&keldon_app_srvctl);
    controller().run(nullptr);
    poll();
    EXPECT_EQ(items_of(hosts_menu()), std::string("Default host on port 8000 [Running] on 0\n---\n") + kFixed)
        << "exactly the two items and their separator went";
}

TEST_F(HostsMenu, EachStateHasItsLabelAndActions) {
    struct row {
        const char* name;
        std::string line;
        const char* title;
        const char* actions;  // Start, Stop, Edit, Browse with their tags
    };
    // The rows become hosts in this order, so the tags of row i start at 4 * i: the fourth row,
    // index 3, has 12 to 15. A row put in the middle shifts the tags of all later rows and the #7
    // in the last title, which is that host's index.
    const row rows[] = {
        {"running", host_line(0, 8000, kRunning), "Default host on port 8000 [Running]",
         "Start off 0\nStop on 1\nEdit on 2\nBrowse on 3\n"},
        {"listening problem", host_line(0, 8001, kEnabled), "Default host on port 8001 [Listening problem]",
         "Start on 4\nStop off 5\nEdit on 6\nBrowse off 7\n"},
        {"stopped", host_line(0, 8002, 0), "Default host on port 8002 [Stopped]",
         "Start on 8\nStop off 9\nEdit on 10\nBrowse off 11\n"},
        {"stopped with errors", host_line(0, 8003, 0, 8), "Default host on port 8003 [Error]",
         "Start off 12\nStop off 13\nEdit on 14\nBrowse off 15\n"},
        {"unshared TLS context", host_line(1, 8443, kEnabled | kUnshared),
         "Default secure host on port 8443 [has an unshared SSL/TLS context problem]",
         "Start on 16\nStop off 17\nEdit on 18\nBrowse off 19\n"},
        {"waiting for a certificate", host_line(1, 8444, kEnabled | kWaitingCert),
         "Default secure host on port 8444 [Error]",
         "Start off 20\nStop off 21\nEdit on 22\nBrowse off 23\n"},
        {"running with a name", host_line(0, 80, kRunning, 0, 0, "www.example.org"),
         "http://www.example.org [Running]", "Start off 24\nStop on 25\nEdit on 26\nBrowse off 27\n"},
        {"without a port", host_line(0, 65535, kRunning), "Default host (#7) [Running]",
         "Start off 28\nStop on 29\nEdit on 30\nBrowse on 31\n"},
    };
    std::string t = "run\nstamp 1000\n";
    for (const row& r : rows) {
        t += r.line;
    }
    table(t);
    launch();
    poll();
    // Stops the test on a wrong count, because the loop would otherwise take a separator or a
    // fixed item for a host and dereference a submenu.
    ASSERT_EQ(controller().hostsCount, static_cast<int32_t>(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(hosts_menu().item_at(static_cast<int32_t>(i))->title(), rows[i].title);
        EXPECT_EQ(actions(static_cast<int32_t>(i)), rows[i].actions);
    }
}

TEST_F(HostsMenu, BrowseOpensTheLocalAddressOfARunningHost) {
    table("run\nstamp 1000\n" + host_line(0, 80, kRunning) + host_line(1, 8443, kRunning) +
          host_line(1, 443, kRunning));
    launch();
    poll();
    for (int32_t n = 0; n < 3; ++n) {
        // Browse is action 3 of each block, so the three hosts are reached by the tags 3, 7 and
        // 11.
        hosts_menu().item_at(n)->submenu()->item_with_tag(4 * n + 3)->perform();
    }
    EXPECT_TRUE(has("open http://127.0.0.1")) << all();
    EXPECT_EQ(count("open http://127.0.0.1"), 1) << "port 80 without TLS is left out";
    EXPECT_TRUE(has("open https://127.0.0.1:8443"));
    // The text also matches the line for port 8443, so the two are that line and the one for port
    // 443.
    EXPECT_EQ(count("open https://127.0.0.1"), 2) << "443 with TLS is left out";
}

TEST_F(HostsMenu, StopTakesEffectAtOnceAndShowsAfterTheNextStart) {
    // The peer restarts after HSTOP, as the server does; the second process starts within
    // the same four-second step (same stamp), the third one later.
    table("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + "run\nstamp 1000\n" + host_line(0, 8000, 0) +
          "on STATUS 1 exit 1\n" + "run\nstamp 1004\n" + host_line(0, 8000, 0));
    launch();
    poll();
    auto item = hosts_menu().item_at(0);
    item->submenu()->item_with_tag(1)->perform();
    // The command goes out during the press itself, before any further poll.
    EXPECT_EQ(sent("HSTOP 0"), 1);
    poll();
    EXPECT_NE(peer_log().find("run 1"), std::string::npos) << "the server restarted for the change";
    // The menu is rebuilt when the stamp changes. The second process reports 1000 like the first,
    // so the very same item stays, still with its old title although the host is now stopped.
    EXPECT_EQ(hosts_menu().item_at(0), item) << "the same stamp: no rebuild";
    EXPECT_EQ(item->title(), "Default host on port 8000 [Running]");
    // The second process exits with status 1 on a STATUS request and is replaced by the third,
    // whose stamp of 1004 brings the rebuild.
    poll(2);
    ASSERT_NE(peer_log().find("run 2"), std::string::npos) << peer_log();
    EXPECT_EQ(hosts_menu().item_at(0)->title(), "Default host on port 8000 [Stopped]");
    EXPECT_EQ(actions(0), "Start on 0\nStop off 1\nEdit on 2\nBrowse off 3\n");
    // The item is looked up again, since the rebuild replaces the host items and the one held
    // above belongs to the old menu.
    hosts_menu().item_at(0)->submenu()->item_with_tag(0)->perform();
    EXPECT_EQ(sent("HSTART 0"), 1);
}

TEST_F(HostsMenu, EditAndAddOpenTheConsolePages) {
    table("run\nstamp 1000\nconsole 9443 1\n" + host_line(0, 8000, kRunning) + host_line(0, 8001, kRunning) +
          "conf 1 -1 2\n");
    launch();
    poll();
    hosts_menu().item_at(0)->submenu()->item_with_tag(2)->perform();
    EXPECT_TRUE(has("open https://127.0.0.1:9443/hosts/host@0/edit/")) << all();
    // Tag 6 is 4 * 1 + 2, Edit of the second host. The conf line makes the peer report that host
    // as gone from the configuration, so an alert takes the place of the page.
    hosts_menu().item_at(1)->submenu()->item_with_tag(6)->perform();
    EXPECT_TRUE(
        has("alert informational \"Error\" \"This host has been deleted from the configuration and is no "
            "more available.\" [\"OK\"] -> 1000"))
        << all();
    controller().HostsAddMenuItem->perform();
    // Host elements count from 0, so with two of them the new host's page is number 2.
    EXPECT_TRUE(has("open https://127.0.0.1:9443/hosts/host@2/edit/"))
        << "after the last of two host elements";
    controller().ConsoleMenuItem->perform();
    EXPECT_TRUE(has("open https://127.0.0.1:9443"));
}

TEST_F(HostsMenu, AStaleTagDoesNothing) {
    table("run\nstamp 1000\n" + host_line(0, 8000, 0));
    launch();
    poll();
    // Taken after the poll, so that the comparison at the end covers just what the presses below
    // might send.
    std::string before = peer_log();
    // With one host the valid tags are 0 to 3. The values 4 to 7 try each action for the first
    // host past the end, and 400 one far beyond.
    for (int64_t tag : {4, 5, 6, 7, 400}) {
        SCOPED_TRACE(tag);
        // The item is built outside the menu but calls the controller's own handler, so the
        // handler's range check is tested even though no such tag is in the menu.
        keldon::desktop::menu_item stale(
            "Start", [this](keldon::desktop::object* s) { controller().doHostAction(s); });
        stale.set_tag(tag);
        stale.perform();
    }
    controller().doHostAction(nullptr);  // not a menu item
    EXPECT_EQ(peer_log(), before) << "nothing sent";
    EXPECT_EQ(count("open "), 0) << all();
}

TEST_F(HostsMenu, WithoutAChildAddStartsOneAndStartStopAndBrowseSendNothing) {
    table("run\nstamp 1000\n" + host_line(0, 8000, kRunning) + host_line(0, 8001, 0) +
          "on STATUS 2 exit 0\n" + "run\nstamp 2000\n" + host_line(0, 8000, kRunning) +
          host_line(0, 8001, 0));
    launch();
    // Two polls are needed, since the peer exits on its second STATUS request. It exits with
    // status 0, after which no new process is started, unlike after an exit with status 1.
    poll(2);
    ASSERT_EQ(keldon_srvctl_is_running(&keldon_app_srvctl), 0) << "the server halted by itself";
    ASSERT_EQ(controller().hostsCount, 2);
    // The menu outlives the process: Start of the stopped host and Browse of the running one are
    // still enabled, so both presses do reach the controller.
    hosts_menu().item_at(1)->submenu()->item_with_tag(4)->perform();  // start
    hosts_menu().item_at(0)->submenu()->item_with_tag(3)->perform();  // browse
    EXPECT_EQ(peer_log().find("run 1"), std::string::npos) << "nothing was sent, no child started";
    // The number of the new host's page has to be asked of a server process, so this action starts
    // one where the two above do not.
    controller().HostsAddMenuItem->perform();
    EXPECT_TRUE(has("open http://127.0.0.1:9999/hosts/host@2/edit/")) << all();
    // Cuts off the first process's part of the log, whose own START would spoil the search below.
    // The URL check before it does not stop the test, so if "run 1" were missing, substr would
    // throw.
    std::string second = peer_log().substr(peer_log().find("run 1"));
    // The search would also catch an HSTART, so it covers starting a single host as well.
    EXPECT_EQ(second.find("START"), std::string::npos) << "a child to ask, not a server: " << second;
    EXPECT_NE(second.find("HCONFINDEX 0"), std::string::npos);
}

TEST_F(HostsMenu, GettingStartedOpensTheHelpBookStartPage) {
    table("run\n" + host_line(0, 8000, kRunning));
    launch();
    // No poll comes first: the help page is opened from the bundle and needs nothing that the
    // server reports.
    ui().find_menu("Help")->item_at(0)->perform();
    EXPECT_TRUE(has("help \"Keldon Web Server Help\" \"start.html\" \"" + bundle() +
                    "/Contents/Resources/help/start.html\""))
        << all();
}

}  // namespace
