// The output chain: every byte of a response leaves through the request's optional
// output buffer, then the host's phase-7 stages (compression, chunk framing), then the
// server's phase-3 stages (throttling, the socket write). A stage takes one buffer and
// hands on at most one; the engine's own stages copy nothing.
#pragma once

#include <cstdint>

struct keldon_vector;
struct keldon_request;
struct keldon_host;
struct keldon_httpd;
struct keldon_hooks;

// data null = empty; length -1 with a non-null empty text = end of data; 0 carries nothing.
struct keldon_outbuf {
    const char* data;
    int32_t length;
    void* scratch;  // the stage's own state, kept for the whole response
};
static_assert(sizeof(keldon_outbuf) == 24, "stage buffers are 24 bytes");

// The end-of-data mark's text and length.
inline constexpr const char* KELDON_OUT_END = "";
inline constexpr int32_t KELDON_OUT_END_LENGTH = -1;

struct keldon_output_chain {
    keldon_vector* stages;  // of keldon_outbuf, one per stage; kept in the request
    uint32_t current;
    keldon_outbuf input;  // the bytes to send
    keldon_outbuf* stage_in;
    keldon_outbuf* stage_out;
};

// Passes bytes to the output through the output buffer when the request has one. n = 0
// is an empty write, which pushes out what the output buffer holds; (KELDON_OUT_END, -1 as
// unsigned) is the end mark. 1/0.
int keldon_request_write_raw(keldon_request* request, const void* bytes, uint64_t n) noexcept;
int keldon_response_set_output_buffer(keldon_request* request, uint64_t size) noexcept;
int keldon_response_set_buffer_size(keldon_request* request, uint64_t size) noexcept;
// Host phase 7 of the host (if any), then server phase 3. -1 with EINVAL without a server.
int keldon_host_output_run(keldon_host* host, keldon_httpd* server, keldon_request* request,
                           keldon_output_chain* chain) noexcept;
// 1, the first stage result other than 1 and 2, or -1 when a list cannot be sorted.
int keldon_output_chain_run(keldon_hooks* host_list, keldon_hooks* server_list, keldon_request* request,
                            keldon_output_chain* chain) noexcept;
// Stages (hook routines: request, chain).
int keldon_response_chunk_filter(void* request, void* chain) noexcept;
int keldon_httpd_output_write(void* request, void* chain) noexcept;
