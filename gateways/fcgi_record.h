// FastCGI records (protocol version 1) as bytes, apart from any socket: the writer puts
// record headers, the BEGIN_REQUEST record, name-value pairs and whole streams into a
// caller's buffer; the reader takes the bytes a peer sent, in pieces of any size, and
// hands back each record's header, its content in pieces and its end, checking every
// header before anything of the record is used; the pair decoder reads name-value pairs
// from a record's content without reading past its end.
//
// A record is an 8-byte header (version, type, request id and content length, both most
// significant byte first, padding length, one reserved byte), the content and the padding.
// A name or value length below 128 takes one byte, any other four bytes, most significant
// first, the top bit of the first set.
//
// Pure functions over memory: any thread, no last error.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t KELDON_FCGI_VERSION = 1;
inline constexpr uint32_t KELDON_FCGI_HEADER_SIZE = 8;
// Most content bytes one record carries.
inline constexpr uint32_t KELDON_FCGI_MAX_CONTENT = 65535;
// Longest name or value a pair can carry (31 bits).
inline constexpr uint64_t KELDON_FCGI_MAX_PAIR_LENGTH = 0x7fffffff;

// Record types.
inline constexpr uint8_t KELDON_FCGI_BEGIN_REQUEST = 1;
inline constexpr uint8_t KELDON_FCGI_ABORT_REQUEST = 2;
inline constexpr uint8_t KELDON_FCGI_END_REQUEST = 3;
inline constexpr uint8_t KELDON_FCGI_PARAMS = 4;
inline constexpr uint8_t KELDON_FCGI_STDIN = 5;
inline constexpr uint8_t KELDON_FCGI_STDOUT = 6;
inline constexpr uint8_t KELDON_FCGI_STDERR = 7;
inline constexpr uint8_t KELDON_FCGI_DATA = 8;
inline constexpr uint8_t KELDON_FCGI_GET_VALUES = 9;
inline constexpr uint8_t KELDON_FCGI_GET_VALUES_RESULT = 10;
inline constexpr uint8_t KELDON_FCGI_UNKNOWN_TYPE = 11;
// The server's own record type: the hosts' path aliases, sent to applications that ask.
inline constexpr uint8_t KELDON_FCGI_ALIASES = 12;

// Roles of BEGIN_REQUEST.
inline constexpr uint16_t KELDON_FCGI_RESPONDER = 1;

// ---- writer --------------------------------------------------------------------------

// Writes the 8 header bytes at out.
void keldon_fcgi_put_header(uint8_t* out, uint8_t type, uint16_t request_id, uint16_t content_length,
                            uint8_t padding_length) noexcept;
// Writes the 16 bytes of a BEGIN_REQUEST record (header and body) at out.
void keldon_fcgi_put_begin_request(uint8_t* out, uint16_t request_id, uint16_t role, uint8_t flags) noexcept;
// Bytes a pair of these lengths takes (length fields and texts); 0 when a length is above
// KELDON_FCGI_MAX_PAIR_LENGTH.
uint64_t keldon_fcgi_pair_size(uint64_t name_length, uint64_t value_length) noexcept;
// Writes one pair at out, which has room for keldon_fcgi_pair_size bytes; the bytes
// written (0, writing nothing, when a length is too long).
uint64_t keldon_fcgi_put_pair(uint8_t* out, const void* name, uint64_t name_length, const void* value,
                              uint64_t value_length) noexcept;
// Bytes keldon_fcgi_put_stream writes for that much content.
uint64_t keldon_fcgi_stream_size(uint64_t content_length, int with_end) noexcept;
// Writes the content as consecutive records of the type and id, each carrying at most
// KELDON_FCGI_MAX_CONTENT bytes without padding (no record for empty content), then, with
// with_end, one empty record that ends the stream. out has room for keldon_fcgi_stream_size
// bytes; the bytes written.
uint64_t keldon_fcgi_put_stream(uint8_t* out, uint8_t type, uint16_t request_id, const void* content,
                                uint64_t content_length, int with_end) noexcept;

// ---- reader --------------------------------------------------------------------------

// What keldon_fcgi_read found.
inline constexpr int32_t KELDON_FCGI_NEED_MORE = 0;  // every byte taken, nothing to report yet
inline constexpr int32_t KELDON_FCGI_RECORD = 1;     // a header: type, id, length, padding
inline constexpr int32_t KELDON_FCGI_CONTENT = 2;    // a piece of the record's content: data, length
inline constexpr int32_t KELDON_FCGI_END = 3;        // the record's content and padding are through
inline constexpr int32_t KELDON_FCGI_BAD = -1;       // a header that cannot be used: error says why

// Reasons of KELDON_FCGI_BAD.
inline constexpr int32_t KELDON_FCGI_BAD_VERSION = 1;  // the version is not 1
inline constexpr int32_t KELDON_FCGI_BAD_ID = 2;       // a request id that is neither the reader's nor 0

// The reader's state; zero it (or use keldon_fcgi_reader_init) before the first byte.
struct keldon_fcgi_reader {
    uint16_t request_id;  // records of this id and management records (id 0) are accepted
    uint8_t header[KELDON_FCGI_HEADER_SIZE];
    uint32_t header_fill;  // header bytes gathered so far
    uint8_t type;          // of the current record
    uint16_t id;
    uint32_t content_left;  // content bytes of the current record still to come
    uint32_t padding_left;
    int32_t in_record;  // 1 from a complete header to the end of its padding
    int32_t error;      // once set, every later call reports it again
};

// What the reader reports of each record, in order: RECORD, its content in CONTENT pieces
// (none for empty content), then END once the padding is skipped too.
struct keldon_fcgi_event {
    int32_t kind;  // one of the results above
    uint8_t type;
    uint16_t id;
    uint32_t length;      // RECORD: the content length; CONTENT: the piece's length
    uint32_t padding;     // RECORD: the padding length
    const uint8_t* data;  // CONTENT: the piece, inside the bytes given
    int32_t error;        // BAD: the reason
};

void keldon_fcgi_reader_init(keldon_fcgi_reader* reader, uint16_t request_id) noexcept;
// Takes bytes from the front of the n given and reports the next event; *used tells how
// many were taken (all of them for NEED_MORE; the rest is for the next call). A header
// whose version is not 1, or whose id is neither the reader's nor 0, gives BAD and takes
// nothing more, now or later.
int32_t keldon_fcgi_read(keldon_fcgi_reader* reader, const uint8_t* bytes, size_t n, size_t* used,
                         keldon_fcgi_event* event) noexcept;
// 1 when the reader stands between two records (nothing of a record pending), so that an
// end of the stream here cuts no record short.
int keldon_fcgi_reader_at_boundary(const keldon_fcgi_reader* reader) noexcept;

// ---- pairs ---------------------------------------------------------------------------

// The pair at the front of the n bytes: 1 with its parts (pointers into the bytes) and
// *used its size; 0 when its length fields or texts would run past the end.
int keldon_fcgi_next_pair(const uint8_t* bytes, size_t n, size_t* used, const uint8_t** name,
                          uint32_t* name_length, const uint8_t** value, uint32_t* value_length) noexcept;
