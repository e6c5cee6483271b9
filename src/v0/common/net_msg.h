#pragma once

#include <deque>

#include "common/backlog.h"
#include "common/byte_buffer.h"
#include "common/sockets.h"

namespace kx_p2p {

using kx::byte_view;
using kx::error_code;
using kx::tcp;
using kx::udp;

/// The element of every send queue.
struct net_msg {
    byte_buffer buf;
    bool is_heart_beat = false;
    /// For a datagram; port 0 means the socket's own peer.
    udp::endpoint dest;
    /// Held while the message is part of a local connection's undelivered bytes.
    kx::backlog::claim claim;
};

using net_msg_queue = std::deque<net_msg>;

/// Moves the unread bytes of a receive buffer into `taken`. A few bytes are copied, so that the large buffer is used
/// again; many take the buffer with them. Returns 0 or -5.
inline int take_unread(byte_buffer& received, byte_buffer& taken) {
    if (received.worth_handing_on()) {
        taken = std::move(received);
        return 0;
    }
    if (const int result = taken.reserve(received.size()); result != 0) return result;
    taken.append(received.unread());
    received.clear();
    return 0;
}

}  // namespace kx_p2p
