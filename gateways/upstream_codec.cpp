/*
 * Turns the bytes of an HTTP/1.x answer into a parsed head, a body framing and chunk payloads,
 * with all progress held in records the caller owns, so input may be cut anywhere.
 * keldon_upstream_head_feed gathers one line in head->line, and take_line passes it to
 * parse_status_line or parse_field according to head->state. Once the head is complete,
 * keldon_upstream_body_framing reads its version, status and fields to choose how the body ends.
 * For a chunked body, keldon_chunk_decode walks the size lines byte by byte and hands out payload
 * as pointers into the input.
 */
#include "gateways/upstream_codec.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"

namespace {

constexpr uint32_t kFlags = KELDON_OBJ_UNREGISTERED;

// Failure sticks because the state is stored before returning, so callers need only pass this
// result on.
int bad(keldon_upstream_head* h) noexcept {
    h->state = KELDON_HEAD_MALFORMED;
    keldon_error_set(KELDON_ERR_SESSION);
    return KELDON_CODEC_BAD;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// 1 to max_digits decimal digits at p into *value; p moves past them.
bool read_number(const char*& p, uint32_t max_digits, uint32_t* value) noexcept {
    uint32_t v = 0;
    uint32_t digits = 0;
    for (; is_digit(*p); ++p) {
        // The digit is counted before it is used, so with the limit of 3 used here v cannot
        // overflow. "1234" fails at the 4 instead of being read as 123.
        if (++digits > max_digits) {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    *value = v;
    return digits > 0;
}

// "HTTP/" major "." minor, blanks, three digits, then the end or a blank.
bool parse_status_line(keldon_upstream_head* h, const char* p) noexcept {
    if (std::strncmp(p, "HTTP/", 5) != 0) {
        return false;
    }
    p += 5;
    // Each test reads where the one before it left p, and a NUL fails the chain before anything
    // past it is read. "HTTP/1.1 200 OK" gives major 1 and minor 1 and leaves p at the blank
    // before 200.
    if (!read_number(p, 3, &h->major) || *p++ != '.' || !read_number(p, 3, &h->minor) || !is_blank(*p)) {
        return false;
    }
    while (is_blank(*p)) {
        ++p;
    }
    const char* start = p;
    // read_number accepts fewer digits, so the distance from start demands exactly three: "20"
    // fails there, and "099" has three but is below 100.
    if (!read_number(p, 3, &h->status) || p - start != 3 || h->status < 100) {
        return false;
    }
    return *p == '\0' || is_blank(*p);
}

// One field line (NUL-terminated, writable).
int parse_field(keldon_upstream_head* h, char* line) noexcept {
    char* name = nullptr;
    char* value = nullptr;
    if (!keldon_http_header_split(line, &name, &value)) {
        return bad(h);
    }
    if (value != nullptr) {
        size_t n = std::strlen(value);
        // Trims in place by writing NULs over the trailing blanks, which is why the line must be
        // writable. A value of blanks alone ends up as null.
        while (n > 0 && is_blank(value[n - 1])) {
            value[--n] = '\0';
        }
        if (n == 0) {
            value = nullptr;
        }
    }
    // Runs before the skip below, so a bad name fails the head even when its value is empty.
    if (!keldon_http_header_valid(name, value)) {
        return bad(h);
    }
    if (value == nullptr) {
        return KELDON_CODEC_MORE;  // a field without a value carries nothing
    }
    if (!keldon_strmap_add(h->fields, name, value)) {
        keldon_error_set(ENOMEM);
        return KELDON_CODEC_FAIL;
    }
    return KELDON_CODEC_MORE;
}

// One complete line, its LF and CR removed.
int take_line(keldon_upstream_head* h) noexcept {
    // The literal is never written to: an empty line returns in both states before parse_field is
    // reached.
    char* line = h->line->data != nullptr ? h->line->data : const_cast<char*>("");
    bool empty = keldon_string_length(h->line) == 0;
    // Counts the status line and the closing empty line too, so one status line, 98 fields and the
    // empty line use up exactly the 100 allowed.
    if (++h->lines > KELDON_UPSTREAM_HEADERS_MAX) {
        return bad(h);
    }
    if (h->state == KELDON_HEAD_STATUS_LINE) {
        if (empty) {
            return KELDON_CODEC_MORE;
        }
        if (!parse_status_line(h, line)) {
            return bad(h);
        }
        h->state = KELDON_HEAD_FIELDS;
        return KELDON_CODEC_MORE;
    }
    if (empty) {
        h->state = KELDON_HEAD_COMPLETE;
        return KELDON_CODEC_DONE;
    }
    // parse_field works on C strings and would lose whatever follows a NUL, so such a line is
    // refused while its true length is still known.
    if (std::memchr(line, '\0', keldon_string_length(h->line)) != nullptr) {
        return bad(h);
    }
    return parse_field(h, line);
}

}  // namespace

int keldon_upstream_head_init(keldon_upstream_head* head, keldon_mempool* pool) noexcept {
    if (head == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    *head = keldon_upstream_head{};
    head->line = keldon_string_new(pool, kFlags, "");
    head->fields = keldon_strmap_new(pool, kFlags, 0);
    // The record was zeroed first, so the free routine can tell which of the two objects exists.
    // The error is set after that cleanup.
    if (head->line == nullptr || head->fields == nullptr) {
        keldon_upstream_head_free(head);
        return keldon::detail::fail(ENOMEM);
    }
    return 1;
}

void keldon_upstream_head_free(keldon_upstream_head* head) noexcept {
    if (head == nullptr) {
        return;
    }
    keldon::detail::error_keeper keep;
    if (head->line != nullptr) {
        keldon_object_release(head->line);
    }
    if (head->fields != nullptr) {
        keldon_object_release(head->fields);
    }
    *head = keldon_upstream_head{};
}

void keldon_upstream_head_reset(keldon_upstream_head* head) noexcept {
    if (head == nullptr) {
        return;
    }
    // The line and field objects are kept for reuse and only emptied. With lines back at 0 the
    // next head has the full allowance.
    head->state = KELDON_HEAD_STATUS_LINE;
    head->major = head->minor = head->status = head->lines = 0;
    keldon_string_clear(head->line);
    keldon::detail::error_keeper keep;
    keldon_strmap_remove(head->fields, 0, keldon_strmap_count(head->fields));
}

int keldon_upstream_head_feed(keldon_upstream_head* head, const char* bytes, uint32_t n,
                              uint32_t* used) noexcept {
    if (head == nullptr || used == nullptr || (bytes == nullptr && n > 0) || head->line == nullptr) {
        keldon_error_set(EINVAL);
        return KELDON_CODEC_BAD;
    }
    *used = 0;
    if (head->state == KELDON_HEAD_COMPLETE) {
        return KELDON_CODEC_DONE;
    }
    if (head->state == KELDON_HEAD_MALFORMED) {
        keldon_error_set(KELDON_ERR_SESSION);
        return KELDON_CODEC_BAD;
    }
    uint32_t at = 0;
    while (at < n) {
        const auto* lf = static_cast<const char*>(std::memchr(bytes + at, '\n', n - at));
        // Up to the LF if this input has one; otherwise everything left, which waits in head->line
        // for the next call.
        uint32_t piece = lf != nullptr ? static_cast<uint32_t>(lf - (bytes + at)) : n - at;
        // Tested before the append, so the gathered line cannot grow past the limit. A CR counts
        // and the LF does not: 16383 characters with CR LF just fit.
        if (keldon_string_length(head->line) + piece > KELDON_UPSTREAM_LINE_MAX) {
            return bad(head);
        }
        if (piece > 0 && !keldon_string_append_bytes(head->line, bytes + at, piece)) {
            keldon_error_set(ENOMEM);
            return KELDON_CODEC_FAIL;
        }
        at += piece;
        if (lf == nullptr) {
            break;
        }
        ++at;  // the LF
        uint64_t len = keldon_string_length(head->line);
        // Looked for in the gathered line and not in the input, because CR and LF may arrive in
        // different calls. Only one CR is dropped.
        if (len > 0 && head->line->data[len - 1] == '\r') {
            keldon_string_set_length(head->line, len - 1);
        }
        int r = take_line(head);
        {
            // The line is cleared only after take_line, since parse_field works inside this
            // buffer, and the clearing must not disturb an error take_line has set.
            keldon::detail::error_keeper keep;
            keldon_string_clear(head->line);
        }
        // Stops at the first final result and leaves the rest to the caller: for "HTTP/1.1
        // 204\r\n\r\nX" *used becomes 16 and the X stays untouched.
        if (r != KELDON_CODEC_MORE) {
            *used = at;
            return r;
        }
    }
    *used = n;
    return KELDON_CODEC_MORE;
}

// ---- body framing ---------------------------------------------------------------------------

uint32_t keldon_upstream_body_framing(keldon_upstream_head* head, int no_body,
                                      keldon_body_framing* framing) noexcept {
    if (head == nullptr || framing == nullptr || head->state != KELDON_HEAD_COMPLETE) {
        keldon_error_set(EINVAL);
        return 500;
    }
    *framing = keldon_body_framing{};
    keldon::detail::error_keeper keep;  // absent fields are ordinary
    int32_t cl = keldon_strmap_find(head->fields, "Content-Length", 0, 1);
    int32_t te = keldon_strmap_find(head->fields, "Transfer-Encoding", 0, 1);
    if (cl >= 0 && te >= 0) {
        return 503;
    }
    const keldon_string* length_text = cl >= 0 ? keldon_strmap_value_at_raw(head->fields, cl) : nullptr;
    // Copies of one value say nothing new; a second value is a second framing.
    for (int32_t i = cl < 0 ? -1 : keldon_strmap_find(head->fields, "Content-Length", cl + 1, 1); i >= 0;
         i = keldon_strmap_find(head->fields, "Content-Length", i, 1)) {
        // Compared as text, not as numbers, so "5" and "05" conflict.
        if (keldon_string_compare_string(keldon_strmap_value_at_raw(head->fields, i), length_text, 0) != 0) {
            return 503;
        }
        // Removal moves the later fields down one place, which is why the loop searches again from
        // i and not from i + 1. The first copy lies before i, so cl keeps its position.
        keldon_strmap_remove_at(head->fields, static_cast<uint32_t>(i));
    }
    uint64_t length = 0;
    if (length_text != nullptr) {
        std::string_view v(keldon_string_cstr(length_text), keldon_string_length(length_text));
        if (v.empty()) {
            return 504;
        }
        for (char c : v) {
            if (!is_digit(c)) {
                return 504;
            }
            auto d = static_cast<uint64_t>(c - '0');
            // Tests whether length * 10 + d would pass UINT64_MAX without computing it. With
            // length 1844674407370955161 a final 5 still fits exactly, while a final 6 gives 413.
            if (length > (UINT64_MAX - d) / 10) {
                return 413;
            }
            length = length * 10 + d;
        }
    }
    bool chunked = false;
    if (te >= 0) {
        // The whole value must match, so a list such as "gzip, chunked" is refused as well.
        if (strcasecmp(keldon_string_cstr(keldon_strmap_value_at_raw(head->fields, te)), "chunked") != 0) {
            return 504;
        }
        chunked = true;
    }
    uint32_t s = head->status;
    // The order of these tests decides: a 304 with Content-Length 500 has no body, and an HTTP/1.0
    // answer runs until the close even with a valid length.
    if (no_body || (s >= 100 && s <= 199) || s == 204 || s == 304) {
        framing->kind = KELDON_BODY_NONE;
    } else if (head->major == 0 || (head->major == 1 && head->minor == 0)) {
        framing->kind = KELDON_BODY_CLOSE;
    } else if (length_text != nullptr) {
        framing->kind = KELDON_BODY_LENGTH;
        framing->length = length;
    } else {
        framing->kind = chunked ? KELDON_BODY_CHUNKED : KELDON_BODY_CLOSE;
    }
    return 0;
}

// ---- chunked bodies -------------------------------------------------------------------------

namespace {

// Names what the next byte is expected to be. A chunk runs from size_first through data_lf and
// back to size_first; a size of 0 leaves size_rest for last_cr, last_lf and ended instead.
enum chunk_state : uint32_t {
    size_first,  // the first byte of a size line: a digit
    size_digits,
    size_rest,  // after the digits, up to the LF
    data,
    data_cr,
    data_lf,
    last_cr,
    last_lf,
    ended,
    failed,
};

int hex_value(char c) noexcept {
    // isxdigit is defined only for unsigned char values and EOF, so a negative char has to be
    // converted first.
    auto u = static_cast<unsigned char>(c);
    if (!std::isxdigit(u)) {
        return -1;
    }
    // Setting bit 0x20 makes a letter lower case: 'F' becomes 'f' and gives 15.
    return u <= '9' ? u - '0' : (u | 0x20) - 'a' + 10;
}

int chunk_bad(keldon_chunk_decoder* d) noexcept {
    d->state = failed;
    keldon_error_set(KELDON_ERR_SESSION);
    return KELDON_CODEC_BAD;
}

}  // namespace

void keldon_chunk_decoder_init(keldon_chunk_decoder* decoder) noexcept {
    if (decoder != nullptr) {
        *decoder = keldon_chunk_decoder{size_first, 0, 0};
    }
}

int keldon_chunk_decode(keldon_chunk_decoder* decoder, const char* bytes, uint32_t n, uint32_t* used,
                        const char** data_out, uint32_t* length) noexcept {
    if (decoder == nullptr || used == nullptr || data_out == nullptr || length == nullptr ||
        (bytes == nullptr && n > 0)) {
        keldon_error_set(EINVAL);
        return KELDON_CODEC_BAD;
    }
    keldon_chunk_decoder* d = decoder;
    *used = 0;
    *length = 0;
    if (d->state == ended) {
        return KELDON_CODEC_DONE;
    }
    if (d->state == failed) {
        keldon_error_set(KELDON_ERR_SESSION);
        return KELDON_CODEC_BAD;
    }
    uint32_t at = 0;
    while (at < n) {
        char c = bytes[at];
        switch (d->state) {
            case size_first:
            case size_digits: {
                int v = hex_value(c);
                if (v < 0) {
                    if (d->state == size_first) {
                        return chunk_bad(d);
                    }
                    // The byte is not consumed here because it may be the LF itself: "5\n" is a
                    // whole size line.
                    d->state = size_rest;
                    continue;  // the same byte, as part of the rest
                }
                // The shift would push out the top digit once any of the upper four bits is set. A
                // 17th significant digit therefore fails, while leading zeros pass.
                if (d->left > (UINT64_MAX >> 4)) {
                    return chunk_bad(d);
                }
                // "1a" makes left 1, then 1 * 16 + 10 = 26. Each size starts from 0, because the
                // data state is left only when left has run down to 0.
                d->left = (d->left << 4) | static_cast<uint64_t>(v);
                d->state = size_digits;
                break;
            }
            case size_rest:
                if (c == '\n') {
                    d->line = 0;
                    d->state = d->left == 0 ? last_cr : data;
                    ++at;
                    continue;
                }
                break;
            case data: {
                uint64_t avail = n - at;
                // Never 0: the loop guarantees one byte of input, and a chunk of size 0 went to
                // last_cr. It is at most n, so the narrowing loses nothing.
                uint32_t take = static_cast<uint32_t>(avail < d->left ? avail : d->left);
                *data_out = bytes + at;
                *length = take;
                d->left -= take;
                if (d->left == 0) {
                    d->state = data_cr;
                }
                *used = at + take;
                // There is one pointer to fill, so each run of payload ends the call. For
                // "5\r\nhello\r\n0\r\n\r\n" the first call takes 8 bytes and hands out hello; the
                // second takes the other 7 and returns DONE.
                return KELDON_CODEC_DATA;
            }
            case data_cr:
            case last_cr:
                if (c != '\r') {
                    return chunk_bad(d);
                }
                d->state = d->state == data_cr ? data_lf : last_lf;
                ++at;
                continue;
            case data_lf:
                if (c != '\n') {
                    return chunk_bad(d);
                }
                d->state = size_first;
                ++at;
                continue;
            case last_lf:
                if (c != '\n') {
                    return chunk_bad(d);
                }
                d->state = ended;
                *used = at + 1;
                return KELDON_CODEC_DONE;
            default:
                return chunk_bad(d);
        }
        // A byte of the size line.
        if (++d->line > KELDON_CHUNK_LINE_MAX) {
            return chunk_bad(d);
        }
        ++at;
    }
    *used = n;
    return KELDON_CODEC_MORE;
}

uint32_t keldon_chunk_size_line(uint64_t n, char* out) noexcept {
    // The longest result is sixteen digits, CR LF and the NUL, 19 bytes. For 255 it is "ff\r\n"
    // and the count is 4.
    int w = n == 0 ? std::snprintf(out, 24, "0\r\n\r\n")
                   : std::snprintf(out, 24, "%llx\r\n", static_cast<unsigned long long>(n));
    return w > 0 ? static_cast<uint32_t>(w) : 0;
}
