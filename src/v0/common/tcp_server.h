#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "v0/common/tcp_client.h"

namespace kx_p2p {

/// Listens on the address given to set_host(), hands each accepted socket to a connection that its subclass makes, and
/// stops those connections when it stops.
class tcp_server : public socket_object {
public:
    void stop() override;

    std::size_t session_count() const { return sessions_.size(); }
    /// The connections that have not ended yet.
    std::vector<std::shared_ptr<tcp_client>> sessions() const;

protected:
    tcp_server(kx::io_context& context, std::string id, const char* type);

    /// An empty answer ends the server.
    virtual std::shared_ptr<tcp_client> create_session() = 0;

private:
    void start_in_loop() override;
    void close_transport() override;
    void reset_transport() override {}

    void listen(const tcp::endpoint& address);
    void accept();
    void on_accept(const error_code& error, tcp::socket socket);

    tcp::resolver resolver_{context_};
    tcp::acceptor acceptor_{context_};
    boost::asio::steady_timer retry_timer_{context_};
    kx::accept_stall accept_stall_;
    std::map<std::uint32_t, std::weak_ptr<tcp_client>> sessions_;
};

}  // namespace kx_p2p
