// Writer routines that collect what a request's response body receives into a string, for
// unit tests that drive a module's output without a connection.
#pragma once

#include <cstdint>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace keldon::test {

// Where the capture routines append on this thread; null drops the bytes.
inline thread_local std::string* captured_body = nullptr;

inline int capture_begin(keldon_request*, uintptr_t) {
    return 1;
}

inline int capture_write(keldon_request*, const void* bytes, uint64_t n) {
    if (captured_body != nullptr) {
        captured_body->append(static_cast<const char*>(bytes), n);
    }
    return 1;
}

// Sends the request's response into out (status line and headers dropped). 1/0.
inline int capture_response(keldon_request* request, std::string* out) {
    captured_body = out;
    return keldon_response_set_writer(request, capture_begin, capture_write, capture_begin);
}

}  // namespace keldon::test
