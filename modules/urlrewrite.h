// URL rewriting: the host module "urlrewrite" rewrites request paths before they are mapped
// to files. Each host object has an ordered list of rules; a rule matches the request's
// cleaned path (or the part of it below a base path) against a regular expression, tests
// optional conditions on CGI variables, texts or files, builds a new URI from a template
// and then rewrites the request internally, redirects the client, answers with an error
// status or closes the connection. Rules chain (the next rule sees the rewritten URI), stop
// or restart the request with the new URI. A host may keep a trace of every decision in a
// debug file, one block per request.
//
// Threads: the rules are read at configure and only read afterwards by every connection
// thread; each request's trace block is written under the debug file's own lock.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_file;
struct keldon_host;
struct keldon_regex;
struct keldon_request;
struct keldon_string;
struct keldon_strmap;
struct keldon_vector;

// The redirect count from which a request is taken to loop: 16 rewrites have been made.
inline constexpr uint32_t KELDON_URLREWRITE_REDIRECT_LIMIT = 17;

// Most groups a match hands to a template ($1..$9, %1..%9), and the strings kept (whole
// match included).
inline constexpr uint32_t KELDON_URLREWRITE_GROUPS = 9;
inline constexpr uint32_t KELDON_URLREWRITE_RESULTS = KELDON_URLREWRITE_GROUPS + 1;

// Operator codes of a condition (lt, le, n_lt and n_le are stored as the negated ge, gt,
// n_ge and n_gt).
inline constexpr uint32_t KELDON_URLREWRITE_OP_EQ = 0;
inline constexpr uint32_t KELDON_URLREWRITE_OP_GE = 1;
inline constexpr uint32_t KELDON_URLREWRITE_OP_GT = 2;
inline constexpr uint32_t KELDON_URLREWRITE_OP_MATCH = 3;
inline constexpr uint32_t KELDON_URLREWRITE_OP_N_EQ = 4;
inline constexpr uint32_t KELDON_URLREWRITE_OP_N_GE = 5;
inline constexpr uint32_t KELDON_URLREWRITE_OP_N_GT = 6;
inline constexpr uint32_t KELDON_URLREWRITE_OP_ISFILE = 7;
inline constexpr uint32_t KELDON_URLREWRITE_OP_ISDIR = 8;
inline constexpr uint32_t KELDON_URLREWRITE_OP_ISEMPTY = 9;

struct keldon_urlrewrite_condition {
    keldon_string* variable;  // name of the CGI variable that is the subject, or null
    keldon_string* text;      // the subject itself, or null (exactly one of the two is set)
    uint32_t op;              // KELDON_URLREWRITE_OP_*
    int32_t case_sensitive;
    int32_t negated;
    keldon_string* operand;
    keldon_regex* compiled;  // the operand compiled, for KELDON_URLREWRITE_OP_MATCH only
};

struct keldon_urlrewrite_rule {
    keldon_string* label;  // or null
    keldon_string* base;   // normalised virtual path, or null: the rule works on the whole path
    int32_t case_sensitive;
    keldon_regex* pattern;
    keldon_string* pattern_text;
    keldon_string* replacement;  // the template before its first "?"
    keldon_string* query;        // from the first "?" on, spaces turned into "+"; or null
    int32_t qsa;                 // append the request's query string
    int32_t internal;            // rewrite inside the server
    uint16_t status;             // of redirections and error answers
    uint32_t nextaction;         // after an internal rewrite: 0 go on, 1 stop, 2 restart
    int32_t escape;              // percent-encode the new path
    int32_t subrequests;         // apply to internal requests too
    int32_t close;               // drop the connection
    keldon_vector* conditions;   // of keldon_urlrewrite_condition
};

// Attached to the host object under the host-level key "urlrewrite", in the host's pool.
struct keldon_urlrewrite_conf {
    keldon_vector* rules;  // of keldon_urlrewrite_rule, in configuration order
    keldon_file* debug;    // the trace file (with its own lock), or null
    int32_t logvars;       // the request's variables head each trace block
};

// Looks up a variable for template expansion: the value (borrowed) or null when there is
// none.
using keldon_urlrewrite_variable_fn = const keldon_string* (*)(const void* variables, const char* name);

// ---- module callbacks (1/0) -------------------------------------------------------------------

// The empty record; 0 when it cannot be made.
int keldon_urlrewrite_conf_create(void* host) noexcept;
// Registers the host-level key "urlrewrite".
int keldon_urlrewrite_install(keldon_module_registries* registries) noexcept;
// Reads the section (cursor inside it): debugfile, logvars, rules/rule with their
// conditions. A bad Boolean or integer, a pattern or operand that does not compile, or a
// debug file that cannot be opened fails (reported at severity 8). With at least one rule
// adds keldon_urlrewrite_handler to host phase 0 at KELDON_HOOK_MIDDLE.
int keldon_urlrewrite_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// The host's record (borrowed), or null.
keldon_urlrewrite_conf* keldon_urlrewrite_get(keldon_host* host) noexcept;

// ---- building the rules -----------------------------------------------------------------------

// Appends a rule. label and base may be null (base: backslashes become "/", then
// normalised); replacement may be null (an empty template). The pattern is compiled
// without regard to case unless case_sensitive; the replacement is split at its first "?".
// The new rule's index, or -1: EINVAL for a null host or pattern, ENOENT without a record,
// EACCES for a pattern that does not compile (its message reported through the cursor when
// one is given, severity 8), the container's error.
int32_t keldon_urlrewrite_add_rule(keldon_conf_cursor* cursor, keldon_host* host, const char* label,
                                   const char* base, const char* pattern, const char* replacement,
                                   int32_t qsa, int32_t internal, uint16_t status, uint32_t nextaction,
                                   int32_t subrequests, int32_t case_sensitive, int32_t escape,
                                   int32_t close) noexcept;
// Appends a condition to the rule: the subject is the variable named subject when
// is_variable, else the text subject. The operator name is compared without regard to case,
// a "not_" prefix negates it and an unknown name counts as "eq"; for "match" the operand is
// compiled (without regard to case unless case_sensitive). 1/0: EINVAL, ENOENT, ERANGE for
// a bad rule index, EACCES as keldon_urlrewrite_add_rule.
int keldon_urlrewrite_add_condition(keldon_conf_cursor* cursor, keldon_host* host, int32_t rule_index,
                                    int32_t is_variable, const char* subject, const char* op_name,
                                    const char* operand, int32_t case_sensitive) noexcept;
// Opens the trace file (created with mode 0600 and the configured owner when missing,
// written at its end) in place of any earlier one; a null or empty path changes nothing.
// 1/0 with the system's error.
int keldon_urlrewrite_set_debugfile(keldon_host* host, const char* path) noexcept;
// 1/0 (ENOENT without a record).
int keldon_urlrewrite_set_logvars(keldon_host* host, int32_t on) noexcept;

// ---- the steps of a request -----------------------------------------------------------------

// Appends the expansion of the template to out: a backslash and the byte after it are copied
// unchanged; a name of the dollar map, then of the percent map (the first whose name the text
// begins with, names compared under keldon_string_compare flags case_flags) gives its value;
// the variable prefix, a name and the suffix give the routine's value for the name (nothing
// when it has none; without the suffix the rest of the template is the name); any other byte
// is copied. The name is built in scratch. Maps, prefix and routine may be null (not used).
// 1/0: EINVAL for a null out, template or scratch, the string's error.
int keldon_urlrewrite_expand(keldon_string* out, const keldon_string* tmpl, const keldon_strmap* dollars,
                             const keldon_strmap* percents, uint32_t case_flags, const char* var_prefix,
                             const char* var_suffix, keldon_urlrewrite_variable_fn lookup,
                             const void* variables, keldon_string* scratch) noexcept;

// The value of the variable (a keldon_strmap of CGI variables), borrowed; null when it has
// none. Fits keldon_urlrewrite_variable_fn.
const keldon_string* keldon_urlrewrite_variable_lookup(const void* variables, const char* name) noexcept;

// Sets out to the condition's subject value: the variable's value (empty when missing) or
// its text. 1/0: EINVAL, the string's error.
int keldon_urlrewrite_condition_subject(const keldon_urlrewrite_condition* condition,
                                        const keldon_strmap* variables, keldon_string* out) noexcept;

// Evaluates one condition against the variables (whose DOCUMENT_ROOT anchors relative file
// names). A "match" empties results and, on a match, fills it with the whole match and up to
// nine groups. Appends the condition's line to trace when given. 1 true, 0 false, -1 on an
// error (a failing match other than no match, or memory) with the last error set.
int keldon_urlrewrite_eval_condition(const keldon_urlrewrite_condition* condition,
                                     const keldon_strmap* variables, keldon_array* results,
                                     keldon_string* trace) noexcept;
// All the rule's conditions in order, stopping at the first false one: 1 all hold, 0 one is
// false, -1 on an error as above. results ends with the last "match" condition's results.
int keldon_urlrewrite_eval_conditions(const keldon_urlrewrite_rule* rule, const keldon_strmap* variables,
                                      keldon_array* results, keldon_string* trace) noexcept;
// 1 when the rule has at least one condition.
int keldon_urlrewrite_rule_has_conditions(const keldon_urlrewrite_rule* rule) noexcept;

// Host phase 0 hook: applies the host's rules to the request. 1 continue (with the rewritten
// URI when an internal rewrite stopped or the chain ended), 3 handled (a redirection, an error
// status, or a restart of the request with the new URI), 5 drop the connection.
int keldon_urlrewrite_handler(void* request, void* unused) noexcept;
