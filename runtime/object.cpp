/*
 * Keeps reference-counted objects and the registries, locks and keyed attachments built on them.
 * keldon_object_new fills the header and picks a registry, keldon_object_set_destructor enters the
 * object there, and the last keldon_object_release runs the destructor, frees the attachments,
 * drops the key registry, leaves the registry and gives back the memory, in that order. Destroying
 * a registry releases its remaining members, so a scope's objects go together. Attachments are
 * values under integer keys; the object's key registry tells which keys exist and how their values
 * are freed.
 */
#include "runtime/object.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/text.h"

using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::fail_null;

namespace {

// Internal header bit: the object is currently listed in obj->registry. Release only
// touches the registry while this is set, so an object that was never listed (or left)
// does not reach into a registry that may be gone.
constexpr uint32_t kListed = 0x80000000u;

keldon_object* as_obj(void* p) noexcept {
    return static_cast<keldon_object*>(p);
}

bool has_mutex(const keldon_object* o) noexcept {
    return (o->flags & KELDON_OBJ_OWN_MUTEX) != 0;
}

// Holds an object's own mutex for a scope; objects without one need no lock.
class object_guard {
public:
    // Without a mutex o_ is null and ok_ true, so callers need no separate case. A false ok_ means
    // the lock failed and the protected fields must be left alone.
    explicit object_guard(keldon_object* o) noexcept
        : o_(has_mutex(o) ? o : nullptr), ok_(o_ == nullptr || pthread_mutex_lock(&o_->mutex.m) == 0) {}
    ~object_guard() { unlock(); }
    object_guard(const object_guard&) = delete;
    object_guard& operator=(const object_guard&) = delete;
    bool ok() const noexcept { return ok_; }
    // Gives the mutex back early; false when the unlock failed.
    bool unlock() noexcept {
        if (o_ != nullptr && ok_) {
            // Cleared first so that the destructor does not unlock a second time. From here on
            // ok() is false as well, so it tells about the lock only before this call.
            ok_ = false;
            return pthread_mutex_unlock(&o_->mutex.m) == 0;
        }
        return true;
    }

private:
    keldon_object* o_;
    bool ok_;
};

// Linear search by key; null for an unknown key and for a null registry or table alike. The result
// points into the vector's elements, so use it before entries are added or removed.
keldon_keyreg_entry* keyreg_entry(keldon_keyreg* reg, int32_t key) noexcept {
    if (reg == nullptr || reg->entries == nullptr) {
        return nullptr;
    }
    uint32_t n = reg->entries->count;
    auto* e = reinterpret_cast<keldon_keyreg_entry*>(reg->entries->elements);
    for (uint32_t i = 0; i < n; i++) {
        if (e[i].key == key) {
            return &e[i];
        }
    }
    return nullptr;
}

// Null both for an unknown key and for a key registered without a routine; in either case the
// callers leave the value alone.
keldon_key_free_fn free_routine_of(keldon_keyreg* reg, int32_t key) noexcept {
    keldon_keyreg_entry* e = keyreg_entry(reg, key);
    return e ? e->free : nullptr;
}

keldon_attachment* find_attachment(keldon_object* o, int32_t key) noexcept {
    keldon_vector* v = o->attachments;
    if (v == nullptr) {
        return nullptr;
    }
    auto* a = reinterpret_cast<keldon_attachment*>(v->elements);
    for (uint32_t i = 0; i < v->count; i++) {
        if (a[i].key == key) {
            return &a[i];
        }
    }
    return nullptr;
}

// Frees every attachment with the key registry's routines and drops the vector.
void free_attachments(keldon_object* o) noexcept {
    // Has to run while o->keyreg is still the registry the keys came from, since that supplies the
    // routines. Values without a routine are dropped unfreed.
    keldon_vector* v = o->attachments;
    if (v == nullptr) {
        return;
    }
    auto* a = reinterpret_cast<keldon_attachment*>(v->elements);
    for (uint32_t i = 0; i < v->count; i++) {
        if (a[i].value != nullptr) {
            if (keldon_key_free_fn f = free_routine_of(o->keyreg, a[i].key)) {
                f(a[i].value, o);
            }
        }
    }
    o->attachments = nullptr;
    keldon_object_release(v);
}

// The caller holds the registry's mutex. The search starts at the newest member, so recently
// entered objects are found quickly; -1 means not listed.
int32_t member_index(keldon_registry* reg, const void* obj) noexcept {
    keldon_array* m = reg->members;
    for (uint32_t i = m->count; i-- > 0;) {
        if (m->items[i] == obj) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Enters an object in its own registry.
int list_object(keldon_object* o) noexcept {
    if (!keldon_registry_add(o->registry, o)) {
        return 0;
    }
    o->flags |= kListed;
    return 1;
}

void unlist_object(keldon_object* o) noexcept {
    if (o->registry != nullptr && (o->flags & kListed)) {
        o->flags &= ~kListed;
        keldon::detail::error_keeper keep;
        // Passing 0 takes the object out of the array without releasing it: the caller is either
        // already destroying it or leaving it to its holders.
        keldon_registry_remove_ex(o->registry, o, 0);
    }
}

void registry_destroy(keldon_object* obj) {
    auto* reg = static_cast<keldon_registry*>(obj);
    keldon_array* m = reg->members;
    if (m == nullptr) {
        return;
    }
    // Newest first. A member's destruction may take further members out of the array
    // while this runs, so the last slot is read afresh each time.
    while (m->count > 0) {
        auto* member = as_obj(m->items[m->count - 1]);
        // The slot is given up before the release. With listed members A, B and C, C goes first;
        // if its destructor drops the last reference to B, B leaves the array itself and the next
        // round finds A.
        m->count--;
        // Members entered through keldon_registry_add may belong to another registry. For this
        // one's own, the link is cut so that their release does not search the array again.
        if (member->registry == reg) {
            member->registry = nullptr;
            member->flags &= ~kListed;
        }
        keldon_object_release(member);
    }
    reg->members = nullptr;
    keldon_object_release(m);
}

void keyreg_destroy(keldon_object* obj) {
    auto* reg = static_cast<keldon_keyreg*>(obj);
    if (reg->entries != nullptr) {
        keldon_object_release(reg->entries);
        reg->entries = nullptr;
    }
}

int keyreg_entry_free(void* element) {
    auto* e = static_cast<keldon_keyreg_entry*>(element);
    if (e->name != nullptr) {
        keldon_object_release(e->name);
        e->name = nullptr;
    }
    return 1;
}

}  // namespace

keldon_object* keldon_object_new(keldon_mempool* pool, uint32_t body_size, uint32_t flags) noexcept {
    // Widening body_size to size_t keeps header plus body from wrapping at 32 bits. Just the
    // header is filled in below; the body's contents are the caller's to set.
    auto* o =
        static_cast<keldon_object*>(keldon_mempool_alloc(pool, sizeof(keldon_object) + size_t{body_size}));
    if (o == nullptr) {
        return nullptr;
    }
    o->pool = pool;
    if (flags & KELDON_OBJ_UNREGISTERED) {
        o->registry = nullptr;
    } else {
        // The registry is noted here, but the object enters it later, in
        // keldon_object_set_destructor. Objects with their own mutex go to the base registry,
        // which threads share, the others to the current one.
        o->registry =
            keldon_thread_get_registry((flags & KELDON_OBJ_OWN_MUTEX) ? KELDON_BASE : KELDON_CURRENT);
    }
    o->destructor = nullptr;
    o->visit = nullptr;
    o->attachments = nullptr;
    o->keyreg = nullptr;
    o->refcount = 1;
    // Let through from a caller, kListed would send the release searching a registry that does not
    // list the object.
    o->flags = flags & ~kListed;
    o->body_size = body_size;
    if (flags & KELDON_OBJ_OWN_MUTEX) {
        if (!keldon_mutex_init(&o->mutex)) {
            // Freed directly, because keldon_object_release would have to lock the mutex that
            // could not be made.
            keldon_mempool_free(pool, o);
            return fail_null<keldon_object>(ENOLCK);
        }
    }
    return o;
}

int keldon_object_set_destructor(void* obj, keldon_destructor_fn destructor, keldon_visit_fn visit) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    object_guard g(o);
    if (!g.ok()) {
        return fail(ENOLCK);
    }
    // Stored before the listing, so both routines stay in place when that fails; the maker's
    // release then still runs the destructor.
    o->destructor = destructor;
    o->visit = visit;
    if (o->registry == nullptr) {
        return 1;
    }
    // The registry is locked without the object's own lock held: a registry takes its
    // members' locks while it releases them, and the two orders must not meet.
    if (!g.unlock()) {
        return fail(ENOLCK);
    }
    return list_object(o);
}

int keldon_object_retain(void* obj) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    // Atomic, and without the object's lock: holders on other threads (a list shared with
    // a worker thread, say) may release their references at the same moment, and objects
    // every request holds for a while (the server's key registry) would otherwise make
    // their lock one that every request takes twice.
    std::atomic_ref<int32_t>(o->refcount).fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int keldon_object_release(void* obj) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    // The count stays 1 while the object is destroyed, so a destructor that retains and
    // releases it meanwhile does not destroy it twice. Only the last release takes the
    // object's lock, for the destruction.
    std::atomic_ref<int32_t> count(o->refcount);
    // A failed exchange reloads n and the loop tests it again. With two holders at 2, one takes
    // the count to 1 and returns; the other then sees 1 and goes on to destroy. Acquire order
    // shows it what the first did before letting go.
    for (int32_t n = count.load(std::memory_order_acquire); n > 1;) {
        if (count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return 1;
        }
    }
    object_guard g(o);
    if (!g.ok()) {
        return fail(ENOLCK);
    }
    {
        // Destruction succeeds whatever the routines it runs report along the way.
        keldon::detail::error_keeper keep;
        // The order matters: the destructor may still use the attachments, these need the key
        // registry's routines, and the key registry goes after both.
        if (o->destructor != nullptr) {
            o->destructor(o);
        }
        free_attachments(o);
        if (o->keyreg != nullptr) {
            keldon_keyreg* kr = o->keyreg;
            o->keyreg = nullptr;
            keldon_object_release(kr);
        }
        unlist_object(o);
    }
    if (has_mutex(o)) {
        // A mutex must not be destroyed while locked, so the unlock comes first; if it fails, the
        // memory is kept.
        if (!g.unlock()) {
            return fail(ENOLCK);
        }
        pthread_mutex_destroy(&o->mutex.m);
    }
    count.store(0, std::memory_order_relaxed);
    keldon_mempool_free(o->pool, o);
    return 1;
}

namespace {
// Objects without their own mutex succeed at once.
template <int (*op)(pthread_mutex_t*)>
int mutex_op(void* obj) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    if (!has_mutex(o)) {
        return 1;
    }
    // Whatever the pthread code, the caller sees ENOLCK, so trylock reports a mutex held by
    // another thread in the same way.
    return op(&o->mutex.m) == 0 ? 1 : fail(ENOLCK);
}
}  // namespace

int keldon_object_lock(void* obj) noexcept {
    return mutex_op<pthread_mutex_lock>(obj);
}
int keldon_object_unlock(void* obj) noexcept {
    return mutex_op<pthread_mutex_unlock>(obj);
}
int keldon_object_trylock(void* obj) noexcept {
    return mutex_op<pthread_mutex_trylock>(obj);
}

int keldon_object_set_data(void* obj, int32_t key, void* value) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    if (keldon_attachment* a = find_attachment(o, key)) {
        // Storing the same pointer again must not free it, as it would still be attached.
        if (a->value != value) {
            void* old = a->value;
            // The new value is in place before the old one is freed, so a routine that looks up
            // the key finds the new one.
            a->value = value;
            if (old != nullptr) {
                if (keldon_key_free_fn f = free_routine_of(o->keyreg, key)) {
                    f(old, o);
                }
            }
        }
        return 1;
    }
    if (keyreg_entry(o->keyreg, key) == nullptr) {
        return fail(ENOENT);
    }
    if (o->attachments == nullptr) {
        // Taken from the object's own pool so that both last equally long, and unregistered
        // because free_attachments is what releases it.
        o->attachments =
            keldon_vector_new(o->pool, KELDON_OBJ_UNREGISTERED, sizeof(keldon_attachment), nullptr, nullptr);
        if (o->attachments == nullptr) {
            return 0;
        }
    }
    keldon_attachment a{key, value};
    return keldon_vector_append(o->attachments, &a);
}

void* keldon_object_get_data(void* obj, int32_t key) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail_null<void>(EINVAL);
    }
    if (keldon_attachment* a = find_attachment(o, key)) {
        // A null result needs a look at the last error: 0 for a stored null or a registered key
        // without a value, ENOENT for an unknown key. A non-null value leaves the last error as it
        // was.
        if (a->value == nullptr) {
            keldon_error_set(0);
        }
        return a->value;
    }
    keldon_error_set(keyreg_entry(o->keyreg, key) ? 0 : ENOENT);
    return nullptr;
}

int keldon_object_set_data_by_name(void* obj, const char* name, void* value) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr || name == nullptr || o->keyreg == nullptr) {
        return fail(EINVAL);
    }
    int32_t key = keldon_keyreg_find(o->keyreg, name);
    // Keys count up from 1, so a negative result means the search failed; its error is left for
    // the caller.
    return key < 0 ? 0 : keldon_object_set_data(o, key, value);
}

void* keldon_object_get_data_by_name(void* obj, const char* name) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr || name == nullptr || o->keyreg == nullptr) {
        return fail_null<void>(EINVAL);
    }
    int32_t key = keldon_keyreg_find(o->keyreg, name);
    return key < 0 ? nullptr : keldon_object_get_data(o, key);
}

int keldon_object_set_keyreg(void* obj, keldon_keyreg* keyreg) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    if (o->keyreg == keyreg) {
        return 1;
    }
    // Retained before anything is given up, so a failure leaves the object as it was.
    if (keyreg != nullptr && !keldon_object_retain(keyreg)) {
        return 0;
    }
    // The old keys mean nothing in another registry, so their values go now, while the old
    // registry is still there to supply the routines.
    free_attachments(o);
    keldon_keyreg* old = o->keyreg;
    o->keyreg = keyreg;
    if (old != nullptr) {
        keldon_object_release(old);
    }
    return 1;
}

int keldon_object_set_registered(void* obj, int value) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return fail(EINVAL);
    }
    object_guard g(o);
    if (!g.ok()) {
        return fail(ENOLCK);
    }
    bool unregistered = (o->flags & KELDON_OBJ_UNREGISTERED) != 0;
    // A non-zero value takes the object out of its registry and zero puts it back. Asking for the
    // present state succeeds without a change.
    if ((value != 0) == unregistered) {
        return 1;
    }
    if (value != 0) {
        unlist_object(o);
        o->flags |= KELDON_OBJ_UNREGISTERED;
        return 1;
    }
    // Objects created unregistered have no registry to return to; one taken out above keeps its
    // pointer and can be listed again.
    if (o->registry == nullptr) {
        return fail(EINVAL);
    }
    if (!list_object(o)) {
        return 0;
    }
    o->flags &= ~KELDON_OBJ_UNREGISTERED;
    return 1;
}

void keldon_object_set_flag8(void* obj, int on) noexcept {
    keldon_object* o = as_obj(obj);
    if (o == nullptr) {
        return;
    }
    if (on) {
        o->flags |= KELDON_OBJ_MARK;
    } else {
        o->flags &= ~KELDON_OBJ_MARK;
    }
}

int keldon_object_visit_item(void* item, keldon_visitor* visitor) noexcept {
    // An empty slot counts as visited, so callers can pass optional fields without testing them;
    // other results are reduced to 0 or 1.
    if (item == nullptr) {
        return 1;
    }
    return visitor->visit(item, visitor) != 0;
}

int keldon_object_visit_item_with(void* item, keldon_visit_fn routine) noexcept {
    if (item == nullptr) {
        return 1;
    }
    // The routine gets a null visitor and has to cope with that.
    return routine(item, nullptr) != 0;
}

// ---- registries ------------------------------------------------------------------------

keldon_registry* keldon_registry_new(keldon_mempool* pool) noexcept {
    // Never listed itself: its maker lets it go, and listing it in the base registry, which
    // every thread shares, would make each request's scope take that registry's lock and
    // walk its whole list twice.
    auto* reg =
        keldon::detail::new_object<keldon_registry>(pool, KELDON_OBJ_OWN_MUTEX | KELDON_OBJ_UNREGISTERED);
    if (reg == nullptr) {
        return nullptr;
    }
    reg->members = keldon_array_new(pool, KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    if (reg->members == nullptr || !keldon_object_set_destructor(reg, registry_destroy, nullptr)) {
        // The release may set an error of its own; the keeper preserves the one that explains the
        // failure.
        keldon::detail::error_keeper keep;
        keldon_object_release(reg);
        return nullptr;
    }
    return reg;
}

keldon_registry* keldon_registry_create() noexcept {
    return keldon_registry_new(keldon_thread_pool());
}

int keldon_registry_add(keldon_registry* reg, void* obj) noexcept {
    if (reg == nullptr || obj == nullptr) {
        return fail(EINVAL);
    }
    object_guard g(reg);
    if (!g.ok()) {
        return fail(ENOLCK);
    }
    // A second entry would make registry_destroy release the object twice.
    if (member_index(reg, obj) >= 0) {
        return fail(EEXIST);
    }
    return keldon_array_append(reg->members, obj);
}

int keldon_registry_remove_ex(keldon_registry* reg, void* obj, int release) noexcept {
    if (reg == nullptr) {
        return fail(EINVAL);
    }
    object_guard g(reg);
    if (!g.ok()) {
        return fail(ENOLCK);
    }
    int32_t i = member_index(reg, obj);
    if (i < 0) {
        return fail(ENOENT);
    }
    keldon_array_remove(reg->members, static_cast<uint32_t>(i));
    // Unlocked before the release, so the object's destruction does not run under the lock taken
    // here.
    g.unlock();
    if (release) {
        keldon_object* o = as_obj(obj);
        // The entry is gone already; with the bit left on, unlist_object would search for it
        // again.
        if (o->registry == reg) {
            o->flags &= ~kListed;
        }
        return keldon_object_release(obj);
    }
    return 1;
}

int keldon_registry_remove(keldon_registry* reg, void* obj) noexcept {
    return keldon_registry_remove_ex(reg, obj, 1);
}

int keldon_registry_contains(keldon_registry* reg, void* obj) noexcept {
    if (reg == nullptr) {
        return fail(EINVAL);
    }
    object_guard g(reg);
    if (!g.ok()) {
        return fail(ENOLCK);
    }
    return member_index(reg, obj) >= 0;
}

void keldon_registry_end_scope(keldon_registry*) noexcept {}

// ---- locks and mutexes -----------------------------------------------------------------

keldon_lock* keldon_lock_new(keldon_mempool* pool) noexcept {
    // A lock is a bare header with a mutex, so keldon_lock can add no fields while the body size
    // is 0. It gets no destructor here and is therefore not listed: its holder must release it.
    return static_cast<keldon_lock*>(keldon_object_new(pool, 0, KELDON_OBJ_OWN_MUTEX));
}

keldon_lock* keldon_lock_create() noexcept {
    return keldon_lock_new(keldon_thread_pool());
}

int keldon_lock_acquire(keldon_lock* lock) noexcept {
    return keldon_object_lock(lock);
}
int keldon_lock_release(keldon_lock* lock) noexcept {
    return keldon_object_unlock(lock);
}
int keldon_lock_try(keldon_lock* lock) noexcept {
    return keldon_object_trylock(lock);
}

int keldon_mutex_init(keldon_mutex* m) noexcept {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return 0;
    }
    // Recursive, because releasing a registry holds its mutex while a member's destruction may
    // take others out of it, which locks the same mutex again on this thread.
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutex_init(&m->m, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return rc == 0;
}

int keldon_mutex_lock(keldon_mutex* m) noexcept {
    return pthread_mutex_lock(&m->m) == 0;
}
int keldon_mutex_unlock(keldon_mutex* m) noexcept {
    return pthread_mutex_unlock(&m->m) == 0;
}
int keldon_mutex_trylock(keldon_mutex* m) noexcept {
    return pthread_mutex_trylock(&m->m) == 0;
}
int keldon_mutex_destroy(keldon_mutex* m) noexcept {
    // Returns the pthread code itself: here 0 is success, where the three calls above give 1.
    return pthread_mutex_destroy(&m->m);
}

// ---- key registries --------------------------------------------------------------------

keldon_keyreg* keldon_keyreg_new(keldon_mempool* pool, uint32_t flags) noexcept {
    auto* reg = keldon::detail::new_object<keldon_keyreg>(pool, flags);
    if (reg == nullptr) {
        return nullptr;
    }
    // Keeps 0 and negative numbers out of the keys, so -1 can report failure.
    reg->next_key = 1;
    reg->entries = keldon_vector_new(pool, KELDON_OBJ_UNREGISTERED, sizeof(keldon_keyreg_entry),
                                     keyreg_entry_free, nullptr);
    if (reg->entries == nullptr || !keldon_object_set_destructor(reg, keyreg_destroy, nullptr)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(reg);
        return nullptr;
    }
    return reg;
}

int32_t keldon_keyreg_register(keldon_keyreg* reg, const char* name, keldon_key_free_fn free) noexcept {
    if (reg == nullptr || name == nullptr) {
        return fail_index(EINVAL);
    }
    if (keldon_keyreg_find(reg, name) >= 0) {
        return fail_index(EEXIST);
    }
    keldon_keyreg_entry e{};
    e.name = keldon_string_new(reg->pool, KELDON_OBJ_UNREGISTERED, name);
    if (e.name == nullptr) {
        return -1;
    }
    e.key = reg->next_key;
    e.hash = keldon::detail::hash_nocase(name);
    e.free = free;
    if (!keldon_vector_append(reg->entries, &e)) {
        // No entry holds the name yet, so it is released here.
        keldon::detail::error_keeper keep;
        keldon_object_release(e.name);
        return -1;
    }
    // Counts up after the append has succeeded, so a failed attempt uses no number. The first key
    // is 1, the next 2, and a removed key's number is not given out again.
    return reg->next_key++;
}

int32_t keldon_keyreg_find(keldon_keyreg* reg, const char* name) noexcept {
    if (reg == nullptr || name == nullptr) {
        return fail_index(EINVAL);
    }
    int32_t hash = keldon::detail::hash_nocase(name);
    uint32_t n = reg->entries->count;
    auto* e = reinterpret_cast<keldon_keyreg_entry*>(reg->entries->elements);
    for (uint32_t i = 0; i < n; i++) {
        // The hash is a quick filter and strcmp decides, so names that differ in case alone stay
        // separate keys.
        if (e[i].hash == hash && std::strcmp(keldon_string_cstr(e[i].name), name) == 0) {
            return e[i].key;
        }
    }
    return fail_index(ENOENT);
}

int keldon_keyreg_has(keldon_keyreg* reg, int32_t key) noexcept {
    return keyreg_entry(reg, key) != nullptr;
}

keldon_key_free_fn keldon_keyreg_free_routine(keldon_keyreg* reg, int32_t key) noexcept {
    if (reg == nullptr) {
        keldon_error_set(EINVAL);
        return nullptr;
    }
    keldon_keyreg_entry* e = keyreg_entry(reg, key);
    if (e == nullptr) {
        keldon_error_set(ERANGE);
        return nullptr;
    }
    // A null from here leaves the last error untouched and means the key was registered without a
    // routine; an unknown key gives ERANGE.
    return e->free;
}

int keldon_keyreg_remove(keldon_keyreg* reg, int32_t key) noexcept {
    if (reg == nullptr) {
        return fail(EINVAL);
    }
    keldon_keyreg_entry* e = keyreg_entry(reg, key);
    if (e == nullptr) {
        return fail(ERANGE);
    }
    auto* first = reinterpret_cast<keldon_keyreg_entry*>(reg->entries->elements);
    // The distance from the first element is the index: the third entry gives 2. Values attached
    // under the key stay in their objects, but free_routine_of finds no routine for them any more.
    return keldon_vector_remove(reg->entries, static_cast<uint32_t>(e - first));
}
