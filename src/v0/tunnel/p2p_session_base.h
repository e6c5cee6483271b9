// How signalling, the paths and the local server report to a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx_p2p {

/// Who reports, or why something is stopped.
enum class call_by {
    CALL_BY_STOP,
    CALL_BY_SERVER,
    CALL_BY_IOT,
    CALL_BY_TURN,
    CALL_BY_STUN,
    CALL_BY_LAN,
    CALL_BY_TIMEOUT,
    CALL_BY_LOCAL_ERROR,
    CALL_BY_TURN_ERROR,
    CALL_BY_TURN_SERVER_LIST_EMPTY,
    CALL_BY_GET_TURN_ADDR_FAIL,
    CALL_BY_MULTICAST_FAIL,
    CALL_BY_UNKNOWN,
};

const char* call_by_name(call_by reason);

/// Adds the bit that the status record has for a service; an unknown name adds nothing.
std::int32_t add_protocol_flag(std::string_view name, std::int32_t flags);

struct p2p_notify_info {
    std::int32_t offered_protocols = 0;
    std::int32_t chosen_protocol = 0;
    std::int32_t requested_protocol = 0;

    // Of a device on the local network; each port belongs to the name at its position.
    std::string device_ip;
    std::vector<std::int32_t> ports;
    std::vector<std::string> protocol_names;
    std::int32_t remote_port = 0;
};

/// Called on the worker.
class p2p_session_base {
public:
    virtual void connect_notify(int err, call_by by, p2p_notify_info info) = 0;
    virtual void map_notify(int err, call_by by, p2p_notify_info info) = 0;
    virtual void local_server_notify(int err, call_by by) = 0;

protected:
    ~p2p_session_base() = default;
};

}  // namespace kx_p2p
