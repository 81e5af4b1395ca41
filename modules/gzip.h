// Compression: the host module "compress" gzips response bodies in the host's output
// stages (host phase 7) when the client, the response and the host's settings allow it,
// and counts per host object; the server module "compress_server" keeps the server's
// totals. Counters survive restarts in the "compress" sections of persist.data and are
// offered to scripts as X_KELDON_STATS_{HOST,SERVER}_COMPRESS_ variables.
//
// Threads: each response is compressed by the thread that writes it; counters are added
// under the owning object's lock, readers and resets take none.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;

struct keldon_compress_counters {
    uint64_t total;       // responses compressed to their end
    uint64_t original;    // body bytes before compression
    uint64_t compressed;  // gzip bytes after it, header and trailer included
};

// Per host object, under the host-level key "compress".
struct keldon_compress_conf {
    int32_t order;         // KELDON_SCOPE_ORDER_AD (1) or _DA (0)
    keldon_array* deny;    // of keldon_string
    keldon_array* allow;   // of keldon_string
    keldon_array* mimes;   // of keldon_hdrparam
    int32_t level;         // 0..9; 0 = off
    int32_t errorpages;    // also responses of 400 and more
    int32_t dynamiconssl;  // also non-static responses over TLS
    keldon_compress_counters counters;
};

// ---- module callbacks (1/0) -------------------------------------------------------------------

int keldon_compress_conf_create(void* host) noexcept;
int keldon_compress_server_conf_create(void* server) noexcept;
int keldon_compress_install(keldon_module_registries* registries) noexcept;
int keldon_compress_server_install(keldon_module_registries* registries) noexcept;
// Reads level, errorpages, dynamiconssl, scope and mimes/allow/mime@N; with a level other
// than 0 adds the phase-7 filter and the phase-11 decision.
int keldon_compress_configure(void* host, keldon_conf_cursor* cursor) noexcept;
int keldon_compress_server_configure(void* server, keldon_conf_cursor* cursor) noexcept;
// Reads or writes total, original and compressed (missing keys read as 0). 1.
int keldon_compress_persist_host(void* host, keldon_conf_cursor* cursor) noexcept;
int keldon_compress_persist_server(void* server, keldon_conf_cursor* cursor) noexcept;

// ---- console ----------------------------------------------------------------------------------

// Copies the host's record (lists borrowed). 1; 0 without one (ENOENT) or for null (EINVAL).
int keldon_compress_get_host_counters(keldon_host* host, keldon_compress_conf* out) noexcept;
// Copies the three counters only, of the host or the server, under the owner's lock (the
// one their updates take). 1; 0 without a record (ENOENT) or for null (EINVAL).
int keldon_compress_read_host_counters(keldon_host* host, keldon_compress_counters* out) noexcept;
int keldon_compress_get_server_counters(keldon_httpd* server, keldon_compress_counters* out) noexcept;
// Zero the object's three counters, under its lock; the record, or null without one.
keldon_compress_conf* keldon_compress_reset_host_counters(keldon_host* host) noexcept;
keldon_compress_counters* keldon_compress_reset_server_counters(keldon_httpd* server) noexcept;

// ---- hooks ------------------------------------------------------------------------------------

// Host phase 11: decides whether the response is compressed (see gzip.cpp). Always 1.
int keldon_compress_decide(void* request, void* unused) noexcept;
// Host phase 7 stage (request, keldon_output_chain). 1; 4 when deflate fails mid-body (the
// connection then ends instead of carrying a cut body).
int keldon_compress_filter(void* request, void* chain) noexcept;
// Host phase 9: COMPRESS_TOTAL, COMPRESS_OUTPUT, COMPRESS_ORIGINAL_OUTPUT of host and server.
int keldon_compress_cgi_vars(void* request, void* environment) noexcept;

// 1 when the Accept-Encoding value lists gzip (or "*") with a weight above 0: tokens are
// compared without regard to case, "q=0" (0.0, 0.00 ...) refuses.
int keldon_compress_accepts_gzip(const char* accept_encoding) noexcept;
