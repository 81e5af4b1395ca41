/*
 * Keeps private keys and certificate chains as PEM files in the folder named by
 * keldon_keystore_folder, and turns such files or PEM text back into OpenSSL objects. Loading
 * reads a file into a memory BIO and hands that to the PEM reader; PEM text skips the file step.
 * Saving runs the other way: the object is encoded in a memory BIO, the bytes go to a synced
 * temporary file in the target folder, and only then does that file get its final name, so a
 * half-written file never stands under it. New store names are eight hex digits, counted up from
 * the clock until one is free, plus a suffix. The folder setting is the state these functions
 * share and has to be in place before any store file is read or created.
 */
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "certs/cert.h"
#include "certs/detail/bio.h"
#include "certs/detail/storefile.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/helpers.h"

using keldon::detail::bio_holder;
using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_null;

namespace {

constexpr int kReadBlock = 1024;

// Joins folder and name without adding a separator, so the folder text has to end in a slash for
// the file to land inside it.
std::string store_path(const char* name) {
    std::string path(keldon_string_cstr(keldon_keystore_folder));
    path += name;
    return path;
}

// The store name of number n: "%08x" + suffix.
std::string store_name(uint32_t n, const char* suffix) {
    // Eight hex digits and the terminator fit with room to spare. At clock value 1700000000 the
    // stem is "6553f100".
    char stem[16];
    std::snprintf(stem, sizeof stem, "%08x", n);
    return std::string(stem) + suffix;
}

// The first number tried for a new store name.
uint32_t first_number() noexcept {
    // Seconds since the epoch cut to 32 bits. Two creations in the same second start at the same
    // number, so callers must count up when the name is taken.
    return static_cast<uint32_t>(std::time(nullptr));
}

// Made before every creation; an existing folder is fine.
void make_store_folder() noexcept {
    keldon_os_mkdir(keldon_string_cstr(keldon_keystore_folder));
}

// Supplies no pass phrase, so an encrypted key fails at once and no prompt is ever shown
// (a negative result: even an empty pass phrase is not tried).
int no_pass_phrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
    return -1;
}

// The element destructor given to chain arrays by keldon_cert_chain_new: a chain owns its
// certificates.
int free_certificate(void* item) noexcept {
    X509_free(static_cast<X509*>(item));
    return 1;
}

// Accepts a null BIO, so the loaders can pass on a failed read unchecked and the error that read
// set stays the last one.
EVP_PKEY* read_key(BIO* bio) noexcept {
    return bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr) : nullptr;
}

// Reads certificates until the PEM reader finds no more, keeping their order in the text, so the
// leaf has to come first for keldon_cert_check_key. Text without a single readable certificate
// gives null rather than an empty chain, with the reader's error left in the queue.
keldon_array* read_chain(BIO* bio) noexcept {
    if (bio == nullptr) {
        return nullptr;
    }
    keldon_array* chain = keldon_cert_chain_new();
    if (chain == nullptr) {
        return nullptr;
    }
    for (;;) {
        // The mark remembers the queue as it was before this attempt, so that the expected
        // end-of-data error can be removed without touching older entries.
        ERR_set_mark();
        X509* cert = PEM_read_bio_X509(bio, nullptr, no_pass_phrase, nullptr);
        if (cert == nullptr) {
            // Running out of data after the last certificate is the normal end: its error
            // would hide the reason of a later failure.
            unsigned long e = ERR_peek_last_error();
            // The count matters: "no start line" is a normal end only after at least one
            // certificate. With none read, the same error is the reason for the failure and must
            // stay queued.
            if (keldon_array_count(chain) > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM &&
                ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_pop_to_mark();
            } else {
                // Drops only the mark and keeps the errors. Every round has to remove its own
                // mark, by this call or by popping to it, or marks would pile up in the queue.
                ERR_clear_last_mark();
            }
            break;
        }
        ERR_clear_last_mark();
        if (!keldon_array_append(chain, cert)) {
            // A certificate that was not appended is still owned here; the ones already in the
            // chain go with its release. The keeper stops that release from replacing the append's
            // error.
            X509_free(cert);
            error_keeper keep;
            keldon_object_release(chain);
            return nullptr;
        }
    }
    if (keldon_array_count(chain) == 0) {
        keldon_object_release(chain);
        return nullptr;
    }
    return chain;
}

keldon_string* new_name_string(const keldon_string* name) noexcept {
    return keldon_string_create(keldon_string_cstr(name));
}

}  // namespace

// Creates an empty store file and returns it open, with its name (without the folder) in name. The
// exclusive open is both the test for a free name and the claim on it, so two callers starting
// from the same second cannot get the same file. Unlike store_write, the file is visible under its
// store name before the caller has filled it.
keldon_file* keldon_cert_create_unique_file(const char* suffix, keldon_string* name) noexcept {
    if (suffix == nullptr || name == nullptr) {
        return fail_null<keldon_file>(EINVAL);
    }
    if (keldon_keystore_folder == nullptr) {
        return fail_null<keldon_file>(ENOENT);
    }
    try {
        // Unsigned, so the count wraps from ffffffff to 00000000. The loop ends on success or on
        // an error other than EEXIST.
        for (uint32_t n = first_number();; ++n) {
            std::string file_name = store_name(n, suffix);
            std::string path = store_path(file_name.c_str());
            make_store_folder();
            keldon_file* file = keldon_file_open(path.c_str(), KELDON_FILE_EXCLUSIVE, 0);
            if (file != nullptr) {
                if (!keldon_string_set(name, file_name.c_str())) {
                    // Without its name the caller could not refer to the file, so it is removed
                    // again, and the error of the failed name copy is kept through the clean-up.
                    error_keeper keep;
                    keldon_object_release(file);
                    keldon_os_unlink(path.c_str());
                    return nullptr;
                }
                return file;
            }
            if (keldon_error_get() != EEXIST) {
                return nullptr;
            }
        }
    } catch (const std::bad_alloc&) {
        return fail_null<keldon_file>(ENOMEM);
    }
}

// Returns the file's contents in a memory BIO that the caller must free; the file itself is closed
// before returning. An empty file gives an empty BIO, not null, and the PEM readers then report
// that nothing was found.
BIO* keldon_cert_read_file(const char* name) noexcept {
    if (name == nullptr || keldon_keystore_folder == nullptr) {
        return fail_null<BIO>(EINVAL);
    }
    try {
        keldon_file* file = keldon_file_open_in(nullptr, store_path(name).c_str(), KELDON_FILE_READONLY,
                                                KELDON_OBJ_UNREGISTERED);
        if (file == nullptr) {
            return nullptr;
        }
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio != nullptr) {
            char block[kReadBlock];
            for (;;) {
                int32_t n = keldon_file_read(file, block, kReadBlock);
                if (n <= 0 || BIO_write(bio, block, n) != n) {
                    break;
                }
            }
        } else {
            keldon_error_set(ENOMEM);
        }
        error_keeper keep;
        keldon_object_release(file);
        return bio;
    } catch (const std::bad_alloc&) {
        return fail_null<BIO>(ENOMEM);
    }
}

EVP_PKEY* keldon_cert_load_private_key(const char* name) noexcept {
    bio_holder bio(keldon_cert_read_file(name));
    return read_key(bio.get());
}

EVP_PKEY* keldon_cert_load_key_pem(const char* text) noexcept {
    if (text == nullptr) {
        return fail_null<EVP_PKEY>(EINVAL);
    }
    // Length -1 makes OpenSSL measure the text up to its terminator. The BIO refers to the text
    // without copying it, which is enough because parsing ends before this function returns.
    bio_holder bio(BIO_new_mem_buf(text, -1));
    return read_key(bio.get());
}

keldon_array* keldon_cert_load_chain(const char* name) noexcept {
    bio_holder bio(keldon_cert_read_file(name));
    return read_chain(bio.get());
}

keldon_array* keldon_cert_load_chain_pem(const char* text) noexcept {
    if (text == nullptr) {
        return fail_null<keldon_array>(EINVAL);
    }
    bio_holder bio(BIO_new_mem_buf(text, -1));
    return read_chain(bio.get());
}

keldon_array* keldon_cert_chain_new() noexcept {
    return keldon_array_create(free_certificate, nullptr);
}

// Compares the key with the first certificate only, so issuers further down the chain do not
// matter. A mismatch returns 0 and also leaves an error in OpenSSL's queue.
int keldon_cert_check_key(const keldon_array* chain, EVP_PKEY* key) noexcept {
    if (chain == nullptr || key == nullptr || keldon_array_count(chain) == 0) {
        return 0;
    }
    auto* leaf = static_cast<X509*>(keldon_array_get(chain, 0));
    return leaf != nullptr && X509_check_private_key(leaf, key) == 1 ? 1 : 0;
}

namespace {

// Random names hardly ever collide; the limit ends the loop when a name source keeps returning
// taken names, and create then fails with EEXIST.
constexpr int kTempAttempts = 16;

// A descriptor closed at the end of the scope.
struct fd_holder {
    int fd;
    explicit fd_holder(int f) noexcept : fd(f) {}
    ~fd_holder() {
        if (fd >= 0) {
            // The destructor runs after a return statement has set the error, and close may
            // overwrite errno, so it is saved around the call.
            error_keeper keep;
            ::close(fd);
        }
    }
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
};

// The temporary file of one store write, open in the store folder: removed again at the end
// of the scope unless its name has been taken over by the store name.
class temp_entry {
public:
    // Borrows the directory descriptor, which must outlive this object. Callers declare the
    // fd_holder first, so it is destroyed last.
    explicit temp_entry(int dir) noexcept : dir_(dir) {}
    ~temp_entry() {
        error_keeper keep;
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // A non-empty name means the temporary name still exists and must go. A successful rename
        // clears it, since the name then no longer belongs to this object.
        if (!name_.empty()) {
            ::unlinkat(dir_, name_.c_str(), 0);
        }
    }
    temp_entry(const temp_entry&) = delete;
    temp_entry& operator=(const temp_entry&) = delete;

    // Creates the file under a new name; a name already taken (a file or a planted link,
    // which is never followed) gets the next name from the source.
    int create(const keldon::detail::store_temp_namer& next_name, mode_t mode = 0600) {
        for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
            std::string name = next_name();
            if (name.empty()) {
                return fail(errno != 0 ? errno : EIO);
            }
            // O_EXCL makes an existing name fail with EEXIST instead of being opened. Working
            // relative to the directory descriptor keeps the later rename in the same folder even
            // if the folder's path changes meanwhile.
            int fd = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                name_ = std::move(name);
                return 1;
            }
            if (errno != EEXIST) {
                return fail(errno);
            }
        }
        return fail(EEXIST);
    }

    // Writes every byte, flushes the file to the disk and closes it, reporting any failure.
    int write_whole(std::string_view bytes) noexcept {
        // write may take only part of the data: if 4096 of 10000 bytes are accepted, the next
        // round continues with the remaining 5904. Empty input skips the loop but is still flushed
        // and closed.
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return fail(n < 0 ? errno : EIO);
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        int rc = ::fsync(fd_);
        // Saved before close, which can change errno. The first failure is the one reported;
        // close's error counts only when fsync succeeded.
        int err = errno;
        if (::close(fd_) != 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
        // The descriptor is given up even when close failed, so the destructor does not close a
        // number that may already belong to another file.
        fd_ = -1;
        return rc == 0 ? 1 : fail(err);
    }

    // Gives the file the configured owner of created files, when one is set. 1/0 with errno.
    int take_owner() noexcept {
        // -1 stands for "not configured", and fchown leaves an id of -1 unchanged, so either one
        // can be set alone. This needs the open descriptor and therefore must run before
        // write_whole.
        int32_t uid = -1;
        int32_t gid = -1;
        keldon_file_owner_get(&uid, &gid);
        if ((uid != -1 || gid != -1) &&
            ::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
            return fail(errno);
        }
        return 1;
    }

    // Puts the file in the target's place, replacing what is there (a symbolic link there is
    // replaced itself, never followed). 1/0 with errno.
    int replace(const std::string& target) noexcept {
        if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) {
            return fail(errno);
        }
        name_.clear();
        return 1;
    }

    // Gives the file the store name unless that name exists (EEXIST). 1/0 with errno.
    int claim(const std::string& target) noexcept {
        if (::renameat2(dir_, name_.c_str(), dir_, target.c_str(), RENAME_NOREPLACE) == 0) {
            name_.clear();
            return 1;
        }
        // EINVAL and ENOSYS lead to the link fallback below; other errors, EEXIST included, go
        // straight to the caller.
        if (errno != EINVAL && errno != ENOSYS) {
            return 0;
        }
        // A file system without the non-replacing rename: a new link never replaces either,
        // and the temporary name goes at the end of the scope.
        return ::linkat(dir_, name_.c_str(), dir_, target.c_str(), 0) == 0 ? 1 : 0;
    }

private:
    // Not owned: closing it is left to the caller's fd_holder.
    int dir_;
    int fd_ = -1;
    std::string name_;
};

}  // namespace

namespace keldon::detail {

// A hidden name of 21 characters: a dot, 16 hex digits from 8 random bytes, and ".tmp". An empty
// result means no random bytes were obtained, which create turns into a failure.
std::string random_temp_name() {
    unsigned char r[8];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        return {};
    }
    char hex[2 * sizeof r + 1];
    for (size_t i = 0; i < sizeof r; ++i) {
        // Each byte fills two digits and a terminator that the next round overwrites; the last
        // terminator takes the extra element of hex.
        std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
    }
    return std::string(".") + hex + ".tmp";
}

// Writes bytes as a new store file and puts its name into name; an existing store file is never
// overwritten. The name source is a parameter, so a caller can supply its own temporary names.
int store_write(const char* suffix, std::string_view bytes, keldon_string* name,
                const store_temp_namer& next_name) noexcept {
    if (suffix == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    if (keldon_keystore_folder == nullptr) {
        return fail(ENOENT);
    }
    try {
        make_store_folder();
        fd_holder dir(::open(keldon_string_cstr(keldon_keystore_folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) {
            return fail(errno);
        }
        temp_entry temp(dir.fd);
        // Contents are complete and flushed before any store name is tried. Taking the name first
        // would let a reader, or a crash, find an incomplete key or chain.
        if (!temp.create(next_name) || !temp.write_whole(bytes)) {
            return 0;
        }
        // Only the claim is repeated when a number is taken; the temporary file is written once
        // and reused. If 6553f100 exists, 6553f101 is tried next.
        for (uint32_t n = first_number();; ++n) {
            std::string target = store_name(n, suffix);
            if (temp.claim(target)) {
                ::fsync(dir.fd);  // the name is taken either way; this only makes it durable sooner
                if (!keldon_string_set(name, target.c_str())) {
                    error_keeper keep;
                    ::unlinkat(dir.fd, target.c_str(), 0);
                    return 0;
                }
                return 1;
            }
            if (errno != EEXIST) {
                return fail(errno);
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

}  // namespace keldon::detail

// Replaces or creates the file at any path, not just in the key store. The temporary file is made
// in the target's own folder because a rename cannot cross file systems. Up to that rename a
// failure leaves the old file as it was.
int keldon_cert_replace_file(const char* path, const void* bytes, uint64_t length, uint32_t mode) noexcept {
    if (path == nullptr || *path == 0 || (bytes == nullptr && length > 0)) {
        return fail(EINVAL);
    }
    try {
        std::string_view p(path);
        // "/etc/a.pem" splits into "/etc" and "a.pem", "/a.pem" into "/" and "a.pem", and "a.pem"
        // into "." and "a.pem". A path ending in a slash leaves no file name and fails with
        // EISDIR.
        size_t slash = p.rfind('/');
        std::string folder = slash == std::string_view::npos ? "."
                             : slash == 0                    ? "/"
                                                             : std::string(p.substr(0, slash));
        std::string leaf(slash == std::string_view::npos ? p : p.substr(slash + 1));
        if (leaf.empty()) {
            return fail(EISDIR);
        }
        fd_holder dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) {
            return fail(errno);
        }
        temp_entry temp(dir.fd);
        std::string_view data(static_cast<const char*>(bytes), static_cast<size_t>(length));
        // The order is fixed: the owner is set while the descriptor is open, write_whole closes
        // it, and the rename comes last so the new file appears with owner and contents complete.
        // The mask drops file type bits, so 0100644 becomes 0644; the process umask applies as
        // well.
        if (!temp.create(keldon::detail::random_temp_name, static_cast<mode_t>(mode & 07777)) ||
            !temp.take_owner() || !temp.write_whole(data) || !temp.replace(leaf)) {
            return 0;
        }
        ::fsync(dir.fd);  // the file is in place either way; this only makes it durable sooner
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_cert_store_write(const char* suffix, const void* bytes, uint64_t length,
                            keldon_string* name) noexcept {
    if (bytes == nullptr && length > 0) {
        return fail(EINVAL);
    }
    std::string_view data(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return keldon::detail::store_write(suffix, data, name, keldon::detail::random_temp_name);
}

namespace {

// Writes the encoded bytes as a new store file; the new store name, or null.
keldon_string* save_bytes(const char* suffix, std::string_view bytes) noexcept {
    keldon::detail::held<keldon_string> name(keldon_string_create(""));
    if (name.p == nullptr || !keldon_cert_store_write(suffix, bytes.data(), bytes.size(), name.p)) {
        return nullptr;
    }
    return new_name_string(name.p);
}

}  // namespace

// Writes the certificates as consecutive PEM blocks in chain order, the layout read_chain expects.
// Null or unencodable entries are left out, and EINVAL follows when nothing remains.
keldon_string* keldon_cert_save_chain(const keldon_array* chain) noexcept {
    if (chain == nullptr || keldon_array_count(chain) == 0) {
        return fail_null<keldon_string>(EINVAL);
    }
    try {
        bio_holder bio = keldon::detail::new_memory_bio();
        if (bio == nullptr) {
            return fail_null<keldon_string>(ENOMEM);
        }
        std::string pem;
        for (uint32_t i = 0; i < keldon_array_count(chain); ++i) {
            auto* cert = static_cast<X509*>(keldon_array_get(chain, i));
            if (cert != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1) {
                pem += keldon::detail::bio_bytes(bio.get());
            }
            // Empties the BIO after every entry, failed ones included. Otherwise the next block
            // would repeat the earlier ones or carry the remains of a failed encoding.
            BIO_reset(bio.get());
        }
        if (pem.empty()) {
            return fail_null<keldon_string>(EINVAL);
        }
        return save_bytes(KELDON_CERT_CHAIN_SUFFIX, pem);
    } catch (const std::bad_alloc&) {
        return fail_null<keldon_string>(ENOMEM);
    }
}

keldon_string* keldon_cert_save_key(EVP_PKEY* key) noexcept {
    if (key == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    bio_holder bio = keldon::detail::new_memory_bio();
    if (bio == nullptr) {
        return fail_null<keldon_string>(ENOMEM);
    }
    // A null cipher writes the key unencrypted, which the loaders rely on because they supply no
    // pass phrase.
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail_null<keldon_string>(EINVAL);
    }
    return save_bytes(KELDON_CERT_KEY_SUFFIX, keldon::detail::bio_bytes(bio.get()));
}

int keldon_cert_key_to_pem(EVP_PKEY* key, keldon_string* text) noexcept {
    if (key == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    bio_holder bio = keldon::detail::new_memory_bio();
    if (bio == nullptr) {
        return fail(ENOMEM);
    }
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail(EINVAL);
    }
    std::string_view pem = keldon::detail::bio_bytes(bio.get());
    // The view points into the BIO's memory, so it must be used before the BIO is freed at the end
    // of the scope. The PEM is appended, leaving earlier contents of text in front of it.
    return !pem.empty() ? keldon_string_append_bytes(text, pem.data(), pem.size()) : fail(EINVAL);
}

// Loads the key and encodes it anew, so the result is the key alone in this encoder's form, not a
// copy of the file. The loaded key is freed on success and on failure.
keldon_string* keldon_cert_key_file_to_pem(const char* name) noexcept {
    EVP_PKEY* key = keldon_cert_load_private_key(name);
    if (key == nullptr) {
        return nullptr;
    }
    keldon_string* text = keldon_string_create("");
    if (text != nullptr && !keldon_cert_key_to_pem(key, text)) {
        error_keeper keep;
        keldon_object_release(text);
        text = nullptr;
    }
    EVP_PKEY_free(key);
    return text;
}

void keldon_cert_clear_errors() noexcept {
    ERR_clear_error();
}

int keldon_cert_error_text(keldon_string* text) noexcept {
    unsigned long last = 0;
    // ERR_get_error removes the oldest entry each time, so the loop empties the queue and last
    // ends up as the newest error. The queue is emptied even when text is null.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        last = e;
    }
    ERR_clear_error();
    if (last == 0) {
        // With no error queued the text stays unchanged and the call succeeds, even for a null
        // text.
        return 1;
    }
    if (text == nullptr) {
        return fail(EINVAL);
    }
    const char* reason = ERR_reason_error_string(last);
    char code[32];
    // OpenSSL 3 has no function texts: the middle part stays empty.
    std::snprintf(code, sizeof code, " - %lx", last);
    // An error with library 9 and reason 108 packs to 480006c and reads "no start line -  -
    // 480006c"; the two adjacent separators enclose the empty middle part.
    return keldon_string_append(text, reason != nullptr ? reason : "") && keldon_string_append(text, " - ") &&
           keldon_string_append(text, code);
}
