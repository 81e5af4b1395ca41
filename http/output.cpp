/*
 * Moves response bytes through a chain of hook stages and out to the connection or the HTTP/2
 * stream. keldon_request_write_raw is the way in, also for the flushed body buffer: it trims,
 * buffers or splits the bytes, and run_once hands each piece to the host's stages and then the
 * server's. The chunk filter adds framing on the way, and keldon_httpd_output_write does the
 * sending. Stage buffers and their scratch state stay in the request between writes, while the
 * held head is per thread and the HTTP/2 routine table is shared by the process. The headers_sent
 * flag decides what counts as head and what as body, so it must change exactly between the two.
 */
#include "http/output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/conn.h"
#include "http/detail/hooks.h"
#include "http/detail/output.h"
#include "http/host.h"
#include "http/request.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"

using keldon::detail::fail;

namespace {

// Null until set_h2_output is called; until then a write on an HTTP/2 stream fails with ENOSYS.
std::atomic<const keldon::detail::h2_output_routines*> h2_routines{nullptr};

// One stage buffer carries at most this much; larger writes go through in pieces.
constexpr uint64_t kMaxPiece = uint64_t{1} << 30;
constexpr uint64_t kEndMark = ~uint64_t{0};

bool is_success(int r) noexcept {
    return r == KELDON_HOOK_CONTINUE || r == KELDON_HOOK_HANDLED;
}

// The head of a small response held back by the final writer of this thread, so that it
// leaves with the body in one write of the connection: one send and one packet instead
// of two. Armed and released by the handler around its writes, never kept past them.
constexpr uint64_t kHeldHeadRoom = 4096;
constexpr uint64_t kHeldBodyLimit = 16384;
struct held_head {
    keldon_request* request;
    char* bytes;  // in the request's pool
    uint64_t capacity;
    uint64_t length;
};
// An unset request means that nothing is armed on this thread, and writes go straight to the
// connection.
thread_local held_head t_held{};

// Writes what is held, on its own. 1/0.
int send_held(held_head& h) noexcept {
    int ok = 1;
    if (h.length > 0) {
        ok = keldon_conn_write(h.request->conn, h.bytes, h.length);
    }
    // Emptied even when the write failed, so the same bytes cannot go out a second time.
    h.length = 0;
    return ok;
}

// The final writer's connection write, through the held head when there is one.
int conn_write(keldon_request* r, const char* data, uint64_t n) noexcept {
    held_head& h = t_held;
    if (h.request == nullptr) {
        return keldon_conn_write(r->conn, data, n);
    }
    if (h.request != r) {
        // Another request's bytes on this thread: whatever is held goes first.
        int ok = send_held(h);
        h = held_head{};
        return ok && keldon_conn_write(r->conn, data, n);
    }
    // With a body of 1000 the capacity is 5096: a 300-byte head is copied and kept, then the 1000
    // body bytes join it and 1300 bytes leave in one write.
    if (h.length + n <= h.capacity) {
        std::memcpy(h.bytes + h.length, data, n);
        h.length += n;
        if (!r->headers_sent) {
            return 1;  // the head stays held until a body piece joins it
        }
        int ok = send_held(h);
        h = held_head{};
        return ok;
    }
    // Too large to join: the held bytes go first to keep the order, then the data goes uncopied.
    // The slot stays armed but empty, so a later piece that fits is still copied, sent and the
    // slot disarmed.
    return send_held(h) && keldon_conn_write(r->conn, data, n);
}

// Only the pointer counts: the end mark and a zero-length buffer with a non-null pointer both hold
// data.
bool holds_data(const keldon_outbuf& b) noexcept {
    return b.data != nullptr;
}

// Passes a stage's input on unchanged and marks it consumed.
void pass_through(keldon_output_chain* c) noexcept {
    c->stage_out->data = c->stage_in->data;
    c->stage_out->length = c->stage_in->length;
    c->stage_in->data = nullptr;
}

// Made on first use and then kept for the request, because the stages' scratch pointers live in
// its elements and must survive from one write to the next.
keldon_vector* stage_vector(keldon_request* r) noexcept {
    if (r->stages == nullptr) {
        r->stages =
            keldon_vector_new(r->pool, KELDON_OBJ_UNREGISTERED, sizeof(keldon_outbuf), nullptr, nullptr);
    }
    return r->stages;
}

// One run of the chain with the given input: 1 or 3 count as success.
int run_once(keldon_request* r, const char* data, int32_t length) noexcept {
    keldon_httpd* server = keldon_request_server(r);
    keldon_output_chain chain{};
    chain.stages = stage_vector(r);
    if (chain.stages == nullptr) {
        return 0;
    }
    chain.input.data = data;
    chain.input.length = length;
    return is_success(keldon_host_output_run(r->host, server, r, &chain));
}

// Each piece fits the signed 32-bit length of a stage buffer and so can never read as the end
// mark's -1. For example, 2.5 GiB runs as 1 GiB, 1 GiB and 0.5 GiB. The first failed run stops the
// rest.
int run_bytes(keldon_request* r, const char* bytes, uint64_t n) noexcept {
    while (n > 0) {
        uint64_t piece = n < kMaxPiece ? n : kMaxPiece;
        if (!run_once(r, bytes, static_cast<int32_t>(piece))) {
            return 0;
        }
        bytes += piece;
        n -= piece;
    }
    return 1;
}

int flush_output_buffer(keldon_request* r) noexcept {
    if (r->out_fill == 0) {
        return 1;
    }
    uint64_t held = r->out_fill;
    // Cleared before the run, so bytes whose run fails are dropped and not sent again by the next
    // flush.
    r->out_fill = 0;
    return run_bytes(r, r->out_buffer, held);
}

// Makes, resizes or frees one of the request's two buffers; the caller has flushed it.
int resize_buffer(keldon_request* r, char*& buffer, uint64_t& capacity, uint64_t& fill,
                  uint64_t size) noexcept {
    if (size == 0) {
        keldon_mempool_free(r->pool, buffer);
        buffer = nullptr;
        capacity = fill = 0;
        return 1;
    }
    // On failure the old block and its capacity stay in place, and the request can go on using
    // them.
    void* block = keldon_mempool_realloc(r->pool, buffer, capacity, size);
    if (block == nullptr) {
        return 0;
    }
    buffer = static_cast<char*>(block);
    capacity = size;
    fill = 0;
    return 1;
}

// Treats the two lists as one sequence, the host's entries first: with two host entries, index 3
// is entry 1 of the server list. The index must be below the sum of both sizes.
keldon_hook_fn stage_routine(const keldon_hooks* host_list, uint32_t n_host, const keldon_hooks* server_list,
                             uint32_t i) noexcept {
    if (i < n_host) {
        return keldon::detail::hooks_entries(host_list)[i].routine;
    }
    return keldon::detail::hooks_entries(server_list)[i - n_host].routine;
}

// Framing progress between calls of the chunk filter. The size line is built in text, which
// outlives the call because the next stage reads it through a pointer. The longest line needs 11
// bytes: eight hex digits, CR, LF and the terminator.
struct chunk_state {
    uint32_t state;
    char text[24];
};
static_assert(sizeof(chunk_state) == 28, "chunk framing state is 28 bytes");

}  // namespace

namespace keldon::detail {

// Goes through keldon_request_write_raw, so these bytes still meet the announced-length limit and
// the output buffer.
int flush_body_buffer(keldon_request* request) noexcept {
    if (request->body_fill == 0) {
        return 1;
    }
    uint64_t held = request->body_fill;
    request->body_fill = 0;
    return keldon_request_write_raw(request, request->body_buffer, held);
}

int end_response_body(keldon_request* request) noexcept {
    return flush_body_buffer(request) && keldon_request_write_raw(request, KELDON_OUT_END, kEndMark);
}

// Arms the slot for the writes that follow; anything an earlier response left there is dropped
// unsent. When the conditions do not hold, or the allocation fails, nothing is armed and the
// response simply goes out in separate writes.
void hold_head(keldon_request* request, uint64_t body) noexcept {
    t_held = held_head{};
    // Without a body no piece would come to push the head out, and an HTTP/2 stream does not pass
    // through conn_write at all.
    if (request == nullptr || request->conn == nullptr || request->h2_stream != nullptr || body == 0 ||
        body > kHeldBodyLimit) {
        return;
    }
    uint64_t capacity = kHeldHeadRoom + body;
    auto* bytes = static_cast<char*>(keldon_mempool_alloc(request->pool, capacity));
    if (bytes != nullptr) {
        t_held = held_head{request, bytes, capacity, 0};
    }
}

// Sends a head that no body piece has joined and disarms the slot. A slot that is empty or belongs
// to another request is left alone and counts as success.
int release_head(keldon_request* request) noexcept {
    held_head& h = t_held;
    if (h.request == nullptr || h.request != request) {
        return 1;
    }
    int ok = send_held(h);
    h = held_head{};
    return ok;
}

// The release store pairs with the acquire load in h2_output, so a thread that sees the pointer
// also sees the table filled in before it. The table is not copied and must outlive its use.
void set_h2_output(const h2_output_routines* routines) noexcept {
    h2_routines.store(routines, std::memory_order_release);
}

const h2_output_routines* h2_output() noexcept {
    return h2_routines.load(std::memory_order_acquire);
}

}  // namespace keldon::detail

int keldon_request_write_raw(keldon_request* request, const void* bytes, uint64_t n) noexcept {
    if (request == nullptr || (bytes == nullptr && n != 0)) {
        return fail(EINVAL);
    }
    const char* data = static_cast<const char*>(bytes);
    // Tested before the length limit, which would otherwise take the mark for a huge byte count
    // and cut it down.
    if (n == kEndMark) {
        // The end mark pushes out whatever the output buffer still holds first.
        return flush_output_buffer(request) && run_once(request, KELDON_OUT_END, KELDON_OUT_END_LENGTH);
    }
    if (request->length_kept && request->headers_sent) {
        // Body bytes past the announced length never leave (see keldon_response_send_headers).
        n = n < request->length_left ? n : request->length_left;
        // With 10 bytes left, a write of 25 is cut to 10 and later writes to none, still reporting
        // success. The share is used up even if sending then fails.
        request->length_left -= n;
        if (n == 0) {
            return 1;
        }
    }
    if (request->out_buffer == nullptr) {
        return n == 0 ? 1 : run_bytes(request, data, n);
    }
    if (n == 0) {
        // Pushes out what is held: the head must leave before the response counts as
        // begun, or the chunk filter would frame it as body.
        return flush_output_buffer(request);
    }
    uint64_t capacity = request->out_capacity;
    // Reaching the capacity exactly also flushes: with 4096 bytes of room and 4000 held, 96 more
    // push out the 4000 and are then held alone. Flushing first also keeps the order when a large
    // write bypasses the buffer below.
    if (n + request->out_fill >= capacity && !flush_output_buffer(request)) {
        return 0;
    }
    if (n > capacity) {
        return run_bytes(request, data, n);
    }
    if (n > 0) {
        std::memcpy(request->out_buffer + request->out_fill, data, n);
        request->out_fill += n;
    }
    return 1;
}

// Before the head is sent, this only flushes what is held. Once it is sent, changing an existing
// buffer ends the body, end mark included. Size 0 removes the buffer.
int keldon_response_set_output_buffer(keldon_request* request, uint64_t size) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    if (request->out_buffer != nullptr) {
        // Held bytes (an interim "100 Continue" before the head) must not be lost when
        // the buffer goes or shrinks.
        int ok =
            request->headers_sent ? keldon::detail::end_response_body(request) : flush_output_buffer(request);
        if (!ok) {
            return 0;
        }
    }
    return resize_buffer(request, request->out_buffer, request->out_capacity, request->out_fill, size);
}

int keldon_response_set_buffer_size(keldon_request* request, uint64_t size) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // Body bytes are flushed before the resize, which resets the fill count and would lose them.
    if (request->body_buffer != nullptr) {
        int ok = request->headers_sent ? keldon::detail::end_response_body(request)
                                       : keldon::detail::flush_body_buffer(request);
        if (!ok) {
            return 0;
        }
    }
    return resize_buffer(request, request->body_buffer, request->body_capacity, request->body_fill, size);
}

int keldon_host_output_run(keldon_host* host, keldon_httpd* server, keldon_request* request,
                           keldon_output_chain* chain) noexcept {
    if (server == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    keldon_hooks* host_list = host != nullptr ? host->hooks[KELDON_HPHASE_OUTPUT] : nullptr;
    return keldon_output_chain_run(host_list, server->hooks[KELDON_SPHASE_OUTPUT], request, chain);
}

// Drives one input through all stages until no buffer holds data. Each stage must clear
// stage_in->data once it has used its input up: leaving it set while returning
// KELDON_HOOK_CONTINUE asks to be called again, and a stage that never clears it keeps the loop
// running forever.
int keldon_output_chain_run(keldon_hooks* host_list, keldon_hooks* server_list, keldon_request* request,
                            keldon_output_chain* chain) noexcept {
    if (chain == nullptr || (chain->stages == nullptr && request == nullptr)) {
        keldon_error_set(EINVAL);
        return -1;
    }
    // Both lists are prepared before their sizes and entries are read, since the stage indices
    // depend on the final order.
    if ((host_list != nullptr && !keldon::detail::hooks_prepare(host_list)) ||
        (server_list != nullptr && !keldon::detail::hooks_prepare(server_list))) {
        return -1;
    }
    uint32_t n_host = host_list != nullptr ? keldon::detail::hooks_size(host_list) : 0;
    uint32_t n = n_host + (server_list != nullptr ? keldon::detail::hooks_size(server_list) : 0);
    if (chain->stages == nullptr && (chain->stages = stage_vector(request)) == nullptr) {
        return -1;
    }
    uint32_t have = keldon_vector_count(chain->stages);
    // Only grows the vector, so buffers already there keep their scratch state.
    if (have < n && !keldon_vector_insert_space(chain->stages, have, n - have)) {
        return -1;
    }
    auto* buf = static_cast<keldon_outbuf*>(keldon_vector_get(chain->stages, 0));
    uint32_t start = 0;
    for (;;) {
        for (uint32_t i = start; i < n;) {
            chain->current = i;
            chain->stage_out = &buf[i];
            chain->stage_in = i == 0 ? &chain->input : &buf[i - 1];
            keldon_hook_fn routine = stage_routine(host_list, n_host, server_list, i);
            int r = KELDON_HOOK_CONTINUE;
            if (routine == nullptr) {
                pass_through(chain);
            } else {
                r = routine(request, chain);
            }
            if (r == KELDON_HOOK_CONTINUE) {
                i++;
            } else if (r == KELDON_HOOK_RESTART) {
                // Starts over from the first stage, which reads the chain's input again.
                i = 0;
            } else {
                // A failed write leaves pointers into the caller's bytes behind; the next
                // write must not find them.
                for (uint32_t k = 0; k < n; k++) {
                    buf[k].data = nullptr;
                }
                // KELDON_HOOK_HANDLED also ends the run here, and run_once counts it as success.
                return r;
            }
        }
        if (n == 0) {
            return KELDON_HOOK_CONTINUE;
        }
        // The last stage has nowhere to hand on to.
        buf[n - 1].data = nullptr;
        // Searches backwards for the last stage whose input is not used up. With three stages, if
        // buf[1] is empty and buf[0] still holds data, the run resumes at stage 1. Later leftovers
        // must drain first, or an earlier stage would overwrite them.
        uint32_t j = n - 1;
        while (j > 0 && !holds_data(buf[j - 1])) {
            j--;
        }
        if (j > 0) {
            start = j;
        } else if (holds_data(chain->input)) {
            start = 0;
        } else {
            return KELDON_HOOK_CONTINUE;
        }
    }
}

// Turns one input into several outputs by leaving it unconsumed, so that the chain calls again. A
// 26-byte input gives "1a\r\n", the 26 bytes themselves, "\r\n", and then an empty pass that
// consumes it.
int keldon_response_chunk_filter(void* first, void* second) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    auto* c = static_cast<keldon_output_chain*>(second);
    if (r == nullptr || c == nullptr) {
        keldon_error_set(EINVAL);
        return 0;
    }
    keldon_outbuf* in = c->stage_in;
    keldon_outbuf* out = c->stage_out;
    // Head bytes arrive before headers_sent is set and pass unframed; so does everything in a
    // response that is not chunked or has no body.
    if (in->length == 0 || in->data == nullptr || !r->headers_sent || !r->chunked || !r->chunking_allowed ||
        r->no_body) {
        pass_through(c);
        return KELDON_HOOK_CONTINUE;
    }
    auto* s = static_cast<chunk_state*>(out->scratch);
    if (s == nullptr) {
        s = static_cast<chunk_state*>(keldon_mempool_alloc(r->pool, sizeof(chunk_state)));
        if (s == nullptr) {
            return 0;
        }
        s->state = 0;
        out->scratch = s;
    }
    switch (s->state) {
        case 0:
            if (in->length == KELDON_OUT_END_LENGTH) {
                out->data = "0\r\n\r\n";
                out->length = 5;
                s->state = 4;
            } else {
                int len = std::snprintf(s->text, sizeof s->text, "%x\r\n", static_cast<unsigned>(in->length));
                out->data = s->text;
                out->length = len;
                s->state = 1;
            }
            break;
        case 1:
            out->data = in->data;
            out->length = in->length;
            s->state = 2;
            break;
        case 2:
            out->data = "\r\n";
            out->length = 2;
            s->state = 3;
            break;
        case 3:
            in->data = nullptr;
            out->data = nullptr;
            out->length = 0;
            s->state = 0;
            break;
        default:
            // The second call for the end mark: the last chunk went out in state 0, and now the
            // mark itself is handed on so that later stages see the end too.
            in->data = nullptr;
            out->data = KELDON_OUT_END;
            out->length = KELDON_OUT_END_LENGTH;
            out->scratch = nullptr;
            break;
    }
    return KELDON_HOOK_CONTINUE;
}

// Sends the bytes and hands nothing on. Empty buffers and the end mark are consumed without a
// write.
int keldon_httpd_output_write(void* first, void* second) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    auto* c = static_cast<keldon_output_chain*>(second);
    if (c == nullptr) {
        keldon_error_set(EINVAL);
        return KELDON_HOOK_RESPOND;
    }
    keldon_outbuf* in = c->stage_in;
    keldon_outbuf* out = c->stage_out;
    out->data = in->data;
    out->length = in->length;
    int result = KELDON_HOOK_CONTINUE;
    if (in->length != 0 && in->length != KELDON_OUT_END_LENGTH && in->data != nullptr) {
        bool ok = false;
        if (r == nullptr) {
            keldon_error_set(EINVAL);
        } else if (r->h2_stream != nullptr) {
            const keldon::detail::h2_output_routines* h2 = keldon::detail::h2_output();
            if (h2 == nullptr) {
                keldon_error_set(ENOSYS);
            } else if (r->headers_sent || h2->send_headers(r->h2_stream)) {
                // On HTTP/2 the header block goes out before the first data. The flag is set at
                // once, so the bytes written here count as body and the headers are not sent
                // again.
                r->headers_sent = 1;
                ok = h2->stream_write(r->h2_stream, in->data, static_cast<uint64_t>(in->length)) >= 0;
            }
        } else if (r->conn != nullptr) {
            ok = conn_write(r, in->data, static_cast<uint64_t>(in->length));
        } else {
            keldon_error_set(ENOTCONN);
        }
        // Bytes that conn_write only holds are counted here too, when they are copied.
        if (ok) {
            (r->headers_sent ? r->body_bytes_sent : r->header_bytes_sent) +=
                static_cast<uint64_t>(in->length);
        } else {
            result = KELDON_HOOK_RESPOND;
        }
    }
    out->data = nullptr;
    // Consumed on failure as well; otherwise the chain would find the data still waiting and offer
    // it again.
    in->data = nullptr;
    return result;
}
