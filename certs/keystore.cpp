#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "certs/cert.h"
#include "certs/detail/bio.h"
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

std::string store_path(const char* name) {
    std::string path(keldon_string_cstr(keldon_keystore_folder));
    path += name;
    return path;
}

// Supplies no pass phrase, so an encrypted key fails at once and no prompt is ever shown
// (a negative result: even an empty pass phrase is not tried).
int no_pass_phrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
    return -1;
}

int free_certificate(void* item) noexcept {
    X509_free(static_cast<X509*>(item));
    return 1;
}

EVP_PKEY* read_key(BIO* bio) noexcept {
    return bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr) : nullptr;
}

keldon_array* read_chain(BIO* bio) noexcept {
    if (bio == nullptr) {
        return nullptr;
    }
    keldon_array* chain = keldon_cert_chain_new();
    if (chain == nullptr) {
        return nullptr;
    }
    for (;;) {
        ERR_set_mark();
        X509* cert = PEM_read_bio_X509(bio, nullptr, no_pass_phrase, nullptr);
        if (cert == nullptr) {
            // Running out of data after the last certificate is the normal end: its error
            // would hide the reason of a later failure.
            unsigned long e = ERR_peek_last_error();
            if (keldon_array_count(chain) > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM &&
                ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_pop_to_mark();
            } else {
                ERR_clear_last_mark();
            }
            break;
        }
        ERR_clear_last_mark();
        if (!keldon_array_append(chain, cert)) {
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

// Appends what the memory buffer holds to the file; write errors are not reported.
void drain_to(BIO* bio, keldon_file* file) noexcept {
    std::string_view bytes = keldon::detail::bio_bytes(bio);
    if (!bytes.empty()) {
        keldon_file_write(file, bytes.data(), bytes.size());
    }
}

keldon_string* new_name_string(const keldon_string* name) noexcept {
    return keldon_string_create(keldon_string_cstr(name));
}

}  // namespace

keldon_file* keldon_cert_create_unique_file(const char* suffix, keldon_string* name) noexcept {
    if (suffix == nullptr || name == nullptr) {
        return fail_null<keldon_file>(EINVAL);
    }
    if (keldon_keystore_folder == nullptr) {
        return fail_null<keldon_file>(ENOENT);
    }
    try {
        auto n = static_cast<uint32_t>(std::time(nullptr));
        for (;;) {
            char stem[16];
            std::snprintf(stem, sizeof stem, "%08x", n);
            std::string file_name = std::string(stem) + suffix;
            std::string path = store_path(file_name.c_str());
            keldon_os_mkdir(keldon_string_cstr(keldon_keystore_folder));  // an existing folder is fine
            keldon_file* file = keldon_file_open(path.c_str(), KELDON_FILE_EXCLUSIVE, 0);
            if (file != nullptr) {
                if (!keldon_string_set(name, file_name.c_str())) {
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
            ++n;
        }
    } catch (const std::bad_alloc&) {
        return fail_null<keldon_file>(ENOMEM);
    }
}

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

int keldon_cert_check_key(const keldon_array* chain, EVP_PKEY* key) noexcept {
    if (chain == nullptr || key == nullptr || keldon_array_count(chain) == 0) {
        return 0;
    }
    auto* leaf = static_cast<X509*>(keldon_array_get(chain, 0));
    return leaf != nullptr && X509_check_private_key(leaf, key) == 1 ? 1 : 0;
}

namespace {

// A new store file with the suffix and a memory buffer to encode into. The name is set and
// both are held only when everything could be made.
struct new_store_file {
    keldon::detail::held<keldon_string> name{keldon_string_create("")};
    keldon::detail::held<keldon_file> file;
    bio_holder bio;

    bool open(const char* suffix) noexcept {
        if (name.p == nullptr) {
            return false;
        }
        file.p = keldon_cert_create_unique_file(suffix, name.p);
        if (file.p == nullptr) {
            return false;
        }
        bio = keldon::detail::new_memory_bio();
        return bio != nullptr || fail(ENOMEM);
    }
};

}  // namespace

keldon_string* keldon_cert_save_chain(const keldon_array* chain) noexcept {
    if (chain == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    new_store_file out;
    if (!out.open(KELDON_CERT_CHAIN_SUFFIX)) {
        return nullptr;
    }
    for (uint32_t i = 0; i < keldon_array_count(chain); ++i) {
        auto* cert = static_cast<X509*>(keldon_array_get(chain, i));
        if (cert != nullptr && PEM_write_bio_X509(out.bio.get(), cert) == 1) {
            drain_to(out.bio.get(), out.file.p);
        }
        BIO_reset(out.bio.get());
    }
    return new_name_string(out.name.p);
}

keldon_string* keldon_cert_save_key(EVP_PKEY* key) noexcept {
    if (key == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    new_store_file out;
    if (!out.open(KELDON_CERT_KEY_SUFFIX)) {
        return nullptr;
    }
    if (PEM_write_bio_PrivateKey(out.bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        drain_to(out.bio.get(), out.file.p);
    }
    return new_name_string(out.name.p);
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
    return !pem.empty() ? keldon_string_append_bytes(text, pem.data(), pem.size()) : fail(EINVAL);
}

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
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        last = e;
    }
    ERR_clear_error();
    if (last == 0) {
        return 1;
    }
    if (text == nullptr) {
        return fail(EINVAL);
    }
    const char* reason = ERR_reason_error_string(last);
    char code[32];
    // OpenSSL 3 has no function texts: the middle part stays empty.
    std::snprintf(code, sizeof code, " - %lx", last);
    return keldon_string_append(text, reason != nullptr ? reason : "") && keldon_string_append(text, " - ") &&
           keldon_string_append(text, code);
}
