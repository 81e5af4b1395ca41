// The key store: every private key and certificate chain the server uses for TLS is a PEM
// file in one folder (keldon_keystore_folder, the configuration folder + "kcstore/"). The
// configuration holds display names and store file names only. This area names new store
// files, reads them, loads keys and chains from files or PEM text, saves chains and keys as
// new files, converts keys to PEM, tests whether a key belongs to a certificate and gives the
// text of the last TLS library error.
//
// A chain is a keldon_array of X509* (leaf first, never empty) whose free routine frees each
// certificate, so releasing the array frees the chain. A private key is an EVP_PKEY the holder
// frees (EVP_PKEY_free).
//
// Failures leave their reason in the calling thread's OpenSSL error queue: clear it first
// (keldon_cert_clear_errors) and read it after a failure (keldon_cert_error_text). No
// operation writes a message. No lock: new files are created exclusively, so two creators
// that pick the same name collide safely, the loser taking the next number.
//
// Store files are written whole (keldon_cert_store_write): a file appears under its store
// name with all its bytes, or no file appears at all, also when a save fails partway.
#pragma once

#include <openssl/types.h>

#include <cstdint>

struct keldon_array;
struct keldon_file;
struct keldon_string;

// Suffixes of the store files this area creates.
inline constexpr const char* KELDON_CERT_KEY_SUFFIX = ".key";
inline constexpr const char* KELDON_CERT_CHAIN_SUFFIX = ".crt";
inline constexpr const char* KELDON_CERT_ACME_SUFFIX = ".acme.crt";

// Creates a new empty store file named "%08x" of the current time in seconds followed by the
// suffix, taking the next number while the name exists; the store folder is created first
// (mode 0700; an existing one is fine). The file is made exclusively, mode 0600,
// close-on-exec, never through a symbolic link. A new file object open for reading and
// writing (the caller releases it), name set to the store name only on success; null with
// the creation's error (ENOENT when the folder could not be made, EINVAL for null arguments).
keldon_file* keldon_cert_create_unique_file(const char* suffix, keldon_string* name) noexcept;

// All bytes of the store file in an OpenSSL memory buffer (the caller frees it with
// BIO_free); a read error ends the reading silently. Null when the file cannot be opened.
BIO* keldon_cert_read_file(const char* name) noexcept;

// The first private key of the store file / PEM text, or null: a missing file, no PEM key,
// or a key protected by a pass phrase (none is supplied and no prompt is ever shown).
EVP_PKEY* keldon_cert_load_private_key(const char* name) noexcept;
EVP_PKEY* keldon_cert_load_key_pem(const char* text) noexcept;

// The certificates of the store file / PEM text, read one after another until the first
// read that fails (blocks of other kinds are passed over), as a new chain in the calling
// thread's current pool; null when none was read.
keldon_array* keldon_cert_load_chain(const char* name) noexcept;
keldon_array* keldon_cert_load_chain_pem(const char* text) noexcept;

// A new empty chain (an array whose free routine frees certificates) in the calling thread's
// current pool; null with the array's error.
keldon_array* keldon_cert_chain_new() noexcept;

// 1 when the key is the private key of the chain's first certificate; 0 otherwise, also
// for a missing chain, key or first certificate.
int keldon_cert_check_key(const keldon_array* chain, EVP_PKEY* key) noexcept;

// Writes bytes as a new store file "%08x" + suffix, the number taken from the current time in
// seconds and incremented while the name exists, the way keldon_cert_create_unique_file
// names files. The bytes go to a temporary file in the store folder first (made
// exclusively, never through a symbolic link, mode 0600, close-on-exec), are flushed to the
// disk, and the file then takes the store name by a rename that never replaces anything (a
// symbolic link planted at a name is passed over, never followed). 1 with name set to the
// store name; 0 with name unchanged and no file left behind, neither under a store name nor
// a temporary one: EINVAL for null arguments, ENOENT without a store folder, or the system's
// error (EACCES, ENOSPC, EFBIG, EIO...). Keys, chains and the ACME certificate files are
// saved through it.
int keldon_cert_store_write(const char* suffix, const void* bytes, uint64_t length,
                            keldon_string* name) noexcept;

// Replaces the file at the path (a relative one is taken from the current folder) by the
// bytes: a new file in the same folder under a random temporary name (made exclusively,
// never through a symbolic link, with the mode (0600 for anything holding a key) and the
// configured owner of created files), flushed to the disk and renamed over the path, so that
// the old file stays whole until the new one is complete and an old file never keeps a wider
// mode. A symbolic link at the path is replaced, never followed. 1; 0 with no temporary file
// left: EINVAL for null or empty arguments, EISDIR for a path ending in "/", or the system's
// error. The ACME orders write the configured copies of keys and chains through it.
int keldon_cert_replace_file(const char* path, const void* bytes, uint64_t length, uint32_t mode) noexcept;

// Writes the chain into a new ".crt" store file (keldon_cert_store_write), each certificate
// in PEM (one that fails to encode is left out). The new store name (the caller releases
// it), or null: EINVAL for a null or empty chain or when no certificate could be encoded,
// else the write's error.
keldon_string* keldon_cert_save_chain(const keldon_array* chain) noexcept;
// Writes the key in PEM (PKCS#8, no cipher) into a new ".key" store file, mode 0600
// (keldon_cert_store_write). The new store name, or null: EINVAL for a null key or when it
// cannot be encoded (the reason queued), ENOMEM, else the write's error.
keldon_string* keldon_cert_save_key(EVP_PKEY* key) noexcept;

// Appends the key in PEM (PKCS#8, no cipher) to the text. 1/0 (null key, encoding failure).
int keldon_cert_key_to_pem(EVP_PKEY* key, keldon_string* text) noexcept;
// The key of the store file encoded again in PEM, as a new string in the calling thread's
// current pool (so a key imported in another PEM form shows in the PKCS#8 form); null when
// the file is missing or holds no key.
keldon_string* keldon_cert_key_file_to_pem(const char* name) noexcept;

// Empties the calling thread's OpenSSL error queue.
void keldon_cert_clear_errors() noexcept;
// Appends the most recent OpenSSL error of the calling thread as its reason text, " - ",
// " - " and the code in lower-case hexadecimal, then empties the queue; appends nothing when
// the queue is empty. 1/0 with the string's error (the queue is emptied either way).
int keldon_cert_error_text(keldon_string* text) noexcept;
