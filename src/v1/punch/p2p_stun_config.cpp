#include "v1/punch/p2p_stun_config.h"

#include <algorithm>

#include "common/global_config.h"
#include "common/log.h"
#include "platform/platform.h"

namespace kx_p2p_v1 {
namespace {

/// The pace of the batch phases at most twice the usual one. A faster one floods the device's network and keeps the
/// thread of every current session busy.
constexpr std::uint32_t shortest_send_packet_us = 100;
/// The longest spacing of complex attempts. The spacing outlives the answer that set it, so a longer one would keep
/// every later session of the process from complex punching.
constexpr std::chrono::seconds longest_batch_punch_interval = std::chrono::hours(1);

const p2p_stun_config& usual() {
    static const p2p_stun_config defaults;
    return defaults;
}

}  // namespace

bool p2p_stun_config::init_iot_config(const std::string& desc, const Json::Value& body) {
    kx::json_reader answer(body);
    if (!read_common(desc, "<init_stun_info>", answer, false)) return false;

    for (const Json::Value& element : answer.value("retransmit")) {
        if (const std::uint32_t interval = answer.low32_of(element); interval != 0) retransmit.emplace_back(interval);
    }
    if (retransmit.empty()) retransmit.emplace_back(50);

    mtu_size = answer.low32("mtu_size");
    pair_timeout = read_duration(answer, "pair_timeout");
    heartbeat_time = read_duration(answer, "heartbeat_time", usual().heartbeat_time);
    dev_heartbeat_timeout = read_duration(answer, "dev_heartbeat_timeout");
    client_heartbeat_timeout = read_timeout(answer, "client_heartbeat_timeout", usual().client_heartbeat_timeout);
    work_heartbeat_timeout = read_timeout(answer, "work_heartbeat_timeout", usual().work_heartbeat_timeout);
    // One interval serves the path before and while it carries streams.
    heartbeat_time = heartbeat_within(heartbeat_time, std::min(client_heartbeat_timeout, work_heartbeat_timeout));
    send_packet_us = answer.low32("send_packet_us");
    send_packet_us = send_packet_us == 0 ? usual().send_packet_us : std::max(send_packet_us, shortest_send_packet_us);
    times_per_ip = answer.low32("times_per_ip");
    socket_number = answer.low32("socket_number");
    max_punch_same = answer.low32("max_punch_same");
    max_stream_per_stun = answer.low32("max_stream_per_stun");
    easy_punch_count_same_time = answer.low32("easy_punch_count_same_time");
    batch_punch_interval_time = std::min<std::chrono::seconds>(
        std::chrono::seconds(answer.low32("batch_punch_interval_time")), longest_batch_punch_interval);
    recv_buf_per_stream = answer.low32("recv_buf_per_stream");

    // The batch phase would otherwise take every descriptor that the host has left, and fail the host's own files.
    const std::uint32_t allowed =
        std::min(global_config::instance().max_fd_number, kx::platform::descriptor_limit() / 2);
    if (allowed < socket_number) {
        KX_LOG_TO(log, warn, "sdk-net ", desc, "<init_stun_info>, set_max_fd_from_{}_to_{}", socket_number, allowed);
        socket_number = allowed;
    }
    return answer.ok();
}

}  // namespace kx_p2p_v1
