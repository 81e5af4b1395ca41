// A real engine for the ACME tests: hosts on loopback serving a folder of their own (TLS
// ones with the test authority's listener certificate), the accept loop on a thread of its
// own between start() and the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "certs/cert.h"
#include "http/host.h"
#include "http/server.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "server/hosts.h"
#include "tests/certs/support/acme_support.h"
#include "tests/server/fixtures/support.h"

namespace keldon::test {

class acme_engine {
public:
    acme_engine() {
        pool_ = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 20);
        server_->poll_timeout = 50;
        const TestCa& ca = acme_pki::get().ca;
        keldon_array* chain = keldon_cert_load_chain_pem(read_file(ca.path("srv.pem")).c_str());
        EVP_PKEY* key = keldon_cert_load_key_pem(read_file(ca.path("srv.key")).c_str());
        tls_ok_ = chain != nullptr && key != nullptr && keldon_tls_ctx_new_server_mem(&tls_, key, chain);
        EVP_PKEY_free(key);
        if (chain != nullptr) {
            keldon_object_release(chain);
        }
    }
    ~acme_engine() {
        keldon_httpd_stop_after(server_, 0);
        if (loop_.joinable()) {
            loop_.join();
        }
        keldon_object_release(server_);
        keldon_tls_ctx_free(&tls_);
        keldon_object_release(pool_);
    }
    acme_engine(const acme_engine&) = delete;
    acme_engine& operator=(const acme_engine&) = delete;

    keldon_httpd* server() { return server_; }
    // The folder the hosts serve.
    std::string folder() const { return dir_.path(); }
    // A host on the port (named when a name is given) with the engine's default routines.
    bool add_host(uint16_t port, bool tls, const char* name = nullptr) {
        if (tls && !tls_ok_) {
            return false;
        }
        keldon_host* h = keldon_host_new(pool_, KELDON_OBJ_OWN_MUTEX, nullptr, port, tls ? &tls_ : nullptr,
                                         dir_.path().c_str());
        bool ok = h != nullptr && keldon_host_add_address_text(h, "127.0.0.1") &&
                  (name == nullptr || keldon_host_add_name(h, name)) && keldon_host_add_default_routines(h) &&
                  keldon_host_set_options(h, KELDON_HOST_ENABLED) && keldon_httpd_add_host(server_, h);
        if (h != nullptr) {
            keldon_object_release(h);
        }
        return ok;
    }
    bool start() {
        if (keldon_httpd_start(server_) != 1) {
            return false;
        }
        keldon_httpd_set_running(server_);
        loop_ = std::thread([this] {
            keldon_thread_context_ensure();
            while (keldon_httpd_is_running(server_)) {
                keldon_httpd_serve_once(server_);
            }
            keldon_thread_context_free();
        });
        return true;
    }
    // The host of that display name, or null.
    keldon_host* named(const char* name) {
        for (uint32_t i = 0; keldon_host* h = keldon_httpd_get_host(server_, i); ++i) {
            keldon_string* d = keldon_host_get_display_name(h);
            if (d != nullptr && keldon_string_compare(d, name, 0) == 0) {
                return h;
            }
        }
        return nullptr;
    }

private:
    temp_dir dir_;
    keldon_mempool* pool_ = nullptr;
    keldon_httpd* server_ = nullptr;
    keldon_tls_ctx tls_{nullptr, 0};
    bool tls_ok_ = false;
    std::thread loop_;
};

}  // namespace keldon::test
