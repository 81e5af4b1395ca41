/*
 * Runs posted tasks and repeating timers on the thread that built the loop, and hands out worker
 * threads that run their tasks one after another. run goes round: it runs the queued batch, looks
 * at the stop flag, fires due timers, then sleeps in poll until the nearest deadline, a wake-up or
 * a signal. mutex_ guards the queue and the stop state, so other threads may post and stop; the
 * timers have no lock. On the simulated clock, advance fires the timers instead, jumping from one
 * deadline to the next.
 */
#include "desktop/headless/runloop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "server/entry.h"

namespace keldon::desktop::headless {

namespace {

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Ends at the first read that fails or returns nothing, so the descriptor has to be non-blocking
// or the loop would hang here.
void drain_descriptor(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// One thread that runs the queue's tasks in order. Asked to stop when the last reference
// goes, it runs what is still queued and ends; the owner then joins it.
class worker_queue : public serial_queue {
public:
    explicit worker_queue(const char* label) : thread_([this] { work(); }) {
        std::string name = label != nullptr ? label : "queue";
        name.resize(std::min<size_t>(name.size(), 15));  // the system's limit for a thread name
        pthread_setname_np(thread_.native_handle(), name.c_str());
    }
    ~worker_queue() override {
        {
            // Set under the mutex so that the worker cannot test its condition, miss the
            // notification and then sleep for good.
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // a task let go of the last reference: the thread ends itself
        } else {
            thread_.join();
        }
    }
    void async(task t) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks_.push_back(std::move(t));
        }
        ready_.notify_one();
    }

private:
    void work() {
        keldon_thread_context_ensure();
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            ready_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue after the wait means stopping_ is set; tasks queued before the stop
            // have been run by then.
            if (tasks_.empty()) {
                return;
            }
            task t = std::move(tasks_.front());
            tasks_.pop_front();
            // Run without the lock, so that a task can call async on its own queue.
            hold.unlock();
            t();
            hold.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<task> tasks_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

loop::loop(clock_kind clock) : clock_(clock), main_thread_(std::this_thread::get_id()) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

loop::~loop() {
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

uint64_t loop::now_ms() const {
    return clock_ == clock_kind::real ? monotonic_ms() : simulated_ms_;
}

void loop::wake() {
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);  // a full counter already wakes
        (void)ignored;
    }
}

void loop::post_main(task t) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(std::move(t));
    }
    wake();
}

bool loop::is_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

uint64_t loop::schedule_repeating(double seconds, task t) {
    // Rounded to whole milliseconds: 2.5 s gives 2500, 0.0004 s gives 0 and is raised to 1. An
    // interval of 0 would keep the catching-up in fire from ending.
    uint64_t interval = seconds > 0 ? static_cast<uint64_t>(std::llround(seconds * 1000.0)) : 1;
    interval = interval == 0 ? 1 : interval;
    uint64_t id = next_timer_id_++;
    timers_[id] = timer{interval, now_ms() + interval, std::move(t)};
    return id;
}

void loop::cancel_timer(uint64_t id) {
    // An unknown or already cancelled id changes nothing.
    timers_.erase(id);
}

std::shared_ptr<serial_queue> loop::make_serial_queue(const char* label) {
    return std::make_shared<worker_queue>(label);
}

bool loop::run_queued() {
    std::deque<task> now;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Swapped out so that tasks run unlocked and may post more; what they post waits for the
        // next batch.
        now.swap(queue_);
    }
    for (task& t : now) {
        t();
    }
    return !now.empty();
}

bool loop::drain() {
    bool ran = false;
    // Batches repeat until one is empty, so a task that posts itself anew each time keeps this
    // from returning.
    while (run_queued()) {
        ran = true;
    }
    return ran;
}

void loop::fire(uint64_t id, uint64_t now) {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return;
    }
    // Late firings are not made up for: the next one is the first point of the grid ahead.
    timer& t = it->second;
    // With an interval of 1000, next_ms 3000 and now 5200, this steps through 4000 and 5000 to
    // 6000: one firing, and the grid is kept.
    while (t.next_ms <= now) {
        t.next_ms += t.interval_ms;
    }
    task work = t.work;  // the task may cancel its own timer
    work();
}

bool loop::fire_due(uint64_t now) {
    // Collected first because a firing may add or cancel timers, which would upset a walk over the
    // map. fire looks the id up again, so a timer cancelled by an earlier firing is passed over.
    // Equal times go by id, the older timer first.
    std::vector<std::pair<uint64_t, uint64_t>> due;  // (time, id)
    for (const auto& [id, t] : timers_) {
        if (t.next_ms <= now) {
            due.emplace_back(t.next_ms, id);
        }
    }
    std::sort(due.begin(), due.end());
    for (const auto& [when, id] : due) {
        fire(id, now);
    }
    return !due.empty();
}

int64_t loop::next_deadline() const {
    int64_t next = -1;
    for (const auto& [id, t] : timers_) {
        if (next < 0 || static_cast<int64_t>(t.next_ms) < next) {
            next = static_cast<int64_t>(t.next_ms);
        }
    }
    return next;
}

void loop::advance(double seconds) {
    // With a timer of 1000 ms set at 0, advance(2.5) has the target 2500: it fires at 1000 and
    // 2000, finds 3000 beyond the target and leaves the clock at 2500.
    uint64_t target = simulated_ms_ + static_cast<uint64_t>(std::llround(seconds * 1000.0));
    for (;;) {
        drain();
        int64_t next = next_deadline();
        if (next < 0 || static_cast<uint64_t>(next) > target) {
            break;
        }
        simulated_ms_ = std::max(simulated_ms_, static_cast<uint64_t>(next));
        // One firing at a time, so that the queue runs between two of them.
        for (const auto& [id, t] : timers_) {
            if (t.next_ms == static_cast<uint64_t>(next)) {
                fire(id, simulated_ms_);
                // The walk has to end here, since the task may have changed the map; the deadline
                // is then searched afresh.
                break;
            }
        }
    }
    simulated_ms_ = target;
    drain();
}

int loop::run() {
    for (;;) {
        // One batch rather than drain, so that tasks which keep posting cannot hold off the stop
        // flag, the timers and the signals.
        run_queued();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopped_) {
                // Cleared so that run can be called again; a stop made before run ends it after
                // its first batch.
                stopped_ = false;
                return status_;
            }
        }
        if (clock_ == clock_kind::real) {
            fire_due(now_ms());
        }
        int timeout = -1;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // A timer that just fired may have posted a task or stopped the loop, so go round
            // again instead of working out a wait.
            if (stopped_ || !queue_.empty()) {
                continue;
            }
        }
        int64_t next = clock_ == clock_kind::real ? next_deadline() : -1;
        if (next >= 0) {
            uint64_t now = now_ms();
            // A deadline of 5000 at 4200 waits 800 ms; one already past waits 0, and no timer at
            // all leaves -1, which waits without limit.
            timeout =
                static_cast<uint64_t>(next) <= now ? 0 : static_cast<int>(static_cast<uint64_t>(next) - now);
        }
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {keldon_signal_fd(), POLLIN, 0}};
        // Without a signal descriptor only the wake-up descriptor is polled.
        int n = fds[1].fd >= 0 ? 2 : 1;
        if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            drain_descriptor(wake_fd_);
        }
        if (n == 2 && (fds[1].revents & POLLIN)) {
            // A wake-up whose signal another thread has already dispatched is only drained;
            // a signal recorded meanwhile is dispatched all the same.
            if (!keldon_signals_dispatch()) {
                drain_descriptor(fds[1].fd);
                keldon_signals_dispatch();
            }
        }
    }
}

void loop::stop(int status) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
        status_ = status;
    }
    wake();
}

}  // namespace keldon::desktop::headless
