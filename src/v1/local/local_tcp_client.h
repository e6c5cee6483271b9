#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/first_msg.h"
#include "common/stall_watch.h"
#include "common/tunnel_end.h"
#include "v1/common/net_base.h"
#include "v1/tunnel/local_connection.h"
#include "v1/tunnel/path_mng.h"

namespace kx_p2p_v1 {

enum class bind_kind { by_find_one_success, by_wait_one_success, turn_switch_to_stun };

/// One connection of the application to the mapped port. It frames what it reads and hands the frames to the manager
/// that it is bound to, and it writes the device's bytes.
///
/// Either side may end first, and its bytes are still delivered. When the application ends, the connection lives on
/// until the tunnel has taken everything to the device and closed; when the tunnel ends, until the application has
/// everything.
class local_tcp_client final : public net_base, public local_connection {
public:
    class listener {
    public:
        /// Hears send_ready once the first bytes have been read, and close. A result other than 0 ends the connection.
        virtual int handle_local_tcp_client_net_status(const std::shared_ptr<local_tcp_client>& client,
                                                       net_status status) = 0;

        /// The application has ended and the tunnel holds its last frame. A result other than 0 ends the connection.
        virtual int handle_local_tcp_client_drained(object_id conn_id) = 0;

    protected:
        ~listener() = default;
    };

    /// `on_close` lets the server forget the connection.
    local_tcp_client(io_context& context, std::string did, std::weak_ptr<listener> owner, tcp::socket socket,
                     std::function<void(object_id)> on_close);

    /// The source port of the application's socket.
    std::uint16_t app_port() const { return app_port_; }
    bool input_ended() const { return input_ended_; }
    /// The first message's text began with "[conn]", or with "[stream]".
    bool is_conn() const { return is_conn_; }
    bool is_stream() const { return is_stream_; }

    /// While it is bound to both kinds, frames go to the punched path.
    void bind_p2p(std::shared_ptr<path_mng> manager, bind_kind kind);
    /// The tunnel has ended, and so does the connection once its last bytes are with the application: with the end of
    /// the stream when the tunnel ended in order, else with a reset.
    void unbind_p2p(kx::tunnel_end how);
    void turn_switch_to_stun();

    int send_to_app(byte_buffer bytes) override;
    net_msg_queue steal_first_cached_msg() override;
    const std::shared_ptr<kx::backlog>& backlog_to_app() const override { return flow_.to_app; }

private:
    std::string conn_desc() const;
    void start_in_loop() override;
    void stop_in_loop() override;
    int handle_net_status(net_status status) override;
    int report(net_status status, std::string_view step);

    void read();
    int unpacker();
    int frame_received();
    void handle_input_end(const error_code& error);
    void drain_to_device();
    std::uint64_t device_gauge() const;

    void write();
    void handle_send(const error_code& error, std::size_t count);
    void delay_stop(std::string_view msg);
    bool delivered();
    void stop_when_delivered();
    bool cut() const { return tunnel_end_ == kx::tunnel_end::cut; }

    std::weak_ptr<listener> owner_;
    std::function<void(object_id)> on_close_;
    tcp::socket socket_;
    kx::local_end end_{socket_};
    std::uint16_t app_port_ = 0;
    kx::connection_flow flow_{context_};
    kx::stall_watch stall_watch_;

    std::shared_ptr<path_mng> turn_;
    std::shared_ptr<path_mng> stun_;
    bool unbound_ = false;

    byte_buffer received_;
    bool header_done_ = false;
    kx::first_text first_text_;
    bool is_conn_ = false;
    bool is_stream_ = false;
    bool has_data_ = false;
    bool input_ended_ = false;
    /// The frames that wait for a tunnel.
    net_msg_queue cache_;
    bool cache_taken_ = false;

    stream_send_queue send_queue_;
    bool writing_ = false;
    bool output_failed_ = false;
    /// Until the device ends the tunnel in order, the application is to be reset rather than shown the end of the
    /// stream.
    kx::tunnel_end tunnel_end_ = kx::tunnel_end::cut;
};

}  // namespace kx_p2p_v1
