#pragma once

#include <vector>

#include "v1/tunnel/attempt_config.h"

namespace kx_p2p_v1 {

using batch_target = udp::endpoint;

/// The settings of one punch attempt, and what its sockets have learned from the punch servers.
struct p2p_stun_config : attempt_config {
    /// The intervals between verify codes, 50 ms at least; the last one repeats.
    std::vector<std::chrono::milliseconds> retransmit;
    std::uint32_t mtu_size = 1400;
    std::chrono::milliseconds pair_timeout{5000};
    std::chrono::milliseconds heartbeat_time{1000};
    std::chrono::milliseconds dev_heartbeat_timeout{60'000};
    /// The silence that ends a path without streams, and one with streams: 10 minutes at most.
    std::chrono::milliseconds client_heartbeat_timeout{5000};
    std::chrono::milliseconds work_heartbeat_timeout{5000};
    /// The spacing of batch probes: 100 at least, and at most what sends a phase's probes within `create_time`.
    std::uint32_t send_packet_us = 200;
    /// How many of the device's ports the batch-port phase tries.
    std::uint32_t times_per_ip = 2000;
    /// How many extra sockets the batch-fd phase opens.
    std::uint32_t socket_number = 2000;
    std::uint32_t max_punch_same = 2;
    std::uint32_t max_stream_per_stun = 0xffffffff;
    std::uint32_t easy_punch_count_same_time = 32;
    std::chrono::seconds batch_punch_interval_time{60};
    std::uint32_t recv_buf_per_stream = 524288;

    /// Addresses of a device whose NAT changes ports for each destination, so that its port has to be guessed.
    std::vector<batch_target> batch_port_targets;
    /// Addresses of a device whose NAT keeps its port, so that it can find one of many sockets of ours.
    std::vector<batch_target> batch_fd_targets;

    /// Whether the service's answer is usable. `desc` begins the log lines.
    bool init_iot_config(const std::string& desc, const Json::Value& body);

    /// How long an answer without servers asks the session to wait before its next attempt; 0 when it names no time.
    static std::chrono::milliseconds read_after_try(kx::json_reader& answer);
};

}  // namespace kx_p2p_v1
