#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/stream.hpp>

#include "common/peer_end.h"
#include "common/ssl_context_manager.h"
#include "v1/common/client_net.h"

namespace kx_p2p_v1 {

/// An outgoing TCP connection, with or without TLS. A subclass cuts the received bytes into messages.
template <>
class client_net<tcp> : public client_net_base {
public:
    /// The addresses to try in order, in place of resolving the host. Before start().
    void set_endpoints(std::vector<tcp::endpoint> endpoints);

    /// Verifies the server against the host and names that host to it. After set_host() and before start().
    void enable_tls(std::string ext_data);

    /// Publishes the connection's local address in the process configuration. Before start().
    void record_local_ip() { record_local_ip_ = true; }

    /// Drops the message unless the client is connected.
    void send(net_msg message) override;

    /// Ends the sending after what is queued and goes on reading until the peer closes. Closing any sooner would answer
    /// the peer's next bytes with a reset, which discards whatever of ours it has not received.
    void finish_sending();

    /// Changes whenever the peer takes bytes.
    std::uint64_t delivery_gauge();

    /// Whether the connection ended as a peer ends one that it is done with: at the end of the stream, behind its last
    /// whole message, before this side had ended its own sending.
    bool peer_ended_first() const { return end_.orderly(); }

    std::uint16_t local_port() const;
    std::uint16_t remote_port() const;

protected:
    client_net(io_context& context, std::string did, const char* type);

    /// Consumes the complete messages in `received`, and sets `got` when they count as traffic. A result other than 0
    /// stops the client.
    virtual int unpacker(byte_buffer& received, bool& got) = 0;
    /// Whether the bytes taken so far end inside a message, which the read buffer does not show when a subclass hands a
    /// message on in pieces as they arrive. An end of the stream there cuts the message short.
    virtual bool within_message() const { return false; }

    /// From now on nothing is read while `backlog` is full.
    void pace_reading_by(std::shared_ptr<kx::backlog> backlog) { pace_ = std::move(backlog); }

    void start_in_loop() override;
    void stop_in_loop() override;

private:
    void resolve();
    void connect();
    void handle_connect(const error_code& error);
    void start_session();
    void read();
    void handle_read(const error_code& error, std::size_t count);
    void write();
    void handle_send(const error_code& error, std::size_t count);
    void end_session();

    std::vector<tcp::endpoint> endpoints_;
    bool record_local_ip_ = false;

    tcp::resolver resolver_{context_};
    tcp::socket socket_{context_};
    std::optional<kx::tls_client_context> tls_context_;
    std::optional<boost::asio::ssl::stream<tcp::socket&>> tls_;

    byte_buffer received_;
    std::shared_ptr<kx::backlog> pace_;

    stream_send_queue send_queue_;
    bool finishing_ = false;
    kx::peer_end end_;
    error_code send_error_;
    error_code input_error_;
};

}  // namespace kx_p2p_v1
