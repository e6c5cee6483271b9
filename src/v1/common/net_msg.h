#pragma once

#include <deque>
#include <string>

#include "common/backlog.h"
#include "common/byte_buffer.h"
#include "common/sockets.h"
#include "common/write_queue.h"

namespace kx_p2p_v1 {

using kx::byte_view;
using kx::error_code;
using kx::tcp;
using kx::udp;

/// The element of every send queue and cache.
struct net_msg {
    byte_buffer buffer;
    /// For a datagram; port 0 means the socket's own peer.
    udp::endpoint destination;
    /// Logged once the message has been written, unless empty.
    std::string description;
    /// Held while the message is part of a local connection's undelivered bytes.
    kx::backlog::claim claim;
};

using net_msg_queue = std::deque<net_msg>;
using stream_send_queue = kx::write_queue<net_msg, &net_msg::buffer>;

}  // namespace kx_p2p_v1
