#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "v1/common/net_base.h"

namespace kx_p2p_v1 {

/// An outgoing connection; see client_net_tcp.h and client_net_udp.h.
template <class Protocol>
class client_net;

struct link_timeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds heartbeat{10'000};
    std::chrono::milliseconds receive{25'000};
};

/// What the TCP and the UDP client share: the peer's name, and the one-second tick that watches for silence and sends
/// heartbeats.
class client_net_base : public net_base {
public:
    /// Names the peer, for a client without endpoints. Before start().
    void set_host(std::string host, std::uint16_t port);

    virtual void send(net_msg message) = 0;

protected:
    using net_base::net_base;

    /// May fill the message that goes out first. A result other than 0 stops the client.
    virtual int packer_first_msg(net_msg& message) = 0;
    /// May fill a heartbeat. A result other than 0 stops the client.
    virtual int packer_heart_beat(net_msg& message) = 0;
    /// Runs at every tick of a connected client.
    virtual void on_timer() {}

    /// A value of 0 keeps the present one, and none is shorter than a tick. The silence counts from now.
    void set_timeouts(const link_timeouts& wanted);
    /// While reading is paused, and until the next heartbeat after that, a heartbeat goes out once `interval` has
    /// passed since the last, and not at every heartbeat interval. 0 keeps them as usual.
    void space_heartbeats_while_held_back(std::chrono::milliseconds interval) { held_back_heartbeat_ = interval; }

    void start_ticking();
    void stop_ticking() { timer_.cancel(); }
    void note_traffic() { idle_ = {}; }
    std::chrono::milliseconds age() const { return age_; }

    /// Reports success and sends the first message. False when that has stopped the client.
    bool begin_session();

    std::string host_;
    std::uint16_t port_ = 0;
    /// While we choose not to read, hearing nothing is not the peer's silence.
    void pause_reading(bool paused) {
        reading_paused_ = paused;
        held_back_since_heartbeat_ = held_back_since_heartbeat_ || paused;
    }
    bool reading_paused() const { return reading_paused_; }

private:
    void arm_timer();
    void handle_timer();
    bool heartbeat_due() const;
    void send_heart_beat();

    boost::asio::steady_timer timer_{context_};
    link_timeouts timeouts_;
    std::chrono::milliseconds age_{};
    std::chrono::milliseconds idle_{};
    std::chrono::milliseconds last_heartbeat_{};
    std::chrono::milliseconds held_back_heartbeat_{};
    bool reading_paused_ = false;
    /// A peer that finished writing while it was held back may have let go, and a byte sent to it then draws a reset
    /// that discards what it still has for us. So the spacing lasts until the next heartbeat, also once reading
    /// resumed.
    bool held_back_since_heartbeat_ = false;
};

}  // namespace kx_p2p_v1
