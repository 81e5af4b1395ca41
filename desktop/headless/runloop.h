// The headless run loop: the main queue, repeating timers and serial queues, on the real
// monotonic clock (the program) or on a simulated one that only moves when a test says
// so (advance), so that a test drives the one-second poll without waiting.
//
// The loop waits in poll on a wake-up descriptor of its own and on keldon_signal_fd, and
// dispatches recorded signals on the main thread, between two tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/platform/runloop.h"

namespace keldon::desktop::headless {

class loop : public run_loop {
public:
    enum class clock_kind { real, simulated };
    // The calling thread becomes the main thread.
    explicit loop(clock_kind clock = clock_kind::real);
    ~loop() override;
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;

    void post_main(task t) override;
    bool is_main_thread() const override;
    uint64_t schedule_repeating(double seconds, task t) override;
    void cancel_timer(uint64_t id) override;
    std::shared_ptr<serial_queue> make_serial_queue(const char* label) override;
    // On the simulated clock the loop does not wait for timers: use advance.
    int run() override;
    void stop(int status) override;

    // Main thread, simulated clock: moves the clock forward, running every timer firing
    // that falls due on the way (in time order) and the main queue before and after each.
    void advance(double seconds);
    // Main thread: runs the main queue until it is empty; whether it ran any task.
    bool drain();
    // Milliseconds on the loop's clock.
    uint64_t now_ms() const;
    bool simulated() const { return clock_ == clock_kind::simulated; }

private:
    struct timer {
        uint64_t interval_ms;
        uint64_t next_ms;
        task work;
    };
    // Runs the tasks queued so far; true when there were any.
    bool run_queued();
    // Runs the firings due at the time; true when there were any.
    bool fire_due(uint64_t now);
    void fire(uint64_t id, uint64_t now);
    int64_t next_deadline() const;  // -1 without timers
    void wake();

    const clock_kind clock_;
    const std::thread::id main_thread_;
    int wake_fd_ = -1;
    uint64_t simulated_ms_ = 0;

    std::mutex mutex_;
    std::deque<task> queue_;
    bool stopped_ = false;
    int status_ = 0;

    std::map<uint64_t, timer> timers_;  // main thread only
    uint64_t next_timer_id_ = 1;
};

}  // namespace keldon::desktop::headless
