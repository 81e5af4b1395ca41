// Engine-internal pieces of request parsing: the Host port check shared by the request
// accessors, and the head parser over any source of lines (the connection in the engine,
// a list of lines in tests).
#pragma once

#include <cstdint>

struct keldon_array;
struct keldon_request;

namespace keldon::detail {

// Checks the port of a Host value ("name", "name:port", "[v6]" or "[v6]:port"); *cut
// receives the length of the name without ":port". 1 valid (also for an empty or null
// name, cut 0), 0 invalid (EINVAL).
int host_port_cut(const char* name, uint64_t* cut) noexcept;

// One line of a request head: NUL-terminated and writable in place, line end dropped;
// *length counts the bytes before the line end, NUL bytes inside included. 1, or 0 with
// the reader's last error (ENOSPC, EPIPE, KELDON_ERR_TIMEOUT, ...).
using head_line_fn = int (*)(void* context, char** line, uint64_t* length, uint32_t timeout_ms) noexcept;

struct head_source {
    head_line_fn read_line;
    void* context;
    uint32_t timeout_ms;    // wait for each line
    uint32_t line_limit;    // longest request line
    uint32_t header_limit;  // bytes of header lines; KELDON_NEVER = none
    int secure;             // the connection uses TLS
};

// Reads the status of the request's file into file_status unless mapping read it for
// this very path already. 1, or 0 with errno set by the failed stat.
int stat_file(keldon_request* request) noexcept;

// Drops the path mapping recorded with file_status (its copy freed where it is on the heap).
void forget_status_path(keldon_request* request) noexcept;

// keldon_request_parse_line and keldon_request_parse_headers over the source.
int parse_head(keldon_request* request, const head_source& source) noexcept;
int parse_headers(keldon_request* request, const keldon_array* skip, const head_source& source) noexcept;

}  // namespace keldon::detail
