#include "runtime/thread.h"

#include <assert.h>
#include <malloc.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <new>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/wake_window.h"

using keldon::detail::fail;

// One run of a routine: its stop flag and pending wake. A fresh one per run, so a
// cached thread starts every routine with the flags clear, and a late cancel of an
// ended run reaches nobody.
struct keldon_waker : keldon_object {
    pthread_t thread;
    int32_t active;   // the thread runs the routine; SIGURG may be sent
    int32_t quiet;    // never SIGURG: the thread waits only in keldon_waker_poll and its stop-only form
    int32_t pending;  // a wake not yet taken by keldon_waker_poll
    // While the thread sits in keldon_waker_poll with its eventfd in the poll set, a wake
    // writes the eventfd instead of sending SIGURG; `written` tells the poller to drain it.
    // A poll that only a stop ends (keldon_waker_poll_stoppable) sets polling 2: a wake
    // then stays pending without touching the thread.
    int32_t polling;
    int32_t written;
    int event_fd;
    std::atomic<int32_t> stop;
};

namespace {

// ---- wake signal -------------------------------------------------------------------

void wake_handler(int) {}

pthread_once_t g_wake_once = PTHREAD_ONCE_INIT;
int g_wake_error = 0;

void install_wake() {
    struct sigaction sa {};
    sa.sa_handler = wake_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read or write blocked in the woken thread must return EINTR.
    sa.sa_flags = SA_NODEFER;
    if (sigaction(SIGURG, &sa, nullptr) != 0) {
        g_wake_error = errno;
    }
}

int64_t now_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) noexcept {
    if (ns < 0) {
        ns = 0;
    }
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// ---- wakers ------------------------------------------------------------------------

pthread_key_t g_waker_key;
pthread_once_t g_waker_once = PTHREAD_ONCE_INIT;
bool g_waker_key_ok = false;
// The key's value on this thread, read by every stop check; the key stays for its
// destructor.
thread_local keldon_waker* t_waker = nullptr;

void set_waker(keldon_waker* w) noexcept {
    if (pthread_setspecific(g_waker_key, w) == 0) {
        t_waker = w;
    }
}

void waker_deactivate(keldon_waker* w) noexcept {
    keldon_object_lock(w);
    w->active = 0;
    keldon_object_unlock(w);
}

// Frees the waker made for a thread the library did not start, when it ends.
void waker_key_destructor(void* value) {
    t_waker = nullptr;
    auto* w = static_cast<keldon_waker*>(value);
    waker_deactivate(w);
    keldon_object_release(w);
}

void make_waker_key() {
    g_waker_key_ok = pthread_key_create(&g_waker_key, waker_key_destructor) == 0;
}

keldon_waker* current_waker() noexcept {
    if (t_waker != nullptr) {
        return t_waker;
    }
    pthread_once(&g_waker_once, make_waker_key);
    return nullptr;
}

keldon_waker* waker_new() noexcept {
    // On the heap and in no registry: the thread object, the running thread and the
    // sockets that record it hold it from different threads, hence its own mutex.
    auto* w =
        keldon::detail::new_object<keldon_waker>(nullptr, KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED);
    if (w == nullptr) {
        return nullptr;
    }
    w->thread = pthread_t{};
    w->active = 0;
    w->quiet = 0;
    w->pending = 0;
    w->polling = 0;
    w->written = 0;
    w->event_fd = -1;
    new (&w->stop) std::atomic<int32_t>(0);
    return w;
}

void waker_signal(keldon_waker* w, bool stop) noexcept {
    keldon_object_lock(w);
    if (stop) {
        w->stop.store(1);
    }
    w->pending = 1;
    if (w->polling == 2 && !stop) {
        // Kept for the next interruptible wait.
    } else if (w->polling) {
        // One write is enough until the poller drains it.
        if (!w->written) {
            uint64_t one = 1;
            if (write(w->event_fd, &one, sizeof one) == sizeof one) {
                w->written = 1;
            } else {
                pthread_kill(w->thread, SIGURG);  // interrupts the ppoll just as well
            }
        }
    } else if (w->active && !w->quiet) {
        pthread_kill(w->thread, SIGURG);
    }
    keldon_object_unlock(w);
}

// Takes the pending wake; 1 when there was one or a stop is requested.
int waker_take(keldon_waker* w) noexcept {
    keldon_object_lock(w);
    int woken = w->pending || w->stop.load();
    w->pending = 0;
    keldon_object_unlock(w);
    return woken;
}

// ---- per-thread eventfd ------------------------------------------------------------

// The eventfd a thread polls with, made on its first keldon_waker_poll, kept across the
// routines a cached thread runs and closed when the thread ends.
struct wake_fd {
    int fd = -1;
    bool tried = false;
    ~wake_fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

thread_local wake_fd t_wake_fd;
pthread_once_t g_wake_fd_once = PTHREAD_ONCE_INIT;

// The forking thread's eventfd is shared with the parent; the child makes its own.
void wake_fd_after_fork() {
    if (t_wake_fd.fd >= 0) {
        close(t_wake_fd.fd);
    }
    t_wake_fd.fd = -1;
    t_wake_fd.tried = false;
}

void wake_fd_init() {
    pthread_atfork(nullptr, nullptr, wake_fd_after_fork);
}

// -1 when none can be had (descriptors exhausted): the poll then waits for SIGURG.
int thread_wake_fd() noexcept {
    if (!t_wake_fd.tried) {
        t_wake_fd.tried = true;
        pthread_once(&g_wake_fd_once, wake_fd_init);
        t_wake_fd.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return t_wake_fd.fd;
}

// Marks the thread as polling with fd, unless a wake is pending or a stop requested;
// with stop_only a pending wake does not count and stays.
bool waker_enter_poll(keldon_waker* w, int fd, bool stop_only) noexcept {
    keldon_object_lock(w);
    bool woken = w->stop.load() || (!stop_only && w->pending);
    if (woken) {
        if (!stop_only) {
            w->pending = 0;
        }
    } else {
        w->polling = stop_only ? 2 : 1;
        w->event_fd = fd;
    }
    keldon_object_unlock(w);
    return !woken;
}

// Ends the polling; drains the eventfd when a wake wrote it or it was found ready. With
// take, also takes the pending wake: true when there was one or a stop is requested
// (with stop_only, only a stop counts and a wake stays pending).
bool waker_leave_poll(keldon_waker* w, bool take, bool ready, bool stop_only = false) noexcept {
    keldon_object_lock(w);
    w->polling = 0;
    w->event_fd = -1;
    bool drain = w->written != 0 || ready;
    w->written = 0;
    bool woken = take && (w->stop.load() || (!stop_only && w->pending));
    if (woken && !stop_only) {
        w->pending = 0;
    }
    keldon_object_unlock(w);
    if (drain) {
        uint64_t count;
        // Nonblocking; every write came before polling was cleared.
        (void)!read(t_wake_fd.fd, &count, sizeof count);
    }
    return woken;
}

// keldon_waker_poll with the thread's eventfd among the fds: no signal and no change of
// the signal mask on the way. With stop_only (keldon_waker_poll_stoppable) only a stop
// ends it, with ECANCELED.
int poll_with_wake_fd(keldon_waker* w, int wfd, pollfd* fds, uint32_t count, int32_t timeout_ms,
                      bool stop_only) noexcept {
    const int32_t woken_error = stop_only ? ECANCELED : EINTR;
    constexpr uint32_t kOnStack = 16;
    pollfd local[kOnStack];
    pollfd* all = local;
    if (count >= kOnStack) {
        all = new (std::nothrow) pollfd[count + 1];
        if (all == nullptr) {
            return keldon::detail::fail_index(ENOMEM);
        }
    }
    struct freer {
        pollfd* p;
        pollfd* local;
        ~freer() {
            if (p != local) {
                delete[] p;
            }
        }
    } free_all{all, local};
    for (uint32_t i = 0; i < count; i++) {
        all[i] = fds[i];
    }
    all[count] = pollfd{wfd, POLLIN, 0};
    int64_t deadline = timeout_ms >= 0 ? now_ns() + int64_t{timeout_ms} * 1000000 : 0;
    for (;;) {
        if (!waker_enter_poll(w, wfd, stop_only)) {
            return keldon::detail::fail_index(woken_error);
        }
        timespec left = to_timespec(deadline - now_ns());
        int r = ppoll(all, count + 1, timeout_ms >= 0 ? &left : nullptr, nullptr);
        int e = errno;
        bool wake_ready = r > 0 && all[count].revents != 0;
        int ready = wake_ready ? r - 1 : r;
        // Ready descriptors win; a wake that came with them stays pending for the next call.
        if (ready > 0 || r == 0) {
            waker_leave_poll(w, false, wake_ready);
            for (uint32_t i = 0; i < count; i++) {
                fds[i].revents = all[i].revents;
            }
            return ready;
        }
        if (waker_leave_poll(w, true, wake_ready, stop_only)) {
            return keldon::detail::fail_index(woken_error);
        }
        if (r < 0 && e != EINTR) {
            return keldon::detail::fail_index(e);
        }
    }
}

// ---- thread cache ------------------------------------------------------------------

// An idle thread waiting for its next routine; lives on that thread's stack.
struct worker {
    // Posted once per hand-over. A semaphore of its own rather than a condition on the
    // cache mutex: the woken thread goes straight to its routine without taking that
    // mutex, which every start and every idle thread of the process shares.
    sem_t ready;
    pthread_t self;
    // Stored with release before the post and read with acquire after it: the routine's
    // record is seen whole whatever the semaphore itself orders.
    std::atomic<keldon_thread*> job;
    worker* next;
    // Hand-overs that have yet to post ready outside the cache mutex (counted up under
    // it); the thread keeps ready and itself alive until none is left.
    std::atomic<int32_t> signalling;
};

// Enough idle threads for the streams of a few hundred busy HTTP/2 connections; an idle
// one costs little more than the touched pages of its stack.
constexpr int kMaxIdle = 256;
constexpr int kIdleSeconds = 30;

pthread_mutex_t g_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
worker* g_idle = nullptr;
int g_idle_count = 0;
pthread_once_t g_cache_once = PTHREAD_ONCE_INIT;

// A forked child has none of the parent's idle threads.
void cache_after_fork() {
    pthread_mutex_init(&g_cache_mutex, nullptr);
    g_idle = nullptr;
    g_idle_count = 0;
}

void cache_init() {
    pthread_atfork(nullptr, nullptr, cache_after_fork);
}

// Hands the thread object to an idle thread; false when none waits.
bool cache_hand_over(keldon_thread* t) noexcept {
    pthread_mutex_lock(&g_cache_mutex);
    worker* w = g_idle;
    if (w != nullptr) {
        g_idle = w->next;
        g_idle_count--;
        t->handle = w->self;
        w->job.store(t, std::memory_order_release);
        w->signalling.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&g_cache_mutex);
    if (w == nullptr) {
        return false;
    }
    // Outside the mutex, so that it is held only for the list.
    sem_post(&w->ready);
    w->signalling.fetch_sub(1, std::memory_order_release);
    return true;
}

// Waits as an idle thread for a routine; null when the cache is full or nothing came
// within the idle time, and the thread then ends.
keldon_thread* cache_wait(worker* w) noexcept {
    pthread_mutex_lock(&g_cache_mutex);
    if (g_idle_count >= kMaxIdle) {
        pthread_mutex_unlock(&g_cache_mutex);
        return nullptr;
    }
    w->job.store(nullptr, std::memory_order_relaxed);
    w->next = g_idle;
    g_idle = w;
    g_idle_count++;
    pthread_mutex_unlock(&g_cache_mutex);
    timespec deadline = to_timespec(now_ns() + int64_t{kIdleSeconds} * 1000000000);
    for (;;) {
        if (sem_clockwait(&w->ready, CLOCK_MONOTONIC, &deadline) == 0) {
            return w->job.load(std::memory_order_acquire);
        }
        if (errno == EINTR) {
            continue;  // a wake meant for an earlier run
        }
        pthread_mutex_lock(&g_cache_mutex);
        bool listed = false;
        for (worker** p = &g_idle; *p != nullptr; p = &(*p)->next) {
            if (*p == w) {
                *p = w->next;
                g_idle_count--;
                listed = true;
                break;
            }
        }
        pthread_mutex_unlock(&g_cache_mutex);
        if (listed) {
            return nullptr;
        }
        // Handed a routine just as the time ran out: its post is on its way.
        while (sem_wait(&w->ready) != 0) {
        }
        return w->job.load(std::memory_order_acquire);
    }
}

// ---- thread objects ----------------------------------------------------------------

thread_local std::jmp_buf* t_exit = nullptr;

void thread_destroy(keldon_object* obj) {
    auto* t = static_cast<keldon_thread*>(obj);
    if (t->creator_context != nullptr) {
        keldon_object_release(t->creator_context);
        t->creator_context = nullptr;
    }
    if (t->waker != nullptr) {
        keldon_object_release(t->waker);
        t->waker = nullptr;
    }
}

int thread_visit(void* obj, keldon_visitor* v) {
    return keldon_object_visit_item(static_cast<keldon_thread*>(obj)->creator_context, v);
}

// The starter's base pool and registry, in a context object of the thread's own. The
// starter's context itself is not shared: its reference count has no lock, and the
// thread object may be released last on another thread.
keldon_thread_context* creator_snapshot() noexcept {
    keldon_thread_context* c = keldon_thread_context_new(nullptr);
    if (c == nullptr) {
        return nullptr;
    }
    if (keldon_mempool* p = keldon_thread_get_pool(KELDON_BASE)) {
        keldon_object_retain(p);
        c->base_pool = p;
    }
    if (keldon_registry* r = keldon_thread_get_registry(KELDON_BASE)) {
        keldon_object_retain(r);
        c->base_registry = r;
    }
    return c;
}

// Runs one routine on the calling thread; false when it ended with keldon_thread_exit.
// ---- memory after a burst -------------------------------------------------------------

// Routines running now, and the most seen since the last give-back.
std::atomic<int32_t> g_running{0};
std::atomic<int32_t> g_running_peak{0};
// Bursts smaller than this leave little behind.
constexpr int32_t kBurstThreads = 64;

void routine_started() noexcept {
    int32_t now = g_running.fetch_add(1, std::memory_order_relaxed) + 1;
    int32_t peak = g_running_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_running_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// When a burst of routines is over (those running fell to a quarter of the peak), the
// memory their threads freed goes back to the system once: the C library keeps it in its
// per-thread arenas otherwise, long after the burst. A steady load never moves the count
// that far, so it never pays for this.
void routine_ended() noexcept {
    int32_t now = g_running.fetch_sub(1, std::memory_order_relaxed) - 1;
    int32_t peak = g_running_peak.load(std::memory_order_relaxed);
    if (peak >= kBurstThreads && now * 4 <= peak &&
        g_running_peak.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
        malloc_trim(0);
    }
}

bool run(keldon_thread* t) noexcept {
    routine_started();
    keldon_thread_context* ctx = keldon_thread_context_new(nullptr);
    if (ctx != nullptr && !keldon_thread_set_context(ctx, 0)) {
        keldon_object_release(ctx);
        ctx = nullptr;
    }
    if (ctx != nullptr) {
        keldon_thread_set_pool(t->creator_context->base_pool, KELDON_BASE);
        keldon_thread_set_registry(t->creator_context->base_registry, KELDON_BASE);
    }
    keldon_thread_routine routine = t->routine;
    void* argument = t->argument;
    keldon_waker* w = t->waker;
    keldon_object_retain(w);
    keldon_object_lock(w);
    w->thread = pthread_self();
    w->active = 1;
    keldon_object_unlock(w);
    set_waker(w);
    keldon_object_release(t);

    // keldon_thread_exit comes back here: unwinding through the routine's noexcept
    // frames would end the process.
    std::jmp_buf env;
    bool exited = false;
    if (setjmp(env) == 0) {
        t_exit = &env;
        routine(argument);
    } else {
        exited = true;
    }
    t_exit = nullptr;

    waker_deactivate(w);
    set_waker(nullptr);
    keldon_object_release(w);
    keldon_thread_context_free();
    routine_ended();
    return !exited;
}

void* thread_start(void* arg) {
    auto* job = static_cast<keldon_thread*>(arg);
    worker self{};
    bool cacheable = sem_init(&self.ready, 0, 0) == 0;
    self.self = pthread_self();
    while (job != nullptr && run(job) && cacheable) {
        job = cache_wait(&self);
    }
    if (cacheable) {
        // A hand-over may still be posting this thread's semaphore.
        while (self.signalling.load(std::memory_order_acquire) != 0) {
            sched_yield();
        }
        sem_destroy(&self.ready);
    }
    return nullptr;
}

}  // namespace

keldon_thread* keldon_thread_new(keldon_mempool* pool, keldon_thread_routine routine,
                                 void* argument) noexcept {
    if (routine == nullptr) {
        return keldon::detail::fail_null<keldon_thread>(EINVAL);
    }
    // Cancel relies on the wake signal, and the new thread on the waker key.
    if (!keldon_os_install_wake_signal()) {
        return nullptr;
    }
    current_waker();
    if (!g_waker_key_ok) {
        return keldon::detail::fail_null<keldon_thread>(EAGAIN);
    }
    pthread_once(&g_cache_once, cache_init);
    // Never listed: the starter and the running thread hold it by reference and let it go
    // themselves, and listing it in the base registry, which every thread shares, would
    // make each start and end take that registry's lock and walk its whole list.
    auto* t = keldon::detail::new_object<keldon_thread>(pool, KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED);
    if (t == nullptr) {
        return nullptr;
    }
    t->routine = routine;
    t->argument = argument;
    t->creator_context = nullptr;
    t->handle = pthread_t{};
    t->waker = nullptr;
    if (!keldon_object_set_destructor(t, thread_destroy, thread_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(t);
        return nullptr;
    }
    t->creator_context = creator_snapshot();
    t->waker = waker_new();
    if (t->creator_context == nullptr || t->waker == nullptr) {
        keldon::detail::error_keeper keep;
        keldon_object_release(t);
        return nullptr;
    }
    keldon_object_retain(t);  // the new thread's reference
    if (cache_hand_over(t)) {
        return t;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, KELDON_THREAD_STACK_SIZE);
        if (rc == 0) {
            rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        }
        if (rc == 0) {
            rc = pthread_create(&t->handle, &attr, thread_start, t);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        keldon_object_release(t);
        keldon_object_release(t);
        return keldon::detail::fail_null<keldon_thread>(rc);
    }
    return t;
}

keldon_thread* keldon_thread_create(keldon_thread_routine routine, void* argument) noexcept {
    return keldon_thread_new(keldon_thread_pool(), routine, argument);
}

void keldon_thread_cancel(keldon_thread* thread) noexcept {
    if (thread != nullptr && thread->waker != nullptr) {
        waker_signal(thread->waker, true);
    }
}

int keldon_thread_wake(keldon_thread* thread) noexcept {
    if (thread == nullptr || thread->waker == nullptr) {
        return fail(EINVAL);
    }
    waker_signal(thread->waker, false);
    return 1;
}

int keldon_thread_stop_requested() noexcept {
    keldon_waker* w = current_waker();
    return w != nullptr && w->stop.load() ? 1 : 0;
}

void keldon_thread_exit(int32_t) noexcept {
    if (t_exit == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    std::longjmp(*t_exit, 1);
}

void keldon_sleep_ms(int32_t ms) noexcept {
    if (ms <= 0) {
        return;
    }
    timespec deadline = to_timespec(now_ns() + int64_t{ms} * 1000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int keldon_os_install_wake_signal() noexcept {
    pthread_once(&g_wake_once, install_wake);
    return g_wake_error == 0 ? 1 : fail(g_wake_error);
}

keldon_waker* keldon_waker_self() noexcept {
    if (keldon_waker* w = current_waker()) {
        return w;
    }
    if (!g_waker_key_ok) {
        return keldon::detail::fail_null<keldon_waker>(ENOMEM);
    }
    if (!keldon_os_install_wake_signal()) {
        return nullptr;
    }
    keldon_waker* w = waker_new();
    if (w == nullptr) {
        return nullptr;
    }
    w->thread = pthread_self();
    w->active = 1;
    if (pthread_setspecific(g_waker_key, w) != 0) {
        keldon_object_release(w);
        return keldon::detail::fail_null<keldon_waker>(ENOMEM);
    }
    t_waker = w;
    return w;
}

int keldon_waker_set_quiet(keldon_waker* waker, int quiet) noexcept {
    if (waker == nullptr) {
        return fail(EINVAL);
    }
    keldon_object_lock(waker);
    waker->quiet = quiet ? 1 : 0;
    keldon_object_unlock(waker);
    return 1;
}

int keldon_waker_wake(keldon_waker* waker) noexcept {
    if (waker == nullptr) {
        return fail(EINVAL);
    }
    waker_signal(waker, false);
    return 1;
}

namespace {

// keldon_waker_poll (interruptible) and keldon_waker_poll_stoppable (stop_only).
int waker_poll(pollfd* fds, uint32_t count, int32_t timeout_ms, bool stop_only) noexcept {
    if (fds == nullptr && count > 0) {
        return keldon::detail::fail_index(EINVAL);
    }
    keldon_waker* w = keldon_waker_self();
    if (w == nullptr) {
        return -1;
    }
    if (int wfd = thread_wake_fd(); wfd >= 0) {
        return poll_with_wake_fd(w, wfd, fds, count, timeout_ms, stop_only);
    }
    // Without an eventfd: SIGURG stays blocked but inside ppoll, so that a wake or stop
    // sent between the check and the wait still interrupts it.
    int64_t deadline = timeout_ms >= 0 ? now_ns() + int64_t{timeout_ms} * 1000000 : 0;
    keldon::detail::wake_window window;
    for (;;) {
        if (stop_only ? w->stop.load() != 0 : waker_take(w) != 0) {
            return keldon::detail::fail_index(stop_only ? ECANCELED : EINTR);
        }
        timespec left = to_timespec(deadline - now_ns());
        int r = ppoll(fds, count, timeout_ms >= 0 ? &left : nullptr, window.during());
        if (r >= 0) {
            return r;
        }
        int e = errno;
        if (e != EINTR && e != EAGAIN) {
            return keldon::detail::fail_index(e);
        }
    }
}

}  // namespace

int keldon_waker_poll(pollfd* fds, uint32_t count, int32_t timeout_ms) noexcept {
    return waker_poll(fds, count, timeout_ms, false);
}

int keldon_waker_poll_stoppable(pollfd* fds, uint32_t count, int32_t timeout_ms) noexcept {
    return waker_poll(fds, count, timeout_ms, true);
}

// ---- events ------------------------------------------------------------------------

// A failed lock or wait leaves the event's state unknown: stop with the expression.
#define LLEVENT_CHECK(expr) ((expr) ? void(0) : __assert_fail(#expr, "llevent", __LINE__, __func__))

int keldon_llevent_init(keldon_llevent* e) noexcept {
    if (e == nullptr) {
        return fail(EINVAL);
    }
    e->signalled = 0;
    int rc = pthread_mutex_init(&e->mutex, nullptr);
    if (rc != 0) {
        return fail(rc);
    }
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) {
            rc = pthread_cond_init(&e->cond, &attr);
        }
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&e->mutex);
        return fail(rc);
    }
    return 1;
}

void keldon_llevent_destroy(keldon_llevent* e) noexcept {
    if (e != nullptr) {
        pthread_cond_destroy(&e->cond);
        pthread_mutex_destroy(&e->mutex);
    }
}

int keldon_llevent_wait(keldon_llevent* e) noexcept {
    if (e == nullptr) {
        return fail(EINVAL);
    }
    LLEVENT_CHECK(pthread_mutex_lock(&e->mutex) == 0);
    while (e->signalled != 1) {
        LLEVENT_CHECK(pthread_cond_wait(&e->cond, &e->mutex) == 0);
    }
    LLEVENT_CHECK(pthread_mutex_unlock(&e->mutex) == 0);
    return 1;
}

int keldon_llevent_timed_wait(keldon_llevent* e, uint32_t ms, int32_t* timed_out) noexcept {
    if (e == nullptr || timed_out == nullptr) {
        return fail(EINVAL);
    }
    *timed_out = 0;
    timespec deadline = to_timespec(now_ns() + int64_t{ms} * 1000000);
    int result = 1;
    LLEVENT_CHECK(pthread_mutex_lock(&e->mutex) == 0);
    while (e->signalled != 1) {
        int rc = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            *timed_out = e->signalled != 1;
            break;
        }
        if (rc != 0) {
            keldon_error_set(rc);
            result = 0;
            break;
        }
    }
    LLEVENT_CHECK(pthread_mutex_unlock(&e->mutex) == 0);
    return result;
}

void keldon_llevent_set(keldon_llevent* e) noexcept {
    if (e == nullptr) {
        return;
    }
    LLEVENT_CHECK(pthread_mutex_lock(&e->mutex) == 0);
    e->signalled = 1;
    pthread_cond_broadcast(&e->cond);
    LLEVENT_CHECK(pthread_mutex_unlock(&e->mutex) == 0);
}

void keldon_llevent_reset(keldon_llevent* e) noexcept {
    if (e == nullptr) {
        return;
    }
    LLEVENT_CHECK(pthread_mutex_lock(&e->mutex) == 0);
    e->signalled = 0;
    LLEVENT_CHECK(pthread_mutex_unlock(&e->mutex) == 0);
}
