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
/// The shortest interval between verify codes, the one that a list without intervals gets. Each goes to every server
/// that has not answered, so a shorter one floods servers that are silent.
constexpr std::chrono::milliseconds shortest_retransmit{50};
/// Intervals beyond these cannot come before the longest time that an attempt is given has passed.
constexpr std::size_t max_retransmits = std::chrono::minutes(1) / shortest_retransmit;
/// Every syn carries the uuid, so a long one would make each of the thousands that a batch phase sends as long. A sound
/// service's uuid takes some 36 bytes.
constexpr std::size_t longest_uuid = 256;

const p2p_stun_config& usual() {
    static const p2p_stun_config defaults;
    return defaults;
}

/// The spacing of batch probes: 0 stands for the usual one. A longer one is cut to what still sends a phase's probes
/// for one address, a port of the device's or a socket of ours each, within the time that the attempt has to reach
/// the device, but never below the usual spacing, which a service has to allow for anyway.
std::uint32_t batch_spacing(std::uint32_t read, std::chrono::milliseconds create_time, std::uint32_t probes) {
    if (read == 0) return usual().send_packet_us;
    const auto within = std::chrono::duration_cast<std::chrono::microseconds>(create_time) / std::max(probes, 1U);
    const auto longest = std::max<std::uint64_t>(within.count(), usual().send_packet_us);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(read, shortest_send_packet_us, longest));
}

}  // namespace

std::chrono::milliseconds p2p_stun_config::read_after_try(kx::json_reader& answer) {
    return std::min<std::chrono::milliseconds>(read_duration(answer, "after_try"), longest_retry_wait);
}

bool p2p_stun_config::init_iot_config(const std::string& desc, const Json::Value& body) {
    kx::json_reader answer(body);
    if (!read_common(desc, "<init_stun_info>", answer, false)) return false;
    if (!within(desc, "<init_stun_info>", "uuid", uuid, longest_uuid)) return false;

    for (const Json::Value& element : answer.value("retransmit")) {
        if (retransmit.size() == max_retransmits) break;
        const std::chrono::milliseconds interval(answer.low32_of(element));
        if (interval.count() != 0) retransmit.push_back(std::max(interval, shortest_retransmit));
    }
    if (retransmit.empty()) retransmit.push_back(shortest_retransmit);

    mtu_size = answer.low32("mtu_size");
    pair_timeout = read_duration(answer, "pair_timeout");
    heartbeat_time = read_duration(answer, "heartbeat_time", usual().heartbeat_time);
    dev_heartbeat_timeout = read_duration(answer, "dev_heartbeat_timeout");
    client_heartbeat_timeout = read_timeout(answer, "client_heartbeat_timeout", usual().client_heartbeat_timeout);
    work_heartbeat_timeout = read_timeout(answer, "work_heartbeat_timeout", usual().work_heartbeat_timeout);
    // One interval serves the path before and while it carries streams.
    heartbeat_time = heartbeat_within(heartbeat_time, std::min(client_heartbeat_timeout, work_heartbeat_timeout));
    times_per_ip = answer.low32("times_per_ip");
    socket_number = answer.low32("socket_number");
    max_punch_same = answer.low32("max_punch_same");
    max_stream_per_stun = answer.low32("max_stream_per_stun");
    easy_punch_count_same_time = answer.low32("easy_punch_count_same_time");
    batch_punch_interval_time = std::min<std::chrono::seconds>(
        std::chrono::seconds(answer.low32("batch_punch_interval_time")), longest_retry_wait);
    recv_buf_per_stream = answer.low32("recv_buf_per_stream");

    // The batch phase would otherwise take every descriptor that the host has left, and fail the host's own files.
    const std::uint32_t allowed = std::min(global_config::instance().max_fd_number, kx::platform::spare_socket_limit());
    if (allowed < socket_number) {
        KX_LOG_TO(log, warn, "sdk-net ", desc, "<init_stun_info>, set_max_fd_from_{}_to_{}", socket_number, allowed);
        socket_number = allowed;
    }
    send_packet_us = batch_spacing(answer.low32("send_packet_us"), create_time, std::max(times_per_ip, socket_number));
    return answer.ok();
}

}  // namespace kx_p2p_v1
