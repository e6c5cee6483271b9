#pragma once

#include "v1/tunnel/attempt_config.h"

namespace kx_p2p_v1 {

/// The settings of one relay attempt. "Free" is a relay that waits for a connection; "work" is one that carries it.
struct p2p_turn_config : attempt_config {
    std::chrono::milliseconds free_heartbeat_time{40'000};
    std::chrono::milliseconds free_heartbeat_timeout{60'000};
    std::chrono::milliseconds work_heartbeat_time{1000};
    std::chrono::milliseconds work_heartbeat_timeout{5000};
    kx::outside_text id;

    /// Whether the service's answer is usable. `desc` begins the log lines.
    bool init_iot_config(const std::string& desc, const Json::Value& body);
};

}  // namespace kx_p2p_v1
