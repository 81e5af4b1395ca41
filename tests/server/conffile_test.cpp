/*
 * Tests how a configuration document is read, converted from the old line format, upgraded,
 * created and saved, first through library calls and then by running the server. The fixtures
 * share one cursor, which holds the document in memory and the name of its file; it is closed and
 * started afresh when a test wants to see what is on disk. Problems arrive in a global error list,
 * so a test notes the list's length and looks just at later entries. Folders come from a parsed
 * command line, which SetUp must do before a file is opened. The program tests start the server in
 * namespaces of its own and read the file it wrote back through the same cursor.
 */
#include "server/conffile.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "http/host.h"
#include "http/server.h"
#include "runtime/context.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::test::read_file;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

const std::string kFixtures = KELDON_TEST_FIXTURES;

// The "root" element of a cursor's document as text.
std::string document_text(keldon_conf_cursor* c) {
    // The lookup hands over a reference, which is released below once the text has been made.
    keldon_xmlnode* root = keldon_xmlnode_find_child(c->top, "root", 0, KELDON_XMLNODE_ELEMENT, 0);
    keldon_string* s = keldon_string_create(nullptr);
    keldon_xmlnode_to_string(root, s);
    // Copies the characters before the string object is released, so the result does not point
    // into it.
    std::string v = keldon_string_cstr(s);
    keldon_object_release(s);
    if (root != nullptr) {
        keldon_object_release(root);
    }
    return v;
}

// An error list entry copied into plain values, so that comparing it does not depend on how long
// the list keeps the entry.
struct report {
    int32_t severity;
    std::string message;
    int32_t line;
};

// The name expected for a user id, with "nobody" for an id without an account. getpwuid returns
// storage that later calls overwrite, so the name is copied at once.
std::string user_name(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "nobody";
}

// The inode tells whether the file was replaced by a new one, which equal bytes alone would not
// show.
struct file_state {
    std::string bytes;
    ino_t inode = 0;
    mode_t mode = 0;
};

// A file that cannot be examined leaves inode and mode at 0.
file_state state_of(const std::string& path) {
    file_state s;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        s.inode = st.st_ino;
        // Drops the file type bits, so the value can be compared with a plain mode such as 0600.
        s.mode = st.st_mode & 07777;
    }
    s.bytes = read_file(path);
    return s;
}

// Adds folders, error reports and old-format conversion to the cursor fixture. The root folder and
// the configuration folder are two different temporary folders, so a path built from the wrong one
// shows up.
class ConfFileTest : public keldon::test::cursor_test {
protected:
    void SetUp() override {
        cursor_test::SetUp();
        ASSERT_TRUE(keldon_errlist_create());
        // The list is shared by the whole process. Entries below this index were there before the
        // test and are left out of reports().
        mark_ = keldon_errlist_count();
        const char* argv[] = {"/opt/kws/keldonws", "--root-path", root_.path().c_str(), "-cr",
                              dir_.path().c_str()};
        // The count is written by hand and must match the array. The two path strings belong to
        // members of the fixture, so they stay valid during the test.
        ASSERT_TRUE(keldon_cmdline_parse(5, argv));
        ASSERT_TRUE(keldon_dirs_init(argv[0], keldon_cmdline_options.root_path));
    }
    void TearDown() override {
        const char* argv[] = {"keldonws"};
        // Replaces options that name this test's folders before the fixture and its folders go
        // away.
        keldon_cmdline_parse(1, argv);
        cursor_test::TearDown();
    }
    // The reports made since the test began.
    std::vector<report> reports() {
        std::vector<report> r;
        // Walks the list from the mark until an index has no entry, which ends the loop through
        // the null pointer.
        for (uint32_t i = mark_; const keldon_errlist_entry* e = keldon_errlist_get(i); ++i) {
            r.push_back({e->severity, keldon_string_cstr(e->message), e->line});
        }
        return r;
    }
    // One line per report, severity first, such as "8 Permission denied". It mostly serves as the
    // explanation attached to a failed check.
    std::string messages() {
        std::string all;
        for (const report& r : reports()) {
            all += std::to_string(r.severity) + " " + r.message + "\n";
        }
        return all;
    }
    std::string root_folder() { return keldon_string_cstr(keldon_root_folder); }

    // Converts an old-format text into the fresh document.
    int convert(const std::string& text) {
        std::string path = dir_.file("old.conf");
        // EXPECT instead of ASSERT, because the fatal form returns without a value and can be used
        // just in functions returning void.
        EXPECT_TRUE(write_file(path, text));
        return keldon_conf_convert_old_format(&cursor_, path.c_str());
    }
    // A name without a folder is looked up in the configuration folder, which SetUp points at
    // dir_, so this is the file conf_path() names.
    int open(int* created = nullptr) { return keldon_conf_open(&cursor_, "keldon.conf", created); }
    std::string conf_path() { return dir_.file("keldon.conf"); }
    // A fresh cursor on the same pool, for a second look at a file.
    void reopen_cursor() {
        // Closing drops the document in memory along with changes that were not saved. What a test
        // sees afterwards has to come from a file or from a new conversion.
        keldon_conf_close(&cursor_);
        ASSERT_TRUE(keldon_conf_init(&cursor_, pool_));
    }

    temp_dir root_;
    uint32_t mark_ = 0;
};

// ---- the old line format -----------------------------------------------------------------

TEST_F(ConfFileTest, OldFormatFixtureConvertsToTheExpectedDocument) {
    std::string path = kFixtures + "/old-format/basic.conf";
    ASSERT_TRUE(keldon_conf_convert_old_format(&cursor_, path.c_str()));
    EXPECT_EQ(reports().size(), 0u) << messages();
    // Taken as text now, because the cursor is about to be reused for the expected document.
    std::string converted = document_text(&cursor_);

    reopen_cursor();
    ASSERT_TRUE(keldon_conf_set_file(&cursor_, (kFixtures + "/old-format/basic.expected.xml").c_str(), 0));
    ASSERT_TRUE(keldon_conf_load(&cursor_));
    // Both documents pass through the same writer, so this compares documents and not the raw
    // bytes of the expected file.
    EXPECT_EQ(converted, document_text(&cursor_));
}

TEST_F(ConfFileTest, OldFormatLineTable) {
    // values pairs a path with the text expected there; reported lists the expected warnings in
    // order, and an empty list means that a warning fails the row.
    struct row {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> values;  // path, text ("<none>": absent)
        std::vector<std::string> reported;
    };
    // In a path, "name@n" picks the n-th element of that name counted from 0, and a bare name
    // picks the first: "index@1" is the second index file.
    const std::string h = "root/server/host/";
    // In access control the first sign sets the order: "- alice + bob" gives "da", deny before
    // allow. A second minus is reported, yet the part already read stays. Group members become
    // groups when that group stood on an earlier line, compared without case: "staff" is a user in
    // the first line and a group in the third. A # opens a comment just after a blank or at the
    // start of a line, so "a#b" stays whole, and the blank before a trailing comment remains in
    // "a.log ". A line beginning with a digit is skipped without a report.
    const row rows[] = {
        {"two index files",
         "IndexFile a.html b.htm\n",
         {{h + "indexes/index@0", "a.html"}, {h + "indexes/index@1", "b.htm"}},
         {}},
        {"mime type with two extensions",
         "MimeType text/x-a aa ab\nMimeType text/x-b bb\n",
         {{"root/server/mimes/mime@0/type", "text/x-a"},
          {"root/server/mimes/mime@0/ext@0", "aa"},
          {"root/server/mimes/mime@0/ext@1", "ab"},
          {"root/server/mimes/mime@1/type", "text/x-b"},
          {"root/server/mimes/mime@1/ext@0", "bb"}},
         {}},
        {"alias with three paths keeps the second",
         "Alias /a /real/a /third\n",
         {{h + "aliases/alias/virtual", "/a"},
          {h + "aliases/alias/real", "/real/a"},
          {h + "aliases/alias@1", "<none>"}},
         {}},
        {"access control deny then allow",
         "AccessControl /p realm - alice + bob\n",
         {{h + "ac/rules/rule/order", "da"},
          {h + "ac/rules/rule/deny/user", "alice"},
          {h + "ac/rules/rule/allow/user", "bob"}},
         {}},
        {"access control with a second minus",
         "AccessControl /p realm - alice - bob\nport 81\n",
         {{h + "ac/rules/rule/order", "da"},
          {h + "ac/rules/rule/deny/user", "alice"},
          {h + "ac/rules/rule/deny/user@1", "<none>"},
          {h + "port", "81"}},
         {"Cannot convert the configuration line [AccessControl /p realm - alice - bob]"}},
        {"access control with a bad sign",
         "AccessControl /p realm x alice\n",
         {{h + "ac/rules/rule", "<none>"}},
         {"Cannot convert the configuration line [AccessControl /p realm x alice]"}},
        {"access control with two words adds nothing",
         "AccessControl /p realm\n",
         {{h + "ac", "<none>"}},
         {}},
        {"unknown keyword is reported, later lines converted",
         "Frobnicate a b\nport 8081\nLogFile x.log\n",
         {{h + "port", "8081"}, {h + "log/file", "x.log"}},
         {"Cannot convert the configuration line [Frobnicate a b]"}},
        {"environment variable without =",
         "CGIEnv NOVALUE\nCGIEnv A=b=c\n",
         {{h + "scripting/environment/var/name", "A"}, {h + "scripting/environment/var/value", "b=c"}},
         {"Cannot convert the configuration line [CGIEnv NOVALUE]"}},
        {"members are groups only when defined before",
         "Group ops carol staff\nGroup staff dave\nGroup all OPS staff\n",
         {{h + "groups/group@0/members/user@0", "carol"},
          {h + "groups/group@0/members/user@1", "staff"},
          {h + "groups/group@2/members/group@0", "OPS"},
          {h + "groups/group@2/members/group@1", "staff"}},
         {}},
        {"interpreter types",
         "CGIInterpreter /opt/x/PHP\nCGIInterpreter /usr/bin/perl PHP5\nCGIInterpreter /usr/bin/perl pl\n",
         {{h + "scripting/interpreters/interpreter@0/type", "1"},
          {h + "scripting/interpreters/interpreter@1/type", "1"},
          {h + "scripting/interpreters/interpreter@2/type", "0"}},
         {}},
        {"numbers, flags, case of keywords",
         "PORT 80abc\ntimeout\ncgienabled maybe\nSSIEnabled YES\nAutoIndex no\n",
         {{h + "port", "80"},
          {"root/server/parameters/timeout", "<none>"},
          {h + "scripting/enabled", "no"},
          {h + "ssi/enabled", "yes"},
          {h + "dirlist/type", "0"}},
         {}},
        {"CR LF lines, comments and lines without a letter",
         "port 82\r\n# note\r\n  LogFile a.log # trailing note\r\n9lives x\r\nSSIErrorMsg a#b\r\n",
         {{h + "port", "82"}, {h + "log/file", "a.log "}, {h + "ssi/errormessage", "a#b"}},
         {}},
        {"system user by number",
         "SysUser #0\n",
         {{"root/server/parameters/opsys/sysuser", user_name(0)}},
         {}},
        {"system user by name stays", "SysUser www\n", {{"root/server/parameters/opsys/sysuser", "www"}}, {}},
        {"defaults every conversion gets",
         "",
         {{h + "running", "yes"},
          {h + "scripting/isapi/ext", "dll"},
          {h + "scripting/isapi/log", "0"},
          {h + "bindip", "*"}},
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Conversion adds to the document at hand, so values of the previous row would otherwise
        // still be found.
        reopen_cursor();
        // Moves the mark forward, or the warnings of earlier rows would be counted again.
        mark_ = keldon_errlist_count();
        ASSERT_TRUE(convert(r.text));
        for (const auto& [path, text] : r.values) {
            EXPECT_EQ(value(path), text) << path;
        }
        std::vector<report> got = reports();
        // Fatal on purpose: the loop below uses the same index for both lists.
        ASSERT_EQ(got.size(), r.reported.size()) << messages();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].message, r.reported[i]);
            EXPECT_EQ(got[i].severity, KELDON_SEVERITY_WARNING);
            EXPECT_GT(got[i].line, 0) << "the report names the line";
        }
    }
}

TEST_F(ConfFileTest, OldFormatFileThatCannotBeOpenedStillGetsTheDefaults) {
    // A failed conversion still leaves a usable looking document, so a caller has to go by the
    // return value and not by what the document holds.
    EXPECT_EQ(keldon_conf_convert_old_format(&cursor_, dir_.file("missing.conf").c_str()), 0);
    // Checked right after the conversion, before other library calls can set another error.
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(value("root/server/host/running"), "yes");
    EXPECT_EQ(value("root/server/host/bindip"), "*");
}

TEST_F(ConfFileTest, OpeningConvertsAnOldFormatFileAndSavesXml) {
    ASSERT_TRUE(write_file(conf_path(), "version 2.0.0.0\nconsoleport 9990\nport 8080\nLogFile log/x.log\n"));
    // A value the call does not produce, so the 0 below proves that it was written.
    int created = -1;
    ASSERT_TRUE(open(&created)) << messages();
    EXPECT_EQ(created, 0);
    // From here the checks see the file on disk, not the document that the opening left in memory.
    reopen_cursor();
    ASSERT_TRUE(keldon_conf_set_file(&cursor_, conf_path().c_str(), 0));
    ASSERT_TRUE(keldon_conf_load(&cursor_)) << "the file is XML now";
    EXPECT_EQ(value("root/version"), KELDON_CONF_VERSION);
    EXPECT_EQ(value("root/server/host/port"), "8080");
    EXPECT_EQ(value("root/server/host/log/file"), "log/x.log");
    // No line of the old text names a log format, so this value was filled in by the opening.
    EXPECT_EQ(value("root/server/host/log/format"), ".combined");
}

// ---- upgrade steps ---------------------------------------------------------------------------

struct step_row {
    const char* fixture;
    const char* next_version;  // the smallest version the step no longer applies to
    // Called once for each of the two versions. When ran is false it checks that the old elements
    // are still untouched.
    std::function<void(keldon::test::cursor_test&, bool ran)> check;
};

class UpgradeTest : public ConfFileTest {
protected:
    // Loads a fixture (optionally with another version) and upgrades it.
    void upgrade(const std::string& fixture, const char* version) {
        // Starts again from the fixture file, so a second call does not see what the first upgrade
        // changed.
        reopen_cursor();
        ASSERT_TRUE(keldon_conf_set_file(&cursor_, (kFixtures + "/upgrade/" + fixture).c_str(), 0));
        ASSERT_TRUE(keldon_conf_load(&cursor_));
        // A null pointer keeps the version written in the fixture. Another version is set in
        // memory, which tests the same contents on the far side of a step's limit.
        if (version != nullptr) {
            keldon_conf_set_string(&cursor_, "root/version", version, 0, 0);
        }
        // A fatal failure leaves just this helper; the checks of the calling test still run.
        ASSERT_TRUE(keldon_conf_upgrade(&cursor_)) << messages();
        EXPECT_EQ(value("root/version"), KELDON_CONF_VERSION);
    }
};

// The login check of the console: case-sensitive unless logincasesensitive is "no".
int console_accepts(keldon::test::cursor_test& t, const char* presented) {
    std::string login = t.value("root/console/login");
    std::string stored = t.value("root/console/password");
    int case_sensitive = strcasecmp(t.value("root/console/logincasesensitive").c_str(), "no") != 0;
    // The presented credentials are one string, login and password joined by a colon, as in
    // "Admin:Secret".
    keldon_string* p = keldon_string_create(presented);
    int ok = keldon_credentials_check(login.c_str(), stored.c_str(), case_sensitive, p, nullptr, nullptr);
    keldon_object_release(p);
    return ok;
}

// Runs each fixture twice, at its own version and at the first version beyond the step, which pins
// the limit from both sides. Fixtures also hold data that earlier steps would change, and the
// checks before the branch show that it stays, so a step does not run for a document that is
// already past it.
TEST_F(UpgradeTest, EveryStepOnAFixtureOfItsVersion) {
    const std::string h0 = "root/server/host@0/";
    const std::string h1 = "root/server/host@1/";
    const std::string h2 = "root/server/host@2/";
    // The checks capture the path prefixes by reference, which is fine as the rows do not outlive
    // this function.
    const step_row rows[] = {
        {"v1.0.2.255.conf", "1.0.3.0",
         [&](keldon::test::cursor_test& t, bool ran) {
             if (ran) {
                 std::string stored = t.value("root/console/password");
                 // The expected hash is computed from the login and the plain password instead of
                 // being written into the test.
                 keldon_string* expected = keldon_credentials_hash("Admin", 0, "Secret");
                 EXPECT_EQ(stored, keldon_string_cstr(expected));
                 keldon_object_release(expected);
                 EXPECT_EQ(t.value("root/console/logincasesensitive"), "no");
                 // The upgraded console login still works, in any case of the login.
                 EXPECT_TRUE(console_accepts(t, "Admin:Secret"));
                 EXPECT_TRUE(console_accepts(t, "admin:Secret"));
                 // Ignoring case covers the login; the password still has to match exactly.
                 EXPECT_FALSE(console_accepts(t, "Admin:secret"));
             } else {
                 EXPECT_EQ(t.value("root/console/password"), "Secret");
                 EXPECT_FALSE(t.exists("root/console/logincasesensitive"));
             }
         }},
        {"v2.0.0.19.conf", "2.0.0.20",
         [&](keldon::test::cursor_test& t, bool ran) {
             EXPECT_EQ(t.value("root/console/password"), "Secret") << "the earlier step does not run";
             if (ran) {
                 // The old list of denied paths becomes a scope: "/" is allowed, the listed paths
                 // are denied, and order "ad" puts allow first.
                 EXPECT_EQ(t.value(h0 + "dirlist/scope/order"), "ad");
                 EXPECT_EQ(t.value(h0 + "dirlist/scope/allow/path"), "/");
                 EXPECT_EQ(t.value(h0 + "dirlist/scope/deny/path@0"), "/private");
                 EXPECT_EQ(t.value(h0 + "dirlist/scope/deny/path@1"), "/internal");
                 EXPECT_FALSE(t.exists(h0 + "dirlist/denied"));
                 EXPECT_EQ(t.value(h0 + "dirlist/hidden/file@0"), "*.bak");
                 EXPECT_EQ(t.value(h0 + "dirlist/hidden/file@1"), ".*");
                 // The second host ends with order "da" and the single allowed path "/pub". The
                 // check for a second path would catch a "/" added to it.
                 EXPECT_EQ(t.value(h1 + "dirlist/scope/order"), "da");
                 EXPECT_EQ(t.value(h1 + "dirlist/scope/allow/path@0"), "/pub");
                 EXPECT_FALSE(t.exists(h1 + "dirlist/scope/allow/path@1"));
                 EXPECT_FALSE(t.exists(h1 + "dirlist/hidden/file@1"));
             } else {
                 EXPECT_TRUE(t.exists(h0 + "dirlist/denied"));
                 EXPECT_FALSE(t.exists(h0 + "dirlist/scope"));
             }
         }},
        {"v2.0.6.1.conf", "2.0.6.2",
         [&](keldon::test::cursor_test& t, bool ran) {
             EXPECT_FALSE(t.exists(h0 + "dirlist/scope"));
             if (ran) {
                 // The path text moves into a vpath child beside a new type child, so the element
                 // itself no longer has text of its own.
                 EXPECT_EQ(t.value(h0 + "scripting/paths/path@0/vpath"), "/cgi-bin");
                 EXPECT_EQ(t.value(h0 + "scripting/paths/path@0/type"), "0");
                 EXPECT_EQ(t.value(h0 + "scripting/paths/path@0"), "<none>") << "the old text is gone";
                 EXPECT_EQ(t.value(h0 + "scripting/paths/path@1/vpath"), "/scripts");
                 // The step overwrites the 30 found in the fixture, as the other branch shows, and
                 // does not merely fill a gap.
                 EXPECT_EQ(t.value(h0 + "scripting/fastcgi/timeout"), "240");
                 EXPECT_EQ(t.value(h0 + "scripting/fastcgi/debuglevel"), "1");
             } else {
                 EXPECT_EQ(t.value(h0 + "scripting/paths/path@0"), "/cgi-bin");
                 EXPECT_EQ(t.value(h0 + "scripting/fastcgi/timeout"), "30");
             }
         }},
        {"v2.5.8.255.conf", "2.5.9.0",
         [&](keldon::test::cursor_test& t, bool ran) {
             EXPECT_EQ(t.value(h0 + "scripting/fastcgi/timeout"), "30");
             if (ran) {
                 // The level goes from 9 to 6 and the scope and MIME lists are added together with
                 // it.
                 EXPECT_EQ(t.value(h0 + "compress/level"), "6");
                 EXPECT_EQ(t.value(h0 + "compress/scope/allow/path"), "/");
                 EXPECT_EQ(t.value(h0 + "compress/scope/order"), "ad");
                 EXPECT_EQ(t.value(h0 + "compress/mimes/allow/mime"), "text/*");
             } else {
                 EXPECT_EQ(t.value(h0 + "compress/level"), "9");
                 EXPECT_FALSE(t.exists(h0 + "compress/scope"));
             }
         }},
        {"v2.7.255.255.conf", "2.8.0.0",
         [&](keldon::test::cursor_test& t, bool ran) {
             EXPECT_EQ(t.value(h0 + "compress/level"), "9");
             if (ran) {
                 // The capitals come from the fixture. The range is recognised without regard to
                 // case, so fc00::/7 is appended as the third entry and no second fe80::/10 as a
                 // fourth.
                 EXPECT_EQ(t.value("root/console/ipcontrol/allow@1"), "FE80::/10");
                 EXPECT_EQ(t.value("root/console/ipcontrol/allow@2"), "fc00::/7");
                 EXPECT_FALSE(t.exists("root/console/ipcontrol/allow@3"));
                 EXPECT_EQ(t.value("root/server/antihack/denied/ip@1"), "::1");
                 const std::string r0 = h0 + "ipcontrol/rules/rule@0/";
                 const std::string r1 = h0 + "ipcontrol/rules/rule@1/";
                 // The IPv6 loopback goes into the lists that name the IPv4 one, and each list of
                 // a rule is judged separately: in the first rule allow gets it and deny does not.
                 EXPECT_EQ(t.value(r0 + "allow@1"), "::1");
                 EXPECT_FALSE(t.exists(r0 + "deny@1")) << "no loopback in that list";
                 EXPECT_FALSE(t.exists(r1 + "allow@2")) << "::1 already there";
                 EXPECT_EQ(t.value(r1 + "deny@1"), "::1");
                 EXPECT_EQ(t.value(h0 + "log/denied/ip@1"), "::1");
                 // A log section ends with a named format and without extendedformat. The third
                 // host already had a format, so both of its values remain.
                 EXPECT_EQ(t.value(h0 + "log/format"), ".common");
                 EXPECT_FALSE(t.exists(h0 + "log/extendedformat"));
                 EXPECT_EQ(t.value(h1 + "log/format"), ".combined");
                 EXPECT_EQ(t.value(h2 + "log/format"), ".common");
                 EXPECT_EQ(t.value(h2 + "log/extendedformat"), "yes")
                     << "a section with a format is left alone";
             } else {
                 EXPECT_FALSE(t.exists("root/server/antihack/denied/ip@1"));
                 EXPECT_FALSE(t.exists(h0 + "log/format"));
                 EXPECT_FALSE(t.exists("root/console/ipcontrol/allow@2"));
             }
         }},
        {"v2.14.255.255.conf", "2.15.0.0",
         [&](keldon::test::cursor_test& t, bool ran) {
             EXPECT_FALSE(t.exists("root/server/antihack/denied/ip@1"));
             if (ran) {
                 // A rename that carries the number along: 12 moves to the new element and the old
                 // one disappears. The same happens inside the host's rules.
                 EXPECT_EQ(t.value("root/server/throttle/maxrequestsperip"), "12");
                 EXPECT_FALSE(t.exists("root/server/throttle/maxconnectionsperip"));
                 EXPECT_EQ(t.value(h0 + "throttle/rules/rule/maxrequestsperip"), "3");
                 EXPECT_FALSE(t.exists(h0 + "throttle/rules/rule/maxconnectionsperip"));
                 // The first host already has the pattern in capitals and gets no second one; the
                 // second host has none and receives it.
                 EXPECT_EQ(t.value(h0 + "http2/http11required/allow@0"), "*/NPH-*");
                 EXPECT_FALSE(t.exists(h0 + "http2/http11required/allow@1"));
                 EXPECT_EQ(t.value(h1 + "http2/http11required/allow"), "*/nph-*");
             } else {
                 EXPECT_EQ(t.value("root/server/throttle/maxconnectionsperip"), "12");
                 EXPECT_FALSE(t.exists(h1 + "http2"));
             }
         }},
    };
    for (const step_row& r : rows) {
        SCOPED_TRACE(r.fixture);
        {
            SCOPED_TRACE("at the step's version");
            upgrade(r.fixture, nullptr);
            r.check(*this, true);
        }
        {
            SCOPED_TRACE(std::string("at ") + r.next_version);
            // The same file again, now claiming a version for which the step is over.
            upgrade(r.fixture, r.next_version);
            r.check(*this, false);
        }
    }
}

TEST_F(UpgradeTest, VersionTable) {
    struct row {
        const char* version;
        int accepted;
        bool old_steps;  // the 2.14.255.255 step ran
    };
    const row rows[] = {
        {"2.16.20.1", 1, false}, {"2.16.20.2", 0, false},   {"2.17", 0, false},
        {"300.0.0.0", 0, false}, {"2.300.0.0", 0, false},   {"2.14", 1, true},
        {"", 1, true},           {"2.15.0.0", 1, false},    {"2.16.20.0", 1, false},
        {"junk", 1, true},       {"2.14.255.300", 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.version);
        reopen_cursor();
        mark_ = keldon_errlist_count();
        std::string doc = std::string("<root><version>") + r.version +
                          "</version><console><port>9999</port></console><server><throttle>"
                          "<maxconnectionsperip>4</maxconnectionsperip></throttle></server></root>";
        load(doc);
        EXPECT_EQ(keldon_conf_upgrade(&cursor_), r.accepted);
        if (!r.accepted) {
            ASSERT_EQ(reports().size(), 1u) << messages();
            EXPECT_EQ(reports()[0].message, KELDON_MSG_UNSUPPORTED_VERSION);
            EXPECT_EQ(reports()[0].severity, KELDON_SEVERITY_CRITICAL);
            EXPECT_EQ(value("root/version"), r.version) << "nothing is changed";
            // An unmodified document matters because a later save would otherwise have something
            // to write over the newer file.
            EXPECT_FALSE(keldon_conf_is_modified(&cursor_));
            continue;
        }
        EXPECT_EQ(reports().size(), 0u) << messages();
        EXPECT_EQ(value("root/version"), KELDON_CONF_VERSION);
        // The renamed element exists exactly when the old step ran.
        EXPECT_EQ(exists("root/server/throttle/maxrequestsperip"), r.old_steps);
    }
}

TEST_F(UpgradeTest, DefaultsEveryVersionFillsIn) {
    // The version is already the current one, so no step applies and what appears now is filled in
    // regardless of version. Empty elements are filled like missing ones, as root and bindip show.
    load(
        "<root><version>2.16.20.1</version><server><parameters><root></root></parameters></server>"
        "<console><bindip></bindip></console></root>");
    ASSERT_TRUE(keldon_conf_upgrade(&cursor_));
    EXPECT_EQ(value("root/server/parameters/root"), root_folder());
    // The port chosen can differ from machine to machine, so the test accepts each candidate
    // instead of a fixed number.
    std::set<std::string> console_ports = {"9999", "8888", "7777",  "6666",  "5555",  "4444",  "3333",
                                           "2222", "1111", "11111", "22222", "33333", "44444", "55555"};
    EXPECT_EQ(console_ports.count(value("root/console/port")), 1u) << value("root/console/port");
    EXPECT_EQ(value("root/console/bindip"), "*");
    EXPECT_EQ(value("root/console/ipcontrol/order"), "ad");
    const char* allowed[] = {"192.168.0.1-192.168.255.254", "172.16.0.1-172.31.255.254",
                             "10.0.0.1-10.255.255.254", "fc00::/7", "fe80::/10"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(value("root/console/ipcontrol/allow@" + std::to_string(i)), allowed[i]);
    }
    // Started as root, the upgrade stores no system user; otherwise it stores the name of the user
    // running it.
    EXPECT_EQ(value("root/server/parameters/opsys/sysuser"), getuid() == 0 ? "<none>" : user_name(getuid()));

    // Values that are there stay.
    reopen_cursor();
    load(
        "<root><version>2.16.20.1</version><server><parameters><root>/srv</root><opsys><sysuser>www</sysuser>"
        "</opsys></parameters></server><console><port>1234</port><bindip>127.0.0.1</bindip><ipcontrol/></"
        "console>"
        "</root>");
    ASSERT_TRUE(keldon_conf_upgrade(&cursor_));
    EXPECT_FALSE(keldon_conf_is_modified(&cursor_)) << "nothing to fill in";
    EXPECT_EQ(value("root/console/port"), "1234");
    // An empty ipcontrol element counts as present, so neither the order nor the default ranges
    // are put into it.
    EXPECT_FALSE(exists("root/console/ipcontrol/order"));
}

// ---- opening, creating, saving -------------------------------------------------------------------

// What the built-in default gives below root/server, and what the upgrade adds to it.
void expect_default_configuration(keldon::test::cursor_test& t, const std::string& root) {
    const std::string s = "root/server/";
    const std::string h = s + "host/";
    const std::vector<std::pair<std::string, std::string>> values = {
        {"root/version", KELDON_CONF_VERSION},
        {s + "parameters/root", root},
        {s + "parameters/timeout", "30"},
        {s + "parameters/maxconn", "20"},
        {s + "parameters/keepalive", "100"},
        {s + "parameters/opsys/pidfile", "log/keldonws.pid"},
        {h + "names", "<none>"},
        {h + "path", "htdocs/"},
        {h + "running", "yes"},
        {h + "id", "1"},
        {h + "bindip", "*"},
        {h + "scripting/enabled", "yes"},
        {h + "scripting/cgi/timeout", "30"},
        {h + "scripting/cgi/useregistry", "no"},
        {h + "scripting/cgi/useshebang", "yes"},
        {h + "scripting/cgi/errorfile", "log/cgi.log"},
        {h + "scripting/isapi/ext", "dll"},
        {h + "scripting/isapi/errorfile", "log/isapi.log"},
        {h + "scripting/isapi/debuglevel", "0"},
        {h + "scripting/fastcgi/errorfile", "log/fastcgi.log"},
        {h + "scripting/fastcgi/timeout", "240"},
        {h + "scripting/fastcgi/debuglevel", "1"},
        {h + "ssi/extensions/ext@0", "shtml"},
        {h + "ssi/extensions/ext@1", "shtm"},
        {h + "ssi/extensions/ext@2", "stm"},
        {h + "ssi/enabled", "yes"},
        {h + "ssi/errormessage", "<none>"},
        {h + "ssi/timeformat", "<none>"},
        {h + "ssi/abbreviatesize", "yes"},
        {h + "ssi/execcmd", "no"},
        {h + "log/file", "log/access.log"},
        {h + "log/format", ".combined"},
        {h + "indexes/index@0", "index.html"},
        {h + "indexes/index@1", "index.htm"},
        {h + "antileech/strict", "no"},
        {h + "dirlist/type", "1"},
        {h + "dirlist/scope/order", "ad"},
        {h + "dirlist/scope/allow/path", "/"},
        {h + "dirlist/hidden/file", ".*"},
        {h + "compress/level", "6"},
        {h + "compress/scope/allow/path", "/"},
        {h + "compress/scope/order", "ad"},
        {h + "compress/mimes/allow/mime", "text/*"},
        {h + "http2/http11required/allow", "*/nph-*"},
        {s + "antihack/enabled", "no"},
        {s + "antihack/threshold", "20"},
        {s + "antihack/monitorperiod", "20"},
        {s + "antihack/banperiod", "60"},
        {s + "antihack/denied/ip@0", "127.0.0.1"},
        {s + "antihack/denied/ip@1", "::1"},
        {"root/console/bindip", "*"},
        {"root/console/ipcontrol/order", "ad"},
        {"root/console/ipcontrol/allow@4", "fe80::/10"},
    };
    for (const auto& [path, text] : values) {
        EXPECT_EQ(t.value(path), text) << path;
    }
    // value() cannot tell an empty element from an absent one, so these are checked for existence.
    for (const char* present :
         {"names", "antileech/paths", "antileech/redirect", "antileech/allowed", "log/denied"}) {
        EXPECT_TRUE(t.exists(h + present)) << present;
    }
    EXPECT_TRUE(t.exists(s + "throttle/maxspeed"));
    EXPECT_TRUE(t.exists(s + "throttle/maxspeedperip"));
    EXPECT_FALSE(t.exists(h + "log/extendedformat"));
    EXPECT_FALSE(t.exists("root/server/host@1"));
}

TEST_F(ConfFileTest, EmptyFolderGetsTheBuiltInDefault) {
    // Starts at 0 so that the 1 below must come from the call.
    int created = 0;
    ASSERT_TRUE(open(&created)) << messages();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(reports().size(), 0u) << messages();
    // The new document was saved during the opening, so no change is pending.
    EXPECT_FALSE(keldon_conf_is_modified(&cursor_));
    file_state saved = state_of(conf_path());
    EXPECT_EQ(saved.mode, 0600u);
    // rfind with position 0 looks just at the start of the text and returns 0 when the text begins
    // with the given string.
    EXPECT_EQ(saved.bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);

    reopen_cursor();
    ASSERT_TRUE(keldon_conf_set_file(&cursor_, conf_path().c_str(), 0));
    ASSERT_TRUE(keldon_conf_load(&cursor_));
    expect_default_configuration(*this, root_folder());
    // As with the console, the port depends on what the machine has to offer, so one of three
    // candidates is accepted.
    std::set<std::string> host_ports = {"80", "8000", "8080"};
    EXPECT_EQ(host_ports.count(value("root/server/host@0/port")), 1u) << value("root/server/host@0/port");

    // Opened again, the current configuration is not written again.
    reopen_cursor();
    ASSERT_TRUE(open(&created));
    // created still held 1 from the first opening, so the call has to write the 0 itself.
    EXPECT_EQ(created, 0);
    file_state again = state_of(conf_path());
    // The same inode rules out that an identical file was put in its place.
    EXPECT_EQ(again.inode, saved.inode);
    EXPECT_EQ(again.bytes, saved.bytes);
}

TEST_F(ConfFileTest, AbsoluteConfigurationNameIsNotPutIntoTheFolder) {
    temp_dir elsewhere;
    std::string path = elsewhere.file("other.conf");
    ASSERT_TRUE(
        write_file(path, "<root><version>2.16.20.1</version><console><port>9999</port></console></root>"));
    // The created flag is optional, and a null pointer is passed where the answer does not matter.
    ASSERT_TRUE(keldon_conf_open(&cursor_, path.c_str(), nullptr)) << messages();
    EXPECT_STREQ(keldon_conf_get_file(&cursor_), path.c_str());
    // No file may appear in the configuration folder as a side effect.
    EXPECT_EQ(access(conf_path().c_str(), F_OK), -1);
}

TEST_F(ConfFileTest, FilesThatMustNotBeReplacedAreLeftByteForByte) {
    struct row {
        const char* name;
        std::string bytes;
        std::string message;  // the start of the one critical report
    };
    // Text that starts with "<" after an optional byte order mark and blanks is treated as XML
    // even when it cannot be parsed. Were it taken for the old line format, it would be converted
    // and the user's file overwritten by the result.
    const row rows[] = {
        {"written by a newer version",
         "<?xml version=\"1.0\"?>\n<root><version>2.16.20.2</version><server/></root>\n",
         KELDON_MSG_UNSUPPORTED_VERSION},
        {"first version part above 255", "<root><version>300.1.0.0</version></root>",
         KELDON_MSG_UNSUPPORTED_VERSION},
        {"malformed XML", "<?xml version=\"1.0\"?>\n<root>\n<server>\n</root>\n", KELDON_MSG_MALFORMED},
        {"truncated XML", "<root><version>2.0.0.0</version>", KELDON_MSG_MALFORMED},
        {"XML after a byte order mark and blanks", "\xEF\xBB\xBF\n  <root><oops></root>",
         KELDON_MSG_MALFORMED},
        {"XML that is not a configuration", "<config><port>80</port></config>", KELDON_MSG_NOT_CONFIGURATION},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reopen_cursor();
        mark_ = keldon_errlist_count();
        ASSERT_TRUE(write_file(conf_path(), r.bytes));
        file_state before = state_of(conf_path());
        EXPECT_EQ(open(), 0);
        file_state after = state_of(conf_path());
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.inode, before.inode);
        std::vector<report> got = reports();
        ASSERT_EQ(got.size(), 1u) << messages();
        // Just the beginning is compared, since a message may go on with details such as the
        // parser's reason.
        EXPECT_EQ(got[0].message.rfind(r.message, 0), 0u) << got[0].message;
        EXPECT_EQ(got[0].severity, KELDON_SEVERITY_CRITICAL);
        EXPECT_EQ(dir_.file("keldon.conf"), conf_path());
    }
    // The malformed file's report points at the place.
    reopen_cursor();
    mark_ = keldon_errlist_count();
    ASSERT_TRUE(write_file(conf_path(), "<root>\n<server>\n</root>\n"));
    EXPECT_EQ(open(), 0);
    ASSERT_EQ(reports().size(), 1u);
    // The parser notices the mismatch at the closing root tag on the third line, not where the
    // server element was opened on the second.
    EXPECT_EQ(reports()[0].line, 3);
}

TEST_F(ConfFileTest, FolderInPlaceOfTheFileIsRefused) {
    // A folder under the file's name exists but cannot be read as a file. This must not be taken
    // for a missing configuration, which would lead to a default being created.
    ASSERT_EQ(mkdir(conf_path().c_str(), 0700), 0);
    EXPECT_EQ(open(), 0);
    ASSERT_EQ(reports().size(), 1u) << messages();
    EXPECT_EQ(reports()[0].message.rfind(KELDON_MSG_CANNOT_READ, 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(conf_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConfFileTest, SaveReplacesTheFileKeepingItsModeAndGivesTheOwner) {
    // Declares another encoding on purpose: saving has to write its own UTF-8 declaration and not
    // repeat the one it read.
    load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><a>x</a></root>");
    std::string path = conf_path();
    ASSERT_TRUE(write_file(path, "old"));
    // 0640 differs from the 0600 a new configuration gets, so finding it afterwards shows that the
    // mode was carried over from the old file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(keldon_conf_set_file(&cursor_, path.c_str(), 0));
    keldon_conf_set_string(&cursor_, "root/a", "y", 0, 0);
    ASSERT_TRUE(keldon_conf_is_modified(&cursor_));
    // Changing a file's owner needs root, so for other users the test covers contents and mode
    // alone.
    if (geteuid() == 0) {
        keldon_conf_set_owner(&cursor_, 65534, 65534);
    }
    ASSERT_TRUE(keldon_conf_save(&cursor_));
    EXPECT_FALSE(keldon_conf_is_modified(&cursor_));
    file_state s = state_of(path);
    EXPECT_EQ(s.mode, 0640u);
    EXPECT_EQ(s.bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << s.bytes;
    EXPECT_EQ(s.bytes.find("ISO-8859-1"), std::string::npos);
    if (geteuid() == 0) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        // Without an owner of the cursor's, a save as root keeps the file's owner.
        reopen_cursor();
        ASSERT_TRUE(keldon_conf_set_file(&cursor_, path.c_str(), 0));
        ASSERT_TRUE(keldon_conf_load(&cursor_));
        // The reopened cursor has no owner set, so the user id checked after the save can just
        // have come from the existing file.
        keldon_conf_set_string(&cursor_, "root/a", "z", 0, 0);
        ASSERT_TRUE(keldon_conf_save(&cursor_));
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
    reopen_cursor();
    // A fresh cursor has no file name yet; the save fails with ENOENT and does not invent one.
    EXPECT_EQ(keldon_conf_save(&cursor_), 0) << "no file name";
    EXPECT_EQ(keldon_error_get(), ENOENT);
}

TEST_F(ConfFileTest, ApplyOwnerThroughTheFile) {
    load("<root/>");
    // Stands before the skip so that it is also checked for ordinary users.
    EXPECT_TRUE(keldon_conf_apply_owner(&cursor_)) << "no owner: nothing to do";
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file away needs root";
    }
    // By the convention of chown, -1 leaves the group alone, so the file keeps the group 0 it was
    // made with.
    keldon_conf_set_owner(&cursor_, 65534, -1);
    ASSERT_TRUE(keldon_conf_apply_owner(&cursor_));
    struct stat st;
    ASSERT_EQ(stat(keldon_conf_get_file(&cursor_), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(ConfFileTest, LoadFallsBackToAnEmptyRootAndKeepsTheDocumentOnMalformedXml) {
    load("<root><a>1</a></root>");
    ASSERT_TRUE(keldon_conf_set_file(&cursor_, dir_.file("absent.xml").c_str(), 0));
    ASSERT_TRUE(keldon_conf_load(&cursor_));
    // A missing file is no error: the load succeeds, and a bare root element replaces the earlier
    // document.
    EXPECT_TRUE(exists("root"));
    EXPECT_FALSE(exists("root/a"));

    // The first half replaced the document, so it is loaded again to have something that can be
    // kept.
    load("<root><a>1</a></root>");
    ASSERT_TRUE(write_file(dir_.file("bad.xml"), "<root><a></root>"));
    ASSERT_TRUE(keldon_conf_set_file(&cursor_, dir_.file("bad.xml").c_str(), 0));
    EXPECT_EQ(keldon_conf_load(&cursor_), 0);
    EXPECT_EQ(keldon_error_get(), KELDON_ERR_PARSE);
    // The new text is parsed before the old document is given up, so a failed load leaves the
    // cursor usable.
    EXPECT_EQ(value("root/a"), "1");
}

TEST_F(ConfFileTest, SysuserAndIpv6Loopback) {
    load(
        "<root><list><ip>10.0.0.1</ip><ip>127.0.0.1</ip></list><both><ip>127.0.0.1</ip><ip>::1</ip></both>"
        "<none><ip>10.0.0.1</ip></none></root>");
    // Called directly, this stores the name for id 0 as well. Leaving out root is a decision of
    // the upgrade, not of this function.
    keldon_conf_set_sysuser(&cursor_, 0);
    EXPECT_EQ(value("root/server/parameters/opsys/sysuser"), user_name(0));
    keldon_conf_add_ipv6_loopback(&cursor_, "root/list", "ip", "ip@-");
    keldon_conf_add_ipv6_loopback(&cursor_, "root/both", "ip", "ip@-");
    keldon_conf_add_ipv6_loopback(&cursor_, "root/none", "ip", "ip@-");
    keldon_conf_add_ipv6_loopback(&cursor_, "root/missing", "ip", "ip@-");
    EXPECT_EQ(value("root/list/ip@2"), "::1");
    EXPECT_FALSE(exists("root/both/ip@2"));
    EXPECT_FALSE(exists("root/none/ip@1"));
    EXPECT_FALSE(exists("root/missing"));
}

// ---- lines and MIME files -------------------------------------------------------------------------

TEST_F(ConfFileTest, ReadLineTable) {
    // Longer than the 8191 characters a line may keep.
    std::string long_line(9000, 'x');
    struct row {
        const char* name;
        std::string data;
        std::vector<std::string> lines;
    };
    // CR and LF each end a line, so a CR LF pair yields an extra empty line: "a\r\nb\r\n" reads as
    // four lines. A comment line also comes back, as an empty one. The rest of an overlong line is
    // dropped up to its end, so the next call returns "next" and not the leftover.
    const row rows[] = {
        {"LF and a last line without end", "a\nb", {"a", "b"}},
        {"CR LF", "a\r\nb\r\n", {"a", "", "b", ""}},
        {"comment rules", "# all\nx # y\nx#y\n", {"", "x ", "x#y"}},
        {"long line keeps 8191 bytes", long_line + "\nnext\n", {long_line.substr(0, 8191), "next"}},
        {"lines across read pieces",
         std::string(1500, 'a') + "\n" + std::string(700, 'b') + "\n",
         {std::string(1500, 'a'), std::string(700, 'b')}},
        {"empty file", "", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir_.file("lines.txt");
        ASSERT_TRUE(write_file(path, r.data));
        keldon_file* f = keldon_file_open(path.c_str(), KELDON_FILE_READONLY, 0);
        ASSERT_NE(f, nullptr);
        std::vector<char> buffer(KELDON_CONF_LINE_SIZE);
        std::vector<std::string> got;
        // The limit of ten keeps the test from looping forever should the reader fail to notice
        // the end of the file.
        while (keldon_conf_read_line(f, buffer.data()) && got.size() < 10) {
            got.emplace_back(buffer.data());
        }
        // The reader returns 0 at the end of the file and on a failure alike; the error value
        // tells the two apart.
        EXPECT_EQ(keldon_error_get(), 0);
        keldon_object_release(f);
        EXPECT_EQ(got, r.lines);
    }
}

TEST_F(ConfFileTest, MimeFileReachesEveryHost) {
    keldon_httpd* server = keldon_httpd_new(pool_, 0, 10);
    ASSERT_NE(server, nullptr);
    for (uint16_t port : {8080, 8081}) {
        keldon_host* host = keldon_host_new(pool_, 0, nullptr, port, nullptr, dir_.path().c_str());
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(keldon_httpd_add_host(server, host));
        // Gives up the test's own reference. The server keeps the host alive, as the lookups below
        // rely on.
        keldon_object_release(host);
    }
    std::string path = dir_.file("mime.types");
    // Each line is a type followed by its extensions, separated by blanks or tabs. A type without
    // extensions is accepted and adds nothing, and a # inside a word belongs to the word, as in
    // "image/x-h#x".
    ASSERT_TRUE(write_file(path,
                           "# types\ntext/x-one one uno # two\napplication/x-lone\nimage/x-h#x hx\n"
                           "text/x-tab\tt1\tt2\n"));
    ASSERT_TRUE(keldon_mime_file_load(path.c_str(), server));
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The types have to be found on both hosts, not just on the first one added.
        keldon_host* host = keldon_httpd_get_host(server, i);
        ASSERT_NE(host, nullptr);
        auto type = [&](const char* ext) {
            const char* t = keldon_host_mime_for_extension(host, ext, 0);
            return std::string(t != nullptr ? t : "<none>");
        };
        EXPECT_EQ(type("one"), "text/x-one");
        EXPECT_EQ(type("uno"), "text/x-one");
        EXPECT_EQ(type("two"), "<none>") << "after a comment";
        EXPECT_EQ(type("hx"), "image/x-h#x");
        EXPECT_EQ(type("t2"), "text/x-tab");
    }
    EXPECT_EQ(keldon_mime_file_load(dir_.file("none.types").c_str(), server), 0);
    keldon_object_release(server);
}

// ---- the program on a real folder -----------------------------------------------------------------

struct program_run {
    // Not the exit status of the process: session_result sets 0 or 1 according to what the session
    // printed.
    int status = -1;
    std::string output;
};

// keldonws is driven as a supervisor drives it: START, then every error record (GETERROR),
// then HALT. The result is 0 when the start-up got as far as a listening console, else 1;
// the output holds "configuration created" or "configuration read" after such a start-up
// and one "keldonws: [severity] message" line per error record.
std::string supervised(const std::string& program_and_args) {
    // The backslash is doubled so that the text \n reaches the shell's printf, which turns it into
    // a line end.
    std::string input = "START\\n";
    // Asks for records 0 to 31 without knowing how many there are; answers past the last record
    // are sorted out in session_result.
    for (int i = 0; i < 32; ++i) {
        input += "GETERROR " + std::to_string(i) + "\\n";
    }
    input += "HALT\\n";
    // In a pipeline the shell reports the status of the last command, so the result is that of the
    // server and not of printf.
    return "printf '" + input + "' | " + program_and_args;
}

program_run session_result(const keldon::test::shell_result& r) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < r.output.size()) {
        size_t lf = r.output.find('\n', pos);
        // A last line without a line end runs to the end of the output.
        lf = lf == std::string::npos ? r.output.size() : lf;
        lines.push_back(r.output.substr(pos, lf - pos));
        pos = lf + 1;
    }
    program_run run;
    // Counts as failed until the first line proves otherwise.
    run.status = 1;
    // Without a complete session the raw output is passed on, so that a failure message shows what
    // happened.
    if (lines.empty() || r.status != 0) {
        run.output = r.output;
        return run;
    }
    int stamp = 0, created = 0, zero = 0, tls = 0, console = 0;
    // The first line answers START with five numbers; the second tells whether the file was
    // created and a fifth other than 0 means the console listens. "7 1 0 0 9999" gives status 0
    // and "configuration created".
    if (std::sscanf(lines[0].c_str(), "%d %d %d %d %d", &stamp, &created, &zero, &tls, &console) == 5 &&
        console != 0) {
        run.status = 0;
        run.output = created ? "configuration created\n" : "configuration read\n";
    }
    // An error record takes four lines: three numbers, the message, and two lines not used here.
    // The bound makes sure that a whole record is left.
    for (size_t i = 1; i + 3 < lines.size(); i += 4) {
        int sub = 0, context = 0, severity = -1;
        // A negative severity marks an answer for which there is no record, so the list ends
        // there.
        if (std::sscanf(lines[i].c_str(), "%d %d %d", &sub, &context, &severity) != 3 || severity < 0) {
            break;
        }
        run.output += "keldonws: [" + std::to_string(severity) + "] " + lines[i + 1] + "\n";
    }
    return run;
}

// Runs keldonws on the folder as an ordinary user (uid 65534 in a user namespace of its
// own, so without any rights over ports below 1024 or over files it cannot read) in a
// network namespace of its own, where every port is free.
program_run run_as_user(const std::string& folder, const std::string& extra = "") {
    // extra goes into the shell command as it stands, so it needs a leading blank and its own
    // quoting. The folder is quoted here.
    return session_result(shell(supervised(
        "unshare --user --map-user=65534 --map-group=65534 --net " + shell_quote(KELDON_TEST_KELDONWS) +
        " --slave --interactive --root-path " + shell_quote(folder) + extra)));
}

// The same as root of the namespaces ("-r": root without a system user may serve), with the
// loopback up.
program_run run_as_root(const std::string& folder) {
    // The two paths are handed to the inner shell as $0 and $1, so they need no second level of
    // quoting. exec replaces that shell, and the server itself reads the commands from the pipe.
    return session_result(shell(
        supervised("unshare -rn sh -c 'ip link set lo up && exec \"$0\" --slave --interactive -r --root-path "
                   "\"$1\"' " +
                   shell_quote(KELDON_TEST_KELDONWS) + " " + shell_quote(folder))));
}

// Tries the namespaces with a harmless command first, because some systems and containers forbid
// them.
bool user_namespaces_work() {
    return shell("unshare --user --map-user=65534 --map-group=65534 --net true").status == 0;
}

class ProgramTest : public ConfFileTest {
protected:
    void SetUp() override {
        // Comes before the possible skip because TearDown runs even for a skipped test and needs
        // what the base has set up.
        ConfFileTest::SetUp();
        if (!user_namespaces_work()) {
            GTEST_SKIP() << "unshare of a user and network namespace is not permitted here";
        }
    }
    // Reads the folder's keldon.conf into the cursor.
    void read_back(const std::string& folder) {
        reopen_cursor();
        // The program was given no configuration folder, so its file lies in the root folder.
        ASSERT_TRUE(keldon_conf_set_file(&cursor_, (folder + "/keldon.conf").c_str(), 0));
        ASSERT_TRUE(keldon_conf_load(&cursor_));
    }
};

TEST_F(ProgramTest, EmptyFolderAsAnOrdinaryUser) {
    temp_dir folder;
    // The namespace maps the user running the tests to 65534, so the program owns the temporary
    // folder and may write into it.
    program_run r = run_as_user(folder.path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("created"), std::string::npos) << r.output;
    file_state saved = state_of(folder.file("keldon.conf"));
    EXPECT_EQ(saved.mode, 0600u);
    read_back(folder.path());
    // The stored root folder ends with a slash, which the temporary folder's path lacks.
    expect_default_configuration(*this, folder.path() + "/");
    EXPECT_EQ(value("root/server/host@0/port"), "8000") << "port 80 needs rights an ordinary user lacks";
    // Fixed numbers can be expected here, unlike in the library tests, because the new network
    // namespace has no ports in use.
    EXPECT_EQ(value("root/console/port"), "9999");
    EXPECT_EQ(value("root/server/parameters/opsys/sysuser"), user_name(65534));

    // A second start reads the file and leaves it as it is.
    r = run_as_user(folder.path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("read"), std::string::npos) << r.output;
    file_state again = state_of(folder.file("keldon.conf"));
    // Compared with the state taken after the first start, this shows that the second start did
    // not save.
    EXPECT_EQ(again.inode, saved.inode);
    EXPECT_EQ(again.bytes, saved.bytes);
}

TEST_F(ProgramTest, EmptyFolderAsRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the tests do not run as root";
    }
    temp_dir folder;
    program_run r = run_as_root(folder.path());
    ASSERT_EQ(r.status, 0) << r.output;
    read_back(folder.path());
    expect_default_configuration(*this, folder.path() + "/");
    // As root of the namespace the program may use ports below 1024, so the first candidate is
    // taken.
    EXPECT_EQ(value("root/server/host@0/port"), "80");
    EXPECT_EQ(value("root/console/port"), "9999");
    EXPECT_FALSE(exists("root/server/parameters/opsys/sysuser")) << "root's own name is never stored";
}

TEST_F(ProgramTest, UnreadableFileAndReadOnlyFolderAreLeftAlone) {
    struct row {
        const char* name;
        mode_t file_mode;
        mode_t folder_mode;
        std::vector<std::string> reports;
    };
    // The first row fails while reading, the second while saving: there the file can be read, but
    // the folder does not let a new file be made in it.
    const row rows[] = {
        {"unreadable file", 0000, 0755, {"[16] Cannot read the configuration file: Permission denied"}},
        {"save into a read-only folder",
         0644,
         0555,
         {"[8] Permission denied", "[8] Cannot save the configuration file"}},
    };
    // An older version, so that the opening has something to save.
    const std::string old =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><version>2.15.0.0</version>"
        "<console><port>9999</port></console></root>\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir folder;
        std::string path = folder.file("keldon.conf");
        ASSERT_TRUE(write_file(path, old));
        ASSERT_EQ(chmod(path.c_str(), r.file_mode), 0);
        ASSERT_EQ(chmod(folder.path().c_str(), r.folder_mode), 0);
        program_run run = run_as_user(folder.path());
        // Both problems keep the server from starting; it does not go on with a configuration it
        // could not read or save.
        EXPECT_EQ(run.status, 1) << run.output;
        for (const std::string& line : r.reports) {
            EXPECT_NE(run.output.find("keldonws: " + line), std::string::npos) << run.output;
        }
        // The modes have to be restored before the contents are read, and the folder has to be
        // writable again for its files to be removed.
        chmod(folder.path().c_str(), 0755);
        chmod(path.c_str(), 0644);
        EXPECT_EQ(read_file(path), old);
        // The -A option also lists names starting with a dot, so a hidden temporary file would be
        // noticed too.
        EXPECT_EQ(shell("ls -A " + shell_quote(folder.path())).output, "keldon.conf\n")
            << "no new file left behind";
    }
}

TEST_F(ProgramTest, ConfigurationOptionNamesTheFile) {
    temp_dir folder;
    // The blank at the start separates the option from the folder before it. A plain file name is
    // placed in the configuration folder, which here is the root folder.
    program_run r = run_as_user(folder.path(), " -c site.conf");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(access(folder.file("site.conf").c_str(), F_OK), 0);
    EXPECT_EQ(access(folder.file("keldon.conf").c_str(), F_OK), -1);
}

}  // namespace
