#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "v0/common/frame.h"
#include "v0/common/tcp_client.h"
#include "v0/proto/client_turn.pb.h"
#include "v0/tunnel/local_connection.h"
#include "v0/tunnel/protocol_choice.h"

namespace kx_p2p {

/// Whom a relay is for; one of the two is given.
struct relay_user {
    /// The relay carries this connection's bytes.
    std::weak_ptr<local_connection> local_session;
    /// The relay only proves to this session that its device can be reached.
    std::weak_ptr<p2p_session_base> session;
};

/// One connection to one relay server. It exchanges frames until it is paired with the device, and raw bytes from then
/// on.
class session_turn final : public tcp_client {
public:
    class listener {
    public:
        virtual void notify_pair(std::size_t index) = 0;
        virtual void notify_syn_ack(std::size_t index) = 0;
        /// Hears the attempt's outcome, once. Any answer but 0 turns the attempt away before its user learns of it.
        virtual int connect_notify(bool success, std::size_t index) = 0;

    protected:
        ~listener() = default;
    };

    /// `index` names the attempt to its manager.
    session_turn(kx::io_context& context, std::string device_id, std::weak_ptr<listener> manager, std::size_t index,
                 relay_user user, std::string token, std::string app_protocol);
    ~session_turn() override;

private:
    int packer(net_msg& message) override;
    int unpacker(byte_buffer& received) override;
    int handle_connect_status(net_status status) override;
    void on_tick() override;
    void reset() override { data_logged_ = false; }

    int dispatch_msg(byte_view bytes);
    int handle_pair();
    int handle_syn_ack(const client_turn::Turn2Client::SynAck& syn_ack);
    int forward_raw(byte_buffer& received);
    int send_message(const client_turn::Client2Turn& message);
    void report_to_user(bool success);

    std::weak_ptr<listener> manager_;
    std::size_t index_;
    relay_user user_;
    std::string token_;
    protocol_choice protocols_;
    bool paired_ = false;
    /// Seconds connected and not yet paired.
    std::uint32_t unpaired_ticks_ = 0;
    bool data_logged_ = false;
};

}  // namespace kx_p2p
