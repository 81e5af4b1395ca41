// The FastCGI exchange. It runs without the list's lock (gateways/fcgi.cpp states the rule)
// and takes it only to store what a query learnt; the slot it runs on stays while its
// record is in the slot's list.
#include "gateways/fcgi_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "gateways/detail/support.h"
#include "gateways/fcgi_record.h"
#include "gateways/scripting.h"
#include "http/body.h"
#include "http/cgi.h"
#include "http/detail/output.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/socket.h"
#include "modules/accesslog.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/process.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/thread.h"

using keldon::detail::error_keeper;

namespace {

// Passed for the sockets and maps made here, which these functions release themselves:
// keldon_fcgi_disconnect releases a socket, and the table of a query goes with its pool.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;
// How often a wait looks whether the process it waits for still lives.
constexpr uint32_t kLivenessStep = 250;
// Bytes read from the peer in one receive.
constexpr size_t kReadPiece = 16384;

// Serial of exchanges, changed under a list's lock.
uint32_t g_ruid = 0;

// The text is built by length, so a NUL inside the bytes does not end it early. Building it can
// throw std::bad_alloc, and since the callers that log are noexcept, each call needs a try block
// around it somewhere below the noexcept boundary.
std::string escaped(const void* bytes, size_t n) {
    std::string out;
    keldon_log_escape(&out, {static_cast<const char*>(bytes), n});
    return out;
}

std::string escaped(const keldon_string* s) {
    return escaped(keldon_string_cstr(s), keldon_string_length(s));
}

// Checked before a log line whose arguments are costly to make. Without it every value would be
// escaped into a new string even with the log off.
bool wants(const keldon_fcgi_request* ex, uint32_t level) noexcept {
    const keldon_fcgi_server* server = ex->slot->server;
    return server->log != nullptr && server->debuglevel >= level;
}

// Gives -1 while there is no connection. poll ignores a negative descriptor, and send and recv
// fail on it with EBADF, so callers need no test of their own.
int fd_of(const keldon_fcgi_request* ex) noexcept {
    return ex->socket != nullptr ? ex->socket->os.fd : -1;
}

// Returns buf so that the call can stand as an argument of a log line. The text is valid only as
// long as the caller's buffer, and errno is read before the logging can change it.
const char* error_text(int err, char* buf, size_t size) noexcept {
    keldon_error_text(err, buf, size);
    return buf;
}

// Waits up to ms for the events on the exchange's socket. 1 ready (revents set), 0 the time
// ran out, -1 with errno: EPIPE when the local process it talks to has ended and nothing
// is left to read, ECANCELED on a stop request, the poll's error.
int wait_socket(keldon_fcgi_request* ex, short events, uint32_t ms, short* revents) noexcept {
    uint32_t waited = 0;
    for (;;) {
        // The wait is cut into steps so that a dead process or a stop request is noticed long
        // before a large time-out runs out. With ms = 600 the steps are 250, 250 and 100.
        uint32_t step = std::min(ms - waited, kLivenessStep);
        pollfd p{fd_of(ex), events, 0};
        int n = keldon_waker_poll(&p, 1, static_cast<int32_t>(step));
        if (n > 0) {
            *revents = p.revents;
            return 1;
        }
        if (n < 0 && keldon_error_get() != EINTR) {
            // Errors of keldon_waker_poll come through keldon_error_get, while write_all,
            // read_some and answer::run look at errno. Copying the value gives callers one place
            // to look for every failure of this function.
            errno = keldon_error_get();
            return -1;
        }
        if (keldon_thread_stop_requested()) {
            errno = ECANCELED;
            return -1;
        }
        // The process is null when the slot has none to watch; then only the time-out, a poll
        // error or a stop request can end the wait.
        keldon_process* process = ex->slot->process;
        if (process != nullptr && keldon_process_has_ended(process)) {
            // Nothing came while it was alive, and nothing can come now.
            p.revents = 0;
            // The process may have written its last bytes and exited between the poll above and
            // the check that it ended. This second poll, which does not wait, finds those bytes or
            // the closed connection, so a finished answer is not reported as EPIPE.
            if (::poll(&p, 1, 0) > 0) {
                *revents = p.revents;
                return 1;
            }
            errno = EPIPE;
            return -1;
        }
        if (n == 0) {
            // Only a step that ran out in full is counted. An interrupted poll (n < 0 with EINTR)
            // repeats its step, so signals cannot shorten the time-out.
            waited += step;
            if (waited >= ms) {
                return 0;
            }
        }
    }
}

// Writes every byte with the exchange's time-out for each wait. 1/0 with errno.
int write_all(keldon_fcgi_request* ex, const uint8_t* bytes, size_t n) noexcept {
    while (n > 0) {
        // MSG_DONTWAIT keeps the call from blocking, so that all waiting happens in wait_socket,
        // where the process and stop requests are watched. MSG_NOSIGNAL turns a closed peer into
        // an EPIPE error instead of a SIGPIPE that would end the whole server.
        ssize_t sent = ::send(fd_of(ex), bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short revents = 0;
            int w = wait_socket(ex, POLLOUT, ex->io_timeout, &revents);
            // wait_socket returns 0 without setting errno when the time runs out, so the reason is
            // put there for the caller's log line. For -1 the errno it left is passed on.
            if (w == 0) {
                errno = ETIMEDOUT;
            }
            if (w <= 0) {
                return 0;
            }
            continue;
        }
        return 0;
    }
    return 1;
}

// One receive of what is there, waiting up to the time-out. The count, 0 when the peer
// closed, -1 with errno (ETIMEDOUT when nothing came in time).
ssize_t read_some(keldon_fcgi_request* ex, uint8_t* buf, size_t n) noexcept {
    for (;;) {
        ssize_t got = ::recv(fd_of(ex), buf, n, MSG_DONTWAIT);
        // A result of 0 is returned at once and not retried, because on a stream socket it means
        // that the peer has closed its side.
        if (got >= 0) {
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        short revents = 0;
        int w = wait_socket(ex, POLLIN, ex->io_timeout, &revents);
        if (w == 0) {
            errno = ETIMEDOUT;
        }
        if (w <= 0) {
            return -1;
        }
    }
}

int write_logged(keldon_fcgi_request* ex, const uint8_t* bytes, size_t n) noexcept {
    if (write_all(ex, bytes, n)) {
        return 1;
    }
    char text[256];
    keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_ERRORS, "Writing %u bytes failed = %s",
                            static_cast<unsigned>(n), error_text(errno, text, sizeof text));
    return 0;
}

// The pairs of the table, encoded.
std::vector<uint8_t> encode_table(const keldon_fcgi_request* ex, const keldon_strmap* table) {
    std::vector<uint8_t> out;
    uint32_t n = keldon_strmap_count(table);
    uint64_t size = 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(table->entries, i));
        size += keldon_fcgi_pair_size(keldon_string_length(e->name), keldon_string_length(e->value));
    }
    out.resize(size);
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(table->entries, i));
        at +=
            keldon_fcgi_put_pair(out.data() + at, keldon_string_cstr(e->name), keldon_string_length(e->name),
                                 keldon_string_cstr(e->value), keldon_string_length(e->value));
        if (ex != nullptr && wants(ex, KELDON_FCGI_LOG_DETAILS)) {
            keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_table_item(key=\"%s\", value=\"%s\")",
                                    escaped(e->name).c_str(), escaped(e->value).c_str());
        }
    }
    // The length becomes what was really written, so that no unused bytes of the buffer are sent
    // as pairs.
    out.resize(at);
    return out;
}

// The content as a stream of records of the type, then its empty record.
int send_stream(keldon_fcgi_request* ex, uint8_t type, uint16_t request_id,
                const std::vector<uint8_t>& content, uint32_t items) noexcept {
    try {
        // The final 1 asks for the closing empty record, here and in the keldon_fcgi_put_stream
        // call below. The two must agree, or the buffer would not fit what is written into it.
        std::vector<uint8_t> records(keldon_fcgi_stream_size(content.size(), 1));
        keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_table(type=%u, size=%u bytes, items=%u)",
                                type, static_cast<unsigned>(content.size() + KELDON_FCGI_HEADER_SIZE), items);
        keldon_fcgi_put_stream(records.data(), type, request_id, content.data(), content.size(), 1);
        if (!write_logged(ex, records.data(), records.size())) {
            return 0;
        }
        keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_table_end()");
        return 1;
    } catch (const std::bad_alloc&) {
        keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_ERRORS,
                                "send_table(type=%u, size=%u bytes, items=%u) = Out of memory", type,
                                static_cast<unsigned>(content.size() + KELDON_FCGI_HEADER_SIZE), items);
        return 0;
    }
}

// How an answer ended.
enum class ending : uint8_t { done, closed, bad_record, timed_out, read_failed, client_gone, bad_header };

// Reads the answer of an exchange into its response while the body goes out.
class answer {
public:
    answer(keldon_fcgi_request* ex, keldon_file* stderr_log) noexcept
        : ex_(ex), r_(ex->request), log_(stderr_log) {
        // The reader is given this exchange's id, against which the records of the answer are
        // checked; feed compares the id again before it uses their content.
        keldon_fcgi_reader_init(&reader_, ex->request_id);
    }
    ~answer() {
        // run() may fail before the parser's state exists, or may never be called, so the state is
        // freed only once keldon_cgi_state_init has succeeded.
        if (state_made_) {
            keldon_cgi_state_free(&state_);
        }
    }
    answer(const answer&) = delete;
    answer& operator=(const answer&) = delete;

    ending run() noexcept;
    // What the end means for the response.
    void conclude(ending how) noexcept;

private:
    bool pump_body() noexcept;
    // The results have opposite senses: feed returns true when the answer has ended, while
    // stdout_piece, write_response, keep and flush return false when it must end. The false
    // results come with the reason in how.
    bool feed(const uint8_t* bytes, size_t n, ending* how) noexcept;
    bool stdout_piece(const uint8_t* bytes, size_t n, ending* how) noexcept;
    bool write_response(const void* bytes, uint64_t n, ending* how) noexcept;
    bool keep(const void* bytes, size_t n, ending* how) noexcept;
    bool flush(ending* how) noexcept;
    bool finish_whole(ending* how) noexcept;

    keldon_fcgi_request* ex_;
    keldon_request* r_;
    keldon_file* log_;
    keldon_fcgi_reader reader_;
    keldon_cgi_state state_{};
    bool state_made_ = false;
    bool head_done_ = false;  // the header block ended: what follows is the body
    // Body bytes of the records of one receive, written together once they are read: a
    // small answer whose END_REQUEST comes with them goes out whole, with its length.
    std::vector<uint8_t> pending_;
    // STDOUT bytes seen while the header block is still open, summed over the pieces, so that the
    // limit holds for a block that arrives in many small records as well.
    uint64_t head_bytes_ = 0;
    // Set when the whole body including its empty record has gone out, and also when writing
    // failed. In both cases run() stops asking for POLLOUT and only reads.
    bool stdin_done_ = false;
};

// Frames STDIN records and writes them while the socket takes them, until it would block,
// the body is through, or the answer has bytes to read (which go first, so that the
// application never waits on its output for the body to go out).
bool answer::pump_body() noexcept {
    while (!stdin_done_) {
        // A new piece is read from the client only when the last one has left completely. That
        // keeps about one piece in memory however long the body is, and a slow application slows
        // the reading from the client.
        if (ex_->out_sent == ex_->out.size()) {
            // body_ended means that the empty STDIN record has been framed, not that it was sent.
            // Only together with an emptied buffer is the stream through.
            if (ex_->body_ended) {
                stdin_done_ = true;
                return true;
            }
            keldon_fcgi_send_stdin(ex_);
        }
        while (ex_->out_sent < ex_->out.size()) {
            ssize_t sent = ::send(fd_of(ex_), ex_->out.data() + ex_->out_sent,
                                  ex_->out.size() - ex_->out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                ex_->out_sent += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The unsent rest stays in ex_->out behind out_sent. run() then waits for POLLOUT
                // as well, and the next call goes on from the same byte.
                return true;
            }
            // The application no longer reads: the rest of the body is not sent, its answer is
            // still read.
            char text[256];
            keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS, "Writing %u bytes failed = %s",
                                    static_cast<unsigned>(ex_->out.size() - ex_->out_sent),
                                    error_text(errno, text, sizeof text));
            stdin_done_ = true;
            return true;
        }
        // Looked at after each piece sent, since an application that answers while it reads could
        // fill its output buffer and stop reading. Both sides would then wait for each other.
        pollfd p{fd_of(ex_), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            return true;
        }
    }
    return true;
}

ending answer::run() noexcept {
    if (!keldon_cgi_state_init(&state_, r_)) {
        return ending::read_failed;
    }
    state_made_ = true;
    uint8_t buf[kReadPiece];
    uint32_t quiet = 0;  // ms without a sign of life from the peer
    for (;;) {
        pump_body();
        // POLLOUT is asked for only with bytes left to write. An idle socket is nearly always
        // writable, so asking without need would end each wait at once and turn the loop into a
        // busy one.
        const bool writing = !stdin_done_ && ex_->out_sent < ex_->out.size();
        short revents = 0;
        int w =
            wait_socket(ex_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), kLivenessStep, &revents);
        if (w < 0) {
            return errno == EPIPE ? ending::closed : ending::read_failed;
        }
        if (w == 0) {
            // Only waits that ran out add up, and any readiness of the socket sets the sum back to
            // 0, so the time-out limits silence and not the length of the answer. It is tested in
            // whole steps: with io_timeout = 600 the sum goes 250, 500, 750 and the exchange gives
            // up at 750.
            quiet += kLivenessStep;
            if (quiet >= ex_->io_timeout) {
                char text[256];
                keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS, "Reading %u bytes failed = %s",
                                        static_cast<unsigned>(sizeof buf),
                                        error_text(ETIMEDOUT, text, sizeof text));
                return ending::timed_out;
            }
            continue;
        }
        quiet = 0;
        // With POLLOUT alone there is nothing to receive, and the next turn's pump_body does the
        // writing. POLLHUP and POLLERR go on to recv, which delivers what is still buffered before
        // it reports the close or the error.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        ssize_t got = ::recv(fd_of(ex_), buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got < 0) {
            char text[256];
            keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS, "Reading %u bytes failed = %s",
                                    static_cast<unsigned>(sizeof buf), error_text(errno, text, sizeof text));
            return ending::read_failed;
        }
        // A close does not count as a normal end, even with a complete body received: only
        // END_REQUEST makes the answer done. conclude() then cuts the response off or sets 502.
        if (got == 0) {
            keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS, "Reading %u bytes failed = %s",
                                    static_cast<unsigned>(sizeof buf),
                                    "connection closed before END_REQUEST");
            return ending::closed;
        }
        ending how = ending::done;
        if (feed(buf, static_cast<size_t>(got), &how)) {
            return how;
        }
    }
}

// Hands received bytes to the record reader and acts on its events, then writes the body
// bytes they brought. True when the answer ended (how tells why).
bool answer::feed(const uint8_t* bytes, size_t n, ending* how) noexcept {
    // The reader can still owe an event when all bytes are used up, such as the end of a record
    // whose last byte was just read. Stopping at n == 0 alone would leave an END_REQUEST unnoticed
    // until more bytes came, which may never happen.
    while (n > 0 || !keldon_fcgi_reader_at_boundary(&reader_)) {
        size_t used = 0;
        keldon_fcgi_event ev{};
        int32_t kind = keldon_fcgi_read(&reader_, bytes, n, &used, &ev);
        bytes += used;
        n -= used;
        switch (kind) {
            case KELDON_FCGI_NEED_MORE:
                // The receive is used up, so the body bytes it brought are written now. The answer
                // ends here only if that write failed, in which case flush has set how to
                // client_gone.
                return !flush(how);
            case KELDON_FCGI_BAD:
                keldon_fcgi_log_request(
                    ex_, KELDON_FCGI_LOG_ERRORS, "recv_request() = %s",
                    ev.error == KELDON_FCGI_BAD_VERSION ? "Bad version" : "Bad request id");
                // Body bytes that came before the bad record are still good and go out first. The
                // result of flush does not matter, as how is set to bad_record after it either
                // way.
                flush(how);
                *how = ending::bad_record;
                return true;
            case KELDON_FCGI_RECORD:
                keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_DETAILS,
                                        "recv_request() = {type=%u, length=%u, padding=%u}", ev.type,
                                        ev.length, ev.padding);
                break;
            case KELDON_FCGI_CONTENT:
                if (ev.type == KELDON_FCGI_STDOUT && ev.id == ex_->request_id) {
                    if (!stdout_piece(ev.data, ev.length, how)) {
                        return true;
                    }
                } else if (ev.type == KELDON_FCGI_STDERR && ev.id == ex_->request_id && log_ != nullptr) {
                    error_keeper keep;
                    keldon_file_write(log_, ev.data, ev.length);
                }
                break;
            case KELDON_FCGI_END:
                // The end of other records changes nothing, the empty record that closes STDOUT
                // included. The content of END_REQUEST, with the application's status, is not
                // looked at.
                if (ev.type == KELDON_FCGI_END_REQUEST && ev.id == ex_->request_id) {
                    *how = ending::done;
                    // how is set to done before the call because finish_whole replaces it with
                    // client_gone when the last write fails. Its result is not needed, since the
                    // answer ends either way.
                    finish_whole(how);
                    return true;
                }
                break;
            default:
                break;
        }
    }
    return !flush(how);
}

bool answer::write_response(const void* bytes, uint64_t n, ending* how) noexcept {
    error_keeper keep;
    // With n == 0 only the head is sent. This is how flush lets the head of an answer leave before
    // its first body byte exists.
    bool ok = n > 0 ? keldon_response_write(r_, bytes, n) == 1 : keldon_response_send_headers(r_) == 1;
    if (!ok && !keldon_response_headers_sent(r_)) {
        // The head was turned into an error page (an X-Sendfile that failed): it is sent.
        ok = true;
    }
    if (!ok) {
        *how = ending::client_gone;
    }
    return ok;
}

// Body bytes held until the records of the receive are read.
bool answer::keep(const void* bytes, size_t n, ending* how) noexcept {
    try {
        const auto* p = static_cast<const uint8_t*>(bytes);
        // If the vector cannot grow it keeps its old content, which is what lets the handler below
        // write the held bytes first and these after them without losing or doubling any.
        pending_.insert(pending_.end(), p, p + n);
        return true;
    } catch (const std::bad_alloc&) {
        // Then what is held goes first, and these bytes after it.
        return flush(how) && write_response(bytes, n, how);
    }
}

// Writes the held body bytes (after the head: once the header block has ended the head
// leaves, with no body yet as well). False when the client is gone.
bool answer::flush(ending* how) noexcept {
    // Nothing may go out before the header block has ended, since status and headers could still
    // change. After that there is work if bytes are held or the head has not left yet.
    if (!head_done_ || (pending_.empty() && keldon_response_headers_sent(r_) == 1)) {
        return true;
    }
    bool ok = write_response(pending_.data(), pending_.size(), how);
    pending_.clear();
    return ok;
}

// The answer ended with its head still here: a body known whole goes out with its length
// (no chunks, and a connection kept for HTTP/1.0 too) and, when small, in one write with
// the head.
bool answer::finish_whole(ending* how) noexcept {
    // Setting a length is right only while the head is unsent and pending_ holds the entire body.
    // If an earlier receive ended after the header block, feed has flushed the head already and
    // this falls back to a plain flush. A length or transfer coding set by the application is left
    // alone, and so is HEAD, whose response carries no body.
    if (!head_done_ || keldon_response_headers_sent(r_) == 1 || pending_.empty() ||
        r_->method == KELDON_METHOD_HEAD || keldon_response_has_header(r_, "Content-Length") == 1 ||
        keldon_response_has_header(r_, "Transfer-Encoding") == 1) {
        return flush(how);
    }
    {
        error_keeper keep;
        // If the header block, 120 body bytes and END_REQUEST come in one receive, the client gets
        // Content-Length: 120.
        keldon_response_set_content_length(r_, pending_.size());
    }
    // The head is held across the flush so that it can leave together with the body. Each
    // hold_head needs its release_head, which is why the release below runs even when the flush
    // failed.
    keldon::detail::hold_head(r_, pending_.size());
    bool ok = flush(how);
    error_keeper keep;
    if (keldon::detail::release_head(r_) != 1 && ok) {
        *how = ending::client_gone;
        ok = false;
    }
    return ok;
}

// One piece of STDOUT: into the header parser until the block ends, then the response.
// False when the answer must end.
bool answer::stdout_piece(const uint8_t* bytes, size_t n, ending* how) noexcept {
    if (wants(ex_, KELDON_FCGI_LOG_DETAILS)) {
        try {
            keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_DETAILS, "read(%u) = \"%s\"",
                                    static_cast<unsigned>(n), escaped(bytes, n).c_str());
        } catch (const std::bad_alloc&) {
        }
    }
    if (head_done_) {
        return keep(bytes, n, how);
    }
    head_bytes_ += n;
    // Checked before the parser sees the piece, so the bytes handed to it never add up to more
    // than KELDON_SCRIPT_HEADER_MAX, and an application that never ends its header block cannot
    // make it collect without bound.
    if (head_bytes_ > KELDON_SCRIPT_HEADER_MAX) {
        keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS,
                                "header_decode() = header block longer than %u bytes",
                                static_cast<unsigned>(KELDON_SCRIPT_HEADER_MAX));
        *how = ending::bad_header;
        return false;
    }
    int32_t rc = keldon_cgi_parse_headers(&state_, bytes, n);
    // The block goes on in a later piece. The parser keeps the unfinished part in state_, so the
    // bytes of this piece are not handed over again.
    if (rc == EAGAIN) {
        return true;
    }
    if (rc == 0) {
        head_done_ = true;
        // The piece that ends the header block often carries the start of the body as well. The
        // parser leaves it in state_.input, and it must be kept here because later pieces bypass
        // the parser.
        return keep(keldon_string_cstr(state_.input), keldon_string_length(state_.input), how);
    }
    if (rc == KELDON_CGI_BAD_OUTPUT) {
        // A line that is no header: it and what follows become the body.
        head_done_ = true;
        // Headers read before the bad line keep their effect, a status among them. Only an answer
        // that has not set one gets 200.
        if (keldon_request_status(r_) == 0) {
            keldon_request_set_status(r_, 200);
        }
        // The line comes without its newline, so one is put back. For the output "Hello", newline,
        // "World", the line is "Hello" and the input "World", and the three calls join them again
        // in their old order.
        return keep(keldon_string_cstr(state_.line), keldon_string_length(state_.line), how) &&
               keep("\n", 1, how) &&
               keep(keldon_string_cstr(state_.input), keldon_string_length(state_.input), how);
    }
    keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS, "header_decode() = %s",
                            keldon_string_cstr(state_.error));
    *how = ending::bad_header;
    return false;
}

// Has three outcomes. A finished answer with a complete head needs nothing. Once the header block
// has ended, any other end cuts the response off, so that the client does not take part of a body
// for all of it. Before that the status can still be chosen: 504 for a time-out, 502 for
// everything else, including END_REQUEST without a complete header block.
void answer::conclude(ending how) noexcept {
    if (how == ending::done && head_done_) {
        return;
    }
    if (how == ending::done) {
        keldon_fcgi_log_request(ex_, KELDON_FCGI_LOG_ERRORS, "header_decode() = %s",
                                "END_REQUEST before the end of the header block");
    }
    error_keeper keep;
    if (keldon_response_headers_sent(r_) == 1 || head_done_) {
        keldon_response_cut_off(r_);
        return;
    }
    keldon_request_set_status(r_, how == ending::timed_out ? 504 : 502);
}

// The type and name of a STDIN piece's log line.
void log_stdin(keldon_fcgi_request* ex, size_t n) noexcept {
    keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_stdin(size = %u)", static_cast<unsigned>(n));
}

// BEGIN_REQUEST, the PARAMS stream and the first piece of the body framed together and
// sent with as few writes as the socket allows; what the socket does not take of the body
// goes out with the rest of it. 1 once BEGIN_REQUEST and PARAMS are out, 0 (logged) when
// they could not be written.
int send_request_head(keldon_fcgi_request* ex, const std::vector<uint8_t>& params) noexcept {
    constexpr size_t kBegin = KELDON_FCGI_HEADER_SIZE * 2;  // BEGIN_REQUEST's header and body
    const auto table_size = static_cast<unsigned>(params.size() + KELDON_FCGI_HEADER_SIZE);
    size_t head = 0;
    try {
        // BEGIN_REQUEST takes 16 bytes in FastCGI, eight of header and eight of body, and the
        // PARAMS stream with its closing empty record follows directly. FastCGI wants them in this
        // order, before any STDIN record.
        ex->out.resize(kBegin + keldon_fcgi_stream_size(params.size(), 1));
        // The last argument is the flags. With 0 the application is not asked to keep the
        // connection, which fits an exchange that opens its own socket and closes it at the end.
        keldon_fcgi_put_begin_request(ex->out.data(), ex->request_id, KELDON_FCGI_RESPONDER, 0);
        keldon_fcgi_put_stream(ex->out.data() + kBegin, KELDON_FCGI_PARAMS, ex->request_id, params.data(),
                               params.size(), 1);
        // Marks where the PARAMS stream ends. Bytes before it must be written before this function
        // returns; bytes after it are STDIN and may wait for pump_body.
        head = ex->out.size();
        ex->out_sent = 0;
    } catch (const std::bad_alloc&) {
        keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_ERRORS,
                                "send_table(type=%u, size=%u bytes, items=%u) = Out of memory",
                                KELDON_FCGI_PARAMS, table_size, 0u);
        return 0;
    }
    keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_begin_request(role=%u, flags=%u)",
                            KELDON_FCGI_RESPONDER, 0u);
    keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_table(type=%u, size=%u bytes, items=%u)",
                            KELDON_FCGI_PARAMS, table_size, 0u);
    keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "send_table_end()");
    // out_sent is 0 and the buffer is not empty, so keldon_fcgi_send_stdin appends its piece
    // behind the head instead of clearing the buffer. A small request can then leave in a single
    // send.
    keldon_fcgi_send_stdin(ex);
    ssize_t sent = ::send(fd_of(ex), ex->out.data(), ex->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
        ex->out_sent = static_cast<size_t>(sent);
    }
    // If the head has 600 bytes and the send took 500, the missing 100 are written here with
    // waiting, out_sent becomes 600 and the body follows later. If the send failed, out_sent is
    // still 0 and write_all tries the whole head again, which also yields the error to log.
    if (ex->out_sent < head) {
        if (!write_logged(ex, ex->out.data() + ex->out_sent, head - ex->out_sent)) {
            return 0;
        }
        ex->out_sent = head;
    }
    return 1;
}

}  // namespace

// Call it with the list's lock held: it changes the slot's list, its active count and g_ruid
// without locking. The new exchange has no connection yet; keldon_fcgi_free_request undoes the
// list entry and the count.
keldon_fcgi_request* keldon_fcgi_new_request(keldon_fcgi_process* slot, keldon_request* request) noexcept {
    auto* ex = new (std::nothrow) keldon_fcgi_request{};
    if (ex == nullptr) {
        return keldon::detail::fail_null<keldon_fcgi_request>(ENOMEM);
    }
    try {
        slot->requests.push_back(ex);
    } catch (const std::bad_alloc&) {
        delete ex;
        return keldon::detail::fail_null<keldon_fcgi_request>(ENOMEM);
    }
    ex->slot = slot;
    ex->request = request;
    // The id is taken after the push, so the first exchange gets 1 and not 0, which FastCGI keeps
    // for management records. After a removal two exchanges of a slot can have the same id; each
    // has its own connection, and ids need to differ only within one.
    ex->request_id = static_cast<uint16_t>(slot->requests.size());
    ex->ruid = g_ruid++;
    ex->io_timeout = slot->server->io_timeout;
    // Set from the slot as it is now. Exchanges made before the first query has ended all carry 1,
    // and each of them asks the process again.
    ex->query_first = slot->queried ? 0 : 1;
    ex->remaining_at_start = slot->remaining;
    slot->active++;
    return ex;
}

// Takes the exchange out of its slot without deleting the object. It is not repeatable: slot stays
// set, so a second call would lower remaining and active again. Like keldon_fcgi_new_request it
// changes the slot without locking, so the caller must hold the list's lock.
void keldon_fcgi_free_request(keldon_fcgi_request* exchange) noexcept {
    if (exchange == nullptr || exchange->slot == nullptr) {
        return;
    }
    keldon_fcgi_process* slot = exchange->slot;
    keldon_fcgi_log_request(exchange, KELDON_FCGI_LOG_DETAILS, "free_request()");
    // Every exchange that reached the process counts, whether a client or a sub-request
    // (an include, a listing script) sent it.
    if (exchange->connected) {
        if (slot->remaining > 0) {
            slot->remaining--;
        }
        // 0 means "none yet": the server's first second counts as its second.
        slot->last_end = std::max<uint32_t>(keldon_clock_seconds(), 1);
    }
    if (slot->active > 0) {
        slot->active--;
    }
    auto at = std::find(slot->requests.begin(), slot->requests.end(), exchange);
    if (at != slot->requests.end()) {
        slot->requests.erase(at);
    }
    exchange->request = nullptr;
}

// Gives the content of the PARAMS stream, without record headers. Returns 0 when the request has
// no environment or memory runs out, else 1. The environment itself is not changed, so other users
// of the request still see the original values.
int keldon_fcgi_build_params(keldon_request* request, uint32_t type, std::vector<uint8_t>* out) noexcept {
    // The host's own variables go to the processes' environment, not here. The request's
    // environment is encoded as it is, with the type's few changes made on the way (the
    // value of the first entry of the name, else a pair at the end).
    const keldon_strmap* base = keldon_request_cgi_environment(request);
    if (base == nullptr) {
        return 0;
    }
    struct change {
        const char* name;
        const keldon_string* value;  // null: the text
        const char* text;
        int32_t at;
    };
    change changes[2];
    uint32_t n_changes = 0;
    // PHP is matched as the whole type, while the parent paths setting is one bit that can be
    // combined with others. Because of the else, a PHP type never gets the parent paths variable.
    if (type == KELDON_SCRIPTING_TYPE_PHP) {
        changes[n_changes++] = {"PATH_INFO", keldon_strmap_get_raw(base, "SCRIPT_NAME"), nullptr, -1};
        changes[n_changes++] = {"PATH_TRANSLATED", keldon_strmap_get_raw(base, "SCRIPT_FILENAME"), nullptr,
                                -1};
    } else if ((type & KELDON_SCRIPTING_TYPE_PARENT_PATHS) != 0) {
        changes[n_changes++] = {"X_KELDON_FCGI_PARENT_PATHS", nullptr, "on", -1};
    }
    error_keeper keep;
    for (uint32_t k = 0; k < n_changes; ++k) {
        // The index is looked up once, so pair_at compares numbers instead of names. If PATH_INFO
        // is entry 5, the pair at 5 is written with the value of SCRIPT_NAME; if PATH_TRANSLATED
        // is missing, its index stays negative and the pair is added at the end.
        changes[k].at = keldon_strmap_find(base, changes[k].name, 0, 1);
    }
    auto value_of = [](const change& c) -> std::pair<const char*, uint64_t> {
        if (c.value == nullptr && c.text != nullptr) {
            return {c.text, std::strlen(c.text)};
        }
        return {keldon_string_cstr(c.value), keldon_string_length(c.value)};
    };
    const uint32_t n = keldon_strmap_count(base);
    // The pair at i: its own, or its change.
    auto pair_at = [&](uint32_t i, const char** name, uint64_t* nl, const char** value, uint64_t* vl) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(base->entries, i));
        *name = keldon_string_cstr(e->name);
        *nl = keldon_string_length(e->name);
        *value = keldon_string_cstr(e->value);
        *vl = keldon_string_length(e->value);
        for (uint32_t k = 0; k < n_changes; ++k) {
            if (changes[k].at == static_cast<int32_t>(i)) {
                std::tie(*value, *vl) = value_of(changes[k]);
                break;
            }
        }
    };
    try {
        uint64_t size = 0;
        const char* name = nullptr;
        const char* value = nullptr;
        uint64_t nl = 0;
        uint64_t vl = 0;
        // The sizing and the writing pass both go through pair_at and value_of, so they see the
        // same replaced values. Sizing by the original values would make the buffer too small
        // whenever a replacement is longer.
        for (uint32_t i = 0; i < n; ++i) {
            pair_at(i, &name, &nl, &value, &vl);
            size += keldon_fcgi_pair_size(nl, vl);
        }
        for (uint32_t k = 0; k < n_changes; ++k) {
            if (changes[k].at < 0) {
                size += keldon_fcgi_pair_size(std::strlen(changes[k].name), value_of(changes[k]).second);
            }
        }
        out->resize(size);
        uint64_t at = 0;
        for (uint32_t i = 0; i < n; ++i) {
            pair_at(i, &name, &nl, &value, &vl);
            at += keldon_fcgi_put_pair(out->data() + at, name, nl, value, vl);
        }
        for (uint32_t k = 0; k < n_changes; ++k) {
            if (changes[k].at < 0) {
                auto [v, l] = value_of(changes[k]);
                at += keldon_fcgi_put_pair(out->data() + at, changes[k].name, std::strlen(changes[k].name), v,
                                           l);
            }
        }
        out->resize(at);
    } catch (const std::bad_alloc&) {
        return keldon::detail::fail(ENOMEM);
    }
    return 1;
}

// Opens the exchange's own connection, to the server's local socket if pipe_path is set, else to
// its address and port. On failure no socket is left behind, and connect_timed_out tells a silent
// server from one that refused.
int keldon_fcgi_connect(keldon_fcgi_request* exchange) noexcept {
    keldon_fcgi_request* ex = exchange;
    const keldon_fcgi_server* server = ex->slot->server;
    ex->socket = keldon_socket_new(nullptr, kOwned);
    if (ex->socket == nullptr) {
        return 0;
    }
    keldon_socket_set_timeout(ex->socket, ex->io_timeout);
    int ok = server->pipe_path.empty() ? keldon_socket_connect(ex->socket, &server->addr, server->port)
                                       : keldon_socket_connect_unix(ex->socket, server->pipe_path.c_str());
    if (!ok) {
        int err = keldon_error_get();
        ex->connect_timed_out = err == ETIMEDOUT ? 1 : 0;
        char text[256];
        keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_ERRORS, "connect() = %s",
                                error_text(err, text, sizeof text));
        keldon_fcgi_disconnect(ex);
        // The error was saved before the log line and the disconnect, either of which may change
        // it, and is set again so that the caller sees why the connect failed.
        keldon_error_set(err);
        return 0;
    }
    keldon_socket_set_blocking(ex->socket, 1);
    ex->connected = 1;
    keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "connect() = OK {remaining_requests_per_process=%d}",
                            ex->remaining_at_start);
    return 1;
}

// Can be called at any point and more than once: without a socket it does nothing, and the pointer
// is cleared after the release. The failure paths rely on this, since keldon_fcgi_connect may
// already have disconnected.
void keldon_fcgi_disconnect(keldon_fcgi_request* exchange) noexcept {
    if (exchange == nullptr || exchange->socket == nullptr) {
        return;
    }
    keldon_fcgi_log_request(exchange, KELDON_FCGI_LOG_DETAILS, "disconnect()");
    error_keeper keep;
    keldon_object_release(exchange->socket);
    exchange->socket = nullptr;
}

int keldon_fcgi_send_table(keldon_fcgi_request* exchange, uint8_t type, uint16_t request_id,
                           const keldon_strmap* table) noexcept {
    try {
        std::vector<uint8_t> content = encode_table(exchange, table);
        return send_stream(exchange, type, request_id, content, keldon_strmap_count(table));
    } catch (const std::bad_alloc&) {
        keldon_fcgi_log_request(exchange, KELDON_FCGI_LOG_ERRORS,
                                "send_table(type=%u, size=%u bytes, items=%u) = Out of memory", type, 0u,
                                keldon_strmap_count(table));
        return 0;
    }
}

// Only frames a piece into ex->out; sending is left to send_request_head and pump_body. Returns 1
// when something was added and 0 when the body had ended already or memory ran out.
int keldon_fcgi_send_stdin(keldon_fcgi_request* exchange) noexcept {
    keldon_fcgi_request* ex = exchange;
    if (ex->body_ended) {
        return 0;
    }
    try {
        uint8_t piece[KELDON_FCGI_STDIN_PIECE];
        int64_t n = 0;
        if (ex->request != nullptr) {
            n = keldon_request_read(ex->request, piece, sizeof piece);
        }
        if (n < 0) {
            keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_ERRORS, "send_stdin(size = %u) failed err=%d",
                                    static_cast<unsigned>(sizeof piece), keldon_error_get());
            // A failed read ends the stream like the end of the body does: the empty record is
            // still framed, so the application is not left waiting for more input.
            n = 0;
        }
        // After what is still to go out, which is kept.
        if (ex->out_sent == ex->out.size()) {
            ex->out.clear();
            ex->out_sent = 0;
        }
        const size_t from = ex->out.size();
        // A piece with bytes is framed without an empty record, because in FastCGI that would end
        // the stream. Only n == 0 asks for it, and then it is the only thing added.
        ex->out.resize(from + keldon_fcgi_stream_size(static_cast<uint64_t>(n), n == 0));
        keldon_fcgi_put_stream(ex->out.data() + from, KELDON_FCGI_STDIN, ex->request_id, piece,
                               static_cast<uint64_t>(n), n == 0);
        ex->body_ended = n == 0 ? 1 : 0;
        log_stdin(ex, static_cast<size_t>(n));
        return 1;
    } catch (const std::bad_alloc&) {
        ex->out.clear();
        ex->out_sent = 0;
        ex->body_ended = 1;
        return 0;
    }
}

// Adds each pair to the table under its name and stops at the first one that cannot be read, so an
// incomplete pair at the end is dropped while those before it stay. The result is 1 in either
// case.
int keldon_fcgi_decode_table(const keldon_fcgi_request* exchange, const uint8_t* bytes, size_t n,
                             keldon_strmap* table) noexcept {
    keldon_fcgi_log_request(exchange, KELDON_FCGI_LOG_DETAILS, "decode_table()");
    size_t at = 0;
    for (;;) {
        size_t used = 0;
        const uint8_t* name = nullptr;
        const uint8_t* value = nullptr;
        uint32_t nl = 0;
        uint32_t vl = 0;
        if (!keldon_fcgi_next_pair(bytes + at, n - at, &used, &name, &nl, &value, &vl)) {
            break;
        }
        at += used;
        keldon_strmap_set_bytes(table, name, nl, value, vl);
        if (exchange != nullptr && wants(exchange, KELDON_FCGI_LOG_DETAILS)) {
            try {
                keldon_fcgi_log_request(exchange, KELDON_FCGI_LOG_DETAILS,
                                        "decode_table_item() = {key=\"%s\", value=\"%s\"}",
                                        escaped(name, nl).c_str(), escaped(value, vl).c_str());
            } catch (const std::bad_alloc&) {
            }
        }
    }
    keldon_fcgi_log_request(exchange, KELDON_FCGI_LOG_DETAILS, "decode_table_end()");
    return 1;
}

// Sends the table on a connection of its own and, unless no_reply is set, reads one record back
// into the same table. A result of 1 means that the table was sent, not that an answer came: after
// a time-out or a wrong record the values are still the blanks sent, and the caller must allow for
// that.
int keldon_fcgi_get_values(keldon_fcgi_process* slot, keldon_strmap* table, uint8_t type,
                           int no_reply) noexcept {
    // This exchange lives on the stack and is never put in the slot's list, so the query changes
    // neither active nor remaining, and no lock is needed for it.
    keldon_fcgi_request ex{};
    ex.slot = slot;
    ex.io_timeout = slot->server->io_timeout;
    ex.remaining_at_start = -1;
    if (!keldon_fcgi_connect(&ex)) {
        return 0;
    }
    ex.connected = 0;  // a query is no request of the process's
    if (!no_reply) {
        for (uint32_t i = 0, n = keldon_strmap_count(table); i < n; ++i) {
            // A query sends names with empty values and gets them back filled. With no_reply the
            // values are the message itself and must stay.
            keldon_strmap_set_value_at(table, i, "");
        }
    }
    if (!keldon_fcgi_send_table(&ex, type, 0, table)) {
        keldon_fcgi_disconnect(&ex);
        return 0;
    }
    if (no_reply) {
        keldon_fcgi_disconnect(&ex);
        return 1;
    }
    try {
        keldon_fcgi_reader reader;
        // Management records carry request id 0, the same id the table was sent with.
        keldon_fcgi_reader_init(&reader, 0);
        std::string content;
        uint8_t record_type = 0;
        bool header_seen = false;
        bool ended = false;
        uint8_t buf[4096];
        while (!ended) {
            ssize_t got = read_some(&ex, buf, sizeof buf);
            if (got <= 0) {
                char text[256];
                keldon_fcgi_log_request(
                    &ex, KELDON_FCGI_LOG_ERRORS, "Reading %u bytes failed = %s",
                    header_seen ? 1u : KELDON_FCGI_HEADER_SIZE,
                    got == 0 ? "connection closed" : error_text(errno, text, sizeof text));
                keldon_fcgi_log_request(&ex, KELDON_FCGI_LOG_DETAILS,
                                        header_seen ? "timeout-header2!" : "timeout-header1!");
                break;
            }
            size_t left = static_cast<size_t>(got);
            const uint8_t* p = buf;
            // Runs until the reader asks for more instead of until left is 0, because a record's
            // end can still be reported after its last byte was taken.
            while (!ended) {
                size_t used = 0;
                keldon_fcgi_event ev{};
                int32_t kind = keldon_fcgi_read(&reader, p, left, &used, &ev);
                p += used;
                left -= used;
                if (kind == KELDON_FCGI_NEED_MORE) {
                    break;
                }
                if (kind == KELDON_FCGI_BAD) {
                    keldon_fcgi_log_request(&ex, KELDON_FCGI_LOG_ERRORS, "Bad header type (%d)", -1);
                    ended = true;
                } else if (kind == KELDON_FCGI_RECORD) {
                    header_seen = true;
                    record_type = ev.type;
                } else if (kind == KELDON_FCGI_CONTENT) {
                    // A record's content may arrive over several receives, and a pair may be split
                    // between them. It is collected first and decoded once the record is complete.
                    content.append(reinterpret_cast<const char*>(ev.data), ev.length);
                } else if (kind == KELDON_FCGI_END) {
                    if (record_type == KELDON_FCGI_GET_VALUES_RESULT) {
                        keldon_fcgi_decode_table(&ex, reinterpret_cast<const uint8_t*>(content.data()),
                                                 content.size(), table);
                    } else {
                        keldon_fcgi_log_request(&ex, KELDON_FCGI_LOG_ERRORS, "Bad header type (%d)",
                                                record_type);
                    }
                    ended = true;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        keldon_fcgi_log_request(&ex, KELDON_FCGI_LOG_ERRORS, "Memory allocation problem");
    }
    keldon_fcgi_disconnect(&ex);
    return 1;
}

// Asks a process for its limits and, with aliases on, for its alias, and then sends it the hosts'
// aliases. Everything is gathered in local variables while the process is spoken to; the lock is
// taken at the end only to store it. The caller must not hold that lock, or a slow process would
// stop everyone who needs the list.
int keldon_fcgi_query_process(keldon_fcgi_process* slot, keldon_array* servers) noexcept {
    const keldon_fcgi_server* server = slot->server;
    keldon_mempool* pool = keldon::detail::unlisted_pool();
    keldon_strmap* table = pool != nullptr ? keldon_strmap_new(pool, kOwned, 1) : nullptr;
    int ok = 0;
    uint32_t max_reqs = 1;
    uint32_t max_conns = 1;
    uint32_t multiplexed = 0;
    std::string alias_v;
    std::string alias_r;
    if (table != nullptr && keldon_strmap_add(table, "FCGI_MAX_CONNS", "") &&
        keldon_strmap_add(table, "FCGI_MAX_REQS", "") && keldon_strmap_add(table, "FCGI_MPXS_CONNS", "") &&
        (!server->alias || (keldon_strmap_add(table, "X_KELDON_ALIAS_V", "") &&
                            keldon_strmap_add(table, "X_KELDON_ALIAS_R", "")))) {
        ok = keldon_fcgi_get_values(slot, table, KELDON_FCGI_GET_VALUES, 0);
    }
    if (ok) {
        error_keeper keep;
        auto number = [&](const char* name) {
            keldon_string* v = keldon_strmap_get_raw(table, name);
            const char* end = nullptr;
            uint64_t n = v != nullptr ? keldon_strtoul_plain(keldon_string_cstr(v), &end, 10, nullptr) : 0;
            return static_cast<uint16_t>(n);
        };
        max_reqs = number("FCGI_MAX_REQS");
        max_conns = number("FCGI_MAX_CONNS");
        // A missing or zero answer counts as 1, the careful choice: a process that says nothing
        // about its limits gets one request at a time.
        max_reqs = max_reqs == 0 ? 1 : max_reqs;
        max_conns = max_conns == 0 ? 1 : max_conns;
        keldon_string* mpxs = keldon_strmap_get_raw(table, "FCGI_MPXS_CONNS");
        multiplexed = mpxs != nullptr && keldon_string_compare(mpxs, "1", 0) == 0 ? 1 : 0;
    }
    if (ok && server->alias) {
        try {
            error_keeper keep;
            keldon_string* v = keldon_strmap_get_raw(table, "X_KELDON_ALIAS_V");
            keldon_string* r = keldon_strmap_get_raw(table, "X_KELDON_ALIAS_R");
            if (keldon_string_length(v) > 0 && keldon_string_length(r) > 0) {
                alias_v = keldon_string_cstr(v);
                // Slashes at the end are removed but a lone one stays: "/files//" becomes
                // "/files", and "///" becomes "/".
                while (alias_v.size() > 1 && alias_v.back() == '/') {
                    alias_v.pop_back();
                }
                if (alias_v == "/" || alias_v.empty()) {
                    alias_v = "/";
                }
                alias_r = keldon_string_cstr(r);
            }
            // Then the aliases of every host but the first (the console's).
            keldon_strmap_remove(table, 0, keldon_strmap_count(table));
            for (uint32_t i = 1; server->owner != nullptr; ++i) {
                keldon_host* host = keldon_httpd_get_host(server->owner, i);
                if (host == nullptr) {
                    break;
                }
                keldon_host_copy_aliases(host, table);
            }
            keldon_strmap_add(table, "", "");
            // Sent without waiting for an answer. If it cannot be sent, ok becomes 0 and the whole
            // query counts as failed, although the limits had been read.
            ok = keldon_fcgi_get_values(slot, table, KELDON_FCGI_ALIASES, 1);
        } catch (const std::bad_alloc&) {
            ok = 0;
        }
    }
    // Without multiplexing each request needs its own connection, so the connection limit is a
    // request limit too. With 4 connections and 10 requests the process gets 4; if it multiplexes,
    // 10 stays.
    if (!multiplexed && max_conns < max_reqs) {
        max_reqs = max_conns;
    }
    if (pool != nullptr) {
        error_keeper keep;
        keldon_object_release(pool);
    }
    if (keldon_object_lock(servers) != 1) {
        return 0;
    }
    // Set after a failed query too, so that later exchanges do not ask the same process again. The
    // failure shows in remaining = 0 below, which leaves the process no requests.
    slot->queried = 1;
    if (ok) {
        slot->max_reqs = static_cast<uint16_t>(max_reqs);
        slot->max_conns = static_cast<uint16_t>(max_conns);
        slot->multiplexed = multiplexed;
        if (server->alias) {
            try {
                slot->alias_v = alias_v;
                slot->alias_r = alias_r;
            } catch (const std::bad_alloc&) {
            }
        }
    } else {
        slot->remaining = 0;
    }
    keldon_object_unlock(servers);
    return ok;
}

// Runs one exchange from start to end: query if needed, connect, head, answer, disconnect. params
// must be encoded pairs as keldon_fcgi_build_params makes them. 0 means that the query, the
// connection or the head failed and no status was set here, though a first piece of the client's
// body may already have been read. 1 means that the answer was dealt with, and failures in it are
// already reflected in the response.
int keldon_fcgi_request_process(keldon_fcgi_request* exchange, const std::vector<uint8_t>& params,
                                keldon_file* stderr_log, keldon_array* servers) noexcept {
    keldon_fcgi_request* ex = exchange;
    if (ex->query_first && !keldon_fcgi_query_process(ex->slot, servers)) {
        return 0;
    }
    if (wants(ex, KELDON_FCGI_LOG_DETAILS)) {
        try {
            keldon_fcgi_log_request(ex, KELDON_FCGI_LOG_DETAILS, "request_process(uri=\"%s\")",
                                    escaped(ex->request->decoded_path).c_str());
        } catch (const std::bad_alloc&) {
        }
    }
    if (!keldon_fcgi_connect(ex) || !send_request_head(ex, params)) {
        keldon_fcgi_disconnect(ex);
        return 0;
    }
    {
        answer a(ex, stderr_log);
        // run() reports only how the answer ended and conclude() turns that into the response's
        // state, so conclude() must follow each run(). The block ends the answer object, and with
        // it the parser's state, before the connection is closed.
        a.conclude(a.run());
    }
    keldon_fcgi_disconnect(ex);
    return 1;
}
