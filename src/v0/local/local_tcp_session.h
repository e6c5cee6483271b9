#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/first_msg.h"
#include "common/stall_watch.h"
#include "v0/common/tcp_client.h"
#include "v0/tunnel/local_connection.h"

namespace kx_p2p {

/// One connection of the application to the mapped port. It holds what it reads until its transport, which a subclass
/// provides, is ready.
///
/// Either side may end first, and its bytes are still delivered. When the application ends, the connection lives on
/// until the transport has taken everything to the device and closed; when the transport ends, until the application
/// has everything.
class local_tcp_session : public tcp_client, public local_connection {
public:
    void trigger_send_local_session_frame_data() override;
    void send_to_app(byte_buffer bytes) override;
    const std::shared_ptr<kx::backlog>& backlog_to_app() const override { return flow_.to_app; }
    void handle_transport_end(std::string_view reason, kx::tunnel_end how) override;

protected:
    local_tcp_session(kx::io_context& context, std::string device_id, const char* type);

    /// A result other than 0 ends the connection.
    virtual int connect_transport() = 0;
    /// Takes all of `messages` and returns 0, or leaves them and refuses.
    virtual int send_to_transport(net_msg_queue& messages) = 0;
    /// The transport holds the application's last byte, and is to end once the device has it.
    virtual void finish_transport() {}
    /// Changes whenever the device's side takes bytes.
    virtual std::uint64_t transport_gauge() const { return 0; }
    /// Called once.
    virtual void leave_transport() = 0;

    virtual void log_first_msg(const std::string& text) const;

private:
    int handle_connect_status(net_status status) override;
    int unpacker(byte_buffer& received) override;
    void handle_input_end(const error_code& error) override;
    void handle_output_idle() override;

    int flush_pending();
    void drain_to_device();
    /// Whether the connection may end now without losing a byte that the application has been given.
    bool delivered();
    /// False when it had been left already.
    bool detach();

    kx::connection_flow flow_{context_};
    kx::stall_watch stall_watch_;
    net_msg_queue pending_;
    bool classified_ = false;
    kx::first_text first_text_;
    bool has_data_ = false;
    bool input_ended_ = false;
    bool detached_ = false;
    /// The application is to be reset rather than shown the end of the stream, until the transport ends in order.
    bool cut_ = true;
};

}  // namespace kx_p2p
