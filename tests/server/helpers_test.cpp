/*
 * Checks the server's helper routines, mostly with tables of cases: stored credentials, path
 * scopes, file ownership and privileges, line and name parsing, embedded documents, the free-port
 * search and request helpers. Expected credential digests come from shell tools, so the hashing is
 * not measured against itself. Cases that change user ids run in a child process, which names the
 * failed step by its exit code and leaves the ids of the test process alone. The port tests rely
 * on fixed port numbers being free, so one test starts this program again in a fresh network
 * namespace with a filter that picks them.
 */
#include "server/helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/config.h"
#include "server/errors.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::cursor_test;
using keldon::test::in_child;
using keldon::test::port_holder;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;

// Takes over the caller's reference: the text is copied before the release, after which the
// pointer could no longer be used. Null gives "<null>", so a call that may fail can be wrapped
// directly.
std::string take(keldon_string* s) {
    std::string v = s == nullptr ? "<null>" : keldon_string_cstr(s);
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return v;
}

// Builds the string from pointer and length, so a zero byte inside the data survives. The caller
// releases the result.
keldon_string* make(const std::string& bytes) {
    keldon_string* s = keldon_string_create(nullptr);
    keldon_string_append_bytes(s, bytes.data(), bytes.size());
    return s;
}

// The digest the way a browser's Basic header leads to it, made by the system's tools.
std::string external_digest(const std::string& latin1_text) {
    temp_dir dir;
    std::string path = dir.file("credentials");
    EXPECT_TRUE(keldon::test::write_file(path, latin1_text));
    // With -w0 base64 adds no line break, which would change the digest. md5sum prints 32 hex
    // digits and then the name of its input, hence the cut to 32 characters.
    keldon::test::shell_result r = shell("base64 -w0 " + shell_quote(path) + " | md5sum");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, 32);
}

// ---- stored passwords --------------------------------------------------------------------

class CredentialsTest : public keldon::test::PoolTest {};

TEST_F(CredentialsTest, StoredFormMatchesDigestsMadeOutsideTheProgram) {
    struct row {
        const char* name;
        const char* login;
        int case_sensitive;
        const char* password;
        std::string latin1;  // what the digest is taken of
    };
    // The login is upper-cased only where case does not matter, and only in its ASCII letters; the
    // password keeps its case. Alice with s3Cret is thus hashed as ALICE:s3Cret. An accented e is
    // C3 A9 in UTF-8 and E9 in Latin-1, and it stays E9 in the upper-cased login. Characters
    // without a Latin-1 code turn into a question mark.
    const row rows[] = {
        {"case-sensitive login", "Alice", 1, "s3cret", "Alice:s3cret"},
        {"login upper-cased, password kept", "Alice", 0, "s3Cret", "ALICE:s3Cret"},
        {"accented letters in Latin-1, only ASCII upper-cased", "Jos\xC3\xA9", 0, "p\xC3\xA4sswort",
         "JOS\xE9:p\xE4sswort"},
        {"case-sensitive accented login", "Jos\xC3\xA9", 1, "\xC3\xBC", "Jos\xE9:\xFC"},
        {"characters beyond Latin-1 become ?", "\xC5\x81ukasz", 1, "\xE2\x82\xAC", "?ukasz:?"},
        {"empty password", "bob", 1, "", "bob:"},
        {"colon inside the password", "bob", 0, "a:b", "BOB:a:b"},
        {"base64 padding of one", "ab", 1, "cd", "ab:cd"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string stored = take(keldon_credentials_hash(r.login, r.case_sensitive, r.password));
        EXPECT_EQ(stored, external_digest(r.latin1));
        EXPECT_EQ(stored.size(), 32u);
        EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST_F(CredentialsTest, LoginsThatAreNotCaseSensitiveShareOneStoredForm) {
    // Without case sensitivity the login is brought to capitals before hashing, so both spellings
    // give one digest. With it the digests differ.
    EXPECT_EQ(take(keldon_credentials_hash("MixedCase", 0, "pw")),
              take(keldon_credentials_hash("MIXEDCASE", 0, "pw")));
    EXPECT_NE(take(keldon_credentials_hash("MixedCase", 1, "pw")),
              take(keldon_credentials_hash("MIXEDCASE", 1, "pw")));
    // A missing login gives a null result and EINVAL, so there is nothing to release.
    EXPECT_EQ(keldon_credentials_hash(nullptr, 0, "pw"), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(CredentialsTest, CheckTable) {
    struct row {
        const char* name;
        const char* login;
        int case_sensitive;
        const char* password;
        std::string presented;
        int accepted;
    };
    // The presented text is login, colon and password in one piece. A colon in the password is
    // part of it: login Al with password ice:pw is accepted as Al:ice:pw. The last row gives the
    // length 8 explicitly, because the literal would otherwise end at its zero byte; the two extra
    // bytes must make the check fail.
    const row rows[] = {
        {"exact", "Alice", 1, "pw", "Alice:pw", 1},
        {"wrong password", "Alice", 1, "pw", "Alice:pW", 0},
        {"case-sensitive login in another case", "Alice", 1, "pw", "alice:pw", 0},
        {"insensitive login in lower case", "Alice", 0, "pw", "alice:pw", 1},
        {"insensitive login in capitals", "Alice", 0, "pw", "ALICE:pw", 1},
        {"insensitive login, password in another case", "Alice", 0, "pw", "alice:PW", 0},
        {"presented text shorter than the login", "Alice", 0, "pw", "Ali", 0},
        {"another login", "Alice", 0, "pw", "Bob:pw", 0},
        {"login as prefix of a longer one", "Al", 1, "ice:pw", "Al:ice:pw", 1},
        {"empty password", "bob", 1, "", "bob:", 1},
        {"bytes after a zero byte count", "bob", 1, "pw", std::string("bob:pw\0x", 8), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string stored = take(keldon_credentials_hash(r.login, r.case_sensitive, r.password));
        keldon_string* presented = make(r.presented);
        keldon_string* w1 = keldon_string_create(nullptr);
        keldon_string* w2 = keldon_string_create(nullptr);
        // The two work strings belong to the caller, who may reuse them for further checks, so the
        // routine has to leave them empty whatever the answer is.
        EXPECT_EQ(keldon_credentials_check(r.login, stored.c_str(), r.case_sensitive, presented, w1, w2),
                  r.accepted);
        // Without scratch strings of the caller's the answer is the same.
        EXPECT_EQ(
            keldon_credentials_check(r.login, stored.c_str(), r.case_sensitive, presented, nullptr, nullptr),
            r.accepted);
        // The scratch space holds nothing of the secret afterwards.
        EXPECT_EQ(keldon_string_length(w1), 0u);
        EXPECT_EQ(keldon_string_length(w2), 0u);
        keldon_object_release(presented);
        keldon_object_release(w1);
        keldon_object_release(w2);
    }
}

TEST_F(CredentialsTest, StoredDigestIsComparedWhole) {
    std::string stored = take(keldon_credentials_hash("bob", 1, "pw"));
    std::string upper = stored;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    keldon_string* presented = make("bob:pw");
    // The case of the hex digits does not matter: a stored digest in capitals is accepted.
    EXPECT_EQ(keldon_credentials_check("bob", upper.c_str(), 1, presented, nullptr, nullptr), 1);
    // One digit too few here and one too many below: a comparison that stopped at the end of the
    // shorter text would accept both.
    EXPECT_EQ(keldon_credentials_check("bob", stored.substr(0, 31).c_str(), 1, presented, nullptr, nullptr),
              0);
    EXPECT_EQ(keldon_credentials_check("bob", (stored + "0").c_str(), 1, presented, nullptr, nullptr), 0);
    EXPECT_EQ(keldon_credentials_check("bob", "", 1, presented, nullptr, nullptr), 0);
    std::string last_changed = stored;
    // Yields a different digit whatever was there: 0 becomes 1, and any other digit becomes 0.
    last_changed[31] = last_changed[31] == '0' ? '1' : '0';
    EXPECT_EQ(keldon_credentials_check("bob", last_changed.c_str(), 1, presented, nullptr, nullptr), 0);
    keldon_object_release(presented);
}

// How the access-control module and the console call the check: the text as it came, and
// when that fails its Latin-1 form.
int check_like_callers(const char* login, const std::string& stored, int case_sensitive,
                       const std::string& bytes) {
    keldon_string* presented = make(bytes);
    int ok = keldon_credentials_check(login, stored.c_str(), case_sensitive, presented, nullptr, nullptr);
    if (!ok) {
        keldon_string* latin1 = keldon_string_create(nullptr);
        // The second check runs only if the conversion succeeds; otherwise the first refusal
        // stands.
        if (keldon_string_append_utf8_as_latin1(latin1, bytes.data(), bytes.size(), 0, '?')) {
            ok = keldon_credentials_check(login, stored.c_str(), case_sensitive, latin1, nullptr, nullptr);
        }
        keldon_object_release(latin1);
    }
    keldon_object_release(presented);
    return ok;
}

TEST_F(CredentialsTest, AccentedLoginIsAcceptedSentAsUtf8AndAsLatin1) {
    const char* login = "Jos\xC3\xA9";
    for (int case_sensitive : {1, 0}) {
        SCOPED_TRACE(case_sensitive);
        // The digest is taken of the Latin-1 form. The bytes E9 and FC therefore fit as they come,
        // while C3 A9 and C3 BC fit after the conversion in check_like_callers.
        std::string stored = take(keldon_credentials_hash(login, case_sensitive, "m\xC3\xBC"));
        EXPECT_EQ(check_like_callers(login, stored, case_sensitive, "Jos\xC3\xA9:m\xC3\xBC"), 1);
        EXPECT_EQ(check_like_callers(login, stored, case_sensitive, "Jos\xE9:m\xFC"), 1);
        EXPECT_EQ(check_like_callers(login, stored, case_sensitive, "Jos\xE9:mu"), 0);
        // Only the small j differs from the stored login, so the answer depends on case_sensitive
        // alone.
        EXPECT_EQ(check_like_callers(login, stored, case_sensitive, "jos\xE9:m\xFC"), case_sensitive ? 0 : 1);
    }
}

// ---- scopes and list callbacks ---------------------------------------------------------------

class ScopeTest : public cursor_test {
protected:
    // A bad scope is reported to the error list, so the list has to exist before the tests compare
    // its count.
    void SetUp() override {
        cursor_test::SetUp();
        ASSERT_TRUE(keldon_errlist_create());
    }
    // Reads root/<section>/scope into fresh lists.
    int read(const std::string& xml) {
        load(xml);
        // The lists of an earlier read are dropped, so one test can read several scopes without
        // mixing their paths.
        release_lists();
        // The array gets keldon_object_release as its element callback, so releasing a list also
        // releases the paths stored in it.
        deny_ = keldon_array_new(pool_, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
        allow_ = keldon_array_new(pool_, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
        // A value that is none of the orders, so a test can tell whether the read wrote order_ at
        // all.
        order_ = -7;
        keldon_conf_enter(&cursor_, "root", 0);
        keldon_conf_enter(&cursor_, "dirlist", 0);
        int ok = keldon_scope_read(&cursor_, deny_, allow_, &order_);
        // Two leaves match the two enters, also when the read failed, so the cursor is back where
        // it started.
        keldon_conf_leave(&cursor_);
        keldon_conf_leave(&cursor_);
        return ok;
    }
    // Judges the path by the lists and the order of the latest read, so read has to come first.
    int allowed(const char* path) {
        keldon_string* p = keldon_string_create(path);
        int ok = keldon_scope_is_path_allowed(p, deny_, allow_, order_);
        keldon_object_release(p);
        return ok;
    }
    // Sets the pointers to null after the release. This lets both read and TearDown call it
    // without releasing a list twice.
    void release_lists() {
        for (keldon_array** a : {&deny_, &allow_}) {
            if (*a != nullptr) {
                keldon_object_release(*a);
                *a = nullptr;
            }
        }
    }
    // The lists were made from pool_, so they go before the base class tears down.
    void TearDown() override {
        release_lists();
        cursor_test::TearDown();
    }
    keldon_array* deny_ = nullptr;
    keldon_array* allow_ = nullptr;
    int32_t order_ = 0;
};

TEST_F(ScopeTest, AllowDenyOrders) {
    const std::string scope =
        "<root><dirlist><scope><allow><path>/docs/</path><path></path></allow>"
        "<deny><path>/docs/private</path></deny><order>%s</order></scope></dirlist></root>";
    struct row {
        const char* order;
        const char* path;
        int allowed;
    };
    // In order ad a path needs a match in allow and none in deny: /docs/private/x matches both and
    // is refused, /other matches neither and is refused. In order da a match in allow wins over
    // one in deny, and a path in neither list passes, so both of these are allowed. The allow
    // entry /docs/ also covers /docs itself but not /docsx, and letter case matters neither in
    // paths nor in the order.
    const row rows[] = {
        {"ad", "/docs/a.html", 1},    {"ad", "/docs", 1},           {"ad", "/DOCS/A.HTML", 1},
        {"ad", "/docs/private/x", 0}, {"ad", "/other", 0},          {"ad", "/docsx", 0},
        {"DA", "/other", 1},          {"DA", "/docs/private/x", 1}, {"DA", "/docs/a.html", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.order) + " " + r.path);
        std::string xml = scope;
        // The %s is only a marker replaced by hand here; no printf is involved.
        xml.replace(xml.find("%s"), 2, r.order);
        ASSERT_TRUE(read(xml));
        EXPECT_EQ(keldon_array_count(allow_), 1u) << "a path without a value is skipped";
        EXPECT_EQ(keldon_array_count(deny_), 1u);
        EXPECT_EQ(allowed(r.path), r.allowed);
    }
}

TEST_F(ScopeTest, EmptyScopeAndMissingScope) {
    // With both lists empty the order alone decides: ad refuses the path and da lets it through.
    ASSERT_TRUE(read("<root><dirlist><scope><order>ad</order></scope></dirlist></root>"));
    EXPECT_EQ(order_, KELDON_SCOPE_ORDER_AD);
    EXPECT_EQ(allowed("/anything"), 0);
    ASSERT_TRUE(read("<root><dirlist><scope><order>da</order></scope></dirlist></root>"));
    EXPECT_EQ(order_, KELDON_SCOPE_ORDER_DA);
    EXPECT_EQ(allowed("/anything"), 1);
    ASSERT_TRUE(read("<root><dirlist><scope/></dirlist></root>"));
    EXPECT_EQ(order_, KELDON_SCOPE_ORDER_AD) << "the default order";
    // Without a scope element nothing is touched.
    ASSERT_TRUE(read("<root><dirlist/></root>"));
    // A missing scope counts as success, and the marker -7 set by the fixture's read is still
    // there.
    EXPECT_EQ(order_, -7);
}

TEST_F(ScopeTest, WildcardPatternsAndBadOrder) {
    // The star also runs across slashes, so *.html reaches /a/b/INDEX.HTML, while index.htm lacks
    // the last letter.
    ASSERT_TRUE(read("<root><dirlist><scope><allow><path>*.html</path></allow></scope></dirlist></root>"));
    EXPECT_EQ(allowed("/a/b/INDEX.HTML"), 1);
    EXPECT_EQ(allowed("/a/b/index.htm"), 0);

    // The count before the read is also the index of the record the read is expected to add.
    uint32_t before = keldon_errlist_count();
    EXPECT_EQ(read("<root><dirlist><scope><order>xy</order></scope></dirlist></root>"), 0);
    ASSERT_EQ(keldon_errlist_count(), before + 1);
    const keldon_errlist_entry* e = keldon_errlist_get(before);
    EXPECT_STREQ(keldon_string_cstr(e->message), "Bad value");
    EXPECT_EQ(e->severity, KELDON_SEVERITY_ERROR);
}

TEST(PathMatch, PrefixWildcardAndCase) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    struct row {
        const char* pattern;
        const char* path;
        int result;
    };
    // Result 0 means a match and 1 means none, as with fnmatch. A pattern may cover just the
    // leading part of a path, but it must end at a slash or at the path's end: /docs matches
    // /docs/a and not /docsa. The flags also let letter case differ.
    const row rows[] = {
        {"/docs", "/docs", 0},   {"/docs", "/docs/a", 0},      {"/docs/", "/docs/a", 0},
        {"/DOCS", "/docs/a", 0}, {"/docs", "/docsa", 1},       {"/docs/a", "/docs", 1},
        {"/", "/anything", 0},   {"*/nph-*", "/cgi/nph-x", 0}, {"*/nph-*", "/cgi/x", 1},
        {"/a?c", "/abc", 0},     {"/a[bc]", "/ac", 0},         {"*.PHP", "/x/y.php", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.path);
        keldon_string* pattern = keldon_string_create(r.pattern);
        keldon_string* path = keldon_string_create(r.path);
        EXPECT_EQ(keldon_path_match_prefix(pattern, path, KELDON_PATH_MATCH_FLAGS), r.result);
        keldon_object_release(pattern);
        keldon_object_release(path);
    }
}

TEST(PathMatch, IpRangeCallbackFindsTheRange) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    keldon_array* ranges = keldon_array_create(keldon_object_release, nullptr);
    // The order of appending fixes the indexes expected below: 0 for the network, 1 for the span
    // of addresses, 2 for the single IPv6 address.
    for (const char* text : {"10.0.0.0/8", "192.168.1.1-192.168.1.9", "::1"}) {
        ASSERT_TRUE(keldon_array_append(ranges, keldon_iprange_create(text)));
    }
    struct row {
        const char* address;
        int32_t index;
    };
    for (const row& r : {row{"10.1.2.3", 0}, row{"192.168.1.5", 1}, row{"::1", 2}, row{"192.168.1.10", -1},
                         row{"11.0.0.1", -1}}) {
        SCOPED_TRACE(r.address);
        keldon_ip* ip = keldon_ip_create();
        ASSERT_TRUE(keldon_ip_parse(ip, r.address));
        EXPECT_EQ(keldon_array_find(ranges, keldon_ip_match_cb, ip, 0), r.index);
        keldon_object_release(ip);
    }
    keldon_object_release(ranges);
}

// ---- files and privileges ----------------------------------------------------------------------

constexpr int32_t kNobody = 65534;

// Puts the owner setting back to -1 on the way out, also when an ASSERT returns early, so kNobody
// does not stay in force for later tests.
struct owner_guard {
    ~owner_guard() { keldon_file_owner_set(-1, -1); }
};

class OwnedFileTest : public keldon::test::PoolTest {};

TEST_F(OwnedFileTest, NewFilesGetTheOwnerExistingOnesKeepTheirs) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files another owner needs root";
    }
    temp_dir dir;
    owner_guard guard;
    keldon_file_owner_set(kNobody, kNobody);
    std::string fresh = dir.file("new.log");
    keldon_file* f = keldon_file_open_owned(pool_, fresh.c_str(), KELDON_FILE_APPEND, 0);
    ASSERT_NE(f, nullptr);
    keldon_object_release(f);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kNobody));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string old = dir.file("old.log");
    // Written by this root process, so the file belongs to user 0. The open must append to it and
    // not hand it to kNobody, although that owner is still set.
    ASSERT_TRUE(keldon::test::write_file(old, "kept\n"));
    f = keldon_file_open_owned(pool_, old.c_str(), KELDON_FILE_APPEND, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(keldon_file_write(f, "more\n", 5));
    keldon_object_release(f);
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(keldon::test::read_file(old), "kept\nmore\n");

    // An existing file opened with CREATE is still emptied, as the flag says.
    f = keldon_file_open_owned(pool_, old.c_str(), KELDON_FILE_CREATE, 0);
    ASSERT_NE(f, nullptr);
    keldon_object_release(f);
    EXPECT_EQ(keldon::test::read_file(old), "");
}

TEST_F(OwnedFileTest, FileThatCannotGetItsOwnerIsRefusedAndRemoved) {
    temp_dir dir;
    std::string path = dir.file("refused.log");
    std::string tolerated = dir.file("tolerated.log");
    if (geteuid() == 0) {
        // The child below gives up root and still has to create files here, so the folder is
        // handed to its user first.
        ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
    // The change of user cannot be undone, so it happens in a child.
    int code = in_child([&]() {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return 10;
        }
        // Root as owner: an ordinary user cannot give a file away.
        keldon_file_owner_set(0, 0);
        keldon_file* f = keldon_file_open_owned(nullptr, path.c_str(), KELDON_FILE_APPEND, 0);
        if (f != nullptr) {
            return 11;
        }
        // The caller must see the error of the refused owner change, not one left by removing the
        // file afterwards.
        if (keldon_error_get() != EPERM) {
            return 12;
        }
        // The file had been created before its owner could be set, so the refusal has to take it
        // away again.
        if (access(path.c_str(), F_OK) == 0) {
            return 13;
        }
        // With a last argument of 1 the failed owner change is tolerated, and the file is opened
        // all the same.
        f = keldon_file_open_chown(nullptr, tolerated.c_str(), KELDON_FILE_APPEND, 0, 1);
        if (f == nullptr) {
            return 14;
        }
        keldon_object_release(f);
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(OwnedFileTest, SymbolicLinkIsNotFollowedWhenCreating) {
    temp_dir dir;
    std::string target = dir.file("target");
    ASSERT_TRUE(keldon::test::write_file(target, "secret"));
    std::string link = dir.file("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The open has to fail at the link itself with ELOOP, the code open gives for a link under
    // O_NOFOLLOW. The target must keep its text.
    EXPECT_EQ(keldon_file_open_owned(pool_, link.c_str(), KELDON_FILE_APPEND, 0), nullptr);
    EXPECT_EQ(keldon_error_get(), ELOOP);
    EXPECT_EQ(keldon::test::read_file(target), "secret");
}

TEST(Privileges, SetuidRootProgramDropsAndRaisesItsEffectiveUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a setuid-root program";
    }
    int code = in_child([]() {
        // As after exec of a setuid-root file by an ordinary user: real nobody, effective root.
        if (setresuid(kNobody, 0, 0) != 0) {
            return 10;
        }
        // Dropping moves only the effective id to the real user; the saved id stays 0, and that is
        // what lets the raise further down succeed.
        if (!keldon_priv_drop() || geteuid() != static_cast<uid_t>(kNobody)) {
            return 11;
        }
        // Dropping twice in a row must succeed, so callers need not track whether it was done
        // already.
        if (!keldon_priv_drop()) {
            return 12;
        }
        if (!keldon_priv_raise() || geteuid() != 0) {
            return 13;
        }
        if (!keldon_priv_drop() || geteuid() != static_cast<uid_t>(kNobody)) {
            return 14;
        }
        // Given up for good, root cannot come back and the raise says so.
        if (setresuid(kNobody, kNobody, kNobody) != 0 || keldon_priv_raise() || geteuid() == 0) {
            return 15;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(Privileges, SetuidRootProgramGivesRootUpForGood) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a setuid-root program";
    }
    int code = in_child([]() {
        // Effective root as the program starts; the saved id would let it come back.
        if (setresgid(kNobody, kNobody, 0) != 0 || setresuid(kNobody, 0, 0) != 0) {
            return 10;
        }
        if (!keldon_priv_give_up()) {
            return 11;
        }
        uid_t r, e, s;
        gid_t rg, eg, sg;
        if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) {
            return 12;
        }
        // The saved ids are compared too. Looking at the real and effective ids alone would miss a
        // saved 0, with which the process could become root again.
        if (r != static_cast<uid_t>(kNobody) || e != r || s != r || rg != static_cast<gid_t>(kNobody) ||
            eg != rg || sg != rg) {
            return 13;
        }
        // The way back is tried through the helper and directly through seteuid; both must fail,
        // while giving up a second time still succeeds.
        if (keldon_priv_raise() || seteuid(0) == 0 || !keldon_priv_give_up()) {
            return 14;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    // In the test process the real and effective user are normally the same, so there is nothing
    // to give up: the call succeeds and the id stays.
    uid_t before = geteuid();
    EXPECT_TRUE(keldon_priv_give_up()) << "a process of root's switches later, to the configured user";
    EXPECT_EQ(geteuid(), before);
}

TEST(Privileges, ProcessStartedByRootKeepsItsRights) {
    uid_t before = geteuid();
    EXPECT_TRUE(keldon_priv_drop());
    EXPECT_EQ(geteuid(), before);
    // The raise reports whether the process is root afterwards, so it gives 1 under root and 0 for
    // an ordinary user, and the id does not change in either case.
    EXPECT_EQ(keldon_priv_raise(), before == 0 ? 1 : 0);
    EXPECT_EQ(geteuid(), before);
}

// ---- text and data ---------------------------------------------------------------------------

TEST(BufferReadLine, LineTable) {
    struct row {
        const char* name;
        std::string data;
        uint32_t size;
        std::vector<std::string> lines;
    };
    // CR and LF each end a line, so CR LF leaves an empty one between. A hash starts a comment
    // only at the beginning of a line or after a blank or tab, and only the first hash is looked
    // at: "a#b #c" stays whole. The size includes the closing zero, so with size 4 the line
    // abcdefgh becomes abc, and reading goes on at ij.
    const row rows[] = {
        {"LF lines", "a b\ncd\n", 64, {"a b", "cd"}},
        {"last line without end", "a\nb", 64, {"a", "b"}},
        {"CR LF gives an empty line", "a\r\nb", 64, {"a", "", "b"}},
        {"lone CR ends a line", "a\rb", 64, {"a", "b"}},
        {"hash after a letter stays", "a#b\n", 64, {"a#b"}},
        {"hash after a blank cuts, the blank stays", "text/html html # web\n", 64, {"text/html html "}},
        {"hash after a tab cuts", "x\t#y\n", 64, {"x\t"}},
        {"line starting with a hash is empty", "# comment\nx\n", 64, {"", "x"}},
        {"only the first hash counts", "a#b #c\n", 64, {"a#b #c"}},
        {"over-long line is cut and its rest skipped", "abcdefgh\nij\n", 4, {"abc", "ij"}},
        {"line of exactly size - 1", "abc\nd", 4, {"abc", "d"}},
        {"empty data", "", 64, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const char* p = r.data.data();
        uint64_t remaining = r.data.size();
        std::vector<char> line(r.size);
        std::vector<std::string> got;
        // Each call moves p forward and lowers remaining, and 0 is returned when the data is used
        // up. Empty data thus gives no line at all.
        while (keldon_buffer_read_line(&p, &remaining, line.data(), r.size)) {
            got.emplace_back(line.data());
            // Ends the loop if the reader stops advancing; no row has more than three lines.
            ASSERT_LE(got.size(), 10u);
        }
        EXPECT_EQ(got, r.lines);
        // Pointer and byte count have to agree at the end: nothing is left and p stands just past
        // the data, also where a long line was cut.
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(p, r.data.data() + r.data.size());
    }
}

TEST(NodeNames, BaseAndIndex) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    struct row {
        const char* name;
        const char* base;
        int32_t index;
    };
    // The base is the text before the first @ and the index is read after the last one, so a@b@12
    // gives a and 12. A minus sign alone means -1, a missing or non-numeric index counts as 0,
    // digits are read up to the first other character, and a number too large for 32 bits stops at
    // INT32_MAX.
    const row rows[] = {
        {"host@3", "host", 3},
        {"host@-", "host", -1},
        {"host", "host", 0},
        {"host@", "host", 0},
        {"host@x", "host", 0},
        {"a@b@12", "a", 12},
        {"h@99999999999", "h", INT32_MAX},
        {"host@7x", "host", 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* name = keldon_string_create(r.name);
        EXPECT_EQ(take(keldon_node_name_base(name)), r.base);
        EXPECT_EQ(keldon_node_name_index(name), r.index);
        keldon_object_release(name);
    }
}

class EmbeddedTextTest : public keldon::test::PoolTest {
protected:
    // Feeds, finishes and returns the text of root/a, or "<failed>".
    std::string parse(const void* data, uint32_t stored) {
        keldon_xmlparser* parser = keldon_xmlparser_new(pool_, 0);
        std::string result = "<failed>";
        // A stored size of 0 marks plain text, any other value is the length of the compressed
        // data. The feed with null and length 0 ends the document, and the root is asked for only
        // when both steps succeeded.
        if (keldon_embedded_text_load(parser, data, stored) && keldon_xmlparser_feed(parser, nullptr, 0)) {
            keldon_xmlnode* root = keldon_xmlparser_root(parser);
            result = take(keldon_xmlnode_get_value(root, "root/a/text()", '/'));
            // The root is a reference of its own and is released in addition to the parser.
            keldon_object_release(root);
        }
        keldon_object_release(parser);
        return result;
    }
};

TEST_F(EmbeddedTextTest, PlainAndCompressedDocuments) {
    const char text[] = "<root><a>embedded</a></root>";
    EXPECT_EQ(parse(text, 0), "embedded");

    std::vector<unsigned char> packed(compressBound(sizeof text));
    // Holds the room available on entry and the real compressed length after compress2. That
    // length is what parse needs, not the size of the vector.
    uLongf packed_size = packed.size();
    ASSERT_EQ(
        compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text), sizeof text - 1, 9),
        Z_OK);
    EXPECT_EQ(parse(packed.data(), static_cast<uint32_t>(packed_size)), "embedded");

    // Damaged data fails instead of feeding garbage.
    std::vector<unsigned char> broken(packed.begin(), packed.begin() + static_cast<long>(packed_size));
    // The first two bytes are the zlib header. Flipping bytes 2 and 3 leaves it intact, so the
    // failure has to come from the compressed data itself.
    broken[2] ^= 0xFF;
    broken[3] ^= 0xFF;
    EXPECT_EQ(parse(broken.data(), static_cast<uint32_t>(broken.size())), "<failed>");
    EXPECT_EQ(keldon_embedded_text_load(nullptr, text, 0), 0);
}

TEST(UpdateUrl, AddressOfTheUpdateCheck) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    std::string url = take(keldon_update_check_url());
    const std::string tail = "/keldonws/checkupdates/?v=Q5&iv=2.16.20.1&opsys=macos";
    ASSERT_GT(url.size(), tail.size() + 8);
    EXPECT_EQ(url.substr(0, 8), "https://") << "the check travels over TLS";
    EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
    // The first slash after the scheme must be the one that begins the tail, so no other path
    // element can stand between.
    EXPECT_EQ(url.find('/', 8), url.size() - tail.size()) << "a host name and nothing else before the path";
}

TEST(PlatformLists, NoAspNetNoDotNetAndTheirOrder) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    EXPECT_EQ(keldon_aspnet_version_list(), nullptr);
    EXPECT_EQ(keldon_dotnet_version_list(), nullptr);
    // Null here means that there are none. The last error of 0 tells this apart from a failed
    // call.
    EXPECT_EQ(keldon_error_get(), 0);
    using v = keldon_platform_version;
    struct row {
        v a, b;
        int sign;
    };
    // The first number that differs decides: {4, 0, 0} is above {2, 9, 1} although 0 is below 9.
    for (const row& r :
         {row{{4, 0, 0}, {2, 9, 1}, 1}, row{{2, 0, 1}, {2, 1, 0}, -1}, row{{2, 1, 1}, {2, 1, 0}, 1},
          row{{2, 1, 0}, {2, 1, 0}, 0}, row{{0, 0, 0}, {1, 0, 0}, -1}}) {
        int got = keldon_version_compare(&r.a, &r.b);
        // Reduces the result to -1, 0 or 1, since only its sign is tested and not its size.
        EXPECT_EQ((got > 0) - (got < 0), r.sign);
    }
}

// ---- free ports (in a network namespace of their own) -------------------------------------------

std::vector<std::unique_ptr<port_holder>> hold(uint32_t first, uint32_t last) {
    // The ports from first to last, both included, stay taken while the returned vector lives, so
    // the end of a block in the tests below frees them.
    std::vector<std::unique_ptr<port_holder>> held;
    for (uint32_t p = first; p <= last; ++p) {
        held.push_back(std::make_unique<port_holder>(static_cast<uint16_t>(p)));
        EXPECT_TRUE(held.back()->ok()) << p;
    }
    return held;
}

TEST(InNetnsFreePort, SearchWrapsAndTriesEachPortOnce) {
    KELDON_REQUIRE_NETNS();
    ASSERT_TRUE(keldon_thread_context_ensure());
    {
        // The search starts at 8005, finds the ports up to 8010 taken and goes on at the beginning
        // of the range, so the answer is 8000.
        auto busy = hold(8005, 8010);
        uint32_t port = 8005;
        EXPECT_EQ(keldon_find_free_port(8000, 8010, 0, &port), 1);
        EXPECT_EQ(port, 8000u);
    }
    {
        // With the eleven ports taken, the order is 8005 to 8010 and then 8000 to 8004. The search
        // must end there and not begin a second round.
        auto busy = hold(8000, 8010);
        uint32_t port = 8005;
        EXPECT_EQ(keldon_find_free_port(8000, 8010, 0, &port), 0);
        EXPECT_EQ(port, 8004u) << "the last port tried, after coming round";
    }
    {
        // At the top of the port range the step after 65535 has to lead back to 65530 and not on
        // to 65536.
        auto busy = hold(65533, 65535);
        uint32_t port = 65533;
        EXPECT_EQ(keldon_find_free_port(65530, 65535, 0, &port), 1);
        EXPECT_EQ(port, 65530u);
    }
    uint32_t port = 8000;
    // The third argument names a port to leave out; 0 leaves out none.
    EXPECT_EQ(keldon_find_free_port(8000, 8002, 8000, &port), 1);
    EXPECT_EQ(port, 8001u) << "the excluded port is skipped";
    port = 1;
    EXPECT_EQ(keldon_find_free_port(8000, 8002, 0, &port), 1);
    EXPECT_EQ(port, 8000u) << "a start outside the range begins at first";
    port = 9000;
    EXPECT_EQ(keldon_find_free_port(8000, 8002, 0, &port), 1);
    EXPECT_EQ(port, 8000u);
    // A range whose first port lies above its last is refused with EINVAL, as is one that reaches
    // past 65535 with a plain 0.
    EXPECT_EQ(keldon_find_free_port(8002, 8000, 0, &port), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_find_free_port(8000, 70000, 0, &port), 0);
}

TEST(InNetnsFreePort, PortHeldOnOneAddressOrOnTheDualStackAnyIsBusy) {
    KELDON_REQUIRE_NETNS();
    ASSERT_TRUE(keldon_thread_context_ensure());
    // One port is held on a single IPv4 address, the other on the IPv6 any address. Both must
    // count as taken, so the search from 8100 ends at 8102.
    port_holder loopback(8100, "127.0.0.1");
    port_holder dual(8101, "::");
    ASSERT_TRUE(loopback.ok());
    ASSERT_TRUE(dual.ok());
    uint32_t port = 8100;
    EXPECT_EQ(keldon_find_free_port(8100, 8102, 0, &port), 1);
    EXPECT_EQ(port, 8102u);
    // The port found can then really be bound.
    port_holder taken(static_cast<uint16_t>(port));
    EXPECT_TRUE(taken.ok());
}

TEST(InNetnsFreePort, LowPortsNeedRights) {
    KELDON_REQUIRE_NETNS();
    ASSERT_TRUE(keldon_thread_context_ensure());
    uint32_t port = 80;
    // Root of the namespace may bind port 80; nothing else listens there.
    EXPECT_EQ(keldon_find_free_port(80, 80, 0, &port), geteuid() == 0 ? 1 : 0);
}

// Runs every InNetns* test of this program inside a new user and network namespace, where
// every port is free, so that the port tests can name their ports.
TEST(Namespace, PortTestsPassInAFreshNetworkNamespace) {
    if (keldon::test::in_network_namespace()) {
        GTEST_SKIP() << "already inside";
    }
    // A trial run first: where the system does not permit such namespaces, the test is skipped and
    // not failed.
    if (shell("unshare -rn true").status != 0) {
        GTEST_SKIP() << "unshare -rn is not permitted here; the namespace tests did not run";
    }
    char self[PATH_MAX] = {};
    // readlink writes no closing zero. Leaving the last byte of the zeroed buffer unused makes
    // sure there is one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Loopback is down in a new namespace, so it is brought up before the tests bind to it. The
    // program's path goes in as $0, which keeps it out of the inner script's quoting.
    keldon::test::shell_result r = shell(
        "KELDON_TEST_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && exec \"$0\" "
        "--gtest_filter=\"InNetns*\" --gtest_brief=1' " +
        shell_quote(self));
    EXPECT_EQ(r.status, 0) << r.output;
    // Skipped tests leave the exit status at 0, so the output is searched as well to be sure that
    // the port tests really ran.
    EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
}

// ---- requests ------------------------------------------------------------------------------------

class RequestHelpersTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // The redirect table builds on this host: its own name is example.org, and *.example.net
        // is a further name with a wildcard.
        host_ = keldon_host_new(pool_, 0, "example.org", 8080, nullptr, "/tmp");
        ASSERT_NE(host_, nullptr);
        ASSERT_TRUE(keldon_host_add_name(host_, "*.example.net"));
    }
    void TearDown() override {
        // The host was made from pool_, so it is released before the base class tears down.
        keldon_object_release(host_);
        PoolTest::TearDown();
    }
    // A null host_name leaves the request without one, which the redirect table uses for its 403
    // row. The caller releases the request.
    keldon_request* request(const char* uri, const char* host_name) {
        keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", uri, nullptr, 0, host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr && host_name != nullptr) {
            EXPECT_TRUE(keldon_request_set_host_name(r, host_name));
        }
        return r;
    }
    std::string header(keldon_request* r, const char* name) { return take(keldon_response_header(r, name)); }
    keldon_host* host_ = nullptr;
};

TEST_F(RequestHelpersTest, HttpsRedirectTable) {
    struct row {
        const char* name;
        const char* uri;
        const char* host_name;
        uint32_t port;
        std::vector<const char*> paths;
        int result;
        int status;
        std::string location;
    };
    // Result 3 goes with a redirect and 1 with none. Port 443 is left out of the Location, while
    // 8443 is written into it; port 0 means there is no secure port to go to. A status of 0 in a
    // row means the request's status must not change.
    const row rows[] = {
        {"default port",
         "/docs/a%20b?x=1&y=%20",
         "example.org",
         443,
         {},
         3,
         302,
         "https://example.org/docs/a%20b?x=1&y=%20"},
        {"other port", "/", "example.org", 8443, {}, 3, 302, "https://example.org:8443/"},
        {"no secure port", "/docs", "example.org", 0, {}, 1, 0, "<null>"},
        {"no host name", "/docs", nullptr, 443, {}, 1, 403, "<null>"},
        {"path in the list",
         "/secure/x",
         "example.org",
         443,
         {"/secure"},
         3,
         302,
         "https://example.org/secure/x"},
        {"path not in the list", "/open/x", "example.org", 443, {"/secure"}, 1, 0, "<null>"},
        // The Location never carries a Host name that names no host of this server.
        {"a Host naming no host gets the host's own name",
         "/docs",
         "evil.example",
         443,
         {},
         3,
         302,
         "https://example.org/docs"},
        {"a name matching a wildcard name is kept",
         "/",
         "www.example.net",
         443,
         {},
         3,
         302,
         "https://www.example.net/"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_request* req = request(r.uri, r.host_name);
        ASSERT_NE(req, nullptr);
        // Stays null when the row lists no paths, and the redirect then applies to any path. With
        // a list only matching paths are sent on.
        keldon_array* paths = nullptr;
        if (!r.paths.empty()) {
            paths = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
            for (const char* p : r.paths) {
                keldon_array_append(paths, keldon_string_new(pool_, 0, p));
            }
        }
        // Kept for the rows with status 0, where the status after the call has to equal this one.
        int32_t before = keldon_request_status(req);
        EXPECT_EQ(keldon_https_redirect(req, r.port, paths), r.result);
        EXPECT_EQ(keldon_request_status(req), r.status != 0 ? r.status : before);
        EXPECT_EQ(header(req, "Location"), r.location);
        if (paths != nullptr) {
            keldon_object_release(paths);
        }
        keldon_object_release(req);
    }
}

TEST_F(RequestHelpersTest, SubrequestWritersHandTheResultToTheParent) {
    keldon_request* parent = request("/page.shtml", "example.org");
    keldon_request* child = request("/inc.html", "example.org");
    ASSERT_TRUE(keldon_request_set_parent(child, parent));
    ASSERT_TRUE(keldon_request_set_status(child, 404));
    ASSERT_TRUE(keldon_response_set_header(child, "X-From", "child"));
    EXPECT_EQ(keldon_subreq_pass_headers(child, 0), 1);
    EXPECT_EQ(header(parent, "X-From"), "child");
    // Headers and status travel separately: after the headers alone the parent must not have the
    // 404 yet; it arrives with the next call.
    EXPECT_NE(keldon_request_status(parent), 404);
    EXPECT_EQ(keldon_subreq_pass_status(child, 0), 1);
    EXPECT_EQ(keldon_request_status(parent), 404);

    // Without a parent every writer just succeeds.
    keldon_request* alone = request("/x", "example.org");
    EXPECT_EQ(keldon_subreq_pass_status(alone, 0), 1);
    EXPECT_EQ(keldon_subreq_pass_body(alone, "abc", 3), 1);
    EXPECT_EQ(keldon_subreq_discard_body(child, "abc", 3), 1);
    EXPECT_EQ(keldon_subreq_noop(child, 0), 1);
    keldon_object_release(alone);
    keldon_object_release(child);
    keldon_object_release(parent);
}

}  // namespace
