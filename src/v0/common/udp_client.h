#pragma once

#include <cstdint>
#include <span>

#include "common/datagrams.h"
#include "v0/common/base_client.h"

namespace kx_p2p {

using kx::datagram;

/// A UDP socket that can send to a different destination with every message.
class udp_client : public base_client {
public:
    /// The destination of messages that have none of their own. A host from set_host() replaces it at the start.
    void set_remote_endpoint(const udp::endpoint& peer) { remote_endpoint_ = peer; }
    const udp::endpoint& remote_endpoint() const { return remote_endpoint_; }

    /// Binds ahead of start(). Returns the port, or 0 on failure and when bound already. Any thread.
    std::uint16_t sync_bind_first();

    void send_in_loop(net_msg message) override;

protected:
    using base_client::base_client;

    /// Handles one datagram, and calls note_received() when it shows that the peer is alive: anyone may send to a UDP
    /// socket. A result other than 0 ends the client.
    virtual int unpacker(const datagram& received) = 0;
    /// Handles the datagrams of one wake-up, by default one after the other.
    virtual int unpacker_buffers(std::span<const datagram> batch);

    /// From now on every wake-up takes all waiting datagrams.
    void receive_in_batches() { inbox_.take_batches(largest_datagram); }

    /// Sends `head` and `body` as one datagram to the peer, without copying them when the socket has room.
    void send_to_peer(byte_view head, byte_view body) { transmit(head, body, remote_endpoint_); }

private:
    static constexpr std::size_t largest_datagram = 65535;

    void start_in_loop() override;
    void close_transport() override;
    void reset_transport() override { outbox_.clear(); }
    bool send_queue_empty() const override { return outbox_.empty(); }
    void on_tick() override;

    void set_up();
    void receive();
    void handle_receive(const error_code& error, std::size_t count);
    void transmit(byte_view head, byte_view body, const udp::endpoint& destination);
    void wait_for_room();

    udp::resolver resolver_{context_};
    udp::socket socket_{context_};
    udp::endpoint remote_endpoint_;

    kx::datagram_inbox inbox_{largest_datagram};
    kx::datagram_outbox outbox_;
    bool writing_ = false;
    std::uint32_t send_ticks_ = 0;
};

}  // namespace kx_p2p
