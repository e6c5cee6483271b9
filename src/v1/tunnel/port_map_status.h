// How relay and punch attempts report to their session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "v1/tunnel/session_p2p_util.h"

namespace kx_p2p_v1 {

class path_mng;

enum class port_map_status_type { success = 1, fail, all_end, change_ack, end_ack };

inline const char* port_map_status_name(port_map_status_type type) {
    switch (type) {
    case port_map_status_type::success: return "success";
    case port_map_status_type::fail: return "fail";
    case port_map_status_type::all_end: return "all_end";
    case port_map_status_type::change_ack: return "change_ack";
    case port_map_status_type::end_ack: return "end_ack";
    }
    return "unknown";
}

struct port_map_status {
    port_map_status_type type = port_map_status_type::fail;
    std::string msg;
    /// The local connection concerned; 0 when the status is about the whole relay or path.
    object_id conn_id = 0;
    /// The stream concerned; 0 when there is none.
    std::uint32_t ptcp_id = 0;
    /// The local connection's address, for the log.
    const void* net = nullptr;
    service_choice services;
    /// How long the punch service asks the session to wait before another attempt, an hour at most; 0 when it named
    /// none.
    std::chrono::milliseconds after_try{};
    /// In the failure of a punch attempt: it never began, for want of a punch token, so that it says nothing of the
    /// NAT.
    bool not_begun = false;
    /// In the failure of a connection's relay or stream: the device ended it after its last byte, which is no failure
    /// for the application.
    bool peer_ended = false;

    /// The reporter, which fills this in.
    path_mng* manager = nullptr;
};

class port_map_listener {
public:
    /// A result other than 0 refuses a success or a change.
    virtual int handle_port_map_status(const port_map_status& status) = 0;

    /// A "[stream]" connection has used up its time on a relay.
    virtual void handle_stream_timeout_notification(object_id conn_id) = 0;

protected:
    ~port_map_listener() = default;
};

}  // namespace kx_p2p_v1
