// Reference-counted library objects with keyed attachments, live-object registries,
// locks and key registries.
//
// Every library object begins with a keldon_object header; its body follows directly.
// Object types derive from keldon_object, so a pointer to any of them is a pointer to
// its header. All operations set the calling thread's last error on failure
// (runtime/context.h); none throws.
#pragma once

#include <pthread.h>

#include <cstdint>

struct keldon_mempool;
struct keldon_registry;
struct keldon_keyreg;
struct keldon_vector;
struct keldon_object;
struct keldon_visitor;

// Creation flags; the library interprets these three bits and stores the rest.
inline constexpr uint32_t KELDON_OBJ_OWN_MUTEX = 1;     // own recursive mutex, listed in the base registry
inline constexpr uint32_t KELDON_OBJ_UNREGISTERED = 4;  // never enters a live-object registry
inline constexpr uint32_t KELDON_OBJ_MARK = 8;          // marker without effect inside the library

// A recursive pthread mutex.
struct keldon_mutex {
    pthread_mutex_t m;
};

using keldon_destructor_fn = void (*)(keldon_object* obj);
// Visits one owned item; 0 stops the walk.
using keldon_visit_fn = int (*)(void* item, keldon_visitor* visitor);
// Frees one contained item; the result is ignored. keldon_object_release fits.
using keldon_free_fn = int (*)(void* item);
// Frees one attachment value of an object.
using keldon_key_free_fn = void (*)(void* value, keldon_object* owner);

// First word is the per-item routine; callers may put their own data behind it.
struct keldon_visitor {
    keldon_visit_fn visit;
};

struct alignas(8) keldon_object {
    uint32_t body_size;
    keldon_mutex mutex;  // initialised only with KELDON_OBJ_OWN_MUTEX
    int32_t refcount;    // 1 at creation, 0 once destroyed; changed atomically
    keldon_mempool* pool;
    keldon_registry* registry;
    uint32_t flags;
    keldon_destructor_fn destructor;
    keldon_visit_fn visit;
    keldon_vector* attachments;  // of keldon_attachment; created on first attachment
    keldon_keyreg* keyreg;
};
static_assert(sizeof(keldon_object) % 8 == 0, "bodies follow the header 8-byte aligned");

struct keldon_attachment {
    int32_t key;
    void* value;
};

// Allocates header and body from the pool (null: the heap), count 1. The body is not
// cleared. With KELDON_OBJ_OWN_MUTEX the object will be listed in the thread's base
// registry, else in its current one, once keldon_object_set_destructor runs.
// Null on failure: the pool's error, or ENOLCK when the mutex cannot be made.
keldon_object* keldon_object_new(keldon_mempool* pool, uint32_t body_size, uint32_t flags) noexcept;

// Stores the class routines and enters the object in its registry. 1/0; EINVAL for a
// null object; EEXIST when already listed (the routines are stored all the same).
int keldon_object_set_destructor(void* obj, keldon_destructor_fn destructor, keldon_visit_fn visit) noexcept;

// 1/0; EINVAL for null. Holders on different threads may retain and release one object
// at the same time, with or without its mutex; the count changes atomically, without the
// object's lock.
int keldon_object_retain(void* obj) noexcept;
// Drops one reference; the last one runs the destructor under the object's lock, frees
// the attachments, drops the key registry, leaves the registry and gives the block back.
// 1/0 as retain (ENOLCK when the last release cannot take the object's mutex).
int keldon_object_release(void* obj) noexcept;

// The header mutex; objects without one succeed at once. 1/0: EINVAL, ENOLCK (also a
// busy mutex for trylock).
int keldon_object_lock(void* obj) noexcept;
int keldon_object_unlock(void* obj) noexcept;
int keldon_object_trylock(void* obj) noexcept;

// Attaches a value under a key of the object's key registry, freeing a previous value
// with the key's free routine (not when it is the same value). 1/0: EINVAL, ENOENT for
// an unregistered key (the value stays with the caller).
int keldon_object_set_data(void* obj, int32_t key, void* value) noexcept;
// Borrowed value; null with last error 0 when nothing is attached, ENOENT for an
// unregistered key, EINVAL for a null object.
void* keldon_object_get_data(void* obj, int32_t key) noexcept;
// The same by key name; EINVAL also for a null name or a missing key registry.
int keldon_object_set_data_by_name(void* obj, const char* name, void* value) noexcept;
void* keldon_object_get_data_by_name(void* obj, const char* name) noexcept;

// Replaces the key registry (retained), freeing every current attachment with the old
// registry's routines. 1/0: EINVAL, ENOLCK.
int keldon_object_set_keyreg(void* obj, keldon_keyreg* keyreg) noexcept;

// value 1: leave the registry (no release) and set KELDON_OBJ_UNREGISTERED; value 0:
// enter it again and clear the flag. EINVAL for an object that never had a registry.
int keldon_object_set_registered(void* obj, int value) noexcept;

// Sets or clears KELDON_OBJ_MARK; a null object is ignored.
void keldon_object_set_flag8(void* obj, int on) noexcept;

// Per-item routines for visit routines of containers: a null item counts as visited.
int keldon_object_visit_item(void* item, keldon_visitor* visitor) noexcept;
int keldon_object_visit_item_with(void* item, keldon_visit_fn routine) noexcept;

// ---- live-object registries ----------------------------------------------------------

struct keldon_array;

// Lists live objects without holding references; its last release releases every
// object still listed once, newest first, and detaches the survivors.
struct keldon_registry : keldon_object {
    keldon_array* members;
};

// A registry with its own mutex, itself listed in no registry: its maker releases it.
keldon_registry* keldon_registry_new(keldon_mempool* pool) noexcept;
keldon_registry* keldon_registry_create() noexcept;
// 1/0: EINVAL, EEXIST when already listed.
int keldon_registry_add(keldon_registry* reg, void* obj) noexcept;
// Removes the object (searching from the newest), releasing it when asked. 1/0:
// EINVAL, ENOENT.
int keldon_registry_remove_ex(keldon_registry* reg, void* obj, int release) noexcept;
int keldon_registry_remove(keldon_registry* reg, void* obj) noexcept;
// 1 when listed; 0 otherwise (EINVAL for a null registry).
int keldon_registry_contains(keldon_registry* reg, void* obj) noexcept;
// Marks the end of a request's scope; does nothing.
void keldon_registry_end_scope(keldon_registry* reg) noexcept;

// ---- locks and mutexes ---------------------------------------------------------------

// An object with its own mutex and an empty body; release it with keldon_object_release.
struct keldon_lock : keldon_object {};

keldon_lock* keldon_lock_new(keldon_mempool* pool) noexcept;
keldon_lock* keldon_lock_create() noexcept;
int keldon_lock_acquire(keldon_lock* lock) noexcept;
int keldon_lock_release(keldon_lock* lock) noexcept;
int keldon_lock_try(keldon_lock* lock) noexcept;

// 1 on success, 0 on failure.
int keldon_mutex_init(keldon_mutex* m) noexcept;
int keldon_mutex_lock(keldon_mutex* m) noexcept;
int keldon_mutex_unlock(keldon_mutex* m) noexcept;
int keldon_mutex_trylock(keldon_mutex* m) noexcept;
// The pthread result.
int keldon_mutex_destroy(keldon_mutex* m) noexcept;

// ---- key registries ------------------------------------------------------------------

struct keldon_string;

struct keldon_keyreg_entry {
    keldon_string* name;
    int32_t key;
    int32_t hash;
    keldon_key_free_fn free;
};

// Named integer keys (from 1) with free routines. Filled at start-up from one thread,
// read afterwards without locking.
struct keldon_keyreg : keldon_object {
    keldon_vector* entries;  // of keldon_keyreg_entry
    int32_t next_key;
};

keldon_keyreg* keldon_keyreg_new(keldon_mempool* pool, uint32_t flags) noexcept;
// The new key, or -1: EINVAL, EEXIST for a name already registered.
int32_t keldon_keyreg_register(keldon_keyreg* reg, const char* name, keldon_key_free_fn free) noexcept;
// Exact, case-sensitive lookup. The key, or -1: EINVAL, ENOENT.
int32_t keldon_keyreg_find(keldon_keyreg* reg, const char* name) noexcept;
// 1 when registered; sets no error.
int keldon_keyreg_has(keldon_keyreg* reg, int32_t key) noexcept;
// The key's free routine or null: EINVAL, ERANGE for an absent key.
keldon_key_free_fn keldon_keyreg_free_routine(keldon_keyreg* reg, int32_t key) noexcept;
// 1/0: EINVAL, ERANGE for an absent key.
int keldon_keyreg_remove(keldon_keyreg* reg, int32_t key) noexcept;
