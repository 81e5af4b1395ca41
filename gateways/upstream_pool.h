// The upstream connection pool shared by every upstream exchange of the process (the
// reverse proxy and the ACME client): open connections to other servers, the one client
// TLS context they all use, the opening of new connections (directly, or through an HTTP
// proxy with CONNECT) and the periodic purge of idle and closed ones.
//
// Lock rule: the pool is one vector with a lock of its own. The lock guards the list and
// each entry's busy, last_use and stream fields, and is held only to scan, append, remove
// or switch an entry between busy and idle; never while connecting, handshaking, reading,
// writing or closing a socket. An exchange that holds a connection holds it by its stream
// (a reference of its own), never by a pointer into the vector, which moves its elements
// when they are appended or removed. While an entry is busy its stream belongs to that
// exchange alone, and the purge leaves it in place.
//
// The pool lives from keldon_upstream_pool_init (server start-up) to
// keldon_upstream_pool_free (server end), which must come after the last exchange.
#pragma once

#include <cstdint>

#include "http/ip.h"
#include "runtime/object.h"

struct keldon_socket;
struct keldon_stream;
struct keldon_string;
struct keldon_tls_ctx;

// Bytes of the buffer of a connection's stream.
inline constexpr uint32_t KELDON_UPSTREAM_STREAM_SIZE = 4096;
// The purge's task interval.
inline constexpr uint32_t KELDON_UPSTREAM_PURGE_INTERVAL_MS = 5000;

// An HTTP proxy tunnelled through with CONNECT; port 0: none.
struct keldon_upstream_proxy {
    keldon_ipaddr address;
    uint32_t port;
};

// One connection of the pool.
struct keldon_upstream_pool_entry {
    keldon_ipaddr address;  // connected to (the upstream's, also when tunnelled)
    uint32_t port;
    uint32_t last_use;      // tick-clock second of the last hand-back; 0 while new
    uint32_t busy;          // 1 while an exchange holds it
    uint32_t secure;        // 1 when TLS runs on it
    uint32_t idle_seconds;  // how long it may stay idle: the opener's I/O time-out / 1000
    keldon_stream* stream;  // owns the socket; null once closed
    keldon_string* host;    // the host string it was opened for (also the TLS server name)
};

// ---- the pool -------------------------------------------------------------------------------

// The vector's element routines: release, or visit, an entry's stream and host string.
int keldon_upstream_pool_entry_free(void* entry) noexcept;
int keldon_upstream_pool_entry_visit(void* entry, keldon_visitor* visitor) noexcept;

// Creates the client TLS context (peers verified against the default trust store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR) and the empty pool. 1; 0 with the error of the
// part that failed (the context is freed again when the pool cannot be made). A pool
// that exists already is kept (1). keldon_tls_init must have run.
int keldon_upstream_pool_init() noexcept;
// Frees the context and releases every entry (their connections close); nothing without
// a pool. No exchange may run any more.
void keldon_upstream_pool_free() noexcept;
// Removes, newest first, every entry without a stream and every idle one whose last_use +
// idle_seconds lies before the tick clock's second (a busy entry with a stream always
// stays); their connections are closed after the lock is released. 1; 0 when the lock
// cannot be taken or there is no pool (nothing done).
int keldon_upstream_pool_purge() noexcept;
// keldon_upstream_pool_purge as a row of the periodic tasks.
void keldon_upstream_pool_purge_task(void* unused) noexcept;
// The pool's lock. 1/0: ENOENT without a pool, ENOLCK.
int keldon_upstream_pool_lock() noexcept;
int keldon_upstream_pool_unlock() noexcept;
// Under the lock: the newest entry with a stream that is not busy and has the same address,
// port, secure flag and host string (without regard to case). Borrowed, valid while the
// lock is held; null when none (last error kept).
keldon_upstream_pool_entry* keldon_upstream_pool_find(const keldon_ipaddr* address, uint32_t port,
                                                      uint32_t secure, const char* host) noexcept;
// Under the lock: appends a copy of the entry, which the pool then owns (its stream and
// host). 1/0 with the vector's error (the entry stays the caller's) or ENOENT.
int keldon_upstream_pool_append(const keldon_upstream_pool_entry* entry) noexcept;
// Entries in the pool (taking the lock); 0 without one.
uint32_t keldon_upstream_pool_count() noexcept;
// The client TLS context (borrowed); null without a pool.
const keldon_tls_ctx* keldon_upstream_tls_ctx() noexcept;

// A connection for an exchange, marked busy: with reuse the newest idle matching one, else
// (or without reuse) a new one (keldon_upstream_open_connection) appended to the pool. Its
// stream is compacted. A new reference to the stream for the caller, who hands it back
// with keldon_upstream_pool_release and then releases it; *reused (when given) tells
// whether it was kept from an earlier exchange. Null with the error of the lock, the
// connect or the handshake.
keldon_stream* keldon_upstream_pool_acquire(const keldon_ipaddr* address, uint32_t port, uint32_t secure,
                                            const char* host, uint32_t connect_timeout_ms,
                                            uint32_t io_timeout_ms, const keldon_upstream_proxy* proxy,
                                            int reuse, int* reused) noexcept;
// Hands the connection of the stream back: its entry (found newest first) turns idle with
// last_use = now; with close the entry and its stream leave the pool at once. The caller's
// own reference is untouched, and the socket closes when the last one goes.
// 1 (also when no entry holds the stream); 0 for a null stream or when the lock cannot
// be taken (the entry then stays busy until the pool is freed).
int keldon_upstream_pool_release(keldon_stream* stream, int close) noexcept;

// ---- opening connections --------------------------------------------------------------------

// Fills the entry with a new connection: a socket (never in a registry, on the heap)
// connected by keldon_upstream_connect, TLS with the host as server name when secure
// (the certificate must verify and match the host), a stream of KELDON_UPSTREAM_STREAM_SIZE
// bytes over it; last_use 0, busy 1, idle_seconds = io_timeout_ms / 1000, a copy of the host.
// The caller appends it. 1; 0 with the socket layer's error (EPROTO for a handshake or
// certificate that failed), everything made released. EINVAL for null arguments.
int keldon_upstream_open_connection(keldon_upstream_pool_entry* entry, const keldon_ipaddr* address,
                                    uint32_t port, uint32_t secure, const char* host,
                                    uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                    const keldon_upstream_proxy* proxy) noexcept;
// Connects the socket within the connect time-out and gives it the I/O time-out. Without a
// proxy (null or port 0) to the address and port. With one, to the proxy, which is asked
// "CONNECT host:port HTTP/1.0" with a Host field of the same; its reply head is read one
// byte at a time within the I/O time-out, so that none of the bytes behind it (the
// tunnelled server's first TLS bytes) leaves the socket. 1 when connected (through a proxy:
// a reply from 200 to 299); 0 with the connect's error, EPROTO for another status,
// KELDON_ERR_SESSION for a malformed reply, KELDON_ERR_TIMEOUT for a late one, EPIPE when
// the proxy closed or the request could not be written.
int keldon_upstream_connect(keldon_socket* socket, const keldon_ipaddr* address, uint32_t port,
                            const char* host, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                            const keldon_upstream_proxy* proxy) noexcept;
