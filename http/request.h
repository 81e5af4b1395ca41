// keldon_request: one HTTP transaction — the parsed request, the state of its response
// and the file it was mapped to — with its accessors, the HTTP/1 head parser, host
// selection and the URI and path handling every request shares.
//
// A request is used by one thread at a time (its connection thread or its HTTP/2 stream
// worker) and lives in its own pool. Getters marked retained return a reference the
// caller releases; borrowed ones are not released.
#pragma once

#include <cstdint>

#include "http/ip.h"
#include "runtime/date.h"
#include "runtime/file.h"
#include "runtime/object.h"

struct keldon_string;
struct keldon_strmap;
struct keldon_array;
struct keldon_vector;
struct keldon_host;
struct keldon_conn;
struct keldon_httpd;
struct keldon_h2_stream;
struct keldon_request;

// Method codes.
inline constexpr uint32_t KELDON_METHOD_OTHER = 0;
inline constexpr uint32_t KELDON_METHOD_GET = 1;
inline constexpr uint32_t KELDON_METHOD_HEAD = 2;
inline constexpr uint32_t KELDON_METHOD_POST = 4;
inline constexpr uint32_t KELDON_METHOD_PUT = 8;
inline constexpr uint32_t KELDON_METHOD_DELETE = 16;
inline constexpr uint32_t KELDON_METHOD_TRACE = 32;
inline constexpr uint32_t KELDON_METHOD_OPTIONS = 64;

// Most header lines one request head may carry; more are refused with 400.
inline constexpr uint32_t KELDON_MAX_REQUEST_HEADERS = 100;

// Writer routines that replace the status line and headers (begin), body writing and
// finishing (end) — how an internal request sends its response through its parent.
using keldon_writer_fn = int (*)(keldon_request* request, uintptr_t unused);
using keldon_body_writer_fn = int (*)(keldon_request* request, const void* bytes, uint64_t n);

// The client address a request answers to, with the local address beside it.
struct keldon_address_pair {
    keldon_ipaddr client;
    keldon_ipaddr local;
};

struct keldon_request : keldon_object {
    uint32_t method;
    keldon_string* method_name;
    keldon_string* decoded_path;   // current URI's path, percent-decoded, later normalised
    keldon_string* first_uri;      // the target as received; never changed
    keldon_string* original_path;  // first URI up to "?"
    keldon_string* uri;            // current URI (as received or rewritten)
    keldon_string* request_path;   // decoded path without its PATH_INFO tail, or null
    keldon_string* query;
    keldon_string* host_name;  // from Host (or an absolute target), port cut off
    uint16_t port;
    keldon_string* request_line;
    uint32_t status;  // 0 = not yet decided
    uint32_t keepalive_requested;
    uint32_t keepalive_allowed;
    uint32_t response_begun;
    keldon_host* host;  // borrowed
    keldon_conn* conn;  // borrowed; null for an internal request
    uint8_t minor, major;
    keldon_strmap* headers;  // request headers, no case; repeated names joined
    keldon_strmap* response_headers;
    keldon_strmap* always_headers;  // kept on error pages
    keldon_date received;
    uint32_t chunked;
    uint32_t chunking_allowed;
    uint64_t content_length;
    uint64_t body_consumed;
    uint32_t headers_sent;  // status and headers are locked
    uint32_t finished;
    uint64_t header_bytes_sent;
    uint64_t body_bytes_sent;
    keldon_string* content_type;
    uint32_t no_body;
    keldon_string* path_info;
    keldon_string* file_name;
    keldon_string* file_extension;
    keldon_string* file_path;
    keldon_string* file_directory;
    keldon_fileinfo_record file_status;
    keldon_string* auth_type;
    keldon_string* auth_user;
    uint32_t restart;
    keldon_writer_fn writer_begin;
    keldon_writer_fn writer_end;
    keldon_body_writer_fn writer_write;
    keldon_request* parent;  // borrowed
    keldon_strmap* cgi_env;  // retained, built once
    keldon_string* body;     // in-memory body of an internal request, or null
    void* data;
    char* out_buffer;  // in front of the output chain
    uint64_t out_capacity;
    uint64_t out_fill;
    char* body_buffer;  // in front of the response writer
    uint64_t body_capacity;
    uint64_t body_fill;
    uint32_t follow_local_redirects;
    uint32_t redirect_count;
    keldon_vector* stages;    // of keldon_outbuf, made on first output
    keldon_strmap* cgi_vars;  // custom CGI variables
    keldon_date processing_start;
    uint32_t expects_continue;
    uint32_t continue_sent;
    keldon_array* pathinfo_names;  // borrowed patterns
    keldon_h2_stream* h2_stream;
    uint32_t http11_required;
    keldon_address_pair client;
    int32_t client_set;
    uint32_t static_file;
    uint32_t length_kept;  // 1: the body is held to the Content-Length its head announced
    uint64_t length_left;  // bytes of that length not yet written
    // The file path (a copy in the pool, on the heap without one) that file_status was
    // last read for by mapping; the pipeline reads it again only for another path. Null: none.
    char* file_status_path;
    uint64_t file_status_path_length;
};

// ---- creation and linking -----------------------------------------------------------

keldon_request* keldon_request_new(keldon_mempool* pool, uint32_t flags, keldon_conn* conn,
                                   int attach) noexcept;
keldon_request* keldon_request_new_internal(keldon_mempool* pool, uint32_t flags, const char* method,
                                            const char* uri, const void* body, uint64_t body_length,
                                            keldon_host* host, keldon_conn* conn) noexcept;
int keldon_request_set_parent(keldon_request* request, keldon_request* parent) noexcept;
keldon_request* keldon_request_parent(keldon_request* request) noexcept;  // retained
int keldon_request_has_parent(const keldon_request* request) noexcept;
int32_t keldon_request_depth(const keldon_request* request) noexcept;
int keldon_request_is_internal(const keldon_request* request) noexcept;
int keldon_request_set_host(keldon_request* request, keldon_host* host) noexcept;
int keldon_request_inherit_keyreg(keldon_request* request) noexcept;

// ---- accessors ------------------------------------------------------------------------

int32_t keldon_request_method(const keldon_request* request) noexcept;
keldon_string* keldon_request_method_name(keldon_request* request) noexcept;  // retained
int keldon_request_set_method(keldon_request* request, const char* name) noexcept;
keldon_string* keldon_request_uri(keldon_request* request) noexcept;            // retained
keldon_string* keldon_request_decoded_path(keldon_request* request) noexcept;   // retained
keldon_string* keldon_request_path(keldon_request* request) noexcept;           // retained
keldon_string* keldon_request_original_path(keldon_request* request) noexcept;  // retained
keldon_string* keldon_request_query(keldon_request* request) noexcept;          // retained
int keldon_request_set_query(keldon_request* request, const char* query) noexcept;
keldon_string* keldon_request_line(keldon_request* request) noexcept;  // retained
int keldon_request_version(const keldon_request* request, uint8_t* major, uint8_t* minor) noexcept;
int32_t keldon_request_port(const keldon_request* request) noexcept;
int64_t keldon_request_content_length(const keldon_request* request) noexcept;
keldon_host* keldon_request_host(keldon_request* request) noexcept;         // borrowed
keldon_httpd* keldon_request_server(keldon_request* request) noexcept;      // borrowed
keldon_httpd* keldon_request_server_raw(keldon_request* request) noexcept;  // borrowed
keldon_conn* keldon_request_connection(keldon_request* request) noexcept;   // borrowed; ENOENT
keldon_string* keldon_request_host_name(keldon_request* request) noexcept;  // retained; ENOENT
int keldon_request_set_host_name(keldon_request* request, const char* name) noexcept;
keldon_string* keldon_request_header(keldon_request* request, const char* name) noexcept;  // retained
int keldon_request_has_header(keldon_request* request, const char* name) noexcept;
int keldon_request_set_header(keldon_request* request, const char* name, const char* value) noexcept;
int keldon_request_remove_header(keldon_request* request, const char* pattern) noexcept;
int keldon_request_export_headers(keldon_request* request, keldon_strmap* list) noexcept;
int keldon_request_copy_headers(keldon_request* request, keldon_request* from) noexcept;
int keldon_request_copy_all_headers(keldon_request* request, keldon_request* from) noexcept;
int keldon_request_drop_body_headers(keldon_request* request) noexcept;
int keldon_request_append_body(keldon_request* request, const void* bytes, uint64_t n) noexcept;
int keldon_request_clear_body(keldon_request* request) noexcept;
int64_t keldon_request_read_raw(keldon_request* request, void* buffer, uint64_t n,
                                uint32_t timeout_ms) noexcept;
keldon_ip* keldon_request_remote_address(keldon_request* request) noexcept;  // new, in the request's pool
keldon_ip* keldon_request_local_address(keldon_request* request) noexcept;
const keldon_address_pair* keldon_request_address_pair(keldon_request* request) noexcept;  // borrowed
int keldon_request_set_remote_address(keldon_request* request, const keldon_ip* ip) noexcept;
const keldon_ipaddr* keldon_request_local_ipaddr(keldon_request* request) noexcept;  // borrowed
int keldon_request_is_secure(keldon_request* request) noexcept;
keldon_time* keldon_request_date(keldon_request* request) noexcept;              // new
keldon_time* keldon_request_start_date(keldon_request* request) noexcept;        // new
keldon_string* keldon_request_file_path(keldon_request* request) noexcept;       // retained
keldon_string* keldon_request_file_name(keldon_request* request) noexcept;       // retained
keldon_string* keldon_request_file_extension(keldon_request* request) noexcept;  // retained
keldon_string* keldon_request_file_directory(keldon_request* request) noexcept;  // retained
keldon_string* keldon_request_path_info(keldon_request* request) noexcept;       // retained
keldon_fileinfo* keldon_request_file_info(keldon_request* request) noexcept;     // new
int keldon_request_set_file_path(keldon_request* request, const char* path) noexcept;
int keldon_request_set_pathinfo_names(keldon_request* request, keldon_array* names) noexcept;
int32_t keldon_request_redirect_count(const keldon_request* request) noexcept;
void* keldon_request_data(keldon_request* request) noexcept;
int keldon_request_set_data(keldon_request* request, void* data) noexcept;
keldon_string* keldon_request_page_footer(keldon_request* request) noexcept;  // borrowed
int keldon_request_target_valid(keldon_request* request) noexcept;
int keldon_request_normalize_path(keldon_request* request) noexcept;

// ---- parsing, host selection, URI and paths ---------------------------------------

int keldon_request_parse_line(keldon_request* request) noexcept;
int keldon_request_parse_headers(keldon_request* request, const keldon_array* skip) noexcept;
int keldon_request_add_header(keldon_request* request, const char* name, const char* value,
                              const keldon_array* skip, int normalise_case) noexcept;
int keldon_request_merge_header(keldon_request* request, const char* name, const char* value, int* merged,
                                int normalise_case) noexcept;
int keldon_request_strip_host_port(keldon_request* request) noexcept;
int keldon_request_select_host(keldon_request* request) noexcept;
int keldon_request_set_uri(keldon_request* request, const char* uri) noexcept;
int keldon_path_normalize(keldon_string* path) noexcept;
int keldon_path_split_pathinfo(keldon_string* path_info, keldon_string* file_path,
                               const keldon_array* names) noexcept;
int keldon_request_split_file_path(keldon_request* request) noexcept;
