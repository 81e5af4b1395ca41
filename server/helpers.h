// Small routines of the server core that several areas share: path scopes and list-search
// callbacks, the stored form of passwords and the check of Basic credentials, the owner of
// created files and the effective-user switch, the free-port search, redirection to
// https, subrequest writers, a line reader over memory, documents carried inside the
// program, configuration node names, the update-check address and the platform's
// ASP.NET/.NET lists.
//
// Routines return 1/0 (or null) and set the calling thread's last error; none throws.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_conf_cursor;
struct keldon_array;
struct keldon_file;
struct keldon_mempool;
struct keldon_request;
struct keldon_string;
struct keldon_vector;
struct keldon_xmlparser;

// ---- path scopes and list-search callbacks ---------------------------------------------

// Scope orders as conf_get_order reads them.
inline constexpr int32_t KELDON_SCOPE_ORDER_DA = 0;  // deny, then allow
inline constexpr int32_t KELDON_SCOPE_ORDER_AD = 1;  // allow, then deny (the default)

// Flags of the path tests: case-insensitive, folder prefix, wildcards.
inline constexpr uint32_t KELDON_PATH_MATCH_FLAGS = 28;

// Reads a "scope" element below the cursor's position: allow/path@N into allow, then
// deny/path@N into deny (virtual paths, copies in each array's pool; paths without a
// value skipped), then order ("ad" or "da" in any case). Without a scope element: 1 with
// lists and order untouched. 0 when an append fails (the array's error) or the order is
// bad ("Bad value" reported with severity 8).
int keldon_scope_read(keldon_conf_cursor* cursor, keldon_array* deny, keldon_array* allow,
                      int32_t* order) noexcept;

// 1 when the path passes the scope: with "ad" it must match the allow list and not the
// deny list; with "da" it must match the allow list or not match the deny list.
int keldon_scope_is_path_allowed(const keldon_string* path, const keldon_array* deny,
                                 const keldon_array* allow, int32_t order) noexcept;

// keldon_array_find callback over an array of pattern strings (the key is the path
// string): 0 when keldon_string_compare_string(pattern, path, flags) gives 0 or 1, else 1.
int keldon_path_match_prefix(void* pattern, const void* path, uintptr_t flags) noexcept;

// keldon_array_find callback over an array of keldon_iprange (the key is a keldon_ip):
// 0 when the range contains the address, else 1.
int keldon_ip_match_cb(void* range, const void* address, uintptr_t unused) noexcept;

// ---- stored passwords --------------------------------------------------------------------

// The stored form of a password: 32 lower-case hex digits of the MD5 digest of the
// standard base64 text of login ":" password, both converted from UTF-8 to Latin-1 ("?"
// for characters above U+00FF), the login's ASCII letters upper-cased when logins are not
// case-sensitive. A new string in the calling thread's current pool; null with the
// string's error (EINVAL for a null login or password).
keldon_string* keldon_credentials_hash(const char* login, int case_sensitive, const char* password) noexcept;

// Checks decoded Basic credentials (login ":" password, as bytes) against a stored form.
// 1 when the presented text begins with the login, as configured (UTF-8) or in its
// Latin-1 form (without regard to case unless logins are case-sensitive), and the digest of its base64 text
// equals the stored one (hex digits in any case); for logins that are not case-sensitive the text is tried a
// second time with its login part upper-cased. Digests are compared in constant time. The work strings are
// scratch space (either may be null) and are left empty. 0 for a refusal; the last error is set only for a
// failure that stopped the check.
int keldon_credentials_check(const char* login, const char* stored, int case_sensitive,
                             const keldon_string* presented, keldon_string* work1,
                             keldon_string* work2) noexcept;

// ---- files and privileges ----------------------------------------------------------------

// Owner given to files the server creates; -1 leaves that part unchanged.
void keldon_file_owner_set(int32_t uid, int32_t gid) noexcept;
void keldon_file_owner_get(int32_t* uid, int32_t* gid) noexcept;

// Opens the path (keldon_file_open_in). A file this call creates gets the configured
// owner, set on the open descriptor; when that fails and tolerate is 0 the file is
// closed and null returned with the system's error. A new reference for the caller, or
// null with the open's error.
keldon_file* keldon_file_open_chown(keldon_mempool* pool, const char* path, uint32_t open_flags,
                                    uint32_t obj_flags, int tolerate) noexcept;
// keldon_file_open_chown that refuses a file it cannot give its owner.
keldon_file* keldon_file_open_owned(keldon_mempool* pool, const char* path, uint32_t open_flags,
                                    uint32_t obj_flags) noexcept;
// Makes the folders of the path (all but its last segment) that are missing, mode 0750,
// each given the configured owner on its descriptor. 1/0 with the system's error (EPERM
// when a folder cannot be given its owner).
int keldon_make_parent_folders(const char* path) noexcept;

// Sets the effective user to root. 1 when it is root afterwards; 0 (no last error) where
// that is not allowed, the process then working on with its own rights.
int keldon_priv_raise() noexcept;
// When the effective user is root, sets it to the real user. 1 when the effective user is
// the real one afterwards; 0 with the system's error when the switch failed, in which
// case the caller must not go on as if rights were dropped.
int keldon_priv_drop() noexcept;
// Gives root up for good in a set-user-ID program: every user and group id becomes the
// real one, and root cannot be raised again. 1 afterwards, and at once for a process whose
// real user is root (it switches to the configured user instead); 0 with the system's
// error (EPERM when root could still be raised), in which case the caller must stop.
int keldon_priv_give_up() noexcept;

// ---- server ------------------------------------------------------------------------------

// Searches first..last (at most 65535; port 0 is never a result) for a port that can be
// bound on the IPv4 wildcard address and listened on, starting at *port (or at first when
// *port lies outside the range), wrapping from last to first, trying each port once and
// skipping excluded (0: none). 1 with *port set; 0 when none is free (*port then holds
// the last one tried) or with EINVAL for a bad range.
int keldon_find_free_port(uint32_t first, uint32_t last, uint32_t excluded, uint32_t* port) noexcept;

// For a plain request whose path is in the list (all paths when the list is null): sends
// a 302 to "https://" + Host name + (":" port unless 443) + the URI as first received and
// returns 3; 500 when the redirect cannot be made. Without a Host name: status 403 and 1.
// Returns 1 (continue) for a request without a path, on TLS, or with secure port 0.
int keldon_https_redirect(keldon_request* request, uint32_t secure_port, const keldon_array* paths) noexcept;

// The maker's web site, as the update check and the footer of the server's pages name it.
inline constexpr const char* KELDON_SITE_HOST = "www.keldonws.example";

// A new string with the update-check address: "https://", the maker's web site and
// "/keldonws/checkupdates/?v=Q5&iv=2.16.20.1&opsys=macos". Null with the string's error.
keldon_string* keldon_update_check_url() noexcept;

// ---- subrequest writers (keldon_response_set_writer) ---------------------------------------

// Begin or end writer that does nothing. 1.
int keldon_subreq_noop(keldon_request* request, uintptr_t unused) noexcept;
// Begin writer: the parent takes the subrequest's status and response headers. 1 without
// a parent; otherwise the copy's result.
int keldon_subreq_pass_status(keldon_request* request, uintptr_t unused) noexcept;
// The same without the status.
int keldon_subreq_pass_headers(keldon_request* request, uintptr_t unused) noexcept;
// Write writer: the bytes go to the parent's response. 1 without a parent; otherwise the
// write's result.
int keldon_subreq_pass_body(keldon_request* request, const void* bytes, uint64_t length) noexcept;
// Write writer that drops the bytes. 1.
int keldon_subreq_discard_body(keldon_request* request, const void* bytes, uint64_t length) noexcept;

// ---- text and data -----------------------------------------------------------------------

// Takes one line from a memory buffer into line (size bytes, NUL-terminated): up to a CR
// or LF (only that byte is consumed), the end, or size - 1 bytes (the rest of an over-long
// line then skipped). A "#" that is the line's first byte or follows white space ends the
// line (only the first "#" counts). Advances *position and reduces *remaining. 1 when a
// line was taken, 0 when the buffer was empty already (or EINVAL for null arguments or
// size 0).
int keldon_buffer_read_line(const char** position, uint64_t* remaining, char* line, uint32_t size) noexcept;

// Feeds a document carried inside the program to the parser: with stored size 0 the data
// is NUL-terminated text fed whole; otherwise zlib data of that many bytes, inflated, fed
// and then wiped. The parser is not finished. 1/0: EINVAL, the inflater's or the parser's
// error.
int keldon_embedded_text_load(keldon_xmlparser* parser, const void* data, uint32_t stored_size) noexcept;

// A new string (current pool) with the text before the first "@"; the name itself with a
// new reference when it has none. Null with EINVAL for a null name, or the string's error.
keldon_string* keldon_node_name_base(keldon_string* name) noexcept;
// The index after the last "@": 0 when there is none or no digits follow, -1 when "-"
// follows, else its leading decimal digits.
int32_t keldon_node_name_index(const keldon_string* name) noexcept;

// ---- platform lists ------------------------------------------------------------------------

struct keldon_platform_version {
    uint32_t major;
    uint32_t minor;
    int32_t is64;
};

// Vectors of keldon_platform_version; none on this platform (no ASP.NET, no .NET): null with
// last error 0.
keldon_vector* keldon_aspnet_version_list() noexcept;
keldon_vector* keldon_dotnet_version_list() noexcept;
// Ordering by major, then minor, then the 64-bit flag (differences as 32-bit signed
// values); a keldon_sort_fn over keldon_platform_version elements.
int keldon_version_compare(const void* a, const void* b) noexcept;

namespace keldon::detail {

// Holds one reference to a library object and releases it at the end of the scope.
template <class T>
struct held {
    T* p = nullptr;
    held() = default;
    explicit held(T* v) noexcept : p(v) {}
    ~held() {
        if (p != nullptr) {
            keldon_object_release(p);
        }
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
};

}  // namespace keldon::detail
