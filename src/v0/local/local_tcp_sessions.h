// The local connection of each transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "v0/lan/client_manager_lan.h"
#include "v0/local/local_tcp_session.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/relay/client_manager_turn.h"

namespace kx_p2p {

/// Travels over a relay of its own.
class local_tcp_session_turn final : public local_tcp_session {
public:
    local_tcp_session_turn(kx::io_context& context, std::string device_id,
                           std::shared_ptr<client_manager_iot> iot_manager, std::string protocol);
    ~local_tcp_session_turn() override;

    void handle_transport_end(std::string_view reason, kx::tunnel_end how) override;

private:
    int connect_transport() override;
    int send_to_transport(net_msg_queue& messages) override { return turn_->send_from_outside(messages); }
    void finish_transport() override { turn_->finish_sending(); }
    std::uint64_t transport_gauge() const override { return turn_->delivery_gauge(); }
    void leave_transport() override;

    std::shared_ptr<client_manager_iot> iot_manager_;
    std::string protocol_;
    std::shared_ptr<client_manager_turn> turn_;
};

/// Travels over a channel of its session's punched path.
class local_tcp_session_stun final : public local_tcp_session {
public:
    local_tcp_session_stun(kx::io_context& context, std::string device_id, std::shared_ptr<client_manager_stun> stun);
    ~local_tcp_session_stun() override;

private:
    int connect_transport() override;
    int send_to_transport(net_msg_queue& messages) override {
        return stun_->channel_send_from_outside(messages, conn_id_);
    }
    void finish_transport() override { stun_->channel_finish_from_outside(conn_id_); }
    std::uint64_t transport_gauge() const override { return stun_->unacknowledged(conn_id_); }
    void leave_transport() override { stun_->channel_close_from_outside(conn_id_); }
    void log_first_msg(const std::string& text) const override;

    std::shared_ptr<client_manager_stun> stun_;
    /// Also the channel's conv.
    std::uint32_t conn_id_;
};

/// Is meant for the local network, whose transport never becomes ready.
class local_tcp_session_lan final : public local_tcp_session {
public:
    local_tcp_session_lan(kx::io_context& context, std::string device_id, std::vector<lan_address> addresses);
    ~local_tcp_session_lan() override;

private:
    int connect_transport() override;
    int send_to_transport(net_msg_queue& messages) override { return lan_->send_from_outside(messages); }
    void leave_transport() override;

    std::vector<lan_address> addresses_;
    std::shared_ptr<client_manager_lan> lan_;
};

}  // namespace kx_p2p
