// The administration console: one more virtual host of the engine, on a port of its own,
// whose dispatcher (a host phase 0 hook) checks the first-run set-up and the login, turns
// the URL into a path of widget names, builds a fresh widget tree from the page
// description for that one request, lets the widget the URL names read the form and
// write the page, and saves keldon.conf when the page changed it. Style sheets, scripts,
// images and the help book are files under the resources folder served by the engine.
//
// The console keeps one process-wide state (keldon_console_state): its own cursor over
// keldon.conf (a separate copy of the document from the one the running server was
// configured from, so that edits take effect at the next restart), the page description,
// the dictionaries, the values typed and not yet saved, the hosts changed since the
// start, the form token and the result of the last save.
//
// Threads: connection threads run the console hooks at once. The cursor takes its own
// lock per operation and is addressed by absolute paths only; the session values, the
// changed hosts and the ACME status text have locks of their own; the other shared
// values are atomic; requests that post a form are serialised from reading the form to
// saving the file (post_lock), so two browsers cannot interleave their edits. The
// dictionary a page is drawn in is chosen per request (console/lang.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console/lang.h"
#include "server/config.h"

struct keldon_array;
struct keldon_host;
struct keldon_httpd;
struct keldon_keyreg;
struct keldon_mempool;
struct keldon_request;
struct keldon_string;
struct keldon_xmlnode;

inline constexpr const char* KELDON_MSG_CONSOLE_INIT = "Can't initialize the console";
inline constexpr const char* KELDON_MSG_CONSOLE_SAVE = "Cannot save the configuration file";
inline constexpr const char* KELDON_CONSOLE_DISPLAY_NAME = "Console";
inline constexpr const char* KELDON_CONSOLE_REALM = "Keldon Web Server Console";
inline constexpr uint32_t KELDON_CONSOLE_DEFAULT_PORT = 9999;
// The form variable that carries the form token.
inline constexpr const char* KELDON_CONSOLE_TOKEN_VARIABLE = "$$gumuj";
// Bytes of the response's body buffer and output buffer on console pages.
inline constexpr uint64_t KELDON_CONSOLE_BUFFER = 8192;

// Host state codes of the host pages.
inline constexpr int32_t KELDON_CONSOLE_HOST_ERROR = 0;
inline constexpr int32_t KELDON_CONSOLE_HOST_NOT_LISTENING = 1;
inline constexpr int32_t KELDON_CONSOLE_HOST_TLS_UNSHARED = 2;
inline constexpr int32_t KELDON_CONSOLE_HOST_STOPPED = 3;
inline constexpr int32_t KELDON_CONSOLE_HOST_RUNNING = 4;
inline constexpr int32_t KELDON_CONSOLE_HOST_WAITING_CERT = 5;
inline constexpr int32_t KELDON_CONSOLE_HOST_NEW = 6;

struct keldon_console_state_record {
    keldon_conf_cursor cursor{};          // the console's own cursor (console_cursor)
    keldon_mempool* pool = nullptr;       // holds the cursor's document and the page description
    keldon_xmlnode* pages = nullptr;      // the parsed page description (its "ROOT" node, retained)
    keldon_xmlnode* page_root = nullptr;  // its "root" element, borrowed from pages; read-only
    keldon_lang_dictionaries dictionaries;

    std::mutex session_lock;                            // guards session_values
    std::map<std::string, std::string> session_values;  // widget path -> text not yet saved

    std::mutex hosts_lock;  // guards changed_hosts
    std::vector<int32_t> changed_hosts;

    std::string form_token;  // 32 hex digits, drawn once per process; read-only afterwards

    std::mutex acme_lock;  // guards acme_status_seen
    std::string acme_status_seen;

    std::atomic<int32_t> last_save_ok{1};
    std::atomic<int32_t> save_error_reported{0};
    std::atomic<int32_t> host_delete_in_progress{0};

    // Serialises the requests that post a form, from reading the form to the save, and
    // every save of the console's cursor.
    std::mutex post_lock;
    std::atomic<int32_t> ready{0};
};

// Made once and never destroyed: connection threads may still look at it while the process
// ends.
extern keldon_console_state_record& keldon_console_state;

// Loads the page description and the built-in dictionary, then the "*.lng" files of
// <resources>/lang and <root>/lang, makes the console's own cursor over the start-up
// cursor's file and loads it, empties the changed hosts and the session values, and
// draws the form token (on the first call of the process only). Called once by the
// start-up, on the server thread, before the console host exists. 1; it never fails
// (a file that cannot be read leaves the console with what it has).
int keldon_console_state_init(keldon_conf_cursor* startup_cursor) noexcept;

// A new console host (one reference for the caller), not added to a server and not
// enabled, from the cursor positioned inside the console element: folders and aliases
// of the resources, bindip (default "*"), TLS settings (plain text accepted on a TLS
// port unless configured otherwise), the "-p" port when given, else "port" (default
// 9999), HTTP/2 unless http2/disabled is "yes", the display name "Console", the MIME
// map, the hooks and the IP rule for "/" with the loopback addresses always allowed.
// Null after reporting "Can't initialize the console" (severity 16); a bad port is
// reported with severity 8 first.
keldon_host* keldon_console_create(keldon_conf_cursor* cursor, keldon_keyreg* host_registry) noexcept;

// Writes the ids 1, 3, 5 ... into root/server/host@N/id of the console's cursor, without
// notification; the next console request that finds the document modified saves it.
void keldon_console_assign_host_ids() noexcept;

// Hooks of the console host; each takes the request and returns the engine's hook result.
// keldon_console_handler: host phase 0 (last), the dispatcher.
int keldon_console_handler(void* request, void* unused) noexcept;
// keldon_console_css_handler: host phase 4 (first), style sheets with the text direction's
// sides filled in, never cached.
int keldon_console_css_handler(void* request, void* unused) noexcept;
// keldon_console_https_redirect: host phase 0 (first) of a secure console, plain requests
// to https on the request's own port.
int keldon_console_https_redirect(void* request, void* unused) noexcept;

// Change callback of the console's cursor: a write under root/server/host@N adds that
// host's id to the changed hosts (once; not while a host is being deleted). 1.
int keldon_console_on_config_change(keldon_conf_cursor* cursor, keldon_array* segments) noexcept;

// Rebuilds the IP rule of the request's host (the console host) from root/console/ipcontrol
// of the cursor, the loopback addresses always allowed, under the cursor's lock. The new
// rule is built beside the old one and replaces it only when complete: a rule that cannot
// be built leaves the old one in force. 1 when the new rule stands, also when there was
// nothing to do (no document, no IP control on the host); 0 when it could not be made.
int keldon_console_apply_ipcontrol(keldon_conf_cursor* cursor, keldon_request* request) noexcept;

// Basic credentials of the request against the login and its stored hash, tried as sent
// and converted from UTF-8 to Latin-1. 1 accepted (type "Basic" and the configured login
// recorded on the request); 0 refused with 401 and the challenge for the realm (500 when
// the challenge or the header cannot be had).
int keldon_console_check_basic_auth(keldon_request* request, const char* realm, const char* login,
                                    int case_sensitive, const char* stored_hash) noexcept;

// URL segment of a name taken from data: every ".", "_", "/", "\", "$", '"', "'", space,
// "%", "?", "#", byte below 0x21 and byte from 0x7F up becomes "$" and two lower-case
// hexadecimal digits. A new string (current pool), null on failure.
keldon_string* keldon_console_escape_name(const char* text) noexcept;
// The reverse: "$" and two hexadecimal digits (either case) become that byte. Null (last
// error ERANGE) when a "$" is not followed by two digits or an escape gives the byte 0.
keldon_string* keldon_console_unescape_name(const char* text) noexcept;

// Splits the text at spaces; each address goes to addresses (as its text), each other
// piece to names in its ASCII form (international names converted). Both arrays own
// keldon_string items. 1; 0 at the first conversion or append that fails, after which
// nothing more is appended.
int keldon_console_parse_ips_and_names(const char* text, keldon_array* names,
                                       keldon_array* addresses) noexcept;

// A new array of the names of the folder's entries (keldon_string, owned), in the order
// the folder lists them, only those matching the wildcard pattern when one is given; an
// unreadable folder gives an empty array. Null when memory runs out.
keldon_array* keldon_console_list_dir(const char* folder, const char* pattern) noexcept;

// Compares two configuration paths segment by segment (base names without regard to
// case, and indexes). -1 when a common segment differs; else the number of segments of
// b minus those of a (0 equal, above 0 when b lies under a).
int keldon_conf_path_compare(const char* a, const char* b) noexcept;

// State code of the index-th host element (its secure object when secure is set) and,
// in *modified, whether its configuration changed since the start.
int32_t keldon_console_host_state(keldon_httpd* server, uint32_t index, int secure,
                                  int32_t* modified) noexcept;
// The address of the index-th host element for the host pages: "http(s)://name[:port]",
// or, without a name, "Default (Secure) Host On Port N" in the current language. A new
// string, or null (last error 0) when the element or the port is missing.
keldon_string* keldon_console_host_url(uint32_t index, int secure) noexcept;
// 1 when the id is among the hosts changed since the start.
int keldon_console_host_is_modified(int32_t id) noexcept;
