// The TLS context of every host object that serves TLS: built at start-up from the host's
// TLS settings in keldon.conf (a private key and certificate chain from the key store) and
// kept in one process-wide list, keldon_tls_ctx_list, to which hosts and listeners only
// point. Every host object with a certificate gets an entry of its own, also when two hosts
// name the same certificate.
#pragma once

#include <cstdint>

#include "http/tls.h"
#include "runtime/object.h"

struct keldon_acme_bot;
struct keldon_array;
struct keldon_conf_cursor;
struct keldon_mempool;
struct keldon_string;

// One entry, allocated in the list's pool.
struct keldon_ssl_ctx_entry {
    keldon_string* name;   // the certificate name from the configuration
    keldon_tls_ctx tls;    // the server TLS context hosts and listeners use
    keldon_array* chain;   // of X509*, leaf first; one reference held by the entry
    keldon_mempool* pool;  // the pool the entry came from
};

// The list: a keldon_array of keldon_ssl_ctx_entry* with its own lock; null before
// keldon_tls_ctx_list_create. Lives until the process ends.
extern keldon_array* keldon_tls_ctx_list;

// Creates the list in the pool (with its own lock, free routine keldon_ssl_ctx_entry_free,
// visit routine keldon_ssl_ctx_entry_visit); an existing list is kept. 1/0 with the array's
// error.
int keldon_tls_ctx_list_create(keldon_mempool* pool) noexcept;

// Releases name and chain, frees the TLS context and gives the entry back to its pool. 1.
int keldon_ssl_ctx_entry_free(void* entry) noexcept;
// Visits name and chain. 1, or 0 when the visitor refused one.
int keldon_ssl_ctx_entry_visit(void* entry, keldon_visitor* visitor) noexcept;

// Cipher lists of the profiles.
inline constexpr const char* KELDON_TLS_STANDARD_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
inline constexpr const char* KELDON_TLS_COMPATIBLE_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA";

// The TLS settings a profile stands for.
struct keldon_tls_profile {
    const char* ciphers;     // null or "": the library's list stays
    uint32_t protocols_off;  // keldon_tls_ctx_set_protocols mask; always holds 2 and 4
    int32_t server_cipher_order;
};

// Messages of the error list.
inline constexpr const char* KELDON_MSG_BAD_CERTTYPE = "Bad value for certificatetype";
inline constexpr const char* KELDON_MSG_BAD_CERT_NAME = "Bad certificate name";
inline constexpr const char* KELDON_MSG_CERT_BAD_PKEY = "Bad private key name";
inline constexpr const char* KELDON_MSG_BAD_CERT = "Bad certificate: ";
// Severity 8: the ACME order of a host cannot be made.
inline constexpr const char* KELDON_MSG_ACME_NO_ACCOUNT = "Cannot find ACME account";
inline constexpr const char* KELDON_MSG_ACME_NO_NAME =
    "ACME order cannot be prepared for a host with no name";
inline constexpr const char* KELDON_MSG_ACME_ORDER = "Cannot prepare ACME order";

// Reads the securelayer settings below the cursor (profile and, for "custom", ciphers,
// servercipherorder and the protocol switches; booleans reported with severity 4).
// 1/0 (ENOMEM, ENOLCK). *ciphers receives a new string (release it) or null for the
// library's list; the struct's ciphers then points into it.
int keldon_tls_read_profile(keldon_conf_cursor* cursor, keldon_tls_profile* profile,
                            keldon_string** ciphers) noexcept;

// Reads the TLS settings of the host (or console) element the cursor stands in and builds
// its TLS context entry.
//   entry (out): the entry appended to keldon_tls_ctx_list, or null (no certificate, or a
//     failure before the entry was made);
//   sni (out): securelayer/snienabled (default yes), read for every host;
//   acme (out): 1 when certificatetype "acme" succeeded (the order queued, or none needed
//     because the host is not running);
//   accept_cleartext_default: the default of securelayer/acceptcleartext.
// For certificatetype "acme" (in "acme": challenges/http01/mode, challenges/dns01/mode,
// account, pkeycopy, certcopy) the host's order is prepared on the bot's account of that
// name ("Cannot find ACME account" without bot or account): a certificate of the bot's store
// for the account's directory and the names (acme_names, of keldon_string) gives the entry
// (named by the stored file's path) and dates the order, run at the expiry minus the
// renewal delta and restart at the expiry minus the restart delta; without one both are
// now. A running host's order is queued with the copy paths ("ACME order cannot be prepared
// for a host with no name", "Cannot prepare ACME order").
// Result: 1 when everything asked for succeeded, also without any certificate; 0 after a
// reported failure (severities and messages above, through the cursor). An entry may be
// handed out with result 0 when one of its settings (cipher list, protocols) was refused.
int keldon_conf_read_host_certificate(keldon_conf_cursor* cursor, void* ignored, keldon_array* acme_names,
                                      keldon_acme_bot* bot, keldon_ssl_ctx_entry** entry, int32_t* sni,
                                      int32_t running, int32_t* acme,
                                      int32_t accept_cleartext_default) noexcept;
