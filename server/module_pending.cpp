// Modules built by later parts of the system: each registers its key and attaches an empty
// record, and reads no settings. Where a host's configuration asks for something that cannot
// be done yet (scripts) a warning says so, so that the settings are not ignored in silence. Each definition
// goes when its module is built.
#include "runtime/context.h"
#include "runtime/object.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/module.h"

using keldon::detail::placeholder_attach;
using keldon::detail::placeholder_register;

namespace {

// One key per module; the index follows the rows below.
enum pending : int { scripting_server, scripting, pending_count };

int32_t g_keys[pending_count];

template <pending P>
int install_server(keldon_module_registries* r, const char* name) noexcept {
    g_keys[P] = placeholder_register(r->server_registry, name);
    return g_keys[P] >= 0;
}

template <pending P>
int install_host(keldon_module_registries* r, const char* name) noexcept {
    g_keys[P] = placeholder_register(r->host_registry, name);
    return g_keys[P] >= 0;
}

template <pending P>
int init(void* object) noexcept {
    return placeholder_attach(object, g_keys[P]);
}

constexpr const char* kScriptsUnavailable =
    "Scripts are not available in this version; the host's scripting settings are ignored";

// Scripts run only where an enabled section names script paths or interpreters.
int scripting_configure(void* /*host*/, keldon_conf_cursor* cursor) noexcept {
    int32_t enabled = 0;
    keldon_conf_get_bool(cursor, "enabled", &enabled, 0, KELDON_SEVERITY_NONE);
    if (enabled && (keldon_conf_exists(cursor, "paths/path") ||
                    keldon_conf_exists(cursor, "interpreters/interpreter"))) {
        keldon_conf_report(cursor, KELDON_SEVERITY_WARNING, kScriptsUnavailable);
    }
    return 1;
}

int succeed(void* /*object*/) noexcept {
    return 1;
}

void no_shutdown(void* /*object*/, int32_t /*restart*/) noexcept {}

}  // namespace

extern const keldon_module_def keldon_scripting_server_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "scripting_server",
    .init = init<scripting_server>,
    .install =
        [](keldon_module_registries* r) { return install_server<scripting_server>(r, "scripting_server"); },
    .section = "scripting",
    .configure = nullptr,
    .post_configure = succeed,
    .persist = nullptr,
    .shutdown = no_shutdown,
};

extern const keldon_module_def keldon_scripting_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "scripting",
    .init = init<scripting>,
    .install = [](keldon_module_registries* r) { return install_host<scripting>(r, "scripting"); },
    .section = "scripting",
    .configure = scripting_configure,
    .post_configure = nullptr,
    .persist = nullptr,
    .shutdown = no_shutdown,
};
