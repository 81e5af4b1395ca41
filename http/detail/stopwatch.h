// Real milliseconds since a start, for waits that share one time-out: the tick clock moves
// in whole seconds, far too coarse for head lines.
#pragma once

#include <chrono>
#include <cstdint>

namespace keldon::detail {

class stopwatch {
public:
    stopwatch() noexcept : start_(std::chrono::steady_clock::now()) {}
    uint64_t spent() const noexcept {
        auto d = std::chrono::steady_clock::now() - start_;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    // What is left of timeout_ms; 0 once it has passed.
    uint32_t left(uint32_t timeout_ms) const noexcept {
        uint64_t s = spent();
        return s >= timeout_ms ? 0 : static_cast<uint32_t>(timeout_ms - s);
    }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace keldon::detail
