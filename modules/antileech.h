// The host module antileech: keeps other web sites from linking to a host's protected
// files. A request for a protected path whose Referer names a site that is neither an
// allowed host name nor the host the request was sent to is redirected to the configured
// URL or refused with 403; in strict mode a request without a usable Referer is refused
// too. Requests made inside the server (includes, error pages) are never examined.
//
// The record is filled on the start-up thread and only read afterwards: no lock.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_string;

// The host's data, attached under the host-level key "antileech"; its members live in the
// host's pool.
struct keldon_antileech_conf {
    keldon_array* paths;      // of keldon_string: protected virtual paths or wildcard patterns
    keldon_string* redirect;  // where refused requests go; null or empty: 403
    int32_t strict;           // refuse requests without a usable Referer
    keldon_array* allowed;    // of keldon_string: host names (ASCII form, wildcards) that may link
};

extern const keldon_module_def keldon_antileech_module;

// Registers the host-level key "antileech". 1/0 with the registry's error.
int keldon_antileech_install(keldon_module_registries* registries) noexcept;
// Attaches empty lists, no redirect URL, strict off. 1/0: EINVAL, the pool's error.
int keldon_antileech_conf_create(void* host) noexcept;
// The host's data (borrowed), or null (last error kept).
keldon_antileech_conf* keldon_antileech_get(keldon_host* host) noexcept;

// Reads the section under the cursor: strict (a bad Boolean is reported with severity 4 and
// leaves strict off), redirect (stored unchanged), paths/path@N (virtual paths) and
// allowed/name@N, each turned into its ASCII form (one that cannot be is reported as
// "Invalid host name" with severity 4 and fails). Adds keldon_antileech_handler to host
// phase 0 at KELDON_HOOK_FIRST when at least one path or name was stored. 1/0.
int keldon_antileech_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// Setters. 1/0: EINVAL without data or for a null text, the pool's error.
int keldon_antileech_add_path(keldon_host* host, const char* path) noexcept;
int keldon_antileech_add_allowed(keldon_host* host, const char* name) noexcept;  // stored unchanged
int keldon_antileech_set_strict(keldon_host* host, int32_t strict) noexcept;
int keldon_antileech_set_redirect(keldon_host* host, const char* url) noexcept;  // null or "": none

// The host part of an "http://" or "https://" URL (the scheme in any case): the text after
// "//" up to the first ":" or "/" or the end. A new string in the calling thread's current
// pool; null for any other URL (last error 0) or with the string's error.
keldon_string* keldon_url_host(const char* url) noexcept;

// Host phase 0. For a request from a client whose path lies under a protected path: a
// Referer host (keldon_url_host of the Referer) that matches an allowed name (wildcards,
// without regard to case) or equals the request's Host name (without regard to case)
// passes, as does a request without one unless strict mode is on. Anything else is refused
// unless its path or URI is the redirect URL itself: redirected (a URL beginning with "/"
// internally, any other with 302 and Location) or, without a redirect URL or when the
// redirect fails, 403; result 3. Otherwise 1.
int keldon_antileech_handler(void* request, void* unused) noexcept;
