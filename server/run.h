// The life of the web server in one routine: keldon_server_run sets the process up, reads
// keldon.conf, registers and runs the modules, builds the server object with the console
// host and every configured host, binds the ports, gives up root, runs the accept loop
// until the server stops, and takes everything down in a fixed order.
//
// The process-wide state is shared with the pipe loop (server/pipe.h) and with the loops
// that handle signals (server/entry.h). Its flags are atomic; the two object pointers are
// read only through keldon_server_state_with, which keeps them alive for the reader.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/build.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;

// Version texts of the program.
inline constexpr const char* KELDON_VERSION = "2.16.20.1";
inline constexpr const char* KELDON_VERSION_TEXT = "Q5-2.16.20.1";
// The Server header names the operating system the program was built for.
inline constexpr const char* KELDON_SOFTWARE_NAME = "Keldon/2.16.20.1-Q5-" KELDON_BUILD_OS;

// Messages of the start-up.
inline constexpr const char* KELDON_MSG_ROOT_REFUSED = "Cannot execute the server using root privileges";
inline constexpr const char* KELDON_MSG_UNKNOWN_USER = "Unknown operating system user name";
inline constexpr const char* KELDON_MSG_UNKNOWN_GROUP = "Unknown operating system group name";
inline constexpr const char* KELDON_MSG_ACME_ACCOUNT_INFO =
    "Missing information in an ACME account declaration";
inline constexpr const char* KELDON_MSG_ACME_ACCOUNT_ADD = "Cannot add ACME account";
inline constexpr const char* KELDON_MSG_ACME_PROXY = "Bad ACME proxy address";
inline constexpr const char* KELDON_MSG_PIDFILE = "Cannot write the process ID to ";
inline constexpr const char* KELDON_MSG_CONSOLE_LISTEN = "Cannot listen to the console port";

struct keldon_server_state_record {
    std::atomic<int32_t> restart{1};  // at the end of keldon_server_run: 1 exits with 1, 0 returns 0
    std::atomic<int32_t> started{0};  // start-up reached the running state, or the run ended
    std::atomic<int32_t> stopped{1};  // cleared when keldon_server_run begins, set as its last step
    std::atomic<keldon_httpd*> running_server{nullptr};  // while it runs; see keldon_server_state_with
    std::atomic<keldon_host*> console_host{nullptr};
    std::atomic<int32_t> console_listen_failed{0};
    std::atomic<int32_t> config_created{0};
    std::atomic<int32_t> startup_seconds{0};  // never below 3 once set
};

extern keldon_server_state_record keldon_server_state;

// Runs the reader with the running server and the console host (either may be null)
// while the server thread cannot take them down: the server clears both pointers under
// the same lock before it releases anything. The reader must be short and must not
// stop the server. Any thread.
void keldon_server_state_with(void (*reader)(keldon_httpd* server, keldon_host* console, void* arg),
                              void* arg) noexcept;

// The server's whole run. 0 after a stop without restart; when restart is set at the end
// it ends the process with exit code 1, and at once, before anything else, when the
// calling thread's context cannot be made. Runs once per process. The argument is not
// used (it fits a thread routine's).
int keldon_server_run(void* unused) noexcept;

// The pipe loop's stop: restart := value; a running server is asked to stop with no grace
// period; before the start-up has finished the process ends at once with 0; with value 0
// the pipe loop's quit flag is set.
void keldon_server_halt(int32_t restart) noexcept;

// The signal hooks while the server runs (installed at the end of start-up): SIGTERM,
// SIGINT and SIGHUP halt (restart 0, the pipe loop quits), SIGUSR1 restarts (restart 1).
// Run by the loop that handles signals, never inside a signal handler.
void keldon_server_stop_callback(int signal) noexcept;
void keldon_server_restart_callback(int signal) noexcept;

// Collects every ended child without blocking until none is left. Run by the loop that
// handles signals after SIGCHLD.
void keldon_on_sigchld(int signal) noexcept;

// Exit handler: a process ID file this process wrote is left empty.
void keldon_pidfile_remove_at_exit() noexcept;

// The operating-system user of root/server/parameters/opsys (cursor at root/server): for a
// process whose real user is root, the configured user and group become the owner of the
// cursor and of every created file. 1; 0 after reporting (severity 16) a root start
// without a system user and without "--allow-root", or an unknown user or group.
int keldon_conf_apply_opsys_user(void* unused, keldon_conf_cursor* cursor) noexcept;

// Writes the process ID file of root/server/parameters/opsys/pidfile (when set; missing
// folders of its path are made), locks it for the life of the process, then gives up root
// for good (initgroups, setgid, setuid, each checked). 1; 0 after a reported failure: the
// file cannot be written (severity 8) or root cannot be given up (severity 16).
int keldon_conf_write_pidfile(void* unused, keldon_conf_cursor* cursor) noexcept;

// Takes the server down: every host removed (their destroy routines run the host modules'
// shutdown) and waited for while connections still use them, then the server modules'
// shutdown in reverse order, then the server released. Without a server object nothing
// is done: no server module's init ran.
void keldon_server_shutdown(keldon_httpd* server, int32_t restart) noexcept;

// The destroy routine of every configured host object: the host modules' shutdown for
// it with the current restart value.
void keldon_server_host_destructor(keldon_host* host) noexcept;
