// New key material: private keys (RSA or elliptic curve), certificate signing requests with a
// subject and a subjectAltName list, and self-signed certificates. The console's key form and
// certificate pages and every ACME order (its certificate key and the request it finalizes
// with) make their material here. Results are in-memory OpenSSL objects; storing them is the
// caller's business (keldon_cert_save_key, keldon_cert_save_chain in certs/cert.h).
//
// Subject texts are UTF-8; an absent or empty text adds nothing. They enter the name in this
// fixed order: C, L, ST, O, OU, CN, emailAddress. A text that is not valid for its attribute
// (a country that is not two characters, a common name over 64) fails the whole operation.
// Without a common name the first DNS name of 1 to 64 characters becomes it; when none
// qualifies the subject has no CN. A request or certificate with no common name, no DNS name
// and no IP address is refused.
//
// Alternative names: dns is a keldon_array of keldon_string (names in ASCII form; empty ones
// are skipped, one holding a byte outside printable ASCII fails the operation), ips a
// keldon_array of keldon_ip (IPv4 as 4 bytes, IPv6 as 16; another family is skipped); either
// may be null or empty. The subjectAltName extension lists the DNS names first, then the
// addresses, each in list order; it is critical and present only when it has an entry.
//
// Failures return null (or 0) and leave the reason in the calling thread's OpenSSL error
// queue: clear it first (keldon_cert_clear_errors) and read it after (keldon_cert_error_text).
// The last error is set as well (EINVAL for refused arguments, ENOMEM, or the key store's
// error when a key file cannot be read). Nothing is logged, no key ever. No shared state;
// any thread may call.
#pragma once

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstdint>

struct keldon_array;
struct keldon_string;

// Key type codes of keldon_cert_generate_key.
inline constexpr int KELDON_CERT_KEY_RSA = 1;
inline constexpr int KELDON_CERT_KEY_EC = 2;

// The smallest RSA key this server makes; smaller requests get this size.
inline constexpr int KELDON_CERT_RSA_MIN_BITS = 2048;

// Forms of keldon_cert_csr_encode.
inline constexpr int KELDON_CERT_FORM_PEM = 0;
inline constexpr int KELDON_CERT_FORM_DER = 1;

// A new private key (the caller frees it with EVP_PKEY_free), or null.
//   KELDON_CERT_KEY_RSA: public exponent 65537, size bits, at least KELDON_CERT_RSA_MIN_BITS
//     (ACME orders ask for 2048);
//   KELDON_CERT_KEY_EC: the curve P-384 when bits is exactly 384, else P-256, encoded with
//     its named curve;
//   any other type: null, EINVAL ("unsupported key type" in the queue).
EVP_PKEY* keldon_cert_generate_key(int type, int bits) noexcept;

// The digest of a name, in any case: "sha1" SHA-1; "sha256" and "sha2" SHA-256; "sha384"
// SHA-384; "sha512" SHA-512; null, empty and any other name (ACME's "SHA-2" among them)
// SHA-256. Never null.
const EVP_MD* keldon_cert_digest(const char* name) noexcept;

// A new signing request (the caller frees it with X509_REQ_free): version value 0, the
// subject above, the key's public key, the subjectAltName as a requested extension when it
// has an entry, signed with the key and keldon_cert_digest(digest). Null for a null key
// (EINVAL), for nothing to name (EINVAL, "no subject details"), or when OpenSSL refuses a
// step. ACME orders pass no common name, the account's e-mail address, the order's names, no
// addresses and "SHA-2", and send the DER form.
X509_REQ* keldon_cert_make_csr(EVP_PKEY* key, const char* common_name, const char* email,
                               const char* organization, const char* unit, const char* country,
                               const char* locality, const char* state, const keldon_array* dns,
                               const keldon_array* ips, const char* digest) noexcept;

// Appends the request to text: KELDON_CERT_FORM_PEM a "CERTIFICATE REQUEST" PEM block,
// KELDON_CERT_FORM_DER its raw DER bytes. 1; 0 with EINVAL for null arguments or another
// form, or when encoding fails (text keeps what it held).
int keldon_cert_csr_encode(keldon_string* text, X509_REQ* request, int form) noexcept;

// A new chain (certs/cert.h; in the calling thread's current pool) holding one new
// self-signed certificate for the private key of the key store file key_name: version 3; a
// serial of 64 random bits with the top bit set; issuer equal to subject (as above); valid
// from 1979-01-01 00:00:00 UTC to not_after; the key's public key; the extensions
// subjectAltName (as above), subjectKeyIdentifier (hash of the key), authorityKeyIdentifier
// (keyid and issuer name with serial) and basicConstraints CA:FALSE, not critical; signed with
// the key and keldon_cert_digest(digest).
//
// not_after is UTC text "YYYYMMDDhhmmssZ" (four-digit year; the console's certificate form
// uses this one) or "YYMMDDhhmmssZ" (two-digit year: 50 to 99 are 1950 to 1999, so a year
// from 2050 on needs the four-digit form); null or empty means 2049-12-31 23:59:59. Text of
// another shape, or an end that is not after the start, fails ("illegal time value").
//
// Null when the key file cannot be read (the key store's last error), for nothing to name,
// or when OpenSSL refuses a step (EINVAL).
keldon_array* keldon_cert_make_self_signed(const char* key_name, const char* common_name, const char* email,
                                           const char* organization, const char* unit, const char* country,
                                           const char* locality, const char* state, const keldon_array* dns,
                                           const keldon_array* ips, const char* digest,
                                           const char* not_after) noexcept;
