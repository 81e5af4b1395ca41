/*
 * Runs hook lists and checks the order of the calls, the returned result and the errors of the
 * list operations. Most runs pass a Trace as the first argument: the numbered routines log
 * themselves in it and take their answers from its table, so a test fills in the answers, runs the
 * list and compares the log. The order expected is higher priority first, then registration order,
 * with named dependencies overriding both. Adding an entry after a run must lead to a new sort
 * before the next one. The last test drops the Trace and lets several threads race for the first
 * run of one list.
 */
#include "http/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::PoolTest;

// What a run saw: the order of the routines called, and per routine how often each was
// called so far (for routines that change their answer).
struct Trace {
    // Fills the table with the continue answer, so a test sets just the calls that should differ.
    // Without this the answers would be indeterminate, since the array has no initializer of its
    // own.
    Trace() {
        for (auto& row : answers) {
            for (int& a : row) {
                a = KELDON_HOOK_CONTINUE;
            }
        }
    }
    std::vector<int> order;
    int calls[8] = {};
    int answers[8][4];  // answer for the 1st, 2nd, 3rd and later calls
};

// Each N makes a separate function with its own address, which is what lets a list tell the
// routines apart. N must stay below 8, the number of rows in Trace, and the first argument must
// point to a Trace.
template <int N>
int traced(void* first, void*) noexcept {
    auto* t = static_cast<Trace*>(first);
    t->order.push_back(N);
    int call = t->calls[N]++;
    // The first three calls read columns 0 to 2 and later ones share column 3: on the fifth call
    // the counter was 4, so column 3 answers.
    return t->answers[N][call < 3 ? call : 3];
}

// Position i holds traced<i>, so an id used to register a routine is also the number that appears
// in Trace::order.
constexpr keldon_hook_fn kRoutines[] = {traced<0>, traced<1>, traced<2>, traced<3>,
                                        traced<4>, traced<5>, traced<6>, traced<7>};

// One registration: id selects the routine from kRoutines, and a null name makes an entry that no
// dependency can refer to.
struct Reg {
    int id;
    int32_t priority;
    const char* name;
};

struct Dep {
    int id;            // the entry that waits
    const char* name;  // for the entry of this name
};

// Gives each test an empty list_. The table tests make a new list for each row instead, because
// entries from an earlier row would change the order.
class HooksTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        list_ = keldon_hooks_new(pool_, 0);
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        keldon_object_release(list_);
        PoolTest::TearDown();
    }
    // Returns the ranks in the order of regs. A refused add is not checked here and would show up
    // as -1 in the result.
    std::vector<int32_t> add_all(const std::vector<Reg>& regs) {
        std::vector<int32_t> ranks;
        for (const Reg& r : regs) {
            ranks.push_back(keldon_hooks_add(list_, r.name, r.priority, kRoutines[r.id]));
        }
        return ranks;
    }
    keldon_hooks* list_ = nullptr;
};

TEST_F(HooksTest, RunOrderTable) {
    struct Case {
        const char* name;
        std::vector<Reg> regs;
        std::vector<Dep> deps;
        std::vector<int> expected;
    };
    // The expected numbers are routine ids in call order. In the chain row, 0 waits for "b" and 1
    // waits for "a", so the entry with the lowest priority runs first and the result is 2, 1, 0.
    // In the row with "z", entry 0 would lead by priority and rank, but it has to wait for 3, and
    // the others keep their order 1, 2, 3 ahead of it.
    const Case cases[] = {
        {"higher priority first: last, first, first runs second, third, first",
         {{0, KELDON_HOOK_LAST, nullptr}, {1, KELDON_HOOK_FIRST, nullptr}, {2, KELDON_HOOK_FIRST, nullptr}},
         {},
         {1, 2, 0}},
        {"equal priority keeps registration order",
         {{3, KELDON_HOOK_LAST, nullptr}, {1, KELDON_HOOK_LAST, nullptr}, {2, KELDON_HOOK_LAST, nullptr}},
         {},
         {3, 1, 2}},
        {"the three system priorities",
         {{0, KELDON_HOOK_LAST, nullptr}, {1, KELDON_HOOK_MIDDLE, nullptr}, {2, KELDON_HOOK_FIRST, nullptr}},
         {},
         {2, 1, 0}},
        {"negative and odd priorities sort as numbers",
         {{0, -5, nullptr}, {1, 7, nullptr}, {2, 0, nullptr}},
         {},
         {1, 2, 0}},
        {"a named predecessor runs first despite a lower priority",
         {{0, KELDON_HOOK_LAST, "a"}, {1, KELDON_HOOK_FIRST, "b"}},
         {{1, "a"}},
         {0, 1}},
        {"predecessors are followed through a chain of names",
         {{0, KELDON_HOOK_FIRST, "c"}, {1, KELDON_HOOK_FIRST, "b"}, {2, KELDON_HOOK_LAST, "a"}},
         {{0, "b"}, {1, "a"}},
         {2, 1, 0}},
        {"entries without dependencies keep their order around a moved one",
         {{0, KELDON_HOOK_FIRST, "x"},
          {1, KELDON_HOOK_FIRST, "y"},
          {2, KELDON_HOOK_MIDDLE, nullptr},
          {3, KELDON_HOOK_LAST, "z"}},
         {{0, "z"}},
         {1, 2, 3, 0}},
        {"a run-after name that no entry has changes nothing",
         {{0, KELDON_HOOK_LAST, "a"}, {1, KELDON_HOOK_FIRST, "b"}},
         {{1, "nobody"}},
         {1, 0}},
        {"names compare with case",
         {{0, KELDON_HOOK_LAST, "A"}, {1, KELDON_HOOK_FIRST, "b"}},
         {{1, "a"}},
         {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_hooks* list = keldon_hooks_new(pool_, 0);
        ASSERT_NE(list, nullptr);
        // Dependencies are added by rank, while the table names entries by id, and the two can
        // differ: where the ids are registered as 3, 1, 2, routine 3 is the first entry. This
        // vector translates, with -1 for ids the row does not use.
        std::vector<int32_t> rank_of_id(8, -1);
        for (const Reg& r : c.regs) {
            rank_of_id[r.id] = keldon_hooks_add(list, r.name, r.priority, kRoutines[r.id]);
            ASSERT_GE(rank_of_id[r.id], 0);
        }
        // Comes after the registrations, so the rank of each waiting id is known. The name waited
        // for need not exist: "nobody" is accepted too and simply has no effect.
        for (const Dep& d : c.deps) {
            ASSERT_EQ(keldon_hooks_add_dependency(list, rank_of_id[d.id], d.name), 1);
        }
        Trace t;
        EXPECT_EQ(keldon_hooks_run(list, &t, nullptr), KELDON_HOOK_CONTINUE);
        EXPECT_EQ(t.order, c.expected);
        // A second run uses the order already made.
        Trace again;
        keldon_hooks_run(list, &again, nullptr);
        EXPECT_EQ(again.order, c.expected);
        keldon_object_release(list);
    }
}

TEST_F(HooksTest, ResultsStopOrRestartTheList) {
    struct Case {
        const char* name;
        int answering;             // routine 0..2 that answers
        std::vector<int> answers;  // its answers on calls 1, 2, ...
        int expected_result;
        std::vector<int> expected_order;
    };
    // Results 1 and 2 keep the run going, 2 by starting over from the first routine; the other
    // values end it and become its result. For {2} on routine 1: 0 runs, 1 asks for a restart,
    // then 0 runs again, 1 now gives its second answer, continue, and 2 follows, which makes 0, 1,
    // 0, 1, 2.
    const Case cases[] = {
        {"all continue", 1, {}, 1, {0, 1, 2}},
        {"restart once makes every earlier routine run twice", 1, {2}, 1, {0, 1, 0, 1, 2}},
        {"restart from the last routine", 2, {2, 2}, 1, {0, 1, 2, 0, 1, 2, 0, 1, 2}},
        {"0 stops the list and is returned", 1, {0}, 0, {0, 1}},
        {"3 handled stops", 0, {3}, 3, {0}},
        {"4 respond stops", 1, {4}, 4, {0, 1}},
        {"5 abort stops", 2, {5}, 5, {0, 1, 2}},
        {"restart then stop", 1, {2, 4}, 4, {0, 1, 0, 1}},
        {"negative results are returned", 1, {-3}, -3, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_hooks* list = keldon_hooks_new(pool_, 0);
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < 3; i++) {
            // Equal priorities and no names leave registration order as the sole rule, and the
            // expected orders rely on that.
            ASSERT_GE(keldon_hooks_add(list, nullptr, KELDON_HOOK_FIRST, kRoutines[i]), 0);
        }
        Trace t;
        // The bound of 4 is the number of answer columns. Calls without an answer in the row keep
        // the continue set by Trace, so a restarted pass can get to the end.
        for (size_t k = 0; k < c.answers.size() && k < 4; k++) {
            t.answers[c.answering][k] = c.answers[k];
        }
        EXPECT_EQ(keldon_hooks_run(list, &t, nullptr), c.expected_result);
        EXPECT_EQ(t.order, c.expected_order);
        keldon_object_release(list);
    }
}

TEST_F(HooksTest, EmptyListReturnsContinue) {
    EXPECT_EQ(keldon_hooks_count(list_), 0);
    // Null arguments do no harm here because no routine is called to receive them.
    EXPECT_EQ(keldon_hooks_run(list_, nullptr, nullptr), KELDON_HOOK_CONTINUE);
}

TEST_F(HooksTest, SameRoutineTwiceKeepsFirstRankAndPriority) {
    // The third add repeats routine 0 with a higher priority and a name. It succeeds, but returns
    // the rank the routine already has instead of making a new entry.
    std::vector<int32_t> ranks = add_all(
        {{0, KELDON_HOOK_LAST, nullptr}, {1, KELDON_HOOK_MIDDLE, nullptr}, {0, KELDON_HOOK_FIRST, "x"}});
    EXPECT_EQ(ranks, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(keldon_hooks_count(list_), 2);
    Trace t;
    keldon_hooks_run(list_, &t, nullptr);
    EXPECT_EQ(t.order, (std::vector<int>{1, 0})) << "the repeated add must not raise the priority";
    // The next new entry still gets the next rank.
    EXPECT_EQ(keldon_hooks_add(list_, nullptr, KELDON_HOOK_LAST, kRoutines[2]), 2);
}

TEST_F(HooksTest, AddAfterRunIsSortedIntoPlace) {
    add_all({{0, KELDON_HOOK_LAST, nullptr}});
    Trace first;
    // This run settles an order with one entry in it. The later add has to undo that state, or the
    // new entry would stay behind the old one despite its higher priority.
    keldon_hooks_run(list_, &first, nullptr);
    add_all({{1, KELDON_HOOK_FIRST, nullptr}});
    Trace second;
    keldon_hooks_run(list_, &second, nullptr);
    EXPECT_EQ(second.order, (std::vector<int>{1, 0}));
}

TEST_F(HooksTest, ArgumentsReachTheRoutines) {
    // The probe must convert to a plain function pointer, so it cannot capture locals and reports
    // through statics.
    static void* seen_first;
    static void* seen_second;
    keldon_hook_fn probe = [](void* a, void* b) noexcept -> int {
        seen_first = a;
        seen_second = b;
        return 1;
    };
    ASSERT_GE(keldon_hooks_add(list_, nullptr, 1, probe), 0);
    int a = 0;
    int b = 0;
    // Two different addresses are passed, so exchanged arguments would be noticed.
    keldon_hooks_run(list_, &a, &b);
    EXPECT_EQ(seen_first, &a);
    EXPECT_EQ(seen_second, &b);
}

TEST_F(HooksTest, RankLookupAndCount) {
    add_all({{0, 5, nullptr}, {1, 9, nullptr}});
    EXPECT_EQ(keldon_hooks_count(list_), 2);
    EXPECT_EQ(keldon_hooks_rank_of(list_, kRoutines[0]), 0);
    EXPECT_EQ(keldon_hooks_rank_of(list_, kRoutines[1]), 1);
    // -1 means that the routine is not in the list, which keeps it apart from rank 0.
    EXPECT_EQ(keldon_hooks_rank_of(list_, kRoutines[2]), -1);
    // Sorting moves records but ranks stay with their routines.
    Trace t;
    // Priority 9 sorts ahead of 5, so this run exchanges the two records. A rank taken from the
    // position in the array would now be wrong.
    keldon_hooks_run(list_, &t, nullptr);
    EXPECT_EQ(keldon_hooks_rank_of(list_, kRoutines[0]), 0);
    EXPECT_EQ(keldon_hooks_rank_of(list_, kRoutines[1]), 1);
    EXPECT_EQ(keldon_hooks_dump(list_), 1);
}

TEST_F(HooksTest, ErrorsOfTheListOperations) {
    // The error is cleared before most of these calls, so that a code left by an earlier failure
    // cannot satisfy the next check.
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_add(nullptr, nullptr, 1, kRoutines[0]), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_add(list_, nullptr, 1, nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_run(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_count(nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_hooks_rank_of(nullptr, kRoutines[0]), -1);

    int32_t rank = keldon_hooks_add(list_, "a", 1, kRoutines[0]);
    keldon_error_set(0);
    // The list has one entry, so rank + 7 lies past its end. That is reported as ERANGE, apart
    // from the EINVAL for null arguments.
    EXPECT_EQ(keldon_hooks_add_dependency(list_, rank + 7, "b"), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_add_dependency(list_, rank, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_add_dependency(nullptr, rank, "b"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(HooksTest, DependencyCyclesAreRefused) {
    int32_t a = keldon_hooks_add(list_, "a", 1, kRoutines[0]);
    int32_t b = keldon_hooks_add(list_, "b", 1, kRoutines[1]);
    int32_t c = keldon_hooks_add(list_, "c", 1, kRoutines[2]);
    // Both waits point backwards in registration order, so they are accepted and leave the run
    // order at 0, 1, 2.
    ASSERT_EQ(keldon_hooks_add_dependency(list_, b, "a"), 1);
    ASSERT_EQ(keldon_hooks_add_dependency(list_, c, "b"), 1);
    keldon_error_set(0);
    EXPECT_EQ(keldon_hooks_add_dependency(list_, a, "c"), 0) << "a -> c -> b -> a";
    EXPECT_EQ(keldon_error_get(), ELOOP);
    // A wait on the entry's own name is a cycle of length one.
    EXPECT_EQ(keldon_hooks_add_dependency(list_, a, "a"), 0) << "an entry cannot wait for itself";
    Trace t;
    // The refused dependencies must leave the list able to run, with its order unchanged.
    EXPECT_EQ(keldon_hooks_run(list_, &t, nullptr), 1);
    EXPECT_EQ(t.order, (std::vector<int>{0, 1, 2}));
}

TEST_F(HooksTest, CompareFollowsTheOrderRules) {
    add_all({{0, KELDON_HOOK_LAST, "a"}, {1, KELDON_HOOK_FIRST, "b"}, {2, KELDON_HOOK_FIRST, "c"}});
    ASSERT_EQ(keldon_hooks_add_dependency(list_, 2, "a"), 1);
    // Reads the storage directly, so that index and rank agree. A run before this point could move
    // the records and make a, b and c point at the wrong entries.
    auto* e = reinterpret_cast<keldon_hook*>(list_->entries->elements);  // registration order before a run
    const keldon_hook* a = &e[0];
    const keldon_hook* b = &e[1];
    const keldon_hook* c = &e[2];
    EXPECT_EQ(keldon_hooks_runs_after(c, a), 1);
    EXPECT_EQ(keldon_hooks_runs_after(a, c), 0);
    // c has the higher priority, yet it compares as later because its wait for "a" is decided
    // before priority is looked at.
    EXPECT_GT(keldon_hooks_compare(c, a), 0);
    EXPECT_LT(keldon_hooks_compare(a, c), 0);
    EXPECT_LT(keldon_hooks_compare(b, a), 0) << "higher priority first";
    // Ranks 1 and 2 break the tie, so distinct entries with the same priority still have a
    // definite order.
    EXPECT_LT(keldon_hooks_compare(b, c), 0) << "equal priority: lower rank first";
    EXPECT_EQ(keldon_hooks_compare(b, b), 0);
}

// Lists are shared by every connection thread and sorted on their first run; many
// threads running an unsorted list at once must all see the one finished order.
TEST_F(HooksTest, FirstRunsFromManyThreadsAgree) {
    // Static because the check routines are captureless. It is atomic since the threads count in
    // it at once, and it is reset below in case the test is repeated in one process.
    static std::atomic<int> bad;
    bad = 0;
    keldon_hooks* list = keldon_hooks_new(pool_, 0);
    ASSERT_NE(list, nullptr);
    // Each routine checks that the routine that must precede it has run in this pass.
    struct Pass {
        int last = -1;
    };
    // The routines count mismatches instead of asserting, so one final check covers every thread.
    static constexpr keldon_hook_fn kChecks[] = {
        [](void* f, void*) noexcept -> int {
            auto* p = static_cast<Pass*>(f);
            bad += p->last != -1;
            p->last = 0;
            return 1;
        },
        [](void* f, void*) noexcept -> int {
            auto* p = static_cast<Pass*>(f);
            bad += p->last != 0;
            p->last = 1;
            return 1;
        },
        [](void* f, void*) noexcept -> int {
            auto* p = static_cast<Pass*>(f);
            bad += p->last != 1;
            p->last = 2;
            return 1;
        },
    };
    // Added in the reverse of the required order. An unsorted pass would start with check 2, find
    // last at -1 instead of 1 and raise the count.
    keldon_hooks_add(list, nullptr, KELDON_HOOK_LAST, kChecks[2]);
    keldon_hooks_add(list, nullptr, KELDON_HOOK_MIDDLE, kChecks[1]);
    keldon_hooks_add(list, nullptr, KELDON_HOOK_FIRST, kChecks[0]);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        // Nothing has run the list before the threads start, so the first sort happens while they
        // compete for it. Each makes 200 runs, 1600 together.
        threads.emplace_back([list] {
            for (int k = 0; k < 200; k++) {
                Pass p;
                if (keldon_hooks_run(list, &p, nullptr) != 1 || p.last != 2) {
                    bad++;
                }
            }
        });
    }
    // The threads use the list until they end, so they are joined before the count is read and the
    // list is released.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    keldon_object_release(list);
}

}  // namespace
