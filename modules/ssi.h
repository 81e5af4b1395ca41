// Server-side includes: the host module "ssi" serves documents whose extension is in the
// host's list as HTML, passing their text through a directive processor; the same processor
// with its variable table is the template engine of the directory listing.
//
// Where things live:
//   modules/ssi.cpp       module, settings, scanner, directive parsing, directives, includes,
//                         exec, error report, size and time formatting, state begin/init/end.
//   modules/ssi_expr.cpp  the variable table and expressions: keldon_ssi_set_var,
//                         keldon_ssi_set_date_vars, keldon_ssi_build_vars, keldon_ssi_expand_vars,
//                         keldon_ssi_lookup_var, keldon_ssi_expr_token, keldon_ssi_expr_operand,
//                         keldon_ssi_expr_comparison, keldon_ssi_expr_primary, keldon_ssi_expr_not,
//                         keldon_ssi_expr_or, keldon_ssi_expr_eval.
//
// Threads: a state belongs to the thread processing its request; subrequests run on that
// thread. The host settings are read only after configuration.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_date;
struct keldon_host;
struct keldon_request;
struct keldon_strmap;
struct keldon_string;
struct keldon_vector;

// Output encodings of included, executed and echoed text.
inline constexpr int32_t KELDON_SSI_ENC_ENTITY = 1;
inline constexpr int32_t KELDON_SSI_ENC_NONE = 2;
inline constexpr int32_t KELDON_SSI_ENC_URL = 3;
inline constexpr int32_t KELDON_SSI_ENC_REVERSE_URL = 4;
inline constexpr int32_t KELDON_SSI_ENC_ERROR = 5;  // the attribute was invalid

// Conditional stack entries.
inline constexpr int32_t KELDON_SSI_COND_SKIPPED = 0;     // output off
inline constexpr int32_t KELDON_SSI_COND_TAKEN = 1;       // on
inline constexpr int32_t KELDON_SSI_COND_PENDING = 2;     // no branch taken yet: off
inline constexpr int32_t KELDON_SSI_COND_ELSE_DONE = 3;   // else after a taken branch: off
inline constexpr int32_t KELDON_SSI_COND_ELSE_TAKEN = 4;  // on
inline constexpr int32_t KELDON_SSI_COND_ELSE_SKIP = 5;   // else of a skipped conditional: off

inline constexpr uint32_t KELDON_SSI_BUFFER_SIZE = 1024;
inline constexpr uint32_t KELDON_SSI_MAX_PARENTS = 16;  // include chains stop beyond this
inline constexpr uint32_t KELDON_SSI_EXEC_TIMEOUT_MS = 30000;

// Per host object, under the host-level key "ssi"; members made in the host's pool.
struct keldon_ssi_conf {
    keldon_string* time_format;    // or null: the date library's default pattern
    keldon_string* error_message;  // or null: the built-in report
    uint32_t abbreviate;           // sizes as KB/MB
    uint32_t exec_cmd;             // exec cmd allowed
    keldon_array* extensions;      // of keldon_string: wildcard patterns, no case
    keldon_string* shell;          // $SHELL or "/bin/sh"; null when removed
    keldon_array* exec_paths;      // of keldon_string: virtual folders for exec cgi
};

// Processing state of one document (or one directory listing), attached to its request as
// user data so that the callbacks of its subrequests find it through their parent.
struct keldon_ssi_state {
    keldon_request* request;              // receives the output (borrowed)
    uint32_t scanner_state;               // 0..8
    int32_t encoding;                     // of the include or exec running now
    uint32_t line;                        // from 1, counted on each line feed
    char buffer[KELDON_SSI_BUFFER_SIZE];  // directive text between "#" and the closing dashes
    uint32_t length;                      // bytes stored, at most 1023
    uint32_t dash_count;
    uint32_t blank_count;
    keldon_strmap* attributes;     // of the current directive, names without case
    keldon_strmap* variables;      // the variable table, names without case
    const char* directive_name;    // within buffer
    int32_t subrequest_output;     // the running include's or exec's body may be inserted
    int32_t in_include;            // an include subrequest runs (redirects print a link)
    keldon_string* time_format;    // or null
    keldon_string* error_message;  // or null
    keldon_string* scratch_a;      // working strings of encoders and expressions
    keldon_string* scratch_b;
    int32_t abbreviate;
    int32_t exec_cmd;
    uint32_t exec_timeout;     // ms
    keldon_string* shell;      // own copy, or null
    keldon_array* exec_paths;  // the host's list (borrowed)
    int32_t output_enabled;
    keldon_vector* conditions;  // of int32_t, one per open if
    // Working strings of the directive parser.
    keldon_string* text;          // the directive text as read, for quoted values
    keldon_string* value;         // the attribute value being read
    keldon_string* name_scratch;  // variable names of "$" references
    keldon_string* spare;         // a variable's value while it is looked up
    // Values of the "$" references in an exec command: the shell reads them from its
    // environment, so that no value from a request is ever shell syntax.
    keldon_strmap* command_values;
};

extern const keldon_module_def keldon_ssi_module;

// ---- module callbacks (1/0) -------------------------------------------------------------------

int keldon_ssi_install(keldon_module_registries* registries) noexcept;
int keldon_ssi_conf_create(void* host) noexcept;
// The key's free routine: releases every member and returns the block to the host's pool.
void keldon_ssi_conf_free(void* conf, keldon_object* host) noexcept;
// Reads the host's "ssi" section; adds the content hook only when enabled with at least one
// extension. 0 when a Boolean is malformed ("Bad Boolean").
int keldon_ssi_configure(void* host, keldon_conf_cursor* cursor) noexcept;
// Content hook (host phase 4, priority 0x80ffff): 1 not an SSI document, 3 handled.
int keldon_ssi_handler(void* request, void* unused) noexcept;

// The host's settings (borrowed), or null.
keldon_ssi_conf* keldon_ssi_get_conf(keldon_host* host) noexcept;

// ---- setters on a host's settings: 1, or 0 without settings or memory ----------------------------

int keldon_ssi_add_extension(keldon_host* host, const char* text) noexcept;
int keldon_ssi_add_exec_path(keldon_host* host, const char* text) noexcept;
int keldon_ssi_set_shell(keldon_host* host, const char* text) noexcept;         // "" removes
int keldon_ssi_set_timeformat(keldon_host* host, const char* text) noexcept;    // "" = none
int keldon_ssi_set_errormessage(keldon_host* host, const char* text) noexcept;  // "" = none
int keldon_ssi_set_abbreviate(keldon_host* host, int32_t flag) noexcept;
int keldon_ssi_set_execcmd(keldon_host* host, int32_t flag) noexcept;

// ---- engine interface -------------------------------------------------------------------------

// Fills the state from the settings of the request's host. 1, or 0 without settings.
int keldon_ssi_begin(keldon_ssi_state* state, keldon_request* request) noexcept;
// Empty conditions, output on, scanner reset, settings copied, variable table built,
// state attached to the request as user data. 1 (0 when memory runs out).
int keldon_ssi_state_init(keldon_ssi_state* state, keldon_request* request,
                          const keldon_ssi_conf* settings) noexcept;
// Runs the scanner over a piece of text; pieces of one document follow in order. 1.
int keldon_ssi_feed(keldon_ssi_state* state, const void* bytes, uint64_t length) noexcept;
// Decimal byte count, or "%.2f KB" / "%.2f MB" with abbreviated sizes. A new string or null.
keldon_string* keldon_ssi_format_size(const keldon_ssi_state* state, uint64_t size) noexcept;
// The date with the current time format, as local time (local 1) or GMT. A new string, or
// null when the date cannot be converted.
keldon_string* keldon_ssi_format_time(const keldon_ssi_state* state, int64_t date, int32_t local) noexcept;
// Releases the tables, strings and the conditional stack.
void keldon_ssi_end(keldon_ssi_state* state) noexcept;

// ---- directives (modules/ssi.cpp) -------------------------------------------------------------

// Parses and runs the directive text held in the buffer (terminated).
void keldon_ssi_directive(keldon_ssi_state* state) noexcept;
// Writes the error report for the current directive, only while output is enabled.
void keldon_ssi_error(keldon_ssi_state* state, const char* message) noexcept;
// Writes bytes through an encoding while output is enabled. 1/0.
int keldon_ssi_write(keldon_ssi_state* state, const void* bytes, uint64_t n, int32_t encoding) noexcept;
// The encoding attribute of the current directive: the default when absent or empty,
// KELDON_SSI_ENC_ERROR (reported) when invalid.
int32_t keldon_ssi_get_encoding(keldon_ssi_state* state, int32_t fallback) noexcept;
// The path named by the current directive's "virtual" or "file" attribute: a new string, or
// null after a report.
keldon_string* keldon_ssi_get_path(keldon_ssi_state* state) noexcept;
// A relative value against the document's folder; null after "Bad file path".
keldon_string* keldon_ssi_resolve_file(keldon_ssi_state* state, const char* value) noexcept;
// Runs a GET subrequest for the path and inserts its body. 1/0 (reported).
int keldon_ssi_include(keldon_ssi_state* state, const char* path) noexcept;
// Subrequest writers (status, body); the state is the parent request's user data. 1; the
// body writer gives 0 once the document's output bound is reached.
int keldon_ssi_subrequest_status(keldon_request* subrequest, uintptr_t unused) noexcept;
int keldon_ssi_subrequest_body(keldon_request* subrequest, const void* bytes, uint64_t n) noexcept;
void keldon_ssi_directive_exec(keldon_ssi_state* state) noexcept;
// Probes a path with an internal HEAD request (no script run); on an existing file that is
// no folder includes it and gives 1.
int keldon_ssi_try_cgi_path(keldon_ssi_state* state, const char* path) noexcept;

// ---- variables and expressions (modules/ssi_expr.cpp) -----------------------------------------

// Appends a variable's value for the name (nothing when absent). 1.
using keldon_ssi_lookup_fn = int (*)(void* data, const char* name, keldon_string* destination);

// Token kinds of an expression.
enum keldon_ssi_token : int32_t {
    KELDON_SSI_TOK_END,
    KELDON_SSI_TOK_LPAREN,
    KELDON_SSI_TOK_RPAREN,
    KELDON_SSI_TOK_AND,
    KELDON_SSI_TOK_OR,
    KELDON_SSI_TOK_EQ,
    KELDON_SSI_TOK_NE,
    KELDON_SSI_TOK_LT,
    KELDON_SSI_TOK_GT,
    KELDON_SSI_TOK_LE,
    KELDON_SSI_TOK_GE,
    KELDON_SSI_TOK_NOT,
    KELDON_SSI_TOK_STRING,
    KELDON_SSI_TOK_REGEX,
};

// Sets the variable in the request's CGI environment and, when that succeeded, in the
// table. 1 when both succeeded.
int keldon_ssi_set_var(keldon_ssi_state* state, const char* name, const char* value) noexcept;
// DATE_LOCAL, DATE_GMT and (with file information) LAST_MODIFIED. 1/0.
int keldon_ssi_set_date_vars(keldon_ssi_state* state) noexcept;
// Fills the variable table from the request (CGI environment, DOCUMENT_URI, DOCUMENT_NAME,
// dates). 1/0.
int keldon_ssi_build_vars(keldon_ssi_state* state) noexcept;
// Appends the source from *position up to the closing quote, with escapes and (when
// variable is not 0) variable references; leaves *position after the quote. 1, or 0
// (EINVAL) for a missing destination or one that is the source, or a failed append.
int keldon_ssi_expand_vars(keldon_string* destination, const keldon_string* source, char variable, char quote,
                           char open_brace, char close_brace, keldon_ssi_lookup_fn lookup, void* lookup_data,
                           keldon_string* name_scratch, uint64_t* position) noexcept;
// Lookup routine over a state's variable table (data: keldon_ssi_state*). 1.
int keldon_ssi_lookup_var(void* state, const char* name, keldon_string* destination) noexcept;
keldon_ssi_token keldon_ssi_expr_token(keldon_string* scratch, const keldon_string* expression,
                                       uint64_t* position, int32_t regex_allowed) noexcept;
// regex: null when regular expressions are not allowed, else set to whether the operand is one.
int keldon_ssi_expr_operand(const keldon_string* expression, keldon_string* destination, uint64_t* position,
                            int32_t* regex) noexcept;
int keldon_ssi_expr_comparison(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                               uint64_t* position) noexcept;
int keldon_ssi_expr_primary(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                            uint64_t* position) noexcept;
int keldon_ssi_expr_not(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                        uint64_t* position) noexcept;
int keldon_ssi_expr_or(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                       uint64_t* position) noexcept;
// Evaluates the current directive's "expr" attribute and pushes the conditional entry. 1.
int keldon_ssi_expr_eval(keldon_ssi_state* state) noexcept;
