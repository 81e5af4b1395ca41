// Shared pieces of the request-module tests: the key registries with the modules under test
// installed, a configuration cursor over a text, and a real engine server on loopback whose
// hosts carry the engine's default routines, the modules' data, a document root with a few
// files and two test routes:
//   /_env      the request's CGI environment (host phase 9 included), one NAME=VALUE a line
//   .../_echo  "got N", N the length of the request body as a handler reads it (host phase
//              2, after the modules' phase-2 hooks)
// The accept loop runs on a thread of its own between start() and stop().
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <strings.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "certs/cert.h"
#include "http/body.h"
#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tls.h"
#include "modules/certvars.h"
#include "modules/httpparams.h"
#include "modules/rpaf.h"
#include "modules/stats.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/xml.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/hosts.h"
#include "server/module.h"
#include "tests/http/conn_support.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/pool_fixture.h"

namespace keldon::test {

inline int env_route(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    if (keldon_string_compare(r->decoded_path, "/_env", 0) != 0) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_strmap* env = keldon_request_cgi_environment(r);
    std::string body;
    for (uint32_t i = 0, n = keldon_strmap_count(env); i < n; ++i) {
        auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(env->entries, i));
        body += std::string(keldon_string_cstr(e->name)) + "=" + keldon_string_cstr(e->value) + "\n";
    }
    keldon_request_set_status(r, 200);
    keldon_response_set_content_type(r, "text/plain");
    keldon_response_set_content_length(r, body.size());
    keldon_response_write(r, body.data(), body.size());
    return KELDON_HOOK_HANDLED;
}

inline int echo_route(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    std::string path = keldon_string_cstr(r->decoded_path);
    if (path.size() < 6 || path.compare(path.size() - 6, 6, "/_echo") != 0) {
        return KELDON_HOOK_CONTINUE;
    }
    std::string body;
    char piece[4096];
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
    body = "got " + std::to_string(body.size());
    keldon_request_set_status(r, 200);
    keldon_response_set_content_type(r, "text/plain");
    keldon_response_set_content_length(r, body.size());
    keldon_response_write(r, body.data(), body.size());
    return KELDON_HOOK_HANDLED;
}

// A self-signed certificate with a subject of several components, made once per process
// and removed at its exit.
struct TestCert {
    temp_dir dir;
    std::string key = dir.file("host.key");
    std::string pem = dir.file("host.pem");
    bool ok = shell("cd " + shell_quote(dir.path()) +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout host.key -out host.pem -days 2"
                    " -subj '/C=FR/O=Keldon Test/CN=localhost' -addext subjectAltName=DNS:localhost")
                  .status == 0;
    static const TestCert& get() {
        static const TestCert c;
        return c;
    }
    // Copies the key and the certificate into the folder, made when it is missing.
    bool copy_to(const std::string& folder) const {
        return ok && shell("mkdir -p " + shell_quote(folder) + " && cp " + shell_quote(key) + " " +
                           shell_quote(pem) + " " + shell_quote(folder))
                             .status == 0;
    }
};

class ModuleTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        keldon_tls_init();
        ASSERT_EQ(keldon_errlist_create(), 1);
        errors_seen_ = keldon_errlist_count();
        // The accept loop allocates in the server's pool from its own thread.
        spool_ = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        ASSERT_NE(spool_, nullptr);
        ASSERT_EQ(keldon_conf_init(&cursor_, pool_), 1);
        ASSERT_EQ(keldon_module_registries_create(spool_), 1);
        keldon_module_registries* r = &keldon_module_keys;
        ASSERT_TRUE(keldon_rpaf_install(r) && keldon_stats_server_install(r) && keldon_certvars_install(r) &&
                    keldon_httpparams_install(r) && keldon_stats_install(r));
        ASSERT_TRUE(write_file(root_.file("index.html"), "<p>index</p>"));
        ASSERT_TRUE(write_file(root_.file("page.htm"), "<p>page</p>"));
        ASSERT_TRUE(write_file(root_.file("pic.png"), "PNG!"));
        ASSERT_TRUE(write_file(root_.file("a.txt"), "0123456789"));
        ASSERT_EQ(std::system(("mkdir -p " + shell_quote(root_.file("upload"))).c_str()), 0);
        ASSERT_TRUE(write_file(root_.file("upload/u.txt"), "upload"));
        new_server();
    }
    void TearDown() override {
        stop();
        if (server_ != nullptr) {
            keldon_object_release(server_);
        }
        for (keldon_tls_ctx& c : tls_) {
            keldon_tls_ctx_free(&c);
        }
        keldon_conf_close(&cursor_);
        keldon_object_release(spool_);
        PoolTest::TearDown();
    }

    void new_server() {
        server_ = keldon_httpd_new(spool_, KELDON_OBJ_OWN_MUTEX, 20);
        ASSERT_NE(server_, nullptr);
        server_->poll_timeout = 50;
        ASSERT_EQ(keldon_httpd_set_software(server_, "Test/1.0"), 1);
        ASSERT_EQ(keldon_object_set_keyreg(server_, keldon_module_keys.server_registry), 1);
        keldon_httpd_set_request_keyreg(server_, keldon_module_keys.request_registry);
        ASSERT_EQ(keldon_stats_server_conf_create(server_), 1);
        ASSERT_EQ(keldon_rpaf_conf_create(server_), 1);
    }

    // A TLS context with the test certificate; its chain goes to *chain when asked (the
    // caller releases it).
    keldon_tls_ctx* tls_context(keldon_array** chain = nullptr) {
        const TestCert& cert = TestCert::get();
        EXPECT_TRUE(cert.ok);
        std::string pem = read_file(cert.pem);
        keldon_array* certs = keldon_cert_load_chain_pem(pem.c_str());
        EVP_PKEY* key = keldon_cert_load_key_pem(read_file(cert.key).c_str());
        EXPECT_NE(certs, nullptr);
        EXPECT_NE(key, nullptr);
        tls_.emplace_back();
        keldon_tls_ctx* ctx = &tls_.back();
        EXPECT_EQ(keldon_tls_ctx_new_server_mem(ctx, key, certs), 1);
        EVP_PKEY_free(key);
        if (chain != nullptr) {
            *chain = certs;
        } else if (certs != nullptr) {
            keldon_object_release(certs);
        }
        return ctx;
    }

    // A host on 127.0.0.1 as the host reader makes it (named when a name is given, rooted in
    // root_ unless another folder is given), with the data of the modules under test (their
    // init), served by the server (borrowed).
    keldon_host* add_host(uint16_t port, keldon_tls_ctx* tls = nullptr, const char* name = nullptr,
                          const std::string& root = {}) {
        const std::string& folder = root.empty() ? root_.path() : root;
        keldon_host* h = keldon_host_new(spool_, KELDON_OBJ_OWN_MUTEX, nullptr, port, tls, folder.c_str());
        EXPECT_NE(h, nullptr);
        if (h == nullptr) {
            return nullptr;
        }
        bool ok = keldon_host_add_address_text(h, "127.0.0.1") &&
                  keldon_object_set_keyreg(h, keldon_module_keys.host_registry) &&
                  keldon_host_set_options(h, KELDON_HOST_ENABLED) && keldon_host_add_default_routines(h) &&
                  keldon_host_add_mime_type(h, "html", "text/html") &&
                  keldon_host_add_mime_type(h, "htm", "text/html; charset=utf-8") &&
                  keldon_host_add_mime_type(h, "png", "image/png") &&
                  keldon_host_add_mime_type(h, "txt", "text/plain") &&
                  keldon_host_add_hook(h, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, env_route) &&
                  keldon_host_add_hook(h, KELDON_HPHASE_MAPPED, KELDON_HOOK_LAST, echo_route);
        if (name != nullptr) {
            ok = ok && keldon_host_add_name(h, name);
        }
        ok = ok && keldon_certvars_conf_create(h) && keldon_httpparams_conf_create(h) &&
             keldon_stats_conf_create(h) && keldon_httpd_add_host(server_, h);
        EXPECT_TRUE(ok);
        keldon_object_release(h);
        return ok ? h : nullptr;
    }

    void start() {
        ASSERT_EQ(keldon_httpd_start(server_), 1);
        keldon_httpd_set_running(server_);
        loop_ = std::thread([this] {
            keldon_thread_context_ensure();
            while (keldon_httpd_is_running(server_)) {
                keldon_httpd_serve_once(server_);
            }
            keldon_thread_context_free();
        });
    }
    void stop() {
        if (loop_.joinable()) {
            keldon_httpd_stop_after(server_, 0);
            loop_.join();
        }
    }

    // Loads a document the way the loader does: parsed, normalised, set as the root.
    void load(const std::string& xml) {
        keldon_xmlparser* p = keldon_xmlparser_new(pool_, KELDON_OBJ_UNREGISTERED);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(keldon_xmlparser_feed(p, xml.data(), xml.size()), 1) << xml;
        ASSERT_EQ(keldon_xmlparser_feed(p, nullptr, 0), 1) << xml;
        keldon_xmlnode* root = keldon_xmlparser_root(p);
        ASSERT_NE(root, nullptr);
        keldon_xmlnode_normalize(root, 1);
        ASSERT_EQ(keldon_conf_set_root(&cursor_, root), 1);
        keldon_object_release(root);
        keldon_object_release(p);
    }
    // Loads <root>section</root> and runs the configure routine inside its first element,
    // as the framework enters a module's section. The routine's result.
    int configure(const std::string& section, const char* name, int (*routine)(void*, keldon_conf_cursor*),
                  void* object) {
        load("<root>" + section + "</root>");
        EXPECT_EQ(keldon_conf_enter(&cursor_, "root", 0), 1);
        EXPECT_EQ(keldon_conf_enter(&cursor_, name, 0), 1);
        int result = routine(object, &cursor_);
        keldon_conf_leave(&cursor_);
        keldon_conf_leave(&cursor_);
        return result;
    }

    // Messages the error list gained since the test began.
    std::vector<std::string> new_errors() {
        std::vector<std::string> out;
        for (uint32_t i = errors_seen_, n = keldon_errlist_count(); i < n; ++i) {
            const keldon_errlist_entry* e = keldon_errlist_get(i);
            out.emplace_back(e != nullptr && e->message != nullptr ? keldon_string_cstr(e->message) : "?");
        }
        return out;
    }

    // One raw HTTP/1.1 exchange on a new connection (the server closes after it).
    std::string exchange(uint16_t port, const std::string& bytes, const char* from = "127.0.0.1") {
        Client c;
        if (!c.connect(from, port)) {
            return "<no connection>";
        }
        c.send(bytes);
        return c.read_all();
    }
    static std::string get(const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
    }
    // A curl run against the server; its output (standard error joined in).
    static std::string curl(const std::string& args) {
        return shell("curl -sS --max-time 20 " + args).output;
    }
    // The environment lines of /_env as a multimap-like list of pairs, in order.
    static std::vector<std::pair<std::string, std::string>> env_lines(const std::string& body) {
        std::vector<std::pair<std::string, std::string>> out;
        size_t pos = 0;
        while (pos < body.size()) {
            size_t eol = body.find('\n', pos);
            std::string line = body.substr(pos, eol - pos);
            size_t eq = line.find('=');
            out.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
            pos = eol == std::string::npos ? body.size() : eol + 1;
        }
        return out;
    }

public:
    // The status line and a header of a raw response ("<none>" when absent).
    static std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
    static std::string header_of(const std::string& raw, const std::string& name) {
        std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
        size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            if (strncasecmp(head.c_str() + pos, (name + ": ").c_str(), name.size() + 2) == 0) {
                size_t eol = head.find("\r\n", pos);
                return head.substr(pos + name.size() + 2, eol - pos - name.size() - 2);
            }
        }
        return "<none>";
    }

protected:
    keldon_mempool* spool_ = nullptr;
    keldon_httpd* server_ = nullptr;
    keldon_conf_cursor cursor_{};
    temp_dir root_;
    std::deque<keldon_tls_ctx> tls_{};  // hosts keep pointers into it
    std::thread loop_;
    uint32_t errors_seen_ = 0;
};

}  // namespace keldon::test
