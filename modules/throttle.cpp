// Throttling. Hooks: server phase 3 (metering stage, after-write stage), server phases 5 and
// 6 (request slots). Keys: server "throttle", host "throttle", request "throttle".
#include "modules/throttle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

namespace {

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::record_of;

int32_t g_server_key = -1;
int32_t g_host_key = -1;
int32_t g_request_key = -1;

constexpr uint32_t kUnlimited = uint32_t{1} << 30;
constexpr uint32_t kMinPiece = 256;

// A speed window: a bucket refilled at limit bytes per second, holding at most burst.
struct window {
    uint32_t limit = 0;
    keldon_ipaddr address{};
    double available = 0;
    uint32_t mark_ms = 0;
    bool started = false;
    uint32_t users = 0;  // transfers metered by this window

    uint32_t burst() const noexcept { return std::max<uint32_t>(limit / 4, 512); }
    void refill(uint32_t now) noexcept {
        if (!started) {
            started = true;
            available = burst();
        } else {
            available = std::min<double>(burst(), available + double(limit) * (now - mark_ms) / 1000.0);
        }
        mark_ms = now;
    }
};

struct ip_count {
    keldon_ipaddr address;
    int32_t free;
};

struct count_list {
    std::vector<ip_count> entries;
};

struct transfer {
    int32_t id;
    std::vector<window*> windows;
};

struct rule {
    keldon_array* paths = nullptr;  // of keldon_string
    uint32_t maxrequestsperip = 0;
    int32_t maxspeedperip = 0;
    window speed;                   // limit 0: none
    std::list<window> per_address;  // stable addresses for the transfers' pointers
    count_list counts;
};

struct host_conf {
    std::deque<rule> rules;
};

struct server_conf {
    std::mutex lock;  // transfers, every window and the per-address lists
    std::vector<transfer> transfers;
    int32_t next_id = 0;
    int32_t maxspeed = 0;
    int32_t maxspeedperip = 0;
    uint32_t maxrequestsperip = 0;
    window global;
    std::list<window> per_address;
    std::mutex counts_lock;  // every request count list
    count_list counts;
};

struct request_data {
    server_conf* conf = nullptr;
    int32_t transfer_id = 0;
    bool counted = false;  // slots taken once per request, even when its phases run again
    keldon_ipaddr address{};
    std::vector<std::pair<count_list*, uint32_t>> held;  // lists a slot was taken from
};

// A fine clock: metering needs milliseconds, not the tick clock's coarse steps.
uint32_t now_ms() noexcept {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

server_conf* server_record(keldon_httpd* server) noexcept {
    return record_of<server_conf>(server, g_server_key);
}

host_conf* host_record(keldon_host* host) noexcept {
    return record_of<host_conf>(host, g_host_key);
}

// Gives one slot back (or takes one); limit 0 changes nothing. false: refused.
bool count_update(count_list& list, const keldon_ipaddr& address, uint32_t limit, bool take) {
    if (limit == 0) {
        return true;
    }
    auto it = std::find_if(list.entries.begin(), list.entries.end(),
                           [&](const ip_count& c) { return keldon_ipaddr_equal(&c.address, &address) != 0; });
    if (take) {
        if (it == list.entries.end()) {
            list.entries.push_back({address, static_cast<int32_t>(limit) - 1});
            return true;
        }
        if (it->free <= 0) {
            return false;
        }
        it->free--;
        return true;
    }
    if (it != list.entries.end() && ++it->free >= static_cast<int32_t>(limit)) {
        list.entries.erase(it);
    }
    return true;
}

void release_slots(request_data* d) noexcept {
    if (d->conf == nullptr || d->held.empty()) {
        return;
    }
    std::lock_guard<std::mutex> g(d->conf->counts_lock);
    for (auto& [list, limit] : d->held) {
        count_update(*list, d->address, limit, false);
    }
    d->held.clear();
}

void remove_transfer(server_conf* conf, int32_t id) noexcept {
    std::lock_guard<std::mutex> g(conf->lock);
    auto& t = conf->transfers;
    auto gone = std::remove_if(t.begin(), t.end(), [&](const transfer& x) { return x.id == id; });
    for (auto it = gone; it != t.end(); ++it) {
        for (window* w : it->windows) {
            // New limits reset the server window under its transfers: it may count none.
            w->users -= w->users > 0 ? 1 : 0;
        }
    }
    t.erase(gone, t.end());
}

// A request that ends without its last phase gives its slots back here too.
void free_request_data(void* value, keldon_object* /*owner*/) noexcept {
    auto* d = static_cast<request_data*>(value);
    if (d == nullptr) {
        return;
    }
    release_slots(d);
    if (d->conf != nullptr && d->transfer_id != 0) {
        remove_transfer(d->conf, d->transfer_id);
    }
    delete d;
}

void free_server_conf(void* value, keldon_object* /*owner*/) noexcept {
    delete static_cast<server_conf*>(value);
}

void free_host_conf(void* value, keldon_object* /*owner*/) noexcept {
    auto* h = static_cast<host_conf*>(value);
    if (h == nullptr) {
        return;
    }
    for (rule& r : h->rules) {
        keldon::detail::release_all(r.paths);
    }
    delete h;
}

request_data* request_data_get(keldon_request* r) noexcept {
    auto* d = record_of<request_data>(r, g_request_key);
    if (d != nullptr || g_request_key < 0) {
        return d;
    }
    server_conf* conf = server_record(keldon_request_server(r));
    if (conf == nullptr) {
        return nullptr;
    }
    d = new (std::nothrow) request_data;
    if (d == nullptr) {
        return nullptr;
    }
    d->conf = conf;
    if (!keldon_object_set_data(r, g_request_key, d)) {
        delete d;
        return nullptr;
    }
    return d;
}

bool rule_matches(const rule& ru, keldon_string* path) noexcept {
    return ru.paths != nullptr && path != nullptr &&
           keldon_array_find(ru.paths, keldon_path_match_prefix, path, KELDON_PATH_MATCH_FLAGS) >= 0;
}

// Per-address windows that no transfer points to any more are dropped once a list holds
// this many, so that a stream of new client addresses cannot grow it without end.
constexpr size_t kMaxIdleWindows = 1024;

window* ip_window(std::list<window>& list, const keldon_ipaddr& address, uint32_t limit) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (keldon_ipaddr_equal(&it->address, &address)) {
            return &*it;
        }
    }
    if (list.size() >= kMaxIdleWindows) {
        list.remove_if([](const window& idle) { return idle.users == 0; });
    }
    window w;
    w.limit = limit;
    w.address = address;
    list.push_back(w);
    return &list.back();
}

// Under conf->lock.
void collect_windows(server_conf* conf, keldon_request* r, std::vector<window*>& out) {
    const keldon_address_pair* pair = keldon_request_address_pair(r);
    if (conf->maxspeed > 0) {
        out.push_back(&conf->global);
    }
    if (conf->maxspeedperip > 0 && pair != nullptr) {
        out.push_back(ip_window(conf->per_address, pair->client, static_cast<uint32_t>(conf->maxspeedperip)));
    }
    host_conf* h = host_record(keldon_request_host(r));
    if (h == nullptr || h->rules.empty()) {
        return;
    }
    held<keldon_string> path(keldon_request_path(r));
    for (rule& ru : h->rules) {
        if (!rule_matches(ru, path.p)) {
            continue;
        }
        if (ru.speed.limit > 0) {
            out.push_back(&ru.speed);
        }
        if (ru.maxspeedperip > 0 && pair != nullptr) {
            out.push_back(ip_window(ru.per_address, pair->client, static_cast<uint32_t>(ru.maxspeedperip)));
        }
    }
}

uint32_t allowance(request_data* d, keldon_request* r, uint32_t wanted) {
    server_conf* conf = d->conf;
    std::lock_guard<std::mutex> g(conf->lock);
    transfer* t = nullptr;
    for (transfer& x : conf->transfers) {
        if (x.id == d->transfer_id) {
            t = &x;
            break;
        }
    }
    if (t == nullptr) {
        transfer fresh;
        fresh.id = ++conf->next_id;
        collect_windows(conf, r, fresh.windows);
        conf->transfers.push_back(std::move(fresh));
        t = &conf->transfers.back();
        d->transfer_id = t->id;
        for (window* w : t->windows) {
            ++w->users;  // counted once the transfer is listed, where its removal finds them
        }
    }
    if (t->windows.empty()) {
        return std::min(wanted, kUnlimited);
    }
    uint32_t now = now_ms();
    double allowed = kUnlimited;
    for (window* w : t->windows) {
        w->refill(now);
        allowed = std::min(allowed, w->available);
    }
    auto grant = static_cast<uint32_t>(std::max(0.0, std::min<double>(allowed, wanted)));
    if (grant < kMinPiece && wanted >= kMinPiece) {
        return 0;  // small remainders are not used for large pieces
    }
    // Each granted byte is counted once, in every window that applies.
    for (window* w : t->windows) {
        w->available -= grant;
    }
    return grant;
}

void pass(keldon_output_chain* c) noexcept {
    c->stage_out->data = c->stage_in->data;
    c->stage_out->length = c->stage_in->length;
    c->stage_in->data = nullptr;
}

// A value in KB per second as whole bytes per second; an empty element is absent.
bool read_speed(keldon_conf_cursor* cursor, const char* name, int32_t* out) {
    *out = 0;
    keldon_string* text = keldon::detail::text_or_null(cursor, name, false);
    if (text == nullptr) {
        return true;
    }
    keldon_object_release(text);
    float kb = 0;
    if (!keldon_conf_get_float(cursor, name, &kb, KELDON_SEVERITY_ERROR, 0)) {
        return false;
    }
    double bytes = double(kb) * 1024.0;
    *out = bytes <= 0 ? 0 : bytes >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(bytes);
    return true;
}

bool read_count(keldon_conf_cursor* cursor, const char* name, uint32_t* out) {
    *out = 0;
    keldon_string* text = keldon::detail::text_or_null(cursor, name, false);
    if (text == nullptr) {
        return true;
    }
    keldon_object_release(text);
    return keldon_conf_get_uint(cursor, name, out, 0, KELDON_SEVERITY_ERROR) != 0;
}

bool add_once(keldon_httpd* server, int phase, int32_t priority, keldon_hook_fn routine) noexcept {
    keldon_hooks* list = server->hooks[phase];
    if (list != nullptr && keldon_hooks_rank_of(list, routine) >= 0) {
        return true;
    }
    return keldon_httpd_add_hook(server, phase, priority, routine) != 0;
}

bool add_hooks(keldon_httpd* server, bool counting) noexcept {
    if (counting &&
        (!add_once(server, KELDON_SPHASE_HOST_KNOWN, KELDON_HOOK_FIRST, keldon_throttle_count_ip_request) ||
         !add_once(server, KELDON_SPHASE_DONE, KELDON_HOOK_FIRST, keldon_throttle_release_ip_request))) {
        return false;
    }
    return add_once(server, KELDON_SPHASE_OUTPUT, KELDON_HOOK_FIRST, keldon_throttle_output_filter) &&
           add_once(server, KELDON_SPHASE_OUTPUT, KELDON_HOOK_LAST, keldon_throttle_after_write);
}

// Attaches a new empty record of T to the object under the key. 1/0.
template <class T>
int attach_new(void* object, int32_t key) noexcept {
    if (object == nullptr) {
        return fail(EINVAL);
    }
    auto* record = new (std::nothrow) T;
    if (record == nullptr) {
        return fail(ENOMEM);
    }
    if (!keldon_object_set_data(object, key, record)) {
        delete record;
        return 0;
    }
    return 1;
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_throttle_server_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry, "throttle",
                                       free_server_conf, &g_server_key) &&
           keldon::detail::register_key(registries->request_registry, "throttle", free_request_data,
                                        &g_request_key);
}

int keldon_throttle_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "throttle",
                                       free_host_conf, &g_host_key);
}

int keldon_throttle_server_conf_create(void* server) noexcept {
    return attach_new<server_conf>(server, g_server_key);
}

int keldon_throttle_conf_create(void* host) noexcept {
    return attach_new<host_conf>(host, g_host_key);
}

int keldon_throttle_server_set_limits(keldon_httpd* server, int32_t maxspeed, int32_t maxspeedperip,
                                      uint32_t maxrequestsperip) noexcept {
    server_conf* conf = server_record(server);
    if (conf == nullptr) {
        return fail(ENOENT);
    }
    std::lock_guard<std::mutex> g(conf->lock);
    conf->maxspeed = std::max(maxspeed, 0);
    conf->maxspeedperip = std::max(maxspeedperip, 0);
    conf->maxrequestsperip = maxrequestsperip;
    conf->global = window{};
    conf->global.limit = static_cast<uint32_t>(conf->maxspeed);
    return 1;
}

int keldon_throttle_server_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    if (server == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    int32_t maxspeed = 0;
    int32_t perip = 0;
    uint32_t requests = 0;
    if (!read_speed(cursor, "maxspeed", &maxspeed) || !read_speed(cursor, "maxspeedperip", &perip) ||
        !read_count(cursor, "maxrequestsperip", &requests)) {
        return 0;
    }
    if (maxspeed == 0 && perip == 0 && requests == 0) {
        return 1;
    }
    return keldon_throttle_server_set_limits(server, maxspeed, perip, requests) &&
           add_hooks(server, requests != 0);
}

int32_t keldon_throttle_add_rule(keldon_host* host, int32_t maxspeed, int32_t maxspeedperip,
                                 uint32_t maxrequestsperip) noexcept {
    host_conf* conf = host_record(host);
    if (conf == nullptr) {
        keldon_error_set(ENOENT);
        return -1;
    }
    keldon_array* paths = keldon_array_new(keldon::detail::pool_of(host), keldon::detail::kModuleDataFlags,
                                           keldon_object_release, nullptr);
    if (paths == nullptr) {
        return -1;
    }
    conf->rules.emplace_back();
    rule& ru = conf->rules.back();
    ru.paths = paths;
    ru.maxspeedperip = std::max(maxspeedperip, 0);
    ru.maxrequestsperip = maxrequestsperip;
    ru.speed.limit = static_cast<uint32_t>(std::max(maxspeed, 0));
    return static_cast<int32_t>(conf->rules.size() - 1);
}

int keldon_throttle_rule_add_path(keldon_host* host, int32_t index, const char* path) noexcept {
    host_conf* conf = host_record(host);
    if (conf == nullptr || path == nullptr || index < 0 || static_cast<size_t>(index) >= conf->rules.size()) {
        return fail(EINVAL);
    }
    return keldon::detail::append_copy(conf->rules[static_cast<size_t>(index)].paths, path);
}

int keldon_throttle_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr || cursor == nullptr || host->server == nullptr) {
        return fail(EINVAL);
    }
    int32_t enabled = 0;
    if (!keldon_conf_get_bool(cursor, "enabled", &enabled, 0, KELDON_SEVERITY_CRITICAL)) {
        return 0;
    }
    if (!enabled) {
        return 1;
    }
    bool counting = false;
    bool any = false;
    bool ok = keldon::detail::conf_in_section(cursor, "rules", [&] {
        return keldon::detail::conf_each_element(cursor, "rule", [&] {
            int32_t speed = 0;
            int32_t perip = 0;
            uint32_t requests = 0;
            if (!read_speed(cursor, "maxspeed", &speed) || !read_speed(cursor, "maxspeedperip", &perip) ||
                !read_count(cursor, "maxrequestsperip", &requests) ||
                (speed == 0 && perip == 0 && requests == 0)) {
                return true;  // such a rule is skipped
            }
            int32_t index = keldon_throttle_add_rule(host, speed, perip, requests);
            if (index < 0) {
                return false;
            }
            any = true;
            counting = counting || requests != 0;
            return keldon::detail::conf_each_element(cursor, "path", [&] {
                keldon_string* path = keldon::detail::text_or_null(cursor, nullptr, true);
                if (path == nullptr) {
                    return true;
                }
                bool added = keldon_throttle_rule_add_path(host, index, keldon_string_cstr(path)) != 0;
                keldon_object_release(path);
                return added;
            });
        });
    });
    if (!ok) {
        return 0;
    }
    return !any || add_hooks(host->server, counting);
}

// ---- hooks ------------------------------------------------------------------------------------

uint32_t keldon_throttle_allowance(void* first, uint32_t wanted) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    request_data* d = r != nullptr ? request_data_get(r) : nullptr;
    if (d == nullptr) {
        return wanted;
    }
    try {
        return allowance(d, r, wanted);
    } catch (...) {
        return wanted;  // a transfer that cannot be made goes unmetered
    }
}

int keldon_throttle_output_filter(void* first, void* second) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    auto* c = static_cast<keldon_output_chain*>(second);
    if (r == nullptr || c == nullptr) {
        return fail(EINVAL);
    }
    keldon_outbuf* in = c->stage_in;
    keldon_outbuf* out = c->stage_out;
    error_keeper keep;
    request_data* d = request_data_get(r);
    if (in->data == nullptr || in->length == 0) {
        pass(c);
        return KELDON_HOOK_CONTINUE;
    }
    if (d == nullptr || in->length == KELDON_OUT_END_LENGTH || keldon_request_is_internal(r)) {
        pass(c);
        return KELDON_HOOK_CONTINUE;
    }
    auto wanted = static_cast<uint32_t>(in->length);
    uint32_t grant = keldon_throttle_allowance(r, wanted);
    thread_local std::minstd_rand random(std::random_device{}());
    for (uint32_t k = 1; grant == 0; k = std::min<uint32_t>(k + 1, 26)) {
        std::uniform_int_distribution<uint32_t> delay(0, 50 * k - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        grant = keldon_throttle_allowance(r, wanted);
    }
    out->data = in->data;
    out->length = static_cast<int32_t>(grant);
    if (grant >= wanted) {
        in->data = nullptr;
    } else {
        in->data += grant;
        in->length -= static_cast<int32_t>(grant);
    }
    return KELDON_HOOK_CONTINUE;
}

int keldon_throttle_after_write(void* /*request*/, void* second) noexcept {
    auto* c = static_cast<keldon_output_chain*>(second);
    if (c == nullptr) {
        return fail(EINVAL);
    }
    // Granted bytes were counted when they were granted: nothing is left to settle.
    pass(c);
    return KELDON_HOOK_CONTINUE;
}

int keldon_throttle_count_ip_request(void* first, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    error_keeper keep;
    request_data* d = request_data_get(r);
    const keldon_address_pair* pair = keldon_request_address_pair(r);
    if (d == nullptr || pair == nullptr || d->counted) {
        return KELDON_HOOK_CONTINUE;
    }
    d->counted = true;
    d->address = pair->client;
    server_conf* conf = d->conf;
    host_conf* h = host_record(keldon_request_host(r));
    held<keldon_string> path(h != nullptr && !h->rules.empty() ? keldon_request_path(r) : nullptr);
    bool refused = false;
    try {
        std::lock_guard<std::mutex> g(conf->counts_lock);
        d->held.reserve(1 + (h != nullptr ? h->rules.size() : 0));
        if (!count_update(conf->counts, d->address, conf->maxrequestsperip, true)) {
            refused = true;
        } else {
            if (conf->maxrequestsperip != 0) {
                d->held.emplace_back(&conf->counts, conf->maxrequestsperip);
            }
            for (size_t i = 0; h != nullptr && i < h->rules.size() && !refused; ++i) {
                rule& ru = h->rules[i];
                if (ru.maxrequestsperip == 0 || !rule_matches(ru, path.p)) {
                    continue;
                }
                if (count_update(ru.counts, d->address, ru.maxrequestsperip, true)) {
                    d->held.emplace_back(&ru.counts, ru.maxrequestsperip);
                } else {
                    refused = true;
                }
            }
        }
    } catch (...) {
        return KELDON_HOOK_CONTINUE;
    }
    if (refused) {
        keldon_request_set_status(r, 429);
        return KELDON_HOOK_HANDLED;
    }
    return KELDON_HOOK_CONTINUE;
}

int keldon_throttle_release_ip_request(void* first, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    error_keeper keep;
    if (auto* d = record_of<request_data>(r, g_request_key)) {
        release_slots(d);
    }
    return KELDON_HOOK_CONTINUE;
}

// ---- descriptors --------------------------------------------------------------------------------

extern const keldon_module_def keldon_throttle_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "throttle",
    .init = keldon_throttle_conf_create,
    .install = keldon_throttle_install,
    .section = "throttle",
    .configure = keldon_throttle_configure,
};

extern const keldon_module_def keldon_throttle_server_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "throttle_server",
    .init = keldon_throttle_server_conf_create,
    .install = keldon_throttle_server_install,
    .section = "throttle",
    .configure = keldon_throttle_server_configure,
};
