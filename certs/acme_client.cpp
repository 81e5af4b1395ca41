/*
 * Speaks the client side of ACME over HTTP for one account key. A step calls keldon_acme_post,
 * which finds its target in the directory, takes a nonce, signs the payload as a JWS and sends it
 * through client_request to keldon_acme_http_request. The client record carries the state between
 * calls: the cached directory, the next nonce, the kid and the last problem document. No lock is
 * taken here, so calls on one client must not overlap. Library errors and ACME errors come back in
 * separate outputs, and a return of 1 does not by itself mean a 2xx answer: callers check that
 * with acme_answer_ok.
 */
#include "certs/acme_client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "certs/acme_log.h"
#include "certs/cert.h"
#include "certs/detail/acme.h"
#include "certs/detail/ossl.h"
#include "gateways/upstream.h"
#include "runtime/array.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/helpers.h"

using keldon::detail::acme_clear;
using keldon::detail::acme_dictionary;
using keldon::detail::acme_drop;
using keldon::detail::acme_has;
using keldon::detail::acme_log_tag;
using keldon::detail::acme_set;
using keldon::detail::acme_string;
using keldon::detail::acme_value;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::view;

namespace {

constexpr const char* kProblemType = "application/problem+json";

// Lets a method write its error outputs without testing for null each time. The dummy is a local
// of the calling method, so the pointer returned must not outlive that call.
uint32_t* or_dummy(uint32_t* p, uint32_t* dummy) noexcept {
    return p != nullptr ? p : dummy;
}
int32_t* or_dummy(int32_t* p, int32_t* dummy) noexcept {
    return p != nullptr ? p : dummy;
}

bool is_redirect(uint16_t status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Encoding nothing counts as success and leaves out unchanged. The empty payload of a JWS depends
// on this, since its encoded form is the empty string.
int base64url(keldon_string* out, const void* bytes, size_t n) noexcept {
    return n == 0 ? 1 : keldon_string_base64_encode(out, bytes, n, 0, 1, 0);
}

// Appends the minimal big-endian bytes of a number of the key in base64url.
bool append_key_number(keldon_string* out, EVP_PKEY* key, const char* name) {
    // The pointer has to start as null: OpenSSL then allocates the number itself, and bignum_ptr
    // takes over freeing it.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) {
        return false;
    }
    keldon::detail::bignum_ptr bn(raw);
    // BN_num_bytes counts no leading zero bytes, which is the form a JWK needs. The exponent 65537
    // gives the three bytes 01 00 01 and so the text "AQAB". The vector may throw bad_alloc, which
    // keldon_acme_jwk_build catches.
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
    if (!bytes.empty()) {
        BN_bn2bin(bn.get(), bytes.data());
    }
    return base64url(out, bytes.data(), bytes.size()) != 0;
}

// Compares the base type with plain RSA, so EC keys and keys restricted to RSA-PSS are turned
// down, as neither can make an RS256 signature.
bool is_rsa(EVP_PKEY* key) noexcept {
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// Empties the client's problem (made when missing).
bool reset_problem(keldon_acme_client* c) noexcept {
    return acme_clear(c->problem) != 0;
}

}  // namespace

namespace keldon::detail {

// Steps judge their answer: outside 2xx, without a problem already, the problem becomes
// "HTTP status N" (ACME error 8). True for a 2xx answer.
bool acme_answer_ok(keldon_acme_client* client, uint16_t status, int32_t* acme_error) noexcept {
    if (status >= 200 && status <= 299) {
        return true;
    }
    // A nonzero error means client_request has already parsed the CA's own problem document, which
    // says more than a status and is kept. The text is made up for the answers client_request lets
    // through, such as a plain 404 with an HTML body, which becomes "HTTP status 404".
    if (*acme_error == 0) {
        *acme_error = KELDON_ACME_ERROR_OTHER;
        if (reset_problem(client)) {
            std::string detail = "HTTP status " + std::to_string(status);
            keldon_strmap_add(client->problem, "detail", detail.c_str());
        }
    }
    return false;
}

}  // namespace keldon::detail

// Compares only the part before the first ';', without surrounding blanks and ignoring case:
// "Application/Problem+JSON ; charset=utf-8" matches "application/problem+json". A null on either
// side is no match, so a missing header can be passed straight in.
int keldon_acme_media_type_is(const char* content_type, const char* type) noexcept {
    if (content_type == nullptr || type == nullptr) {
        return 0;
    }
    std::string_view v(content_type);
    size_t semi = v.find(';');
    if (semi != std::string_view::npos) {
        v = v.substr(0, semi);
    }
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    size_t n = std::strlen(type);
    // The view is not null-terminated at its end, so the lengths must be equal before strncasecmp
    // compares exactly n characters.
    return v.size() == n && strncasecmp(v.data(), type, n) == 0 ? 1 : 0;
}

// ---- the client record ---------------------------------------------------------------------

int keldon_acme_client_init(keldon_acme_client* client, const char* directory_url, const char* key_file,
                            keldon_acme_logger* logger, const char* language) noexcept {
    if (client == nullptr) {
        return fail(EINVAL);
    }
    // Whatever the record holds is released first, so it must be zeroed or already initialised
    // when it gets here; stray pointers would be freed. The proxy is not touched.
    keldon_acme_client_free(client);
    client->logger = logger;
    if (directory_url == nullptr || key_file == nullptr) {
        return fail(EINVAL);
    }
    // The kid and the nonce start as empty strings, not null: an empty kid makes the JWS carry the
    // whole key, and an empty nonce makes keldon_acme_get_nonce fetch one. A null language leaves
    // the field null, and no Accept-Language is sent.
    bool ok = (client->directory_url = acme_string(directory_url)) != nullptr &&
              (client->kid = acme_string()) != nullptr && (client->nonce = acme_string()) != nullptr &&
              (language == nullptr || (client->language = acme_string(language)) != nullptr);
    if (ok) {
        keldon_cert_clear_errors();
        client->account_key = keldon_cert_load_private_key(key_file);
        ok = client->account_key != nullptr;
        // Makes sure a failed load reports some error, because callers read the error code after a
        // return of 0.
        if (!ok && keldon_error_get() == 0) {
            keldon_error_set(ENOENT);
        }
    }
    // Also the check of the key type: a key that loads but is not RSA fails here with EINVAL, and
    // the whole record is released again.
    ok = ok && keldon_acme_jwk_build(client);
    if (!ok) {
        keldon::detail::error_keeper keep;
        keldon_acme_client_free(client);
        return 0;
    }
    return 1;
}

// Serves both as the clean-up of a failed init and as the first step of a new one, so each field
// may be null. The logger and the proxy are not released here and must be managed by whoever
// supplied them.
void keldon_acme_client_free(keldon_acme_client* client) noexcept {
    if (client == nullptr) {
        return;
    }
    keldon::detail::error_keeper keep;
    acme_drop(client->directory_url);
    if (client->account_key != nullptr) {
        EVP_PKEY_free(client->account_key);
        client->account_key = nullptr;
    }
    acme_drop(client->jwk);
    acme_drop(client->thumbprint);
    acme_drop(client->kid);
    acme_drop(client->nonce);
    acme_drop(client->directory);
    acme_drop(client->problem);
    acme_drop(client->language);
}

// ---- one HTTP request ----------------------------------------------------------------------

int keldon_acme_http_request(const char* method, const char* url, const char* body, uint16_t* status,
                             keldon_strmap* headers, keldon_string* response, keldon_acme_logger* logger,
                             uint32_t* library_error, const char* language,
                             const keldon_upstream_proxy* proxy) noexcept {
    uint32_t lib_dummy = 0;
    uint32_t* lib = or_dummy(library_error, &lib_dummy);
    *lib = 0;
    // Checked before the log tag is pushed; from the push on, each way out has to pop it again, or
    // later log lines would carry the wrong tag.
    if (method == nullptr || url == nullptr || status == nullptr || headers == nullptr ||
        response == nullptr) {
        *lib = EINVAL;
        return fail(EINVAL);
    }
    keldon_acme_log_push(logger, "HTTPRequest");
    keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "URL: [%s]", url);
    keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "VERB: [%s]", method);
    held<keldon_strmap> fields(keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0));
    size_t body_length = body != nullptr ? std::strlen(body) : 0;
    bool ok = fields.p != nullptr && keldon_strmap_add(fields.p, "User-Agent", KELDON_ACME_USER_AGENT);
    // An empty language counts as none, so no header with an empty value is sent.
    if (ok && language != nullptr && *language != 0) {
        ok = keldon_strmap_add(fields.p, "Accept-Language", language);
    }
    // Only a request with a body is marked as JOSE, which the CA requires for signed posts; the
    // GET of the directory and the HEAD for a nonce go out without a content type.
    if (ok && body_length > 0) {
        ok = keldon_strmap_add(fields.p, "Content-Type", "application/jose+json");
    }
    if (!ok) {
        keldon_acme_log_pop(logger);
        *lib = ENOMEM;
        return fail(ENOMEM);
    }
    for (uint32_t i = 0, n = keldon_strmap_count(fields.p); i < n; ++i) {
        auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(fields.p->entries, i));
        keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "[%s]: [%s]", keldon_string_cstr(e->name),
                        keldon_string_cstr(e->value));
    }
    if (body_length > 0) {
        keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "REQUESTBODY: [%s]", body);
    }

    int32_t error = 0;
    uint16_t got = 0;
    // Cleared so that a nonzero value after the exchange belongs to the exchange and is not left
    // over from earlier work.
    keldon_error_set(0);
    int result = keldon_upstream_request_follow(
        method, url, fields.p, body, body_length, KELDON_ACME_TIMEOUT_MS, KELDON_ACME_TIMEOUT_MS, &got,
        headers, response, KELDON_ACME_MAX_REQUESTS, &error, proxy, KELDON_ACME_BODY_LIMIT);
    uint32_t why = 0;
    const keldon_string* location = keldon_strmap_get_raw(headers, "Location");
    // Reduces the outcome to one code, where 0 means a usable answer. A failed exchange takes its
    // own error first, then the thread's error, and EPROTO when neither is set or the status is
    // 310. An HTTP status such as 404 or 500 is no failure here and is left to the callers.
    if (!result) {
        // A chain of redirects without end leaves no error of the exchange's own.
        why = error != 0 ? static_cast<uint32_t>(error)
                         : (got == 310 || keldon_error_get() == 0 ? EPROTO : keldon_error_get());
    } else if (error != 0) {
        why = static_cast<uint32_t>(error);  // a status the exchange set, not the CA's
    } else if (is_redirect(got) && location != nullptr) {
        // The signed URL inside a JWS names the original target, so an answer that still points
        // elsewhere is refused. A redirect status without a Location gets past this test and is
        // turned down later by acme_answer_ok as not 2xx.
        why = EPROTO;  // a redirect that would carry the request elsewhere
    }
    if (why != 0) {
        if (location != nullptr && (is_redirect(got) || got == 310)) {
            keldon_acme_log(logger, KELDON_ACME_LOG_ERROR, "Redirect to [%s] refused",
                            keldon_string_cstr(location));
        }
        char text[256];
        keldon_error_text(static_cast<int32_t>(why), text, sizeof text);
        keldon_acme_log(logger, KELDON_ACME_LOG_ERROR,
                        "Failed to make HTTP request to %s (Error 0x%x : %s)\n", url, why, text);
        keldon_acme_log_pop(logger);
        *status = got;
        *lib = why;
        return fail(static_cast<int32_t>(why));
    }
    keldon_acme_log_pop(logger);
    {
        acme_log_tag tag(logger, "HTTPResponse");
        keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "Status = %d", got);
        for (uint32_t i = 0, n = keldon_strmap_count(headers); i < n; ++i) {
            auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(headers->entries, i));
            keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "[%s]: [%s]", keldon_string_cstr(e->name),
                            keldon_string_cstr(e->value));
        }
        keldon_acme_log(logger, KELDON_ACME_LOG_HTTP, "RESPONSEBODY = [%s]", keldon_string_cstr(response));
    }
    *status = got;
    return 1;
}

// ---- requests with problem handling -------------------------------------------------------

namespace {

// One request of the client; *bad_nonce tells a 400 badNonce problem.
int client_request(keldon_acme_client* c, const char* method, const char* url, const char* body,
                   uint16_t* status, keldon_strmap* headers, keldon_string* response, uint32_t* lib,
                   int32_t* acme, bool* bad_nonce) noexcept {
    *acme = 0;
    *bad_nonce = false;
    // Emptied before each request so that the problem describes this request alone and not an
    // earlier failure.
    if (!reset_problem(c)) {
        *lib = ENOMEM;
        return 0;
    }
    if (!keldon_acme_http_request(method, url, body, status, headers, response, c->logger, lib,
                                  c->language != nullptr ? keldon_string_cstr(c->language) : nullptr,
                                  c->proxy)) {
        return 0;
    }
    // Only an error status together with the problem media type is read as an ACME problem. Any
    // other error status, such as a proxy's 502 page, still returns 1 with the ACME error at 0,
    // and the caller must look at the status.
    if (*status > 399 &&
        keldon_acme_media_type_is(keldon_string_cstr(keldon_strmap_get_raw(headers, "Content-Type")),
                                  kProblemType)) {
        // The result is not needed: if the body does not parse, no matching "type" is found, the
        // error stays KELDON_ACME_ERROR_OTHER and the request is not retried.
        keldon_acme_json_flatten_bytes(keldon_string_cstr(response), keldon_string_length(response),
                                       c->problem);
        *acme = KELDON_ACME_ERROR_OTHER;
        *bad_nonce = *status == 400 && acme_value(c->problem, "type") == KELDON_ACME_BAD_NONCE;
    }
    // Runs for error answers too. A badNonce refusal normally brings a fresh nonce, and storing it
    // here lets the second attempt go ahead without another HEAD.
    if (const keldon_string* nonce = keldon_strmap_get_raw(headers, "Replay-Nonce")) {
        if (!acme_set(c->nonce, view(nonce))) {
            *lib = ENOMEM;
            return 0;
        }
    }
    return *acme == 0 ? 1 : 0;
}

}  // namespace

int keldon_acme_request(keldon_acme_client* client, const char* method, const char* url, const char* body,
                        uint16_t* status, keldon_strmap* headers, keldon_string* response, int retry,
                        uint32_t* library_error, int32_t* acme_error) noexcept {
    uint32_t lib_dummy = 0;
    int32_t acme_dummy = 0;
    uint32_t* lib = or_dummy(library_error, &lib_dummy);
    int32_t* acme = or_dummy(acme_error, &acme_dummy);
    *lib = 0;
    *acme = 0;
    if (client == nullptr) {
        *lib = EINVAL;
        return fail(EINVAL);
    }
    bool bad_nonce = false;
    // At most two requests are made: the second only after a badNonce problem, and only when the
    // caller asked for retries. With retry at 0 the first outcome is returned as it is.
    for (int attempt = 0;; ++attempt) {
        int ok = client_request(client, method, url, body, status, headers, response, lib, acme, &bad_nonce);
        if (ok || !bad_nonce || !retry || attempt > 0) {
            return ok;
        }
        // These outcomes are kept apart and dropped, since the second attempt sets the caller's
        // error outputs itself. The call returns without a request when the refusal already
        // brought a nonce.
        uint32_t nlib = 0;
        int32_t nacme = 0;
        keldon_acme_get_nonce(client, &nlib, &nacme);
    }
}

// ---- directory and nonce -------------------------------------------------------------------

int keldon_acme_get_directory(keldon_acme_client* client, uint32_t* library_error,
                              int32_t* acme_error) noexcept {
    uint32_t lib_dummy = 0;
    int32_t acme_dummy = 0;
    uint32_t* lib = or_dummy(library_error, &lib_dummy);
    int32_t* acme = or_dummy(acme_error, &acme_dummy);
    *lib = 0;
    *acme = 0;
    if (client == nullptr || client->directory_url == nullptr) {
        *lib = EINVAL;
        return fail(EINVAL);
    }
    // Fetched once and then kept until the client is freed. A failed fetch stores nothing, so the
    // next call tries again.
    if (client->directory != nullptr) {
        return 1;
    }
    held<keldon_strmap> headers(keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0));
    held<keldon_string> body(acme_string());
    held<keldon_strmap> dir(acme_dictionary());
    if (headers.p == nullptr || body.p == nullptr || dir.p == nullptr) {
        *lib = ENOMEM;
        return fail(ENOMEM);
    }
    uint16_t status = 0;
    // Retry is 0 here because a retry would call keldon_acme_get_nonce, which calls this method
    // again.
    if (!keldon_acme_request(client, "GET", keldon_string_cstr(client->directory_url), nullptr, &status,
                             headers.p, body.p, 0, lib, acme)) {
        return 0;
    }
    if (!keldon::detail::acme_answer_ok(client, status, acme)) {
        return 0;
    }
    if (!keldon_acme_json_flatten_bytes(keldon_string_cstr(body.p), keldon_string_length(body.p), dir.p)) {
        *acme = KELDON_ACME_ERROR_BAD_JSON;
        return 0;
    }
    // The three addresses without which no order can be made. An answer that is valid JSON but
    // lacks one, such as that of a wrong URL, is refused before it can be cached.
    if (acme_value(dir.p, "newNonce").empty() || acme_value(dir.p, "newOrder").empty() ||
        acme_value(dir.p, "newAccount").empty()) {
        *acme = KELDON_ACME_ERROR_BAD_DIRECTORY;
        return 0;
    }
    // The map now belongs to the client; clearing the holder keeps it from being released on
    // return.
    client->directory = dir.p;
    dir.p = nullptr;
    return 1;
}

int keldon_acme_get_nonce(keldon_acme_client* client, uint32_t* library_error, int32_t* acme_error) noexcept {
    uint32_t lib_dummy = 0;
    int32_t acme_dummy = 0;
    uint32_t* lib = or_dummy(library_error, &lib_dummy);
    int32_t* acme = or_dummy(acme_error, &acme_dummy);
    // Comes before the look at the nonce because the directory answer may itself carry a
    // Replay-Nonce, which client_request stores and which makes the HEAD request unnecessary. It
    // also rejects a null client.
    if (!keldon_acme_get_directory(client, lib, acme)) {
        return 0;
    }
    if (keldon_string_length(client->nonce) > 0) {
        return 1;
    }
    held<keldon_strmap> headers(keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0));
    held<keldon_string> body(acme_string());
    if (headers.p == nullptr || body.p == nullptr) {
        *lib = ENOMEM;
        return fail(ENOMEM);
    }
    std::string url(acme_value(client->directory, "newNonce"));
    uint16_t status = 0;
    // The nonce is not taken from the answer here: client_request has stored it in the client by
    // the time this returns. Retry stays 0, as this method is itself part of the retry.
    if (!keldon_acme_request(client, "HEAD", url.c_str(), nullptr, &status, headers.p, body.p, 0, lib,
                             acme) ||
        !keldon::detail::acme_answer_ok(client, status, acme)) {
        return 0;
    }
    if (keldon_string_length(client->nonce) == 0) {
        *acme = KELDON_ACME_ERROR_BAD_JSON;  // an answer without what the request is for
        return 0;
    }
    return 1;
}

// ---- keys and signatures -------------------------------------------------------------------

int keldon_acme_jwk_thumbprint(keldon_string* out, const char* text) noexcept {
    // The digest covers the text byte for byte, so a space or a different member order would give
    // another thumbprint than the one the CA computes. The previous content of out is replaced.
    if (out == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int n = 0;
    if (!EVP_Digest(text, std::strlen(text), digest, &n, EVP_sha256(), nullptr)) {
        return fail(EINVAL);
    }
    keldon_string_clear(out);
    return base64url(out, digest, n);
}

int keldon_acme_jwk_build(keldon_acme_client* client) noexcept {
    if (client == nullptr || !is_rsa(client->account_key)) {
        return fail(EINVAL);
    }
    try {
        // The members stand in the order e, kty, n and without spaces because the thumbprint is
        // taken over this very text, and the standard form for it sorts the names and leaves out
        // whitespace.
        held<keldon_string> jwk(acme_string("{\"e\":\""));
        bool ok = jwk.p != nullptr && append_key_number(jwk.p, client->account_key, OSSL_PKEY_PARAM_RSA_E) &&
                  keldon_string_append(jwk.p, "\",\"kty\":\"RSA\",\"n\":\"") &&
                  append_key_number(jwk.p, client->account_key, OSSL_PKEY_PARAM_RSA_N) &&
                  keldon_string_append(jwk.p, "\"}");
        held<keldon_string> thumb(acme_string());
        ok = ok && thumb.p != nullptr && keldon_acme_jwk_thumbprint(thumb.p, keldon_string_cstr(jwk.p));
        if (!ok) {
            return keldon_error_get() != 0 ? 0 : fail(EINVAL);
        }
        // Replaced only once both new texts exist, so a failure above leaves the old pair in place
        // and the key and its thumbprint stay in step.
        acme_drop(client->jwk);
        acme_drop(client->thumbprint);
        client->jwk = jwk.p;
        client->thumbprint = thumb.p;
        jwk.p = thumb.p = nullptr;
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// Appends to out without clearing it, unlike keldon_acme_jwk_thumbprint and keldon_acme_jws_build,
// so callers pass an empty string. RSA keys get PKCS#1 v1.5 padding by default in OpenSSL, which
// is what RS256 means.
int keldon_acme_sign_rs256(EVP_PKEY* key, keldon_string* out, const char* input) noexcept {
    if (!is_rsa(key) || out == nullptr || input == nullptr) {
        return fail(EINVAL);
    }
    try {
        keldon::detail::md_ctx_ptr ctx(EVP_MD_CTX_new());
        size_t n = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(input);
        size_t length = std::strlen(input);
        // The call with a null buffer only asks for the largest signature size, 256 bytes for a
        // 2048-bit key. The second call signs and sets n to the length really used.
        if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &n, data, length) != 1) {
            return fail(EINVAL);
        }
        std::vector<unsigned char> sig(n);
        if (EVP_DigestSign(ctx.get(), sig.data(), &n, data, length) != 1) {
            return fail(EINVAL);
        }
        return base64url(out, sig.data(), n);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// The kid wins when both are given. That way keldon_acme_post can pass both each time: until the
// account has a kid, requests carry the full key, and afterwards only the kid.
int keldon_acme_jws_build(keldon_string* out, const char* payload, const char* jwk, const char* kid,
                          const char* nonce, const char* url, EVP_PKEY* key,
                          keldon_acme_logger* logger) noexcept {
    bool with_kid = kid != nullptr && *kid != 0;
    bool with_jwk = jwk != nullptr && *jwk != 0;
    if (out == nullptr || (!with_kid && !with_jwk) || key == nullptr) {
        return fail(EINVAL);
    }
    held<keldon_string> header(acme_string("{\"alg\":\"RS256\","));
    bool ok = header.p != nullptr;
    if (with_kid) {
        ok = ok && keldon_string_append(header.p, "\"kid\":\"") && keldon_acme_json_escape(header.p, kid) &&
             keldon_string_append(header.p, "\"");
    } else {
        // The jwk goes in as it is because it is already a JSON object; escaping it would turn it
        // into broken text. The kid, nonce and url are string values and are escaped.
        ok = ok && keldon_string_append(header.p, "\"jwk\":") && keldon_string_append(header.p, jwk);
    }
    ok = ok && keldon_string_append(header.p, ",\"nonce\":\"") && keldon_acme_json_escape(header.p, nonce) &&
         keldon_string_append(header.p, "\",\"url\":\"") && keldon_acme_json_escape(header.p, url) &&
         keldon_string_append(header.p, "\"}");
    // A null payload is signed as the empty string, which ACME uses for an authenticated read.
    // This differs from the payload "{}", which is an empty object.
    const char* body = payload != nullptr ? payload : "";
    held<keldon_string> input(acme_string());
    held<keldon_string> protected64(acme_string());
    held<keldon_string> payload64(acme_string());
    // The signature covers the two encoded parts joined by a dot, so the very same encoded strings
    // must go into the final JSON below.
    ok = ok && input.p != nullptr && protected64.p != nullptr && payload64.p != nullptr &&
         base64url(protected64.p, keldon_string_cstr(header.p), keldon_string_length(header.p)) &&
         base64url(payload64.p, body, std::strlen(body)) &&
         keldon_string_append_string(input.p, protected64.p) && keldon_string_append(input.p, ".") &&
         keldon_string_append_string(input.p, payload64.p);
    if (!ok) {
        return keldon_error_get() != 0 ? 0 : fail(ENOMEM);
    }
    if (logger != nullptr) {
        acme_log_tag tag(logger, "JWS");
        keldon_acme_log(logger, KELDON_ACME_LOG_JWS, "protected: [%s]", keldon_string_cstr(header.p));
        keldon_acme_log(logger, KELDON_ACME_LOG_JWS, "payload: [%s]", body);
    }
    held<keldon_string> sig(acme_string());
    if (sig.p == nullptr || !keldon_acme_sign_rs256(key, sig.p, keldon_string_cstr(input.p))) {
        return 0;
    }
    // Cleared only after signing has worked, so a failure up to here leaves the caller's text as
    // it was.
    keldon_string_clear(out);
    return keldon_string_append(out, "{\"protected\":\"") &&
           keldon_string_append_string(out, protected64.p) &&
           keldon_string_append(out, "\",\"payload\":\"") && keldon_string_append_string(out, payload64.p) &&
           keldon_string_append(out, "\",\"signature\":\"") && keldon_string_append_string(out, sig.p) &&
           keldon_string_append(out, "\"}");
}

// ---- signed POST and polling ---------------------------------------------------------------

int keldon_acme_post(keldon_acme_client* client, const char* resource, const char* url, const char* payload,
                     uint16_t* status, keldon_strmap* headers, keldon_string* response,
                     uint32_t* library_error, int32_t* acme_error) noexcept {
    uint32_t lib_dummy = 0;
    int32_t acme_dummy = 0;
    uint32_t* lib = or_dummy(library_error, &lib_dummy);
    int32_t* acme = or_dummy(acme_error, &acme_dummy);
    *lib = 0;
    *acme = 0;
    if (client == nullptr || client->account_key == nullptr) {
        *lib = EINVAL;
        return fail(EINVAL);
    }
    // Needed before the target is chosen, since a resource name is looked up in the directory.
    if (!keldon_acme_get_directory(client, lib, acme)) {
        return 0;
    }
    std::string target;
    try {
        // The first one given wins: a directory entry such as "newOrder", then a full URL, then
        // the account's own URL, which is the kid.
        if (resource != nullptr) {
            target = acme_value(client->directory, resource);
        } else if (url != nullptr) {
            target = url;
        } else {
            target = view(client->kid);
        }
    } catch (const std::bad_alloc&) {
        *lib = ENOMEM;
        return fail(ENOMEM);
    }
    // Reached when the directory has no such entry, or when neither resource nor url is given and
    // the account has no kid yet.
    if (target.empty()) {
        *acme = KELDON_ACME_ERROR_BAD_POST_URL;
        return 0;
    }
    held<keldon_string> jws(acme_string());
    held<keldon_string> nonce(acme_string());
    if (jws.p == nullptr || nonce.p == nullptr) {
        *lib = ENOMEM;
        return fail(ENOMEM);
    }
    // Each attempt signs again, because the nonce is part of the signed header and resending the
    // old JWS would be refused again. After a badNonce answer the second attempt uses the nonce
    // that answer brought, or fetches one, and its outcome is final.
    for (int attempt = 0;; ++attempt) {
        if (!keldon_acme_get_nonce(client, lib, acme)) {
            return 0;
        }
        // A nonce is good for one request: the next comes from this one's answer.
        keldon_string_copy(nonce.p, client->nonce);
        // Cleared before sending, so a nonce whose request got no answer is not used a second
        // time.
        keldon_string_clear(client->nonce);
        if (!keldon_acme_jws_build(jws.p, payload, keldon_string_cstr(client->jwk),
                                   keldon_string_cstr(client->kid), keldon_string_cstr(nonce.p),
                                   target.c_str(), client->account_key, client->logger)) {
            *lib = static_cast<uint32_t>(keldon_error_get() != 0 ? keldon_error_get() : EINVAL);
            return 0;
        }
        bool bad_nonce = false;
        int ok = client_request(client, "POST", target.c_str(), keldon_string_cstr(jws.p), status, headers,
                                response, lib, acme, &bad_nonce);
        if (ok || !bad_nonce || attempt > 0) {
            return ok;
        }
    }
}

// Returns 0 both for a failure and while the object is still in a waiting state; in the second
// case both error outputs are 0. With "pending" and "processing" as waiting texts, an answer of
// "valid" gives 1 and the status "valid", but so does "invalid", so the caller must judge the
// text.
int keldon_acme_poll_status(keldon_acme_client* client, const char* url, const char* waiting1,
                            const char* waiting2, keldon_string* status, keldon_strmap* dictionary,
                            uint32_t* library_error, int32_t* acme_error) noexcept {
    uint32_t lib_dummy = 0;
    int32_t acme_dummy = 0;
    uint32_t* lib = or_dummy(library_error, &lib_dummy);
    int32_t* acme = or_dummy(acme_error, &acme_dummy);
    *lib = 0;
    *acme = 0;
    // A null url is refused here because keldon_acme_post would otherwise take it as a request for
    // the account itself.
    if (url == nullptr || status == nullptr) {
        *lib = EINVAL;
        return fail(EINVAL);
    }
    held<keldon_strmap> temp;
    keldon_strmap* dict = dictionary;
    if (dict == nullptr) {
        dict = temp.p = acme_dictionary();
    } else if (keldon_strmap_count(dict) > 0) {
        // Fields of an earlier poll must go, or an old "status" could be taken for one in the new
        // answer.
        keldon_strmap_remove(dict, 0, keldon_strmap_count(dict));
    }
    held<keldon_strmap> headers(keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0));
    held<keldon_string> body(acme_string());
    if (dict == nullptr || headers.p == nullptr || body.p == nullptr) {
        *lib = ENOMEM;
        return fail(ENOMEM);
    }
    uint16_t code = 0;
    if (!keldon_acme_post(client, nullptr, url, nullptr, &code, headers.p, body.p, lib, acme) ||
        !keldon::detail::acme_answer_ok(client, code, acme)) {
        return 0;
    }
    if (!keldon_acme_json_flatten_bytes(keldon_string_cstr(body.p), keldon_string_length(body.p), dict) ||
        !acme_has(dict, "status")) {
        *acme = KELDON_ACME_ERROR_BAD_JSON;
        return 0;
    }
    // The view points into dict, which stays alive until the method returns, also when it is the
    // temporary one.
    std::string_view value = acme_value(dict, "status");
    if ((waiting1 != nullptr && value == waiting1) || (waiting2 != nullptr && value == waiting2)) {
        // The caller's status text is left unchanged, while the dictionary already holds the
        // fields of this answer.
        return 0;
    }
    keldon_string_clear(status);
    return keldon_string_append_bytes(status, value.data(), value.size());
}

// ---- error texts ---------------------------------------------------------------------------

const char* keldon_acme_error_name(int32_t code) noexcept {
    switch (code) {
        case KELDON_ACME_ERROR_BAD_JSON:
            return "ACME_ERROR_BAD_JSON";
        case KELDON_ACME_ERROR_BAD_DIRECTORY:
            return "ACME_ERROR_BAD_DIRECTORY";
        case KELDON_ACME_ERROR_BAD_POST_URL:
            return "ACME_ERROR_BAD_POST_URL";
        case KELDON_ACME_ERROR_NO_KID:
            return "ACME_ERROR_NO_KID";
        case KELDON_ACME_ERROR_OTHER:
            return "ACME_ERROR_OTHER";
        default:
            return "ACME_ERROR_UNKNOWN";
    }
}

int keldon_acme_append_error_text(keldon_string* out, int32_t code) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    // No error adds nothing and still succeeds, so callers need not test the code first.
    if (code == 0) {
        return 1;
    }
    // The longest fixed text has 60 characters, so it fits with its end mark; a longer one would
    // be cut by snprintf.
    char text[64];
    switch (code) {
        case KELDON_ACME_ERROR_BAD_JSON:
            std::snprintf(text, sizeof text, "%s", "Bad JSON");
            break;
        case KELDON_ACME_ERROR_BAD_DIRECTORY:
            std::snprintf(text, sizeof text, "%s",
                          "Bad ACME directory - Possible ACME protocol version mismatch");
            break;
        case KELDON_ACME_ERROR_BAD_POST_URL:
            std::snprintf(text, sizeof text, "%s", "Bad POST resource URL");
            break;
        case KELDON_ACME_ERROR_NO_KID:
            std::snprintf(text, sizeof text, "%s", "No reported KID");
            break;
        default:
            std::snprintf(text, sizeof text, "Protocol Error #%d", code);
            break;
    }
    // Brackets set the text apart from what is already there: "Order failed" becomes "Order
    // failed[Bad JSON]", while an empty string becomes just "Bad JSON".
    if (keldon_string_length(out) > 0) {
        return keldon_string_append(out, "[") && keldon_string_append(out, text) &&
               keldon_string_append(out, "]");
    }
    return keldon_string_append(out, text);
}
