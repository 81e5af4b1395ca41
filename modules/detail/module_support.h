// Small pieces the request modules share: their keys in the registries, the pool of a
// module's object, copies of texts and address ranges into arrays, the keyed record of an
// object, and texts and lists read from a configuration section (the walks over its
// elements are the configuration readers', server/detail/conf_read.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "runtime/array.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/detail/conf_read.h"
#include "server/module.h"

namespace keldon::detail {

// Flags of what a module keeps for its server or host: never listed in a registry, so it
// lives as long as its owner.
inline constexpr uint32_t kModuleDataFlags = KELDON_OBJ_UNREGISTERED;

// Registers the module's record under the name and keeps the key it got. 1/0 with the
// registry's error.
inline int register_key(keldon_keyreg* registry, const char* name, keldon_key_free_fn free,
                        int32_t* key) noexcept {
    *key = keldon_keyreg_register(registry, name, free);
    return *key >= 0 ? 1 : 0;
}

// register_key in the level's registry (a member of keldon_module_registries), as a
// module's install routine does. 1/0; EINVAL without registries.
inline int install_key(keldon_module_registries* registries, keldon_keyreg* keldon_module_registries::*level,
                       const char* name, keldon_key_free_fn free, int32_t* key) noexcept {
    return registries == nullptr ? fail(EINVAL) : register_key(registries->*level, name, free, key);
}

// Gives a request whose answer goes inside another response (an included file, an error
// page) the client's headers, without Range and If-Range: those are for the outer
// response, and a part of the inner one would be sent as the whole. 1/0.
inline int copy_headers_for_part(keldon_request* inner, keldon_request* from) noexcept {
    return keldon_request_copy_headers(inner, from) && keldon_request_remove_header(inner, "Range") &&
           keldon_request_remove_header(inner, "If-Range");
}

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

// Makes a zeroed record of T in the pool of the object (server or host), lets fill(record,
// pool) make its parts and attaches it under the key; when either fails the record goes to
// free_fn (which copes with parts not made). 1/0; EINVAL without an object.
template <class T, class F>
int attach_pool_record(void* object, int32_t key, keldon_key_free_fn free_fn, F&& fill) noexcept {
    static_assert(std::is_trivial_v<T>, "a pool record is a plain C record");
    if (object == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = pool_of(object);
    auto* record = static_cast<T*>(keldon_mempool_alloc(pool, sizeof(T)));
    if (record == nullptr) {
        return 0;
    }
    std::memset(record, 0, sizeof(T));
    if (!fill(record, pool) || !keldon_object_set_data(object, key, record)) {
        error_keeper keep;
        free_fn(record, static_cast<keldon_object*>(object));
        return 0;
    }
    return 1;
}

// Reads a host's section with read(stored), which gives false on failure and sets stored
// once it kept anything; only then is the routine hooked into the phase. 1/0; ENOMEM when
// reading ran out of memory.
template <class F>
int configure_hooked(keldon_host* host, int phase, int32_t priority, keldon_hook_fn routine,
                     F&& read) noexcept {
    bool stored = false;
    try {
        if (!read(stored)) {
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    return stored ? keldon_host_add_hook(host, phase, priority, routine) : 1;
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

// Appends the address range the text names, made in the array's pool. 1/0: ERANGE when the
// text is no range, else the range's or the array's error.
inline int append_range(keldon_array* list, const char* text) noexcept {
    keldon_iprange* range = keldon_iprange_new(list->pool, kModuleDataFlags, text);
    if (range == nullptr) {
        return 0;
    }
    if (!keldon_array_append(list, range)) {
        error_keeper keep;
        keldon_object_release(range);
        return 0;
    }
    return 1;
}

// Replaces an optional text of a module's record with a copy made in the pool; null or ""
// leaves none. 1/0 with the string's error (the old text then stays).
inline int replace_text(keldon_string** slot, keldon_mempool* pool, const char* text) noexcept {
    keldon_string* copy = nullptr;
    if (text != nullptr && *text != '\0') {
        copy = keldon_string_new(pool, kModuleDataFlags, text);
        if (copy == nullptr) {
            return 0;
        }
    }
    release_all(*slot);
    *slot = copy;
    return 1;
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

// Reads the texts of section/item@N below the cursor (as virtual paths when vpath; empty
// ones skipped) and hands each to the adder; false at the first adder that fails.
template <class F>
bool read_text_list(keldon_conf_cursor* cursor, const char* section, const char* item, bool vpath, F&& add) {
    return conf_in_section(cursor, section, [&] {
        return conf_each_element(cursor, item, [&] {
            keldon_string* text = text_or_null(cursor, nullptr, vpath);
            if (text == nullptr) {
                return true;
            }
            bool ok = add(keldon_string_cstr(text)) != 0;
            error_keeper keep;
            keldon_object_release(text);
            return ok;
        });
    });
}

// The same for lists of virtual paths.
template <class F>
bool read_vpath_list(keldon_conf_cursor* cursor, const char* section, const char* item, F&& add) {
    return read_text_list(cursor, section, item, true, add);
}

}  // namespace keldon::detail
