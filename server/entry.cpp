#include "server/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/context.h"
#include "runtime/debug.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "server/cmdline.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/helpers.h"
#include "server/pipe.h"
#include "server/run.h"
#include "server/supervisor.h"
#include "server/terminal.h"

namespace {

using keldon::detail::held;

// The watchdog's stop and restart requests: passed on to the child by its loop.
std::atomic<int> g_forward_signal{0};

void forward_signal(int sig) noexcept {
    g_forward_signal.store(sig);
}

// Waits for the child while acting on signals: a stop or restart request goes on to the
// child (not yet collected, so its pid is still its own). The exit code, or -1 for a
// death by signal.
int watch_child(int32_t pid) noexcept {
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        pollfd p{keldon_signal_fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        keldon_signals_dispatch();
        if (int sig = g_forward_signal.exchange(0)) {
            ::kill(pid, sig);
        }
    }
}

// "--interactive" alone: runs the program with "--slave" added on the same standard
// streams and runs it again whenever it died from a signal or could not be started.
int run_watchdog(char** argv) noexcept {
    char** vector = keldon_argv_insert(argv, "--slave");
    if (vector == nullptr) {
        return 1;
    }
    keldon_set_stop_hook(forward_signal);
    keldon_set_restart_hook(forward_signal);
    uint32_t pause = 0;
    for (;;) {
        uint64_t started = keldon_proc_now_ms();
        int32_t pid = keldon_proc_spawn(vector, 1, nullptr, nullptr, 0);
        int code = pid == -1 ? -1 : watch_child(pid);
        if (code != -1) {
            break;
        }
        keldon_proc_restart_pause(started, &pause);
    }
    std::free(vector);
    return 0;
}

}  // namespace

void keldon_cmdline_signal_running(int stop) noexcept {
    keldon_conf_cursor cursor{};
    if (!keldon_conf_open_main(&cursor, nullptr)) {
        keldon_conf_close(&cursor);
        return;
    }
    held<keldon_string> root(keldon_conf_get_string_at(&cursor, "root/server/parameters/root", nullptr));
    if (root.p != nullptr && keldon_string_length(root.p) > 0) {
        keldon_os_chdir_string(root.p);
    } else if (keldon_root_folder != nullptr) {
        keldon_os_chdir_string(keldon_root_folder);
    }
    held<keldon_string> pidfile(
        keldon_conf_get_string_at(&cursor, "root/server/parameters/opsys/pidfile", nullptr));
    keldon_conf_close(&cursor);
    if (pidfile.p == nullptr || keldon_string_length(pidfile.p) == 0) {
        std::fprintf(stderr, "PID file is not set in the configuration.\n");
        return;
    }
    const char* path = keldon_string_cstr(pidfile.p);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int err = errno;
        std::fprintf(stderr, "Cannot open file %s: %s\n.", path, std::strerror(err));
        return;
    }
    char text[16] = {};
    ssize_t got = ::read(fd, text, 15);
    if (got < 0) {
        int err = errno;
        ::close(fd);
        std::fprintf(stderr, "Cannot read from file %s: %s\n.", path, std::strerror(err));
        return;
    }
    text[got] = 0;
    // The running server holds the file locked; a file nobody holds names no server,
    // whatever number it still has.
    bool held_by_server = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    int value = std::atoi(text);
    if (value < 1 || !held_by_server) {
        std::fprintf(stderr, "It seems that no Keldon Web Server instance is currently running.\n");
        return;
    }
    if (::kill(static_cast<pid_t>(value), stop ? SIGTERM : SIGUSR1) != 0) {
        std::fprintf(stderr, "Cannot send a signal to process %u.\n", static_cast<unsigned>(value));
        return;
    }
    if (stop) {
        keldon_sleep_ms(5000);
    }
}

int keldon_cmdline_main(int argc, char** argv) noexcept {
    if (!keldon_cmdline_parse(argc, argv)) {
        keldon_cmdline_usage(argv[0]);
        return 1;
    }
    if (!keldon_signals_install()) {
        std::fprintf(stderr, "keldonws: cannot install the signal handlers\n");
        return 1;
    }
    const keldon_cmdline_options_record& o = keldon_cmdline_options;
    // A set-user-ID program keeps root only for the server, which binds its ports with it:
    // the supervisors, the watchdog, "--stop" and "--restart" give it up at once.
    if (!o.slave && !keldon_priv_give_up()) {
        std::fprintf(stderr, "keldonws: cannot give up the rights of the executable's owner\n");
        return 1;
    }
    if (o.stop_mode != 0) {
        keldon_dirs_init(argv[0], o.root_path);
        keldon_cmdline_signal_running(o.stop_mode == 1);
        std::exit(0);
    }
    if (o.daemon && !o.slave) {
        return keldon_daemon_main(o.nodetach, argv);
    }
    if (o.slave) {
        if (!keldon_slave_init(argv[0], o.root_path)) {
            std::fprintf(stderr, "keldonws: cannot set up the program folders\n");
            return 1;
        }
        if (o.interactive) {
            keldon_pipesrv_run(argc, argv);
        } else {
            keldon_server_run(nullptr);
        }
        return 0;
    }
    if (!o.interactive) {
        return keldon_frontend_start(argv);
    }
    return run_watchdog(argv);
    return 0;
}
