#include "v0/punch/client_manager_stun.h"

#include <atomic>

namespace kx_p2p {
namespace {

std::atomic<std::uint32_t> last_number{0};

}  // namespace

client_manager_stun::client_manager_stun(kx::io_context& context, std::string device_id,
                                         std::shared_ptr<client_manager_iot> iot_manager, std::string app_protocol,
                                         std::weak_ptr<p2p_session_base> session)
    : worker_object(context, std::move(device_id), "mng_stun"),
      number_(++last_number),
      iot_manager_(std::move(iot_manager)),
      app_protocol_(std::move(app_protocol)),
      session_(std::move(session)) {
    KX_V0_INFO("<client_manager_stun> create");
}

client_manager_stun::~client_manager_stun() {
    KX_V0_INFO("<client_manager_stun> destroy");
}

// Whatever fails here leaves the mapping to the relay.
void client_manager_stun::start() {
    stun_ = std::make_shared<session_stun>(context_, id_, iot_manager_, session_, app_protocol_);
    const std::uint16_t port = stun_->sync_bind_first();
    if (port == 0) {
        KX_V0_ERROR("<sync_bind_first> error");
        return;
    }
    KX_V0_INFO("<sync_bind_first> success");
    if (iot_manager_) iot_manager_->get_stun_server_addr({shared(this), number_, id_, port});
}

void client_manager_stun::stop(call_by reason) {
    KX_V0_INFO("<client_manager_stun> stop {}", call_by_name(reason));
    if (iot_manager_) iot_manager_->remove_session_stun(number_, id_);
    if (const auto attempt = std::move(stun_)) attempt->stop(reason);
}

void client_manager_stun::handle_iot_response(iot_punch::PunchRep&& answer) {
    if (!stun_) {
        KX_V0_ERROR("session_stun is null");
    } else if (std::exchange(got_punch_rep_, true)) {
        KX_V0_WARN("recv PunchRep again, ignore");
    } else if (stun_->set_response(std::move(answer))) {
        stun_->start();
    }
}

void client_manager_stun::handle_iot_response(const iot_punch::CandRep& answer) {
    if (!stun_) {
        KX_V0_ERROR("session_stun is null");
    } else if (!got_punch_rep_) {
        KX_V0_WARN("recv CandRep first, ignore");
    } else {
        stun_->add_response(answer);
    }
}

int client_manager_stun::channel_connect_from_outside(const std::shared_ptr<local_connection>& local,
                                                      std::uint32_t conv) {
    return stun_ ? stun_->channel_connect_in_loop(local, conv) : kx_p2p_fail;
}

int client_manager_stun::channel_send_from_outside(net_msg_queue& messages, std::uint32_t conv) {
    return stun_ ? stun_->channel_send_in_loop(messages, conv) : kx_p2p_fail;
}

int client_manager_stun::channel_close_from_outside(std::uint32_t conv) {
    return stun_ ? stun_->channel_close_in_loop(conv) : kx_p2p_fail;
}

void client_manager_stun::channel_finish_from_outside(std::uint32_t conv) {
    if (stun_) stun_->channel_finish_in_loop(conv);
}

}  // namespace kx_p2p
