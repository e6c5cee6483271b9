#include "v1/common/client_net_udp.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

/// Bounds one wake-up, so that a flood cannot keep the worker from its other connections.
constexpr std::size_t largest_batch = 64;
/// Beyond this, datagrams are dropped as a full router would drop them.
constexpr std::size_t longest_send_queue = 4096;

/// Errors that speak of one datagram and not of the socket.
bool is_transient(const error_code& error) {
    namespace errors = boost::asio::error;
    return error == errors::message_size || error == errors::connection_refused || error == errors::connection_reset ||
           error == errors::no_buffer_space;
}

}  // namespace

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
    socket_.non_blocking(true, ignored);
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

void client_net<udp>::receive_in_batches(std::size_t largest) {
    largest_datagram_ = std::max(largest_datagram_, largest);
    batch_size_ = largest_batch;
}

// One byte more than a datagram may have, which tells a datagram that was cut from one that just fits.
boost::asio::mutable_buffer client_net<udp>::slot(std::size_t index) {
    const std::size_t size = largest_datagram_ + 1;
    return {slots_.room().subspan(index * size, size).data(), size};
}

void client_net<udp>::keep(std::size_t index, std::size_t count) {
    if (count > largest_datagram_) return;
    batch_.push_back({{static_cast<const std::uint8_t*>(slot(index).data()), count}, sender_});
}

void client_net<udp>::receive() {
    if (const int result = slots_.reserve(batch_size_ * (largest_datagram_ + 1)); result != 0) {
        return stop("buffer <resize> err", {}, result);
    }
    socket_.async_receive_from(slot(0), sender_, while_running([this](const error_code& error, std::size_t count) {
                                   handle_receive(error, count);
                               }));
}

void client_net<udp>::handle_receive(const error_code& error, std::size_t count) {
    if (!socket_.is_open() || (error && !is_transient(error) && sender_ == peer_)) {
        return stop("<start_session> err", error);
    }
    batch_.clear();
    if (!error) keep(0, count);
    for (std::size_t index = 1; index < batch_size_; ++index) {
        error_code nothing_waits;
        count = socket_.receive_from(slot(index), sender_, 0, nothing_waits);
        if (nothing_waits) break;
        keep(index, count);
    }

    bool got = false;
    if (const int result = unpacker_batch(got); result != 0) return stop("<unpacker> err", {}, result);
    if (got) note_traffic();
    if (running()) receive();
}

int client_net<udp>::unpacker_batch(bool& got) {
    for (const datagram& received : batch_) {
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
    if (send_queue_.empty() && try_send(head, body, destination)) return;
    if (send_queue_.size() >= longest_send_queue) return;

    net_msg delayed{.destination = destination};
    delayed.buffer.append(head);
    delayed.buffer.append(body);
    send_queue_.push_back(std::move(delayed));
    if (send_queue_.size() == 1) wait_for_room();
}

/// False when the datagram has to wait for room in the socket.
bool client_net<udp>::try_send(byte_view head, byte_view body, const udp::endpoint& destination) {
    const std::array pieces = {boost::asio::buffer(head.data(), head.size()),
                               boost::asio::buffer(body.data(), body.size())};
    error_code error;
    socket_.send_to(pieces, destination, 0, error);
    if (error == boost::asio::error::would_block) return false;
    // Among many candidate addresses some cannot be reached, which says nothing about the others.
    if (error && !is_transient(error) && destination == peer_) {
        post(while_running([this, error] { stop("<handle_send> err", error); }));
    }
    return true;
}

void client_net<udp>::wait_for_room() {
    socket_.async_wait(udp::socket::wait_write, while_running([this](const error_code& error) {
                           if (error) return stop("<handle_send> err", error);
                           handle_send();
                       }));
}

void client_net<udp>::handle_send() {
    for (; !send_queue_.empty(); send_queue_.pop_front()) {
        if (!try_send({}, send_queue_.front().buffer.unread(), send_queue_.front().destination)) return wait_for_room();
    }
}

}  // namespace kx_p2p_v1
