// The console's shared utilities: URL names, configuration path comparison, host
// addresses and states for the host pages, address and name lists, folder listings and
// the restart page's delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/forms.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "server/errors.h"
#include "tests/console/support/console_fixture.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::temp_dir;
using keldon::test::write_file;

// Takes over the caller's reference: the text is copied out and the string is released, so a
// result can be passed straight in and must not be used afterwards. A null comes back as "<null>",
// which lets the tables below expect it like any other text.
std::string text_of(keldon_string* s) {
    std::string out = s != nullptr ? std::string(keldon_string_cstr(s), keldon_string_length(s)) : "<null>";
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return out;
}

// Copies the entries in their order and then releases the array, so the caller must not touch it
// again. The cast is unchecked: the array must hold strings.
std::vector<std::string> texts(keldon_array* a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < keldon_array_count(a); ++i) {
        out.emplace_back(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(a, i))));
    }
    keldon_object_release(a);
    return out;
}

class UtilTest : public keldon::test::PoolTest {};

// Checks each byte from 1 to 255 in both directions. A letter, a digit or a listed punctuation
// mark stays as it is. Another byte becomes a dollar sign and two lowercase hex digits, so "x/y"
// turns into "x$2fy" and "x_y" into "x$5fy". The dollar sign is escaped too, as "$24", or decoding
// would be ambiguous.
TEST_F(UtilTest, EveryByteEscapesOrStaysAndComesBack) {
    const std::string kept_punctuation = "!&()*+,-:;<=>@[]^`{|}~";
    // Zero is left out because it would end the C string handed to the escaper.
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        char c = static_cast<char>(b);
        bool stays = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                     kept_punctuation.find(c) != std::string::npos;
        // The letters around the byte show that its neighbours survive, and that decoding stops
        // after two digits.
        char text[4] = {'x', c, 'y', 0};
        std::string escaped = text_of(keldon_console_escape_name(text));
        char hex[8];
        // Formats the int and not the char: a negative char would be widened and print more than
        // two digits.
        std::snprintf(hex, sizeof hex, "$%02x", b);
        EXPECT_EQ(escaped, stays ? std::string(text) : "x" + std::string(hex) + "y");
        for (char e : escaped) {
            // Nothing that could end a URL segment, start a query or fragment, or break a
            // header line is left.
            EXPECT_TRUE(e > 0x20 && e < 0x7F && e != '/' && e != '?' && e != '#' && e != '%' && e != '_');
        }
        EXPECT_EQ(text_of(keldon_console_unescape_name(escaped.c_str())), text);
    }
}

TEST_F(UtilTest, UnescapingRefusesBrokenEscapesAndNul) {
    struct Case {
        const char* text;
        const char* result;  // null: refused
    };
    const Case cases[] = {
        {"a$5fb", "a_b"},  {"$2E$2e", ".."}, {"$41$42", "AB"}, {"plain", "plain"}, {"", ""},
        {"a$zz", nullptr}, {"a$5", nullptr}, {"$", nullptr},   {"a$00b", nullptr}, {"x$g0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, so that an ERANGE left by an earlier refusal cannot pass for this
        // one.
        keldon_error_set(0);
        keldon_string* s = keldon_console_unescape_name(c.text);
        if (c.result == nullptr) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(keldon_error_get(), ERANGE);
        }
        // Runs for refused cases as well, where the null reads as "<null>"; for the others this
        // call also releases the string.
        EXPECT_EQ(text_of(s), c.result != nullptr ? c.result : "<null>");
    }
}

// A positive result counts the levels by which the second path lies below the first: "root/server"
// against "root/server/host@1/log/file" gives 3. Swapping the two gives -3. Unrelated paths give
// -1, the same as a first path one level below the second, so -1 alone does not tell the two
// apart. Case is ignored and a missing index equals "@0".
TEST_F(UtilTest, ConfigurationPathsCompareByBaseNameAndIndex) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"root/server/host@1/port", "root/server/host@1/port", 0},
        {"root/server/host", "root/server/host@0", 0},
        {"root/SERVER/Host@2", "root/server/host@2", 0},
        {"root/server/host@1", "root/server/host@1/port", 1},
        {"root/server", "root/server/host@1/log/file", 3},
        {"root/server/host@1/port", "root/server/host@1", -1},
        {"root/server/host@1/log/file", "root/server", -3},
        {"root/server/host@1/port", "root/server/host@2/port", -1},
        {"root/server/host@1", "root/server/hosts@1/x", -1},
        {"root/server/host@1/port", "root/console/port", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(keldon_conf_path_compare(c.a, c.b), c.result);
    }
}

TEST_F(UtilTest, RestartDelayGrowsWithTheStartUpTime) {
    struct Case {
        int32_t startup;
        int32_t delay;
    };
    // From 4 upwards the expected delays fit one and a half times the start-up time plus 11: 4
    // gives 6 + 11 = 17, 10 gives 15 + 11 = 26 and 60 gives 90 + 11 = 101. Smaller times stay at
    // the lower bound of 16.
    for (const Case& c : {Case{0, 16}, Case{1, 16}, Case{3, 16}, Case{4, 17}, Case{10, 26}, Case{60, 101}}) {
        SCOPED_TRACE(c.startup);
        EXPECT_EQ(keldon_console_restart_delay(c.startup), c.delay);
    }
}

TEST_F(UtilTest, AddressesAndNamesAreSplitAndNamesMadeAscii) {
    keldon_array* names = keldon_array_create(keldon_object_release, nullptr);
    keldon_array* addresses = keldon_array_create(keldon_object_release, nullptr);
    // The literal is split after \xbc because a hex escape takes as many hex digits as follow, and
    // the "c" of "cher" would be read as one of them.
    ASSERT_EQ(keldon_console_parse_ips_and_names("  www.example.com 10.0.0.1  ::1 b\xc3\xbc"
                                                 "cher.de  ",
                                                 names, addresses),
              1);
    EXPECT_EQ(texts(names), (std::vector<std::string>{"www.example.com", "xn--bcher-kva.de"}));
    EXPECT_EQ(texts(addresses), (std::vector<std::string>{"10.0.0.1", "::1"}));
    keldon_array* more = keldon_array_create(keldon_object_release, nullptr);
    keldon_array* none = keldon_array_create(keldon_object_release, nullptr);
    // The bytes FF and FE never occur in UTF-8. The call returns 0 but leaves the name before them
    // in the list, so a caller has to look at the result and not at whether the list is filled.
    EXPECT_EQ(keldon_console_parse_ips_and_names("a.example \xff\xfe b.example", more, none), 0)
        << "a name that cannot be converted";
    EXPECT_EQ(texts(more), (std::vector<std::string>{"a.example"})) << "nothing after the failure";
    // The other arrays were released by texts(); this one was not passed to it.
    keldon_object_release(none);
}

TEST_F(UtilTest, FolderListingsMatchThePatternAndSkipTheDotEntries) {
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("fr.lng"), "x"));
    ASSERT_TRUE(write_file(dir.file("de.LNG"), "x"));
    ASSERT_TRUE(write_file(dir.file("notes.txt"), "x"));
    std::vector<std::string> all = texts(keldon_console_list_dir(dir.path().c_str(), nullptr));
    // The order in which a folder yields its entries is not fixed, so the list is sorted before it
    // is compared.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"de.LNG", "fr.lng", "notes.txt"}));
    // The pattern respects case, which leaves "de.LNG" out, and a single match needs no sorting.
    EXPECT_EQ(texts(keldon_console_list_dir(dir.path().c_str(), "*.lng")),
              (std::vector<std::string>{"fr.lng"}));
    EXPECT_TRUE(texts(keldon_console_list_dir(dir.file("missing").c_str(), "*")).empty());
}

// Host addresses and states read the console's own copy of the configuration.
class HostInfoTest : public keldon::test::PoolTest {
protected:
    // The base class goes first. A failed assertion here makes gtest skip the test body, but
    // TearDown still runs.
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
    }
    void TearDown() override {
        // The cursor was loaded with the pool of the base class, so it is closed before that class
        // tears down. It is value-initialised, which gives this call a defined cursor even if
        // load() never ran.
        keldon_conf_close(&startup_);
        PoolTest::TearDown();
    }
    // Writes the given host elements into a fresh configuration. A host's index in the tests is
    // its position in this text, counted from 0.
    void load(const std::string& hosts) {
        keldon::test::load_console_state(&startup_, pool_, dir_.file("keldon.conf"),
                                         "<root><server>" + hosts + "</server><console/></root>", nullptr);
    }
    temp_dir dir_;
    keldon_conf_cursor startup_{};
};

TEST_F(HostInfoTest, HostAddressesForThePlainAndTheSecureEntry) {
    load(
        "<host><names><name>www.example.com</name></names><port>80</port></host>"
        "<host><names><name>a.example</name></names><port>8080</port><secureport>8443</secureport>"
        "<certificate>c1</certificate></host>"
        "<host><names><name>s.example</name></names><port>0</port><secureport>443</secureport>"
        "<certificatetype>acme</certificatetype></host>"
        "<host><port>8000</port><secureport>8443</secureport><certificatetype>store</certificatetype></host>"
        "<host><port>0</port><secureport>9443</secureport><certificate>c2</certificate></host>"
        "<host><names><name>n.example</name></names><port>81</port><secureport>443</secureport>"
        "<certificatetype>bogus</certificatetype><certificate>c3</certificate></host>");
    struct Case {
        uint32_t index;
        int secure;
        const char* url;
    };
    // A port that is the default of its scheme is left out, 80 for http and 443 for https, while
    // 8080 and 8443 are shown. A host without a name gets a descriptive text, which ends in a
    // blank, instead of an address.
    const Case cases[] = {
        {0, 0, "http://www.example.com"},
        {0, 1, "<null>"},
        {1, 0, "http://a.example:8080"},
        {1, 1, "https://a.example:8443"},
        {2, 0, "https://s.example"},  // only a secure port: the plain entry shows it
        {2, 1, "<null>"},
        {3, 0, "Default Host On Port 8000 "},
        {3, 1, "<null>"},  // store type without a certificate
        {4, 0, "Default Secure Host On Port 9443 "},
        {5, 1, "<null>"},  // an unknown certificate type gives no TLS
        {6, 0, "<null>"},  // no such host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + (c.secure ? " secure" : " plain"));
        EXPECT_EQ(text_of(keldon_console_host_url(c.index, c.secure)), c.url);
    }
}

TEST_F(HostInfoTest, HostStatesWithoutRunningHostsAndChangedHosts) {
    load("<host><id>1</id><port>80</port></host><host><port>81</port></host>");
    // Starts at a value the call is not expected to store, so the 0 checked below proves that it
    // was written.
    int32_t modified = -1;
    EXPECT_EQ(keldon_console_host_state(nullptr, 0, 0, &modified), KELDON_CONSOLE_HOST_ERROR)
        << "an id without a host object";
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(keldon_console_host_state(nullptr, 0, 1, &modified), KELDON_CONSOLE_HOST_NEW);
    EXPECT_EQ(keldon_console_host_state(nullptr, 1, 0, &modified), KELDON_CONSOLE_HOST_NEW) << "no id yet";
    // A write under a host element marks that host changed, once.
    keldon_conf_set_string(&keldon_console_state.cursor, "root/server/host/port", "82", 0, 1);
    keldon_conf_set_string(&keldon_console_state.cursor, "root/server/host/port", "83", 0, 1);
    EXPECT_EQ(keldon_console_state.changed_hosts, (std::vector<int32_t>{1}));
    EXPECT_EQ(keldon_console_host_is_modified(1), 1);
    EXPECT_EQ(keldon_console_host_state(nullptr, 0, 0, &modified), KELDON_CONSOLE_HOST_ERROR);
    EXPECT_EQ(modified, 1);
    // Writes elsewhere, or while a host is being deleted, mark none.
    keldon_conf_set_string(&keldon_console_state.cursor, "root/server/parameters/timeout", "9", 0, 1);
    keldon_console_state.host_delete_in_progress.store(1);
    keldon_conf_set_string(&keldon_console_state.cursor, "root/server/host@1/port", "84", 0, 1);
    keldon_console_state.host_delete_in_progress.store(0);
    EXPECT_EQ(keldon_console_state.changed_hosts, (std::vector<int32_t>{1}));
    // The ids written at each start: 1, 3, 5 ..., without marking anything.
    keldon_console_assign_host_ids();
    // The second host had no id. At index 1 the sequence gives 2 * 1 + 1 = 3.
    keldon_string* id =
        keldon_conf_get_string_at(&keldon_console_state.cursor, "root/server/host@1/id", nullptr);
    EXPECT_EQ(text_of(id), "3");
    EXPECT_EQ(keldon_console_state.changed_hosts, (std::vector<int32_t>{1}));
}

}  // namespace
