// The way into keldonws: the choice of the process mode from the command line, the
// "--stop" and "--restart" requests to a running server, and the process's signals.
//
// Signal handlers only record what arrived (and wake the loops that wait on
// keldon_signal_fd); the loop that owns the process's work calls keldon_signals_dispatch,
// which runs the hooks, or the defaults while no hook is set, outside the handler.
#pragma once

#include <cstdint>

// Hooks the dispatcher calls with the signal number: the stop hook for SIGTERM, SIGINT
// and SIGHUP, the restart hook for SIGUSR1. Set by whoever runs the process's main loop.
using keldon_signal_hook = void (*)(int signal);
void keldon_set_stop_hook(keldon_signal_hook hook) noexcept;
void keldon_set_restart_hook(keldon_signal_hook hook) noexcept;
// The routine run for SIGCHLD (none: nothing is done).
void keldon_set_child_hook(keldon_signal_hook hook) noexcept;

// Installs the handlers of SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGCHLD (without
// SA_RESTART) and ignores SIGPIPE. 1/0 with the system's error.
int keldon_signals_install() noexcept;

// A descriptor that becomes readable when a signal was recorded (-1 before the install).
int keldon_signal_fd() noexcept;

// Runs what the recorded signals ask for, each signal once, whichever thread calls: the
// hook, or without one the default (a message on the debug output and the end of the
// process with 0 for a stop, 1 for a restart). 1 when something was recorded.
int keldon_signals_dispatch() noexcept;

// Sends SIGTERM (stop 1) or SIGUSR1 (stop 0) to the process named in the configured
// process ID file; the messages go to standard error. A stop waits 5 s before returning.
void keldon_cmdline_signal_running(int stop) noexcept;

// The mode dispatch: the process's exit code.
int keldon_cmdline_main(int argc, char** argv) noexcept;
