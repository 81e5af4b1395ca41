// HTTP parameters: the host module "http" adjusts a host's HTTP behaviour by virtual path:
// custom response headers, Expires and Cache-Control on static files by MIME type, Range and
// conditional requests turned off, URLs with path information after a file refused,
// request bodies limited and chunked ones dechunked, and plain requests for protected paths
// sent to HTTPS on the secure port of the same host element. Without an "http" section in
// the host element none of its hooks is installed.
//
// Paths match the request's path without regard to case: a path holding "*", "?", "[" or
// a backslash as a wildcard pattern over the whole path, any other path the same path or
// one that continues it after a "/" (keldon_path_match_prefix, KELDON_PATH_MATCH_FLAGS).
//
// Threads: the record is filled at start-up (the twin port once both host objects of an
// element exist) and only read afterwards, by every connection thread; no lock.
#pragma once

#include <cstdint>

#include "modules/hostmodules.h"
#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_hdrparam;
struct keldon_host;
struct keldon_request;
struct keldon_string;
struct keldon_vector;

// Request bodies: what applies without a matching restriction, and the megabyte of the
// configuration's sizes.
inline constexpr uint64_t KELDON_HTTPPARAMS_MB = 1048576;
inline constexpr uint64_t KELDON_HTTPPARAMS_DEFAULT_DECHUNK = 4 * KELDON_HTTPPARAMS_MB;
// A body dechunked ahead of the handlers is held in memory: even a restriction without
// limits does not let one grow past this.
inline constexpr uint64_t KELDON_HTTPPARAMS_DECHUNK_CEILING = 1024 * KELDON_HTTPPARAMS_MB;

// Header names a configuration may not set: they frame the message, which is the engine's
// alone.
inline constexpr const char* KELDON_HTTPPARAMS_FRAMING_HEADERS[] = {"Content-Length", "Transfer-Encoding",
                                                                    "Connection"};
// Reported (severity 4) for a custom header that names one of them; the header is skipped.
inline constexpr const char* KELDON_HTTPPARAMS_MSG_FRAMING = "Framing header not allowed";

struct keldon_httpparams_header {
    keldon_string* path;
    keldon_string* name;
    keldon_string* value;
};

struct keldon_httpparams_restriction {
    keldon_string* path;
    int32_t dechunk;              // 1: a chunked body is read and dechunked before the handlers
    uint64_t max_dechunk_length;  // bytes; 0: no limit
    uint64_t max_length;          // bytes; 0: no limit
};

// Base of an expire rule.
inline constexpr int32_t KELDON_HTTPPARAMS_BASE_ACCESS = 0;
inline constexpr int32_t KELDON_HTTPPARAMS_BASE_MODIFICATION = 1;

struct keldon_httpparams_expire {
    keldon_string* path;
    keldon_hdrparam* mime_type;  // type pattern with parameters
    int32_t base;                // KELDON_HTTPPARAMS_BASE_*
    int32_t delta;               // seconds
};

// Attached to the host object under the host-level key "http"; everything in the host's pool.
struct keldon_httpparams_conf {
    keldon_array* range_deny;       // of keldon_string
    keldon_array* ifmodified_deny;  // of keldon_string
    keldon_array* pathinfo_deny;    // of keldon_string
    keldon_vector* headers;         // of keldon_httpparams_header
    keldon_vector* restrictions;    // of keldon_httpparams_restriction
    keldon_array* unsecure_deny;    // of keldon_string
    uint32_t twin_port;             // secure port of the same host element; 0 when none
    keldon_vector* expires;         // of keldon_httpparams_expire
};

// ---- module callbacks (init and install are declared in modules/hostmodules.h) ----------------
//   keldon_httpparams_conf_create(host): the empty record (twin port 0); 0 when a container
//     cannot be made.
//   keldon_httpparams_install: registers the host-level key "http" (0 when taken).

// Reads the section (cursor inside it) in this order: filewithpathinfo/deny,
// customheaders/header, unsecure/deny, range/deny, ifmodified/deny,
// requestbody/restriction, expires/expire; stops at the first failure with 0 (bad header
// name or value, bad Boolean, number or integer, an expire rule whose MIME type does not
// parse, a failed allocation; the reader's report at severity 8). Then installs the hooks
// the settings need. 1/0.
int keldon_httpparams_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// The host's record (borrowed), or null when it has none.
keldon_httpparams_conf* keldon_httpparams_get(keldon_host* host) noexcept;

// ---- adders: append to the host's record. 1/0 (ENOENT without a record, EINVAL for null
// arguments or a framing header name, the container's error). ----------------------------------

int keldon_httpparams_add_header(keldon_host* host, const char* path, const char* name,
                                 const char* value) noexcept;
// base: KELDON_HTTPPARAMS_BASE_*. KELDON_ERR_PARSE for a MIME type that does not parse.
int keldon_httpparams_add_expire(keldon_host* host, const char* path, const char* mime_type, int32_t base,
                                 int32_t delta) noexcept;
int keldon_httpparams_add_restriction(keldon_host* host, const char* path, int32_t dechunk,
                                      uint64_t max_dechunk_length, uint64_t max_length) noexcept;
int keldon_httpparams_add_unsecure(keldon_host* host, const char* path) noexcept;
int keldon_httpparams_add_pathinfo_deny(keldon_host* host, const char* path) noexcept;
int keldon_httpparams_add_range_deny(keldon_host* host, const char* path) noexcept;
int keldon_httpparams_add_ifmodified_deny(keldon_host* host, const char* path) noexcept;

// ---- hooks ------------------------------------------------------------------------------------

// Host phase 4 (KELDON_HOOK_FIRST): a request with PATH_INFO under a filewithpathinfo deny
// path gets 404 and 4; otherwise 1.
int keldon_httpparams_pathinfo_check(void* request, void* unused) noexcept;
// Host phase 2 (KELDON_HOOK_FIRST): keldon_https_redirect with the twin port and the
// unsecure deny paths: 3 when redirected; 4 with its 403 for a request without a Host name;
// otherwise 1.
int keldon_httpparams_unsecure_check(void* request, void* unused) noexcept;
// Host phase 2 (KELDON_HOOK_MIDDLE): applies the last matching restriction (without one:
// dechunk, KELDON_HTTPPARAMS_DEFAULT_DECHUNK, no maximum length): a chunked body is read
// now within the smaller limit (4 with the reader's status when that fails); a body longer
// than the maximum gets 417 when the client expects 100-continue, else 413, and 4.
// Otherwise 1.
int keldon_httpparams_request_body(void* request, void* unused) noexcept;
// Host phase 10 (KELDON_HOOK_MIDDLE): sets every custom header whose path matches, in
// configuration order (a later one of the same name wins). 1.
int keldon_httpparams_custom_headers(void* request, void* unused) noexcept;
// Host phase 12 (KELDON_HOOK_MIDDLE), second: the keldon_static_options record. First call:
// Range and conditional handling off under their deny paths (never turned back on);
// second call: the expire rules for the chosen content type. 1.
int keldon_httpparams_static_file(void* request, void* options) noexcept;
// Unless the response has Cache-Control or Expires: the first rule whose path and MIME
// type match adds Expires and Cache-Control "max-age=N" (N held between 0 and the delta).
// 1; 0 with the error when the headers cannot be made.
int keldon_httpparams_expires(keldon_request* request, const keldon_string* content_type) noexcept;
