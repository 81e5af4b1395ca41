/*
 * Tests library threads from the outside: the context a routine starts with, the references it
 * gives back, how stop requests and wakes end blocking waits, and how the event primitive behaves.
 * In the usual pattern a captureless routine receives a pointer to a record on the test's stack,
 * writes its findings there and sets an Event. The test reads those findings after waiting for
 * that Event, which is what lets plain, non-atomic fields cross threads and keeps the record alive
 * while the routine uses it. ThreadTest installs a base pool and registry around each of its tests
 * and checks at the end that thread contexts have let go of the pool. Where a thread must already
 * be blocked, the tests look up its current system call in /proc rather than trust a fixed sleep.
 */
#include "runtime/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "tests/support/pool_fixture.h"

namespace {

// Also passed as a poll time-out, so a lost wake shows up as a wrong result instead of a hang. It
// has to fit in int32_t for those calls.
constexpr uint32_t kPatience = 30000;  // ms before a wait counts as lost

// Ties one library event to a scope. Copying is disabled because two copies would each destroy the
// event, and because waiters and setters on other threads work on its address.
struct Event {
    keldon_llevent e;
    Event() { keldon_llevent_init(&e); }
    ~Event() { keldon_llevent_destroy(&e); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void set() { keldon_llevent_set(&e); }
    // True when the event was set before the patience ran out.
    bool wait(uint32_t ms = kPatience) {
        // Starts as "timed out", so a call that fails without writing it cannot pass for a set
        // event. A time-out also returns 1, which is why both values are checked.
        int32_t timed_out = 1;
        return keldon_llevent_timed_wait(&e, ms, &timed_out) == 1 && timed_out == 0;
    }
};

// Holds both ends open for its whole life. With the write end open, a read on the empty pipe
// blocks instead of reporting end of file, so a test decides what ends the wait.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Counts change without the object's lock, so they are read the same way.
int32_t refs(void* obj) {
    // The argument is untyped for convenience, but it must point to a library object that can be
    // viewed as a keldon_object.
    return std::atomic_ref<int32_t>(static_cast<keldon_object*>(obj)->refcount)
        .load(std::memory_order_acquire);
}

// A thread frees its context after its routine has returned: wait for it to happen.
bool wait_refs(void* obj, int32_t n) {
    // At most 3000 steps of 10 ms, about the same 30 s as kPatience. Only an exact match ends the
    // loop early, so a count that stays above or below n uses up the whole time.
    for (int i = 0; i < 3000 && refs(obj) != n; i++) {
        keldon_sleep_ms(10);
    }
    // Reads the count once more, so a change during the last sleep still counts.
    return refs(obj) == n;
}

// Takes the registry's lock for the count, since threads of the library may be joining or leaving
// the list at the same moment.
uint32_t members(keldon_registry* reg) {
    keldon_object_lock(reg);
    uint32_t n = keldon_array_count(reg->members);
    keldon_object_unlock(reg);
    return n;
}

// The kernel's thread id, not the pthread handle: it is the name of the thread's directory under
// /proc/self/task, which wait_in_syscall opens.
pid_t own_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Waits until the thread sits in the given system call, so a wake surely finds it
// blocked there rather than on its way.
bool wait_in_syscall(pid_t tid, long nr) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 3000; i++) {
        // Opened afresh each round to get the thread's present state. The first field is the
        // system call number while the thread is blocked in one, and the word "running" while it
        // runs.
        std::ifstream f(path);
        long current = -1;
        // The extraction itself must be tested: on "running" it fails and stores 0, which is the
        // number of read on x86-64 and would look like a match.
        if (f >> current && current == nr) {
            return true;
        }
        keldon_sleep_ms(10);
    }
    return false;
}

// Runs the body on a library thread and waits for it to end (the thread object is
// released at once, as most starters do).
template <class F>
bool run_thread(keldon_mempool* pool, F& body) {
    // The routine must be a plain function pointer, so the body travels by address through this
    // box. Box and body live on the callers' stacks, which is why the function waits for done
    // before it returns.
    struct Box {
        F* body;
        Event done;
    } box{&body, {}};
    keldon_thread* t = keldon_thread_new(
        pool,
        [](void* p) {
            auto* b = static_cast<Box*>(p);
            (*b->body)();
            // Set after the body has returned, so the caller sees all its writes. The thread's
            // context may still exist at this point; a test that depends on its end uses wait_refs
            // as well.
            b->done.set();
        },
        &box);
    if (t == nullptr) {
        return false;
    }
    keldon_object_release(t);
    return box.done.wait();
}

// Gives the test's thread a base pool and registry of its own, so that tests can count references
// and members on objects nothing else uses.
class ThreadTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // Threads retain the base pool from their own side, so it needs its lock.
        base_pool_ = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        base_registry_ = keldon_registry_new(nullptr);
        ASSERT_NE(base_pool_, nullptr);
        ASSERT_NE(base_registry_, nullptr);
        keldon_thread_set_pool(base_pool_, KELDON_BASE);
        keldon_thread_set_registry(base_registry_, KELDON_BASE);
    }
    void TearDown() override {
        // Tests may leave current values set, so those are cleared along with the bases. All slots
        // must be empty before the count is checked, as the base slot accounts for a reference of
        // its own.
        keldon_thread_set_registry(nullptr, KELDON_CURRENT);
        keldon_thread_set_pool(nullptr, KELDON_CURRENT);
        keldon_thread_set_registry(nullptr, KELDON_BASE);
        keldon_thread_set_pool(nullptr, KELDON_BASE);
        // The 1 left is the fixture's own reference. It is awaited rather than read once because a
        // context is freed some time after its routine reported done.
        EXPECT_TRUE(wait_refs(base_pool_, 1)) << "a thread context still holds the base pool";
        keldon_object_release(base_registry_);
        keldon_object_release(base_pool_);
        PoolTest::TearDown();
    }
    keldon_mempool* base_pool_ = nullptr;
    keldon_registry* base_registry_ = nullptr;
};

// A snapshot of what the library tells the calling thread about itself. record() has to run on the
// thread under test; the fields are compared elsewhere later.
struct Seen {
    keldon_thread_context* ctx = nullptr;
    keldon_mempool* base_pool = nullptr;
    keldon_registry* base_registry = nullptr;
    // Null is the expected answer for the current pool and registry, so these start as a non-null
    // marker: a record() that did not run cannot pass. The -1 values below serve the same end
    // where 0 is expected.
    keldon_mempool* pool = reinterpret_cast<keldon_mempool*>(1);
    keldon_registry* registry = reinterpret_cast<keldon_registry*>(1);
    int32_t last_error = -1;
    int stop = -1;
    void record() {
        ctx = keldon_thread_context_get();
        base_pool = keldon_thread_get_pool(KELDON_BASE);
        base_registry = keldon_thread_get_registry(KELDON_BASE);
        pool = keldon_thread_get_pool(KELDON_CURRENT);
        registry = keldon_thread_get_registry(KELDON_CURRENT);
        last_error = keldon_error_get();
        stop = keldon_thread_stop_requested();
    }
};

TEST_F(ThreadTest, NewThreadHasTheStartersBasesAndEmptyCurrentOnes) {
    // The starter gets a current pool, a current registry and an error first, so that anything
    // wrongly inherited by the new thread would differ from the null and 0 expected below.
    keldon_registry* current_registry = keldon_registry_new(pool_);
    keldon_thread_set_pool(pool_, KELDON_CURRENT);
    keldon_thread_set_registry(current_registry, KELDON_CURRENT);
    keldon_error_set(EEXIST);
    // Taken before the thread exists; both counts must be back at these values once it has gone.
    int32_t base_refs = refs(base_pool_);
    uint32_t listed = members(base_registry_);

    Seen seen;
    auto body = [&] {
        seen.record();
        // Sets a different error on the new thread; the starter's EEXIST must survive it.
        keldon_error_set(EPIPE);
    };
    ASSERT_TRUE(run_thread(pool_, body));
    EXPECT_NE(seen.ctx, nullptr);
    EXPECT_NE(seen.ctx, keldon_thread_context_get());
    EXPECT_EQ(seen.base_pool, base_pool_);
    EXPECT_EQ(seen.base_registry, base_registry_);
    EXPECT_EQ(seen.pool, nullptr);
    EXPECT_EQ(seen.registry, nullptr);
    EXPECT_EQ(seen.last_error, 0) << "the last error is the thread's own";
    EXPECT_EQ(seen.stop, 0);
    EXPECT_EQ(keldon_error_get(), EEXIST);

    EXPECT_TRUE(wait_refs(base_pool_, base_refs)) << "the context is freed when the routine returns";
    EXPECT_EQ(members(base_registry_), listed) << "the thread object went with its last reference";
    // Detached here, before the test gives up its own reference, because TearDown would clear the
    // slot only after that.
    keldon_thread_set_registry(nullptr, KELDON_CURRENT);
    keldon_object_release(current_registry);
}

TEST_F(ThreadTest, ThreadStartedFromALibraryThreadInheritsItsBases) {
    Seen inner;
    auto body = [&] {
        // The middle thread's own base pool is the outer one's.
        auto nested = [&] { inner.record(); };
        // Waits inside the middle thread, so nested and inner outlive the innermost routine. The
        // middle thread sets no bases itself: what inner sees has passed through two starts.
        EXPECT_TRUE(run_thread(nullptr, nested));
    };
    ASSERT_TRUE(run_thread(pool_, body));
    EXPECT_EQ(inner.base_pool, base_pool_);
    EXPECT_EQ(inner.base_registry, base_registry_);
    EXPECT_EQ(inner.pool, nullptr);
}

TEST_F(ThreadTest, RoutineMayReleaseTheStartersReference) {
    struct Arg {
        keldon_thread* self = nullptr;
        Event go, done;
    } arg;
    arg.self = keldon_thread_new(
        pool_,
        [](void* p) {
            auto* a = static_cast<Arg*>(p);
            // self is assigned only once keldon_thread_new has returned, which may be after the
            // routine began. Reading it before go could find null.
            a->go.wait();
            keldon_object_release(a->self);  // the last reference: the thread's own went at start
            a->done.set();
        },
        &arg);
    ASSERT_NE(arg.self, nullptr);
    EXPECT_EQ(refs(keldon_thread_context_get()), 1)
        << "the thread object holds no reference on the starter's context, whose count has no lock";
    arg.go.set();
    EXPECT_TRUE(arg.done.wait());
    // One of the two references is the fixture's own, the other goes when TearDown clears this
    // thread's base slot. A third would belong to the ended thread's context.
    EXPECT_TRUE(wait_refs(base_pool_, 2));
    EXPECT_EQ(members(base_registry_), 0u);
}

TEST_F(ThreadTest, NullArguments) {
    EXPECT_EQ(keldon_thread_new(pool_, nullptr, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_thread_cancel(nullptr);
    EXPECT_EQ(keldon_thread_wake(nullptr), 0);
    EXPECT_EQ(keldon_waker_wake(nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // A null array with a count of 1 is refused. With a count of 0 it is a valid call, which
    // cached_routine uses as a plain wait.
    EXPECT_EQ(keldon_waker_poll(nullptr, 1, 0), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_thread_stop_requested(), 0) << "a thread the library did not start";
}

// One run on a (possibly cached) thread: it records its context, leaves it dirty and
// waits until it is asked to stop.
struct CachedRun {
    Event go, recorded, done;
    bool reused = false;
    Seen seen;
    // Outside the results the tests expect from a poll (-1, 0 or a count), so a field that was not
    // written stands out.
    int poll_result = -2;
};

// Lives as long as the underlying thread, not the routine: finding it true means an earlier run
// used the same thread.
thread_local bool t_ran_before = false;

void cached_routine(void* p) {
    auto* r = static_cast<CachedRun*>(p);
    // Holds the run back until the test has sent its late cancel to the previous one, so a
    // misdirected stop would show up in record().
    r->go.wait();
    r->reused = t_ran_before;
    t_ran_before = true;
    r->seen.record();
    // With no descriptors and no time to wait, this returns 0 unless a wake left over from an
    // earlier run is pending.
    r->poll_result = keldon_waker_poll(nullptr, 0, 0);
    keldon_error_set(EPIPE);
    keldon_thread_push_pool(0);  // left for the end of the run to free
    r->recorded.set();
    // The flag is tested again after each return, so a poll that ends for another reason does not
    // end the run.
    while (!keldon_thread_stop_requested()) {
        keldon_waker_poll(nullptr, 0, static_cast<int32_t>(kPatience));
    }
    r->done.set();
}

TEST_F(ThreadTest, CachedThreadStartsEachRoutineWithAFreshContext) {
    // A deque because emplace_back leaves existing elements where they are: routines hold pointers
    // to their runs, and a run with its events cannot be copied or moved.
    std::deque<CachedRun> runs;
    keldon_thread* previous = nullptr;
    int reused = 0;
    // No single start is sure to get the idle thread, so up to 100 are tried until two have reused
    // one.
    for (int attempt = 0; attempt < 100 && reused < 2; attempt++) {
        SCOPED_TRACE(attempt);
        CachedRun& r = runs.emplace_back();
        keldon_thread* t = keldon_thread_new(pool_, cached_routine, &r);
        ASSERT_NE(t, nullptr);
        // A late request to the ended run must not reach the routine now on its thread.
        keldon_thread_cancel(previous);
        r.go.set();
        ASSERT_TRUE(r.recorded.wait());
        EXPECT_EQ(r.seen.base_pool, base_pool_);
        EXPECT_EQ(r.seen.pool, nullptr);
        EXPECT_EQ(r.seen.registry, nullptr);
        EXPECT_EQ(r.seen.last_error, 0);
        EXPECT_EQ(r.seen.stop, 0);
        EXPECT_EQ(r.poll_result, 0) << "no wake pending";
        keldon_thread_cancel(t);
        ASSERT_TRUE(r.done.wait());
        // The previous thread object is kept until its successor has finished, so the late cancel
        // above works on an object that still exists. On the first attempt there is none, and the
        // cancel gets null.
        if (previous != nullptr) {
            keldon_object_release(previous);
        }
        previous = t;
        reused += r.reused ? 1 : 0;
        keldon_sleep_ms(20);  // lets the thread go idle
    }
    keldon_object_release(previous);
    EXPECT_EQ(reused, 2) << "an idle thread takes the next routine";
}

TEST_F(ThreadTest, EveryRunningRoutineHasAThreadOfItsOwn) {
    // Idle threads first, fewer than the routines that must run side by side.
    for (int i = 0; i < 3; i++) {
        auto quick = [] {};
        ASSERT_TRUE(run_thread(pool_, quick));
    }
    keldon_sleep_ms(20);
    // More than the three threads the loop above can have left idle. Being constexpr, it can be
    // used in the routine without a capture, which a function pointer could not carry.
    constexpr int kRoutines = 12;
    struct Shared {
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        Event all_started, release, all_ended;
    } shared;
    for (int i = 0; i < kRoutines; i++) {
        keldon_thread* t = keldon_thread_new(
            pool_,
            [](void* p) {
                auto* s = static_cast<Shared*>(p);
                // The increment returns the new value, so exactly one routine sees 12 and sets the
                // event. That number is reached only if no routine is queued behind a blocked one.
                if (++s->started == kRoutines) {
                    s->all_started.set();
                }
                s->release.wait();
                if (++s->ended == kRoutines) {
                    s->all_ended.set();
                }
            },
            &shared);
        ASSERT_NE(t, nullptr);
        keldon_object_release(t);
    }
    EXPECT_TRUE(shared.all_started.wait()) << "a routine waited for another one's thread";
    // The event stays set, so one call lets all twelve routines go.
    shared.release.set();
    EXPECT_TRUE(shared.all_ended.wait());
}

// What a blocked routine and its test share. tid may be read once started is set, the results once
// done is set. No byte is written while a stop is being tested, so data cannot be what ended the
// wait.
struct Blocked {
    Pipe pipe;
    Event started, done;
    pid_t tid = 0;
    int result = -2;
    int32_t error = 0;
    int stop = -1;
};

TEST_F(ThreadTest, StopEndsAReadBlockedOnAPipe) {
    Blocked b;
    keldon_thread* t = keldon_thread_new(
        pool_,
        [](void* p) {
            auto* s = static_cast<Blocked*>(p);
            s->tid = own_tid();
            s->started.set();
            char c;
            ssize_t n;
            // The loop every blocking reader has: EINTR, then the stop flag.
            while ((n = read(s->pipe.fd[0], &c, 1)) < 0 && errno == EINTR &&
                   !keldon_thread_stop_requested()) {
            }
            s->result = static_cast<int>(n);
            // Saved before the next library call, which could change errno.
            s->error = n < 0 ? errno : 0;
            s->stop = keldon_thread_stop_requested();
            s->done.set();
        },
        &b);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(b.started.wait());
    // started is set just before the read, so it does not prove that the thread is blocked. This
    // does, and the case under test is a stop that finds the thread inside the call.
    ASSERT_TRUE(wait_in_syscall(b.tid, SYS_read));
    keldon_thread_cancel(t);
    bool ended = b.done.wait();
    if (!ended) {
        EXPECT_EQ(write(b.pipe.fd[1], "x", 1), 1);  // let it go before the pipe closes
        b.done.wait();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(b.result, -1);
    EXPECT_EQ(b.error, EINTR);
    EXPECT_EQ(b.stop, 1);
    keldon_object_release(t);
}

// A thread routine that polls the pipe of its Blocked record with the given poll.
template <int (*Poll)(pollfd*, uint32_t, int32_t) noexcept>
void poll_routine(void* p) {
    auto* s = static_cast<Blocked*>(p);
    s->tid = own_tid();
    s->started.set();
    pollfd fd{s->pipe.fd[0], POLLIN, 0};
    // No time limit: on the empty pipe, a stop request has to end this.
    s->result = Poll(&fd, 1, -1);
    s->error = keldon_error_get();
    s->stop = keldon_thread_stop_requested();
    s->done.set();
}

TEST_F(ThreadTest, StopEndsWaitLoopsWhenEverItArrives) {
    struct Case {
        const char* name;
        keldon_thread_routine routine;
        int32_t error;      // of a poll; 0: an event wait
        bool wait_blocked;  // cancel once it sits in ppoll, else at once
    };
    // The poll function is a template argument, so each instantiation is a plain function that
    // fits keldon_thread_routine and needs no room in the record.
    keldon_thread_routine poll_pipe = poll_routine<keldon_waker_poll>;
    keldon_thread_routine stoppable_poll = poll_routine<keldon_waker_poll_stoppable>;
    auto event_loop = [](void* p) {
        auto* s = static_cast<Blocked*>(p);
        s->tid = own_tid();
        s->started.set();
        Event never;
        int32_t timed_out = 0;
        // The event is not set by anyone, so each wait lasts its 20 ms and the stop is seen at the
        // next check. Testing the flag last gives at least one wait, so result is written even if
        // the stop came first.
        do {
            s->result = keldon_llevent_timed_wait(&never.e, 20, &timed_out);
        } while (!keldon_thread_stop_requested());
        // Holds the time-out flag here, not an error number; the test does not compare it for this
        // case.
        s->error = timed_out;
        s->stop = keldon_thread_stop_requested();
        s->done.set();
    };
    const Case cases[] = {
        {"poll asked to stop before it waits", poll_pipe, EINTR, false},
        {"poll asked to stop while it waits", poll_pipe, EINTR, true},
        {"stop-only poll asked to stop before it waits", stoppable_poll, ECANCELED, false},
        {"stop-only poll asked to stop while it waits", stoppable_poll, ECANCELED, true},
        {"event wait loop", event_loop, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Blocked b;
        keldon_thread* t = keldon_thread_new(pool_, c.routine, &b);
        ASSERT_NE(t, nullptr);
        // In the other cases the cancel follows the start directly and may come before the routine
        // has begun. The request must then be remembered until the routine looks.
        if (c.wait_blocked) {
            ASSERT_TRUE(b.started.wait());
            ASSERT_TRUE(wait_in_syscall(b.tid, SYS_ppoll));
        }
        keldon_thread_cancel(t);
        ASSERT_TRUE(b.done.wait());
        EXPECT_EQ(b.stop, 1);
        if (c.error != 0) {
            EXPECT_EQ(b.result, -1);
            EXPECT_EQ(b.error, c.error);
        } else {
            // A timed-out event wait is still a successful call, hence 1.
            EXPECT_EQ(b.result, 1);
        }
        keldon_object_release(t);
    }
}

TEST_F(ThreadTest, WakeIsNeverLost) {
    struct Arg {
        Pipe pipe;
        Event recorded, go, done;
        // Recorded and retained by the routine, released by the test at the end of the case.
        keldon_waker* waker = nullptr;
        pid_t tid = 0;
        int first = -2, second = -2;
        int32_t error = 0;
        int stop = -1;
    };
    enum class Via { thread, waker };
    struct Case {
        const char* name;
        Via via;
        bool while_waiting;
    } cases[] = {
        {"thread woken before it waits", Via::thread, false},
        {"recorded waker woken before the wait", Via::waker, false},
        {"recorded waker woken during the wait", Via::waker, true},
        {"thread woken during the wait", Via::thread, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arg a;
        keldon_thread* t = keldon_thread_new(
            pool_,
            [](void* p) {
                auto* s = static_cast<Arg*>(p);
                s->waker = keldon_waker_self();
                keldon_object_retain(s->waker);  // as a socket records its waiter
                s->tid = own_tid();
                s->recorded.set();
                // An early wake arrives before or during this event wait, which must not use it
                // up: it belongs to the poll below.
                s->go.wait();
                pollfd fd{s->pipe.fd[0], POLLIN, 0};
                // The pipe stays empty, so -1 with EINTR can come only from the wake; a lost one
                // would give 0 after the full patience.
                s->first = keldon_waker_poll(&fd, 1, static_cast<int32_t>(kPatience));
                s->error = keldon_error_get();
                // Does not wait, so a wake that was counted twice would show as -1 here instead of
                // 0.
                s->second = keldon_waker_poll(&fd, 1, 0);
                s->stop = keldon_thread_stop_requested();
                s->done.set();
            },
            &a);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(a.recorded.wait());
        auto wake = [&] {
            EXPECT_EQ(c.via == Via::thread ? keldon_thread_wake(t) : keldon_waker_wake(a.waker), 1);
        };
        if (!c.while_waiting) {
            wake();
        }
        a.go.set();
        if (c.while_waiting) {
            ASSERT_TRUE(wait_in_syscall(a.tid, SYS_ppoll));
            wake();
        }
        ASSERT_TRUE(a.done.wait());
        EXPECT_EQ(a.first, -1);
        EXPECT_EQ(a.error, EINTR);
        EXPECT_EQ(a.second, 0) << "one wake ends one wait";
        EXPECT_EQ(a.stop, 0) << "a wake is no stop request";
        keldon_object_release(a.waker);
        keldon_object_release(t);
    }
}

// A wake that cannot end a wait, a stop-only poll or (on a quiet thread, which gets no
// signal) a plain read, is kept: only the byte ends that wait, and the next interruptible
// poll ends at once.
TEST_F(ThreadTest, AWakeThatCannotEndAWaitIsKeptForTheNextPoll) {
    struct Arg {
        Pipe pipe;
        Event started, done;
        bool quiet = false;
        pid_t tid = 0;
        long first = -2;
        int first_errno = 0, next = -2;
        int32_t error = 0;
    };
    struct Case {
        const char* name;
        bool quiet;
        long syscall;  // where the first wait sits
    } cases[] = {{"stop-only poll", false, SYS_ppoll}, {"read of a quiet thread", true, SYS_read}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arg a;
        a.quiet = c.quiet;
        keldon_thread* t = keldon_thread_new(
            pool_,
            [](void* p) {
                auto* s = static_cast<Arg*>(p);
                // Made quiet before started is set, so the test's wake cannot arrive while the
                // thread would still get a signal.
                if (s->quiet) {
                    keldon_waker_set_quiet(keldon_waker_self(), 1);
                }
                s->tid = own_tid();
                s->started.set();
                pollfd fd{s->pipe.fd[0], POLLIN, 0};
                char byte;
                s->first = s->quiet ? read(s->pipe.fd[0], &byte, 1)
                                    : keldon_waker_poll_stoppable(&fd, 1, static_cast<int32_t>(kPatience));
                s->first_errno = errno;
                // The stop-only poll reports the byte but leaves it in the pipe, while the plain
                // read has taken it. Draining it here means the next poll finds an empty pipe in
                // both cases.
                if (!s->quiet) {
                    (void)!read(s->pipe.fd[0], &byte, 1);
                }
                s->next = keldon_waker_poll(&fd, 1, static_cast<int32_t>(kPatience));
                s->error = keldon_error_get();
                s->done.set();
            },
            &a);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(a.started.wait());
        ASSERT_TRUE(wait_in_syscall(a.tid, c.syscall));
        // The wake goes first, while the thread is known to be blocked, and the byte second. A
        // first result of 1, one byte read or one descriptor ready, then shows that the byte ended
        // the wait.
        EXPECT_EQ(keldon_thread_wake(t), 1);
        ASSERT_EQ(write(a.pipe.fd[1], "x", 1), 1);
        ASSERT_TRUE(a.done.wait());
        EXPECT_EQ(a.first, 1) << "the wake ended the first wait: " << a.first_errno;
        EXPECT_EQ(a.next, -1) << "the wake was kept";
        EXPECT_EQ(a.error, EINTR);
        keldon_object_release(t);
    }
    EXPECT_EQ(keldon_waker_set_quiet(nullptr, 1), 0);
}

TEST_F(ThreadTest, WakeRacingTheStartOfAWaitEndsExactlyThatWait) {
    // Each round's wake lands somewhere between the waiter's check of its flags and its
    // sleep; none may be lost (the wait would run out of patience) or left over.
    constexpr int kRounds = 500;
    struct Arg {
        Pipe pipe;
        Event done;
        // The two counters pass rounds back and forth: the test stores i in turn to open a round,
        // the waiter stores i in finished to close it. Both start at -1 because 0 is a real round.
        std::atomic<int> turn{-1};
        std::atomic<int> finished{-1};
        int interrupted = 0;
        int leftover = -2;
    } a;
    keldon_thread* t = keldon_thread_new(
        pool_,
        [](void* p) {
            auto* s = static_cast<Arg*>(p);
            pollfd fd{s->pipe.fd[0], POLLIN, 0};
            for (int i = 0; i < kRounds; i++) {
                // Also watches the stop flag, so that a cancel after a failed round gets the
                // waiter through the remaining ones although turn no longer advances.
                while (s->turn.load() != i && !keldon_thread_stop_requested()) {
                    sched_yield();
                }
                if (keldon_waker_poll(&fd, 1, static_cast<int32_t>(kPatience)) == -1 &&
                    keldon_error_get() == EINTR) {
                    s->interrupted++;
                }
                s->finished.store(i);
            }
            s->leftover = keldon_waker_poll(&fd, 1, 0);
            s->done.set();
        },
        &a);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < kRounds; i++) {
        a.turn.store(i);
        // Round 0 wakes at once, round 63 after 63 yields, and round 64 starts again at none.
        for (int spin = 0; spin < i % 64; spin++) {
            sched_yield();  // varies where in the waiter's path the wake lands
        }
        EXPECT_EQ(keldon_thread_wake(t), 1);
        while (a.finished.load() != i) {
            sched_yield();
        }
        // interrupted is a plain int, readable here because the waiter wrote it before storing
        // finished. After round 0 it must be 1, after round 499 it must be 500.
        if (a.interrupted != i + 1) {
            break;  // a lost wake: the waiter ran out of patience
        }
    }
    if (a.interrupted != kRounds) {
        keldon_thread_cancel(t);  // ends the remaining rounds after a failed one
    }
    ASSERT_TRUE(a.done.wait());
    EXPECT_EQ(a.interrupted, kRounds);
    EXPECT_EQ(a.leftover, 0) << "one wake ends one wait";
    keldon_object_release(t);
}

TEST_F(ThreadTest, PollReportsReadyDescriptorsAndTimeouts) {
    Pipe p;
    pollfd fd{p.fd[0], POLLIN, 0};
    // Nothing has been written yet and no wait is allowed, so the answer is 0 descriptors.
    EXPECT_EQ(keldon_waker_poll(&fd, 1, 0), 0);
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    EXPECT_EQ(keldon_waker_poll(&fd, 1, static_cast<int32_t>(kPatience)), 1);
    EXPECT_TRUE(fd.revents & POLLIN);
    // The calling thread's own waker, made on first use.
    keldon_waker* self = keldon_waker_self();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(keldon_waker_self(), self);
    EXPECT_EQ(keldon_waker_wake(self), 1);
    // The byte written above is still unread, so descriptor and wake are both ready. The poll
    // reports the wake first, and the next one returns 1 for the same byte.
    EXPECT_EQ(keldon_waker_poll(&fd, 1, static_cast<int32_t>(kPatience)), -1) << "the wake comes first";
    EXPECT_EQ(keldon_error_get(), EINTR);
    EXPECT_EQ(keldon_waker_poll(&fd, 1, 0), 1);
}

TEST_F(ThreadTest, ExitInsideNoexceptCodeEndsOnlyTheThread) {
    struct Arg {
        Event reached;
        std::atomic<bool> after{false};
    } arg;
    int32_t base_refs = refs(base_pool_);
    keldon_thread* t = keldon_thread_new(
        pool_,
        [](void* p) {
            auto* a = static_cast<Arg*>(p);
            // Left unpopped on purpose: the exit has to clean it up along with the context.
            keldon_thread_push_pool(0);
            a->reached.set();
            keldon_thread_exit(3);
            a->after = true;
        },
        &arg);
    ASSERT_NE(t, nullptr);
    keldon_object_release(t);
    ASSERT_TRUE(arg.reached.wait());
    // Has to come before the check of after: once the context is gone the thread is past its
    // routine, so the flag can no longer change.
    EXPECT_TRUE(wait_refs(base_pool_, base_refs));
    EXPECT_FALSE(arg.after);

    keldon_thread_exit(0);  // not a library thread: nothing happens
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Resident memory of the process, in bytes.
[[maybe_unused]] uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    // The first number is the total size, the second the resident part, both in pages.
    statm >> pages >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ThreadTest, MemoryABurstOfThreadsFreedGoesBackWhenTheBurstEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory themselves";
#else
    // Each thread's blocks come from its own arena of the C library, which keeps them
    // after they are freed unless they are given back.
    constexpr int kThreads = 80;
    constexpr int kBlocks = 32;
    constexpr size_t kBlock = 64 * 1024;  // under the size the C library maps on its own
    struct Shared {
        std::atomic<int> allocated{0}, freed{0}, ended{0};
        Event done;
    } sh;
    uint64_t before = resident_bytes();
    for (int i = 0; i < kThreads; i++) {
        keldon_thread* t = keldon_thread_new(
            pool_,
            [](void* p) {
                auto* s = static_cast<Shared*>(p);
                std::vector<char*> blocks;
                for (int b = 0; b < kBlocks; b++) {
                    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
                    // Writing to each block makes its pages resident; malloc alone may only
                    // reserve addresses, and there would be little to give back.
                    std::memset(blocks.back(), 1, kBlock);
                }
                // All run at once, and all have freed before the first one ends.
                s->allocated++;
                // Holds every thread until all 80 have their blocks, so the process really reaches
                // the full amount at one time.
                while (s->allocated.load() < kThreads) {
                    sched_yield();
                }
                for (char* b : blocks) {
                    std::free(b);
                }
                s->freed++;
                while (s->freed.load() < kThreads) {
                    sched_yield();
                }
                if (++s->ended == kThreads) {
                    s->done.set();
                }
            },
            &sh);
        ASSERT_NE(t, nullptr);
        keldon_object_release(t);
    }
    ASSERT_TRUE(sh.done.wait());
    // 80 threads times 32 blocks of 64 KiB is 160 MiB. The test allows a quarter of it, 40 MiB, to
    // remain above the starting level.
    uint64_t held = kThreads * kBlocks * kBlock;
    uint64_t after = resident_bytes();
    for (int i = 0; i < 100 && after > before + held / 4; i++) {
        keldon_sleep_ms(20);  // the last routines are still on their way out
        after = resident_bytes();
    }
    EXPECT_LT(after, before + held / 4)
        << "still resident of the " << held << " bytes freed: " << after - before;
#endif
}

TEST_F(ThreadTest, ForkedChildStartsThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot run threads in a child forked from a threaded process";
#endif
    // Leave idle threads in the cache, then fork: the child has none of them.
    for (int i = 0; i < 2; i++) {
        auto quick = [] {};
        ASSERT_TRUE(run_thread(pool_, quick));
    }
    keldon_sleep_ms(20);
    // fork copies only the calling thread. Whatever the library remembers about idle threads is
    // copied with the memory, but the threads are not.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto ran = [] {};
        // _exit skips the exit handlers and stream flushing of the copied test process. The exit
        // code carries the result: 0 if the routine ran, 1 if not.
        _exit(run_thread(nullptr, ran) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells a child killed by a signal from one that ended with a code; only the latter has a
    // meaningful exit status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the routine went to a thread the child does not have";
}

TEST(LleventTest, ManualReset) {
    Event ev;
    int32_t timed_out = -1;
    ev.set();
    EXPECT_EQ(keldon_llevent_wait(&ev.e), 1);
    EXPECT_EQ(keldon_llevent_wait(&ev.e), 1) << "it stays set";
    EXPECT_EQ(keldon_llevent_timed_wait(&ev.e, kPatience, &timed_out), 1);
    EXPECT_EQ(timed_out, 0);
    keldon_llevent_reset(&ev.e);
    EXPECT_EQ(ev.e.signalled, 0);
    // A time-out is not a failure: the call returns 1 and reports it through timed_out, here after
    // 30 ms on the cleared event.
    EXPECT_EQ(keldon_llevent_timed_wait(&ev.e, 30, &timed_out), 1);
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(keldon_llevent_timed_wait(&ev.e, 0, &timed_out), 1);
    EXPECT_EQ(timed_out, 1) << "a zero time-out on a clear event";
}

TEST(LleventTest, SetReleasesEveryWaiter) {
    // This suite has no fixture, so the test sets up its own thread's context before it starts
    // others.
    ASSERT_TRUE(keldon_thread_context_ensure());
    constexpr int kWaiters = 4;
    struct Shared {
        Event ev, all_waiting, all_done;
        std::atomic<int> waiting{0}, done{0};
    } s;
    for (int i = 0; i < kWaiters; i++) {
        keldon_thread* t = keldon_thread_create(
            [](void* p) {
                auto* sh = static_cast<Shared*>(p);
                // Counted just before the wait, so some threads may not be blocked yet when the
                // event is set. They still get through, because the event stays set.
                if (++sh->waiting == kWaiters) {
                    sh->all_waiting.set();
                }
                keldon_llevent_wait(&sh->ev.e);
                if (++sh->done == kWaiters) {
                    sh->all_done.set();
                }
            },
            &s);
        ASSERT_NE(t, nullptr);
        keldon_object_release(t);
    }
    ASSERT_TRUE(s.all_waiting.wait());
    s.ev.set();
    EXPECT_TRUE(s.all_done.wait());
}

TEST(LleventTest, NullArguments) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    // A bare event instead of the Event wrapper, so that the result of init can be checked.
    keldon_llevent ev;
    ASSERT_EQ(keldon_llevent_init(&ev), 1);
    int32_t timed_out = 0;
    // The event is valid here; the call is refused because it has nowhere to report a time-out.
    EXPECT_EQ(keldon_llevent_timed_wait(&ev, 1, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_llevent_init(nullptr), 0);
    EXPECT_EQ(keldon_llevent_wait(nullptr), 0);
    EXPECT_EQ(keldon_llevent_timed_wait(nullptr, 1, &timed_out), 0);
    // These three return nothing, so the test is that a null event leaves the process running.
    keldon_llevent_set(nullptr);
    keldon_llevent_reset(nullptr);
    keldon_llevent_destroy(nullptr);
    keldon_llevent_destroy(&ev);
}

}  // namespace
