// Users and groups of a host through the console: renaming and deleting a user or group
// keeps every reference in group members and rule lists in step (as keldon.conf lines),
// the membership editor offers no group that would contain itself and writes exactly the
// checked names, and only when its form marker came.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::describe;
using keldon::test::diff_conf;
using keldon::test::flatten_conf;
using lines = std::vector<std::string>;
using fields = std::vector<std::pair<std::string, std::string>>;

// Two pages over the two hosts of kHost. "ug" edits the first host: its user and group lists name
// their own edit and delete form classes. "empty" binds a membership editor straight to an allow
// list of the second host. The widget names become parts of the request paths and form variables
// below, such as /ug/groups/group@5/edit, so a rename here must be repeated in the tests.
constexpr const char* kPages = R"(<root><children>
  <obj class="wautoform" name="ug" fname="Users and Groups" dpath="server/host@0">
    <children>
      <obj class="wlist" name="users" fname="Users" single="user">
        <elements editclass="wuserlistitemautoform" delclass="wuserdellistitemform">
          <children><obj class="wtext" name="name" fname="Name" listkey="yes"/></children>
        </elements>
      </obj>
      <obj class="wlist" name="groups" fname="Groups" single="group">
        <elements editclass="wgrouplistitemautoform" delclass="wgroupdellistitemform">
          <children>
            <obj class="wtext" name="name" fname="Name" listkey="yes"/>
            <obj class="wusergroup" name="members" fname="Members" groupname="name"/>
          </children>
        </elements>
      </obj>
      <obj class="wlist" name="rules" fname="Rules" dpath="ac/rules" single="rule">
        <elements><children>
          <obj class="wtext" name="path" fname="Path"/>
          <obj class="wusergroup" name="allow" fname="Allow for"/>
          <obj class="wusergroup" name="deny" fname="Deny for"/>
        </children></elements>
      </obj>
    </children>
  </obj>
  <obj class="wautoform" name="empty" fname="Empty" dpath="server/host@1">
    <children><obj class="wusergroup" name="allow" fname="Allow for" dpath="ac/rules/rule/allow"/></children>
  </obj>
</children></root>)";

// The tests address items by position, counted from 0: user@6 is the name with markup, group@0 is
// staff, group@5 is team. The groups red, green, blue and grey form a chain, each later one
// holding the one before. The second rule denies staff twice in a row with alice behind, which
// catches a removal that skips the entry after an erased one.
const std::string kHost =
    "<host><id>1</id><users>"
    "<user><name>alice</name></user><user><name>bob</name></user><user><name>u1</name></user>"
    "<user><name>u2</name></user><user><name>u3</name></user><user><name>u4</name></user>"
    "<user><name>a&lt;&amp;\"'b</name></user></users>"
    "<groups>"
    "<group><name>staff</name><members><user>alice</user><user>bob</user></members></group>"
    "<group><name>red</name></group>"
    "<group><name>green</name><members><group>red</group></members></group>"
    "<group><name>blue</name><members><group>green</group></members></group>"
    "<group><name>grey</name><members><group>blue</group></members></group>"
    "<group><name>team</name><members><user>u1</user><user>u2</user><user>u3</user><user>u4</user></members>"
    "</group></groups>"
    "<ac><rules>"
    "<rule><path>/a</path><allow><user>alice</user></allow><deny><group>staff</group></deny></rule>"
    "<rule><path>/b</path><deny><group>staff</group><group>staff</group><user>alice</user></deny></rule>"
    "</rules></ac></host>"
    "<host><id>3</id><ac><rules><rule><allow><user>gone</user></allow></rule></rules></ac></host>";

class UsersTest : public ConsoleTest {
protected:
    // The base set-up comes first because console_settings needs the password hash it makes, and
    // conf_ is built last because start_console picks the port. The text repeats what
    // start_console wrote, so that a reset gives the same configuration back.
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console(kHost, console_settings(), kPages);
        conf_ = "<root><version>2.16.20.1</version><server>" + kHost + "</server><console><port>" +
                std::to_string(port_) + "</port><bindip>127.0.0.1</bindip>" + console_settings() +
                "</console></root>";
    }
    std::string conf_;
};

// One table row: the form posted to path and the exact difference it must leave in keldon.conf, in
// the notation of diff_conf. An empty list demands that no line of that kind appears.
struct Action {
    const char* name;
    const char* path;
    fields form;  // "OK" stands for the form's own OK button
    lines added;
    lines changed;
    lines removed;
};

// The first host's prefix. Flattening gives the first element of a name no suffix, so a request
// path says user@0 where these lines say user; from the second on both say user@1.
constexpr const char* kH = "root/server/host/";

std::string at(const std::string& rest) {
    return kH + rest;
}

// The difference goes by position, not by identity. When team shrinks from u1, u2, u3, u4 to u2,
// the first place reads u1->u2 and places @1 to @3 count as removed, u2 among them, although u2
// stayed a member. A rename keeps the places, so it shows as changed lines alone.
TEST_F(UsersTest, RenamesAndDeletionsKeepReferencesInStep) {
    const Action actions[] = {
        {"renaming alice rewrites the members and the allow list",
         "/ug/users/user@0/edit",
         {{"/ug/users/user@0/edit/name", "alicia"}, {"OK", ""}},
         {},
         {at("users/user/name=alice->alicia"), at("groups/group/members/user=alice->alicia"),
          at("ac/rules/rule/allow/user=alice->alicia"), at("ac/rules/rule@1/deny/user=alice->alicia")},
         {}},
        {"Cancel renames nothing",
         "/ug/users/user@0/edit",
         {{"/ug/users/user@0/edit/name", "alicia"}, {"/ug/users/user@0/edit/bcancel", "Cancel"}},
         {},
         {},
         {}},
        {"a name with markup characters is renamed exactly",
         "/ug/users/user@6/edit",
         {{"/ug/users/user@6/edit/name", "c&\"d"}, {"OK", ""}},
         {},
         {at("users/user@6/name=a<&\"'b->c&\"d")},
         {}},
        {"a membership post without its marker changes nothing",
         "/ug/groups/group@5/edit",
         {{"/ug/groups/group@5/edit/members_user_u2", "on"}, {"OK", ""}},
         {},
         {},
         {}},
        {"u1 to u4 saved with only u2 checked hold u2",
         "/ug/groups/group@5/edit",
         {{".submitted", "yes"}, {"/ug/groups/group@5/edit/members_user_u2", "on"}, {"OK", ""}},
         {},
         {at("groups/group@5/members/user=u1->u2")},
         {at("groups/group@5/members/user@1=u2"), at("groups/group@5/members/user@2=u3"),
          at("groups/group@5/members/user@3=u4")}},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        // Undoes the previous row's changes and typed values; the snapshot has to come after it.
        reset_conf(conf_);
        auto before = flatten_conf(conf_path());
        fields form;
        for (const auto& [name, value] : a.form) {
            // The button's variable contains the running console's form token, which the table
            // cannot spell out.
            form.emplace_back(name == "OK" ? ok_of(a.path) : name, value);
        }
        std::string reply = post(a.path, form);
        // The reply is the status followed by the Location. Cancel and the post without a marker
        // must redirect too, so the file's difference is what tells them from a save.
        EXPECT_EQ(reply.substr(0, 3), "302") << reply;
        auto d = diff_conf(before, flatten_conf(conf_path()));
        std::sort(d.added.begin(), d.added.end());
        std::sort(d.changed.begin(), d.changed.end());
        std::sort(d.removed.begin(), d.removed.end());
        // Copies, because the row is const. Sorting both sides lets a row list its lines in any
        // order.
        lines added = a.added, changed = a.changed, removed = a.removed;
        std::sort(added.begin(), added.end());
        std::sort(changed.begin(), changed.end());
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(d.added, added) << describe(d);
        EXPECT_EQ(d.changed, changed) << describe(d);
        EXPECT_EQ(d.removed, removed) << describe(d);
    }
}

TEST_F(UsersTest, DeletingAGroupRemovesEveryReference) {
    std::string reply = post("/ug/groups/group@0/del", {{ok_of("/ug/groups/group@0/del"), "OK"}});
    EXPECT_EQ(reply.substr(0, 3), "302") << reply;
    auto after = flatten_conf(conf_path());
    for (const auto& [path, value] : after) {
        EXPECT_NE(value, "staff") << path;
    }
    // Both entries of the second rule went, the user after them stayed.
    EXPECT_EQ(after[at("ac/rules/rule@1/deny/user")], "alice");
    // If one of the two entries were left, it would be flattened without a suffix, so looking for
    // the plain path covers both.
    EXPECT_EQ(after.count(at("ac/rules/rule@1/deny/group")), 0u);
    EXPECT_EQ(after[at("ac/rules/rule/allow/user")], "alice");
    // The other groups moved up a place with their members.
    EXPECT_EQ(after[at("groups/group/name")], "red");
    // With staff gone, team moves from @5 to @4 and grey from @4 to @3.
    EXPECT_EQ(after[at("groups/group@4/name")], "team");
    EXPECT_EQ(after[at("groups/group@4/members/user@3")], "u4");
    EXPECT_EQ(after[at("groups/group@3/members/group")], "blue");
}

// Containment counts through several levels: grey holds red only by way of blue and green, yet it
// is hidden when red is edited. The edited group itself is hidden as well.
TEST_F(UsersTest, MembershipOffersNoGroupThatContainsTheEditedOne) {
    struct Case {
        const char* group;  // the edited group's item
        lines offered;
        lines hidden;
    };
    const Case cases[] = {
        // red is in green, green in blue, blue in grey: editing red offers none of them.
        {"group@1", {"staff", "team"}, {"red", "green", "blue", "grey"}},
        // Editing grey: the groups it holds may be offered, it may not.
        {"group@4", {"staff", "red", "green", "blue", "team"}, {"grey"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        std::string page = get(std::string("/ug/groups/") + c.group + "/edit");
        std::string prefix = std::string("NAME=\"/ug/groups/") + c.group + "/edit/members_group_";
        for (const std::string& g : c.offered) {
            EXPECT_NE(page.find(prefix + g + "\""), std::string::npos) << g << "\n" << page;
        }
        // Absence alone would also hold for an error page; the offered names found above in the
        // same page show that the editor was drawn.
        for (const std::string& g : c.hidden) {
            EXPECT_EQ(page.find(prefix + g + "\""), std::string::npos) << g;
        }
    }
    std::string page = get("/ug/groups/group@0/edit");
    // Matching CHECKED as well proves that alice is shown as a member of staff, not just offered.
    EXPECT_NE(page.find("NAME=\"/ug/groups/group@0/edit/members_user_alice\"  CHECKED  ID="),
              std::string::npos)
        << page;
    // A name with markup: its variable is escaped for the URL, its label for HTML.
    EXPECT_NE(page.find("NAME=\"/ug/groups/group@0/edit/members_user_a&lt;&amp;$22$27b\" "),
              std::string::npos);
    EXPECT_NE(page.find("rsrc/suser.gif\"/>a&lt;&amp;&quot;&#39;b</LABEL>"), std::string::npos) << page;
}

// With nobody to offer, the editor still has to send its marker, since a post without it leaves
// the list alone and the leftover name "gone" could not be cleared.
TEST_F(UsersTest, NoUsersOrGroupsStillCarriesTheMarker) {
    std::string page = get("/empty");
    EXPECT_NE(
        page.find("<INPUT TYPE=\"HIDDEN\" NAME=\".submitted\" VALUE=\"yes\"/><DIV CLASS=\"wusergroup_frame\">"
                  "<DIV CLASS=\"wusergroup_item_empty\">No defined users or groups</DIV></DIV>"),
        std::string::npos)
        << page;
    auto before = flatten_conf(conf_path());
    // The marker comes with no checkbox, which means an empty selection, so the stored name is
    // removed.
    std::string reply = post("/empty", {{".submitted", "yes"}, {ok_of("/empty"), "OK"}});
    EXPECT_EQ(reply.substr(0, 3), "302") << reply;
    auto d = diff_conf(before, flatten_conf(conf_path()));
    EXPECT_EQ(d.removed, lines{"root/server/host@1/ac/rules/rule/allow/user=gone"}) << describe(d);
}

}  // namespace
