/*
 * Exercises the periodic task table and the loading and saving of module data. Most task tests add
 * rows whose routines append a name to g_ran, then call keldon_tasks_run_due with chosen times, so
 * the order and timing of a pass show without waiting; one runs the real thread. The persistence
 * tests register small modules whose counters live in g_counters, load or save a file in a
 * temporary folder, and compare its text, the counters and the error reports. Both fixtures build
 * their state in a memory pool and undo it before the base class takes that pool down.
 */
#include "server/tasks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/host.h"
#include "http/server.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/module.h"
#include "tests/server/fixtures/conf_text.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::read_file;
using keldon::test::temp_dir;
using keldon::test::write_file;

// ---- periodic tasks ------------------------------------------------------------------------

std::vector<std::string> g_ran;

void record(void* data) {
    g_ran.push_back(static_cast<const char*>(data));
}

void add_row_while_running(void* data) {
    g_ran.push_back(static_cast<const char*>(data));
    // Static because the table keeps the pointer itself, not a copy of the text, and the row
    // outlives this call.
    static char added[] = "added";
    keldon_tasks_add(record, added, 0);
}

void stop_while_running(void* data) {
    g_ran.push_back(static_cast<const char*>(data));
    keldon_tasks_stop();  // the thread never started: returns at once
}

// The table is made in the current pool; the test's pool takes it away at the end (a reset
// only forgets it).
class TasksTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        saved_ = keldon_thread_get_pool(KELDON_CURRENT);
        keldon_thread_set_pool(pool_, KELDON_CURRENT);
        keldon_tasks_reset();
        g_ran.clear();
    }
    void TearDown() override {
        // The table is forgotten while its memory still exists; the other order would leave the
        // task code pointing into a pool that is gone.
        keldon_tasks_reset();
        keldon_thread_set_pool(saved_, KELDON_CURRENT);
        PoolTest::TearDown();
    }
    keldon_mempool* saved_ = nullptr;
};

using Ran = std::vector<std::string>;

TEST_F(TasksTest, IntervalsAreWholeSecondsOfTheMillisecondsGiven) {
    struct row {
        uint32_t ms;
        uint32_t seconds;
    };
    const row cases[] = {{999, 0}, {1000, 1}, {1999, 1}, {5000, 5}, {30000, 30}, {0, 0}};
    static char name[] = "x";
    for (const row& c : cases) {
        ASSERT_EQ(keldon_tasks_add(record, name, c.ms), 1);
    }
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const keldon_periodic_task* t = keldon_tasks_get(i);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->interval, cases[i].seconds) << cases[i].ms;
        // A new row has next at 0, which the current time exceeds, so it is due at the first tick
        // whatever its interval.
        EXPECT_EQ(t->next, 0u);
        EXPECT_EQ(t->data, name);
    }
    EXPECT_EQ(keldon_tasks_get(std::size(cases)), nullptr);
    EXPECT_EQ(keldon_tasks_add(nullptr, nullptr, 1000), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(TasksTest, ARowRunsAtTheFirstTickThenWhenMoreThanItsIntervalHasPassed) {
    static char every[] = "every tick";
    static char slow[] = "every 30 s";
    ASSERT_EQ(keldon_tasks_add(record, every, 999), 1);
    ASSERT_EQ(keldon_tasks_add(record, slow, 30000), 1);
    uint32_t now = keldon_clock_seconds() + 1;
    keldon_tasks_run_due(now);
    EXPECT_EQ(g_ran, (Ran{"every tick", "every 30 s"}));

    // Due only strictly after next, which is counted from the end of the run.
    const keldon_periodic_task* fast = keldon_tasks_get(0);
    const keldon_periodic_task* thirty = keldon_tasks_get(1);
    // next is the clock after the routine plus the interval. The slow row runs second, so its
    // clock reading cannot be earlier than the fast row's: its next is at least 30 higher, and
    // more if a second turned over between the two.
    EXPECT_GE(thirty->next, fast->next + 30);
    uint32_t fast_next = fast->next;
    uint32_t thirty_next = thirty->next;
    g_ran.clear();
    keldon_tasks_run_due(fast_next);
    EXPECT_EQ(g_ran, Ran{});
    keldon_tasks_run_due(fast_next + 1);
    EXPECT_EQ(g_ran, Ran{"every tick"});
    g_ran.clear();
    // At exactly thirty_next the slow row is not yet due, while the fast one, whose next lies
    // about 30 seconds earlier, is.
    keldon_tasks_run_due(thirty_next);
    EXPECT_EQ(g_ran, Ran{"every tick"});
    g_ran.clear();
    keldon_tasks_run_due(thirty_next + 1);
    EXPECT_EQ(g_ran, (Ran{"every tick", "every 30 s"}));
}

// The pass sees rows appended while it is under way instead of working from a count taken at its
// start. The new row still has next at 0, so it is due as soon as the pass reaches it.
TEST_F(TasksTest, ARowAddedByARoutineRunsInTheSamePass) {
    static char first[] = "first";
    ASSERT_EQ(keldon_tasks_add(add_row_while_running, first, 60000), 1);
    keldon_tasks_run_due(keldon_clock_seconds() + 1);
    EXPECT_EQ(g_ran, (Ran{"first", "added"}));
}

TEST_F(TasksTest, TheStopFlagEndsAPassAndStopReturnsAtOnceWithoutAThread) {
    static char a[] = "a";
    static char b[] = "b";
    // The stopping row has to come first: the flag is looked at between rows, so "b" is no longer
    // run.
    ASSERT_EQ(keldon_tasks_add(stop_while_running, a, 0), 1);
    ASSERT_EQ(keldon_tasks_add(record, b, 0), 1);
    EXPECT_EQ(keldon_tasks_stop_requested(), 0);
    keldon_tasks_run_due(keldon_clock_seconds() + 1);
    EXPECT_EQ(g_ran, Ran{"a"});
    EXPECT_EQ(keldon_tasks_stop_requested(), 1);
    EXPECT_EQ(keldon_tasks_running(), 0);
    keldon_tasks_reset();
    EXPECT_EQ(keldon_tasks_stop_requested(), 0);
    EXPECT_EQ(keldon_tasks_get(0), nullptr);  // forgotten
}

struct tick_counter {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
};

void count_tick(void* data) {
    auto* t = static_cast<tick_counter*>(data);
    {
        // runs is shared with the waiting test thread and changes under the lock, so the wait
        // cannot miss it. The lock is released before the notify, so the woken thread need not
        // wait for it again.
        std::lock_guard<std::mutex> hold(t->m);
        t->runs++;
    }
    t->cv.notify_all();
}

TEST_F(TasksTest, TheThreadRunsRowsUntilStoppedAndThenReleasesTheTable) {
    tick_counter counter;
    // A row with interval 0 is due once the clock is past the second of its last run, so two runs
    // take at least one change of second and show that the thread keeps making passes.
    ASSERT_EQ(keldon_tasks_add(count_tick, &counter, 0), 1);
    ASSERT_EQ(keldon_tasks_start(), 1);
    EXPECT_EQ(keldon_tasks_running(), 1);
    {
        std::unique_lock<std::mutex> hold(counter.m);
        // A generous bound that only keeps a broken thread from hanging the suite.
        ASSERT_TRUE(counter.cv.wait_for(hold, std::chrono::seconds(60), [&] { return counter.runs >= 2; }));
    }
    // The thread has to be finished before counter, a local that count_tick writes to, goes out of
    // scope.
    keldon_tasks_stop();
    EXPECT_EQ(keldon_tasks_running(), 0);
    EXPECT_EQ(keldon_tasks_stop_requested(), 1);
    EXPECT_EQ(keldon_tasks_get(0), nullptr);
    std::lock_guard<std::mutex> hold(counter.m);
    int after_stop = counter.runs;
    EXPECT_GE(after_stop, 2);
}

// ---- persistent data -------------------------------------------------------------------------

// Per-object counters that fake server and host modules load and save.
std::map<void*, uint32_t> g_counters;

// Serves loads and saves: the exchange writes value in write mode and fills it otherwise. Storing
// in the read case alone means that an entry the test did not make itself proves that a load
// called the module for that object.
int persist_counter(void* object, keldon_conf_cursor* c) {
    uint32_t value = g_counters.count(object) ? g_counters[object] : 0;
    int ok = keldon_conf_exchange_uint(c, "count", &value, 0, KELDON_SEVERITY_ERROR, 0);
    if (!keldon_conf_is_write_mode(c)) {
        g_counters[object] = value;
    }
    return ok;
}

int persist_fails(void*, keldon_conf_cursor*) {
    return 0;
}

// The section names are the element names in the file. One function serves the server and the
// hosts, told apart by the object passed. The broken module fails without writing and nopersist
// has no function, so neither compress nor log appears in the saved text.
constexpr keldon_module_def kPersistModules[] = {
    {.scope = KELDON_MODULE_SERVER, .name = "srvcount", .section = "antihack", .persist = persist_counter},
    {.scope = KELDON_MODULE_HOST, .name = "hostcount", .section = "stats", .persist = persist_counter},
    {.scope = KELDON_MODULE_HOST, .name = "broken", .section = "compress", .persist = persist_fails},
    {.scope = KELDON_MODULE_HOST, .name = "nopersist", .section = "log"},
};

class PersistTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // Static, so keldon_init runs once in the process however many tests use the fixture.
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        ASSERT_EQ(keldon_errlist_create(), 1);
        seen_ = keldon_errlist_count();
        keldon::test::use_root_folder(dir_.path());
        ASSERT_EQ(keldon_module_registries_create(pool_), 1);
        ASSERT_EQ(keldon_module_list_create(pool_), 1);
        for (const keldon_module_def& m : kPersistModules) {
            ASSERT_EQ(keldon_module_register(&m), 1);
        }
        ASSERT_EQ(keldon_module_install_all(&keldon_module_keys, nullptr), 1);
        ASSERT_EQ(keldon_hostid_install(&keldon_module_keys), 1);
        ASSERT_EQ(keldon_conf_init(&main_, pool_), 1);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        g_counters.clear();
    }
    void TearDown() override {
        keldon_conf_close(&main_);
        // The hosts and the server were made from pool_, so they are released before the base
        // class takes it down, the hosts ahead of the server they were added to.
        for (keldon_host* h : hosts_) {
            keldon_object_release(h);
        }
        keldon_object_release(server_);
        keldon::test::use_default_folders();
        PoolTest::TearDown();
    }
    // Number 0 makes a host without an identifier, the kind that a save passes over.
    keldon_host* host(int32_t number) {
        keldon_host* h = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, "/tmp");
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(keldon_object_set_keyreg(h, keldon_module_keys.host_registry), 1);
        EXPECT_EQ(keldon_httpd_add_host(server_, h), 1);
        if (number > 0) {
            EXPECT_EQ(keldon_hostid_set(h, number, 0), 1);
        }
        hosts_.push_back(h);
        return h;
    }
    std::string file() const { return dir_.file(KELDON_PERSIST_FILE); }
    std::vector<std::string> reports() { return keldon::test::reports_since(seen_); }
    // The files of the folder, to see that a save leaves no temporary file behind.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.path().c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") {
                    names.push_back(n);
                }
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    temp_dir dir_;
    keldon_conf_cursor main_{};
    keldon_httpd* server_ = nullptr;
    std::vector<keldon_host*> hosts_;
    uint32_t seen_ = 0;
};

using Reports = std::vector<std::string>;
using Names = std::vector<std::string>;

// Puts the text in a compact form for comparisons: no declaration, no white space between tags.
std::string compact(std::string s) {
    size_t decl = s.find("?>");
    if (decl != std::string::npos) {
        s.erase(0, decl + 2);
    }
    std::string out;
    for (char ch : s) {
        // Spaces stay in the result, so indentation by spaces would show up as a difference.
        if (ch != '\n' && ch != '\r' && ch != '\t') {
            out += ch;
        }
    }
    return out;
}

const char kBrokenMessage[] =
    "4 0 The persistent data file could not be read; the modules start from their defaults";

TEST_F(PersistTest, AMissingFileIsCreatedEmptyWithTheConfigurationsOwner) {
    // Giving a file to another user needs root, so the owner is set and checked just in that case;
    // mode 0600 is checked either way.
    bool root = geteuid() == 0;
    if (root) {
        keldon_conf_set_owner(&main_, 1, 2);
    }
    EXPECT_EQ(keldon_persist_load(server_, &main_), 1);
    EXPECT_EQ(compact(read_file(file())), "<root/>");
    EXPECT_EQ(reports(), Reports{});
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 2u);
    }
}

TEST_F(PersistTest, AFileThatIsNotXmlIsReportedAndReplacedWithAnEmptyDocument) {
    // Plain text, XML that breaks off, an empty file and raw bytes lead to the same outcome: one
    // report, a fresh empty document and a return value of 1, so a caller can go on with the
    // defaults.
    for (const char* bytes : {"this is no XML at all", "<root><server><antihack>", "", "\x01\x02\xff"}) {
        SCOPED_TRACE(bytes);
        seen_ = keldon_errlist_count();
        ASSERT_TRUE(write_file(file(), bytes));
        keldon_host* h = host(1);
        EXPECT_EQ(keldon_persist_load(server_, &main_), 1);
        EXPECT_EQ(reports(), Reports{kBrokenMessage});
        EXPECT_EQ(compact(read_file(file())), "<root/>");
        EXPECT_EQ(g_counters.count(h), 0u);  // no module was given anything
    }
}

TEST_F(PersistTest, HostEntriesGoToTheHostObjectWithTheirNumber) {
    // Of the three host entries just the one with id 3 finds its host; 9 and 0 belong to none of
    // the hosts 1 to 4 and are passed over without a report.
    ASSERT_TRUE(write_file(file(),
                           "<root><server><antihack><count>11</count></antihack>"
                           "<host><id>3</id><stats><count>33</count></stats></host>"
                           "<host><id>9</id><stats><count>99</count></stats></host>"
                           "<host><id>0</id><stats><count>1</count></stats></host>"
                           "</server></root>"));
    std::vector<keldon_host*> hosts;
    for (int32_t n = 1; n <= 4; ++n) {
        hosts.push_back(host(n));
    }
    EXPECT_EQ(keldon_persist_load(server_, &main_), 1);
    EXPECT_EQ(g_counters[server_], 11u);
    // Looked up with count because operator[] would insert an entry. persist_counter stores a
    // value whenever it reads, so no entry means that it was not called for this host.
    EXPECT_EQ(g_counters.count(hosts[0]), 0u);
    EXPECT_EQ(g_counters.count(hosts[1]), 0u);
    EXPECT_EQ(g_counters[hosts[2]], 33u);
    EXPECT_EQ(g_counters.count(hosts[3]), 0u);
    // The failing host module is reported; the others still ran.
    EXPECT_EQ(reports(), Reports{"8 0 Error while reading/setting the persistent data of module broken"});
}

TEST_F(PersistTest, SaveWritesNumberedHostsInListOrderAndRoundTrips) {
    keldon_host* plain1 = host(1);
    keldon_host* secure1 = host(2);
    keldon_host* console = host(0);  // no number: not saved
    keldon_host* plain2 = host(3);
    g_counters[server_] = 5;
    g_counters[plain1] = 10;
    g_counters[secure1] = 20;
    g_counters[console] = 99;
    g_counters[plain2] = 30;
    keldon_persist_save(server_);
    EXPECT_EQ(compact(read_file(file())),
              "<root><server><antihack><count>5</count></antihack>"
              "<host><id>1</id><stats><count>10</count></stats></host>"
              "<host><id>2</id><stats><count>20</count></stats></host>"
              "<host><id>3</id><stats><count>30</count></stats></host>"
              "</server></root>");
    EXPECT_EQ(folder(), Names{KELDON_PERSIST_FILE});

    g_counters.clear();
    EXPECT_EQ(keldon_persist_load(server_, &main_), 1);
    EXPECT_EQ(g_counters[server_], 5u);
    EXPECT_EQ(g_counters[plain1], 10u);
    EXPECT_EQ(g_counters[secure1], 20u);
    EXPECT_EQ(g_counters[plain2], 30u);
    EXPECT_EQ(g_counters.count(console), 0u);
}

TEST_F(PersistTest, EachSaveRebuildsTheFileFromWhatTheModulesWriteNow) {
    // Host 7 and the "other" element have no counterpart in the running server, so the save drops
    // them. Host 1 has no counter yet and is written as 0.
    ASSERT_TRUE(write_file(file(),
                           "<root><server><host><id>7</id><stats><count>1</count></stats></host>"
                           "<other>kept?</other></server></root>"));
    host(1);
    keldon_persist_save(server_);
    EXPECT_EQ(compact(read_file(file())),
              "<root><server><antihack><count>0</count></antihack>"
              "<host><id>1</id><stats><count>0</count></stats></host></server></root>");
}

TEST_F(PersistTest, AFailedSaveIsReportedAndLeavesWhatWasThere) {
    // A folder where the file should be: the rename fails even for root.
    ASSERT_EQ(mkdir(file().c_str(), 0700), 0);
    // A file inside keeps the folder from being empty, and reading it afterwards shows that the
    // save did not clear the way by removing it.
    ASSERT_TRUE(write_file(file() + "/inside", "kept"));
    host(1);
    keldon_persist_save(server_);
    Reports r = reports();
    // The failing module does not stop the save, which goes on as far as the rename. Its report
    // therefore comes first, then the system's text for EISDIR, then the summary.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "8 0 Error while reading/setting the persistent data of module broken");
    EXPECT_EQ(r[1], std::string("4 0 ") + std::strerror(EISDIR));
    EXPECT_EQ(r[2], "4 0 Cannot save the persistant data");
    EXPECT_EQ(read_file(file() + "/inside"), "kept");
    EXPECT_EQ(folder(), Names{KELDON_PERSIST_FILE});  // no temporary file left
}

}  // namespace
