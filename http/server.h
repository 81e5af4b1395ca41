// keldon_httpd: the root object of the engine. It holds the virtual hosts, builds one
// listener per distinct bind address and port, owns the accepted connections and the
// eight server hook lists, and runs the accept loop one step at a time.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "http/hooks.h"
#include "runtime/object.h"

struct keldon_array;
struct keldon_vector;
struct keldon_string;
struct keldon_keyreg;
struct keldon_host;
struct keldon_conn;
struct keldon_listener;
struct nghttp2_session_callbacks;

inline constexpr const char* KELDON_LIB_SOFTWARE = "KeldonLib/2.16.20.1";
inline constexpr uint32_t KELDON_NEVER = 0xFFFFFFFFu;

struct keldon_httpd : keldon_object {
    keldon_array* hosts;          // of keldon_host (retained), in selection order
    keldon_array* removed_hosts;  // of keldon_host (retained), kept while connections may use them
    uint32_t keepalive_announce;  // ms; the Keep-Alive header announces it as "timeout=" seconds
    uint32_t max_requests;        // per connection
    uint32_t request_timeout;     // ms: socket I/O, each head line, body bytes
    uint32_t max_connections;
    uint32_t running;
    keldon_array* sockets;          // of keldon_socket, index for index with the listeners
    keldon_vector* listeners;       // of keldon_listener
    keldon_array* connections;      // of keldon_conn (retained)
    uint32_t poll_timeout;          // ms
    uint32_t stop_deadline;         // tick-clock ms; KELDON_NEVER = never
    keldon_string* software;        // name, a blank and KELDON_LIB_SOFTWARE
    keldon_string* footer;          // or null
    uint32_t server_prefix;         // 1: a handler's Server value is prefixed with the software name
    uint32_t header_limit;          // bytes of header lines per head; KELDON_NEVER = none
    uint32_t request_line_limit;    // bytes; also sizes each connection's line buffer
    keldon_keyreg* request_keyreg;  // retained; given to every request
    keldon_hooks* hooks[KELDON_SERVER_PHASES];
    uint64_t connection_counter;
    nghttp2_session_callbacks* h2_callbacks;
    uint32_t http2_off;
    uint32_t h2_initial_window;
    uint32_t h2_max_streams;
    // Entry routine of accepted connections: keldon_connection_main (tests put their own).
    void (*connection_entry)(keldon_conn* conn);
    // Guards the host list between host selection, which every request makes (shared), and
    // adding, removing and purging hosts (exclusive, with the server's own lock held too).
    // Taken after the server's lock, never before it.
    pthread_rwlock_t host_list_lock;
    int32_t host_list_lock_made;
};

// Null on failure. Registers keldon_httpd_output_write in server phase 3 (0xffff).
keldon_httpd* keldon_httpd_new(keldon_mempool* pool, uint32_t flags, uint32_t max_connections) noexcept;
// software := name (empty when null) + " " + KELDON_LIB_SOFTWARE.
int keldon_httpd_set_software(keldon_httpd* server, const char* name) noexcept;
// Each non-zero argument replaces its field; http2_off is always stored. 1.
int keldon_httpd_set_limits(keldon_httpd* server, uint32_t max_requests, uint32_t keepalive_announce,
                            uint32_t max_connections, uint32_t timeout_ms, uint32_t request_line_limit,
                            uint32_t header_limit, uint32_t http2_off, uint32_t initial_window,
                            uint32_t max_streams) noexcept;
int keldon_httpd_add_hook(keldon_httpd* server, int phase, int32_t priority, keldon_hook_fn routine) noexcept;
// The list's result; -1 with EINVAL for a null server or a phase above 7.
int keldon_httpd_run_hooks(keldon_httpd* server, int phase, void* request, void* second) noexcept;
int keldon_httpd_add_host(keldon_httpd* server, keldon_host* host) noexcept;
// Borrowed; null past the end.
keldon_host* keldon_httpd_get_host(keldon_httpd* server, uint32_t index) noexcept;
int keldon_httpd_remove_host(keldon_httpd* server, keldon_host* host) noexcept;
// Number of removed hosts still kept.
int32_t keldon_httpd_purge_removed_hosts(keldon_httpd* server) noexcept;
// 1 when every listener was bound and got its ALPN callbacks.
int keldon_httpd_start(keldon_httpd* server) noexcept;
void keldon_httpd_set_running(keldon_httpd* server) noexcept;
// running := 0, deadline := now + ms (KELDON_NEVER for ms = -1). Accepting ends at once:
// the listening sockets are shut down (their descriptors go with the server). Any thread
// may call it.
void keldon_httpd_stop_after(keldon_httpd* server, int32_t ms) noexcept;
// 1 while running or any connection is listed. A connection stays listed until its
// thread has ended, also after an abort, so the server outlives every connection thread.
int keldon_httpd_is_running(keldon_httpd* server) noexcept;
// One accept-loop step. 1, or 0 for a null server or a failed lock.
int keldon_httpd_serve_once(keldon_httpd* server) noexcept;
void keldon_httpd_set_request_keyreg(keldon_httpd* server, keldon_keyreg* keyreg) noexcept;
keldon_string* keldon_httpd_get_page_footer(keldon_httpd* server) noexcept;
int keldon_httpd_set_page_footer(keldon_httpd* server, const char* html) noexcept;
uint32_t keldon_httpd_get_server_prefix(const keldon_httpd* server) noexcept;
void keldon_httpd_set_server_prefix(keldon_httpd* server, uint32_t value) noexcept;
// Borrowed; null past the end.
keldon_conn* keldon_httpd_connection_at(keldon_httpd* server, uint32_t index) noexcept;

// Listener records (defined in http/tls.h) as the server fills them.
// Appends a length-prefixed protocol; a null/empty/over-long/duplicate name does nothing
// and succeeds; a list that would pass 27 bytes fails with ENOENT.
int keldon_listener_add_alpn(keldon_listener* listener, const char* protocol) noexcept;
// One SNI entry per name of the host, then the protocol into the ALPN list.
int keldon_listener_add_host(keldon_listener* listener, keldon_host* host, const char* protocol) noexcept;
int keldon_listener_free(void* listener) noexcept;
int keldon_listener_visit(void* listener, keldon_visitor* visitor) noexcept;
int keldon_sni_entry_free(void* entry) noexcept;
int keldon_sni_entry_visit(void* entry, keldon_visitor* visitor) noexcept;

// The write routine the HTTP/2 session loop is given: keldon_conn_write.
int keldon_conn_write_callback(void* ignored, keldon_conn* conn, const void* bytes, uint64_t count) noexcept;
