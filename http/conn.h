// keldon_conn: one accepted TCP connection with its own thread. It owns the line buffer
// the request head is read from, offers timed buffered reads and counted writes, and a
// wake-up path for the HTTP/2 session loop.
#pragma once

#include <cstdint>

#include "http/ip.h"
#include "runtime/object.h"

struct keldon_httpd;
struct keldon_socket;
struct keldon_tls_ctx;
struct keldon_listener;
struct keldon_thread;
struct keldon_request;
struct keldon_string;
struct keldon_host;
struct keldon_h2_session;
struct keldon_conn;

using keldon_conn_entry_fn = void (*)(keldon_conn* conn);

struct keldon_conn : keldon_object {
    keldon_httpd* server;   // borrowed
    uint32_t fill;          // bytes held in the line buffer
    uint32_t read_pos;      // first unread byte
    uint32_t buffer_limit;  // line buffer size - 1
    keldon_socket* socket;  // retained
    keldon_ipaddr remote;   // peer address; never replaced
    keldon_ipaddr local;    // the listener's bind address (made concrete by host selection)
    keldon_tls_ctx* tls;    // the listener's default context, or null
    uint16_t local_port;
    uint16_t remote_port;
    keldon_thread* thread;
    int32_t open;                // 1 until a write fails, the thread ends or it is aborted
    int32_t running;             // 1 until the thread has ended (an abort only asks it to end)
    keldon_conn_entry_fn entry;  // run after the handshake
    char* line;                  // line buffer, in the server's pool
    void* data;                  // free for the creator
    keldon_listener* listener;
    uint64_t bytes_read;  // taken into the line buffer since the last compaction
    uint64_t bytes_written;
    keldon_request* request;  // current HTTP/1 request, not retained
    keldon_h2_session* h2;    // set by the HTTP/2 session loop
    uint64_t serial;
    int32_t phase;         // KELDON_CONN_* below; read by the accept loop without the lock
    uint32_t phase_since;  // keldon_clock_fine_ms when the phase began
};

// What a connection is doing, for the accept loop that must make room at the connection
// limit: reading a request head (from the accept on, the TLS handshake included), busy
// with a request and its response, or idle between requests (keep-alive, or an HTTP/2
// session without streams).
inline constexpr int32_t KELDON_CONN_HEAD = 0;
inline constexpr int32_t KELDON_CONN_BUSY = 1;
inline constexpr int32_t KELDON_CONN_IDLE = 2;

// Fills the fields, allocates the line buffer and starts the thread. Null on failure.
keldon_conn* keldon_conn_new(keldon_mempool* pool, uint32_t flags, keldon_httpd* server,
                             keldon_socket* socket, const keldon_ipaddr* local, uint16_t local_port,
                             const keldon_ipaddr* remote, uint16_t remote_port, keldon_tls_ctx* tls,
                             keldon_listener* listener, keldon_conn_entry_fn entry, void* data,
                             uint64_t serial) noexcept;
void keldon_conn_thread_main(void* conn) noexcept;
// Stops the connection: stream workers and thread asked to stop (never cancelled), socket
// shut down so that every wait of the thread ends at once, open = 0; running turns 0 when
// the thread has ended. 1/0.
int keldon_conn_abort(keldon_conn* conn) noexcept;
// Ends an open connection after a last answer the client may still be sending into (an
// error response, an HTTP/2 GOAWAY): the writing side is shut, what the client still
// sends is read and dropped for at most 2000 ms (or the server's request time-out when
// shorter), then the socket closes, so that the client reads the answer instead of a
// reset. open = 0 first, so that an abort meanwhile does not shut the descriptor; its stop
// request still ends the wait. Called by the connection's own thread; nothing for a
// closed or null connection. Keeps the last error.
void keldon_conn_close_gracefully(keldon_conn* conn) noexcept;
int keldon_conn_is_alive(keldon_conn* conn) noexcept;
int keldon_conn_is_active(keldon_conn* conn) noexcept;
// n bytes within the time-out (buffered bytes first); bytes, or -1 (EPIPE, time-out).
int64_t keldon_conn_read(keldon_conn* conn, void* buffer, uint64_t n, uint32_t timeout_ms) noexcept;
// Buffered bytes, else one timed socket read.
int64_t keldon_conn_read_some(keldon_conn* conn, void* buffer, uint64_t n, uint32_t timeout_ms) noexcept;
// One line from the line buffer, NUL-terminated in place, CR dropped; *line borrowed.
int keldon_conn_read_line(keldon_conn* conn, char** line, int no_lookahead, uint32_t timeout_ms) noexcept;
int keldon_conn_fill(keldon_conn* conn, uint32_t timeout_ms) noexcept;
void keldon_conn_compact(keldon_conn* conn) noexcept;
// Writes all n bytes; EPIPE once closed.
int keldon_conn_write(keldon_conn* conn, const void* bytes, uint64_t n) noexcept;
keldon_httpd* keldon_conn_server(keldon_conn* conn) noexcept;
keldon_request* keldon_conn_request(keldon_conn* conn) noexcept;
int keldon_conn_set_request(keldon_conn* conn, keldon_request* request) noexcept;
int keldon_conn_request_at(keldon_conn* conn, uint32_t index, keldon_request** out) noexcept;
int keldon_conn_uses_host(keldon_conn* conn, keldon_host* host) noexcept;
keldon_ip* keldon_conn_remote_address(keldon_conn* conn) noexcept;
keldon_ip* keldon_conn_local_address(keldon_conn* conn) noexcept;
const keldon_ipaddr* keldon_conn_remote_ipaddr(keldon_conn* conn) noexcept;
int32_t keldon_conn_remote_port(keldon_conn* conn) noexcept;
int32_t keldon_conn_local_port(keldon_conn* conn) noexcept;
// The socket's TLS handle (SSL*), or null.
void* keldon_conn_tls(keldon_conn* conn) noexcept;
keldon_socket* keldon_conn_http1_socket(keldon_conn* conn) noexcept;
int64_t keldon_conn_bytes_read(keldon_conn* conn) noexcept;
int64_t keldon_conn_bytes_written(keldon_conn* conn) noexcept;
void* keldon_conn_data(keldon_conn* conn) noexcept;
int keldon_conn_set_data(keldon_conn* conn, void* data) noexcept;
int keldon_conn_set_waiter(keldon_conn* conn) noexcept;
// Records the phase and when it began (the connection's own thread, or a stream worker).
void keldon_conn_set_phase(keldon_conn* conn, int32_t phase) noexcept;
// The phase and when it began (keldon_clock_fine_ms), read from any thread.
int32_t keldon_conn_phase(const keldon_conn* conn, uint32_t* since) noexcept;
int keldon_conn_wake(keldon_conn* conn) noexcept;
