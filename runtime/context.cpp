#include "runtime/context.h"

#include <pthread.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/dll.h"
#include "runtime/file.h"
#include "runtime/process.h"
#include "runtime/thread.h"

namespace {

pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
bool g_key_ok = false;
// The calling thread's context, mirrored from the key's slot: every last error and pool
// lookup reads it, and a thread-local read is a single load where the key's is a call.
// The key stays for its destructor, which frees the context when the thread ends.
thread_local keldon_thread_context* t_context = nullptr;

// Both places at once; false when the key refused the value.
bool install(keldon_thread_context* c) noexcept {
    if (pthread_setspecific(g_key, c) != 0) {
        return false;
    }
    t_context = c;
    return true;
}

void context_destroy(keldon_object* obj) {
    auto* c = static_cast<keldon_thread_context*>(obj);
    // The order is fixed: scopes before the pools their objects live in.
    if (c->registry) {
        keldon_object_release(c->registry);
    }
    if (c->pool) {
        keldon_object_release(c->pool);
    }
    if (c->base_registry) {
        keldon_object_release(c->base_registry);
    }
    if (c->base_pool) {
        keldon_object_release(c->base_pool);
    }
    c->registry = nullptr;
    c->pool = nullptr;
    c->base_registry = nullptr;
    c->base_pool = nullptr;
}

int context_visit(void* obj, keldon_visitor* v) {
    auto* c = static_cast<keldon_thread_context*>(obj);
    void* items[] = {c->registry, c->pool, c->base_registry, c->base_pool};
    for (void* item : items) {
        if (!keldon_object_visit_item(item, v)) {
            return 0;
        }
    }
    return 1;
}

// The key's destructor runs at thread exit with the slot already cleared; the
// context it receives is released from there.
void key_destructor(void* value) {
    t_context = nullptr;
    if (value != nullptr) {
        keldon_object_release(value);
    }
}

void make_key() {
    g_key_ok = pthread_key_create(&g_key, key_destructor) == 0;
}

bool key_ready() {
    pthread_once(&g_key_once, make_key);
    return g_key_ok;
}

keldon_thread_context* current() noexcept {
    return t_context;
}

// Replaces one of the context's references: retain the new, store, release the old.
template <class T>
void swap_ref(T*& slot, T* value) noexcept {
    if (slot == value) {
        return;
    }
    if (value != nullptr) {
        keldon_object_retain(value);
    }
    T* old = slot;
    slot = value;
    if (old != nullptr) {
        keldon::detail::error_keeper keep;
        keldon_object_release(old);
    }
}

constexpr const char* kLibraryTexts[] = {
    "Operating system related error",
    "Operation timed out",
    "Cannot perorfm operation on a virtual host",
    "Bad internal session parameter",
    "Internal session error",
    "Unknown error",
    "Bad URI",
    "Parsing error",
    "Error in external process",
    "Host not found",
    "Host found but no suitable data found",
};

}  // namespace

keldon_thread_context* keldon_thread_context_new(keldon_mempool* pool) noexcept {
    // Never listed: a context must not be released by the scope of the thread that
    // happens to create it.
    auto* c = keldon::detail::new_object<keldon_thread_context>(pool, KELDON_OBJ_UNREGISTERED);
    if (c == nullptr) {
        return nullptr;
    }
    c->pool = nullptr;
    c->registry = nullptr;
    c->base_pool = nullptr;
    c->base_registry = nullptr;
    c->last_error = 0;
    c->saved_errno = 0;
    keldon_object_set_destructor(c, context_destroy, context_visit);
    return c;
}

int keldon_thread_context_ensure() noexcept {
    if (!key_ready()) {
        return 0;
    }
    if (current() != nullptr) {
        return 1;
    }
    keldon_thread_context* c = keldon_thread_context_new(nullptr);
    if (c == nullptr) {
        return 0;
    }
    if (!install(c)) {
        keldon_object_release(c);
        return 0;
    }
    return 1;
}

int keldon_thread_set_context(keldon_thread_context* ctx, int report) noexcept {
    if (!key_ready() || !install(ctx)) {
        if (report) {
            keldon_error_set(KELDON_ERR_OS);
        }
        return 0;
    }
    return 1;
}

keldon_thread_context* keldon_thread_context_get() noexcept {
    return current();
}

void keldon_thread_context_free() noexcept {
    keldon_thread_context* c = current();
    if (c == nullptr) {
        return;
    }
    install(nullptr);
    keldon_object_release(c);
}

keldon_mempool* keldon_thread_get_pool(int which) noexcept {
    keldon_thread_context* c = current();
    if (c == nullptr) {
        return nullptr;
    }
    return which ? c->pool : c->base_pool;
}

keldon_mempool* keldon_thread_pool() noexcept {
    return keldon_thread_get_pool(KELDON_CURRENT);
}

void keldon_thread_set_pool(keldon_mempool* pool, int which) noexcept {
    if (keldon_thread_context* c = current()) {
        swap_ref(which ? c->pool : c->base_pool, pool);
    }
}

keldon_registry* keldon_thread_get_registry(int which) noexcept {
    keldon_thread_context* c = current();
    if (c == nullptr) {
        return nullptr;
    }
    return which ? c->registry : c->base_registry;
}

void keldon_thread_set_registry(keldon_registry* reg, int which) noexcept {
    if (keldon_thread_context* c = current()) {
        swap_ref(which ? c->registry : c->base_registry, reg);
    }
}

keldon_mempool* keldon_thread_push_pool(uint32_t flags) noexcept {
    keldon_thread_context* c = current();
    if (c == nullptr) {
        return keldon::detail::fail_null<keldon_mempool>(EINVAL);
    }
    keldon_mempool* mp = keldon_mempool_new(c->pool, 0, flags);
    if (mp == nullptr) {
        return nullptr;
    }
    // The context takes over the creation reference and keeps the one it held on the
    // parent until the matching pop: the parent must outlive the pool inside it.
    c->pool = mp;
    return mp;
}

void keldon_thread_pop_pool() noexcept {
    keldon_thread_context* c = current();
    if (c == nullptr || c->pool == nullptr) {
        return;
    }
    keldon_mempool* popped = c->pool;
    c->pool = popped->pool;
    keldon::detail::error_keeper keep;
    keldon_object_release(popped);
}

void* keldon_thread_alloc(uint32_t size) noexcept {
    return keldon_mempool_alloc(keldon_thread_pool(), size);
}

void* keldon_thread_realloc(void* block, uint32_t old_size, uint32_t new_size) noexcept {
    return keldon_mempool_realloc(keldon_thread_pool(), block, old_size, new_size);
}

void keldon_thread_free(void* block) noexcept {
    keldon_mempool_free(keldon_thread_pool(), block);
}

void keldon_error_set(int32_t code) noexcept {
    int saved = errno;
    if (keldon_thread_context* c = current()) {
        c->last_error = code;
        c->saved_errno = saved;
    }
    errno = saved;
}

int32_t keldon_error_get() noexcept {
    keldon_thread_context* c = current();
    return c ? c->last_error : 0;
}

void keldon_error_text(int32_t code, char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0) {
        return;
    }
    const char* text = nullptr;
    char own[256];
    if (code >= KELDON_ERR_OS && code <= KELDON_ERR_NO_DATA) {
        text = kLibraryTexts[code - KELDON_ERR_OS];
    } else {
        // GNU strerror_r gives a message, or "Unknown error N" for values it lacks.
        char tmp[256];
        const char* msg = strerror_r(code, tmp, sizeof tmp);
        char probe[64];
        std::snprintf(probe, sizeof probe, "Unknown error %d", code);
        if (msg == nullptr || std::strcmp(msg, probe) == 0) {
            std::snprintf(own, sizeof own, "Error #%u", static_cast<unsigned>(code));
            text = own;
        } else {
            text = msg;
        }
    }
    std::snprintf(buf, size, "%s", text);
}

void keldon_error_last_text(char* buf, size_t size) noexcept {
    keldon_error_text(keldon_error_get(), buf, size);
}

int keldon_init() noexcept {
    keldon_dll_init();
    std::setlocale(LC_ALL, "C");
    keldon_clock_init();
    keldon_os_init();
    if (!keldon_os_install_wake_signal()) {
        return 0;
    }
    // The standard generator serves only non-secret choices; tokens use the OS source.
    keldon_date now{};
    keldon_date_now(&now);
    srand(static_cast<unsigned>((now.minute + 1) * (now.second + 1) * now.yearday));
    if (!keldon_thread_context_ensure()) {
        return 0;
    }
    keldon_process_init();
    return 1;
}

void keldon_cleanup() noexcept {
    keldon_process_cleanup();
}
