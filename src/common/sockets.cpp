#include "common/sockets.h"

#include <boost/asio/ip/multicast.hpp>

#include "common/backlog.h"

namespace kx {

void reset_socket(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.cancel(ignored);
    socket.close(ignored);
}

void end_sending(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

local_end::local_end(tcp::socket& accepted) : socket_(accepted) {
    error_code ignored;
    socket_.set_option(tcp::socket::linger(true, 0), ignored);
}

void local_end::end_in_order() {
    in_order_ = true;
    error_code ignored;
    socket_.set_option(tcp::socket::linger(false, 0), ignored);
    end_sending(socket_);
}

void local_end::close() {
    // Shutting down first would show the end of the stream ahead of the reset.
    if (in_order_) {
        close_socket(socket_);
    } else {
        reset_socket(socket_);
    }
}

void set_no_delay(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

bool all_acknowledged(tcp::socket& socket) {
    return platform::unacknowledged_bytes(native(socket)) == std::size_t{0};
}

bool may_end(tcp::socket& socket, bool with_reset, bool input_ended) {
    if (with_reset) return platform::unacknowledged_bytes(native(socket)).value_or(0) == 0;
    return input_ended || all_acknowledged(socket);
}

// A slow reader opens its window only every few hundred kilobytes, so acknowledgements alone would make it look
// stalled.
std::uint64_t delivery_gauge(tcp::socket& socket, std::uint64_t written) {
    const std::size_t unacknowledged = platform::unacknowledged_bytes(native(socket)).value_or(0);
    const std::size_t unread = platform::unread_by_local_peer(native(socket));
    // A local reader that has caught up is waiting for the kernel, whose retransmissions back off for many seconds
    // after a long time without room. That is no stall, so the gauge keeps moving.
    error_code unknown;
    const bool caught_up =
        unacknowledged != 0 && unread == 0 && socket.remote_endpoint(unknown).address().is_loopback();
    return caught_up ? ~std::uint64_t{platform::milliseconds()} : written - unacknowledged - unread;
}

std::chrono::seconds patience_with_reader(tcp::socket& socket) {
    const bool visible = platform::unacknowledged_bytes(native(socket)).has_value();
    return visible ? connection_flow::app_patience : connection_flow::device_patience;
}

listen_step listen_on(tcp::acceptor& acceptor, const tcp::endpoint& address, error_code& error) {
    if (acceptor.open(address.protocol(), error); error) return listen_step::open;
    if (!platform::prepare_listener(native(acceptor))) {
        error = boost::asio::error::no_protocol_option;
        return listen_step::set_option;
    }
    if (acceptor.bind(address, error); error) return listen_step::bind;
    if (acceptor.listen(tcp::acceptor::max_listen_connections, error); error) return listen_step::listen;
    return listen_step::done;
}

bool accept_may_recover(const error_code& error) {
    namespace errors = boost::asio::error;
    return error == errors::no_descriptors || error == errors::no_buffer_space || error == errors::no_memory ||
           error == errors::connection_reset || error == boost::system::errc::too_many_files_open_in_system;
}

bool accept_stall::begins(const error_code& error) {
    // A client that reset its connection before it was accepted is no lack of anything.
    return error != boost::asio::error::connection_reset && !std::exchange(stalled_, true);
}

const char* bind_datagram_socket(udp::socket& socket, const udp& family, const udp::endpoint& local,
                                 error_code& error) {
    if (socket.open(family, error); error) return "open error";
    platform::prepare_datagram_socket(native(socket));
    if (socket.bind(local, error); !error) socket.non_blocking(true, error);
    if (!error) return nullptr;
    close_socket(socket);
    return "bind error";
}

const char* prepare_group_sending(udp::socket& socket, std::string_view host, const udp::endpoint& peer,
                                  const udp::endpoint& local, error_code& error) {
    namespace multicast = boost::asio::ip::multicast;
    if (host == "255.255.255.255") {
        socket.set_option(udp::socket::broadcast(true), error);
        return error ? "set broadcast error" : nullptr;
    }
    if (!peer.address().is_multicast()) return nullptr;
    if (!peer.address().is_v4() || !local.address().is_v4()) {
        error = boost::asio::error::address_family_not_supported;
        return "join_group error";
    }
    const auto own = local.address().to_v4();
    if (socket.set_option(multicast::join_group(peer.address().to_v4(), own), error); error) return "join_group error";
    if (socket.set_option(multicast::outbound_interface(own), error); error) return "outbound_interface error";
    if (socket.set_option(multicast::enable_loopback(false), error); error) return "enable_loopback error";
    return nullptr;
}

}  // namespace kx
