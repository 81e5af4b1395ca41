// Hooks server phase 0 (connection check) and host phase 6 (error counting, attached per
// host); registers the server-level key "antihack".
#include "modules/antihack.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "http/conn.h"
#include "http/detail/object_lock.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "modules/detail/module_support.h"
#include "modules/hostmodules.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::object_lock;
using keldon::detail::release_all;

namespace {

// Slot under which the server carries its record, -1 until keldon_antihack_install fills it in.
// Every data_of call depends on it, so the calls build on each other: install, conf_create,
// configure, then attach_host, which reads the enabled flag that configure stored.
int32_t g_key = -1;

// Records and bans outlive the request that makes them and come and go all the time: they
// live on the heap (a pool never gives a block back) and in no registry.
constexpr uint32_t kLongLived = KELDON_OBJ_UNREGISTERED;
// For the client and ban lists, which connection and request threads change at run time:
// object_lock needs the mutex these objects carry.
constexpr uint32_t kShared = KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED;

int64_t now() noexcept {
    return static_cast<int64_t>(std::time(nullptr));
}

// The IPv4 form of an IPv4-mapped IPv6 address, any other address as it is.
keldon_ipaddr canonical(const keldon_ipaddr& a) noexcept {
    // The mapped form is ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the IPv4 address in
    // bytes 12 to 15, which is what gets copied out.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family == AF_INET6 && std::memcmp(a.bytes, kMapped, sizeof kMapped) == 0) {
        keldon_ipaddr v4{};
        keldon_ipaddr_set_raw(&v4, AF_INET, a.bytes + 12);
        return v4;
    }
    return a;
}

// Only the stored side is converted here; canon must already have gone through canonical(), or a
// mapped peer would miss its IPv4 entry.
bool same_address(const keldon_ip* ip, const keldon_ipaddr& canon) noexcept {
    if (ip == nullptr) {
        return false;
    }
    keldon_ipaddr mine = canonical(ip->addr);
    return keldon_ipaddr_equal(&mine, &canon) == 1;
}

// Returns a new object that the caller owns, or null. Records and bans each get their own, so
// neither depends on the lifetime of the other or of the request.
keldon_ip* new_address(const keldon_ipaddr& canon) noexcept {
    keldon_ip* ip = keldon_ip_new(nullptr, kLongLived);
    if (ip != nullptr && !keldon_ip_set(ip, &canon)) {
        error_keeper keep;
        keldon_object_release(ip);
        return nullptr;
    }
    return ip;
}

// Element destructor of the clients list. The response hook also calls it on a half-built record,
// in which either pointer may be null.
int free_client(void* element) noexcept {
    auto* c = static_cast<keldon_antihack_client*>(element);
    release_all(c->address, c->errors);
    return 1;
}

int free_ban(void* element) noexcept {
    release_all(static_cast<keldon_antihack_ban_entry*>(element)->address);
    return 1;
}

// Runs as the destructor of the server key, and directly from conf_create when building the record
// fails, so any of the three containers may be null.
void free_conf(void* value, keldon_object* /*owner*/) {
    auto* data = static_cast<keldon_antihack_conf*>(value);
    if (data == nullptr) {
        return;
    }
    release_all(data->clients, data->bans, data->exempt);
    delete data;
}

// Server may be null: the accept hook passes that on when it has no connection.
keldon_antihack_conf* data_of(keldon_httpd* server) noexcept {
    return keldon::detail::record_of<keldon_antihack_conf>(server, g_key);
}

// Scans the ranges without a lock, which holds only as long as ranges are added during
// configuration, before the hooks run.
bool exempt(const keldon_antihack_conf* data, const keldon_ipaddr& addr) noexcept {
    for (uint32_t i = 0; i < keldon_array_count(data->exempt); i++) {
        auto* range = static_cast<keldon_iprange*>(keldon_array_get(data->exempt, i));
        if (keldon_ipaddr_match_range(&addr, &range->low, &range->high, &range->mask) == 1) {
            return true;
        }
    }
    return false;
}

// Counts by class: 400 and 401 weigh twice a 403, 404, 405 or 408.
uint32_t* class_count(keldon_antihack_client* record, int32_t status) noexcept {
    switch (status) {
        case 400:
        case 401:
            return &record->bad_requests;
        case 403:
        case 404:
        case 405:
        case 408:
            return &record->refused_requests;
        // Other 4xx statuses, such as 402 or 410, are still listed as errors and extend
        // last_expiry, but add no weight towards a ban.
        default:
            return nullptr;
    }
}

// Bans the record's address when its counts call for it and removes the record (at
// index). Runs under the records' lock.
void apply_ban_rule(keldon_httpd* server, keldon_antihack_conf* data, uint32_t index) noexcept {
    auto* record = static_cast<keldon_antihack_client*>(keldon_vector_get(data->clients, index));
    if (!keldon_antihack_over_threshold(data, record)) {
        return;
    }
    // Takes the bans lock while the caller holds the records' lock; taking them the other way
    // round elsewhere could deadlock. The ban builds its own address object, so it must come
    // before the removal that frees record->address.
    keldon_antihack_ban(server, record->address, nullptr);
    // The index and record are invalid from here on. A later error from this address starts a new
    // record with zero counts.
    keldon_vector_remove(data->clients, index);
}

// Reads the exempt ranges of denied/ip@N. False at the first invalid one.
bool read_denied(keldon_httpd* server, keldon_conf_cursor* cursor) noexcept {
    // Each element is parsed as it is read, so ranges before an invalid one have already been
    // added when this returns false.
    return keldon::detail::conf_in_section(cursor, "denied", [&] {
        return keldon::detail::conf_each_element(cursor, "ip", [&] {
            // An empty element is no range: it fails like any other invalid one.
            keldon_string* text = nullptr;
            bool ok = keldon_conf_get_string(cursor, nullptr, &text, "") == 1 &&
                      keldon_antihack_add_exempt(server, keldon_string_cstr(text)) == 1;
            if (text != nullptr) {
                error_keeper keep;
                keldon_object_release(text);
            }
            return ok;
        });
    });
}

}  // namespace

int keldon_antihack_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry, "antihack",
                                       free_conf, &g_key);
}

int keldon_antihack_conf_create(void* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    auto* data = new (std::nothrow) keldon_antihack_conf{};
    if (data == nullptr) {
        return fail(ENOMEM);
    }
    data->ban_period = KELDON_ANTIHACK_BAN_PERIOD;
    data->threshold = KELDON_ANTIHACK_THRESHOLD;
    data->monitor_period = KELDON_ANTIHACK_MONITOR_PERIOD;
    // Both lists store whole structs of the given size and get a destructor for the pointers
    // inside, while exempt stores pointers to objects that are released one by one.
    data->clients = keldon_vector_new(nullptr, kShared, sizeof(keldon_antihack_client), free_client, nullptr);
    data->bans = keldon_vector_new(nullptr, kShared, sizeof(keldon_antihack_ban_entry), free_ban, nullptr);
    data->exempt = keldon_array_new(nullptr, kLongLived, keldon_object_release, nullptr);
    // The record is attached last, once its containers exist. On failure it still belongs to this
    // function and is freed here.
    if (data->clients == nullptr || data->bans == nullptr || data->exempt == nullptr ||
        !keldon_object_set_data(server, g_key, data)) {
        error_keeper keep;
        free_conf(data, nullptr);
        return 0;
    }
    return 1;
}

keldon_antihack_conf* keldon_antihack_get(keldon_httpd* server) noexcept {
    if (server == nullptr) {
        return keldon::detail::fail_null<keldon_antihack_conf>(EINVAL);
    }
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr) {
        // Clears the last error so that a server without a record can be told from a null server,
        // which gives EINVAL.
        keldon_error_set(0);
    }
    return data;
}

int keldon_antihack_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    int32_t enabled = 0;
    if (!keldon_conf_get_bool(cursor, "enabled", &enabled, 0, KELDON_SEVERITY_CRITICAL)) {
        return 0;
    }
    data->enabled = enabled != 0 ? 1 : 0;
    // Leaving here skips the connection hook, and attach_host then adds no response hook either,
    // so a disabled module neither counts nor refuses.
    if (!data->enabled) {
        return 1;
    }
    // A malformed number warns and leaves the value set at creation.
    keldon_conf_get_uint(cursor, "banperiod", &data->ban_period, KELDON_ANTIHACK_BAN_PERIOD,
                         KELDON_SEVERITY_WARNING);
    keldon_conf_get_uint(cursor, "threshold", &data->threshold, KELDON_ANTIHACK_THRESHOLD,
                         KELDON_SEVERITY_WARNING);
    // The default for an absent key is 15 seconds, not the 120 set at creation; 120 survives only
    // when the key is present but malformed.
    keldon_conf_get_uint(cursor, "monitorperiod", &data->monitor_period, KELDON_ANTIHACK_MONITOR_DEFAULT,
                         KELDON_SEVERITY_WARNING);
    if (!read_denied(server, cursor) || !keldon_antihack_add_exempt(server, "127.0.0.1") ||
        !keldon_antihack_add_exempt(server, "::1")) {
        return 0;
    }
    // Added last, so the connection check is hooked in only after the settings and exempt ranges
    // have been read successfully.
    return keldon_httpd_add_hook(server, KELDON_SPHASE_CONNECTION, KELDON_HOOK_FIRST,
                                 keldon_antihack_accept_hook);
}

// Call it after keldon_antihack_configure, since it tests the enabled flag once, here. Having
// nothing to attach counts as success.
int keldon_antihack_attach_host(keldon_httpd* server, keldon_host* host) noexcept {
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr || !data->enabled) {
        return 1;
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_DONE, KELDON_HOOK_FIRST, keldon_antihack_response_hook);
}

int keldon_antihack_add_exempt(keldon_httpd* server, const char* text) noexcept {
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::append_range(data->exempt, text);
}

int keldon_antihack_is_exempt(const keldon_antihack_conf* data, const keldon_ip* address) noexcept {
    return data != nullptr && address != nullptr && exempt(data, address->addr) ? 1 : 0;
}

int keldon_antihack_accept_hook(void* /*unused*/, void* connection) noexcept {
    auto* conn = static_cast<keldon_conn*>(connection);
    keldon_antihack_conf* data = data_of(conn != nullptr ? keldon_conn_server(conn) : nullptr);
    if (data == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    const keldon_ipaddr* peer = keldon_conn_remote_ipaddr(conn);
    // A check that cannot be made refuses the connection.
    if (peer == nullptr) {
        return KELDON_HOOK_ABORT;
    }
    // Tested before the lock is taken, so an exempt peer passes even if its address is in the ban
    // list or that list cannot be locked.
    if (exempt(data, *peer)) {
        return KELDON_HOOK_CONTINUE;
    }
    object_lock lock(data->bans);
    if (!lock.ok()) {
        return KELDON_HOOK_ABORT;
    }
    keldon_ipaddr canon = canonical(*peer);
    int64_t t = now();
    // Walks from the end because removing entry i shifts only entries already visited. The walk
    // stops at a match, so expired bans at lower indexes wait for a later connection.
    for (uint32_t i = keldon_vector_count(data->bans); i-- > 0;) {
        auto* ban = static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data->bans, i));
        // The end second itself is still banned: with end 1000 a connection at 1000 is refused,
        // and one at 1001 removes the ban.
        if (ban->end < t) {
            keldon_vector_remove(data->bans, i);
        } else if (same_address(ban->address, canon)) {
            return KELDON_HOOK_ABORT;
        }
    }
    return KELDON_HOOK_CONTINUE;
}

int keldon_antihack_response_hook(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    // Internal requests are skipped so that only answers to outside requests weigh on a client.
    if (request == nullptr || keldon_request_is_internal(request)) {
        return KELDON_HOOK_CONTINUE;
    }
    int32_t status = keldon_request_status(request);
    if (status < 400 || status > 499) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_httpd* server = keldon_request_server(request);
    keldon_antihack_conf* data = data_of(server);
    const keldon_address_pair* pair = keldon_request_address_pair(request);
    if (data == nullptr || pair == nullptr || exempt(data, pair->client)) {
        return KELDON_HOOK_CONTINUE;
    }
    int64_t date = 0;
    // Errors are aged against the time the request arrived, not the time it was answered; the
    // current time stands in when that date cannot be converted.
    if (!keldon_date_to_time(&request->received, &date)) {
        date = now();
    }
    object_lock lock(data->clients);
    // Unlike the connection check, a failed lock lets things go on: the error just goes uncounted,
    // as the answer is already decided.
    if (!lock.ok()) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_ipaddr canon = canonical(pair->client);
    int64_t t = now();
    for (uint32_t i = keldon_vector_count(data->clients); i-- > 0;) {
        auto* record = static_cast<keldon_antihack_client*>(keldon_vector_get(data->clients, i));
        // Compared before the expiry test, so a client's own stale record is reused;
        // keldon_antihack_count_error then drops its old errors.
        if (same_address(record->address, canon)) {
            keldon_antihack_count_error(server, data, record, date, static_cast<uint32_t>(status));
            // May remove the record at i, so the hook returns right after it and does not touch
            // the record again.
            apply_ban_rule(server, data, i);
            return KELDON_HOOK_CONTINUE;
        }
        // While looking for the client, clears out others whose newest error is over. A record
        // without any listed error holds INT64_MIN, which would otherwise pass for long expired.
        if (record->last_expiry != KELDON_ANTIHACK_NONE && record->last_expiry < t) {
            keldon_vector_remove(data->clients, i);
        }
    }
    keldon_antihack_client fresh{};
    fresh.last_expiry = KELDON_ANTIHACK_NONE;
    fresh.address = new_address(canon);
    fresh.errors = keldon_vector_new(nullptr, kLongLived, sizeof(keldon_antihack_error), nullptr, nullptr);
    // Appending copies the struct, which hands address and errors to the list. Only on failure
    // does fresh still own them and have to free them.
    if (fresh.address == nullptr || fresh.errors == nullptr || !keldon_vector_append(data->clients, &fresh)) {
        free_client(&fresh);
        return KELDON_HOOK_CONTINUE;
    }
    uint32_t index = keldon_vector_count(data->clients) - 1;
    // Fetches the listed copy, because counting into fresh would change only the local struct. The
    // index stays valid as the lock is still held.
    auto* record = static_cast<keldon_antihack_client*>(keldon_vector_get(data->clients, index));
    keldon_antihack_count_error(server, data, record, date, static_cast<uint32_t>(status));
    apply_ban_rule(server, data, index);
    return KELDON_HOOK_CONTINUE;
}

// The caller must hold the records' lock, as the response hook does. Expired errors are taken out
// of both the list and the class counts first, so the counts describe the window that ends with
// this request.
int keldon_antihack_count_error(keldon_httpd* /*server*/, keldon_antihack_conf* data,
                                keldon_antihack_client* record, int64_t date, uint32_t status) noexcept {
    if (data == nullptr || record == nullptr || record->errors == nullptr) {
        return fail(EINVAL);
    }
    for (uint32_t i = keldon_vector_count(record->errors); i-- > 0;) {
        auto* e = static_cast<keldon_antihack_error*>(keldon_vector_get(record->errors, i));
        // With a period of 15, an error counted at 1000 expires at 1015: a request received at
        // 1015 still finds it, one received at 1016 drops it.
        if (e->expiry < date) {
            // The zero test keeps the unsigned count from wrapping to a huge value, which would
            // ban the client at once.
            if (uint32_t* count = class_count(record, e->status); count != nullptr && *count > 0) {
                --*count;
            }
            keldon_vector_remove(record->errors, i);
        }
    }
    keldon_antihack_error entry{now() + data->monitor_period, static_cast<int32_t>(status), 0};
    // Listed before it is counted, so a failed append cannot leave a count without an entry that
    // later takes it back.
    if (!keldon_vector_append(record->errors, &entry)) {
        return 0;
    }
    record->last_expiry = entry.expiry;
    if (uint32_t* count = class_count(record, entry.status); count != nullptr) {
        ++*count;
    }
    return 1;
}

int keldon_antihack_over_threshold(const keldon_antihack_conf* data,
                                   const keldon_antihack_client* record) noexcept {
    if (data == nullptr || record == nullptr) {
        return 0;
    }
    // Unsigned, in 64 bits so that no count wraps.
    uint64_t limit = uint64_t{data->threshold} * 2;
    // With the threshold of 15 the limit is 30, and only more than that bans: fifteen 401 answers
    // weigh 30 and pass, a sixteenth makes 32. With 404 alone it takes 31 answers. A threshold of
    // 0 bans at the first weighted error.
    uint64_t weight = uint64_t{record->bad_requests} * 2 + record->refused_requests;
    return limit < weight ? 1 : 0;
}

int keldon_antihack_ban(keldon_httpd* server, const keldon_ip* address, const int64_t* end) noexcept {
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr || address == nullptr) {
        return fail(EINVAL);
    }
    // A given end is an absolute time, used as it is, even if it is already past; the ban period
    // applies only without one.
    int64_t until = end != nullptr ? *end : now() + data->ban_period;
    object_lock lock(data->bans);
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    keldon_ipaddr canon = canonical(address->addr);
    for (uint32_t i = keldon_vector_count(data->bans); i-- > 0;) {
        auto* ban = static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data->bans, i));
        if (!same_address(ban->address, canon)) {
            continue;
        }
        // The longer ban wins: against a ban until 1300, a new end of 1200 changes nothing, while
        // 1400 removes the old entry and lists a new one. This keeps one entry per address.
        if (ban->end >= until) {
            return 1;
        }
        keldon_vector_remove(data->bans, i);
    }
    // Stores the canonical form, so an IPv4 peer seen in mapped form is written out by persist as
    // plain IPv4.
    keldon_antihack_ban_entry fresh{new_address(canon), until};
    if (fresh.address == nullptr || !keldon_vector_append(data->bans, &fresh)) {
        error_keeper keep;
        free_ban(&fresh);
        return 0;
    }
    return 1;
}

// Uses the same end rule as the connection check, but skips expired bans instead of removing them,
// and answers 0 when the list cannot be locked, where the hook refuses.
int keldon_antihack_is_banned(keldon_httpd* server, const keldon_ip* address) noexcept {
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr || address == nullptr) {
        return 0;
    }
    object_lock lock(data->bans);
    if (!lock.ok()) {
        return 0;
    }
    keldon_ipaddr canon = canonical(address->addr);
    int64_t t = now();
    for (uint32_t i = 0; i < keldon_vector_count(data->bans); i++) {
        auto* ban = static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data->bans, i));
        if (ban->end >= t && same_address(ban->address, canon)) {
            return 1;
        }
    }
    return 0;
}

// Does not look at the enabled flag, so bans are saved and loaded for a disabled module too.
int keldon_antihack_persist(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    keldon_antihack_conf* data = data_of(server);
    if (data == nullptr || cursor == nullptr) {
        return 1;
    }
    object_lock lock(data->bans);
    if (!lock.ok()) {
        return 1;
    }
    // One pair of scratch objects serves every entry in both directions, so the exchange calls
    // work on copies and not on the live bans.
    keldon_time* until = keldon_time_new(nullptr, kLongLived);
    keldon_ip* ip = keldon_ip_new(nullptr, kLongLived);
    if (until != nullptr && ip != nullptr) {
        if (keldon_conf_is_write_mode(cursor)) {
            for (uint32_t i = 0; i < keldon_vector_count(data->bans); i++) {
                auto* ban = static_cast<keldon_antihack_ban_entry*>(keldon_vector_get(data->bans, i));
                keldon_conf_enter(cursor, "blackip", static_cast<int32_t>(i));
                // If the end cannot be converted, the section stays empty but keeps its number;
                // the reader rejects it for lack of an address and carries on with the next.
                if (keldon_time_set_time(until, ban->end)) {
                    keldon_ip_copy(ip, ban->address);
                    keldon_conf_exchange_ip(cursor, "ip", ip, nullptr, KELDON_SEVERITY_ERROR, 0);
                    keldon_conf_exchange_date(cursor, "until", until, nullptr, KELDON_SEVERITY_ERROR, 0);
                }
                keldon_conf_leave(cursor);
            }
        } else {
            // Reading stops at the first missing number, which is why the writer numbers the
            // sections from 0 without gaps.
            for (int32_t i = 0; keldon_conf_enter_existing(cursor, "blackip", i); i++) {
                // Both values must have been read: the exchange leaves a missing or
                // unreadable one as it was, so each starts out unusable.
                ip->addr.family = AF_UNSPEC;
                until->date = keldon_date{};
                int64_t end = 0;
                if (keldon_conf_exchange_ip(cursor, "ip", ip, nullptr, KELDON_SEVERITY_ERROR, 0) &&
                    keldon_conf_exchange_date(cursor, "until", until, nullptr, KELDON_SEVERITY_ERROR, 0) &&
                    (ip->addr.family == AF_INET || ip->addr.family == AF_INET6) &&
                    keldon_date_to_time(&until->date, &end)) {
                    // Passes the stored end, so a restart does not lengthen a ban. The bans lock
                    // is already held and gets taken again inside, which works only because it is
                    // recursive.
                    keldon_antihack_ban(server, ip, &end);
                }
                keldon_conf_leave(cursor);
            }
        }
    }
    error_keeper keep;
    if (until != nullptr) {
        keldon_object_release(until);
    }
    if (ip != nullptr) {
        keldon_object_release(ip);
    }
    return 1;
}

// The response hook is not reachable from this table: keldon_antihack_attach_host has to be called
// for each host whose errors should count.
extern const keldon_module_def keldon_antihack_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "antihack",
    .init = keldon_antihack_conf_create,
    .install = keldon_antihack_install,
    .section = "antihack",
    .configure = keldon_antihack_configure,
    .persist = keldon_antihack_persist,
};
