// The main run loop of the desktop application and its queues.
//
// Everything the application shows or changes runs on the main thread: menu actions,
// dialogs, the timers and whatever another thread hands over with post_main. The loop
// also acts on the process's signals there: a signal handler only records (server/entry.h)
// and the loop, woken by keldon_signal_fd, runs keldon_signals_dispatch between two tasks.
//
// Thread rules: post_main, stop and a serial queue's async may be called from any thread;
// the other operations only on the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop/platform/object.h"

namespace keldon::desktop {

// Runs its tasks one at a time, in the order given, on a thread of its own (never the
// main thread). Tasks still queued when the last reference goes are run first.
class serial_queue {
public:
    virtual ~serial_queue() = default;
    virtual void async(task t) = 0;
};

class run_loop {
public:
    virtual ~run_loop() = default;

    // Queues the task for the main thread; tasks run in the order they were posted.
    virtual void post_main(task t) = 0;
    virtual bool is_main_thread() const = 0;

    // A timer that runs the task every interval, the first time one interval from now.
    // A firing that comes late is not made up for: the next one keeps to the interval's
    // grid. The id for cancel_timer (never 0).
    virtual uint64_t schedule_repeating(double seconds, task t) = 0;
    virtual void cancel_timer(uint64_t id) = 0;

    // A new queue; the label names its thread.
    virtual std::shared_ptr<serial_queue> make_serial_queue(const char* label) = 0;

    // Runs tasks, timers and signals until stop; the status given to stop.
    virtual int run() = 0;
    virtual void stop(int status) = 0;
};

}  // namespace keldon::desktop
