/*
 * Turns the certificate files of the key store folder into a list of entries in memory, hands out
 * a match for a set of host names and deletes expired files. A scan loads each file into a fresh
 * entry, moves it into the vector and sorts by expiry, so a find can stop at its first match. A
 * find marks its entry in_use and the clean spares marked entries, so the finds of a run have to
 * come before the clean. Entries own their strings and times, and the cached description is built
 * from the names and the expiry.
 */
#include "certs/acme_store.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "certs/acme_log.h"
#include "certs/cert.h"
#include "certs/certinfo.h"
#include "certs/detail/acme.h"
#include "certs/detail/bio.h"
#include "certs/detail/ossl.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"
#include "server/cmdline.h"
#include "server/helpers.h"

using keldon::detail::acme_drop;
using keldon::detail::acme_log_tag;
using keldon::detail::acme_string;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::view;

namespace {

// Has to stay in step with KELDON_CERT_ACME_SUFFIX, or saved files would no longer be picked up by
// the scan.
constexpr const char* kPattern = "*.acme.crt";

// The array owns its strings: an appended string is released with the array, so the appender gives
// up its reference.
keldon_array* new_names() noexcept {
    return keldon_array_new(nullptr, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
}

// Joins without a separator, so the folder text must end in "/". May throw std::bad_alloc, so
// noexcept callers need a try block around it.
std::string store_path(std::string_view name) {
    std::string path(view(keldon_keystore_folder));
    path += name;
    return path;
}

// A name of the list, trimmed with its inner blanks folded; empty ones are skipped.
bool add_name(keldon_array* names, std::string_view raw) {
    held<keldon_string> s(acme_string());
    if (s.p == nullptr || !keldon_string_append_bytes(s.p, raw.data(), raw.size()) ||
        !keldon_string_collapse_spaces(s.p)) {
        return false;
    }
    if (keldon_string_length(s.p) == 0) {
        return true;
    }
    if (!keldon_array_append(names, s.p)) {
        return false;
    }
    // The array owns the string now; clearing the holder keeps it from being released a second
    // time.
    s.p = nullptr;
    return true;
}

// Tests presence only, not dates or keys. The load refuses an entry that fails this, and the find
// and the clean skip one.
bool complete(const keldon_acme_cert* e) noexcept {
    return keldon_array_count(e->names) > 0 && keldon_string_length(e->cert_file) > 0 &&
           keldon_string_length(e->key_file) > 0 && keldon_string_length(e->directory_url) > 0;
}

bool holds_name(const keldon_acme_cert* e, const keldon_string* name) noexcept {
    for (uint32_t i = 0, n = keldon_array_count(e->names); i < n; ++i) {
        auto* have = static_cast<keldon_string*>(keldon_array_get(e->names, i));
        if (keldon_string_compare_string(have, name, KELDON_CMP_NOCASE) == 0) {
            return true;
        }
    }
    return false;
}

// The separator goes before every name but the first: two names give "a.org, b.org", none gives an
// empty text. May throw std::bad_alloc.
std::string joined(const keldon_array* names, const char* separator) {
    std::string out;
    for (uint32_t i = 0, n = keldon_array_count(names); i < n; ++i) {
        if (i > 0) {
            out += separator;
        }
        out += view(static_cast<keldon_string*>(keldon_array_get(names, i)));
    }
    return out;
}

// The arguments are swapped to get descending order: with x ending in March and y in June, June is
// compared with March, the result is positive and x sorts after y.
int latest_first(const void* a, const void* b) noexcept {
    const auto* x = static_cast<const keldon_acme_cert*>(a);
    const auto* y = static_cast<const keldon_acme_cert*>(b);
    return keldon_time_compare(y->expiry, x->expiry);
}

}  // namespace

int keldon_acme_store_init(keldon_acme_store* store, keldon_mempool* pool,
                           keldon_acme_logger* logger) noexcept {
    if (store == nullptr) {
        return fail(EINVAL);
    }
    store->pool = pool;
    store->logger = logger;
    // Entries are stored by value, and the element routine frees what each one owns when it leaves
    // the vector.
    store->entries = keldon_vector_new(nullptr, KELDON_OBJ_UNREGISTERED, sizeof(keldon_acme_cert),
                                       keldon_acme_cert_free_element, nullptr);
    store->bad_files = new_names();
    // Both pointers are assigned before either is tested, so the release below never meets a stale
    // value from the caller's memory.
    if (store->entries == nullptr || store->bad_files == nullptr) {
        keldon::detail::error_keeper keep;
        keldon_acme_store_free(store);
        return 0;
    }
    return 1;
}

void keldon_acme_store_free(keldon_acme_store* store) noexcept {
    if (store == nullptr) {
        return;
    }
    keldon::detail::error_keeper keep;
    acme_drop(store->entries);
    acme_drop(store->bad_files);
}

int keldon_acme_cert_init(keldon_acme_cert* entry, keldon_mempool* pool) noexcept {
    if (entry == nullptr) {
        return fail(EINVAL);
    }
    // Zeroing first lets the release work on a half-built entry: the chain below stops at the
    // first failure and the later fields stay null.
    std::memset(static_cast<void*>(entry), 0, sizeof *entry);
    entry->pool = pool;
    bool ok = (entry->names = new_names()) != nullptr && (entry->cert_file = acme_string()) != nullptr &&
              (entry->key_file = acme_string()) != nullptr &&
              (entry->directory_url = acme_string()) != nullptr &&
              (entry->expiry = keldon::detail::acme_now()) != nullptr;
    if (!ok) {
        keldon::detail::error_keeper keep;
        keldon_acme_cert_free(entry);
        // A failure that left no error code is reported as ENOMEM, so the caller always finds a
        // reason.
        return keldon_error_get() != 0 ? 0 : fail(ENOMEM);
    }
    return 1;
}

// Frees what the entry owns, not the structure itself, which lives on a stack or inside the
// vector. The pool is borrowed and left alone.
void keldon_acme_cert_free(keldon_acme_cert* entry) noexcept {
    if (entry == nullptr) {
        return;
    }
    keldon::detail::error_keeper keep;
    acme_drop(entry->names);
    acme_drop(entry->cert_file);
    acme_drop(entry->key_file);
    acme_drop(entry->directory_url);
    acme_drop(entry->expiry);
    acme_drop(entry->description);
}

int keldon_acme_cert_free_element(void* entry) noexcept {
    keldon_acme_cert_free(static_cast<keldon_acme_cert*>(entry));
    return 1;
}

// Names are appended, not replaced, so the entry must come fresh from keldon_acme_cert_init. On
// failure it may be partly filled, and freeing it is left to the caller.
int keldon_acme_store_load(keldon_acme_cert* entry, const char* store_name) noexcept {
    if (entry == nullptr || entry->names == nullptr || store_name == nullptr) {
        return fail(EINVAL);
    }
    try {
        keldon::detail::bio_holder bio(keldon_cert_read_file(store_name));
        if (bio == nullptr) {
            return keldon_error_get() != 0 ? 0 : fail(ENOENT);
        }
        // The lines below are views into this buffer, so bio must live until the last of them has
        // been copied.
        std::string_view bytes = keldon::detail::bio_bytes(bio.get());
        // The first three lines that are not empty; LF, CR and NUL end a line.
        std::vector<std::string_view> lines;
        size_t start = 0;
        // Running i up to the size itself ends a last line that has no terminator. For
        // "ACMECERT1\r\n", CR at 9 yields bytes 0 to 8 and start becomes 10; LF at 10 yields
        // nothing, as i is not past start.
        for (size_t i = 0; i <= bytes.size() && lines.size() < 3; ++i) {
            if (i == bytes.size() || bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\0') {
                if (i > start) {
                    lines.push_back(bytes.substr(start, i - start));
                }
                start = i + 1;
            }
        }
        // The cached text describes the old names and expiry; dropping it makes the next describe
        // build a new one.
        acme_drop(entry->description);
        if (lines.empty() || lines[0] != KELDON_ACME_STORE_MAGIC) {
            return fail(EINVAL);
        }
        if (!keldon_string_set(entry->cert_file, store_name) ||
            !keldon_string_set(entry->key_file, store_name)) {
            return 0;
        }
        keldon_string_clear(entry->directory_url);
        if (lines.size() > 1 &&
            !keldon_string_append_bytes(entry->directory_url, lines[1].data(), lines[1].size())) {
            return 0;
        }
        if (lines.size() > 2) {
            std::string_view list = lines[2];
            // For "a.org,b.org" the comma at 5 gives the first name and at becomes 6; no further
            // comma gives the rest up to 11, and at 12 ends the loop. Empty pieces are skipped by
            // add_name.
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                size_t end = comma == std::string_view::npos ? list.size() : comma;
                if (!add_name(entry->names, list.substr(at, end - at))) {
                    return 0;
                }
                at = end + 1;
            }
        }
        // Missing second or third lines are caught here, before the costlier reading of the chain
        // and the key.
        if (!complete(entry)) {
            return fail(EINVAL);
        }
        // Both are read again from the file by name. The key must belong to the chain's first
        // certificate, otherwise the pair could not serve TLS.
        held<keldon_array> chain(keldon_cert_load_chain(store_name));
        keldon::detail::pkey_ptr key(keldon_cert_load_private_key(store_name));
        if (chain.p == nullptr || key == nullptr || !keldon_cert_check_key(chain.p, key.get())) {
            return fail(EINVAL);
        }
        if (!keldon_cert_validity(chain.p, entry->expiry, &entry->validity)) {
            return 0;
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// Returns 1 on every path; a file that cannot be loaded never stops the others.
int keldon_acme_store_scan(keldon_acme_store* store) noexcept {
    if (store == nullptr || store->entries == nullptr || keldon_keystore_folder == nullptr) {
        return 1;
    }
    acme_log_tag tag(store->logger, "Store");
    DIR* dir = ::opendir(keldon_string_cstr(keldon_keystore_folder));
    if (dir == nullptr) {
        return 1;
    }
    try {
        std::vector<std::string> files;
        while (dirent* d = ::readdir(dir)) {
            if (keldon_wildcard_matches(kPattern, d->d_name, 0)) {
                files.emplace_back(d->d_name);
            }
        }
        ::closedir(dir);
        // The folder is closed before any file is loaded. The null tells the handler below not to
        // close it again, while an exception during the listing still gets it closed.
        dir = nullptr;
        for (const std::string& name : files) {
            acme_log_tag file_tag(store->logger, name.c_str());
            keldon_acme_cert entry;
            if (!keldon_acme_cert_init(&entry, store->pool)) {
                continue;
            }
            // Empties the OpenSSL queue so that errors left by one file are not taken for those of
            // the next.
            keldon_cert_clear_errors();
            if (keldon_acme_store_load(&entry, name.c_str())) {
                keldon_acme_log(store->logger, KELDON_ACME_LOG_EVENT, "Loaded %s",
                                keldon_acme_cert_describe(&entry));
                // A successful append moves ownership of the entry's objects to the vector, so the
                // release at the end of the loop must be skipped. A failed append falls through to
                // it.
                if (keldon_vector_append(store->entries, &entry)) {
                    continue;
                }
            } else {
                keldon_string* bad = acme_string(name.c_str());
                if (bad != nullptr && !keldon_array_append(store->bad_files, bad)) {
                    keldon_object_release(bad);
                }
                keldon_acme_log(store->logger, KELDON_ACME_LOG_ERROR, "File is not a valid certificate.");
            }
            keldon_acme_cert_free(&entry);
        }
        keldon_cert_clear_errors();
    } catch (const std::bad_alloc&) {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
    // Also reached after an allocation failure, because the find relies on this order for the
    // entries loaded so far.
    keldon_vector_sort(store->entries, latest_first);
    return 1;
}

// An empty list of names matches the first complete entry of the directory. Expiry is not tested,
// so an expired certificate can be returned; the caller learns its date from expiry.
int keldon_acme_store_find(keldon_acme_store* store, const char* directory_url, const keldon_array* names,
                           keldon_string** cert_file, keldon_string** key_file, keldon_time* expiry,
                           int32_t* validity) noexcept {
    if (store == nullptr || names == nullptr || cert_file == nullptr || key_file == nullptr ||
        expiry == nullptr) {
        return fail(EINVAL);
    }
    acme_log_tag tag(store->logger, "Store");
    try {
        std::string wanted = joined(names, ", ");
        for (uint32_t i = 0, n = keldon_vector_count(store->entries); i < n; ++i) {
            auto* e = static_cast<keldon_acme_cert*>(keldon_vector_get(store->entries, i));
            if (!complete(e) || (directory_url != nullptr &&
                                 keldon_string_compare(e->directory_url, directory_url, 0) != 0)) {
                continue;
            }
            bool all = true;
            for (uint32_t k = 0, m = keldon_array_count(names); all && k < m; ++k) {
                all = holds_name(e, static_cast<const keldon_string*>(keldon_array_get(names, k)));
            }
            if (!all) {
                continue;
            }
            // The caller gets strings of its own, which stay valid when the entry is removed. The
            // two output pointers are set only after both strings and the date copy have
            // succeeded.
            keldon_string* c = acme_string(keldon_string_cstr(e->cert_file));
            keldon_string* k = acme_string(keldon_string_cstr(e->key_file));
            if (c == nullptr || k == nullptr || !keldon_time_copy(expiry, e->expiry)) {
                keldon::detail::error_keeper keep;
                acme_drop(c);
                acme_drop(k);
                return 0;
            }
            *cert_file = c;
            *key_file = k;
            if (validity != nullptr) {
                *validity = e->validity;
            }
            // Keeps the clean from deleting files that a host is now using.
            e->in_use = 1;
            keldon_acme_log(store->logger, KELDON_ACME_LOG_EVENT,
                            "Found a match for a certificate with hostnames [%s]: %s", wanted.c_str(),
                            keldon_acme_cert_describe(e));
            return 1;
        }
        keldon_acme_log(store->logger, KELDON_ACME_LOG_EVENT,
                        "No match for a certificate with hostnames [%s]", wanted.c_str());
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_acme_store_clean(keldon_acme_store* store) noexcept {
    if (store == nullptr) {
        return fail(EINVAL);
    }
    // Taken once, so all entries are measured against the same moment.
    held<keldon_time> now(keldon::detail::acme_now());
    if (now.p == nullptr) {
        return 0;
    }
    acme_log_tag tag(store->logger, "Store");
    try {
        // Going backwards means a removal only shifts entries already visited. With three entries
        // i is 2, 1, 0; with none the body never runs and the unsigned counter does no harm.
        for (uint32_t i = keldon_vector_count(store->entries); i-- > 0;) {
            auto* e = static_cast<keldon_acme_cert*>(keldon_vector_get(store->entries, i));
            // An entry that expires exactly now counts as expired, since only a later expiry is
            // kept.
            if (!complete(e) || e->in_use || keldon_time_compare(e->expiry, now.p) > 0) {
                continue;
            }
            keldon_acme_log(store->logger, KELDON_ACME_LOG_EVENT, "Cleaning %s",
                            keldon_acme_cert_describe(e));
            std::string cert_path = store_path(view(e->cert_file));
            // A failed deletion is only logged. The entry still leaves the list, and a later scan
            // would find the file again.
            bool gone = ::unlink(cert_path.c_str()) == 0;
            keldon_acme_log(store->logger, KELDON_ACME_LOG_EVENT, "Deleting file [%s]: %s", cert_path.c_str(),
                            gone ? "SUCCESS" : "FAILED");
            // Loaded entries use one file for both, and deleting it twice would log a false
            // failure.
            if (keldon_string_compare_string(e->key_file, e->cert_file, KELDON_CMP_NOCASE) != 0) {
                std::string key_path = store_path(view(e->key_file));
                gone = ::unlink(key_path.c_str()) == 0;
                keldon_acme_log(store->logger, KELDON_ACME_LOG_EVENT, "Deleting file [%s]: %s",
                                key_path.c_str(), gone ? "SUCCESS" : "FAILED");
            }
            // Comes last because it frees the strings e points to; e must not be used afterwards.
            keldon_vector_remove(store->entries, i);
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    return 1;
}

// The text belongs to the entry and is valid until the entry is freed or loaded again.
const char* keldon_acme_cert_describe(keldon_acme_cert* entry) noexcept {
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->description == nullptr) {
        try {
            std::string text = "CERT(" + joined(entry->names, ", ") + " - valid until ";
            held<keldon_string> s(acme_string(text.c_str()));
            if (s.p == nullptr || !keldon_time_format(entry->expiry, s.p, KELDON_TIME_CLF) ||
                !keldon_string_append(s.p, ")")) {
                return nullptr;
            }
            // Cached only once the whole text exists, so after a failure the field stays null and
            // the next call tries again.
            entry->description = s.p;
            s.p = nullptr;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return keldon_string_cstr(entry->description);
}
