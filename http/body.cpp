#include "http/body.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "http/conn.h"
#include "http/detail/body.h"
#include "http/h2.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"

using keldon::detail::fail;

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr uint32_t kDefaultTimeout = 10000;
constexpr uint64_t kChunkPiece = 4096;

// The interim answer a client that sent "Expect: 100-continue" waits for before its
// body; sent once, when the body is first read. Marked sent even when the write failed:
// the client then sends on its own time-out or the read fails.
void send_continue(keldon_request* r) noexcept {
    if (!r->expects_continue || r->continue_sent) {
        return;
    }
    r->continue_sent = 1;
    // An HTTP/2 stream answers with an interim HEADERS frame of its session.
    if (r->h2_stream != nullptr) {
        keldon::detail::error_keeper keep;
        keldon_h2_send_continue(r->h2_stream);
        return;
    }
    keldon_request_write_raw(r, kContinue, sizeof kContinue - 1);
}

uint32_t io_timeout(keldon_request* r) noexcept {
    keldon_httpd* server = keldon_request_server(r);
    return server != nullptr ? server->request_timeout : kDefaultTimeout;
}

// A body refused with a status (kept when the status is locked) and an error.
int refuse(keldon_request* r, uint32_t status, int32_t err) noexcept {
    {
        keldon::detail::error_keeper keep;
        keldon_request_set_status(r, status);
    }
    return fail(err);
}

// A line of the framing that could not be read: a full line buffer and a time-out are
// answered; anything else means the peer is gone.
int line_failed(keldon_request* r) noexcept {
    int32_t err = keldon_error_get();
    if (err == ENOSPC) {
        return refuse(r, 414, err);
    }
    if (err == KELDON_ERR_TIMEOUT) {
        return refuse(r, 408, err);
    }
    return fail(EPIPE);
}

// One line of chunk framing, which must end in CRLF: a bare LF, or a NUL inside the
// line, is how two parsers come to disagree on where a chunk ends.
int read_frame_line(keldon_request* r, char** line) noexcept {
    keldon_conn* c = r->conn;
    if (!keldon_conn_read_line(c, line, 1, io_timeout(r))) {
        return line_failed(r);
    }
    // The read position stands after the LF; the text ran up to a dropped CR. The LF
    // stays in place only behind a dropped CR (else the line's end overwrote it), so a
    // NUL before a bare LF is not taken for the CR.
    auto taken = static_cast<uint64_t>(c->line + c->read_pos - *line);
    if (taken != std::strlen(*line) + 2 || c->line[c->read_pos - 1] != '\n') {
        return refuse(r, 400, KELDON_ERR_SESSION);
    }
    return 1;
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The size of a chunk-size line: hexadecimal digits only (no blanks, sign or "0x"),
// then the end of the line or ";" and extensions, which are ignored but must be plain
// text.
int parse_size(keldon_request* r, const char* line, uint64_t* size) noexcept {
    if (!is_hex(line[0])) {
        return refuse(r, 400, KELDON_ERR_SESSION);
    }
    const char* end = line;
    int overflow = 0;
    *size = keldon_strtoul_plain(line, &end, 16, &overflow);
    if (overflow) {
        return refuse(r, 413, KELDON_ERR_SESSION);
    }
    if ((*end != '\0' && *end != ';') || !keldon_http_header_value_valid(end)) {
        return refuse(r, 400, KELDON_ERR_SESSION);
    }
    return 1;
}

// Reads exactly n body bytes of the connection (or stream) into buffer; 1/0.
int read_exact(keldon_request* r, char* buffer, uint64_t n) noexcept {
    while (n > 0) {
        int64_t got = keldon_request_read_raw(r, buffer, n, io_timeout(r));
        if (got < 0) {
            return 0;
        }
        if (got == 0) {
            return fail(EPIPE);
        }
        buffer += got;
        n -= static_cast<uint64_t>(got);
    }
    return 1;
}

// One chunk: size line, data (kept in the in-memory body or dropped) and the CRLF that
// must follow it. *size receives the chunk's size, 0 for the last chunk.
int decode_chunk(keldon_request* r, uint64_t limit, bool keep, uint64_t* size) noexcept {
    if (r->conn == nullptr) {
        return fail(ENOENT);
    }
    // An HTTP/2 stream has no chunked coding, and its connection's bytes are frames of
    // the whole session: never read as chunk lines.
    if (r->h2_stream != nullptr) {
        return refuse(r, 400, KELDON_ERR_SESSION);
    }
    keldon_conn_compact(r->conn);
    char* line = nullptr;
    if (!read_frame_line(r, &line) || !parse_size(r, line, size)) {
        return 0;
    }
    if (*size > limit) {
        return refuse(r, 413, E2BIG);
    }
    if (*size == 0) {
        return 1;
    }
    char piece[kChunkPiece];
    for (uint64_t left = *size; left > 0;) {
        uint64_t n = left < kChunkPiece ? left : kChunkPiece;
        if (!read_exact(r, piece, n) || (keep && !keldon_request_append_body(r, piece, n))) {
            return 0;
        }
        left -= n;
    }
    char crlf[2];
    if (!read_exact(r, crlf, sizeof crlf)) {
        return 0;
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        return refuse(r, 400, KELDON_ERR_SESSION);
    }
    return 1;
}

// Trailer fields nobody announced: read up to the empty line so that none of them is
// taken for the next request, under the same caps as a head, and dropped.
int drop_trailer(keldon_request* r) noexcept {
    keldon_httpd* server = keldon_request_server(r);
    uint64_t limit = server != nullptr ? server->header_limit : KELDON_NEVER;
    uint64_t total = 0;
    for (uint32_t lines = 0;; ++lines) {
        char* line = nullptr;
        if (!read_frame_line(r, &line)) {
            return 0;
        }
        uint64_t n = std::strlen(line);
        if (n == 0) {
            return 1;
        }
        total += n;
        char* name = nullptr;
        char* value = nullptr;
        if (lines >= KELDON_MAX_REQUEST_HEADERS || (limit != KELDON_NEVER && total > limit) ||
            line[0] == ' ' || line[0] == '\t' || !keldon_http_header_split(line, &name, &value) ||
            !keldon_http_header_valid(name, value)) {
            return refuse(r, 400, KELDON_ERR_SESSION);
        }
    }
}

// The trailer section after the last chunk. Announced fields join the request headers
// (never those that frame or route the request); the interim-response state stays as
// the head left it.
int read_trailer(keldon_request* r, bool keep) noexcept {
    keldon_conn_compact(r->conn);
    if (!keep || !keldon_request_has_header(r, "Trailer")) {
        return drop_trailer(r);
    }
    static constexpr const char* kSkipped[] = {"trailer", "connection", "transfer-encoding", "content-length",
                                               "host"};
    keldon_array* skip = keldon_array_new(r->pool, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
    if (skip == nullptr) {
        return 0;
    }
    bool ok = true;
    for (const char* name : kSkipped) {
        keldon_string* s = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, name);
        ok = ok && s != nullptr && keldon_array_append(skip, s);
        if (!ok && s != nullptr) {
            keldon_object_release(s);
        }
    }
    uint32_t expects = r->expects_continue;
    ok = ok && keldon_request_parse_headers(r, skip) && keldon_request_remove_header(r, "Trailer");
    r->expects_continue = expects;
    keldon::detail::error_keeper keep_error;
    keldon_object_release(skip);
    return ok ? 1 : 0;
}

// Decodes the chunked body to its end; keep selects whether the data is stored.
int decode_body(keldon_request* r, uint64_t limit, bool keep) noexcept {
    uint64_t total = 0;
    for (;;) {
        uint64_t size = 0;
        if (!decode_chunk(r, limit - total, keep, &size)) {
            return 0;
        }
        if (size == 0) {
            return read_trailer(r, keep);
        }
        total += size;
    }
}

// After a failed decode the connection's next bytes cannot be framed: never reused.
int decode_failed(keldon_request* r) noexcept {
    r->keepalive_allowed = 0;
    return 0;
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
    if (r->body == nullptr && keldon_h2_request_body_unsized(r)) {
        // No Content-Length: the body runs to the end of the stream.
        int64_t got = keldon_request_read_raw(r, buffer, n, io_timeout(r));
        if (got > 0) {
            r->body_consumed += static_cast<uint64_t>(got);
        }
        return got;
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

int keldon_request_read_body(keldon_request* request, uint64_t limit) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    send_continue(r);
    if (!keldon::detail::request_header_is(r, "Transfer-Encoding", "chunked")) {
        return keldon_h2_request_read_body(r, limit);
    }
    if (!keldon_request_clear_body(r) || !decode_body(r, limit, true)) {
        return decode_failed(r);
    }
    return 1;
}

int keldon_request_read_chunk(keldon_request* request, uint64_t limit) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    uint64_t size = 0;
    return decode_chunk(request, limit, true, &size) ? 1 : decode_failed(request);
}

int64_t keldon_request_read_chunked(keldon_request* request, void* buffer, uint64_t n) noexcept {
    if (request == nullptr || buffer == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    keldon_request* r = request;
    if (r->body != nullptr || r->h2_stream != nullptr ||
        !keldon::detail::request_header_is(r, "Transfer-Encoding", "chunked")) {
        return keldon_request_read(r, buffer, n);
    }
    send_continue(r);
    if (r->conn == nullptr) {
        keldon_error_set(ENOENT);
        return -1;
    }
    if (r->body_consumed == r->content_length) {
        keldon_conn_compact(r->conn);
        char* line = nullptr;
        uint64_t size = 0;
        if (!read_frame_line(r, &line) || !parse_size(r, line, &size)) {
            decode_failed(r);
            return -1;
        }
        if (size == 0) {
            if (!read_trailer(r, true)) {
                decode_failed(r);
                return -1;
            }
            keldon::detail::error_keeper keep;
            keldon_strmap_remove_matching(r->headers, "Transfer-Encoding", KELDON_CMP_NOCASE);
            return 0;
        }
        if (size > UINT64_MAX - r->content_length) {
            refuse(r, 413, KELDON_ERR_SESSION);
            decode_failed(r);
            return -1;
        }
        r->content_length += size;
    }
    uint64_t want = r->content_length - r->body_consumed;
    if (want > n) {
        want = n;
    }
    int64_t got = keldon_request_read_raw(r, buffer, want, io_timeout(r));
    if (got <= 0) {
        if (got == 0) {
            keldon_error_set(EPIPE);
        }
        decode_failed(r);
        return -1;
    }
    r->body_consumed += static_cast<uint64_t>(got);
    if (r->body_consumed == r->content_length) {
        char crlf[2];
        if (!read_exact(r, crlf, sizeof crlf)) {
            decode_failed(r);
            return -1;
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') {
            refuse(r, 400, KELDON_ERR_SESSION);
            decode_failed(r);
            return -1;
        }
    }
    return got;
}

bool keldon::detail::request_header_is(keldon_request* request, const char* name, const char* text) noexcept {
    keldon::detail::error_keeper keep;
    keldon_string* value = keldon_strmap_get_raw(request->headers, name);
    return value != nullptr && strcasecmp(keldon_string_cstr(value), text) == 0;
}

int keldon::detail::discard_chunked_body(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // A body streamed part of the way (keldon_request_read_chunked) stopped somewhere
    // inside a chunk: from here its bytes cannot be told from the next request's.
    if (request->content_length > 0) {
        return decode_failed(request);
    }
    return decode_body(request, UINT64_MAX, false) ? 1 : decode_failed(request);
}

keldon_string* keldon_request_original_uri(keldon_request* request) noexcept {
    if (request == nullptr) {
        return keldon::detail::fail_null<keldon_string>(EINVAL);
    }
    if (request->first_uri == nullptr) {
        // A request that never had a target: an empty text of its own.
        return keldon_string_new(request->pool, 0, "");
    }
    return keldon_object_retain(request->first_uri) ? request->first_uri : nullptr;
}

int keldon_request_counters(keldon_request* request, int body_only, uint64_t* out) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    *out = 0;
    if (request == nullptr) {
        return fail(EINVAL);
    }
    *out = request->body_bytes_sent + (body_only == 1 ? 0 : request->header_bytes_sent);
    return 1;
}
