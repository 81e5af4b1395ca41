// Statistics. Hooks: host phase 6 (counting), host phase 9 (X_KELDON_STATS_ variables).
// Keys: host-level "stats" and server-level "stats_server", both holding a
// keldon_stats_counters record freed by keldon_stats_counters_free.
#include "modules/stats.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "http/body.h"
#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "modules/detail/module_support.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

// Counts finished requests in two parallel records, one reached through the host object and one
// through the server object, and offers the totals to persistence, to callers that want a copy and
// to CGI scripts. Install registers the data keys, then the create callbacks attach fresh records
// and hook the host, so every later lookup depends on that order. Counting touches only the
// counters; uptime is worked out from a start mark when someone reads, saves or exports a record.
// Request threads share the records without a lock, so the counters are updated with relaxed
// atomics.
std::atomic<uint32_t> keldon_stats_last_request_ms{0};

namespace {

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::record_of;

// Both keys stay -1 until the install callbacks fill them in; a record can be attached or looked
// up only after that.
int32_t g_stats_key = -1;
int32_t g_stats_server_key = -1;

// Counters are shared by connection threads of several host objects: every access to a
// field of a live record goes through these.
template <class T>
T load(const T* field) noexcept {
    // Relaxed order makes the single read whole but promises nothing between fields: total may
    // already include a request whose bytes are not yet added.
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}
template <class T>
void store(T* field, T value) noexcept {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
template <class T>
void add(T* field, T value) noexcept {
    // One indivisible step, so two threads counting at once both land; a load followed by a store
    // could lose one of them.
    __atomic_fetch_add(field, value, __ATOMIC_RELAXED);
}

keldon_stats_counters* host_record(keldon_host* host) noexcept {
    return record_of<keldon_stats_counters>(host, g_stats_key);
}

keldon_stats_counters* server_record(keldon_httpd* server) noexcept {
    return record_of<keldon_stats_counters>(server, g_stats_server_key);
}

// Derives the uptimes from the start mark. With a start mark of 100, a clock of 160 and 40 seconds
// from earlier runs, current becomes 60 and uptime 100. When not running, the last stored current
// value is kept and only the sum is rebuilt.
void refresh(keldon_stats_counters* rec, bool running) noexcept {
    uint32_t current = load(&rec->current_uptime);
    if (running) {
        // Unsigned subtraction stays right across a wrap of the 32-bit clock: a mark of 4294967290
        // and a clock of 10 give 16 seconds.
        current = keldon_clock_seconds() - load(&rec->start_mark);
        store(&rec->current_uptime, current);
    }
    store(&rec->uptime, current + load(&rec->previous_uptime));
}

bool host_enabled(keldon_host* host) noexcept {
    return (static_cast<uint64_t>(keldon_host_get_options(host)) & KELDON_HOST_ENABLED) != 0;
}

// Copies field by field instead of as a block, because other threads may be counting meanwhile.
// The date is copied as a pointer only, so the copy must not release it.
void copy_record(const keldon_stats_counters* rec, keldon_stats_counters* out) noexcept {
    out->total = load(&rec->total);
    out->h2 = load(&rec->h2);
    out->https = load(&rec->https);
    out->error = load(&rec->error);
    out->html = load(&rec->html);
    out->image = load(&rec->image);
    out->notmodified = load(&rec->notmodified);
    out->bytes = load(&rec->bytes);
    out->previous_uptime = load(&rec->previous_uptime);
    out->current_uptime = load(&rec->current_uptime);
    out->uptime = load(&rec->uptime);
    out->start_mark = load(&rec->start_mark);
    out->since = rec->since;
    out->shares = load(&rec->shares);
}

// Creates a record for the object and attaches it under the key.
int attach_new(void* object, int32_t key) noexcept {
    keldon_stats_counters* rec = keldon_stats_counters_new(object);
    if (rec == nullptr) {
        return 0;
    }
    if (!keldon_object_set_data(object, key, rec)) {
        // Taken before the cleanup so that the caller sees the error of the failed attach, not one
        // left by freeing. The new record has no shares, so this free really releases it.
        error_keeper keep;
        keldon_stats_counters_free(rec, static_cast<keldon_object*>(object));
        return 0;
    }
    return 1;
}

// The counters in the order of persist.data and of the CGI variables.
struct counter_field {
    const char* key;  // persist.data
    const char* var;  // X_KELDON_STATS_*
    uint64_t keldon_stats_counters::*field;
};
// The key strings are the names in saved data, so renaming one makes earlier values unreadable
// under the new name. The two names of a row may differ: bytes is saved as "bytes" but shown to
// scripts as OUTPUT.
constexpr counter_field kCounters[] = {
    {"total", "TOTAL", &keldon_stats_counters::total},
    {"h2", "H2", &keldon_stats_counters::h2},
    {"https", "HTTPS", &keldon_stats_counters::https},
    {"error", "ERROR", &keldon_stats_counters::error},
    {"html", "HTML", &keldon_stats_counters::html},
    {"image", "IMAGE", &keldon_stats_counters::image},
    {"notmodified", "NOTMODIFIED", &keldon_stats_counters::notmodified},
    {"bytes", "OUTPUT", &keldon_stats_counters::bytes},
};

// Stops at the first variable that cannot be added and returns 0; those added before it stay in
// the list. The 0 and 1 passed before the pointer must match the field's width: the counters are
// 64-bit, the uptimes 32-bit.
int add_vars(keldon_strmap* env, keldon_stats_counters* rec, int host) noexcept {
    for (const counter_field& c : kCounters) {
        if (!keldon_stats_make_var(env, c.var, host, 0, &(rec->*c.field))) {
            return 0;
        }
    }
    return keldon_stats_make_var(env, "UPTIME", host, 1, &rec->uptime) &&
           keldon_stats_make_var(env, "CURRENT_UPTIME", host, 1, &rec->current_uptime);
}

// Adds one request to one record. A 1500-byte image sent over TLS and HTTP/2 with status 200
// raises total, https, h2 and image by 1 and bytes by 1500. The groups overlap, so they do not add
// up to total.
void count_into(keldon_stats_counters* rec, uint64_t bytes, bool tls, bool h2, int32_t status, bool html,
                bool image) noexcept {
    add(&rec->total, uint64_t{1});
    add(&rec->bytes, bytes);
    if (tls) {
        add(&rec->https, uint64_t{1});
    }
    if (h2) {
        add(&rec->h2, uint64_t{1});
    }
    // A status falls into at most one of these two: 304 is not an error, 404 is, and 200 or 302
    // touches neither.
    if (status == 304) {
        add(&rec->notmodified, uint64_t{1});
    } else if (status >= 400) {
        add(&rec->error, uint64_t{1});
    }
    if (html) {
        add(&rec->html, uint64_t{1});
    } else if (image) {
        add(&rec->image, uint64_t{1});
    }
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

keldon_stats_counters* keldon_stats_counters_new(void* owner) noexcept {
    if (owner == nullptr) {
        return keldon::detail::fail_null<keldon_stats_counters>(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(owner);
    // The date outlives the request scope of whoever makes the record: never registered.
    keldon_time* since = keldon_time_new(pool, keldon::detail::kModuleDataFlags);
    if (since == nullptr) {
        return nullptr;
    }
    if (!keldon_time_now(since)) {
        error_keeper keep;
        keldon_object_release(since);
        return nullptr;
    }
    auto* rec =
        static_cast<keldon_stats_counters*>(keldon_mempool_alloc(pool, sizeof(keldon_stats_counters)));
    if (rec == nullptr) {
        error_keeper keep;
        keldon_object_release(since);
        return nullptr;
    }
    // Zeroing also sets shares to 0, which means one user: the first free of an unshared record
    // releases it.
    std::memset(rec, 0, sizeof *rec);
    rec->start_mark = keldon_clock_seconds();
    rec->since = since;
    return rec;
}

// Shares counts users beyond the first. With two hosts on a record it is 1: the first call lowers
// it to 0 and leaves the record alone, the second releases the date and the block.
void keldon_stats_counters_free(void* value, keldon_object* owner) noexcept {
    auto* rec = static_cast<keldon_stats_counters*>(value);
    if (rec == nullptr) {
        return;
    }
    // A shared record stays with the host objects that still use it.
    if (__atomic_load_n(&rec->shares, __ATOMIC_ACQUIRE) > 0) {
        __atomic_fetch_sub(&rec->shares, 1, __ATOMIC_ACQ_REL);
        return;
    }
    keldon::detail::release_all(rec->since);
    rec->since = nullptr;
    keldon::detail::free_block(owner, rec);
}

// Clears previous_uptime too, so time from earlier runs is dropped and the next save starts from
// the new period. Shares is left alone because the hosts using the record do not change. A null
// record is accepted, which the server-wide reset relies on.
void keldon_stats_counters_reset(keldon_stats_counters* rec) noexcept {
    if (rec == nullptr) {
        return;
    }
    store(&rec->start_mark, keldon_clock_seconds());
    for (const counter_field& c : kCounters) {
        store(&(rec->*c.field), uint64_t{0});
    }
    store(&rec->previous_uptime, 0u);
    store(&rec->current_uptime, 0u);
    store(&rec->uptime, 0u);
    // The date object is updated in place, so copies that borrowed its pointer see the new date as
    // well.
    keldon_time_now(rec->since);
}

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_stats_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "stats",
                                       keldon_stats_counters_free, &g_stats_key);
}

int keldon_stats_server_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry, "stats_server",
                                       keldon_stats_counters_free, &g_stats_server_key);
}

int keldon_stats_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    // The order matters: the hooks are added only once the host has its record, and the first
    // failing step ends the chain with 0.
    return attach_new(host, g_stats_key) &&
           keldon_host_add_hook(host, KELDON_HPHASE_DONE, KELDON_HOOK_LAST, keldon_stats_count_request) &&
           keldon_host_add_hook(host, KELDON_HPHASE_CGI_ENV, KELDON_HOOK_LAST, keldon_stats_cgi_vars);
}

int keldon_stats_server_conf_create(void* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    return attach_new(server, g_stats_server_key);
}

int keldon_stats_configure(void* /*object*/, keldon_conf_cursor* /*cursor*/) noexcept {
    return 1;
}

// Makes the second host count into the first host's record. Repeating the call for the same pair
// stays balanced: the count rises from 1 to 2, and replacing the old attachment lowers it to 1
// again.
int keldon_stats_share(keldon_host* second, keldon_host* first) noexcept {
    if (second == nullptr || first == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = host_record(first);
    if (rec == nullptr) {
        return fail(ENOENT);
    }
    // The share is counted first: attaching frees the second host's own record through
    // the same free routine, which must not take this one.
    __atomic_fetch_add(&rec->shares, 1, __ATOMIC_ACQ_REL);
    if (!keldon_object_set_data(second, g_stats_key, rec)) {
        // The attach did not happen, so the extra user is taken back; otherwise the record would
        // outlive its last host.
        __atomic_fetch_sub(&rec->shares, 1, __ATOMIC_ACQ_REL);
        return 0;
    }
    return 1;
}

// ---- persistent data ----------------------------------------------------------------------------

int keldon_stats_persist(keldon_stats_counters* rec, keldon_conf_cursor* cursor) noexcept {
    if (rec == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    bool writing = keldon_conf_is_write_mode(cursor) != 0;
    // Reading, a value that is not a number only leaves its field; writing, a failed write
    // loses data and is a failure.
    bool written = true;
    for (const counter_field& c : kCounters) {
        // Loaded into a local because the exchange works on a plain variable; when reading, the
        // result replaces the counter and is not added to it.
        uint64_t value = load(&(rec->*c.field));
        int ok = keldon_conf_exchange_u64(cursor, c.key, &value, 0, KELDON_SEVERITY_NONE, 0);
        if (writing) {
            // A failed write is remembered but does not stop the loop, so the remaining counters
            // are still attempted.
            written = written && ok;
        } else if (ok) {
            store(&(rec->*c.field), value);
        }
    }
    uint32_t uptime = load(&rec->uptime);
    int have_uptime = keldon_conf_exchange_uint(cursor, "uptime", &uptime, 0, KELDON_SEVERITY_NONE, 0);
    written = written && have_uptime;
    // With an uptime of 0 there is no earlier period to date, so a reader keeps the creation date
    // already in the record.
    if (have_uptime && uptime != 0) {
        int ok = keldon_conf_exchange_date(cursor, "since", rec->since, nullptr, KELDON_SEVERITY_NONE, 0);
        written = written && ok;
    }
    if (writing) {
        return written ? 1 : 0;
    }
    if (have_uptime) {
        // The uptime of earlier runs is carried on in this one.
        store(&rec->previous_uptime, uptime);
        // If 500 seconds were saved and this run has lasted 20, previous becomes 500 and uptime
        // 520. The next save writes that sum, so runs accumulate.
        store(&rec->uptime, uptime + load(&rec->current_uptime));
    }
    return 1;
}

int keldon_stats_persist_host(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = host_record(host);
    if (rec == nullptr) {
        return 1;  // a placeholder host object has nothing to keep
    }
    // A host that is not enabled keeps its last uptime, so time spent stopped is not saved as
    // running time.
    refresh(rec, host_enabled(host));
    return keldon_stats_persist(rec, cursor);
}

int keldon_stats_persist_server(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    if (server == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = server_record(server);
    if (rec == nullptr) {
        return 1;
    }
    // The server has no enabled flag to consult here; its clock runs from the start mark.
    refresh(rec, true);
    return keldon_stats_persist(rec, cursor);
}

// ---- reading and resetting ----------------------------------------------------------------------

int keldon_stats_refresh_host_uptime(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = host_record(host);
    if (rec == nullptr) {
        return fail(ENOENT);
    }
    refresh(rec, host_enabled(host));
    return 1;
}

int keldon_stats_refresh_server_uptime(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = server_record(server);
    if (rec == nullptr) {
        return fail(ENOENT);
    }
    refresh(rec, true);
    return 1;
}

// The refresh also checks for a null host and a missing record, so the lookup after it has a
// record to copy. On failure out is left untouched.
int keldon_stats_get_host(keldon_host* host, keldon_stats_counters* out) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_stats_refresh_host_uptime(host)) {
        return 0;
    }
    copy_record(host_record(host), out);
    return 1;
}

int keldon_stats_get_server(keldon_httpd* server, keldon_stats_counters* out) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_stats_refresh_server_uptime(server)) {
        return 0;
    }
    copy_record(server_record(server), out);
    return 1;
}

int keldon_stats_reset_host(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = host_record(host);
    if (rec == nullptr) {
        return fail(ENOENT);
    }
    keldon_stats_counters_reset(rec);
    return 1;
}

int keldon_stats_reset_server(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    keldon_stats_counters* rec = server_record(server);
    if (rec == nullptr) {
        return fail(ENOENT);
    }
    keldon_stats_counters_reset(rec);
    // Walks the host indexes from 0 until the lookup returns null. A record shared by two hosts is
    // reset twice, which merely clears it again, and a host without a record is passed over.
    for (uint32_t i = 0; keldon_host* host = keldon_httpd_get_host(server, i); ++i) {
        keldon_stats_counters_reset(host_record(host));
    }
    keldon_error_set(0);  // the walk ends on ERANGE past the last host
    return 1;
}

// ---- hooks and CGI variables --------------------------------------------------------------------

int keldon_stats_make_var(keldon_strmap* env, const char* name, int host, int is32,
                          const void* value) noexcept {
    if (env == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    char var[96];
    // The largest 64-bit value has 20 digits, so it fits with its terminator.
    char digits[24];
    std::snprintf(var, sizeof var, "X_KELDON_STATS_%s%s", host ? "HOST_" : "SERVER_", name);
    if (is32) {
        std::snprintf(digits, sizeof digits, "%" PRIu32, load(static_cast<const uint32_t*>(value)));
    } else {
        std::snprintf(digits, sizeof digits, "%" PRIu64, load(static_cast<const uint64_t*>(value)));
    }
    return keldon_strmap_add(env, var, digits);
}

int keldon_stats_count_request(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    if (request == nullptr || keldon_request_is_internal(request)) {
        return KELDON_HOOK_CONTINUE;  // subrequests are part of the request that made them
    }
    error_keeper keep;
    // Stored before the record lookup, so the time of the last request moves on even when there is
    // no record to count in.
    keldon_stats_last_request_ms.store(keldon_clock_ms(), std::memory_order_relaxed);
    keldon_stats_counters* host = host_record(keldon_request_host(request));
    keldon_stats_counters* server = server_record(keldon_request_server(request));
    // Counts in both records or in neither, so a request cannot appear in just one of the totals.
    if (host == nullptr || server == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    int32_t status = keldon_request_status(request);
    bool html = false;
    bool image = false;
    // A response without this header is neither html nor image. Case is ignored, and for images
    // only the first six characters are compared, so "Image/PNG" counts.
    if (keldon_string* type = keldon_response_header(request, "Content-Type")) {
        const char* text = keldon_string_cstr(type);
        html = strcasecmp(text, "text/html") == 0;
        image = !html && strncasecmp(text, "image/", 6) == 0;
        keldon_object_release(type);
    }
    uint64_t bytes = 0;
    keldon_request_counters(request, 0, &bytes);
    bool tls = keldon_request_is_secure(request) != 0;
    bool h2 = keldon_request_http_version_kind(request) == 2;
    // The facts are gathered once and applied to both records, so host and server classify the
    // same request alike.
    count_into(host, bytes, tls, h2, status, html, image);
    count_into(server, bytes, tls, h2, status, html, image);
    return KELDON_HOOK_CONTINUE;
}

int keldon_stats_cgi_vars(void* first, void* environment) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    auto* env = static_cast<keldon_strmap*>(environment);
    if (request == nullptr || env == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    error_keeper keep;
    keldon_host* h = keldon_request_host(request);
    keldon_stats_counters* host = host_record(h);
    keldon_stats_counters* server = server_record(keldon_request_server(request));
    if (host == nullptr || server == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Uptimes are not advanced by counting, so without these two calls a script would see the
    // values of the last refresh.
    refresh(server, true);
    refresh(host, host_enabled(h));
    // Host variables follow only if all the server's were added. A failure does not stop the
    // request: the hook still returns continue.
    if (add_vars(env, server, 0)) {
        add_vars(env, host, 1);
    }
    return KELDON_HOOK_CONTINUE;
}

// ---- descriptors --------------------------------------------------------------------------------

extern const keldon_module_def keldon_stats_server_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "stats_server",
    .init = keldon_stats_server_conf_create,
    .install = keldon_stats_server_install,
    .section = "stats",
    .configure = keldon_stats_configure,
    .persist = keldon_stats_persist_server,
};

// The explicit extern gives the constant external linkage, which C++ otherwise denies to a const
// at namespace scope. Both descriptors use the section name "stats"; their scope and callbacks
// keep host and server data apart.
extern const keldon_module_def keldon_stats_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "stats",
    .init = keldon_stats_conf_create,
    .install = keldon_stats_install,
    .section = "stats",
    .configure = keldon_stats_configure,
    .persist = keldon_stats_persist_host,
};
