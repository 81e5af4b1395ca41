// Engine-internal pieces of the output path shared by the response writer and the output
// chain: ending a response body, and the two routines of the HTTP/2 session layer that
// are called for a request carried by a stream.
#pragma once

#include <cstdint>

struct keldon_request;
struct keldon_h2_stream;

namespace keldon::detail {

// Sends the bytes held in the body buffer on to the output. 1/0.
int flush_body_buffer(keldon_request* request) noexcept;
// flush_body_buffer, then the end-of-data mark through the output. 1/0.
int end_response_body(keldon_request* request) noexcept;

// The head of the request's response, written next, is held back until the first body
// piece (of a body of at most `body` bytes in all) joins it, so that both leave the
// connection in one write; for a small response of a handler that writes the body right
// after the head. Nothing is held for a stream, a request without connection or a larger
// body. The handler calls release_head before it returns.
void hold_head(keldon_request* request, uint64_t body) noexcept;
// Writes what is still held for the request and ends the holding. 1/0.
int release_head(keldon_request* request) noexcept;

struct h2_output_routines {
    // Submits the response head of the stream's request. 1/0.
    int (*send_headers)(keldon_h2_stream* stream) noexcept;
    // Hands body bytes to the session thread; n, or -1 once the stream is reset.
    int64_t (*stream_write)(keldon_h2_stream* stream, const void* bytes, uint64_t n) noexcept;
};

// The session layer installs its routines once at start-up (null removes them); the
// table must outlive every request. Until then writing to a stream fails with ENOSYS.
void set_h2_output(const h2_output_routines* routines) noexcept;
// The installed table, or null.
const h2_output_routines* h2_output() noexcept;

}  // namespace keldon::detail
