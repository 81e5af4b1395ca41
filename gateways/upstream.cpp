/*
 * Sends one HTTP/1.1 request to an upstream server over a pooled connection and brings the answer
 * either to a waiting client response or to maps and strings of the calling program. The entry
 * points fill a request record, and keldon_upstream_exchange wraps it in an exchange whose single
 * buffer serves the request body, the answer and a relay in turn. run() resolves the host, builds
 * the head once and tries the addresses in rounds; attempt() writes head and body and reads the
 * answer's head; process_answer() picks how the body moves. Resolving comes before the head is
 * built because it may rewrite the host. An answered attempt has handed its connection back and
 * finished the client response, so no caller repeats either.
 */
#include "gateways/upstream.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gateways/upstream_codec.h"
#include "gateways/upstream_pool.h"
#include "http/body.h"
#include "http/conn.h"
#include "http/h2.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "http/socket.h"
#include "http/stream.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/thread.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::view;

namespace {

// Objects made with these flags are released by hand by the code that made them, on failing paths
// too.
constexpr uint32_t kFlags = KELDON_OBJ_UNREGISTERED;
// Indexed by the round just finished: no wait after round 0, 200 ms after round 1, 400 ms after
// round 2.
constexpr uint32_t kPauseMs[KELDON_UPSTREAM_ATTEMPTS] = {0, 200, 400};
// Room kept before and after a body piece for its chunk framing.
constexpr uint32_t kChunkHead = 24;
// Exactly the CRLF that closes a chunk's data.
constexpr uint32_t kChunkTail = 2;

// Views need not end in a zero byte, so the sizes are compared first and then bound the
// comparison.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The string is borrowed from the list: callers don't release it, and those that change the list
// while still needing the text copy it first.
const keldon_string* field(const keldon_strmap* list, const char* name) noexcept {
    error_keeper keep;  // a missing field is an ordinary answer
    return keldon_strmap_get_raw(list, name);
}

// The whole value must match apart from case: "keep-alive" matches "Keep-Alive", the list
// "Keep-Alive, x" does not. For a token inside a list use connection_has().
bool field_is(const keldon_strmap* list, const char* name, const char* value) noexcept {
    const keldon_string* v = field(list, name);
    return v != nullptr && strcasecmp(keldon_string_cstr(v), value) == 0;
}

// The pattern may hold a wildcard, so one call with "Proxy-*" takes out a whole family of fields.
void remove_field(keldon_strmap* list, const char* pattern) noexcept {
    error_keeper keep;
    keldon_strmap_remove_matching(list, pattern, KELDON_CMP_NOCASE | KELDON_CMP_WILDCARD);
}

// Calls f for each comma-separated token of the text, blanks around it dropped.
template <class F>
void each_token(std::string_view text, F&& f) {
    while (!text.empty()) {
        size_t comma = text.find(',');
        // Without a comma, find gives npos and substr takes all that is left, so the last token
        // needs no case of its own. Empty tokens are skipped: " a , ,b" calls f with "a" and "b".
        std::string_view t = text.substr(0, comma);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) {
            t.remove_prefix(1);
        }
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) {
            t.remove_suffix(1);
        }
        if (!t.empty()) {
            f(t);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
}

// Whether the list's Connection field names the token.
bool connection_has(const keldon_strmap* list, std::string_view token) noexcept {
    const keldon_string* c = field(list, "Connection");
    bool found = false;
    if (c != nullptr) {
        // each_token() can't be stopped early, so a match is remembered while the remaining tokens
        // pass.
        each_token(view(c), [&](std::string_view t) { found = found || iequals(t, token); });
    }
    return found;
}

// Removes the fields that belong to one hop: those the Connection field names (never
// Host, which the request needs), then the fixed set. keep_upgrade leaves Upgrade and
// Connection for a relayed upgrade.
void remove_hop_by_hop(keldon_strmap* list, bool keep_upgrade) noexcept {
    if (const keldon_string* c = field(list, "Connection")) {
        try {
            // A copy, because the walk removes fields from the same list. If the value names
            // Connection itself, a view into the list would be read after its field had gone.
            std::string names(view(c));
            each_token(names, [&](std::string_view t) {
                std::string name(t);
                bool kept = iequals(t, "host") || (keep_upgrade && iequals(t, "upgrade"));
                // A name that is no valid token can't be a field name, so it is skipped and not
                // used as a pattern.
                if (!kept && keldon_http_token_valid(name.c_str())) {
                    remove_field(list, name.c_str());
                }
            });
        } catch (const std::bad_alloc&) {
            // The fixed set below still goes; the listed names stay.
        }
    }
    // Expect goes too: attempt() writes the body straight after the head and doesn't wait for an
    // interim answer.
    static constexpr const char* kHopByHop[] = {"Keep-Alive", "Proxy-*",          "TE", "Trailer", "Trailers",
                                                "Expect",     "Transfer-Encoding"};
    for (const char* name : kHopByHop) {
        remove_field(list, name);
    }
    // Only an answer about to be relayed keeps these two, since the client must see them to switch
    // protocols. build_head() passes false even for an upgrade and then sets both fields itself.
    if (!keep_upgrade) {
        remove_field(list, "Upgrade");
        remove_field(list, "Connection");
    }
}

// The statuses that keldon_upstream_request_follow acts on. 304 isn't among them: it answers a
// conditional request and names no new place.
bool is_redirect(uint32_t status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- the record's strings -------------------------------------------------------------------

keldon_string* copy_of(const char* text) noexcept {
    // Null text becomes an empty string, so a null result means the string couldn't be made.
    // Callers that must tell a missing host from an empty one test it before calling.
    return keldon_string_new(nullptr, kFlags, text != nullptr ? text : "");
}

// Owns the strings of a record filled by an entry point.
struct record_strings {
    // Declared right after the record it points to, so it is destroyed first, while the record
    // still exists.
    keldon_upstream_request* r;
    ~record_strings() {
        // Releasing must not disturb the error value the entry point leaves for its caller.
        error_keeper keep;
        for (keldon_string* s : {r->path, r->method, r->host, r->remote_prefix, r->local_prefix, r->query}) {
            if (s != nullptr) {
                keldon_object_release(s);
            }
        }
    }
    // A null host counts as not ok here although it isn't a lack of memory. Callers therefore test
    // their host argument first and let a null one go on to run(), which reports it with 503.
    bool ok() const noexcept {
        return r->path != nullptr && r->method != nullptr && r->host != nullptr &&
               r->remote_prefix != nullptr && r->local_prefix != nullptr && r->query != nullptr;
    }
};

// ---- the request head -----------------------------------------------------------------------

enum class body_kind { none, length, chunked, memory };

// The length has a meaning for the kinds length and memory alone; build_head() writes it as
// Content-Length for those two.
struct body_plan {
    body_kind kind = body_kind::none;
    uint64_t length = 0;
};

// Decides once how the body is framed; build_head() announces it and send_body() follows it, so
// both must use the same plan. Without a source request the program's own bytes are the body, and
// null or zero-length bytes mean none. With a source, u->body isn't looked at.
body_plan plan_body(const keldon_upstream_request* u) noexcept {
    body_plan p;
    if (u->source == nullptr) {
        if (u->body != nullptr && u->body_length > 0) {
            p.kind = body_kind::memory;
            p.length = u->body_length;
        }
        return p;
    }
    keldon_request* s = u->source;
    // Chunked is for a client body whose size isn't known beforehand: an unsized HTTP/2 body, or
    // an HTTP/1 request that came chunked. When s->body is already set this branch is passed over
    // and Content-Length alone decides.
    if (s->body == nullptr &&
        (keldon_h2_request_body_unsized(s) ||
         (s->h2_stream == nullptr && field_is(s->headers, "Transfer-Encoding", "chunked")))) {
        p.kind = body_kind::chunked;
    } else if (field(s->headers, "Content-Length") != nullptr) {
        p.kind = body_kind::length;
        p.length = static_cast<uint64_t>(keldon_request_content_length(s));
    }
    return p;
}

// Whether the client asks to turn its HTTP/1.1 connection into another protocol.
bool upgrade_asked(const keldon_upstream_request* u) noexcept {
    keldon_request* s = u->source;
    // The Upgrade mechanism belongs to HTTP/1.1, so HTTP/2 streams and HTTP/1.0 requests are
    // refused before any field is read.
    if (s == nullptr || s->h2_stream != nullptr || s->major != 1 || s->minor < 1) {
        return false;
    }
    // Both signs are needed: the Upgrade field and the "upgrade" token in Connection. An Upgrade
    // field alone is dropped with the other hop-by-hop fields.
    return field(s->headers, "Upgrade") != nullptr && connection_has(s->headers, "upgrade");
}

bool set_field(keldon_strmap* list, const char* name, const char* value) noexcept {
    return keldon_strmap_set(list, name, value) != 0;
}

// The X-Forwarded fields: this hop's values, the client's address appended to the chain.
bool add_forwarded(keldon_upstream_request* u, keldon_strmap* list) noexcept {
    // Needs a source request. A false result makes build_head() fail, which run() answers with 500
    // before any connection is opened.
    keldon_request* s = u->source;
    static constexpr const char* kOwn[] = {"X-Forwarded-Host",   "X-Forwarded-Server", "X-Forwarded-Proto",
                                           "X-Forwarded-Scheme", "X-Forwarded-Port",   "X-Real-IP"};
    // Values the client sent under these names are dropped, so they can't stand in where this hop
    // sets none. X-Forwarded-For isn't in the list because its chain is extended, not replaced.
    for (const char* name : kOwn) {
        remove_field(list, name);
    }
    keldon_host* host = keldon_request_host(s);
    bool ok = true;
    keldon_string* name = nullptr;
    {
        // A host without a name is no failure. The block ends the keeper early, so errors of the
        // later steps still reach the caller.
        error_keeper keep;
        name = keldon_request_host_name(s);
    }
    // Without a name, both X-Forwarded-Host and X-Forwarded-Server are left out and the remaining
    // fields are still written.
    if (name != nullptr) {
        if (const keldon_string* h = field(s->headers, "Host")) {
            ok = set_field(list, "X-Forwarded-Host", keldon_string_cstr(h));
        }
        ok = ok && set_field(list, "X-Forwarded-Server", keldon_string_cstr(name));
        keldon_object_release(name);
    }
    const char* scheme = keldon_host_is_secure(host) ? "https" : "http";
    char port[16];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(keldon_host_get_port(host)));
    ok = ok && set_field(list, "X-Forwarded-Proto", scheme) &&
         set_field(list, "X-Forwarded-Scheme", scheme) && set_field(list, "X-Forwarded-Port", port);
    keldon_ip* client = keldon_request_remote_address(s);
    keldon_string* text = keldon_string_new(nullptr, kFlags, "");
    // The client's address goes to the end of an existing chain, so "a" becomes "a, b" for client
    // b, while X-Real-IP holds b alone. A client without an address fails the whole step.
    ok = ok && client != nullptr && text != nullptr && keldon_ip_to_string(client, text) &&
         keldon_upstream_header_append(list, "X-Forwarded-For", keldon_string_cstr(text)) &&
         set_field(list, "X-Real-IP", keldon_string_cstr(text));
    error_keeper keep;
    if (client != nullptr) {
        keldon_object_release(client);
    }
    if (text != nullptr) {
        keldon_object_release(text);
    }
    return ok;
}

// The whole request head, built once before any connection.
bool build_head(keldon_upstream_request* u, const body_plan& plan, bool upgrade,
                keldon_string* out) noexcept {
    // The list is scratch space, filled in a fixed order: the client's fields, the program's extra
    // ones, then those this hop decides. It is written into out only when complete, so every
    // connection attempt can send the same text.
    keldon_strmap* list = keldon_strmap_new(nullptr, kFlags, 0);
    if (list == nullptr) {
        return false;
    }
    bool ok = true;
    if (u->source != nullptr) {
        ok = keldon_request_export_headers(u->source, list);
        keldon_string* upgrade_value = nullptr;
        if (ok && upgrade) {
            // Copied before the hop-by-hop fields are removed, because that takes the Upgrade
            // field out of the list. It is put back afterwards with the same value.
            upgrade_value = keldon_string_new(nullptr, kFlags, keldon_string_cstr(field(list, "Upgrade")));
            ok = upgrade_value != nullptr;
        }
        remove_hop_by_hop(list, false);
        // Accept-Encoding isn't passed on, so the upstream sees no content coding offered unless
        // extra_headers names one.
        remove_field(list, "Accept-Encoding");
        // Set again below from the plan, so the announced length is the one the plan carries and
        // not a copied text.
        remove_field(list, "Content-Length");
        if (ok && upgrade) {
            ok = set_field(list, "Upgrade", keldon_string_cstr(upgrade_value));
        }
        if (upgrade_value != nullptr) {
            keldon_object_release(upgrade_value);
        }
    }
    char host[600];
    // The port is left out of Host only where the scheme implies it: HTTPS on 443 gives "h", HTTPS
    // on 80 gives "h:80", HTTP on 8443 gives "h:8443".
    bool default_port = (u->port == 443 && u->scheme == KELDON_UPSTREAM_HTTPS) ||
                        (u->port == 80 && u->scheme == KELDON_UPSTREAM_HTTP);
    int hn = default_port ? std::snprintf(host, sizeof host, "%s", keldon_string_cstr(u->host))
                          : std::snprintf(host, sizeof host, "%s:%u", keldon_string_cstr(u->host), u->port);
    // snprintf returns the length it wanted, so a value of 600 or more means the text was cut; the
    // head then fails instead of naming a shortened host.
    ok = ok && hn > 0 && static_cast<size_t>(hn) < sizeof host;
    // preserve_host keeps the client's own Host, but a request that has none still gets the
    // upstream's, since HTTP/1.1 requires the field.
    if (ok && (!u->preserve_host || field(list, "Host") == nullptr)) {
        ok = set_field(list, "Host", host);
    }
    if (ok && u->extra_headers != nullptr) {
        ok = keldon_strmap_add_all(list, u->extra_headers);
    }
    // Set after extra_headers, so the program's fields don't decide it. Whether the connection is
    // kept all the same depends on the upstream's answer; see process_answer().
    ok = ok && set_field(list, "Connection", upgrade ? "Upgrade" : "close");
    if (ok && u->source != nullptr) {
        ok = add_forwarded(u, list);
    }
    char length[24];
    // A plan without a body writes neither Content-Length nor Transfer-Encoding. The largest
    // 64-bit length has 20 digits, which fit the 24 bytes with the closing zero.
    if (ok && (plan.kind == body_kind::length || plan.kind == body_kind::memory)) {
        std::snprintf(length, sizeof length, "%" PRIu64, plan.length);
        ok = set_field(list, "Content-Length", length);
    } else if (ok && plan.kind == body_kind::chunked) {
        ok = set_field(list, "Transfer-Encoding", "chunked");
    }
    // The path is URL-encoded here, while the query goes in as it stands. That is why
    // request_valid() looks for blanks and control bytes in the query but only at the first byte
    // of the path.
    ok = ok && keldon_string_append_string(out, u->method) && keldon_string_append(out, " ") &&
         keldon_string_url_encode(out, u->path);
    if (ok && keldon_string_length(u->query) > 0) {
        ok = keldon_string_append(out, "?") && keldon_string_append_string(out, u->query);
    }
    ok = ok && keldon_string_append(out, " HTTP/1.1\r\n") && keldon_upstream_write_headers(out, list) &&
         keldon_string_append(out, "\r\n");
    error_keeper keep;
    keldon_object_release(list);
    return ok;
}

// Texts that go into the request line or Host unchecked elsewhere.
bool request_valid(const keldon_upstream_request* u) noexcept {
    // Refuses every byte up to 0x20 and 0x7F: a blank would split the request line, and a CR or LF
    // would end it early. Bytes from 0x80 up pass.
    auto plain = [](const keldon_string* s, bool empty_ok) {
        std::string_view v = view(s);
        if (v.empty()) {
            return empty_ok;
        }
        for (char c : v) {
            // Without the cast a signed char from 0x80 up would be negative and fall under the
            // 0x20 test.
            auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b == 0x7F) {
                return false;
            }
        }
        return true;
    };
    return keldon_http_token_valid(keldon_string_cstr(u->method)) && plain(u->query, true) &&
           plain(u->host, false) && keldon_string_length(u->path) > 0 &&
           keldon_string_cstr(u->path)[0] == '/' && u->port >= 1 && u->port <= 65535;
}

// ---- one exchange ---------------------------------------------------------------------------

// How an attempt on one connection ended.
enum class outcome {
    answered,  // the exchange is over; result in the state
    stale,     // the peer closed before any answer: another attempt on a new connection
    next,      // the head could not be written: the next address
};

// One request's state across all its attempts. The plan, the head text and the upgrade flag are
// settled before the first connection; stream, close, head and input belong to the current
// attempt.
struct exchange {
    keldon_upstream_request* u = nullptr;
    keldon_string* head_text = nullptr;  // the request head
    body_plan plan;
    bool upgrade = false;
    // Bars another attempt: what was read from the client can't be read again. A body in memory
    // doesn't set it, because it can be sent once more.
    bool body_sent = false;  // bytes of the client's body went out
    // Held from the pool's acquire until hand_back(), null at other times.
    keldon_stream* stream = nullptr;
    // Starts as true for each attempt, and process_answer() alone clears it, once the answer
    // allows keeping the connection. Failing paths therefore drop the connection by default.
    bool close = true;
    // What run() returns when an attempt ends as answered. That can be 1 for a failed exchange
    // too; the record's error field tells the difference.
    int result = 1;
    keldon_upstream_head head{};
    // The window from start to end marks answer bytes that were read into the buffer but not yet
    // used.
    keldon_upstream_input in{};
    // Shared by both directions in turn: body pieces on the way up, then the answer. attempt()
    // empties the input window in between.
    char buffer[KELDON_UPSTREAM_PIECE];
};

// A response to fill means the answer goes to a client; without one it is collected for the
// program.
bool is_proxy(const exchange& x) noexcept {
    return x.u->response != nullptr;
}

// The status the exchange sets itself, with its reason.
void own_status(exchange& x, uint16_t status, int32_t error) noexcept {
    x.u->status = status;
    // The error must not stay 0 here, because finish_client() takes a nonzero error as the sign
    // that the exchange failed.
    x.u->error = error != 0 ? error : KELDON_ERR_UNKNOWN;
    if (x.u->response != nullptr) {
        keldon_request_set_status(x.u->response, status);
    }
}

// The client response's end: the answer as written, the error page of a status of the
// exchange's own when nothing went out yet, or cut off when the body broke afterwards.
void finish_client(exchange& x) noexcept {
    keldon_request* r = x.u->response;
    // With http11_required the response is left alone, because the client is to repeat the request
    // over HTTP/1.1.
    if (r == nullptr || x.u->http11_required) {
        return;
    }
    error_keeper keep;
    if (x.u->error != 0 && !keldon_response_headers_sent(r)) {
        keldon_response_send_error(r);
    } else if (x.u->error != 0) {
        keldon_response_cut_off(r);
    } else {
        keldon_response_finish(r);
    }
}

void hand_back(exchange& x) noexcept {
    // Makes a second call harmless, which keldon_upstream_exchange relies on when it cleans up
    // after any ending.
    if (x.stream == nullptr) {
        return;
    }
    // Kept only with nothing of it left unread: bytes after an answer belong to nobody.
    if (!x.close && (x.in.start != x.in.end || !keldon_stream_is_open(x.stream) ||
                     keldon_socket_pending(keldon_stream_socket(x.stream)) > 0)) {
        x.close = true;
    }
    error_keeper keep;
    // The pool learns whether to close or keep the stream before the exchange drops its own
    // reference.
    keldon_upstream_pool_release(x.stream, x.close ? 1 : 0);
    keldon_object_release(x.stream);
    x.stream = nullptr;
}

// Ends the exchange: the connection handed back, the client response finished.
outcome end(exchange& x, int result) noexcept {
    // The connection goes back before the client response is finished, so it isn't held during
    // that last step.
    x.result = result;
    hand_back(x);
    finish_client(x);
    return outcome::answered;
}

outcome fail_with(exchange& x, uint16_t status, int32_t error, int result) noexcept {
    // The status and error must be in place before end(), since finish_client() chooses between
    // error page, cut and normal end by them. The connection is closed because unread answer bytes
    // may remain on it.
    own_status(x, status, error);
    x.close = true;
    return end(x, result);
}

bool write_upstream(exchange& x, const void* bytes, uint64_t n) noexcept {
    const auto* p = static_cast<const char*>(bytes);
    while (n > 0) {
        // The stream takes a 32-bit count, so longer data goes in pieces: 5368709120 bytes are
        // written as 4294967295 and then 1073741825. Zero bytes succeed without a write.
        uint32_t piece = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
        if (!keldon_stream_write(x.stream, p, piece)) {
            return false;
        }
        p += piece;
        n -= piece;
    }
    return true;
}

// The client's body, or the program's own. 1 sent; 0 the upstream write failed; -1 the
// client's body could not be read (its status set by the engine).
int send_body(exchange& x) noexcept {
    keldon_upstream_request* u = x.u;
    // A body in memory goes out straight from the program's bytes, without passing through the
    // buffer.
    if (x.plan.kind == body_kind::memory) {
        return write_upstream(x, u->body, u->body_length) ? 1 : 0;
    }
    // A declared length of 0 has nothing to read, so the client isn't asked for bytes.
    if (x.plan.kind == body_kind::none || (x.plan.kind == body_kind::length && x.plan.length == 0)) {
        return 1;
    }
    bool chunked = x.plan.kind == body_kind::chunked;
    // Chunked data is read 24 bytes into the buffer, with 2 bytes kept free at the end. The size
    // line and the CRLF can then be put around it in place, and each chunk goes out in one write.
    char* data = x.buffer + (chunked ? kChunkHead : 0);
    uint64_t room = sizeof x.buffer - (chunked ? kChunkHead + kChunkTail : 0);
    for (;;) {
        int64_t n = chunked ? keldon_request_read_chunked(u->source, data, room)
                            : keldon_request_read(u->source, data, room);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        // Set before the write: the bytes have left the client's side whether or not the upstream
        // takes them.
        x.body_sent = true;
        const char* from = data;
        uint64_t length = static_cast<uint64_t>(n);
        if (chunked) {
            char line[kChunkHead];
            // The line's length is known only once it is made, so it is built aside and copied to
            // end right where the data begins. A line of 6 bytes for 4096 bytes of data starts at
            // offset 18, and 4096 + 6 + 2 = 4104 bytes are written.
            uint32_t w = keldon_chunk_size_line(length, line);
            std::memcpy(data - w, line, w);
            std::memcpy(data + n, "\r\n", kChunkTail);
            from = data - w;
            length += w + kChunkTail;
        }
        if (!write_upstream(x, from, length)) {
            return 0;
        }
    }
    // The closing zero-size chunk is sent only after the client's body ended normally. A failed
    // read returned earlier, so the upstream can't take a broken body for a complete one.
    if (chunked) {
        char last[kChunkHead];
        return write_upstream(x, last, keldon_chunk_size_line(0, last)) ? 1 : 0;
    }
    return 1;
}

// More answer bytes into the input (which the caller has used up). The count, or -1.
int32_t read_more(exchange& x) noexcept {
    // The window is dropped whatever it holds, so bytes not yet used would be lost. On failure it
    // stays empty.
    x.in.start = x.in.end = 0;
    int32_t n = keldon_stream_read(x.stream, x.in.data, x.in.size, static_cast<int32_t>(x.u->io_timeout));
    if (n > 0) {
        x.in.end = static_cast<uint32_t>(n);
    }
    return n;
}

// A body piece to its destination. False when the client went away.
bool deliver(exchange& x, const char* bytes, uint32_t n, bool* over_limit) noexcept {
    keldon_upstream_request* u = x.u;
    // A client gets each piece at once and body_limit plays no part; the limit is for collected
    // bodies.
    if (u->response != nullptr) {
        return keldon_response_write(u->response, bytes, n) != 0;
    }
    if (u->body_limit != 0) {
        // The limit covers everything the string holds. With a limit of 1000 and 900 held, a piece
        // of 200 is cut to 100 and over_limit is set. process_answer() makes sure that a response
        // or a string exists before coming here.
        uint64_t held = keldon_string_length(u->response_body);
        if (held + n > u->body_limit) {
            n = static_cast<uint32_t>(u->body_limit - held);
            *over_limit = true;
        }
    }
    // Reaching the limit gives false although the bytes were stored, which stops the mover;
    // over_limit tells this case from a real failure.
    return keldon_string_append_bytes(u->response_body, bytes, n) != 0 && !*over_limit;
}

// The body read failed after the head came.
outcome body_failed(exchange& x, int32_t error) noexcept {
    // A reset is reported like a close, as the head reader does. A time-out becomes 504 and every
    // other error 500.
    int32_t e = error == ECONNRESET ? EPIPE : error;
    uint16_t status = e == KELDON_ERR_TIMEOUT ? 504 : 500;
    // Once the client's head is out its status can't change, so only the record gets the new one
    // and finish_client() cuts the response off. Before that, fail_with() can still turn the
    // answer into an error page.
    if (x.u->response != nullptr && keldon_response_headers_sent(x.u->response)) {
        x.u->status = status;  // the client's head is out; it learns by the cut
        x.u->error = e != 0 ? e : KELDON_ERR_UNKNOWN;
        x.close = true;
        return end(x, 1);
    }
    return fail_with(x, status, e, 1);
}

// What the destination does when delivering failed: the client went, or the collected
// body reached its limit.
outcome delivery_failed(exchange& x, bool over_limit) noexcept {
    // The rest of the answer is unread, so the connection can't serve another request. The record
    // keeps the upstream's status, and the error alone tells that the body is incomplete.
    x.close = true;
    if (over_limit) {
        x.u->error = EMSGSIZE;
        return end(x, 1);
    }
    x.u->error = EPIPE;  // the client is gone: nothing more reaches it
    return end(x, 1);
}

outcome move_length(exchange& x, uint64_t left) noexcept {
    bool over = false;
    // With no bytes to come deliver() isn't called, so the client's head is sent here, where a
    // client that has gone is noticed.
    if (left == 0 && x.u->response != nullptr && !keldon_response_send_headers(x.u->response)) {
        return delivery_failed(x, false);
    }
    while (left > 0) {
        // Bytes that arrived together with the head are still in the window and go first; the
        // stream is read only when it is empty.
        if (x.in.start == x.in.end && read_more(x) < 0) {
            return body_failed(x, keldon_error_get());
        }
        uint32_t avail = x.in.end - x.in.start;
        // Takes no more than the body has left. With 100 left and 130 available, 30 stay in the
        // window, and hand_back() then closes the connection.
        uint32_t take = avail < left ? avail : static_cast<uint32_t>(left);
        if (!deliver(x, x.in.data + x.in.start, take, &over)) {
            return delivery_failed(x, over);
        }
        x.in.start += take;
        left -= take;
    }
    return end(x, 1);
}

outcome move_chunked(exchange& x) noexcept {
    // The decoder lives across reads, so a chunk or its size line may be split between them.
    keldon_chunk_decoder d;
    keldon_chunk_decoder_init(&d);
    bool over = false;
    for (;;) {
        if (x.in.start == x.in.end && read_more(x) < 0) {
            return body_failed(x, keldon_error_get());
        }
        uint32_t used = 0;
        const char* data = nullptr;
        uint32_t length = 0;
        // One call may use just part of the window, so start moves on by what was used and the
        // loop calls again before reading more. Results other than data, done and bad simply go
        // round again.
        int r = keldon_chunk_decode(&d, x.in.data + x.in.start, x.in.end - x.in.start, &used, &data, &length);
        x.in.start += used;
        if (r == KELDON_CODEC_DATA) {
            if (!deliver(x, data, length, &over)) {
                return delivery_failed(x, over);
            }
        } else if (r == KELDON_CODEC_DONE) {
            return end(x, 1);
        } else if (r == KELDON_CODEC_BAD) {
            return body_failed(x, KELDON_ERR_SESSION);
        }
    }
}

outcome move_until_close(exchange& x) noexcept {
    bool over = false;
    // The peer's close marks the end of this body, so the connection has no further use.
    x.close = true;
    for (;;) {
        if (x.in.start == x.in.end && read_more(x) < 0) {
            int32_t e = keldon_error_get();
            // A close, seen as EPIPE, is the normal end. Any other error, a time-out or a reset
            // included, means the body may be incomplete.
            return e == EPIPE ? end(x, 1) : body_failed(x, e);
        }
        if (!deliver(x, x.in.data + x.in.start, x.in.end - x.in.start, &over)) {
            return delivery_failed(x, over);
        }
        x.in.start = x.in.end;
    }
}

// Both directions after a 101, until one side closes or stays silent for the relay time-out.
outcome relay(exchange& x) noexcept {
    keldon_request* r = x.u->response;
    keldon_socket* client = keldon_conn_http1_socket(keldon_request_connection(r));
    keldon_socket* upstream = keldon_stream_socket(x.stream);
    x.close = true;
    // Finishing the response first puts the 101 head on the client's connection before any relayed
    // byte can follow it.
    if (client == nullptr || !keldon_response_finish(r)) {
        return end(x, 1);
    }
    keldon_conn* conn = keldon_request_connection(r);
    auto timeout = static_cast<int32_t>(x.u->relay_timeout);
    bool ok = true;
    // What either side sent along with its head goes first: the upstream's, still in the
    // input buffer, before the buffer takes the client's.
    if (x.in.end > x.in.start) {
        ok = keldon_socket_write_all(client, x.in.data + x.in.start, x.in.end - x.in.start, timeout);
        x.in.start = x.in.end;
    }
    // Bytes the client sent after its request were already read into its connection, where polling
    // the socket wouldn't show them. They are taken without waiting, and finding none is no
    // failure.
    if (ok && conn->fill > conn->read_pos) {
        int64_t n = keldon_conn_read_some(conn, x.buffer, sizeof x.buffer, 0);
        ok = n <= 0 || keldon_socket_write_all(upstream, x.buffer, static_cast<uint32_t>(n), timeout);
    }
    keldon_array* pair = keldon_array_new(nullptr, kFlags, nullptr, nullptr);
    // The order matters: the poll below returns an index, with 0 for the client and 1 for the
    // upstream.
    ok = ok && pair != nullptr && keldon_array_append(pair, client) && keldon_array_append(pair, upstream);
    keldon_socket_set_timeout(client, x.u->relay_timeout);
    keldon_socket_set_timeout(upstream, x.u->relay_timeout);
    while (ok) {
        // A negative index covers an error as well as silence on both sides for the whole
        // time-out, and either ends the relay.
        int32_t i = keldon_socket_poll_list(pair, timeout);
        if (i < 0) {
            break;
        }
        keldon_socket* from = i == 0 ? client : upstream;
        keldon_socket* to = i == 0 ? upstream : client;
        int32_t n = keldon_socket_read(from, x.buffer, sizeof x.buffer);
        // A close or error on one side ends both directions; no half-open state is kept.
        ok = n > 0 && keldon_socket_write_all(to, x.buffer, static_cast<uint32_t>(n), timeout);
    }
    error_keeper keep;
    if (pair != nullptr) {
        keldon_object_release(pair);
    }
    // After the switch the client's connection no longer carries HTTP, so no further request may
    // be read from it.
    keldon_response_disable_keepalive(r);
    // hand_back() is called directly and not through end(), because the client response was
    // finished before the relay began.
    hand_back(x);
    x.result = 1;
    return outcome::answered;
}

// Fixes the URL-valued fields and cookies of the answer to the client's paths.
void fix_fields(exchange& x) noexcept try {
    keldon_upstream_request* u = x.u;
    const char* remote = keldon_string_cstr(u->remote_prefix);
    const char* local = keldon_string_cstr(u->local_prefix);
    // The reference is the name the upstream knows itself by, which is what it writes into
    // absolute URLs.
    std::string ref_host = keldon_string_cstr(u->host);
    uint32_t ref_port = u->port;
    int32_t ref_scheme = u->scheme;
    // With preserve_host the upstream was sent the client's Host, so its URLs carry this server's
    // name, port and scheme; those replace the upstream's for the comparison.
    if (u->preserve_host && u->source != nullptr) {
        error_keeper keep;
        keldon_string* name = keldon_request_host_name(u->source);
        ref_host = name != nullptr ? keldon_string_cstr(name) : "";
        if (name != nullptr) {
            keldon_object_release(name);
        }
        keldon_host* host = keldon_request_host(u->source);
        ref_port = keldon_host_get_port(host);
        ref_scheme = keldon_host_is_secure(host) ? KELDON_UPSTREAM_HTTPS : KELDON_UPSTREAM_HTTP;
    }
    keldon_strmap* fields = x.head.fields;
    if (u->fix_locations) {
        // One field is looked up for each name and its value changed in place; a field that is
        // absent or doesn't match is left alone.
        for (const char* name : {"Location", "URI", "Content-Location", "Destination"}) {
            error_keeper keep;
            int32_t i = keldon_strmap_find(fields, name, 0, 1);
            if (i >= 0) {
                keldon_upstream_fix_location(keldon_strmap_value_at_raw(fields, static_cast<uint32_t>(i)),
                                             ref_host.c_str(), ref_port, ref_scheme, remote, local);
            }
        }
    }
    if (u->fix_cookies) {
        const keldon_string* client_host = u->source != nullptr ? field(u->source->headers, "Host") : nullptr;
        error_keeper keep;
        // An answer may set several cookies, each in a field of its own, so the search goes on
        // after every hit.
        for (int32_t i = keldon_strmap_find(fields, "Set-Cookie", 0, 1); i >= 0;
             i = keldon_strmap_find(fields, "Set-Cookie", i + 1, 1)) {
            keldon_upstream_fix_cookie(keldon_strmap_value_at_raw(fields, static_cast<uint32_t>(i)),
                                       ref_host.c_str(), keldon_string_cstr(client_host), remote, local);
        }
    }
} catch (const std::bad_alloc&) {
    // The fields go on as the upstream sent them.
}

// Hands the answer's fields on. False when the client response refused one.
bool pass_fields(exchange& x) noexcept {
    keldon_upstream_request* u = x.u;
    keldon_strmap* fields = x.head.fields;
    if (u->response == nullptr) {
        // A program that passed no map for the fields doesn't want them, which counts as success.
        return u->response_headers == nullptr || keldon_strmap_add_all(u->response_headers, fields);
    }
    for (uint32_t i = 0, n = keldon_strmap_count(fields); i < n; ++i) {
        // Fields are handed over one at a time, so one that is refused doesn't hold back the
        // others.
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(fields->entries, i));
        error_keeper keep;  // a value the engine refuses is dropped, as a bad field would be
        keldon_response_add_header(u->response, keldon_string_cstr(e->name), keldon_string_cstr(e->value));
    }
    return true;
}

outcome process_answer(exchange& x) noexcept {
    keldon_upstream_request* u = x.u;
    keldon_upstream_head& h = x.head;
    uint32_t status = h.status;
    // Recorded before the checks, so that a failure below can replace it with the exchange's own
    // status.
    u->status = static_cast<uint16_t>(status);
    if (u->response != nullptr) {
        keldon_request_set_status(u->response, status);
    }
    bool v11 = h.major > 1 || (h.major == 1 && h.minor >= 1);
    // Read now, because the Connection field may be removed below. The upstream must say
    // Keep-Alive in so many words; HTTP/1.1 by itself isn't taken as consent.
    bool may_keep = v11 && field_is(h.fields, "Connection", "Keep-Alive");
    bool head_method = iequals(view(u->method), "HEAD");
    keldon_body_framing framing{};
    // Must run before the hop-by-hop fields go, since Transfer-Encoding is one of them. Answers to
    // HEAD and a 101 have no body whatever their fields say. A nonzero result is the status to
    // answer with.
    uint32_t refused = keldon_upstream_body_framing(&h, head_method || status == 101, &framing);
    if (refused != 0) {
        return fail_with(x, static_cast<uint16_t>(refused), EPROTO, 1);
    }
    // A relay needs all three: the 101, a client to relay to, and that client's own wish to
    // switch.
    bool relayed = status == 101 && is_proxy(x) && x.upgrade;
    remove_hop_by_hop(h.fields, relayed);
    // Content-Length stays where it describes the body sent, or the one a GET would have brought,
    // as for HEAD and 304. With chunked framing, for example, it is removed.
    bool length_framed = framing.kind == KELDON_BODY_LENGTH ||
                         (framing.kind == KELDON_BODY_NONE && (head_method || status == 304));
    if (!length_framed) {
        remove_field(h.fields, "Content-Length");
    }
    if (is_proxy(x)) {
        fix_fields(x);
    }
    if (status == 101 && is_proxy(x)) {
        if (keldon_conn_http1_socket(keldon_request_connection(u->response)) == nullptr) {
            // An HTTP/2 stream cannot carry it: the client comes back over HTTP/1.1.
            keldon_request_require_http11(u->response);
            // This record status isn't put on the client's response; the flag set next makes
            // finish_client() leave that response alone.
            u->status = 505;
            u->http11_required = 1;
            x.close = true;
            return end(x, 1);
        }
        if (!x.upgrade) {
            return fail_with(x, 502, EPROTO, 1);  // a switch nobody asked for
        }
        // The fields must be on the response before relay(), which sends the head as its first
        // step.
        pass_fields(x);
        return relay(x);
    }
    pass_fields(x);
    // From here the connection may be kept; hand_back() still closes it if bytes are left over,
    // and move_until_close() sets the flag back.
    x.close = !may_keep;
    if (framing.kind == KELDON_BODY_NONE) {
        // After a 101 the connection speaks another protocol, so it can't return to the pool even
        // when the program ignores the switch.
        if (u->response == nullptr && status == 101) {
            x.close = true;
        }
        return end(x, 1);
    }
    // With nowhere to put the body it isn't read at all; dropping the connection costs less than
    // draining it.
    if (u->response == nullptr && u->response_body == nullptr) {
        x.close = true;
        return end(x, 1);
    }
    outcome o = framing.kind == KELDON_BODY_LENGTH    ? move_length(x, framing.length)
                : framing.kind == KELDON_BODY_CHUNKED ? move_chunked(x)
                                                      : move_until_close(x);
    return o;
}

// One attempt on the stream the exchange holds.
outcome attempt(exchange& x) noexcept {
    keldon_upstream_request* u = x.u;
    // Nothing of the client's body has been read yet, so another address can still take the whole
    // request.
    if (!write_upstream(x, keldon_string_cstr(x.head_text), keldon_string_length(x.head_text))) {
        return outcome::next;
    }
    int sent = send_body(x);
    if (sent < 0) {
        // The client's own body failed: its status stands (400 when the engine set none).
        int32_t e = keldon_error_get();
        uint16_t status = u->source != nullptr && u->source->status >= 400 ? u->source->status : 400;
        if (u->response != nullptr) {
            // Part of the client's body may be unread on its connection, where it would be
            // mistaken for the next request.
            keldon_response_disable_keepalive(u->response);
        }
        return fail_with(x, status, e != 0 ? e : EPIPE, 1);
    }
    // Broken while sending the body: no other attempt is made, as the client's bytes are partly
    // used up.
    if (sent == 0) {
        return fail_with(x, 502, EPIPE, 0);
    }
    // The buffer last held request body pieces, so the window must be emptied before the answer is
    // read into it.
    x.in.start = x.in.end = 0;
    for (uint32_t interim = 0;; ++interim) {
        keldon_upstream_head_reset(&x.head);
        if (!keldon_upstream_read_response_head(x.stream, &x.in, &x.head, u->io_timeout)) {
            int32_t e = keldon_error_get();
            // The same close means two things: with client bytes already sent it is final, without
            // them the request can go out again on a new connection.
            if (e == EPIPE && x.body_sent) {
                return fail_with(x, 502, EPIPE, 0);
            }
            if (e == EPIPE) {
                return outcome::stale;
            }
            // A session error gives 503, a time-out 504 and anything else 500.
            uint16_t status = e == KELDON_ERR_SESSION ? 503 : e == KELDON_ERR_TIMEOUT ? 504 : 500;
            return fail_with(x, status, e, 1);
        }
        uint32_t s = x.head.status;
        // Interim answers are skipped until the final one; 101 is the 1xx status that ends the
        // wait, because what follows it isn't HTTP.
        if (s < 100 || s > 199 || s == 101) {
            break;
        }
        // The count includes the current answer, so the interim answer that reaches the maximum
        // ends the exchange.
        if (interim + 1 >= KELDON_UPSTREAM_INTERIM_MAX) {
            return fail_with(x, 503, KELDON_ERR_SESSION, 1);
        }
    }
    return process_answer(x);
}

int run(exchange& x) noexcept {
    keldon_upstream_request* u = x.u;
    keldon_vector* addresses = keldon_vector_new(nullptr, kFlags, sizeof(keldon_ipaddr), nullptr, nullptr);
    if (addresses == nullptr) {
        own_status(x, 500, ENOMEM);
        finish_client(x);
        return 0;
    }
    // Releases the address list on every return below, without changing the error the caller may
    // read.
    struct vector_guard {
        keldon_vector* v;
        ~vector_guard() {
            error_keeper keep;
            keldon_object_release(v);
        }
    } guard{addresses};
    // For a bare IPv6 address this also puts brackets around u->host, which the Host field and the
    // pool need later. A missing host ends here with 503.
    if (u->host == nullptr || !keldon_upstream_resolve(u->host, u->port, addresses)) {
        int32_t e = keldon_error_get();
        own_status(x, 503, e != 0 ? e : EINVAL);
        finish_client(x);
        return 0;
    }
    u->close_after = 1;
    if (!request_valid(u)) {
        own_status(x, 500, EINVAL);
        finish_client(x);
        return 0;
    }
    // Both are settled before the head is built, since they decide its framing and Connection
    // fields.
    x.plan = plan_body(u);
    x.upgrade = upgrade_asked(u);
    if (!build_head(u, x.plan, x.upgrade, x.head_text)) {
        own_status(x, 500, ENOMEM);
        finish_client(x);
        return 0;
    }
    // Reported as it stands if the list holds no address and no attempt sets another error.
    int32_t last_error = ECONNREFUSED;
    bool may_reuse = true;
    const char* host = keldon_string_cstr(u->host);
    uint32_t secure = u->scheme == KELDON_UPSTREAM_HTTPS ? 1 : 0;
    // Each round goes through all addresses in order. An address that gives no connection, or
    // fails while the head is written, passes the turn to the next one.
    for (uint32_t a = 0; a < KELDON_UPSTREAM_ATTEMPTS; ++a) {
        for (uint32_t i = 0, n = keldon_vector_count(addresses); i < n; ++i) {
            auto* address = static_cast<const keldon_ipaddr*>(keldon_vector_get(addresses, i));
            x.stream = keldon_upstream_pool_acquire(address, u->port, secure, host, u->connect_timeout,
                                                    u->io_timeout, u->proxy, may_reuse ? 1 : 0, nullptr);
            if (x.stream == nullptr) {
                last_error = keldon_error_get();
                continue;
            }
            x.close = true;
            outcome o = attempt(x);
            if (o == outcome::answered) {
                return x.result;
            }
            last_error = EPIPE;
            // An attempt that is not answered still holds its stream with close set, so it must be
            // handed back before the next acquire overwrites the pointer.
            hand_back(x);
            if (o == outcome::stale) {
                may_reuse = false;  // more kept connections may have gone the same way
                // Leaves the address loop, not the rounds: the next round starts again at the
                // first address and asks for fresh connections.
                break;
            }
        }
        if (kPauseMs[a] > 0) {
            keldon_sleep_ms(kPauseMs[a]);
        }
    }
    // All rounds are used up, and the client gets one 502 with the latest error.
    own_status(x, 502, last_error != 0 ? last_error : ECONNREFUSED);
    finish_client(x);
    return 0;
}

// ---- URLs -----------------------------------------------------------------------------------

struct url_parts {
    // rest is the path together with its query, and at least "/". split_url() fills in the port,
    // so 0 stands only for a URL not yet split.
    std::string scheme, host, rest;
    uint32_t port = 0;
    bool secure = false;
};

bool split_url(const char* url, url_parts* out) noexcept {
    keldon_string* u = keldon_string_new(nullptr, kFlags, url);
    keldon_string* scheme = keldon_string_new(nullptr, kFlags, "");
    keldon_string* host = keldon_string_new(nullptr, kFlags, "");
    keldon_string* rest = keldon_string_new(nullptr, kFlags, "");
    int32_t port = 0;
    // Takes absolute URLs alone. Relative ones fail, which keldon_upstream_request_follow uses to
    // recognise a Location it can't follow.
    bool ok = u != nullptr && scheme != nullptr && host != nullptr && rest != nullptr &&
              keldon_url_has_scheme(u) && keldon_url_split(u, nullptr, nullptr, scheme, host, &port, rest) &&
              keldon_string_length(host) > 0 && port <= 65535;
    if (ok) {
        try {
            out->scheme = keldon_string_cstr(scheme);
            out->host = keldon_string_cstr(host);
            out->rest = keldon_string_length(rest) > 0 ? keldon_string_cstr(rest) : "/";
            out->secure = strcasecmp(out->scheme.c_str(), "https") == 0;
            // A missing port follows from the scheme: https with host h gives port 443, secure,
            // and rest "/".
            out->port = port != 0 ? static_cast<uint32_t>(port) : out->secure ? 443 : 80;
        } catch (const std::bad_alloc&) {
            ok = fail(ENOMEM);
        }
    }
    error_keeper keep;
    for (keldon_string* s : {u, scheme, host, rest}) {
        if (s != nullptr) {
            keldon_object_release(s);
        }
    }
    return ok;
}

// Scheme (as secure or plain), host without regard to case, and port.
bool same_origin(const url_parts& a, const url_parts& b) noexcept {
    // Default ports were filled in by split_url(), so https on "h" and on "h:443" compare equal,
    // while http and https on one host do not.
    return a.secure == b.secure && a.port == b.port && strcasecmp(a.host.c_str(), b.host.c_str()) == 0;
}

// Tells whether the fields hold something meant for one origin, which a redirect must not carry to
// another.
bool carries_credentials(const keldon_strmap* extra) noexcept {
    return field(extra, "Authorization") != nullptr || field(extra, "Cookie") != nullptr ||
           field(extra, "Proxy-Authorization") != nullptr;
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------------

int keldon_upstream_exchange(keldon_upstream_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // Outputs are cleared first, so a record used again shows nothing of its previous exchange.
    request->status = 0;
    request->error = 0;
    request->http11_required = 0;
    // The transfer buffer is large for a 128 KB thread stack; it is not cleared, the
    // other members start from their initialisers.
    auto* x = new (std::nothrow) exchange;
    if (x == nullptr) {
        return fail(ENOMEM);
    }
    x->u = request;
    x->in = keldon_upstream_input{x->buffer, sizeof x->buffer, 0, 0};
    x->close = true;
    int result = 0;
    x->head_text = keldon_string_new(nullptr, kFlags, "");
    // The client still gets an answer when setting up fails, because run() won't be there to give
    // one.
    if (x->head_text == nullptr || !keldon_upstream_head_init(&x->head, nullptr)) {
        own_status(*x, 500, ENOMEM);
        finish_client(*x);
    } else {
        if (request->response != nullptr) {
            // A redirect of the upstream's is the client's to follow, never this server's.
            keldon_request_set_follow_local_redirects(request->response, 0);
        }
        result = run(*x);
    }
    error_keeper keep;
    // After a completed exchange the stream is null and this does nothing.
    hand_back(*x);
    keldon_upstream_head_free(&x->head);
    if (x->head_text != nullptr) {
        keldon_object_release(x->head_text);
    }
    delete x;
    return result;
}

int keldon_upstream_proxy_request(keldon_request* response, const char* method, const char* host,
                                  uint32_t port, int secure, const char* path, const char* query,
                                  keldon_request* source, const char* local_prefix, const char* remote_prefix,
                                  int fix_cookies, int fix_locations, keldon_strmap* extra_headers,
                                  uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                  uint32_t relay_timeout_ms, uint32_t* http11_required,
                                  int preserve_host) noexcept {
    // Returns 1 when the response has been dealt with, failures included, and 0 when the client
    // must repeat the request over HTTP/1.1.
    keldon_upstream_request u{};
    record_strings owned{&u};
    u.response = response;
    u.source = source;
    u.path = copy_of(path);
    u.method = copy_of(method);
    // Kept null instead of becoming empty, so a missing host is reported by run() and not mistaken
    // for a lack of memory.
    u.host = host != nullptr ? copy_of(host) : nullptr;
    u.remote_prefix = copy_of(remote_prefix);
    u.local_prefix = copy_of(local_prefix);
    u.query = copy_of(query);
    u.port = port;
    u.scheme = secure ? KELDON_UPSTREAM_HTTPS : KELDON_UPSTREAM_HTTP;
    u.fix_cookies = fix_cookies ? 1 : 0;
    u.fix_locations = fix_locations ? 1 : 0;
    u.extra_headers = extra_headers;
    u.io_timeout = io_timeout_ms;
    u.connect_timeout = connect_timeout_ms;
    u.relay_timeout = relay_timeout_ms;
    u.preserve_host = preserve_host ? 1 : 0;
    // The exchange isn't started in this case, so the error page has to be sent here.
    if (host != nullptr && !owned.ok()) {
        keldon_error_set(ENOMEM);
        if (response != nullptr) {
            keldon_request_set_status(response, 500);
            keldon_response_send_error(response);
        }
        return 1;
    }
    // The result is dropped on purpose: the response already carries the answer or the error page,
    // and the record holds the rest.
    keldon_upstream_exchange(&u);
    if (http11_required != nullptr) {
        *http11_required = u.http11_required;
    }
    return u.http11_required ? 0 : 1;
}

int keldon_upstream_client_request(const char* method, const char* host, uint32_t port, int secure,
                                   const char* path, const char* query, keldon_strmap* extra_headers,
                                   const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                   uint32_t io_timeout_ms, uint16_t* status, keldon_strmap* response_headers,
                                   keldon_string* response_body, int32_t* error,
                                   const keldon_upstream_proxy* proxy, uint64_t body_limit) noexcept {
    keldon_upstream_request u{};
    record_strings owned{&u};
    u.path = copy_of(path);
    u.method = copy_of(method);
    u.host = host != nullptr ? copy_of(host) : nullptr;
    // Both stay empty, since no fields are fixed without a client, but they must exist for
    // owned.ok().
    u.remote_prefix = copy_of("");
    u.local_prefix = copy_of("");
    u.query = copy_of(query);
    u.port = port;
    u.scheme = secure ? KELDON_UPSTREAM_HTTPS : KELDON_UPSTREAM_HTTP;
    u.extra_headers = extra_headers;
    u.io_timeout = io_timeout_ms;
    u.connect_timeout = connect_timeout_ms;
    u.relay_timeout = io_timeout_ms;
    u.body = body;
    // A length without bytes counts as no body, so a null pointer isn't read.
    u.body_length = body != nullptr ? body_length : 0;
    u.response_body = response_body;
    u.body_limit = body_limit;
    u.response_headers = response_headers;
    u.proxy = proxy;
    int result = 0;
    if (host != nullptr && !owned.ok()) {
        u.status = 500;
        u.error = ENOMEM;
    } else {
        result = keldon_upstream_exchange(&u);
    }
    // Written on failure too, so the caller can tell a refused connection from an error status.
    // Null means the caller doesn't want the value.
    if (status != nullptr) {
        *status = u.status;
    }
    if (error != nullptr) {
        *error = u.error;
    }
    return result;
}

int keldon_upstream_request_url(const char* method, const char* url, keldon_strmap* extra_headers,
                                const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                uint32_t io_timeout_ms, uint16_t* status, keldon_strmap* response_headers,
                                keldon_string* response_body, int32_t* error,
                                const keldon_upstream_proxy* proxy, uint64_t body_limit) noexcept {
    if (url == nullptr) {
        return fail(EINVAL);
    }
    url_parts p;
    // A URL that can't be split returns before anything is sent, and status and error keep
    // whatever they held.
    if (!split_url(url, &p)) {
        return fail(EINVAL);
    }
    keldon_string* rest = keldon_string_new(nullptr, kFlags, p.rest.c_str());
    keldon_string* path = keldon_string_new(nullptr, kFlags, "");
    keldon_string* query = keldon_string_new(nullptr, kFlags, "");
    bool ok = rest != nullptr && path != nullptr && query != nullptr && keldon_uri_split(rest, path, query);
    int result = 0;
    if (ok) {
        result = keldon_upstream_client_request(
            method, p.host.c_str(), p.port, p.secure, keldon_string_cstr(path), keldon_string_cstr(query),
            extra_headers, body, body_length, connect_timeout_ms, io_timeout_ms, status, response_headers,
            response_body, error, proxy, body_limit);
    }
    error_keeper keep;
    for (keldon_string* s : {rest, path, query}) {
        if (s != nullptr) {
            keldon_object_release(s);
        }
    }
    // Set after the releases. A failed exchange doesn't come here: its own error is kept.
    if (!ok) {
        keldon_error_set(EINVAL);
    }
    return result;
}

int keldon_upstream_request_follow(const char* method, const char* url, keldon_strmap* extra_headers,
                                   const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                   uint32_t io_timeout_ms, uint16_t* status, keldon_strmap* response_headers,
                                   keldon_string* response_body, uint32_t max_requests, int32_t* error,
                                   const keldon_upstream_proxy* proxy, uint64_t body_limit) noexcept {
    if (method == nullptr || url == nullptr) {
        return fail(EINVAL);
    }
    try {
        // The target and the method are copies because a redirect may change both for the next
        // round.
        std::string current = url;
        std::string verb = method;
        // Asked once, as the same fields go out with each request.
        const bool credentials = carries_credentials(extra_headers);
        // The first request counts as well: with 3, at most two redirects are followed, and 0
        // sends nothing and ends with 310.
        for (uint32_t i = 0; i < max_requests; ++i) {
            if (response_headers != nullptr) {
                // The fields and body of a redirect just followed are cleared, so the caller finds
                // only those of the latest answer.
                keldon_strmap_remove(response_headers, 0, keldon_strmap_count(response_headers));
            }
            keldon_string_clear(response_body);
            uint16_t got = 0;
            if (!keldon_upstream_request_url(verb.c_str(), current.c_str(), extra_headers, body, body_length,
                                             connect_timeout_ms, io_timeout_ms, &got, response_headers,
                                             response_body, error, proxy, body_limit)) {
                if (status != nullptr) {
                    *status = got;
                }
                return 0;
            }
            if (status != nullptr) {
                *status = got;
            }
            if (!is_redirect(got)) {
                return 1;
            }
            const keldon_string* location = field(response_headers, "Location");
            if (location == nullptr) {
                continue;  // asked again
            }
            url_parts from;
            url_parts to;
            // A copy, since the map it comes from is emptied at the start of the next round.
            std::string next(view(location));
            // The result needs no test: the same URL was split successfully by the request just
            // made.
            split_url(current.c_str(), &from);
            // "//other/x" takes over just the scheme. A path such as "/a" also takes host and
            // port: from https on h:8443 it becomes https on h:8443 with "/a". The "//" test must
            // come first, because such a value begins with "/" too.
            if (next.size() >= 2 && next.compare(0, 2, "//") == 0) {
                next = from.scheme + ":" + next;
            } else if (!next.empty() && next[0] == '/') {
                next = from.scheme + "://" + from.host +
                       ((from.port == (from.secure ? 443u : 80u)) ? "" : ":" + std::to_string(from.port)) +
                       next;
            }
            if (!split_url(next.c_str(), &to)) {
                return 1;  // nowhere to go: the redirect is the answer
            }
            // Worked out afresh each time, because the body may have been dropped by an earlier
            // redirect.
            bool secrets = credentials || (body != nullptr && body_length > 0);
            // Stops at a step from https to http, and at another origin when fields or body carry
            // something private. The caller then gets the redirect itself, with its status, and
            // can decide.
            if ((from.secure && !to.secure) || (secrets && !same_origin(from, to))) {
                return 1;
            }
            // 302 and 303 go on as GET without a body, and HEAD stays HEAD. 301, 307 and 308
            // repeat the method and the body unchanged.
            if ((got == 302 || got == 303) && strcasecmp(verb.c_str(), "HEAD") != 0) {
                verb = "GET";
                body = nullptr;
                body_length = 0;
            }
            current = next;
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    // The limit is used up: the caller sees 310, while the fields and body of the last redirect
    // stay in the outputs.
    if (status != nullptr) {
        *status = 310;
    }
    if (error != nullptr) {
        *error = 0;  // the limit's, not an exchange's
    }
    return 0;
}

// ---- parts of the exchange ------------------------------------------------------------------

int keldon_upstream_resolve(keldon_string* host, uint32_t port, keldon_vector* addresses) noexcept {
    if (host == nullptr || addresses == nullptr || keldon_string_length(host) == 0) {
        return fail(EINVAL);
    }
    std::string_view h = view(host);
    // Brackets mark an IPv6 literal and nothing else: they are stripped for parsing, and a
    // bracketed text that doesn't parse as one fails with EINVAL instead of going to the resolver.
    bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
    std::string bare;
    try {
        bare = std::string(bracketed ? h.substr(1, h.size() - 2) : h);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    keldon_ipaddr a{};
    uint8_t raw[16];
    if (keldon_ipaddr_parse_raw(AF_INET6, bare.c_str(), raw) == 1) {
        keldon_ipaddr_set_raw(&a, AF_INET6, raw);
        // Writes the brackets back into the caller's string, so that a port can follow the address
        // with a colon, as in "[v6]:8080".
        if (!bracketed && !(keldon_string_set(host, "[") && keldon_string_append(host, bare.c_str()) &&
                            keldon_string_append(host, "]"))) {
            return 0;
        }
        return keldon_vector_append(addresses, &a);
    }
    if (!bracketed && keldon_ipaddr_parse_raw(AF_INET, bare.c_str(), raw) == 1) {
        keldon_ipaddr_set_raw(&a, AF_INET, raw);
        return keldon_vector_append(addresses, &a);
    }
    if (bracketed) {
        return fail(EINVAL);
    }
    // Both address families are wanted; naming the socket type keeps getaddrinfo from returning
    // each address once per type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* found = nullptr;
    int rc = getaddrinfo(bare.c_str(), service, &hints, &found);
    if (rc != 0) {
        // Resolver codes are a numbering of their own, so they are translated before they are kept
        // as an error. EAGAIN tells the caller that a later try may work.
        switch (rc) {
            case EAI_AGAIN:
                return fail(EAGAIN);
            case EAI_BADFLAGS:
            case EAI_FAMILY:
            case EAI_SERVICE:
            case EAI_SOCKTYPE:
                return fail(EINVAL);
            case EAI_MEMORY:
                return fail(ENOMEM);
            case EAI_NODATA:
                return fail(KELDON_ERR_NO_DATA);
            case EAI_NONAME:
                return fail(KELDON_ERR_HOST_NOT_FOUND);
            default:
                return fail(KELDON_ERR_UNKNOWN);
        }
    }
    int ok = 1;
    // The resolver's order is kept, and run() tries the addresses in it. Entries of other families
    // or sizes are skipped, and a failed append ends the loop but still reaches freeaddrinfo.
    for (addrinfo* p = found; p != nullptr && ok; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen == sizeof(sockaddr_in)) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            // Just the address bytes are taken; the port reaches the pool as an argument of its
            // own.
            keldon_ipaddr_set_raw(&a, AF_INET, reinterpret_cast<const uint8_t*>(&sa->sin_addr));
        } else if (p->ai_family == AF_INET6 && p->ai_addrlen == sizeof(sockaddr_in6)) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            keldon_ipaddr_set_raw(&a, AF_INET6, reinterpret_cast<const uint8_t*>(&sa->sin6_addr));
        } else {
            continue;
        }
        ok = keldon_vector_append(addresses, &a);
    }
    freeaddrinfo(found);
    return ok;
}

namespace {

// The prefix test of the fixers: the path is the prefix, or lies below it at a "/".
bool under_prefix(std::string_view path, std::string_view prefix) noexcept {
    // With the prefix "/app", "/app" and "/app/x" match and "/apple" does not. An empty prefix
    // matches nothing, so it turns the rewriting off.
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// The local prefix without its trailing "/", "/" unless the rest begins with one, the rest.
std::string moved_path(std::string_view local, std::string_view rest) {
    // Exactly one "/" joins the two: "/shop/" with "/x" gives "/shop/x", "/shop" with nothing
    // gives "/shop/", and "/" with "x" gives "/x".
    while (!local.empty() && local.back() == '/') {
        local.remove_suffix(1);
    }
    std::string out(local);
    if (rest.empty() || rest.front() != '/') {
        out += '/';
    }
    out.append(rest);
    return out;
}

// Runs of blanks and tabs become one space and those at the ends vanish: "  a \t b " gives "a b".
std::string folded(std::string_view part) {
    std::string out;
    bool blank = false;
    for (char c : part) {
        if (c == ' ' || c == '\t') {
            // A blank is only noted, and written when another character follows. Leading ones
            // aren't noted and trailing ones are never written.
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

// The size test comes first because the view may be shorter than the prefix and need not end in a
// zero byte.
bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

int keldon_upstream_fix_location(keldon_string* value, const char* ref_host, uint32_t ref_port,
                                 int32_t ref_scheme, const char* remote_prefix,
                                 const char* local_prefix) noexcept {
    if (value == nullptr || ref_host == nullptr || remote_prefix == nullptr || local_prefix == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string v(view(value));
        // A value that begins with "/" has no host to compare and goes straight to the prefix
        // test; one with a host must first prove to point at the upstream.
        bool relative = !v.empty() && v[0] == '/';
        std::string path;
        if (relative) {
            path = v;
        } else {
            url_parts p;
            keldon_string* s = keldon_string_new(nullptr, kFlags, "");
            keldon_string* h = keldon_string_new(nullptr, kFlags, "");
            keldon_string* r = keldon_string_new(nullptr, kFlags, "");
            int32_t port = 0;
            bool split = s != nullptr && h != nullptr && r != nullptr &&
                         keldon_url_split(value, nullptr, nullptr, s, h, &port, r);
            if (split) {
                p.scheme = keldon_string_cstr(s);
                p.host = keldon_string_cstr(h);
                path = keldon_string_cstr(r);
            }
            {
                // The releases must not replace the error left by a failed split.
                error_keeper keep;
                for (keldon_string* x : {s, h, r}) {
                    if (x != nullptr) {
                        keldon_object_release(x);
                    }
                }
            }
            if (!split) {
                return 0;
            }
            bool plain = p.scheme.empty() || strcasecmp(p.scheme.c_str(), "http") == 0;
            bool secure = strcasecmp(p.scheme.c_str(), "https") == 0;
            // Both ports get their defaults before they are compared, so a URL without a port
            // matches a reference that spells out 443 for https.
            uint32_t vport = port != 0 ? static_cast<uint32_t>(port) : secure ? 443 : 80;
            uint32_t rport = ref_port != 0 ? ref_port : ref_scheme == KELDON_UPSTREAM_HTTPS ? 443 : 80;
            if ((!plain && !secure) || vport != rport || strcasecmp(p.host.c_str(), ref_host) != 0) {
                return 0;
            }
        }
        std::string_view remote(remote_prefix);
        if (!under_prefix(path, remote)) {
            return 0;
        }
        // The result is a path without scheme and host, which the client resolves against the
        // server it asked. With remote "/app" and local "/shop", an absolute URL ending in
        // "/app/x" becomes "/shop/x". Values that don't match return 0 unchanged.
        std::string fixed = moved_path(local_prefix, std::string_view(path).substr(remote.size()));
        return keldon_string_set(value, fixed.c_str());
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_upstream_fix_cookie(keldon_string* value, const char* ref_host, const char* client_host,
                               const char* remote_prefix, const char* local_prefix) noexcept {
    if (value == nullptr || ref_host == nullptr || remote_prefix == nullptr || local_prefix == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string v(view(value));
        size_t semi = v.find(';');
        // A cookie without attributes has neither Domain nor Path, so there is nothing to fix.
        if (semi == std::string::npos) {
            return 0;
        }
        // The name and value are kept byte for byte; only the attributes after them have their
        // blanks tidied.
        std::string first = v.substr(0, semi);
        std::vector<std::string> parts;
        std::string_view rest = std::string_view(v).substr(semi + 1);
        for (;;) {
            size_t next = rest.find(';');
            parts.push_back(folded(rest.substr(0, next)));
            if (next == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(next + 1);
        }
        // The client's host: its Host value without the port.
        std::string host = client_host != nullptr ? client_host : "";
        // A bracketed IPv6 host contains colons, so it is cut after "]", while "h:8080" is cut at
        // the first colon. A missing "]" leaves the host empty, and then no Domain is replaced.
        if (!host.empty() && host[0] == '[') {
            size_t close = host.find(']');
            host = close == std::string::npos ? std::string() : host.substr(0, close + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        bool changed = false;
        bool has_domain = false;
        bool domain_replaced = false;
        for (std::string& p : parts) {
            if (!starts_with_nocase(p, "Domain=")) {
                continue;
            }
            has_domain = true;
            // 7 is the length of "Domain=", already matched. Without a client host there is
            // nothing to put in, so the attribute stays and the cookie is left alone below.
            if (strcasecmp(p.c_str() + 7, ref_host) == 0 && !host.empty()) {
                p = "Domain=" + host;
                domain_replaced = changed = true;
            }
        }
        if (has_domain && !domain_replaced) {
            return 0;  // a cookie for another domain is left as it came
        }
        std::string_view remote(remote_prefix);
        for (std::string& p : parts) {
            if (!starts_with_nocase(p, "Path=")) {
                continue;
            }
            // 5 is the length of "Path=".
            std::string_view path = std::string_view(p).substr(5);
            if (under_prefix(path, remote)) {
                p = "Path=" + moved_path(local_prefix, path.substr(remote.size()));
                changed = true;
            }
        }
        // Returning before the cookie is put together leaves an unchanged one exactly as it came,
        // without the tidied blanks.
        if (!changed) {
            return 0;
        }
        // With upstream "up", client host "h", remote "/app" and local "/shop", "a=1; Domain=up;
        // Path=/app" becomes "a=1; Domain=h; Path=/shop/".
        std::string joined = first;
        for (const std::string& p : parts) {
            joined += "; " + p;
        }
        return keldon_string_set(value, joined.c_str());
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_upstream_header_append(keldon_strmap* list, const char* name, const char* value) noexcept {
    if (list == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    const keldon_string* old = field(list, name);
    if (old == nullptr) {
        return keldon_strmap_add(list, name, value);
    }
    try {
        // The old value is copied before the set call replaces it in the list. An empty old value
        // gives just the new one, without a leading comma.
        std::string joined = folded(view(old));
        joined += joined.empty() ? "" : ", ";
        joined += value;
        return keldon_strmap_set(list, name, joined.c_str());
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_upstream_write_headers(keldon_string* out, const keldon_strmap* list) noexcept {
    if (out == nullptr || list == nullptr) {
        return fail(EINVAL);
    }
    // Writes the field lines without the blank line that ends a head; build_head() adds that.
    // After a failure, out may hold part of the lines.
    for (uint32_t i = 0, n = keldon_strmap_count(list); i < n; ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(list->entries, i));
        if (!keldon_string_append_string(out, e->name) || !keldon_string_append(out, ": ") ||
            !keldon_string_append_string(out, e->value) || !keldon_string_append(out, "\r\n")) {
            return 0;
        }
    }
    return 1;
}

int keldon_upstream_read_response_head(keldon_stream* stream, keldon_upstream_input* input,
                                       keldon_upstream_head* head, uint32_t timeout_ms) noexcept {
    if (stream == nullptr || input == nullptr || head == nullptr || input->data == nullptr ||
        input->size == 0) {
        return fail(EINVAL);
    }
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    uint32_t lines = head->lines;
    for (;;) {
        // Bytes left from an earlier read come first: after an interim answer the next head may
        // already be waiting in the window.
        if (input->start < input->end) {
            uint32_t used = 0;
            int r =
                keldon_upstream_head_feed(head, input->data + input->start, input->end - input->start, &used);
            // Once the head is done, the window starts at the first byte after it, which is where
            // the body movers go on.
            input->start += used;
            if (r == KELDON_CODEC_DONE) {
                return 1;
            }
            // The feed has already set the error for a malformed head, so it is passed on as it
            // is.
            if (r != KELDON_CODEC_MORE) {
                return 0;
            }
            if (head->lines != lines) {
                lines = head->lines;  // each line gets the whole time-out
                deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
            }
        }
        // A read gets just the time left for the current line, so single bytes don't extend it:
        // with 5000 ms and a byte after 3000 ms, the next read has 2000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            return fail(KELDON_ERR_TIMEOUT);
        }
        input->start = input->end = 0;
        // A bytewise stream is read one byte at a time, so nothing beyond the head's end is taken
        // from it.
        uint32_t want = stream->bytewise ? 1 : input->size;
        int32_t n = keldon_stream_read(stream, input->data, want, static_cast<int32_t>(left));
        if (n <= 0) {
            int32_t e = keldon_error_get();
            // A reset, or an end without an error, is reported as EPIPE, the value attempt() reads
            // as the peer having closed before answering.
            return fail(e == ECONNRESET || e == 0 ? EPIPE : e);
        }
        input->end = static_cast<uint32_t>(n);
    }
}
