// Periodic tasks and persistent data.
//
// The periodic tasks run routines at fixed intervals on one thread of their own (log
// rotation checks, FastCGI maintenance, saving persist.data, purging idle upstream
// connections). Every row is added before the thread starts; rows never run at the same
// time, and a slow routine delays the rows after it.
//
// Persistent data is what modules keep across restarts (statistics and compression
// counters, anti-hack bans): persist.data in the configuration folder, loaded once at
// start-up and rewritten from scratch at every save (a new file renamed over the old one).
#pragma once

#include <cstdint>

struct keldon_conf_cursor;
struct keldon_httpd;

using keldon_task_fn = void (*)(void* data);

// One row of the task table.
struct keldon_periodic_task {
    keldon_task_fn routine;  // its result is not looked at
    void* data;              // passed to the routine
    uint32_t interval;       // seconds between runs (the milliseconds given, divided by 1000)
    uint32_t next;           // tick-clock second after which the row is due; 0 for a new row
};

// The name of the persistent data file in the configuration folder.
inline constexpr const char* KELDON_PERSIST_FILE = "persist.data";

// Messages of the error list (context 0, severity 4).
inline constexpr const char* KELDON_MSG_PERSIST_SAVE = "Cannot save the persistant data";
inline constexpr const char* KELDON_MSG_PERSIST_BROKEN =
    "The persistent data file could not be read; the modules start from their defaults";

// ---- periodic tasks -------------------------------------------------------------------------

// Appends a row (creating the table in the calling thread's current pool when there is
// none). Not locked: rows are added before keldon_tasks_start. 1/0: EINVAL for a null
// routine, the table's error.
int keldon_tasks_add(keldon_task_fn routine, void* data, uint32_t interval_ms) noexcept;
// Forgets the table without releasing it and clears the running and stop flags (the start
// of a server run; the previous thread, if any, must have ended).
void keldon_tasks_reset() noexcept;
// Sets the running flag and starts keldon_tasks_thread on a detached thread. 1/0 with the
// thread's error (the running flag is then cleared again).
int keldon_tasks_start() noexcept;
// The thread body: while the stop flag is clear, sleeps 1000 ms and runs the due rows
// (keldon_tasks_run_due with the tick clock's seconds); at the end releases the table and
// clears the running flag.
void keldon_tasks_thread(void* unused) noexcept;
// One pass over the table at clock reading now: for each row, by index (the count read
// again at each step), ends when the stop flag is set; a row whose next is below now runs,
// then its next becomes the clock read again plus its interval.
void keldon_tasks_run_due(uint32_t now) noexcept;
// Sets the stop flag, then sleeps in steps of 1000 ms until the running flag is clear.
// Returns at once when the thread never started.
void keldon_tasks_stop() noexcept;
// 1 once keldon_tasks_stop was called (the accept loop ends then too).
int keldon_tasks_stop_requested() noexcept;
// 1 while the task thread exists.
int keldon_tasks_running() noexcept;
// Borrowed row at that index, null past the end or without a table (for tests and the
// console).
const keldon_periodic_task* keldon_tasks_get(uint32_t index) noexcept;

// ---- persistent data ------------------------------------------------------------------------

// Loads persist.data into the modules: the server modules' persist for root/server, then
// for each root/server/host@K whose id names a host object of the server
// (keldon_host_find_by_id), the host modules' persist for it. A missing file is created
// empty with the main cursor's owner; a file that cannot be read or is not XML is reported
// (KELDON_MSG_PERSIST_BROKEN) and replaced by an empty document. 1 when the data was
// loaded (also from a new empty file); 0 for null arguments or when no cursor could be made.
int keldon_persist_load(keldon_httpd* server, keldon_conf_cursor* main) noexcept;
// Writes persist.data from the modules under the server object's lock (a failed lock does
// nothing): root/server with the server modules' sections, then host@K (id and the host
// modules' sections) for each host object with a number above 0, in list order. A failed
// save is reported (the error's text, then KELDON_MSG_PERSIST_SAVE) and leaves the old file
// whole. Fits a task row (data: the keldon_httpd).
void keldon_persist_save(void* server) noexcept;
