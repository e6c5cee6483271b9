#pragma once

#include <memory>
#include <string>
#include <vector>

#include "v1/relay/session_turn.h"
#include "v1/tunnel/path_mng.h"

namespace kx_p2p_v1 {

/// One relay attempt: it connects to every relay server that the service names and keeps the first that is ready.
class session_turn_mng final : public path_mng, public session_turn::listener {
public:
    session_turn_mng(io_context& context, std::string did, std::weak_ptr<port_map_listener> owner, object_id punch_id,
                     service_request service);

    bool is_turn() const override { return true; }

    /// Starts to carry the connection, from a fresh handler.
    void start_business(std::string_view msg, tunnel_task task);
    void send_end(std::uint32_t conv, const std::string& punch_uuid);

    void send_app_data(net_msg_queue frames, object_id conn_id) override;
    void finish_sending(object_id conn_id) override;
    std::uint64_t delivery_gauge(object_id conn_id) override;
    winner_info winner() const override;

    int notify_net_status(const session_turn::turn_notice& notice) override;
    void notify_stream_timeout(object_id conn_id) override;

private:
    const attempt_config& config() const override { return *config_; }
    void start_in_loop() override;
    void handle_answer(const Json::Value& body) override;
    void send_outcome(bool success) override;
    void stop_p2p() override;

    void start_p2p();
    int handle_ready(const session_turn::turn_notice& notice);
    void handle_closed(const session_turn::turn_notice& notice);
    void stop_contenders(std::string_view msg);

    std::shared_ptr<p2p_turn_config> config_ = std::make_shared<p2p_turn_config>();
    /// The connections that still compete.
    std::vector<std::shared_ptr<session_turn>> turns_;
    std::shared_ptr<session_turn> win_turn_;
};

}  // namespace kx_p2p_v1
