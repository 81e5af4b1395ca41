// The server element of keldon.conf turned into engine objects: the server's HTTP
// parameters, one host object for the plain port and one for the secure port of every
// host element, their modules' data and settings, and every host's MIME type map (the
// configured types first, then the built-in list).
//
// Everything here runs on the server thread during start-up, before the accept loop.
// Reports go to the error list with the host object's report context (15 + its number).
#pragma once

#include <cstdint>

struct keldon_acme_bot;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;

inline constexpr const char* KELDON_MSG_INVALID_HOST_NAME = "Invalid host name";
inline constexpr const char* KELDON_MSG_BAD_PATH = "Bad path";

// Port that marks a host element as unusable, and of the placeholder kept in its place.
inline constexpr uint32_t KELDON_PLACEHOLDER_PORT = 65535;

// Reads every host element under the cursor's position (root/server) in document order,
// then the MIME types. 1; 0 when a host object's module init failed (the caller reports).
int keldon_conf_read_hosts(keldon_httpd* server, keldon_acme_bot* bot, keldon_conf_cursor* cursor) noexcept;

// One pass over the host element at the cursor: the plain (secure 0) or the secure object.
// A new host (one reference for the caller), or null when this pass makes none (the
// reasons are in the error list).
keldon_host* keldon_conf_read_host(keldon_conf_cursor* cursor, int secure, keldon_acme_bot* bot) noexcept;

// The server's parameters element (cursor at root/server) into its limits; a configured
// server root becomes the working folder. 1; 0 after "Bad path" (severity 16).
int keldon_conf_read_http_parameters(keldon_httpd* server, keldon_conf_cursor* cursor) noexcept;

// The mimes element (cursor at root/server) and, unless useinternal is "no", the built-in
// list, added to every host object of the server.
void keldon_conf_read_mimes(keldon_httpd* server, keldon_conf_cursor* cursor) noexcept;

// Registers the engine's default routines on a host: aliases (phase 1), directory
// redirect, index files and static files (phase 4), content type (phase 3). 1/0.
int keldon_host_add_default_routines(keldon_host* host) noexcept;

// The built-in MIME list: lines of a type, tabs and extensions separated by blanks.
// Borrowed, NUL-terminated.
const char* keldon_builtin_mime_list() noexcept;
