// Modules built by later parts of the system: each registers its key and attaches an empty
// record. Where a host's configuration asks for something that cannot be done yet (scripts)
// a warning says so, so that the settings are not ignored in silence;
// and a request for a script is answered 503 (host phase 4, first), so that its source is
// never sent as a file. Each definition goes when its module is built.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/detail/conf_read.h"
#include "server/errors.h"
#include "server/helpers.h"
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
    "Scripts are not available in this version; requests for the host's scripts get 503";

// ---- the script guard --------------------------------------------------------------------

// What the host's scripting section names as scripts, in the order the scripting module
// reads it: "path" entries (virtual paths, as script paths and the paths interpreters add),
// "ext" entries (interpreter extensions, "**" for all) and "isapi" entries (extensions of
// ISAPI libraries). Attached to the host under the module's key.
keldon_strmap* script_rules(keldon_host* host) noexcept {
    keldon::detail::error_keeper keep;
    return host != nullptr ? static_cast<keldon_strmap*>(keldon_object_get_data(host, g_keys[scripting]))
                           : nullptr;
}

bool add_rule(keldon_strmap* rules, const char* kind, const std::string& text) noexcept {
    return text.empty() || keldon_strmap_add(rules, kind, text.c_str());
}

// Whether the scripting module would run the mapped file for this path: a script path
// covers it and an interpreter or ISAPI extension names its extension, or the file is a
// program its owner may run.
bool names_a_script(const keldon_strmap* rules, keldon_request* r) noexcept {
    keldon::detail::held<keldon_string> path(keldon_request_path(r));
    if (path.p == nullptr) {
        return false;
    }
    bool covered = false;
    bool by_extension = false;
    const char* ext = keldon_string_cstr(r->file_extension);
    for (uint32_t i = 0, n = keldon_strmap_count(rules); i < n; ++i) {
        keldon::detail::held<keldon_string> kind(keldon_strmap_name_at(rules, i));
        keldon::detail::held<keldon_string> value(keldon_strmap_value_at(rules, i));
        if (kind.p == nullptr || value.p == nullptr) {
            continue;
        }
        if (std::strcmp(keldon_string_cstr(kind.p), "path") == 0) {
            covered = covered || keldon_path_match_prefix(value.p, path.p, KELDON_PATH_MATCH_FLAGS) == 0;
        } else if (std::strcmp(keldon_string_cstr(value.p), "**") == 0) {
            by_extension = true;
        } else {
            by_extension =
                by_extension || (ext[0] != 0 && keldon_wildcard_matches(keldon_string_cstr(value.p), ext, 1));
        }
    }
    if (!covered) {
        return false;
    }
    struct stat st {};
    return by_extension ||
           (::stat(keldon_string_cstr(r->file_path), &st) == 0 && (st.st_mode & S_IXUSR) != 0);
}

// Host phase 4, before every other handler: a script that cannot run here is never sent
// as its source. A missing file or a folder goes on to the handlers that answer those.
int script_guard(void* request, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr || keldon_string_length(r->file_path) == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    struct stat st {};
    if (::stat(keldon_string_cstr(r->file_path), &st) != 0 || !S_ISREG(st.st_mode)) {
        return KELDON_HOOK_CONTINUE;
    }
    const keldon_strmap* rules = script_rules(keldon_request_host(r));
    if (keldon_strmap_count(rules) == 0 || !names_a_script(rules, r)) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_request_set_status(r, 503);
    return KELDON_HOOK_HANDLED;
}

int scripting_init(void* host) noexcept {
    auto* owner = static_cast<keldon_object*>(host);
    if (owner == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    // Lives as long as the host, released through the key's routine.
    keldon_strmap* rules = keldon_strmap_new(owner->pool, KELDON_OBJ_UNREGISTERED, 1);
    if (rules == nullptr) {
        return 0;
    }
    if (!keldon_object_set_data(host, g_keys[scripting], rules)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(rules);
        return 0;
    }
    return 1;
}

// Scripts run only where an enabled section names script paths or interpreters.
int scripting_configure(void* host, keldon_conf_cursor* cursor) noexcept {
    using keldon::detail::conf_each_element;
    using keldon::detail::conf_in_section;
    using keldon::detail::conf_text;
    int32_t enabled = 0;
    keldon_conf_get_bool(cursor, "enabled", &enabled, 0, KELDON_SEVERITY_NONE);
    if (!enabled || !(keldon_conf_exists(cursor, "paths/path") ||
                      keldon_conf_exists(cursor, "interpreters/interpreter"))) {
        return 1;
    }
    keldon_conf_report(cursor, KELDON_SEVERITY_WARNING, kScriptsUnavailable);
    keldon_strmap* rules = script_rules(static_cast<keldon_host*>(host));
    if (rules == nullptr) {
        return keldon::detail::fail(ENOENT);
    }
    try {
        auto vpath = [&](const char* name) {
            keldon_string* v = nullptr;
            keldon_conf_get_vpath(cursor, name, &v, nullptr);
            keldon::detail::held<keldon_string> h(v);
            return v != nullptr ? std::string(keldon_string_cstr(v)) : std::string();
        };
        bool ok = conf_in_section(cursor, "paths", [&] {
            return conf_each_element(cursor, "path", [&] { return add_rule(rules, "path", vpath("vpath")); });
        });
        ok = ok && conf_in_section(cursor, "isapi", [&] {
                 return conf_each_element(
                     cursor, "ext", [&] { return add_rule(rules, "isapi", conf_text(cursor, nullptr)); });
             });
        ok = ok && conf_in_section(cursor, "interpreters", [&] {
                 return conf_each_element(cursor, "interpreter", [&] {
                     int32_t update = 0;
                     keldon_conf_get_bool(cursor, "updatepaths", &update, 0, KELDON_SEVERITY_NONE);
                     return conf_each_element(cursor, "ext", [&] {
                         std::string ext = conf_text(cursor, nullptr);
                         // The paths an interpreter adds: "**" covers every existing file.
                         return add_rule(rules, "ext", ext) &&
                                (!update || ext.empty() ||
                                 add_rule(rules, "path", ext == "**" ? "/" : "/*." + ext));
                     });
                 });
             });
        if (!ok) {
            return 0;
        }
    } catch (...) {
        return keldon::detail::fail(ENOMEM);
    }
    return keldon_strmap_count(rules) == 0 ||
           keldon_host_add_hook(static_cast<keldon_host*>(host), KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST,
                                script_guard);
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
    .init = scripting_init,
    .install = [](keldon_module_registries* r) { return install_host<scripting>(r, "scripting"); },
    .section = "scripting",
    .configure = scripting_configure,
    .post_configure = nullptr,
    .persist = nullptr,
    .shutdown = no_shutdown,
};
