// Directory listing: the host module "dirlist" answers a request for a folder that the
// folder-slash redirect and the index files left alone with a listing of its entries, in one
// of three forms chosen per host: the built-in HTML page, a page built from the host's own
// header, line and footer templates (both run through the server-side include engine, one
// set of DIRLIST_FILE_* variables per entry), or the response of a listing script that gets
// the entries in a form POST.
//
// Every name the server writes into a page itself is HTML-escaped, and URL-encoded where it
// is a link; the listing of one folder holds at most KELDON_DIRLIST_MAX_ENTRIES entries.
//
// Threads: the settings are written at configure and only read afterwards; a listing is
// built on its request's thread.
#pragma once

#include <cstdint>

#include "runtime/file.h"
#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_host;
struct keldon_request;
struct keldon_string;
struct keldon_vector;

// Listing forms (the "type" setting); any other value but 0 gives the built-in page.
inline constexpr int32_t KELDON_DIRLIST_OFF = 0;
inline constexpr int32_t KELDON_DIRLIST_BUILTIN = 1;
inline constexpr int32_t KELDON_DIRLIST_TEMPLATES = 2;
inline constexpr int32_t KELDON_DIRLIST_SCRIPT = 3;

// Entries one listing holds at most; a folder with more is listed with the first ones the
// system gives (in its order, before sorting), so that a huge folder cannot take unbounded
// memory or time.
inline constexpr uint32_t KELDON_DIRLIST_MAX_ENTRIES = 10000;

// Parent requests a listed request may have before a listing script is refused (500).
inline constexpr int32_t KELDON_DIRLIST_MAX_PARENTS = 16;

// The content type of a template page without a "mimetype" setting, and of the built-in page.
inline constexpr const char* KELDON_DIRLIST_DEFAULT_TYPE = "text/html; charset=UTF-8";

// Per host object, under the host-level key "dirlist"; lists and strings live in the host's
// pool and go with it.
struct keldon_dirlist_conf {
    int32_t enabled;           // type is not 0
    int32_t type;              // KELDON_DIRLIST_*
    int32_t order;             // KELDON_SCOPE_ORDER_AD (1, the initial value) or _DA (0)
    keldon_array* deny;        // of keldon_string: virtual paths where listing is refused
    keldon_array* allow;       // of keldon_string: virtual paths where listing is allowed
    keldon_array* hidden;      // of keldon_string: entry-name patterns never listed (no case)
    keldon_string* mime_type;  // content type of template pages, or null
    keldon_string* header;     // templates, or null when empty
    keldon_string* line;
    keldon_string* footer;
    keldon_string* script;  // URI of the listing script, or null
};

// One element of the vector keldon_dirlist_enumerate returns.
struct keldon_dirlist_entry {
    keldon_string* name;          // owned by the vector
    const char* mime_type;        // borrowed from the host's MIME map; null for a folder
    keldon_fileinfo_record info;  // type, size, modification time
};

extern const keldon_module_def keldon_dirlist_module;

// ---- module callbacks (1/0) -------------------------------------------------------------------

// Registers "dirlist" in the host-level registry with the settings' free routine. 1, or 0
// with EINVAL (null) or the registry's error.
int keldon_dirlist_install(keldon_module_registries* registries) noexcept;
// Attaches settings with type 0, order "ad", empty lists and no strings. 1, or 0 with
// EINVAL, ENOENT (before install) or the pool's error.
int keldon_dirlist_conf_create(void* host) noexcept;
// Reads the host's "dirlist" section: a malformed "type" is reported ("Bad integer",
// severity 8) and leaves the module off (1); type 0 reads nothing else. 0 when the scope is
// malformed ("Bad value" for its order), memory runs out or the content hook cannot be added.
int keldon_dirlist_configure(void* host, keldon_conf_cursor* cursor) noexcept;

// The host's settings (borrowed), or null.
keldon_dirlist_conf* keldon_dirlist_get_conf(keldon_host* host) noexcept;

// ---- listing ----------------------------------------------------------------------------------

// Content hook, host phase 4, priority 0x80ffff (after the index files): 1 when the request
// is not for a listed folder (no settings, type 0, not a folder, outside the scope: the
// engine then refuses the folder); 3 when it answered: "Allow: HEAD, GET" with 200 for
// OPTIONS and 405 for methods other than GET and HEAD, 403/404/500 when the folder cannot
// be read, else the listing.
int keldon_dirlist_handler(void* request, void* unused) noexcept;

// The listing entries of the request's mapped folder: "." never, ".." except under "/",
// no name matching a hidden pattern (".." excepted), no entry whose virtual path the scope
// refuses; sorted folders first, then names beginning with "." (".." first of all), then by
// name without regard to case. A new vector in the request's pool (the caller releases it),
// or null when the folder cannot be read (the system's error: EACCES, ENOENT, ...; EINVAL
// for null arguments).
keldon_vector* keldon_dirlist_enumerate(keldon_request* request,
                                        const keldon_dirlist_conf* settings) noexcept;
