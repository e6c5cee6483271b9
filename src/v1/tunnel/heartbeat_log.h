#pragma once

#include <chrono>

namespace kx_p2p_v1 {

/// Keeps a path's heartbeats to one log line in 15 seconds.
class heartbeat_log {
public:
    bool due() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(15)) return false;
        last_ = now;
        return true;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace kx_p2p_v1
