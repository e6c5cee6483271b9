// The datagrams with which a punch socket looks for the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "v1/punch/p2p_stun_config.h"
#include "v1/tunnel/envelope.h"

namespace kx_p2p_v1 {

/// Empty unless `ip` is an IPv4 literal and the port is not 0.
std::optional<udp::endpoint> ipv4_endpoint(const std::string& ip, std::uint16_t port);

/// Identifies and orders addresses; 0 for one that cannot be punched.
std::uint64_t endpoint_key(const udp::endpoint& address);

/// "ip:port".
std::string address_text(const udp::endpoint& address);

net_msg build_verify_code(const p2p_stun_config& config, const udp::endpoint& server);
net_msg build_reply(const p2p_stun_config& config, const udp::endpoint& server);
net_msg build_syn(const p2p_stun_config& config, std::uint32_t socket_id, const udp::endpoint& target);

struct syn_ack {
    // Copied from the syn that it answers.
    std::uint32_t socket_id;
    udp::endpoint target;

    std::uint16_t device_protocols;
};

std::optional<syn_ack> parse_syn_ack(byte_view payload);

struct address_report {
    /// Compared between the servers.
    udp::endpoint first;
    /// Where the server sees the device.
    udp::endpoint candidate;
};

std::optional<address_report> parse_address_report(byte_view payload);

}  // namespace kx_p2p_v1
