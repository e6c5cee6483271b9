#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/stream.hpp>

#include "common/peer_end.h"
#include "common/sockets.h"
#include "common/ssl_context_manager.h"
#include "common/stall_watch.h"
#include "common/write_queue.h"
#include "v0/common/base_client.h"

namespace kx_p2p {

/// A TCP connection, outgoing with or without TLS, or accepted. A subclass gives the bytes their meaning.
class tcp_client : public base_client {
public:
    // Before start(), one of these or set_host(), which takes precedence over an endpoint.
    void set_endpoint(const tcp::endpoint& peer) { endpoints_ = {peer}; }
    /// `on_stopped` runs when the connection has ended. The peer is reset at the end, unless finish_sending() ended the
    /// connection in order.
    void adopt(tcp::socket accepted, std::function<void()> on_stopped);

    /// Verifies the server against the host, without naming that host to it. After set_host() and before start().
    void enable_tls();

    /// Stops from a fresh handler, unless a stop is under way. Any thread.
    void safe_call_stop(std::string message);

    void send_in_loop(net_msg message) override;
    void send_batch_in_loop(net_msg_queue messages);

    /// Ends the sending after what is queued and goes on reading. Closing any sooner would answer the peer's next bytes
    /// with a reset, which discards whatever of ours it has not received.
    void finish_sending();

    /// Changes whenever the peer takes bytes.
    std::uint64_t delivery_gauge() { return kx::delivery_gauge(socket_, send_queue_.written()); }

    /// The address of our end, once connected.
    const std::string& local_ip() const { return local_ip_; }

    /// Whether the connection ended as a peer ends one that it is done with: at the end of the stream, before this side
    /// had ended its own sending.
    bool peer_ended_first() const { return end_.orderly(); }

protected:
    using base_client::base_client;

    /// Consumes what it can of the received bytes. A result other than 0 ends the client.
    virtual int unpacker(byte_buffer& received) = 0;

    /// Nothing more can be read. That ends the client, unless a subclass has bytes left to deliver.
    virtual void handle_input_end(const error_code& error);
    /// Everything queued has been written, or never will be.
    virtual void handle_output_idle() {}

    /// From now on nothing is read while `backlog` is full.
    void pace_reading_by(std::shared_ptr<kx::backlog> backlog) { pace_ = std::move(backlog); }

    bool is_running() const { return !stopped() && in_session_; }
    bool send_queue_empty() const override { return send_queue_.empty(); }
    bool may_end(bool with_reset, bool input_ended) { return kx::may_end(socket_, with_reset, input_ended); }
    std::chrono::seconds patience_with_reader() { return kx::patience_with_reader(socket_); }
    byte_buffer& recv_buf() { return recv_buf_; }

private:
    void start_in_loop() override;
    void close_transport() override;
    void reset_transport() override;

    void resolve_host();
    void connect();
    void handle_connect(const error_code& error);
    void start_session();
    void read();
    void handle_read(const error_code& error, std::size_t count);
    void wait_for_the_write();
    void write();
    void handle_send(const error_code& error, std::size_t count);
    void end_sending();

    std::vector<tcp::endpoint> endpoints_;
    bool active_ = true;
    std::function<void()> on_stopped_;
    std::string local_ip_;

    tcp::resolver resolver_{context_};
    tcp::socket socket_{context_};
    std::optional<kx::tls_client_context> ssl_ctx_;
    std::optional<boost::asio::ssl::stream<tcp::socket&>> ssl_stream_;
    bool in_session_ = false;

    byte_buffer recv_buf_;
    std::shared_ptr<kx::backlog> pace_;

    kx::write_queue<net_msg, &net_msg::buf> send_queue_;
    bool finishing_ = false;
    kx::peer_end end_;
    kx::stall_watch write_watch_;
    error_code send_error_;
    error_code input_error_;
    /// Only for an accepted connection.
    std::optional<kx::local_end> local_end_;
};

}  // namespace kx_p2p
