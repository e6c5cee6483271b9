// Receiving and sending on a UDP socket that never blocks, with as few wake-ups and copies as it allows.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "common/byte_buffer.h"
#include "common/sockets.h"

namespace kx {

struct datagram {
    byte_view bytes;
    udp::endpoint sender;
};

/// False for no error, and for those that speak of one datagram and not of the socket.
bool is_socket_failure(const error_code& error);

/// Where datagrams arrive: one through an asynchronous receive and, once batches are on, those that wait behind it.
class datagram_inbox {
public:
    /// A datagram longer than `largest` is dropped.
    explicit datagram_inbox(std::size_t largest) : largest_(largest) {}

    void take_batches(std::size_t largest);

    /// Before each asynchronous receive into room() and sender(). Ends the previous batch; returns 0 or -5.
    int prepare();
    boost::asio::mutable_buffer room();
    udp::endpoint& sender() { return sender_; }

    /// Takes the outcome of that receive and returns the batch.
    std::span<const datagram> collect(udp::socket& socket, const error_code& error, std::size_t count);

private:
    void keep(std::size_t count);

    std::size_t largest_;
    bool batches_ = false;
    byte_buffer storage_;
    udp::endpoint sender_;
    std::vector<datagram> batch_;
};

/// Sends at once, and keeps in order what the socket has no room for.
class datagram_outbox {
public:
    /// Sends `head` and `body` as one datagram.
    error_code send(udp::socket& socket, byte_view head, byte_view body, const udp::endpoint& destination);

    /// Unless it is empty, call flush() when the socket is writable.
    bool empty() const { return delayed_.empty(); }
    void flush(udp::socket& socket);
    void clear() { delayed_.clear(); }

private:
    struct delayed_datagram {
        byte_buffer bytes;
        udp::endpoint destination;
    };
    std::deque<delayed_datagram> delayed_;
};

}  // namespace kx
