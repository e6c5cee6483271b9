#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "v1/common/client_net_tcp.h"
#include "v1/relay/p2p_turn_config.h"
#include "v1/tunnel/envelope.h"
#include "v1/tunnel/heartbeat_log.h"
#include "v1/tunnel/outcome_log.h"
#include "v1/tunnel/port_map_status.h"

namespace kx_p2p_v1 {

/// One TCP connection to a relay server. Once the server has paired it with the device it carries one local connection.
class session_turn final : public client_net<tcp> {
public:
    struct turn_notice {
        session_turn& source;
        /// Success when the relay is ready; otherwise what it closed with, fail or end_ack.
        port_map_status status;
    };

    class listener {
    public:
        /// A result other than 0 turns a ready relay away, which stops it.
        virtual int notify_net_status(const turn_notice& notice) = 0;
        virtual void notify_stream_timeout(object_id conn_id) = 0;

    protected:
        ~listener() = default;
    };

    session_turn(io_context& context, std::string did, std::weak_ptr<listener> owner, service_request service,
                 attempt_clock clock);

    /// After set_host() and before start().
    void set_config(std::shared_ptr<const p2p_turn_config> config);

    void start_business(tunnel_task task);
    void send_app_data(net_msg_queue frames);

    /// Tells the device that the connection goes on in a stream of the punched path.
    void send_end(std::uint32_t conv, const std::string& punch_uuid);

    address_states& addr_states() { return addr_states_; }

private:
    int handle_net_status(net_status status) override;
    int packer_first_msg(net_msg& message) override;
    int packer_heart_beat(net_msg& message) override;
    int unpacker(byte_buffer& received, bool& got) override;
    bool within_message() const override { return cutter_.within_message(); }
    void on_timer() override;

    int dispatch_msg(const envelope& message);
    int dispatch_msg(byte_buffer data);
    int handle_paired(byte_view payload);
    int handle_end_ack();
    int report(port_map_status_type type);
    void track_stream_timeout();
    std::string server_text() const { return server_info{kx::outside_text(host_), port_}.text(); }

    std::weak_ptr<listener> owner_;
    service_request service_;
    attempt_clock clock_;
    std::shared_ptr<const p2p_turn_config> config_;
    address_states addr_states_;
    heartbeat_log heartbeat_log_;

    service_choice services_;
    session_p2p_util util_;
    envelope_cutter cutter_;
    bool end_sent_ = false;
    /// The device has sent this connection's bytes. A spare relay that the far side let go before it was used has not,
    /// and its end is none of the connection's.
    bool carried_ = false;
    message_type last_message_{};
    port_map_status_type close_status_ = port_map_status_type::fail;

    /// The age at which a "[stream]" connection has had its time on the relay.
    std::optional<std::chrono::milliseconds> stream_timeout_;
    bool stream_timeout_notified_ = false;
};

}  // namespace kx_p2p_v1
