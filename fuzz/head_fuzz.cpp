// Fuzz entry for the HTTP/1 request head parser, in two ways:
// - the head parser alone over the input's lines: whatever it accepts carries a method,
//   a target of its form and header fields that could stand in a head (no line ends,
//   no NUL, at most the allowed number), with at most one framing of the body;
// - the input as everything a client sends on one connection, served by the keep-alive
//   loop of the engine against a small site: every answer starts with a status line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/wire.h"
#include "http/detail/request.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/server.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

namespace {

using keldon::fuzz::check;

// The input's lines as the connection hands them over: cut at LF, a CR before it dropped.
struct lines {
    std::vector<std::string> all;
    size_t next = 0;
    std::string current;

    static int read(void* context, char** line, uint64_t* length, uint32_t) noexcept {
        auto* self = static_cast<lines*>(context);
        if (self->next >= self->all.size()) {
            keldon_error_set(EPIPE);
            return 0;
        }
        self->current = self->all[self->next++];
        *line = self->current.data();
        *length = self->current.size();
        return 1;
    }
};

std::string_view text(const keldon_string* s) {
    return s != nullptr ? std::string_view(keldon_string_cstr(s), keldon_string_length(s))
                        : std::string_view();
}

bool clean(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void parse_alone(const uint8_t* data, size_t size) {
    lines l;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (size_t pos = 0; pos < in.size();) {
        size_t lf = in.find('\n', pos);
        std::string_view line =
            in.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        l.all.emplace_back(line);
        pos = lf == std::string_view::npos ? in.size() : lf + 1;
    }
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    check(pool != nullptr);
    keldon_request* r = keldon_request_new(pool, 0, nullptr, 0);
    check(r != nullptr);
    keldon::detail::head_source source{lines::read, &l, 100, 512, 2048, 0};
    int ok = keldon::detail::parse_head(r, source);
    if (ok == 1 || keldon_error_get() == KELDON_ERR_HOST_NOT_FOUND) {
        check(r->status == 0);
        check(keldon_string_length(r->method_name) > 0 && clean(text(r->method_name)));
        std::string_view uri = text(r->uri);
        check(clean(uri));
        check(text(r->decoded_path).find('\0') == std::string_view::npos);
        uint32_t n = keldon_strmap_count(r->headers);
        check(n <= KELDON_MAX_REQUEST_HEADERS);
        bool length = false, chunked = false;
        for (uint32_t i = 0; i < n; ++i) {
            keldon_string* name = keldon_strmap_name_at(r->headers, i);
            check(name != nullptr && keldon_string_length(name) > 0 && clean(text(name)));
            check(clean(text(keldon_strmap_value_at_raw(r->headers, i))));
            length = length || strcasecmp(keldon_string_cstr(name), "Content-Length") == 0;
            chunked = chunked || strcasecmp(keldon_string_cstr(name), "Transfer-Encoding") == 0;
            keldon_object_release(name);
        }
        check(!(length && chunked));
    }
    keldon_object_release(r);
    keldon_object_release(pool);
}

bool is_status_line(std::string_view out) {
    return out.size() >= 13 && out.substr(0, 7) == "HTTP/1." && out[8] == ' ' && out[9] >= '1' &&
           out[9] <= '5' && out[10] >= '0' && out[10] <= '9' && out[11] >= '0' && out[11] <= '9' &&
           out[12] == ' ';
}

// Whether the first request is one of HTTP/0.x, answered with the body alone: a method
// and a target without version, or a version of major 0.
bool first_is_http0(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t start = in.find_first_not_of("\r\n");
    if (start == std::string_view::npos) {
        return false;
    }
    std::string_view line = in.substr(start, in.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::vector<std::string_view> words;
    for (size_t i = 0; i < line.size();) {
        size_t end = line.find_first_of(" \t", i);
        end = end == std::string_view::npos ? line.size() : end;
        if (end > i) {
            words.push_back(line.substr(i, end - i));
        }
        i = end + 1;
    }
    if (words.size() != 3 || words[2].substr(0, 5) != "HTTP/") {
        return words.size() == 2;
    }
    // A major version of zeros only ("HTTP/00.1" too).
    std::string_view major = words[2].substr(5, words[2].find('.') - 5);
    return !major.empty() && major.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    keldon::fuzz::the_world();
    parse_alone(data, size);
    std::string out = keldon::fuzz::run_connection(keldon_connection_main, nullptr, data, size);
    check(out.empty() || is_status_line(out) || first_is_http0(data, size));
    return 0;
}
