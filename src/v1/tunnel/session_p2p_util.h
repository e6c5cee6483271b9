// What a relay and a stream do alike for the connection that they carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "v1/tunnel/envelope.h"
#include "v1/tunnel/local_connection.h"

namespace kx_p2p_v1 {

/// The service that a port mapping asks for.
struct service_request {
    std::string protocol;
    /// The device's port for the service "65000".
    std::int32_t remote_port = 0;
};

/// Both in the device's service bits.
struct service_choice {
    std::uint16_t device_protocols = 0;
    std::uint16_t chosen_protocol = 0;
};

/// Picks the requested service among those that the device offers. Returns 0, or -50 with `chosen` 0.
int handle_protocol(std::uint16_t device_protocols, std::string_view app_protocol, std::uint16_t& chosen);

class session_p2p_util {
public:
    void init(tunnel_task task) { task_ = std::move(task); }
    const tunnel_task& task() const { return task_; }

    /// Copies the message's payload for the application. -1 without a connection and for an empty message, -5.
    int send_to_local_client(const envelope& message) const;
    /// -1 without a connection and for no bytes.
    int send_to_local_client(byte_buffer bytes) const;

    static net_msg build_protocol(std::uint16_t protocol, bool relay, std::int32_t remote_port);
    static net_msg build_end(std::uint32_t conv, const std::string& punch_uuid);
    static net_msg build_change(const std::string& relay_uuid);

private:
    tunnel_task task_;
};

}  // namespace kx_p2p_v1
