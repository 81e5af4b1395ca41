// The RSA accessors the ACME client needs have no borrowed-pointer successor in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

using keldon::detail::fail;

namespace {

// Stays -1 until keldon_tls_init has run; before that, storing application data fails with EINVAL
// and reading it gives null.
std::atomic<int> app_data_index{-1};

// The errno behind a failed file operation of the library, else EINVAL. The library's
// error queue stays for the caller's report.
int library_error() noexcept {
    // The oldest entry is the one to look at, because the library queues the system error before
    // the errors that wrap it. A missing key file thus gives ENOENT, a key that does not fit the
    // certificate EINVAL.
    unsigned long e = ERR_peek_error();
    if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SYS && ERR_GET_REASON(e) != 0) {
        return ERR_GET_REASON(e);
    }
    return EINVAL;
}

// A new context with the options every context of the engine shares.
SSL_CTX* make_ctx(const SSL_METHOD* method) noexcept {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        return nullptr;
    }
    // Compression stays off because the compressed length can give away secrets in the data.
    SSL_CTX_set_options(ctx, SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_TLSEXT_PADDING |
                                 SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_NO_COMPRESSION);
    // Clearing this bit keeps the empty fragments that protect CBC ciphers in TLS 1.0.
    SSL_CTX_clear_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // The library picks Diffie-Hellman parameters by itself, so DHE ciphers work without a
    // parameter file.
    SSL_CTX_set_dh_auto(ctx, 1);
    return ctx;
}

// The callback belongs to the SSL_CTX, not to the record: with a shared context, a later call
// replaces the argument for all records that point to it.
void install_sni(SSL_CTX* ctx, keldon_tls_ctx* rec) noexcept {
    SSL_CTX_set_tlsext_servername_callback(ctx, keldon_tls_sni_callback);
    SSL_CTX_set_tlsext_servername_arg(ctx, rec);
}

// Frees a half-built context and clears the record; the result is the failure.
int build_failed(keldon_tls_ctx* rec, SSL_CTX* ctx, int err) noexcept {
    // err is worked out by the caller before this call, so freeing the context cannot disturb it.
    SSL_CTX_free(ctx);
    rec->ctx = nullptr;
    rec->accept_cleartext = 0;
    return fail(err);
}

// The listener of a connection: its application data, else the callback's argument.
const keldon_listener* listener_of(SSL* ssl, void* arg) noexcept {
    auto* l = static_cast<const keldon_listener*>(keldon_tls_get_app_data(ssl));
    return l != nullptr ? l : static_cast<const keldon_listener*>(arg);
}

// An entry without a pattern matches no name.
bool pattern_matches(const keldon_sni_entry& e, const char* name) noexcept {
    return e.pattern != nullptr && keldon_wildcard_matches(keldon_string_cstr(e.pattern), name, 1) == 1;
}

// Protocol names come with a length and no NUL and are compared byte for byte, so the lengths must
// agree before memcmp.
bool protocol_is(const keldon_sni_entry& e, const unsigned char* p, unsigned len) noexcept {
    return e.protocol != nullptr && keldon_string_length(e.protocol) == len &&
           memcmp(keldon_string_cstr(e.protocol), p, len) == 0;
}

const keldon_sni_entry* sni_at(const keldon_listener* l, uint32_t i) noexcept {
    return static_cast<const keldon_sni_entry*>(keldon_vector_get(l->sni, i));
}

const char* server_name_or_empty(SSL* ssl) noexcept {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

}  // namespace

// The static initialiser runs the setup once, even when several threads call at the same time. It
// has to come before connections are given their application data.
void keldon_tls_init() noexcept {
    static const bool done = [] {
        // No OpenSSL configuration file is loaded, so system-wide settings from it do not alter
        // the engine's contexts.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        // Polls at most 8 times and stops as soon as the generator reports that it is seeded.
        for (int i = 0; i < 8 && RAND_status() != 1; i++) {
            RAND_poll();
        }
        // The slot lives on SSL objects, so it comes from the SSL class of indexes, where no
        // other user of the library can be handed the same number.
        app_data_index =
            SSL_get_ex_new_index(0, const_cast<char*>("our-ssl-app-data"), nullptr, nullptr, nullptr);
        return true;
    }();
    (void)done;
}

// The array holds the server's own certificate first, then its chain. The record is overwritten,
// not released, so a context it still holds must be freed beforehand. The caller keeps its
// references to the key and the certificates. An empty array fails at the key check, which finds
// no certificate to compare with.
int keldon_tls_ctx_new_server_mem(keldon_tls_ctx* rec, EVP_PKEY* key, const keldon_array* certs) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    rec->ctx = nullptr;
    rec->accept_cleartext = 0;
    if (key == nullptr || certs == nullptr) {
        return fail(EINVAL);
    }
    SSL_CTX* ctx = make_ctx(TLS_server_method());
    if (ctx == nullptr) {
        return fail(ENOMEM);
    }
    for (uint32_t i = 0; i < keldon_array_count(certs); i++) {
        auto* cert = static_cast<X509*>(keldon_array_get(certs, i));
        if (cert == nullptr) {
            return build_failed(rec, ctx, EINVAL);
        }
        // SSL_CTX_use_certificate takes a reference of its own, so the first certificate needs no
        // X509_up_ref, unlike the chain below.
        if (i == 0) {
            if (SSL_CTX_use_certificate(ctx, cert) != 1) {
                return build_failed(rec, ctx, library_error());
            }
            continue;
        }
        // The context takes over the reference it is given; the caller keeps its own.
        if (SSL_CTX_add_extra_chain_cert(ctx, cert) != 1) {
            return build_failed(rec, ctx, library_error());
        }
        // Raised only after the add succeeded; a refused certificate has not been taken over, and
        // an extra reference would leak.
        X509_up_ref(cert);
    }
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return build_failed(rec, ctx, library_error());
    }
    install_sni(ctx, rec);
    rec->ctx = ctx;
    return 1;
}

int keldon_tls_ctx_new_server(keldon_tls_ctx* rec, const char* key_file, const char* chain_file) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    rec->ctx = nullptr;
    rec->accept_cleartext = 0;
    // Success without a context: the record stands for a listener without TLS. The cipher,
    // ciphersuite and ALPN setters accept such a record and do nothing.
    if (key_file == nullptr || chain_file == nullptr) {
        return 1;
    }
    SSL_CTX* ctx = make_ctx(TLS_server_method());
    if (ctx == nullptr) {
        return fail(ENOMEM);
    }
    // The certificate goes in before the key, and the chain stops at the first failure, leaving
    // that step's error for library_error.
    if (SSL_CTX_use_certificate_chain_file(ctx, chain_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return build_failed(rec, ctx, library_error());
    }
    install_sni(ctx, rec);
    rec->ctx = ctx;
    return 1;
}

int keldon_tls_ctx_new_client(keldon_tls_ctx* rec) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    rec->ctx = nullptr;
    rec->accept_cleartext = 0;
    SSL_CTX* ctx = make_ctx(TLS_client_method());
    if (ctx == nullptr) {
        return fail(ENOMEM);
    }
    // The handshake fails unless the server's chain leads to a certificate authority in the
    // library's default store.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return build_failed(rec, ctx, library_error());
    }
    rec->ctx = ctx;
    return 1;
}

// Copies the context pointer without taking a reference, so only one of the sharing records may be
// passed to keldon_tls_ctx_free. Settings made on the context through one record hold for the
// other too, while accept_cleartext is separate from here on.
int keldon_tls_ctx_share(keldon_tls_ctx* dst, const keldon_tls_ctx* src) noexcept {
    if (dst == nullptr || src == nullptr) {
        return fail(EINVAL);
    }
    *dst = *src;
    if (dst->ctx != nullptr) {
        install_sni(dst->ctx, dst);
    }
    return 1;
}

int keldon_tls_ctx_set_ciphers(keldon_tls_ctx* rec, const char* list) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    if (rec->ctx == nullptr || list == nullptr || *list == '\0') {
        return 1;
    }
    // The library installs a list before it finds no TLS 1.2 cipher in it, which would leave
    // the context with TLS 1.3 alone; so the list is tried on a scratch context first.
    SSL_CTX* scratch = SSL_CTX_new(SSL_CTX_get_ssl_method(rec->ctx));
    if (scratch == nullptr) {
        return fail(ENOMEM);
    }
    int ok = SSL_CTX_set_cipher_list(scratch, list);
    SSL_CTX_free(scratch);
    // A rejected list leaves the record's context with the ciphers it had.
    if (ok != 1) {
        return fail(EINVAL);
    }
    return SSL_CTX_set_cipher_list(rec->ctx, list) == 1 ? 1 : fail(EINVAL);
}

int keldon_tls_ctx_set_ciphersuites(keldon_tls_ctx* rec, const char* suites) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    // An empty string means no change here; handed to the library, it would leave the context
    // without any TLS 1.3 suite.
    if (rec->ctx == nullptr || suites == nullptr || *suites == '\0') {
        return 1;
    }
    // No scratch context is needed: the library parses the whole list before it replaces the old
    // one.
    return SSL_CTX_set_ciphersuites(rec->ctx, suites) == 1 ? 1 : fail(EINVAL);
}

// A set bit turns a version off: 0x18 disables TLS 1.0 and 1.1. Bits outside the table are
// ignored. Options are only added, so a later call with a smaller mask does not bring a version
// back.
int keldon_tls_ctx_set_protocols(keldon_tls_ctx* rec, uint32_t mask) noexcept {
    if (rec == nullptr || rec->ctx == nullptr) {
        return fail(EINVAL);
    }
    static constexpr struct {
        uint32_t bit;
        uint64_t option;
    } switches[] = {
        {0x04, SSL_OP_NO_SSLv3},   {0x08, SSL_OP_NO_TLSv1},   {0x10, SSL_OP_NO_TLSv1_1},
        {0x20, SSL_OP_NO_TLSv1_2}, {0x40, SSL_OP_NO_TLSv1_3},
    };
    uint64_t off = 0;
    for (const auto& s : switches) {
        if (mask & s.bit) {
            off |= s.option;
        }
    }
    if (off != 0) {
        SSL_CTX_set_options(rec->ctx, off);
    }
    return 1;
}

int keldon_tls_ctx_prefer_server_ciphers(keldon_tls_ctx* rec, int on) noexcept {
    if (rec == nullptr || rec->ctx == nullptr) {
        return fail(EINVAL);
    }
    if (on) {
        SSL_CTX_set_options(rec->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    } else {
        SSL_CTX_clear_options(rec->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    return 1;
}

// Works on a record without a context. The functions that build a context reset the flag to 0, so
// this call has to follow them.
int keldon_tls_ctx_set_accept_cleartext(keldon_tls_ctx* rec, int on) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    rec->accept_cleartext = on ? 1 : 0;
    return 1;
}

// Connections already made hold their own reference to the SSL_CTX and go on. Clearing the pointer
// makes a second call harmless.
void keldon_tls_ctx_free(keldon_tls_ctx* rec) noexcept {
    if (rec == nullptr) {
        return;
    }
    SSL_CTX_free(rec->ctx);
    rec->ctx = nullptr;
}

// The library stores the listener pointer as it is, so the listener must live as long as the
// context can start handshakes. When several listeners share a context the last call sets the
// argument, and listener_of then relies on the connection's application data.
int keldon_tls_ctx_set_alpn(keldon_tls_ctx* rec, keldon_listener* listener) noexcept {
    if (rec == nullptr) {
        return fail(EINVAL);
    }
    if (rec->ctx == nullptr) {
        return 1;
    }
#ifndef OPENSSL_NO_NEXTPROTONEG
    SSL_CTX_set_next_protos_advertised_cb(rec->ctx, keldon_tls_npn_advertise_callback, listener);
#endif
    SSL_CTX_set_alpn_select_cb(rec->ctx, keldon_tls_alpn_select_callback, listener);
    return 1;
}

int keldon_tls_sni_callback(SSL* ssl, int* alert, void* arg) noexcept {
    // The argument is the record the context was built or shared into; a builder's record may
    // be gone by now (the server core copies it away), so it is never read.
    (void)alert;
    (void)arg;
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // NOACK lets the handshake go on with the current context, so a client that sends no name or
    // an unknown one still gets that context's certificate.
    if (name == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    // Only the connection knows which listener it came through: a context may serve several.
    const auto* l = static_cast<const keldon_listener*>(keldon_tls_get_app_data(ssl));
    if (l == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    for (uint32_t i = 0; i < keldon_vector_count(l->sni); i++) {
        const keldon_sni_entry* e = sni_at(l, i);
        // The first matching entry decides, so the order of the list matters. If it has no context
        // of its own, the connection stays on the current one and the name is still acknowledged.
        if (pattern_matches(*e, name)) {
            if (e->ctx != nullptr && e->ctx->ctx != nullptr) {
                keldon_tls_switch_ctx(ssl, e->ctx->ctx);
            }
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

int keldon_tls_alpn_select_callback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned int inlen, void* arg) noexcept {
    const keldon_listener* l = listener_of(ssl, arg);
    if (l == nullptr || l->alpn_length == 0) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    unsigned char* chosen = nullptr;
    unsigned char len = 0;
    // The listener's list comes first and so sets the preference: if it holds "h2" before
    // "http/1.1", a client offering both in the other order still gets "h2".
    if (SSL_select_next_proto(&chosen, &len, l->alpn, l->alpn_length, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    uint32_t count = keldon_vector_count(l->sni);
    if (count == 0) {
        *out = chosen;
        *outlen = len;
        return SSL_TLSEXT_ERR_OK;
    }
    // "h2" only for a host named in SNI that serves HTTP/2 on this listener.
    const char* name = server_name_or_empty(ssl);
    for (uint32_t i = 0; i < count; i++) {
        const keldon_sni_entry* e = sni_at(l, i);
        // Name and protocol must match in the same entry. The library calls this after the SNI
        // callback, so a switch here overrides the context chosen there.
        if (protocol_is(*e, chosen, len) && pattern_matches(*e, name)) {
            if (e->ctx != nullptr && e->ctx->ctx != nullptr) {
                keldon_tls_switch_ctx(ssl, e->ctx->ctx);
            }
            *out = chosen;
            *outlen = len;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    // No second protocol is tried: the handshake goes on without an agreed one.
    return SSL_TLSEXT_ERR_NOACK;
}

int keldon_tls_npn_advertise_callback(SSL* ssl, const unsigned char** out, unsigned int* outlen,
                                      void* arg) noexcept {
    const keldon_listener* l = listener_of(ssl, arg);
    if (l == nullptr || l->alpn_length == 0) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    uint32_t count = keldon_vector_count(l->sni);
    if (count == 0) {
        *out = l->alpn;
        *outlen = l->alpn_length;
        return SSL_TLSEXT_ERR_OK;
    }
    // The same rule as ALPN: a host with HTTP/2 off must not be offered "h2". The library
    // copies the list before the next handshake on this thread can run.
    thread_local unsigned char offer[KELDON_ALPN_MAX];
    unsigned used = 0;
    const char* name = server_name_or_empty(ssl);
    // Walks length-prefixed names. For "h2" and "http/1.1" the length is 12 and p takes the values
    // 0, 3 and 12, where it stops. The second test keeps a name that would run past the end from
    // being read.
    for (unsigned p = 0; p < l->alpn_length && p + 1u + l->alpn[p] <= l->alpn_length; p += 1u + l->alpn[p]) {
        const unsigned char* proto = l->alpn + p + 1;
        unsigned len = l->alpn[p];
        for (uint32_t i = 0; i < count; i++) {
            const keldon_sni_entry* e = sni_at(l, i);
            if (protocol_is(*e, proto, len) && pattern_matches(*e, name)) {
                memcpy(offer + used, l->alpn + p, 1 + len);
                used += 1 + len;
                // One match is enough; without the break a protocol with several fitting entries
                // would be copied repeatedly and used could outgrow the listener's own list.
                break;
            }
        }
    }
    if (used == 0) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = offer;
    *outlen = used;
    return SSL_TLSEXT_ERR_OK;
}

// Moves a connection to another context in mid-handshake. SSL_set_SSL_CTX brings the certificate
// but not the options, so these are carried over by hand.
void keldon_tls_switch_ctx(SSL* ssl, SSL_CTX* ctx) noexcept {
    if (ssl == nullptr || ctx == nullptr || SSL_get_SSL_CTX(ssl) == ctx) {
        return;
    }
    if (SSL_set_SSL_CTX(ssl, ctx) == nullptr) {
        return;
    }
    uint64_t options = SSL_CTX_get_options(ctx);
    // Bits the new context lacks are cleared before its own are set: a connection with 0x5 and a
    // context with 0x6 lose 0x1 and end at 0x6.
    SSL_clear_options(ssl, SSL_get_options(ssl) & ~options);
    SSL_set_options(ssl, options);
    // In a first handshake the renegotiation count is 0 and the context's verify settings are
    // taken. In a later one, a verify mode already set on the connection stays.
    if (SSL_get_verify_mode(ssl) == 0 || SSL_num_renegotiations(ssl) == 0) {
        SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_callback(ctx));
    }
}

// The pointer is borrowed, as the index has no free callback. The handshake callbacks cast it to
// keldon_listener, so nothing else may be stored, and it must be set before the handshake for SNI
// to work.
int keldon_tls_set_app_data(SSL* ssl, void* data) noexcept {
    int index = app_data_index;
    if (ssl == nullptr || index < 0) {
        return fail(EINVAL);
    }
    return SSL_set_ex_data(ssl, index, data) == 1 ? 1 : fail(ENOMEM);
}

void* keldon_tls_get_app_data(const SSL* ssl) noexcept {
    int index = app_data_index;
    if (ssl == nullptr || index < 0) {
        return nullptr;
    }
    return SSL_get_ex_data(ssl, index);
}

// With a null key the outputs are left untouched, so callers should initialise them. The numbers
// stay owned by the key and live as long as it does; d is null for a public key.
void keldon_rsa_get_key_parts(const RSA* rsa, const BIGNUM** n, const BIGNUM** e, const BIGNUM** d) noexcept {
    if (rsa == nullptr) {
        return;
    }
    const BIGNUM *rn = nullptr, *re = nullptr, *rd = nullptr;
    RSA_get0_key(rsa, &rn, &re, &rd);
    if (n != nullptr) {
        *n = rn;
    }
    if (e != nullptr) {
        *e = re;
    }
    if (d != nullptr) {
        *d = rd;
    }
}

const RSA* keldon_pkey_get_rsa(const EVP_PKEY* key) noexcept {
    if (key == nullptr) {
        return nullptr;
    }
    // Borrowed from the key, so it must not be freed; null when the key is not an RSA key.
    return EVP_PKEY_get0_RSA(key);
}
