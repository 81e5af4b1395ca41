/*
 * Supervises the web server as a child process and turns its replies into readable reports. Both
 * entry points install the signal hooks, initialise the shared keldon_supervisor record, choose an
 * event sink and enter the same loop. That loop launches the child, then repeats a report, a wait
 * of up to a second and a signal dispatch. Reports run only when the record's lock can be taken,
 * and the full host and console listing is made only after a server start. The static
 * g_nothing_served carries the verdict of that listing back to the loop, which then halts the
 * child.
 */
#include "server/terminal.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/debug.h"
#include "server/entry.h"
#include "server/errors.h"

keldon_srvctl keldon_supervisor{};

namespace {

// Error records already shown: after a restart only the ones beyond are shown.
int32_t g_errors_shown = 0;

// Set by a start-up report that found neither a host nor a console: the server's start-up
// failed (a configuration that cannot be read or saved, root without a system user...), or
// it has nothing to serve. Waiting on would keep a process up that serves nothing.
bool g_nothing_served = false;

constexpr const char* kMsgNothingServed = "Nothing to serve: the server has no host and no console.";

constexpr uint32_t kOptEnabled = 1;
constexpr uint32_t kOptListening = 2;
constexpr uint32_t kOptUnshared = 4;
constexpr uint32_t kOptWaitingCert = 0x10;

// Copies the text with its terminating null into malloc'd memory, so that callers can release it
// with free like the strings the supervisor returns. Null when malloc fails.
char* to_malloc(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, text.c_str(), text.size() + 1);
    }
    return p;
}

// Gives the port suffix of a URL, empty when the scheme implies the port: TLS with 443 gives "",
// while clear text with 443 gives ":443".
std::string port_part(int32_t tls, int32_t port) {
    int32_t standard = tls ? 443 : 80;
    return port == standard ? std::string() : ":" + std::to_string(static_cast<uint32_t>(port));
}

// Waits up to a second for the next report; a signal ends the wait so the loop can act.
void wait_a_second() {
    int fd = keldon_signal_fd();
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, 1000);
}

// HALT goes out before the reap, which collects the child that the command ends. std::exit then
// runs the exit handlers and flushes stdio, but it does not unwind the supervisor loop, so nothing
// after keldon_daemon_run is executed on this path.
[[noreturn]] void halt_and_exit(int signal) {
    keldon_debug_print("Signal #%d received. Shutting down the server...", signal);
    keldon_srvctl_command(&keldon_supervisor, nullptr, "HALT");
    keldon_srvctl_reap(&keldon_supervisor, nullptr);
    std::exit(0);
}

void halt_and_restart(int signal) {
    keldon_srvctl* s = &keldon_supervisor;
    keldon_debug_print("Signal #%d received. Restarting the server...", signal);
    keldon_srvctl_command(s, nullptr, "HALT");
    keldon_srvctl_reap(s, nullptr);
    // Automatic restart is off while this routine launches the replacement itself. It is set to 1
    // afterwards whether or not the launch succeeded, and whatever its value was before.
    s->auto_restart = 0;
    // START needs a live child to receive it, so both the result of the spawn and the recorded pid
    // are checked first.
    if (keldon_srvctl_spawn(s) && s->pid != -1) {
        keldon_srvctl_command(s, nullptr, "START");
    }
    s->auto_restart = 1;
}

}  // namespace

const char* keldon_host_state_text(int32_t state) noexcept {
    switch (state) {
        case KELDON_HOSTSTATE_ERRORS:
            return "has errors and is stopped";
        case KELDON_HOSTSTATE_RUNNING:
            return "is up and running";
        case KELDON_HOSTSTATE_LISTEN_PROBLEM:
            return "has a listening problem";
        case KELDON_HOSTSTATE_STOPPED:
            return "is stopped";
        case KELDON_HOSTSTATE_UNSHARED_TLS:
            return "has an unshared SSL/TLS context problem";
        case KELDON_HOSTSTATE_WAITING_CERT:
            return "is waiting for a certificate";
        default:
            return "";
    }
}

void keldon_frontend_print(int32_t severity, void*, const char* text) noexcept {
    // Severities are compared for equality, not by range: 16, 8 and 4 get a prefix, and another
    // value such as 2, used for ordinary progress text, is printed bare.
    const char* prefix = severity == 16  ? "Critical: "
                         : severity == 8 ? "Error: "
                         : severity == 4 ? "Warning: "
                                         : "";
    std::printf("%s%s\n", prefix, text != nullptr ? text : "");
    // Standard output is block-buffered when it is a pipe or a file, so without the flush a report
    // could stay unseen for a long time.
    std::fflush(stdout);
}

char* keldon_frontend_prompt(const char* prompt) noexcept {
    char* line = static_cast<char*>(std::malloc(255));
    if (line == nullptr) {
        return nullptr;
    }
    std::printf("%s:", prompt);
    std::fflush(stdout);
    // fgets stores at most 254 bytes and a null; the rest of a longer line stays in stdin for the
    // next read. At end of input the buffer may be untouched, so it is made an empty string before
    // strcspn scans it.
    if (std::fgets(line, 255, stdin) == nullptr) {
        line[0] = 0;
    }
    // Cuts at the first CR or LF: "abc\r\n" is cut at index 3 and becomes "abc". Without a line
    // end the index is that of the null, and nothing changes.
    line[std::strcspn(line, "\r\n")] = 0;
    return line;
}

void keldon_frontend_on_terminate(int signal) noexcept {
    halt_and_exit(signal);
}

void keldon_daemon_on_terminate(int signal) noexcept {
    halt_and_exit(signal);
}

void keldon_frontend_on_restart(int signal) noexcept {
    halt_and_restart(signal);
}

void keldon_daemon_on_restart(int signal) noexcept {
    halt_and_restart(signal);
}

int keldon_frontend_start(char** argv) noexcept {
    keldon_set_stop_hook(keldon_frontend_on_terminate);
    keldon_set_restart_hook(keldon_frontend_on_restart);
    if (!keldon_srvctl_init(&keldon_supervisor, argv)) {
        std::printf("Cannot start the application.\n\n");
        return 1;
    }
    keldon_supervisor.on_event = keldon_frontend_print;
    int served = keldon_daemon_run(&keldon_supervisor, nullptr);
    keldon_srvctl_free(&keldon_supervisor);
    // The loop's result is a truth value and this one is an exit status, hence the inversion.
    return served ? 0 : 1;
}

int keldon_frontend_run() noexcept {
    return keldon_daemon_run(&keldon_supervisor, nullptr);
}

void keldon_daemon_syslog_sink(int32_t severity, void*, const char* text) noexcept {
    if (text == nullptr || text[0] == 0) {
        return;
    }
    // Severities 16 and 8 share LOG_ERR, 4 becomes LOG_WARNING and the rest LOG_INFO. The text is
    // passed as an argument of a "%s" format, so a percent sign in a path or message is not taken
    // as a conversion.
    int priority = severity == 16 || severity == 8 ? LOG_ERR : severity == 4 ? LOG_WARNING : LOG_INFO;
    ::syslog(priority, "%s", text);
}

int keldon_daemon_main(int nodetach, char** argv) noexcept {
    keldon_set_stop_hook(keldon_daemon_on_terminate);
    keldon_set_restart_hook(keldon_daemon_on_restart);
    ::openlog("Keldon Web Server", LOG_PID | LOG_CONS, LOG_DAEMON);
    // The first argument keeps the current directory, so relative paths still resolve; the second
    // sends the standard streams to /dev/null. Detaching forks, so it comes before the supervisor
    // record is initialised and the child is launched: both then belong to the process that stays.
    if (!nodetach && ::daemon(1, 0) != 0) {
        // errno is saved first because the logging call may change it.
        int err = errno;
        ::syslog(LOG_ERR, "Cannot start the application as a daemon (daemon failed - %s).",
                 std::strerror(err));
        ::closelog();
        return 1;
    }
    if (!keldon_srvctl_init(&keldon_supervisor, argv)) {
        int err = errno;
        ::syslog(LOG_ERR, "Cannot start the application as a daemon (server init failed - %s).",
                 std::strerror(err));
        ::closelog();
        return 1;
    }
    keldon_supervisor.on_event = keldon_daemon_syslog_sink;
    int served = keldon_daemon_run(&keldon_supervisor, nullptr);
    keldon_srvctl_free(&keldon_supervisor);
    ::closelog();
    return served ? 0 : 1;
}

int keldon_daemon_run(keldon_srvctl* s, keldon_report_hook after) noexcept {
    // Cleared for each run, so that the verdict of an earlier one cannot halt a new child.
    g_nothing_served = false;
    if (!keldon_daemon_start_server(s)) {
        return 0;
    }
    while (keldon_srvctl_is_running(s)) {
        keldon_daemon_report_status(s, after);
        if (g_nothing_served) {
            // The errors that explain it were reported just before.
            keldon_srvctl_notify(s, KELDON_SEVERITY_CRITICAL, nullptr, kMsgNothingServed);
            keldon_srvctl_command(s, nullptr, "HALT");
            keldon_srvctl_reap(s, nullptr);
            return 0;
        }
        // The commands sent by the report, or its hook, may have shown that the child is gone.
        // Checking again avoids a useless wait of a second.
        if (!keldon_srvctl_is_running(s)) {
            break;
        }
        wait_a_second();
        // The signal hooks run here, between two commands, never inside a handler.
        keldon_signals_dispatch();
    }
    return 1;
}

int keldon_daemon_start_server(keldon_srvctl* s) noexcept {
    if (!keldon_srvctl_spawn(s)) {
        keldon_srvctl_notify(s, 2, nullptr, "Cannot launch the server process.");
        return 0;
    }
    char* version = nullptr;
    int32_t year = 0;
    // A missing version answer only drops the banner; START is sent all the same. version stays
    // null in that case, which free accepts.
    if (keldon_srvctl_version_year(s, nullptr, &version, &year)) {
        char banner[1200];
        std::snprintf(banner, sizeof banner, "%s\nCopyright (C) 2001-%d Keldon Web Server project.\n",
                      version, year);
        keldon_srvctl_notify(s, 2, nullptr, banner);
    }
    std::free(version);
    keldon_srvctl_command(s, nullptr, "START");
    return 1;
}

// Walks the records from first until one cannot be fetched and returns that index, which counts
// the records passed over by the filters too. A filter of -1 accepts any value. The result can be
// given as first in a later call.
int32_t keldon_daemon_print_errors(keldon_srvctl* s, int32_t first, int32_t subcontext,
                                   int32_t context) noexcept {
    int32_t index = first;
    for (;; ++index) {
        int32_t severity = 0, sub = 0, ctx = 0, line = 0, column = 0;
        char *message = nullptr, *file = nullptr, *key = nullptr;
        if (!keldon_srvctl_geterror(s, nullptr, index, &severity, &sub, &ctx, &line, &column, &message, &file,
                                    &key)) {
            // The strings are released after a failed fetch as well, since some of them may have
            // been set before it failed.
            std::free(message);
            std::free(file);
            std::free(key);
            break;
        }
        if ((subcontext == -1 || sub == subcontext) && (context == -1 || ctx == context)) {
            std::string text = message != nullptr ? message : "";
            text += ' ';
            // Builds for example "Bad value (key: port - file: a.conf - line: 12 - col: 4)". The
            // line and column appear only with a file, and the parentheses only when there is a
            // key or a file.
            if (key != nullptr || file != nullptr) {
                text += '(';
                if (key != nullptr) {
                    text += "key: ";
                    text += key;
                }
                if (key != nullptr && file != nullptr) {
                    text += " - ";
                }
                if (file != nullptr) {
                    char where[64];
                    std::snprintf(where, sizeof where, " - line: %d - col: %d", line, column);
                    text += "file: ";
                    text += file;
                    text += where;
                }
                text += ')';
            }
            keldon_srvctl_notify(s, severity, nullptr, text.c_str());
        }
        std::free(message);
        std::free(file);
        std::free(key);
    }
    return index;
}

int keldon_host_describe(int32_t position, int32_t tls, int32_t port, uint32_t options, uint32_t severity,
                         int32_t named, const char* name, int32_t* state, char** description,
                         char** local_address) noexcept {
    // The strings can throw, and an exception leaving a noexcept function would end the process;
    // here it becomes a result of 0.
    try {
        *description = nullptr;
        *local_address = nullptr;
        const char* s = tls ? "s" : "";
        bool has_name = name != nullptr && name[0] != 0;
        std::string desc;
        if (!has_name || named) {
            const char* label = has_name ? name : "Default";
            char text[600];
            // Port 65535 is not shown as a port: the host's position identifies it instead, as in
            // "Default host (#3)".
            if (port == 65535) {
                std::snprintf(text, sizeof text, "%s %shost (#%d)", label, tls ? "secure " : "", position);
            } else {
                std::snprintf(text, sizeof text, "%s %shost on port %d", label, tls ? "secure " : "", port);
            }
            desc = text;
            if (!has_name) {
                *local_address = to_malloc(std::string("http") + s + "://127.0.0.1" + port_part(tls, port));
                if (*local_address == nullptr) {
                    return 0;
                }
            }
        } else {
            desc = std::string("http") + s + "://" + name + port_part(tls, port);
        }
        *description = to_malloc(desc);
        if (*description == nullptr) {
            std::free(*local_address);
            *local_address = nullptr;
            return 0;
        }
        // The first matching bit decides, in the order listening, unshared, waiting. Options 0x11
        // give the waiting state, 0x13 the running one, and 1 alone a listening problem. For a
        // host that is not enabled, a severity of 8 or more separates errors from a plain stop.
        if (options & kOptEnabled) {
            *state = (options & kOptListening)     ? KELDON_HOSTSTATE_RUNNING
                     : (options & kOptUnshared)    ? KELDON_HOSTSTATE_UNSHARED_TLS
                     : (options & kOptWaitingCert) ? KELDON_HOSTSTATE_WAITING_CERT
                                                   : KELDON_HOSTSTATE_LISTEN_PROBLEM;
        } else {
            *state = severity >= 8 ? KELDON_HOSTSTATE_ERRORS : KELDON_HOSTSTATE_STOPPED;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int keldon_daemon_host_description(keldon_srvctl* s, int32_t position, int32_t* tls, int32_t* port,
                                   int32_t* state, uint32_t* severity, char** name, char** description,
                                   char** local_address, int32_t* named) noexcept {
    uint32_t options = 0;
    *name = nullptr;
    *tls = 0;
    *port = -1;
    *severity = 0;
    *named = 0;
    int had_name = keldon_srvctl_host(s, nullptr, position, tls, port, &options, severity, named, name);
    // A host may legitimately have no name, so a null result alone is not the end; only an empty
    // reply as well means that no host line came.
    if (!had_name && s->reply[0] == 0) {
        return 0;
    }
    // No port was given, so nothing is described: state, description and local_address are left
    // unwritten, and callers must initialise them.
    if (*port == -1) {
        return 1;
    }
    return keldon_host_describe(position, *tls, *port, options, *severity, *named, *name, state, description,
                                local_address);
}

int keldon_daemon_report_status(keldon_srvctl* s, keldon_report_hook after) noexcept {
    // When the lock is taken elsewhere the report is skipped, hook included, and the loop tries
    // again on its next turn. The lock is held across the whole series of commands, so that their
    // replies are not mixed with another user's.
    if (!keldon_srvctl_trylock(s)) {
        return 1;
    }
    if (keldon_srvctl_server_restarted(s)) {
        // Both passes begin at the same index, so a record of context 8 that lies before one of
        // context 0 is still shown.
        int32_t a = keldon_daemon_print_errors(s, g_errors_shown, 0, 0);
        int32_t b = keldon_daemon_print_errors(s, g_errors_shown, 0, 8);
        g_errors_shown = a > b ? a : b;
        if (s->created) {
            char text[300];
            if (s->console_port != 0) {
                std::snprintf(
                    text, sizeof text,
                    "A configuration file was created.\nYou should now browse http%s://127.0.0.1:%d to "
                    "continue with the console access configuration.\n",
                    s->console_tls ? "s" : "", s->console_port);
            } else {
                std::snprintf(text, sizeof text, "A configuration file was created.\n");
            }
            keldon_srvctl_notify(s, 2, nullptr, text);
        }
        int32_t hosts = 0;
        for (int32_t position = 0;; ++position) {
            int32_t tls = 0, port = -1, state = 0, named = 0;
            uint32_t severity = 0;
            char *name = nullptr, *description = nullptr, *local = nullptr;
            // Positions are tried from 0 until no host line comes or the port is still -1. The
            // strings are freed on that last turn too.
            if (!keldon_daemon_host_description(s, position, &tls, &port, &state, &severity, &name,
                                                &description, &local, &named) ||
                port == -1) {
                std::free(name);
                std::free(description);
                std::free(local);
                break;
            }
            ++hosts;
            std::string line = std::string("-- ") + (description != nullptr ? description : "") + " " +
                               keldon_host_state_text(state);
            if (local != nullptr && port != 65535) {
                line += std::string(" (Local URL ") + local + ")";
            }
            keldon_srvctl_notify(s, 2, nullptr, line.c_str());
            // A host object's records carry the context of its number: 2N+1 for the plain
            // object of host element N, 2N+2 for its secure one.
            int32_t count = 0;
            int32_t element = keldon_srvctl_hconfindex(s, nullptr, static_cast<uint32_t>(position), &count);
            if (element >= 0) {
                g_errors_shown = keldon_daemon_print_errors(
                    s, g_errors_shown, 0, KELDON_CONTEXT_HOST_BASE + 2 * element + (tls ? 2 : 1));
            }
            std::free(name);
            std::free(description);
            std::free(local);
        }
        keldon_srvctl_notify(s, 2, nullptr, "");
        g_nothing_served = hosts == 0 && s->console_port == 0;
        if (s->console_port == 0) {
            keldon_srvctl_notify(s, 2, nullptr, "The console is not running\n");
        } else {
            std::string port = s->console_port == 80 ? std::string() : ":" + std::to_string(s->console_port);
            std::string text = std::string("Console local URL: http") + (s->console_tls ? "s" : "") +
                               "://127.0.0.1" + port + "\n";
            keldon_srvctl_notify(s, 2, nullptr, text.c_str());
        }
    }
    keldon_srvctl_snapshot(s);
    keldon_srvctl_command(s, nullptr, "STATUS");
    keldon_srvctl_unlock(s);
    // The hook runs after the unlock, so it can take the lock and send commands of its own.
    if (after != nullptr) {
        keldon_report_hook hook = after;
        hook(s);
    }
    return 1;
}
