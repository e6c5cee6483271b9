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

const p2p_stun_config& usual() {
    static const p2p_stun_config defaults;
    return defaults;
}

}  // namespace

std::chrono::milliseconds p2p_stun_config::read_after_try(kx::json_reader& answer) {
    return std::min<std::chrono::milliseconds>(read_duration(answer, "after_try"), longest_retry_wait);
}

bool p2p_stun_config::init_iot_config(const std::string& desc, const Json::Value& body) {
    kx::json_reader answer(body);
    if (!read_common(desc, "<init_stun_info>", answer, false)) return false;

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
    send_packet_us = answer.low32("send_packet_us");
    send_packet_us = send_packet_us == 0 ? usual().send_packet_us : std::max(send_packet_us, shortest_send_packet_us);
    times_per_ip = answer.low32("times_per_ip");
    socket_number = answer.low32("socket_number");
    max_punch_same = answer.low32("max_punch_same");
    max_stream_per_stun = answer.low32("max_stream_per_stun");
    easy_punch_count_same_time = answer.low32("easy_punch_count_same_time");
    batch_punch_interval_time = std::min<std::chrono::seconds>(
        std::chrono::seconds(answer.low32("batch_punch_interval_time")), longest_retry_wait);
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
