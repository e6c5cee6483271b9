#pragma once

#include "harness.h"
#include "v0/tunnel/local_connection.h"
#include "v0/tunnel/p2p_session_base.h"

namespace fuzz {

/// Stands in for a session and for a local connection that takes whatever it is given.
class v0_owner final : public kx_p2p::p2p_session_base, public kx_p2p::local_connection {
public:
    explicit v0_owner(stage& host) : flow_(host.context()) {}

    void connect_notify(int /*err*/, kx_p2p::call_by /*by*/, kx_p2p::p2p_notify_info /*info*/) override { ++answers; }
    void map_notify(int err, kx_p2p::call_by /*by*/, kx_p2p::p2p_notify_info /*info*/) override {
        ++(err == 0 ? readies : ends);
    }
    void local_server_notify(int /*err*/, kx_p2p::call_by /*by*/) override {}

    void trigger_send_local_session_frame_data() override { ++readies; }
    void send_to_app(kx::byte_buffer bytes) override { received_ += kx::to_text(bytes.unread()); }
    const std::shared_ptr<kx::backlog>& backlog_to_app() const override { return flow_.to_app; }
    void handle_transport_end(std::string_view /*reason*/, kx::tunnel_end /*how*/) override { ++ends; }

    int answers = 0;
    int readies = 0;
    int ends = 0;

private:
    kx::connection_flow flow_;
    std::string received_;
};

/// `counted` and `rest` as a frame, which chance would take long to find.
inline std::string v0_frame(std::uint8_t tag, std::string_view counted, std::string_view rest = {}) {
    std::string bytes = {static_cast<char>(tag), static_cast<char>(counted.size()),
                         static_cast<char>(counted.size() >> 8U)};
    return bytes.append(counted).append(rest);
}

}  // namespace fuzz
