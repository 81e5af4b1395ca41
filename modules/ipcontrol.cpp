// Hooks host phase 2 at KELDON_HOOK_FIRST (phase 0 on a host set up by
// keldon_ipcontrol_attach); registers the host-level key "ipcontrol".
#include "modules/ipcontrol.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/config.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

namespace {

// Refuses requests by client address, using rules kept in a record attached to each host under the
// key in g_key, which is -1 until keldon_ipcontrol_install fills it in. The record has to be
// attached by keldon_ipcontrol_create before rules can be added, either one by one or by
// keldon_ipcontrol_configure, which goes through keldon_ipcontrol_add_rule. The handler then walks
// the same rule vector for each request it is hooked to. Editing and checking meet at the record's
// optional lock, taken through rules_guard; keldon_ipcontrol_add_ip is the exception and relies on
// its caller to hold it.
int32_t g_key = -1;

// Releases the members only, not the record: that lies in the vector's storage, or on the stack
// when keldon_ipcontrol_new_rule fails and calls this itself.
int free_rule(void* element) noexcept {
    auto* r = static_cast<keldon_ipcontrol_rule*>(element);
    release_all(r->path, r->allow, r->deny, r->exceptions);
    return 1;
}

// The block goes last because the pointers to the vector and the lock are read from it.
void free_rules(void* value, keldon_object* owner) {
    auto* data = static_cast<keldon_ipcontrol_rules*>(value);
    if (data == nullptr) {
        return;
    }
    release_all(data->rules, data->lock);
    keldon::detail::free_block(owner, data);
}

// Null means the host has no data. Callers must test for it: the editing functions turn it into
// EINVAL, while the handler lets the request pass.
keldon_ipcontrol_rules* data_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_ipcontrol_rules>(host, g_key);
}

// Holds the data's lock (when it has one) for a scope.
class rules_guard {
public:
    // A record without a lock also gives 1, so hosts with and without one run the same code. Null
    // data leaves ok_ false, and then nothing is released later.
    explicit rules_guard(keldon_ipcontrol_rules* data) noexcept
        : data_(data), ok_(keldon_ipcontrol_rules_lock(data) == 1) {}
    ~rules_guard() {
        if (ok_) {
            // The guard is often destroyed while its function is returning a failure; unlocking
            // must not replace the error the caller is about to read.
            error_keeper keep;
            keldon_ipcontrol_rules_unlock(data_);
        }
    }
    // A copy would release the same lock a second time.
    rules_guard(const rules_guard&) = delete;
    rules_guard& operator=(const rules_guard&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    keldon_ipcontrol_rules* data_;
    bool ok_;
};

// Does no range check of its own: the index must be below the vector's count, which both callers
// test first, and the data's lock must be held if it has one.
keldon_ipcontrol_rule* rule_at(keldon_ipcontrol_rules* data, uint32_t index) noexcept {
    return static_cast<keldon_ipcontrol_rule*>(keldon_vector_get(data->rules, index));
}

// The text of the n-th child element of that name; null when there is none.
keldon_string* child_text(const keldon_xmlnode* node, const char* name, uint32_t n) noexcept {
    error_keeper keep;  // a missing child is the end of the list, not an error
    held<keldon_xmlnode> child(keldon_xmlnode_find_child(node, name, 0, KELDON_XMLNODE_ELEMENT, n));
    if (child.p == nullptr) {
        return nullptr;
    }
    keldon_string* text = keldon_xmlnode_get_value(child.p, "text()", '/');
    // An element that is present but has no text gives an empty string, so that the loop in
    // keldon_ipcontrol_add_rule does not take it for a missing child and drop the ranges after it.
    return text != nullptr ? text : keldon_string_create("");
}

// Where the address lies among a rule's lists. A list that cannot be searched counts the
// way that refuses: never an exception, never allowed, always denied.
bool in_list(const keldon_array* list, const keldon_ip* ip, bool on_error) noexcept {
    // An index of 0 or more is a match, -1 is a plain miss and anything lower is a failed search.
    // With -2, for example, an allow list answers false and a deny list answers true.
    int32_t at = keldon_array_find(list, keldon_ip_match_cb, ip, 0);
    return at >= 0 || (at < -1 && on_error);
}

int refuse(keldon_request* request) noexcept {
    keldon_request_set_status(request, 403);
    return KELDON_HOOK_HANDLED;
}

}  // namespace

int keldon_ipcontrol_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "ipcontrol",
                                       free_rules, &g_key);
}

int keldon_ipcontrol_create(keldon_host* host, int32_t with_lock) noexcept {
    return keldon::detail::attach_pool_record<keldon_ipcontrol_rules>(
        host, g_key, free_rules, [with_lock](keldon_ipcontrol_rules* data, keldon_mempool* pool) {
            data->rules =
                keldon_vector_new(pool, kModuleDataFlags, sizeof(keldon_ipcontrol_rule), free_rule, nullptr);
            data->lock = with_lock != 0 ? keldon_lock_new(pool) : nullptr;
            // A null lock is a failure only when one was asked for; otherwise null is how the
            // record says that it needs no locking.
            return data->rules != nullptr && (with_lock == 0 || data->lock != nullptr);
        });
}

int keldon_ipcontrol_conf_create(void* host) noexcept {
    return keldon_ipcontrol_create(static_cast<keldon_host*>(host), 0);
}

keldon_ipcontrol_rules* keldon_ipcontrol_get(keldon_host* host) noexcept {
    return data_of(host);
}

int keldon_ipcontrol_rules_lock(keldon_ipcontrol_rules* rules) noexcept {
    if (rules == nullptr) {
        return fail(EINVAL);
    }
    return rules->lock == nullptr ? 1 : keldon_lock_acquire(rules->lock);
}

void keldon_ipcontrol_rules_unlock(keldon_ipcontrol_rules* rules) noexcept {
    if (rules != nullptr && rules->lock != nullptr) {
        keldon_lock_release(rules->lock);
    }
}

int keldon_ipcontrol_lock(keldon_host* host) noexcept {
    return keldon_ipcontrol_rules_lock(data_of(host));
}

void keldon_ipcontrol_unlock(keldon_host* host) noexcept {
    keldon_ipcontrol_rules_unlock(data_of(host));
}

int keldon_ipcontrol_clear(keldon_host* host) noexcept {
    keldon_ipcontrol_rules* data = data_of(host);
    if (data == nullptr) {
        return fail(EINVAL);
    }
    rules_guard guard(data);
    if (!guard.ok()) {
        return 0;
    }
    uint32_t n = keldon_vector_count(data->rules);
    // An empty list is already clear, so it succeeds without asking the vector to remove a range
    // of no elements.
    return n == 0 ? 1 : keldon_vector_remove_range(data->rules, 0, n);
}

int32_t keldon_ipcontrol_new_rule(keldon_host* host, const char* path, int32_t order) noexcept {
    keldon_ipcontrol_rules* data = data_of(host);
    if (data == nullptr) {
        return fail_index(EINVAL);
    }
    // Held up to the return, so that no other holder can append between this append and the count
    // that gives the new index.
    rules_guard guard(data);
    if (!guard.ok()) {
        return -1;
    }
    keldon_mempool* pool = pool_of(host);
    keldon_ipcontrol_rule rule{};
    rule.path = keldon_string_new(pool, kModuleDataFlags, path != nullptr && *path != '\0' ? path : "/");
    // Each list is made with keldon_object_release as its element release function, so the ranges
    // put into it belong to the list.
    rule.allow = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    rule.deny = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    rule.exceptions = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    rule.order = order;
    // The four allocations are tested together, and one failure path gives back whatever was made.
    // Once the append succeeds the vector's copy owns the members, so the local rule must not be
    // freed.
    if (rule.path == nullptr || rule.allow == nullptr || rule.deny == nullptr || rule.exceptions == nullptr ||
        !keldon_vector_append(data->rules, &rule)) {
        error_keeper keep;
        free_rule(&rule);
        return -1;
    }
    // The new rule is the last one, so with three rules after the append the index is 2.
    return static_cast<int32_t>(keldon_vector_count(data->rules) - 1);
}

int32_t keldon_ipcontrol_add_rule(keldon_host* host, const char* path,
                                  const keldon_xmlnode* element) noexcept {
    keldon_ipcontrol_rules* data = data_of(host);
    if (data == nullptr || element == nullptr) {
        return fail_index(EINVAL);
    }
    // Covers the whole addition, so a request never sees the rule with only part of its ranges.
    // keldon_ipcontrol_new_rule takes the same lock again below, which is why the lock has to be
    // recursive.
    rules_guard guard(data);
    if (!guard.ok()) {
        return -1;
    }
    int32_t order = KELDON_SCOPE_ORDER_AD;
    {
        // Only the first "order" child is looked at; further ones have no effect.
        held<keldon_string> text(child_text(element, "order", 0));
        // Only "da" exactly means deny-allow.
        if (text.p != nullptr && std::strcmp(keldon_string_cstr(text.p), "da") == 0) {
            order = KELDON_SCOPE_ORDER_DA;
        }
    }
    int32_t index = keldon_ipcontrol_new_rule(host, path, order);
    if (index < 0) {
        return -1;
    }
    struct list {
        const char* name;
        int32_t allow;
    };
    for (const list& l : {list{"allow", 1}, list{"deny", 0}}) {
        // Asks for child 0, 1, 2 and so on until there is none. With two "allow" elements, n = 0
        // and n = 1 add ranges and n = 2 ends the loop.
        for (uint32_t n = 0;; ++n) {
            held<keldon_string> text(child_text(element, l.name, n));
            if (text.p == nullptr) {
                break;
            }
            if (!keldon_ipcontrol_add_ip(host, static_cast<uint32_t>(index), keldon_string_cstr(text.p),
                                         l.allow, 0)) {
                return -1;
            }
        }
    }
    return index;
}

int keldon_ipcontrol_add_ip(keldon_host* host, uint32_t rule, const char* range, int32_t allow,
                            int32_t exception) noexcept {
    keldon_ipcontrol_rules* data = data_of(host);
    if (data == nullptr || range == nullptr) {
        return fail(EINVAL);
    }
    // The count is unsigned, so with an empty vector even index 0 is refused here and rule_at
    // never sees a bad index.
    if (rule >= keldon_vector_count(data->rules)) {
        return fail(ERANGE);
    }
    keldon_ipcontrol_rule* r = rule_at(data, rule);
    // The allow value is tested first: with allow 0 the range goes to the deny list even if
    // exception is 1.
    keldon_array* list = allow == 0 ? r->deny : exception != 0 ? r->exceptions : r->allow;
    return keldon::detail::append_range(list, range);
}

int keldon_ipcontrol_attach(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, keldon_ipcontrol_handler);
}

int keldon_ipcontrol_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    keldon_ipcontrol_rules* data = data_of(host);
    if (data == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::configure_hooked(
        host, KELDON_HPHASE_MAPPED, KELDON_HOOK_FIRST, keldon_ipcontrol_handler, [&](bool& added) {
            return keldon::detail::conf_in_section(cursor, "rules", [&] {
                return keldon::detail::conf_each_element(cursor, "rule", [&] {
                    keldon_string* p = nullptr;
                    if (!keldon_conf_get_vpath(cursor, "vpath", &p, nullptr)) {
                        return false;
                    }
                    // Takes over the string at once, so each of the returns below releases it.
                    held<keldon_string> path(p);
                    // An empty vpath element covers the whole host; a rule without one is skipped.
                    if (path.p == nullptr && !keldon_conf_exists(cursor, "vpath")) {
                        // True here means go on with the next rule element, whereas false ends the
                        // walk and makes the configuration fail.
                        return true;
                    }
                    const char* covered = path.p != nullptr ? keldon_string_cstr(path.p) : "/";
                    if (keldon_ipcontrol_add_rule(host, covered, keldon_conf_current_node(cursor)) < 0) {
                        return false;
                    }
                    // Set only after a rule is really in the list; a section whose rules were all
                    // skipped leaves it false.
                    added = true;
                    return true;
                });
            });
        });
}

int keldon_ipcontrol_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_ipcontrol_rules* data = data_of(keldon_request_host(request));
    if (data == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    rules_guard guard(data);
    if (!guard.ok()) {
        return refuse(request);  // the rules cannot be read safely: refuse
    }
    uint32_t n = keldon_vector_count(data->rules);
    // Tested before the address and path are fetched, so a host without rules does not refuse
    // requests that lack them.
    if (n == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_ip> ip(keldon_request_remote_address(request));
    held<keldon_string> path(keldon_request_path(request));
    if (ip.p == nullptr || path.p == nullptr) {
        return refuse(request);  // the rules cannot be applied without them
    }
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_ipcontrol_rule* rule = rule_at(data, i);
        // The match function gives 0 when the path is covered, so any other result skips the rule.
        if (keldon_path_match_prefix(rule->path, path.p, KELDON_PATH_MATCH_FLAGS) != 0) {
            continue;
        }
        if (in_list(rule->exceptions, ip.p, false)) {
            // Ends the whole check, not just this rule: later rules that would refuse the address
            // are not consulted.
            return KELDON_HOOK_CONTINUE;
        }
        bool allowed = in_list(rule->allow, ip.p, false);
        bool denied = in_list(rule->deny, ip.p, true);
        // The two orders differ for an address in neither list or in both. In neither, "ad"
        // refuses and "da" lets it by; in both, "ad" refuses because of the deny and "da" lets it
        // by because of the allow. In the allow list alone both let it by, in the deny list alone
        // both refuse. Not being refused only moves on to the next rule.
        bool refused = rule->order == KELDON_SCOPE_ORDER_DA ? (denied && !allowed) : (!allowed || denied);
        if (refused) {
            return refuse(request);
        }
    }
    return KELDON_HOOK_CONTINUE;
}

extern const keldon_module_def keldon_ipcontrol_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "ipcontrol",
    .init = keldon_ipcontrol_conf_create,
    .install = keldon_ipcontrol_install,
    .section = "ipcontrol",
    .configure = keldon_ipcontrol_configure,
};
