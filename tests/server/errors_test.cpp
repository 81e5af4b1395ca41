/*
 * Exercises the error list kept for the whole process: appending records, reading them by index,
 * asking for the highest severity of a context pair, and visiting or freeing the strings of a
 * single record. The fixture notes the count in base_ when a test begins, and the tests then
 * address their own records as base_, base_ + 1 and so on. The case that needs a process without a
 * list runs its checks in a death-test child. The concurrent case lets six writers append while a
 * reader walks the list, then checks count, order and stable addresses.
 */
#include "server/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "tests/support/pool_fixture.h"

namespace {

// A null string becomes the visible text "<null>", because building a std::string from a null
// pointer is undefined.
std::string text(const keldon_string* s) {
    return s == nullptr ? "<null>" : keldon_string_cstr(s);
}

// The list belongs to the process and only grows, so each test works above the records
// that were there when it began and uses contexts of its own.
class ErrlistTest : public keldon::test::PoolTest {
protected:
    // Create runs before each fixture test, so it has to return 1 for a list that already exists
    // too. The count is read only after that.
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(keldon_errlist_create(), 1);
        base_ = keldon_errlist_count();
    }
    // Index of the first record the running test adds, which holds only while nothing else in the
    // process appends.
    uint32_t base_ = 0;
};

TEST(ErrlistWithoutList, ReportsLeaveNothingAndDoNotFail) {
    // Run in a fresh process, where no list was ever made (as in "--stop").
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child would not reach the parent, so the checks are folded into
    // ok and passed on as the exit code. EPERM is set first and read last, which shows that the
    // calls in between leave the last error alone.
    EXPECT_EXIT(
        {
            keldon_thread_context_ensure();
            keldon_error_set(EPERM);
            bool ok = !keldon_errlist_exists();
            keldon_errlist_add(0, 16, KELDON_SEVERITY_CRITICAL, "lost", "f", 1, 2, "k");
            ok = ok && keldon_errlist_get(0) == nullptr && keldon_errlist_count() == 0 &&
                 keldon_errlist_max_severity(0, 16) == 0 && keldon_error_get() == EPERM;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrlistTest, RecordKeepsEveryFieldAndTheEndIsNull) {
    // The arguments are subcontext, context, severity, message, file, line, column and key, so 12
    // and 8 must come back as line and column.
    keldon_errlist_add(0, 16, KELDON_SEVERITY_ERROR, "Bad port value", "/etc/keldon.conf", 12, 8,
                       "root/server/host@0/port");
    // A report without a place in a file: null file and key must stay null pointers and not turn
    // into empty strings.
    keldon_errlist_add(0, KELDON_CONTEXT_SERVER, KELDON_SEVERITY_WARNING, "Cannot listen to the console port",
                       nullptr, 0, 0, nullptr);
    ASSERT_EQ(keldon_errlist_count(), base_ + 2);

    const keldon_errlist_entry* e = keldon_errlist_get(base_);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e->message), "Bad port value");
    EXPECT_EQ(text(e->file), "/etc/keldon.conf");
    EXPECT_EQ(text(e->key), "root/server/host@0/port");
    EXPECT_EQ(e->context, 16);
    EXPECT_EQ(e->subcontext, 0);
    EXPECT_EQ(e->severity, KELDON_SEVERITY_ERROR);
    EXPECT_EQ(e->line, 12);
    EXPECT_EQ(e->column, 8);

    const keldon_errlist_entry* f = keldon_errlist_get(base_ + 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->file, nullptr);
    EXPECT_EQ(f->key, nullptr);
    EXPECT_EQ(f->line, 0);

    // The count is one past the last index, so get returns null there. UINT32_MAX tries the far
    // end of the index type, where adding one would wrap to 0.
    EXPECT_EQ(keldon_errlist_get(keldon_errlist_count()), nullptr);
    EXPECT_EQ(keldon_errlist_get(UINT32_MAX), nullptr);
}

TEST_F(ErrlistTest, MaxSeverityPerContext) {
    // Host element 1000 keeps these contexts clear of other tests in the same process.
    const int32_t plain = 16 + 2 * 1000, secure = plain + 1, quiet = plain + 2;
    // The contexts are 2016, 2017 and 2018. The critical record stands between two weaker ones, so
    // neither the first nor the last record can pass for the maximum.
    keldon_errlist_add(0, plain, KELDON_SEVERITY_WARNING, "w", nullptr, 0, 0, nullptr);
    keldon_errlist_add(0, plain, KELDON_SEVERITY_CRITICAL, "c", nullptr, 0, 0, nullptr);
    keldon_errlist_add(0, plain, KELDON_SEVERITY_ERROR, "e", nullptr, 0, 0, nullptr);
    keldon_errlist_add(0, secure, KELDON_SEVERITY_WARNING, "w", nullptr, 0, 0, nullptr);
    keldon_errlist_add(1, quiet, KELDON_SEVERITY_CRITICAL, "other subcontext", nullptr, 0, 0, nullptr);

    EXPECT_EQ(keldon_errlist_max_severity(0, plain), KELDON_SEVERITY_CRITICAL);
    EXPECT_EQ(keldon_errlist_max_severity(0, secure), KELDON_SEVERITY_WARNING);
    EXPECT_EQ(keldon_errlist_max_severity(0, quiet), 0) << "subcontext must match exactly";
    EXPECT_EQ(keldon_errlist_max_severity(1, quiet), KELDON_SEVERITY_CRITICAL);
    // Context 2116 has no record, and the answer for that is 0.
    EXPECT_EQ(keldon_errlist_max_severity(0, plain + 100), 0);
}

TEST_F(ErrlistTest, SameTextTwiceIsTwoRecordsAndSeverityZeroIsDropped) {
    keldon_errlist_add(0, 3000, KELDON_SEVERITY_ERROR, "twice", nullptr, 0, 0, nullptr);
    keldon_errlist_add(0, 3000, KELDON_SEVERITY_ERROR, "twice", nullptr, 0, 0, nullptr);
    // Three calls raise the count by two: equal texts are not merged, and a record of severity
    // none is not stored.
    keldon_errlist_add(0, 3000, KELDON_SEVERITY_NONE, "dropped", nullptr, 0, 0, nullptr);
    ASSERT_EQ(keldon_errlist_count(), base_ + 2);
    EXPECT_NE(keldon_errlist_get(base_), keldon_errlist_get(base_ + 1));
    EXPECT_EQ(text(keldon_errlist_get(base_ + 1)->message), "twice");
}

TEST_F(ErrlistTest, AddKeepsTheCallersLastError) {
    // The code is in place before the report, so the test fails if add clears it or leaves one of
    // its own.
    keldon_error_set(ENOENT);
    keldon_errlist_add(0, 3001, KELDON_SEVERITY_WARNING, "x", "f", 1, 1, "k");
    EXPECT_EQ(keldon_error_get(), ENOENT);
}

TEST_F(ErrlistTest, ReportMadeDuringARequestOutlivesItsRegistryAndPool) {
    // A console connection reports while its request's pool and registry are current;
    // both end with the request, the record must not.
    keldon_mempool* saved_pool = keldon_thread_get_pool(KELDON_CURRENT);
    keldon_registry* saved_reg = keldon_thread_get_registry(KELDON_CURRENT);
    keldon_mempool* request_pool = keldon_mempool_new(nullptr, 0, 0);
    keldon_registry* request_reg = keldon_registry_new(request_pool);
    ASSERT_NE(request_reg, nullptr);
    keldon_thread_set_pool(request_pool, KELDON_CURRENT);
    keldon_thread_set_registry(request_reg, KELDON_CURRENT);
    keldon_errlist_add(0, 3002, KELDON_SEVERITY_ERROR, "from a request", "conf", 3, 4, "root/console/port");
    // The saved registry and pool become current again before the release, so the thread is never
    // left pointing at objects that are gone.
    keldon_thread_set_registry(saved_reg, KELDON_CURRENT);
    keldon_thread_set_pool(saved_pool, KELDON_CURRENT);
    // The registry was made from request_pool and therefore goes first.
    keldon_object_release(request_reg);
    keldon_object_release(request_pool);

    const keldon_errlist_entry* e = keldon_errlist_get(base_);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e->message), "from a request");
    EXPECT_EQ(text(e->key), "root/console/port");
    EXPECT_EQ(text(e->file), "conf");
}

TEST_F(ErrlistTest, RecordsStayInPlaceWhileThreadsAppendAndRead) {
    const keldon_errlist_entry* first = nullptr;
    // The anchor takes index base_, so the writers' records begin at base_ + 1. Its address is
    // compared again after 9000 more appends.
    keldon_errlist_add(0, 3003, KELDON_SEVERITY_WARNING, "anchor", nullptr, 0, 0, nullptr);
    first = keldon_errlist_get(base_);
    ASSERT_NE(first, nullptr);

    constexpr int kWriters = 6, kEach = 1500;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([t] {
            keldon_thread_context_ensure();
            for (int i = 0; i < kEach; ++i) {
                char msg[32];
                std::snprintf(msg, sizeof msg, "%d:%d", t, i);
                keldon_errlist_add(0, 4000 + t, KELDON_SEVERITY_WARNING + (i % 2) * 4, msg, nullptr, i, t,
                                   nullptr);
            }
            keldon_thread_context_free();
        });
    }
    // A reader walks the list while it grows, as the pipe loop and the console do.
    std::thread reader([&] {
        while (!done.load()) {
            // The count is read once per pass. An index below it must already lead to a complete
            // record, whatever is appended meanwhile.
            uint32_t n = keldon_errlist_count();
            for (uint32_t i = base_ + 1; i < n; ++i) {
                const keldon_errlist_entry* e = keldon_errlist_get(i);
                if (e == nullptr || e->message == nullptr || e->context < 4000 ||
                    e->context >= 4000 + kWriters) {
                    // Faults are counted, so the walk goes on and the main thread judges the total
                    // after the join.
                    bad_reads++;
                    continue;
                }
                std::string expect = std::to_string(e->context - 4000) + ":" + std::to_string(e->line);
                if (text(e->message) != expect) {
                    bad_reads++;
                }
            }
            std::this_thread::yield();
        }
    });
    for (auto& w : writers) {
        w.join();
    }
    // Set only after the writers are joined, so the reader keeps walking for as long as the list
    // grows.
    done = true;
    reader.join();

    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(keldon_errlist_count(), base_ + 1 + kWriters * kEach);
    EXPECT_EQ(keldon_errlist_get(base_), first) << "an early record moved while the list grew";
    EXPECT_EQ(text(first->message), "anchor");
    for (int t = 0; t < kWriters; ++t) {
        EXPECT_EQ(keldon_errlist_max_severity(0, 4000 + t), KELDON_SEVERITY_ERROR);
    }
    // Each writer's records appear in its own order.
    std::vector<int> next(kWriters, 0);
    for (uint32_t i = base_ + 1; i < keldon_errlist_count(); ++i) {
        const keldon_errlist_entry* e = keldon_errlist_get(i);
        int t = e->context - 4000;
        // Records of different writers may interleave, but for one t the lines must run 0, 1, 2
        // and so on; next[t] is the line expected next.
        ASSERT_EQ(e->line, next[t]++);
    }
}

struct counting_visitor {
    // Must stay the first member, since count_visit casts the visitor pointer back to the whole
    // struct.
    keldon_visitor base;
    int seen;
    // Number of the call that is refused. With -1 none is, as seen counts up from 0.
    int refuse_at;
};

// Returns non-zero to go on and 0 to stop. A null item stops the walk without being counted, so a
// routine that passed one on would fail the test by its result.
int count_visit(void* item, keldon_visitor* v) {
    auto* c = reinterpret_cast<counting_visitor*>(v);
    if (item == nullptr) {
        return 0;
    }
    return ++c->seen != c->refuse_at;
}

TEST_F(ErrlistTest, EntryRoutinesVisitAndReleaseTheThreeStrings) {
    keldon_errlist_entry e{};
    e.message = keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, "m");
    e.file = keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, "f");
    counting_visitor v{{count_visit}, 0, -1};
    EXPECT_EQ(keldon_errlist_entry_visit(&e, &v.base), 1);
    EXPECT_EQ(v.seen, 2) << "a null key is not visited";
    e.key = keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, "k");
    // With three strings set, refusing the second must end the walk: the result is 0 and seen
    // stays at 2.
    counting_visitor refuse{{count_visit}, 0, 2};
    EXPECT_EQ(keldon_errlist_entry_visit(&e, &refuse.base), 0);
    EXPECT_EQ(refuse.seen, 2);
    // The record lies on the stack, so the routine may release only the strings it holds, and it
    // sets the three fields to null.
    EXPECT_EQ(keldon_errlist_entry_free(&e), 1);
    EXPECT_EQ(e.message, nullptr);
    EXPECT_EQ(e.key, nullptr);
    EXPECT_EQ(e.file, nullptr);
}

}  // namespace
