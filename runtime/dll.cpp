/*
 * Wraps dlopen, dlsym and dlclose so that a failure comes back as a plain result plus the thread's
 * last error. Opening and lookup check their arguments first, then construct a loader_lock, which
 * makes the shared lock on demand, and go on only when held() is true. The lock is released as the
 * function returns, after dlerror's text has been copied out. On every failing path that has a
 * message, the message is written before the last error is set.
 */
#include "runtime/dll.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/object.h"

namespace {

constexpr const char* kCreateFailed = "Can't create the DLL mutex";
constexpr const char* kLockFailed = "Can't lock the DLL mutex";

// The loader lock: made once by the first user, kept for the life of the process.
pthread_mutex_t g_guard = PTHREAD_MUTEX_INITIALIZER;
keldon_mutex g_lock;
bool g_lock_made = false;

// The text goes through "%s" so that a percent sign in a loader message is not taken for a format;
// snprintf cuts and terminates it within size.
void put(char* message, uint32_t size, const char* text) noexcept {
    if (message != nullptr && size > 0) {
        std::snprintf(message, size, "%s", text != nullptr ? text : "");
    }
}

// Holds the loader lock; on failure the message is already written.
class loader_lock {
public:
    loader_lock(char* message, uint32_t size) noexcept {
        if (!make()) {
            put(message, size, kCreateFailed);
            return;
        }
        // A failed lock leaves held_ false, so the destructor does not unlock what this thread
        // never locked.
        if (!keldon_mutex_lock(&g_lock)) {
            put(message, size, kLockFailed);
            return;
        }
        held_ = true;
    }
    ~loader_lock() {
        if (held_) {
            keldon_mutex_unlock(&g_lock);
        }
    }
    loader_lock(const loader_lock&) = delete;
    loader_lock& operator=(const loader_lock&) = delete;
    bool held() const noexcept { return held_; }

private:
    // Two first users must not both make the lock; a failed attempt is tried again later.
    static bool make() noexcept {
        // g_guard is statically initialised and so needs no first-use step of its own. g_lock_made
        // is read and written only while it is held.
        if (pthread_mutex_lock(&g_guard) != 0) {
            return false;
        }
        if (!g_lock_made) {
            g_lock_made = keldon_mutex_init(&g_lock) != 0;
        }
        bool made = g_lock_made;
        pthread_mutex_unlock(&g_guard);
        return made;
    }
    bool held_ = false;
};

}  // namespace

int keldon_dll_init() noexcept {
    return 1;
}

int keldon_dll_open(void** handle, const char* path, char* message, uint32_t size) noexcept {
    if (handle == nullptr || path == nullptr) {
        if (handle != nullptr) {
            *handle = nullptr;
        }
        put(message, size, std::strerror(EINVAL));
        return keldon::detail::fail(EINVAL);
    }
    *handle = nullptr;
    loader_lock lock(message, size);
    if (!lock.held()) {
        return keldon::detail::fail(ENOLCK);
    }
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        put(message, size, dlerror());
        return keldon::detail::fail(KELDON_ERR_OS);
    }
    *handle = h;
    return 1;
}

void* keldon_dll_symbol(void* handle, const char* name, char* message, uint32_t size) noexcept {
    // A null handle would mean the global scope to the loader, not a library.
    if (handle == nullptr || name == nullptr) {
        put(message, size, std::strerror(EINVAL));
        return keldon::detail::fail_null<void>(EINVAL);
    }
    loader_lock lock(message, size);
    if (!lock.held()) {
        return keldon::detail::fail_null<void>(ENOLCK);
    }
    // Drops any older loader message. A defined symbol may itself be null, so after dlsym only a
    // non-null dlerror tells a failed lookup from a null value.
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* text = dlerror();
        if (text != nullptr) {
            put(message, size, text);
            return keldon::detail::fail_null<void>(KELDON_ERR_OS);
        }
        keldon_error_set(0);
    }
    return address;
}

int keldon_dll_close(void* handle) noexcept {
    if (handle == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    int result = dlclose(handle);
    if (result != 0) {
        keldon_error_set(KELDON_ERR_OS);
    }
    return result;
}
