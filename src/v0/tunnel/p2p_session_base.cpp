#include "v0/tunnel/p2p_session_base.h"

#include <algorithm>
#include <array>

#include "common/service_bits.h"

namespace kx_p2p {

const char* call_by_name(call_by reason) {
    constexpr std::array names = {
        "CALL_BY_STOP",
        "CALL_BY_SERVER",
        "CALL_BY_IOT",
        "CALL_BY_TURN",
        "CALL_BY_STUN",
        "CALL_BY_LAN",
        "CALL_BY_TIMEOUT",
        "CALL_BY_LOCAL_ERROR",
        "CALL_BY_TURN_ERROR",
        "CALL_BY_TURN_SERVER_LIST_EMPTY",
        "CALL_BY_GET_TURN_ADDR_FAIL",
        "CALL_BY_MULTICAST_FAIL",
        "CALL_BY_UNKNOWN",
    };
    return names[std::min(static_cast<std::size_t>(reason), names.size() - 1)];
}

std::int32_t add_protocol_flag(std::string_view name, std::int32_t flags) {
    return flags | kx::find_service(name).app_bit;
}

}  // namespace kx_p2p
