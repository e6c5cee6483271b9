#include "common/datagrams.h"

#include <algorithm>
#include <array>

namespace kx {
namespace {

namespace errors = boost::asio::error;

/// A stream's reader runs only between batches, so each datagram of a batch is acknowledged with a smaller window than
/// the one before, and the peer loses that much of every round trip.
constexpr std::size_t most_datagrams_in_a_batch = 3;

constexpr std::size_t any_datagram = 0xffff;

/// Beyond this, datagrams are dropped as a full router would drop them.
constexpr std::size_t most_delayed_datagrams = 4096;

error_code send_now(udp::socket& socket, byte_view head, byte_view body, const udp::endpoint& destination) {
    const std::array pieces = {boost::asio::buffer(head.data(), head.size()),
                               boost::asio::buffer(body.data(), body.size())};
    error_code error;
    socket.send_to(pieces, destination, 0, error);
    return error;
}

}  // namespace

bool is_socket_failure(const error_code& error) {
    return error && error != errors::message_size && error != errors::connection_refused &&
           error != errors::connection_reset && error != errors::no_buffer_space;
}

void datagram_inbox::take_batches(std::size_t largest) {
    largest_ = std::max(largest_, largest);
    batches_ = true;
}

int datagram_inbox::prepare() {
    batch_.clear();
    storage_.clear();
    return storage_.reserve(any_datagram + (batches_ ? largest_ * (most_datagrams_in_a_batch - 1) : 0));
}

// No datagram is ever cut, however long: an overlapped receive that fails for that can be completed twice.
boost::asio::mutable_buffer datagram_inbox::room() {
    return {storage_.room().data(), any_datagram};
}

void datagram_inbox::keep(std::size_t count) {
    if (count > largest_) return;
    batch_.push_back({storage_.room().first(count), sender_});
    storage_.commit(count);
}

std::span<const datagram> datagram_inbox::collect(udp::socket& socket, const error_code& error, std::size_t count) {
    if (!error) keep(count);
    for (std::size_t taken = 1; batches_ && taken < most_datagrams_in_a_batch; ++taken) {
        error_code nothing_waits;
        count = socket.receive_from(room(), sender_, 0, nothing_waits);
        if (nothing_waits) break;
        keep(count);
    }
    return batch_;
}

error_code datagram_outbox::send(udp::socket& socket, byte_view head, byte_view body,
                                 const udp::endpoint& destination) {
    if (delayed_.empty()) {
        if (const error_code error = send_now(socket, head, body, destination); error != errors::would_block)
            return error;
    }
    if (delayed_.size() >= most_delayed_datagrams) return errors::no_buffer_space;
    delayed_datagram waiting{.destination = destination};
    waiting.bytes.append(head);
    waiting.bytes.append(body);
    delayed_.push_back(std::move(waiting));
    return {};
}

void datagram_outbox::flush(udp::socket& socket) {
    for (; !delayed_.empty(); delayed_.pop_front()) {
        const delayed_datagram& next = delayed_.front();
        if (send_now(socket, {}, next.bytes.unread(), next.destination) == errors::would_block) return;
    }
}

}  // namespace kx
