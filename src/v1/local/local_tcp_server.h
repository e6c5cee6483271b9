#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "v1/local/local_tcp_client.h"

namespace kx_p2p_v1 {

/// Listens on 127.0.0.1 for the application's connections, and stops them when it stops.
class local_tcp_server final : public net_base {
public:
    class listener : public local_tcp_client::listener {
    public:
        /// Hears send_ready once the port listens, and close. A result other than 0 stops the server.
        virtual int handle_local_tcp_server_net_status(object_id unique_id, net_status status) = 0;

    protected:
        ~listener() = default;
    };

    local_tcp_server(io_context& context, std::string did, std::weak_ptr<listener> owner, std::uint16_t port);

private:
    void start_in_loop() override;
    void stop_in_loop() override;
    int handle_net_status(net_status status) override;

    void accept();
    void handle_accept(const error_code& error, tcp::socket socket);

    std::weak_ptr<listener> owner_;
    std::uint16_t port_;
    tcp::acceptor acceptor_{context_};
    boost::asio::steady_timer retry_timer_{context_};
    kx::accept_stall accept_stall_;
    std::map<object_id, std::shared_ptr<local_tcp_client>> clients_;
};

}  // namespace kx_p2p_v1
