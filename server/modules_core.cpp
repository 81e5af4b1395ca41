// The server core's own modules. host_id: host phase 9 (INSTANCE_ID); host-level key
// "hostid". http2: host phase 2 (paths refused over HTTP/2); host-level key "http2". And the
// monitoring routines of the console, which find no record in this program.
#include <cerrno>
#include <cstdio>

#include "http/cgi.h"
#include "http/conn.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/module.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;

namespace {

int32_t g_hostid_key = -1;
int32_t g_http2_key = -1;

keldon_mempool* pool_of(void* object) noexcept {
    return static_cast<keldon_object*>(object)->pool;
}

// The record is a block of the host's pool: give it back there.
void hostid_record_free(void* value, keldon_object* owner) {
    keldon_mempool_free(owner != nullptr ? owner->pool : nullptr, value);
}

void http2_conf_free(void* value, keldon_object* /*owner*/) {
    if (value != nullptr) {
        keldon_object_release(value);
    }
}

const keldon_hostid_record* record_of(keldon_host* host) noexcept {
    if (host == nullptr || g_hostid_key < 0) {
        return nullptr;
    }
    error_keeper keep;
    return static_cast<const keldon_hostid_record*>(keldon_object_get_data(host, g_hostid_key));
}

}  // namespace

// ---- host_id ----------------------------------------------------------------------------------

int keldon_hostid_install(keldon_module_registries* registries) noexcept {
    if (registries == nullptr) {
        return fail(EINVAL);
    }
    g_hostid_key = keldon_keyreg_register(registries->host_registry, "hostid", hostid_record_free);
    return g_hostid_key >= 0;
}

int keldon_hostid_conf_create(void* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    return keldon_host_add_hook(static_cast<keldon_host*>(host), KELDON_HPHASE_CGI_ENV, KELDON_HOOK_LAST,
                                keldon_hostid_set_instance_env);
}

int keldon_hostid_set(keldon_host* host, int32_t number, int32_t instance) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    if (g_hostid_key < 0) {
        return fail(ENOENT);
    }
    auto* rec =
        static_cast<keldon_hostid_record*>(keldon_mempool_alloc(pool_of(host), sizeof(keldon_hostid_record)));
    if (rec == nullptr) {
        return 0;
    }
    rec->number_plus_one = number + 1;
    rec->instance = instance;
    if (!keldon_object_set_data(host, g_hostid_key, rec)) {
        error_keeper keep;
        keldon_mempool_free(pool_of(host), rec);
        return 0;
    }
    return 1;
}

int32_t keldon_hostid_get_number(keldon_host* host) noexcept {
    const keldon_hostid_record* rec = record_of(host);
    return rec != nullptr ? rec->number_plus_one - 1 : -1;
}

int32_t keldon_hostid_get_instance(keldon_host* host) noexcept {
    const keldon_hostid_record* rec = record_of(host);
    return rec != nullptr ? rec->instance : -1;
}

int keldon_hostid_set_instance_env(void* request, void* environment) noexcept {
    if (request == nullptr || environment == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    const keldon_hostid_record* rec = record_of(keldon_request_host(static_cast<keldon_request*>(request)));
    if (rec != nullptr && rec->instance >= 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", rec->instance);
        keldon_strmap_add(static_cast<keldon_strmap*>(environment), "INSTANCE_ID", text);
    }
    return KELDON_HOOK_CONTINUE;
}

keldon_host* keldon_host_find_by_id(keldon_httpd* server, uint32_t id) noexcept {
    keldon_error_set(0);
    if (server == nullptr || id == 0 || id > INT32_MAX) {
        return nullptr;
    }
    for (uint32_t i = 0;; ++i) {
        keldon_host* host = keldon_httpd_get_host(server, i);
        if (host == nullptr) {
            keldon_error_set(0);
            return nullptr;
        }
        if (keldon_hostid_get_number(host) == static_cast<int32_t>(id)) {
            return host;
        }
    }
}

// ---- http2 -------------------------------------------------------------------------------------

int keldon_http2_install(keldon_module_registries* registries) noexcept {
    if (registries == nullptr) {
        return fail(EINVAL);
    }
    g_http2_key = keldon_keyreg_register(registries->host_registry, "http2", http2_conf_free);
    return g_http2_key >= 0;
}

int keldon_http2_conf_create(void* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // Lives as long as the host, released through the key's routine.
    keldon_array* patterns =
        keldon_array_new(pool_of(host), KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
    if (patterns == nullptr) {
        return 0;
    }
    if (!keldon_object_set_data(host, g_http2_key, patterns)) {
        error_keeper keep;
        keldon_object_release(patterns);
        return 0;
    }
    return 1;
}

keldon_array* keldon_http2_patterns(keldon_host* host) noexcept {
    if (host == nullptr || g_http2_key < 0) {
        return nullptr;
    }
    error_keeper keep;
    return static_cast<keldon_array*>(keldon_object_get_data(host, g_http2_key));
}

namespace {

int append_pattern(keldon_array* patterns, keldon_mempool* pool, const char* text) noexcept {
    keldon_string* copy = keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, text);
    if (copy == nullptr) {
        return 0;
    }
    if (!keldon_array_append(patterns, copy)) {
        error_keeper keep;
        keldon_object_release(copy);
        return 0;
    }
    return 1;
}

}  // namespace

int keldon_http2_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    int32_t disabled = 0;
    keldon_conf_get_bool(cursor, "disabled", &disabled, 0, KELDON_SEVERITY_WARNING);
    if (disabled) {
        return 1;
    }
    keldon_array* patterns = keldon_http2_patterns(host);
    if (patterns == nullptr) {
        return fail(ENOENT);
    }
    uint32_t added = 0;
    if (keldon_conf_enter_existing(cursor, "http11required", 0)) {
        int ok = 1;
        for (int32_t n = 0; ok; ++n) {
            if (!keldon_conf_enter(cursor, "allow", n)) {
                keldon_conf_leave(cursor);
                break;
            }
            keldon_string* vpath = nullptr;
            keldon_conf_get_vpath(cursor, nullptr, &vpath, nullptr);
            held<keldon_string> value(vpath);
            if (value.p != nullptr && keldon_string_length(value.p) > 0) {
                ok = append_pattern(patterns, pool_of(host), keldon_string_cstr(value.p));
                added += ok ? 1 : 0;
            }
            error_keeper keep;
            keldon_conf_leave(cursor);
        }
        error_keeper keep;
        keldon_conf_leave(cursor);
        if (!ok) {
            return 0;
        }
    }
    if (added == 0 && !append_pattern(patterns, pool_of(host), KELDON_HTTP2_DEFAULT_PATTERN)) {
        return 0;
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_MAPPED, KELDON_HOOK_FIRST, keldon_http2_required_hook);
}

int keldon_http2_required_hook(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    if (request == nullptr || keldon_request_http_version_kind(request) != 2) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_array* patterns = keldon_http2_patterns(keldon_request_host(request));
    if (keldon_array_count(patterns) == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(request));
    if (path.p == nullptr ||
        keldon_array_find(patterns, keldon_path_match_prefix, path.p, KELDON_PATH_MATCH_FLAGS) < 0) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_request_require_http11(request);
    return KELDON_HOOK_RESPOND;
}

// ---- monitoring ----------------------------------------------------------------------------------

void* keldon_monitoring_record_lock(keldon_request* /*request*/) noexcept {
    // No module attaches monitoring records, and their key is never registered.
    keldon_error_set(0);
    return nullptr;
}

void keldon_monitoring_record_unlock(keldon_request* request, void* record) noexcept {
    if (request == nullptr || record == nullptr) {
        return;
    }
    keldon_conn* conn = request->conn;
    if (conn != nullptr) {
        keldon_object_unlock(conn);
    }
}

// ---- descriptors -----------------------------------------------------------------------------------

extern const keldon_module_def keldon_host_id_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "host_id",
    .init = keldon_hostid_conf_create,
    .install = keldon_hostid_install,
    .section = nullptr,
};

extern const keldon_module_def keldon_http2_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "http2",
    .init = keldon_http2_conf_create,
    .install = keldon_http2_install,
    .section = "http2",
    .configure = keldon_http2_configure,
};
