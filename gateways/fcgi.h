// The FastCGI client's servers and processes: for the whole server process, a list of
// FastCGI servers, local ones that this code starts itself (a listening socket on
// 127.0.0.1 or a Unix-domain socket in a private folder, and the process that accepts on
// it) and remote ones (an address and port, or a socket path, of an application server
// that runs elsewhere). keldon_fcgi_handle_request finds or starts a process with free
// capacity, runs the request's exchange on it (gateways/fcgi_exchange.h) and afterwards
// retires or kills the process as its state demands; the maintenance pass, once a second,
// collects dead processes, recycles idle, old or outdated ones and drops servers no host
// uses any more. Every step can be traced in the FastCGI debug log.
//
// Lock rule: the list (a keldon_array made with its own recursive mutex) guards every
// field of its servers, process slots and exchange records, the interpreter entries'
// counters and the process-wide counters below. It is held while a process is chosen or
// started (fork and exec included) and while a slot is updated after an exchange, never
// during an exchange's network input or output; the records of an exchange on a slot keep
// that slot (and its server) from being removed while the lock is not held. Nothing else
// is locked while it is held, except the child-process layer and the debug log file.
//
// Records live on the heap (a server's sockets, arguments and environment in a pool of its
// own) and go when they are removed, so that processes started and retired over a long run
// leave nothing behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "http/ip.h"

struct keldon_array;
struct keldon_file;
struct keldon_host;
struct keldon_httpd;
struct keldon_mempool;
struct keldon_process;
struct keldon_request;
struct keldon_socket;
struct keldon_strmap;
struct keldon_vector;
struct keldon_fcgi_process;
struct keldon_fcgi_request;

// Ports a local TCP server tries, in order.
inline constexpr uint16_t KELDON_FCGI_FIRST_PORT = 1024;
inline constexpr uint16_t KELDON_FCGI_LAST_PORT = 5000;
// Local processes running at once in the whole server process, whatever the
// interpreters' own limits; past it a request waits for its next attempt.
inline constexpr uint32_t KELDON_FCGI_PROCESS_CAP = 256;
// Longest debug log line, its line feed included.
inline constexpr uint32_t KELDON_FCGI_LOG_LINE = 8191;
// The request limit of an interpreter whose program looks like PHP, and the variable that
// PHP reads it from.
inline constexpr uint32_t KELDON_FCGI_PHP_MAX_REQUESTS = 500;
inline constexpr const char* KELDON_FCGI_PHP_REQUESTS_VAR = "PHP_FCGI_MAX_REQUESTS";
// An interpreter's entry forgets one of its recent deaths every this many seconds, so that
// the count stays high only while processes keep dying faster than that.
inline constexpr uint32_t KELDON_FCGI_DEATH_DECAY_SECONDS = 10;
// The conservative rule starts holding back new processes at this many recent deaths.
inline constexpr uint32_t KELDON_FCGI_CONSERVATIVE_DEATHS = 10;

// Debug levels of the log lines.
inline constexpr uint32_t KELDON_FCGI_LOG_ERRORS = 1;
inline constexpr uint32_t KELDON_FCGI_LOG_DETAILS = 2;

// The state of one interpreter across requests, found by its id (gateways/scripting.h
// makes one per interpreter at configure). Limits of 0 mean none.
struct keldon_fcgi_interp_entry {
    uint32_t maxprocesses;
    uint32_t minprocesses;
    uint32_t conservativethreshold;
    uint32_t conservativetimeout;  // ms between attempts; 0: 1000
    uint32_t processes;            // started and not yet found ended
    uint32_t deaths;               // processes found dead recently
    uint32_t maxrequests;
    uint32_t maxage;  // seconds
    uint32_t id;
    uint32_t deaths_lowered;  // tick-clock second from which the decay of deaths counts
};

// One listening endpoint and its processes.
struct keldon_fcgi_server {
    keldon_httpd* owner;      // borrowed: the server object whose hosts use it (the list lives on it)
    keldon_mempool* pool;     // the record's own: listener, arguments, environment
    std::string workdir;      // local: the program's folder, the processes' working folder
    keldon_array* argv;       // local: the command line; null for a remote server
    keldon_strmap* env;       // local: the processes' environment; remote: null
    keldon_socket* listener;  // local: the listening socket
    keldon_ipaddr addr;       // 127.0.0.1 (local TCP) or the remote address
    uint16_t port;            // bound or remote port
    std::string pipe_path;    // local or remote socket path; empty for TCP
    std::vector<keldon_fcgi_process*> processes;
    uint32_t idle_timeout;  // s
    uint32_t io_timeout;    // ms, every socket step of an exchange
    keldon_file* log;       // retained, or null
    uint32_t debuglevel;
    uint32_t suid;
    uint32_t alias;          // the alias exchange
    uint32_t max_processes;  // slots the server may hold: 1
    uint32_t interp_id;
    keldon_fcgi_interp_entry* entry;  // local: the creating interpreter's, or null
    std::string monitoredfile;        // empty: none
    int32_t max_requests;             // per process; -1 unlimited
    uint32_t monitored_hash;
    std::vector<keldon_host*> hosts;  // hosts that sent requests here (borrowed)
    uint32_t expires;                 // s; 0 none
};

// One process slot.
struct keldon_fcgi_process {
    keldon_fcgi_server* server;
    keldon_process* process;  // local: the child (retained); remote: null
    std::vector<keldon_fcgi_request*> requests;
    uint16_t max_reqs;   // simultaneous exchanges it takes
    uint16_t max_conns;  // its FCGI_MAX_CONNS
    uint16_t active;
    int32_t remaining;  // requests it may still serve; -1 unlimited
    uint32_t in_use;
    uint32_t multiplexed;
    uint32_t last_end;  // s; 0 none yet
    uint32_t started;   // s; 0 for a remote slot
    uint32_t max_age;   // s; all bits set: unlimited
    uint32_t idle_timeout;
    uint32_t puid;
    std::string alias_v;
    std::string alias_r;
    uint32_t stopping;
    uint32_t queried;
    uint32_t hash_seen;
};

// What keldon_fcgi_handle_request needs of the scripting module (the interpreter and the
// host's FastCGI settings). Strings and objects are borrowed for the call.
struct keldon_fcgi_call {
    keldon_request* request;  // null: the pre-spawn form
    keldon_host* host;        // the request's host, or the host being pre-spawned for
    keldon_array* servers;    // the process-wide list
    keldon_vector* interp_table;
    const char* program;               // local: the interpreter or script program; null or "": remote
    const char* arguments;             // or null
    uint32_t type;                     // interpreter type; bit 4: alias exchange, bit 0x1000: parent paths
    const keldon_strmap* environment;  // custom variables, or null
    uint32_t timeout_ms;               // FastCGI (idle) time-out
    uint32_t debuglevel;
    keldon_file* log;              // or null
    int32_t pipe;                  // local: a Unix-domain socket instead of TCP
    const keldon_ip* remote_addr;  // remote TCP, or null
    uint16_t port;
    const char* pipe_name;  // local: the pipe base name; remote: the socket path; "" none
    uint32_t interp_id;     // 0xffffffff for a program without interpreter
    uint32_t io_timeout_ms;
    const char* monitoredfile;      // or null
    const char* maxrequestsenvvar;  // or null
};

// Process-wide counters, read by tests and the console; changed under a list's lock.
struct keldon_fcgi_counters {
    std::atomic<uint32_t> local_processes;  // started and not yet removed
    std::atomic<uint32_t> accepting;        // cleared by keldon_fcgi_shutdown
};
extern keldon_fcgi_counters keldon_fcgi_state;

// ---- the list -------------------------------------------------------------------------

// A new list (own recursive mutex, keldon_fcgi_server_close as free routine) in the pool,
// one reference for the caller, and the maintenance task keldon_fcgi_timer every 1000 ms.
// Null with the array's or the task table's error.
keldon_array* keldon_fcgi_servers_create(keldon_mempool* pool) noexcept;
// The entry of the id, or null (borrowed; entries live as long as the table).
keldon_fcgi_interp_entry* keldon_fcgi_find_interpreter(keldon_vector* interp_table, uint32_t id) noexcept;
// Appends a new entry with the id and the limits to the table (a vector of entry
// pointers); the entry goes with the table. The entry, or null with the pool's error.
keldon_fcgi_interp_entry* keldon_fcgi_add_interpreter(keldon_vector* interp_table,
                                                      const keldon_fcgi_interp_entry* limits) noexcept;
// A table of interpreter entries in the pool (one reference). Null with the pool's error.
keldon_vector* keldon_fcgi_interp_table_create(keldon_mempool* pool) noexcept;

// ---- requests --------------------------------------------------------------------------

// Serves the request on a process of the interpreter, or, without a request, starts a
// process when the interpreter has fewer than its minprocesses (the pre-spawn form).
// Attempts are made conservativetimeout ms apart, growing (1, 2, 3 ... times the
// interval) up to 10000 ms in all. *started (may be null) is set when a process was
// started. 1 when served (the exchange's outcome is the response: 502 for a peer that
// broke the protocol before the head, a cut-off response after it); 0 with status 500
// when the list cannot be locked, 503 when the exchange could not be sent or no slot was
// free after every attempt (the pre-spawn form: 0 without any status).
int keldon_fcgi_handle_request(const keldon_fcgi_call* call, int* started) noexcept;

// The steps, with the list locked. A usable slot, or null (the attempt failed).
// pre_spawn: no request and no alias exchange; first: the first attempt.
keldon_fcgi_process* keldon_fcgi_find_local_server(const keldon_fcgi_call* call, keldon_array* argv,
                                                   int pre_spawn, int first, int* started) noexcept;
keldon_fcgi_process* keldon_fcgi_find_remote_server(const keldon_fcgi_call* call) noexcept;
// A usable slot of the server, else (when it has room) a new one with its process
// started. Null when neither.
keldon_fcgi_process* keldon_fcgi_get_process(keldon_fcgi_server* server, int* started) noexcept;
keldon_fcgi_process* keldon_fcgi_get_remote_slot(keldon_fcgi_server* server) noexcept;
// Starts the server's program on its listening socket into a new slot. The slot, or null
// (the spawn's error logged; nothing stays made).
keldon_fcgi_process* keldon_fcgi_process_start(keldon_fcgi_server* server) noexcept;
// A new local server for the command line, listening on a free loopback port or a new
// socket in the private folder, with the server's own environment and the call's variables
// over it; its request limit is the value of the call's request-limit variable in that
// environment when it is set and not 0, else the entry's maxrequests (none without entry).
// Null when it cannot be made or bound (nothing stays made).
keldon_fcgi_server* keldon_fcgi_server_bind(const keldon_fcgi_call* call, keldon_array* argv,
                                            keldon_fcgi_interp_entry* entry) noexcept;
// A new remote server record, or null.
keldon_fcgi_server* keldon_fcgi_server_remote(const keldon_fcgi_call* call) noexcept;
// Stops nothing: frees the record, its slots (their processes released, not signalled),
// its listener (a socket file removed) and its pool. The list's free routine.
int keldon_fcgi_server_close(void* server) noexcept;
// The base name of a local pipe for the counter value:
// "kdws-fcgi-%08x-%08x%08x" with the value, the server's process id and the milliseconds
// since it started. The socket itself goes in the private folder.
std::string keldon_fcgi_pipe_name(uint32_t counter) noexcept;
// The private folder of local sockets (made with mode 0700 on first use under TMPDIR,
// TMP, TEMP or /tmp), or "" when it cannot be made.
std::string keldon_fcgi_socket_folder() noexcept;

// ---- maintenance ------------------------------------------------------------------------

// Asks the slot's process to stop once: SIGTERM and SIGKILL after grace_s seconds, or
// SIGKILL now for 0. A process that has ended is never signalled. List locked.
void keldon_fcgi_process_shutdown(keldon_fcgi_process* slot, uint32_t grace_s) noexcept;
// One pass over the list (locked here): dead slots removed (counted as deaths unless they
// were being stopped), idle, old, outdated or expired processes stopped (one per pass
// unless stop_all or for an expired server), empty servers removed.
void keldon_fcgi_maintain(keldon_array* servers, uint32_t grace_ms, int stop_all, int expire) noexcept;
// The periodic task: keldon_fcgi_maintain(list, 5000, 0, 1).
void keldon_fcgi_timer(void* servers) noexcept;
// A host that goes: each server it was the last host of expires after the smaller of its
// idle time-out and 30 s; the host leaves every server's list.
void keldon_fcgi_remove_host(keldon_array* servers, keldon_host* host) noexcept;
// Server shutdown: no new process from now on; every process is killed and its slot
// collected, and the private folder removed.
void keldon_fcgi_shutdown(keldon_array* servers) noexcept;

// ---- the debug log ------------------------------------------------------------------------
// A line is written when the server has a log and its debug level reaches the line's:
// the local date in the common log format, "\tSUID: %u\t", then (for a slot) "PUID: %u\t",
// (for an exchange) "RUID: %u\t" and, at debug level 1, "URI: %s\t", the message and a
// line feed, at most KELDON_FCGI_LOG_LINE bytes. Request values in the message are the
// caller's to escape (keldon_log_escape, modules/accesslog.h).

void keldon_fcgi_log_server(const keldon_fcgi_server* server, uint32_t level, const char* format,
                            ...) noexcept __attribute__((format(printf, 3, 4)));
void keldon_fcgi_log_process(const keldon_fcgi_process* slot, uint32_t level, const char* format,
                             ...) noexcept __attribute__((format(printf, 3, 4)));
void keldon_fcgi_log_request(const keldon_fcgi_request* exchange, uint32_t level, const char* format,
                             ...) noexcept __attribute__((format(printf, 3, 4)));
