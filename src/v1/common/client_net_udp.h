#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/datagrams.h"
#include "v1/common/client_net.h"

namespace kx_p2p_v1 {

using kx::datagram;

/// A UDP socket that can send to a different destination with every message.
template <>
class client_net<udp> : public client_net_base {
public:
    /// The destination of messages that have none of their own.
    void set_endpoint(const udp::endpoint& peer);

    /// Binds ahead of start(); port 0 takes any. Returns the port, or 0 on failure and when bound already. Any thread.
    std::uint16_t sync_bind(std::uint16_t port);

    /// Frees the port at once and returns it; the client then stops by itself. Any thread.
    std::uint16_t force_close_socket();

    /// Drops the message unless the socket is ready.
    void send(net_msg message) override;

    void set_recv_buf_size(std::uint64_t size);
    int get_recv_buf_size() const;

    std::uint16_t local_port() const { return bound_port_; }
    std::uint16_t remote_port() const { return peer_.port(); }

protected:
    client_net(io_context& context, std::string did, bool log_lifecycle);

    /// Handles one datagram, and sets `got` when it counts as traffic. A result other than 0 stops the client.
    virtual int unpacker_with_endpoint(const datagram& received, bool& got) = 0;

    /// Sends `head` and `body` as one datagram to the peer, without copying them when the socket has room.
    void send_to_peer(byte_view head, byte_view body);

    /// From now on every wake-up takes all waiting datagrams, with room for `largest` bytes each.
    void receive_in_batches(std::size_t largest) { inbox_.take_batches(largest); }

    const udp::endpoint& peer() const { return peer_; }

    void start_in_loop() override;
    void stop_in_loop() override;

private:
    std::uint16_t open_and_bind(std::uint16_t port);
    const char* bind(const udp& family, error_code& error);
    void resolve();
    void open();

    void receive();
    void handle_receive(const error_code& error, std::size_t count);
    int unpacker_batch(std::span<const datagram> batch, bool& got);

    void transmit(byte_view head, byte_view body, const udp::endpoint& destination);
    void wait_for_room();

    udp::resolver resolver_{context_};
    udp::socket socket_{context_};
    udp::endpoint local_{udp::v4(), 0};
    udp::endpoint peer_;
    bool bound_ = false;
    std::uint16_t bound_port_ = 0;

    kx::datagram_inbox inbox_{1536};
    kx::datagram_outbox outbox_;
    bool waiting_for_room_ = false;
};

}  // namespace kx_p2p_v1
