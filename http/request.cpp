/*
 * Builds request objects, links subrequests to their parents, and reads and changes a request's
 * method, headers, body, addresses and file fields. A new request starts with empty strings and
 * header maps, which the setters then fill in place. Values a subrequest lacks, such as its
 * connection, client address or host name, are looked up along the parent chain, nearest request
 * first. The request owns its strings and maps and releases them when destroyed, while its parent,
 * connection and host are plain pointers it neither retains nor releases. String getters hand out
 * a retained reference; the host, server and connection getters do not.
 */
#include "http/request.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/conn.h"
#include "http/detail/object.h"
#include "http/detail/request.h"
#include "http/h2.h"
#include "http/host.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"

using keldon::detail::fail;
using keldon::detail::fail_null;
using keldon::detail::release;

namespace {

// Children belong to the request alone: the request's registry lists only the request.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;

// Takes a reference for the caller, who must release it. A null field gives ENOENT, which keeps an
// unset value apart from the EINVAL the getters report for a null request.
template <class T>
T* retained(T* obj) noexcept {
    if (obj == nullptr) {
        keldon_error_set(ENOENT);
        return nullptr;
    }
    return keldon_object_retain(obj) ? obj : nullptr;
}

// Undoes the connection link first, then drops the owned children. Pointers are nulled and buffer
// sizes zeroed along the way, so nothing in the request still refers to freed memory. The parent,
// connection and host are left alone because the request holds no reference to them.
void request_destroy(keldon_object* obj) {
    auto* r = static_cast<keldon_request*>(obj);
    // The test and the change of c->request happen under the connection's lock, so another thread
    // using that lock cannot switch the current request between the two.
    if (keldon_conn* c = r->conn; c != nullptr && keldon_object_lock(c)) {
        // A subrequest attached to its parent's connection hands the connection back to
        // the parent, which is still being served.
        if (c->request == r) {
            // Reads through r->parent, so a parent has to outlive its subrequests or be unlinked
            // from them first. With a parent on another connection, or none at all, the connection
            // is left with no current request.
            c->request = (r->parent != nullptr && r->parent->conn == c) ? r->parent : nullptr;
        }
        keldon_object_unlock(c);
    }
    keldon_string** strings[] = {&r->method_name,    &r->decoded_path, &r->first_uri,
                                 &r->original_path,  &r->uri,          &r->request_path,
                                 &r->query,          &r->host_name,    &r->request_line,
                                 &r->content_type,   &r->path_info,    &r->file_name,
                                 &r->file_extension, &r->file_path,    &r->file_directory,
                                 &r->auth_type,      &r->auth_user,    &r->body};
    for (keldon_string** s : strings) {
        release(*s);
        *s = nullptr;
    }
    keldon_strmap** maps[] = {&r->headers, &r->response_headers, &r->always_headers, &r->cgi_env,
                              &r->cgi_vars};
    for (keldon_strmap** m : maps) {
        release(*m);
        *m = nullptr;
    }
    release(r->stages);
    r->stages = nullptr;
    keldon::detail::forget_status_path(r);
    keldon_mempool_free(r->pool, r->out_buffer);
    keldon_mempool_free(r->pool, r->body_buffer);
    r->out_buffer = r->body_buffer = nullptr;
    r->out_capacity = r->out_fill = r->body_capacity = r->body_fill = 0;
}

// Reports each owned child to the visitor and stops with 0 as soon as one visit returns 0. The
// list has to match what request_destroy releases: a new owned field belongs in both. Parent,
// connection and host are left out because they are not owned.
int request_visit(void* obj, keldon_visitor* visitor) {
    auto* r = static_cast<keldon_request*>(obj);
    void* children[] = {
        r->method_name,    r->decoded_path, r->first_uri,      r->original_path, r->uri,
        r->request_path,   r->query,        r->host_name,      r->request_line,  r->content_type,
        r->path_info,      r->file_name,    r->file_extension, r->file_path,     r->file_directory,
        r->auth_type,      r->auth_user,    r->body,           r->headers,       r->response_headers,
        r->always_headers, r->cgi_env,      r->cgi_vars,       r->stages};
    for (void* c : children) {
        if (c != nullptr && !visitor->visit(c, visitor)) {
            return 0;
        }
    }
    return 1;
}

// The empty strings and lists every request starts with.
int request_init_body(keldon_request* r) noexcept {
    // first_uri, request_path and body are not created here. Null means "not set" for them:
    // keldon_request_path falls back to the decoded path, and keldon_request_append_body creates
    // the body on first use.
    keldon_string** strings[] = {&r->method_name,    &r->decoded_path, &r->original_path,  &r->uri,
                                 &r->query,          &r->host_name,    &r->request_line,   &r->content_type,
                                 &r->path_info,      &r->file_name,    &r->file_extension, &r->file_path,
                                 &r->file_directory, &r->auth_type,    &r->auth_user};
    for (keldon_string** s : strings) {
        // A failure leaves the rest uncreated and cleans nothing up; keldon_request_new releases
        // the request, and the destructor then drops what was made.
        if ((*s = keldon_string_new(r->pool, kOwned, "")) == nullptr) {
            return 0;
        }
    }
    keldon_strmap** maps[] = {&r->headers, &r->response_headers, &r->always_headers};
    for (keldon_strmap** m : maps) {
        if ((*m = keldon_strmap_new(r->pool, kOwned, 0)) == nullptr) {
            return 0;
        }
    }
    return 1;
}

keldon_keyreg* server_keyreg(keldon_httpd* server) noexcept {
    return server != nullptr ? server->request_keyreg : nullptr;
}

// Having no server, or a server without a registry, counts as success, so a request can be created
// before it is tied to either.
int give_keyreg(keldon_request* r, keldon_httpd* server) noexcept {
    keldon_keyreg* reg = server_keyreg(server);
    return reg == nullptr ? 1 : keldon_object_set_keyreg(r, reg);
}

// Nearest request in the chain (this one first) whose connection is set.
keldon_conn* chain_conn(const keldon_request* r) noexcept {
    for (; r != nullptr; r = r->parent) {
        if (r->conn != nullptr) {
            return r->conn;
        }
    }
    return nullptr;
}

// Finds the nearest request whose client address was set explicitly. The pair is returned by
// pointer into that request, so it lasts no longer than the request does.
const keldon_address_pair* chain_client(const keldon_request* r) noexcept {
    for (; r != nullptr; r = r->parent) {
        if (r->client_set) {
            return &r->client;
        }
    }
    return nullptr;
}

struct method_entry {
    const char* name;
    uint32_t code;
};
// Names are compared with strcmp, since HTTP methods are case-sensitive: "get" does not match
// "GET" and ends up as KELDON_METHOD_OTHER.
constexpr method_entry kMethods[] = {
    {"GET", KELDON_METHOD_GET},       {"PUT", KELDON_METHOD_PUT},   {"OPTIONS", KELDON_METHOD_OPTIONS},
    {"DELETE", KELDON_METHOD_DELETE}, {"POST", KELDON_METHOD_POST}, {"TRACE", KELDON_METHOD_TRACE},
    {"HEAD", KELDON_METHOD_HEAD},
};

// Strips what describes a body or makes the request conditional, for a request that takes over
// another's headers but not its body. It works on the whole header map, so matching headers the
// request had before the copy go too. The body string itself is not touched.
int drop_body_headers(keldon_request* r) noexcept {
    keldon_strmap_remove_matching(r->headers, "Content-*", KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE);
    keldon_strmap_remove_matching(r->headers, "If-*", KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE);
    r->content_length = 0;
    r->body_consumed = 0;
    return 1;
}

keldon_ip* new_ip(keldon_request* r, const keldon_ipaddr* addr) noexcept {
    keldon_ip* ip = keldon_ip_new(r->pool, 0);
    if (ip != nullptr) {
        keldon_ip_set(ip, addr);
    }
    return ip;
}

// A time object that cannot take the record is released here, so the caller gets either a filled
// object or null.
keldon_time* new_time(keldon_request* r, const keldon_date* d) noexcept {
    keldon_time* t = keldon_time_new(r->pool, 0);
    if (t != nullptr && !keldon_time_set_record(t, d)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(t);
        return nullptr;
    }
    return t;
}

}  // namespace

// ---- creation and linking -----------------------------------------------------------

keldon_request* keldon_request_new(keldon_mempool* pool, uint32_t flags, keldon_conn* conn,
                                   int attach) noexcept {
    auto* r = keldon::detail::new_object<keldon_request>(pool, flags);
    if (r == nullptr) {
        return nullptr;
    }
    keldon::detail::clear_body(r);
    // Defaults until the request line is known: HTTP/1.0, and port 80 when there is no connection
    // to take the local port from.
    r->major = 1;
    r->minor = 0;
    r->chunking_allowed = 1;
    r->follow_local_redirects = 1;
    r->conn = conn;
    r->port = conn != nullptr ? conn->local_port : 80;
    keldon_date_now(&r->received);
    // The destructor goes in before any child is created, so that releasing a half-built request
    // in the step below also frees the children it already has.
    if (!keldon_object_set_destructor(r, request_destroy, request_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(r);
        return nullptr;
    }
    // Attaching comes last, so a request whose strings or registry failed never becomes the
    // connection's current one. Without attach the request still points at the connection, but the
    // connection does not point back.
    if (!request_init_body(r) || (conn != nullptr && !give_keyreg(r, conn->server)) ||
        (attach && conn != nullptr && !keldon_conn_set_request(conn, r))) {
        keldon::detail::error_keeper keep;
        keldon_object_release(r);
        return nullptr;
    }
    return r;
}

// Builds a complete HTTP/1.1 request in memory. It needs a host or a connection, because the
// server is reached through one of them. When a connection is given, the new request becomes its
// current one until it is destroyed, and request_destroy then hands the connection back to a
// parent that shares it.
keldon_request* keldon_request_new_internal(keldon_mempool* pool, uint32_t flags, const char* method,
                                            const char* uri, const void* body, uint64_t body_length,
                                            keldon_host* host, keldon_conn* conn) noexcept {
    if ((host == nullptr && conn == nullptr) || method == nullptr || uri == nullptr) {
        return fail_null<keldon_request>(EINVAL);
    }
    keldon_request* r = keldon_request_new(pool, flags, conn, conn != nullptr);
    if (r == nullptr) {
        return nullptr;
    }
    r->major = 1;
    r->minor = 1;
    bool ok = true;
    if (host != nullptr) {
        ok = keldon_request_set_host(r, host) != 0;
        // A connection's local port wins; the host's configured port is used only when there is no
        // connection.
        if (conn == nullptr) {
            r->port = host->port;
        }
    }
    // The chain stops at the first failure. A null body still passes through the append, which
    // gives the request an empty body and "Content-Length: 0".
    ok = ok && keldon_request_append_body(r, body, body_length) && keldon_request_set_method(r, method) &&
         keldon_request_set_uri(r, uri);
    if (!ok) {
        keldon::detail::error_keeper keep;
        keldon_object_release(r);
        return nullptr;
    }
    return r;
}

// Stores the parent without retaining it; null unlinks. Only a request being its own parent is
// rejected, so callers must not build longer loops: the walks up the chain end only at a null
// parent.
int keldon_request_set_parent(keldon_request* request, keldon_request* parent) noexcept {
    if (request == nullptr || parent == request) {
        return fail(EINVAL);
    }
    request->parent = parent;
    return 1;
}

keldon_request* keldon_request_parent(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_request>(EINVAL);
    }
    if (request->parent == nullptr) {
        // Clearing the error lets the caller tell "no parent" from a failed call, as both return
        // null.
        keldon_error_set(0);
        return nullptr;
    }
    return keldon_object_retain(request->parent) ? request->parent : nullptr;
}

int keldon_request_has_parent(const keldon_request* request) noexcept {
    return request != nullptr && request->parent != nullptr;
}

// Counts the ancestors: 0 for a top-level request, 2 for the child of a child, and -1 for null.
int32_t keldon_request_depth(const keldon_request* request) noexcept {
    if (request == nullptr) {
        return -1;
    }
    int32_t n = 0;
    for (const keldon_request* p = request->parent; p != nullptr; p = p->parent) {
        n++;
    }
    return n;
}

// The test is the request's own connection, not its parent link. A request made by
// keldon_request_new_internal with a connection therefore does not count as internal, and a null
// request does.
int keldon_request_is_internal(const keldon_request* request) noexcept {
    return request == nullptr || request->conn == nullptr;
}

// The host is stored without a reference, so it must outlive its use here. The key registry is
// switched to that of the host's server if it has one; otherwise the current registry stays. The
// port is not changed.
int keldon_request_set_host(keldon_request* request, keldon_host* host) noexcept {
    if (request == nullptr || host == nullptr) {
        return fail(EINVAL);
    }
    request->host = host;
    return give_keyreg(request, host->server);
}

// Takes the registry from whichever server keldon_request_server_raw finds. Finding none is not an
// error.
int keldon_request_inherit_keyreg(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return give_keyreg(request, keldon_request_server_raw(request));
}

// ---- accessors ------------------------------------------------------------------------

int32_t keldon_request_method(const keldon_request* request) noexcept {
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return static_cast<int32_t>(request->method);
}

keldon_string* keldon_request_method_name(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->method_name);
}

// Known names get their own code; another valid name is kept as text under KELDON_METHOD_OTHER. An
// invalid name does not leave the old method in place: the code is already OTHER and the name is
// emptied before the call fails.
int keldon_request_set_method(keldon_request* request, const char* name) noexcept {
    if (request == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    uint32_t code = KELDON_METHOD_OTHER;
    for (const method_entry& m : kMethods) {
        if (std::strcmp(m.name, name) == 0) {
            code = m.code;
            break;
        }
    }
    request->method = code;
    if (code == KELDON_METHOD_OTHER && !keldon_http_method_name_valid(name)) {
        keldon_string_clear(request->method_name);
        return fail(EINVAL);
    }
    return keldon_string_set(request->method_name, name);
}

keldon_string* keldon_request_uri(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->uri);
}

keldon_string* keldon_request_decoded_path(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->decoded_path);
}

// request_path, when set, takes precedence over the decoded path.
keldon_string* keldon_request_path(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return retained(request->request_path != nullptr ? request->request_path : request->decoded_path);
}

keldon_string* keldon_request_original_path(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->original_path);
}

keldon_string* keldon_request_query(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->query);
}

int keldon_request_set_query(keldon_request* request, const char* query) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return keldon_string_set(request->query, query != nullptr ? query : "");
}

keldon_string* keldon_request_line(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->request_line);
}

// Either output pointer may be null when the caller wants just one of the numbers.
int keldon_request_version(const keldon_request* request, uint8_t* major, uint8_t* minor) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    if (major != nullptr) {
        *major = request->major;
    }
    if (minor != nullptr) {
        *minor = request->minor;
    }
    return 1;
}

int32_t keldon_request_port(const keldon_request* request) noexcept {
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return request->port;
}

int64_t keldon_request_content_length(const keldon_request* request) noexcept {
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return static_cast<int64_t>(request->content_length);
}

// Returns a borrowed pointer. A request without a host gives null and leaves the error untouched,
// unlike the server and connection getters, which set ENOENT.
keldon_host* keldon_request_host(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_host>(EINVAL) : request->host;
}

keldon_httpd* keldon_request_server(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_httpd>(EINVAL);
    }
    keldon_httpd* server = keldon_request_server_raw(request);
    return server != nullptr ? server : fail_null<keldon_httpd>(ENOENT);
}

// Prefers the connection's server and falls back to the host's. It looks at this request alone,
// not at its parents, and sets no error.
keldon_httpd* keldon_request_server_raw(keldon_request* request) noexcept {
    if (request == nullptr) {
        return nullptr;
    }
    if (request->conn != nullptr && request->conn->server != nullptr) {
        return request->conn->server;
    }
    return request->host != nullptr ? request->host->server : nullptr;
}

keldon_conn* keldon_request_connection(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_conn>(EINVAL);
    }
    keldon_conn* c = chain_conn(request);
    return c != nullptr ? c : fail_null<keldon_conn>(ENOENT);
}

// An empty name counts as unset, so a subrequest without its own host name reports that of its
// nearest ancestor with one.
keldon_string* keldon_request_host_name(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    for (keldon_request* r = request; r != nullptr; r = r->parent) {
        if (keldon_string_length(r->host_name) > 0) {
            return retained(r->host_name);
        }
    }
    return fail_null<keldon_string>(ENOENT);
}

int keldon_request_set_host_name(keldon_request* request, const char* name) noexcept {
    if (request == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    // Both checks run before anything is stored, so a bad name leaves the old header and host name
    // intact.
    uint64_t cut = 0;
    if (!keldon_http_header_value_valid(name) || !keldon::detail::host_port_cut(name, &cut)) {
        return fail(EINVAL);
    }
    if (!keldon_strmap_set(request->headers, "Host", name)) {
        return 0;
    }
    // The Host header keeps the full text while host_name is shortened to the cut. For
    // "example.com:8080" with a cut of 11, the header holds all of it and host_name holds
    // "example.com".
    return keldon_string_set(request->host_name, name) && keldon_string_set_length(request->host_name, cut);
}

keldon_string* keldon_request_header(keldon_request* request, const char* name) noexcept {
    if (request == nullptr || name == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return keldon_strmap_get(request->headers, name);
}

int keldon_request_has_header(keldon_request* request, const char* name) noexcept {
    if (request == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return keldon_strmap_find(request->headers, name, 0, 1) >= 0;
}

int keldon_request_set_header(keldon_request* request, const char* name, const char* value) noexcept {
    if (request == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_http_header_valid(name, value)) {
        return 0;
    }
    return keldon_strmap_set(request->headers, name, value);
}

// Accepts wildcards and ignores case, so "x-*" removes "X-Trace" as well. It returns 1 even if
// nothing matched.
int keldon_request_remove_header(keldon_request* request, const char* pattern) noexcept {
    if (request == nullptr || pattern == nullptr) {
        return fail(EINVAL);
    }
    keldon_strmap_remove_matching(request->headers, pattern, KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE);
    return 1;
}

int keldon_request_export_headers(keldon_request* request, keldon_strmap* list) noexcept {
    if (request == nullptr || list == nullptr) {
        return fail(EINVAL);
    }
    return keldon_strmap_add_all(list, request->headers);
}

// Copies the headers first and strips the body and conditional ones afterwards, because the body
// is not copied and its length would otherwise be announced without it.
int keldon_request_copy_headers(keldon_request* request, keldon_request* from) noexcept {
    if (!keldon_request_copy_all_headers(request, from)) {
        return 0;
    }
    return drop_body_headers(request);
}

int keldon_request_copy_all_headers(keldon_request* request, keldon_request* from) noexcept {
    if (request == nullptr || from == nullptr || request == from) {
        return fail(EINVAL);
    }
    return keldon_strmap_add_all(request->headers, from->headers);
}

int keldon_request_drop_body_headers(keldon_request* request) noexcept {
    return request == nullptr ? fail(EINVAL) : drop_body_headers(request);
}

// The first call starts a new body and later calls add to it, with Content-Length rewritten each
// time. Appending "ab" and then "cde" takes content_length from 2 to 5 and leaves the header at
// "5". Null bytes empty the body whatever n is.
int keldon_request_append_body(keldon_request* request, const void* bytes, uint64_t n) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // A body set here replaces whatever framing the request arrived with.
    if (request->body == nullptr || bytes == nullptr) {
        if (request->body == nullptr &&
            (request->body = keldon_string_new(request->pool, kOwned, "")) == nullptr) {
            return 0;
        }
        keldon_string_clear(request->body);
        request->content_length = 0;
        // A body held in memory has a known length, and HTTP/1.1 does not allow Transfer-Encoding
        // and Content-Length to be sent together.
        keldon_strmap_remove_matching(request->headers, "Transfer-Encoding", KELDON_CMP_NOCASE);
    }
    if (bytes != nullptr && n > 0) {
        if (!keldon_string_append_bytes(request->body, bytes, n)) {
            return 0;
        }
        request->content_length += n;
    }
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, request->content_length);
    return keldon_strmap_set(request->headers, "Content-Length", text);
}

int keldon_request_clear_body(keldon_request* request) noexcept {
    return keldon_request_append_body(request, nullptr, 0);
}

// Reads body bytes from wherever the request arrives. A null buffer is accepted only for a read of
// zero bytes.
int64_t keldon_request_read_raw(keldon_request* request, void* buffer, uint64_t n,
                                uint32_t timeout_ms) noexcept {
    if (request == nullptr || (buffer == nullptr && n > 0)) {
        keldon_error_set(EINVAL);
        return -1;
    }
    // The stream has to be tried before the connection: an HTTP/2 connection carries frames of
    // several streams, so reading it directly would not yield this request's body.
    if (request->h2_stream != nullptr) {
        return keldon_h2_stream_read(request->h2_stream, buffer, n, timeout_ms);
    }
    if (request->conn == nullptr) {
        keldon_error_set(ENOENT);
        return -1;
    }
    return keldon_conn_read(request->conn, buffer, n, timeout_ms);
}

// An address set with keldon_request_set_remote_address, here or on an ancestor, overrides the one
// the connection reports. The result is a new object from the request's pool.
keldon_ip* keldon_request_remote_address(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_ip>(EINVAL);
    }
    if (const keldon_address_pair* p = chain_client(request)) {
        return new_ip(request, &p->client);
    }
    keldon_conn* c = chain_conn(request);
    return c != nullptr ? new_ip(request, &c->remote) : fail_null<keldon_ip>(ENOENT);
}

keldon_ip* keldon_request_local_address(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_ip>(EINVAL);
    }
    if (const keldon_address_pair* p = chain_client(request)) {
        return new_ip(request, &p->local);
    }
    keldon_conn* c = chain_conn(request);
    return c != nullptr ? new_ip(request, &c->local) : fail_null<keldon_ip>(ENOENT);
}

// The returned pointer belongs to this request or to an ancestor and must not be freed or kept
// beyond it.
const keldon_address_pair* keldon_request_address_pair(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<const keldon_address_pair>(EINVAL);
    }
    if (const keldon_address_pair* p = chain_client(request)) {
        return p;
    }
    keldon_conn* c = chain_conn(request);
    if (c == nullptr) {
        return fail_null<const keldon_address_pair>(ENOENT);
    }
    // The connection keeps the two apart; the unset pair of this request holds them
    // together for the caller.
    keldon_ipaddr_copy(&request->client.client, &c->remote);
    keldon_ipaddr_copy(&request->client.local, &c->local);
    // client_set stays 0, so the pair filled here is not taken for an explicit address, and the
    // next call reads the connection again.
    return &request->client;
}

// Fills both halves of the pair, since once client_set is on the local address is read from it
// too. Subrequests without an address of their own then see this one.
int keldon_request_set_remote_address(keldon_request* request, const keldon_ip* ip) noexcept {
    if (request == nullptr || ip == nullptr) {
        return fail(EINVAL);
    }
    keldon_conn* c = chain_conn(request);
    keldon_ipaddr_copy(&request->client.client, &ip->addr);
    keldon_ipaddr_copy(&request->client.local, c != nullptr ? &c->local : nullptr);
    request->client_set = 1;
    return 1;
}

const keldon_ipaddr* keldon_request_local_ipaddr(keldon_request* request) noexcept {
    const keldon_address_pair* p = keldon_request_address_pair(request);
    return p != nullptr ? &p->local : nullptr;
}

// Looks only at the request's own connection; a subrequest without one reports 0 whatever its
// parent uses.
int keldon_request_is_secure(keldon_request* request) noexcept {
    return request != nullptr && request->conn != nullptr && keldon_conn_tls(request->conn) != nullptr;
}

keldon_time* keldon_request_date(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_time>(EINVAL) : new_time(request, &request->received);
}

keldon_time* keldon_request_start_date(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_time>(EINVAL)
                              : new_time(request, &request->processing_start);
}

keldon_string* keldon_request_file_path(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->file_path);
}

keldon_string* keldon_request_file_name(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->file_name);
}

keldon_string* keldon_request_file_extension(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->file_extension);
}

keldon_string* keldon_request_file_directory(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->file_directory);
}

keldon_string* keldon_request_path_info(keldon_request* request) noexcept {
    return request == nullptr ? fail_null<keldon_string>(EINVAL) : retained(request->path_info);
}

// Built from the status that keldon_request_set_file_path stored, so the path should be set first.
keldon_fileinfo* keldon_request_file_info(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_fileinfo>(EINVAL);
    }
    return keldon_fileinfo_new(request->pool, 0, &request->file_status);
}

// Stores the path, stats it, then splits it into its parts. Failures also set the response status:
// 500 if the path cannot be stored, otherwise one derived from the stat error. After a failed stat
// file_path already holds the new path, but the split has not run.
int keldon_request_set_file_path(keldon_request* request, const char* path) noexcept {
    if (request == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_string_set(request->file_path, path)) {
        keldon_request_set_status(request, 500);
        return 0;
    }
    if (!keldon_os_stat(keldon_string_cstr(request->file_path), &request->file_status)) {
        // errno is saved at once because setting the status may change it, and the same code is
        // still needed for the return.
        int err = errno;
        keldon_request_set_status_errno(request, err);
        return fail(err);
    }
    return keldon_request_split_file_path(request);
}

// The array is stored without taking a reference, so the caller keeps it alive while the request
// uses it. Null removes it.
int keldon_request_set_pathinfo_names(keldon_request* request, keldon_array* names) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->pathinfo_names = names;
    return 1;
}

int32_t keldon_request_redirect_count(const keldon_request* request) noexcept {
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return static_cast<int32_t>(request->redirect_count);
}

void* keldon_request_data(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<void>(EINVAL);
    }
    // Null is a legitimate stored value, so the error is cleared to set it apart from a failed
    // call.
    keldon_error_set(0);
    return request->data;
}

// The pointer stays the caller's: request_destroy does not free it.
int keldon_request_set_data(keldon_request* request, void* data) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->data = data;
    return 1;
}

// The host's footer wins over the server's. The server is reached through the nearest connection
// in the parent chain, and null with a cleared error means that neither has a footer.
keldon_string* keldon_request_page_footer(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    if (request->host != nullptr) {
        if (keldon_string* f = keldon_host_get_page_footer(request->host)) {
            return f;
        }
    }
    keldon_conn* c = chain_conn(request);
    if (c != nullptr && c->server != nullptr) {
        if (keldon_string* f = keldon_httpd_get_page_footer(c->server)) {
            return f;
        }
    }
    keldon_error_set(0);
    return nullptr;
}

// Checks the host name and the shape of the path. "*" is accepted for OPTIONS alone, as in
// "OPTIONS * HTTP/1.1"; other paths must begin with a slash, so an empty one is refused.
int keldon_request_target_valid(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    uint64_t cut = 0;
    if (!keldon::detail::host_port_cut(keldon_string_cstr(request->host_name), &cut)) {
        return 0;
    }
    std::string_view path(keldon_string_cstr(request->decoded_path),
                          keldon_string_length(request->decoded_path));
    if (path == "*") {
        return request->method == KELDON_METHOD_OPTIONS;
    }
    return !path.empty() && path[0] == '/';
}

int keldon_request_normalize_path(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // Backslashes are converted first so that normalizing sees a single kind of separator:
    // "/a\..\b" becomes "/a/../b", where the dot segment stands between slashes.
    keldon_string_replace_char(request->decoded_path, '\\', '/');
    return keldon_path_normalize(request->decoded_path);
}
