#include "http/pipeline.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "http/body.h"
#include "http/conn.h"
#include "http/detail/body.h"
#include "http/detail/object.h"
#include "http/detail/request.h"
#include "http/h2.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/socket.h"
#include "http/static.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;

namespace {

// ---- what each phase does with each hook result ---------------------------------------

// go: the next step; handled: the phase's own "handled" path (check for a restart);
// unhandled: no hook took the request; respond: answer now; quit: end without response;
// drop: keep-alive off, then end without response; pass: go on a first pass, handled
// on a pass that follows a restart asked for after mapping.
enum class act : uint8_t { go, handled, unhandled, respond, quit, drop, pass };

struct phase_row {
    act continued;  // 1
    act done;       // 3
    act now;        // 4
    act abort;      // 5
    act other;
};

// Server phase 7: first check of a parsed request.
constexpr phase_row kServerParsed{act::go, act::go, act::respond, act::drop, act::go};
// Server phase 5: the host is known (again after each restart).
constexpr phase_row kServerHostKnown{act::go, act::handled, act::respond, act::drop, act::handled};
// Host phase 0: access and dispatch.
constexpr phase_row kHostAccess{act::go, act::handled, act::respond, act::drop, act::pass};
// Host phase 2: after mapping.
constexpr phase_row kHostMapped{act::go, act::handled, act::respond, act::quit, act::go};
// Host phase 4: handlers.
constexpr phase_row kHostHandler{act::unhandled, act::handled, act::respond, act::quit, act::handled};
// Host phase 13: after a failed or missing handler.
constexpr phase_row kHostNoHandler{act::respond, act::respond, act::respond, act::quit, act::respond};

constexpr act decide(const phase_row& row, int result) noexcept {
    switch (result) {
        case KELDON_HOOK_CONTINUE:
            return row.continued;
        case KELDON_HOOK_HANDLED:
            return row.done;
        case KELDON_HOOK_RESPOND:
            return row.now;
        case KELDON_HOOK_ABORT:
            return row.abort;
        default:
            return row.other;
    }
}

// A server without lists (a host outside any server) has nothing to run: every hook
// passed.
int run_server(keldon_httpd* server, int phase, void* first, void* second) noexcept {
    return server != nullptr ? keldon_httpd_run_hooks(server, phase, first, second) : KELDON_HOOK_CONTINUE;
}

int run_host(keldon_request* r, int phase) noexcept {
    return keldon_host_run_hooks(r->host, phase, r, nullptr);
}

// ---- one request --------------------------------------------------------------------------

enum class outcome : uint8_t { respond, quit, again };

constexpr uint32_t kDiscardPiece = 4096;

bool http11_or_later(const keldon_request* r) noexcept {
    return r->major > 1 || (r->major == 1 && r->minor >= 1);
}

bool is_options_star(const keldon_request* r) noexcept {
    return r->method == KELDON_METHOD_OPTIONS && std::strcmp(keldon_string_cstr(r->uri), "*") == 0;
}

bool target_valid(const keldon_request* r) noexcept {
    const char* path = keldon_string_cstr(r->decoded_path);
    if (r->method == KELDON_METHOD_OPTIONS && std::strcmp(path, "*") == 0) {
        return true;
    }
    return path[0] == '/';
}

// An expectation this server cannot meet: anything but "100-continue".
bool expectation_refused(const keldon_request* r) noexcept {
    if (!http11_or_later(r)) {
        return false;
    }
    keldon::detail::error_keeper keep;
    keldon_string* value = keldon_strmap_get_raw(r->headers, "Expect");
    return value != nullptr && keldon_string_length(value) > 0 &&
           strcasecmp(keldon_string_cstr(value), "100-continue") != 0;
}

// The outcome an action ends the request with, or none when the request goes on.
std::optional<outcome> ending(act a, keldon_request* r) noexcept {
    switch (a) {
        case act::respond:
            return outcome::respond;
        case act::drop:
            r->keepalive_allowed = 0;
            return outcome::quit;
        case act::quit:
            return outcome::quit;
        default:
            return std::nullopt;
    }
}

// The host phases from access to the handlers; again asks the server loop to run server
// phase 5 once more when the request was restarted.
outcome run_host_phases(keldon_request* r) noexcept {
    if (r->host == nullptr) {
        keldon_request_set_status(r, 403);
        return outcome::respond;
    }
    bool first_pass = true;
    for (;;) {
        r->restart = 0;
        act a = decide(kHostAccess, run_host(r, KELDON_HPHASE_ACCESS));
        if (a == act::pass) {
            a = first_pass ? act::go : act::handled;
        }
        if (auto end = ending(a, r)) {
            return *end;
        }
        if (a == act::handled) {
            return outcome::again;
        }

        if (expectation_refused(r)) {
            keldon_request_set_status(r, 417);
            return outcome::respond;
        }
        if (is_options_star(r)) {
            keldon_response_set_always_header(r, "Allow", "OPTIONS, HEAD, GET");
            keldon_request_set_status(r, 204);
            keldon_response_send_headers(r);
            return outcome::respond;
        }

        r->restart = 0;
        if (!keldon_request_map_file(r)) {
            if (keldon_error_get() == EINTR) {
                return outcome::quit;
            }
            first_pass = true;
            if (r->restart == 1) {
                continue;
            }
            return outcome::respond;
        }

        r->restart = 0;
        a = decide(kHostMapped, run_host(r, KELDON_HPHASE_MAPPED));
        if (auto end = ending(a, r)) {
            return *end;
        }
        if (a == act::handled) {
            if (r->restart == 1) {
                first_pass = false;
                continue;
            }
            return outcome::respond;
        }

        r->restart = 0;
        if (!keldon::detail::stat_file(r)) {
            int err = errno;
            keldon_request_set_status_errno(r, err);
        } else {
            a = decide(kHostHandler, run_host(r, KELDON_HPHASE_HANDLER));
            if (auto end = ending(a, r)) {
                return *end;
            }
            if (a == act::unhandled) {
                keldon_request_set_status(r, (r->file_status.flags & KELDON_FILEINFO_DIRECTORY) ? 403 : 404);
            } else {
                first_pass = true;
                if (r->restart == 1) {
                    continue;
                }
            }
        }

        return ending(decide(kHostNoHandler, run_host(r, KELDON_HPHASE_NO_HANDLER)), r)
            .value_or(outcome::respond);
    }
}

// Everything before the response: respond or end without one.
outcome run_phases(keldon_request* r) noexcept {
    if (r->status != 0) {
        return outcome::respond;
    }
    keldon_date_now(&r->processing_start);
    if (r->major >= 3) {
        keldon_request_set_status(r, 505);
        return outcome::respond;
    }
    if (!keldon_request_strip_host_port(r) || !target_valid(r)) {
        keldon_request_set_status(r, 400);
        return outcome::respond;
    }
    keldon_httpd* server = keldon_request_server(r);
    if (auto end = ending(decide(kServerParsed, run_server(server, KELDON_SPHASE_PARSED, r, nullptr)), r)) {
        return *end;
    }
    // Internal requests keep the host they were given.
    if (r->conn != nullptr && !keldon_request_select_host(r)) {
        return outcome::respond;
    }
    for (;;) {
        r->restart = 0;
        act a = decide(kServerHostKnown, run_server(server, KELDON_SPHASE_HOST_KNOWN, r, nullptr));
        if (auto end = ending(a, r)) {
            return *end;
        }
        if (a == act::go) {
            if (outcome o = run_host_phases(r); o != outcome::again) {
                return o;
            }
        }
        if (r->restart != 1) {
            return outcome::respond;
        }
    }
}

// ---- the keep-alive loop ------------------------------------------------------------------

// One request's memory pool and object registry, current on this thread while it lives.
class request_scope {
public:
    request_scope() noexcept {
        kept_ = keldon_thread_get_registry(KELDON_CURRENT);
        if (kept_ != nullptr && !keldon_object_retain(kept_)) {
            kept_ = nullptr;
            return;
        }
        pool_ = keldon_thread_push_pool(0);
        if (pool_ == nullptr) {
            return;
        }
        registry_ = keldon_registry_new(pool_);
        if (registry_ == nullptr) {
            return;
        }
        keldon_thread_set_registry(registry_, KELDON_CURRENT);
        keldon_object_set_flag8(registry_, 1);
        ok_ = true;
    }
    ~request_scope() {
        keldon::detail::error_keeper keep;
        if (registry_ != nullptr) {
            keldon_registry_end_scope(registry_);
            keldon_object_set_flag8(registry_, 0);
            keldon_thread_set_registry(kept_, KELDON_CURRENT);
            keldon_object_release(registry_);
        }
        if (pool_ != nullptr) {
            keldon_thread_pop_pool();
        }
        if (kept_ != nullptr) {
            keldon_object_release(kept_);
        }
    }
    request_scope(const request_scope&) = delete;
    request_scope& operator=(const request_scope&) = delete;
    bool ok() const noexcept { return ok_; }
    keldon_mempool* pool() const noexcept { return pool_; }

private:
    keldon_registry* kept_ = nullptr;
    keldon_mempool* pool_ = nullptr;
    keldon_registry* registry_ = nullptr;
    bool ok_ = false;
};

}  // namespace

// ---- connection entry ---------------------------------------------------------------------

void keldon_connection_main(keldon_conn* conn) noexcept {
    if (conn == nullptr || conn->server == nullptr) {
        return;
    }
    keldon_httpd* server = conn->server;
    if (!server->http2_off && keldon_conn_tls(conn) != nullptr && keldon_socket_tls_agreed_h2(conn->socket)) {
        if (keldon_httpd_run_hooks(server, KELDON_SPHASE_CONNECTION, nullptr, conn) != KELDON_HOOK_ABORT) {
            keldon_h2_session_run(conn, server, server->h2_callbacks, server->request_timeout / 1000,
                                  server->h2_max_streams, server->h2_initial_window);
        }
    } else {
        keldon_connection_serve_http1(conn, server);
    }
    keldon_httpd_run_hooks(server, KELDON_SPHASE_CLOSE, nullptr, conn);
}

void keldon_connection_serve_http1(keldon_conn* conn, keldon_httpd* server) noexcept {
    if (conn == nullptr) {
        return;
    }
    const uint32_t max_requests = server != nullptr ? server->max_requests : 0;
    for (uint32_t count = 1;; ++count) {
        request_scope scope;
        if (!scope.ok()) {
            return;
        }
        if (run_server(server, KELDON_SPHASE_CONNECTION, nullptr, conn) == KELDON_HOOK_ABORT) {
            return;
        }
        keldon_request* r = keldon_request_new(scope.pool(), 0, conn, 1);
        if (r == nullptr) {
            return;
        }
        // Released before its scope goes (the request lives in the scope's pool).
        keldon::detail::released<keldon_request> hold(r);
        if (!keldon_request_parse_line(r) && keldon_error_get() == EPIPE && r->status == 0) {
            // The peer closed (or the read failed) before a whole head came: no answer.
            keldon_conn_set_request(conn, nullptr);
            return;
        }
        keldon_conn_set_phase(conn, KELDON_CONN_BUSY);
        if (max_requests != 0 && count >= max_requests) {
            r->keepalive_requested = 0;
            r->keepalive_allowed = 0;
        } else {
            r->keepalive_allowed = r->keepalive_requested;
        }
        keldon_request_process(r);
        // Waiting for the next request, or lingering before the close: room for another
        // connection when the server runs out.
        keldon_conn_set_phase(conn, KELDON_CONN_IDLE);

        // Bytes of an unread body would be taken for the next request: keep-alive needs
        // the body read to its end.
        bool keep = r->keepalive_requested && r->keepalive_allowed && keldon_conn_is_alive(conn) &&
                    keldon_request_discard_body(r);
        keldon_conn_set_request(conn, nullptr);
        if (!keep) {
            if (r->status >= 400) {
                keldon_conn_close_gracefully(conn);
            }
            return;
        }
        // Pipelined bytes already read move to the front; they are the next request.
        keldon_conn_compact(conn);
    }
}

// ---- request processing -------------------------------------------------------------------

void keldon_request_process(keldon_request* request) noexcept {
    if (request == nullptr) {
        return;
    }
    keldon_request* r = request;
    if (run_phases(r) == outcome::quit) {
        return;
    }
    if (!r->http11_required) {
        if (r->response_begun) {
            keldon_response_finish(r);
        } else if (!keldon_response_send_error(r)) {
            return;
        }
    }
    if (r->host != nullptr) {
        run_host(r, KELDON_HPHASE_DONE);
    }
    run_server(keldon_request_server(r), KELDON_SPHASE_DONE, r, nullptr);
}

void keldon_request_process_h2(keldon_request* request, uint32_t* http11_required) noexcept {
    if (request == nullptr) {
        if (http11_required != nullptr) {
            *http11_required = 0;
        }
        return;
    }
    keldon_request* r = request;
    bool built = keldon_string_copy(r->request_line, r->method_name) &&
                 keldon_string_append(r->request_line, " ") &&
                 keldon_string_append_string(r->request_line, r->uri) &&
                 keldon_string_append(r->request_line, " HTTP/2.0");
    if (!built) {
        keldon_request_set_status(r, 500);
    } else {
        keldon_httpd* server = keldon_request_server(r);
        uint32_t limit = server != nullptr ? server->request_line_limit : KELDON_NEVER;
        if (limit != KELDON_NEVER && keldon_string_length(r->request_line) > limit) {
            keldon_request_set_status(r, 414);
        }
    }
    keldon_request_process(r);
    if (http11_required != nullptr) {
        *http11_required = r->http11_required;
    }
}

int keldon_request_set_follow_local_redirects(keldon_request* request, int on) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->follow_local_redirects = on ? 1 : 0;
    return 1;
}

int keldon_request_discard_body(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // A chunked body not yet decoded still has Transfer-Encoding (decoding removes it).
    bool chunked = request->body == nullptr && keldon_request_has_header(request, "Transfer-Encoding");
    // Reading now would send the interim answer after the final one: a body the client
    // still holds back is never asked for.
    if (request->expects_continue && !request->continue_sent && request->headers_sent &&
        request->body == nullptr && (chunked || request->body_consumed < request->content_length)) {
        return fail(ECANCELED);
    }
    if (chunked) {
        // Framed to its end and dropped: none of its bytes may be taken for the next request.
        return keldon::detail::discard_chunked_body(request);
    }
    char scrap[kDiscardPiece];
    for (;;) {
        int64_t n = keldon_request_read(request, scrap, sizeof scrap);
        if (n == 0) {
            return 1;
        }
        if (n < 0) {
            return 0;
        }
    }
}
