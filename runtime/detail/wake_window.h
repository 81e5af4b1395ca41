// The signal-mask window of interruptible waits, shared by the runtime's waits and the
// socket layer's.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace keldon::detail {

// Keeps SIGURG blocked from the check of the flags until ppoll unblocks it atomically,
// so a wake or stop request sent in between interrupts the ppoll instead of being lost.
class wake_window {
public:
    wake_window() noexcept {
        sigset_t urg;
        sigemptyset(&urg);
        sigaddset(&urg, SIGURG);
        pthread_sigmask(SIG_BLOCK, &urg, &saved_);
        during_ = saved_;
        sigdelset(&during_, SIGURG);
    }
    ~wake_window() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    wake_window(const wake_window&) = delete;
    wake_window& operator=(const wake_window&) = delete;
    // The mask ppoll waits with.
    const sigset_t* during() const noexcept { return &during_; }

private:
    sigset_t saved_;
    sigset_t during_;
};

}  // namespace keldon::detail
