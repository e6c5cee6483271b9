#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

struct server_info {
    std::string ip;
    std::uint16_t port = 0;
    /// For a relay server, how long its connection waits before it starts.
    std::chrono::milliseconds time{};

    // What a punch server has said.
    bool answered = false;
    bool address_reported = false;
    udp::endpoint first_address;
    udp::endpoint candidate_address;

    std::string text() const { return ip + ":" + std::to_string(port); }
};

/// What the service's answers for a relay attempt and for a punch attempt have in common. Once an answer has a usable
/// server, every key that it leaves out reads as 0 and not as the default.
struct attempt_config {
    std::vector<server_info> server_list;
    /// How long the attempt may take to reach the device.
    std::chrono::milliseconds create_time{5000};
    bool report_log = false;
    std::string uuid;
    /// Proves to the servers that we are the client whom the service announced.
    std::uint64_t random = 0;

protected:
    static std::chrono::milliseconds read_duration(kx::json_reader& answer, std::string_view key) {
        return std::chrono::milliseconds(answer.low32(key));
    }
    /// A wait on the way to the device. A longer one would hold the application's call for the mapping for as long.
    static std::chrono::milliseconds read_delay(kx::json_reader& answer, std::string_view key) {
        return std::min<std::chrono::milliseconds>(read_duration(answer, key), std::chrono::minutes(1));
    }

    /// Appends the answer's servers and reads the members above. `desc` and `step` are for the log.
    bool read_common(const std::string& desc, std::string_view step, kx::json_reader& answer, bool with_delays);
};

}  // namespace kx_p2p_v1
