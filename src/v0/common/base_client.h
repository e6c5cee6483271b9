#pragma once

#include <cstdint>
#include <optional>

#include "v0/common/socket_object.h"

namespace kx_p2p {

/// What the TCP and the UDP client share: the first packet, and the one-second tick that watches for silence and sends
/// heartbeats.
class base_client : public socket_object {
public:
    void stop() override;

    /// Drops the message unless the client is running.
    virtual void send_in_loop(net_msg message) = 0;

    /// For the log, ahead of stop().
    void mark_closed_by_server() { force_closed_by_server_ = true; }

protected:
    base_client(kx::io_context& context, std::string id, const char* type);

    /// May fill the first packet. A result other than 0 ends the client.
    virtual int packer(net_msg& /*message*/) { return 0; }
    /// May fill a heartbeat. A result other than 0 ends the client.
    virtual int heart_beat_packer(net_msg& /*message*/) { return 0; }

    virtual bool send_queue_empty() const = 0;
    /// Runs at every tick, and may end the client.
    virtual void on_tick() {}

    /// Reports `net_connected`, sends the first packet when asked to, and starts the tick. False once the client has
    /// ended.
    bool begin_session(bool with_first_packet);
    void stop_ticking() { tick_.cancel(); }
    void note_received() { idle_ticks_ = heart_beats_unanswered_ = 0; }
    void note_sent(const net_msg& message) { heart_beats_unanswered_ += message.is_heart_beat ? 1 : 0; }

    // In seconds; without one, a client waits for good or sends no heartbeats.
    std::optional<std::uint32_t> recv_timeout_ = 15;
    std::optional<std::uint32_t> heart_beat_interval_;
    /// While we choose not to read, hearing nothing is not the peer's silence.
    bool reading_paused_ = false;

private:
    void arm_tick();
    void handle_read_write_timer();
    bool silence_is_fatal();
    void send_heart_beat();

    boost::asio::steady_timer tick_{context_};
    std::uint32_t idle_ticks_ = 0;
    std::uint32_t heart_beat_ticks_ = 0;
    std::uint32_t heart_beats_unanswered_ = 0;
    std::atomic<bool> force_closed_by_server_{false};
};

}  // namespace kx_p2p
