#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "v0/punch/session_stun.h"

namespace kx_p2p {

/// Runs one session's hole punching: binds the socket, asks the signalling service for a punch and hands the answers to
/// the attempt. Once that has paired, local connections reach their channels through here. Runs on the worker, and only
/// once.
class client_manager_stun final : public worker_object, public punch_requester {
public:
    client_manager_stun(kx::io_context& context, std::string device_id, std::shared_ptr<client_manager_iot> iot_manager,
                        std::string app_protocol, std::weak_ptr<p2p_session_base> session);
    ~client_manager_stun() override;

    void start();
    void stop(call_by reason);

    void handle_iot_response(iot_punch::PunchRep&& answer) override;
    void handle_iot_response(const iot_punch::CandRep& answer) override;

    // As the attempt's channel operations, and -1 while there is no attempt.
    int channel_connect_from_outside(const std::shared_ptr<local_connection>& local, std::uint32_t conv);
    int channel_send_from_outside(net_msg_queue& messages, std::uint32_t conv);
    int channel_close_from_outside(std::uint32_t conv);
    void channel_finish_from_outside(std::uint32_t conv);
    std::size_t unacknowledged(std::uint32_t conv) const { return stun_ ? stun_->unacknowledged(conv) : 0; }

private:
    std::uint32_t number_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    std::string app_protocol_;
    std::weak_ptr<p2p_session_base> session_;

    /// From start to stop.
    std::shared_ptr<session_stun> stun_;
    bool got_punch_rep_ = false;
};

}  // namespace kx_p2p
