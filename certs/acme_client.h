// The ACME transport (RFC 8555) on behalf of one account: the directory, the replay nonce,
// every POST signed as a flattened JSON Web Signature with the account's RSA key (RS256,
// "jwk" until the CA knows the account, then "kid"), problem documents, one retry on a bad
// nonce, status polling, and JSON answers turned into flat dictionaries. Every HTTP request
// goes through the upstream exchange with redirect following
// (keldon_upstream_request_follow, gateways/upstream.h): time-outs of 60000 ms, at most 16
// requests, answer bodies of at most KELDON_ACME_BODY_LIMIT bytes.
//
// Errors: operations take two out values. The library error (u32) is an errno value or a
// library code of the HTTP layer, 0 for none: every failure of the exchange itself (no
// connection, a time-out, a malformed or over-long answer, a redirect refused) is one,
// never an answer of the CA. The ACME error (i32, KELDON_ACME_ERROR_*) tells that the CA
// answered something unusable; 8 means a problem document whose fields stay in the client's
// problem ("type", "detail"), or an answer outside 2xx without one (detail "HTTP status N").
//
// Redirects: a signed request (every POST) follows a redirect only on https and to its
// own origin, a GET only to https; anything else ends the request with EPROTO, logged with
// the Location. So does a chain of redirects that never ends.
//
// Dictionaries are keldon_strmap lists with case-sensitive names filled by
// keldon_acme_json_flatten.
//
// A client belongs to one order and is used only by the ACME bot thread while it steps
// that order; it has no lock of its own. Its logger and proxy belong to the bot.
#pragma once

#include <openssl/types.h>

#include <cstdint>

struct keldon_acme_logger;
struct keldon_string;
struct keldon_strmap;
struct keldon_upstream_proxy;

// ACME error codes.
inline constexpr int32_t KELDON_ACME_ERROR_BAD_JSON = 1;
inline constexpr int32_t KELDON_ACME_ERROR_BAD_DIRECTORY = 2;
inline constexpr int32_t KELDON_ACME_ERROR_BAD_POST_URL = 3;
inline constexpr int32_t KELDON_ACME_ERROR_NO_KID = 4;
inline constexpr int32_t KELDON_ACME_ERROR_OTHER = 8;

// Most bytes of an answer body kept; past it the request fails with EMSGSIZE.
inline constexpr uint64_t KELDON_ACME_BODY_LIMIT = 1048576;
// Time-outs (ms) and the most requests of one exchange, redirects included.
inline constexpr uint32_t KELDON_ACME_TIMEOUT_MS = 60000;
inline constexpr uint32_t KELDON_ACME_MAX_REQUESTS = 16;
// Caps of the JSON walk: nesting of objects and arrays, and tokens of one document.
inline constexpr uint32_t KELDON_ACME_JSON_DEPTH = 32;
inline constexpr uint32_t KELDON_ACME_JSON_TOKENS = 65536;

inline constexpr const char* KELDON_ACME_USER_AGENT = "KeldonACMEClient/0.1";
inline constexpr const char* KELDON_ACME_BAD_NONCE = "urn:ietf:params:acme:error:badNonce";

// A plain record inside each order. Strings and dictionaries are library objects on the
// heap, null until made.
struct keldon_acme_client {
    keldon_string* directory_url;        // the account's directory URL
    EVP_PKEY* account_key;               // the account's RSA key, from the key store
    keldon_string* jwk;                  // the key's JSON Web Key
    keldon_string* thumbprint;           // base64url of the SHA-256 digest of jwk
    keldon_string* kid;                  // the account URL once the CA knows it; empty: none
    keldon_string* nonce;                // the last Replay-Nonce not yet used; empty: none
    keldon_strmap* directory;            // flattened directory, fetched once; null until then
    keldon_strmap* problem;              // flattened last problem document, or null
    keldon_acme_logger* logger;          // the bot's logger
    keldon_string* language;             // Accept-Language, or null
    const keldon_upstream_proxy* proxy;  // the bot's proxy setting (port 0: direct), or null
};

// Copies the URL and the language, loads the key of the key store file (keldon_cert_load_
// private_key), clears kid, nonce, directory and problem, keeps the logger, builds jwk and
// thumbprint. 1; on any failure (EINVAL for null arguments, the key store's error, EINVAL
// for a key that is not RSA, ENOMEM) everything is released and every field left null, so
// that a later step initialises the client anew.
int keldon_acme_client_init(keldon_acme_client* client, const char* directory_url, const char* key_file,
                            keldon_acme_logger* logger, const char* language) noexcept;
// Frees the key and releases every string and dictionary (fields left null).
void keldon_acme_client_free(keldon_acme_client* client) noexcept;

// One HTTP request with the fields "User-Agent", "Accept-Language" (when a language is
// given) and "Content-Type: application/jose+json" (for a body that is not empty), logged
// at level 20 under the tag "HTTPRequest" (then "HTTPResponse"). The answer's status,
// fields and body (at most KELDON_ACME_BODY_LIMIT bytes) go to the outs. 1 with an answer
// of the CA; 0 with *library_error (and the thread's last error) set when the exchange
// failed, logged at level 1 with the URL: the exchange's own error (ECONNREFUSED,
// ETIMEDOUT, EPROTO for a TLS or certificate failure, KELDON_ERR_SESSION for a malformed
// head, KELDON_ERR_TIMEOUT, EMSGSIZE for a body past the limit, ECANCELED when the thread
// is asked to stop...) or EPROTO for a redirect refused or without end.
int keldon_acme_http_request(const char* method, const char* url, const char* body, uint16_t* status,
                             keldon_strmap* headers, keldon_string* response, keldon_acme_logger* logger,
                             uint32_t* library_error, const char* language,
                             const keldon_upstream_proxy* proxy) noexcept;

// keldon_acme_http_request with the client's logger, language and proxy, then: an answer
// above 399 whose media type is "application/problem+json" (case and parameters ignored)
// fills problem (ACME error 8); a "Replay-Nonce" replaces nonce, whatever the status; with
// retry set, a first 400 "badNonce" problem is sent once more after making sure of a nonce.
// 1 when the ACME error is 0 (an answer outside 2xx without problem included: callers
// judge the status); 0 with the errors set.
int keldon_acme_request(keldon_acme_client* client, const char* method, const char* url, const char* body,
                        uint16_t* status, keldon_strmap* headers, keldon_string* response, int retry,
                        uint32_t* library_error, int32_t* acme_error) noexcept;

// Makes sure the directory is held: fetched once with GET; an answer outside 2xx gives
// ACME error 8 ("HTTP status N"), one that is not a JSON object 1, one without "newNonce",
// "newOrder" or "newAccount" 2; a failed directory is never kept. 1 when it is held.
int keldon_acme_get_directory(keldon_acme_client* client, uint32_t* library_error,
                              int32_t* acme_error) noexcept;
// After the directory, when no nonce is held, a HEAD of "newNonce" gives one (an answer
// outside 2xx: ACME error 8, none without "Replay-Nonce": 1). 1 when a nonce is held.
int keldon_acme_get_nonce(keldon_acme_client* client, uint32_t* library_error, int32_t* acme_error) noexcept;

// Builds jwk and thumbprint from the client's key: {"e":...,"kty":"RSA","n":...} without a
// blank, exponent and modulus as minimal big-endian bytes in base64url without "=". 1; 0
// with EINVAL for a missing or non-RSA key, ENOMEM.
int keldon_acme_jwk_build(keldon_acme_client* client) noexcept;
// Sets out to the base64url (no "=") of the SHA-256 digest of the text (RFC 7638's
// thumbprint of a JWK written as above; also the dns-01 record value of a key
// authorization). 1/0.
int keldon_acme_jwk_thumbprint(keldon_string* out, const char* text) noexcept;
// Appends the base64url (no "=") of the RSASSA-PKCS1-v1_5 SHA-256 signature of the input.
// 1/0 (EINVAL for a null or non-RSA key; the reason in the OpenSSL queue).
int keldon_acme_sign_rs256(EVP_PKEY* key, keldon_string* out, const char* input) noexcept;
// Sets out to the flattened JWS {"protected":...,"payload":...,"signature":...} of the
// payload (null or empty: POST-as-GET, an empty "payload"). Protected header:
// {"alg":"RS256","kid":kid,"nonce":...,"url":...} when kid is not empty, else with
// "jwk":<the JWK object>; its texts JSON-escaped. With a logger, the protected header and
// the payload are logged at level 25 under the tag "JWS". 1; 0 with EINVAL without kid and
// JWK or key, ENOMEM, or the signature's error.
int keldon_acme_jws_build(keldon_string* out, const char* payload, const char* jwk, const char* kid,
                          const char* nonce, const char* url, EVP_PKEY* key,
                          keldon_acme_logger* logger) noexcept;

// A signed POST: to the directory entry of the resource name ("newAccount", "newOrder"),
// else to the URL, else to kid (none: ACME error 3); the directory made sure of first, a
// nonce made sure of before each signing; a null payload makes a POST-as-GET. A first
// "badNonce" problem is answered by one new signature with a fresh nonce. 1/0 as
// keldon_acme_request.
int keldon_acme_post(keldon_acme_client* client, const char* resource, const char* url, const char* payload,
                     uint16_t* status, keldon_strmap* headers, keldon_string* response,
                     uint32_t* library_error, int32_t* acme_error) noexcept;

// A POST-as-GET of the URL whose answer is flattened into the dictionary (emptied first;
// null: a temporary one). 1 with the "status" copied into the out string when it differs
// from both waiting statuses (compared exactly; null ones are not compared). 0 otherwise:
// with no error while the status is a waiting one; with the errors of the request; with
// ACME error 8 for an answer outside 2xx, 1 for one that is not a JSON object or has no
// "status".
int keldon_acme_poll_status(keldon_acme_client* client, const char* url, const char* waiting1,
                            const char* waiting2, keldon_string* status, keldon_strmap* dictionary,
                            uint32_t* library_error, int32_t* acme_error) noexcept;

// Flattens a JSON object (RFC 8259; at most KELDON_ACME_JSON_DEPTH levels and
// KELDON_ACME_JSON_TOKENS tokens) into the dictionary, appending in document order: a
// member is named prefix "." key (key alone at the top), an array element prefix "@" index
// (from 0); a nested object or array first adds its own name followed by "." or "@" with
// an empty value; a string adds its decoded text (escapes resolved, \uXXXX as UTF-8,
// surrogate pairs joined), a number, true, false or null its text as written. Keys are
// decoded the same way. 1; 0 with EINVAL for a text that is not one well-formed JSON object
// within the caps (a \u0000 or a lone surrogate included), ENOMEM; the entries added
// before a failure stay.
int keldon_acme_json_flatten(const char* text, keldon_strmap* dictionary) noexcept;
// The same over bytes that need not be NUL-terminated (a body).
int keldon_acme_json_flatten_bytes(const char* text, uint64_t length, keldon_strmap* dictionary) noexcept;

// Appends the text as the inside of a JSON string: ", \ and control bytes escaped. 1/0.
int keldon_acme_json_escape(keldon_string* out, const char* text) noexcept;

// "ACME_ERROR_BAD_JSON", "ACME_ERROR_BAD_DIRECTORY", "ACME_ERROR_BAD_POST_URL",
// "ACME_ERROR_NO_KID", "ACME_ERROR_OTHER", else "ACME_ERROR_UNKNOWN". Static text.
const char* keldon_acme_error_name(int32_t code) noexcept;
// Appends the error's text ("Bad JSON", "Bad ACME directory - Possible ACME protocol
// version mismatch", "Bad POST resource URL", "No reported KID", else "Protocol Error #%d"),
// as "[" text "]" when the string is not empty; nothing for 0. 1/0.
int keldon_acme_append_error_text(keldon_string* out, int32_t code) noexcept;

// 1 when the Content-Type value's media type equals the type, ignoring case, blanks and
// parameters ("application/problem+json; charset=utf-8" is "application/problem+json").
int keldon_acme_media_type_is(const char* content_type, const char* type) noexcept;
