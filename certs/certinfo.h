// Facts about certificates and keys: the certificate variables scripts receive (subject and
// issuer names with their components, signature and key algorithms, version, validity,
// serial number), the validity left and the whole validity period, the subjectAltName list,
// the common name and expiry as text, the text dump of a chain and a one-line description
// of a private key with its fingerprint. All parsing and formatting of X.509 data is OpenSSL's.
//
// A chain is a keldon_array of X509* as certs/cert.h makes it (leaf first). Store names are
// relative to the key store folder. Times as text are OpenSSL's print of an ASN.1 time
// ("Dec 31 23:59:59 2049 GMT"); serial numbers as text are upper-case hexadecimal, two
// digits per byte, a leading "-" when negative, "00" for an empty number.
//
// No shared state; any thread may call. Nothing is reported; the OpenSSL error queue may
// keep entries from these reads, so callers that later explain an OpenSSL failure clear it
// first (keldon_cert_clear_errors).
#pragma once

#include <openssl/types.h>

#include <cstdint>

struct keldon_array;
struct keldon_string;
struct keldon_strmap;
struct keldon_time;

// Adds prefix = the name's one-line text ("/C=FR/O=Example/CN=host"), then for each entry
// of the name, in its own order, whose attribute is C, ST, L, O, OU, CN, T, I, G, S, D or
// Email: prefix + "_" + that suffix = the value in UTF-8 (an attribute that occurs twice
// adds the variable twice; a value that cannot be converted is skipped). 1/0: EINVAL for a
// null argument, else the map's error (what was added stays).
int keldon_cert_dn_vars(X509_NAME* name, keldon_strmap* vars, const char* prefix) noexcept;

// Adds the variables of the chain's first certificate, in this order: prefix "S_DN" and
// "I_DN" (keldon_cert_dn_vars of subject and issuer), "A_SIG" (long name of the signature's
// digest), "A_KEY" (long name of the signature's public-key algorithm; either "UNKNOWN"
// when it cannot be told), "M_VERSION" (version field + 1), "V_START", "V_END" (time texts)
// and "M_SERIAL". 1; 0 with EINVAL when the chain, its first certificate, the map or the
// prefix is missing (nothing added), or with the map's error.
int keldon_cert_info_vars(const keldon_array* chain, keldon_strmap* vars, const char* prefix) noexcept;

// Sets *period to the whole validity in seconds and the expiry date to now plus the time
// left (now for a certificate that is not yet valid or has expired). Without a start of
// validity the period stays 0. Returns whether the expiry date could be set: 0 for a null
// date (EINVAL); a chain without a certificate or end date still sets the date to now.
// period may be null.
int keldon_cert_validity(const keldon_array* chain, keldon_time* expiry, int32_t* period) noexcept;

// Appends the subjectAltName entries of the store file's first certificate: DNS names as
// new strings to dns, IPv4 and IPv6 addresses as new keldon_ip objects to ips (both arrays
// should own what they hold); other entry types and address lengths are skipped. 1 when
// every entry was taken (also without the extension); 0 when the file holds no certificate
// (ENOENT), or at the first entry not taken: a DNS name holding a NUL byte (EILSEQ) or an
// object that cannot be made or appended (its error); nothing is appended after it.
int keldon_cert_subject_alt_names(const char* name, keldon_array* dns, keldon_array* ips) noexcept;

// Fields of keldon_cert_field_text.
inline constexpr int KELDON_CERT_FIELD_EXPIRY = 0;
inline constexpr int KELDON_CERT_FIELD_CN = 1;

// A new string in the calling thread's current pool: KELDON_CERT_FIELD_CN the first
// commonName of the first certificate's subject as its raw bytes, KELDON_CERT_FIELD_EXPIRY
// its end of validity as time text; empty when the file holds no certificate or the field
// is missing. Null only when the string cannot be made.
keldon_string* keldon_cert_field_text(const char* name, int field) noexcept;

// A new string: OpenSSL's human-readable print of every certificate of the store file's
// chain, one after another; empty when the file holds no certificate. Null only when the
// string cannot be made.
keldon_string* keldon_cert_chain_file_dump(const char* name) noexcept;

// A new string: "RSA %d bits", "EC %d bits" or "Unknown %d bits" for the store file's
// private key, "Bad key" when the file cannot be read or holds no private key. Null only
// when the string cannot be made.
keldon_string* keldon_cert_key_description(const char* name) noexcept;

// A new string: the SHA-256 fingerprint of the store file's private key, 64 lower-case
// hexadecimal digits of the digest of its public key in DER (SubjectPublicKeyInfo, as
// "openssl pkey -pubout -outform DER" writes it). The console shows it, with the
// description, in place of the key. Empty when the file cannot be read or holds no private
// key. Null only when the string cannot be made.
keldon_string* keldon_cert_key_fingerprint(const char* name) noexcept;
