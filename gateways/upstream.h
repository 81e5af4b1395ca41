// The upstream exchange: the server program's one HTTP/1.1 client. It sends a request to
// another server over a connection of the upstream pool (gateways/upstream_pool.h) and
// brings the answer back, for two callers:
// - the reverse proxy forwards a client's request (headers, body, address) and streams the
//   answer into that client's response, fixing redirects and cookies to the client's
//   paths (keldon_upstream_proxy_request);
// - the ACME client makes requests of its own, collects the answer's fields and body in
//   memory and follows redirects (keldon_upstream_request_follow).
// It has no thread of its own: it runs on the caller's.
//
// What goes upstream: the request line always says HTTP/1.1 and "Connection: close" (for
// a client asking to upgrade its HTTP/1.1 connection: its Upgrade with "Connection:
// Upgrade"); no hop-by-hop field of the client (Connection and the names it lists,
// Keep-Alive, Proxy-*, TE, Trailer(s), Transfer-Encoding, Upgrade, Expect; the server
// answers "100-continue" itself), nor Accept-Encoding; a body with exactly one framing:
// its Content-Length, or chunked as it came (an HTTP/2 body without a length is sent
// chunked); X-Forwarded-For with the client's address appended, X-Real-IP set to it, and
// X-Forwarded-Host (the client's Host), -Server, -Proto, -Scheme and -Port with this hop's
// values in place of any the client sent.
//
// What comes back: interim 1xx answers other than 101 are read past; no hop-by-hop field
// goes on (a relayed 101 keeps Upgrade and Connection); a Content-Length goes on only when
// it framed the body that was read (and for HEAD and 304), so that an answer shorter or
// longer than its claim cannot throw the client's connection out of step. A body that fails
// once the client's head went out ends the client response cut off
// (keldon_response_cut_off), never as complete.
//
// Failures (status on the answer, or set by the exchange itself):
//   host missing or its name not resolved     503, result 0, no connection
//   no connection in 3 attempts               502, result 0 (pauses of 0, 200, 400 ms)
//   request or body could not be sent         502, result 0
//   answer head malformed / late / else       503 / 504 / 500, result 1
//   two framings / bad length or coding       503 / 504, result 1
//   length beyond 64 bits                     413, result 1
//   body read late / failed (framed bodies)   504 / 500, result 1
//   101 to an HTTP/2 client                   505 and http11_required, result 1
// An attempt whose kept connection the peer had closed (EPIPE before any answer) goes on
// with a new connection, unless bytes of the client's body went out already (502).
#pragma once

#include <cstdint>

struct keldon_request;
struct keldon_stream;
struct keldon_string;
struct keldon_strmap;
struct keldon_vector;
struct keldon_upstream_head;
struct keldon_upstream_proxy;

inline constexpr int32_t KELDON_UPSTREAM_HTTP = 1;
inline constexpr int32_t KELDON_UPSTREAM_HTTPS = 2;
// Bytes moved per read or write of a body or relay piece.
inline constexpr uint32_t KELDON_UPSTREAM_PIECE = 16384;
// Attempts of one exchange.
inline constexpr uint32_t KELDON_UPSTREAM_ATTEMPTS = 3;
// Interim answers read past before the final one.
inline constexpr uint32_t KELDON_UPSTREAM_INTERIM_MAX = 8;

// One exchange, filled by the entry points and discarded after the call. Strings are
// copies owned by the record (on the heap); the lists belong to the caller.
struct keldon_upstream_request {
    keldon_request* response;      // client request whose response receives the answer (proxy use)
    keldon_request* source;        // request whose headers, body and client are forwarded (proxy use)
    keldon_string* path;           // request path, not percent-encoded (encoded when written)
    keldon_string* method;         // method name as sent
    keldon_string* host;           // a name, or an IPv4 or IPv6 literal (bracketed once resolved)
    keldon_string* remote_prefix;  // path prefix on the upstream (proxy use)
    keldon_string* local_prefix;   // path prefix the client sees (proxy use)
    keldon_string* query;          // without "?", sent as it is
    uint32_t port;
    int32_t scheme;                // KELDON_UPSTREAM_HTTP or _HTTPS
    uint32_t fix_cookies;          // rewrite Set-Cookie Domain and Path
    uint32_t fix_locations;        // rewrite Location, URI, Content-Location, Destination
    keldon_strmap* extra_headers;  // appended to the forwarded fields, or null
    uint32_t io_timeout;           // ms per read of the answer; kept connections idle for /1000 s
    uint32_t connect_timeout;      // ms
    uint32_t relay_timeout;        // ms of silence that ends the relay after 101
    uint32_t close_after;          // the connection is closed when handed back
    const void* body;              // client use: the request body, or null
    uint64_t body_length;
    keldon_string* response_body;        // client use: receives the answer's body, or null
    uint64_t body_limit;                 // client use: most bytes kept in response_body; 0: no limit
    uint16_t status;                     // of the answer, or set by the exchange on failure
    keldon_strmap* response_headers;     // client use: receives the answer's fields, or null
    int32_t error;                       // 0 when status is the peer's; else why the exchange set it
    const keldon_upstream_proxy* proxy;  // HTTP proxy to tunnel through, or null
    uint32_t http11_required;            // a 101 could not be relayed to an HTTP/2 client
    uint32_t preserve_host;              // keep the client's own Host (proxy use)
};

// ---- entry points ---------------------------------------------------------------------------

// Runs the exchange (see the table above). 1 when an answer was read, or when the request
// went out and the exchange ended with a status of its own; 0 when the host could not be
// resolved or no connection could be used or the request not sent. With a response
// request the client response is always finished: the answer, the engine's error page of
// the status the exchange set (custom error pages included) when no head went out yet, or
// cut off. error: 0 when status came from the peer; otherwise the reason the exchange set
// it: the resolver's (EAGAIN, EINVAL, ENOMEM, KELDON_ERR_NO_DATA, KELDON_ERR_HOST_NOT_FOUND,
// KELDON_ERR_UNKNOWN), the last connect or handshake error (ECONNREFUSED, ETIMEDOUT,
// EPROTO...), EPIPE (request not sent), KELDON_ERR_SESSION (malformed head or chunk),
// KELDON_ERR_TIMEOUT (late answer), EPROTO (framing refused), EMSGSIZE (a collected body
// past body_limit: what came up to the limit is kept, status stays the peer's), or the
// client request's read error (its body could not be read; status 400 or the engine's).
int keldon_upstream_exchange(keldon_upstream_request* request) noexcept;

// The reverse proxy's entry: forwards source (its method, path and query as given) to
// host:port (HTTPS when secure), the answer going into response. The prefixes and flags
// drive the header fixing; extra headers are added to the forwarded ones. Stores into
// *http11_required (when given) whether the client must come back over HTTP/1.1. 1, or 0
// when http11_required was set.
int keldon_upstream_proxy_request(keldon_request* response, const char* method, const char* host,
                                  uint32_t port, int secure, const char* path, const char* query,
                                  keldon_request* source, const char* local_prefix, const char* remote_prefix,
                                  int fix_cookies, int fix_locations, keldon_strmap* extra_headers,
                                  uint32_t connect_timeout_ms, uint32_t io_timeout_ms,
                                  uint32_t relay_timeout_ms, uint32_t* http11_required,
                                  int preserve_host) noexcept;

// A request of the program's own: method, host, port, path (not encoded), query, extra
// fields, body. The answer's status goes to *status, its fields to response_headers and
// its body (at most body_limit bytes, 0: no limit) to response_body, when given; *error
// (when given) as the record's. The I/O time-out also bounds a relay. The exchange's result.
int keldon_upstream_client_request(const char* method, const char* host, uint32_t port, int secure,
                                   const char* path, const char* query, keldon_strmap* extra_headers,
                                   const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                   uint32_t io_timeout_ms, uint16_t* status, keldon_strmap* response_headers,
                                   keldon_string* response_body, int32_t* error,
                                   const keldon_upstream_proxy* proxy, uint64_t body_limit) noexcept;

// keldon_upstream_client_request of an absolute URL: "https" (any case) is secure with
// default port 443, any other scheme or none plain HTTP with 80; an explicit port wins; the
// path (which must begin with "/") is percent-decoded, the query kept. 0 with EINVAL and
// the outputs untouched when the URL cannot be split.
int keldon_upstream_request_url(const char* method, const char* url, keldon_strmap* extra_headers,
                                const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                uint32_t io_timeout_ms, uint16_t* status, keldon_strmap* response_headers,
                                keldon_string* response_body, int32_t* error,
                                const keldon_upstream_proxy* proxy, uint64_t body_limit) noexcept;

// keldon_upstream_request_url following redirects, at most max_requests requests in all
// (the ACME transport: 60000 ms for both time-outs, 16 requests). Before each request the
// field list and the body string are emptied. A 301, 302, 303, 307 or 308 answer with a
// Location is followed to it (an absolute URL, or a path on the same origin); 302 and 303
// turn any method but HEAD into GET without a body; one without Location is asked again.
// A redirect that would carry secrets elsewhere is not followed and is itself the answer
// (result 1, its status and fields): from https to http, or, for a request with a body or
// with credentials among the extra fields (Authorization, Cookie, Proxy-Authorization),
// to another origin (scheme, host without regard to case, and port). Any other status ends
// the call with 1. A failed request ends it with 0. When the last request allowed was
// still a redirect, or max_requests is 0, *status becomes 310, *error 0 and the result 0.
int keldon_upstream_request_follow(const char* method, const char* url, keldon_strmap* extra_headers,
                                   const void* body, uint64_t body_length, uint32_t connect_timeout_ms,
                                   uint32_t io_timeout_ms, uint16_t* status, keldon_strmap* response_headers,
                                   keldon_string* response_body, uint32_t max_requests, int32_t* error,
                                   const keldon_upstream_proxy* proxy, uint64_t body_limit) noexcept;

// ---- parts of the exchange ------------------------------------------------------------------

// Resolves the host for a stream socket over TCP into addresses (a keldon_vector of
// keldon_ipaddr), in the resolver's order, IPv4 and IPv6 answers only. An IP literal
// (an IPv6 one with or without brackets) is the only address, and an IPv6 literal is
// rewritten in brackets in place, as every use of the host string needs it. 1 (also when
// the name gave no usable address: the vector stays empty); 0 with EINVAL (no host, bad
// flags or service), EAGAIN (temporary failure), ENOMEM, KELDON_ERR_NO_DATA (no data for
// the name), KELDON_ERR_HOST_NOT_FOUND (unknown name) or KELDON_ERR_UNKNOWN.
int keldon_upstream_resolve(keldon_string* host, uint32_t port, keldon_vector* addresses) noexcept;

// Rewrites a URL-valued answer field to the client's side: a value on the reference host
// and port (80 or 443 by the reference scheme when it is 0) with a known scheme (none,
// "http" or "https"), or a value beginning with "/", whose path is the remote prefix or
// lies below it, becomes the local prefix (its trailing "/" removed) and the rest of the
// path after the remote prefix, "/" between them unless the rest begins with one; scheme,
// host and port are dropped. 1 when the value was rewritten, 0 when it stays (also for a
// value that does not split as a URL).
int keldon_upstream_fix_location(keldon_string* value, const char* ref_host, uint32_t ref_port,
                                 int32_t ref_scheme, const char* remote_prefix,
                                 const char* local_prefix) noexcept;
// Rewrites a Set-Cookie value: a "Domain=" attribute naming the reference host becomes the
// client's host (client_host, a Host value: its port cut off, IPv6 brackets kept; nothing
// when that is empty), and a "Path=" attribute at or below the remote prefix moves under
// the local prefix as locations do. A cookie whose Domain attributes name none of them
// stays exactly as it came; the name and value are never touched. When an attribute was
// replaced, the value becomes the parts (trimmed, inner blanks folded) joined with "; ".
// 1 when rewritten, 0 when it stays.
int keldon_upstream_fix_cookie(keldon_string* value, const char* ref_host, const char* client_host,
                               const char* remote_prefix, const char* local_prefix) noexcept;
// Extends a list field: an existing value (blanks folded) gets ", " and the value; an
// absent field is created. 1/0 with the list's error.
int keldon_upstream_header_append(keldon_strmap* list, const char* name, const char* value) noexcept;
// Appends "name: value\r\n" for every field of the list, in order. 1/0.
int keldon_upstream_write_headers(keldon_string* out, const keldon_strmap* list) noexcept;

// The bytes read from an upstream connection and not yet used: data[start, end).
struct keldon_upstream_input {
    char* data;
    uint32_t size;
    uint32_t start;
    uint32_t end;
};

// Reads one answer head from the stream into the head record (keldon_upstream_head_feed),
// the unused input first; each line must arrive within timeout_ms. A stream switched to
// bytewise reading gets one byte per read, so that nothing behind the head leaves the
// socket. Bytes after the head stay in the input. 1 with the head complete; 0 with
// KELDON_ERR_SESSION (malformed), KELDON_ERR_TIMEOUT, EPIPE (the peer closed, or reset the
// connection, before a whole head came), ENOMEM or the socket's error.
int keldon_upstream_read_response_head(keldon_stream* stream, keldon_upstream_input* input,
                                       keldon_upstream_head* head, uint32_t timeout_ms) noexcept;
