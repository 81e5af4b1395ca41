// Shared by the ACME tests: the test authorities and the process set-up (trust store and
// upstream pool), the scripted CA of support/scripted_ca.py, pebble with its challenge test
// server, a root folder with an account key, and a bot with one account whose orders the
// tests queue and watch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_order.h"
#include "certs/cert.h"
#include "certs/keygen.h"
#include "gateways/upstream_pool.h"
#include "http/tls.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/server/fixtures/conf_text.h"
#include "tests/server/fixtures/support.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_ca.h"

namespace keldon::test {

inline std::string certs_support(const std::string& name) {
    return std::string(KELDON_CERTS_SUPPORT) + "/" + name;
}

// Waits in steps of 20 ms until ready() holds; false after ms.
inline bool wait_until(const std::function<bool()>& ready, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The authorities, made once per process: "root" signs the listener certificate "srv" (for
// localhost and 127.0.0.1) that the client trusts; "stranger" signs "bad" for the same names.
class acme_pki {
public:
    static acme_pki& get() {
        static acme_pki p;
        return p;
    }
    bool ok = false;
    TestCa ca;

private:
    acme_pki() {
        ok = ca.create() && ca.make_root("root", "ACME Test Root") &&
             ca.make_cert("srv", "localhost", "root", false, "127.0.0.1") &&
             ca.make_root("stranger", "Nobody Root") &&
             ca.make_cert("bad", "localhost", "stranger", false, "127.0.0.1");
    }
};

// The library, TLS, the trust store (the test root alone) and the upstream pool, once per
// process.
inline bool acme_process_ready() {
    static bool ok = [] {
        if (!keldon_init() || !acme_pki::get().ok) {
            return false;
        }
        keldon_tls_init();
        acme_pki::get().ca.trust("root");
        return keldon_upstream_pool_init() == 1;
    }();
    return ok && keldon_thread_context_ensure();
}

// support/scripted_ca.py on three ports of its own choosing.
class scripted_ca {
public:
    bool start() {
        const TestCa& ca = acme_pki::get().ca;
        if (!process_.start({"/usr/bin/python3", certs_support("scripted_ca.py"), ca.path("srv.pem"),
                             ca.path("srv.key"), ca.path("bad.pem"), ca.path("bad.key"), ca.path("root.pem"),
                             ca.path("root.key"), dir_.path()},
                            dir_.file("ca.out"))) {
            return false;
        }
        return wait_until(
            [&] {
                std::string out = process_.output();
                main_ = number_after(out, "\"main\": ");
                other_ = number_after(out, "\"other\": ");
                untrusted_ = number_after(out, "\"untrusted\": ");
                return main_ > 0 && other_ > 0 && untrusted_ > 0;
            },
            10000);
    }
    std::string directory(const std::string& scenario, bool untrusted = false) const {
        return "https://127.0.0.1:" + std::to_string(untrusted ? untrusted_ : main_) + "/" + scenario +
               "/directory";
    }
    // The requests the scenario made, as the CA counts them ({"resource": n, ...}).
    std::string hits(const std::string& scenario) const {
        return shell("curl -s --cacert " + shell_quote(acme_pki::get().ca.path("root.pem")) +
                     " https://127.0.0.1:" + std::to_string(main_) + "/_hits/" + scenario)
            .output;
    }
    std::string output() const { return process_.output(); }

private:
    static int number_after(const std::string& text, const std::string& key) {
        size_t at = text.find(key);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
    }
    temp_dir dir_;
    peer_process process_;
    int main_ = 0;
    int other_ = 0;
    int untrusted_ = 0;
};

// pebble and pebble-challtestsrv inside the test's network namespace: the ACME directory at
// https://localhost:14000/dir, the management port 15000 (/roots/0), the challenge test
// server's DNS on 8053 and its management on 8055. http-01 validations go to http_port.
class pebble_ca {
public:
    static constexpr const char* kDirectory = "https://localhost:14000/dir";

    bool start(int http_port, const std::string& nonce_reject = "0", const std::string& authz_reuse = "0") {
        nonce_reject_ = nonce_reject;
        authz_reuse_ = authz_reuse;
        return configure(http_port) &&
               challtest_.start(
                   {"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:8053", "-http01", "", "-https01", "",
                    "-tlsalpn01", "", "-management", "127.0.0.1:8055", "-defaultIPv6", ""},
                   dir_.file("challtestsrv.out")) &&
               await_port(8055) && start_pebble();
    }
    // Stops pebble and starts it again (validating http-01 on another port when one is
    // given): everything it knew is gone.
    bool restart(int http_port = 0) {
        pebble_.stop();
        return (http_port == 0 || configure(http_port)) && start_pebble();
    }
    // Sets the TXT record of a name at the challenge test server's DNS.
    bool set_txt(const std::string& host, const std::string& value) const {
        return shell("curl -s -f -d " +
                     shell_quote("{\"host\":\"" + host + "\",\"value\":\"" + value + "\"}") +
                     " http://127.0.0.1:8055/set-txt")
                   .status == 0;
    }
    // The root of the chains pebble issues, in PEM.
    std::string root() const {
        return shell("curl -s --cacert " + shell_quote(acme_pki::get().ca.path("root.pem")) +
                     " https://localhost:15000/roots/0")
            .output;
    }
    std::string log() const { return pebble_.output() + challtest_.output(); }

private:
    bool configure(int http_port) {
        const TestCa& ca = acme_pki::get().ca;
        std::string config =
            "{\"pebble\":{\"listenAddress\":\"127.0.0.1:14000\",\"managementListenAddress\":"
            "\"127.0.0.1:15000\",\"certificate\":\"" +
            ca.path("srv.pem") + "\",\"privateKey\":\"" + ca.path("srv.key") +
            "\",\"httpPort\":" + std::to_string(http_port) +
            ",\"tlsPort\":5001,\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}";
        return write_file(dir_.file("pebble.json"), config);
    }
    bool start_pebble() {
        return pebble_.start(
                   {"/usr/bin/env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=" + authz_reuse_,
                    nonce_reject_.empty() ? "PEBBLE_UNSET=1" : "PEBBLE_WFE_NONCEREJECT=" + nonce_reject_,
                    "/usr/bin/pebble", "-config", dir_.file("pebble.json"), "-dnsserver", "127.0.0.1:8053"},
                   dir_.file("pebble.out")) &&
               await_port(14000) && await_port(15000);
    }
    temp_dir dir_;
    peer_process challtest_;
    peer_process pebble_;
    std::string nonce_reject_;
    std::string authz_reuse_;
};

// A root folder of the program (and so its key store) with an RSA account key "acct.key"
// and an EC key "ec.key" in the key store; the folders are put back at the end.
class acme_root {
public:
    acme_root() {
        use_root_folder(dir_.path());
        // One RSA key per process serves every test: making one takes a while.
        static EVP_PKEY* rsa = keldon_cert_generate_key(KELDON_CERT_KEY_RSA, 2048);
        EVP_PKEY* ec = keldon_cert_generate_key(KELDON_CERT_KEY_EC, 256);
        ok_ = rsa != nullptr && ec != nullptr && save(rsa, "acct.key") && save(ec, "ec.key");
        EVP_PKEY_free(ec);
    }
    ~acme_root() { use_default_folders(); }
    acme_root(const acme_root&) = delete;
    acme_root& operator=(const acme_root&) = delete;
    bool ok() const { return ok_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string store(const std::string& name) const { return dir_.file("kcstore/" + name); }
    // The store files whose names end with the suffix.
    std::vector<std::string> store_files(const std::string& suffix) const {
        std::vector<std::string> out;
        std::string list = shell("ls " + shell_quote(dir_.file("kcstore")) + " 2>/dev/null").output;
        size_t at = 0;
        while (at < list.size()) {
            size_t eol = list.find('\n', at);
            std::string name = list.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(name);
            }
            at = eol == std::string::npos ? list.size() : eol + 1;
        }
        return out;
    }

private:
    bool save(EVP_PKEY* key, const std::string& name) {
        keldon_string* stored = keldon_cert_save_key(key);
        if (stored == nullptr) {
            return false;
        }
        bool ok = std::rename(dir_.file("kcstore/" + std::string(keldon_string_cstr(stored))).c_str(),
                              dir_.file("kcstore/" + name).c_str()) == 0;
        keldon_object_release(stored);
        return ok;
    }
    temp_dir dir_;
    bool ok_ = false;
};

// A bot with one account on a directory, its log (level 25) in the root folder. Orders are
// queued with queue(); start() runs the thread; the end stops it and frees the bot.
class acme_bot_fixture {
public:
    acme_bot_fixture(const acme_root& root, const std::string& directory, const char* key = "acct.key",
                     const char* account = "test")
        : log_(root.file("acme.log")) {
        ready_ = keldon_acme_bot_init(&bot_, nullptr) && keldon_acme_bot_open_log(&bot_, log_.c_str(), 25);
        keldon_acme_account a;
        ready_ = ready_ &&
                 keldon_acme_account_init(&a, nullptr, account, directory.c_str(), "admin@example.test", key,
                                          nullptr) &&
                 keldon_acme_bot_add_account(&bot_, &a);
    }
    ~acme_bot_fixture() {
        stop();
        keldon_acme_bot_free(&bot_);
    }
    acme_bot_fixture(const acme_bot_fixture&) = delete;
    acme_bot_fixture& operator=(const acme_bot_fixture&) = delete;

    bool ready() const { return ready_; }
    keldon_acme_bot* bot() { return &bot_; }
    // Queues an order for the names on the account; its index in the list, -1 on failure.
    int queue(const std::vector<std::string>& names, uint32_t http_mode, uint32_t dns_mode,
              const char* account = "test", const char* key_copy = nullptr, const char* cert_copy = nullptr) {
        keldon_acme_order o;
        if (!keldon_acme_order_init(&o, nullptr)) {
            return -1;
        }
        bool ok = keldon_acme_order_set_account(&o, &bot_, account);
        for (const std::string& n : names) {
            ok = ok && keldon_acme_order_add_name(&o, n.c_str());
        }
        o.http01.mode = http_mode;
        o.dns01.mode = dns_mode;
        o.retry_delta = bot_.retry_delta;
        ok = ok && keldon_acme_bot_queue_order(&bot_, &o, key_copy, cert_copy);
        keldon_acme_order_free(&o);
        return ok ? static_cast<int>(keldon_vector_count(bot_.orders)) - 1 : -1;
    }
    keldon_acme_order* order(uint32_t i) {
        return static_cast<keldon_acme_order*>(keldon_vector_get(bot_.orders, i));
    }
    keldon_acme_account* account(uint32_t i = 0) {
        return static_cast<keldon_acme_account*>(keldon_vector_get(bot_.accounts, i));
    }
    bool start() { return keldon_acme_bot_start(&bot_) == 1; }
    // Stops the thread; the milliseconds it took to end (-1: it did not end within 5 s).
    int stop() {
        if (stopped_ || bot_.thread == nullptr) {
            return 0;
        }
        stopped_ = true;
        auto begin = std::chrono::steady_clock::now();
        keldon_acme_bot_stop(&bot_);
        if (!keldon_acme_bot_wait(&bot_, 5000)) {
            return -1;
        }
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                .count());
    }
    // Waits until the order is in one of the states (the guard: ms).
    bool wait_state(uint32_t i, const std::vector<int32_t>& states, int ms = 30000) {
        return wait_until(
            [&] {
                int32_t s = keldon_acme_order_state(order(i));
                for (int32_t w : states) {
                    if (s == w) {
                        return true;
                    }
                }
                return false;
            },
            ms);
    }
    std::string log() const { return read_file(log_); }
    // Waits until the log holds the text.
    bool wait_until_logged(const std::string& text, int ms = 30000) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, ms);
    }
    // The order's error description with the text of its error code, as the log writes it.
    std::string description(uint32_t i) {
        keldon_string* s = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
        keldon_acme_order_error_text(order(i), s);
        keldon_acme_append_error_text(s, keldon_acme_order_error_code(order(i)));
        std::string out = keldon_string_cstr(s);
        keldon_object_release(s);
        return out;
    }

private:
    keldon_acme_bot bot_{};
    std::string log_;
    bool ready_ = false;
    bool stopped_ = false;
};

}  // namespace keldon::test
