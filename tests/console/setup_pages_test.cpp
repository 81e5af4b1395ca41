// Pages of the built-in description: the console's access credentials (what is stored,
// what logs in afterwards, with and without case-sensitive logins) and the lists that show
// rows the server adds by itself (automatic script paths, the loopback row, the built-in
// MIME list).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "server/hosts.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::replace_all;
using keldon::test::shell_quote;
using fields = std::vector<std::pair<std::string, std::string>>;

// Gives the tests the expected stored value by calling the server's own hash function. The text is
// copied into the returned std::string before h goes out of scope, so no caller holds a pointer
// into the keldon_string.
std::string hash_of(const std::string& login, int case_sensitive, const std::string& password) {
    keldon::detail::held<keldon_string> h(
        keldon_credentials_hash(login.c_str(), case_sensitive, password.c_str()));
    // A null hash turns into an empty string, so a failed call shows up as a mismatch in the
    // comparing test and not as a crash.
    return h.p != nullptr ? keldon_string_cstr(h.p) : "";
}

// Each test starts with a running console and its configuration text in pristine_. Tests that save
// several times go back to that text with reset_conf, so one case can't leak settings into the
// next.
class SetupPagesTest : public ConsoleTest {
protected:
    // The order matters: the base fixture is set up first, and the file is read after
    // start_console, so pristine_ holds the configuration this console was started with.
    void SetUp() override {
        ConsoleTest::SetUp();
        start_console(kServer, console_settings());
        pristine_ = read_file(conf_path());
    }
    // The status a GET of the first page gets with these credentials.
    std::string login_status(const std::string& user) {
        // The user argument is "login:password" as curl style -u expects it. Quoting keeps blanks
        // inside a password in one shell argument, which the password test depends on.
        return status("-u " + shell_quote(user) + " " + url("/"));
    }
    // The table of the list with that HTML id.
    static std::string table_of(const std::string& page, const std::string& id) {
        // The match is on exact markup, including the blank before the closing bracket, so a
        // change in how the page writes this DIV has to be repeated here.
        return keldon::test::between(page, "<DIV CLASS=\"wlist_frame\" ID=\"" + id + "\" >", "</TABLE>");
    }
    // Collects the raw HTML of the content cells in page order, row after row. Action cells have
    // another class and are left out, so a list with two content columns gives two entries per
    // row.
    static std::vector<std::string> cells(const std::string& table) {
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = table.find("<TD CLASS=\"wlist_item_content\" data-label=\"", at)) != std::string::npos) {
            // The search stops at the quote and bracket that end the data-label attribute; adding
            // 2 steps over both, so at is the first character of the cell's content.
            at = table.find("\">", at) + 2;
            out.push_back(table.substr(at, table.find("</TD>", at) - at));
        }
        return out;
    }
    // Counts overlapping matches too, because the search resumes one character after the last hit:
    // "aa" occurs twice in "aaa".
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // One host whose interpreter has two extensions and automatic paths on, plus one configured
    // path. The script path test swaps the updatepaths and paths elements by their literal text,
    // so their spelling here must match the strings it searches for.
    static constexpr const char* kServer =
        "<host><id>1</id><port>80</port><scripting><interpreters><interpreter><file>/usr/bin/php-cgi</file>"
        "<updatepaths>yes</updatepaths><ext>php</ext><ext>php5</ext></interpreter></interpreters>"
        "<paths><path><vpath>/cgi-bin</vpath></path></paths></scripting></host>";
    // Configuration text as read at the end of SetUp; the tests use it as the base for their
    // variants and to prove that a refused form wrote nothing.
    std::string pristine_;
};

// Goes through three outcomes of the form: refused passwords, a save without password inputs, and
// a save of a new login with a new password. The last one is then proved by real logins.
TEST_F(SetupPagesTest, PasswordsAreStoredAsTheHashOfLoginAndPassword) {
    const std::string p1 = "/console/credentials/password/$pass1";
    const std::string p2 = "/console/credentials/password/$pass2";
    struct Case {
        const char* name;
        fields form;
        const char* message;  // null: saved
    };
    // The last two cases differ in what is sent: "both empty" submits both inputs without text,
    // while "the second only" leaves the first input out of the request altogether, which counts
    // as a mismatch.
    const Case refused[] = {
        {"different passwords",
         {{"/console/credentials/login", "admin"}, {p1, "one"}, {p2, "two"}},
         "Passwords do not match"},
        {"both empty", {{"/console/credentials/login", "admin"}, {p1, ""}, {p2, ""}}, "Empty Parameter"},
        {"the second only", {{"/console/credentials/login", "admin"}, {p2, "two"}}, "Passwords do not match"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        reset_conf(pristine_);
        fields form = c.form;
        // The form is a copy of the const case, so the OK button can be appended here once instead
        // of being repeated in each case.
        form.push_back({ok_of("/console/credentials"), "OK"});
        std::string page = submit("/console/credentials", form);
        EXPECT_EQ(banner_message(page, "Password"), c.message) << page;
        // The whole file is compared, so a refused password must not let the login or any other
        // setting through either.
        EXPECT_EQ(read_file(conf_path()), pristine_) << "the stored hash stays";
        // What was typed is never written back into the page.
        EXPECT_NE(page.find("TYPE=PASSWORD ID=\"_console_credentials_password_$pass1\"   NAME=\"" + p1 +
                            "\" VALUE=\"\">"),
                  std::string::npos);
        EXPECT_NE(page.find("NAME=\"" + p2 + "\" VALUE=\"\">"), std::string::npos);
        EXPECT_EQ(page.find("VALUE=\"one\""), std::string::npos);
    }
    // Without the password inputs the stored hash is written back as it was.
    reset_conf(pristine_);
    // The login is sent unchanged on purpose, since the hash depends on it; with the same login
    // the old hash remains valid.
    EXPECT_EQ(post("/console/credentials",
                   {{"/console/credentials/login", "admin"}, {ok_of("/console/credentials"), "OK"}}),
              "302 /console");
    EXPECT_EQ(flatten_conf(conf_path())["root/console/password"], hash_);
    // A new login and password in one OK: the hash is made with the new login.
    reset_conf(pristine_);
    // The password has a blank at each end, so trimming it anywhere between the form and the hash
    // would change the result.
    EXPECT_EQ(post("/console/credentials", {{"/console/credentials/login", "keeper"},
                                            {p1, " two words "},
                                            {p2, " two words "},
                                            {ok_of("/console/credentials"), "OK"}}),
              "302 /console");
    auto saved = flatten_conf(conf_path());
    EXPECT_EQ(saved["root/console/login"], "keeper");
    // The flag is 1 because the configuration in use has logincasesensitive set to yes.
    EXPECT_EQ(saved["root/console/password"], hash_of("keeper", 1, " two words "))
        << "blanks are part of a password";
    // Everything after the colon is the password, so the blank following it is the password's
    // first character. The two logins below must fail: one has the replaced credentials, the other
    // lacks the outer blanks.
    EXPECT_EQ(login_status("keeper: two words "), "200");
    EXPECT_EQ(login_status("admin:secret"), "401");
    EXPECT_EQ(login_status("keeper:two words"), "401");
    // Neither the typed password nor the value made from it may stay in the session after the
    // save. Counting entries is stricter than comparing values, as an empty leftover entry would
    // fail too.
    between_requests([] {
        EXPECT_EQ(keldon_console_state.session_values.count("/console/credentials/password/$pass1"), 0u);
        EXPECT_EQ(keldon_console_state.session_values.count("/console/credentials/password"), 0u);
    });
}

// The setting enters twice: it changes the stored hash and it decides which spellings of the login
// are accepted. Each round therefore saves the credentials anew under its own setting before
// trying to log in.
TEST_F(SetupPagesTest, LoginsCompareWithoutCaseUnlessTheSettingSaysYes) {
    struct Case {
        const char* setting;  // null: no element
        int case_sensitive;
    };
    // "no" is tried in two spellings, and the null case removes the element to pin down the
    // default, which is to ignore case.
    for (const Case& c : {Case{"no", 0}, Case{"NO", 0}, Case{"yes", 1}, Case{nullptr, 0}}) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(missing)");
        // The fixture's configuration has the element set to yes, so the "yes" round replaces it
        // with the same text and the others really change it.
        std::string text = replace_all(
            pristine_, "<logincasesensitive>yes</logincasesensitive>",
            c.setting != nullptr ? "<logincasesensitive>" + std::string(c.setting) + "</logincasesensitive>"
                                 : "");
        reset_conf(text);
        EXPECT_EQ(post("/console/credentials", {{"/console/credentials/login", "Admin"},
                                                {"/console/credentials/password/$pass1", "pw1"},
                                                {"/console/credentials/password/$pass2", "pw1"},
                                                {ok_of("/console/credentials"), "OK"}}),
                  "302 /console");
        EXPECT_EQ(flatten_conf(conf_path())["root/console/password"],
                  hash_of("Admin", c.case_sensitive, "pw1"));
        EXPECT_EQ(login_status("Admin:pw1"), "200");
        // ADMIN differs from the saved Admin in case alone: with flag 1 it gets 401, with flag 0
        // it gets 200.
        EXPECT_EQ(login_status("ADMIN:pw1"), c.case_sensitive ? "401" : "200");
        EXPECT_EQ(login_status("Admin:PW1"), "401") << "passwords always compare with case";
    }
}

TEST_F(SetupPagesTest, AutomaticScriptPathsComeBeforeTheConfiguredOnes) {
    struct Case {
        const char* name;
        std::string updatepaths;
        std::string paths;
        std::vector<std::string> rows;
        bool empty_row;
    };
    const Case cases[] = {
        {"automatic paths on",
         "yes",
         "<paths><path><vpath>/cgi-bin</vpath></path></paths>",
         {"/*.php", "/*.php5", "/cgi-bin"},
         false},
        {"off", "no", "<paths><path><vpath>/cgi-bin</vpath></path></paths>", {"/cgi-bin"}, false},
        {"off and nothing configured", "no", "", {}, true},
        {"on and nothing configured", "yes", "", {"/*.php", "/*.php5"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = replace_all(pristine_, "<updatepaths>yes</updatepaths>",
                                       "<updatepaths>" + c.updatepaths + "</updatepaths>");
        // The second replacement works on the result of the first, so both the switch and the path
        // list of the case end up in the file.
        reset_conf(replace_all(text, "<paths><path><vpath>/cgi-bin</vpath></path></paths>", c.paths));
        // In the HTML id the slashes of the page's name become underscores and the @ becomes Q, so
        // host@0 is hostQ0 here.
        std::string table =
            table_of(get("/hosts/host@0/edit/scripting"), "_hosts_hostQ0_edit_scripting_paths");
        std::vector<std::string> column;
        size_t at = 0;
        while ((at = table.find("<TR CLASS=\"wlist_item_", at)) != std::string::npos) {
            // The marker is 22 characters long, so moving on by 20 is enough to keep the next
            // search from finding the same row again. The rest of the class name left in front
            // doesn't disturb cells().
            at += 20;
            // Takes the first content cell, which is the path. A row without such a cell makes
            // at(0) throw and fails the test instead of reading past the end.
            column.push_back(cells(table.substr(at, table.find("</TR>", at) - at)).at(0));
        }
        EXPECT_EQ(column, c.rows) << table;
        EXPECT_EQ(table.find("wlist_none") != std::string::npos, c.empty_row);
        bool automatic = c.updatepaths == "yes";
        // With automatic paths on there are two automatic rows, and they account for 4 matches,
        // two in each row. The configured /cgi-bin row adds none.
        EXPECT_EQ(count(table, "wlist_item_action_none"), automatic ? 4u : 0u)
            << "automatic rows have no buttons";
    }
}

// The allow list has no entries of its own here, yet shows one row. The deny list, equally empty,
// shows the usual empty row, which proves the loopback row belongs to the allow list.
TEST_F(SetupPagesTest, TheConsolesAddressListsShowTheLoopbackRow) {
    std::string page = get("/console/ipcontrol");
    std::string allow = table_of(page, "_console_ipcontrol_allow");
    EXPECT_EQ(cells(allow), (std::vector<std::string>{"localhost ( 127.0.0.1 / ::1 )"})) << allow;
    EXPECT_EQ(allow.find("wlist_none"), std::string::npos) << "no Empty row under the loopback row";
    EXPECT_NE(allow.find("NAME=\"/console/ipcontrol/allow/allow.badd\""), std::string::npos) << "Add stays";
    EXPECT_NE(table_of(page, "_console_ipcontrol_deny").find("wlist_none"), std::string::npos);
    // The first added entry gets index 0, so the loopback row is display only and takes no place
    // in the numbering.
    EXPECT_EQ(post("/console/ipcontrol", {{"/console/ipcontrol/allow/allow.badd", "Add"}}),
              "302 /console/ipcontrol/allow/allow@0/edit");
}

// The expected cells are built from the same text the server uses, so the test needs no change
// when types are added to the list.
TEST_F(SetupPagesTest, TheBuiltInMimeListShowsEveryTypeThatHasAnExtension) {
    std::vector<std::string> expected;
    std::istringstream lines(keldon_builtin_mime_list());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string type, ext, exts;
        words >> type;
        while (words >> ext) {
            // Extensions are joined by single blanks whatever separated them in the source: a type
            // followed by x and y gives the cell "x y". Types with no extension are skipped below,
            // as the page doesn't show them.
            exts += (exts.empty() ? "" : " ") + ext;
        }
        if (!type.empty() && !exts.empty()) {
            expected.push_back(type);
            expected.push_back(exts);
        }
    }
    // Two strings are stored per row, so this asks for more than 500 rows. Without it an empty
    // list would match an empty table and the test would prove nothing.
    ASSERT_GT(expected.size(), 1000u);
    std::string table = table_of(get("/server/mimetypes"), "_server_mimetypes_$internallist");
    std::vector<std::string> shown = cells(table);
    EXPECT_EQ(shown.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure report down to the message instead of printing
    // the long vectors; the size check above gives the first hint.
    EXPECT_TRUE(shown == expected) << "the list's rows in its own order, the type and then the extensions";
    EXPECT_EQ(table.find("wlist_footer"), std::string::npos) << "read-only: no Add row";
    EXPECT_EQ(table.find("<INPUT"), std::string::npos) << "and no buttons";
}

// The configured host is host@0, so the form for host@1 creates a new one. A refused attempt comes
// first, then a good one, and the difference in the configuration shows what a new host receives.
TEST_F(SetupPagesTest, AHostIsAddedThroughTheBuiltInPages) {
    const std::string form = "/hosts/host@1/edit";
    auto before = flatten_conf(conf_path());
    // The port select is sent empty and the number goes in the $other input. 70000 is above 65535,
    // the highest TCP port, so the form is refused.
    std::string refused = submit(form, {{form + "/$ishttps", "0"},
                                        {form + "/$ishttps/0Pane/port", ""},
                                        {form + "/$ishttps/0Pane/port/$other", "70000"},
                                        {form + "/path", site_.path() + "/missing"},
                                        {ok_of(form), "OK"}});
    EXPECT_EQ(banner_message(refused, "HTTP Port"), "Number out of valid range") << refused;
    // Nothing may be written by the refused form. This also keeps the snapshot valid as the base
    // for the comparison after the successful save.
    EXPECT_EQ(flatten_conf(conf_path()), before);
    EXPECT_EQ(post(form, {{form + "/$ishttps", "0"},
                          {form + "/$ishttps/0Pane/port", ""},
                          {form + "/$ishttps/0Pane/port/$other", "8090"},
                          {form + "/name", "new.example"},
                          {form + "/path", site_.path()},
                          {form + "/$template", "0"},
                          {ok_of(form), "OK"}}),
              "302 /");
    // The new host has the settings of the built-in default host.
    keldon::test::conf_diff d = keldon::test::diff_conf(before, flatten_conf(conf_path()));
    // Sorting makes the comparison independent of the order in the file, so the list below must
    // stay in byte order: "index=" comes before "index@1=" because '=' sorts before '@'.
    std::sort(d.added.begin(), d.added.end());
    // Name, path and port come from the form; the other lines are defaults. A new default for
    // hosts has to be added here at its sorted place.
    EXPECT_EQ(d.added,
              (std::vector<std::string>{"root/server/host@1/antileech/strict=no",
                                        "root/server/host@1/bindip=*",
                                        "root/server/host@1/compress/level=6",
                                        "root/server/host@1/compress/mimes/allow/mime=text/*",
                                        "root/server/host@1/compress/scope/allow/path=/",
                                        "root/server/host@1/compress/scope/order=ad",
                                        "root/server/host@1/dirlist/hidden/file=.*",
                                        "root/server/host@1/dirlist/scope/allow/path=/",
                                        "root/server/host@1/dirlist/scope/order=ad",
                                        "root/server/host@1/dirlist/type=1",
                                        "root/server/host@1/http2/http11required/allow=*/nph-*",
                                        "root/server/host@1/indexes/index=index.html",
                                        "root/server/host@1/indexes/index@1=index.htm",
                                        "root/server/host@1/log/format=.combined",
                                        "root/server/host@1/names/name=new.example",
                                        "root/server/host@1/path=" + site_.path(),
                                        "root/server/host@1/port=8090",
                                        "root/server/host@1/running=yes",
                                        "root/server/host@1/scripting/cgi/errorfile=log/cgi.log",
                                        "root/server/host@1/scripting/cgi/timeout=30",
                                        "root/server/host@1/scripting/cgi/useregistry=no",
                                        "root/server/host@1/scripting/cgi/useshebang=yes",
                                        "root/server/host@1/scripting/enabled=yes",
                                        "root/server/host@1/scripting/fastcgi/debuglevel=1",
                                        "root/server/host@1/scripting/fastcgi/errorfile=log/fastcgi.log",
                                        "root/server/host@1/scripting/fastcgi/timeout=240",
                                        "root/server/host@1/scripting/isapi/debuglevel=0",
                                        "root/server/host@1/scripting/isapi/errorfile=log/isapi.log",
                                        "root/server/host@1/scripting/isapi/ext=dll",
                                        "root/server/host@1/ssi/abbreviatesize=yes",
                                        "root/server/host@1/ssi/enabled=yes",
                                        "root/server/host@1/ssi/execcmd=no",
                                        "root/server/host@1/ssi/extensions/ext=shtml",
                                        "root/server/host@1/ssi/extensions/ext@1=shtm",
                                        "root/server/host@1/ssi/extensions/ext@2=stm"}))
        << keldon::test::describe(d);
    // Adding a host must leave the existing settings alone, including those of host@0.
    EXPECT_TRUE(d.changed.empty() && d.removed.empty()) << keldon::test::describe(d);
}

}  // namespace
