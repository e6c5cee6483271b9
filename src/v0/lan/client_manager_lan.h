#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "v0/common/tcp_client.h"

namespace kx_p2p {

struct lan_address {
    std::string ip;
    std::int32_t port = 0;
};

/// The direct transport of one local connection to a device on the local network. Like discovery it is switched off:
/// nothing starts it, so it makes no connection and refuses all bytes.
class client_manager_lan final : public worker_object {
public:
    client_manager_lan(kx::io_context& context, std::string device_id, std::vector<lan_address> candidates);
    ~client_manager_lan() override;

    /// Takes all of `messages` and returns 0, or leaves them and returns -1.
    int send_from_outside(net_msg_queue& messages);
    void stop();

private:
    std::vector<lan_address> candidates_;
    /// The connection that carries the bytes, while the transport runs.
    std::shared_ptr<tcp_client> selected_;
};

}  // namespace kx_p2p
