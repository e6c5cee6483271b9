#include "v0/lan/client_manager_lan.h"

#include "v0/tunnel/p2p_session_base.h"

namespace kx_p2p {

client_manager_lan::client_manager_lan(kx::io_context& context, std::string device_id,
                                       std::vector<lan_address> candidates)
    : worker_object(context, std::move(device_id), "mng_lan "), candidates_(std::move(candidates)) {
    KX_V0_INFO("<client_manager_lan> create");
}

client_manager_lan::~client_manager_lan() {
    KX_V0_INFO("<client_manager_lan> destroy");
}

int client_manager_lan::send_from_outside(net_msg_queue& messages) {
    if (!selected_) return kx_p2p_fail;
    selected_->send_batch_in_loop(std::exchange(messages, {}));
    return kx_p2p_success;
}

void client_manager_lan::stop() {
    KX_V0_INFO("<client_manager_lan> stop {}", call_by_name(call_by::CALL_BY_LOCAL_ERROR));
    if (const auto connection = std::move(selected_)) connection->stop();
}

}  // namespace kx_p2p
