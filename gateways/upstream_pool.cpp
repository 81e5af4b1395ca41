// Lock rule: g_pool's own lock guards the entry list and every entry's busy, last_use and
// stream; it is taken only around scans, appends, removals and the busy/idle switch, and
// never across connecting, TLS, reads, writes or closing a socket: streams leaving the pool
// are released after the lock is given back. An exchange holds its connection by a
// reference to the stream, never by a pointer into the vector (appends and removals move
// the elements).
#include "gateways/upstream_pool.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "gateways/upstream.h"
#include "gateways/upstream_codec.h"
#include "http/socket.h"
#include "http/stream.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;

namespace {

// The pool's objects outlive every request: on the heap, in no registry.
constexpr uint32_t kFlags = KELDON_OBJ_UNREGISTERED;

// Null until keldon_upstream_pool_init succeeds and again after keldon_upstream_pool_free. Init
// stores it last, so a thread that loads a non-null pointer with acquire also sees g_tls filled
// in.
std::atomic<keldon_vector*> g_pool{nullptr};
keldon_tls_ctx g_tls{nullptr, 0};

keldon_upstream_pool_entry* entry_at(keldon_vector* pool, uint32_t i) noexcept {
    return static_cast<keldon_upstream_pool_entry*>(keldon_vector_get(pool, i));
}

// Releases streams taken out of the pool, after its lock was given back.
class stream_bin {
public:
    stream_bin() = default;
    stream_bin(const stream_bin&) = delete;
    stream_bin& operator=(const stream_bin&) = delete;
    // Locals are destroyed in reverse order, so a bin declared before the pool_lock releases its
    // streams after the unlock. Swapping the two declarations would bring the releases back under
    // the lock.
    ~stream_bin() {
        error_keeper keep;
        for (keldon_stream* s : streams_) {
            keldon_object_release(s);
        }
    }
    // False when it cannot hold one more; the caller then releases it at once.
    bool add(keldon_stream* s) noexcept {
        // The function is noexcept, so an escaping bad_alloc would end the process; it becomes a
        // false result instead.
        try {
            streams_.push_back(s);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

private:
    std::vector<keldon_stream*> streams_;
};

// The pool lock for one scope.
class pool_lock {
public:
    // The pointer is loaded once and kept, so the destructor unlocks the same object that was
    // locked here. Scopes must test ok() before they use pool().
    pool_lock() noexcept : pool_(g_pool.load(std::memory_order_acquire)) {
        locked_ = pool_ != nullptr && keldon_object_lock(pool_);
        if (pool_ == nullptr) {
            keldon_error_set(ENOENT);
        }
    }
    ~pool_lock() {
        if (locked_) {
            error_keeper keep;
            keldon_object_unlock(pool_);
        }
    }
    pool_lock(const pool_lock&) = delete;
    pool_lock& operator=(const pool_lock&) = delete;
    bool ok() const noexcept { return locked_; }
    keldon_vector* pool() const noexcept { return pool_; }

private:
    keldon_vector* pool_;
    bool locked_ = false;
};

// The address alone does not identify a connection, since several host names can share one. Case
// is ignored: "Example.com" matches "example.com".
bool same_host(const keldon_string* a, const char* b) noexcept {
    return a != nullptr && b != nullptr && strcasecmp(keldon_string_cstr(a), b) == 0;
}

keldon_upstream_pool_entry* find_in(keldon_vector* pool, const keldon_ipaddr* address, uint32_t port,
                                    uint32_t secure, const char* host) noexcept {
    // Needs the pool lock held by the caller. The index counts down without going below zero: with
    // 3 entries it visits 2, 1 and 0.
    for (uint32_t i = keldon_vector_count(pool); i-- > 0;) {
        keldon_upstream_pool_entry* e = entry_at(pool, i);
        // Entries store secure as 0 or 1 and this is a plain equality test, so the caller must
        // pass 0 or 1 to get a match.
        if (e->stream != nullptr && !e->busy && e->port == port && e->secure == secure &&
            keldon_ipaddr_equal(&e->address, address) && same_host(e->host, host)) {
            return e;
        }
    }
    return nullptr;
}

// The CONNECT request and its reply head, read byte by byte.
int tunnel(keldon_socket* socket, const char* host, uint32_t port, uint32_t io_timeout_ms) noexcept {
    keldon_stream* st = keldon_stream_new(nullptr, kFlags, socket, KELDON_UPSTREAM_STREAM_SIZE);
    if (st == nullptr) {
        return 0;
    }
    // This stream is temporary, and the real one is made later on the same socket. Reading ahead
    // would swallow bytes after the reply head that belong to the TLS handshake or the first
    // answer.
    keldon_stream_set_bytewise(st);
    char request[600];
    int n = std::snprintf(request, sizeof request, "CONNECT %s:%u HTTP/1.0\r\nHost: %s:%u\r\n\r\n", host,
                          port, host, port);
    int ok = 0;
    keldon_upstream_head head;
    // snprintf returns the length it needed, so a value of 600 or more means the request was cut
    // off. The fixed text takes 31 bytes and host and port appear twice: with port 443 a host of
    // 281 characters still fits (599), one of 282 does not.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof request) {
        keldon_error_set(EINVAL);
    } else if (!keldon_stream_write(st, request, static_cast<uint32_t>(n))) {
        keldon_error_set(EPIPE);
    } else if (keldon_upstream_head_init(&head, nullptr)) {
        // One byte per read: the head parser takes each at once.
        char bytes[64];
        keldon_upstream_input in{bytes, sizeof bytes, 0, 0};
        if (keldon_upstream_read_response_head(st, &in, &head, io_timeout_ms)) {
            // Only a 2xx reply opens the tunnel; a 407, for example, fails with EPROTO.
            ok = head.status >= 200 && head.status <= 299 ? 1 : fail(EPROTO);
        }
        keldon_upstream_head_free(&head);
    }
    // Releasing the stream must not replace the error of a failed tunnel. The socket itself stays
    // with the caller, who holds its own reference.
    error_keeper keep;
    keldon_object_release(st);
    return ok;
}

}  // namespace

// ---- the pool -------------------------------------------------------------------------------

int keldon_upstream_pool_entry_free(void* element) noexcept {
    // The pointers are nulled after release, so a second call does nothing. Code that moves a
    // stream out of an entry relies on the null test: it clears e->stream first, and only the host
    // is released here.
    auto* e = static_cast<keldon_upstream_pool_entry*>(element);
    error_keeper keep;
    if (e->stream != nullptr) {
        keldon_object_release(e->stream);
        e->stream = nullptr;
    }
    if (e->host != nullptr) {
        keldon_object_release(e->host);
        e->host = nullptr;
    }
    return 1;
}

int keldon_upstream_pool_entry_visit(void* element, keldon_visitor* visitor) noexcept {
    auto* e = static_cast<keldon_upstream_pool_entry*>(element);
    return keldon_object_visit_item(e->stream, visitor) && keldon_object_visit_item(e->host, visitor);
}

int keldon_upstream_pool_init() noexcept {
    if (g_pool.load(std::memory_order_acquire) != nullptr) {
        return 1;
    }
    // Made before the pool is published, so whoever sees a pool also finds a usable context.
    if (!keldon_tls_ctx_new_client(&g_tls)) {
        return 0;
    }
    // KELDON_OBJ_OWN_MUTEX gives the vector the lock that pool_lock takes.
    keldon_vector* pool =
        keldon_vector_new(nullptr, kFlags | KELDON_OBJ_OWN_MUTEX, sizeof(keldon_upstream_pool_entry),
                          keldon_upstream_pool_entry_free, keldon_upstream_pool_entry_visit);
    if (pool == nullptr) {
        // The context is undone so that a later init starts afresh, with the vector's error kept
        // for the caller.
        error_keeper keep;
        keldon_tls_ctx_free(&g_tls);
        return 0;
    }
    g_pool.store(pool, std::memory_order_release);
    return 1;
}

void keldon_upstream_pool_free() noexcept {
    // The exchange hands the pointer to one caller only, so a second call finds null and frees
    // nothing twice.
    keldon_vector* pool = g_pool.exchange(nullptr, std::memory_order_acq_rel);
    if (pool == nullptr) {
        return;
    }
    error_keeper keep;
    keldon_tls_ctx_free(&g_tls);
    keldon_object_release(pool);
}

int keldon_upstream_pool_purge() noexcept {
    stream_bin closed;  // released after the lock
    pool_lock lock;
    if (!lock.ok()) {
        return 0;
    }
    uint32_t now = keldon_clock_seconds();
    // Going from the end down is what makes removal inside the loop work: only entries already
    // looked at change place.
    for (uint32_t i = keldon_vector_count(lock.pool()); i-- > 0;) {
        keldon_upstream_pool_entry* e = entry_at(lock.pool(), i);
        // With last_use 1000 and idle_seconds 60 the entry is kept through 1060 and expires at
        // 1061. A new entry has last_use 0 until its first release, so the busy test is what
        // protects it.
        bool expired = !e->busy && e->last_use + e->idle_seconds < now;
        if (e->stream != nullptr && !expired) {
            continue;
        }
        // The null marks that the bin now owns the reference. If the bin has no room, the stream
        // stays in the entry for keldon_upstream_pool_entry_free.
        if (e->stream != nullptr && closed.add(e->stream)) {
            e->stream = nullptr;
        }
        keldon_vector_remove(lock.pool(), i);
    }
    return 1;
}

void keldon_upstream_pool_purge_task(void* /*unused*/) noexcept {
    keldon_upstream_pool_purge();
}

// For callers of keldon_upstream_pool_find and keldon_upstream_pool_append, which take no lock
// themselves. Pair it with keldon_upstream_pool_unlock, which loads g_pool anew.
int keldon_upstream_pool_lock() noexcept {
    keldon_vector* pool = g_pool.load(std::memory_order_acquire);
    return pool == nullptr ? fail(ENOENT) : keldon_object_lock(pool);
}

int keldon_upstream_pool_unlock() noexcept {
    keldon_vector* pool = g_pool.load(std::memory_order_acquire);
    return pool == nullptr ? fail(ENOENT) : keldon_object_unlock(pool);
}

keldon_upstream_pool_entry* keldon_upstream_pool_find(const keldon_ipaddr* address, uint32_t port,
                                                      uint32_t secure, const char* host) noexcept {
    // The result points into the vector, so the caller must hold the lock from before this call
    // until it is done with the entry.
    keldon_vector* pool = g_pool.load(std::memory_order_acquire);
    return pool != nullptr ? find_in(pool, address, port, secure, host) : nullptr;
}

// Call with the lock held. On success the references in entry belong to the pool; on failure they
// stay with the caller, who must release them as keldon_upstream_pool_acquire does.
int keldon_upstream_pool_append(const keldon_upstream_pool_entry* entry) noexcept {
    keldon_vector* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        return fail(ENOENT);
    }
    return entry == nullptr ? fail(EINVAL) : keldon_vector_append(pool, entry);
}

uint32_t keldon_upstream_pool_count() noexcept {
    pool_lock lock;
    // 0 can mean an empty pool or a pool that could not be locked.
    return lock.ok() ? keldon_vector_count(lock.pool()) : 0;
}

const keldon_tls_ctx* keldon_upstream_tls_ctx() noexcept {
    return g_pool.load(std::memory_order_acquire) != nullptr ? &g_tls : nullptr;
}

// Takes an idle matching connection or opens a new one. Either way the caller gets a reference of
// its own beside the pool's, and the entry is busy until keldon_upstream_pool_release.
keldon_stream* keldon_upstream_pool_acquire(const keldon_ipaddr* address, uint32_t port, uint32_t secure,
                                            const char* host, uint32_t connect_timeout_ms,
                                            uint32_t io_timeout_ms, const keldon_upstream_proxy* proxy,
                                            int reuse, int* reused) noexcept {
    if (address == nullptr || host == nullptr) {
        return keldon::detail::fail_null<keldon_stream>(EINVAL);
    }
    if (reused != nullptr) {
        *reused = 0;
    }
    keldon_stream* stream = nullptr;
    if (reuse) {
        // The scope ends before any stream work, so the lock covers just the search and the switch
        // to busy.
        pool_lock lock;
        if (!lock.ok()) {
            return nullptr;
        }
        if (keldon_upstream_pool_entry* e = find_in(lock.pool(), address, port, secure, host)) {
            // Retained before it is marked busy: if that fails, the entry stays idle and a new
            // connection is opened. Setting busy under the same lock keeps two threads from
            // picking one stream.
            if (keldon_object_retain(e->stream)) {
                e->busy = 1;
                stream = e->stream;
            }
        }
    }
    if (stream != nullptr) {
        if (reused != nullptr) {
            *reused = 1;
        }
        keldon_stream_compact(stream);
        return stream;
    }
    keldon_upstream_pool_entry entry{};
    // The new entry is still local, so the slow connecting and handshake need no lock.
    if (!keldon_upstream_open_connection(&entry, address, port, secure, host, connect_timeout_ms,
                                         io_timeout_ms, proxy)) {
        return nullptr;
    }
    // The exchange's own reference, taken while nobody else can see the stream.
    if (!keldon_object_retain(entry.stream)) {
        error_keeper keep;
        keldon_upstream_pool_entry_free(&entry);
        return nullptr;
    }
    bool added = false;
    {
        pool_lock lock;
        added = lock.ok() && keldon_upstream_pool_append(&entry);
    }
    if (!added) {
        error_keeper keep;
        // Two references exist by now, the exchange's and the entry's. This drops the first and
        // keldon_upstream_pool_entry_free the second, which closes the failed attempt.
        keldon_object_release(entry.stream);
        keldon_upstream_pool_entry_free(&entry);
        return nullptr;
    }
    return entry.stream;
}

// Gives the connection back to the pool but does not drop the caller's own reference, which the
// caller must still release. A stream that is not listed changes nothing and still returns 1.
int keldon_upstream_pool_release(keldon_stream* stream, int close) noexcept {
    if (stream == nullptr) {
        return fail(EINVAL);
    }
    stream_bin closed;
    pool_lock lock;
    if (!lock.ok()) {
        return 0;
    }
    for (uint32_t i = keldon_vector_count(lock.pool()); i-- > 0;) {
        keldon_upstream_pool_entry* e = entry_at(lock.pool(), i);
        if (e->stream != stream) {
            continue;
        }
        e->busy = 0;
        // The idle time that the purge measures starts here, not when the connection was opened.
        e->last_use = keldon_clock_seconds();
        if (close) {
            // Removed at once rather than left for the purge: under a load of one connection
            // per request, closed entries would pile up between purges and every scan of
            // the pool would walk them.
            if (!closed.add(e->stream)) {
                keldon_object_release(e->stream);  // not the last reference: the caller holds one
            }
            // Cleared before the removal so that freeing the entry cannot release the same
            // reference again.
            e->stream = nullptr;
            keldon_vector_remove(lock.pool(), i);
        }
        break;
    }
    return 1;
}

// ---- opening connections --------------------------------------------------------------------

int keldon_upstream_open_connection(keldon_upstream_pool_entry* entry, const keldon_ipaddr* address,
                                    uint32_t port, uint32_t secure, const char* host,
                                    uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                    const keldon_upstream_proxy* proxy) noexcept {
    if (entry == nullptr || address == nullptr || host == nullptr) {
        return fail(EINVAL);
    }
    *entry = keldon_upstream_pool_entry{};
    keldon_socket* socket = keldon_socket_new(nullptr, kFlags);
    if (socket == nullptr) {
        return 0;
    }
    bool ok = keldon_upstream_connect(socket, address, port, host, connect_timeout_ms, io_timeout_ms, proxy);
    // The handshake comes after keldon_upstream_connect, so through a proxy it runs inside the
    // tunnel and is made with the target host, not with the proxy.
    if (ok && secure) {
        const keldon_tls_ctx* ctx = keldon_upstream_tls_ctx();
        ok = ctx != nullptr ? keldon_socket_tls_connect(socket, ctx, host) != 0 : fail(ENOENT);
    }
    keldon_stream* stream =
        ok ? keldon_stream_new(nullptr, kFlags, socket, KELDON_UPSTREAM_STREAM_SIZE) : nullptr;
    keldon_string* name = stream != nullptr ? keldon_string_new(nullptr, kFlags, host) : nullptr;
    {
        // Drops the creating reference on every path. Without a stream it is the one this function
        // still holds on the socket, and the error that stopped the opening has to survive its
        // release.
        error_keeper keep;
        keldon_object_release(socket);  // the stream holds it now
        if (name == nullptr && stream != nullptr) {
            keldon_object_release(stream);
            stream = nullptr;
        }
    }
    if (stream == nullptr) {
        return 0;
    }
    // Filled in only once both stream and name exist, so a failure leaves the entry zeroed and
    // owning nothing.
    keldon_ipaddr_copy(&entry->address, address);
    entry->port = port;
    // Busy from the start: the entry joins the pool already taken by the exchange that opened it.
    entry->busy = 1;
    entry->secure = secure ? 1 : 0;
    // Whole seconds, rounded down: 30000 gives 30, and anything below 1000 gives 0, which lets the
    // entry expire one second after its release.
    entry->idle_seconds = io_timeout_ms / 1000;
    entry->stream = stream;
    entry->host = name;
    return 1;
}

int keldon_upstream_connect(keldon_socket* socket, const keldon_ipaddr* address, uint32_t port,
                            const char* host, uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                            const keldon_upstream_proxy* proxy) noexcept {
    // The port is narrowed to 16 bits below; without this limit 65616 would silently become 80.
    if (socket == nullptr || address == nullptr || host == nullptr || port > 65535) {
        return fail(EINVAL);
    }
    keldon_socket_set_timeout(socket, connect_timeout_ms);
    // A proxy record with port 0 counts as no proxy.
    bool direct = proxy == nullptr || proxy->port == 0;
    const keldon_ipaddr* to = direct ? address : &proxy->address;
    auto to_port = static_cast<uint16_t>(direct ? port : proxy->port);
    if (!keldon_socket_connect(socket, to, to_port)) {
        return 0;
    }
    // The connect timeout applied to connecting alone. The switch comes before the tunnel so that
    // the CONNECT exchange already runs under the I/O timeout.
    keldon_socket_set_timeout(socket, io_timeout_ms);
    // Through a proxy the target address is not used for connecting; the proxy is given host and
    // port by name.
    return direct ? 1 : tunnel(socket, host, port, io_timeout_ms);
}
