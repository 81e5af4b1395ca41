// The wire codecs of the upstream HTTP/1.x client, kept apart from any socket: the parser
// of an answer's head (status line and header fields), the decision how its body is framed,
// and the decoder of a chunked body. Each takes bytes in pieces of any size, as they come
// off a connection, and never looks past what it was given: the caller feeds the bytes it
// has, learns how many were taken, and keeps the rest for what follows (the body after a
// head, the next answer after a body).
//
// Limits (every one a malformed answer when passed): a head line of at most
// KELDON_UPSTREAM_LINE_MAX bytes, at most KELDON_UPSTREAM_HEADERS_MAX lines in one head
// (empty lines before the status line included), a chunk-size line of at most
// KELDON_CHUNK_LINE_MAX bytes.
//
// A record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_mempool;
struct keldon_string;
struct keldon_strmap;

inline constexpr uint32_t KELDON_UPSTREAM_LINE_MAX = 16384;
inline constexpr uint32_t KELDON_UPSTREAM_HEADERS_MAX = 100;
inline constexpr uint32_t KELDON_CHUNK_LINE_MAX = 1024;

// Results of the feeding routines.
inline constexpr int KELDON_CODEC_MORE = 0;   // every byte taken, the unit is not complete
inline constexpr int KELDON_CODEC_DONE = 1;   // complete; *used bytes belong to it
inline constexpr int KELDON_CODEC_DATA = 2;   // chunk decoder: payload bytes handed out
inline constexpr int KELDON_CODEC_BAD = -1;   // malformed: last error KELDON_ERR_SESSION
inline constexpr int KELDON_CODEC_FAIL = -2;  // out of memory (ENOMEM)

// ---- answer heads ---------------------------------------------------------------------------

inline constexpr uint32_t KELDON_HEAD_STATUS_LINE = 0;
inline constexpr uint32_t KELDON_HEAD_FIELDS = 1;
inline constexpr uint32_t KELDON_HEAD_COMPLETE = 2;
inline constexpr uint32_t KELDON_HEAD_MALFORMED = 3;

struct keldon_upstream_head {
    uint32_t state;  // KELDON_HEAD_*
    uint32_t major;  // of "HTTP/major.minor"
    uint32_t minor;
    uint32_t status;        // 100..999
    uint32_t lines;         // lines completed so far, empty ones before the status line included
    keldon_string* line;    // the line being gathered (owned)
    keldon_strmap* fields;  // header fields in arrival order, names without regard to case (owned)
};

// Prepares the record with an empty line and field list in the pool (null: the heap;
// never listed in a registry). 1/0 with ENOMEM (the record is then cleared).
int keldon_upstream_head_init(keldon_upstream_head* head, keldon_mempool* pool) noexcept;
// Releases the line and the list; the record is cleared. Null is ignored.
void keldon_upstream_head_free(keldon_upstream_head* head) noexcept;
// Empties the record for the next head on the same connection (after an interim 1xx).
void keldon_upstream_head_reset(keldon_upstream_head* head) noexcept;
// Takes bytes of the head. Lines end in LF, a CR before it dropped; empty lines before the
// status line are skipped. The status line is "HTTP/" major "." minor (1 to 3 digits each),
// blanks, a status of three digits from 100, then blanks and a reason phrase, which is
// ignored. A field line is split at its first ":" (keldon_http_header_split), blanks
// around the value dropped; the name must be a token and the value free of control bytes
// (keldon_http_header_valid: a folded line fails); a field without a value is skipped.
// The empty line after the fields completes the head.
// KELDON_CODEC_MORE with *used = n; KELDON_CODEC_DONE with *used = the bytes up to and
// including the head's last LF; KELDON_CODEC_BAD (KELDON_ERR_SESSION; *used unspecified);
// KELDON_CODEC_FAIL (ENOMEM). A complete or malformed head takes nothing more (DONE or BAD
// again with *used 0). EINVAL (as BAD) for null arguments.
int keldon_upstream_head_feed(keldon_upstream_head* head, const char* bytes, uint32_t n,
                              uint32_t* used) noexcept;

// ---- body framing ---------------------------------------------------------------------------

inline constexpr uint32_t KELDON_BODY_NONE = 0;     // no body follows the head
inline constexpr uint32_t KELDON_BODY_LENGTH = 1;   // exactly length bytes
inline constexpr uint32_t KELDON_BODY_CHUNKED = 2;  // chunked coding
inline constexpr uint32_t KELDON_BODY_CLOSE = 3;    // everything until the peer closes

struct keldon_body_framing {
    uint32_t kind;    // KELDON_BODY_*
    uint64_t length;  // for KELDON_BODY_LENGTH
};

// How the body of a complete head is framed. no_body: the request was HEAD (or the caller
// reads no body). No body for statuses 100-199, 204 and 304 either. For HTTP/1.1 and later:
// a Content-Length of decimal digits gives the length; without one, a Transfer-Encoding
// equal to "chunked" (any case) gives chunked coding; with neither the body runs until the
// close. HTTP/1.0 and earlier: until the close, whatever the fields say.
// The result is 0 with the framing set, or the status that refuses the head: 503 for one
// framing too many (both Content-Length and Transfer-Encoding, or two Content-Length fields
// whose values differ), 504 for a Content-Length that is empty or not decimal or a
// Transfer-Encoding other than "chunked", 413 for a Content-Length beyond 64 bits. These
// checks run whether a body follows or not. A repeated Content-Length of the same value
// is taken once (the copies are removed from the fields). 500 (EINVAL) for null arguments
// or a head that is not complete.
uint32_t keldon_upstream_body_framing(keldon_upstream_head* head, int no_body,
                                      keldon_body_framing* framing) noexcept;

// ---- chunked bodies -------------------------------------------------------------------------

struct keldon_chunk_decoder {
    uint32_t state;  // position in the framing
    uint32_t line;   // bytes of the size line so far
    uint64_t left;   // data bytes still to come in this chunk, or the size being read
};

// A decoder at the start of a body.
void keldon_chunk_decoder_init(keldon_chunk_decoder* decoder) noexcept;
// Decodes from the input. A chunk is a size line (hexadecimal digits first, anything after
// them up to the LF ignored), that many data bytes and exactly CR LF. The last chunk, of
// size 0, must be followed at once by CR LF: no trailer fields are accepted. Results:
//   KELDON_CODEC_DATA   *data, *length: payload bytes inside the input (never 0 bytes);
//                       *used: the bytes taken so far, the payload included. Call again
//                       with the input after *used.
//   KELDON_CODEC_MORE   every byte taken (*used = n), the body goes on.
//   KELDON_CODEC_DONE   the body ended; *used: the bytes up to its final LF.
//   KELDON_CODEC_BAD    a size that is not hexadecimal or does not fit 64 bits, a size line
//                       over KELDON_CHUNK_LINE_MAX bytes, other bytes than CR LF after a
//                       chunk (KELDON_ERR_SESSION).
// An ended or failed decoder gives DONE or BAD again with *used 0. BAD with EINVAL for null
// arguments.
int keldon_chunk_decode(keldon_chunk_decoder* decoder, const char* bytes, uint32_t n, uint32_t* used,
                        const char** data, uint32_t* length) noexcept;
// Writes the size line of a chunk of n bytes ("%x\r\n", n above 0) or of the last chunk
// ("0\r\n\r\n", n 0) into out, which holds at least 24 bytes. The count written.
uint32_t keldon_chunk_size_line(uint64_t n, char* out) noexcept;
