/*
 * Provides blocking stream sockets over TCP and Unix-domain addresses, with optional TLS through
 * OpenSSL. The lower functions work on a keldon_os_socket and report through errno; the object
 * functions wrap that record in a keldon_socket and turn errno into the thread's last error. Sends
 * and receives are issued non-blocking per call, and one that would block waits in poll and is
 * called again, so time-outs and stop requests work on a descriptor that itself stays blocking.
 * TLS reaches the same descriptor through a BIO of its own. A socket is opened and connected or
 * bound first, then optionally given TLS, and closing ends TLS before the descriptor goes.
 */
#include "http/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "http/detail/object_lock.h"
#include "http/detail/socket.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/thread.h"

using keldon::detail::fail;

namespace {

// ---- time -------------------------------------------------------------------------------

using keldon::detail::monotonic_ms;

// Poll takes a signed time-out whose negative values mean no limit, so the no-limit constant
// becomes -1 and larger values are capped: 3000000000 gives 2147483647 instead of turning negative
// and waiting for ever.
int32_t poll_timeout(uint32_t ms) noexcept {
    if (ms == KELDON_SOCKET_NO_TIMEOUT) {
        return -1;
    }
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// Time left of one blocking step; the clock starts at the first wait, as the step's
// first call may succeed at once.
class step_clock {
public:
    explicit step_clock(uint32_t timeout) noexcept : timeout_(timeout) {}
    // False when the time-out has run out; else the poll time-out for the next wait.
    bool left(int32_t* out) noexcept {
        if (timeout_ == KELDON_SOCKET_NO_TIMEOUT) {
            *out = -1;
            return true;
        }
        uint32_t now = monotonic_ms();
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        // Unsigned subtraction stays right when the millisecond counter wraps: a start of
        // 0xFFFFFFF0 and a now of 0x10 give 0x20, which is 32 ms.
        uint32_t spent = now - start_;
        // With a time-out of 0 this already holds at the first wait, as spent is 0 then. Such a
        // step is a single try that never sleeps.
        if (timeout_ <= spent) {
            return false;
        }
        *out = poll_timeout(timeout_ - spent);
        return true;
    }

private:
    uint32_t timeout_;
    uint32_t start_ = 0;
    bool started_ = false;
};

// Remaining time of an overall time-out (negative: without limit).
class deadline {
public:
    // Unlike step_clock, the time runs from construction, so work done before the first wait
    // counts as well.
    explicit deadline(int32_t timeout) noexcept : timeout_(timeout), start_(monotonic_ms()) {}
    int32_t left() const noexcept {
        if (timeout_ < 0) {
            return -1;
        }
        uint32_t spent = monotonic_ms() - start_;
        // The result never goes below 0, since a negative value would tell poll to wait without
        // limit. With 5000 allowed and 1200 spent, 3800 is left; with 5000 or more spent, 0.
        return spent >= static_cast<uint32_t>(timeout_) ? 0 : static_cast<int32_t>(timeout_ - spent);
    }

private:
    int32_t timeout_;
    uint32_t start_;
};

// ---- waits ------------------------------------------------------------------------------

// poll over fds: > 0 ready, 0 time-out, -1 with errno. Interruptible waits end with EINTR
// on a wake or stop request (the waker consumes the wake); the others wait through wakes
// and other signals, and end with ECANCELED once the thread is asked to stop. Neither
// kind touches the signal mask: the thread's wake descriptor sits in the poll set.
int wait_fds(pollfd* fds, uint32_t count, int32_t timeout, bool interruptible) noexcept {
    if (interruptible) {
        int r = keldon_waker_poll(fds, count, timeout);
        if (r < 0) {
            // The waker reports through the thread's last error; copying it to errno lets both
            // kinds of wait fail in the same way.
            errno = keldon_error_get();
        }
        return r;
    }
    // These waits report through errno alone; the caller's last error stays.
    int32_t kept = keldon_error_get();
    int r = keldon_waker_poll_stoppable(fds, count, timeout);
    if (r < 0) {
        // Taken before the restore on the next line, which overwrites it.
        int e = keldon_error_get();
        keldon_error_set(kept);
        errno = e;
    }
    return r;
}

// Fetches the socket's pending error. Reading SO_ERROR also clears it, so a second call may give
// 0, and callers keep a fallback for that. If the query itself fails, its own errno is returned.
int socket_error(int fd) noexcept {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

// The wait inside a step: 1 to call again, 0 to stop with errno (EAGAIN at the time-out).
// A hang-up or error also calls again, so the call itself reports what happened; the
// caller stops when that call would still block.
int step_wait(int fd, short events, step_clock& clock, bool* hangup) noexcept {
    int32_t left;
    // Poll skips negative descriptors, so a closed socket would sleep through its whole time-out
    // if it were not refused here.
    if (fd < 0 || !clock.left(&left)) {
        errno = fd < 0 ? EBADF : EAGAIN;
        return 0;
    }
    pollfd p{fd, events, 0};
    int r = wait_fds(&p, 1, left, false);
    if (r < 0) {
        return 0;
    }
    if (r == 0) {
        errno = EAGAIN;
        return 0;
    }
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return 0;
    }
    if (p.revents & (POLLERR | POLLHUP)) {
        // Poll reports a hang-up at once every time, so the loop would spin if the call kept
        // blocking. The first hang-up allows one more call; the second ends the step with the
        // socket's error, or EPIPE when none is pending.
        if (*hangup) {
            int e = socket_error(fd);
            errno = e != 0 ? e : EPIPE;
            return 0;
        }
        *hangup = true;
    }
    return 1;
}

// POSIX allows the two codes to differ, so both are tested.
bool would_block(int e) noexcept {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// One plain step: call() is a non-blocking send or receive.
template <class Call>
int32_t plain_step(keldon_os_socket* rec, short events, Call call) noexcept {
    // The clock belongs to this one step. A transfer made of several steps gets the full time-out
    // for each.
    step_clock clock(rec->timeout);
    bool hangup = false;
    for (;;) {
        ssize_t r = call();
        if (r >= 0) {
            // The narrowing loses nothing, because the callers pass lengths already cut by
            // clamp_count.
            return static_cast<int32_t>(r);
        }
        int e = errno;
        // EINTR also ends the step here. keldon_socket_write_all and keldon_socket_read_exact are
        // the places that try again after it.
        if (!would_block(e)) {
            errno = e;
            return -1;
        }
        if (!step_wait(rec->fd, events, clock, &hangup)) {
            return -1;
        }
    }
}

// errno for a TLS call that failed for good.
int tls_errno(int ssl_error, int saved_errno) noexcept {
    switch (ssl_error) {
        case SSL_ERROR_ZERO_RETURN:
            return EPIPE;
        case SSL_ERROR_SYSCALL:
            // With errno 0 the connection ended without a system error, and a would-block code
            // left in errno is not the cause either. Both become EPIPE, so a dead connection does
            // not look like one worth trying again.
            return saved_errno != 0 && !would_block(saved_errno) ? saved_errno : EPIPE;
        case SSL_ERROR_SSL:
            // OpenSSL 3 reports a TCP end without close_notify this way. The queue is only peeked
            // at, because keldon_os_socket_recv looks at the same entry afterwards to tell a
            // closed peer from a failure.
            return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? EPIPE
                                                                                               : EPROTO;
        default:
            return EPROTO;
    }
}

// The thread's TLS error queue, emptied before a call whose errors are read after it.
// Clearing costs far more than a look, and the queue is nearly always empty already.
void clear_tls_errors() noexcept {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// One TLS step: call() is SSL_read, SSL_write, a handshake or SSL_shutdown. The result is
// the library's; on failure errno tells why and *ssl_error holds SSL_get_error.
template <class Call>
int tls_step(keldon_os_socket* rec, Call call, int* ssl_error = nullptr) noexcept {
    step_clock clock(rec->timeout);
    bool hangup = false;
    for (;;) {
        // SSL_get_error also consults the thread's error queue, so an entry left by another
        // connection would be blamed on this call.
        clear_tls_errors();
        // Zeroed so that a failure which sets no errno can be told from an old value; tls_errno
        // depends on the difference.
        errno = 0;
        int r = call();
        // Saved at once, before SSL_get_error or the waits can change it.
        int saved = errno;
        if (r > 0) {
            return r;
        }
        int e = SSL_get_error(rec->tls, r);
        if (ssl_error != nullptr) {
            *ssl_error = e;
        }
        // The direction comes from the library and not from the kind of call: a read may need to
        // send first, for instance during a handshake, and a write may need to receive. Any other
        // answer gives 0, which means the failure is final.
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            errno = tls_errno(e, saved);
            return r;
        }
        if (!step_wait(rec->fd, events, clock, &hangup)) {
            // The wait failed, so a 0 from the library is turned into -1. *ssl_error still holds
            // the WANT value, which is how the caller sees that the connection itself did not end.
            return r < 0 ? r : -1;
        }
    }
}

// OpenSSL takes lengths as int and counts are returned as int32_t, so a larger request is
// shortened. Callers see that as an ordinary partial transfer.
int32_t clamp_count(uint32_t n) noexcept {
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// ---- the TLS connection's transport -----------------------------------------------------

// The socket BIO's own routines keep its descriptor and end-of-data flag; reads and
// writes are ours, non-blocking per call and without SIGPIPE.
int bio_write(BIO* b, const char* data, int len) {
    int fd = static_cast<int>(BIO_get_fd(b, nullptr));
    ssize_t r = send(fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    int e = errno;
    BIO_clear_retry_flags(b);
    // The retry flag is what makes SSL_get_error answer WANT_WRITE, which sends tls_step into its
    // wait. Without it a full send buffer would count as a final failure.
    if (r < 0 && (would_block(e) || e == EINTR)) {
        BIO_set_retry_write(b);
    }
    // The BIO calls above may change errno, and tls_step reads it as soon as the TLS call returns.
    errno = e;
    return static_cast<int>(r);
}

// Set by keldon_socket_read_waiting around one TLS read: the transport's first receive
// then waits in the kernel (the socket's SO_RCVTIMEO); the errno it ended with, 0 when
// bytes came, is kept for that caller.
thread_local bool t_receive_waits = false;
thread_local int t_receive_wait_errno = 0;

int bio_read(BIO* b, char* buf, int len) {
    if (buf == nullptr) {
        return 0;
    }
    int fd = static_cast<int>(BIO_get_fd(b, nullptr));
    bool waits = t_receive_waits;
    t_receive_waits = false;  // once: what follows in the same read does not wait
    // Without MSG_DONTWAIT the blocking descriptor sleeps in the kernel until bytes arrive or
    // SO_RCVTIMEO runs out, which ends the call with EAGAIN.
    ssize_t r = recv(fd, buf, static_cast<size_t>(len), waits ? 0 : MSG_DONTWAIT);
    int e = errno;
    if (waits) {
        // Kept apart from errno, since SSL_read may run more code and more receives before it
        // returns to tls_read_waiting.
        t_receive_wait_errno = r < 0 ? e : 0;
    }
    BIO_clear_retry_flags(b);
    if (r < 0 && (would_block(e) || e == EINTR)) {
        BIO_set_retry_read(b);
    } else if (r == 0) {
        // A receive of 0 is the peer's end of TCP, not a reason to retry. The flag lets OpenSSL
        // see it as the end of the data through the ctrl routine taken from the socket BIO.
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    errno = e;
    return static_cast<int>(r);
}

int bio_puts(BIO* b, const char* text) {
    return bio_write(b, text, static_cast<int>(strlen(text)));
}

// The table is built at the first use, once for all threads through the static's initialisation,
// and then shared by every connection. A null result is kept too, and attach_fd reports it as
// ENOMEM.
const BIO_METHOD* socket_bio_method() noexcept {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "keldon socket");
        if (m == nullptr) {
            return m;
        }
        const BIO_METHOD* base = BIO_s_socket();
        // Only write, read and puts are replaced. Control, create and destroy come from OpenSSL's
        // socket BIO, so BIO_set_fd and BIO_get_fd work on this type as on that one. A partly
        // filled table is freed, not used.
        if (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
            BIO_meth_set_puts(m, bio_puts) != 1 || BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base)) != 1 ||
            BIO_meth_set_create(m, BIO_meth_get_create(base)) != 1 ||
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(base)) != 1) {
            BIO_meth_free(m);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return m;
    }();
    return method;
}

// Attaches the descriptor to the TLS connection through our transport. 1/0 (ENOMEM).
int attach_fd(SSL* ssl, int fd) noexcept {
    const BIO_METHOD* method = socket_bio_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    // BIO_NOCLOSE leaves the descriptor with the record: SSL_free in end_tls frees the BIO, but
    // keldon_os_socket_close still needs the descriptor for its shutdown and for the path look-up.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // The connection takes over the BIO. When the same one serves both directions, SSL_set_bio
    // uses up a single reference, so none is added here.
    SSL_set_bio(ssl, bio, bio);
    return 1;
}

// ---- addresses --------------------------------------------------------------------------

socklen_t make_sockaddr(const keldon_ipaddr* addr, uint16_t port, sockaddr_storage* ss) noexcept {
    memset(ss, 0, sizeof(*ss));
    // A null address stands for the IPv6 wildcard, since the memset leaves sin6_addr all zero.
    // keldon_os_socket_bind relies on this to listen on every interface.
    if (addr == nullptr || addr->family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        if (addr != nullptr) {
            memcpy(&s6->sin6_addr, addr->bytes, 16);
        }
        return sizeof(sockaddr_in6);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    memcpy(&s4->sin_addr, addr->bytes, 4);
    return sizeof(sockaddr_in);
}

// The peer or local address of a socket address; other families leave both outs as they were.
void read_sockaddr(const sockaddr_storage& ss, keldon_ipaddr* addr, uint16_t* port) noexcept {
    if (ss.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
        keldon_ipaddr_set_raw(addr, AF_INET6, s6.sin6_addr.s6_addr);
        *port = ntohs(s6.sin6_port);
    } else if (ss.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
        keldon_ipaddr_set_raw(addr, AF_INET, reinterpret_cast<const uint8_t*>(&s4.sin_addr));
        *port = ntohs(s4.sin_port);
    }
}

// A Unix-domain address; false (ENAMETOOLONG, EINVAL) for a path that cannot be one.
bool make_unix_addr(const char* path, sockaddr_un* sa, socklen_t* length) noexcept {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    size_t n = strlen(path);
    if (n > KELDON_UNIX_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    // The zeroed structure already supplies the closing NUL, which the length counts as well: a
    // path of 6 bytes gives the offset of sun_path plus 7. The copy needs KELDON_UNIX_PATH_MAX to
    // be smaller than sun_path.
    memcpy(sa->sun_path, path, n);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Closes the descriptor a failed open step made, keeping errno.
void drop_descriptor(keldon_os_socket* rec) noexcept {
    int e = errno;
    keldon_os_socket_close(rec);
    errno = e;
}

bool is_ip_literal(const char* name) noexcept {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET6, name, &a6) == 1 || inet_pton(AF_INET, name, &a4) == 1;
}

// The name the peer's certificate must carry. An address literal (an IPv6 one possibly in
// brackets, as URLs write it) must be among its IP entries: the host check matches DNS
// names only. RFC 6066 allows no address literal in SNI, so only a name is sent there.
bool expect_peer_name(SSL* tls, const char* name) noexcept {
    char bare[INET6_ADDRSTRLEN + 2];
    size_t n = std::strlen(name);
    // Strips the brackets: "[::1]" has 5 characters, 3 are copied and the NUL goes to index 3. A
    // bracketed text too long for the buffer cannot be an address and goes on unchanged as a name.
    if (n >= 2 && n < sizeof bare && name[0] == '[' && name[n - 1] == ']') {
        std::memcpy(bare, name + 1, n - 2);
        bare[n - 2] = '\0';
        name = bare;
    }
    if (is_ip_literal(name)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), name) == 1;
    }
    return SSL_set_tlsext_host_name(tls, name) == 1 && SSL_set1_host(tls, name) == 1;
}

// Plain ASCII ranges, so the answer does not depend on the locale as isalpha would.
bool is_letter(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Ends the TLS connection as close does: with close-notify 1 our close_notify goes out
// and the peer's is not awaited; with 0 nothing is sent.
void end_tls(keldon_os_socket* rec) noexcept {
    if (rec->tls == nullptr) {
        return;
    }
    if (rec->fd >= 0) {
        // Marking the peer's close_notify as received lets SSL_shutdown finish once ours is sent.
        // With both marks set it has nothing left to send and returns at once.
        SSL_set_shutdown(rec->tls, rec->close_notify == 1 ? SSL_RECEIVED_SHUTDOWN
                                                          : SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        // The result is ignored, as the connection is freed either way. If the alert cannot go out
        // at once, this waits up to the record's time-out, so a close can take that long.
        tls_step(rec, [rec] { return SSL_shutdown(rec->tls); });
    }
    SSL_free(rec->tls);
    rec->tls = nullptr;
    // SSL_shutdown can queue an error, for instance when the handshake never finished. It must not
    // stay for the next connection this thread handles.
    ERR_clear_error();
}

int32_t receive(keldon_os_socket* rec, void* buf, uint32_t n, int flags) noexcept {
    int fd = rec->fd;
    size_t len = static_cast<size_t>(clamp_count(n));
    return plain_step(rec, POLLIN,
                      [fd, buf, len, flags] { return recv(fd, buf, len, flags | MSG_DONTWAIT); });
}

// Bytes the object layer may ask one receive for: decrypted TLS bytes, else the system's
// count; a TLS record that has only arrived raw is read with room for all of it.
uint32_t receive_size(const keldon_os_socket* rec, uint32_t pending, uint32_t n) noexcept {
    // SSL_pending counts decrypted bytes only. When there are none, pending is just the 1 by which
    // keldon_os_socket_pending says that raw data exists, and using it as a size would cut the
    // read to a single byte.
    if (rec->tls != nullptr && SSL_pending(rec->tls) <= 0) {
        return n;
    }
    // For a plain socket with 300 bytes waiting and room for 4096, the receive asks for 300.
    return pending < n ? pending : n;
}

// keldon_socket_read_waiting over TLS: one read whose first receive waits in the kernel.
// A record that is not whole after it (or a read that must write first) ends with EINTR,
// so that the caller waits for the rest its own way, within what is left of its time.
int32_t tls_read_waiting(keldon_os_socket* rec, void* buf, uint32_t n) noexcept {
    clear_tls_errors();
    t_receive_wait_errno = 0;
    t_receive_waits = true;
    int r = SSL_read(rec->tls, buf, clamp_count(n));
    // SSL_read may return without ever calling bio_read. A flag left set would then make the next
    // TLS read on this thread sleep in the kernel, even one for another connection.
    t_receive_waits = false;
    if (r > 0) {
        return r;
    }
    int e = SSL_get_error(rec->tls, r);
    int waited = t_receive_wait_errno;
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        return 0;  // the peer closed, with or without close_notify
    }
    // A first receive that ended with would-block means SO_RCVTIMEO ran out. If it brought part of
    // a record instead, waited is 0 and the EINTR case below applies.
    if (e == SSL_ERROR_WANT_READ && would_block(waited)) {
        return keldon::detail::fail_index(EAGAIN);  // nothing came in the time
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        return keldon::detail::fail_index(EINTR);
    }
    return keldon::detail::fail_index(tls_errno(e, waited));
}

// Stores errno as the thread's last error and returns the failure value.
int fail_errno() noexcept {
    int e = errno;
    return fail(e);
}

}  // namespace

// ---- OS sockets ---------------------------------------------------------------------------

void keldon_os_socket_init(keldon_os_socket* rec, uint32_t timeout) noexcept {
    // Meant for a fresh record only: a descriptor, TLS connection or waiter already in it would be
    // forgotten without being released.
    rec->fd = -1;
    // Constructed in place, so the atomic does not depend on what the memory held before.
    new (&rec->waiter) std::atomic<keldon_waker*>(nullptr);
    rec->tls = nullptr;
    rec->close_notify = 1;
    rec->unix_domain = 0;
    rec->timeout = timeout;
    rec->receive_timeout = 0;
}

int keldon_os_socket_open(keldon_os_socket* rec, int family, int unix_domain) noexcept {
    // Lets a record be opened again. The old socket has to be closed before the fields below are
    // reset, because the close reads unix_domain and close_notify. The time-out and the waiter
    // carry over to the new descriptor.
    if (rec->fd >= 0 || rec->tls != nullptr) {
        keldon_os_socket_close(rec);
    }
    rec->unix_domain = unix_domain ? 1 : 0;
    rec->tls = nullptr;
    rec->close_notify = 1;
    // Mirrors the SO_RCVTIMEO last set on the descriptor. A new descriptor has none, and a stale
    // value would make keldon_socket_read_waiting skip setting it.
    rec->receive_timeout = 0;
    // SOCK_CLOEXEC is set in the same call, so no thread can fork and exec between the creation
    // and the marking.
    int fd = socket(unix_domain ? AF_UNIX : family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    rec->fd = fd;
    int one = 1;
    // Allows a restarted server to bind its port while old connections on it are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        drop_descriptor(rec);
        return 0;
    }
    return 1;
}

// Connects with a time limit by making the descriptor non-blocking for the duration, waiting for
// writability and then asking for the outcome. On failure the descriptor stays open; the object
// layer closes it in open_then.
int keldon_os_socket_connect(keldon_os_socket* rec, const sockaddr* sa, socklen_t length) noexcept {
    int fd = rec->fd;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return -1;
    }
    int err = 0;
    if (connect(fd, sa, length) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // This wait is interruptible, unlike those inside a send or receive step, so
            // keldon_os_socket_wake can break off a connect, which then fails with EINTR.
            int r = wait_fds(&p, 1, poll_timeout(rec->timeout), true);
            int e = errno;
            if (r < 0) {
                err = e == EINTR ? EINTR : ETIMEDOUT;
            } else if (r == 0 || (p.revents & POLLNVAL)) {
                err = ETIMEDOUT;
            } else {
                int so = 0;
                socklen_t len = sizeof(so);
                // Being writable only says that the attempt has ended. SO_ERROR holds how: 0 for
                // success, or a code such as ECONNREFUSED.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
                    err = ETIMEDOUT;
                } else if (so == 0 || so == EISCONN) {
                    err = 0;
                } else {
                    err = so == EINPROGRESS ? ETIMEDOUT : so;
                }
            }
        }
    }
    // Reached by every outcome of the attempt, so the descriptor gets its former mode back. errno
    // is set after this call, which could change it.
    fcntl(fd, F_SETFL, flags);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int keldon_os_socket_connect_ip(keldon_os_socket* rec, const keldon_ipaddr* addr, uint16_t port) noexcept {
    sockaddr_storage ss;
    socklen_t len = make_sockaddr(addr, port, &ss);
    return keldon_os_socket_connect(rec, reinterpret_cast<sockaddr*>(&ss), len);
}

int keldon_os_socket_connect_unix(keldon_os_socket* rec, const char* path) noexcept {
    sockaddr_un sa;
    socklen_t len;
    if (!make_unix_addr(path, &sa, &len)) {
        return -1;
    }
    return keldon_os_socket_connect(rec, reinterpret_cast<sockaddr*>(&sa), len);
}

int keldon_os_socket_bind(keldon_os_socket* rec, const keldon_ipaddr* addr, uint16_t port) noexcept {
    sockaddr_storage ss;
    socklen_t len = make_sockaddr(addr, port, &ss);
    if (ss.ss_family == AF_INET6) {
        // Has to be cleared before bind. It lets one IPv6 socket also take IPv4 peers, which show
        // up with mapped addresses.
        int off = 0;
        if (setsockopt(rec->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
            return 0;
        }
    }
    return bind(rec->fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 1 : 0;
}

int keldon_os_socket_bind_unix(keldon_os_socket* rec, const char* path) noexcept {
    sockaddr_un sa;
    socklen_t len;
    if (!make_unix_addr(path, &sa, &len)) {
        return 0;
    }
    // Only a socket left by an earlier run is removed; any other file is not ours to delete.
    struct stat st;
    // lstat looks at the path itself, so a symbolic link that points to a socket counts as another
    // file and is left alone.
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EADDRINUSE;
            return 0;
        }
        // A failed removal needs no check, as the bind below then fails with EADDRINUSE.
        unlink(path);
    }
    if (bind(rec->fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        return 0;
    }
    // Connecting on Linux needs write permission on the socket file, so 0600 keeps out other
    // ordinary users. It is set before listen, and until then no client can connect.
    return chmod(path, 0600) == 0 ? 1 : 0;
}

int keldon_os_socket_listen(keldon_os_socket* rec, int backlog) noexcept {
    if (!rec->unix_domain) {
        int one = 1;
        // On Linux accepted connections inherit this option from the listening socket, so it need
        // not be set on each. The result is ignored because it only affects latency.
        setsockopt(rec->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    if (listen(rec->fd, backlog) != 0) {
        return 0;
    }
    // Accept waits with poll, so it never blocks past its time-out or a stop request, nor
    // on a connection that went away between the poll and the accept.
    int flags = fcntl(rec->fd, F_GETFL);
    return flags >= 0 && fcntl(rec->fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 1 : 0;
}

int keldon_os_socket_listen_default(keldon_os_socket* rec) noexcept {
    return keldon_os_socket_listen(rec, KELDON_LISTEN_BACKLOG);
}

int keldon_os_socket_accept(keldon_os_socket* listening, keldon_os_socket* out, keldon_ipaddr* addr,
                            uint16_t* port) noexcept {
    out->tls = nullptr;
    out->close_notify = 1;
    // Stays 0 for a connection from a Unix listener too. Its local name is the listener's path,
    // and with 1 here closing a single connection would remove the file that new clients connect
    // to.
    out->unix_domain = 0;
    // The listener's time-out is not passed on; the new connection has no limit until
    // keldon_socket_set_timeout gives it one.
    out->timeout = KELDON_SOCKET_NO_TIMEOUT;
    out->receive_timeout = 0;
    step_clock clock(listening->timeout);
    bool hangup = false;
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        // The listening descriptor is non-blocking (listen makes it so); the new one is
        // blocking like every other.
        int fd = accept4(listening->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            out->fd = fd;
            read_sockaddr(ss, addr, port);
            return 1;
        }
        int e = errno;
        // The connection was dropped before it could be taken, or a signal came in. Neither
        // concerns the listener, so the next one is tried without a wait.
        if (e == EINTR || e == ECONNABORTED) {
            continue;
        }
        if (!would_block(e)) {
            errno = e;
            return 0;
        }
        if (!step_wait(listening->fd, POLLIN, clock, &hangup)) {
            return 0;
        }
    }
}

int32_t keldon_os_socket_send(keldon_os_socket* rec, const void* bytes, uint32_t n) noexcept {
    // SSL_write has no defined result for zero bytes, so an empty send is answered here for both
    // kinds of socket.
    if (n == 0) {
        return 0;
    }
    int32_t len = clamp_count(n);
    if (rec->tls != nullptr) {
        // After a WANT answer OpenSSL expects the same write again. The lambda repeats it with the
        // same buffer and length, so the caller's bytes must stay unchanged until this returns.
        int r = tls_step(rec, [rec, bytes, len] { return SSL_write(rec->tls, bytes, len); });
        return r > 0 ? r : -1;
    }
    int fd = rec->fd;
    return plain_step(rec, POLLOUT, [fd, bytes, len] {
        return send(fd, bytes, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

int32_t keldon_os_socket_recv(keldon_os_socket* rec, void* buf, uint32_t n) noexcept {
    if (rec->tls == nullptr) {
        return receive(rec, buf, n, 0);
    }
    // The 0 looks the same as a closed peer, so a caller that tests for the end must ask for at
    // least one byte.
    if (n == 0) {
        return 0;
    }
    int32_t len = clamp_count(n);
    int ssl_error = SSL_ERROR_NONE;
    int r = tls_step(
        rec, [rec, buf, len] { return SSL_read(rec->tls, buf, len); }, &ssl_error);
    if (r > 0) {
        return r;
    }
    // A peer that ends TCP without close_notify has closed all the same.
    bool closed = ssl_error == SSL_ERROR_ZERO_RETURN ||
                  (ssl_error == SSL_ERROR_SSL &&
                   ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    // A time-out leaves a WANT value in ssl_error and therefore gives -1 with EAGAIN, not the 0 of
    // a closed connection.
    return closed ? 0 : -1;
}

int32_t keldon_os_socket_peek(keldon_os_socket* rec, void* buf, uint32_t n) noexcept {
    // Looks at the raw descriptor even when TLS is active, where it would show encrypted bytes. It
    // is useful before the handshake, as in keldon_os_socket_tls_accept.
    return receive(rec, buf, n, MSG_PEEK);
}

int keldon_os_socket_tls_accept(keldon_os_socket* rec, const keldon_tls_ctx* ctx, void* app_data) noexcept {
    // No context means the connection stays in clear text, which counts as success.
    if (ctx == nullptr) {
        return 1;
    }
    if (rec->unix_domain || ctx->ctx == nullptr || rec->tls != nullptr || rec->fd < 0) {
        errno = rec->fd < 0 && !rec->unix_domain ? EBADF : EINVAL;
        return 0;
    }
    if (ctx->accept_cleartext) {
        unsigned char first = 0;
        int32_t r = keldon_os_socket_peek(rec, &first, 1);
        // A TLS client begins with a handshake record, whose first byte is 0x16 and not a letter,
        // while an HTTP request begins with its method, such as the G of GET. The byte was only
        // peeked at, so the next reader still gets it. If the peek fails, the handshake below runs
        // and reports the trouble.
        if (r == 1 && is_letter(first)) {
            return 1;
        }
    }
    // From here on the connection belongs to the record, even when a later step fails.
    // keldon_os_socket_close frees it, and until then another handshake on this record is refused
    // with EINVAL.
    rec->tls = SSL_new(ctx->ctx);
    if (rec->tls == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    if (keldon_tls_set_app_data(rec->tls, app_data) != 1) {
        errno = EINVAL;  // the TLS layer was not set up
        return 0;
    }
    if (!attach_fd(rec->tls, rec->fd)) {
        return 0;
    }
    // A record's header and body in one receive, and whatever follows it too, instead of
    // one receive for each; readability checks look at SSL_has_pending for what is held.
    SSL_set_read_ahead(rec->tls, 1);
    return tls_step(rec, [rec] { return SSL_accept(rec->tls); }) == 1 ? 1 : 0;
}

int keldon_os_socket_tls_connect(keldon_os_socket* rec, const keldon_tls_ctx* ctx,
                                 const char* name) noexcept {
    if (ctx == nullptr) {
        return 1;
    }
    if (rec->unix_domain || ctx->ctx == nullptr || rec->tls != nullptr || rec->fd < 0) {
        errno = rec->fd < 0 && !rec->unix_domain ? EBADF : EINVAL;
        return 0;
    }
    rec->tls = SSL_new(ctx->ctx);
    if (rec->tls == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    // Must come before the handshake: the SNI name travels in the first message and the
    // certificate is checked on the way. Without a name, no name is checked. Whether a mismatch
    // stops the handshake depends on the context's verify mode.
    if (name != nullptr && !expect_peer_name(rec->tls, name)) {
        errno = EINVAL;
        return 0;
    }
    if (!attach_fd(rec->tls, rec->fd)) {
        return 0;
    }
    return tls_step(rec, [rec] { return SSL_connect(rec->tls); }) == 1 ? 1 : 0;
}

int keldon_os_socket_close(keldon_os_socket* rec) noexcept {
    // First, while the descriptor is still open, as a close_notify needs it.
    end_tls(rec);
    // Closing a closed record succeeds, so the destructor can run after an explicit close.
    if (rec->fd < 0) {
        return 1;
    }
    // An orderly end: shutdown takes effect even if another descriptor still refers to the same
    // socket.
    if (rec->close_notify == 1) {
        shutdown(rec->fd, SHUT_RDWR);
    } else {
        // Lingering for zero seconds makes close drop unsent data and reset a TCP connection
        // instead of ending it in order.
        linger l{0, 1};
        setsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    if (rec->unix_domain) {
        sockaddr_un sa;
        socklen_t len = sizeof(sa);
        // Only a socket bound to a path has a file to remove. A connecting client has no name, and
        // an abstract name starts with a NUL; both are skipped. After a failed bind the socket is
        // unnamed too, so the file that stood in the way is not deleted.
        if (getsockname(rec->fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sun_family == AF_UNIX &&
            len > offsetof(sockaddr_un, sun_path) + 1 && sa.sun_path[0] != '\0') {
            sa.sun_path[sizeof(sa.sun_path) - 1] = '\0';
            unlink(sa.sun_path);
        }
    }
    int r = close(rec->fd);
    // Cleared even if close reports an error: on Linux the number is free by then, and closing it
    // again could hit another thread's new descriptor.
    rec->fd = -1;
    return r == 0 ? 1 : 0;
}

int32_t keldon_os_socket_pending(const keldon_os_socket* rec) noexcept {
    if (rec->tls != nullptr) {
        int n = SSL_pending(rec->tls);
        if (n > 0) {
            return n;
        }
        // With read-ahead OpenSSL may hold raw records that neither SSL_pending nor the kernel
        // counts. Their decrypted size is unknown, so 1 only says that something is there.
        if (SSL_has_pending(rec->tls)) {
            return 1;
        }
    }
    int count = 0;
    if (rec->fd < 0 || ioctl(rec->fd, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    // Under TLS the kernel counts encrypted bytes, so 120 waiting bytes are reported as 1. For a
    // plain socket the count is exact.
    return rec->tls != nullptr ? (count > 0 ? 1 : 0) : count;
}

// Returns 1 for readiness, but also for a time-out or a wake, which only the two outs tell apart.
// 0 is a real failure with errno set.
int keldon_os_poll(int fd, int want_read, int interruptible, int32_t timeout_ms, int* timed_out,
                   int* interrupted) noexcept {
    *timed_out = 0;
    *interrupted = 0;
    short wanted = want_read ? POLLIN : POLLOUT;
    pollfd p{fd, wanted, 0};
    int r = wait_fds(&p, 1, timeout_ms, interruptible != 0);
    if (r < 0) {
        if (interruptible && errno == EINTR) {
            *interrupted = 1;
            return 1;
        }
        return 0;
    }
    if (r == 0) {
        *timed_out = 1;
        return 1;
    }
    // Tested before readiness, so a socket error is reported even when data could still be read.
    if (p.revents & POLLERR) {
        int e = socket_error(fd);
        errno = e != 0 ? e : EIO;
        return 0;
    }
    // A hang-up counts as ready, so that the caller's next read finds the end of the data by
    // itself.
    if (p.revents & (wanted | POLLHUP)) {
        return 1;
    }
    errno = (p.revents & POLLNVAL) ? EBADF : EIO;
    return 0;
}

int keldon_os_socket_poll(keldon_os_socket* rec, int want_read, int interruptible, int32_t timeout_ms,
                          int* timed_out, int* interrupted) noexcept {
    *timed_out = 0;
    *interrupted = 0;
    if (rec->fd < 0) {
        errno = EBADF;
        return 0;
    }
    // Bytes already taken into OpenSSL do not make the descriptor readable, so poll could sleep
    // while data is at hand.
    if (want_read && rec->tls != nullptr && SSL_has_pending(rec->tls)) {
        return 1;
    }
    return keldon_os_poll(rec->fd, want_read, interruptible, timeout_ms, timed_out, interrupted);
}

// A time-out also returns 1 here, since the flags are dropped. The caller has to look again, as
// keldon_socket_read_exact does through the pending count.
int keldon_os_socket_wait_timeout(keldon_os_socket* rec, int want_read, int32_t timeout_ms) noexcept {
    int timed_out, interrupted;
    return keldon_os_socket_poll(rec, want_read, 0, timeout_ms, &timed_out, &interrupted);
}

int32_t keldon_os_socket_read_timed(keldon_os_socket* rec, void* buf, uint32_t n,
                                    int32_t timeout_ms) noexcept {
    if (rec->fd < 0) {
        return keldon::detail::fail_index(EINVAL);
    }
    int timed_out, interrupted;
    if (!keldon_os_socket_poll(rec, 1, 1, timeout_ms, &timed_out, &interrupted)) {
        // A reset peer reports its error; EINVAL stays for anything else.
        int e = errno;
        return keldon::detail::fail_index(e == EBADF || e == EIO || e == 0 ? EINVAL : e);
    }
    if (interrupted) {
        return keldon::detail::fail_index(EINTR);
    }
    if (timed_out) {
        return keldon::detail::fail_index(KELDON_ERR_TIMEOUT);
    }
    int32_t pending = keldon_os_socket_pending(rec);
    // Readable with nothing to read is how the end of the connection shows, so it becomes EPIPE.
    if (pending <= 0) {
        return keldon::detail::fail_index(EPIPE);
    }
    // A plain receive asks for no more than has arrived and need not wait. A TLS read may still
    // have to wait for the rest of a record, and that wait follows the record's own time-out, not
    // timeout_ms.
    int32_t r = keldon_os_socket_recv(rec, buf, receive_size(rec, static_cast<uint32_t>(pending), n));
    if (r > 0) {
        return r;
    }
    return keldon::detail::fail_index(r == 0 ? EPIPE : errno);
}

int keldon_os_socket_set_blocking(keldon_os_socket* rec, int blocking) noexcept {
    // Sends and receives of the step functions are non-blocking per call in either mode.
    // keldon_socket_read_waiting does need blocking mode: otherwise its receive returns at once
    // with EAGAIN, which looks like a time-out.
    int on = blocking ? 0 : 1;
    return ioctl(rec->fd, FIONBIO, &on) == 0 ? 1 : 0;
}

int keldon_os_socket_local_address(const keldon_os_socket* rec, keldon_ipaddr* addr,
                                   uint16_t* port) noexcept {
    keldon_ipaddr_copy(addr, nullptr);
    // The port out is written on failure too, with this 0.
    uint16_t p = 0;
    int ok = 0;
    if (rec->unix_domain) {
        errno = EAFNOSUPPORT;
    } else {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (getsockname(rec->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
                read_sockaddr(ss, addr, &p);
                ok = 1;
            } else {
                errno = EAFNOSUPPORT;
            }
        }
    }
    if (port != nullptr) {
        *port = p;
    }
    return ok;
}

int keldon_os_socket_set_waiter(keldon_os_socket* rec) noexcept {
    // The first thread to register stays the waiter. Unix-domain sockets report success without
    // storing one, so waking them fails with ESRCH.
    if (rec->unix_domain || rec->waiter.load() != nullptr) {
        return 1;
    }
    keldon_waker* self = keldon_waker_self();
    // The reference is taken before the waker is published, since another thread may load and wake
    // it as soon as the exchange succeeds.
    if (self == nullptr || !keldon_object_retain(self)) {
        errno = ENOMEM;
        return 0;
    }
    keldon_waker* none = nullptr;
    // If two threads register at once, one exchange wins and the loser gives its reference back.
    if (!rec->waiter.compare_exchange_strong(none, self)) {
        keldon_object_release(self);
    }
    return 1;
}

int keldon_os_socket_wake(keldon_os_socket* rec) noexcept {
    // No reference is taken on the loaded waker. It is released only when the socket object is
    // destroyed, so the caller must hold the socket throughout this call.
    keldon_waker* w = rec->waiter.load();
    if (w == nullptr) {
        errno = ESRCH;
        return 0;
    }
    return keldon_waker_wake(w);
}

int keldon_os_socket_fd(const keldon_os_socket* rec) noexcept {
    return rec != nullptr ? rec->fd : -1;
}

int keldon_os_errno() noexcept {
    return errno;
}

// ---- socket objects -----------------------------------------------------------------------

void keldon_socket_destroy(keldon_object* obj) noexcept {
    auto* s = static_cast<keldon_socket*>(obj);
    keldon::detail::error_keeper keep;
    keldon_os_socket_close(&s->os);
    if (keldon_waker* w = s->os.waiter.exchange(nullptr)) {
        keldon_object_release(w);
    }
}

keldon_socket* keldon_socket_new(keldon_mempool* pool, uint32_t flags) noexcept {
    auto* s = keldon::detail::new_object<keldon_socket>(pool, flags);
    if (s == nullptr) {
        return nullptr;
    }
    // Must come before the destructor is registered, because keldon_socket_destroy reads the
    // descriptor, the TLS pointer and the waiter.
    keldon_os_socket_init(&s->os, KELDON_SOCKET_NO_TIMEOUT);
    s->peer = keldon_ipaddr{AF_INET, {}};
    s->peer_port = 0;
    if (!keldon_object_set_destructor(s, keldon_socket_destroy, nullptr)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

keldon_socket* keldon_socket_create(uint32_t flags) noexcept {
    return keldon_socket_new(keldon_thread_pool(), flags);
}

namespace {

// Opens a descriptor and runs the first step on it (bind, connect); a failed step closes
// the descriptor again. 1/0 with the failure's errno as last error.
template <class Step>
int open_then(keldon_socket* s, int family, int unix_domain, Step step) noexcept {
    if (!keldon_os_socket_open(&s->os, family, unix_domain)) {
        return fail_errno();
    }
    if (!step()) {
        drop_descriptor(&s->os);
        return fail_errno();
    }
    return 1;
}

// A Unix-domain path is checked before any system call.
int check_unix_path(const keldon_socket* s, const char* path) noexcept {
    if (s == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    return strlen(path) > KELDON_UNIX_PATH_MAX ? fail(ENAMETOOLONG) : 1;
}

}  // namespace

int keldon_socket_connect(keldon_socket* s, const keldon_ipaddr* addr, uint16_t port) noexcept {
    if (s == nullptr || addr == nullptr) {
        return fail(EINVAL);
    }
    return open_then(s, addr->family == AF_INET ? AF_INET : AF_INET6, 0,
                     [&] { return keldon_os_socket_connect_ip(&s->os, addr, port) == 0; });
}

int keldon_socket_connect_unix(keldon_socket* s, const char* path) noexcept {
    if (!check_unix_path(s, path)) {
        return 0;
    }
    return open_then(s, AF_UNIX, 1, [&] { return keldon_os_socket_connect_unix(&s->os, path) == 0; });
}

int keldon_socket_bind(keldon_socket* s, const keldon_ipaddr* addr, uint16_t port) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // A null address selects IPv6, to match the wildcard that make_sockaddr builds for it.
    int family = addr != nullptr && addr->family == AF_INET ? AF_INET : AF_INET6;
    return open_then(s, family, 0, [&] { return keldon_os_socket_bind(&s->os, addr, port) == 1; });
}

int keldon_socket_bind_unix(keldon_socket* s, const char* path) noexcept {
    if (!check_unix_path(s, path)) {
        return 0;
    }
    return open_then(s, AF_UNIX, 1, [&] { return keldon_os_socket_bind_unix(&s->os, path) == 1; });
}

int keldon_socket_listen(keldon_socket* s) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_listen_default(&s->os) ? 1 : fail_errno();
}

keldon_socket* keldon_socket_accept_pending(keldon_mempool* pool, keldon_socket* listening) noexcept {
    if (listening == nullptr) {
        return keldon::detail::fail_null<keldon_socket>(EINVAL);
    }
    // A time-out of 0 ends the accept's wait before it begins.
    uint32_t kept = listening->os.timeout;
    // The listener's own field is changed for the length of the call, so no other thread may
    // accept on it or set its time-out meanwhile. With no connection queued, the last error is
    // EAGAIN.
    listening->os.timeout = 0;
    keldon_socket* s = keldon_socket_accept(pool, listening);
    listening->os.timeout = kept;
    return s;
}

keldon_socket* keldon_socket_accept(keldon_mempool* pool, keldon_socket* listening) noexcept {
    if (listening == nullptr) {
        return keldon::detail::fail_null<keldon_socket>(EINVAL);
    }
    keldon_socket* s = keldon_socket_new(pool, listening->flags);
    if (s == nullptr) {
        return nullptr;
    }
    if (!keldon_os_socket_accept(&listening->os, &s->os, &s->peer, &s->peer_port)) {
        // Saved before the release, which runs the destructor. That finds the descriptor still at
        // -1 and has nothing to close.
        int e = errno;
        keldon_object_release(s);
        return keldon::detail::fail_null<keldon_socket>(e);
    }
    return s;
}

int keldon_socket_close(keldon_socket* s) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_close(&s->os) ? 1 : fail_errno();
}

int keldon_socket_lingering_close(keldon_socket* s, uint32_t linger_ms) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // TLS ends first, because its close_notify can no longer be sent once the sending side is shut
    // down.
    end_tls(&s->os);
    int fd = s->os.fd;
    // Ends only our side and then discards what the peer still sends. Closing with unread bytes
    // makes TCP send a reset, which can destroy the last response before the peer has read it.
    if (fd >= 0 && shutdown(fd, SHUT_WR) == 0) {
        // One deadline covers the whole drain, so a peer that keeps sending small pieces cannot
        // extend it.
        deadline until(poll_timeout(linger_ms));
        char scrap[4096];
        for (;;) {
            int32_t left = until.left();
            if (left == 0) {
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (wait_fds(&p, 1, left, false) <= 0) {
                break;
            }
            ssize_t r = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT);
            // 0 is the peer's own end, after which a close loses nothing. A would-block or a
            // signal only leads to the next wait.
            if (r == 0 || (r < 0 && !would_block(errno) && errno != EINTR)) {
                break;
            }
        }
    }
    return keldon_socket_close(s);
}

int keldon_socket_shutdown(keldon_socket* s) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    if (s->os.fd < 0) {
        return fail(EBADF);
    }
    // The descriptor stays open and still has to be closed. A thread waiting on it wakes with a
    // hang-up, and the number cannot be reused under it.
    return shutdown(s->os.fd, SHUT_RDWR) == 0 ? 1 : fail_errno();
}

void keldon_socket_set_timeout(keldon_socket* s, uint32_t ms) noexcept {
    if (s != nullptr) {
        // A step already running keeps the time-out it started with. SO_RCVTIMEO follows at the
        // next keldon_socket_read_waiting.
        s->os.timeout = ms;
    }
}

int keldon_socket_set_blocking(keldon_socket* s, int blocking) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_set_blocking(&s->os, blocking) ? 1 : fail_errno();
}

int keldon_socket_set_close_notify(keldon_socket* s, int on) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    // Reduced to 0 or 1 because the close compares with 1. The setting matters without TLS too: 0
    // makes the close reset the connection.
    s->os.close_notify = on ? 1 : 0;
    return 1;
}

int keldon_socket_local_address(const keldon_socket* s, keldon_ipaddr* out) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    if (s == nullptr) {
        keldon_ipaddr_copy(out, nullptr);
        return fail(EINVAL);
    }
    return keldon_os_socket_local_address(&s->os, out, nullptr) ? 1 : fail_errno();
}

int32_t keldon_socket_pending(const keldon_socket* s) noexcept {
    return s != nullptr ? keldon_os_socket_pending(&s->os) : 0;
}

int keldon_socket_wait(keldon_socket* s, int want_read, int32_t timeout_ms) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_wait_timeout(&s->os, want_read, timeout_ms) ? 1 : fail_errno();
}

int32_t keldon_socket_read(keldon_socket* s, void* buf, uint32_t n) noexcept {
    if (s == nullptr || (buf == nullptr && n > 0)) {
        return keldon::detail::fail_index(EINVAL);
    }
    int32_t r = keldon_os_socket_recv(&s->os, buf, n);
    if (r < 0) {
        int e = errno;
        return keldon::detail::fail_index(e);
    }
    return r;
}

int32_t keldon_socket_write(keldon_socket* s, const void* bytes, uint32_t n) noexcept {
    if (s == nullptr || (bytes == nullptr && n > 0)) {
        return keldon::detail::fail_index(EINVAL);
    }
    int32_t r = keldon_os_socket_send(&s->os, bytes, n);
    if (r < 0) {
        int e = errno;
        return keldon::detail::fail_index(e);
    }
    return r;
}

// Sends in parts until nothing is left: of 10000 bytes, a first write of 4096 leaves 5904.
// timeout_ms limits each wait between parts, not the whole transfer, and each write can also wait
// for the socket's own time-out. Failures other than bad arguments are reported as EPIPE, with no
// word on how much went out.
int keldon_socket_write_all(keldon_socket* s, const void* bytes, uint32_t n, int32_t timeout_ms) noexcept {
    if (s == nullptr || (bytes == nullptr && n > 0)) {
        return fail(EINVAL);
    }
    const auto* p = static_cast<const char*>(bytes);
    while (n > 0) {
        int32_t r = keldon_socket_write(s, p, n);
        if (r < 0) {
            if (keldon_error_get() == EINTR) {
                continue;
            }
            return fail(EPIPE);
        }
        if (r == 0) {
            return fail(EPIPE);
        }
        p += r;
        n -= static_cast<uint32_t>(r);
        if (n > 0 && !keldon_os_socket_wait_timeout(&s->os, 0, timeout_ms)) {
            return fail(EPIPE);
        }
    }
    return 1;
}

int keldon_socket_read_exact(keldon_socket* s, void* buf, uint32_t n, int32_t timeout_ms) noexcept {
    if (s == nullptr || (buf == nullptr && n > 0)) {
        return fail(EINVAL);
    }
    auto* p = static_cast<char*>(buf);
    // After a time-out the wait itself succeeds but nothing is pending, so this gives 0, and the
    // loop ends with EPIPE just as for a closed peer.
    auto wait_pending = [s, timeout_ms]() -> int32_t {
        if (!keldon_os_socket_wait_timeout(&s->os, 1, timeout_ms)) {
            return -1;
        }
        return keldon_os_socket_pending(&s->os);
    };
    if (n == 0) {
        return 1;
    }
    // Bytes already at hand are read without a poll first.
    int32_t pending = keldon_os_socket_pending(&s->os);
    if (pending == 0) {
        pending = wait_pending();
    }
    for (;;) {
        if (pending <= 0) {
            return fail(EPIPE);
        }
        // Never asks for more than the n bytes still missing, so data that follows stays for the
        // next reader.
        int32_t r = keldon_socket_read(s, p, receive_size(&s->os, static_cast<uint32_t>(pending), n));
        if (r < 0 && keldon_error_get() == EINTR) {
            pending = wait_pending();
            continue;
        }
        if (r <= 0) {
            return fail(EPIPE);
        }
        p += r;
        n -= static_cast<uint32_t>(r);
        if (n == 0) {
            return 1;
        }
        pending = wait_pending();
    }
}

int32_t keldon_socket_read_timed(keldon_socket* s, void* buf, uint32_t n, int32_t timeout_ms) noexcept {
    if (s == nullptr || (buf == nullptr && n > 0)) {
        return keldon::detail::fail_index(EINVAL);
    }
    return keldon_os_socket_read_timed(&s->os, buf, n, timeout_ms);
}

int32_t keldon_socket_read_waiting(keldon_socket* s, void* buf, uint32_t n) noexcept {
    // A zero SO_RCVTIMEO would wait for ever, so this path needs a real time-out. Data that
    // OpenSSL already holds is refused as well, since waiting in the kernel for more could sleep
    // beside it; keldon_socket_read serves that case.
    if (s == nullptr || (buf == nullptr && n > 0) || s->os.fd < 0 ||
        s->os.timeout == KELDON_SOCKET_NO_TIMEOUT || s->os.timeout == 0 ||
        (s->os.tls != nullptr && SSL_has_pending(s->os.tls))) {
        return keldon::detail::fail_index(EINVAL);
    }
    // Checked beforehand, because the kernel's receive does not watch the thread's wake
    // descriptor: a stop request that comes later is noticed only after the receive ends.
    if (keldon_thread_stop_requested()) {
        return keldon::detail::fail_index(ECANCELED);
    }
    // The system call is made only when the time-out has changed since the last one. For 2500 ms
    // the value is 2 s and 500000 microseconds.
    if (s->os.receive_timeout != s->os.timeout) {
        timeval tv{static_cast<time_t>(s->os.timeout / 1000),
                   static_cast<suseconds_t>(s->os.timeout % 1000) * 1000};
        if (setsockopt(s->os.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            int e = errno;
            return keldon::detail::fail_index(e);
        }
        s->os.receive_timeout = s->os.timeout;
    }
    if (s->os.tls != nullptr) {
        return tls_read_waiting(&s->os, buf, n);
    }
    ssize_t r = recv(s->os.fd, buf, static_cast<size_t>(clamp_count(n)), 0);
    if (r >= 0) {
        return static_cast<int32_t>(r);
    }
    int e = errno;
    return keldon::detail::fail_index(would_block(e) ? EAGAIN : e);
}

int32_t keldon_socket_poll_list(keldon_array* sockets, int32_t timeout_ms) noexcept {
    if (sockets == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    // Held until the return, the wait included, so the index handed back fits the array that was
    // polled.
    keldon::detail::object_lock lock(sockets);
    if (!lock.ok()) {
        return -1;
    }
    uint32_t count = keldon_array_count(sockets);
    if (count == 0) {
        // Sleeps so that a caller looping over an empty list does not spin. A negative time-out
        // becomes one second, which lets sockets added later be noticed.
        keldon_sleep_ms(timeout_ms < 0 ? 1000 : timeout_ms);
        return -1;
    }
    // On the heap, not in the thread's pool: the accept loop calls this for ever, and a pool
    // never gives a block back.
    std::vector<pollfd> table;
    std::vector<uint32_t> index;
    try {
        // Reserving everything here keeps the push_back calls below from allocating; an exception
        // outside this block would end the program, as the function is noexcept.
        table.reserve(count);
        index.reserve(count);
    } catch (const std::bad_alloc&) {
        return keldon::detail::fail_index(ENOMEM);
    }
    for (uint32_t i = 0; i < count; i++) {
        auto* s = static_cast<keldon_socket*>(keldon_array_get(sockets, i));
        if (s == nullptr || s->os.fd < 0) {
            continue;
        }
        // Decrypted bytes are invisible to poll, so such a socket is returned at once.
        if (s->os.tls != nullptr && SSL_pending(s->os.tls) > 0) {
            return static_cast<int32_t>(i);
        }
        table.push_back(pollfd{s->os.fd, POLLIN, 0});
        // Closed and empty entries are left out of the poll set, so positions shift. With entry 1
        // of four closed, index holds 0, 2, 3, and a hit at table position 1 means socket 2.
        index.push_back(i);
    }
    int r = wait_fds(table.data(), static_cast<uint32_t>(table.size()), timeout_ms, false);
    if (r <= 0) {
        if (r < 0) {
            int e = errno;
            // The wait was of the kind that leaves the last error alone, so it is set here. After
            // a time-out it stays as it was, though the result is -1 too.
            keldon_error_set(e);
        }
        return -1;
    }
    for (size_t k = 0; k < table.size(); k++) {
        // The lowest ready position wins, one socket for each call.
        if (table[k].revents & (POLLIN | POLLHUP)) {
            return static_cast<int32_t>(index[k]);
        }
    }
    return -1;
}

int keldon_socket_tls_accept(keldon_socket* s, const keldon_tls_ctx* ctx, void* app_data) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_tls_accept(&s->os, ctx, app_data) ? 1 : fail_errno();
}

int keldon_socket_tls_connect(keldon_socket* s, const keldon_tls_ctx* ctx, const char* server_name) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_tls_connect(&s->os, ctx, server_name) ? 1 : fail_errno();
}

int keldon_socket_tls_agreed_h2(const keldon_socket* s) noexcept {
    if (s == nullptr || s->os.tls == nullptr) {
        return 0;
    }
    const unsigned char* p = nullptr;
    unsigned len = 0;
#ifndef OPENSSL_NO_NEXTPROTONEG
    SSL_get0_next_proto_negotiated(s->os.tls, &p, &len);
#endif
    // ALPN is asked only when the older extension chose nothing or is not built in.
    if (p == nullptr || len == 0) {
        SSL_get0_alpn_selected(s->os.tls, &p, &len);
    }
    // The protocol name is not NUL-terminated, so its length is compared first.
    return p != nullptr && len == 2 && memcmp(p, "h2", 2) == 0 ? 1 : 0;
}

int keldon_socket_set_waiter(keldon_socket* s) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_set_waiter(&s->os) ? 1 : fail_errno();
}

int keldon_socket_wake(keldon_socket* s) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    return keldon_os_socket_wake(&s->os) ? 1 : fail_errno();
}

int keldon_error_is_timeout(const keldon_socket*) noexcept {
    // Looks at the calling thread's last error and not at the socket, so it has to be asked before
    // another call replaces that error.
    return keldon_error_get() == ETIMEDOUT ? 1 : 0;
}
