#pragma once

#include <deque>
#include <map>
#include <optional>

#include "testbed/bed_thread.h"
#include "testbed/channel.h"

namespace testbed {

struct segment {
    static constexpr std::size_t header_size = 24;
    static constexpr std::uint8_t control_flag = 0x02;
    static constexpr std::uint8_t reset_flag = 0x04;
    static constexpr std::uint8_t retransmit_flag = 0x40;

    /// `bytes` holds at least a header.
    static segment parse(std::string_view bytes);
    void append_header(std::string& to) const;

    std::uint32_t conv = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    std::uint32_t tsval = 0;
    std::uint32_t tsecr = 0;
    std::string_view payload = {};
};

/// A device, like a client, falls back on the usual MTU when the stated one holds no payload or, behind a prefix of
/// `prefix_size`, fits no datagram.
std::size_t usable_mtu(std::size_t stated, std::size_t prefix_size);

/// What sets the streams of one path apart from those of another.
struct stream_rules {
    std::size_t mtu = 0;
    /// The sequence numbers that a handshake has used up in each direction before the stream is made.
    std::uint32_t handshake_size = 0;
    /// A whole segment goes out while any room is left, so that the last one may overshoot the peer's window.
    bool overshoots_window = true;
};

/// The device's end of one pseudo-TCP stream. It acknowledges, advertises and probes as a real device does. It has no
/// congestion control, and so never is the slower side on a fast path; on a slow line it fills the queue in front of it
/// with whole windows and loses more of them than a client does.
class reliable_stream : public channel {
public:
    using writer = std::function<void(const segment&)>;

    static constexpr std::size_t receive_room = 61440;

    reliable_stream(asio::io_context& io, std::uint32_t conv, const stream_rules& rules, writer send_segment);

    void write(std::string_view bytes) override;
    /// Includes what is sent and not yet acknowledged.
    std::size_t unsent() const override { return outgoing_.size() - acknowledged_front_; }
    void pause(bool paused) override;
    void close() override;
    void abort() override;

    void receive(const segment& received);
    /// Runs the timers; call it every few milliseconds.
    void tick();
    /// The peer has reset the stream, or the path under it is gone.
    void end();

    bool finished() const { return finished_; }
    std::uint64_t bytes_received() const { return expected_; }
    std::uint64_t bytes_acknowledged() const { return oldest_; }

private:
    void handle_ack(const segment& received);
    void handle_payload(const segment& received);
    void accept(std::string_view bytes);
    void acknowledge();
    void deliver_unread();
    void send_new();
    void resend_oldest();
    void send(std::uint64_t seq, std::uint8_t flags, std::string_view payload = {});
    std::size_t window() const { return receive_room - unread_.size(); }

    std::uint32_t conv_;
    std::size_t mss_;
    bool overshoots_window_;
    writer send_segment_;
    bool finished_ = false;

    // Positions count from the stream's first byte and do not wrap; the wire carries their low 32 bits.
    std::uint64_t expected_;
    std::uint64_t last_ack_sent_;
    std::uint32_t timestamp_to_echo_ = 0;
    std::map<std::uint64_t, std::string> early_;
    std::string unread_;
    bool paused_ = false;
    std::optional<clock::time_point> ack_due_;

    /// The bytes from `oldest_` on stand behind the first `acknowledged_front_`, which are erased now and then.
    std::string outgoing_;
    std::size_t acknowledged_front_ = 0;
    std::deque<std::size_t> sizes_in_flight_;
    std::uint64_t oldest_;
    std::uint64_t next_;
    std::uint64_t recovery_end_ = 0;
    std::size_t peer_window_ = 0;
    int duplicate_acks_ = 0;
    bool send_posted_ = false;
    std::chrono::milliseconds round_trip_{0};
    clock::time_point waiting_since_;
};

}  // namespace testbed
