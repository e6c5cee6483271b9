#pragma once

#include "testbed/channel.h"
#include "testbed/v0/wire.h"

namespace testbed::v0 {

/// Takes one frame of a tunnel's opening. After the last it gives the service that the tunnel leads to.
using opening_step = std::function<std::optional<tcp::endpoint>(const frame&)>;

/// Reads the frames with which a relay connection or a stream opens, and bridges the raw bytes behind them to the
/// service. The service is connected at the first raw byte, because a client also opens a relay just to see that it
/// can.
void open_tunnel(asio::io_context& io, const channel_ptr& link, opening_step on_frame);

}  // namespace testbed::v0
