#include "v1/relay/p2p_turn_config.h"

namespace kx_p2p_v1 {
namespace {

/// The verify message to each relay server carries the id, and the change message of each connection that moves to a
/// punched path carries the uuid. A sound service's are some dozens of bytes long; at this bound the verify messages of
/// one answer queue at most 2 MiB for its servers, however slowly they read.
constexpr std::size_t longest_text = 64 * 1024;

const p2p_turn_config& usual() {
    static const p2p_turn_config defaults;
    return defaults;
}

}  // namespace

bool p2p_turn_config::init_iot_config(const std::string& desc, const Json::Value& body) {
    kx::json_reader answer(body);
    if (!read_common(desc, "<init_turn_info>", answer, true)) return false;
    free_heartbeat_timeout = read_timeout(answer, "free_heartbeat_timeout", usual().free_heartbeat_timeout);
    free_heartbeat_time = heartbeat_within(read_duration(answer, "free_heartbeat_time", usual().free_heartbeat_time),
                                           free_heartbeat_timeout);
    work_heartbeat_timeout = read_timeout(answer, "work_heartbeat_timeout", usual().work_heartbeat_timeout);
    work_heartbeat_time = heartbeat_within(read_duration(answer, "work_heartbeat_time", usual().work_heartbeat_time),
                                           work_heartbeat_timeout);
    id = kx::outside_text(answer.text("id"));
    if (!within(desc, "<init_turn_info>", "uuid", uuid, longest_text)) return false;
    return within(desc, "<init_turn_info>", "id", id, longest_text) && answer.ok();
}

}  // namespace kx_p2p_v1
