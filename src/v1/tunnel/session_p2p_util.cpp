#include "v1/tunnel/session_p2p_util.h"

#include "common/json.h"
#include "common/log.h"
#include "common/service_bits.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::int32_t highest_remote_port = 65534;

std::uint16_t convert_app_protocol_to_dev_protocol(std::string_view name) {
    return kx::find_service(name).device_bit;
}

std::uint16_t choose_automatically(std::uint16_t offered) {
    for (const std::string_view name : {"https", "http", "media", "65000"}) {
        if (const std::uint16_t bit = convert_app_protocol_to_dev_protocol(name); (offered & bit) != 0) return bit;
    }
    KX_LOG_ERROR("[handle_protocol], not_find_https_or_http_or_media_in_protoco_because_app_is_auto");
    return 0;
}

std::uint16_t choose_by_name(std::uint16_t offered, std::string_view name) {
    const std::uint16_t bit = convert_app_protocol_to_dev_protocol(name);
    if (bit == 0) {
        KX_LOG_ERROR("[handle_protocol], convert_app_protocol_to_dev_protocol_failed, app:{}", name);
    } else if ((offered & bit) == 0) {
        KX_LOG_ERROR("[handle_protocol], not_find_app_protocol_in_dev_protocol");
    }
    return offered & bit;
}

}  // namespace

int handle_protocol(std::uint16_t device_protocols, std::string_view app_protocol, std::uint16_t& chosen) {
    chosen = 0;
    if (device_protocols == 0) {
        KX_LOG_ERROR("[handle_protocol], dev_protocol_is_0");
    } else if (app_protocol == "auto") {
        chosen = choose_automatically(device_protocols);
    } else {
        chosen = choose_by_name(device_protocols, app_protocol);
    }
    return chosen != 0 ? kx_p2p_success : kx_p2p_protocol_err;
}

int session_p2p_util::send_to_local_client(const envelope& message) const {
    if (message.payload.empty()) return kx_p2p_fail;
    byte_buffer bytes;
    if (bytes.reserve(message.payload.size()) != kx_p2p_success) return kx_p2p_alloc_error;
    bytes.append(message.payload);
    return send_to_local_client(std::move(bytes));
}

int session_p2p_util::send_to_local_client(byte_buffer bytes) const {
    if (!task_.local || bytes.empty()) return kx_p2p_fail;
    return task_.local->send_to_app(std::move(bytes));
}

net_msg session_p2p_util::build_protocol(std::uint16_t protocol, bool relay, std::int32_t remote_port) {
    if (protocol == convert_app_protocol_to_dev_protocol("65000") && remote_port >= 1 &&
        remote_port <= highest_remote_port) {
        KX_LOG_TO(log, warn, "sdk-net ", std::to_string(remote_port), "<65000>, change protocol to remote_port");
        protocol = static_cast<std::uint16_t>(remote_port);
    }
    byte_buffer payload;
    kx::append_little(payload, protocol);
    return make_message(relay ? message_type::relay_protocol : message_type::stream_protocol, payload.unread());
}

net_msg session_p2p_util::build_end(std::uint32_t conv, const std::string& punch_uuid) {
    Json::Value body;
    body["conv"] = conv;
    body["uuid"] = punch_uuid;
    return make_message(message_type::end, kx::to_bytes(kx::styled_json(body)));
}

net_msg session_p2p_util::build_change(const std::string& relay_uuid) {
    Json::Value body;
    body["uuid"] = relay_uuid;
    return make_message(message_type::change, kx::to_bytes(kx::styled_json(body)));
}

}  // namespace kx_p2p_v1
