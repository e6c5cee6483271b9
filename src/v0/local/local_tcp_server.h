#pragma once

#include <memory>
#include <string>
#include <vector>

#include "v0/common/tcp_server.h"
#include "v0/local/local_tcp_sessions.h"

namespace kx_p2p {

/// The mapped port. It gives every connection to the transport that won the mapping, and tells its session once whether
/// it could listen. Runs on the worker.
class local_tcp_server final : public tcp_server {
public:
    /// Of the managers and the addresses, only what the `chosen` transport uses is needed.
    local_tcp_server(kx::io_context& context, std::string device_id, std::shared_ptr<client_manager_iot> iot_manager,
                     std::weak_ptr<p2p_session_base> owner, call_by chosen, std::shared_ptr<client_manager_stun> stun,
                     std::vector<lan_address> lan_addresses);
    ~local_tcp_server() override;

    /// Names the service that relayed connections ask for.
    void set_remote_port(std::string protocol);

    /// The owner hears nothing further.
    void stop() override;

private:
    std::shared_ptr<tcp_client> create_session() override;
    int handle_connect_status(net_status status) override;

    std::shared_ptr<client_manager_iot> iot_manager_;
    std::weak_ptr<p2p_session_base> owner_;
    call_by chosen_;
    std::shared_ptr<client_manager_stun> stun_;
    std::vector<lan_address> lan_addresses_;
    std::string protocol_;
};

}  // namespace kx_p2p
