// HTTP/2 sessions over nghttp2. A TLS connection that agreed on "h2" runs one session on
// its own thread: that thread alone reads the socket, feeds nghttp2, writes what nghttp2
// produces and serves its callbacks. Every request stream gets a worker thread that runs
// its request through the ordinary pipeline (a worker that finishes takes the session's
// next waiting stream before it goes back to the thread cache); workers never touch the
// socket. Response
// heads and body bytes are handed to the session thread, request-body bytes travel the
// other way through a per-stream buffer.
//
// Thread rules: nghttp2 is only called under the session lock, which the session thread
// holds whenever it is inside nghttp2 (so every callback runs under it). A worker waits
// only outside the lock and never inside a callback; the session thread never waits for
// a worker, so a handler that does not read its body cannot stall the connection.
#pragma once

#include <cstdint>

#include "runtime/object.h"
#include "runtime/thread.h"

struct nghttp2_session;
struct nghttp2_session_callbacks;
struct keldon_conn;
struct keldon_host;
struct keldon_mempool;
struct keldon_registry;
struct keldon_request;
struct keldon_string;
struct keldon_h2_stream;

// Bytes of the socket input buffer of a session.
inline constexpr uint32_t KELDON_H2_INPUT_SIZE = 16384;
// RST_STREAM codes the engine sends.
inline constexpr uint32_t KELDON_H2_INTERNAL_ERROR = 2;
inline constexpr uint32_t KELDON_H2_REFUSED_STREAM = 7;
inline constexpr uint32_t KELDON_H2_CANCEL = 8;
inline constexpr uint32_t KELDON_H2_HTTP_1_1_REQUIRED = 13;

// Idle states of a session besides 0 (busy) and a start second of the idle time (> 0).
inline constexpr int32_t KELDON_H2_NOTICE_SENT = -2;
inline constexpr int32_t KELDON_H2_TERMINATED = -3;
// How many skipped stream id ranges and early-answered streams a session remembers.
inline constexpr uint32_t KELDON_H2_ID_MEMORY = 16;

// One session, on the connection thread's stack while it runs.
struct keldon_h2_session {
    keldon_h2_stream* streams;  // newest first
    void* write_context;        // given to the write routine, which ignores it
    nghttp2_session* session;
    keldon_conn* conn;
    keldon_mutex lock;     // guards nghttp2, the stream list and the streams' shared fields
    int32_t idle;          // 0, the second the session became idle, or a state above
    keldon_mempool* pool;  // null: streams and buffers come from the heap
    uint8_t* input;        // KELDON_H2_INPUT_SIZE bytes of socket input
    uint32_t input_fill;
    uint32_t input_used;
    uint8_t* output;  // frames gathered for one socket write
    uint32_t output_fill;
    uint32_t stream_count;  // records alive whose response has not ended, with or without a nghttp2 stream
    uint32_t stream_limit;  // most records alive at once; more are refused
    uint32_t idle_timeout;  // seconds
    uint32_t header_limit;  // bytes of header fields per request
    uint32_t io_timeout;    // ms a hand-over may wait without a byte taken
    uint32_t body_limit;    // most unread body bytes of a stream: its window
    keldon_llevent gone;    // set when the last stream record is freed
    int32_t reading;        // the session thread waits for socket input (atomic)
    int32_t lock_made;
    // Client stream ids, which only grow: the highest opened, the ranges skipped on the
    // way (a HEADERS frame on one is a connection error, RFC 9113 section 5.1.1), and the
    // streams reset because their response ended before their request (a trailer without
    // END_STREAM on one is still a stream error). Both kept for the latest few.
    int32_t last_opened;
    int32_t skipped[KELDON_H2_ID_MEMORY][2];
    uint32_t skipped_next;
    int32_t answered_early[KELDON_H2_ID_MEMORY];
    uint32_t answered_next;
    uint32_t stall_check_ms;  // tick-clock ms of the last look for stalled output of left streams
    // Streams whose header block is complete and that wait for a worker, oldest first. A
    // worker that finishes its stream takes the next one from here instead of leaving, so
    // a busy session keeps one thread going rather than waking one per stream. A stream
    // waits here only briefly: when the oldest has waited a few milliseconds another
    // worker starts, and when no worker took one for that long (all held by slow
    // streams) every waiting stream gets a thread of its own.
    keldon_h2_stream* ready;
    keldon_h2_stream* ready_last;
    uint32_t workers;   // threads serving this session's streams now
    uint32_t taken_ms;  // tick-clock ms a worker last started or took a stream
};

// One request stream, on the heap.
struct keldon_h2_stream {
    keldon_h2_stream* prev;
    keldon_h2_stream* next;
    keldon_h2_session* session;  // null once detached
    int32_t id;
    // In the stream's pool, version 2.0, h2_stream pointing back here; made by the worker,
    // which alone writes the field (atomically: the session's walks read it meanwhile).
    keldon_request* request;
    // Body bytes a worker handed over and nghttp2 has not taken yet; end marks the end.
    const uint8_t* pending;
    uint64_t pending_length;
    int32_t pending_end;
    // Request-body bytes received and not yet read; bounded by the stream's window, which
    // only opens again as the worker reads.
    uint8_t* body;
    uint32_t body_available;
    uint32_t body_offset;
    uint32_t body_capacity;
    int32_t body_complete;        // the peer ended the stream
    int32_t body_unsized;         // a body without Content-Length: it ends with the stream
    keldon_llevent body_data;     // set when body bytes came or the body ended
    keldon_llevent output_taken;  // set when nghttp2 took all pending output
    int32_t reset;                // closed, reset or the session ends: no more output or input
    int32_t closed;               // nghttp2 closed it, or a reset of ours is out: no more frames
    int32_t head_submitted;
    int32_t ended;  // the end of the response body was produced
    keldon_mempool* pool;
    keldon_registry* registry;
    keldon_thread* worker;  // null until started, and again while the record is being freed
    int32_t leaving;        // being freed by its worker: nobody else frees it
    keldon_string* path;    // :path, applied once the header block is complete
    uint32_t header_count;
    uint64_t header_bytes;
    // Small body pieces copied by the worker (at most 16384 bytes, kept with the record), so
    // that the worker goes on, and leaves, without waiting for the session to take them.
    uint8_t* copy;
    uint32_t copy_capacity;
    // A static file's head held back (nghttp2_nv entries in the stream's pool) with the body
    // gathered behind it in copy (held_length bytes, unseen by the session): both are
    // submitted at once, in one hold of the session lock.
    void* held_head;
    uint32_t held_count;
    uint32_t held_length;
    // The header block's fields as they came (name NUL value NUL, one after the other),
    // built into the request by the worker: the session thread, whose lock every worker
    // needs, only gathers them. Freed once the request is built.
    char* fields;
    uint32_t fields_length;
    uint32_t fields_capacity;
    int32_t started;       // the worker was started
    int32_t worker_done;   // the worker has left; the session frees the record when nghttp2 is done with it
    uint32_t progress_ms;  // tick-clock ms of the last hand-over or of bytes taken from pending output
    keldon_h2_stream* ready_next;  // on the session's list of streams waiting for a worker
    int32_t waiting;               // on that list
    uint32_t waiting_ms;           // tick-clock ms it was put there
};

// The callback set every session of a server uses (the server makes it once); also
// installs the stream routines of the output chain. Null with ENOMEM.
nghttp2_session_callbacks* keldon_h2_callbacks_new() noexcept;
// Frees a set made by keldon_h2_callbacks_new; nothing for null.
void keldon_h2_callbacks_free(nghttp2_session_callbacks* callbacks) noexcept;

// Runs the session to its end on the calling (connection) thread: SETTINGS with the
// stream limit and window (only the stream limit when the window is the protocol's
// 65535), turns of sending and receiving, the idle shutdown after idle_timeout seconds
// without a stream, and at the end a wait until every stream worker has finished. 1 when
// the session ran, 0 when it could not be set up (ENOMEM, KELDON_ERR_SESSION).
int keldon_h2_session_run(keldon_conn* conn, void* write_context, nghttp2_session_callbacks* callbacks,
                          uint32_t idle_timeout, uint32_t max_streams, uint32_t initial_window) noexcept;
// Zeroes the record, links it with the connection, makes the lock and the buffers. 1/0.
int keldon_h2_session_init(keldon_h2_session* session, keldon_conn* conn, void* write_context) noexcept;
// Marks every stream reset and wakes its worker; 0 while streams remain. With none
// left: deletes the nghttp2 session, unlinks the connection, frees the buffers, 1.
int keldon_h2_session_end(keldon_h2_session* session) noexcept;
// Under the lock: the request (borrowed) of the index-th stream, newest first; 0 and
// null past the end.
int keldon_h2_session_request_at(keldon_h2_session* session, uint32_t index, keldon_request** out) noexcept;
// Under the lock: every stream is marked reset, its waits end and its worker is asked to
// stop (never cancelled). Nothing for null.
void keldon_h2_session_cancel_workers(keldon_h2_session* session) noexcept;
// Under the lock: 1 when a stream's request is on the host.
int keldon_h2_session_uses_host(keldon_h2_session* session, keldon_host* host) noexcept;
// Under the lock of the session: a record with its events, put at the front of the list;
// its worker makes the stream's pool, registry and request. Null on failure (nothing
// stays made).
keldon_h2_stream* keldon_h2_stream_new(keldon_h2_session* session, int32_t stream_id) noexcept;
// Unlinks the record (under the session lock) and frees it with its request, pool and
// registry. Called by the stream's worker after it restored its own pool and registry,
// or by the session thread for a record that never got a worker.
void keldon_h2_stream_free(keldon_h2_stream* stream) noexcept;
int32_t keldon_h2_stream_id(const keldon_h2_stream* stream) noexcept;
// The connection's serial number; 0 when detached.
uint64_t keldon_h2_stream_connection_serial(const keldon_h2_stream* stream) noexcept;

// Worker side. Submits the response head of the stream's request (connection-specific
// fields left out); a static file's head is held back until its body is written or ends,
// and leaves with it. 1; 0 when the stream is reset or the head cannot be submitted (the
// stream is then reset).
int keldon_h2_send_headers(keldon_h2_stream* stream) noexcept;
// Hands n body bytes to the session thread and waits until nghttp2 has taken them; a
// piece of at most 16384 bytes is copied instead, once the previous one was taken, and
// the call returns at once. Null and 0 hand over the end of the body (the last DATA frame)
// without waiting. n, or -1: EPIPE once the stream is reset or the session ends,
// KELDON_ERR_TIMEOUT when the peer took nothing for the server's request time-out (the
// stream is then reset; the session resets a stream whose worker has left alike).
int64_t keldon_h2_stream_write(keldon_h2_stream* stream, const void* bytes, uint64_t n) noexcept;
// The interim response ":status 100". 1 when submitted; 0 when the stream is reset or
// the submission failed (the stream is then reset).
int keldon_h2_send_continue(keldon_h2_stream* stream) noexcept;
// RST_STREAM with INTERNAL_ERROR; the worker's waits end.
void keldon_h2_stream_reset(keldon_h2_stream* stream) noexcept;
// Up to n request-body bytes, waiting at most timeout_ms for some: the count, 0 at the
// end of the body, -1 with EPIPE (reset, session ended), KELDON_ERR_TIMEOUT or
// ECANCELED (the worker was asked to stop).
int64_t keldon_h2_stream_read(keldon_h2_stream* stream, void* buffer, uint64_t n,
                              uint32_t timeout_ms) noexcept;

// Stores one received header field on the request (pseudo-headers included). 1; 0 when
// the field is refused (the stream is then reset).
int keldon_h2_request_header(keldon_request* request, const char* name, const char* value) noexcept;
// 1 when the request came on a stream with a body but without Content-Length: its body
// is read up to the end of the stream.
int keldon_h2_request_body_unsized(const keldon_request* request) noexcept;
// For such a body: reads it whole (at most limit bytes) into the request's in-memory
// body, which then has a Content-Length. 1 (also when there is nothing to do); 0 with
// status 413 and E2BIG over the limit, or the reader's error.
int keldon_h2_request_read_body(keldon_request* request, uint64_t limit) noexcept;
// nghttp2_submit_settings of the session loop: 0, or -1 (KELDON_ERR_SESSION).
int keldon_h2_submit_settings(keldon_h2_session* session, uint32_t max_streams,
                              uint32_t initial_window) noexcept;
