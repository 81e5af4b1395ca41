// TLS variables for scripts: the host module "certvars" gives scripts on TLS hosts the CGI
// variables of the TLS connection (SSL_PROTOCOL, SSL_CIPHER ... and their HTTPS_ copies) and
// of the host's own certificate (SSL_SERVER_ ..., HTTPS_SERVER_ISSUER, HTTPS_SERVER_SUBJECT).
// The certificate variables are worked out once, when the host reader gives the host object
// its chain; the connection variables per request in host phase 9. No configuration section.
//
// Threads: the certificate variables are written at start-up and read by every connection
// thread afterwards; no lock.
#pragma once

#include <openssl/types.h>

#include "modules/hostmodules.h"
#include "server/module.h"

struct keldon_host;
struct keldon_strmap;

// Attached to a host object under the host-level key "certvars", in the host's pool.
struct keldon_certvars_record {
    keldon_strmap* vars;  // case-sensitive names: the server-certificate variables
};

// ---- module callbacks (declared in modules/hostmodules.h) -------------------------------------
//   keldon_certvars_install: registers the host-level key "certvars" (0 when taken).
//   keldon_certvars_conf_create(host): on a TLS host object (keldon_host_is_secure) adds
//     keldon_certvars_handler to host phase 9 at KELDON_HOOK_LAST; otherwise nothing. 1/0.
//   keldon_certvars_set_server_cert(host, chain): the map of keldon_cert_info_vars with the
//     prefix "SSL_SERVER_" for the chain's first certificate (none for a chain without one),
//     then HTTPS_SERVER_ISSUER and HTTPS_SERVER_SUBJECT as copies of SSL_SERVER_I_DN and
//     SSL_SERVER_S_DN; attached under "certvars". 1; 0 when memory runs out or the key is
//     not registered (ENOENT), nothing then attached.

// The host object's server-certificate variables (borrowed), or null when it has none.
keldon_strmap* keldon_certvars_server_vars(keldon_host* host) noexcept;

// Host phase 9: appends the host's certificate variables, then, when the request's
// connection (or its nearest ancestor's) is TLS, SSL_PROTOCOL, the cipher variables and the
// HTTPS_KEYSIZE, HTTPS_SECRETKEYSIZE and HTTPS_CIPHER copies of those present. Names the
// environment already holds are added again. Always 1.
int keldon_certvars_handler(void* request, void* environment) noexcept;

// Appends name (the cipher's name), name + "_EXPORT" ("true" below 56 secret bits, else
// "false"), name + "_USEKEYSIZE" (secret bits) and name + "_ALGKEYSIZE" (bits of the
// algorithm) for the connection's current cipher; nothing without one.
void keldon_certvars_cipher_vars(keldon_strmap* environment, SSL* tls, const char* name) noexcept;
