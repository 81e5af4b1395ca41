// Throttling: the server module "throttle_server" limits the bandwidth of the whole server
// and of each client address, and how many requests one address may have in progress; the
// host module "throttle" adds the same three limits per rule of virtual paths.
//
// Bandwidth is metered in the server's output stages (server phase 3): each piece of a body
// is cut to what every speed window of the request allows now, and a writer allowed nothing
// sleeps. A window refills at its limit in bytes per second and holds at most a quarter of a
// second's worth (at least 512 bytes), so a transfer keeps to the limit within a second
// instead of bursting at each second's start. Request slots are taken once per request when
// the host is known (server phase 5) and given back after the response (server phase 6), or
// when the request goes without reaching that phase.
//
// Threads: connection threads and HTTP/2 stream workers meter at the same time; the
// transfers and windows have one lock, the request slots another; sleeps hold neither.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;

// ---- module callbacks (1/0) -------------------------------------------------------------------

int keldon_throttle_server_conf_create(void* server) noexcept;
int keldon_throttle_server_install(keldon_module_registries* registries) noexcept;
// maxspeed, maxspeedperip (KB per second, fractions allowed) and maxrequestsperip; all 0 adds
// no hook. 0 on a bad number ("Bad floating number" / "Bad integer") or a failed hook.
int keldon_throttle_server_configure(void* server, keldon_conf_cursor* cursor) noexcept;
int keldon_throttle_conf_create(void* host) noexcept;
int keldon_throttle_install(keldon_module_registries* registries) noexcept;
// enabled, then rules/rule@N (path@N, maxspeed, maxspeedperip, maxrequestsperip).
int keldon_throttle_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// Sets the server's limits in bytes per second (and the request count) without adding hooks.
int keldon_throttle_server_set_limits(keldon_httpd* server, int32_t maxspeed, int32_t maxspeedperip,
                                      uint32_t maxrequestsperip) noexcept;
// Appends a host rule (speeds in bytes per second); its index, or -1.
int32_t keldon_throttle_add_rule(keldon_host* host, int32_t maxspeed, int32_t maxspeedperip,
                                 uint32_t maxrequestsperip) noexcept;
int keldon_throttle_rule_add_path(keldon_host* host, int32_t rule, const char* path) noexcept;

// ---- hooks ------------------------------------------------------------------------------------

// Server phase 3 stages (request, keldon_output_chain). 1.
int keldon_throttle_output_filter(void* request, void* chain) noexcept;
int keldon_throttle_after_write(void* request, void* chain) noexcept;
// Server phase 5: takes the request's slots; 3 with status 429 when one is refused, else 1.
int keldon_throttle_count_ip_request(void* request, void* unused) noexcept;
// Server phase 6: gives back the slots the request holds. 1.
int keldon_throttle_release_ip_request(void* request, void* unused) noexcept;

// Bytes the request may send now out of wanted (0: wait). Creates the request's transfer.
uint32_t keldon_throttle_allowance(void* request, uint32_t wanted) noexcept;
