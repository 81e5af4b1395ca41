// A buffered reader and writer over a connected socket, for the server's own outgoing
// HTTP exchanges: response lines with a time-out, body bytes (first what the line reader
// buffered, then from the socket), whole requests, and the byte counts of one exchange.
//
// The buffer always holds a NUL after its last byte, so lines handed out are C strings.
// Lines point into the buffer and stay valid until keldon_stream_compact. A stream is
// used by one thread; its lock guards only the two counters' getters.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_mempool;
struct keldon_socket;

inline constexpr uint32_t KELDON_STREAM_DEFAULT_SIZE = 4096;

struct keldon_stream : keldon_object {
    uint32_t fill;          // bytes held in the buffer
    uint32_t position;      // first unread byte
    uint32_t limit;         // buffer size - 1
    uint64_t received;      // bytes the line reader took from the socket
    uint64_t sent;          // bytes written
    keldon_socket* socket;  // retained
    char* buffer;           // in the stream's pool (the heap for a null pool)
    uint32_t bytewise;      // 1: the line reader takes one byte per socket read
    uint32_t end_seen;      // 1 once a socket read found the end of the data or failed
};

// A stream over the socket (retained) with a buffer of size bytes (0: the default), in the
// pool, with its own lock added to the flags. Null on failure: EINVAL for a null socket,
// ENOMEM.
keldon_stream* keldon_stream_new(keldon_mempool* pool, uint32_t flags, keldon_socket* socket,
                                 uint32_t size) noexcept;
// From now on the line reader takes one byte per socket read, so that no byte past the
// line it returns leaves the socket (a CONNECT reply before the tunnel's TLS handshake).
void keldon_stream_set_bytewise(keldon_stream* st) noexcept;
// Moves the unread bytes to the front (or empties the buffer) and zeroes both counters;
// a kept-alive connection's next exchange begins with it. Lines handed out before become
// invalid.
void keldon_stream_compact(keldon_stream* st) noexcept;
// One line ending in LF, waiting up to timeout_ms (negative: without limit) in all. The
// line (its LF and a CR before it dropped, NUL-terminated in the buffer) is returned
// through *line. With no_lookahead 0 a non-empty line is only taken once a byte after its
// LF has arrived. 1/0: KELDON_ERR_TIMEOUT when the time ran out before the line was
// complete, EPIPE when the peer closed (or the stream had ended), ENOSPC when the line
// does not fit in the buffer, the socket's error; EINVAL for null arguments.
int keldon_stream_read_line(keldon_stream* st, char** line, int no_lookahead, int32_t timeout_ms) noexcept;
// Up to n bytes: the buffered ones first, then, when they do not suffice, one socket read
// (keldon_socket_read_timed: one wait of up to timeout_ms). The count, or -1 when nothing
// came (the last error tells why). Once a socket read failed or found the end, the stream
// has ended: later calls return what is still buffered, then -1 at once.
int32_t keldon_stream_read(keldon_stream* st, void* buf, uint32_t n, int32_t timeout_ms) noexcept;
// Writes all n bytes (each send with the socket's time-out, repeated after EINTR) and adds
// them to the bytes sent. 1/0: EPIPE for any failure, EINVAL for null arguments.
int keldon_stream_write(keldon_stream* st, const void* bytes, uint32_t n) noexcept;
// One wait of up to timeout_ms and one socket read into the buffer. 1/0: EPIPE when the
// stream has ended, nothing came in time or the peer closed; ENOSPC when the buffer is
// full; the wait's or the read's error.
int keldon_stream_fill(keldon_stream* st, int32_t timeout_ms) noexcept;
// The socket (borrowed); null for null.
keldon_socket* keldon_stream_socket(const keldon_stream* st) noexcept;
// 1 while no end was seen; 0 for null.
int keldon_stream_is_open(const keldon_stream* st) noexcept;
// The counters under the stream's lock; -1 for null.
int64_t keldon_stream_bytes_received(keldon_stream* st) noexcept;
int64_t keldon_stream_bytes_sent(keldon_stream* st) noexcept;
