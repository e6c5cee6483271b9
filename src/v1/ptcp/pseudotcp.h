#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/ptcp/engine.h"

namespace kx_ptcp {

using kx::pseudo_tcp::ack_buffer;
using kx::pseudo_tcp::byte_view;
using kx::pseudo_tcp::engine_settings;
using kx::pseudo_tcp::fifo_buffer;
using kx::pseudo_tcp::zero_copy_packet;
using packet_batch = std::vector<zero_copy_packet>;

class IPseudoTcpNotify : public virtual kx::pseudo_tcp::engine_events {
public:
    /// Copy mode: send this packet.
    virtual void TcpWritePacket(bq::shared_buffer& packet) = 0;
    /// Zero-copy mode: send these packets. A `temporary` batch is one bare segment and lasts only for this call; any
    /// other stays untouched until `OnAsyncSend` when the send gate is on.
    virtual void TcpWritePacket(const packet_batch& packets, bool temporary) = 0;
    /// Zero-copy mode: everything queued has been acknowledged.
    virtual void OnTcpNodata() = 0;
};

/// The current generation's engine. It has no handshake: `Connect` opens this end, and the first segment the other. A
/// timeout leaves the congestion window alone and backs off only a little.
class PseudoTcp final : public kx::pseudo_tcp::engine {
public:
    /// In `zero_copy` mode each segment lives in a packet of its own, and packets reach the carrier in batches.
    PseudoTcp(IPseudoTcpNotify& notify, kx::pseudo_tcp::ms_clock clock, const engine_settings& settings,
              bool zero_copy = false);
    ~PseudoTcp() override;

    int Connect() override;

    using engine::Send;
    /// Zero-copy mode: queues the caller's packet as one segment. Returns as the other `Send` does.
    int Send(zero_copy_packet packet);

    /// Sends a reset and closes at once, dropping whatever is unacknowledged.
    void Close();

    bool clock_check(std::uint32_t now, std::int32_t& timeout) override;

    /// Zero-copy mode: the carrier has sent the batch, or with `resume_only` a temporary one.
    void OnAsyncSend(bool resume_only);

private:
    using segment = kx::pseudo_tcp::segment;
    using send_segment = kx::pseudo_tcp::send_segment;

    bool process(segment seg, std::uint32_t now) override;
    bool process_ack(const segment& seg, std::uint32_t now);
    bool process_duplicate_ack(std::uint32_t now);
    void notify_zero_copy_writer();

    void queue(byte_view data) override;
    void attemptSend(const char* caller, ack_urgency urgency) override;
    bool batch_continues() const;
    bool transmit(send_segment& seg, std::uint32_t now) override { return transmit(seg, now, false); }
    bool transmit(send_segment& seg, std::uint32_t now, bool more_to_batch);
    void add_to_batch(const send_segment& seg, bool more_to_batch);
    void send_bare(const char* caller, std::uint32_t seq, std::uint8_t flags) override;
    zero_copy_packet make_packet(byte_view payload) const;

    bool on_retransmission_timer(std::uint32_t now) override;
    bool idle_tick(std::uint32_t now, std::int32_t& timeout);
    void wake_in_time_to_retransmit();
    int state_number() const override;

    IPseudoTcpNotify& m_notify;
    const bool m_zero_copy;

    std::uint32_t m_ts_last_fast_retrans = 0;
    std::uint32_t m_clock_deadline;  ///< When the wake-up that `clock_check` last asked for is due.

    packet_batch m_batch;
    std::uint32_t m_batch_seq = 0;                ///< Of the first packet of `m_batch`.
    std::optional<std::uint32_t> m_deferred_seq;  ///< A transmission that met a busy carrier.
    bool m_zero_copy_writer_notified = false;
};

}  // namespace kx_ptcp
