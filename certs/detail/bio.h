// OpenSSL memory buffers as the key store and the certificate facts use them: held for a
// scope, and the bytes written to one so far.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace keldon::detail {

struct bio_free {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// Frees the buffer at the end of the scope.
using bio_holder = std::unique_ptr<BIO, bio_free>;

// A new empty memory buffer (null when none could be made).
inline bio_holder new_memory_bio() noexcept {
    return bio_holder(BIO_new(BIO_s_mem()));
}

// The bytes a memory buffer holds; empty when it holds none. Valid until it changes.
inline std::string_view bio_bytes(BIO* bio) noexcept {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string_view(data, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace keldon::detail
