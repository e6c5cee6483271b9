#pragma once

#include "testbed/channel.h"
#include "testbed/private_network.h"

namespace testbed {

/// Accepts connections for as long as the bed runs and hands each one's socket to `on_socket`.
void accept_forever(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_socket);

/// A channel to `service` that takes writes at once. A refused connection shows as its end.
channel_ptr connect_tcp(asio::io_context& io, const tcp::endpoint& service);

/// Hands every accepted connection to `on_connection`, which sets its handlers.
class tcp_listener {
public:
    tcp_listener(asio::io_context& io, const site& where, std::uint16_t port,
                 std::function<void(const channel_ptr&)> on_connection);

    const tcp::endpoint& endpoint() const { return endpoint_; }

private:
    tcp::acceptor acceptor_;
    tcp::endpoint endpoint_;
};

}  // namespace testbed
