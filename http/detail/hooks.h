// Engine-internal access to hook lists for the output chain, which walks two lists as one.
#pragma once

#include <cstdint>

#include "http/hooks.h"
#include "runtime/array.h"

namespace keldon::detail {

// Puts the list in run order when an add left it unsorted; the first runner sorts under a
// process-wide guard and the others see the finished order. 1, or 0 with ENOLCK.
int hooks_prepare(keldon_hooks* list) noexcept;

// The entries in run order, valid once hooks_prepare succeeded.
inline const keldon_hook* hooks_entries(const keldon_hooks* list) noexcept {
    return reinterpret_cast<const keldon_hook*>(list->entries->elements);
}

inline uint32_t hooks_size(const keldon_hooks* list) noexcept {
    return list->entries->count;
}

}  // namespace keldon::detail
