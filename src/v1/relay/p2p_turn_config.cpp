#include "v1/relay/p2p_turn_config.h"

namespace kx_p2p_v1 {

bool p2p_turn_config::init_iot_config(const std::string& desc, const Json::Value& body) {
    kx::json_reader answer(body);
    if (!read_common(desc, "<init_turn_info>", answer, true)) return false;
    free_heartbeat_time = read_duration(answer, "free_heartbeat_time");
    free_heartbeat_timeout = read_duration(answer, "free_heartbeat_timeout");
    work_heartbeat_time = read_duration(answer, "work_heartbeat_time");
    work_heartbeat_timeout = read_duration(answer, "work_heartbeat_timeout");
    id = answer.text("id");
    return answer.ok();
}

}  // namespace kx_p2p_v1
