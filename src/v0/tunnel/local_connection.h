#pragma once

#include <memory>
#include <string_view>

#include "common/tunnel_end.h"
#include "v0/common/net_msg.h"

namespace kx_p2p {

/// One of the application's connections, as its transport sees it.
class local_connection {
public:
    /// The transport is ready. The bytes that have waited for it follow from a fresh handler.
    virtual void trigger_send_local_session_frame_data() = 0;

    /// Queues the device's bytes for the application, or drops them once it cannot take any more.
    virtual void send_to_app(byte_buffer bytes) = 0;

    /// The transport stops reading while this is full.
    virtual const std::shared_ptr<kx::backlog>& backlog_to_app() const = 0;

    /// The transport has ended or cannot be had. The connection ends once its last bytes are with the application:
    /// with the end of the stream when the transport ended in order, else with a reset.
    virtual void handle_transport_end(std::string_view reason, kx::tunnel_end how) = 0;

protected:
    ~local_connection() = default;
};

}  // namespace kx_p2p
