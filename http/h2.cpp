#include "http/h2.h"

#include <nghttp2/nghttp2.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/conn.h"
#include "http/detail/output.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;

namespace {

// Frames gathered for one socket write: many small frames (a busy connection's HEADERS,
// WINDOW_UPDATE and short DATA) then leave in one TLS record instead of one each.
constexpr uint32_t kOutputSize = 65536;
// Longest wait of the session thread for socket input before it looks at its streams.
constexpr int32_t kReadWaitMs = 1000;
// Longest single wait of a worker, so that a stop request is noticed.
constexpr uint32_t kWaitSliceMs = 1000;
constexpr uint32_t kBodyStep = 16384;
constexpr uint32_t kProtocolWindow = 65535;
constexpr uint32_t kDefaultIoTimeout = 10000;
constexpr uint64_t kWholeBodyPiece = 16384;
// Longest wait of a stream for one of its session's workers before another starts; when
// no worker took a stream for as long (all busy with slow ones), each waiting stream gets
// a thread of its own.
constexpr uint32_t kWaitingMs = 5;
// Workers a session starts at once. One keeps a loaded session's hand-overs (each a wake of
// another thread, dear on most machines) to a minimum; more start as streams wait.
constexpr uint32_t kWorkersAtOnce = 1;

// ---- small helpers -----------------------------------------------------------------------

using steady = std::chrono::steady_clock;

// Milliseconds of the monotonic clock since the time point.
uint64_t ms_since(steady::time_point start) noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// The session lock, held for a scope; unlock()/lock() let the holder step out of it.
class session_guard {
public:
    explicit session_guard(keldon_h2_session* s) noexcept : s_(s) { lock(); }
    ~session_guard() { unlock(); }
    session_guard(const session_guard&) = delete;
    session_guard& operator=(const session_guard&) = delete;
    void lock() noexcept {
        if (!held_) {
            held_ = keldon_mutex_lock(&s_->lock) == 1;
        }
    }
    void unlock() noexcept {
        if (held_) {
            keldon::detail::error_keeper keep;
            keldon_mutex_unlock(&s_->lock);
            held_ = false;
        }
    }
    bool held() const noexcept { return held_; }

private:
    keldon_h2_session* s_;
    bool held_ = false;
};

// Makes the stream's pool and registry current while the calling thread works for the
// stream: the session thread while it builds the request (so that what it allocates lives
// and is listed with the request), the worker while it serves it (its registry then also
// marked as a request's, as the HTTP/1 loop marks its own).
class stream_scope {
public:
    stream_scope(keldon_h2_stream* st, bool worker) noexcept
        : registry_made_(worker ? st->registry : nullptr) {
        pool_ = keldon_thread_get_pool(KELDON_CURRENT);
        registry_ = keldon_thread_get_registry(KELDON_CURRENT);
        // The context releases what it held when another object takes its place.
        if (pool_ != nullptr) {
            keldon_object_retain(pool_);
        }
        if (registry_ != nullptr) {
            keldon_object_retain(registry_);
        }
        keldon_thread_set_pool(st->pool, KELDON_CURRENT);
        keldon_thread_set_registry(st->registry, KELDON_CURRENT);
        if (registry_made_ != nullptr) {
            keldon_object_set_flag8(registry_made_, 1);
        }
    }
    ~stream_scope() {
        keldon::detail::error_keeper keep;
        if (registry_made_ != nullptr) {
            keldon_registry_end_scope(registry_made_);
            keldon_object_set_flag8(registry_made_, 0);
        }
        keldon_thread_set_pool(pool_, KELDON_CURRENT);
        keldon_thread_set_registry(registry_, KELDON_CURRENT);
        if (pool_ != nullptr) {
            keldon_object_release(pool_);
        }
        if (registry_ != nullptr) {
            keldon_object_release(registry_);
        }
    }
    stream_scope(const stream_scope&) = delete;
    stream_scope& operator=(const stream_scope&) = delete;

private:
    keldon_mempool* pool_;
    keldon_registry* registry_;
    keldon_registry* registry_made_;
};

keldon_h2_stream* stream_of(nghttp2_session* ng, int32_t id) noexcept {
    return static_cast<keldon_h2_stream*>(nghttp2_session_get_stream_user_data(ng, id));
}

bool has_pending(const keldon_h2_stream* st) noexcept {
    return st->pending_length > 0 || st->pending_end;
}

// A copy of a small body piece: the worker goes on at once instead of waiting for the
// session thread to take the piece, and the end of the body can leave with it in one
// frame. Kept with the stream record, so that the worker may leave before it is sent.
constexpr uint64_t kCopyLimit = 16384;

// Room for n bytes of copy after the first `at`; false when they would pass the limit or
// no memory is left.
bool copy_room(keldon_h2_stream* st, uint64_t at, uint64_t n) noexcept {
    uint64_t need = at + n;
    if (need > kCopyLimit) {
        return false;
    }
    if (need <= st->copy_capacity) {
        return true;
    }
    // Most answers are small: the copy grows with them, doubling, up to the limit.
    uint64_t cap = st->copy_capacity == 0 ? 4096 : uint64_t{st->copy_capacity} * 2;
    while (cap < need) {
        cap *= 2;
    }
    cap = cap < kCopyLimit ? cap : kCopyLimit;
    auto* grown = static_cast<uint8_t*>(std::realloc(st->copy, cap));
    if (grown == nullptr) {
        return false;
    }
    st->copy = grown;
    st->copy_capacity = static_cast<uint32_t>(cap);
    return true;
}

// Nothing is pending on the stream any more: hand-overs wait for this, and the stall rule
// counts from the last time it moved.
void note_progress(keldon_h2_stream* st) noexcept {
    st->progress_ms = keldon_clock_ms();
}

// Every wait of the stream's worker ends.
void mark_reset(keldon_h2_stream* st) noexcept {
    st->reset = 1;
    keldon_llevent_set(&st->body_data);
    keldon_llevent_set(&st->output_taken);
}

// RST_STREAM once per stream, and none for a stream nghttp2 has closed already. Under
// the session lock.
void submit_reset(keldon_h2_stream* st, uint32_t code) noexcept {
    keldon_h2_session* s = st->session;
    if (!st->closed && s != nullptr && s->session != nullptr) {
        nghttp2_submit_rst_stream(s->session, NGHTTP2_FLAG_NONE, st->id, code);
    }
    st->closed = 1;
}

// Only a session thread waiting for socket input needs the signal: a busy one looks at
// its streams again before it waits (it sets the flag under the lock, after its last
// look), and a wake sent just before its wait is kept for it.
void wake_session(keldon_h2_stream* st) noexcept {
    if (st->session != nullptr &&
        std::atomic_ref<int32_t>(st->session->reading).load(std::memory_order_acquire) != 0) {
        keldon::detail::error_keeper keep;
        keldon_conn_wake(st->session->conn);
    }
}

// ---- streams waiting for a worker (under the session lock) ---------------------------------

void put_waiting(keldon_h2_session* s, keldon_h2_stream* st) noexcept {
    st->ready_next = nullptr;
    st->waiting = 1;
    st->waiting_ms = keldon_clock_fine_ms();
    if (s->ready_last != nullptr) {
        s->ready_last->ready_next = st;
    } else {
        s->ready = st;
    }
    s->ready_last = st;
}

keldon_h2_stream* take_waiting(keldon_h2_session* s) noexcept {
    keldon_h2_stream* st = s->ready;
    if (st != nullptr) {
        s->ready = st->ready_next;
        if (s->ready == nullptr) {
            s->ready_last = nullptr;
        }
        st->ready_next = nullptr;
        st->waiting = 0;
    }
    return st;
}

// A waiting stream that goes before a worker took it (reset, the session ends). The
// list is at most the session's stream limit long.
void drop_waiting(keldon_h2_session* s, keldon_h2_stream* st) noexcept {
    if (!st->waiting) {
        return;
    }
    keldon_h2_stream* prev = nullptr;
    for (keldon_h2_stream* at = s->ready; at != nullptr; prev = at, at = at->ready_next) {
        if (at == st) {
            (prev != nullptr ? prev->ready_next : s->ready) = st->ready_next;
            if (s->ready_last == st) {
                s->ready_last = prev;
            }
            break;
        }
    }
    st->ready_next = nullptr;
    st->waiting = 0;
}

// Frees the record of a stream whose worker never started; the session thread holds the
// lock. The request never served anything on the connection, so it is let go without it.
void free_unstarted(keldon_h2_stream* st) noexcept {
    if (st->request != nullptr) {
        st->request->conn = nullptr;
    }
    keldon_h2_stream_free(st);
}

bool is_connection_field(const char* name) noexcept {
    static constexpr const char* kFields[] = {"connection", "keep-alive", "proxy-connection",
                                              "transfer-encoding", "upgrade"};
    for (const char* f : kFields) {
        if (strcasecmp(name, f) == 0) {
            return true;
        }
    }
    return false;
}

bool is_set_cookie(const char* name) noexcept {
    return strcasecmp(name, "set-cookie") == 0 || strcasecmp(name, "set-cookie2") == 0;
}

// ---- nghttp2 callbacks (session thread, under the session lock) ----------------------------

// Response body bytes for the stream's DATA frames, copied once, straight from the worker's
// buffer; the worker waits until they are taken.
ssize_t data_read_callback(nghttp2_session* ng, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void*) noexcept {
    keldon_h2_stream* st = stream_of(ng, stream_id);
    if (st == nullptr) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // A reset of ours is on its way out; the worker no longer owns bytes to send.
    if (st->reset || !has_pending(st)) {
        return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = st->pending_length < length ? static_cast<size_t>(st->pending_length) : length;
    if (n > 0) {
        std::memcpy(buf, st->pending, n);
        st->pending += n;
        st->pending_length -= n;
        note_progress(st);
    }
    if (st->pending_length == 0) {
        if (st->pending_end) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            // A stream whose response has ended no longer counts against the limit: its
            // worker only has to free it, and the peer may open the next one at once.
            if (!st->ended && st->session != nullptr) {
                st->session->stream_count--;
            }
            st->ended = 1;
        }
        st->pending = nullptr;
        st->pending_end = 0;
        keldon_llevent_set(&st->output_taken);
    }
    return static_cast<ssize_t>(n);
}

// A new client stream: the odd ids it passed over can never be opened any more.
void note_opened(keldon_h2_session* s, int32_t id) noexcept {
    int32_t next = s->last_opened == 0 ? 1 : s->last_opened + 2;
    if (id > next) {
        int32_t* range = s->skipped[s->skipped_next++ % KELDON_H2_ID_MEMORY];
        range[0] = next;
        range[1] = id - 2;
    }
    if (id > s->last_opened) {
        s->last_opened = id;
    }
}

bool was_skipped(const keldon_h2_session* s, int32_t id) noexcept {
    uint32_t n = s->skipped_next < KELDON_H2_ID_MEMORY ? s->skipped_next : KELDON_H2_ID_MEMORY;
    for (uint32_t i = 0; i < n; ++i) {
        if (id >= s->skipped[i][0] && id <= s->skipped[i][1]) {
            return true;
        }
    }
    return false;
}

// Takes the stream off the list of those reset after an early answer; true when it was on it.
bool take_answered_early(keldon_h2_session* s, int32_t id) noexcept {
    for (int32_t& early : s->answered_early) {
        if (early == id) {
            early = 0;
            return true;
        }
    }
    return false;
}

// Frame heads before nghttp2 looks at them, for what it lets pass: HEADERS on a stream id
// below one the client opened already, which that opening closed (nghttp2 ignores them),
// and trailers without END_STREAM on a stream reset after its early answer (closed for
// nghttp2, which ignores them too, while they came on their way before the reset).
int on_begin_frame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user_data) noexcept {
    auto* s = static_cast<keldon_h2_session*>(user_data);
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0) {
        return 0;
    }
    if (hd->stream_id < s->last_opened && was_skipped(s, hd->stream_id)) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // the session ends with PROTOCOL_ERROR
    }
    if (take_answered_early(s, hd->stream_id) && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, hd->stream_id, NGHTTP2_PROTOCOL_ERROR);
    }
    return 0;
}

// The rest of a request whose response has ended already: the client may stop sending
// it (RFC 9113 section 8.1), and the stream is reset without error. Until that rest comes
// the stream stays open for the client, so that what it sends still gets the protocol's
// answer. Anything else is cancelled.
void refuse_rest(keldon_h2_session* s, nghttp2_session* ng, int32_t id, keldon_h2_stream* st) noexcept {
    bool answered = st != nullptr ? st->ended != 0 : nghttp2_session_get_stream_local_close(ng, id) == 1;
    uint32_t code = answered ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL;
    if (st != nullptr) {
        submit_reset(st, code);
        mark_reset(st);
    } else {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, code);
    }
    if (answered) {
        s->answered_early[s->answered_next++ % KELDON_H2_ID_MEMORY] = id;
    }
}

int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    auto* s = static_cast<keldon_h2_session*>(user_data);
    int32_t id = frame->hd.stream_id;
    note_opened(s, id);
    // Streams whose worker still runs count too, also after the peer reset them: opening
    // and resetting streams in a loop cannot start threads without bound.
    keldon_h2_stream* st = s->stream_count < s->stream_limit ? keldon_h2_stream_new(s, id) : nullptr;
    if (st != nullptr && nghttp2_session_set_stream_user_data(ng, id, st) != 0) {
        free_unstarted(st);
        st = nullptr;
    }
    if (st == nullptr) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }
    return 0;
}

int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void*) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    keldon_h2_stream* st = stream_of(ng, frame->hd.stream_id);
    if (st == nullptr || st->started) {
        return 0;
    }
    st->header_count++;
    st->header_bytes += namelen + valuelen;
    uint32_t limit = st->session->header_limit;
    if (st->header_count > KELDON_MAX_REQUEST_HEADERS ||
        (limit != KELDON_NEVER && st->header_bytes > limit)) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // Gathered as they came; the worker builds the request from them.
    uint64_t need = uint64_t{st->fields_length} + namelen + valuelen + 2;
    if (need > st->fields_capacity) {
        uint64_t cap = st->fields_capacity == 0 ? 512 : uint64_t{st->fields_capacity} * 2;
        while (cap < need) {
            cap *= 2;
        }
        if (cap > UINT32_MAX) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        auto* grown = static_cast<char*>(std::realloc(st->fields, cap));
        if (grown == nullptr) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        st->fields = grown;
        st->fields_capacity = static_cast<uint32_t>(cap);
    }
    char* p = st->fields + st->fields_length;
    std::memcpy(p, name, namelen);
    p[namelen] = 0;
    std::memcpy(p + namelen + 1, value, valuelen);
    p[namelen + 1 + valuelen] = 0;
    st->fields_length = static_cast<uint32_t>(need);
    return 0;
}

// Whether a gathered field of that name came (names arrive in lower case).
bool has_field(const keldon_h2_stream* st, std::string_view name) noexcept {
    for (uint32_t at = 0; at < st->fields_length;) {
        std::string_view n(st->fields + at);
        if (n == name) {
            return true;
        }
        at += static_cast<uint32_t>(n.size()) + 1;
        at += static_cast<uint32_t>(std::strlen(st->fields + at)) + 1;
    }
    return false;
}

void worker_main(void* arg) noexcept;

// A thread for the stream, under the session lock, which the worker needs before it can
// leave: the record names its thread before the thread can let go of it. On the heap:
// the stream's pool is the worker's to make. False when no thread could be had: the
// stream is then refused and freed.
bool start_worker(keldon_h2_session* s, keldon_h2_stream* st) noexcept {
    st->worker = keldon_thread_new(nullptr, worker_main, st);
    if (st->worker == nullptr) {
        st->started = 0;
        submit_reset(st, NGHTTP2_REFUSED_STREAM);
        nghttp2_session_set_stream_user_data(s->session, st->id, nullptr);
        free_unstarted(st);
        return false;
    }
    s->workers++;
    s->taken_ms = keldon_clock_fine_ms();
    return true;
}

// The header block is complete: the stream gets a worker, which builds the request; with
// the session's workers at their limit it waits for the first of them to finish.
void start_stream(keldon_h2_session* s, keldon_h2_stream* st, bool end_stream) noexcept {
    st->body_complete = end_stream ? 1 : 0;
    st->body_unsized = !end_stream && !has_field(st, "content-length");
    st->started = 1;
    if (s->workers >= kWorkersAtOnce) {
        put_waiting(s, st);
        return;
    }
    start_worker(s, st);
}

// A stream that waited kWaitingMs gets another worker; when no worker took a stream for
// that long (every one held by a slow stream), every waiting stream gets a thread of its
// own: a slow handler never holds up another stream for long. Under the session lock.
void start_waiting(keldon_h2_session* s) noexcept {
    if (s->ready == nullptr) {
        return;
    }
    uint32_t now = keldon_clock_fine_ms();
    if (now - s->ready->waiting_ms < kWaitingMs) {
        return;
    }
    bool stuck = s->workers == 0 || now - s->taken_ms >= kWaitingMs;
    do {
        if (!start_worker(s, take_waiting(s))) {
            break;
        }
    } while (stuck && s->ready != nullptr);
}

int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) noexcept {
    auto* s = static_cast<keldon_h2_session*>(user_data);
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
        return 0;
    }
    keldon_h2_stream* st = stream_of(ng, frame->hd.stream_id);
    if (st == nullptr) {
        return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !st->started) {
        start_stream(s, st, end_stream);
    } else if (end_stream) {
        // The last DATA frame, or trailer fields (which the request does not take: its
        // worker reads the head already).
        st->body_complete = 1;
        keldon_llevent_set(&st->body_data);
    }
    return 0;
}

int on_data_chunk_recv(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                       void* user_data) noexcept {
    auto* s = static_cast<keldon_h2_session*>(user_data);
    // The connection's window opens at once; each stream's only as its worker reads, so a
    // worker that reads nothing holds up its own stream and no other.
    nghttp2_session_consume_connection(ng, len);
    keldon_h2_stream* st = stream_of(ng, stream_id);
    if (st == nullptr) {
        if (nghttp2_session_find_stream(ng, stream_id) != nullptr) {
            refuse_rest(s, ng, stream_id, nullptr);
        }
        return 0;
    }
    if (st->ended || st->reset) {
        refuse_rest(s, ng, stream_id, st);
        return 0;
    }
    if (st->body_complete) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (st->body_offset > 0 && st->body_offset + st->body_available + len > st->body_capacity) {
        std::memmove(st->body, st->body + st->body_offset, st->body_available);
        st->body_offset = 0;
    }
    uint64_t need = uint64_t{st->body_offset} + st->body_available + len;
    if (need > st->body_capacity) {
        // Flow control keeps the unread bytes within the stream's window; a peer that
        // sends more broke it.
        if (need > s->body_limit) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        uint64_t cap = st->body_capacity == 0 ? kBodyStep : uint64_t{st->body_capacity} * 2;
        while (cap < need) {
            cap *= 2;
        }
        if (cap > s->body_limit) {
            cap = s->body_limit;
        }
        auto* grown = static_cast<uint8_t*>(std::realloc(st->body, cap));
        if (grown == nullptr) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        st->body = grown;
        st->body_capacity = static_cast<uint32_t>(cap);
    }
    std::memcpy(st->body + st->body_offset + st->body_available, data, len);
    st->body_available += static_cast<uint32_t>(len);
    keldon_llevent_set(&st->body_data);
    return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) noexcept {
    auto* s = static_cast<keldon_h2_session*>(user_data);
    keldon_h2_stream* st = stream_of(s->session, stream_id);
    if (st == nullptr) {
        return 0;
    }
    st->closed = 1;
    mark_reset(st);
    // A record without a worker, one never started or one whose worker has left, is the
    // session's to free.
    if (st->worker == nullptr && !st->leaving) {
        nghttp2_session_set_stream_user_data(s->session, stream_id, nullptr);
        free_unstarted(st);
    }
    return 0;
}

int on_frame_not_send(nghttp2_session* ng, const nghttp2_frame* frame, int, void*) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    keldon_h2_stream* st = stream_of(ng, frame->hd.stream_id);
    if (st != nullptr) {
        submit_reset(st, NGHTTP2_INTERNAL_ERROR);
        mark_reset(st);
    }
    return 0;
}

// ---- the worker ------------------------------------------------------------------------------

// Under the session lock: the held head goes out with the body gathered behind it, and
// with the end of the body when end is set. False when the stream is reset or the head
// could not be submitted (the stream is then reset).
bool submit_held_locked(keldon_h2_stream* st, bool end) noexcept {
    keldon_h2_session* s = st->session;
    bool submitted = false;
    if (!st->reset) {
        // Pending before nghttp2 first asks for the stream's data.
        keldon_llevent_reset(&st->output_taken);
        st->pending = st->held_length > 0 ? st->copy : nullptr;
        st->pending_length = st->held_length;
        st->pending_end = end ? 1 : 0;
        nghttp2_data_provider provider;
        provider.source.ptr = st;
        provider.read_callback = data_read_callback;
        submitted = nghttp2_submit_response(s->session, st->id, static_cast<nghttp2_nv*>(st->held_head),
                                            st->held_count, &provider) == 0;
        if (submitted) {
            st->head_submitted = 1;
            note_progress(st);
        } else {
            st->pending = nullptr;
            st->pending_length = 0;
            st->pending_end = 0;
            submit_reset(st, NGHTTP2_INTERNAL_ERROR);
            mark_reset(st);
        }
    }
    st->held_head = nullptr;
    st->held_count = 0;
    st->held_length = 0;
    return submitted;
}

bool submit_held(keldon_h2_stream* st, bool end) noexcept {
    bool submitted;
    {
        session_guard lock(st->session);
        submitted = submit_held_locked(st, end);
    }
    wake_session(st);
    return submitted;
}

// Under the session lock: the end of the body, after what is still pending (the stream's
// own copy, or nothing), in the stream's last DATA frame. Nobody waits for it.
void hand_end_locked(keldon_h2_stream* st) noexcept {
    if (st->reset) {
        return;
    }
    st->pending_end = 1;
    note_progress(st);
    nghttp2_session_resume_data(st->session->session, st->id);
}

// Under the session lock: takes the record out of the session's list.
void unlink_locked(keldon_h2_session* s, keldon_h2_stream* st) noexcept {
    if (s->session != nullptr && stream_of(s->session, st->id) == st) {
        nghttp2_session_set_stream_user_data(s->session, st->id, nullptr);
    }
    if (st->prev != nullptr) {
        st->prev->next = st->next;
    } else if (s->streams == st) {
        s->streams = st->next;
    }
    if (st->next != nullptr) {
        st->next->prev = st->prev;
    }
    st->prev = st->next = nullptr;
    if (!st->ended) {
        s->stream_count--;
    }
    if (s->streams == nullptr) {
        keldon_llevent_set(&s->gone);
        keldon_conn_set_phase(s->conn, KELDON_CONN_IDLE);
    }
}

// The record's own memory, once nothing refers to it.
void free_record(keldon_h2_stream* st) noexcept {
    keldon_llevent_destroy(&st->body_data);
    keldon_llevent_destroy(&st->output_taken);
    std::free(st->body);
    std::free(st->copy);
    std::free(st->fields);
    std::free(st);
}

// The worker's last steps with its stream, in one hold of the session lock: a stream the
// pipeline asked HTTP/1.1 for, or that got no response head at all (the request was
// dropped), is reset at once rather than left for the client to give up on; otherwise the
// end of the body goes out (with a held head and body, all of it). The request, its pool
// and registry and the thread object then go, outside the lock; the record stays with the
// session while nghttp2 still has its output to send (the session frees it when nghttp2
// closes the stream), and goes now when nghttp2 has closed the stream already. Returns
// the session's next waiting stream, which the thread serves next (its thread object
// moves to it), or null when the thread leaves the session.
keldon_h2_stream* finish_and_leave(keldon_h2_stream* st, uint32_t http11) noexcept {
    keldon_h2_session* s = st->session;
    if (s == nullptr) {
        keldon_h2_stream_free(st);
        return nullptr;
    }
    void* owned[5] = {};  // request, thread object, registry, path, pool: released in this order
    // The request's destruction reaches its connection, which the session (free to end
    // once the record is off its list) no longer keeps for it. Retained before the session
    // lock: the connection's lock comes first where both are taken.
    keldon_conn* conn = s->conn;
    keldon_object_retain(conn);
    bool record_too = false;
    bool wake = false;
    keldon_h2_stream* next = nullptr;
    {
        session_guard lock(s);
        if (http11 != 0 || (!st->head_submitted && st->held_head == nullptr)) {
            submit_reset(st, http11 != 0 ? NGHTTP2_HTTP_1_1_REQUIRED : NGHTTP2_INTERNAL_ERROR);
            mark_reset(st);
        } else if (st->held_head != nullptr) {
            submit_held_locked(st, true);
        } else {
            hand_end_locked(st);
        }
        // Out of the walks of the console and the host purge before it goes.
        owned[0] = st->request;
        owned[1] = st->worker;
        owned[2] = st->registry;
        owned[3] = st->path;
        owned[4] = st->pool;
        std::atomic_ref<keldon_request*>(st->request).store(nullptr, std::memory_order_relaxed);
        st->worker = nullptr;
        st->registry = nullptr;
        st->path = nullptr;
        st->pool = nullptr;
        st->worker_done = 1;
        note_progress(st);
        record_too = st->closed != 0;
        if (record_too) {
            unlink_locked(s, st);
        }
        // A thread asked to stop takes nothing more; the session frees what waits.
        next = keldon_thread_stop_requested() ? nullptr : take_waiting(s);
        if (next != nullptr) {
            next->worker = static_cast<keldon_thread*>(owned[1]);
            owned[1] = nullptr;
            s->taken_ms = keldon_clock_fine_ms();
        } else {
            s->workers--;
        }
        // Nothing of the record or the session is touched after the lock: either may be
        // gone by then (the session stays while the next stream, which names this
        // thread, is on its list).
        wake = std::atomic_ref<int32_t>(s->reading).load(std::memory_order_acquire) != 0;
    }
    if (wake) {
        keldon_conn_wake(conn);
    }
    keldon::detail::error_keeper keep;
    // The request and the thread object live in the stream's pool: they go before it.
    for (void* obj : owned) {
        if (obj != nullptr) {
            keldon_object_release(obj);
        }
    }
    keldon_object_release(conn);
    if (record_too) {
        free_record(st);
    }
    return next;
}

// The stream's pool, registry and request, from the gathered fields: pseudo-headers and
// fields through keldon_h2_request_header, then the target once the method is known.
// 0, or the RST_STREAM code the stream ends with (a refused field, no memory).
uint32_t build_request(keldon_h2_stream* st) noexcept {
    st->pool = keldon_mempool_new(nullptr, 0, 0);
    st->registry = st->pool != nullptr ? keldon_registry_new(st->pool) : nullptr;
    if (st->registry == nullptr) {
        return NGHTTP2_REFUSED_STREAM;
    }
    stream_scope scope(st, false);
    keldon_request* r = keldon_request_new(st->pool, 0, st->session->conn, 0);
    if (r == nullptr) {
        return NGHTTP2_REFUSED_STREAM;
    }
    r->major = 2;
    r->minor = 0;
    r->h2_stream = st;
    // Seen by the console's and the host purge's walks from here on.
    std::atomic_ref<keldon_request*>(st->request).store(r, std::memory_order_release);
    for (uint32_t at = 0; at < st->fields_length;) {
        const char* name = st->fields + at;
        at += static_cast<uint32_t>(std::strlen(name)) + 1;
        const char* value = st->fields + at;
        at += static_cast<uint32_t>(std::strlen(value)) + 1;
        if (!keldon_h2_request_header(r, name, value)) {
            return NGHTTP2_INTERNAL_ERROR;
        }
    }
    std::free(st->fields);
    st->fields = nullptr;
    st->fields_length = st->fields_capacity = 0;
    if (st->path != nullptr && !keldon_request_set_uri(r, keldon_string_cstr(st->path))) {
        return NGHTTP2_INTERNAL_ERROR;
    }
    return 0;
}

void worker_main(void* arg) noexcept {
    auto* st = static_cast<keldon_h2_stream*>(arg);
    while (st != nullptr) {
        uint32_t http11 = 0;
        if (uint32_t refused = build_request(st); refused != 0) {
            session_guard lock(st->session);
            submit_reset(st, refused);
            mark_reset(st);
        } else {
            stream_scope scope(st, true);
            keldon_request_process_h2(st->request, &http11);
        }
        st = finish_and_leave(st, http11);
    }
}

// ---- the session loop ----------------------------------------------------------------------

// The frames gathered so far, written with the lock released: the socket may block while
// workers need the lock for their hand-overs.
bool flush_output(keldon_h2_session* s, session_guard& lock) noexcept {
    if (s->output_fill == 0) {
        return true;
    }
    uint32_t n = s->output_fill;
    s->output_fill = 0;
    lock.unlock();
    bool ok = keldon_conn_write_callback(s->write_context, s->conn, s->output, n) != 0;
    lock.lock();
    return ok && lock.held();
}

// Everything nghttp2 has to send. The bytes nghttp2 hands out stay valid until its next
// send call, which only this thread makes.
bool send_pending(keldon_h2_session* s, session_guard& lock) noexcept {
    while (nghttp2_session_want_write(s->session)) {
        for (;;) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(s->session, &data);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            auto size = static_cast<uint32_t>(n);
            if (s->output_fill + size > kOutputSize && !flush_output(s, lock)) {
                return false;
            }
            if (size > kOutputSize) {
                lock.unlock();
                bool ok = keldon_conn_write_callback(s->write_context, s->conn, data, size) != 0;
                lock.lock();
                if (!ok || !lock.held()) {
                    return false;
                }
                continue;
            }
            std::memcpy(s->output + s->output_fill, data, size);
            s->output_fill += size;
        }
        if (!flush_output(s, lock)) {
            return false;
        }
    }
    return true;
}

// The start of a turn: resume streams with output, or apply the idle rule.
void turn(keldon_h2_session* s) noexcept {
    if (s->idle >= 0) {
        if (s->streams != nullptr) {
            s->idle = 0;
            for (keldon_h2_stream* st = s->streams; st != nullptr; st = st->next) {
                if (has_pending(st) && !st->reset) {
                    nghttp2_session_resume_data(s->session, st->id);
                }
            }
            return;
        }
        int32_t now = static_cast<int32_t>(keldon_clock_seconds());
        if (now < 1) {
            now = 1;  // 0 means not idle
        }
        if (s->idle == 0) {
            s->idle = now;
        } else if (static_cast<int64_t>(s->idle) + s->idle_timeout < now) {
            nghttp2_submit_shutdown_notice(s->session);
            s->idle = KELDON_H2_NOTICE_SENT;
        }
    } else if (s->idle == KELDON_H2_NOTICE_SENT) {
        nghttp2_session_terminate_session(s->session, NGHTTP2_NO_ERROR);
        s->idle = KELDON_H2_TERMINATED;
    }
}

// After a fatal receive error the peer still learns why, as far as the socket lets it:
// a GOAWAY (ENHANCE_YOUR_CALM for a flood), then the session ends. A peer that never
// spoke HTTP/2 gets nothing.
void say_goodbye(keldon_h2_session* s, session_guard& lock, int error) noexcept {
    if (error == NGHTTP2_ERR_BAD_CLIENT_MAGIC || !lock.held()) {
        return;
    }
    bool flood = error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    if (nghttp2_session_terminate_session(s->session,
                                          flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR) == 0) {
        send_pending(s, lock);
    }
}

// Output of a stream whose worker has left that the peer took nothing of for the I/O
// time-out (a window left shut) is given up, as its worker would have given it up had it
// stayed: the stream is reset. Looked at about once a second; under the lock.
void reset_stalled(keldon_h2_session* s) noexcept {
    uint32_t now = keldon_clock_ms();
    if (now - s->stall_check_ms < kReadWaitMs) {
        return;
    }
    s->stall_check_ms = now;
    for (keldon_h2_stream* st = s->streams; st != nullptr; st = st->next) {
        if (st->worker_done && !st->reset && has_pending(st) && now - st->progress_ms >= s->io_timeout) {
            st->pending = nullptr;
            st->pending_length = 0;
            st->pending_end = 0;
            submit_reset(st, NGHTTP2_INTERNAL_ERROR);
            mark_reset(st);
        }
    }
}

bool session_wanted(keldon_h2_session* s) noexcept {
    return nghttp2_session_want_read(s->session) || nghttp2_session_want_write(s->session);
}

// Runs the session's turns until it ends; true when it ended with a GOAWAY of ours that
// went out while the peer may still be sending.
bool serve(keldon_h2_session* s) noexcept {
    bool fresh_turn = true;
    int32_t wait_ms = kReadWaitMs;
    for (;;) {
        {
            session_guard lock(s);
            if (!lock.held()) {
                return false;
            }
            if (fresh_turn) {
                turn(s);
            }
            reset_stalled(s);
            start_waiting(s);
            if (!session_wanted(s)) {
                return true;
            }
            if (!send_pending(s, lock)) {
                return false;
            }
            if (!session_wanted(s)) {
                return true;
            }
            std::atomic_ref<int32_t>(s->reading).store(1, std::memory_order_release);
            // The oldest waiting stream is looked at again when its wait is up.
            wait_ms = kReadWaitMs;
            if (s->ready != nullptr) {
                uint32_t waited = keldon_clock_fine_ms() - s->ready->waiting_ms;
                wait_ms = waited < kWaitingMs ? static_cast<int32_t>(kWaitingMs - waited) : 1;
            }
        }
        int64_t n = keldon_conn_read_some(s->conn, s->input, KELDON_H2_INPUT_SIZE, wait_ms);
        std::atomic_ref<int32_t>(s->reading).store(0, std::memory_order_release);
        if (n > 0) {
            s->input_fill = static_cast<uint32_t>(n);
            s->input_used = 0;
            session_guard lock(s);
            ssize_t fed = nghttp2_session_mem_recv(s->session, s->input, s->input_fill);
            if (fed < 0) {
                say_goodbye(s, lock, static_cast<int>(fed));
                return true;
            }
            s->input_used = s->input_fill;
            // A connection that keeps sending frames is not idle.
            fresh_turn = false;
            continue;
        }
        if (keldon_thread_stop_requested()) {
            return false;
        }
        int32_t err = keldon_error_get();
        if (n < 0 && err != KELDON_ERR_TIMEOUT && err != EINTR) {
            return false;
        }
        fresh_turn = true;
    }
}

}  // namespace

// ---- callback set and output routines ----------------------------------------------------------

namespace {

const keldon::detail::h2_output_routines kOutputRoutines{keldon_h2_send_headers, keldon_h2_stream_write};

}  // namespace

nghttp2_session_callbacks* keldon_h2_callbacks_new() noexcept {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) {
        return keldon::detail::fail_null<nghttp2_session_callbacks>(ENOMEM);
    }
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, on_frame_not_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, on_begin_frame);
    keldon::detail::set_h2_output(&kOutputRoutines);
    return cb;
}

void keldon_h2_callbacks_free(nghttp2_session_callbacks* callbacks) noexcept {
    if (callbacks != nullptr) {
        nghttp2_session_callbacks_del(callbacks);
    }
}

// ---- sessions -------------------------------------------------------------------------------

int keldon_h2_session_init(keldon_h2_session* session, keldon_conn* conn, void* write_context) noexcept {
    if (session == nullptr || conn == nullptr) {
        return fail(EINVAL);
    }
    keldon_h2_session* s = session;
    std::memset(s, 0, sizeof *s);
    s->conn = conn;
    s->write_context = write_context;
    s->stream_limit = 2;
    s->header_limit = KELDON_NEVER;
    s->io_timeout = kDefaultIoTimeout;
    s->body_limit = kProtocolWindow;
    if (!keldon_mutex_init(&s->lock)) {
        return fail(ENOLCK);
    }
    s->lock_made = 1;
    s->input = static_cast<uint8_t*>(std::malloc(KELDON_H2_INPUT_SIZE));
    s->output = static_cast<uint8_t*>(std::malloc(kOutputSize));
    bool event = s->input != nullptr && s->output != nullptr && keldon_llevent_init(&s->gone);
    int err = !event ? ENOMEM : !keldon_object_lock(conn) ? ENOLCK : 0;
    if (err != 0) {
        if (event) {
            keldon_llevent_destroy(&s->gone);
        }
        std::free(s->input);
        std::free(s->output);
        keldon_mutex_destroy(&s->lock);
        std::memset(s, 0, sizeof *s);
        return fail(err);
    }
    conn->h2 = s;
    keldon_object_unlock(conn);
    return 1;
}

int keldon_h2_session_end(keldon_h2_session* session) noexcept {
    if (session == nullptr || !session->lock_made) {
        return fail(EINVAL);
    }
    keldon_h2_session* s = session;
    {
        session_guard lock(s);
        keldon_h2_stream* next = nullptr;
        for (keldon_h2_stream* st = s->streams; st != nullptr; st = next) {
            next = st->next;
            mark_reset(st);
            if (st->worker == nullptr && !st->leaving) {
                if (s->session != nullptr) {
                    nghttp2_session_set_stream_user_data(s->session, st->id, nullptr);
                }
                free_unstarted(st);
            }
        }
        if (s->streams != nullptr) {
            // Set again by the last stream record to go.
            keldon_llevent_reset(&s->gone);
            return 0;
        }
        if (s->session != nullptr) {
            nghttp2_session_del(s->session);
            s->session = nullptr;
        }
    }
    if (keldon_object_lock(s->conn)) {
        s->conn->h2 = nullptr;
        keldon_object_unlock(s->conn);
    }
    keldon_mutex_destroy(&s->lock);
    keldon_llevent_destroy(&s->gone);
    std::free(s->input);
    std::free(s->output);
    s->input = s->output = nullptr;
    s->lock_made = 0;
    return 1;
}

int keldon_h2_submit_settings(keldon_h2_session* session, uint32_t max_streams,
                              uint32_t initial_window) noexcept {
    if (session == nullptr || session->session == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    nghttp2_settings_entry iv[2] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
                                    {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
    size_t count = initial_window == kProtocolWindow ? 1 : 2;
    session_guard lock(session);
    if (nghttp2_submit_settings(session->session, NGHTTP2_FLAG_NONE, iv, count) != 0) {
        keldon_error_set(KELDON_ERR_SESSION);
        return -1;
    }
    return 0;
}

int keldon_h2_session_run(keldon_conn* conn, void* write_context, nghttp2_session_callbacks* callbacks,
                          uint32_t idle_timeout, uint32_t max_streams, uint32_t initial_window) noexcept {
    if (conn == nullptr || callbacks == nullptr) {
        return fail(EINVAL);
    }
    keldon_conn_set_waiter(conn);
    // The session thread waits only in the socket layer's polls, which a wake reaches
    // without a signal: no SIGURG per hand-over of a worker.
    keldon_waker_set_quiet(keldon_waker_self(), 1);
    keldon_h2_session s;
    if (!keldon_h2_session_init(&s, conn, write_context)) {
        return 0;
    }
    if (max_streams == 0) {
        max_streams = 1;
    }
    s.idle_timeout = idle_timeout;
    s.body_limit = initial_window > kProtocolWindow ? initial_window : kProtocolWindow;
    // Room for streams whose response ended but whose worker is still finishing, so that
    // a client opening streams as fast as the limit allows is not refused.
    s.stream_limit = max_streams > UINT32_MAX / 2 ? UINT32_MAX : max_streams * 2;
    if (keldon_httpd* server = conn->server) {
        s.header_limit = server->header_limit;
        if (server->request_timeout != 0) {
            s.io_timeout = server->request_timeout;
        }
    }
    int result = 1;
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        keldon_error_set(ENOMEM);
        result = 0;
    } else {
        // Windows open as bytes are consumed, not as they arrive (see on_data_chunk_recv).
        nghttp2_option_set_no_auto_window_update(option, 1);
        if (nghttp2_session_server_new2(&s.session, callbacks, &s, option) != 0) {
            s.session = nullptr;
            keldon_error_set(KELDON_ERR_SESSION);
            result = 0;
        }
        nghttp2_option_del(option);
    }
    if (result == 1 && keldon_h2_submit_settings(&s, max_streams, initial_window) != 0) {
        result = 0;
    }
    bool goodbye = result == 1 && serve(&s);
    keldon::detail::error_keeper keep;
    while (!keldon_h2_session_end(&s)) {
        int32_t timed_out = 0;
        keldon_llevent_timed_wait(&s.gone, kWaitSliceMs, &timed_out);
    }
    // Unread input at the close (a flood, streams opened meanwhile) would make the kernel
    // answer with a reset, which can destroy the GOAWAY before the peer reads it.
    if (goodbye) {
        keldon_conn_close_gracefully(conn);
    }
    return result;
}

int keldon_h2_session_request_at(keldon_h2_session* session, uint32_t index, keldon_request** out) noexcept {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (session == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    session_guard lock(session);
    uint32_t i = 0;
    for (keldon_h2_stream* st = session->streams; st != nullptr; st = st->next) {
        keldon_request* r = std::atomic_ref<keldon_request*>(st->request).load(std::memory_order_acquire);
        if (r == nullptr) {
            continue;
        }
        if (i++ == index) {
            *out = r;
            return 1;
        }
    }
    return 0;
}

void keldon_h2_session_cancel_workers(keldon_h2_session* session) noexcept {
    if (session == nullptr) {
        return;
    }
    session_guard lock(session);
    for (keldon_h2_stream* st = session->streams; st != nullptr; st = st->next) {
        mark_reset(st);
        if (st->worker != nullptr) {
            keldon_thread_cancel(st->worker);
        }
    }
}

int keldon_h2_session_uses_host(keldon_h2_session* session, keldon_host* host) noexcept {
    if (session == nullptr) {
        return fail(EINVAL);
    }
    session_guard lock(session);
    for (keldon_h2_stream* st = session->streams; st != nullptr; st = st->next) {
        keldon_request* r = std::atomic_ref<keldon_request*>(st->request).load(std::memory_order_acquire);
        if (r != nullptr && r->host == host) {
            return 1;
        }
    }
    return 0;
}

// ---- streams ---------------------------------------------------------------------------------

keldon_h2_stream* keldon_h2_stream_new(keldon_h2_session* session, int32_t stream_id) noexcept {
    if (session == nullptr) {
        return keldon::detail::fail_null<keldon_h2_stream>(EINVAL);
    }
    auto* st = static_cast<keldon_h2_stream*>(std::calloc(1, sizeof(keldon_h2_stream)));
    if (st == nullptr) {
        return keldon::detail::fail_null<keldon_h2_stream>(ENOMEM);
    }
    st->id = stream_id;
    bool events = keldon_llevent_init(&st->body_data);
    if (events && !keldon_llevent_init(&st->output_taken)) {
        keldon_llevent_destroy(&st->body_data);
        events = false;
    }
    if (!events) {
        std::free(st);
        return keldon::detail::fail_null<keldon_h2_stream>(ENOMEM);
    }
    session_guard lock(session);
    st->session = session;
    st->next = session->streams;
    if (session->streams != nullptr) {
        session->streams->prev = st;
    }
    session->streams = st;
    session->stream_count++;
    keldon_conn_set_phase(session->conn, KELDON_CONN_BUSY);
    return st;
}

void keldon_h2_stream_free(keldon_h2_stream* stream) noexcept {
    if (stream == nullptr) {
        return;
    }
    keldon_h2_stream* st = stream;
    keldon_h2_session* s = st->session;
    keldon_request* r = st->request;
    keldon_thread* worker = nullptr;
    if (s != nullptr) {
        // Out of the list walks before anything goes.
        session_guard lock(s);
        if (s->session != nullptr && stream_of(s->session, st->id) == st) {
            nghttp2_session_set_stream_user_data(s->session, st->id, nullptr);
        }
        st->request = nullptr;
        worker = st->worker;
        st->worker = nullptr;
        st->leaving = 1;
        drop_waiting(s, st);
    }
    {
        keldon::detail::error_keeper keep;
        // The request, the thread object and what the worker left in its registry all live
        // in the stream's pool; they go before the record leaves the session, which the
        // connection (and so the request's connection) outlives.
        if (r != nullptr) {
            keldon_object_release(r);
        }
        if (worker != nullptr) {
            keldon_object_release(worker);
        }
        if (st->registry != nullptr) {
            keldon_object_release(st->registry);
        }
        if (st->path != nullptr) {
            keldon_object_release(st->path);
        }
        if (st->pool != nullptr) {
            keldon_object_release(st->pool);
        }
    }
    if (s != nullptr) {
        session_guard lock(s);
        unlink_locked(s, st);
    }
    free_record(st);
}

int32_t keldon_h2_stream_id(const keldon_h2_stream* stream) noexcept {
    return stream != nullptr ? stream->id : keldon::detail::fail_index(EINVAL);
}

uint64_t keldon_h2_stream_connection_serial(const keldon_h2_stream* stream) noexcept {
    if (stream == nullptr || stream->session == nullptr || stream->session->conn == nullptr) {
        return 0;
    }
    return stream->session->conn->serial;
}

// ---- worker side -----------------------------------------------------------------------------

int keldon_h2_send_headers(keldon_h2_stream* stream) noexcept {
    if (stream == nullptr || stream->request == nullptr) {
        return fail(EINVAL);
    }
    keldon_h2_stream* st = stream;
    keldon_request* r = st->request;
    keldon_h2_session* s = st->session;
    if (s == nullptr) {
        return fail(EPIPE);
    }
    uint32_t normal = keldon_strmap_count(r->response_headers);
    uint32_t always = keldon_strmap_count(r->always_headers);
    auto* nva = static_cast<nghttp2_nv*>(
        keldon_mempool_alloc(r->pool, sizeof(nghttp2_nv) * (size_t{normal} + always + 1)));
    // In the pool with the entries: a held head is submitted after this call returns.
    auto* status = static_cast<char*>(keldon_mempool_alloc(r->pool, 4));
    if (status != nullptr) {
        unsigned code = r->status % 1000;
        status[0] = code >= 100 ? static_cast<char>('0' + code / 100) : ' ';
        status[1] = code >= 10 ? static_cast<char>('0' + code / 10 % 10) : ' ';
        status[2] = static_cast<char>('0' + code % 10);
        status[3] = 0;
    }
    if (nva == nullptr || status == nullptr) {
        keldon_h2_stream_reset(st);
        return fail(ENOMEM);
    }
    size_t n = 0;
    uint64_t bytes = 0;
    auto put = [&](const char* name, size_t namelen, const char* value, size_t valuelen) {
        // HTTP/2 peers refuse a value with blanks around it (HTTP/1 readers drop them).
        while (valuelen > 0 && (value[0] == ' ' || value[0] == '\t')) {
            ++value;
            --valuelen;
        }
        while (valuelen > 0 && (value[valuelen - 1] == ' ' || value[valuelen - 1] == '\t')) {
            --valuelen;
        }
        nva[n++] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(value)), namelen, valuelen,
                              NGHTTP2_NV_FLAG_NONE};
        bytes += namelen + valuelen;
    };
    put(":status", 7, status, 3);
    for (uint32_t i = 0; i < normal; ++i) {
        const keldon_strmap_entry* e =
            static_cast<const keldon_strmap_entry*>(keldon_vector_get(r->response_headers->entries, i));
        const char* name = keldon_string_cstr(e->name);
        if (keldon_string_length(e->name) == 0 || is_connection_field(name)) {
            continue;
        }
        put(name, keldon_string_length(e->name), keldon_string_cstr(e->value),
            keldon_string_length(e->value));
    }
    for (uint32_t i = 0; i < always; ++i) {
        const keldon_strmap_entry* e =
            static_cast<const keldon_strmap_entry*>(keldon_vector_get(r->always_headers->entries, i));
        const char* name = keldon_string_cstr(e->name);
        if (keldon_string_length(e->name) == 0 || is_connection_field(name)) {
            continue;
        }
        if (!is_set_cookie(name) && keldon_strmap_find(r->response_headers, name, 0, 1) >= 0) {
            continue;
        }
        put(name, keldon_string_length(e->name), keldon_string_cstr(e->value),
            keldon_string_length(e->value));
    }
    r->header_bytes_sent = bytes;
    if (r->static_file) {
        // The file's body, or the end of the stream, follows at once: held back, the head
        // leaves with it, in one hold of the lock and one wake of the session.
        st->held_head = nva;
        st->held_count = static_cast<uint32_t>(n);
        st->held_length = 0;
        return 1;
    }
    {
        session_guard lock(s);
        if (!st->reset) {
            nghttp2_data_provider provider;
            provider.source.ptr = st;
            provider.read_callback = data_read_callback;
            if (nghttp2_submit_response(s->session, st->id, nva, n, &provider) == 0) {
                st->head_submitted = 1;
            }
        }
    }
    if (!st->head_submitted) {
        keldon_h2_stream_reset(st);
        return fail(EPIPE);
    }
    wake_session(st);
    return 1;
}

int64_t keldon_h2_stream_write(keldon_h2_stream* stream, const void* bytes, uint64_t n) noexcept {
    if (stream == nullptr || (bytes == nullptr && n > 0)) {
        return keldon::detail::fail_index(EINVAL);
    }
    keldon_h2_stream* st = stream;
    keldon_h2_session* s = st->session;
    if (s == nullptr) {
        return keldon::detail::fail_index(EPIPE);
    }
    if (bytes != nullptr && n == 0) {
        return 0;
    }
    if (st->held_head != nullptr) {
        // Small pieces gather behind the held head. Nothing of the stream is submitted yet,
        // so the session does not look at them.
        if (bytes != nullptr && copy_room(st, st->held_length, n)) {
            std::memcpy(st->copy + st->held_length, bytes, n);
            st->held_length += static_cast<uint32_t>(n);
            return static_cast<int64_t>(n);
        }
        if (!submit_held(st, bytes == nullptr)) {
            return keldon::detail::fail_index(EPIPE);
        }
        if (bytes == nullptr) {
            return 0;
        }
    }
    bool handed = false;
    uint64_t left = UINT64_MAX;
    steady::time_point progress = steady::now();
    for (;;) {
        {
            session_guard lock(s);
            if (handed && !has_pending(st)) {
                return static_cast<int64_t>(n);
            }
            if (st->reset || keldon_thread_stop_requested()) {
                if (handed) {
                    // Never read from the caller's bytes once it has returned.
                    st->pending = nullptr;
                    st->pending_length = 0;
                    st->pending_end = 0;
                }
                return keldon::detail::fail_index(st->reset ? EPIPE : ECANCELED);
            }
            if (bytes == nullptr) {
                // The end never waits: what is still pending is the stream's own copy, which
                // the end follows in its last frame, or nothing.
                st->pending_end = 1;
                note_progress(st);
                nghttp2_session_resume_data(s->session, st->id);
                lock.unlock();
                wake_session(st);
                return 0;
            }
            if (!has_pending(st) && copy_room(st, 0, n)) {
                keldon_llevent_reset(&st->output_taken);
                std::memcpy(st->copy, bytes, n);
                st->pending = st->copy;
                st->pending_length = n;
                st->pending_end = 0;
                note_progress(st);
                nghttp2_session_resume_data(s->session, st->id);
                lock.unlock();
                wake_session(st);
                return static_cast<int64_t>(n);
            }
            if (!handed && !has_pending(st)) {
                keldon_llevent_reset(&st->output_taken);
                st->pending = static_cast<const uint8_t*>(bytes);
                st->pending_length = n;
                st->pending_end = 0;
                note_progress(st);
                handed = true;
                left = n;
                progress = steady::now();
            } else if (st->pending_length < left) {
                // Ours, or an earlier copy this write waits behind.
                left = st->pending_length;
                progress = steady::now();
            } else if (ms_since(progress) >= s->io_timeout) {
                // The peer took nothing for the whole time-out (a window left shut).
                st->pending = nullptr;
                st->pending_length = 0;
                st->pending_end = 0;
                submit_reset(st, NGHTTP2_INTERNAL_ERROR);
                mark_reset(st);
                lock.unlock();
                wake_session(st);
                return keldon::detail::fail_index(KELDON_ERR_TIMEOUT);
            }
            nghttp2_session_resume_data(s->session, st->id);
        }
        wake_session(st);
        int32_t timed_out = 0;
        keldon_llevent_timed_wait(&st->output_taken, kWaitSliceMs, &timed_out);
    }
}

int keldon_h2_send_continue(keldon_h2_stream* stream) noexcept {
    if (stream == nullptr) {
        return fail(EINVAL);
    }
    keldon_h2_stream* st = stream;
    keldon_h2_session* s = st->session;
    if (s == nullptr) {
        return fail(EPIPE);
    }
    bool submitted = false;
    bool reset = false;
    {
        session_guard lock(s);
        reset = st->reset != 0;
        if (!reset) {
            static const char kName[] = ":status";
            static const char kValue[] = "100";
            nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kName)),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(kValue)), sizeof kName - 1,
                          sizeof kValue - 1, NGHTTP2_NV_FLAG_NONE};
            submitted =
                nghttp2_submit_headers(s->session, NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr) >= 0;
        }
    }
    if (!submitted) {
        if (!reset) {
            keldon_h2_stream_reset(st);
        }
        return fail(EPIPE);
    }
    wake_session(st);
    return 1;
}

void keldon_h2_stream_reset(keldon_h2_stream* stream) noexcept {
    if (stream == nullptr) {
        return;
    }
    if (stream->session == nullptr) {
        mark_reset(stream);
        return;
    }
    session_guard lock(stream->session);
    submit_reset(stream, NGHTTP2_INTERNAL_ERROR);
    mark_reset(stream);
}

int64_t keldon_h2_stream_read(keldon_h2_stream* stream, void* buffer, uint64_t n,
                              uint32_t timeout_ms) noexcept {
    if (stream == nullptr || (buffer == nullptr && n > 0)) {
        return keldon::detail::fail_index(EINVAL);
    }
    keldon_h2_stream* st = stream;
    keldon_h2_session* s = st->session;
    if (s == nullptr) {
        return keldon::detail::fail_index(EPIPE);
    }
    if (n == 0) {
        return 0;
    }
    steady::time_point start = steady::now();
    for (;;) {
        bool wake = false;
        {
            session_guard lock(s);
            // Cleared before the state is looked at: a chunk arriving after the look sets it again.
            keldon_llevent_reset(&st->body_data);
            if (st->reset) {
                return keldon::detail::fail_index(EPIPE);
            }
            if (st->body_available > 0) {
                uint32_t k = n < st->body_available ? static_cast<uint32_t>(n) : st->body_available;
                std::memcpy(buffer, st->body + st->body_offset, k);
                st->body_offset += k;
                st->body_available -= k;
                if (st->body_available == 0) {
                    st->body_offset = 0;
                }
                // The stream's window opens by what was read; a WINDOW_UPDATE may be due.
                if (!st->closed) {
                    nghttp2_session_consume_stream(s->session, st->id, k);
                    wake = nghttp2_session_want_write(s->session) != 0;
                }
                lock.unlock();
                if (wake) {
                    wake_session(st);
                }
                return k;
            }
            if (st->body_complete) {
                return 0;
            }
        }
        uint64_t spent = ms_since(start);
        if (spent >= timeout_ms) {
            return keldon::detail::fail_index(KELDON_ERR_TIMEOUT);
        }
        if (keldon_thread_stop_requested()) {
            return keldon::detail::fail_index(ECANCELED);
        }
        uint64_t wait = timeout_ms - spent;
        int32_t timed_out = 0;
        keldon_llevent_timed_wait(
            &st->body_data, wait < kWaitSliceMs ? static_cast<uint32_t>(wait) : kWaitSliceMs, &timed_out);
    }
}

// ---- requests --------------------------------------------------------------------------------

int keldon_h2_request_header(keldon_request* request, const char* name, const char* value) noexcept {
    if (request == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (name[0] == ':') {
        if (std::strcmp(name, ":path") == 0) {
            keldon_h2_stream* st = r->h2_stream;
            if (st == nullptr) {
                return keldon_request_set_uri(r, value);
            }
            // The method may still come; OPTIONS "*" depends on it.
            if (st->path == nullptr) {
                st->path = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, value);
                return st->path != nullptr ? 1 : 0;
            }
            return keldon_string_set(st->path, value);
        }
        if (std::strcmp(name, ":method") == 0) {
            return keldon_request_set_method(r, value);
        }
        if (std::strcmp(name, ":authority") == 0) {
            return keldon_request_set_host_name(r, value);
        }
        if (std::strcmp(name, ":scheme") == 0) {
            return 1;
        }
        return fail(EINVAL);
    }
    if (strcasecmp(name, "host") == 0 && keldon_request_has_header(r, "Host")) {
        // Host beside :authority is fine when both name the same.
        keldon::detail::error_keeper keep;
        keldon_string* known = keldon_strmap_get_raw(r->headers, "Host");
        if (known != nullptr && strcasecmp(keldon_string_cstr(known), value) == 0) {
            return 1;
        }
        keldon_request_set_status(r, 400);
        return fail(EINVAL);
    }
    return keldon_request_add_header(r, name, value, nullptr, 1);
}

int keldon_h2_request_body_unsized(const keldon_request* request) noexcept {
    return request != nullptr && request->h2_stream != nullptr && request->h2_stream->body_unsized ? 1 : 0;
}

int keldon_h2_request_read_body(keldon_request* request, uint64_t limit) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (!keldon_h2_request_body_unsized(r) || r->body != nullptr) {
        return 1;
    }
    keldon_httpd* server = keldon_request_server(r);
    uint32_t timeout =
        server != nullptr && server->request_timeout != 0 ? server->request_timeout : kDefaultIoTimeout;
    if (!keldon_request_clear_body(r)) {
        return 0;
    }
    char piece[kWholeBodyPiece];
    uint64_t total = 0;
    for (;;) {
        int64_t got = keldon_h2_stream_read(r->h2_stream, piece, sizeof piece, timeout);
        if (got < 0) {
            return 0;
        }
        if (got == 0) {
            return 1;
        }
        total += static_cast<uint64_t>(got);
        if (total > limit) {
            keldon::detail::error_keeper keep;
            keldon_request_set_status(r, 413);
            return fail(E2BIG);
        }
        if (!keldon_request_append_body(r, piece, static_cast<uint64_t>(got))) {
            return 0;
        }
    }
}
