/*
 * Feeds small XML configurations to the server's readers and checks the host objects, MIME types,
 * limits and error reports that result. A test puts its fragment through read_hosts(), or loads a
 * document and calls the parameter reader itself, then inspects server_ directly or through
 * hosts() and reports(). The error list keeps growing during a test, so the fixture remembers a
 * starting index and looks at later entries. Table-driven tests that read a configuration per row
 * call fresh() first, so hosts and reports of one row don't leak into the next. The built-in MIME
 * list is checked as plain text without the fixture.
 */
#include "server/hosts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "http/server.h"
#include "http/static.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/module.h"
#include "server/tlslist.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/test_ca.h"

namespace {

using keldon::test::cursor_test;

// A copy of one error list entry; the message is held as a std::string, so it doesn't depend on
// the entry staying in place.
struct report {
    int32_t context;
    int32_t severity;
    std::string message;
};

// What the tests look at in one host object of the server.
struct host_view {
    // 65535 is what the tests expect in a placeholder, the object that stands in for an element
    // that can't be served.
    uint16_t port;
    bool tls;
    // Compared as a whole value, so a host expected to equal kEnabled may have no other option bit
    // set.
    uint32_t options;
    // Position in the numbering that error contexts are built from: a report about object 5
    // carries KELDON_CONTEXT_HOST_BASE + 5.
    int32_t number;
};

// Builds a server with the module machinery behind it for each test. The memory pool, the
// configuration cursor and the temporary directory come from the base class, so its SetUp has to
// run first and its TearDown last.
class HostsTest : public cursor_test {
protected:
    void SetUp() override {
        cursor_test::SetUp();
        // A function-local static is initialised once per process, so later tests reuse the first
        // result instead of initialising the library again.
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        ASSERT_EQ(keldon_errlist_create(), 1);
        // Entries already in the list at this point are skipped by reports().
        seen_ = keldon_errlist_count();
        const char* argv[] = {"/opt/kws/keldonws", "--root-path", dir_.path().c_str()};
        // Must come before keldon_dirs_init, which is given the root path that this call leaves in
        // keldon_cmdline_options. The root is the test's temporary directory.
        ASSERT_TRUE(keldon_cmdline_parse(3, argv));
        ASSERT_TRUE(keldon_dirs_init(argv[0], keldon_cmdline_options.root_path));
        ASSERT_EQ(keldon_module_registries_create(pool_), 1);
        ASSERT_EQ(keldon_module_list_create(pool_), 1);
        ASSERT_EQ(keldon_module_register_all(), 1);
        // Passes keldon_module_keys for the installation to work with; the server created below
        // takes its key registry from the same structure, so this step has to come first.
        ASSERT_EQ(keldon_module_install_all(&keldon_module_keys, nullptr), 1);
        ASSERT_EQ(keldon_tls_ctx_list_create(nullptr), 1);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(keldon_object_set_keyreg(server_, keldon_module_keys.server_registry), 1);
    }
    void TearDown() override {
        keldon_object_release(server_);
        // Parses a command line without options, so that the last one parsed no longer names this
        // test's temporary directory.
        const char* argv[] = {"keldonws"};
        keldon_cmdline_parse(1, argv);
        cursor_test::TearDown();
    }

    // Loads <root><server>...</server></root> and reads its hosts; the cursor ends at root/server.
    int read_hosts(const std::string& server_section) {
        // The certificates go beside the server section, not inside it, and are an empty string
        // unless make_certificates() ran earlier in the test. Since the fragment lands directly
        // under the server element, it can hold mimes as well as host elements.
        load("<root>" + certificates_ + "<server>" + server_section + "</server></root>");
        // EXPECT is used because a fatal ASSERT needs a function returning void; on failure the
        // read still goes ahead.
        EXPECT_TRUE(keldon_conf_enter_path(&cursor_, "root/server", 0));
        return keldon_conf_read_hosts(server_, nullptr, &cursor_);
    }
    std::vector<host_view> hosts() {
        std::vector<host_view> v;
        // Walks the indexes from 0 and stops at the first null host, so no separate count is
        // needed.
        for (uint32_t i = 0; keldon_host* h = keldon_httpd_get_host(server_, i); ++i) {
            v.push_back({keldon_host_get_port(h), h->tls != nullptr,
                         static_cast<uint32_t>(keldon_host_get_options(h)), keldon_hostid_get_number(h)});
        }
        return v;
    }
    // Gives null past the last host, which is why tests that dereference the result assert on it
    // first.
    keldon_host* host(uint32_t i) { return keldon_httpd_get_host(server_, i); }
    // A new server and an empty cursor for the next row of a table.
    void fresh() {
        // The old server goes first, because its pointer is overwritten on the next line. The
        // certificates_ text is left alone, so one make_certificates() call serves a whole table.
        keldon_object_release(server_);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        keldon_conf_close(&cursor_);
        ASSERT_TRUE(keldon_conf_init(&cursor_, pool_));
        // Moves the starting index past the reports of earlier rows, which remain in the list;
        // without this, a count such as "exactly one report" would fail from the second row on.
        seen_ = keldon_errlist_count();
    }
    std::vector<report> reports() {
        std::vector<report> v;
        for (uint32_t i = seen_; const keldon_errlist_entry* e = keldon_errlist_get(i); ++i) {
            v.push_back({e->context, e->severity, keldon_string_cstr(e->message)});
        }
        return v;
    }
    // Matches the start of the message, so a fixed text such as "Bad certificate: " is found
    // whatever detail follows it. It tells that at least one entry matches, not how many do.
    bool reported(int32_t context, int32_t severity, const std::string& prefix) {
        for (const report& r : reports()) {
            if (r.context == context && r.severity == severity &&
                r.message.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }
    // Key store with the certificate "site" (a.example) and, under "wrongkey", the same
    // certificate with another key; "gone" names a chain file that is not there.
    void make_certificates() {
        ASSERT_TRUE(ca_.create());
        ASSERT_TRUE(ca_.make_root("ca", "Hosts Test CA"));
        ASSERT_TRUE(ca_.make_cert("a", "a.example", "ca", false));
        ASSERT_TRUE(ca_.make_cert("b", "b.example", "ca", false));
        std::string store = dir_.file("kcstore");
        // The copied names have to agree with the file elements below. Of the second certificate
        // just the key b.key is copied, since its one use is to mismatch a.pem. The single quotes
        // keep paths with blanks in one piece.
        ASSERT_EQ(keldon::test::shell("mkdir -p '" + store + "' && cp '" + ca_.path("a.pem") + "' '" +
                                      ca_.path("a.key") + "' '" + ca_.path("b.key") + "' '" + store + "/'")
                      .status,
                  0);
        certificates_ =
            "<certificates><pkeys>"
            "<pkey><name>akey</name><file>a.key</file></pkey>"
            "<pkey><name>bkey</name><file>b.key</file></pkey>"
            "</pkeys><certs>"
            "<cert><name>site</name><file>a.pem</file><pkey>akey</pkey></cert>"
            "<cert><name>wrongkey</name><file>a.pem</file><pkey>bkey</pkey></cert>"
            "<cert><name>gone</name><file>missing.pem</file><pkey>akey</pkey></cert>"
            "</certs></certificates>";
    }
    // Looks the routine up in the host's list for one phase; the caller treats a negative result
    // as not registered.
    static int32_t hook_rank(keldon_host* h, int phase, keldon_hook_fn routine) {
        return keldon_hooks_rank_of(h->hooks[phase], routine);
    }

    keldon_httpd* server_ = nullptr;
    // Index of the first error list entry that belongs to the current test or table row.
    uint32_t seen_ = 0;
    std::string certificates_;
    keldon::test::TestCa ca_;
};

// The exact options value expected of a host that is running and has nothing else switched on.
constexpr uint32_t kEnabled = KELDON_HOST_ENABLED;

// ---- ports, kinds and numbers -------------------------------------------------------------

TEST_F(HostsTest, PortsDecideThePlainAndSecureObjects) {
    // Run once before the loop, so the key store is there for all rows; a row uses TLS when its
    // own fragment names a certificate.
    make_certificates();
    struct row {
        const char* name;
        const char* element;
        std::vector<host_view> expected;
    };
    // With both ports and a certificate, one element gives two objects, the plain one as number 1
    // and the secure one as number 2. Without a certificate the secure port is dropped if a plain
    // port exists, but served as plain HTTP if it is the sole port.
    const row rows[] = {
        {"only a plain port", "<port>8080</port>", {{8080, false, kEnabled, 1}}},
        {"only a secure port with a certificate",
         "<secureport>8443</secureport><certificate>site</certificate>",
         {{8443, true, kEnabled, 1}}},
        {"both ports with a certificate",
         "<port>8080</port><secureport>8443</secureport><certificate>site</certificate>",
         {{8080, false, kEnabled, 1}, {8443, true, kEnabled, 2}}},
        {"both ports without a certificate",
         "<port>8080</port><secureport>8443</secureport>",
         {{8080, false, kEnabled, 1}}},
        {"a secure port without any certificate setting serves plain HTTP there",
         "<secureport>8443</secureport>",
         {{8443, false, kEnabled, 1}}},
        {"neither port gives port 80", "", {{80, false, kEnabled, 1}}},
        {"port 65535 leaves a disabled placeholder", "<port>65535</port>", {{65535, false, 0, 1}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        std::string element = std::string("<host><path>") + dir_.path() + "</path><running>yes</running>" +
                              r.element + "</host>";
        ASSERT_EQ(read_hosts(element), 1);
        std::vector<host_view> got = hosts();
        // Fatal, because the loop below indexes the expected list by the positions of the actual
        // one.
        ASSERT_EQ(got.size(), r.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].port, r.expected[i].port);
            EXPECT_EQ(got[i].tls, r.expected[i].tls);
            EXPECT_EQ(got[i].options, r.expected[i].options);
            EXPECT_EQ(got[i].number, r.expected[i].number);
        }
    }
}

TEST_F(HostsTest, ElementsAreNumberedTwoApartAndReportUnderTheirObjectsContext) {
    // The literal is split after \xBC because a hex escape takes in all hex digits that follow,
    // and the "c" of "cher" is one.
    ASSERT_EQ(read_hosts("<host><path>/a</path><running>yes</running><port>8001</port>"
                         "<names><name>b\xC3\xBC"
                         "cher..bad..</name></names></host>"
                         "<host><port>8002</port></host>"
                         "<host><path>/c</path><port>8003</port><running>maybe</running></host>"),
              1);
    std::vector<host_view> got = hosts();
    ASSERT_EQ(got.size(), 3u);
    // An element takes two numbers, whether or not it has a secure object: counting elements from
    // 0, element i starts at 2i + 1, so three elements start at 1, 3 and 5. A placeholder keeps
    // its element's number, which holds later numbers steady when an earlier element is faulty.
    EXPECT_EQ(got[0].number, 1);
    EXPECT_EQ(got[1].number, 3);
    EXPECT_EQ(got[2].number, 5);
    // The second has no path and the third a bad running value: placeholders, disabled.
    EXPECT_EQ(got[1].port, 65535);
    EXPECT_EQ(got[1].options, 0u);
    EXPECT_EQ(got[2].port, 65535);
    // The bad value is in the third element, so the report must carry that element's number 5 and
    // not its index 2.
    EXPECT_TRUE(reported(KELDON_CONTEXT_HOST_BASE + 5, KELDON_SEVERITY_ERROR, "Bad Boolean"));
}

TEST_F(HostsTest, BadPortValueIsReportedOnceAndDisablesTheElementWhileOthersServe) {
    // Covers a number too large for 16 bits, zero, text and a negative number.
    for (const char* bad : {"70000", "0", "http", "-3"}) {
        SCOPED_TRACE(bad);
        fresh();
        ASSERT_EQ(read_hosts(std::string("<host><path>/a</path><running>yes</running><port>") + bad +
                             "</port><secureport>8443</secureport></host>"
                             "<host><path>/b</path><running>yes</running><port>8081</port></host>"),
                  1);
        std::vector<host_view> got = hosts();
        // Two hosts for two elements: the valid secure port 8443 beside the bad plain port must
        // not produce an object of its own.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].port, 65535) << "not moved to port 80";
        EXPECT_EQ(got[0].options, 0u);
        EXPECT_EQ(got[1].port, 8081);
        EXPECT_EQ(got[1].options, kEnabled);
        std::vector<report> r = reports();
        // Counts all reports since fresh(), so the fragment must stay free of anything else that
        // would be reported, and the element's secure pass must not repeat the complaint about the
        // port.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].context, KELDON_CONTEXT_HOST_BASE + 1);
        EXPECT_EQ(r[0].severity, KELDON_SEVERITY_ERROR);
    }
}

TEST_F(HostsTest, CertificateFaultsDisableTheirElementWhileOthersServe) {
    make_certificates();
    // The read still returns 1 although three of the four elements are faulty: a certificate fault
    // costs the element, not the whole configuration.
    ASSERT_EQ(
        read_hosts("<host><path>/a</path><running>yes</running><secureport>8443</secureport>"
                   "<certificate>wrongkey</certificate></host>"
                   "<host><path>/b</path><running>yes</running><secureport>8444</secureport>"
                   "<certificate>gone</certificate></host>"
                   "<host><path>/c</path><running>yes</running><port>8080</port><secureport>8445</secureport>"
                   "<certificate>wrongkey</certificate></host>"
                   "<host><path>/d</path><running>yes</running><secureport>8446</secureport>"
                   "<certificate>site</certificate></host>"),
        1);
    std::vector<host_view> got = hosts();
    // The third element has two ports but leaves a single placeholder, hence four hosts and not
    // five.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].port, 65535);
    EXPECT_EQ(got[1].port, 65535);
    EXPECT_EQ(got[2].port, 65535) << "a broken TLS setting fails the element's plain pass too";
    EXPECT_EQ(got[2].options, 0u);
    EXPECT_EQ(got[3].port, 8446);
    EXPECT_TRUE(got[3].tls);
    EXPECT_EQ(got[3].options, kEnabled);
    EXPECT_TRUE(reported(KELDON_CONTEXT_HOST_BASE + 1, KELDON_SEVERITY_CRITICAL, "Bad certificate: "));
    EXPECT_TRUE(reported(KELDON_CONTEXT_HOST_BASE + 3, KELDON_SEVERITY_CRITICAL, "Bad certificate: "));
    // The third element starts at number 5, and with both ports configured its secure object is
    // the second one, 6. The two elements above have just a secure port, so their faults are
    // reported under their first numbers, 1 and 3.
    EXPECT_TRUE(reported(KELDON_CONTEXT_HOST_BASE + 6, KELDON_SEVERITY_CRITICAL, "Bad certificate: "));
}

// ---- what each object carries -------------------------------------------------------------

TEST_F(HostsTest, NamesIndexesAliasesAndSwitches) {
    ASSERT_EQ(read_hosts("<host><path>/srv/www</path><running>yes</running><port>8080</port>"
                         "<bindip>127.0.0.1</bindip>"
                         "<names><name>WWW.Example.ORG</name><name>*</name><name>b\xC3\xBC"
                         "cher.example</name>"
                         "<name>bad\xEE\x80\x80name</name><name/></names>"
                         "<indexes><index>index.html</index><index>default.htm</index></indexes>"
                         "<aliases><alias><virtual>/docs/</virtual><real>/usr/share/doc</real></alias>"
                         "<alias><virtual>/half</virtual></alias>"
                         "<alias><virtual>/</virtual><real>/srv/other</real></alias></aliases>"
                         "<http2><disabled>yes</disabled></http2>"
                         "<securelayer><snienabled>no</snienabled></securelayer></host>"),
              1);
    keldon_host* h = host(0);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < keldon_array_count(h->names); ++i) {
        names.emplace_back(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(h->names, i))));
    }
    // Comparing the whole list also proves what was left out: the name with the private-use
    // character U+E000 and the empty name. The others are lower-cased, kept as the wildcard, or
    // converted to the ASCII form of an international name.
    EXPECT_EQ(names, (std::vector<std::string>{"www.example.org", "*", "xn--bcher-kva.example"}));
    // One matching warning is enough here, so this doesn't show which of the two rejected names
    // raised it.
    EXPECT_TRUE(
        reported(KELDON_CONTEXT_HOST_BASE + 1, KELDON_SEVERITY_WARNING, KELDON_MSG_INVALID_HOST_NAME));
    ASSERT_EQ(keldon_array_count(h->index_files), 2u);
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(h->index_files, 1))),
                 "default.htm");
    EXPECT_STREQ(keldon_string_cstr(keldon_host_get_root(h, 0)), "/srv/other") << "alias / replaces the root";
    keldon_string* file = keldon_string_create(nullptr);
    // The virtual prefix "/docs/" is replaced by "/usr/share/doc" and the rest, "x.txt", is joined
    // with one slash, although the configured target has none at its end.
    EXPECT_EQ(keldon_host_map_alias(h, "/docs/x.txt", nullptr, file, nullptr, nullptr), 1);
    EXPECT_STREQ(keldon_string_cstr(file), "/usr/share/doc/x.txt");
    // The result 0 also shows that the alias for "/" is not matched as an ordinary prefix, or it
    // would have caught this path.
    EXPECT_EQ(keldon_host_map_alias(h, "/half/x", nullptr, file, nullptr, nullptr), 0)
        << "half alias skipped";
    keldon_object_release(file);
    // The two switches have opposite senses: disabled "yes" sets http2_off to 1, while snienabled
    // "no" clears sni to 0.
    EXPECT_EQ(h->http2_off, 1u);
    EXPECT_EQ(h->sni, 0u);
    keldon_ipaddr loopback{};
    ASSERT_TRUE(keldon_ipaddr_parse(&loopback, "127.0.0.1"));
    EXPECT_EQ(keldon_bindlist_accepts(h, &loopback), 1);
}

TEST_F(HostsTest, EveryHostGetsTheEngineDefaultsAtTheirPriorities) {
    ASSERT_EQ(read_hosts("<host><path>/a</path><port>8080</port></host>"), 1);
    keldon_host* h = host(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->options, 0u) << "running defaults to no";
    struct row {
        int phase;
        keldon_hook_fn routine;
        int32_t priority;
    };
    // The three handlers depend on their relative priorities: the slash hook is first, the
    // directory index in the middle, and sending the file last.
    const row rows[] = {
        {KELDON_HPHASE_MAP, keldon_hook_map_alias, KELDON_HOOK_LAST},
        {KELDON_HPHASE_HANDLER, keldon_hook_directory_slash, KELDON_HOOK_FIRST},
        {KELDON_HPHASE_HANDLER, keldon_hook_directory_index, KELDON_HOOK_MIDDLE},
        {KELDON_HPHASE_HANDLER, keldon_response_send_file, KELDON_HOOK_LAST},
        {KELDON_HPHASE_TYPE, keldon_hook_content_type, KELDON_HOOK_LAST},
    };
    for (const row& r : rows) {
        int32_t rank = hook_rank(h, r.phase, r.routine);
        ASSERT_GE(rank, 0) << r.phase;
        bool found = false;
        // The rank tells that a routine is registered but not its priority, so the entries are
        // searched directly. The vector stores them as raw elements, entry i starting i *
        // element_size into the storage.
        keldon_vector* entries = h->hooks[r.phase]->entries;
        for (uint32_t i = 0; i < entries->count; ++i) {
            auto* e = reinterpret_cast<keldon_hook*>(entries->elements + i * entries->element_size);
            if (e->routine == r.routine) {
                EXPECT_EQ(e->priority, r.priority) << r.phase;
                found = true;
            }
        }
        // Keeps the test from passing without a priority comparison if the search finds no entry
        // for the routine.
        EXPECT_TRUE(found);
    }
}

// ---- MIME types -----------------------------------------------------------------------------

TEST_F(HostsTest, ConfiguredTypesComeBeforeTheBuiltInList) {
    std::string types_file = dir_.file("extra.types");
    // A line of the types file is a type, a tab, then extensions separated by blanks. The file has
    // to exist before read_hosts() names it.
    ASSERT_TRUE(keldon::test::write_file(types_file, "application/x-extra\textra xtra\n"));
    ASSERT_EQ(read_hosts("<host><path>/a</path><port>8080</port></host>"
                         "<mimes><file>" +
                         types_file +
                         "</file>"
                         "<mime><type>text/x-custom</type><ext>html</ext><ext>cst</ext></mime>"
                         "<mime><ext>orphan</ext></mime></mimes>"),
              1);
    keldon_host* h = host(0);
    struct row {
        const char* ext;
        const char* type;
    };
    // "html" is in the built-in list too but gets the configured type, while "htm" stays
    // text/html: overriding works by extension, not by type. "JPG" checks that lookup ignores
    // case.
    const row rows[] = {
        {"html", "text/x-custom"}, {"cst", "text/x-custom"}, {"xtra", "application/x-extra"},
        {"htm", "text/html"},      {"jpe", "image/jpeg"},    {"mjs", "text/javascript"},
        {"log", "text/plain"},     {"in", "text/plain"},     {"png", "image/png"},
        {"css", "text/css"},       {"JPG", "image/jpeg"},
    };
    for (const row& r : rows) {
        const char* got = keldon_host_mime_for_extension(h, r.ext, 0);
        EXPECT_STREQ(got != nullptr ? got : "<none>", r.type) << r.ext;
    }
    EXPECT_EQ(keldon_host_mime_for_extension(h, "orphan", 0), nullptr) << "a mime entry without a type";
}

TEST_F(HostsTest, BuiltInListCanBeTurnedOff) {
    ASSERT_EQ(
        read_hosts(
            "<host><path>/a</path><port>8080</port></host><mimes><useinternal>no</useinternal></mimes>"),
        1);
    // With 0 as the last argument an unknown extension gives null; with 1, as in the next check,
    // it gives the general binary type instead.
    EXPECT_EQ(keldon_host_mime_for_extension(host(0), "html", 0), nullptr);
    EXPECT_STREQ(keldon_host_mime_for_extension(host(0), "html", 1), "application/octet-stream");
}

TEST(BuiltinMimeList, EveryLineIsATypeAndEachExtensionAppearsOnce) {
    const char* p = keldon_builtin_mime_list();
    uint64_t remaining = std::strlen(p);
    char line[1024];
    std::vector<std::string> seen;
    uint32_t rows = 0;
    // The reader advances p and lowers remaining, so the loop ends when the text is used up.
    while (keldon_buffer_read_line(&p, &remaining, line, sizeof line)) {
        std::string l(line);
        if (l.empty()) {
            continue;
        }
        ++rows;
        size_t tab = l.find('\t');
        ASSERT_NE(tab, std::string::npos) << l;
        ASSERT_NE(l.find('/'), std::string::npos) << l;
        // Starts at the first tab and skips any run of them, so a type may be followed by several
        // tabs for alignment.
        size_t pos = l.find_first_not_of('\t', tab);
        ASSERT_NE(pos, std::string::npos) << "a type without extensions: " << l;
        // For "text/html\thtml htm" the tab is at 9 and pos starts at 10; the blank at 14 ends
        // "html", pos moves to 15, and with no further blank "htm" runs to the end and pos becomes
        // npos. A trailing blank leaves an empty last extension and fails the check, just as a
        // double one does.
        while (pos != std::string::npos) {
            size_t end = l.find(' ', pos);
            std::string ext = l.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            ASSERT_FALSE(ext.empty()) << "double blank in " << l;
            for (const std::string& s : seen) {
                ASSERT_NE(s, ext) << "listed twice";
            }
            seen.push_back(ext);
            pos = end == std::string::npos ? end : end + 1;
        }
    }
    // Guards against a truncated or empty list, which would pass the checks inside the loop
    // without being tested by them.
    EXPECT_GT(rows, 700u);
}

// ---- parameters -------------------------------------------------------------------------------

TEST_F(HostsTest, ParametersBecomeTheServerLimits) {
    struct row {
        const char* name;
        const char* parameters;
        uint32_t line_limit;
        uint32_t timeout;
        uint32_t announce;
        uint32_t max_requests;
    };
    // A line length of 100 is raised to 128 and 70000 is cut to 65535. The configured time-out is
    // in seconds and stored in milliseconds, so 30 becomes 30000. The keep-alive row changes two
    // settings at once, so it doesn't show which of them moves the announced value.
    const row rows[] = {
        {"short request line", "<maxrequestlinelength>100</maxrequestlinelength>", 128, 10000, 30000, 15},
        {"long request line", "<maxrequestlinelength>70000</maxrequestlinelength>", 65535, 10000, 30000, 15},
        {"defaults", "", 4096, 10000, 30000, 15},
        {"keep-alive and time-out", "<keepalive>100</keepalive><timeout>30</timeout>", 4096, 30000, 1500000,
         100},
        {"bad numbers keep the defaults", "<keepalive>many</keepalive><timeout>-x</timeout>", 4096, 10000,
         30000, 15},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        // The parameters reader is called directly, without reading hosts, so the document needs
        // no host element.
        load(std::string("<root><server><parameters>") + r.parameters + "</parameters></server></root>");
        ASSERT_TRUE(keldon_conf_enter_path(&cursor_, "root/server", 0));
        ASSERT_EQ(keldon_conf_read_http_parameters(server_, &cursor_), 1);
        EXPECT_EQ(server_->request_line_limit, r.line_limit);
        EXPECT_EQ(server_->request_timeout, r.timeout);
        EXPECT_EQ(server_->keepalive_announce, r.announce);
        EXPECT_EQ(server_->max_requests, r.max_requests);
    }
}

TEST_F(HostsTest, ServerRootThatCannotBeEnteredFailsWithBadPath) {
    load("<root><server><parameters><root>/nonexistent/kws/root</root></parameters></server></root>");
    ASSERT_TRUE(keldon_conf_enter_path(&cursor_, "root/server", 0));
    // Unlike a fault in a host element, which still lets the read return 1, a bad server root
    // makes the reader return 0, and the report goes under the server's context instead of a host
    // number.
    EXPECT_EQ(keldon_conf_read_http_parameters(server_, &cursor_), 0);
    EXPECT_TRUE(reported(KELDON_CONTEXT_SERVER, KELDON_SEVERITY_CRITICAL, KELDON_MSG_BAD_PATH));
}

}  // namespace
