// Scoped hold of a library object's own mutex, for the engine's objects that other threads
// reach (server, connections).
#pragma once

#include <pthread.h>

#include "runtime/detail/fail.h"
#include "runtime/object.h"

namespace keldon::detail {

// Locks in the constructor; ok() tells whether the lock was taken. Unlocking keeps the
// caller's last error.
class object_lock {
public:
    explicit object_lock(void* obj) noexcept : obj_(obj), ok_(keldon_object_lock(obj) == 1) {}
    ~object_lock() {
        if (ok_) {
            error_keeper keep;
            keldon_object_unlock(obj_);
        }
    }
    object_lock(const object_lock&) = delete;
    object_lock& operator=(const object_lock&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    void* obj_;
    bool ok_;
};

// Holds a pthread read-write lock for a scope, shared or exclusive; ok() tells whether
// it was taken (a null lock is never taken).
class rw_lock {
public:
    rw_lock(pthread_rwlock_t* lock, bool exclusive) noexcept
        : lock_(lock),
          ok_(lock != nullptr &&
              (exclusive ? pthread_rwlock_wrlock(lock) : pthread_rwlock_rdlock(lock)) == 0) {}
    ~rw_lock() {
        if (ok_) {
            pthread_rwlock_unlock(lock_);
        }
    }
    rw_lock(const rw_lock&) = delete;
    rw_lock& operator=(const rw_lock&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    pthread_rwlock_t* lock_;
    bool ok_;
};

}  // namespace keldon::detail
