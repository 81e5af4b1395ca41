// Small helpers for the engine's objects: clearing a new object's body, dropping a
// reference that may be null, and dropping one at the end of a scope.
#pragma once

#include <cstring>
#include <type_traits>

#include "runtime/detail/fail.h"
#include "runtime/object.h"

namespace keldon::detail {

// Zeroes everything of a new object behind its header (the header is the allocator's).
template <class T>
inline void clear_body(T* obj) noexcept {
    static_assert(std::is_base_of_v<keldon_object, T> && sizeof(T) >= sizeof(keldon_object));
    std::memset(static_cast<keldon_object*>(obj) + 1, 0, sizeof(T) - sizeof(keldon_object));
}

// Drops a reference; null is nothing to drop.
inline void release(void* obj) noexcept {
    if (obj != nullptr) {
        keldon_object_release(obj);
    }
}

// Drops a reference when it goes, keeping the caller's last error.
template <class T>
class released {
public:
    explicit released(T* obj) noexcept : obj_(obj) {}
    ~released() {
        if (obj_ != nullptr) {
            error_keeper keep;
            keldon_object_release(obj_);
        }
    }
    released(const released&) = delete;
    released& operator=(const released&) = delete;
    T* get() const noexcept { return obj_; }

private:
    T* obj_;
};

}  // namespace keldon::detail
