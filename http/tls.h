// The engine's layer over OpenSSL: library set-up, TLS context records for servers and
// the upstream client, the settings a host's configuration applies, and the selection that
// runs inside every server handshake: SNI chooses the host's context, ALPN (or NPN) whether
// the connection speaks "h2" or "http/1.1".
//
// A server handshake needs, on the accepted connection, before SSL_accept:
//   SSL* ssl = SSL_new(listener->default_ctx->ctx);
//   keldon_tls_set_app_data(ssl, listener);   // SNI and ALPN read the listener from here
//   SSL_set_fd(ssl, fd); SSL_accept(ssl) ...
// and afterwards SSL_get0_next_proto_negotiated, else SSL_get0_alpn_selected, for "h2".
// Each listener's default context and the contexts of its SNI entries get the callbacks
// once at start (keldon_tls_ctx_set_alpn).
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "http/ip.h"

struct keldon_mempool;
struct keldon_string;
struct keldon_vector;
struct keldon_array;

// A TLS context the server core owns for the whole process; hosts, listeners and SNI
// entries only point to it.
struct keldon_tls_ctx {
    SSL_CTX* ctx;              // null when the record holds no context
    int32_t accept_cleartext;  // 1: a listener with this default context lets plain HTTP in
};

// One host name of a TLS host on a listener.
struct keldon_sni_entry {
    keldon_string* pattern;   // host-name wildcard pattern, matched without regard to case
    keldon_tls_ctx* ctx;      // borrowed
    keldon_string* protocol;  // "h2", "http/1.1", or null when the host has HTTP/2 off
};
static_assert(sizeof(keldon_sni_entry) == 24, "three pointers");

inline constexpr uint32_t KELDON_ALPN_MAX = 27;

// A listening endpoint, filled by the server object; a record in the server's pool.
struct keldon_listener {
    keldon_ipaddr address;
    uint16_t port;
    keldon_tls_ctx* default_ctx;  // the context a handshake starts with; null for plain
    keldon_vector* sni;           // of keldon_sni_entry, in the order the hosts were added
    keldon_mempool* pool;
    uint8_t alpn[KELDON_ALPN_MAX];  // protocol names in wire format (length byte, name)
    uint8_t alpn_length;            // 0: no ALPN
};
static_assert(sizeof(keldon_listener) == 80, "the server object's listener records");

// One-time library set-up: no OpenSSL configuration file is read, the random generator is
// seeded, the application-data index is reserved. Later calls do nothing.
void keldon_tls_init() noexcept;

// A server context from a private key and a list (keldon_array of X509*, leaf first);
// the caller keeps its key and certificates. 1/0: on failure the record is {null, 0}, with
// EINVAL (null arguments, a certificate or key the library refuses, a key that does not
// belong to the leaf, an empty list) or ENOMEM; OpenSSL's error queue keeps the reason.
int keldon_tls_ctx_new_server_mem(keldon_tls_ctx* rec, EVP_PKEY* key, const keldon_array* certs) noexcept;
// A server context from PEM files (key, chain leaf first). When either name is null the
// record stays {null, 0} and the result is 1 (a plain host). 1/0 as above, the errno of a
// file that cannot be read.
int keldon_tls_ctx_new_server(keldon_tls_ctx* rec, const char* key_file, const char* chain_file) noexcept;
// A client context verifying peers against the library's default trust store (which
// honours SSL_CERT_FILE and SSL_CERT_DIR); the handshake names the expected host
// (SSL_set1_host). 1/0: EINVAL, ENOMEM.
int keldon_tls_ctx_new_client(keldon_tls_ctx* rec) noexcept;
// Copies the record: both then use one SSL_CTX without an extra reference, so only one
// of them is freed. 1/0 (EINVAL).
int keldon_tls_ctx_share(keldon_tls_ctx* dst, const keldon_tls_ctx* src) noexcept;
// TLS 1.2 and older cipher list; an empty text or a record without context changes
// nothing and gives 1. 0 with EINVAL when the library rejects the list.
int keldon_tls_ctx_set_ciphers(keldon_tls_ctx* rec, const char* list) noexcept;
// The same for TLS 1.3 suites.
int keldon_tls_ctx_set_ciphersuites(keldon_tls_ctx* rec, const char* suites) noexcept;
// Switches protocol versions off, never on: 0x04 SSLv3, 0x08 TLS 1.0, 0x10 TLS 1.1,
// 0x20 TLS 1.2, 0x40 TLS 1.3; other bits have no effect. 0 (EINVAL) without a context.
int keldon_tls_ctx_set_protocols(keldon_tls_ctx* rec, uint32_t mask) noexcept;
// Sets (1) or clears (0) the server's cipher preference. 0 (EINVAL) without a context.
int keldon_tls_ctx_prefer_server_ciphers(keldon_tls_ctx* rec, int on) noexcept;
// Stores the accept-clear-text flag. 1 (0 with EINVAL for a null record).
int keldon_tls_ctx_set_accept_cleartext(keldon_tls_ctx* rec, int on) noexcept;
// Frees the context when set; the pointer becomes null. A null record is ignored.
void keldon_tls_ctx_free(keldon_tls_ctx* rec) noexcept;
// Installs the NPN advertising and ALPN selection callbacks on the record's context. Both
// read the listener of each connection from its application data, so one context serves
// several listeners, each with its own ALPN list and entries; the listener given here is
// used only for connections without one. 1 (also for a record without context); 0 with
// EINVAL for a null record.
int keldon_tls_ctx_set_alpn(keldon_tls_ctx* rec, keldon_listener* listener) noexcept;

// Callbacks the library runs inside a server handshake.
// Server name: the first SNI entry of the connection's listener whose pattern matches the
// name switches the connection to its context. SSL_TLSEXT_ERR_OK, or SSL_TLSEXT_ERR_NOACK
// (no name, no listener, no match: the current context stays).
int keldon_tls_sni_callback(SSL* ssl, int* alert, void* arg) noexcept;
// The first protocol of the listener's list that the client offers, agreed only when an
// SNI entry with exactly that protocol matches the server name (a missing name matches as
// ""), whose context the connection then uses; a listener without SNI entries agrees on it
// directly. SSL_TLSEXT_ERR_OK or SSL_TLSEXT_ERR_NOACK (no protocol agreed).
int keldon_tls_alpn_select_callback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned int inlen, void* arg) noexcept;
// Offers the listener's protocols that an SNI entry matching the server name carries (all
// of them on a listener without SNI entries). SSL_TLSEXT_ERR_NOACK when none is left.
int keldon_tls_npn_advertise_callback(SSL* ssl, const unsigned char** out, unsigned int* outlen,
                                      void* arg) noexcept;
// Moves the connection to the context, with its options and, unless the connection has
// renegotiated with a verification mode of its own, its verification mode and callback.
void keldon_tls_switch_ctx(SSL* ssl, SSL_CTX* ctx) noexcept;

// The connection's application-data pointer (the listener on accepted connections).
// 1/0: EINVAL for a null connection or before keldon_tls_init.
int keldon_tls_set_app_data(SSL* ssl, void* data) noexcept;
// Borrowed; null when none was set.
void* keldon_tls_get_app_data(const SSL* ssl) noexcept;

// Borrowed numbers of an RSA key; outs untouched for a null key. Any out may be null.
void keldon_rsa_get_key_parts(const RSA* rsa, const BIGNUM** n, const BIGNUM** e, const BIGNUM** d) noexcept;
// The RSA key inside a private key (borrowed); null when it holds none.
const RSA* keldon_pkey_get_rsa(const EVP_PKEY* key) noexcept;
