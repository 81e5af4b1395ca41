#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/conn.h"
#include "http/detail/object.h"
#include "http/detail/object_lock.h"
#include "http/h2.h"
#include "http/host.h"
#include "http/output.h"
#include "http/pipeline.h"
#include "http/socket.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/thread.h"

using keldon::detail::fail;
using keldon::detail::object_lock;
using keldon::detail::release;
using keldon::detail::released;

namespace {

// Internal containers and strings live as long as the server, whatever registry is
// current when they are made.
constexpr uint32_t kKept = KELDON_OBJ_UNREGISTERED;
// Wait of one step while the connection limit is reached or a stop waits for connections.
constexpr int32_t kBusyWaitMs = 50;
// New connections taken in one step while they wait in the listen queue.
constexpr uint32_t kAcceptBatch = 16;
// At the connection limit a connection that has been reading its head for longer than
// this gives its place to a new one (a client sends its head right after the handshake;
// slow-head attackers hold their places far longer).
constexpr uint32_t kHeadGraceMs = 3000;
// A head still unfinished after this long is suspect (a client sends its head within a
// round trip of its handshake): while one holds a place at the limit, new plain
// connections are taken from the listen queue at once, so that a client whose whole head
// has come gets a place without waiting behind the attackers; the others are closed.
constexpr uint32_t kSuspectHeadMs = 500;
// How long the accept loop waits for the first bytes of a new connection when it must
// know whether its head is there.
constexpr int kFirstBytesMs = 20;

keldon_host* host_at(const keldon_array* hosts, uint32_t i) noexcept {
    return static_cast<keldon_host*>(hosts->items[i]);
}

keldon_listener* listener_at(const keldon_httpd* s, uint32_t i) noexcept {
    return static_cast<keldon_listener*>(keldon_vector_get(s->listeners, i));
}

keldon_socket* socket_at(const keldon_httpd* s, uint32_t i) noexcept {
    return static_cast<keldon_socket*>(keldon_array_get(s->sockets, i));
}

bool has_tls(const keldon_host* h) noexcept {
    return h->tls != nullptr && h->tls->ctx != nullptr;
}

bool has_names(const keldon_host* h) noexcept {
    return keldon_array_count(h->names) > 0;
}

const keldon_ipaddr* bind_at(const keldon_host* h, uint32_t i) noexcept {
    return static_cast<const keldon_ipaddr*>(keldon_vector_get(h->bind, i));
}

// A host joins a TLS listener with "h2" then "http/1.1", or once without a protocol when
// HTTP/2 is off for it or for the server.
int add_tls_host(const keldon_httpd* s, keldon_listener* l, keldon_host* h) noexcept {
    if (h->http2_off || s->http2_off) {
        return keldon_listener_add_host(l, h, nullptr);
    }
    return keldon_listener_add_host(l, h, "h2") && keldon_listener_add_host(l, h, "http/1.1");
}

// Joins the host to the existing listeners of its port and address. True when at least
// one matched; *ok turns false on a failed append.
bool join_listeners(keldon_httpd* s, keldon_host* h, bool* ok) noexcept {
    bool matched = false;
    for (uint32_t i = 0; i < keldon_vector_count(s->listeners); i++) {
        keldon_listener* l = listener_at(s, i);
        if (l->port != h->port ||
            !(keldon_ipaddr_is_any(&l->address) || keldon_bindlist_accepts(h, &l->address))) {
            continue;
        }
        matched = true;
        if (!has_tls(h)) {
            continue;
        }
        // Records shared from one context hold the same library context.
        if (h->sni || (l->default_ctx != nullptr && h->tls->ctx == l->default_ctx->ctx)) {
            if (!add_tls_host(s, l, h)) {
                *ok = false;
            }
        } else {
            h->options |= KELDON_HOST_TLS_NOT_SHAREABLE;
        }
    }
    return matched;
}

// One listener per bind address of the host. A dual-stack "::" listener takes every
// address of its port, so an any-address in the list makes that one listener only, and a
// second address already listened on adds none.
bool make_listeners(keldon_httpd* s, keldon_host* h) noexcept {
    uint32_t n = keldon_vector_count(h->bind);
    int32_t any = -1;
    for (uint32_t i = 0; i < n && any < 0; i++) {
        if (keldon_ipaddr_is_any(bind_at(h, i))) {
            any = static_cast<int32_t>(i);
        }
    }
    keldon_tls_ctx* ctx = has_tls(h) ? h->tls : nullptr;
    keldon_tls_ctx* default_ctx = (h->sni && ctx != nullptr && has_names(h)) ? nullptr : ctx;
    for (uint32_t i = 0; i < n; i++) {
        if (any >= 0 && static_cast<int32_t>(i) != any) {
            continue;
        }
        const keldon_ipaddr* addr = bind_at(h, i);
        bool known = false;
        for (uint32_t k = 0; k < keldon_vector_count(s->listeners) && !known; k++) {
            const keldon_listener* l = listener_at(s, k);
            known = l->port == h->port && keldon_ipaddr_equal(&l->address, addr);
        }
        if (known) {
            continue;
        }
        keldon_listener rec{};
        keldon_ipaddr_copy(&rec.address, addr);
        rec.port = h->port;
        rec.default_ctx = default_ctx;
        rec.pool = s->pool;
        rec.sni = keldon_vector_new(s->pool, kKept, sizeof(keldon_sni_entry), keldon_sni_entry_free,
                                    keldon_sni_entry_visit);
        if (rec.sni == nullptr) {
            return false;
        }
        if (!keldon_vector_append(s->listeners, &rec)) {
            keldon::detail::error_keeper keep;
            keldon_object_release(rec.sni);
            return false;
        }
        keldon_listener* l = listener_at(s, keldon_vector_count(s->listeners) - 1);
        if (ctx != nullptr && !add_tls_host(s, l, h)) {
            return false;
        }
    }
    return true;
}

// Binds "::" (dual-stack) for an any-address; the listener's own address when the system
// has no IPv6.
bool bind_listener(keldon_socket* sock, const keldon_listener* l) noexcept {
    if (!keldon_ipaddr_is_any(&l->address)) {
        return keldon_socket_bind(sock, &l->address, l->port) == 1;
    }
    if (keldon_socket_bind(sock, nullptr, l->port)) {
        return true;
    }
    return keldon_error_get() == EAFNOSUPPORT && keldon_socket_bind(sock, &l->address, l->port);
}

void mark_listening(keldon_httpd* s, const keldon_listener* l) noexcept {
    bool any = keldon_ipaddr_is_any(&l->address);
    for (uint32_t i = 0; i < keldon_array_count(s->hosts); i++) {
        keldon_host* h = host_at(s->hosts, i);
        if ((h->options & (KELDON_HOST_TLS_NOT_SHAREABLE | KELDON_HOST_WAITING_CERT)) != 0 ||
            h->port != l->port) {
            continue;
        }
        if (any || keldon_bindlist_accepts(h, &l->address)) {
            h->options |= KELDON_HOST_LISTENING;
        }
    }
}

// Binds and listens on every listener; a listener that fails is dropped with its socket.
bool bind_all(keldon_httpd* s) noexcept {
    bool ok = true;
    keldon_array_remove_range(s->sockets, 0, keldon_array_count(s->sockets));
    for (uint32_t i = 0; i < keldon_vector_count(s->listeners);) {
        keldon_listener* l = listener_at(s, i);
        keldon_socket* sock = keldon_socket_new(s->pool, kKept);
        bool bound = sock != nullptr && bind_listener(sock, l) && keldon_socket_listen(sock);
        if (bound) {
            // Accepting follows a poll that found the socket ready; it must never wait.
            keldon_socket_set_timeout(sock, 0);
            bound = keldon_array_append(s->sockets, sock) == 1;
        }
        if (!bound) {
            if (sock != nullptr) {
                keldon::detail::error_keeper keep;
                keldon_object_release(sock);
            }
            keldon::detail::error_keeper keep;
            keldon_vector_remove(s->listeners, i);
            ok = false;
            continue;
        }
        mark_listening(s, l);
        i++;
    }
    return ok;
}

bool install_alpn(keldon_httpd* s) noexcept {
    bool ok = true;
    for (uint32_t i = 0; i < keldon_vector_count(s->listeners); i++) {
        keldon_listener* l = listener_at(s, i);
        uint32_t entries = keldon_vector_count(l->sni);
        if (l->default_ctx == nullptr && entries > 0) {
            l->default_ctx = static_cast<keldon_sni_entry*>(keldon_vector_get(l->sni, 0))->ctx;
        }
        if (l->default_ctx == nullptr) {
            continue;
        }
        ok = keldon_tls_ctx_set_alpn(l->default_ctx, l) && ok;
        for (uint32_t k = 0; k < entries; k++) {
            auto* e = static_cast<keldon_sni_entry*>(keldon_vector_get(l->sni, k));
            if (e->ctx != nullptr && e->ctx != l->default_ctx) {
                ok = keldon_tls_ctx_set_alpn(e->ctx, l) && ok;
            }
        }
    }
    return ok;
}

// Ends accepting from any thread: a listening socket that is shut down refuses new
// connections at once and wakes a poll that waits on it. The descriptors stay until the
// server goes, so the accept loop never polls one that was closed under it.
void shut_listeners(keldon_httpd* s) noexcept {
    keldon::detail::error_keeper keep;
    for (uint32_t i = 0; i < keldon_array_count(s->sockets); i++) {
        keldon_socket* sock = socket_at(s, i);
        if (sock != nullptr && sock->os.fd >= 0) {
            keldon_socket_shutdown(sock);
        }
    }
}

void httpd_destroy(keldon_object* obj) {
    auto* s = static_cast<keldon_httpd*>(obj);
    keldon::detail::error_keeper keep;
    for (auto*& list : s->hooks) {
        release(list);
        list = nullptr;
    }
    release(s->footer);
    release(s->software);
    release(s->listeners);
    release(s->hosts);
    release(s->removed_hosts);
    release(s->connections);
    release(s->sockets);
    release(s->request_keyreg);
    keldon_h2_callbacks_free(s->h2_callbacks);
    s->h2_callbacks = nullptr;
    if (s->host_list_lock_made) {
        pthread_rwlock_destroy(&s->host_list_lock);
        s->host_list_lock_made = 0;
    }
}

int httpd_visit(void* obj, keldon_visitor* visitor) {
    auto* s = static_cast<keldon_httpd*>(obj);
    for (auto* list : s->hooks) {
        if (list != nullptr && !visitor->visit(list, visitor)) {
            return 0;
        }
    }
    void* children[] = {s->footer,        s->software,    s->listeners, s->hosts,
                        s->removed_hosts, s->connections, s->sockets,   s->request_keyreg};
    for (void* child : children) {
        if (child != nullptr && !visitor->visit(child, visitor)) {
            return 0;
        }
    }
    return 1;
}

bool alpn_has(const keldon_listener* l, std::string_view name) noexcept {
    for (uint32_t i = 0; i < l->alpn_length;) {
        uint32_t len = l->alpn[i];
        if (i + 1 + len > l->alpn_length) {
            return false;
        }
        if (std::string_view(reinterpret_cast<const char*>(l->alpn + i + 1), len) == name) {
            return true;
        }
        i += 1 + len;
    }
    return false;
}

// Drops connections whose thread has ended. Under the server lock.
void reap(keldon_httpd* s) noexcept {
    keldon::detail::error_keeper keep;
    for (uint32_t i = keldon_array_count(s->connections); i-- > 0;) {
        auto* c = static_cast<keldon_conn*>(keldon_array_get(s->connections, i));
        // The flag alone, without the connection's lock: every step looks at every
        // connection, and each lock taken would meet its connection's own thread.
        if (c == nullptr || std::atomic_ref<const int32_t>(c->running).load(std::memory_order_acquire) == 0) {
            keldon_array_remove(s->connections, i);
        }
    }
}

bool deadline_reached(uint32_t deadline) noexcept {
    if (deadline == KELDON_NEVER) {
        return false;
    }
    // Differences of tick readings, so the clock's wrap does not matter.
    return static_cast<int32_t>(keldon_clock_ms() - deadline) >= 0;
}

bool is_open(const keldon_conn* c) noexcept {
    return std::atomic_ref<const int32_t>(c->open).load(std::memory_order_acquire) != 0;
}

// Connections that still hold a place: aborted ones are on their way out. Under the
// server lock.
uint32_t open_count(const keldon_httpd* s) noexcept {
    uint32_t n = 0;
    for (uint32_t i = 0; i < keldon_array_count(s->connections); i++) {
        auto* c = static_cast<const keldon_conn*>(keldon_array_get(s->connections, i));
        n += c != nullptr && is_open(c) ? 1 : 0;
    }
    return n;
}

// Whether the connection is one of those that may make room at the limit (reading a head
// or idle), and how long it has been so.
bool yields(const keldon_conn* c, uint32_t now, int32_t* phase, uint32_t* age) noexcept {
    if (c == nullptr || !is_open(c)) {
        return false;
    }
    uint32_t since = 0;
    *phase = keldon_conn_phase(c, &since);
    *age = now - since;
    return *phase == KELDON_CONN_IDLE || *phase == KELDON_CONN_HEAD;
}

// Whether a connection has been reading its head for longer than kSuspectHeadMs. Under
// the server lock.
bool suspect_head(const keldon_httpd* s) noexcept {
    const uint32_t now = keldon_clock_fine_ms();
    for (uint32_t i = 0; i < keldon_array_count(s->connections); i++) {
        int32_t phase = 0;
        uint32_t age = 0;
        if (yields(static_cast<const keldon_conn*>(keldon_array_get(s->connections, i)), now, &phase, &age) &&
            phase == KELDON_CONN_HEAD && age > kSuspectHeadMs) {
            return true;
        }
    }
    return false;
}

// The connection that makes room for a new one at the limit, as nginx reuses its
// connections: the one idle longest between requests, else the one that has been reading
// a head longest past the grace. A newcomer whose whole head has come already is about to
// be served: for it, one reading a head within the grace gives way too. Never one busy
// with a request. Under the server lock.
keldon_conn* room_maker(const keldon_httpd* s, bool head_waiting) noexcept {
    const uint32_t now = keldon_clock_fine_ms();
    keldon_conn* best = nullptr;
    int32_t best_phase = KELDON_CONN_BUSY;
    uint32_t best_age = 0;
    for (uint32_t i = 0; i < keldon_array_count(s->connections); i++) {
        auto* c = static_cast<keldon_conn*>(keldon_array_get(s->connections, i));
        int32_t phase = 0;
        uint32_t age = 0;
        if (!yields(c, now, &phase, &age) ||
            (phase == KELDON_CONN_HEAD && age <= kHeadGraceMs && !head_waiting)) {
            continue;
        }
        bool better = best == nullptr || (phase == KELDON_CONN_IDLE && best_phase != KELDON_CONN_IDLE) ||
                      (phase == best_phase && age > best_age);
        if (better) {
            best = c;
            best_phase = phase;
            best_age = age;
        }
    }
    return best;
}

// Whether a whole HTTP/1 request head has come on a new plain connection, looked at
// without taking it. A client sends its head right after the handshake: when nothing has
// come yet, a short wait lets it arrive. Never under the server lock.
bool head_waiting(keldon_socket* sock, const keldon_listener* l) noexcept {
    if (l->default_ctx != nullptr || sock->os.fd < 0) {
        return false;
    }
    char bytes[4096];
    ssize_t n = ::recv(sock->os.fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{sock->os.fd, POLLIN, 0};
        if (::poll(&p, 1, kFirstBytesMs) == 1) {
            n = ::recv(sock->os.fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        }
    }
    if (n <= 0) {
        return false;
    }
    std::string_view text(bytes, static_cast<size_t>(n));
    return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos;
}

// A new connection from listener i, not yet served. Under the server lock.
keldon_socket* take_connection(keldon_httpd* s, int32_t i) noexcept {
    keldon_socket* listening = socket_at(s, static_cast<uint32_t>(i));
    keldon_listener* l = listener_at(s, static_cast<uint32_t>(i));
    if (listening == nullptr || l == nullptr || listening->os.fd < 0) {
        return nullptr;
    }
    // Connections and their sockets live on the heap: a pool never gives a block back,
    // and the server's pool lasts as long as the process.
    return keldon_socket_accept(nullptr, listening);
}

// A new connection from listener i that is waiting in its listen queue already, or null.
// Under the server lock.
keldon_socket* take_pending(keldon_httpd* s, int32_t i) noexcept {
    keldon_socket* listening = socket_at(s, static_cast<uint32_t>(i));
    if (listening == nullptr || listening->os.fd < 0) {
        return nullptr;
    }
    keldon::detail::error_keeper keep;
    return keldon_socket_accept_pending(nullptr, listening);
}

// Serves the new connection from listener i on a thread of its own; true, also when that
// failed (the connection is then closed). Under the server lock.
bool admit(keldon_httpd* s, int32_t i, keldon_socket* sock) noexcept {
    keldon_listener* l = listener_at(s, static_cast<uint32_t>(i));
    keldon_socket_set_timeout(sock, s->request_timeout);
    s->connection_counter++;
    keldon_conn* c = keldon_conn_new(nullptr, KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED, s, sock,
                                     &l->address, l->port, &sock->peer, sock->peer_port, l->default_ctx, l,
                                     s->connection_entry, nullptr, s->connection_counter);
    if (c != nullptr && !keldon_array_append(s->connections, c)) {
        // Unlisted it could outlive the server: end it now.
        keldon_conn_abort(c);
        keldon_object_release(c);
    }
    return true;
}

// At the connection limit the new connection takes the place of one that makes room for
// it; false when none does. Under the server lock.
bool admit_in_place(keldon_httpd* s, int32_t i, keldon_socket* sock, bool head) noexcept {
    keldon_conn* room = room_maker(s, head);
    if (room == nullptr) {
        return false;
    }
    keldon_conn_abort(room);
    return admit(s, i, sock);
}

// Where a new connection goes at the connection limit: in the place of one that makes
// room for it, in the place of a suspect one if its whole head has come (else it is
// closed), or nowhere yet (it stays in the listen queue).
enum class placement { queued, in_place, by_head };

placement place_at_limit(const keldon_httpd* s, int32_t i) noexcept {
    if (room_maker(s, false) != nullptr) {
        return placement::in_place;
    }
    const keldon_listener* l = listener_at(s, static_cast<uint32_t>(i));
    return l != nullptr && l->default_ctx == nullptr && suspect_head(s) ? placement::by_head
                                                                        : placement::queued;
}

// Appends the object to a list that holds references, with a reference of the list's own.
bool append_retained(keldon_array* list, void* obj) noexcept {
    if (!keldon_object_retain(obj)) {
        return false;
    }
    if (!keldon_array_append(list, obj)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(obj);
        return false;
    }
    return true;
}

// An item of one of the server's lists, read under its lock; borrowed.
void* locked_item(keldon_httpd* s, keldon_array* list, uint32_t index) noexcept {
    if (s == nullptr) {
        return keldon::detail::fail_null<void>(EINVAL);
    }
    object_lock lock(s);
    return lock.ok() ? keldon_array_get(list, index) : nullptr;
}

}  // namespace

keldon_httpd* keldon_httpd_new(keldon_mempool* pool, uint32_t flags, uint32_t max_connections) noexcept {
    auto* s = keldon::detail::new_object<keldon_httpd>(pool, flags | KELDON_OBJ_OWN_MUTEX);
    if (s == nullptr) {
        return nullptr;
    }
    keldon::detail::clear_body(s);
    s->keepalive_announce = 30000;
    s->max_requests = 15;
    s->request_timeout = 10000;
    s->max_connections = max_connections;
    s->poll_timeout = 1000;
    s->stop_deadline = KELDON_NEVER;
    s->server_prefix = 1;
    s->header_limit = KELDON_NEVER;
    s->request_line_limit = KELDON_NEVER;
    s->h2_initial_window = 262143;
    s->h2_max_streams = 40;
    s->connection_entry = keldon_connection_main;
    // Writers first: a host added or removed while requests keep selecting hosts must not
    // wait for a pause that never comes.
    pthread_rwlockattr_t attr;
    if (pthread_rwlockattr_init(&attr) == 0) {
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        s->host_list_lock_made = pthread_rwlock_init(&s->host_list_lock, &attr) == 0 ? 1 : 0;
        pthread_rwlockattr_destroy(&attr);
    }
    if (!keldon_object_set_destructor(s, httpd_destroy, httpd_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return nullptr;
    }
    bool ok = true;
    for (auto*& list : s->hooks) {
        list = keldon_hooks_new(pool, kKept);
        ok = ok && list != nullptr;
    }
    s->hosts = keldon_array_new(pool, kKept, keldon_object_release, nullptr);
    s->removed_hosts = keldon_array_new(pool, kKept, keldon_object_release, nullptr);
    s->sockets = keldon_array_new(pool, kKept, keldon_object_release, nullptr);
    s->connections = keldon_array_new(pool, kKept, keldon_object_release, nullptr);
    s->listeners =
        keldon_vector_new(pool, kKept, sizeof(keldon_listener), keldon_listener_free, keldon_listener_visit);
    ok = ok && s->hosts != nullptr && s->removed_hosts != nullptr && s->sockets != nullptr &&
         s->connections != nullptr && s->listeners != nullptr && s->host_list_lock_made;
    s->h2_callbacks = keldon_h2_callbacks_new();
    ok = ok && s->h2_callbacks != nullptr && keldon_httpd_set_software(s, nullptr);
    ok = ok && keldon_httpd_add_hook(s, KELDON_SPHASE_OUTPUT, KELDON_HOOK_LAST, keldon_httpd_output_write);
    if (!ok) {
        int e = keldon_error_get();
        keldon_object_release(s);
        return keldon::detail::fail_null<keldon_httpd>(e != 0 ? e : ENOMEM);
    }
    return s;
}

int keldon_httpd_set_software(keldon_httpd* server, const char* name) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* text = keldon_string_new(server->pool, kKept, name != nullptr ? name : "");
    if (text == nullptr || !keldon_string_append(text, " ") ||
        !keldon_string_append(text, KELDON_LIB_SOFTWARE)) {
        keldon::detail::error_keeper keep;
        release(text);
        return 0;
    }
    object_lock lock(server);
    if (!lock.ok()) {
        keldon::detail::error_keeper keep;
        keldon_object_release(text);
        return 0;
    }
    release(server->software);
    server->software = text;
    return 1;
}

int keldon_httpd_set_limits(keldon_httpd* server, uint32_t max_requests, uint32_t keepalive_announce,
                            uint32_t max_connections, uint32_t timeout_ms, uint32_t request_line_limit,
                            uint32_t header_limit, uint32_t http2_off, uint32_t initial_window,
                            uint32_t max_streams) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(server);
    if (!lock.ok()) {
        return 0;
    }
    auto put = [](uint32_t& field, uint32_t value) {
        if (value != 0) {
            field = value;
        }
    };
    put(server->max_requests, max_requests);
    put(server->keepalive_announce, keepalive_announce);
    put(server->max_connections, max_connections);
    put(server->request_timeout, timeout_ms);
    put(server->request_line_limit, request_line_limit);
    put(server->header_limit, header_limit);
    server->http2_off = http2_off;
    put(server->h2_initial_window, initial_window);
    put(server->h2_max_streams, max_streams);
    return 1;
}

int keldon_httpd_add_hook(keldon_httpd* server, int phase, int32_t priority,
                          keldon_hook_fn routine) noexcept {
    if (server == nullptr || phase < 0 || phase >= KELDON_SERVER_PHASES) {
        return fail(EINVAL);
    }
    return keldon_hooks_add(server->hooks[phase], nullptr, priority, routine) >= 0 ? 1 : 0;
}

int keldon_httpd_run_hooks(keldon_httpd* server, int phase, void* request, void* second) noexcept {
    if (server == nullptr || phase < 0 || phase >= KELDON_SERVER_PHASES) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return keldon_hooks_run(server->hooks[phase], request, second);
}

int keldon_httpd_add_host(keldon_httpd* server, keldon_host* host) noexcept {
    if (server == nullptr || host == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(server);
    keldon::detail::rw_lock list_lock(&server->host_list_lock, true);
    object_lock host_lock(host);
    if (!lock.ok() || !list_lock.ok() || !host_lock.ok()) {
        return 0;
    }
    if (!append_retained(server->hosts, host)) {
        return 0;
    }
    host->server = server;
    host->options &= ~KELDON_HOST_LISTENING;
    return 1;
}

keldon_host* keldon_httpd_get_host(keldon_httpd* server, uint32_t index) noexcept {
    return static_cast<keldon_host*>(locked_item(server, server != nullptr ? server->hosts : nullptr, index));
}

int keldon_httpd_remove_host(keldon_httpd* server, keldon_host* host) noexcept {
    if (server == nullptr || host == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(server);
    keldon::detail::rw_lock list_lock(&server->host_list_lock, true);
    object_lock host_lock(host);
    if (!lock.ok() || !list_lock.ok() || !host_lock.ok()) {
        return 0;
    }
    int32_t i = keldon_array_find(server->hosts, nullptr, host, 0);
    if (i < 0) {
        return fail(i == -1 ? ENOENT : keldon_error_get());
    }
    // The removed list takes a reference of its own before the host list drops its one.
    if (!append_retained(server->removed_hosts, host)) {
        return 0;
    }
    host->options = 0;
    keldon_array_remove(server->hosts, static_cast<uint32_t>(i));
    return 1;
}

int32_t keldon_httpd_purge_removed_hosts(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    object_lock lock(server);
    // Exclusive: a request that picked a host but has not recorded it yet must be seen.
    keldon::detail::rw_lock list_lock(&server->host_list_lock, true);
    if (!lock.ok() || !list_lock.ok()) {
        return -1;
    }
    for (uint32_t i = keldon_array_count(server->removed_hosts); i-- > 0;) {
        auto* h = static_cast<keldon_host*>(keldon_array_get(server->removed_hosts, i));
        bool used = false;
        for (uint32_t k = 0; k < keldon_array_count(server->connections) && !used; k++) {
            used = keldon_conn_uses_host(static_cast<keldon_conn*>(keldon_array_get(server->connections, k)),
                                         h) == 1;
        }
        if (!used) {
            keldon_array_remove(server->removed_hosts, i);
        }
    }
    return static_cast<int32_t>(keldon_array_count(server->removed_hosts));
}

int keldon_httpd_start(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(server);
    if (!lock.ok()) {
        return 0;
    }
    // Connections keep a pointer to the application data; the library needs its slot.
    keldon_tls_init();
    keldon_vector_remove_range(server->listeners, 0, keldon_vector_count(server->listeners));
    bool ok = true;
    for (uint32_t i = 0; i < keldon_array_count(server->hosts); i++) {
        keldon_host* h = host_at(server->hosts, i);
        h->options &= ~KELDON_HOST_LISTENING;
        if ((h->options & KELDON_HOST_ENABLED) == 0) {
            continue;
        }
        if (join_listeners(server, h, &ok)) {
            continue;
        }
        if (!make_listeners(server, h)) {
            return 0;
        }
    }
    ok = bind_all(server) && ok;
    ok = install_alpn(server) && ok;
    return ok ? 1 : 0;
}

void keldon_httpd_set_running(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    object_lock lock(server);
    server->running = 1;
    server->stop_deadline = KELDON_NEVER;
}

void keldon_httpd_stop_after(keldon_httpd* server, int32_t ms) noexcept {
    if (server == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    object_lock lock(server);
    if (!lock.ok()) {
        return;
    }
    server->running = 0;
    uint32_t deadline = ms < 0 ? KELDON_NEVER : keldon_clock_ms() + static_cast<uint32_t>(ms);
    // "Never" is the one value a real deadline must not take.
    server->stop_deadline = deadline == KELDON_NEVER && ms >= 0 ? deadline - 1 : deadline;
    shut_listeners(server);
}

int keldon_httpd_is_running(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(server);
    if (!lock.ok()) {
        return 0;
    }
    return server->running != 0 || keldon_array_count(server->connections) > 0 ? 1 : 0;
}

int keldon_httpd_serve_once(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_object_retain(server)) {
        return 0;
    }
    released<keldon_httpd> hold(server);
    uint32_t count = 0;
    uint32_t limit = 0;
    bool stopping = false;
    {
        object_lock lock(server);
        if (!lock.ok()) {
            return 0;
        }
        reap(server);
        uint32_t listed = keldon_array_count(server->connections);
        // Connections made to give up their place are on their way out: they count no more.
        count = open_count(server);
        limit = server->max_connections;
        if (server->running == 0) {
            stopping = true;
            if (listed == 0) {
                return 1;
            }
            if (deadline_reached(server->stop_deadline)) {
                // Asked, never cancelled: each thread ends itself and is reaped once gone.
                for (uint32_t i = listed; i-- > 0;) {
                    keldon_conn_abort(static_cast<keldon_conn*>(keldon_array_get(server->connections, i)));
                }
            }
        }
    }
    if (stopping) {
        keldon_sleep_ms(kBusyWaitMs);
        return 1;
    }
    bool full = count >= limit;
    // At the limit only a short wait: a connection that would make room may get busy.
    int32_t wait = full ? kBusyWaitMs : static_cast<int32_t>(server->poll_timeout);
    int32_t ready = keldon_socket_poll_list(server->sockets, wait);
    if (ready < 0) {
        return 1;
    }
    keldon_socket* taken = nullptr;
    placement place = placement::in_place;
    bool served = false;
    {
        object_lock lock(server);
        if (!lock.ok()) {
            return 0;
        }
        if (server->running == 0) {
            return 1;
        }
        place = full ? place_at_limit(server, ready) : placement::in_place;
        if (place != placement::queued) {
            taken = take_connection(server, ready);
        }
        if (taken != nullptr && place == placement::in_place) {
            served = full ? admit_in_place(server, ready, taken, false) : admit(server, ready, taken);
        }
        if (served && !full) {
            // A burst of new connections is taken in one step, without a poll and a look at
            // every connection for each.
            for (uint32_t more = 1; more < kAcceptBatch && count + more < limit; more++) {
                keldon_socket* next = take_pending(server, ready);
                if (next == nullptr) {
                    break;
                }
                admit(server, ready, next);
                keldon_object_release(next);
            }
        }
    }
    if (place == placement::queued) {
        keldon_sleep_ms(kBusyWaitMs);
        return 1;
    }
    released<keldon_socket> sock(taken);
    if (taken == nullptr || served) {
        return 1;
    }
    // The look may wait a moment: no lock held meanwhile.
    bool head = head_waiting(taken, listener_at(server, static_cast<uint32_t>(ready)));
    object_lock lock(server);
    if (!lock.ok()) {
        return 0;
    }
    if (head && server->running != 0) {
        admit_in_place(server, ready, taken, true);
    }
    return 1;
}

void keldon_httpd_set_request_keyreg(keldon_httpd* server, keldon_keyreg* keyreg) noexcept {
    if (server == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    if (keyreg != nullptr && !keldon_object_retain(keyreg)) {
        return;
    }
    object_lock lock(server);
    keldon_keyreg* old = server->request_keyreg;
    server->request_keyreg = keyreg;
    release(old);
}

keldon_string* keldon_httpd_get_page_footer(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return keldon::detail::fail_null<keldon_string>(EINVAL);
    }
    return server->footer;
}

int keldon_httpd_set_page_footer(keldon_httpd* server, const char* html) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    object_lock lock(server);
    if (!lock.ok()) {
        return 0;
    }
    if (server->footer != nullptr) {
        return keldon_string_set(server->footer, html != nullptr ? html : "");
    }
    server->footer = keldon_string_new(server->pool, kKept, html != nullptr ? html : "");
    return server->footer != nullptr ? 1 : 0;
}

uint32_t keldon_httpd_get_server_prefix(const keldon_httpd* server) noexcept {
    return server != nullptr ? server->server_prefix : 0;
}

void keldon_httpd_set_server_prefix(keldon_httpd* server, uint32_t value) noexcept {
    if (server == nullptr) {
        keldon_error_set(EINVAL);
        return;
    }
    server->server_prefix = value;
}

keldon_conn* keldon_httpd_connection_at(keldon_httpd* server, uint32_t index) noexcept {
    return static_cast<keldon_conn*>(
        locked_item(server, server != nullptr ? server->connections : nullptr, index));
}

int keldon_listener_add_alpn(keldon_listener* listener, const char* protocol) noexcept {
    if (listener == nullptr) {
        return fail(EINVAL);
    }
    if (protocol == nullptr) {
        return 1;
    }
    size_t len = std::strlen(protocol);
    if (len == 0 || len > 255 || alpn_has(listener, protocol)) {
        return 1;
    }
    if (listener->alpn_length + 1 + len > KELDON_ALPN_MAX) {
        return fail(ENOENT);
    }
    listener->alpn[listener->alpn_length] = static_cast<uint8_t>(len);
    std::memcpy(listener->alpn + listener->alpn_length + 1, protocol, len);
    listener->alpn_length = static_cast<uint8_t>(listener->alpn_length + 1 + len);
    return 1;
}

int keldon_listener_add_host(keldon_listener* listener, keldon_host* host, const char* protocol) noexcept {
    if (listener == nullptr || host == nullptr) {
        return fail(EINVAL);
    }
    if (listener->sni == nullptr) {
        listener->sni = keldon_vector_new(listener->pool, kKept, sizeof(keldon_sni_entry),
                                          keldon_sni_entry_free, keldon_sni_entry_visit);
        if (listener->sni == nullptr) {
            return 0;
        }
    }
    bool ok = true;
    for (uint32_t i = 0; i < keldon_array_count(host->names) && ok; i++) {
        auto* name = static_cast<keldon_string*>(keldon_array_get(host->names, i));
        keldon_sni_entry e{};
        e.pattern = keldon_string_new(listener->pool, kKept, keldon_string_cstr(name));
        e.ctx = host->tls;
        e.protocol = protocol != nullptr ? keldon_string_new(listener->pool, kKept, protocol) : nullptr;
        ok = e.pattern != nullptr && (protocol == nullptr || e.protocol != nullptr) &&
             keldon_vector_append(listener->sni, &e);
        if (!ok) {
            keldon::detail::error_keeper keep;
            keldon_sni_entry_free(&e);
        }
    }
    int alpn = keldon_listener_add_alpn(listener, protocol);
    return ok && alpn ? 1 : 0;
}

int keldon_listener_free(void* listener) noexcept {
    auto* l = static_cast<keldon_listener*>(listener);
    if (l == nullptr) {
        return fail(EINVAL);
    }
    release(l->sni);
    l->sni = nullptr;
    return 1;
}

int keldon_listener_visit(void* listener, keldon_visitor* visitor) noexcept {
    auto* l = static_cast<keldon_listener*>(listener);
    if (l == nullptr || visitor == nullptr) {
        return fail(EINVAL);
    }
    return l->sni == nullptr || visitor->visit(l->sni, visitor) ? 1 : 0;
}

int keldon_sni_entry_free(void* entry) noexcept {
    auto* e = static_cast<keldon_sni_entry*>(entry);
    if (e == nullptr) {
        return fail(EINVAL);
    }
    release(e->pattern);
    release(e->protocol);
    e->pattern = nullptr;
    e->protocol = nullptr;
    return 1;
}

int keldon_sni_entry_visit(void* entry, keldon_visitor* visitor) noexcept {
    auto* e = static_cast<keldon_sni_entry*>(entry);
    if (e == nullptr || visitor == nullptr) {
        return fail(EINVAL);
    }
    if (e->pattern != nullptr && !visitor->visit(e->pattern, visitor)) {
        return 0;
    }
    return e->protocol == nullptr || visitor->visit(e->protocol, visitor) ? 1 : 0;
}
