/*
 * Turns FastCGI records into bytes and back, using only memory that the caller passes in. On the
 * way out, the size functions tell the caller how much room to provide, and the put functions then
 * fill it without checking bounds. On the way in, keldon_fcgi_read is a state machine whose whole
 * state lives in the caller's reader, so a record may arrive split at any byte. It is called
 * repeatedly, each time with the bytes that the last call did not take. Content is handed back as
 * pointers into the caller's buffer, which must stay alive while an event or a decoded pair is in
 * use.
 */
#include "gateways/fcgi_record.h"

#include <cstring>

namespace {

void put16(uint8_t* p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Must choose the same form as put_length, since keldon_fcgi_pair_size relies on it to size the
// buffer.
uint32_t length_field_size(uint64_t length) noexcept {
    return length < 128 ? 1 : 4;
}

// Returns the position after the field. For example, 5 becomes the byte 05, and 300 (0x12C)
// becomes 80 00 01 2C.
uint8_t* put_length(uint8_t* p, uint64_t length) noexcept {
    if (length < 128) {
        *p++ = static_cast<uint8_t>(length);
        return p;
    }
    *p++ = static_cast<uint8_t>(0x80 | (length >> 24));
    *p++ = static_cast<uint8_t>(length >> 16);
    *p++ = static_cast<uint8_t>(length >> 8);
    *p++ = static_cast<uint8_t>(length);
    return p;
}

// A length field at the front of the bytes: its size, or 0 when it runs past the end.
size_t get_length(const uint8_t* p, size_t n, uint32_t* length) noexcept {
    if (n == 0) {
        return 0;
    }
    // A clear top bit means the byte is itself the length; a set one marks the four-byte form and
    // is masked off below.
    if ((p[0] & 0x80) == 0) {
        *length = p[0];
        return 1;
    }
    if (n < 4) {
        return 0;
    }
    *length = (static_cast<uint32_t>(p[0] & 0x7f) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
              (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return 4;
}

}  // namespace

void keldon_fcgi_put_header(uint8_t* out, uint8_t type, uint16_t request_id, uint16_t content_length,
                            uint8_t padding_length) noexcept {
    out[0] = KELDON_FCGI_VERSION;
    out[1] = type;
    put16(out + 2, request_id);
    put16(out + 4, content_length);
    out[6] = padding_length;
    out[7] = 0;
}

void keldon_fcgi_put_begin_request(uint8_t* out, uint16_t request_id, uint16_t role, uint8_t flags) noexcept {
    keldon_fcgi_put_header(out, KELDON_FCGI_BEGIN_REQUEST, request_id, 8, 0);
    put16(out + 8, role);
    out[10] = flags;
    std::memset(out + 11, 0, 5);
}

uint64_t keldon_fcgi_pair_size(uint64_t name_length, uint64_t value_length) noexcept {
    // The limit keeps the top bit free for the four-byte mark. Zero is unambiguous as a refusal,
    // because even an empty pair takes two bytes.
    if (name_length > KELDON_FCGI_MAX_PAIR_LENGTH || value_length > KELDON_FCGI_MAX_PAIR_LENGTH) {
        return 0;
    }
    // A 3-byte name with a 200-byte value takes 1 + 4 + 3 + 200 = 208 bytes.
    return length_field_size(name_length) + length_field_size(value_length) + name_length + value_length;
}

uint64_t keldon_fcgi_put_pair(uint8_t* out, const void* name, uint64_t name_length, const void* value,
                              uint64_t value_length) noexcept {
    uint64_t size = keldon_fcgi_pair_size(name_length, value_length);
    if (size == 0) {
        return 0;
    }
    uint8_t* p = put_length(out, name_length);
    // Both length fields come before either text.
    p = put_length(p, value_length);
    if (name_length > 0) {
        std::memcpy(p, name, name_length);
        p += name_length;
    }
    if (value_length > 0) {
        std::memcpy(p, value, value_length);
    }
    return size;
}

uint64_t keldon_fcgi_stream_size(uint64_t content_length, int with_end) noexcept {
    // Rounds up to whole records: 65535 bytes need one, 65536 need two. With the end record, 65536
    // bytes of content take 65536 + 3 * 8 = 65560.
    uint64_t records = (content_length + KELDON_FCGI_MAX_CONTENT - 1) / KELDON_FCGI_MAX_CONTENT;
    return content_length + (records + (with_end ? 1 : 0)) * KELDON_FCGI_HEADER_SIZE;
}

uint64_t keldon_fcgi_put_stream(uint8_t* out, uint8_t type, uint16_t request_id, const void* content,
                                uint64_t content_length, int with_end) noexcept {
    uint8_t* p = out;
    const auto* in = static_cast<const uint8_t*>(content);
    // Empty content skips the loop, because an empty record would end the stream; only with_end
    // may write one.
    while (content_length > 0) {
        uint64_t piece = content_length < KELDON_FCGI_MAX_CONTENT ? content_length : KELDON_FCGI_MAX_CONTENT;
        keldon_fcgi_put_header(p, type, request_id, static_cast<uint16_t>(piece), 0);
        std::memcpy(p + KELDON_FCGI_HEADER_SIZE, in, piece);
        p += KELDON_FCGI_HEADER_SIZE + piece;
        in += piece;
        content_length -= piece;
    }
    if (with_end) {
        keldon_fcgi_put_header(p, type, request_id, 0, 0);
        p += KELDON_FCGI_HEADER_SIZE;
    }
    return static_cast<uint64_t>(p - out);
}

void keldon_fcgi_reader_init(keldon_fcgi_reader* reader, uint16_t request_id) noexcept {
    *reader = keldon_fcgi_reader{};
    reader->request_id = request_id;
}

// One call reports at most one event, so the caller loops, moving on by *used. END can come with
// *used 0, when a record has no padding, so a call is still due after the last byte has been
// taken.
int32_t keldon_fcgi_read(keldon_fcgi_reader* reader, const uint8_t* bytes, size_t n, size_t* used,
                         keldon_fcgi_event* event) noexcept {
    keldon_fcgi_reader& r = *reader;
    *event = keldon_fcgi_event{};
    *used = 0;
    if (r.error != 0) {
        event->kind = KELDON_FCGI_BAD;
        event->error = r.error;
        return KELDON_FCGI_BAD;
    }
    if (!r.in_record) {
        // Takes only what the header still lacks: with 3 bytes gathered and 10 given, it takes 5
        // and leaves 5 as content or later records.
        size_t take = KELDON_FCGI_HEADER_SIZE - r.header_fill;
        take = take < n ? take : n;
        std::memcpy(r.header + r.header_fill, bytes, take);
        r.header_fill += static_cast<uint32_t>(take);
        *used = take;
        if (r.header_fill < KELDON_FCGI_HEADER_SIZE) {
            event->kind = KELDON_FCGI_NEED_MORE;
            return KELDON_FCGI_NEED_MORE;
        }
        // The next record's header has to be gathered from the front again.
        r.header_fill = 0;
        uint16_t id = static_cast<uint16_t>((r.header[2] << 8) | r.header[3]);
        if (r.header[0] != KELDON_FCGI_VERSION) {
            // Kept in the reader, so the stream cannot be resumed after a bad header, whose length
            // field would be needed to find the next record.
            r.error = KELDON_FCGI_BAD_VERSION;
        } else if (id != r.request_id && id != 0) {
            r.error = KELDON_FCGI_BAD_ID;
        }
        if (r.error != 0) {
            event->kind = KELDON_FCGI_BAD;
            event->error = r.error;
            return KELDON_FCGI_BAD;
        }
        r.type = r.header[1];
        r.id = id;
        r.content_left = static_cast<uint32_t>((r.header[4] << 8) | r.header[5]);
        r.padding_left = r.header[6];
        r.in_record = 1;
        event->kind = KELDON_FCGI_RECORD;
        event->type = r.type;
        event->id = r.id;
        event->length = r.content_left;
        event->padding = r.padding_left;
        return KELDON_FCGI_RECORD;
    }
    event->type = r.type;
    event->id = r.id;
    if (r.content_left > 0) {
        if (n == 0) {
            event->kind = KELDON_FCGI_NEED_MORE;
            return KELDON_FCGI_NEED_MORE;
        }
        // Stops at the record's end even when more bytes are given, since what follows is padding
        // or another header.
        uint32_t piece = n < r.content_left ? static_cast<uint32_t>(n) : r.content_left;
        r.content_left -= piece;
        *used = piece;
        event->kind = KELDON_FCGI_CONTENT;
        event->data = bytes;
        event->length = piece;
        return KELDON_FCGI_CONTENT;
    }
    // Reached once the content is used up, possibly over several calls; with no padding it falls
    // straight through to END.
    size_t skip = n < r.padding_left ? n : r.padding_left;
    r.padding_left -= static_cast<uint32_t>(skip);
    *used = skip;
    if (r.padding_left > 0) {
        event->kind = KELDON_FCGI_NEED_MORE;
        return KELDON_FCGI_NEED_MORE;
    }
    r.in_record = 0;
    event->kind = KELDON_FCGI_END;
    return KELDON_FCGI_END;
}

// Becomes true only after END has been returned. A caller that stops on taking the last content
// byte still sees the record as open.
int keldon_fcgi_reader_at_boundary(const keldon_fcgi_reader* reader) noexcept {
    return !reader->in_record && reader->header_fill == 0 ? 1 : 0;
}

int keldon_fcgi_next_pair(const uint8_t* bytes, size_t n, size_t* used, const uint8_t** name,
                          uint32_t* name_length, const uint8_t** value, uint32_t* value_length) noexcept {
    uint32_t nl = 0;
    uint32_t vl = 0;
    size_t a = get_length(bytes, n, &nl);
    if (a == 0) {
        return 0;
    }
    size_t b = get_length(bytes + a, n - a, &vl);
    if (b == 0) {
        return 0;
    }
    size_t head = a + b;
    // Subtracts from the bytes left instead of adding the lengths, so huge lengths cannot wrap
    // around. With n = 10 and head = 2, a name of 5 leaves room for a value of at most 3.
    if (nl > n - head || vl > n - head - nl) {
        return 0;
    }
    *name = bytes + head;
    *name_length = nl;
    *value = bytes + head + nl;
    *value_length = vl;
    *used = head + nl + vl;
    return 1;
}
