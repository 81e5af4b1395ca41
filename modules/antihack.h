// The server module antihack: bans client addresses that produce too many client errors.
// Every 4xx answer of a host it is attached to counts against the request's client address
// within a sliding monitoring period; when the weighted count passes the threshold the
// address is banned for the ban period and its connections are dropped before any request
// is read. Bans are kept in persist.data. Exempt addresses (always 127.0.0.1 and ::1) are
// never counted or banned.
//
// Times are Unix seconds of the wall clock, since bans outlive the process. Addresses are
// compared as raw addresses, except that an IPv4 address and its IPv4-mapped IPv6 form
// count as one address (a dual-stack listener reports IPv4 peers in the mapped form, while
// persist.data stores them in dotted form).
//
// Threads: the connection hook runs on every connection thread, the response hook on every
// request thread. The client records and the bans each have their own recursive lock; the
// lock order is records, then bans. Settings are only read after configuration.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_httpd;
struct keldon_ip;
struct keldon_vector;

// Settings at creation (also the values a malformed number keeps).
inline constexpr uint32_t KELDON_ANTIHACK_BAN_PERIOD = 300;  // seconds
inline constexpr uint32_t KELDON_ANTIHACK_THRESHOLD = 15;
inline constexpr uint32_t KELDON_ANTIHACK_MONITOR_PERIOD = 120;  // seconds
// Default of an absent monitorperiod key.
inline constexpr uint32_t KELDON_ANTIHACK_MONITOR_DEFAULT = 15;

// A last expiry of none.
inline constexpr int64_t KELDON_ANTIHACK_NONE = INT64_MIN;

// One error counted against a client.
struct keldon_antihack_error {
    int64_t expiry;
    int32_t status;
    int32_t unused;
};
static_assert(sizeof(keldon_antihack_error) == 16, "error entries are 16 bytes");

// One client address with recent errors.
struct keldon_antihack_client {
    keldon_ip* address;         // owned
    keldon_vector* errors;      // of keldon_antihack_error, owned
    int64_t last_expiry;        // expiry of the newest error, or KELDON_ANTIHACK_NONE
    uint32_t bad_requests;      // 400 and 401 errors listed
    uint32_t refused_requests;  // 403, 404, 405 and 408 errors listed
};
static_assert(sizeof(keldon_antihack_client) == 32, "client records are 32 bytes");

// One banned address.
struct keldon_antihack_ban_entry {
    keldon_ip* address;  // owned
    int64_t end;
};
static_assert(sizeof(keldon_antihack_ban_entry) == 16, "bans are 16 bytes");

// The server's data, attached under the server-level key "antihack".
struct keldon_antihack_conf {
    keldon_vector* clients;  // of keldon_antihack_client, own lock
    keldon_vector* bans;     // of keldon_antihack_ban_entry, own lock
    uint32_t ban_period;
    uint32_t threshold;
    uint32_t monitor_period;
    uint32_t enabled;
    keldon_array* exempt;  // of keldon_iprange, owned
};

extern const keldon_module_def keldon_antihack_module;

// keldon_antihack_install and keldon_antihack_conf_create: modules/hostmodules.h.

// The server's data (borrowed), or null (last error 0 without data, EINVAL for null).
keldon_antihack_conf* keldon_antihack_get(keldon_httpd* server) noexcept;

// Reads the antihack section under the cursor: enabled (a malformed value is reported
// with severity 16 and fails), banperiod, threshold and monitorperiod (a malformed one
// warns, "Bad integer", and keeps the value set at creation), the exempt ranges of
// denied/ip (an invalid one fails). When not enabled nothing else is read. Afterwards
// 127.0.0.1 and ::1 are exempt and the connection hook is added to the server. 1/0.
int keldon_antihack_configure(void* server, keldon_conf_cursor* cursor) noexcept;

// Adds an exempt range. 1/0: EINVAL without data or text, ERANGE for an invalid range.
int keldon_antihack_add_exempt(keldon_httpd* server, const char* range) noexcept;

// Server phase 0 hook (first: null, second: the connection): 5 (drop) for a banned peer,
// else 1. Bans found over are removed on the way. A peer that cannot be told or a ban
// list that cannot be locked is refused (5) too.
int keldon_antihack_accept_hook(void* unused, void* connection) noexcept;

// Host phase 6 hook: counts a 4xx answer of an outside request against the request's
// client address and bans it when the rule says so. Always 1.
int keldon_antihack_response_hook(void* request, void* unused) noexcept;

// Counts one error with that status in the record: drops its entries whose expiry lies
// before date, lists the new one with expiry now + the monitoring period. 1/0 (the list's
// error; the counts then stay as they were).
int keldon_antihack_count_error(keldon_httpd* server, keldon_antihack_conf* data,
                                keldon_antihack_client* record, int64_t date, uint32_t status) noexcept;

// Whether the record's counts call for a ban: 2 x threshold < 2 x bad + refused.
int keldon_antihack_over_threshold(const keldon_antihack_conf* data,
                                   const keldon_antihack_client* record) noexcept;

// Bans the address until end (null: now + the ban period). A ban of the same address that
// ends before is replaced; one that ends at or after the new end stays. 1/0: EINVAL,
// ENOLCK when the ban list cannot be locked, the list's error.
int keldon_antihack_ban(keldon_httpd* server, const keldon_ip* address, const int64_t* end) noexcept;

// Whether the address is exempt / banned now (bans are not removed). 0 for null.
int keldon_antihack_is_exempt(const keldon_antihack_conf* data, const keldon_ip* address) noexcept;
int keldon_antihack_is_banned(keldon_httpd* server, const keldon_ip* address) noexcept;

// Writes the bans as blackip@i/ip and blackip@i/until (write mode), or bans every address
// read from them (read mode; bans already over are loaded too). Always 1.
int keldon_antihack_persist(void* server, keldon_conf_cursor* cursor) noexcept;
