// Engine-internal pieces of request bodies, forms and authentication: dropping an unread
// chunked body (the keep-alive loop) and a whole-value header check.
#pragma once

#include "http/detail/scratch.h"
#include "runtime/detail/fail.h"
#include "runtime/object.h"
#include "runtime/string.h"

struct keldon_request;

namespace keldon::detail {

// Reads a chunked body that was never decoded to its end, trailer section included, and
// drops it, so that none of its bytes is taken for the next request. 1 when the body
// ended well; 0 with the decoder's status and error, keep-alive then off.
int discard_chunked_body(keldon_request* request) noexcept;

// Whether the request header's whole value equals the text without regard to case (a
// value with parameters does not). Sets no error.
bool request_header_is(keldon_request* request, const char* name, const char* text) noexcept;

}  // namespace keldon::detail
