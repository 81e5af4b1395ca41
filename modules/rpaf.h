// Forwarded client addresses: the server module "rpaf" lets the server run behind front-end
// proxies. For a request whose connection comes from a trusted proxy it takes the client's
// address from the first configured forwarded-for header present and the host name from the
// first configured forwarded-host header present, before the host is selected (server phase
// 7), so host selection, access rules, logs and scripts all see the forwarded values. The
// connection keeps its peer's address, which is what the trust test looks at.
//
// Threads: the record is filled at start-up and only read afterwards; each request changes
// only itself.
#pragma once

#include <cstdint>

#include "modules/hostmodules.h"
#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_httpd;

// Attached to the server object under the server-level key "rpaf", in the server's pool.
struct keldon_rpaf_conf {
    keldon_array* host_headers;  // of keldon_string: forwarded-host header names, in order
    keldon_array* for_headers;   // of keldon_string: forwarded-for header names, in order
    int32_t enabled;
    keldon_array* proxies;  // of keldon_iprange: trusted proxies
};

// ---- module callbacks (init and install are declared in modules/hostmodules.h) ----------------
//   keldon_rpaf_conf_create(server): the record with three empty lists, not enabled.
//   keldon_rpaf_install: registers the server-level key "rpaf" (0 when taken).

// Reads the "rpaf" section (cursor inside it): enabled ("Bad Boolean" with severity 16 fails);
// when enabled, forwardedhostheaders/header@N, forwardedforheaders/header@N and
// proxies/allowed/ip@N (an IP range that does not parse fails, ERANGE), then adds
// keldon_rpaf_handler to server phase 7 at KELDON_HOOK_FIRST. Disabled: reads and installs
// nothing more. 1/0.
int keldon_rpaf_configure(void* server, keldon_conf_cursor* cursor) noexcept;

// The server's record (borrowed), or null.
keldon_rpaf_conf* keldon_rpaf_get(keldon_httpd* server) noexcept;

// Append to the record. 1/0: ENOENT without a record, EINVAL for null arguments, ERANGE for a
// range that does not parse, the container's error.
int keldon_rpaf_add_proxy(keldon_httpd* server, const char* range) noexcept;
int keldon_rpaf_add_for_header(keldon_httpd* server, const char* name) noexcept;
int keldon_rpaf_add_host_header(keldon_httpd* server, const char* name) noexcept;

// Server phase 7. For a request on its own connection (an internal request keeps what the
// request it works for was given) whose peer lies in a trusted range:
//   - the first forwarded-host header present whose value is a host name (letters, digits,
//     "-", "_" and "." or an IPv6 literal in brackets, an optional port) becomes the
//     request's Host name and is removed; another value changes nothing;
//   - of the first forwarded-for header present, the last comma-separated part (trimmed),
//     when it is an IPv4 or IPv6 address, becomes the request's client address and leaves
//     the header (which is removed when nothing remains); another value changes nothing.
// Always 1.
int keldon_rpaf_handler(void* request, void* unused) noexcept;
