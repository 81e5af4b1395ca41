// keldon_host: one virtual host with its port, bind addresses, names, document root,
// aliases, index files, MIME map, TLS context and fourteen hook lists.
//
// Hosts are configured before the accept loop starts; afterwards connection threads only
// read them (options are single words the supervisor may flip while running), except the
// aliases of a host that shares them (keldon_host_share_aliases), which change under the
// host's alias lock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "http/hooks.h"
#include "http/ip.h"
#include "runtime/date.h"
#include "runtime/object.h"

struct keldon_array;
struct keldon_vector;
struct keldon_string;
struct keldon_strmap;
struct keldon_tls_ctx;
struct keldon_httpd;
struct keldon_host;

// Host options.
inline constexpr uint32_t KELDON_HOST_ENABLED = 1;
inline constexpr uint32_t KELDON_HOST_LISTENING = 2;
inline constexpr uint32_t KELDON_HOST_TLS_NOT_SHAREABLE = 4;
inline constexpr uint32_t KELDON_HOST_FALLBACK = 8;
inline constexpr uint32_t KELDON_HOST_WAITING_CERT = 0x10;

using keldon_host_destroy_fn = void (*)(keldon_host* host);

struct keldon_host : keldon_object {
    keldon_array* names;                      // of keldon_string: name patterns; none = default host
    keldon_hooks* hooks[KELDON_HOST_PHASES];  // host phases 0..13
    keldon_date created;                      // creation date (multipart boundaries)
    uint32_t options;
    keldon_tls_ctx* tls;  // shared, owned by the server core's list
    uint32_t sni;         // may share a TLS listener, chosen by server name
    uint16_t port;
    keldon_vector* bind;             // of keldon_ipaddr
    keldon_httpd* server;            // borrowed; set by keldon_httpd_add_host
    keldon_string* root;             // as configured
    keldon_string* absolute_root;    // absolute, without trailing "/"
    keldon_array* index_files;       // of keldon_string
    uint32_t send_server_header;     // 1
    keldon_strmap* aliases;          // virtual path -> absolute real path, most specific first
    keldon_strmap* mime;             // extension -> type, no case; first entry wins
    keldon_string* default_mime;     // "application/octet-stream"
    keldon_string* footer;           // HTML for generated pages, or null
    keldon_host_destroy_fn destroy;  // run first when the host is destroyed
    keldon_string* display_name;     // or null
    uint32_t http2_off;
    pthread_rwlock_t* alias_lock;  // made by keldon_host_share_aliases, or null
};

// Null on failure. Registers the chunk filter in host phase 7.
keldon_host* keldon_host_new(keldon_mempool* pool, uint32_t flags, const char* name, uint16_t port,
                             keldon_tls_ctx* tls, const char* root) noexcept;
// 1/0; a phase above 13 gives EINVAL.
int keldon_host_add_hook(keldon_host* host, int phase, int32_t priority, keldon_hook_fn routine) noexcept;
// The list's result; -1 with EINVAL for a null host or a phase above 13.
int keldon_host_run_hooks(keldon_host* host, int phase, void* first, void* second) noexcept;
int keldon_host_add_name(keldon_host* host, const char* name) noexcept;
// Borrowed.
keldon_array* keldon_host_get_names(keldon_host* host) noexcept;
// "*" adds "::0" then "0.0.0.0"; other text is parsed. 1/0.
int keldon_host_add_address_text(keldon_host* host, const char* text) noexcept;
int keldon_host_add_address(keldon_host* host, const keldon_ip* ip) noexcept;
// 1 when a bind address is the any-address (either family) or equals the address.
int keldon_bindlist_accepts(const keldon_host* host, const keldon_ipaddr* address) noexcept;
int keldon_host_set_root(keldon_host* host, const char* path) noexcept;
// Borrowed: the absolute root (absolute = 1) or the root as configured; null when unset.
keldon_string* keldon_host_get_root(keldon_host* host, int absolute) noexcept;
// Sets the real path of a virtual path ("/" sets the root, which a host that shares its
// aliases refuses with EBUSY). 1/0.
int keldon_host_set_alias(keldon_host* host, const char* virtual_path, const char* real_path) noexcept;
// Borrowed, read without a lock: for a host that does not share its aliases.
keldon_strmap* keldon_host_get_aliases(keldon_host* host) noexcept;
// Lets the host's aliases change while it serves: from this call on, keldon_host_set_alias
// writes and keldon_host_map_alias and keldon_host_copy_aliases read them under the host's
// alias lock. Call before the host serves. 1/0: EINVAL, the lock's error.
int keldon_host_share_aliases(keldon_host* host) noexcept;
// Appends the host's aliases (virtual path, real path) to the list. 1/0: EINVAL, the
// list's error.
int keldon_host_copy_aliases(keldon_host* host, keldon_strmap* out) noexcept;
// Maps the path through the aliases (the host's when the list is null): file path :=
// real path + rest. 1/0 (ENOENT when no alias applies).
int keldon_host_map_alias(keldon_host* host, const char* path, const keldon_strmap* aliases,
                          keldon_string* file_path, keldon_string* virtual_path,
                          keldon_string* real_path) noexcept;
// file path := absolute root + "/" (unless the path begins with one) + path.
int keldon_host_map_root(keldon_host* host, const char* path, keldon_string* file_path) noexcept;
int keldon_host_add_index_file(keldon_host* host, const char* name) noexcept;
int keldon_host_add_mime_type(keldon_host* host, const char* extension, const char* type) noexcept;
int keldon_host_set_default_mime(keldon_host* host, const char* type) noexcept;
// Borrowed type text, the default when asked, else null.
const char* keldon_host_mime_for_extension(keldon_host* host, const char* extension,
                                           int use_default) noexcept;
const char* keldon_host_mime_for_path(keldon_host* host, const char* path, int use_default) noexcept;
int keldon_host_set_options(keldon_host* host, uint32_t bits) noexcept;
// -1 for null.
int64_t keldon_host_get_options(const keldon_host* host) noexcept;
// 0 for null.
uint16_t keldon_host_get_port(const keldon_host* host) noexcept;
int keldon_host_is_secure(const keldon_host* host) noexcept;
int keldon_host_set_sni(keldon_host* host, int on) noexcept;
int keldon_host_set_http2(keldon_host* host, int on) noexcept;
// Borrowed; null with ENOENT for a host in no server.
keldon_httpd* keldon_host_get_server(keldon_host* host) noexcept;
int keldon_host_set_display_name(keldon_host* host, const char* name) noexcept;
keldon_string* keldon_host_get_display_name(keldon_host* host) noexcept;
int keldon_host_set_page_footer(keldon_host* host, const char* html) noexcept;
// The host's footer, else its server's; borrowed.
keldon_string* keldon_host_get_page_footer(keldon_host* host) noexcept;
int keldon_host_set_destroy_callback(keldon_host* host, keldon_host_destroy_fn routine) noexcept;
