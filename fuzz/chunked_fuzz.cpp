// Fuzz entry for chunked request bodies: the bytes after a head that announced
// "Transfer-Encoding: chunked", read by the decoder from a real connection. Whatever the
// decoder accepts, a plain decoder written here must read the same way: the same body,
// and the same place where the body ends, so that no byte of the body is ever taken for
// the next request and no byte of the next request for the body.
//
// The first input byte chooses the size limit and whether trailer fields were announced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/wire.h"
#include "http/body.h"
#include "http/conn.h"
#include "http/request.h"
#include "runtime/context.h"
#include "runtime/mempool.h"

namespace {

using keldon::fuzz::check;

struct outcome {
    uint64_t limit = 0;
    bool announced = false;
    int result = -1;
    std::string body;
    std::string rest;  // what the connection held after the body
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The plain reading: CRLF-ended size lines of hexadecimal digits (anything after them up
// to the line end ignored), data, CRLF, and after the last chunk trailer lines up to an
// empty one (with announced fields a bare LF also ends a line, as in a head). False when
// the bytes are not a complete body; else the body and where it ended.
bool plain_decode(std::string_view in, bool announced, std::string* body, size_t* end) {
    size_t pos = 0;
    auto line = [&](bool lf_alone, std::string_view* out) {
        size_t lf = in.find('\n', pos);
        if (lf == std::string_view::npos) {
            return false;
        }
        size_t stop = lf;
        if (stop > pos && in[stop - 1] == '\r') {
            --stop;
        } else if (!lf_alone) {
            return false;
        }
        *out = in.substr(pos, stop - pos);
        pos = lf + 1;
        return true;
    };
    for (;;) {
        std::string_view size_line;
        if (!line(false, &size_line) || size_line.empty() || !is_hex(size_line[0])) {
            return false;
        }
        uint64_t size = 0;
        for (char c : size_line) {
            if (!is_hex(c)) {
                break;
            }
            if (size >> 60 != 0) {
                return false;
            }
            size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (size == 0) {
            break;
        }
        if (in.size() - pos < size + 2 || in.substr(pos + size, 2) != "\r\n") {
            return false;
        }
        body->append(in.substr(pos, size));
        pos += size + 2;
    }
    for (;;) {
        std::string_view trailer;
        if (!line(announced, &trailer)) {
            return false;
        }
        if (trailer.empty()) {
            *end = pos;
            return true;
        }
    }
}

void decode(keldon_conn* c) noexcept {
    auto* o = static_cast<outcome*>(c->data);
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    check(pool != nullptr);
    keldon_request* r = keldon_request_new(pool, 0, c, 0);
    check(r != nullptr);
    r->major = 1;
    r->minor = 1;
    r->keepalive_requested = 1;
    r->keepalive_allowed = 1;
    check(keldon_request_add_header(r, "Transfer-Encoding", "chunked", nullptr, 0) == 1);
    if (o->announced) {
        check(keldon_request_add_header(r, "Trailer", "X-Sum", nullptr, 0) == 1);
    }
    o->result = keldon_request_read_body(r, o->limit);
    if (o->result == 1) {
        check(keldon_request_content_length(r) >= 0);
        char buf[4096];
        for (int64_t n; (n = keldon_request_read(r, buf, sizeof buf)) > 0;) {
            o->body.append(buf, static_cast<size_t>(n));
        }
        check(static_cast<uint64_t>(keldon_request_content_length(r)) == o->body.size());
        check(o->body.size() <= o->limit);
        check(keldon_request_has_header(r, "Transfer-Encoding") == 0);
        keldon_conn_compact(c);
        char buf2[4096];
        for (int64_t n; (n = keldon_conn_read_some(c, buf2, sizeof buf2, 200)) > 0;) {
            o->rest.append(buf2, static_cast<size_t>(n));
        }
    } else {
        check(r->keepalive_allowed == 0);
    }
    keldon_object_release(r);
    keldon_object_release(pool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) {
        return 0;
    }
    outcome o;
    static constexpr uint64_t kLimits[] = {0, 1, 16, 100, 5000, UINT64_MAX};
    o.limit = kLimits[data[0] % 6];
    o.announced = (data[0] & 0x80) != 0;
    keldon::fuzz::run_connection(decode, &o, data + 1, size - 1);
    if (o.result == 1) {
        std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
        std::string body;
        size_t end = 0;
        check(plain_decode(in, o.announced, &body, &end));
        check(body == o.body);
        check(in.substr(end) == o.rest);
    }
    return 0;
}
