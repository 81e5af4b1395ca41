// keldon-testserver: the engine set up as the server core sets it up, for end-to-end
// tests. One nameless host per port (plain, and TLS when a key and certificate are
// given), bound to loopback, with the engine's default routines (aliases, directory
// redirects, index files, MIME types, static files) and a few routes under "/_test/"
// that drive the pipeline's less common roads:
//   /_test/echo                  the request body back (read on demand, 100-continue; a
//                                chunked body is decoded first)
//   /_test/redirect?/path        302 to a local path (followed internally)
//   /_test/redirect-cookie?/path the same with a Set-Cookie header (not followed)
//   /_test/internal?/path        internal redirect (the request restarts)
//   /_test/abort                 host phase 0 aborts: no response, keep-alive off
//   any file with query "abort"  host phase 4 aborts: no response, keep-alive kept
// With --basic PREFIX=USER:PASSWORD the paths under PREFIX need those Basic credentials;
// with --dechunk-limit N chunked request bodies are decoded after mapping, as the HTTP
// parameters module does, up to N bytes. The --cgi options (tests/http/testserver/cgi_route.h)
// run scripts under URL prefixes through the engine's CGI runner.
// Prints one "listening PORT plain|tls" line per listener, then "ready". SIGTERM stops
// the server with the grace period given; the program ends when the engine has. With
// --http2 the TLS port offers "h2" too.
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
#include "tests/http/testserver/cgi_route.h"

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
    std::vector<std::string> index_files;
    std::vector<std::pair<std::string, std::string>> basic;  // path prefix, "user:password"
    uint32_t dechunk_limit = 0;                              // 0: bodies left as they came
    bool http2 = false;                                      // offer "h2" on the TLS port
};

const options* g_options = nullptr;

void usage() {
    std::fprintf(stderr,
                 "usage: keldon-testserver --root DIR --port N [--tls-port N --key K --cert C]\n"
                 "       [--bind ADDR] [--max-requests N] [--timeout MS] [--line-limit N]\n"
                 "       [--header-limit N] [--max-connections N] [--grace MS]\n"
                 "       [--alias /virtual=DIR]... [--mime EXT=TYPE]... [--index NAME]...\n"
                 "       [--basic /PREFIX=USER:PASSWORD]... [--dechunk-limit N] [--http2]\n");
    std::fputs(testserver::cgi_usage(), stderr);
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
        if (a == "--http2") {
            o->http2 = true;
            continue;
        }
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
        } else if (a == "--index") {
            o->index_files.emplace_back(v);
        } else if (a == "--basic" && split_pair(v, &kv) && kv.second.find(':') != std::string::npos) {
            o->basic.push_back(kv);
        } else if (testserver::cgi_parse_option(a, v, &testserver::g_cgi)) {
            // a CGI option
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
        } else if (a == "--dechunk-limit") {
            o->dechunk_limit = n;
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
    if (!keldon_request_read_body(r, kMax)) {
        if (r->status == 0) {
            keldon_request_set_status(r, 400);
        }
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

// Host phase 2: Basic credentials for the protected prefixes, checked as the access
// control module checks them; a refusal answers with the challenge.
int basic_check(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    for (const auto& [prefix, account] : g_options->basic) {
        // The prefix as the pattern: the path equals it or lies under it.
        uint32_t flags = KELDON_CMP_PREFIX | KELDON_CMP_NOCASE | KELDON_CMP_SWAP;
        if (keldon_string_compare(r->decoded_path, prefix.c_str(), flags) < 0) {
            continue;
        }
        keldon_string* presented = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, "");
        bool ok = presented != nullptr && keldon_request_auth_basic(r, presented) &&
                  keldon_auth_secret_equal(keldon_string_cstr(presented), keldon_string_length(presented),
                                           account.data(), account.size());
        if (presented != nullptr) {
            keldon_object_release(presented);
        }
        if (ok && keldon_request_set_auth(r, "Basic", account.substr(0, account.find(':')).c_str())) {
            return KELDON_HOOK_CONTINUE;
        }
        if (!keldon_request_auth_challenge(r, "Keldon test area")) {
            keldon_request_set_status(r, 500);
        }
        return KELDON_HOOK_HANDLED;
    }
    return KELDON_HOOK_CONTINUE;
}

// Host phase 2: a chunked body decoded whole before any handler sees the request; a
// refused body is answered with the status the decoder set.
int dechunk_body(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    return keldon_request_read_body(r, g_options->dechunk_limit) ? KELDON_HOOK_CONTINUE : KELDON_HOOK_RESPOND;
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
    bool ok = keldon_host_add_address_text(h, o.bind.c_str()) && keldon_host_set_http2(h, o.http2 ? 1 : 0) &&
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
    for (const std::string& name : o.index_files) {
        ok = ok && keldon_host_add_index_file(h, name.c_str());
    }
    // The engine's defaults as the server core registers them.
    ok = ok && keldon_host_add_hook(h, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias) &&
         keldon_host_add_hook(h, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, test_routes) &&
         keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST, test_abort) &&
         keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST, keldon_hook_directory_slash) &&
         keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_MIDDLE, keldon_hook_directory_index) &&
         keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_LAST, keldon_response_send_file) &&
         keldon_host_add_hook(h, KELDON_HPHASE_TYPE, KELDON_HOOK_LAST, keldon_hook_content_type);
    if (!o.basic.empty()) {
        ok = ok && keldon_host_add_hook(h, KELDON_HPHASE_MAPPED, KELDON_HOOK_MIDDLE, basic_check);
    }
    if (o.dechunk_limit != 0) {
        ok = ok && keldon_host_add_hook(h, KELDON_HPHASE_MAPPED, KELDON_HOOK_LAST, dechunk_body);
    }
    ok = ok && testserver::cgi_add_to_host(h);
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
    g_options = &o;
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!keldon_init()) {
        return fail_start("library start-up");
    }
    if (!testserver::cgi_open_log(&testserver::g_cgi)) {
        return fail_start("CGI log");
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
    // HTTP/2 only when asked for (--http2), with the default stream limit and window.
    keldon_httpd_set_limits(server, o.max_requests, announce, o.max_connections, o.timeout_ms, o.line_limit,
                            o.header_limit, o.http2 ? 0 : 1, 0, 0);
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
