// Small pieces the gateways share.
#pragma once

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/object.h"

namespace keldon::detail {

// A pool of its own on the heap, listed in no registry: what it holds outlives the request
// or task that made it (a request's registry releases what it lists when it ends). One
// reference for the caller; null with the pool's error.
inline keldon_mempool* unlisted_pool() noexcept {
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    if (pool != nullptr) {
        error_keeper keep;
        keldon_object_set_registered(pool, 1);
    }
    return pool;
}

}  // namespace keldon::detail
