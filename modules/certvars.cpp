// TLS variables for scripts. Hooks: host phase 9 (TLS host objects only). Key: host-level
// "certvars", holding the host's server-certificate variables.
#include "modules/certvars.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "certs/certinfo.h"
#include "http/conn.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "modules/detail/module_support.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

namespace {

using keldon::detail::error_keeper;
using keldon::detail::fail;

// Gives scripts on TLS hosts variables about the server certificate and the current connection.
// The certificate part is computed once by keldon_certvars_set_server_cert and kept in a record
// under the host key, so the key must be registered before that call. The hook, added separately
// when a secure host is created, copies this map into each script environment and then adds the
// connection's protocol and cipher. The HTTPS_ names are copies of variables already in the same
// map, so they have to be added after their sources.
int32_t g_certvars_key = -1;

// Serves as the key's free routine and also as the clean-up in keldon_certvars_set_server_cert
// when a finished record cannot be attached. The map is released before the block that holds its
// pointer.
void record_free(void* value, keldon_object* owner) {
    auto* rec = static_cast<keldon_certvars_record*>(value);
    if (rec == nullptr) {
        return;
    }
    keldon::detail::release_all(rec->vars);
    keldon::detail::free_block(owner, rec);
}

// Adds a copy of the source variable under the new name when the source is present.
int add_copy(keldon_strmap* env, const char* name, const char* source) noexcept {
    error_keeper keep;  // an absent source is no failure
    keldon_string* value = keldon_strmap_get_raw(env, source);
    // An absent source counts as success, so 0 means only that the add itself failed.
    return value == nullptr || keldon_strmap_add(env, name, keldon_string_cstr(value));
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_certvars_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "certvars",
                                       record_free, &g_certvars_key);
}

int keldon_certvars_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // A host without TLS gets no hook, which is success and not an error. No record is attached
    // here either; that is left to keldon_certvars_set_server_cert.
    if (!keldon_host_is_secure(host)) {
        return 1;
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_CGI_ENV, KELDON_HOOK_LAST, keldon_certvars_handler);
}

int keldon_certvars_set_server_cert(keldon_host* host, keldon_array* chain) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // Tested before anything is allocated, so a missing key leaves nothing to undo.
    if (g_certvars_key < 0) {
        return fail(ENOENT);
    }
    keldon_mempool* pool = keldon::detail::pool_of(host);
    keldon_strmap* vars = keldon_strmap_new(pool, keldon::detail::kModuleDataFlags, 1);
    if (vars == nullptr) {
        return 0;
    }
    auto* rec =
        static_cast<keldon_certvars_record*>(keldon_mempool_alloc(pool, sizeof(keldon_certvars_record)));
    if (rec == nullptr) {
        // The map does not belong to a record yet, so it is released by hand, with the
        // allocation's error kept for the caller.
        error_keeper keep;
        keldon_object_release(vars);
        return 0;
    }
    // From here on the record owns the map, and record_free cleans up both on a failure.
    rec->vars = vars;
    // A chain without a certificate gives no variables (EINVAL); anything else that stops
    // the variables is a failure.
    bool ok = keldon_cert_info_vars(chain, vars, "SSL_SERVER_") || keldon_error_get() == EINVAL;
    // Runs after the certificate variables because it reads the two DN entries from the same map.
    // With no certificate both sources are absent, both copies succeed, and an empty map is
    // attached.
    ok = ok && add_copy(vars, "HTTPS_SERVER_ISSUER", "SSL_SERVER_I_DN") &&
         add_copy(vars, "HTTPS_SERVER_SUBJECT", "SSL_SERVER_S_DN");
    // The host takes over the record only when this succeeds; otherwise it is still ours to free.
    if (!ok || !keldon_object_set_data(host, g_certvars_key, rec)) {
        error_keeper keep;
        record_free(rec, host);
        return 0;
    }
    return 1;
}

keldon_strmap* keldon_certvars_server_vars(keldon_host* host) noexcept {
    auto* rec = keldon::detail::record_of<keldon_certvars_record>(host, g_certvars_key);
    // The map remains the host's property. The handler copies from it and must not change it,
    // since connection threads read it without a lock.
    return rec != nullptr ? rec->vars : nullptr;
}

// ---- the hook -----------------------------------------------------------------------------------

void keldon_certvars_cipher_vars(keldon_strmap* env, SSL* tls, const char* name) noexcept {
    if (env == nullptr || tls == nullptr || name == nullptr) {
        return;
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(tls);
    if (cipher == nullptr) {
        return;
    }
    int alg_bits = 0;
    // The return value is the number of secret bits, while alg_bits receives the bits the
    // algorithm works with. A cipher with 40 secret bits of 128 gives _EXPORT "true", _USEKEYSIZE
    // "40" and _ALGKEYSIZE "128"; AES-256 gives "false", "256" and "256".
    int bits = SSL_CIPHER_get_bits(cipher, &alg_bits);
    // Sixteen bytes hold any 32-bit int: at most eleven characters with the sign, plus the
    // terminator.
    char use[16];
    char alg[16];
    std::snprintf(use, sizeof use, "%d", bits);
    std::snprintf(alg, sizeof alg, "%d", alg_bits);
    try {
        std::string n(name);
        const std::pair<std::string, const char*> vars[] = {
            {n, SSL_CIPHER_get_name(cipher)},
            {n + "_EXPORT", bits < 56 ? "true" : "false"},
            {n + "_USEKEYSIZE", use},
            {n + "_ALGKEYSIZE", alg},
        };
        for (const auto& v : vars) {
            // Stops at the first failed add. Later names are then missing from the environment,
            // and the handler's add_copy calls simply skip them.
            if (!keldon_strmap_add(env, v.first.c_str(), v.second)) {
                return;
            }
        }
    } catch (...) {
        // Building the names may throw, and nothing may leave a noexcept function; the failure is
        // left in the last error instead.
        keldon_error_set(ENOMEM);
    }
}

int keldon_certvars_handler(void* first, void* environment) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    auto* env = static_cast<keldon_strmap*>(environment);
    if (request == nullptr || env == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Covers the whole handler: variables that are missing or cannot be added leave the caller's
    // last error as it was, and the request goes on.
    error_keeper keep;
    // Done before the connection is examined, so the certificate variables are present even when
    // no TLS object is found.
    if (keldon_strmap* vars = keldon_certvars_server_vars(keldon_request_host(request))) {
        keldon_strmap_add_all(env, vars);
    }
    keldon_conn* conn = keldon_request_connection(request);
    auto* tls = conn != nullptr ? static_cast<SSL*>(keldon_conn_tls(conn)) : nullptr;
    if (tls == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_strmap_add(env, "SSL_PROTOCOL", SSL_get_version(tls));
    keldon_certvars_cipher_vars(env, tls, "SSL_CIPHER");
    // These three read what keldon_certvars_cipher_vars has just put into env, so they must stay
    // below it. HTTPS_KEYSIZE takes the algorithm's bits and HTTPS_SECRETKEYSIZE the secret ones.
    add_copy(env, "HTTPS_KEYSIZE", "SSL_CIPHER_ALGKEYSIZE");
    add_copy(env, "HTTPS_SECRETKEYSIZE", "SSL_CIPHER_USEKEYSIZE");
    add_copy(env, "HTTPS_CIPHER", "SSL_CIPHER");
    return KELDON_HOOK_CONTINUE;
}

// ---- descriptor ---------------------------------------------------------------------------------

extern const keldon_module_def keldon_certvars_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "certvars",
    .init = keldon_certvars_conf_create,
    .install = keldon_certvars_install,
};
