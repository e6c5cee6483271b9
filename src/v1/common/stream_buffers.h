#pragma once

#include <algorithm>
#include <cstddef>

#include "common/error_code.h"
#include "common/write_queue.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

using stream_send_queue = kx::write_queue<net_msg, &net_msg::buffer>;

/// Readies the receive buffer of a byte stream for its next read; 0 or -5. It grows by what it holds once that is more
/// than a step, so that a message of many megabytes is not copied anew for every read.
inline int make_room_for_read(byte_buffer& buffer) {
    constexpr std::size_t least_room = 0x8000;
    constexpr std::size_t growth_step = 0x20000;
    if (buffer.room().size() >= least_room) return kx_p2p_success;
    return buffer.reserve(std::max(growth_step, buffer.size()));
}

}  // namespace kx_p2p_v1
