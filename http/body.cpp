#include "http/body.h"

#include <cerrno>
#include <cstring>

#include "http/output.h"
#include "http/request.h"
#include "http/server.h"
#include "runtime/context.h"
#include "runtime/string.h"

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr uint32_t kDefaultTimeout = 10000;

// The interim answer a client that sent "Expect: 100-continue" waits for before its
// body; sent once, when the body is first read. Marked sent even when the write failed:
// the client then sends on its own time-out or the read fails.
void send_continue(keldon_request* r) noexcept {
    if (!r->expects_continue || r->continue_sent) {
        return;
    }
    r->continue_sent = 1;
    // An HTTP/2 stream answers with an interim HEADERS frame of its session, which does
    // not exist yet; its client sends the body regardless.
    if (r->h2_stream != nullptr) {
        return;
    }
    keldon_request_write_raw(r, kContinue, sizeof kContinue - 1);
}

uint32_t io_timeout(keldon_request* r) noexcept {
    keldon_httpd* server = keldon_request_server(r);
    return server != nullptr ? server->request_timeout : kDefaultTimeout;
}

}  // namespace

int64_t keldon_request_read(keldon_request* request, void* buffer, uint64_t n) noexcept {
    if (request == nullptr || buffer == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    keldon_request* r = request;
    send_continue(r);
    if (r->conn == nullptr && r->body == nullptr) {
        return 0;
    }
    if (r->body_consumed >= r->content_length) {
        return 0;
    }
    uint64_t want = r->content_length - r->body_consumed;
    if (want > n) {
        want = n;
    }
    if (want == 0) {
        return 0;
    }
    int64_t got;
    if (r->body != nullptr) {
        // The in-memory body may be shorter than the length claims (a caller changed
        // one without the other): never copy past its end.
        uint64_t held = keldon_string_length(r->body);
        if (r->body_consumed >= held) {
            return 0;
        }
        if (want > held - r->body_consumed) {
            want = held - r->body_consumed;
        }
        std::memcpy(buffer, keldon_string_cstr(r->body) + r->body_consumed, want);
        got = static_cast<int64_t>(want);
    } else {
        got = keldon_request_read_raw(r, buffer, want, io_timeout(r));
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            // Short of its length: the body did not end, the peer went.
            keldon_error_set(EPIPE);
            return -1;
        }
    }
    r->body_consumed += static_cast<uint64_t>(got);
    return got;
}

// ---- placeholders until the decoder lands ------------------------------------------------

int keldon_request_read_body(keldon_request*, uint64_t) noexcept {
    keldon_error_set(ENOSYS);
    return 0;
}
int keldon_request_read_chunk(keldon_request*, uint64_t) noexcept {
    keldon_error_set(ENOSYS);
    return 0;
}
keldon_string* keldon_request_original_uri(keldon_request*) noexcept {
    keldon_error_set(ENOSYS);
    return nullptr;
}
int keldon_request_counters(keldon_request*, int, uint64_t* out) noexcept {
    if (out) *out = 0;
    keldon_error_set(ENOSYS);
    return 0;
}
