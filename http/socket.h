// The engine's sockets: TCP over IPv4 and IPv6 and Unix-domain stream sockets, plain or
// carrying one TLS connection, with a time-out for every blocking step.
//
// Two layers:
// - keldon_os_socket, a plain record around one descriptor and its TLS connection. Its
//   keldon_os_* routines set no last error of their own: the caller reads errno
//   (keldon_os_errno), except keldon_os_socket_read_timed, which reports as the socket
//   objects do.
// - keldon_socket, a library object holding an OS socket and the peer of an accepted
//   connection; its routines set the calling thread's last error.
//
// Blocking behaviour. Descriptors stay in blocking mode between calls (a descriptor may be
// handed to a child process), but every send and receive is made non-blocking
// (MSG_DONTWAIT) and then waits with poll for at most the time left of the socket's
// time-out. Time-outs are milliseconds of the monotonic clock; KELDON_SOCKET_NO_TIMEOUT
// waits without limit. No write raises SIGPIPE: plain sends and the TLS connection's own
// transport (a socket BIO of ours) pass MSG_NOSIGNAL, so a vanished peer gives EPIPE.
//
// Interrupting a waiting thread. A wait is either interruptible or not:
// - interruptible waits (keldon_socket_read_timed, the wait inside connect) end with EINTR
//   when the calling thread is woken (keldon_socket_wake, keldon_thread_wake) or asked to
//   stop (keldon_thread_cancel). A wake sent before the wait begins is kept and ends the
//   next interruptible wait of that thread at once (runtime/thread.h's waker).
// - every other wait goes on through wakes, so an HTTP/2 worker's wake-up never breaks
//   the session thread's writes, but it ends with ECANCELED as soon as the thread is
//   asked to stop.
// Every wait also ends when another thread shuts the socket down (keldon_socket_shutdown).
//
// Thread rule: a socket is used by one thread at a time; keldon_socket_wake and
// keldon_socket_shutdown are the only calls meant for other threads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "http/ip.h"
#include "http/tls.h"
#include "runtime/object.h"

struct keldon_mempool;
struct keldon_array;
struct keldon_waker;

inline constexpr uint32_t KELDON_SOCKET_NO_TIMEOUT = 0xFFFFFFFF;
// Connections the kernel may hold for a listener until the accept loop takes them, as
// nginx holds 511: a burst of new connections larger than 128 would otherwise be refused
// while the loop takes them one per step.
inline constexpr int KELDON_LISTEN_BACKLOG = 511;
// Longest Unix-domain path accepted by bind and connect.
inline constexpr uint32_t KELDON_UNIX_PATH_MAX = 103;

// One descriptor and its TLS connection.
struct keldon_os_socket {
    int32_t fd;                         // -1 when none
    std::atomic<keldon_waker*> waiter;  // retained; recorded once by keldon_os_socket_set_waiter
    SSL* tls;                           // null for a plain connection; freed by close
    int32_t close_notify;               // 1 after open and accept; see keldon_os_socket_close
    int32_t unix_domain;                // 1 for a Unix-domain socket that this record opened
    uint32_t timeout;                   // ms allowed for each blocking step
    uint32_t receive_timeout;           // ms set as SO_RCVTIMEO on the descriptor; 0: none
};

// A socket object. A new one holds no descriptor, no TLS connection, no waiter, the
// time-out KELDON_SOCKET_NO_TIMEOUT and the peer IPv4 0.0.0.0 port 0. Its destructor
// closes the descriptor and releases the waiter.
struct keldon_socket : keldon_object {
    keldon_os_socket os;
    keldon_ipaddr peer;  // peer of an accepted connection
    uint16_t peer_port;
};

// ---- socket objects ----------------------------------------------------------------------
// A null socket fails with EINVAL (or gives 0 / -1 where a count is returned).

// A new unopened socket in the pool with the given object flags (KELDON_OBJ_OWN_MUTEX
// gives it its own lock); one reference for the caller. Null on failure.
keldon_socket* keldon_socket_new(keldon_mempool* pool, uint32_t flags) noexcept;
// The same in the calling thread's current pool.
keldon_socket* keldon_socket_create(uint32_t flags) noexcept;
// The destructor: closes the descriptor (keldon_os_socket_close) and releases the waiter.
void keldon_socket_destroy(keldon_object* obj) noexcept;

// Opens a TCP descriptor of the address's family and connects with the socket's time-out
// (the time-out set on the object before connecting bounds the connect). 1/0: the
// system's error (ECONNREFUSED ...), ETIMEDOUT when the time-out ran out, EINTR when the
// thread was woken; a failed connect closes the new descriptor. An open descriptor is
// closed first.
int keldon_socket_connect(keldon_socket* s, const keldon_ipaddr* addr, uint16_t port) noexcept;
// The same over a Unix-domain path; ENAMETOOLONG for a path over KELDON_UNIX_PATH_MAX
// bytes (before any system call).
int keldon_socket_connect_unix(keldon_socket* s, const char* path) noexcept;
// Opens a TCP descriptor (SO_REUSEADDR, close-on-exec) and binds it. A null address binds
// the IPv6 any-address "::"; IPv6 sockets are dual-stack (IPV6_V6ONLY off), so "::" also
// takes IPv4 clients. Port 0 asks the system for a free port (keldon_os_socket_local_address
// tells which). 1/0 with the system's error; a failed bind closes the new descriptor.
int keldon_socket_bind(keldon_socket* s, const keldon_ipaddr* addr, uint16_t port) noexcept;
// Opens a Unix-domain descriptor, removes a socket file left at the path, binds and gives
// the path mode 0600. A path that holds anything but a socket is left alone and the bind
// fails with EADDRINUSE. ENAMETOOLONG as for connect.
int keldon_socket_bind_unix(keldon_socket* s, const char* path) noexcept;
// TCP_NODELAY (its failure is ignored) and listen with a backlog of KELDON_LISTEN_BACKLOG. 1/0.
int keldon_socket_listen(keldon_socket* s) noexcept;
// Accepts one connection into a new socket object in the pool, with the listening
// socket's object flags, the peer address and port, time-out KELDON_SOCKET_NO_TIMEOUT
// and a close-on-exec descriptor. Waits for a connection for at most the listening
// socket's time-out (EAGAIN when it runs out). Null with the system's error; ECANCELED
// when the thread is asked to stop.
keldon_socket* keldon_socket_accept(keldon_mempool* pool, keldon_socket* listening) noexcept;
// keldon_socket_accept of a connection already waiting in the listen queue, without any
// wait: null with EAGAIN when none waits.
keldon_socket* keldon_socket_accept_pending(keldon_mempool* pool, keldon_socket* listening) noexcept;
// Ends the TLS connection and closes the descriptor (keldon_os_socket_close); the object
// may be opened again. 1 (also with no descriptor); 0 with the error of close.
int keldon_socket_close(keldon_socket* s) noexcept;
// Graceful close after an error response: ends TLS as close does, shuts the writing side
// down, then reads and drops what the peer still sends until it closes, for at most
// linger_ms (or until the thread is asked to stop), and closes. The peer thus reads the
// whole response instead of a reset. Results as keldon_socket_close.
int keldon_socket_lingering_close(keldon_socket* s, uint32_t linger_ms) noexcept;
// shutdown(SHUT_RDWR) without closing the descriptor: every wait and step of the thread
// using the socket ends at once (reads see the end of data, writes EPIPE). Meant for
// another thread, which must keep the socket from being closed meanwhile (hold the lock
// under which its owner closes it). 1/0 with the system's error; EBADF without descriptor.
int keldon_socket_shutdown(keldon_socket* s) noexcept;

// Time-out in ms for each blocking step (KELDON_SOCKET_NO_TIMEOUT: none). Null is ignored.
void keldon_socket_set_timeout(keldon_socket* s, uint32_t ms) noexcept;
// 1 blocking, 0 non-blocking (FIONBIO). Every step makes itself non-blocking anyway. 1/0.
int keldon_socket_set_blocking(keldon_socket* s, int blocking) noexcept;
// Sets the close-notify flag (see keldon_os_socket_close). 1/0.
int keldon_socket_set_close_notify(keldon_socket* s, int on) noexcept;
// The local address (getsockname). 1/0; a Unix-domain socket or a failure gives IPv4
// 0.0.0.0 and 0 (EINVAL for a null out, the system's error on failure).
int keldon_socket_local_address(const keldon_socket* s, keldon_ipaddr* out) noexcept;
// Bytes readable now: decrypted TLS bytes, else the count the system has waiting (a TLS
// socket with only raw bytes reports 1). 0 for null.
int32_t keldon_socket_pending(const keldon_socket* s) noexcept;
// Waits up to timeout_ms (negative: without limit) for readability (want_read 1) or
// writability (0); not interruptible. 1 when ready and also when the time ran out or the
// peer closed (tell them apart by keldon_socket_pending); 0 with the error of a failed
// wait (EBADF without descriptor, the socket's error, ECANCELED on a stop request).
int keldon_socket_wait(keldon_socket* s, int want_read, int32_t timeout_ms) noexcept;

// One receive with the socket's time-out: bytes (> 0), 0 when the peer closed (TLS: also
// without close_notify), or -1 with the error (EAGAIN: the time-out ran out; ECANCELED:
// stop request; EPROTO: a TLS failure).
int32_t keldon_socket_read(keldon_socket* s, void* buf, uint32_t n) noexcept;
// One send with the socket's time-out: bytes sent (> 0, possibly fewer than n for a plain
// socket) or -1 with the error (EAGAIN on time-out, EPIPE/ECONNRESET for a peer gone).
// 0 for n 0.
int32_t keldon_socket_write(keldon_socket* s, const void* bytes, uint32_t n) noexcept;
// Writes all n bytes, waiting up to timeout_ms for writability between pieces. 1/0 with
// EPIPE for every failure (EINVAL for null arguments).
int keldon_socket_write_all(keldon_socket* s, const void* bytes, uint32_t n, int32_t timeout_ms) noexcept;
// Reads exactly n bytes, waiting up to timeout_ms for each piece. 1/0 with EPIPE for
// every failure, a peer that closed early and a wait without data included.
int keldon_socket_read_exact(keldon_socket* s, void* buf, uint32_t n, int32_t timeout_ms) noexcept;
// One interruptible wait of at most timeout_ms (negative: without limit), then one
// receive of what is pending (up to n). Bytes received, or -1: EINTR (woken, or asked to
// stop), KELDON_ERR_TIMEOUT (nothing came in time), EPIPE (the peer closed), EINVAL (no
// descriptor), the socket's error (a reset), or the receive's error.
int32_t keldon_socket_read_timed(keldon_socket* s, void* buf, uint32_t n, int32_t timeout_ms) noexcept;
// One receive that waits for data in the kernel itself, for at most the socket's
// time-out (SO_RCVTIMEO, set on the descriptor the first time): no poll before it, one
// system call instead of two when a connection waits for its next request. A TLS socket
// reads one record this way, its first receive alone waiting. Sockets with a time-out
// only, and a TLS socket only while it holds no bytes already (EINVAL otherwise). Bytes
// received; 0 when the peer closed; -1 with EAGAIN (the time-out ran out), EINTR (a signal
// came: a wake or a stop request; or a TLS record is not whole yet: the caller waits again
// its own way), ECANCELED (the thread was asked to stop before the wait; a stop request
// during it is seen when whoever asks also shuts the socket down, as a connection abort
// does), EPROTO (a TLS failure) or the receive's error.
int32_t keldon_socket_read_waiting(keldon_socket* s, void* buf, uint32_t n) noexcept;
// The index of a readable socket of the array (null entries and sockets without
// descriptor skipped; a TLS socket with decrypted bytes counts at once), waiting up to
// timeout_ms (negative: without limit; a wake does not end the wait). -1 on time-out,
// failure, or when the array's lock cannot be taken. An empty array sleeps the time-out
// (1000 ms for a negative one). The array's object lock is held throughout.
int32_t keldon_socket_poll_list(keldon_array* sockets, int32_t timeout_ms) noexcept;

// Server handshake. A null ctx: a plain connection, 1. With the context's accept-clear-
// text flag, a first byte that is an ASCII letter means plain HTTP on a TLS port: 1, no
// TLS connection, the byte left unread. Otherwise SSL_accept with the socket's time-out,
// app_data (the listener) set as the connection's application data first (SNI and ALPN
// read it). 1/0: EINVAL for a Unix-domain socket, a record without context, an existing
// TLS connection or a TLS layer not yet set up (keldon_tls_init); EBADF without
// descriptor; EAGAIN when the time-out ran out; EPROTO when the handshake failed (the
// library's error queue keeps the reason); EPIPE/ECONNRESET for a peer gone. A failed
// handshake leaves the TLS connection for close to free.
int keldon_socket_tls_accept(keldon_socket* s, const keldon_tls_ctx* ctx, void* app_data) noexcept;
// Client handshake on a connected socket. A null ctx: plain, 1. With a server name, sends
// it as SNI (unless it is an IP-address literal, which TLS does not allow there) and
// requires the peer's certificate to match it (an IP literal matches as an address); the
// client context verifies the chain. 1/0 as keldon_socket_tls_accept (EPROTO also for a
// certificate that does not verify: SSL_get_verify_result(s->os.tls) tells why).
int keldon_socket_tls_connect(keldon_socket* s, const keldon_tls_ctx* ctx, const char* server_name) noexcept;
// 1 when the TLS handshake agreed on "h2" by NPN or else by ALPN; 0 otherwise and for
// plain or null sockets.
int keldon_socket_tls_agreed_h2(const keldon_socket* s) noexcept;

// Records the calling thread as the socket's waiter, once: later calls change nothing. A
// Unix-domain socket records none. 1; 0 for null, or ENOMEM.
int keldon_socket_set_waiter(keldon_socket* s) noexcept;
// Wakes the recorded waiter (SIGURG; kept when it does not wait yet). 1; 0 with ESRCH
// when no waiter was recorded.
int keldon_socket_wake(keldon_socket* s) noexcept;
// 1 when the thread's last error is ETIMEDOUT. The socket is not used.
int keldon_error_is_timeout(const keldon_socket* s) noexcept;

// ---- OS sockets ---------------------------------------------------------------------------
// 1/0 (or counts) with the reason in errno; no last error unless said otherwise.

// Clears the record: no descriptor, no TLS, no waiter, close-notify 1, the given time-out.
void keldon_os_socket_init(keldon_os_socket* rec, uint32_t timeout) noexcept;
// Closes an open descriptor first, then: {the Unix flag given, no TLS, close-notify 1},
// time-out kept; socket(AF_UNIX or family, SOCK_STREAM) close-on-exec, SO_REUSEADDR 1.
int keldon_os_socket_open(keldon_os_socket* rec, int family, int unix_domain) noexcept;
// Socket address of the address and port (IPv6 or IPv4), then keldon_os_socket_connect.
// 0 on success, -1 with errno.
int keldon_os_socket_connect_ip(keldon_os_socket* rec, const keldon_ipaddr* addr, uint16_t port) noexcept;
// The same for a Unix-domain path (ENAMETOOLONG past KELDON_UNIX_PATH_MAX bytes).
int keldon_os_socket_connect_unix(keldon_os_socket* rec, const char* path) noexcept;
// Non-blocking connect waiting (interruptibly) for at most the record's time-out:
// 0 connected; -1 with errno: the connect's or SO_ERROR's error, ETIMEDOUT, EINTR.
int keldon_os_socket_connect(keldon_os_socket* rec, const sockaddr* sa, socklen_t length) noexcept;
// bind of an open descriptor; null address: "::" (dual-stack). 1/0.
int keldon_os_socket_bind(keldon_os_socket* rec, const keldon_ipaddr* addr, uint16_t port) noexcept;
int keldon_os_socket_bind_unix(keldon_os_socket* rec, const char* path) noexcept;
// TCP_NODELAY and listen(KELDON_LISTEN_BACKLOG), or the given backlog. 1/0.
int keldon_os_socket_listen_default(keldon_os_socket* rec) noexcept;
int keldon_os_socket_listen(keldon_os_socket* rec, int backlog) noexcept;
// Accepts into a fresh record (see keldon_socket_accept); addr and port receive the
// peer's (IPv6 or IPv4; other families leave them). 1/0.
int keldon_os_socket_accept(keldon_os_socket* listening, keldon_os_socket* out, keldon_ipaddr* addr,
                            uint16_t* port) noexcept;
// One step with the time-out. Plain: bytes, or -1 (EAGAIN when the time ran out). TLS:
// the library's result; send and recv report failures as -1 with errno (recv gives 0 when
// the peer closed TLS, with or without close_notify). peek is a plain MSG_PEEK receive.
int32_t keldon_os_socket_send(keldon_os_socket* rec, const void* bytes, uint32_t n) noexcept;
int32_t keldon_os_socket_recv(keldon_os_socket* rec, void* buf, uint32_t n) noexcept;
int32_t keldon_os_socket_peek(keldon_os_socket* rec, void* buf, uint32_t n) noexcept;
// The handshakes (see keldon_socket_tls_accept, keldon_socket_tls_connect). 1/0.
int keldon_os_socket_tls_accept(keldon_os_socket* rec, const keldon_tls_ctx* ctx, void* app_data) noexcept;
int keldon_os_socket_tls_connect(keldon_os_socket* rec, const keldon_tls_ctx* ctx, const char* name) noexcept;
// 1. With a TLS connection: close-notify 1 sends close_notify without waiting for the
// peer's (a step with the time-out), 0 sends nothing; the connection is freed. Then, with
// a descriptor: close-notify 1 shuts it down (SHUT_RDWR), 0 lets close drop it as is; a
// Unix-domain socket this record bound removes its path; close. 0 when close failed.
int keldon_os_socket_close(keldon_os_socket* rec) noexcept;
// As keldon_socket_pending.
int32_t keldon_os_socket_pending(const keldon_os_socket* rec) noexcept;
// As keldon_socket_wait (0 without descriptor).
int keldon_os_socket_wait_timeout(keldon_os_socket* rec, int want_read, int32_t timeout_ms) noexcept;
// As keldon_socket_read_timed; sets the thread's last error.
int32_t keldon_os_socket_read_timed(keldon_os_socket* rec, void* buf, uint32_t n,
                                    int32_t timeout_ms) noexcept;
// keldon_os_poll on the record's descriptor; decrypted TLS bytes count as readable at once.
int keldon_os_socket_poll(keldon_os_socket* rec, int want_read, int interruptible, int32_t timeout_ms,
                          int* timed_out, int* interrupted) noexcept;
// FIONBIO with the inverse of the flag. 1/0.
int keldon_os_socket_set_blocking(keldon_os_socket* rec, int blocking) noexcept;
// getsockname into addr and, when port is not null, the port. 1/0; a Unix-domain or
// unnamed socket, or a failure, gives IPv4 0.0.0.0 and port 0 with result 0.
int keldon_os_socket_local_address(const keldon_os_socket* rec, keldon_ipaddr* addr, uint16_t* port) noexcept;
// The wake-up pair (see keldon_socket_set_waiter, keldon_socket_wake).
int keldon_os_socket_set_waiter(keldon_os_socket* rec) noexcept;
int keldon_os_socket_wake(keldon_os_socket* rec) noexcept;
// The descriptor, -1 when none.
int keldon_os_socket_fd(const keldon_os_socket* rec) noexcept;
// errno.
int keldon_os_errno() noexcept;
// Waits up to timeout_ms (negative: without limit) for the descriptor to be readable or
// writable. Interruptible: a wake or stop request of the calling thread sets *interrupted
// and gives 1. Otherwise wakes are waited through and a stop request gives 0 (ECANCELED).
// A time-out sets *timed_out and gives 1. Else 1 when the wanted event or POLLHUP came;
// 0 for POLLERR (errno: the socket's error) or another failure.
int keldon_os_poll(int fd, int want_read, int interruptible, int32_t timeout_ms, int* timed_out,
                   int* interrupted) noexcept;
