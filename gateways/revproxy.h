// The host module revproxy: requests whose path falls under a rule's local path are
// forwarded to another HTTP or HTTPS server (keldon_upstream_proxy_request) and its answer
// streamed back, with redirects and cookies rewritten so that the client keeps seeing its
// own paths. Only the first rule that matches is used.
//
// Configuration, under the host's "revproxy" element: rules/rule@N, each with "localpath"
// and "remotepath" (virtual paths), "remoteip" (a name or an address) — a rule lacking one
// of these three is skipped with its extra headers — and "remoteport" (80), "secure" (no),
// "fixcookies" (yes), "fixlocations" (yes), "preservehostheader" (no), "timeout" (30 s of
// I/O), "connectiontimeout" (30 s), "fullduplextimeout" (60 s of silence in a relayed
// upgrade), "extraheaders"/header@N with "name" and "value" (added to every forwarded
// request; one without a name is skipped). A bad value ("Bad port value", "Bad Boolean",
// "Bad integer", "Bad header name", "Bad header value", severity 8) fails the host's
// configuration, which disables that host object.
//
// The rules are read on the start-up thread and only read afterwards: no lock.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_object;
struct keldon_string;
struct keldon_strmap;
struct keldon_vector;

// One rule; its strings and list live in the host's pool.
struct keldon_revproxy_rule {
    keldon_string* localpath;   // local path prefix
    keldon_string* remotepath;  // path prefix on the upstream
    keldon_string* remoteip;    // upstream host name or address
    uint32_t remoteport;
    uint32_t secure;               // HTTPS to the upstream
    uint32_t fixcookies;           // rewrite Set-Cookie attributes
    uint32_t fixlocations;         // rewrite URL-valued answer fields
    uint32_t preservehostheader;   // forward the client's own Host
    keldon_strmap* extra_headers;  // added to every forwarded request, or null
    uint32_t redirect_exact;       // exactly localpath is first redirected to localpath + "/"
    uint32_t timeout;              // I/O time-out, ms
    uint32_t connectiontimeout;    // connect time-out, ms
    uint32_t fullduplextimeout;    // relay time-out after a 101, ms
};

// The host's data, attached under the host-level key "revproxy".
struct keldon_revproxy_conf {
    keldon_vector* rules;  // of keldon_revproxy_rule, in configuration order
};

extern const keldon_module_def keldon_revproxy_module;

// Registers the host-level key "revproxy" with keldon_revproxy_conf_free. 1/0 with the
// registry's error.
int keldon_revproxy_install(keldon_module_registries* registries) noexcept;
// Attaches an empty rule list in the host's pool. 1/0: EINVAL, the pool's error.
int keldon_revproxy_conf_create(void* host) noexcept;
// The key's free routine: releases the list (every rule's strings and list) and the block.
void keldon_revproxy_conf_free(void* value, keldon_object* owner) noexcept;
// The list's element routines: release, or visit, a rule's strings and list.
int keldon_revproxy_rule_free(void* rule) noexcept;
int keldon_revproxy_rule_visit(void* rule, keldon_visitor* visitor) noexcept;
// The host's data (borrowed), or null (last error kept).
keldon_revproxy_conf* keldon_revproxy_get(keldon_host* host) noexcept;
// Reads the section (see above); hooks keldon_revproxy_handler into host phase 2 at
// KELDON_HOOK_MIDDLE once a rule was added (the hook's result is the result). 1/0.
int keldon_revproxy_configure(void* host, keldon_conf_cursor* cursor) noexcept;
// Does nothing. 1.
int keldon_revproxy_post_configure(void* host) noexcept;
// Appends a rule. The paths come without a trailing "/" unless they are "/": when only the
// local one is "/", the remote path gets a "/" appended; when only the remote one is "/",
// a request for exactly the local path is first redirected to it with "/" added. 1 (also
// when the host has no list); 0 with EINVAL for null texts, or the pool's error.
int keldon_revproxy_add_rule(keldon_host* host, const char* localpath, const char* remoteip,
                             uint32_t remoteport, int secure, const char* remotepath, int fixcookies,
                             int fixlocations, int preservehostheader, uint32_t connect_timeout_ms,
                             uint32_t io_timeout_ms, uint32_t relay_timeout_ms) noexcept;
// Adds a field to the last rule's extra headers (made in the host's pool on the first).
// 1/0: EINVAL without a rule or for null texts, the list's error.
int keldon_revproxy_add_extra_header(keldon_host* host, const char* name, const char* value) noexcept;

// Host phase 2: for a request whose effective path is a rule's local path or lies below it
// (case-sensitive, at a "/"), forwards it (after the slash redirect where the rule asks
// for one: 3) and returns 3, or 4 when the client must come back over HTTP/1.1 (a 101 on
// an HTTP/2 stream). 1 (continue) when no rule matches.
int keldon_revproxy_handler(void* request, void* unused) noexcept;
