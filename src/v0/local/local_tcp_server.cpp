#include "v0/local/local_tcp_server.h"

namespace kx_p2p {

local_tcp_server::local_tcp_server(kx::io_context& context, std::string device_id,
                                   std::shared_ptr<client_manager_iot> iot_manager,
                                   std::weak_ptr<p2p_session_base> owner, call_by chosen,
                                   std::shared_ptr<client_manager_stun> stun, std::vector<lan_address> lan_addresses)
    : tcp_server(context, std::move(device_id), "server  "),
      iot_manager_(std::move(iot_manager)),
      owner_(std::move(owner)),
      chosen_(chosen),
      stun_(std::move(stun)),
      lan_addresses_(std::move(lan_addresses)) {
    KX_V0_INFO("<local_tcp_server> create");
}

local_tcp_server::~local_tcp_server() {
    KX_V0_INFO("<local_tcp_server> destroy");
}

void local_tcp_server::set_remote_port(std::string protocol) {
    protocol_ = std::move(protocol);
    KX_V0_INFO("<set_remote_port> {}", protocol_);
}

void local_tcp_server::stop() {
    KX_V0_INFO("<local_tcp_server> stop {}", call_by_name(call_by::CALL_BY_STOP));
    owner_.reset();
    tcp_server::stop();
}

std::shared_ptr<tcp_client> local_tcp_server::create_session() {
    switch (chosen_) {
    case call_by::CALL_BY_TURN: return std::make_shared<local_tcp_session_turn>(context_, id_, iot_manager_, protocol_);
    case call_by::CALL_BY_STUN: return std::make_shared<local_tcp_session_stun>(context_, id_, stun_);
    case call_by::CALL_BY_LAN: return std::make_shared<local_tcp_session_lan>(context_, id_, lan_addresses_);
    default: return nullptr;
    }
}

int local_tcp_server::handle_connect_status(net_status status) {
    const bool listening = status == net_status::net_accepted;
    if (!listening && !has_ended(status)) return kx_p2p_success;
    if (const auto owner = std::exchange(owner_, {}).lock()) {
        owner->local_server_notify(listening ? kx_p2p_success : kx_p2p_local_server_start_failed,
                                   call_by::CALL_BY_SERVER);
        KX_V0_INFO("notify local_server_var to p2p_session");
    } else {
        KX_V0_TRACE("p2p_session.lock() empty");
    }
    return kx_p2p_success;
}

}  // namespace kx_p2p
