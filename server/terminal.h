// The terminal front end and the daemon supervisor: both run keldonws as a child over the
// pipe protocol (server/supervisor.h), report its start-up, its hosts, its errors and the
// console's address, and start it again when it ends unexpectedly. The front end prints
// the reports; the daemon detaches and sends them to the system log.
//
// Their signal hooks run from the supervisor's loop (keldon_signals_dispatch), never from
// a handler: SIGTERM, SIGINT and SIGHUP halt the child and end the process with 0,
// SIGUSR1 halts the child and starts a new one.
#pragma once

#include <cstdint>

#include "server/supervisor.h"

// The process-wide record of the supervisor modes.
extern keldon_srvctl keldon_supervisor;

// A routine called after each report.
using keldon_report_hook = void (*)(keldon_srvctl* s);

// The terminal front end: 0 after the child's end or a stop; 1 when it cannot start, or
// when the child's start-up left nothing to serve (see keldon_daemon_run).
int keldon_frontend_start(char** argv) noexcept;
// keldon_daemon_run on the process-wide record, with its result.
int keldon_frontend_run() noexcept;
void keldon_frontend_print(int32_t severity, void* caller, const char* text) noexcept;
// Writes the prompt and ":", reads one line (at most 254 bytes); malloc'd, or null.
char* keldon_frontend_prompt(const char* prompt) noexcept;
[[noreturn]] void keldon_frontend_on_terminate(int signal) noexcept;
void keldon_frontend_on_restart(int signal) noexcept;
[[noreturn]] void keldon_daemon_on_terminate(int signal) noexcept;
void keldon_daemon_on_restart(int signal) noexcept;

// The daemon supervisor: 0, or 1 as keldon_frontend_start (and when detaching fails).
int keldon_daemon_main(int nodetach, char** argv) noexcept;
void keldon_daemon_syslog_sink(int32_t severity, void* caller, const char* text) noexcept;
// Starts the child and reports once a second while there is one; signals are acted on
// between reports. 1 when the child ended; 0 when it could not be launched, or when a
// start-up report found neither a host nor a console (a failed start-up, whose errors the
// report has just shown): the child is then halted after a critical "Nothing to serve"
// event.
int keldon_daemon_run(keldon_srvctl* s, keldon_report_hook after) noexcept;
int keldon_daemon_start_server(keldon_srvctl* s) noexcept;
int keldon_daemon_report_status(keldon_srvctl* s, keldon_report_hook after) noexcept;
int32_t keldon_daemon_print_errors(keldon_srvctl* s, int32_t first, int32_t subcontext,
                                   int32_t context) noexcept;

// Host states.
inline constexpr int32_t KELDON_HOSTSTATE_ERRORS = 0;
inline constexpr int32_t KELDON_HOSTSTATE_RUNNING = 1;
inline constexpr int32_t KELDON_HOSTSTATE_LISTEN_PROBLEM = 2;
inline constexpr int32_t KELDON_HOSTSTATE_STOPPED = 3;
inline constexpr int32_t KELDON_HOSTSTATE_UNSHARED_TLS = 4;
inline constexpr int32_t KELDON_HOSTSTATE_WAITING_CERT = 5;
// The text of a state code ("" for an unknown one).
const char* keldon_host_state_text(int32_t state) noexcept;

// Sends HOST for the position and builds the host's description and local address
// (malloc'd; the address may be null) and its state. 1 when the host line came.
int keldon_daemon_host_description(keldon_srvctl* s, int32_t position, int32_t* tls, int32_t* port,
                                   int32_t* state, uint32_t* severity, char** name, char** description,
                                   char** local_address, int32_t* named) noexcept;

// The texts of a host line's fields (what keldon_daemon_host_description builds after
// its HOST command): the description, the local address (null for a named host) and the
// state. 1, or 0 when memory runs out.
int keldon_host_describe(int32_t position, int32_t tls, int32_t port, uint32_t options, uint32_t severity,
                         int32_t named, const char* name, int32_t* state, char** description,
                         char** local_address) noexcept;
