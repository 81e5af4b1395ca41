// The host module ipcontrol: refuses requests by client address. Each rule names a virtual
// path and lists of allowed, denied and always-allowed (exception) address ranges, combined
// in an order; every rule whose path covers the request is tested, and the first that
// refuses answers 403.
//
// Hosts from the configuration get their rules at start-up and have no lock; the console's
// host keeps its data with a (recursive) lock, since it replaces its rules while requests
// run: it clears and adds them between keldon_ipcontrol_lock and keldon_ipcontrol_unlock,
// and the request check holds the same lock while it reads them.
//
// The check fails closed: a host with rules refuses a request whose client address or path
// is missing, or whose rules' lock cannot be taken.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_lock;
struct keldon_string;
struct keldon_vector;
struct keldon_xmlnode;

// One rule (an element of keldon_ipcontrol_rules.rules); its members live in the host's pool.
struct keldon_ipcontrol_rule {
    keldon_string* path;       // the covered virtual path (or wildcard pattern)
    keldon_array* allow;       // of keldon_iprange
    keldon_array* deny;        // of keldon_iprange
    keldon_array* exceptions;  // of keldon_iprange: always allowed, ending the check
    int32_t order;             // KELDON_SCOPE_ORDER_DA (0) deny-allow, any other value allow-deny
};

// The host's data, attached under the host-level key "ipcontrol".
struct keldon_ipcontrol_rules {
    keldon_vector* rules;  // of keldon_ipcontrol_rule, in the order they were added
    keldon_lock* lock;     // null unless made with one
};

extern const keldon_module_def keldon_ipcontrol_module;

// Registers the host-level key "ipcontrol". 1/0 with the registry's error.
int keldon_ipcontrol_install(keldon_module_registries* registries) noexcept;
// Attaches new data with an empty rule list, with its own lock when with_lock is not 0
// (data attached before is freed). 1/0: EINVAL for a null host, the pool's error (then
// nothing is attached).
int keldon_ipcontrol_create(keldon_host* host, int32_t with_lock) noexcept;
// The module's init: keldon_ipcontrol_create without a lock.
int keldon_ipcontrol_conf_create(void* host) noexcept;
// The host's data (borrowed), or null (last error kept).
keldon_ipcontrol_rules* keldon_ipcontrol_get(keldon_host* host) noexcept;

// Take and release the data's lock. lock: 1 when taken or when the data has no lock; 0
// with EINVAL without data, or the lock's error. unlock does nothing without data or lock.
int keldon_ipcontrol_lock(keldon_host* host) noexcept;
void keldon_ipcontrol_unlock(keldon_host* host) noexcept;
// The same on the data record itself.
int keldon_ipcontrol_rules_lock(keldon_ipcontrol_rules* rules) noexcept;
void keldon_ipcontrol_rules_unlock(keldon_ipcontrol_rules* rules) noexcept;

// Removes every rule, holding the lock. 1/0: EINVAL without data, the lock's or the
// vector's error.
int keldon_ipcontrol_clear(keldon_host* host) noexcept;
// Appends a rule with the path (null or empty: "/"), the order and three empty lists,
// holding the lock. Its index, or -1: EINVAL without data, the lock's or the pool's error.
int32_t keldon_ipcontrol_new_rule(keldon_host* host, const char* path, int32_t order) noexcept;
// Holding the lock, appends a rule for the path with the order ("da" exactly: deny-allow;
// any other text or none: allow-deny) and the ranges of the element's "allow" children,
// then its "deny" children, in document order. Its index, or -1: EINVAL without data or
// element, ERANGE at the first range that does not parse (the rule stays with the ranges
// read before), the lock's or the pool's error.
int32_t keldon_ipcontrol_add_rule(keldon_host* host, const char* path, const keldon_xmlnode* rule) noexcept;
// Parses the range and appends it to the rule's exceptions (allow and exception both not
// 0), its allow list (allow alone) or its deny list (allow 0). Takes no lock: a caller
// that shares the data with request threads holds it. 1/0: EINVAL without data or text,
// ERANGE for an index without a rule or a range that does not parse, the pool's error.
int keldon_ipcontrol_add_ip(keldon_host* host, uint32_t rule, const char* range, int32_t allow,
                            int32_t exception) noexcept;

// Adds keldon_ipcontrol_handler to host phase 0 at KELDON_HOOK_FIRST, ahead of the other
// access and dispatch hooks (the console's host). 1/0 with the hook list's error.
int keldon_ipcontrol_attach(keldon_host* host) noexcept;
// Reads the section under the cursor: rules/rule@N, each with vpath (a rule without one
// is skipped), order and repeated allow and deny ranges, in document order; adds the
// handler to host phase 2 at KELDON_HOOK_FIRST when at least one rule was added. 1/0: a
// rule that cannot be added (a bad range: ERANGE) or the hook's error.
int keldon_ipcontrol_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// The request hook (host phase 2, or 0 on an attached host). For each rule in order whose
// path covers the request path (keldon_path_match_prefix with KELDON_PATH_MATCH_FLAGS): an
// address in an exception range passes at once (1); "ad" refuses unless the address is in
// an allow range and in no deny range; "da" refuses when it is in a deny range and in no
// allow range. A refusal sets 403 and gives 3. 1 when no rule refused or the host has no
// rules.
int keldon_ipcontrol_handler(void* request, void* unused) noexcept;
