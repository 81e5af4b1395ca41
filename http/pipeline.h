// The road of a request: the connection entry (HTTP/2 or the HTTP/1 keep-alive loop),
// and keldon_request_process, which runs one request through the server and host phases
// to its response.
#pragma once

#include <cstdint>

struct keldon_conn;
struct keldon_httpd;
struct keldon_request;

void keldon_connection_main(keldon_conn* conn) noexcept;
void keldon_connection_serve_http1(keldon_conn* conn, keldon_httpd* server) noexcept;
void keldon_request_process(keldon_request* request) noexcept;
// For HTTP/2 stream workers: builds the request line, processes, reports the HTTP/1.1-
// required flag.
void keldon_request_process_h2(keldon_request* request, uint32_t* http11_required) noexcept;
int keldon_request_set_follow_local_redirects(keldon_request* request, int on) noexcept;
// 1 when the body was read to its end.
int keldon_request_discard_body(keldon_request* request) noexcept;
