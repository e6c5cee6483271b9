#pragma once

#include <memory>
#include <string>

#include "v1/common/client_base.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

/// One of the application's connections, as its tunnel sees it.
class local_connection {
public:
    /// Queues the device's bytes for the application, or drops them once it cannot take any more. 0.
    virtual int send_to_app(byte_buffer bytes) = 0;

    /// Gives up the frames that have waited for a tunnel. From then on frames go to the bound manager as they are read.
    virtual net_msg_queue steal_first_cached_msg() = 0;

    /// The tunnel stops reading while this is full.
    virtual const std::shared_ptr<kx::backlog>& backlog_to_app() const = 0;

protected:
    ~local_connection() = default;
};

/// A connection that a tunnel is asked to carry.
struct tunnel_task {
    std::shared_ptr<local_connection> local;
    object_id conn_id = 0;
    /// Its first message began with "[stream]".
    bool is_stream = false;
    /// The text of its first message, for the log.
    std::string text;
};

}  // namespace kx_p2p_v1
