// Small pieces the request modules share: the pool of a module's object, copies of texts
// into arrays of strings, the keyed record of an object, and walks over repeated elements
// of a configuration section.
#pragma once

#include <cstdint>

#include "runtime/array.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "server/config.h"

namespace keldon::detail {

// Flags of what a module keeps for its server or host: never listed in a registry, so it
// lives as long as its owner.
inline constexpr uint32_t kModuleDataFlags = KELDON_OBJ_UNREGISTERED;

// Releases each library object given that is not null.
template <class... T>
void release_all(T*... objects) noexcept {
    ((objects != nullptr ? static_cast<void>(keldon_object_release(objects)) : static_cast<void>(0)), ...);
}

// Gives a record's block back to its owner's pool (where it was allocated).
inline void free_block(keldon_object* owner, void* block) noexcept {
    keldon_mempool_free(owner != nullptr ? owner->pool : nullptr, block);
}

// The pool a module's object (server or host) was made in; its records live there too.
inline keldon_mempool* pool_of(void* object) noexcept {
    return static_cast<keldon_object*>(object)->pool;
}

// The value attached to the object under the key, or null (also before install); the
// caller's last error is kept, since a missing record is an ordinary answer.
template <class T>
T* record_of(void* object, int32_t key) noexcept {
    if (object == nullptr || key < 0) {
        return nullptr;
    }
    error_keeper keep;
    return static_cast<T*>(keldon_object_get_data(object, key));
}

// Appends a copy of the text made in the array's pool (never registered: it lives as long
// as the array). 1/0 with the string's or the array's error.
inline int append_copy(keldon_array* list, const char* text) noexcept {
    keldon_string* copy = keldon_string_new(list->pool, kModuleDataFlags, text);
    if (copy == nullptr) {
        return 0;
    }
    if (!keldon_array_append(list, copy)) {
        error_keeper keep;
        keldon_object_release(copy);
        return 0;
    }
    return 1;
}

// Runs the body inside each element name@0, name@1 ... below the cursor until one is
// missing; stops at the first body that returns false. False when a body did.
template <class F>
bool each_element(keldon_conf_cursor* cursor, const char* name, F&& body) {
    for (int32_t i = 0; keldon_conf_enter_existing(cursor, name, i); ++i) {
        bool go_on = body();
        keldon_conf_leave(cursor);
        if (!go_on) {
            return false;
        }
    }
    return true;
}

// Runs the body inside the child element when it exists; true without it.
template <class F>
bool in_section(keldon_conf_cursor* cursor, const char* section, F&& body) {
    if (!keldon_conf_enter_existing(cursor, section, 0)) {
        return true;
    }
    bool ok = body();
    keldon_conf_leave(cursor);
    return ok;
}

// The text of the element under the cursor (or of its child name) as a new string, null
// when it is missing or empty.
inline keldon_string* text_or_null(keldon_conf_cursor* cursor, const char* name, bool vpath) noexcept {
    keldon_string* s = nullptr;
    int ok = vpath ? keldon_conf_get_vpath(cursor, name, &s, nullptr)
                   : keldon_conf_get_string(cursor, name, &s, nullptr);
    if (ok && s != nullptr && keldon_string_length(s) > 0) {
        return s;
    }
    if (s != nullptr) {
        keldon_object_release(s);
    }
    return nullptr;
}

// Reads section/item@N below the cursor as virtual paths (empty ones skipped) and hands
// each to the adder; false at the first adder that fails.
template <class F>
bool read_vpath_list(keldon_conf_cursor* cursor, const char* section, const char* item, F&& add) {
    return in_section(cursor, section, [&] {
        return each_element(cursor, item, [&] {
            keldon_string* path = text_or_null(cursor, nullptr, true);
            if (path == nullptr) {
                return true;
            }
            bool ok = add(keldon_string_cstr(path)) != 0;
            error_keeper keep;
            keldon_object_release(path);
            return ok;
        });
    });
}

}  // namespace keldon::detail
