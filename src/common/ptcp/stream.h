#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/ptcp/engine.h"
#include "common/ptcp/ptcp_state.h"

namespace kx::pseudo_tcp {

/// The millisecond counter that the streams hand to their engines.
std::uint32_t now_ms();

class stream;

/// What a stream needs of the multiplexer that holds it.
class stream_owner {
public:
    virtual ~stream_owner() = default;
    virtual void on_state(stream& source, ptcp_state state) = 0;
    virtual void on_write_packet(std::uint32_t conv, bq::shared_buffer& packet, bool is_syn) = 0;
};

/// An engine on an io context: drives its clock, feeds it sends of any length and reduces its events to a
/// `ptcp_state`. Each generation derives its stream from this and supplies the engine.
class stream : public virtual engine_events, public std::enable_shared_from_this<stream> {
public:
    /// 0, or -1 when the engine refuses.
    int connect();

    /// 0 when the engine took the segment, else -1.
    int notify_packet(byte_view datagram);

    /// 1 when the engine has taken everything, 0 when the rest is pending, -1 when refused. Pending bytes are not
    /// copied: they must stay as they are until `WRITEABLE` is reported or the stream is closed.
    int send(byte_view data);

    /// Returns the bytes read, or 0 or less when there are none. A closed stream still gives up what it had received.
    int read(std::span<std::uint8_t> buffer);

    /// Sends a reset and closes at once.
    virtual void abort() = 0;

    /// Ends the stream without a word to the peer or the owner.
    void abandon();

    /// The carrier has sent a packet that the send gate waits for.
    void on_packet_sent();

    void set_more_to_follow(bool more) { core().set_more_to_follow(more); }

    /// The bytes given to `send` that the peer has not acknowledged.
    std::size_t unacknowledged() { return pending_.size() + core().unacknowledged(); }

    /// Posts `handler` once nothing is unacknowledged, unless the stream closes first.
    void when_acknowledged(std::function<void()> handler);

    /// Once closed: whether the peer ended the stream, rather than a time-out or this side.
    bool closed_by_peer() { return core().closed_by_peer(); }

    std::uint32_t conv() const { return conv_; }
    ptcp_state get_state() const { return conn_state_; }
    bool dead() const { return conn_state_ == ptcp_state::CLOSED; }
    bool accepts_send() const;
    bool has_unread_mark() const;

protected:
    stream(boost::asio::io_context& io, std::shared_ptr<stream_owner> owner, generation_log log, std::uint32_t conv);

    virtual engine& core() = 0;
    virtual void log_overdue_clock(std::int32_t last_timeout, std::uint32_t last_una) const = 0;

    void OnTcpOpen() override;
    void OnTcpReadable() override;
    void OnTcpWriteable() override;
    void OnTcpClosed() override;
    void OnTcpUpClock(std::uint32_t snd_una) override { up_clock(0, snd_una); }

    /// Hands the engine as much of the pending send as it takes. Returns as `send` does.
    virtual int feed();
    bool has_pending_send() const { return !pending_.empty(); }
    /// Copies the pending bytes, so that their owner may free them.
    void keep_pending_send();
    void report_writeable();

    /// Enters `CLOSING`. False when the stream is there already, or beyond.
    bool begin_closing();
    void write_packet(bq::shared_buffer& packet, bool is_syn);

    const ptcp_log log_;

private:
    using time_point = std::chrono::steady_clock::time_point;

    void up_clock(std::int32_t last_timeout, std::uint32_t last_una);
    void wait_for_deadline();
    void on_clock();
    void post_if_acknowledged();

    std::shared_ptr<stream_owner> owner_;  ///< Let go when the stream dies, which ends the cycle.
    std::uint32_t conv_;
    ptcp_state conn_state_ = ptcp_state::INIT;

    byte_view pending_;
    std::size_t total_len_ = 0;
    std::vector<std::uint8_t> kept_bytes_;
    std::function<void()> on_acknowledged_;

    boost::asio::steady_timer timer_;
    std::uint64_t clock_gen_ = 0;  ///< Tells the current wait from one that had already expired when it was replaced.
    bool timer_armed_ = false;
    time_point deadline_;
    std::int32_t last_timeout_ = 0;
    std::uint32_t last_una_ = 0;
};

}  // namespace kx::pseudo_tcp
