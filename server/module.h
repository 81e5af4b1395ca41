// The module framework: every server module describes itself with a static
// keldon_module_def; the server registers the 25 of this program in a fixed order and runs
// one kind of callback for every module of a scope (server or host) in that order: install
// once, init and configure per object, post_configure once everything listens, persist when
// persist.data is loaded or saved, shutdown in reverse order when an object goes.
//
// Modules keep their per-object data in keyed slots of the server, host and request objects,
// under keys they register at install time in the three registries of
// keldon_module_registries.
//
// Also here: the server core's own modules host_id (host numbers, INSTANCE_ID) and http2
// (paths refused over HTTP/2), and the monitoring routines the console calls.
//
// Threads: registration, install, init, configure, post_configure and shutdown run on the
// server's start-up thread. The list is never written after registration, so it is read
// without a lock.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_httpd;
struct keldon_host;
struct keldon_keyreg;
struct keldon_mempool;
struct keldon_request;
struct keldon_vector;

// Scopes of module_def.scope.
inline constexpr int32_t KELDON_MODULE_HOST = 0;    // its object is a keldon_host
inline constexpr int32_t KELDON_MODULE_SERVER = 1;  // its object is the keldon_httpd

// Number of modules the server registers.
inline constexpr uint32_t KELDON_MODULE_COUNT = 25;

// The record handed to every install routine. Keys are handed out from 1; registering a
// name gives the key or -1.
struct keldon_module_registries {
    keldon_keyreg* server_registry;   // given to the server object
    keldon_keyreg* host_registry;     // given to every host object
    keldon_keyreg* request_registry;  // given to the server for its requests
};

// Callbacks; each returns 1 on success and 0 on failure (with the thread's last error).
// object: the keldon_host of a host module, the keldon_httpd of a server module.
using keldon_module_init_fn = int (*)(void* object);
using keldon_module_install_fn = int (*)(keldon_module_registries* registries);
// The cursor stands inside the module's section (or the object's element without one).
using keldon_module_configure_fn = int (*)(void* object, keldon_conf_cursor* cursor);
using keldon_module_post_configure_fn = int (*)(void* object);
// Loads (read mode) or saves (write mode, keldon_conf_set_write_mode) persistent data; the
// cursor stands inside the module's section of persist.data.
using keldon_module_persist_fn = int (*)(void* object, keldon_conf_cursor* cursor);
// Frees what init and later calls made; restart is the server's restart flag.
using keldon_module_shutdown_fn = void (*)(void* object, int32_t restart);

// The static read-only descriptor of one module. Any routine may be null; fields left out
// of a designated initializer are null.
struct keldon_module_def {
    int32_t scope;                                             // KELDON_MODULE_HOST or KELDON_MODULE_SERVER
    const char* name;                                          // used in messages
    keldon_module_init_fn init = nullptr;                      // creates the module's data for the object
    keldon_module_install_fn install = nullptr;                // registers the module's keys
    const char* section = nullptr;                             // configuration section, or null: none
    keldon_module_configure_fn configure = nullptr;            // reads the section
    keldon_module_post_configure_fn post_configure = nullptr;  // runs once the server listens
    keldon_module_persist_fn persist = nullptr;                // persist.data load and save
    keldon_module_shutdown_fn shutdown = nullptr;
};

// ---- the 25 modules, in registration order ------------------------------------------------

extern const keldon_module_def keldon_rpaf_module;              // 1 server, "rpaf"
extern const keldon_module_def keldon_antihack_module;          // 2 server, "antihack"
extern const keldon_module_def keldon_scripting_server_module;  // 3 server, "scripting"
extern const keldon_module_def keldon_stats_server_module;      // 4 server, "stats"
extern const keldon_module_def keldon_compress_server_module;   // 5 server, "compress"
extern const keldon_module_def keldon_logserver_module;         // 6 server, "log"
extern const keldon_module_def keldon_ipcontrol_module;         // 7 host, "ipcontrol"
extern const keldon_module_def keldon_host_id_module;           // 8 host, no section
extern const keldon_module_def keldon_certvars_module;          // 9 host, no section
extern const keldon_module_def keldon_urlrewrite_module;        // 10 host, "urlrewrite"
extern const keldon_module_def keldon_http2_module;             // 11 host, "http2"
extern const keldon_module_def keldon_ac_module;                // 12 host, "ac"
extern const keldon_module_def keldon_resdnld_module;           // 13 host, "resdnld"
extern const keldon_module_def keldon_revproxy_module;          // 14 host, "revproxy"
extern const keldon_module_def keldon_antileech_module;         // 15 host, "antileech"
extern const keldon_module_def keldon_scripting_module;         // 16 host, "scripting"
extern const keldon_module_def keldon_dirlist_module;           // 17 host, "dirlist"
extern const keldon_module_def keldon_ssi_module;               // 18 host, "ssi"
extern const keldon_module_def keldon_http_module;              // 19 host, "http"
extern const keldon_module_def keldon_customerrors_module;      // 20 host, "customerrors"
extern const keldon_module_def keldon_log_module;               // 21 host, "log"
extern const keldon_module_def keldon_stats_module;             // 22 host, "stats"
extern const keldon_module_def keldon_compress_module;          // 23 host, "compress"
extern const keldon_module_def keldon_throttle_module;          // 24 host, "throttle"
extern const keldon_module_def keldon_throttle_server_module;   // 25 server, "throttle"

// The 25 descriptors in registration order (borrowed, static).
extern const keldon_module_def* const keldon_module_table[KELDON_MODULE_COUNT];

// ---- module list and registries -----------------------------------------------------------

// The process-wide registries (all null until keldon_module_registries_create).
extern keldon_module_registries keldon_module_keys;

// Creates the three key registries in the pool into keldon_module_keys (earlier ones are
// forgotten; they go with their pool). 1/0 with the registry's error; on failure all three are null.
int keldon_module_registries_create(keldon_mempool* pool) noexcept;

// Creates the module list (a keldon_vector of keldon_module_def copies, no free routine) in
// the pool; an earlier list is forgotten (it goes with its pool). 1/0 with the vector's error.
int keldon_module_list_create(keldon_mempool* pool) noexcept;
// Appends a copy of the descriptor. 1/0: EINVAL for null or without a list, the vector's error.
int keldon_module_register(const keldon_module_def* descriptor) noexcept;
// Registers keldon_module_table in order. 1/0 as keldon_module_register.
int keldon_module_register_all() noexcept;
// Number of registered modules; 0 without a list.
uint32_t keldon_module_count() noexcept;
// The copy at that index, borrowed; null past the end.
const keldon_module_def* keldon_module_at(uint32_t index) noexcept;

// ---- dispatchers ----------------------------------------------------------------------------
// They walk the list in registration order (shutdown: in reverse), consider only modules of
// the scope (install: every module) and stop at the first failure. A failure is reported
// with severity 8 through the cursor (keldon_conf_report: its report context and position;
// without a cursor into the error list with context 0), with the module's name:
//   install         "Installation of module %s failed"
//   init            "Initialization of module %s failed"
//   configure       "Error while reading/setting the configuration of module %s"
//   post_configure  "Post-configuration of module %s failed"
//   persist         "Error while reading/setting the persistent data of module %s"
// The failing routine's last error is kept for the caller.

// install(registries) for every module that has one. 1/0.
int keldon_module_install_all(keldon_module_registries* registries, keldon_conf_cursor* cursor) noexcept;
// init(object). 1/0 (EINVAL for a null object).
int keldon_module_init_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept;
// configure(object, cursor): a module with a section is called inside it only when the
// section exists below the cursor's position (else skipped); the cursor is left where it
// was. 1/0.
int keldon_module_configure_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept;
// post_configure(object) for the modules that have both init and post_configure. 1/0.
int keldon_module_post_configure_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept;
// persist(object, cursor) inside the module's section, entered whether it exists or not (a
// missing one reads as empty; the first write creates it). Unlike the others, a failure is
// reported and the remaining modules still run; 1 when every one succeeded, else 0.
int keldon_module_persist_all(void* object, int32_t scope, keldon_conf_cursor* cursor) noexcept;
// shutdown(object, restart) from the last registered module to the first; results are not
// looked at. 1.
int keldon_module_shutdown_all(void* object, int32_t scope, int32_t restart) noexcept;

// ---- host_id: host numbers -------------------------------------------------------------------

// Kept on a host object under the host-level key "hostid", in the host's pool.
struct keldon_hostid_record {
    int32_t number_plus_one;  // the host number + 1 (0 would mean none)
    int32_t instance;
};

// Module callbacks: install registers "hostid" (1, or 0 with the registry's error); init
// adds keldon_hostid_set_instance_env to host phase 9 at priority 0xffff.
int keldon_hostid_install(keldon_module_registries* registries) noexcept;
int keldon_hostid_conf_create(void* host) noexcept;
// Attaches a record with the number and instance (an earlier one is freed). 1/0: EINVAL,
// ENOENT before install, the pool's error.
int keldon_hostid_set(keldon_host* host, int32_t number, int32_t instance) noexcept;
// The host's number / instance, or -1 when it has no record (the console host, the
// challenge responder's host) or for null.
int32_t keldon_hostid_get_number(keldon_host* host) noexcept;
int32_t keldon_hostid_get_instance(keldon_host* host) noexcept;
// Host phase 9 hook (second: the CGI environment, a keldon_strmap): adds INSTANCE_ID with
// the instance in decimal when the request's host has a record with an instance of 0 or
// more. Always 1 (continue).
int keldon_hostid_set_instance_env(void* request, void* environment) noexcept;

// The host object of the server with that number; borrowed. Null for id 0, an unknown id or
// a null server (last error 0 when there is simply none).
keldon_host* keldon_host_find_by_id(keldon_httpd* server, uint32_t id) noexcept;

// ---- http2: paths that need HTTP/1.1 ---------------------------------------------------------

// The pattern used when the section gives none.
inline constexpr const char* KELDON_HTTP2_DEFAULT_PATTERN = "*/nph-*";

// install registers "http2" (its array is released with the host); init attaches an empty
// pattern list (a keldon_array of strings in the host's pool).
int keldon_http2_install(keldon_module_registries* registries) noexcept;
int keldon_http2_conf_create(void* host) noexcept;
// Reads the http2 section: nothing with disabled "yes"; else the http11required/allow@N
// virtual paths (KELDON_HTTP2_DEFAULT_PATTERN when none has a value) and the phase-2 hook
// at 0xffffff. 1/0 (a failed append or hook).
int keldon_http2_configure(void* host, keldon_conf_cursor* cursor) noexcept;
// Borrowed pattern list of the host; null when it has none.
keldon_array* keldon_http2_patterns(keldon_host* host) noexcept;
// Host phase 2 hook: for a request carried by HTTP/2 whose path matches a pattern
// (keldon_path_match_prefix, KELDON_PATH_MATCH_FLAGS) marks it as needing HTTP/1.1
// (keldon_request_require_http11) and returns 4; otherwise 1.
int keldon_http2_required_hook(void* request, void* unused) noexcept;

// ---- monitoring ------------------------------------------------------------------------------

// The request's monitoring record with its connection locked. No module of this program
// attaches one, so the result is always null (last error 0) and nothing is locked.
void* keldon_monitoring_record_lock(keldon_request* request) noexcept;
// With a record and a request that has a connection: unlocks that connection. Without a
// record it does nothing.
void keldon_monitoring_record_unlock(keldon_request* request, void* record) noexcept;

namespace keldon::detail {

// For modules that keep only an empty record so far: registers the name in the registry
// with a free routine that releases the attached object. The key, or -1.
int32_t placeholder_register(keldon_keyreg* registry, const char* name) noexcept;
// Attaches an empty keldon_array made in the object's pool under the key. 1/0.
int placeholder_attach(void* object, int32_t key) noexcept;

}  // namespace keldon::detail
