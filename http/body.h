// Request bodies, forms, Basic authentication and header values with parameters.
//
// A body with a Content-Length is read on demand, piece by piece; a chunked body is
// decoded once into an in-memory body with a Content-Length of its own and then read the
// same way. Both send the interim "100 Continue" first when the client asked for it.
// Around the body: the URL-encoded form and query reader, the request side of HTTP Basic
// authentication, two request accessors, and a parser for header values such as a MIME
// type with a charset.
//
// Request operations use the request from the thread that serves it (as every request
// accessor does). A null request fails with EINVAL.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_request;
struct keldon_string;
struct keldon_strmap;

// ---- bodies -------------------------------------------------------------------------------

// The largest form body keldon_request_read_form accepts when its caller sets no maximum
// (max 0).
inline constexpr uint64_t KELDON_FORM_DEFAULT_MAX = 1048576;

// Up to n body bytes: the count, 0 at the end, -1 on failure (EINVAL for a null buffer,
// else the reader's error; EPIPE when the peer went before the body's end). Never reads
// past the Content-Length; the first call sends the interim response when due.
int64_t keldon_request_read(keldon_request* request, void* buffer, uint64_t n) noexcept;

// Sends the interim response when due and, for a request whose Transfer-Encoding is
// "chunked", decodes the whole body (at most limit bytes) into the request's in-memory
// body: Content-Length becomes the decoded length and Transfer-Encoding goes. Trailer
// fields are read up to the empty line that ends the body; when the request announced
// them with a Trailer header they join the request headers (except Trailer, Connection,
// Transfer-Encoding, Content-Length and Host), otherwise they are dropped. A body that is
// not chunked is left for keldon_request_read. 1, or 0 with the status set (unless
// locked): 400 (bad chunk framing, KELDON_ERR_SESSION), 408 (time-out on a size line),
// 413 (over the limit, E2BIG; size overflow, KELDON_ERR_SESSION), 414 (size line longer
// than the line buffer); a peer that went gives EPIPE and no status. After a failure the
// connection is not kept alive: its bytes can no longer be framed.
int keldon_request_read_body(keldon_request* request, uint64_t limit) noexcept;

// Decodes one chunk (size line, data and the CRLF after it) onto the in-memory body; the
// last chunk ("0") adds nothing and leaves the trailer section unread. 1/0, statuses and
// errors as keldon_request_read_body; a size above limit is refused.
int keldon_request_read_chunk(keldon_request* request, uint64_t limit) noexcept;

// Streams a chunked body without keeping it: up to n decoded bytes of the current chunk
// (the next size line read first when the last one is used up), 0 once the last chunk and
// the trailer section are read (Transfer-Encoding then goes, and Content-Length reads the
// total, as after keldon_request_read_body), -1 on failure with the statuses and errors of
// keldon_request_read_body and keep-alive off. Content-Length counts the bytes of the
// chunks announced so far meanwhile. Sends the interim response first when due. A request
// without chunked coding is read with keldon_request_read. Once a body has been streamed
// part of the way, what follows it can no longer be framed: the connection is not kept
// unless the body is read to its end.
int64_t keldon_request_read_chunked(keldon_request* request, void* buffer, uint64_t n) noexcept;

// Appends a URL-encoded form body to the string: only when the request's Content-Type is
// exactly "application/x-www-form-urlencoded" (any case, no parameters); otherwise reads
// nothing and returns 1. A Content-Length above max (KELDON_FORM_DEFAULT_MAX when max is
// 0) fails with E2BIG before anything is read; a body without a length fails with E2BIG
// once it passes max, the bytes before staying appended. NUL bytes become spaces. 1/0
// (the reader's error).
int keldon_request_read_form(keldon_request* request, keldon_string* string, uint64_t max) noexcept;

// Appends the name=value pairs of the text, separated by "&", to the list in order
// (duplicates kept; empty parts and parts starting with "=" skipped; a value is empty
// without "="). With decode, names and values are form-decoded ("+" and %XX); a broken
// escape fails with ERANGE, the pairs before it staying in the list. EINVAL for a null
// list or text.
int keldon_form_parse(keldon_strmap* list, const keldon_string* text, int decode) noexcept;
int keldon_form_parse_decoded(keldon_strmap* list, const keldon_string* text) noexcept;

// Appends the query string's pairs, then those of the form body (keldon_request_read_form
// with max), all decoded. reserved must be 0. 1/0 as the two steps.
int keldon_request_read_params(keldon_request* request, keldon_strmap* list, uint32_t reserved,
                               uint64_t max) noexcept;

// ---- accessors ----------------------------------------------------------------------------

// The request target as first received, before any rewrite (retained; empty for a
// request that never had one).
keldon_string* keldon_request_original_uri(keldon_request* request) noexcept;

// Bytes of the response body sent, plus those of the status line and headers unless
// body_only is 1. A null request (or out) gives 0 and *out 0.
int keldon_request_counters(keldon_request* request, int body_only, uint64_t* out) noexcept;

// ---- Basic authentication -----------------------------------------------------------------

// Sets the always-sent response header WWW-Authenticate (replacing an earlier one) to
// Basic Realm="realm", the realm in Latin-1 ("?" for characters above U+00FF, '"' and
// '\' escaped), then status 401. 1/0: ERANGE for a realm that is not UTF-8 (no header),
// EINVAL for one that cannot stand in a header.
int keldon_request_auth_challenge(keldon_request* request, const char* realm) noexcept;

// The Authorization header's scheme and credentials: without the header 1 with both
// outputs unchanged; otherwise both are emptied and receive the first token (a backslash
// keeps the byte after it in the token) and, after the blanks that follow, the rest of
// the value. 1/0; EINVAL for null arguments.
int keldon_request_auth_credentials(keldon_request* request, keldon_string* scheme,
                                    keldon_string* credentials) noexcept;

// The decoded Basic credentials (login ":" password, bytes as sent) into presented,
// replacing its text: 1 when the request carries Basic credentials (scheme in any case)
// whose text is well-formed standard base64; 0 otherwise with ENOENT (no Authorization
// header, another scheme, empty credentials) or EBADMSG (not base64), or the store's
// error. Callers answer 0 with the challenge.
int keldon_request_auth_basic(keldon_request* request, keldon_string* presented) noexcept;

// Whether n bytes at presented equal the expected text of expected_n bytes, in a time
// that depends only on the lengths, so that it tells nothing about how much was right.
// 1 equal, 0 not.
int keldon_auth_secret_equal(const void* presented, uint64_t n, const void* expected,
                             uint64_t expected_n) noexcept;

// Stores the authentication type (callers pass "Basic") and the user, converted from
// UTF-8 to Latin-1 ("?" for characters above U+00FF). 1/0: EINVAL for null arguments,
// ERANGE for a user that is not UTF-8 (nothing stored).
int keldon_request_set_auth(keldon_request* request, const char* type, const char* user) noexcept;

// The stored user (retained), or null with last error 0 when none was stored.
keldon_string* keldon_request_auth_user(keldon_request* request) noexcept;

// ---- header values with parameters --------------------------------------------------------

// A header value such as "text/html; charset=utf-8": the main value and its parameters
// (names case-sensitive; a repeated name keeps its first place and takes the later
// value; quoted values without their quotes, backslashes kept). Releasing it releases
// both.
struct keldon_hdrparam : keldon_object {
    keldon_string* value;
    keldon_strmap* params;
};

// Parses the text into a new object; null on a parse failure (KELDON_ERR_PARSE) or for a
// null text (EINVAL), or with the pool's error.
keldon_hdrparam* keldon_hdrparam_new(keldon_mempool* pool, uint32_t flags, const char* text) noexcept;
// The same in the thread's current pool, flags 0.
keldon_hdrparam* keldon_hdrparam_parse(const char* text) noexcept;
// Empties the object and parses the text into it. 1/0: EINVAL for null arguments,
// KELDON_ERR_PARSE for a text that does not parse (the object then holds what was read).
int keldon_hdrparam_set(keldon_hdrparam* object, const char* text) noexcept;
// 0 when the pattern's main value compares equal to the value's under the string
// comparison flags (callers pass 18: wildcard pattern, any case) and every parameter of
// the pattern has one in the value with name and value comparing equal; -1 otherwise or
// for a null object. KELDON_CMP_SWAP (0x20) exchanges the two first.
int keldon_hdrparam_compare(const keldon_hdrparam* pattern, const keldon_hdrparam* value,
                            uint32_t flags) noexcept;
