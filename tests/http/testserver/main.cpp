// keldon-testserver: the engine set up as the server core sets it up, for end-to-end
// tests. One nameless host per port (plain, and TLS when a key and certificate are
// given), bound to loopback, with the default hooks, a small file handler and a few
// routes under "/_test/" that drive the pipeline's less common roads:
//   /_test/echo                  the request body back (read on demand, 100-continue)
//   /_test/redirect?/path        302 to a local path (followed internally)
//   /_test/redirect-cookie?/path the same with a Set-Cookie header (not followed)
//   /_test/internal?/path        internal redirect (the request restarts)
//   /_test/abort                 host phase 0 aborts: no response, keep-alive off
//   any file with query "abort"  host phase 4 aborts: no response, keep-alive kept
// Prints one "listening PORT plain|tls" line per listener, then "ready". SIGTERM stops
// the server with the grace period given; the program ends when the engine has.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/socket.h"
#include "http/static.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_term(int) {
    g_stop = 1;
}

struct options {
    std::string root;
    std::string bind = "127.0.0.1";
    uint32_t port = 0;
    uint32_t tls_port = 0;
    std::string key, cert;
    uint32_t max_requests = 15;
    uint32_t timeout_ms = 10000;
    uint32_t line_limit = 4096;
    uint32_t header_limit = 8192;
    uint32_t max_connections = 64;
    int32_t grace_ms = 0;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::vector<std::pair<std::string, std::string>> mime;
};

void usage() {
    std::fprintf(stderr,
                 "usage: keldon-testserver --root DIR --port N [--tls-port N --key K --cert C]\n"
                 "       [--bind ADDR] [--max-requests N] [--timeout MS] [--line-limit N]\n"
                 "       [--header-limit N] [--max-connections N] [--grace MS]\n"
                 "       [--alias /virtual=DIR]... [--mime EXT=TYPE]...\n");
}

bool split_pair(const char* text, std::pair<std::string, std::string>* out) {
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr || eq == text) {
        return false;
    }
    *out = {std::string(text, eq), std::string(eq + 1)};
    return true;
}

bool parse_number(const char* text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v > 0xFFFFFFFFul) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_args(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* v = argv[++i];
        uint32_t n = 0;
        std::pair<std::string, std::string> kv;
        if (a == "--root") {
            o->root = v;
        } else if (a == "--bind") {
            o->bind = v;
        } else if (a == "--key") {
            o->key = v;
        } else if (a == "--cert") {
            o->cert = v;
        } else if (a == "--alias" && split_pair(v, &kv)) {
            o->aliases.push_back(kv);
        } else if (a == "--mime" && split_pair(v, &kv)) {
            o->mime.push_back(kv);
        } else if (!parse_number(v, &n)) {
            return false;
        } else if (a == "--port") {
            o->port = n;
        } else if (a == "--tls-port") {
            o->tls_port = n;
        } else if (a == "--max-requests") {
            o->max_requests = n;
        } else if (a == "--timeout") {
            o->timeout_ms = n;
        } else if (a == "--line-limit") {
            o->line_limit = n;
        } else if (a == "--header-limit") {
            o->header_limit = n;
        } else if (a == "--max-connections") {
            o->max_connections = n;
        } else if (a == "--grace") {
            o->grace_ms = static_cast<int32_t>(n);
        } else {
            return false;
        }
    }
    bool tls_ok = o->tls_port == 0 || (!o->key.empty() && !o->cert.empty());
    return !o->root.empty() && o->port > 0 && o->port < 65536 && o->tls_port < 65536 && tls_ok;
}

// ---- request routines ---------------------------------------------------------------

std::string_view text(const keldon_string* s) {
    return {keldon_string_cstr(s), keldon_string_length(s)};
}

int respond_text(keldon_request* r, uint32_t status, std::string_view body) {
    keldon_request_set_status(r, status);
    keldon_response_set_content_type(r, "text/plain");
    keldon_response_set_content_length(r, body.size());
    keldon_response_write(r, body.data(), body.size());
    return KELDON_HOOK_HANDLED;
}

// The body, read as a handler reads it: on demand, in pieces, up to a bound.
int echo_body(keldon_request* r) {
    constexpr uint64_t kMax = 1 << 20;
    if (keldon_request_content_length(r) > static_cast<int64_t>(kMax)) {
        keldon_request_set_status(r, 413);
        return KELDON_HOOK_RESPOND;
    }
    std::string body;
    char piece[1000];
    for (;;) {
        int64_t n = keldon_request_read(r, piece, sizeof piece);
        if (n < 0) {
            keldon_request_set_status(r, 400);
            return KELDON_HOOK_RESPOND;
        }
        if (n == 0) {
            break;
        }
        body.append(piece, static_cast<size_t>(n));
    }
    return respond_text(r, 200, body);
}

// Host phase 0: the test routes.
int test_routes(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    std::string_view path = text(r->decoded_path);
    std::string query(text(r->query));
    if (path.substr(0, 7) != "/_test/") {
        return KELDON_HOOK_CONTINUE;
    }
    std::string_view route = path.substr(7);
    if (route == "echo") {
        return echo_body(r);
    }
    if (route == "redirect" || route == "redirect-cookie") {
        if (route == "redirect-cookie") {
            keldon_response_add_header(r, "Set-Cookie", "visited=1");
        }
        keldon_response_set_header(r, "Location", query.c_str());
        keldon_request_set_status(r, 302);
        return KELDON_HOOK_HANDLED;
    }
    if (route == "internal") {
        keldon_response_redirect(r, query.c_str(), 0, 0, 1);
        return KELDON_HOOK_HANDLED;
    }
    if (route == "abort") {
        return KELDON_HOOK_ABORT;
    }
    return KELDON_HOOK_CONTINUE;
}

// Host phase 4, before the file handler: a handler that gives up on the request.
int test_abort(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    return text(r->query) == "abort" ? KELDON_HOOK_ABORT : KELDON_HOOK_CONTINUE;
}

// Host phase 4, last: the mapped file with its MIME type and length.
int send_file(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r->file_status.flags & KELDON_FILEINFO_DIRECTORY) {
        return KELDON_HOOK_CONTINUE;
    }
    if (r->method != KELDON_METHOD_GET && r->method != KELDON_METHOD_HEAD) {
        keldon_response_set_always_header(r, "Allow", "OPTIONS, HEAD, GET");
        keldon_request_set_status(r, 405);
        return KELDON_HOOK_HANDLED;
    }
    int fd = ::open(keldon_string_cstr(r->file_path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        keldon_request_set_status_errno(r, errno);
        return KELDON_HOOK_HANDLED;
    }
    keldon_request_set_status(r, 200);
    keldon_response_set_content_type(r,
                                     keldon_host_mime_for_path(r->host, keldon_string_cstr(r->file_path), 1));
    keldon_response_set_content_length(r, r->file_status.size);
    if (keldon_response_send_headers(r)) {
        char buf[32768];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0 || !keldon_response_write(r, buf, static_cast<uint64_t>(n))) {
                break;
            }
        }
    }
    ::close(fd);
    return KELDON_HOOK_HANDLED;
}

// ---- set-up -----------------------------------------------------------------------------

constexpr std::pair<const char*, const char*> kMimeTypes[] = {
    {"html", "text/html"},     {"txt", "text/plain"},        {"css", "text/css"},
    {"js", "text/javascript"}, {"json", "application/json"}, {"png", "image/png"},
};

keldon_host* make_host(keldon_mempool* pool, const options& o, uint16_t port, keldon_tls_ctx* tls) {
    keldon_host* h = keldon_host_new(pool, KELDON_OBJ_OWN_MUTEX, nullptr, port, tls, o.root.c_str());
    if (h == nullptr) {
        return nullptr;
    }
    bool ok = keldon_host_add_address_text(h, o.bind.c_str()) && keldon_host_set_http2(h, 0) &&
              keldon_host_set_options(h, KELDON_HOST_ENABLED);
    for (const auto& [ext, type] : kMimeTypes) {
        ok = ok && keldon_host_add_mime_type(h, ext, type);
    }
    for (const auto& [ext, type] : o.mime) {
        ok = ok && keldon_host_add_mime_type(h, ext.c_str(), type.c_str());
    }
    for (const auto& [virt, real] : o.aliases) {
        ok = ok && keldon_host_set_alias(h, virt.c_str(), real.c_str());
    }
    // The engine's defaults as the server core registers them; the file handler stands
    // in for the static-file handler.
    ok = ok && keldon_host_add_hook(h, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias) &&
         keldon_host_add_hook(h, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, test_routes) &&
         keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST, test_abort) &&
         keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_LAST, send_file);
    if (!ok) {
        keldon_object_release(h);
        return nullptr;
    }
    return h;
}

int fail_start(const char* what) {
    char reason[256];
    keldon_error_last_text(reason, sizeof reason);
    std::fprintf(stderr, "keldon-testserver: %s: %s\n", what, reason);
    return 1;
}

void print_listeners(keldon_httpd* server) {
    uint32_t n = keldon_array_count(server->sockets);
    for (uint32_t i = 0; i < n; ++i) {
        auto* s = static_cast<keldon_socket*>(keldon_array_get(server->sockets, i));
        auto* l = static_cast<keldon_listener*>(keldon_vector_get(server->listeners, i));
        keldon_ipaddr addr;
        uint16_t port = 0;
        if (s != nullptr && keldon_os_socket_local_address(&s->os, &addr, &port)) {
            std::printf("listening %u %s\n", port,
                        l != nullptr && l->default_ctx != nullptr ? "tls" : "plain");
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_args(argc, argv, &o)) {
        usage();
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!keldon_init()) {
        return fail_start("library start-up");
    }
    keldon_tls_init();
    keldon_mempool* pool = keldon_thread_get_pool(KELDON_BASE);
    keldon_tls_ctx tls{nullptr, 0};
    if (o.tls_port != 0 && !keldon_tls_ctx_new_server(&tls, o.key.c_str(), o.cert.c_str())) {
        return fail_start("TLS context");
    }

    keldon_httpd* server = keldon_httpd_new(pool, KELDON_OBJ_OWN_MUTEX, o.max_connections);
    if (server == nullptr) {
        return fail_start("server");
    }
    uint32_t announce = o.timeout_ms;  // ms, announced in seconds
    keldon_httpd_set_software(server, "keldon-testserver");
    // HTTP/2 is not offered: the engine serves HTTP/1.1 only for now.
    keldon_httpd_set_limits(server, o.max_requests, announce, o.max_connections, o.timeout_ms, o.line_limit,
                            o.header_limit, 1, 0, 0);
    keldon_keyreg* keys = keldon_keyreg_new(pool, KELDON_OBJ_OWN_MUTEX);
    if (keys == nullptr) {
        return fail_start("key registry");
    }
    keldon_httpd_set_request_keyreg(server, keys);
    keldon_object_release(keys);

    keldon_host* plain = make_host(pool, o, static_cast<uint16_t>(o.port), nullptr);
    if (plain == nullptr || !keldon_httpd_add_host(server, plain)) {
        return fail_start("plain host");
    }
    keldon_object_release(plain);
    if (o.tls_port != 0) {
        keldon_host* secure = make_host(pool, o, static_cast<uint16_t>(o.tls_port), &tls);
        if (secure == nullptr || !keldon_httpd_add_host(server, secure)) {
            return fail_start("TLS host");
        }
        keldon_object_release(secure);
    }
    if (!keldon_httpd_start(server)) {
        return fail_start("listen");
    }
    keldon_httpd_set_running(server);
    print_listeners(server);

    bool stopping = false;
    while (keldon_httpd_is_running(server)) {
        if (g_stop && !stopping) {
            stopping = true;
            keldon_httpd_stop_after(server, o.grace_ms);
        }
        keldon_httpd_serve_once(server);
    }
    keldon_object_release(server);
    keldon_tls_ctx_free(&tls);
    keldon_cleanup();
    return 0;
}
