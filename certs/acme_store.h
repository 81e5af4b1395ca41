// The ACME certificate store: the "*.acme.crt" files of the key store folder, each holding
// a certificate chain and its private key with the CA directory and the host names it was
// ordered for. At start-up the server core scans them, looks up the certificate of each
// ACME host (to serve it and to date the host's renewal order); the bot thread deletes
// expired files no host uses. Order step 13 writes the files (certs/acme_order.h).
//
// File format (lines end with "\n"): "ACMECERT1", the CA directory URL, the host names
// joined with ",", the chain in PEM as the CA delivered it and "\n", the private key in PEM.
//
// Threads: scanning and finding run on the start-up thread before the bot thread starts;
// cleaning runs on the bot thread only. The store has no lock of its own.
#pragma once

#include <cstdint>

struct keldon_acme_logger;
struct keldon_array;
struct keldon_mempool;
struct keldon_string;
struct keldon_time;
struct keldon_vector;

inline constexpr const char* KELDON_ACME_STORE_MAGIC = "ACMECERT1";

// One certificate of the store. Objects on the heap; released by keldon_acme_cert_free.
struct keldon_acme_cert {
    keldon_array* names;           // of keldon_string: host names of line 3
    keldon_string* cert_file;      // store name of the file the chain is read from (its own file)
    keldon_string* key_file;       // store name of the file the key is read from (the same file)
    keldon_string* directory_url;  // line 2
    keldon_time* expiry;           // end of validity
    keldon_mempool* pool;
    uint32_t in_use;             // a host of this run uses the certificate
    keldon_string* description;  // built on first use
    int32_t validity;            // whole validity period, seconds
};

struct keldon_acme_store {
    keldon_vector* entries;   // of keldon_acme_cert, latest expiry first
    keldon_array* bad_files;  // of keldon_string: store names that failed to load
    keldon_mempool* pool;
    keldon_acme_logger* logger;  // the bot's
};

// Empty lists, the logger kept. 1; 0 with everything released.
int keldon_acme_store_init(keldon_acme_store* store, keldon_mempool* pool,
                           keldon_acme_logger* logger) noexcept;
// Releases both lists.
void keldon_acme_store_free(keldon_acme_store* store) noexcept;

// Empty texts and names, expiry now, in_use 0. 1; 0 with everything released.
int keldon_acme_cert_init(keldon_acme_cert* entry, keldon_mempool* pool) noexcept;
// Releases every object of the entry (fields left null).
void keldon_acme_cert_free(keldon_acme_cert* entry) noexcept;
// The vector's element routine: keldon_acme_cert_free. 1.
int keldon_acme_cert_free_element(void* entry) noexcept;

// Reads one store file into an initialised entry: LF, CR and NUL separate lines, empty
// lines skipped; the first must be "ACMECERT1", the second is the directory URL, the third
// the names (split at ",", trimmed, inner blanks folded). The chain and the key are read
// from the same file; expiry and validity from the chain. 1 when the entry has a name, the
// chain is not empty and the key belongs to its first certificate; 0 otherwise (EINVAL for
// a foreign or damaged file, the open's error).
int keldon_acme_store_load(keldon_acme_cert* entry, const char* store_name) noexcept;
// Loads every "*.acme.crt" file of the key store folder (the folder's order) under the tag
// "Store": a loaded one logged "Loaded %s" at level 5, a failed one added to bad_files and
// logged "File is not a valid certificate." at level 1; then sorts by expiry, latest first.
// A folder that cannot be read adds nothing. 1.
int keldon_acme_store_scan(keldon_acme_store* store) noexcept;
// The first entry (latest expiry first) for the directory URL (exact; not compared for
// null) that holds every requested name (case-insensitive; it may hold more): new strings
// for its two store names, a copy of its expiry, its validity (validity may be null), the
// entry marked in_use, logged at level 5. 0 without a match (logged too), EINVAL for null
// arguments.
int keldon_acme_store_find(keldon_acme_store* store, const char* directory_url, const keldon_array* names,
                           keldon_string** cert_file, keldon_string** key_file, keldon_time* expiry,
                           int32_t* validity) noexcept;
// Deletes, from the last entry to the first, the files of entries that are complete, not
// in use and expired (the key file too when its name differs, ignoring case), each logged
// "Deleting file [%s]: SUCCESS" or "FAILED", and removes the entries. Files that failed to
// load are never deleted. 1; 0 when no date can be made.
int keldon_acme_store_clean(keldon_acme_store* store) noexcept;
// "CERT(" names joined with ", " " - valid until " the expiry in the common-log form ")",
// built once and cached (borrowed; null when it cannot be made).
const char* keldon_acme_cert_describe(keldon_acme_cert* entry) noexcept;
