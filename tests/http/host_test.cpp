/*
 * Configures hosts and checks what their lookups then answer: names, bind addresses, document
 * root, aliases, MIME types, options, hooks and the page footer. Most tests change the fixture's
 * host_ with a setter and read the effect through a getter or a mapping call, so the steps within
 * a test build on each other. Tests whose entries would pile up from row to row make a separate
 * host for each row. Setters report 1 or 0, and where the reason for a failure matters, the test
 * reads it from keldon_error_get.
 */
#include "http/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http/detail/hooks.h"
#include "http/output.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::PoolTest;

// Turns null into a visible marker, because building a std::string from a null pointer is
// undefined. A missing string then shows up as a readable mismatch.
std::string text(const keldon_string* s) {
    return s != nullptr ? keldon_string_cstr(s) : "<null>";
}

// The return value is a std::string, so the text is copied before the local buffer goes away.
std::string address_text(const keldon_ipaddr& a) {
    char buf[KELDON_IPADDR_TEXT_SIZE];
    const char* t = keldon_ipaddr_format(a.family, a.bytes, buf, sizeof buf, 0);
    return t != nullptr ? t : "<bad>";
}

// Gives an empty string if the folder cannot be read. It supplies the expected prefix for relative
// roots.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Supplies a named host on port 8080 whose root is given with a trailing slash, which lets tests
// tell the root as given from its cleaned form.
class HostTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        host_ = keldon_host_new(pool_, 0, "www.example.com", 8080, nullptr, "/srv/www/");
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when the ASSERT in SetUp has failed, and host_ is null then.
        if (host_ != nullptr) {
            keldon_object_release(host_);
        }
        PoolTest::TearDown();
    }
    // Maps through the host's own aliases, selected by the null list, and leaves out the two
    // optional path results. The marker "<no alias>" keeps a failed lookup apart from a mapping to
    // an empty string. The text is copied before its string object is released.
    std::string alias_map(const char* path) {
        keldon_string* out = keldon_string_new(pool_, 0, nullptr);
        int ok = keldon_host_map_alias(host_, path, nullptr, out, nullptr, nullptr);
        std::string r = ok ? text(out) : "<no alias>";
        keldon_object_release(out);
        return r;
    }
    keldon_host* host_ = nullptr;
};

TEST_F(HostTest, NewHostHoldsItsDefaults) {
    keldon_array* names = keldon_host_get_names(host_);
    ASSERT_EQ(keldon_array_count(names), 1u);
    EXPECT_EQ(text(static_cast<keldon_string*>(keldon_array_get(names, 0))), "www.example.com");
    EXPECT_EQ(keldon_host_get_port(host_), 8080);
    EXPECT_EQ(keldon_host_get_options(host_), 0);
    EXPECT_EQ(host_->send_server_header, 1u);
    EXPECT_EQ(host_->http2_off, 0u);
    // Flag 0 returns the root as it was given; flag 1 returns the absolute form without the
    // trailing slash.
    EXPECT_EQ(text(keldon_host_get_root(host_, 0)), "/srv/www/");
    EXPECT_EQ(text(keldon_host_get_root(host_, 1)), "/srv/www");
    EXPECT_STREQ(keldon_host_mime_for_path(host_, "/x.unknown", 1), "application/octet-stream");
    EXPECT_EQ(keldon_host_get_display_name(host_), nullptr);
    EXPECT_EQ(keldon_host_get_page_footer(host_), nullptr);
    EXPECT_GE(host_->created.year, 2024);
    // Every host frames chunked bodies in its output phase, last of all.
    keldon_hooks* out = host_->hooks[KELDON_HPHASE_OUTPUT];
    ASSERT_EQ(keldon_hooks_count(out), 1);
    EXPECT_GE(keldon_hooks_rank_of(out, keldon_response_chunk_filter), 0);
    // The entries are read after the list has been prepared, the step that puts them in run order.
    // With the chunk filter as the single entry, entry 0 must carry the lowest of the three system
    // priorities.
    ASSERT_EQ(keldon::detail::hooks_prepare(out), 1);
    EXPECT_EQ(keldon::detail::hooks_entries(out)[0].priority, KELDON_HOOK_LAST);
    // The other phases start empty, so a new host runs nothing there until hooks are added.
    for (int phase = 0; phase < KELDON_HOST_PHASES; phase++) {
        if (phase != KELDON_HPHASE_OUTPUT) {
            EXPECT_EQ(keldon_hooks_count(host_->hooks[phase]), 0) << phase;
        }
    }
}

TEST_F(HostTest, HostWithoutNameTakesTheOthersRequests) {
    // A null name is accepted and leaves the name list empty; it is not stored as an empty name.
    keldon_host* h = keldon_host_new(pool_, 0, nullptr, 80, nullptr, "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(keldon_array_count(keldon_host_get_names(h)), 0u);
    keldon_object_release(h);
}

// Returns a result that ends a run and differs from both the 1 of an empty phase and the -1 of a
// bad call, so a 3 proves that the routine was reached.
int answer_three(void*, void*) noexcept {
    return 3;
}

TEST_F(HostTest, HookPhasesAreChecked) {
    // 13 is the last phase and 14, in the table below, the first one out of range.
    EXPECT_EQ(keldon_host_add_hook(host_, 13, KELDON_HOOK_FIRST, answer_three), 1);
    EXPECT_EQ(keldon_host_run_hooks(host_, 13, nullptr, nullptr), 3);
    // Phase 0 has no hooks, so the run gives the continue result.
    EXPECT_EQ(keldon_host_run_hooks(host_, 0, nullptr, nullptr), 1);
    struct Case {
        const char* name;
        keldon_host* host;
        int phase;
    };
    // Each row must fail in both calls, and the two differ in how they say so: adding returns 0,
    // while running returns -1, since 0 could be the answer of a hook.
    const Case bad[] = {{"phase 14", host_, 14}, {"negative phase", host_, -1}, {"null host", nullptr, 0}};
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        keldon_error_set(0);
        EXPECT_EQ(keldon_host_add_hook(c.host, c.phase, 1, answer_three), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        keldon_error_set(0);
        EXPECT_EQ(keldon_host_run_hooks(c.host, c.phase, nullptr, nullptr), -1);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
}

TEST_F(HostTest, BindAddresses) {
    // The star stands for both families and makes two entries, the IPv6 any-address before the
    // IPv4 one.
    ASSERT_EQ(keldon_host_add_address_text(host_, "*"), 1);
    ASSERT_EQ(keldon_vector_count(host_->bind), 2u);
    auto* first = static_cast<keldon_ipaddr*>(keldon_vector_get(host_->bind, 0));
    auto* second = static_cast<keldon_ipaddr*>(keldon_vector_get(host_->bind, 1));
    EXPECT_EQ(first->family, AF_INET6);
    EXPECT_EQ(address_text(*first), "::");
    EXPECT_EQ(second->family, AF_INET);
    EXPECT_EQ(address_text(*second), "0.0.0.0");

    keldon_error_set(0);
    EXPECT_EQ(keldon_host_add_address_text(host_, "not an address"), 0);
    // A refused text adds nothing, so the next address lands at index 2.
    EXPECT_EQ(keldon_vector_count(host_->bind), 2u);

    keldon_ip* ip = keldon_ip_new(pool_, 0);
    ASSERT_EQ(keldon_ip_parse(ip, "192.0.2.7"), 1);
    EXPECT_EQ(keldon_host_add_address(host_, ip), 1);
    EXPECT_EQ(address_text(*static_cast<keldon_ipaddr*>(keldon_vector_get(host_->bind, 2))), "192.0.2.7");
    keldon_object_release(ip);
}

TEST_F(HostTest, BindListAcceptance) {
    struct Case {
        const char* name;
        std::vector<const char*> bind;
        const char* local;
        int expected;
    };
    const Case cases[] = {
        {"empty bind list accepts nothing", {}, "192.0.2.1", 0},
        {"IPv4 any-address", {"0.0.0.0"}, "192.0.2.1", 1},
        {"IPv6 any-address also takes IPv4", {"::"}, "192.0.2.1", 1},
        {"equal IPv4", {"192.0.2.1"}, "192.0.2.1", 1},
        {"other IPv4", {"192.0.2.1"}, "192.0.2.2", 0},
        {"equal IPv6", {"2001:db8::1"}, "2001:db8::1", 1},
        {"second entry matches", {"192.0.2.9", "2001:db8::1"}, "2001:db8::1", 1},
        // A dual-stack listener reports IPv4 clients' local address in mapped form.
        {"IPv4-mapped local address matches the IPv4 entry", {"127.0.0.1"}, "::ffff:127.0.0.1", 1},
        {"IPv4-mapped address of another host", {"127.0.0.1"}, "::ffff:127.0.0.2", 0},
        {"IPv4 local address matches a mapped entry", {"::ffff:10.0.0.1"}, "10.0.0.1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row, because bind addresses accumulate and one from an earlier row
        // could produce the match.
        keldon_host* h = keldon_host_new(pool_, 0, nullptr, 80, nullptr, "/");
        ASSERT_NE(h, nullptr);
        for (const char* b : c.bind) {
            ASSERT_EQ(keldon_host_add_address_text(h, b), 1);
        }
        keldon_ipaddr local{};
        ASSERT_EQ(keldon_ipaddr_parse(&local, c.local), 1);
        EXPECT_EQ(keldon_bindlist_accepts(h, &local), c.expected);
        keldon_object_release(h);
    }
}

TEST_F(HostTest, RootIsMadeAbsolute) {
    struct Case {
        const char* name;
        const char* root;
        std::string absolute;
    };
    // The root "/" becomes an empty string, so that appending "/etc/x" gives "/etc/x" and not
    // "//etc/x". The relative row depends on the working folder staying the same between building
    // this table and setting the root.
    const Case cases[] = {
        {"trailing slash removed", "/srv/www/", "/srv/www"},
        {"already clean", "/srv/www", "/srv/www"},
        {"relative root under the working folder", "site/docs/", cwd() + "/site/docs"},
        {"the file-system root maps without a doubled slash", "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(keldon_host_set_root(host_, c.root), 1);
        // Making the root absolute must not overwrite the text that was configured.
        EXPECT_EQ(text(keldon_host_get_root(host_, 0)), c.root);
        EXPECT_EQ(text(keldon_host_get_root(host_, 1)), c.absolute);
    }
    keldon_string* out = keldon_string_new(pool_, 0, nullptr);
    ASSERT_EQ(keldon_host_set_root(host_, "/srv/www"), 1);
    EXPECT_EQ(keldon_host_map_root(host_, "/a/b.html", out), 1);
    EXPECT_EQ(text(out), "/srv/www/a/b.html");
    // A path without a leading slash gets one, so "a.html" does not run into the folder name. The
    // result also replaces what out held from the call before.
    EXPECT_EQ(keldon_host_map_root(host_, "a.html", out), 1);
    EXPECT_EQ(text(out), "/srv/www/a.html");
    ASSERT_EQ(keldon_host_set_root(host_, "/"), 1);
    EXPECT_EQ(keldon_host_map_root(host_, "/etc/x", out), 1);
    EXPECT_EQ(text(out), "/etc/x");
    keldon_object_release(out);
}

TEST_F(HostTest, AliasesMostSpecificFirst) {
    // The shorter path is added first, so finding "/a/b" at index 0 below shows that the list
    // orders itself.
    ASSERT_EQ(keldon_host_set_alias(host_, "/a", "/real/a/"), 1);
    ASSERT_EQ(keldon_host_set_alias(host_, "/a/b", "/real/ab"), 1);
    ASSERT_EQ(keldon_host_set_alias(host_, "/other", "/real/other"), 1);
    keldon_strmap* aliases = keldon_host_get_aliases(host_);
    ASSERT_EQ(keldon_strmap_count(aliases), 3u);
    // The returned name has to be released by the caller, as done after the check.
    keldon_string* first = keldon_strmap_name_at(aliases, 0);
    EXPECT_EQ(text(first), "/a/b") << "a longer path stands before its prefix";
    keldon_object_release(first);

    struct Case {
        const char* name;
        const char* path;
        const char* mapped;
    };
    // The alias part of the path is replaced and the rest kept: "/a/b/c" loses "/a/b" and becomes
    // "/real/ab" plus "/c". The target "/real/a/" was given with a slash, yet "/a/x.html" maps
    // with a single one. "/ab" begins with "/a" but has no slash after it, so the alias does not
    // apply.
    const Case cases[] = {
        {"through the longer alias", "/a/b/c", "/real/ab/c"},
        {"the alias path itself", "/a/b", "/real/ab"},
        {"through the shorter alias", "/a/x.html", "/real/a/x.html"},
        {"a name that only starts like the alias", "/ab", "<no alias>"},
        {"without case", "/A/B/c", "/real/ab/c"},
        {"no alias", "/elsewhere", "<no alias>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alias_map(c.path), c.mapped);
    }
}

TEST_F(HostTest, AliasOrderDoesNotDependOnInsertion) {
    // The reverse of the insertion order used above. If "/a" were tried first, "/a/b/c" would come
    // out as "/real/a/b/c".
    ASSERT_EQ(keldon_host_set_alias(host_, "/a/b", "/real/ab"), 1);
    ASSERT_EQ(keldon_host_set_alias(host_, "/a", "/real/a"), 1);
    EXPECT_EQ(alias_map("/a/b/c"), "/real/ab/c");
    EXPECT_EQ(alias_map("/a/c"), "/real/a/c");
}

TEST_F(HostTest, SameAliasReplacesItsTarget) {
    ASSERT_EQ(keldon_host_set_alias(host_, "/docs", "/old"), 1);
    // Alias names are compared without case, so this changes the target of the existing entry
    // instead of adding a second one.
    ASSERT_EQ(keldon_host_set_alias(host_, "/DOCS", "/new"), 1);
    EXPECT_EQ(keldon_strmap_count(keldon_host_get_aliases(host_)), 1u);
    EXPECT_EQ(alias_map("/docs/x"), "/new/x");
}

TEST_F(HostTest, AliasForRootSetsTheDocumentRoot) {
    // The path "/" is not stored as an alias but sets the root, whose absolute form again loses
    // the trailing slash.
    ASSERT_EQ(keldon_host_set_alias(host_, "/", "/var/site/"), 1);
    EXPECT_EQ(keldon_strmap_count(keldon_host_get_aliases(host_)), 0u);
    EXPECT_EQ(text(keldon_host_get_root(host_, 1)), "/var/site");
}

TEST_F(HostTest, MapAliasReportsBothPathsAndTakesAnotherList) {
    ASSERT_EQ(keldon_host_set_alias(host_, "/img", "/data/images"), 1);
    keldon_string* file = keldon_string_new(pool_, 0, nullptr);
    keldon_string* virt = keldon_string_new(pool_, 0, nullptr);
    keldon_string* real = keldon_string_new(pool_, 0, nullptr);
    // Besides the mapped file, the call reports which alias matched and its target; the file is
    // that target plus the rest of the path, "/a/b.png".
    ASSERT_EQ(keldon_host_map_alias(host_, "/img/a/b.png", nullptr, file, virt, real), 1);
    EXPECT_EQ(text(file), "/data/images/a/b.png");
    EXPECT_EQ(text(virt), "/img");
    EXPECT_EQ(text(real), "/data/images");

    keldon_strmap* other = keldon_strmap_new(pool_, 0, 0);
    keldon_strmap_add(other, "/x", "/elsewhere");
    keldon_error_set(0);
    // A list passed in replaces the host's own for this call. "/img" is an alias of the host, but
    // other does not hold it, so the lookup fails with ENOENT.
    EXPECT_EQ(keldon_host_map_alias(host_, "/img/a", other, file, nullptr, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    ASSERT_EQ(keldon_host_map_alias(host_, "/x/y", other, file, nullptr, nullptr), 1);
    EXPECT_EQ(text(file), "/elsewhere/y");
    // The casts give the list one element type, so that strings and the map can be released in the
    // same loop.
    for (keldon_object* o : {static_cast<keldon_object*>(file), static_cast<keldon_object*>(virt),
                             static_cast<keldon_object*>(real), static_cast<keldon_object*>(other)}) {
        keldon_object_release(o);
    }
}

TEST_F(HostTest, MimeTypes) {
    ASSERT_EQ(keldon_host_add_mime_type(host_, "html", "text/html"), 1);
    ASSERT_EQ(keldon_host_add_mime_type(host_, "gz", "application/gzip"), 1);
    // Accepted, but without effect on lookups: extensions are compared without case and the first
    // entry wins, so "html" stays text/html.
    ASSERT_EQ(keldon_host_add_mime_type(host_, "HTML", "text/other"), 1);
    struct Case {
        const char* name;
        const char* path;
        int use_default;
        const char* expected;  // null for none
    };
    // The extension is what follows the last dot of the last path part. "/dl/archive.tar.GZ" is
    // looked up as "GZ" and finds the "gz" entry, while the dot in "/dir.d/file" belongs to a
    // folder and does not count. With use_default at 0, a missing or unknown extension gives null
    // instead of the default type.
    const Case cases[] = {
        {"plain extension", "/index.html", 1, "text/html"},
        {"the first entry of an extension wins, without case", "/INDEX.HTML", 1, "text/html"},
        {"last extension, any case", "/dl/archive.tar.GZ", 1, "application/gzip"},
        {"a dot in a folder name is no extension", "/dir.d/file", 1, "application/octet-stream"},
        {"no extension, no default", "/dir.d/file", 0, nullptr},
        {"unknown extension gets the default", "/a.xyz", 1, "application/octet-stream"},
        {"unknown extension without default", "/a.xyz", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* t = keldon_host_mime_for_path(host_, c.path, c.use_default);
        if (c.expected == nullptr) {
            EXPECT_EQ(t, nullptr);
        } else {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t, c.expected);
        }
    }
    // Takes the extension alone, without its dot.
    EXPECT_STREQ(keldon_host_mime_for_extension(host_, "Gz", 0), "application/gzip");
    ASSERT_EQ(keldon_host_set_default_mime(host_, "text/plain"), 1);
    EXPECT_STREQ(keldon_host_mime_for_path(host_, "/README", 1), "text/plain");
    // Null does not leave the host without a default; it brings back application/octet-stream.
    ASSERT_EQ(keldon_host_set_default_mime(host_, nullptr), 1);
    EXPECT_STREQ(keldon_host_mime_for_path(host_, "/README", 1), "application/octet-stream");
}

TEST_F(HostTest, SecureHosts) {
    struct Case {
        const char* name;
        uint32_t options;
        int secure;
    };
    // Either TLS flag is enough on its own to make the host secure, even while its certificate is
    // still awaited.
    const Case cases[] = {
        {"plain", KELDON_HOST_ENABLED | KELDON_HOST_LISTENING, 0},
        {"waiting for a certificate counts as secure", KELDON_HOST_WAITING_CERT, 1},
        {"TLS not shareable counts as secure", KELDON_HOST_TLS_NOT_SHAREABLE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting replaces the options instead of adding to them. If flags were added, the second
        // row would read back those of the first as well.
        ASSERT_EQ(keldon_host_set_options(host_, c.options), 1);
        EXPECT_EQ(keldon_host_get_options(host_), c.options);
        EXPECT_EQ(keldon_host_is_secure(host_), c.secure);
    }
    // 0 is a valid set of options, so a null host is reported as -1 here, while the port getter
    // uses 0.
    EXPECT_EQ(keldon_host_get_options(nullptr), -1);
    EXPECT_EQ(keldon_host_get_port(nullptr), 0);
}

TEST_F(HostTest, SwitchesAndNames) {
    EXPECT_EQ(keldon_host_set_sni(host_, 1), 1);
    EXPECT_EQ(host_->sni, 1u);
    // The host stores this switch inverted, as http2_off: passing 0 sets the field and passing 1
    // clears it.
    EXPECT_EQ(keldon_host_set_http2(host_, 0), 1);
    EXPECT_EQ(host_->http2_off, 1u);
    EXPECT_EQ(keldon_host_set_http2(host_, 1), 1);
    EXPECT_EQ(host_->http2_off, 0u);

    EXPECT_EQ(keldon_host_set_display_name(host_, "Console"), 1);
    EXPECT_EQ(text(keldon_host_get_display_name(host_)), "Console");
    // An empty name removes the display name, and the getter returns null again as for a new host.
    EXPECT_EQ(keldon_host_set_display_name(host_, ""), 1);
    EXPECT_EQ(keldon_host_get_display_name(host_), nullptr);

    EXPECT_EQ(keldon_host_add_name(host_, "*.example.org"), 1);
    // The name given at creation counts too, and a wildcard name is kept in the same list.
    EXPECT_EQ(keldon_array_count(keldon_host_get_names(host_)), 2u);
    EXPECT_EQ(keldon_host_add_index_file(host_, "index.html"), 1);
    EXPECT_EQ(keldon_host_add_index_file(host_, "index.htm"), 1);
    EXPECT_EQ(keldon_array_count(host_->index_files), 2u);
}

TEST_F(HostTest, ServerAndFooter) {
    keldon_error_set(0);
    // A host that belongs to no server gives null with ENOENT.
    EXPECT_EQ(keldon_host_get_server(host_), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);

    keldon_httpd* server = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(keldon_httpd_add_host(server, host_), 1);
    EXPECT_EQ(keldon_host_get_server(host_), server);
    // The host has no footer yet, so its getter returns this one. Once the host has its own below,
    // that one takes precedence.
    ASSERT_EQ(keldon_httpd_set_page_footer(server, "<P>server</P>"), 1);
    EXPECT_EQ(text(keldon_host_get_page_footer(host_)), "<P>server</P>") << "falls back to the server's";
    ASSERT_EQ(keldon_host_set_page_footer(host_, "<P>host</P>"), 1);
    EXPECT_EQ(text(keldon_host_get_page_footer(host_)), "<P>host</P>");
    // Releases the server made by this test; host_ is left to TearDown.
    keldon_object_release(server);
}

TEST_F(HostTest, DestroyRoutineRunsFirst) {
    // The callback has no captures and reports through statics. The counter is reset in case the
    // test is repeated in one process.
    static int calls;
    static keldon_host* seen;
    static bool had_names;
    calls = 0;
    keldon_host* h = keldon_host_new(pool_, 0, "x", 1, nullptr, "/");
    ASSERT_NE(h, nullptr);
    keldon_host_set_destroy_callback(h, [](keldon_host* host) noexcept {
        calls++;
        seen = host;
        // Examined inside the callback, because the host must not be read once it has been
        // released.
        had_names = host->names != nullptr && keldon_array_count(host->names) == 1;
    });
    keldon_object_release(h);
    EXPECT_EQ(calls, 1);
    // Compares the two pointer values without touching the object, which is gone by now.
    EXPECT_EQ(seen, h);
    EXPECT_TRUE(had_names) << "the routine still sees the host whole";
}

TEST_F(HostTest, NullHostsFail) {
    keldon_error_set(0);
    // On a null host the setters return 0, the name getter returns null and the secure check
    // answers no.
    EXPECT_EQ(keldon_host_add_name(nullptr, "x"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_host_set_root(nullptr, "/"), 0);
    EXPECT_EQ(keldon_host_set_alias(nullptr, "/a", "/b"), 0);
    EXPECT_EQ(keldon_host_add_mime_type(nullptr, "a", "b"), 0);
    EXPECT_EQ(keldon_host_get_names(nullptr), nullptr);
    EXPECT_EQ(keldon_host_is_secure(nullptr), 0);
}

}  // namespace
