// Hooks host phase 2 (priority 0x80ffff, only for hosts with rules); registers the
// host-level key "ac".
#include "modules/ac.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/detail/module_support.h"
#include "modules/hostmodules.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::conf_each_element;
using keldon::detail::conf_in_section;
using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::fail_null;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

namespace {

// Slot of this module's record in a host's data. keldon_ac_install fills it, and
// keldon_ac_conf_create and conf_of use it, so the install must come first.
int32_t g_key = -1;

// Resolution states of a group.
constexpr int32_t kUnresolved = 0;
// The group is on the current path of resolve; meeting it again in this state means a loop.
constexpr int32_t kResolving = 1;
// The group's member list is complete; another reference to it needs no further work.
constexpr int32_t kResolved = 2;

constexpr const char* kRecursive = "Recursive defintion";
constexpr const char* kUnknown = "Unknown user/group";

// Users have no pending list, and a group's list may already be gone after configuration. Setting
// the pointer to null lets free_entry call this again later without a second release.
void drop_pending(keldon_ac_entry* e) noexcept {
    if (e->pending == nullptr) {
        return;
    }
    release_all(e->pending);
    e->pending = nullptr;
}

// The vector stores these records by value, so only what the record owns is freed, not the record
// itself. The cursor is null when add_pending failed before the clone was ready.
int free_pending(void* element) noexcept {
    auto* p = static_cast<keldon_ac_pending_group*>(element);
    release_all(p->name);
    if (p->cursor != nullptr) {
        keldon_conf_close(p->cursor);
        delete p->cursor;
    }
    return 1;
}

// Entries are heap records owned by conf->entries. Releasing the members array does not free the
// entries it names, since keldon_ac_add creates that array without a free function.
int free_entry(void* item) noexcept {
    auto* e = static_cast<keldon_ac_entry*>(item);
    if (e != nullptr) {
        release_all(e->name, e->password, e->members);
        drop_pending(e);
        delete e;
    }
    return 1;
}

// Runs for rules stored in the vector and for the local record of a failed keldon_ac_add_rule. The
// allow and deny arrays only borrow their entries.
int free_rule(void* element) noexcept {
    auto* r = static_cast<keldon_ac_rule*>(element);
    release_all(r->path, r->realm, r->allow, r->deny);
    return 1;
}

// Also runs on the half-built record of a failed keldon_ac_conf_create, where either container may
// be null.
void free_conf(void* value, keldon_object* /*owner*/) {
    auto* conf = static_cast<keldon_ac_conf*>(value);
    if (conf != nullptr) {
        release_all(conf->entries, conf->rules);
        delete conf;
    }
}

keldon_ac_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_ac_conf>(host, g_key);
}

// A null text is stored as "", so a null result means that the string could not be made, not that
// the text was missing.
keldon_string* keep_text(keldon_host* host, const char* text) noexcept {
    return keldon_string_new(pool_of(host), kModuleDataFlags, text != nullptr ? text : "");
}

// The text of the element under the cursor (null when it has none). False only when the
// reader could not run.
bool element_text(keldon_conf_cursor* cursor, held<keldon_string>& out) noexcept {
    // A null name asks for the element's own text instead of a named value. The string passes to
    // the holder, which releases it.
    keldon_string* s = nullptr;
    if (!keldon_conf_get_string(cursor, nullptr, &s, nullptr)) {
        return false;
    }
    out.p = s;
    return true;
}

// The reading failed for want of memory or a clone: the system's reason goes to the
// error list, critical.
bool out_of_resources(keldon_conf_cursor* cursor) noexcept {
    // Reports the error that is current at this moment, so it has to run before another call
    // changes it. The false result lets callers end a condition with "||
    // out_of_resources(cursor)".
    keldon_conf_report_last_error(cursor, KELDON_SEVERITY_CRITICAL);
    return false;
}

bool read_users(keldon_host* host, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "users", [&] {
        return conf_each_element(cursor, "user", [&] {
            keldon_string* n = nullptr;
            keldon_string* pw = nullptr;
            if (!keldon_conf_get_string(cursor, "name", &n, nullptr)) {
                return out_of_resources(cursor);
            }
            held<keldon_string> name(n);
            // The default "" matters: keldon_ac_add takes a null password to mean a group, so a
            // user without a password must still pass a text.
            if (!keldon_conf_get_string(cursor, "password", &pw, "")) {
                return out_of_resources(cursor);
            }
            held<keldon_string> password(pw);
            int32_t case_sensitive = 1;
            if (!keldon_conf_get_bool(cursor, "casesensitive", &case_sensitive, 1, KELDON_SEVERITY_ERROR)) {
                return false;
            }
            if (name.p == nullptr) {
                return true;  // a user without a name is skipped
            }
            // The result is an index, and 0 is the valid index of the first entry; only a negative
            // value is a failure.
            return keldon_ac_add(host, keldon_string_cstr(name.p), keldon_string_cstr(password.p),
                                 case_sensitive) >= 0 ||
                   out_of_resources(cursor);
        });
    });
}

// Keeps a group reference for resolve, because the named group may stand later in the
// configuration. The cloned cursor remembers the place of the reference, so that an error found
// after reading can still be reported there.
bool add_pending(keldon_host* host, keldon_ac_entry* group, keldon_conf_cursor* cursor,
                 const char* name) noexcept {
    auto* clone = new (std::nothrow) keldon_conf_cursor{};
    if (clone == nullptr) {
        return fail(ENOMEM);
    }
    // The cursor field stays null until the clone has succeeded. Otherwise free_pending would
    // close a cursor that was never opened; on this path the bare allocation is deleted
    // separately.
    keldon_ac_pending_group p{keep_text(host, name), nullptr};
    if (p.name == nullptr || !keldon_conf_clone(clone, cursor)) {
        // Holds the error through the clean-up, since the caller reports it afterwards through
        // out_of_resources.
        error_keeper keep;
        free_pending(&p);
        delete clone;
        return false;
    }
    // From here free_pending is responsible for closing and deleting the clone, whether the append
    // succeeds or not.
    p.cursor = clone;
    if (!keldon_vector_append(group->pending, &p)) {
        error_keeper keep;
        free_pending(&p);
        return false;
    }
    return true;
}

// User names become members at once, because read_users has already run. Group names only go to
// the pending list. The two kinds also differ on unknown names: a user is ignored here, while a
// group makes resolve fail.
bool read_group_members(keldon_host* host, keldon_ac_entry* group, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "members", [&] {
        bool users = conf_each_element(cursor, "user", [&] {
            held<keldon_string> name;
            if (!element_text(cursor, name)) {
                return out_of_resources(cursor);
            }
            keldon_ac_entry* user =
                name.p != nullptr ? keldon_ac_find(host, keldon_string_cstr(name.p), 0) : nullptr;
            // A name that is no user of the host is ignored.
            return user == nullptr || keldon_array_append(group->members, user) || out_of_resources(cursor);
        });
        // The group pass runs only when the user pass succeeded. A reference without text is kept
        // as "" and looked up under that name later.
        return users && conf_each_element(cursor, "group", [&] {
                   held<keldon_string> name;
                   if (!element_text(cursor, name)) {
                       return out_of_resources(cursor);
                   }
                   return add_pending(host, group, cursor,
                                      name.p != nullptr ? keldon_string_cstr(name.p) : "") ||
                          out_of_resources(cursor);
               });
    });
}

bool read_groups(keldon_host* host, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "groups", [&] {
        return conf_each_element(cursor, "group", [&] {
            keldon_string* n = nullptr;
            if (!keldon_conf_get_string(cursor, "name", &n, nullptr)) {
                return out_of_resources(cursor);
            }
            held<keldon_string> name(n);
            if (name.p == nullptr) {
                return true;  // a group without a name is skipped
            }
            // The null password is what makes this entry a group and gives it its member and
            // pending lists.
            int32_t index = keldon_ac_add(host, keldon_string_cstr(name.p), nullptr, 1);
            if (index < 0) {
                return out_of_resources(cursor);
            }
            return read_group_members(host, keldon_ac_get(host, static_cast<uint32_t>(index)), cursor);
        });
    });
}

// Resolves a group's pending names into members, each named group first. reference: the
// cursor clone of the reference that led here (null at the top), where a loop is reported.
bool resolve(keldon_host* host, keldon_ac_entry* group, keldon_conf_cursor* reference) noexcept {
    // With A holding B and C, and both holding D, D is filled while B is resolved. When C reaches
    // it the call returns here, so D's members are not appended twice.
    if (group->mark == kResolved) {
        return true;  // reached again through another branch
    }
    // If A names B and B names A, the calls run A, B, A, and the third arrives here. The loop is
    // reported at the reference to A inside B. The reference is not null here, because resolve_all
    // starts no further group after a failure, and a success leaves the mark at kResolved.
    if (group->mark == kResolving) {
        keldon_conf_report(reference, KELDON_SEVERITY_ERROR, kRecursive);
        return false;
    }
    // Must be set before the pending names are followed, or a loop would recurse without end.
    group->mark = kResolving;
    for (uint32_t i = 0; i < keldon_vector_count(group->pending); i++) {
        auto* p = static_cast<keldon_ac_pending_group*>(keldon_vector_get(group->pending, i));
        keldon_ac_entry* member = keldon_ac_find(host, keldon_string_cstr(p->name), 1);
        if (member == nullptr) {
            keldon_conf_report(p->cursor, KELDON_SEVERITY_ERROR, kUnknown);
            return false;
        }
        // The member is resolved before it is appended, so a link that would close a loop is never
        // stored. keldon_ac_member_of relies on this, as it follows member lists with no loop
        // check of its own.
        if (!resolve(host, member, p->cursor)) {
            return false;
        }
        if (!keldon_array_append(group->members, member)) {
            return out_of_resources(p->cursor);
        }
    }
    group->mark = kResolved;
    return true;
}

// Runs after all groups are read, so a group may name one defined after it. The first failure ends
// the work.
bool resolve_all(keldon_host* host, keldon_ac_conf* conf) noexcept {
    for (uint32_t i = 0; i < keldon_array_count(conf->entries); i++) {
        auto* e = static_cast<keldon_ac_entry*>(keldon_array_get(conf->entries, i));
        if (keldon_ac_is_group(e) && !resolve(host, e, nullptr)) {
            return false;
        }
    }
    return true;
}

// Fills the lists of one rule in four passes, one for each row of the table. A name that is not
// found ends the reading with a failure, unlike an unknown user inside a group, which is skipped.
bool read_rule_lists(keldon_host* host, keldon_conf_cursor* cursor, uint32_t rule) {
    struct list_kind {
        const char* list;
        const char* kind;
        int32_t group;
        int32_t allow;
    };
    static constexpr list_kind kOrder[] = {
        {"allow", "user", 0, 1},
        {"deny", "user", 0, 0},
        {"allow", "group", 1, 1},
        {"deny", "group", 1, 0},
    };
    // The row's group value selects the kind of entry to look up, and its allow value the list
    // that receives it. The third row, for example, reads "group" elements under "allow" and
    // appends the group found to the rule's allow list.
    for (const auto& k : kOrder) {
        bool ok = conf_in_section(cursor, k.list, [&] {
            return conf_each_element(cursor, k.kind, [&] {
                held<keldon_string> name;
                return element_text(cursor, name) &&
                       keldon_ac_rule_add_member(host, rule,
                                                 name.p != nullptr ? keldon_string_cstr(name.p) : "", k.group,
                                                 k.allow) == 1;
            });
        });
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool read_rules(keldon_host* host, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "rules", [&] {
        return conf_each_element(cursor, "rule", [&] {
            keldon_string* p = nullptr;
            if (!keldon_conf_get_vpath(cursor, "path", &p, nullptr)) {
                return false;
            }
            held<keldon_string> path(p);
            // An empty path element protects the whole host; a rule without one is skipped.
            if (path.p == nullptr && !keldon_conf_exists(cursor, "path")) {
                return true;
            }
            keldon_string* r = nullptr;
            if (!keldon_conf_get_string(cursor, "realm", &r, "")) {
                return false;
            }
            held<keldon_string> realm(r);
            int32_t order = KELDON_SCOPE_ORDER_AD;
            if (!keldon_conf_get_order(cursor, "order", &order, KELDON_SCOPE_ORDER_AD,
                                       KELDON_SEVERITY_ERROR)) {
                return false;
            }
            // The path is still null here when the element exists without a usable text; "/" then
            // makes the rule cover the whole host.
            int32_t index = keldon_ac_add_rule(host, path.p != nullptr ? keldon_string_cstr(path.p) : "/",
                                               keldon_string_cstr(realm.p), order);
            // The index stays valid while the lists are read, because the rules are sorted only
            // after the last one is complete.
            return index >= 0 && read_rule_lists(host, cursor, static_cast<uint32_t>(index));
        });
    });
}

// The first match wins, which gives the most specific rule only because the vector is sorted. For
// "/docs/private/a" the rule "/docs/private" is met before "/docs". A comparison result of 0 means
// that the prefix matches.
const keldon_ac_rule* matching_rule(const keldon_ac_conf* conf, const keldon_string* path) noexcept {
    for (uint32_t i = 0; i < keldon_vector_count(conf->rules); i++) {
        auto* rule = static_cast<const keldon_ac_rule*>(keldon_vector_get(conf->rules, i));
        if (keldon_path_match_prefix(rule->path, path, KELDON_PATH_MATCH_FLAGS) == 0) {
            return rule;
        }
    }
    return nullptr;
}

// The first user of the host whose stored form accepts the presented credentials, as
// sent or converted from UTF-8 to Latin-1; null when none does.
const keldon_ac_entry* authenticate(const keldon_ac_conf* conf, keldon_request* request,
                                    const keldon_string* presented) noexcept {
    held<keldon_string> latin(keldon_string_new(request->pool, 0, ""));
    held<keldon_string> work1(keldon_string_new(request->pool, 0, ""));
    held<keldon_string> work2(keldon_string_new(request->pool, 0, ""));
    // A client may send "é" as the UTF-8 bytes C3 A9 while the stored form was made from the
    // Latin-1 byte E9. If the conversion fails, only the text as sent is tried.
    bool have_latin = latin.p != nullptr &&
                      keldon_string_append_utf8_as_latin1(latin.p, keldon_string_cstr(presented),
                                                          keldon_string_length(presented), 0, '?') == 1;
    for (uint32_t i = 0; i < keldon_array_count(conf->entries); i++) {
        auto* e = static_cast<const keldon_ac_entry*>(keldon_array_get(conf->entries, i));
        // Groups share the array with users but have no password to check.
        if (keldon_ac_is_group(e)) {
            continue;
        }
        const char* name = keldon_string_cstr(e->name);
        const char* stored = keldon_string_cstr(e->password);
        // Both forms are tried on one user before the next user is looked at. The work strings are
        // reused for each check.
        if (keldon_credentials_check(name, stored, e->case_sensitive, presented, work1.p, work2.p) == 1 ||
            (have_latin &&
             keldon_credentials_check(name, stored, e->case_sensitive, latin.p, work1.p, work2.p) == 1)) {
            return e;
        }
    }
    return nullptr;
}

// Whether the rule's lists admit the user. A list that cannot be searched counts as
// naming the user when that refuses it.
bool admitted(const keldon_ac_rule* rule, const keldon_ac_entry* user) noexcept {
    // A result of 0 or more is the place found, -1 means not found, and another negative value is
    // a failed search. Hence the two different tests below: a failure does not count as allowed,
    // but it does count as denied.
    int32_t allow = keldon_array_find(rule->allow, keldon_ac_member_of, user, 0);
    int32_t deny = keldon_array_find(rule->deny, keldon_ac_member_of, user, 0);
    bool in_allow = allow >= 0;
    bool in_deny = deny != -1;
    // Take a user named in both lists: with order DA the allow entry wins and the user is
    // admitted, with AD the deny entry wins. A user named in neither list is admitted with DA and
    // refused with AD.
    return rule->order == KELDON_SCOPE_ORDER_DA ? (!in_deny || in_allow) : (in_allow && !in_deny);
}

int respond(keldon_request* request, uint32_t status) noexcept {
    keldon_request_set_status(request, status);
    return KELDON_HOOK_HANDLED;
}

}  // namespace

// Registers free_conf as the clean-up for the host's record along with the key.
int keldon_ac_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "ac", free_conf,
                                       &g_key);
}

int keldon_ac_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = pool_of(host);
    auto* conf = new (std::nothrow) keldon_ac_conf{};
    if (conf == nullptr) {
        return fail(ENOMEM);
    }
    // This array owns the entries through free_entry. Member lists and rule lists hold plain
    // pointers to the same entries, so an entry must not be removed while they are in use.
    conf->entries = keldon_array_new(pool, kModuleDataFlags, free_entry, nullptr);
    conf->rules = keldon_vector_new(pool, kModuleDataFlags, sizeof(keldon_ac_rule), free_rule, nullptr);
    // Until the record is attached to the host nobody else owns it, so any failure up to this
    // point frees it here, with the error kept for the caller.
    if (conf->entries == nullptr || conf->rules == nullptr || !keldon_object_set_data(host, g_key, conf)) {
        error_keeper keep;
        free_conf(conf, nullptr);
        return 0;
    }
    return 1;
}

// A null result with error 0 means that the host has no record; EINVAL means that the host itself
// was null.
keldon_ac_conf* keldon_ac_get_conf(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_ac_conf>(EINVAL);
    }
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr) {
        keldon_error_set(0);
    }
    return conf;
}

// The password decides the kind of entry: any text, even "", makes a user, and null makes a group.
// The result is the entry's index, or -1 on failure.
int32_t keldon_ac_add(keldon_host* host, const char* name, const char* password,
                      int32_t case_sensitive) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr || name == nullptr) {
        return fail_index(EINVAL);
    }
    keldon_mempool* pool = pool_of(host);
    auto* e = new (std::nothrow) keldon_ac_entry{};
    if (e == nullptr) {
        return fail_index(ENOMEM);
    }
    e->name = keep_text(host, name);
    bool ok = e->name != nullptr;
    if (password != nullptr) {
        e->password = keep_text(host, password);
        e->case_sensitive = case_sensitive != 0 ? 1 : 0;
        ok = ok && e->password != nullptr;
    } else {
        // No free function is given, because the members belong to conf->entries.
        e->members = keldon_array_new(pool, kModuleDataFlags, nullptr, nullptr);
        e->pending =
            keldon_vector_new(pool, kModuleDataFlags, sizeof(keldon_ac_pending_group), free_pending, nullptr);
        e->case_sensitive = 1;
        ok = ok && e->members != nullptr && e->pending != nullptr;
    }
    // A successful append hands the entry to conf->entries. On failure it is still owned here,
    // possibly with some fields null, and free_entry releases it.
    if (!ok || !keldon_array_append(conf->entries, e)) {
        error_keeper keep;
        free_entry(e);
        return -1;
    }
    return static_cast<int32_t>(keldon_array_count(conf->entries) - 1);
}

// Users and groups have separate name spaces, so "staff" may exist once as each. Among equal names
// of one kind the first added is found. Names are compared without KELDON_CMP_NOCASE, even for a
// user whose case_sensitive is 0. ENOENT tells an unknown name from a bad argument.
keldon_ac_entry* keldon_ac_find(keldon_host* host, const char* name, int32_t group) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr || name == nullptr) {
        return fail_null<keldon_ac_entry>(EINVAL);
    }
    for (uint32_t i = 0; i < keldon_array_count(conf->entries); i++) {
        auto* e = static_cast<keldon_ac_entry*>(keldon_array_get(conf->entries, i));
        if ((keldon_ac_is_group(e) != 0) == (group != 0) && keldon_string_compare(e->name, name, 0) == 0) {
            return e;
        }
    }
    return fail_null<keldon_ac_entry>(ENOENT);
}

keldon_ac_entry* keldon_ac_get(keldon_host* host, uint32_t index) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr) {
        return fail_null<keldon_ac_entry>(EINVAL);
    }
    return static_cast<keldon_ac_entry*>(keldon_array_get(conf->entries, index));
}

// Tests for a null password, so a user with an empty password is not a group. A null entry gives
// 0.
int keldon_ac_is_group(const keldon_ac_entry* entry) noexcept {
    return entry != nullptr && entry->password == nullptr ? 1 : 0;
}

int32_t keldon_ac_add_rule(keldon_host* host, const char* path, const char* realm, int32_t order) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr) {
        return fail_index(EINVAL);
    }
    keldon_mempool* pool = pool_of(host);
    keldon_ac_rule rule{};
    rule.path = keep_text(host, path != nullptr && *path != '\0' ? path : "/");
    rule.realm = keep_text(host, realm);
    rule.allow = keldon_array_new(pool, kModuleDataFlags, nullptr, nullptr);
    rule.deny = keldon_array_new(pool, kModuleDataFlags, nullptr, nullptr);
    // Every value other than DA becomes AD, the order that refuses users named in neither list.
    rule.order = order == KELDON_SCOPE_ORDER_DA ? KELDON_SCOPE_ORDER_DA : KELDON_SCOPE_ORDER_AD;
    // The vector copies the record and with it takes over the strings and arrays. If the append
    // fails they still belong to the local record and are released through free_rule.
    if (rule.path == nullptr || rule.realm == nullptr || rule.allow == nullptr || rule.deny == nullptr ||
        !keldon_vector_append(conf->rules, &rule)) {
        error_keeper keep;
        free_rule(&rule);
        return -1;
    }
    return static_cast<int32_t>(keldon_vector_count(conf->rules) - 1);
}

// The rule index is the one keldon_ac_add_rule returned, and it holds only until
// keldon_ac_sort_rules moves the rules. An unknown name gives 0 with the ENOENT set by
// keldon_ac_find.
int keldon_ac_rule_add_member(keldon_host* host, uint32_t rule, const char* name, int32_t group,
                              int32_t allow) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    if (rule >= keldon_vector_count(conf->rules)) {
        return fail(ERANGE);
    }
    keldon_ac_entry* entry = keldon_ac_find(host, name, group);
    if (entry == nullptr) {
        return 0;
    }
    auto* r = static_cast<keldon_ac_rule*>(keldon_vector_get(conf->rules, rule));
    return keldon_array_append(allow != 0 ? r->allow : r->deny, entry);
}

// With a = "/docs/private" and b = "/docs", the swapped arguments compare "/docs" with the longer
// text and give a negative result, so a comes first.
int keldon_ac_rule_compare(const void* a, const void* b) noexcept {
    auto* x = static_cast<const keldon_ac_rule*>(a);
    auto* y = static_cast<const keldon_ac_rule*>(b);
    // Descending: a longer path sorts before a shorter one that is its prefix.
    return keldon_string_compare_string(y->path, x->path, KELDON_CMP_NOCASE);
}

// Needed after rules are added and before requests are matched, since matching_rule stops at the
// first rule that fits. Rule indexes obtained earlier may name other rules afterwards.
void keldon_ac_sort_rules(keldon_host* host) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf != nullptr) {
        keldon_vector_sort(conf->rules, keldon_ac_rule_compare);
    }
}

// Comparison function for keldon_array_find, so 0 means a match. An entry matches when it is the
// user itself, by pointer, or a group that holds the user at any depth. With staff holding admins
// and admins holding bob, a rule that lists staff matches bob after two nested searches.
int keldon_ac_member_of(void* item, const void* user, uintptr_t unused) noexcept {
    auto* entry = static_cast<const keldon_ac_entry*>(item);
    if (entry == nullptr || user == nullptr) {
        return 1;
    }
    if (entry == user) {
        return 0;
    }
    if (!keldon_ac_is_group(entry)) {
        return 1;
    }
    return keldon_array_find(entry->members, keldon_ac_member_of, user, unused) >= 0 ? 0 : 1;
}

// Has to run before keldon_ac_configure, whose rules look up the users and groups stored here.
int keldon_ac_configure_users(keldon_host* host, keldon_conf_cursor* cursor) noexcept {
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    bool ok = false;
    try {
        // The order is required: group members look up users that are already read, and resolving
        // needs every group to be present.
        ok = read_users(host, cursor) && read_groups(host, cursor) && resolve_all(host, conf);
    } catch (const std::bad_alloc&) {
        // The reading helpers may throw, and an exception must not leave this noexcept function.
        // The error is set by hand so that the report names the lack of memory.
        keldon_error_set(ENOMEM);
        ok = out_of_resources(cursor);
    }
    // Runs after success and failure alike. The pending names and their cursor clones serve only
    // the resolution and should not stay for the life of the host.
    for (uint32_t i = 0; i < keldon_array_count(conf->entries); i++) {
        drop_pending(static_cast<keldon_ac_entry*>(keldon_array_get(conf->entries, i)));
    }
    return ok ? 1 : 0;
}

int keldon_ac_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    keldon_ac_conf* conf = conf_of(host);
    if (conf == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    try {
        if (!read_rules(host, cursor)) {
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    // Sorting waits until all rules are read, because read_rule_lists addresses them by index.
    keldon_ac_sort_rules(host);
    // A host without rules gets no hook, so its requests do not pass through the handler at all.
    if (keldon_vector_count(conf->rules) == 0) {
        return 1;
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_MAPPED, KELDON_HOOK_MIDDLE, keldon_ac_handler);
}

// Finds the rule for the path, checks the Basic credentials against the host's users, then checks
// the user against the rule's lists. A path that no rule covers goes on without credentials.
int keldon_ac_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_ac_conf* conf = conf_of(keldon_request_host(request));
    if (conf == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(request));
    if (path.p == nullptr) {
        // Without a path the rules cannot be applied: refuse rather than let it through.
        return respond(request, 500);
    }
    const keldon_ac_rule* rule = matching_rule(conf, path.p);
    if (rule == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> presented(keldon_string_new(request->pool, 0, ""));
    if (presented.p == nullptr) {
        return respond(request, 500);
    }
    if (keldon_request_auth_basic(request, presented.p)) {
        const keldon_ac_entry* user = authenticate(conf, request, presented.p);
        // Valid credentials of a user the rule does not admit fall through to the challenge, just
        // like wrong ones, so the client can try another account.
        if (user != nullptr && admitted(rule, user)) {
            // Records the name as stored in the configuration, not as the client typed it. If that
            // fails, the request is refused instead of going on without a user.
            if (!keldon_request_set_auth(request, "Basic", keldon_string_cstr(user->name))) {
                return respond(request, 500);
            }
            return KELDON_HOOK_CONTINUE;
        }
    } else if (int32_t e = keldon_error_get(); e != ENOENT && e != EBADMSG) {
        return respond(request, 500);  // the header could not be read
    }
    // Reached for absent, malformed, wrong or not admitted credentials. The request ends here in
    // any case; if the challenge cannot be made, the status becomes 500.
    if (!keldon_request_auth_challenge(request, keldon_string_cstr(rule->realm))) {
        keldon_request_set_status(request, 500);
    }
    return KELDON_HOOK_HANDLED;
}

// A const object at namespace scope has internal linkage by default in C++; extern makes this one
// visible to other source files.
extern const keldon_module_def keldon_ac_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "ac",
    .init = keldon_ac_conf_create,
    .install = keldon_ac_install,
    .section = "ac",
    .configure = keldon_ac_configure,
};
