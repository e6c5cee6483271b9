#include "v1/common/client_net_udp.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "v1/common/log.h"

namespace kx_p2p_v1 {

client_net<udp>::client_net(io_context& context, std::string did, bool log_lifecycle)
    : client_net_base(context, std::move(did), "session_stun", 0, log_lifecycle) {}

void client_net<udp>::set_endpoint(const udp::endpoint& peer) {
    peer_ = peer;
    log_ip_ = kx_p2p::make_log_ip(peer.address().to_string(), peer.port());
}

std::uint16_t client_net<udp>::sync_bind(std::uint16_t port) {
    return context_.run_and_wait([this, port] { return open_and_bind(port); });
}

std::uint16_t client_net<udp>::open_and_bind(std::uint16_t port) {
    if (bound_) return 0;
    local_.port(port);
    error_code ignored;
    bind(local_.protocol(), ignored);
    return bound_port_;
}

const char* client_net<udp>::bind(const udp& family, error_code& error) {
    if (const char* failed_step = kx::bind_datagram_socket(socket_, family, local_, error)) return failed_step;
    bound_ = true;
    error_code ignored;
    bound_port_ = socket_.local_endpoint(ignored).port();
    return nullptr;
}

std::uint16_t client_net<udp>::force_close_socket() {
    return context_.run_and_wait([this] {
        kx::close_socket(socket_);
        return std::exchange(bound_port_, std::uint16_t{0});
    });
}

void client_net<udp>::set_recv_buf_size(std::uint64_t size) {
    const auto bounded = static_cast<int>(std::min<std::uint64_t>(size, std::numeric_limits<int>::max()));
    error_code ignored;
    if (size != 0) socket_.set_option(udp::socket::receive_buffer_size(bounded), ignored);
}

int client_net<udp>::get_recv_buf_size() const {
    udp::socket::receive_buffer_size size;
    error_code ignored;
    socket_.get_option(size, ignored);
    return size.value();
}

void client_net<udp>::start_in_loop() {
    start_ticking();
    if (peer_.port() == 0 && !host_.empty()) {
        resolve();
    } else {
        open();
    }
}

void client_net<udp>::stop_in_loop() {
    resolver_.cancel();
    kx::close_socket(socket_);
    stop_ticking();
}

void client_net<udp>::resolve() {
    resolver_.async_resolve(host_, std::to_string(port_),
                            while_running([this](const error_code& error, const udp::resolver::results_type& found) {
                                if (error || found.empty()) return stop("<async_resolve> err", error);
                                peer_ = *found.begin();
                                open();
                            }));
}

void client_net<udp>::open() {
    error_code error;
    if (!bound_) local_ = udp::endpoint(peer_.protocol(), local_.port());
    const char* failed_step = bound_ ? nullptr : bind(peer_.protocol(), error);
    if (failed_step == nullptr) failed_step = kx::prepare_group_sending(socket_, host_, peer_, local_, error);
    if (failed_step != nullptr) return stop(failed_step, error);
    if (begin_session()) receive();
}

void client_net<udp>::receive() {
    if (const int result = inbox_.prepare(); result != 0) return stop("buffer <resize> err", {}, result);
    socket_.async_receive_from(
        inbox_.room(), inbox_.sender(),
        while_running([this](const error_code& error, std::size_t count) { handle_receive(error, count); }));
}

void client_net<udp>::handle_receive(const error_code& error, std::size_t count) {
    if (!socket_.is_open() || (kx::is_socket_failure(error) && inbox_.sender() == peer_)) {
        return stop("<start_session> err", error);
    }
    bool got = false;
    if (const int result = unpacker_batch(inbox_.collect(socket_, error, count), got); result != 0) {
        return stop("<unpacker> err", {}, result);
    }
    if (got) note_traffic();
    if (running()) receive();
}

int client_net<udp>::unpacker_batch(std::span<const datagram> batch, bool& got) {
    for (const datagram& received : batch) {
        if (!running()) break;
        if (const int result = unpacker_with_endpoint(received, got); result != 0) return result;
    }
    return 0;
}

void client_net<udp>::send(net_msg message) {
    if (!can_send() || message.buffer.empty()) return;
    const udp::endpoint& destination = message.destination.port() != 0 ? message.destination : peer_;
    if (destination.port() == 0) return stop_post("udp send addr empty");
    transmit({}, message.buffer.unread(), destination);
}

// Works up to the moment that the socket closes, so that the streams' resets still go out while the client stops.
void client_net<udp>::send_to_peer(byte_view head, byte_view body) {
    if (socket_.is_open()) transmit(head, body, peer_);
}

void client_net<udp>::transmit(byte_view head, byte_view body, const udp::endpoint& destination) {
    assert(context_.on_own_thread());
    const error_code error = outbox_.send(socket_, head, body, destination);
    // Among many candidate addresses some cannot be reached, which says nothing about the others.
    if (kx::is_socket_failure(error) && destination == peer_) {
        post(while_running([this, error] { stop("<handle_send> err", error); }));
    }
    wait_for_room();
}

void client_net<udp>::wait_for_room() {
    if (outbox_.empty() || std::exchange(waiting_for_room_, true)) return;
    socket_.async_wait(udp::socket::wait_write, while_running([this](const error_code& error) {
                           if (error) return stop("<handle_send> err", error);
                           waiting_for_room_ = false;
                           outbox_.flush(socket_);
                           wait_for_room();
                       }));
}

}  // namespace kx_p2p_v1
