/*
 * Keeps the list of server modules and drives them through their phases: install, init, configure,
 * post-configure, persist and shutdown. Two process-wide variables carry the state, the descriptor
 * list and the three key registries. The list must be created before modules are registered, and
 * the registries before install hands them out. The phases after install act on one object and
 * pick the modules whose scope matches it, in registration order except for shutdown, which runs
 * backwards. Install, init, configure and post-configure stop at the first failure, whereas
 * persist carries on.
 */
#include "server/module.h"

#include <cerrno>
#include <cstdio>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "server/config.h"
#include "server/errors.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;

// The fixed registration order: module numbers, hook order and persist.data layout depend
// on it.
const keldon_module_def* const keldon_module_table[KELDON_MODULE_COUNT] = {
    &keldon_rpaf_module,
    &keldon_antihack_module,
    &keldon_scripting_server_module,
    &keldon_stats_server_module,
    &keldon_compress_server_module,
    &keldon_logserver_module,
    &keldon_ipcontrol_module,
    &keldon_host_id_module,
    &keldon_certvars_module,
    &keldon_urlrewrite_module,
    &keldon_http2_module,
    &keldon_ac_module,
    &keldon_resdnld_module,
    &keldon_revproxy_module,
    &keldon_antileech_module,
    &keldon_scripting_module,
    &keldon_dirlist_module,
    &keldon_ssi_module,
    &keldon_http_module,
    &keldon_customerrors_module,
    &keldon_log_module,
    &keldon_stats_module,
    &keldon_compress_module,
    &keldon_throttle_module,
    &keldon_throttle_server_module,
};

// The registries that modules register their data keys in, one per level. All three are set or all
// three are null, since a partial creation is undone.
keldon_module_registries keldon_module_keys = {nullptr, nullptr, nullptr};

namespace {

// Null until keldon_module_list_create succeeds, and registration is refused until then. The
// elements are whole descriptors, not pointers to them.
keldon_vector* g_modules = nullptr;

// A longer message is cut by snprintf, which still terminates it.
constexpr size_t kMessageSize = 1024;

// Reports "format" with the module's name, keeping the failing routine's last error.
void report(keldon_conf_cursor* cursor, const char* format, const keldon_module_def* m) noexcept {
    // Must be in place before anything else here runs, as formatting and reporting could overwrite
    // the error that explains the failure.
    error_keeper keep;
    char message[kMessageSize];
    std::snprintf(message, sizeof message, format, m->name != nullptr ? m->name : "");
    if (cursor != nullptr) {
        keldon_conf_report(cursor, KELDON_SEVERITY_ERROR, message);
    } else {
        keldon_errlist_add(0, KELDON_CONTEXT_SERVER, KELDON_SEVERITY_ERROR, message, nullptr, 0, 0, nullptr);
    }
}

// Callers keep i below the count; the public accessor does that check itself.
const keldon_module_def* at(uint32_t i) noexcept {
    return static_cast<const keldon_module_def*>(keldon_vector_get(g_modules, i));
}

// Works on a partly filled set: null entries are skipped, and released ones become null so that a
// second call does nothing.
void release_keys() noexcept {
    keldon_keyreg** regs[] = {&keldon_module_keys.server_registry, &keldon_module_keys.host_registry,
                              &keldon_module_keys.request_registry};
    for (keldon_keyreg** r : regs) {
        if (*r != nullptr) {
            keldon_object_release(*r);
            *r = nullptr;
        }
    }
}

// Handed to the key registry as the routine for placeholder data, which gives up the reference
// that placeholder_attach left with the object.
void release_attached(void* value, keldon_object* /*owner*/) {
    if (value != nullptr) {
        keldon_object_release(value);
    }
}

}  // namespace

int keldon_module_registries_create(keldon_mempool* pool) noexcept {
    // Earlier registries are forgotten, not released: they live as long as their pool.
    keldon_module_keys = {nullptr, nullptr, nullptr};
    // Every request, on whichever thread serves it, holds a reference to the request-level
    // registry (and hosts and the server to theirs): the counts need the registries' own lock.
    keldon_module_keys.server_registry = keldon_keyreg_new(pool, KELDON_OBJ_OWN_MUTEX);
    keldon_module_keys.host_registry = keldon_keyreg_new(pool, KELDON_OBJ_OWN_MUTEX);
    keldon_module_keys.request_registry = keldon_keyreg_new(pool, KELDON_OBJ_OWN_MUTEX);
    if (keldon_module_keys.server_registry == nullptr || keldon_module_keys.host_registry == nullptr ||
        keldon_module_keys.request_registry == nullptr) {
        // Keeps the error of the failed creation while the registries that did succeed are
        // released.
        error_keeper keep;
        release_keys();
        return 0;
    }
    return 1;
}

int keldon_module_list_create(keldon_mempool* pool) noexcept {
    // The list lives to the end of the process: it must not be released with a request's
    // or a start-up scope's registry.
    keldon_vector* v =
        keldon_vector_new(pool, KELDON_OBJ_UNREGISTERED, sizeof(keldon_module_def), nullptr, nullptr);
    // A failure leaves the previous list in use, because g_modules is replaced only once the new
    // vector exists.
    if (v == nullptr) {
        return 0;
    }
    g_modules = v;  // an earlier list lives on in its own pool
    return 1;
}

int keldon_module_register(const keldon_module_def* descriptor) noexcept {
    if (descriptor == nullptr || g_modules == nullptr) {
        return fail(EINVAL);
    }
    return keldon_vector_append(g_modules, descriptor);
}

// Appends in table order, which becomes the order of every later walk. On failure the modules
// already appended stay in the list.
int keldon_module_register_all() noexcept {
    for (const keldon_module_def* m : keldon_module_table) {
        if (!keldon_module_register(m)) {
            return 0;
        }
    }
    return 1;
}

uint32_t keldon_module_count() noexcept {
    return keldon_vector_count(g_modules);
}

const keldon_module_def* keldon_module_at(uint32_t index) noexcept {
    if (index >= keldon_module_count()) {
        return nullptr;
    }
    return at(index);
}

// Runs every module's install whatever its scope, and touches no server or host object. A module
// without the routine counts as successful.
int keldon_module_install_all(keldon_module_registries* registries, keldon_conf_cursor* cursor) noexcept {
    uint32_t n = keldon_module_count();
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_module_def* m = at(i);
        if (m->install != nullptr && !m->install(registries)) {
            report(cursor, "Installation of module %s failed", m);
            return 0;
        }
    }
    return 1;
}

// Modules set up before a failing one are not undone here; that is left to the caller, for
// instance through keldon_module_shutdown_all.
int keldon_module_init_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept {
    if (object == nullptr) {
        return fail(EINVAL);
    }
    uint32_t n = keldon_module_count();
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_module_def* m = at(i);
        if (m->scope == scope && m->init != nullptr && !m->init(object)) {
            report(cursor, "Initialization of module %s failed", m);
            return 0;
        }
    }
    return 1;
}

// Lets each module of the scope read its settings into the object. It belongs after init, whose
// defaults stand wherever a section is absent.
int keldon_module_configure_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept {
    if (object == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    uint32_t n = keldon_module_count();
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_module_def* m = at(i);
        if (m->scope != scope || m->configure == nullptr) {
            continue;
        }
        // A module without a section name reads from the cursor's current position, and then
        // nothing is entered or left.
        if (m->section != nullptr && !keldon_conf_enter_existing(cursor, m->section, 0)) {
            continue;  // absent section: the module keeps the defaults its init set
        }
        int ok = m->configure(object, cursor);
        // Leaving happens on failure too, so that the cursor is back at its starting level for the
        // next module and for the caller. The keeper protects configure's error from the leave
        // call until it is reported.
        if (m->section != nullptr) {
            error_keeper keep;
            keldon_conf_leave(cursor);
        }
        if (!ok) {
            report(cursor, "Error while reading/setting the configuration of module %s", m);
            return 0;
        }
    }
    return 1;
}

// Meant for checks and set-up that need the settings already read. A module takes part only if it
// has an init routine as well, so one with post_configure alone is passed over.
int keldon_module_post_configure_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept {
    if (object == nullptr) {
        return fail(EINVAL);
    }
    uint32_t n = keldon_module_count();
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_module_def* m = at(i);
        if (m->scope == scope && m->init != nullptr && m->post_configure != nullptr &&
            !m->post_configure(object)) {
            report(cursor, "Post-configuration of module %s failed", m);
            return 0;
        }
    }
    return 1;
}

// Moves persistent data between the object and the cursor's tree. One module's failure is reported
// and turns the result to 0, but the rest still get their turn, so a single bad section does not
// cost the others their data.
int keldon_module_persist_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept {
    if (object == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    int all = 1;
    uint32_t n = keldon_module_count();
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_module_def* m = at(i);
        if (m->scope != scope || m->persist == nullptr) {
            continue;
        }
        // A missing section reads as empty and is created by the first write.
        if (m->section != nullptr) {
            keldon_conf_enter(cursor, m->section, 0);
        }
        // The call has no direction argument: whether data is read or written is not decided in
        // this loop.
        int ok = m->persist(object, cursor);
        if (m->section != nullptr) {
            error_keeper keep;
            keldon_conf_leave(cursor);
        }
        if (!ok) {
            report(cursor, "Error while reading/setting the persistent data of module %s", m);
            all = 0;
        }
    }
    return all;
}

// Walks backwards so that a module goes down before those registered ahead of it; with three
// modules the indexes are 2, 1, 0. No record is kept of which inits ran, so a shutdown routine
// must cope with an object its init never reached. The result is always 1.
int keldon_module_shutdown_all(void* object, int32_t scope, int32_t restart) noexcept {
    // Testing before decrementing lets the unsigned index cover 0 and end the loop on an empty
    // list.
    for (uint32_t i = keldon_module_count(); i-- > 0;) {
        const keldon_module_def* m = at(i);
        if (m->scope == scope && m->shutdown != nullptr) {
            m->shutdown(object, restart);
        }
    }
    return 1;
}

namespace keldon::detail {

// Returns the key to pass to placeholder_attach. Registering release_attached with it is what
// later frees the attached array.
int32_t placeholder_register(keldon_keyreg* registry, const char* name) noexcept {
    return keldon_keyreg_register(registry, name, release_attached);
}

// Gives the object an empty array under the key, allocated from the object's own pool. On success
// the object's slot holds the only reference.
int placeholder_attach(void* object, int32_t key) noexcept {
    if (object == nullptr) {
        return fail(EINVAL);
    }
    auto* owner = static_cast<keldon_object*>(object);
    // Lives as long as the object: kept out of any registry, released by the key's routine.
    keldon_array* data = keldon_array_new(owner->pool, KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    if (data == nullptr) {
        return 0;
    }
    // Until this succeeds the array belongs to this routine, so a failure has to release it here,
    // with the error of the failed call preserved.
    if (!keldon_object_set_data(object, key, data)) {
        error_keeper keep;
        keldon_object_release(data);
        return 0;
    }
    return 1;
}

}  // namespace keldon::detail
