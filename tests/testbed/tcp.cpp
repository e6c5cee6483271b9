/*
 * Makes channels from TCP sockets, both accepted and connected. Reading begins only with start(),
 * which the listener calls after `on_connection` has set the handlers, and connect_tcp once its
 * connection attempt has ended, well or badly.
 */
#include "testbed/tcp.h"

#include "testbed/socket_channel.h"

namespace testbed {

using tcp_channel = socket_channel<tcp::socket>;

void accept_forever(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_socket) {
    acceptor.async_accept([&acceptor, on_socket = std::move(on_socket)](auto error, tcp::socket socket) {
        if (!error) on_socket(std::move(socket));
        // The next accept is armed after an error too, so one failed connection does not end the
        // listening.
        accept_forever(acceptor, on_socket);
    });
}

channel_ptr connect_tcp(asio::io_context& io, const tcp::endpoint& service) {
    auto connection = channel::make<tcp_channel>(io, io);
    connection->stream().async_connect(service, [connection](auto) { connection->start(); });
    return connection;
}

tcp_listener::tcp_listener(asio::io_context& io, const site& where, std::uint16_t port,
                           std::function<void(const channel_ptr&)> on_connection)
    : acceptor_(where.listen(io, port)), endpoint_(acceptor_.local_endpoint()) {
    accept_forever(acceptor_, [&io, on_connection = std::move(on_connection)](tcp::socket socket) {
        auto connection = channel::make<tcp_channel>(io, std::move(socket));
        on_connection(connection);
        connection->start();
    });
}

}  // namespace testbed
