#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/ptcp/stream.h"

namespace kx::pseudo_tcp {

/// Called once by the carrier, on the io context's thread, with whether the packet was sent.
using send_completion = std::function<void(bool ok)>;
using state_callback = std::function<void(std::uint32_t conv, ptcp_state state)>;

/// Many reliable streams over one datagram path, told apart by their conv: what the multiplexers of both generations
/// have in common. Held by shared pointer and used on its io context's thread only. The streams keep it alive, so the
/// owner must call `stop`.
///
/// **Reports** are always posted, in the order in which they arose, and the state callback may call anything here. A
/// stream reports `OPENED`, any number of `READABLE` and `WRITEABLE`, and one `CLOSED`. Nothing follows `stop`.
///
/// **The send callback** runs inside the call that produced the segment. It may stop the multiplexer or close a stream,
/// but must not send, read or deliver packets.
///
/// **Pausing.** After `READABLE` the owner calls `get_data` until it returns 0, which asks for the next report. It may
/// put that off, or break off, for as long as it likes: the peer's window closes, sending goes on, and the read that
/// returns 0 reopens the window at once. No further `READABLE` comes in the meantime.
///
/// **The tail.** Bytes that arrived in order are never lost. A peer's reset takes effect only once they have been read.
/// A stream that gives up closes at once, but `get_data` serves its bytes until the state callback has returned from
/// `CLOSED`. So a paused owner drains the stream, 60 KiB at most, on `CLOSED` and before it acts on a refused `send`.
class multiplexer : public stream_owner, public std::enable_shared_from_this<multiplexer> {
public:
    static constexpr std::size_t max_streams = 1024;

    ~multiplexer() override;

    /// The MTU that a multiplexer runs with when it is given `configured`: that value, or 1400 when it is unusable.
    static constexpr std::uint16_t usable_mtu(std::int64_t configured) { return pseudo_tcp::usable_mtu(configured); }

    /// Routes received segments, each without the carrier's framing. A batch is cheaper than its segments one by one.
    void notify_packet(std::span<const byte_view> batch);
    void notify_packet(byte_view datagram) { notify_packet(std::span(&datagram, 1)); }

    /// 1: all taken. 0: the rest is pending, and the bytes must stay as they are until `WRITEABLE` or `CLOSED` is
    /// reported or the owner closes the stream. Either way one `WRITEABLE` follows. -1: refused, because the stream is
    /// not open or a send is pending.
    virtual int send(std::uint32_t conv, const void* data, std::size_t length);

    /// Returns the bytes read, 0 when there are no more, or -1 when the stream is unknown or has not been reported
    /// `READABLE` since the last 0.
    virtual int get_data(std::uint32_t conv, void* buffer, std::size_t length);

    /// The bytes given to `send` that the peer has not acknowledged, those of a pending send included. 0 for an unknown
    /// conv.
    std::size_t unacknowledged(std::uint32_t conv) const;

    /// Posts `handler` once, as soon as `unacknowledged` is 0: the moment from which a close loses nothing. A second
    /// call replaces the handler. It is dropped uncalled when the stream closes first. False for an unknown conv.
    bool when_acknowledged(std::uint32_t conv, std::function<void()> handler);

    /// During the report of a stream's `CLOSED`: whether its peer ended it, rather than a time-out or this side. A peer
    /// ends a stream with a reset, so that reset is no failure.
    bool closed_by_peer(std::uint32_t conv) const;

    /// Resets every stream and drops the callbacks.
    void stop();

    /// For an owner that opens every stream itself: from now on a peer's attempt to open a stream is answered with a
    /// reset, and nothing is kept.
    void refuse_peer_streams() { accepts_peer_streams_ = false; }

protected:
    using packet_writer = std::function<void(bq::shared_buffer& packet, const send_completion& done, bool is_syn)>;

    multiplexer(boost::asio::io_context& io, generation_log log, std::int64_t mtu, std::uint16_t head_size,
                bool sd_limit, state_callback on_state);

    virtual std::shared_ptr<stream> make_stream(const engine_settings& settings) = 0;
    /// Opens a stream for a segment of an unknown conv, answers it or drops it. May add to the batch's `trace`.
    virtual void on_unknown_conv(const segment& seg, byte_view datagram, std::string& trace) = 0;
    virtual void on_batch_start(std::size_t count, std::uint32_t now) = 0;
    virtual void log_slow_batch(std::size_t count, std::size_t groups, const std::string& trace, std::uint32_t start,
                                std::uint32_t end) const = 0;
    virtual void on_stream_removed(std::uint32_t /*conv*/) {}
    virtual void drop_callbacks();

    bool running() const { return run_state_ == run_state::running; }
    bool accepts_peer_streams() const { return accepts_peer_streams_; }
    bool full() const { return ptcps_.size() >= max_streams; }
    bool contains(std::uint32_t conv) const { return ptcps_.contains(conv); }

    /// Each of these logs the reason when it says no.
    bool require_running(std::uint32_t conv) const;
    bool may_open(std::uint32_t conv) const;
    std::shared_ptr<stream> require_stream(std::uint32_t conv) const;
    /// Logs that the stream's state does not allow an operation, and returns -1.
    int refuse(const stream& target) const;

    std::uint32_t random_unused_conv() const;
    /// A stream that had this conv is abandoned.
    std::shared_ptr<stream> add_stream(std::uint32_t conv);

    void set_packet_writer(packet_writer writer);
    void write(bq::shared_buffer& packet, const send_completion& done, bool is_syn);
    /// Sends a segment of the multiplexer's own, without payload, such as a reset for a conv that has no stream.
    void write_bare(const segment& header);
    /// Empty unless the send gate is on. A failed send resets the stream; a successful one runs `on_sent`.
    send_completion gate_completion(std::uint32_t conv, std::function<void(stream&)> on_sent);

    boost::asio::io_context& io_;
    const ptcp_log log_;

private:
    enum class run_state { running, stopping, stopped };

    bool accepts_peer_streams_ = true;

    struct routed_segment {
        std::uint32_t conv;
        std::size_t index;  ///< In its batch.
        auto operator<=>(const routed_segment&) const = default;
    };

    void on_state(stream& source, ptcp_state state) override;
    void on_write_packet(std::uint32_t conv, bq::shared_buffer& packet, bool is_syn) override;
    void on_send_result(std::uint32_t conv, bool ok, const std::function<void(stream&)>& on_sent);
    void report(std::uint32_t conv, ptcp_state state);
    void report_closed(const std::shared_ptr<stream>& closed);

    void route(std::span<const byte_view> batch, std::string& trace);
    void deliver(std::span<const byte_view> batch, std::span<const routed_segment> group);
    template <class Visitor>
    void for_each_group(Visitor visit) const;

    run_state run_state_ = run_state::running;
    engine_settings settings_;
    std::map<std::uint32_t, std::shared_ptr<stream>> ptcps_;
    std::shared_ptr<stream> reported_closed_;  ///< The stream whose `CLOSED` report is being handled.
    std::vector<routed_segment> routed_;       ///< The batch being delivered; a member to keep its capacity.

    // Shared, so that a callback that stops the multiplexer is not destroyed while it runs.
    std::shared_ptr<const packet_writer> send_cb_;
    std::shared_ptr<const state_callback> notify_cb_;
};

}  // namespace kx::pseudo_tcp
