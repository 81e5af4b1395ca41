// Mapping a request's URL to a file under the host's document root or an alias, and the
// static-file handler with ranges, conditional requests and directory redirects.
//
// The hook routines here are the engine's defaults, registered by whoever builds a host:
// keldon_hook_map_alias (host phase 1, KELDON_HOOK_LAST), keldon_hook_directory_slash
// (phase 4, KELDON_HOOK_FIRST), keldon_hook_directory_index (phase 4, KELDON_HOOK_MIDDLE),
// keldon_response_send_file (phase 4, KELDON_HOOK_LAST) and keldon_hook_content_type
// (phase 3, KELDON_HOOK_LAST). All of them run on the request's thread.
#pragma once

#include <cstdint>

struct keldon_array;
struct keldon_request;
struct keldon_string;
struct keldon_time;

// The record the static-file handler hands to host phase 12 as its second argument. The
// phase runs twice: before the file is opened (second_call 0, content_type null), and once
// the content type is chosen (second_call 1). A hook may clear the switches on the first
// call; content_type is borrowed and only valid during the second call.
struct keldon_static_options {
    int32_t ranges;        // 1: Range headers are honoured
    int32_t conditional;   // 1: If-* headers are honoured
    int32_t resolve_type;  // 1: host phase 3 chooses the type; 0 keeps a Content-Type already set
    const keldon_string* content_type;
    int32_t second_call;
};

// Most byte ranges one Range header may ask for; a longer list gets the whole file.
inline constexpr uint32_t KELDON_MAX_RANGES = 100;
// Bytes of one read of a file being sent.
inline constexpr uint32_t KELDON_STATIC_PIECE = 32768;

// ---- mapping -----------------------------------------------------------------------------

// Normalises the decoded path, runs host phase 1, maps under the root, splits PATH_INFO.
// 1/0 (EINTR when host phase 1 returned 5).
int keldon_request_map_file(keldon_request* request) noexcept;
// Host phase 1 (0xffff): 3 when an alias mapped the path, 1 when none applies.
int keldon_hook_map_alias(void* request, void* unused) noexcept;
// file path := the host's absolute root + decoded path; 414 / 404 on failure.
int keldon_request_map_root(keldon_request* request) noexcept;

// ---- the static-file handler -------------------------------------------------------------

// Host phase 4 (0xffff): serves the mapped regular file to GET and HEAD with ranges and
// conditional requests. 1 when there is nothing to serve (no request, a directory); 3 when
// handled, whatever the outcome (the status tells: 200, 206, 204, 304, 403, 404, 405, 412,
// 416, 500); 5 when host phase 3 asked to abort. A file that comes up short while it is
// sent turns keep-alive off, so the connection ends.
int keldon_response_send_file(void* request, void* unused) noexcept;
// Runs host phase 3 for the request's content type: 3 → 1; 1 → "application/octet-stream"
// set, 1; 5 → 0 with EINTR; anything else → 0.
int keldon_request_resolve_type(keldon_request* request) noexcept;
// Host phase 3 (0xffff): the host's MIME type for the file's extension (its default type
// when unknown) as content type and Content-Type: 3; 1 when the host has no type; 3 with
// status 500 (unless locked) when it cannot be stored.
int keldon_hook_content_type(void* request, void* unused) noexcept;
// A new date object in the request's pool (one reference for the caller) with the file's
// Last-Modified date: the later of its modification and status-change times, never later
// than the request's receive date. Null: EINVAL, ERANGE (no date can hold the time), the
// pool's error.
keldon_time* keldon_request_last_modified(keldon_request* request) noexcept;
// One byte range ("A-B", "A-", "-N") against a length: 1 with the first and last byte
// of the satisfiable range, 0 when it is malformed or not satisfiable. Sets no last error.
int keldon_range_parse(const char* range, uint64_t length, uint64_t* first, uint64_t* last) noexcept;
// Sets out to the multipart/byteranges boundary of the request's response for the content
// type (letters, digits and "_" only). 1/0: EINVAL, the string's error.
int keldon_multipart_boundary(keldon_request* request, const char* content_type, keldon_string* out) noexcept;

// ---- directories -------------------------------------------------------------------------

// Host phase 4 (0xffffff): 3 when the file is a directory and the redirect to its "/"
// form was set, else 1.
int keldon_hook_directory_slash(void* request, void* unused) noexcept;
// The redirect of a directory to its "/" form: 0 when the path already ends in "/";
// otherwise Location := the cleaned path, percent-encoded, with "/" and the query of the
// first URI, local redirects are no longer followed for the request and its parents, status
// 301 unless locked; 1. 0 with the string's error when the Location cannot be set.
int keldon_response_redirect_slash(keldon_request* request) noexcept;
// Host phase 4 (0x80ffff): keldon_response_index_redirect(request, null).
int keldon_hook_directory_index(void* request, void* unused) noexcept;
// For a directory: the first of the names (the host's index files when null) that exists
// there and is no directory becomes the request's new URI (original path + name + query of
// the first URI) by an internal redirect: 3 (also when the redirect failed; its status is
// then set). 1 when the file is no directory or no name fits.
int keldon_response_index_redirect(keldon_request* request, const keldon_array* names) noexcept;
