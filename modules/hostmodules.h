// Request modules the server core calls directly while it reads the hosts, and the init and
// install routines their descriptors (server/module.h) name:
//   rpaf, antihack, stats_server (server scope); certvars, ac, http, stats (host scope).
//
// Module callbacks take the object as void*: the keldon_httpd for server modules, the
// keldon_host for host modules, as keldon_module_def expects.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;

// ---- init and install of each module (1/0) ---------------------------------------------------

int keldon_rpaf_conf_create(void* server) noexcept;
int keldon_rpaf_install(keldon_module_registries* registries) noexcept;

int keldon_antihack_conf_create(void* server) noexcept;
int keldon_antihack_install(keldon_module_registries* registries) noexcept;

int keldon_stats_server_conf_create(void* server) noexcept;
int keldon_stats_server_install(keldon_module_registries* registries) noexcept;

int keldon_certvars_conf_create(void* host) noexcept;
int keldon_certvars_install(keldon_module_registries* registries) noexcept;

int keldon_ac_conf_create(void* host) noexcept;
int keldon_ac_install(keldon_module_registries* registries) noexcept;

int keldon_httpparams_conf_create(void* host) noexcept;
int keldon_httpparams_install(keldon_module_registries* registries) noexcept;

int keldon_stats_conf_create(void* host) noexcept;
int keldon_stats_install(keldon_module_registries* registries) noexcept;

// ---- direct calls of the host reader ---------------------------------------------------------

// When the server's anti-hack data says enabled, adds the response hook to the host (host
// phase 6); the result of that. Otherwise 1. Called for every configured host object and
// for the console host.
int keldon_antihack_attach_host(keldon_httpd* server, keldon_host* host) noexcept;

// Reads users and groups of the host element under the cursor. 1/0; on 0 the host reader
// disables the host object.
int keldon_ac_configure_users(keldon_host* host, keldon_conf_cursor* cursor) noexcept;

// The secure host object (second) shares the plain one's (first) statistics record. 1/0.
int keldon_stats_share(keldon_host* second, keldon_host* first) noexcept;

// Stores the secure twin's port in the plain host object's record. 1.
int keldon_httpparams_set_twin_port(keldon_host* host, uint32_t port) noexcept;

// Gives the host object its certificate chain (a keldon_array of X509*, leaf first, as the
// TLS context list holds it; borrowed) for the SSL_SERVER_ variables. 1/0.
int keldon_certvars_set_server_cert(keldon_host* host, keldon_array* chain) noexcept;
