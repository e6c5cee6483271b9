#include "v0/local/local_tcp_sessions.h"

#include <atomic>
#include <limits>

namespace kx_p2p {
namespace {

/// Never 0, which would ask the multiplexer for a random conv, and never negative as an int.
std::uint32_t next_conn_id() {
    static std::atomic<std::uint32_t> count{0};
    return count++ % std::numeric_limits<std::int32_t>::max() + 1;
}

}  // namespace

local_tcp_session_turn::local_tcp_session_turn(kx::io_context& context, std::string device_id,
                                               std::shared_ptr<client_manager_iot> iot_manager, std::string protocol)
    : local_tcp_session(context, std::move(device_id), "loc_turn"),
      iot_manager_(std::move(iot_manager)),
      protocol_(std::move(protocol)) {
    KX_V0_INFO("<local_tcp_session_turn> create");
}

local_tcp_session_turn::~local_tcp_session_turn() {
    KX_V0_INFO("<local_tcp_session_turn> destroy");
}

int local_tcp_session_turn::connect_transport() {
    turn_ = std::make_shared<client_manager_turn>(context_, id_, iot_manager_, protocol_,
                                                  relay_user{.local_session = shared(this)});
    turn_->start();
    return kx_p2p_success;
}

void local_tcp_session_turn::leave_transport() {
    if (turn_) turn_->stop(call_by::CALL_BY_LOCAL_ERROR);
}

void local_tcp_session_turn::handle_transport_end(std::string_view reason, kx::tunnel_end how) {
    KX_V0_INFO("<local_tcp_session_turn> stop {}", call_by_name(call_by::CALL_BY_TURN_ERROR));
    local_tcp_session::handle_transport_end(reason, how);
}

local_tcp_session_stun::local_tcp_session_stun(kx::io_context& context, std::string device_id,
                                               std::shared_ptr<client_manager_stun> stun)
    : local_tcp_session(context, std::move(device_id), "loc_stun"), stun_(std::move(stun)), conn_id_(next_conn_id()) {
    KX_V0_INFO("<local_tcp_session_stun> create, conn_id:{}", conn_id_);
}

local_tcp_session_stun::~local_tcp_session_stun() {
    KX_V0_INFO("<local_tcp_session_stun> destroy, conn_id:{}", conn_id_);
}

int local_tcp_session_stun::connect_transport() {
    const int result = stun_->channel_connect_from_outside(shared(this), conn_id_);
    if (result != 0) KX_V0_ERROR("<channel_connect_from_outside> err:{}", kx::error_text(result));
    return result;
}

void local_tcp_session_stun::log_first_msg(const std::string& text) const {
    KX_V0_INFO("ptcp_{}, dbg_msg:{}", conn_id_, text);
}

local_tcp_session_lan::local_tcp_session_lan(kx::io_context& context, std::string device_id,
                                             std::vector<lan_address> addresses)
    : local_tcp_session(context, std::move(device_id), "loc_lan "), addresses_(std::move(addresses)) {
    KX_V0_INFO("<local_tcp_session_lan> create");
}

local_tcp_session_lan::~local_tcp_session_lan() {
    KX_V0_INFO("<local_tcp_session_lan> destroy");
}

int local_tcp_session_lan::connect_transport() {
    if (addresses_.empty()) {
        KX_V0_ERROR("multicast_ip_info empty");
        safe_call_stop("multicast_ip_info empty <safe_call_stop>");
    } else {
        lan_ = std::make_shared<client_manager_lan>(context_, id_, addresses_);
    }
    return kx_p2p_success;
}

void local_tcp_session_lan::leave_transport() {
    if (lan_) lan_->stop();
}

}  // namespace kx_p2p
