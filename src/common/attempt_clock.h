#pragma once

#include <chrono>
#include <cstdint>

namespace kx {

/// Every time in an attempt's history counts from its start.
class attempt_clock {
public:
    std::uint32_t elapsed_ms() const {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kx
