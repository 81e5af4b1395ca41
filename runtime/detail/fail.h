// One-line failure helpers: set the thread's last error and return the failure value.
#pragma once

#include <cstdint>

#include "runtime/context.h"

namespace keldon::detail {

inline int fail(int32_t err) noexcept {
    keldon_error_set(err);
    return 0;
}

template <class T>
inline T* fail_null(int32_t err) noexcept {
    keldon_error_set(err);
    return nullptr;
}

inline int32_t fail_index(int32_t err, int32_t result = -1) noexcept {
    keldon_error_set(err);
    return result;
}

// Object creation in the object's pool; the header and body come back uninitialised.
template <class T>
inline T* new_object(keldon_mempool* pool, uint32_t flags) noexcept {
    static_assert(sizeof(T) >= sizeof(keldon_object));
    return static_cast<T*>(keldon_object_new(pool, sizeof(T) - sizeof(keldon_object), flags));
}

// Keeps the caller's last error across cleanup calls that may set their own.
class error_keeper {
public:
    error_keeper() noexcept : saved_(keldon_error_get()) {}
    ~error_keeper() { keldon_error_set(saved_); }
    error_keeper(const error_keeper&) = delete;
    error_keeper& operator=(const error_keeper&) = delete;

private:
    int32_t saved_;
};

}  // namespace keldon::detail
