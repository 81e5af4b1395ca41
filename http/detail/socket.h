// Engine-internal time base of the socket layer and the streams over it.
#pragma once

#include <time.h>

#include <cstdint>

namespace keldon::detail {

// Milliseconds of CLOCK_MONOTONIC, wrapping modulo 2^32 (take differences unsigned).
// Time-outs of sockets and streams count in these: the tick clock moves in whole seconds,
// which would stretch a 100 ms time-out to a second under trickling input.
inline uint32_t monotonic_ms() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

}  // namespace keldon::detail
