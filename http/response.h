// Responses: status and reason texts, the two response header lists, the status line and
// headers with the engine's own headers, body writing and finishing, generated error and
// redirection pages, redirects, and the writers of internal requests.
#pragma once

#include <cstdint>

#include "http/request.h"

// ---- status --------------------------------------------------------------------------

int keldon_request_set_status(keldon_request* request, uint32_t status) noexcept;
int32_t keldon_request_status(const keldon_request* request) noexcept;
int keldon_request_set_status_errno(keldon_request* request, int err) noexcept;
int keldon_request_set_status_text(keldon_request* request, const char* text) noexcept;
// The reason text, or null / "No Reason".
const char* keldon_http_status_lookup(uint32_t status) noexcept;
const char* keldon_http_status_reason(uint32_t status) noexcept;
int keldon_request_require_http11(keldon_request* request) noexcept;

// ---- headers -------------------------------------------------------------------------

int keldon_response_add_header(keldon_request* request, const char* name, const char* value) noexcept;
int keldon_response_set_header(keldon_request* request, const char* name, const char* value) noexcept;
int keldon_response_append_header(keldon_request* request, const char* name, const char* value) noexcept;
int keldon_response_add_always_header(keldon_request* request, const char* name, const char* value) noexcept;
int keldon_response_set_always_header(keldon_request* request, const char* name, const char* value) noexcept;
keldon_string* keldon_response_header(keldon_request* request, const char* name) noexcept;  // retained
int keldon_response_has_header(keldon_request* request, const char* name) noexcept;
int keldon_response_remove_header(keldon_request* request, const char* pattern) noexcept;
int keldon_response_remove_always_header(keldon_request* request, const char* pattern) noexcept;
int keldon_response_copy_headers(keldon_request* request, keldon_request* from) noexcept;
int keldon_response_set_content_type(keldon_request* request, const char* type) noexcept;
int keldon_response_set_content_length(keldon_request* request, uint64_t n) noexcept;
int keldon_response_disable_keepalive(keldon_request* request) noexcept;
int keldon_response_disable_chunking(keldon_request* request) noexcept;
int keldon_response_headers_sent(const keldon_request* request) noexcept;
int keldon_request_keep_alive(const keldon_request* request) noexcept;
int keldon_request_is_static_file(const keldon_request* request) noexcept;
int keldon_response_set_raw(keldon_request* request) noexcept;
keldon_string* keldon_request_software(keldon_request* request) noexcept;  // borrowed

// ---- sending -------------------------------------------------------------------------

// 1 when the head was (or had been) sent; 0 when host phase 11 asked for the error page.
int keldon_response_send_headers(keldon_request* request) noexcept;
int keldon_response_write(keldon_request* request, const void* bytes, uint64_t n) noexcept;
int keldon_response_write_string(keldon_request* request, const char* text) noexcept;
int keldon_response_finish(keldon_request* request) noexcept;
// Ends the response as incomplete, so that the client never takes it for a whole one: over
// HTTP/1.x the body buffer is written on without the end of the body (no last chunk) and
// the connection closes after the request; over HTTP/2 the stream is reset. The
// response then counts as finished (later writes and keldon_response_finish do nothing).
// 1; 0 with EINVAL for null.
int keldon_response_cut_off(keldon_request* request) noexcept;
// 1, or 0 with EINTR when host phase 5 returned 5.
int keldon_response_send_error(keldon_request* request) noexcept;
int keldon_response_set_writer(keldon_request* request, keldon_writer_fn begin, keldon_body_writer_fn write,
                               keldon_writer_fn end) noexcept;
int keldon_subrequest_begin(keldon_request* request, uintptr_t unused) noexcept;
int keldon_subrequest_write(keldon_request* request, const void* bytes, uint64_t n) noexcept;
int keldon_subrequest_end(keldon_request* request, uintptr_t unused) noexcept;

// ---- redirects -----------------------------------------------------------------------

int keldon_response_redirect(keldon_request* request, const char* target, int permanent, int external,
                             uint32_t flags) noexcept;
int keldon_response_redirect_to(keldon_request* request, const char* target, int permanent,
                                int external) noexcept;
int keldon_response_redirect_keep_status(keldon_request* request, const char* target) noexcept;
