// Small pieces shared by the ACME areas: the records' library objects (on the heap, never
// in a registry, so that a release really frees them and nothing piles up in a pool while
// an order polls), dictionary lookups, and a scoped hold of a library lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/date.h"
#include "runtime/detail/string_view.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

struct keldon_acme_client;

namespace keldon::detail {

// Steps judge their answers: outside 2xx, unless the request gave an ACME error already,
// the client's problem becomes the detail "HTTP status N" with ACME error 8. True for 2xx.
bool acme_answer_ok(keldon_acme_client* client, uint16_t status, int32_t* acme_error) noexcept;

inline keldon_string* acme_string(const char* text = "") noexcept {
    return keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, text != nullptr ? text : "");
}

inline keldon_strmap* acme_dictionary() noexcept {
    return keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 1);
}

inline keldon_time* acme_now() noexcept {
    keldon_time* t = keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED);
    if (t != nullptr && !keldon_time_now(t)) {
        keldon_object_release(t);
        return nullptr;
    }
    return t;
}

// Releases a held object and forgets it.
template <class T>
inline void acme_drop(T*& p) noexcept {
    if (p != nullptr) {
        keldon_object_release(p);
        p = nullptr;
    }
}

// Sets the string (made when missing). 1/0.
inline int acme_set(keldon_string*& s, std::string_view text) noexcept {
    if (s == nullptr && (s = acme_string()) == nullptr) {
        return 0;
    }
    keldon_string_clear(s);
    return keldon_string_append_bytes(s, text.data(), text.size());
}

// The first value of the name in a dictionary; empty when absent.
inline std::string_view acme_value(const keldon_strmap* d, const char* name) noexcept {
    return view(d != nullptr ? keldon_strmap_get_raw(d, name) : nullptr);
}

inline bool acme_has(const keldon_strmap* d, const char* name) noexcept {
    return d != nullptr && keldon_strmap_get_raw(d, name) != nullptr;
}

// Empties a dictionary (made when missing). 1/0.
inline int acme_clear(keldon_strmap*& d) noexcept {
    if (d == nullptr) {
        return (d = acme_dictionary()) != nullptr;
    }
    return keldon_strmap_count(d) == 0 || keldon_strmap_remove(d, 0, keldon_strmap_count(d));
}

// Holds a library lock for a scope; held() tells whether it was taken.
class acme_locked {
public:
    explicit acme_locked(keldon_lock* lock) noexcept
        : lock_(lock), held_(lock != nullptr && keldon_lock_acquire(lock) != 0) {}
    ~acme_locked() {
        if (held_) {
            keldon_lock_release(lock_);
        }
    }
    acme_locked(const acme_locked&) = delete;
    acme_locked& operator=(const acme_locked&) = delete;
    bool held() const noexcept { return held_; }

private:
    keldon_lock* lock_;
    bool held_;
};

}  // namespace keldon::detail
