/*
 * Tests the module table, the dispatchers that walk the registered modules, and what the real
 * modules leave on servers, hosts and requests. The dispatcher tests register fake definitions
 * whose callbacks append a line to a shared log, so that a test can compare the exact sequence of
 * calls and make one chosen callback answer 0. The later tests install the real modules first and
 * only then create the server and its hosts, which take their key registries from that
 * installation. Messages are checked as the entries added to the error list since a position noted
 * at set-up.
 */
#include "server/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/host.h"
#include "http/request.h"
#include "http/server.h"
#include "modules/hostmodules.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/xml.h"
#include "server/config.h"
#include "server/errors.h"
#include "tests/server/fixtures/conf_text.h"
#include "tests/support/pool_fixture.h"

namespace {

// ---- fake modules that record their calls ------------------------------------------------------

std::vector<std::string> g_calls;
std::string g_fail;  // "<what> <module number>" that answers 0
std::string g_where;

// The callback receives only the object, not the module it belongs to, so the number is a template
// argument and each instantiation is a separate function. The call is logged before the answer is
// worked out, which is why a failing call still appears in g_calls as the last entry.
template <int N>
int fake_init(void*) {
    g_calls.push_back("init " + std::to_string(N));
    return g_fail != "init " + std::to_string(N);
}
template <int N>
int fake_install(keldon_module_registries*) {
    g_calls.push_back("install " + std::to_string(N));
    return g_fail != "install " + std::to_string(N);
}
// Gives the name of the element the cursor stands on, which lets a test see from the log whether a
// module was called inside its section or at the object's own element. A cursor on no element
// gives a marker text instead of a null pointer.
std::string node_name(keldon_conf_cursor* c) {
    keldon_xmlnode* n = keldon_conf_current_node(c);
    return n != nullptr ? keldon_string_cstr(n->name) : "<missing>";
}
template <int N>
int fake_configure(void*, keldon_conf_cursor* c) {
    g_calls.push_back("configure " + std::to_string(N) + " in " + node_name(c));
    return g_fail != "configure " + std::to_string(N);
}
template <int N>
int fake_post(void*) {
    g_calls.push_back("post " + std::to_string(N));
    return g_fail != "post " + std::to_string(N);
}
// The same exchange call stores v in write mode and overwrites it in read mode, so one callback
// serves both directions. The value is logged after the exchange and shows what came back.
template <int N>
int fake_persist(void*, keldon_conf_cursor* c) {
    g_calls.push_back("persist " + std::to_string(N));
    // The start value differs for each module, 100 for module 0 and 103 for module 3, so a stored
    // value can be traced to its writer. In read mode a logged 7 must come from the document and a
    // logged 0 from a missing entry.
    uint32_t v = 100 + N;
    keldon_conf_exchange_uint(c, "v", &v, 0, KELDON_SEVERITY_ERROR, 0);
    g_calls.push_back("value " + std::to_string(v));
    return g_fail != "persist " + std::to_string(N);
}
// This callback has no answer to give, so g_fail has no effect on it.
template <int N>
void fake_shutdown(void*, int32_t restart) {
    g_calls.push_back("shutdown " + std::to_string(N) + " restart " + std::to_string(restart));
}

// The gaps are what the tests rely on: "one" and "four" have no post_configure, "two" has neither
// persist nor shutdown, "three" has no init, and "four" has no shutdown. "zero" and "one" share
// the section alpha but differ in scope, and the null section of "three" means that it works at
// the object's own element.
constexpr keldon_module_def kFakes[] = {
    {.scope = KELDON_MODULE_SERVER,
     .name = "zero",
     .init = fake_init<0>,
     .install = fake_install<0>,
     .section = "alpha",
     .configure = fake_configure<0>,
     .post_configure = fake_post<0>,
     .persist = fake_persist<0>,
     .shutdown = fake_shutdown<0>},
    {.scope = KELDON_MODULE_HOST,
     .name = "one",
     .init = fake_init<1>,
     .install = fake_install<1>,
     .section = "alpha",
     .configure = fake_configure<1>,
     .persist = fake_persist<1>,
     .shutdown = fake_shutdown<1>},
    {.scope = KELDON_MODULE_SERVER,
     .name = "two",
     .init = fake_init<2>,
     .install = fake_install<2>,
     .section = "beta",
     .configure = fake_configure<2>,
     .post_configure = fake_post<2>},
    {.scope = KELDON_MODULE_SERVER,
     .name = "three",
     .install = fake_install<3>,
     .section = nullptr,
     .configure = fake_configure<3>,
     .post_configure = fake_post<3>,
     .persist = fake_persist<3>,
     .shutdown = fake_shutdown<3>},
    {.scope = KELDON_MODULE_SERVER,
     .name = "four",
     .init = fake_init<4>,
     .install = fake_install<4>,
     .section = "gamma",
     .configure = fake_configure<4>,
     .persist = fake_persist<4>},
};

// Gives each test a configuration cursor on the pool of the base fixture, an empty call log and a
// starting position in the error list. The base set-up must come first, because the cursor is
// initialised with its pool.
class ModuleTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
        ASSERT_EQ(keldon_conf_init(&c_, pool_), 1);
        // Taken after the other set-up calls, so anything they or earlier code put in the error
        // list stays out of reports().
        seen_ = keldon_errlist_count();
        // Both globals outlive a single test; without the reset, calls or a chosen failure from
        // one test would show in the next.
        g_calls.clear();
        g_fail.clear();
    }
    void TearDown() override {
        // The cursor was set up on the pool, so it is closed before the base fixture tears down.
        keldon_conf_close(&c_);
        PoolTest::TearDown();
    }
    void load(const std::string& xml) { keldon::test::load_conf_text(&c_, pool_, xml); }
    // Starts from a new list each time, which is why the tests can count on indexes 0 to 4. A
    // failed ASSERT here returns from this helper only; the calling test goes on.
    void register_fakes() {
        ASSERT_EQ(keldon_module_list_create(pool_), 1);
        for (const keldon_module_def& m : kFakes) {
            ASSERT_EQ(keldon_module_register(&m), 1);
        }
    }
    // Messages reported since the test began, as "severity context text".
    std::vector<std::string> reports() { return keldon::test::reports_since(seen_); }
    // Reads the value as text and copies it before the reference is released, since the character
    // pointer belongs to the string object. The marker text keeps an absent value apart from an
    // empty one.
    std::string at(const char* path) {
        keldon_string* s = keldon_conf_get_string_at(&c_, path, nullptr);
        std::string v = s != nullptr ? keldon_string_cstr(s) : "<missing>";
        if (s != nullptr) {
            keldon_object_release(s);
        }
        return v;
    }
    keldon_conf_cursor c_{};
    // Error list position from which reports() starts; a test may move it forward to ignore
    // earlier messages.
    uint32_t seen_ = 0;
    int object_ = 0;  // the dispatchers only pass it on
};

using Calls = std::vector<std::string>;
using Reports = std::vector<std::string>;

// ---- the fixed table ---------------------------------------------------------------------------

TEST(ModuleTable, HoldsTheTwentyFiveModulesInRegistrationOrder) {
    struct row {
        const char* name;
        int32_t scope;
        const char* section;
    };
    // Rows are compared index by index, so the order matters as much as the content. Scope 1 is
    // the server level and 0 the host level. Five sections, scripting, stats, compress, log and
    // throttle, each serve one server module and one host module, and the scope tells the two
    // apart.
    const row expected[] = {
        {"rpaf", 1, "rpaf"},
        {"antihack", 1, "antihack"},
        {"scripting_server", 1, "scripting"},
        {"stats_server", 1, "stats"},
        {"compress_server", 1, "compress"},
        {"logserver", 1, "log"},
        {"ipcontrol", 0, "ipcontrol"},
        {"host_id", 0, nullptr},
        {"certvars", 0, nullptr},
        {"urlrewrite", 0, "urlrewrite"},
        {"http2", 0, "http2"},
        {"ac", 0, "ac"},
        {"resdnld", 0, "resdnld"},
        {"revproxy", 0, "revproxy"},
        {"antileech", 0, "antileech"},
        {"scripting", 0, "scripting"},
        {"dirlist", 0, "dirlist"},
        {"ssi", 0, "ssi"},
        {"http", 0, "http"},
        {"customerrors", 0, "customerrors"},
        {"log", 0, "log"},
        {"stats", 0, "stats"},
        {"compress", 0, "compress"},
        {"throttle", 0, "throttle"},
        {"throttle_server", 1, "throttle"},
    };
    // Fails the build when the number of modules changes without a matching row here, and so keeps
    // the loop below inside both arrays.
    static_assert(std::size(expected) == KELDON_MODULE_COUNT);
    for (uint32_t i = 0; i < KELDON_MODULE_COUNT; ++i) {
        const keldon_module_def* m = keldon_module_table[i];
        SCOPED_TRACE(expected[i].name);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, expected[i].name);
        EXPECT_EQ(m->scope, expected[i].scope);
        if (expected[i].section == nullptr) {
            EXPECT_EQ(m->section, nullptr);
            EXPECT_EQ(m->configure, nullptr);  // host_id and certvars read nothing
        } else {
            EXPECT_STREQ(m->section, expected[i].section);
        }
        EXPECT_NE(m->init, nullptr);
        EXPECT_NE(m->install, nullptr);
    }
}

// ---- dispatchers -------------------------------------------------------------------------------

TEST_F(ModuleTest, RegisterAppendsCopiesInOrder) {
    register_fakes();
    ASSERT_EQ(keldon_module_count(), std::size(kFakes));
    EXPECT_STREQ(keldon_module_at(2)->name, "two");
    EXPECT_NE(keldon_module_at(2), &kFakes[2]);  // a copy
    // Five modules fill the indexes 0 to 4, so 5 is the first position past the end.
    EXPECT_EQ(keldon_module_at(5), nullptr);
    EXPECT_EQ(keldon_module_register(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(ModuleTest, InstallRunsForEveryScopeAndStopsAtTheFirstFailure) {
    register_fakes();
    keldon_module_registries regs{};
    // Unlike the other dispatchers this one takes no scope: the host module "one" is installed in
    // the same pass as the server modules.
    ASSERT_EQ(keldon_module_install_all(&regs, &c_), 1);
    EXPECT_EQ(g_calls, (Calls{"install 0", "install 1", "install 2", "install 3", "install 4"}));

    g_calls.clear();
    g_fail = "install 1";
    // The 16 set here returns as the second number of the report below. Tests that set no context
    // see 0 in that place.
    ASSERT_EQ(keldon_conf_set_report_context(&c_, 0, 16), 1);
    EXPECT_EQ(keldon_module_install_all(&regs, &c_), 0);
    EXPECT_EQ(g_calls, (Calls{"install 0", "install 1"}));
    EXPECT_EQ(reports(), (Reports{"8 16 Installation of module one failed"}));
}

TEST_F(ModuleTest, InitConsidersOnlyTheScopeAndModulesWithAnInit) {
    register_fakes();
    // "one" is left out because of its scope and "three" because it has no init; neither counts as
    // a failure.
    EXPECT_EQ(keldon_module_init_all(&object_, KELDON_MODULE_SERVER, &c_), 1);
    EXPECT_EQ(g_calls, (Calls{"init 0", "init 2", "init 4"}));
    g_calls.clear();
    EXPECT_EQ(keldon_module_init_all(&object_, KELDON_MODULE_HOST, &c_), 1);
    EXPECT_EQ(g_calls, (Calls{"init 1"}));

    g_calls.clear();
    g_fail = "init 2";
    EXPECT_EQ(keldon_module_init_all(&object_, KELDON_MODULE_SERVER, nullptr), 0);
    EXPECT_EQ(g_calls, (Calls{"init 0", "init 2"}));
    // Without a cursor the report goes to the server's context.
    EXPECT_EQ(reports(), (Reports{"8 0 Initialization of module two failed"}));
    EXPECT_EQ(keldon_module_init_all(nullptr, KELDON_MODULE_SERVER, &c_), 0);
}

TEST_F(ModuleTest, ConfigureEntersExistingSectionsOnlyAndLeavesThePositionAsItWas) {
    // The document has alpha and gamma but no beta, which covers a section that is present, one
    // that is empty and one that is absent.
    load("<root><server><alpha><x>1</x></alpha><gamma/></server></root>");
    register_fakes();
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server", 0), 1);
    EXPECT_EQ(keldon_module_configure_all(&object_, KELDON_MODULE_SERVER, &c_), 1);
    // "two" has no beta section: not configured; "three" has no section: at the element.
    EXPECT_EQ(g_calls, (Calls{"configure 0 in alpha", "configure 3 in server", "configure 4 in gamma"}));
    EXPECT_EQ(node_name(&c_), "server");

    g_calls.clear();
    g_fail = "configure 3";
    EXPECT_EQ(keldon_module_configure_all(&object_, KELDON_MODULE_SERVER, &c_), 0);
    EXPECT_EQ(g_calls, (Calls{"configure 0 in alpha", "configure 3 in server"}));
    EXPECT_EQ(node_name(&c_), "server");
    EXPECT_EQ(reports(), (Reports{"8 0 Error while reading/setting the configuration of module three"}));

    g_calls.clear();
    // "three" failed at the server element, where there was no section to leave. "four" fails
    // inside gamma, so this case checks that the cursor comes back out of a section on the failure
    // path too.
    g_fail = "configure 4";
    EXPECT_EQ(keldon_module_configure_all(&object_, KELDON_MODULE_SERVER, &c_), 0);
    EXPECT_EQ(node_name(&c_), "server");  // left the section it failed in
}

TEST_F(ModuleTest, PostConfigureNeedsBothInitAndPostConfigure) {
    register_fakes();
    EXPECT_EQ(keldon_module_post_configure_all(&object_, KELDON_MODULE_SERVER, &c_), 1);
    EXPECT_EQ(g_calls, (Calls{"post 0", "post 2"}));  // "three" has no init
    g_calls.clear();
    g_fail = "post 0";
    EXPECT_EQ(keldon_module_post_configure_all(&object_, KELDON_MODULE_SERVER, &c_), 0);
    EXPECT_EQ(g_calls, (Calls{"post 0"}));
    EXPECT_EQ(reports(), (Reports{"8 0 Post-configuration of module zero failed"}));
}

TEST_F(ModuleTest, PersistCreatesMissingSectionsAndAFailureDoesNotStopTheOthers) {
    register_fakes();
    // In write mode entering a path creates its elements; nothing has been loaded here, so even
    // root and server come from the next call.
    keldon_conf_set_write_mode(&c_, 1);
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server", 0), 1);
    // A failure is remembered and not acted on at once: "four" still runs after "three", and only
    // the overall answer becomes 0. The fake stores its value before it answers, which is why 103
    // is found in the document in spite of the failure.
    g_fail = "persist 3";
    EXPECT_EQ(keldon_module_persist_all(&object_, KELDON_MODULE_SERVER, &c_), 0);
    EXPECT_EQ(g_calls, (Calls{"persist 0", "value 100", "persist 3", "value 103", "persist 4", "value 104"}));
    EXPECT_EQ(reports(), (Reports{"8 0 Error while reading/setting the persistent data of module three"}));
    // Two calls undo the two levels, root and server, entered above, so that the paths below can
    // begin at root again.
    keldon_conf_leave(&c_);
    keldon_conf_leave(&c_);
    EXPECT_EQ(at("root/server/alpha/v"), "100");
    EXPECT_EQ(at("root/server/v"), "103");  // no section: the object's element itself
    EXPECT_EQ(at("root/server/gamma/v"), "104");

    // Read mode takes the values back; a missing section reads as empty.
    keldon_conf_set_write_mode(&c_, 0);
    ASSERT_EQ(keldon_conf_delete(&c_, "root/server/gamma", 0), 1);
    // 7 differs from the start value 100 of module 0, so seeing it in the log proves that the
    // value was read from the document.
    ASSERT_EQ(keldon_conf_set_string(&c_, "root/server/alpha/v", "7", 0, 0), 1);
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server", 0), 1);
    g_calls.clear();
    g_fail.clear();
    EXPECT_EQ(keldon_module_persist_all(&object_, KELDON_MODULE_SERVER, &c_), 1);
    // "four" is still called although gamma was deleted, and its 104 is replaced by 0. Configuring
    // would have skipped the module in the same situation.
    EXPECT_EQ(g_calls, (Calls{"persist 0", "value 7", "persist 3", "value 103", "persist 4", "value 0"}));
    EXPECT_EQ(node_name(&c_), "server");
}

TEST_F(ModuleTest, ShutdownRunsFromTheLastModuleToTheFirst) {
    register_fakes();
    // "two" and "four" have no shutdown and are passed over. The last argument reaches the
    // callbacks unchanged, as the restart number in the log shows.
    EXPECT_EQ(keldon_module_shutdown_all(&object_, KELDON_MODULE_SERVER, 1), 1);
    EXPECT_EQ(g_calls, (Calls{"shutdown 3 restart 1", "shutdown 0 restart 1"}));
    g_calls.clear();
    EXPECT_EQ(keldon_module_shutdown_all(&object_, KELDON_MODULE_HOST, 0), 1);
    EXPECT_EQ(g_calls, (Calls{"shutdown 1 restart 0"}));
}

// ---- the server's own modules --------------------------------------------------------------------

class CoreModuleTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // A static local is initialised once per process, so the library is started by the first
        // of these tests and the later ones only check the stored result.
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        // The order matters: the registries must exist and the modules must be in the list before
        // installation, which registers the modules' keys in those registries. The server takes
        // its registry from the result.
        ASSERT_EQ(keldon_module_registries_create(pool_), 1);
        ASSERT_EQ(keldon_module_list_create(pool_), 1);
        ASSERT_EQ(keldon_module_register_all(), 1);
        ASSERT_EQ(keldon_module_install_all(&keldon_module_keys, &c_), 1);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(keldon_object_set_keyreg(server_, keldon_module_keys.server_registry), 1);
    }
    void TearDown() override {
        // Objects are released in the reverse of the order they were built in: requests, then
        // their hosts, then the server. The stream pointer may point at a plain int of this
        // fixture, so it has to be gone before the request is let go.
        for (keldon_request* r : requests_) {
            r->h2_stream = nullptr;
            keldon_object_release(r);
        }
        for (keldon_host* h : hosts_) {
            keldon_object_release(h);
        }
        keldon_object_release(server_);
        ModuleTest::TearDown();
    }
    // A host in the server with the host-level registry and every host module's init.
    keldon_host* host(uint16_t port, bool init = true) {
        keldon_host* h = keldon_host_new(pool_, 0, nullptr, port, nullptr, "/tmp");
        // A function that returns a value cannot use ASSERT, which returns without one, so
        // failures here are recorded and the helper carries on.
        EXPECT_NE(h, nullptr);
        // Set before the init calls below, because the records they attach are found by the names
        // registered in this registry.
        EXPECT_EQ(keldon_object_set_keyreg(h, keldon_module_keys.host_registry), 1);
        EXPECT_EQ(keldon_httpd_add_host(server_, h), 1);
        if (init) {
            EXPECT_EQ(keldon_module_init_all(h, KELDON_MODULE_HOST, &c_), 1);
        }
        hosts_.push_back(h);
        return h;
    }
    keldon_request* request(keldon_host* h, const char* uri, bool over_h2) {
        keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", uri, nullptr, 0, h, nullptr);
        EXPECT_NE(r, nullptr);
        if (over_h2) {
            // Only its presence counts for these hooks; cleared before the release.
            r->h2_stream = reinterpret_cast<keldon_h2_stream*>(&object_);
        }
        requests_.push_back(r);
        return r;
    }
    keldon_httpd* server_ = nullptr;
    std::vector<keldon_host*> hosts_;
    std::vector<keldon_request*> requests_;
};

// Every request holds a reference to the request-level registry, and requests are made
// and let go on many threads at once: no reference may be lost on the way.
TEST_F(CoreModuleTest, RegistryReferencesFromManyThreadsAllCount) {
    for (keldon_keyreg* reg : {keldon_module_keys.server_registry, keldon_module_keys.host_registry,
                               keldon_module_keys.request_registry}) {
        // Read while no other thread is running, and again only after all have been joined. For
        // each registry 8 threads make 20000 pairs, 160000 retains and as many releases; a single
        // lost update would leave the count different. Each thread retains before it releases, so
        // the count does not drop below this value on the way.
        const int32_t before = reg->refcount;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([reg] {
                for (int i = 0; i < 20000; ++i) {
                    keldon_object_retain(reg);
                    keldon_object_release(reg);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(reg->refcount, before);
    }
}

TEST_F(CoreModuleTest, InstallRegistersEveryModulesKeyAtItsLevel) {
    // Server-level keys take the names their modules register ("log" and "throttle" for the
    // server modules logserver and throttle_server).
    for (const char* name :
         {"rpaf", "antihack", "scripting_server", "stats_server", "compress_server", "log", "throttle"}) {
        EXPECT_GT(keldon_keyreg_find(keldon_module_keys.server_registry, name), 0) << name;
    }
    // A key name need not equal the module name: the module host_id of the table registers its key
    // as hostid.
    for (const char* name :
         {"ipcontrol", "hostid", "certvars", "urlrewrite", "http2", "ac", "resdnld", "revproxy", "antileech",
          "scripting", "dirlist", "ssi", "http", "customerrors", "log", "stats", "compress", "throttle"}) {
        EXPECT_GT(keldon_keyreg_find(keldon_module_keys.host_registry, name), 0) << name;
    }
}

TEST_F(CoreModuleTest, InitAttachesEveryHostModulesData) {
    keldon_host* h = host(8080);
    // The modules of the server core and the modules not built yet attach their records at
    // init; the request modules built beside them attach theirs as they are configured.
    for (const char* name : {"ipcontrol", "http2", "scripting", "ssi", "compress", "throttle"}) {
        EXPECT_NE(keldon_object_get_data_by_name(h, name), nullptr) << name;
    }
    // The fixture installs the server modules but does not run their init, so their records on the
    // server appear only with this call.
    EXPECT_EQ(keldon_module_init_all(server_, KELDON_MODULE_SERVER, &c_), 1);
    for (const char* name : {"scripting_server", "compress_server", "log", "throttle"}) {
        EXPECT_NE(keldon_object_get_data_by_name(server_, name), nullptr) << name;
    }
}

TEST_F(CoreModuleTest, HostNumbersAndLookupById) {
    keldon_host* plain = host(8080);
    keldon_host* secure = host(8443);
    keldon_host* console = host(9999, false);  // no host_id record, like the console host
    ASSERT_EQ(keldon_hostid_set(plain, 1, 0), 1);
    ASSERT_EQ(keldon_hostid_set(secure, 2, 0), 1);
    EXPECT_EQ(keldon_hostid_get_number(plain), 1);
    // 0 is a valid instance, which is why a host without a record answers -1 and not 0.
    EXPECT_EQ(keldon_hostid_get_instance(plain), 0);
    EXPECT_EQ(keldon_hostid_get_number(console), -1);
    EXPECT_EQ(keldon_hostid_get_instance(console), -1);
    EXPECT_EQ(keldon_hostid_get_number(nullptr), -1);

    // A second record replaces the first.
    ASSERT_EQ(keldon_hostid_set(secure, 4, 7), 1);
    EXPECT_EQ(keldon_hostid_get_number(secure), 4);
    EXPECT_EQ(keldon_hostid_get_instance(secure), 7);

    EXPECT_EQ(keldon_host_find_by_id(server_, 1), plain);
    EXPECT_EQ(keldon_host_find_by_id(server_, 4), secure);
    // Number 2 belonged to this host until the second record replaced it; the lookup must go by
    // the current record.
    EXPECT_EQ(keldon_host_find_by_id(server_, 2), nullptr);
    EXPECT_EQ(keldon_host_find_by_id(server_, 0), nullptr);
    EXPECT_EQ(keldon_host_find_by_id(nullptr, 1), nullptr);
}

TEST_F(CoreModuleTest, ScriptsOfNumberedHostsSeeInstanceIdAndTheConsoleAddsNone) {
    keldon_host* plain = host(8080);
    keldon_host* console = host(9999, false);
    ASSERT_EQ(keldon_hostid_set(plain, 1, 0), 1);
    ASSERT_EQ(keldon_hostid_conf_create(console), 1);  // a hook, but no record

    for (keldon_host* h : {plain, console}) {
        keldon_strmap* env = keldon_strmap_new(pool_, 0, 0);
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(keldon_host_run_hooks(h, KELDON_HPHASE_CGI_ENV, request(h, "/x.cgi", false), env), 1);
        // The map hands out a reference that the caller has to release, and null when the name is
        // absent.
        keldon_string* v = keldon_strmap_get(env, "INSTANCE_ID");
        if (h == plain) {
            ASSERT_NE(v, nullptr);
            // The host was given number 1 and instance 0, so "0" shows that the variable carries
            // the instance and not the number.
            EXPECT_STREQ(keldon_string_cstr(v), "0");
        } else {
            EXPECT_EQ(v, nullptr);
        }
        if (v != nullptr) {
            keldon_object_release(v);
        }
        keldon_object_release(env);
    }
}

TEST_F(CoreModuleTest, Http2SectionDecidesPatternsAndHook) {
    // The hooks field is the number of hooks that configuring adds to the mapped phase, not the
    // total on the host.
    struct row {
        const char* name;
        const char* host_xml;
        std::vector<std::string> patterns;
        int32_t hooks;
    };
    // A section that is present and not disabled but yields no entry falls back to the one default
    // pattern. Without the section, or with it disabled, the list is empty and no hook is added. A
    // trailing slash is dropped, so /legacy/ is kept as /legacy.
    const row cases[] = {
        {"no section: nothing refused", "<host><port>80</port></host>", {}, 0},
        {"empty section: non-parsed-header scripts", "<host><http2/></host>", {"*/nph-*"}, 1},
        {"disabled: no hook", "<host><http2><disabled>yes</disabled></http2></host>", {}, 0},
        {"allow entries, empty ones skipped",
         "<host><http2><http11required><allow>/legacy/</allow><allow/><allow>*.cgi</allow>"
         "</http11required></http2></host>",
         {"/legacy", "*.cgi"},
         1},
        {"only empty allow entries: the default",
         "<host><http2><http11required><allow/></http11required></http2></host>",
         {"*/nph-*"},
         1},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        load(std::string("<root><server>") + c.host_xml + "</server></root>");
        // Each row gets a new host, so no patterns or hooks from an earlier row can be counted.
        keldon_host* h = host(8080);
        // Taken after the init calls of host(), so only hooks added by configuring enter the
        // difference.
        int32_t before = keldon_hooks_count(h->hooks[KELDON_HPHASE_MAPPED]);
        ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server/host", 0), 1);
        EXPECT_EQ(keldon_module_configure_all(h, KELDON_MODULE_HOST, &c_), 1);
        keldon_array* list = keldon_http2_patterns(h);
        // The list itself must exist even when it holds no patterns; the first and third rows
        // expect an empty one.
        ASSERT_NE(list, nullptr);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < keldon_array_count(list); ++i) {
            got.push_back(keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(list, i))));
        }
        EXPECT_EQ(got, c.patterns);
        EXPECT_EQ(keldon_hooks_count(h->hooks[KELDON_HPHASE_MAPPED]) - before, c.hooks);
    }
    EXPECT_EQ(reports(), Reports{});
}

TEST_F(CoreModuleTest, Http2RequestsForNphScriptsAreSentToHttp11) {
    load("<root><server><host><http2/></host></server></root>");
    keldon_host* h = host(8080);
    ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server/host", 0), 1);
    ASSERT_EQ(keldon_module_configure_all(h, KELDON_MODULE_HOST, &c_), 1);

    struct row {
        const char* uri;
        bool h2;
        int result;
    };
    const row cases[] = {
        {"/cgi-bin/nph-test.cgi", true, KELDON_HOOK_RESPOND},
        {"/CGI-BIN/NPH-TEST.CGI", true, KELDON_HOOK_RESPOND},
        {"/cgi-bin/nph-test.cgi", false, KELDON_HOOK_CONTINUE},
        {"/cgi-bin/test.cgi", true, KELDON_HOOK_CONTINUE},
        {"/index.html", true, KELDON_HOOK_CONTINUE},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.h2 ? " over HTTP/2" : " over HTTP/1.1"));
        keldon_request* r = request(h, c.uri, c.h2);
        // The hook is called directly, so its own answer is seen and no other hook of the phase
        // can take part.
        EXPECT_EQ(keldon_http2_required_hook(r, nullptr), c.result);
        EXPECT_EQ(r->http11_required, c.result == KELDON_HOOK_RESPOND ? 1u : 0u);
        if (c.result == KELDON_HOOK_RESPOND) {
            // 505 is the status HTTP Version Not Supported.
            EXPECT_EQ(r->status, 505u);
        }
    }
}

// Scripts and proxy rules, once warned about as not yet available, are served: their
// settings bring no warning.
TEST_F(CoreModuleTest, ScriptAndProxySettingsBringNoWarnings) {
    struct row {
        const char* name;
        const char* sections;
        Reports expected;
    };
    const row cases[] = {
        {"script path",
         "<scripting><enabled>yes</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths>"
         "</scripting>",
         {}},
        {"interpreter",
         "<scripting><enabled>yes</enabled><interpreters><interpreter><file>php</file>"
         "</interpreter></interpreters></scripting>",
         {}},
        {"incomplete proxy rule skipped in silence",
         "<revproxy><rules><rule><localpath>/a</localpath></rule></rules></revproxy>",
         {}},
        {"no proxy rule", "<revproxy><rules/></revproxy>", {}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        // Moved forward for every row, so a message from one row is not charged to the next.
        seen_ = keldon_errlist_count();
        load(std::string("<root><server><host>") + c.sections + "</host></server></root>");
        keldon_host* h = host(8080);
        ASSERT_EQ(keldon_conf_enter_path(&c_, "root/server/host", 0), 1);
        EXPECT_EQ(keldon_module_configure_all(h, KELDON_MODULE_HOST, &c_), 1);
        EXPECT_EQ(reports(), c.expected);
    }
}

TEST_F(CoreModuleTest, NoRequestHasAMonitoringRecord) {
    keldon_host* h = host(8080);
    keldon_request* r = request(h, "/", false);
    EXPECT_EQ(keldon_monitoring_record_lock(r), nullptr);
    // The error code stays 0, so the null above means that there is no record and not that the
    // call failed.
    EXPECT_EQ(keldon_error_get(), 0);
    keldon_monitoring_record_unlock(r, nullptr);  // nothing to unlock
}

TEST_F(CoreModuleTest, ShutdownOfAHostReachesOnlyHostModulesWithAShutdown) {
    keldon_host* h = host(8080);
    // Only scripting among the host modules has a shutdown routine; it must accept any host.
    EXPECT_EQ(keldon_module_shutdown_all(h, KELDON_MODULE_HOST, 1), 1);
    // No init has run for the server modules in this test, so their shutdown routines must also
    // accept a server without their records.
    EXPECT_EQ(keldon_module_shutdown_all(server_, KELDON_MODULE_SERVER, 1), 1);
}

}  // namespace
