#pragma once

#include <cstdint>

#include "common/ptcp/engine.h"

namespace kx_ptcp_v0 {

using kx::pseudo_tcp::ack_buffer;
using kx::pseudo_tcp::byte_view;
using kx::pseudo_tcp::engine_settings;

/// The first payload byte of a connect segment.
inline constexpr std::uint8_t connect_code = 0;
/// The length of the connect message that peers of this generation send.
inline constexpr std::uint32_t connect_message_size = 4;

class IPseudoTcpNotify : public virtual kx::pseudo_tcp::engine_events {
public:
    /// `is_syn` marks the opener's connect segments, which the carrier frames differently.
    virtual void TcpWritePacket(bq::shared_buffer& packet, bool is_syn) = 0;
};

/// The earlier generation's engine. It opens with a three-way handshake, can close gracefully, and answers a timeout
/// with slow start and exponential back-off.
class PseudoTcp final : public kx::pseudo_tcp::engine {
public:
    PseudoTcp(IPseudoTcpNotify& notify, kx::pseudo_tcp::ms_clock clock, const engine_settings& settings);
    ~PseudoTcp() override;

    int Connect() override;

    /// Sends a reset and closes: at once when forced, otherwise when everything queued has been acknowledged.
    void Close(bool force);

    bool clock_check(std::uint32_t now, std::int32_t& timeout) override;

private:
    using segment = kx::pseudo_tcp::segment;
    using send_segment = kx::pseudo_tcp::send_segment;

    bool process(segment seg, std::uint32_t now) override;
    bool admit_while_closing(segment& seg);
    bool process_control(const segment& seg);
    bool process_ack(const segment& seg, std::uint32_t now);
    bool process_duplicate_ack(std::uint32_t now);
    std::uint32_t peer_window(const segment& seg) const { return std::uint32_t{seg.wnd} << m_swnd_scale; }

    void queue_connect();
    void parseOptions(byte_view options);
    void applyOption(std::uint8_t kind, byte_view value);

    void attemptSend(const char* caller, ack_urgency urgency) override;
    bool window_admits(const send_segment& seg) const;
    bool transmit(send_segment& seg, std::uint32_t now) override;
    void send_bare(const char* caller, std::uint32_t seq, std::uint8_t flags) override;
    bool on_retransmission_timer(std::uint32_t now) override;

    IPseudoTcpNotify& m_notify;
    std::uint8_t m_swnd_scale = 0;
    std::int32_t m_cur_timeout = 0;  ///< The last answer of `clock_check`.
};

}  // namespace kx_ptcp_v0
