#include "http/conn.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "http/detail/object.h"
#include "http/detail/object_lock.h"
#include "http/detail/stopwatch.h"
#include "http/h2.h"
#include "http/request.h"
#include "http/server.h"
#include "http/socket.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/thread.h"

using keldon::detail::fail;
using keldon::detail::object_lock;

namespace {

// Line buffer size when no server limit applies.
constexpr uint32_t kDefaultLineSize = 4096;
// Largest piece handed to one socket call (its counts are 32-bit).
constexpr uint64_t kMaxPiece = 1u << 30;
// The longest a connection closed after a last answer waits for the client to stop
// sending, so that it reads the answer instead of a reset.
constexpr uint32_t kLingerMs = 2000;

// The flags are read by other threads without the lock (the accept loop, the console) and
// written by the connection thread while it reads and writes without holding it.
int32_t load(const int32_t& flag) noexcept {
    return std::atomic_ref<const int32_t>(flag).load(std::memory_order_acquire);
}
void store(int32_t& flag, int32_t value) noexcept {
    std::atomic_ref<int32_t>(flag).store(value, std::memory_order_release);
}

using keldon::detail::stopwatch;

uint32_t line_size(const keldon_httpd* server) noexcept {
    if (server == nullptr || server->request_line_limit == KELDON_NEVER || server->request_line_limit == 0) {
        return kDefaultLineSize;
    }
    return server->request_line_limit;
}

// Waits for readability: 1 readable (or the peer hung up), 0 with the last error set
// (KELDON_ERR_TIMEOUT when the time ran out, ECANCELED on a stop request, the socket's
// error). A shut-down socket reads as hung up, so an abort ends every wait at once.
int wait_readable(keldon_socket* s, uint32_t timeout_ms) noexcept {
    int timed_out = 0;
    int interrupted = 0;
    int32_t t = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout_ms);
    if (!keldon_os_socket_poll(&s->os, 1, 0, t, &timed_out, &interrupted)) {
        int e = keldon_os_errno();
        return fail(e != 0 ? e : EPIPE);
    }
    if (timed_out) {
        return fail(KELDON_ERR_TIMEOUT);
    }
    return 1;
}

void conn_destroy(keldon_object* obj) {
    auto* c = static_cast<keldon_conn*>(obj);
    keldon::detail::error_keeper keep;
    // The current request is not ours: its keep-alive loop owns it.
    c->request = nullptr;
    if (c->socket != nullptr) {
        keldon_object_release(c->socket);
        c->socket = nullptr;
    }
    if (c->thread != nullptr) {
        keldon_object_release(c->thread);
        c->thread = nullptr;
    }
    keldon_mempool_free(c->pool, c->line);
    c->line = nullptr;
}

int conn_visit(void* obj, keldon_visitor* visitor) {
    auto* c = static_cast<keldon_conn*>(obj);
    void* children[] = {c->thread, c->socket, c->server};
    for (void* child : children) {
        if (child != nullptr && !visitor->visit(child, visitor)) {
            return 0;
        }
    }
    return 1;
}

keldon_ip* new_ip(const keldon_ipaddr& addr) noexcept {
    keldon_ip* ip = keldon_ip_create();
    if (ip != nullptr && !keldon_ip_set(ip, &addr)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(ip);
        return nullptr;
    }
    return ip;
}

// Copies up to n buffered bytes out of the line buffer; an emptied buffer starts over.
uint64_t take_buffered(keldon_conn* c, void* out, uint64_t n) noexcept {
    uint64_t avail = c->fill > c->read_pos ? c->fill - c->read_pos : 0;
    uint64_t k = avail < n ? avail : n;
    if (k > 0) {
        std::memcpy(out, c->line + c->read_pos, k);
        c->read_pos += static_cast<uint32_t>(k);
    }
    if (c->read_pos >= c->fill) {
        c->fill = 0;
        c->read_pos = 0;
        c->line[0] = '\0';
    }
    return k;
}

}  // namespace

keldon_conn* keldon_conn_new(keldon_mempool* pool, uint32_t flags, keldon_httpd* server,
                             keldon_socket* socket, const keldon_ipaddr* local, uint16_t local_port,
                             const keldon_ipaddr* remote, uint16_t remote_port, keldon_tls_ctx* tls,
                             keldon_listener* listener, keldon_conn_entry_fn entry, void* data,
                             uint64_t serial) noexcept {
    if (socket == nullptr) {
        return keldon::detail::fail_null<keldon_conn>(EINVAL);
    }
    // Other threads abort and query it: it always has its own lock.
    auto* c = keldon::detail::new_object<keldon_conn>(pool, flags | KELDON_OBJ_OWN_MUTEX);
    if (c == nullptr) {
        return nullptr;
    }
    keldon::detail::clear_body(c);
    c->server = server;
    keldon_ipaddr_copy(&c->remote, remote);
    keldon_ipaddr_copy(&c->local, local);
    c->tls = tls;
    c->local_port = local_port;
    c->remote_port = remote_port;
    c->entry = entry;
    c->data = data;
    c->listener = listener;
    c->serial = serial;
    c->phase = KELDON_CONN_HEAD;
    c->phase_since = keldon_clock_fine_ms();
    uint32_t size = line_size(server);
    c->buffer_limit = size - 1;
    if (!keldon_object_set_destructor(c, conn_destroy, conn_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(c);
        return nullptr;
    }
    c->line = static_cast<char*>(keldon_mempool_alloc(pool, size));
    if (c->line == nullptr) {
        keldon_object_release(c);
        return keldon::detail::fail_null<keldon_conn>(ENOMEM);
    }
    if (!keldon_object_retain(socket)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(c);
        return nullptr;
    }
    c->line[0] = '\0';
    c->socket = socket;
    c->open = 1;
    c->running = 1;
    // The thread's reference is taken here, before it starts, so that the accept loop may
    // drop its own at any time.
    keldon_object_retain(c);
    // Started without the connection's lock, which the new thread takes at once for its
    // first request: held meanwhile, it would make that thread sleep and wake on it. An
    // abort that comes before the thread is recorded still shuts the socket, which ends
    // whatever the thread does with it.
    keldon_thread* thread = keldon_thread_new(pool, keldon_conn_thread_main, c);
    int err = thread == nullptr ? keldon_error_get() : 0;
    {
        object_lock lock(c);
        c->thread = thread;
        if (thread == nullptr) {
            store(c->open, 0);
            store(c->running, 0);
        }
    }
    if (thread == nullptr) {
        keldon_object_release(c);
        keldon_object_release(c);
        return keldon::detail::fail_null<keldon_conn>(err != 0 ? err : ENOMEM);
    }
    return c;
}

void keldon_conn_thread_main(void* arg) noexcept {
    auto* c = static_cast<keldon_conn*>(arg);
    if (c == nullptr) {
        return;
    }
    // Plain when there is no context; clear text on a TLS port passes without TLS.
    if (keldon_socket_tls_accept(c->socket, c->tls, c->listener) && c->entry != nullptr && load(c->open)) {
        c->entry(c);
    }
    {
        object_lock lock(c);
        store(c->open, 0);
    }
    // Closed outside the lock: a TLS close may wait for the peer, and an abort must still
    // be able to ask this thread to stop meanwhile. Nobody touches the descriptor once
    // open is 0.
    keldon_socket_close(c->socket);
    {
        object_lock lock(c);
        store(c->running, 0);
    }
    keldon_object_release(c);
}

int keldon_conn_abort(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    if (!lock.ok()) {
        return 0;
    }
    if (load(conn->open)) {
        // The session is unlinked under this lock before it goes.
        keldon_h2_session_cancel_workers(conn->h2);
        keldon_thread_cancel(conn->thread);
        keldon::detail::error_keeper keep;
        keldon_socket_shutdown(conn->socket);
        store(conn->open, 0);
    } else if (load(conn->running)) {
        // Closing: only the stop request, so that a close waiting for the peer ends.
        keldon_thread_cancel(conn->thread);
    }
    return 1;
}

void keldon_conn_close_gracefully(keldon_conn* conn) noexcept {
    if (conn == nullptr || !keldon_object_lock(conn)) {
        return;
    }
    bool open = load(conn->open) != 0;
    if (open) {
        store(conn->open, 0);
    }
    keldon_object_unlock(conn);
    if (!open) {
        return;
    }
    uint32_t linger = kLingerMs;
    if (conn->server != nullptr && conn->server->request_timeout < linger) {
        linger = conn->server->request_timeout;
    }
    keldon::detail::error_keeper keep;
    keldon_socket_lingering_close(conn->socket, linger);
}

int keldon_conn_is_alive(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    return lock.ok() ? load(conn->open) : 0;
}

int keldon_conn_is_active(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    return lock.ok() ? load(conn->running) : 0;
}

int keldon_conn_fill(keldon_conn* conn, uint32_t timeout_ms) noexcept {
    if (conn == nullptr || conn->line == nullptr) {
        return fail(EINVAL);
    }
    if (!load(conn->open)) {
        return fail(EPIPE);
    }
    // A head holds at most the line size less two bytes; the terminator always fits.
    uint32_t room = conn->buffer_limit > conn->fill + 1 ? conn->buffer_limit - conn->fill - 1 : 0;
    if (room == 0) {
        return fail(ENOSPC);
    }
    int32_t r = -1;
    keldon_socket* s = conn->socket;
    if (timeout_ms == s->os.timeout && timeout_ms != KELDON_SOCKET_NO_TIMEOUT && timeout_ms != 0 &&
        (s->os.tls == nullptr || !SSL_has_pending(s->os.tls))) {
        // A whole wait of the socket's own time-out, as for the next request of a
        // connection: the kernel waits in the receive itself, one call instead of two. A
        // signal (or a TLS record that is not whole yet) ends it early, and the wait goes on
        // below for what is left.
        stopwatch clock;
        r = keldon_socket_read_waiting(s, conn->line + conn->fill, room);
        if (r < 0) {
            int e = keldon_error_get();
            if (e == EAGAIN) {
                return fail(KELDON_ERR_TIMEOUT);
            }
            if (e != EINTR) {
                return fail(e);
            }
            timeout_ms = clock.left(timeout_ms);
        }
    }
    if (r < 0) {
        if (!wait_readable(s, timeout_ms)) {
            return 0;
        }
        // The socket is readable: the read takes what is there (0 at the peer's end)
        // without asking first how much that is.
        r = keldon_socket_read(s, conn->line + conn->fill, room);
    }
    if (r <= 0) {
        return fail(r == 0 ? EPIPE : keldon_error_get());
    }
    conn->fill += static_cast<uint32_t>(r);
    std::atomic_ref<uint64_t>(conn->bytes_read).fetch_add(static_cast<uint64_t>(r));
    conn->line[conn->fill] = '\0';
    return 1;
}

int keldon_conn_read_line(keldon_conn* conn, char** line, int no_lookahead, uint32_t timeout_ms) noexcept {
    if (conn == nullptr || line == nullptr || conn->line == nullptr) {
        return fail(EINVAL);
    }
    *line = nullptr;
    const uint32_t start = conn->read_pos;
    uint32_t scanned = start;  // bytes before this hold no LF
    stopwatch clock;
    for (bool first = true; clock.spent() <= timeout_ms; first = false) {
        if (!first || conn->read_pos >= conn->fill) {
            if (!keldon_conn_fill(conn, clock.left(timeout_ms))) {
                return 0;
            }
        }
        char* base = conn->line;
        auto* lf = static_cast<char*>(std::memchr(base + scanned, '\n', conn->fill - scanned));
        if (lf == nullptr) {
            scanned = conn->fill;
            continue;
        }
        uint32_t end = static_cast<uint32_t>(lf - base);
        bool empty = base[start] == '\r' || base[start] == '\n';
        if (!empty && !no_lookahead && end + 1 >= conn->fill) {
            // A header line is only taken once the byte after it is known (folding).
            scanned = end;
            continue;
        }
        conn->read_pos = end + 1;
        if (end > start && base[end - 1] == '\r') {
            end--;
        }
        base[end] = '\0';
        *line = base + start;
        return 1;
    }
    return fail(KELDON_ERR_TIMEOUT);
}

int64_t keldon_conn_read(keldon_conn* conn, void* buffer, uint64_t n, uint32_t timeout_ms) noexcept {
    if (conn == nullptr || (buffer == nullptr && n > 0) || conn->line == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    if (!load(conn->open)) {
        return fail(EPIPE);
    }
    auto* out = static_cast<char*>(buffer);
    uint64_t got = take_buffered(conn, out, n);
    if (got == n) {
        return static_cast<int64_t>(n);
    }
    stopwatch clock;
    for (;;) {
        if (!wait_readable(conn->socket, clock.left(timeout_ms))) {
            return -1;
        }
        int32_t pending = keldon_socket_pending(conn->socket);
        if (pending < 1) {
            if (got > 0) {
                return static_cast<int64_t>(got);
            }
            return keldon::detail::fail_index(EPIPE);
        }
        uint64_t want = n - got;
        want = want < static_cast<uint64_t>(pending) ? want : static_cast<uint64_t>(pending);
        int32_t r = keldon_socket_read(conn->socket, out + got, static_cast<uint32_t>(want));
        if (r < 1) {
            return keldon::detail::fail_index(r == 0 ? EPIPE : keldon_error_get());
        }
        got += static_cast<uint64_t>(r);
        if (got == n) {
            return static_cast<int64_t>(n);
        }
        if (clock.spent() > timeout_ms) {
            return keldon::detail::fail_index(KELDON_ERR_TIMEOUT);
        }
    }
}

int64_t keldon_conn_read_some(keldon_conn* conn, void* buffer, uint64_t n, uint32_t timeout_ms) noexcept {
    if (conn == nullptr || (buffer == nullptr && n > 0) || conn->line == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    if (conn->fill > conn->read_pos) {
        return static_cast<int64_t>(take_buffered(conn, buffer, n));
    }
    uint32_t want = n < kMaxPiece ? static_cast<uint32_t>(n) : static_cast<uint32_t>(kMaxPiece);
    int32_t t = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout_ms);
    int32_t r = keldon_socket_read_timed(conn->socket, buffer, want, t);
    return r < -1 ? 0 : r;
}

void keldon_conn_compact(keldon_conn* conn) noexcept {
    if (conn == nullptr || conn->line == nullptr) {
        return;
    }
    if (conn->read_pos >= conn->fill) {
        conn->fill = 0;
    } else if (conn->read_pos > 0) {
        std::memmove(conn->line, conn->line + conn->read_pos, conn->fill - conn->read_pos);
        conn->fill -= conn->read_pos;
    }
    conn->read_pos = 0;
    conn->line[conn->fill] = '\0';
    std::atomic_ref<uint64_t>(conn->bytes_read).store(0);
}

int keldon_conn_write(keldon_conn* conn, const void* bytes, uint64_t n) noexcept {
    if (conn == nullptr || (bytes == nullptr && n > 0)) {
        return fail(EINVAL);
    }
    if (!load(conn->open)) {
        return fail(EPIPE);
    }
    const auto* p = static_cast<const char*>(bytes);
    while (n > 0) {
        uint32_t piece = n < kMaxPiece ? static_cast<uint32_t>(n) : static_cast<uint32_t>(kMaxPiece);
        int32_t r = keldon_socket_write(conn->socket, p, piece);
        if (r < 0) {
            int e = keldon_error_get();
            if (e == EINTR) {
                continue;
            }
            store(conn->open, 0);
            return fail(e);
        }
        if (r == 0) {
            store(conn->open, 0);
            return fail(EPIPE);
        }
        std::atomic_ref<uint64_t>(conn->bytes_written).fetch_add(static_cast<uint64_t>(r));
        p += r;
        n -= static_cast<uint64_t>(r);
    }
    return 1;
}

int keldon_conn_write_callback(void* ignored, keldon_conn* conn, const void* bytes, uint64_t count) noexcept {
    (void)ignored;
    return keldon_conn_write(conn, bytes, count);
}

keldon_httpd* keldon_conn_server(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<keldon_httpd>(EINVAL);
    }
    return conn->server;
}

keldon_request* keldon_conn_request(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<keldon_request>(EINVAL);
    }
    object_lock lock(conn);
    if (!lock.ok()) {
        return nullptr;
    }
    keldon_request* r = conn->request;
    if (r != nullptr && !keldon_object_retain(r)) {
        return nullptr;
    }
    return r;
}

int keldon_conn_set_request(keldon_conn* conn, keldon_request* request) noexcept {
    if (conn == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    if (!lock.ok()) {
        return 0;
    }
    conn->request = request;
    conn->h2 = nullptr;
    return 1;
}

int keldon_conn_request_at(keldon_conn* conn, uint32_t index, keldon_request** out) noexcept {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (conn == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    if (!lock.ok()) {
        return 0;
    }
    if (conn->h2 != nullptr) {
        // Retained under the session lock, before the stream's worker can let it go.
        keldon_h2_session* h2 = conn->h2;
        keldon_request* r = nullptr;
        if (!keldon_mutex_lock(&h2->lock)) {
            return 0;
        }
        bool ok = keldon_h2_session_request_at(h2, index, &r) && keldon_object_retain(r);
        keldon_mutex_unlock(&h2->lock);
        *out = ok ? r : nullptr;
        return ok ? 1 : 0;
    }
    if (index != 0 || conn->request == nullptr) {
        return 0;
    }
    if (!keldon_object_retain(conn->request)) {
        return 0;
    }
    *out = conn->request;
    return 1;
}

int keldon_conn_uses_host(keldon_conn* conn, keldon_host* host) noexcept {
    if (conn == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    if (!lock.ok()) {
        return 0;
    }
    if (conn->h2 != nullptr) {
        return keldon_h2_session_uses_host(conn->h2, host);
    }
    return conn->request != nullptr && conn->request->host == host ? 1 : 0;
}

keldon_ip* keldon_conn_remote_address(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<keldon_ip>(EINVAL);
    }
    object_lock lock(conn);
    return lock.ok() ? new_ip(conn->remote) : nullptr;
}

keldon_ip* keldon_conn_local_address(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<keldon_ip>(EINVAL);
    }
    object_lock lock(conn);
    return lock.ok() ? new_ip(conn->local) : nullptr;
}

const keldon_ipaddr* keldon_conn_remote_ipaddr(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<const keldon_ipaddr>(EINVAL);
    }
    return &conn->remote;
}

int32_t keldon_conn_remote_port(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    return conn->remote_port;
}

int32_t keldon_conn_local_port(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    return conn->local_port;
}

void* keldon_conn_tls(keldon_conn* conn) noexcept {
    return conn != nullptr && conn->socket != nullptr ? conn->socket->os.tls : nullptr;
}

keldon_socket* keldon_conn_http1_socket(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<keldon_socket>(EINVAL);
    }
    object_lock lock(conn);
    return lock.ok() && conn->h2 == nullptr ? conn->socket : nullptr;
}

int64_t keldon_conn_bytes_read(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    return static_cast<int64_t>(std::atomic_ref<uint64_t>(conn->bytes_read).load());
}

int64_t keldon_conn_bytes_written(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    return static_cast<int64_t>(std::atomic_ref<uint64_t>(conn->bytes_written).load());
}

void* keldon_conn_data(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_null<void>(EINVAL);
    }
    object_lock lock(conn);
    return lock.ok() ? conn->data : nullptr;
}

int keldon_conn_set_data(keldon_conn* conn, void* data) noexcept {
    if (conn == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(conn);
    if (!lock.ok()) {
        return 0;
    }
    conn->data = data;
    return 1;
}

int keldon_conn_set_waiter(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    return keldon_socket_set_waiter(conn->socket);
}

int keldon_conn_wake(keldon_conn* conn) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    return keldon_socket_wake(conn->socket);
}

void keldon_conn_set_phase(keldon_conn* conn, int32_t phase) noexcept {
    if (conn == nullptr) {
        return;
    }
    std::atomic_ref<uint32_t>(conn->phase_since).store(keldon_clock_fine_ms(), std::memory_order_relaxed);
    store(conn->phase, phase);
}

int32_t keldon_conn_phase(const keldon_conn* conn, uint32_t* since) noexcept {
    if (conn == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    int32_t phase = load(conn->phase);
    if (since != nullptr) {
        *since = std::atomic_ref<const uint32_t>(conn->phase_since).load(std::memory_order_relaxed);
    }
    return phase;
}
