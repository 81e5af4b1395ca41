// Statistics: the host module "stats" keeps one counters record per host element (shared by
// its plain and secure host objects), the server module "stats_server" one for the whole
// server. Every request a host answers counts in both. The records survive restarts in the
// "stats" sections of persist.data, can be read and reset by the console and are offered
// to scripts as X_KELDON_STATS_ variables.
//
// Threads: connection threads count into the records at the same time; every increment is
// atomic, and readers (the console, the CGI hook, the persistence task) read the fields one
// by one without a lock, so a copy may mix values from before and after a count. Records
// are made, shared and freed on the start-up thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "modules/hostmodules.h"
#include "server/module.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;
struct keldon_object;
struct keldon_strmap;
struct keldon_time;

// One counters record, a block of its owner's pool. Update the counters only with atomic
// operations; a copy (keldon_stats_get_host) is a plain record.
struct keldon_stats_counters {
    uint64_t total;            // requests counted
    uint64_t h2;               // of them over HTTP/2
    uint64_t https;            // of them over TLS
    uint64_t error;            // responses with a status of 400 or more
    uint64_t html;             // responses whose Content-Type is exactly "text/html"
    uint64_t image;            // responses whose Content-Type matches "image/*"
    uint64_t notmodified;      // responses with status 304
    uint64_t bytes;            // bytes sent, status line and headers included
    uint32_t previous_uptime;  // seconds of earlier runs (from persist.data)
    uint32_t current_uptime;   // seconds of this run since the start mark
    uint32_t uptime;           // previous + current, as last refreshed
    uint32_t start_mark;       // keldon_clock_seconds when counting began or was reset
    keldon_time* since;        // date of creation or of the last reset; owned by the record
    int32_t shares;            // further host objects that use this record
};
static_assert(offsetof(keldon_stats_counters, previous_uptime) == 64, "eight u64 counters first");
static_assert(offsetof(keldon_stats_counters, since) == 80, "four u32 uptime fields before the date");

// keldon_clock_ms when the last request was counted; 0 until the first. The pipe protocol's
// status line reads it.
extern std::atomic<uint32_t> keldon_stats_last_request_ms;

// ---- records ----------------------------------------------------------------------------------

// A new record in the owner's pool: counters and uptimes 0, start mark now, since now, no
// shares. Null when the date cannot be made (its error) or for a null owner (EINVAL).
keldon_stats_counters* keldon_stats_counters_new(void* owner) noexcept;
// The free routine of both keys: a record with shares left loses one and stays; otherwise
// its date is released and the block given back to the owner's pool.
void keldon_stats_counters_free(void* value, keldon_object* owner) noexcept;
// Starts a new counting period: start mark and since now, counters and uptimes 0.
void keldon_stats_counters_reset(keldon_stats_counters* record) noexcept;

// ---- module callbacks (init and install are declared in modules/hostmodules.h) ----------------
//   keldon_stats_conf_create(host): record under "stats", keldon_stats_count_request in host
//     phase 6 and keldon_stats_cgi_vars in host phase 9, both at KELDON_HOOK_LAST.
//   keldon_stats_server_conf_create(server): record under "stats_server".
//   keldon_stats_install / keldon_stats_server_install: register the keys (0 when taken).

// Configure of both descriptors: the section holds no settings. 1.
int keldon_stats_configure(void* object, keldon_conf_cursor* cursor) noexcept;

// Reads or writes (by the cursor's write mode) the record inside the cursor's "stats"
// section: total, h2, https, error, html, image, notmodified, bytes, uptime, and since
// when the uptime is not 0. Reading: a missing key gives 0, a key that is not a number
// leaves its field; previous uptime becomes the uptime read. 1 (0 with EINVAL for null).
int keldon_stats_persist(keldon_stats_counters* record, keldon_conf_cursor* cursor) noexcept;
// Refresh the uptime of the object's record, then keldon_stats_persist. 1 also without a
// record (nothing to keep).
int keldon_stats_persist_host(void* host, keldon_conf_cursor* cursor) noexcept;
int keldon_stats_persist_server(void* server, keldon_conf_cursor* cursor) noexcept;

// ---- reading and resetting (the console) ------------------------------------------------------

// Refreshes the uptime and copies the record into out; the copy's since is the record's own
// date object (borrowed). 1; 0 when the object has no record (ENOENT) or for null (EINVAL).
int keldon_stats_get_host(keldon_host* host, keldon_stats_counters* out) noexcept;
int keldon_stats_get_server(keldon_httpd* server, keldon_stats_counters* out) noexcept;
// Resets the host's record, which its twin host object shares. 1; 0 without a record.
int keldon_stats_reset_host(keldon_host* host) noexcept;
// Resets the server's record and the record of every host object of the server. 1; 0 when
// the server has no record.
int keldon_stats_reset_server(keldon_httpd* server) noexcept;
// current uptime := now - start mark (for a host only while it is enabled, so a stopped
// host's uptime stands still); uptime := current + previous. 1; 0 without a record.
int keldon_stats_refresh_host_uptime(keldon_host* host) noexcept;
int keldon_stats_refresh_server_uptime(keldon_httpd* server) noexcept;

// ---- hooks and CGI variables ------------------------------------------------------------------

// Appends X_KELDON_STATS_ + ("HOST_" or "SERVER_") + name with the value in decimal, read
// as u32 when is32 is set, else as u64 (atomically). 1/0 with the list's error.
int keldon_stats_make_var(keldon_strmap* environment, const char* name, int host, int is32,
                          const void* value) noexcept;
// Host phase 6: counts a request that has a connection in its host's and its server's
// record. Always 1.
int keldon_stats_count_request(void* request, void* unused) noexcept;
// Host phase 9: the ten variables of the server's record, then the ten of the host's
// (TOTAL, H2, HTTPS, ERROR, HTML, IMAGE, NOTMODIFIED, OUTPUT, UPTIME, CURRENT_UPTIME), both
// uptimes refreshed first; nothing without both records. Always 1.
int keldon_stats_cgi_vars(void* request, void* environment) noexcept;
