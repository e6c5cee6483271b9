// The frames of the signalling connection: an 8-byte header, a JSON head and a body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/outside_text.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

inline constexpr std::string_view subscription_url = "/usr/sub_dev_state";
inline constexpr std::string_view punch_url = "/iot/p2p/punch";

/// Valid during the callback only.
struct call_response {
    /// Empty when the call ended without an answer.
    std::string_view head;
    std::string_view body;
    /// Null for an answer.
    const char* err_text = nullptr;
    int seq = 0;
};

struct call_param {
    /// 0 for a message that expects no answer of its own.
    int seq = 0;
    std::string type = "req";
    std::string url;
    std::string body;
    std::string did;
    std::function<void(const call_response&)> callback;

    net_msg packer_msg() const;
};

net_msg iot_heart_beat();

struct iot_frame {
    std::string_view head;
    std::string_view body;
};

/// Hands each complete frame in `received` to `handle` and consumes it. Returns 0, -39 for a frame of 16 MiB or more,
/// or the first result of `handle` that is not 0.
int cut_iot_frames(byte_buffer& received, const std::function<int(const iot_frame&)>& handle);

struct iot_head {
    kx::outside_text url;
    kx::outside_text act;
    kx::outside_text ret;
    int seq = 0;
};

/// Empty for a head that is malformed.
std::optional<iot_head> parse_iot_head(std::string_view text);

/// Device id to 0 (online), -51 (asleep), -22 (offline) or -37 (not yet reported).
using device_statuses = std::map<std::string, int>;

enum class push_body { valid, unreadable, malformed };

/// Gives the statuses of the devices in `watched`, those that the connection has asked for; the others are passed over.
/// A body that holds more values than a push for them could mean is unreadable.
push_body parse_device_statuses(std::string_view body, const device_statuses& watched, device_statuses& statuses);

}  // namespace kx_p2p_v1
