#include "common/error_code.h"

#include <array>
#include <cstddef>

namespace kx {
namespace {

/// Indexed by the negated code.
constexpr std::array texts = {
    "kx_p2p_success",
    "kx_p2p_fail",
    "kx_p2p_unknown",
    "kx_p2p_parse_json_err",
    "kx_p2p_init_log_fail",
    "kx_p2p_alloc_error",
    "kx_p2p_param_err",
    "kx_p2p_session_err",
    "kx_p2p_session_not_found",
    "kx_p2p_encript_error",
    "kx_p2p_decript_error",
    "kx_p2p_device_version_error",
    "kx_p2p_frame_head_size_incorrect",
    "kx_p2p_head_size_too_big",
    "kx_p2p_proto_serialize_fail",
    "kx_p2p_proto_parse_fail",
    "kx_p2p_uuid_not_equal",
    "kx_p2p_already_success",
    "kx_p2p_protocol_empty",
    "kx_p2p_protocol_not_find",
    "kx_p2p_extend_size_error",
    "kx_p2p_udp_recv_error",
    "kx_p2p_id_offline",
    "kx_p2p_app_stopped",
    "kx_p2p_local_server_start_failed",
    "kx_p2p_iot_error",
    "kx_p2p_turn_error",
    "kx_p2p_stun_error",
    "kx_p2p_lan_error",
    "kx_p2p_timeout",
    "kx_p2p_stun_server_or_host_empty",
    "kx_p2p_id_err",
    "kx_p2p_sid_error",
    "kx_p2p_wrong_id",
    "kx_iot_domain_not_found",
    "kx_p2p_iot_closed",
    "kx_p2p_class_not_found",
    "kx_p2p_uninitialized",
    "kx_p2p_not_found",
    "kx_p2p_body_size_bigger_than_16m",
    "kx_p2p_unknown_type",
    "kx_p2p_business_error",
    "kx_p2p_recv_ok_not_from_fd0",
    "kx_p2p_recv_candidate_not_from_fd0",
    "kx_p2p_config_is_null",
    "kx_p2p_end_ack",
    "kx_p2p_change_ack",
    "kx_p2p_json_head_param_error",
    "kx_p2p_iot_router_empty",
    "kx_p2p_ctx_err",
    "kx_p2p_protocol_err",
    "kx_p2p_id_sleep_online",
    "kx_p2p_wakeup_error",
};
static_assert(texts.size() == 1 - kx_p2p_wakeup_error);

}  // namespace

const char* error_text(int code) {
    if (code > kx_p2p_success || code < kx_p2p_wakeup_error) return "unknown_error";
    return texts[static_cast<std::size_t>(-code)];
}

}  // namespace kx
