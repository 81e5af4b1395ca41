#include "server/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "runtime/context.h"
#include "runtime/debug.h"

namespace {

// What the handlers recorded: one bit per kind, and the last signal number of each kind.
constexpr uint32_t kStop = 1;
constexpr uint32_t kRestart = 2;
constexpr uint32_t kChild = 4;

std::atomic<uint32_t> g_pending{0};
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_restart_signal{0};
std::atomic<keldon_signal_hook> g_stop_hook{nullptr};
std::atomic<keldon_signal_hook> g_restart_hook{nullptr};
std::atomic<keldon_signal_hook> g_child_hook{nullptr};
// Self-pipe: the handler writes a byte so that a loop waiting in poll wakes up.
int g_wake[2] = {-1, -1};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handlers may only touch lock-free atomics");

void on_signal(int sig) {
    int saved = errno;
    if (sig == SIGUSR1) {
        g_restart_signal.store(sig);
        g_pending.fetch_or(kRestart);
    } else if (sig == SIGCHLD) {
        g_pending.fetch_or(kChild);
    } else {
        g_stop_signal.store(sig);
        g_pending.fetch_or(kStop);
    }
    if (g_wake[1] >= 0) {
        char b = 1;
        ssize_t ignored = ::write(g_wake[1], &b, 1);  // a full pipe already wakes the reader
        (void)ignored;
    }
    errno = saved;
}

void drain_wake_pipe() noexcept {
    if (g_wake[0] < 0) {
        return;
    }
    char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

[[noreturn]] void default_exit(int sig) noexcept {
    keldon_debug_print("Signal #%d recieved. Exiting...", sig);
    std::exit(0);
}

[[noreturn]] void default_restart(int sig) noexcept {
    keldon_debug_print("Signal #%d recieved. Restarting...", sig);
    std::exit(1);
}

}  // namespace

void keldon_set_stop_hook(keldon_signal_hook hook) noexcept {
    g_stop_hook.store(hook);
}

void keldon_set_restart_hook(keldon_signal_hook hook) noexcept {
    g_restart_hook.store(hook);
}

void keldon_set_child_hook(keldon_signal_hook hook) noexcept {
    g_child_hook.store(hook);
}

int keldon_signals_install() noexcept {
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        int err = errno;
        g_wake[0] = g_wake[1] = -1;
        keldon_error_set(err);
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted calls: every loop that must notice a signal waits on the self-pipe.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            keldon_error_set(errno);
            return 0;
        }
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (::sigaction(SIGPIPE, &ign, nullptr) != 0) {
        keldon_error_set(errno);
        return 0;
    }
    return 1;
}

int keldon_signal_fd() noexcept {
    return g_wake[0];
}

int keldon_signals_dispatch() noexcept {
    uint32_t bits = g_pending.exchange(0);
    if (bits == 0) {
        return 0;
    }
    drain_wake_pipe();
    if (bits & kChild) {
        if (keldon_signal_hook hook = g_child_hook.load()) {
            hook(SIGCHLD);
        }
    }
    if (bits & kStop) {
        int sig = g_stop_signal.load();
        if (keldon_signal_hook hook = g_stop_hook.load()) {
            hook(sig);
        } else {
            default_exit(sig);
        }
    }
    if (bits & kRestart) {
        int sig = g_restart_signal.load();
        if (keldon_signal_hook hook = g_restart_hook.load()) {
            hook(sig);
        } else {
            default_restart(sig);
        }
    }
    return 1;
}
