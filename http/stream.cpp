/*
 * Cuts lines out of a socket's input in place and serves body bytes from the same buffer before it
 * turns to the socket. fill_buffer is the one path that appends: keldon_stream_read_line loops
 * over it and keldon_stream_fill calls it once. The unread bytes lie between position and fill,
 * and lines already handed out keep taking up room until keldon_stream_compact. end_seen is shared
 * by the readers: once a socket read ends or fails, later calls no longer touch the socket. Writes
 * go straight to the socket and share only the lock and the counters with the rest.
 */
#include "http/stream.h"

#include <cerrno>
#include <cstring>

#include "http/detail/object.h"
#include "http/detail/socket.h"
#include "http/socket.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"

using keldon::detail::fail;

namespace {

using keldon::detail::monotonic_ms;

void stream_destroy(keldon_object* obj) {
    auto* st = static_cast<keldon_stream*>(obj);
    keldon_mempool_free(st->pool, st->buffer);
    st->buffer = nullptr;
    keldon_object_release(st->socket);
    st->socket = nullptr;
}

// Reports the socket, the one counted object a stream holds; the buffer is plain pool memory.
int stream_visit(void* obj, keldon_visitor* visitor) {
    return keldon_object_visit_item(static_cast<keldon_stream*>(obj)->socket, visitor);
}

// The counters change under the lock that their getters take.
void count(keldon_stream* st, uint64_t keldon_stream::*counter, uint64_t n) {
    keldon_object_lock(st);
    st->*counter += n;
    keldon_object_unlock(st);
}

}  // namespace

keldon_stream* keldon_stream_new(keldon_mempool* pool, uint32_t flags, keldon_socket* socket,
                                 uint32_t size) noexcept {
    if (socket == nullptr) {
        return keldon::detail::fail_null<keldon_stream>(EINVAL);
    }
    if (size == 0) {
        size = KELDON_STREAM_DEFAULT_SIZE;
    }
    // The own mutex is added whatever the caller passes, because count and read_counter lock the
    // stream itself.
    auto* st = keldon::detail::new_object<keldon_stream>(pool, flags | KELDON_OBJ_OWN_MUTEX);
    if (st == nullptr) {
        return nullptr;
    }
    keldon::detail::clear_body(st);
    st->limit = size - 1;
    // Installed before the buffer is allocated, so that from here on a plain release also returns
    // what the stream has acquired.
    if (!keldon_object_set_destructor(st, stream_destroy, stream_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(st);
        return nullptr;
    }
    st->buffer = static_cast<char*>(keldon_mempool_alloc(pool, size));
    if (st->buffer == nullptr || !keldon_object_retain(socket)) {
        keldon_object_release(st);
        return keldon::detail::fail_null<keldon_stream>(ENOMEM);
    }
    // Set only after the retain succeeded; the release on the failure path above must not drop a
    // reference that was never taken.
    st->socket = socket;
    st->buffer[0] = '\0';
    return st;
}

void keldon_stream_set_bytewise(keldon_stream* st) noexcept {
    if (st != nullptr) {
        st->bytewise = 1;
    }
}

void keldon_stream_compact(keldon_stream* st) noexcept {
    if (st == nullptr) {
        return;
    }
    // With position 60 and fill 100 the 40 unread bytes move to offset 0 and fill becomes 40. The
    // two areas can overlap, hence memmove.
    if (st->position < st->fill) {
        memmove(st->buffer, st->buffer + st->position, st->fill - st->position);
        st->fill -= st->position;
    } else {
        st->fill = 0;
    }
    st->position = 0;
    st->buffer[st->fill] = '\0';
    keldon_object_lock(st);
    st->received = 0;
    st->sent = 0;
    keldon_object_unlock(st);
}

namespace {

// One wait and one socket read into the buffer; a wait that ends without data sets
// quiet_error when the time ran out, EPIPE when the peer closed.
int fill_buffer(keldon_stream* st, int32_t timeout_ms, int32_t quiet_error) noexcept {
    if (st->end_seen) {
        return fail(EPIPE);
    }
    int timed_out = 0;
    int interrupted = 0;
    if (!keldon_os_socket_poll(&st->socket->os, 1, 0, timeout_ms, &timed_out, &interrupted)) {
        int e = errno;
        return fail(e);
    }
    int32_t pending = keldon_socket_pending(st->socket);
    // A wait that timed out leaves end_seen clear, so the caller may wait again on the same
    // stream.
    if (pending < 1) {
        return fail(timed_out ? quiet_error : EPIPE);
    }
    // One byte stays free for the NUL, one more so that a full buffer is never mistaken
    // for a line that still has room.
    int64_t room = int64_t{st->limit} - st->fill - 1;
    int64_t take = st->bytewise ? 1 : pending;
    if (take > room) {
        take = room;
    }
    // With the default size of 4096, limit is 4095 and the buffer takes 4094 bytes; at fill 4094
    // the room is 0. The signed 64-bit sum keeps a tiny buffer from wrapping to a huge room.
    if (take <= 0) {
        return fail(ENOSPC);
    }
    int32_t r = keldon_socket_read(st->socket, st->buffer + st->fill, static_cast<uint32_t>(take));
    // A negative result keeps the error the socket read left; only an orderly end is turned into
    // EPIPE.
    if (r <= 0) {
        st->end_seen = 1;
        return r == 0 ? fail(EPIPE) : 0;
    }
    st->fill += static_cast<uint32_t>(r);
    st->buffer[st->fill] = '\0';
    count(st, &keldon_stream::received, static_cast<uint64_t>(r));
    return 1;
}

}  // namespace

int keldon_stream_fill(keldon_stream* st, int32_t timeout_ms) noexcept {
    if (st == nullptr) {
        return fail(EINVAL);
    }
    return fill_buffer(st, timeout_ms, EPIPE);
}

int keldon_stream_read_line(keldon_stream* st, char** line, int no_lookahead, int32_t timeout_ms) noexcept {
    if (st == nullptr || line == nullptr) {
        return fail(EINVAL);
    }
    // The time-out covers the whole line, not one wait: with 500 ms allowed and 120 spent, the
    // next wait gets 380. The unsigned difference stays right when the clock value wraps.
    uint32_t start = monotonic_ms();
    uint32_t scan = st->position;  // bytes before it hold no LF of this line
    for (bool first = true;; first = false) {
        uint32_t spent = monotonic_ms() - start;
        if (timeout_ms >= 0 && spent > static_cast<uint32_t>(timeout_ms)) {
            break;
        }
        // Bytes already buffered are searched first, so a complete line costs no socket read. On
        // failure position has not moved, and a later call finds the partial line again.
        if (!first || st->position == st->fill) {
            int32_t left =
                timeout_ms < 0 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(timeout_ms) - spent);
            // A silent peer is a time-out, not a close: callers retry an exchange only
            // on a connection that was closed under them.
            if (!fill_buffer(st, left, KELDON_ERR_TIMEOUT)) {
                return 0;
            }
        }
        char* begin = st->buffer + st->position;
        auto* lf = static_cast<char*>(memchr(st->buffer + scan, '\n', st->fill - scan));
        if (lf == nullptr) {
            scan = st->fill;
            continue;
        }
        bool empty = *begin == '\r' || *begin == '\n';
        // An empty line is taken at once, since nothing need follow it. Otherwise scan stays on
        // this LF, so that the search after the next fill finds it again.
        if (!empty && !no_lookahead && lf + 1 == st->buffer + st->fill) {
            scan = static_cast<uint32_t>(lf - st->buffer);
            continue;
        }
        size_t len = static_cast<size_t>(lf - begin);
        // For "abc\r\n" len is 4 and position moves on by 5; the CR then shortens len to 3 and the
        // NUL lands on the CR.
        st->position += static_cast<uint32_t>(len + 1);
        if (len > 0 && begin[len - 1] == '\r') {
            len--;
        }
        begin[len] = '\0';
        *line = begin;
        return 1;
    }
    return fail(KELDON_ERR_TIMEOUT);
}

int32_t keldon_stream_read(keldon_stream* st, void* buf, uint32_t n, int32_t timeout_ms) noexcept {
    if (st == nullptr || (buf == nullptr && n > 0)) {
        return keldon::detail::fail_index(EINVAL);
    }
    auto* out = static_cast<char*>(buf);
    uint32_t copied = st->fill - st->position;
    if (copied > n) {
        copied = n;
    }
    memcpy(out, st->buffer + st->position, copied);
    st->position += copied;
    // Also the way out for n 0, which leaves the socket alone.
    if (copied == n) {
        return static_cast<int32_t>(n);
    }
    st->fill = st->position = 0;
    st->buffer[0] = '\0';
    if (st->end_seen) {
        return copied > 0 ? static_cast<int32_t>(copied) : keldon::detail::fail_index(EPIPE);
    }
    // With 10 bytes buffered and n 100, the socket is asked for 90; if 40 arrive, the result is
    // 50. These bytes are not added to received.
    int32_t r = keldon_socket_read_timed(st->socket, out + copied, n - copied, timeout_ms);
    if (r <= 0) {
        // A time-out ends the stream too: the exchange cannot know what is still coming.
        st->end_seen = 1;
        // Buffered bytes outrank the failure: they are returned now, and end_seen makes the next
        // call report -1.
        return copied > 0 ? static_cast<int32_t>(copied) : -1;
    }
    return static_cast<int32_t>(copied + static_cast<uint32_t>(r));
}

int keldon_stream_write(keldon_stream* st, const void* bytes, uint32_t n) noexcept {
    if (st == nullptr || (bytes == nullptr && n > 0)) {
        return fail(EINVAL);
    }
    const auto* p = static_cast<const char*>(bytes);
    while (n > 0) {
        int32_t r = keldon_socket_write(st->socket, p, n);
        // An interrupted send is repeated with the same pointer and count.
        if (r < 0 && keldon_error_get() == EINTR) {
            continue;
        }
        if (r <= 0) {
            return fail(EPIPE);
        }
        // Counted per send, so sent also holds the part that went out before a later failure.
        count(st, &keldon_stream::sent, static_cast<uint64_t>(r));
        p += r;
        n -= static_cast<uint32_t>(r);
    }
    return 1;
}

keldon_socket* keldon_stream_socket(const keldon_stream* st) noexcept {
    return st != nullptr ? st->socket : nullptr;
}

int keldon_stream_is_open(const keldon_stream* st) noexcept {
    return st != nullptr && !st->end_seen ? 1 : 0;
}

namespace {

// The lock lets a thread other than the stream's user read a counter while count changes it.
int64_t read_counter(keldon_stream* st, uint64_t keldon_stream::*counter) noexcept {
    if (st == nullptr) {
        return -1;
    }
    keldon_object_lock(st);
    auto n = static_cast<int64_t>(st->*counter);
    keldon_object_unlock(st);
    return n;
}

}  // namespace

int64_t keldon_stream_bytes_received(keldon_stream* st) noexcept {
    return read_counter(st, &keldon_stream::received);
}

int64_t keldon_stream_bytes_sent(keldon_stream* st) noexcept {
    return read_counter(st, &keldon_stream::sent);
}
