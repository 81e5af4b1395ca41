// The host module ac: protects paths of a virtual host with HTTP Basic authentication.
// Each host object has its own users and groups (read by keldon_ac_configure_users, which
// the host reader calls) and its own rules (read from the host's "ac" section); a rule
// names a path or a wildcard pattern of paths, a realm, an order and lists of users and
// groups allowed or denied. A request under a rule passes only with the credentials of a
// user of the host whom the rule's lists admit; otherwise it gets 401 with the realm.
//
// Stored passwords are in the form keldon_credentials_hash makes (server/helpers.h).
// Names in rules and group members are looked up exactly, with regard to case; the first
// entry of that kind and name is taken.
//
// The records go with the host object (its slot's free routine releases them); their
// strings and lists are made in the host's pool. They are written on the start-up thread
// before the host listens and only read afterwards: no lock.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_string;
struct keldon_vector;

// A group named in a group's members, waiting to be resolved, with a clone of the cursor
// at that reference for reports.
struct keldon_ac_pending_group {
    keldon_string* name;
    keldon_conf_cursor* cursor;
};

// One user or group. A group has no password hash.
struct keldon_ac_entry {
    keldon_string* name;      // as configured
    keldon_string* password;  // stored form; null for a group
    keldon_array* members;    // groups: borrowed entries (users, then resolved groups)
    keldon_vector* pending;   // groups while reading: keldon_ac_pending_group; then null
    int32_t mark;             // resolution state while reading
    int32_t case_sensitive;   // users: casesensitive; groups: 1
};

// One rule.
struct keldon_ac_rule {
    keldon_string* path;   // virtual path or wildcard pattern
    keldon_string* realm;  // "" when not configured
    keldon_array* allow;   // borrowed entries
    keldon_array* deny;    // borrowed entries
    int32_t order;         // KELDON_SCOPE_ORDER_AD (1) or KELDON_SCOPE_ORDER_DA (0)
};

// The host's data, attached under the host-level key "ac".
struct keldon_ac_conf {
    keldon_array* entries;  // of keldon_ac_entry*, owned: all users, then all groups
    keldon_vector* rules;   // of keldon_ac_rule, sorted by path, descending
};

extern const keldon_module_def keldon_ac_module;

// keldon_ac_conf_create, keldon_ac_install and keldon_ac_configure_users:
// modules/hostmodules.h. keldon_ac_configure_users reports "Bad Boolean" for a bad
// casesensitive, "Unknown user/group" for a member group that does not exist and
// "Recursive defintion" for a group that contains itself (severity 8, at the reference),
// the system error (16) when memory or a cursor clone runs out; each fails the reading.

// The host's data (borrowed), or null (last error 0 without data, EINVAL for null).
keldon_ac_conf* keldon_ac_get_conf(keldon_host* host) noexcept;

// Reads the rules of the section under the cursor, sorts them and, when there is one,
// adds keldon_ac_handler to host phase 2 at priority 0x80ffff. A bad order is reported
// ("Bad value", 8); a name in a rule's lists that is no user or group of the host fails
// without a message of its own. 1/0.
int keldon_ac_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// Appends a user (with a password hash) or a group (hash null: empty members and pending
// lists). Its index in the entries array, or -1: EINVAL for a host without data or a null
// name, the pool's error.
int32_t keldon_ac_add(keldon_host* host, const char* name, const char* password,
                      int32_t case_sensitive) noexcept;
// The first user (group 0) or group (group 1) of exactly that name; borrowed. Null with
// ENOENT when there is none, EINVAL for a host without data.
keldon_ac_entry* keldon_ac_find(keldon_host* host, const char* name, int32_t group) noexcept;
// The entry at the index (borrowed), or null (ERANGE, EINVAL).
keldon_ac_entry* keldon_ac_get(keldon_host* host, uint32_t index) noexcept;
// 1 when the entry is a group (it has no password hash), 0 for a user or null.
int keldon_ac_is_group(const keldon_ac_entry* entry) noexcept;

// Appends a rule with empty lists; path null or empty becomes "/", realm null "". Its
// index in the rules vector, or -1 (EINVAL, the pool's error).
int32_t keldon_ac_add_rule(keldon_host* host, const char* path, const char* realm, int32_t order) noexcept;
// Finds the user (group 0) or group (1) and appends it to the rule's allow (allow 1) or
// deny (0) list. 1/0: ERANGE for a bad rule index, ENOENT for an unknown name.
int keldon_ac_rule_add_member(keldon_host* host, uint32_t rule, const char* name, int32_t group,
                              int32_t allow) noexcept;
// Sorts the host's rules with keldon_ac_rule_compare.
void keldon_ac_sort_rules(keldon_host* host) noexcept;
// Sort order of two keldon_ac_rule: by path, descending, without regard to case.
int keldon_ac_rule_compare(const void* a, const void* b) noexcept;
// keldon_array_find routine over entries: 0 (a match) when the entry is the user (a
// keldon_ac_entry*) or a group whose members match it, recursively; 1 otherwise.
int keldon_ac_member_of(void* entry, const void* user, uintptr_t unused) noexcept;

// Host phase 2 hook. Under the first rule (in sorted order) that matches the request path,
// the request passes (1) only with Basic credentials of a user of the host whom the rule
// admits (the type "Basic" and the user's configured name are then recorded on the
// request); else the challenge with the rule's realm (401) and 3. A request that cannot be
// judged (no path, an unreadable Authorization header, a challenge or record that cannot
// be set) gets 500 and 3. Without a matching rule: 1.
int keldon_ac_handler(void* request, void* unused) noexcept;
