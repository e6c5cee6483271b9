#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/ptcp/ack_buffer.h"
#include "common/ptcp/ptcp_log.h"
#include "common/ptcp/receive_queue.h"
#include "common/ptcp/rtt_estimate.h"
#include "common/ptcp/segment.h"
#include "common/ptcp/send_queue.h"

namespace kx::pseudo_tcp {

/// What an engine tells its owner, always from inside one of its own operations.
class engine_events {
public:
    virtual ~engine_events() = default;

    virtual void OnTcpOpen() = 0;
    /// Bytes have arrived. Not raised again until `Recv` has found nothing to read.
    virtual void OnTcpReadable() = 0;
    /// The send buffer has room again for a writer that waits.
    virtual void OnTcpWriteable() = 0;
    /// Raised exactly once.
    virtual void OnTcpClosed() = 0;
    /// A deadline now lies before the armed wake-up: ask `clock_check` again.
    virtual void OnTcpUpClock(std::uint32_t snd_una) = 0;
};

/// A wrapping millisecond counter.
using ms_clock = std::function<std::uint32_t()>;

struct engine_settings {
    std::uint32_t conv = 0;
    /// Must be a `usable_mtu`.
    std::uint16_t mtu = default_mtu;
    /// Room left in front of every segment for the carrier's own prefix. It counts toward the MTU.
    std::uint16_t head_size = 0;
    /// The send gate: no new data leaves until the carrier has reported the previous send complete.
    bool sd_limit = false;
    /// Where both directions start counting. The two ends must agree; the multiplexers' peers expect 0.
    std::uint32_t first_seq = 0;
};

/// The half of a pseudo-TCP that both generations speak alike: buffers, reassembly, acknowledgements, window probes,
/// keep-alive and resets. Opening, congestion control and retransmission are each generation's own.
///
/// An engine owns no socket, timer or thread, and reads the time only through the clock it is handed.
class engine {
public:
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    virtual ~engine();

    /// 0, or -1 unless the engine is still listening.
    virtual int Connect() = 0;

    /// Queues one segment of at most `mss()` bytes, whole or not at all. Returns the bytes queued, or -1.
    int Send(byte_view data);

    /// Returns the bytes read, 0 when there are none, or -1 when the engine is not established.
    int Recv(std::span<std::uint8_t> buffer);

    /// Reads what was still unread when the engine closed.
    std::size_t read_remaining(std::span<std::uint8_t> buffer) { return m_rbuf.read(buffer); }

    /// Takes one received segment. False when it was refused or ended in a failure.
    bool NotifyPacket(byte_view datagram);

    /// Sets `timeout` to the milliseconds until `NotifyClock` is due: negative for at once, 0 for never. Each idle
    /// answer counts toward the keep-alive, so ask only on opening, after a wake-up and on `OnTcpUpClock`. False when
    /// the engine has closed.
    virtual bool clock_check(std::uint32_t now, std::int32_t& timeout) = 0;

    void NotifyClock(std::uint32_t now);

    /// With the send gate on: the carrier has sent the packet it was given.
    void on_packet_sent();

    /// Asks for `OnTcpWriteable` when there is room again.
    void await_room() { m_bWriteEnable = true; }

    /// While set, a segment that needs no acknowledgement leaves sending to the last segment of its run.
    void set_more_to_follow(bool more) { m_more_to_follow = more; }

    /// Whether the engine closed because the peer reset an open stream right behind its last byte, which is how a peer
    /// ends a stream, rather than by giving up or by its owner's wish.
    bool closed_by_peer() const { return m_state == tcp_state::TCP_CLOSED && m_peer_reset; }

    std::uint32_t mss() const { return m_mss; }
    std::uint32_t send_space() const { return m_sbuf.space(); }
    std::uint32_t unacknowledged() const { return m_sbuf.payload_bytes(); }

protected:
    enum class tcp_state { TCP_LISTEN, TCP_SYN_SENT, TCP_SYN_RECEIVED, TCP_ESTABLISHED, TCP_CLOSED };
    /// `SD_PASSIVE`: the peer has reset the stream, which stays open until the reader has drained it.
    enum class shutdown_mode { SD_NONE, SD_GRACEFUL, SD_FORCEFUL, SD_PASSIVE };
    enum class ack_urgency { none, delayed, immediate };
    enum class send_gate { idle = 1, busy, more_waiting };

    /// The figures in which the generations differ.
    struct profile {
        generation_log log;
        std::uint32_t initial_cwnd;
        std::uint32_t initial_rto;
        std::uint32_t min_rto;
        std::int32_t first_idle_timeout;
    };

    /// What a segment's payload did to the receive side.
    struct reception {
        ack_urgency urgency = ack_urgency::none;
        std::uint32_t accepted = 0;  ///< The payload's length, or 0 when it was discarded.
        bool new_data = false;
    };

    static constexpr std::int32_t idle_timeout = 4000;
    static constexpr std::int32_t closed_timeout = 60000;
    static constexpr std::uint32_t ack_delay = 100;
    static constexpr std::uint32_t fast_retransmit_threshold = 3;

    /// `segment_overhead` is what each queued segment takes of the send buffer beside its payload.
    engine(engine_events& events, ms_clock clock, const engine_settings& settings, const profile& figures,
           std::uint32_t segment_overhead);

    virtual bool process(segment seg, std::uint32_t now) = 0;
    /// Sends what the windows allow, and the acknowledgement if no data has carried it.
    virtual void attemptSend(const char* caller, ack_urgency urgency) = 0;
    /// Sends a queued segment, for the first time or again. False when it has been sent too often.
    virtual bool transmit(send_segment& seg, std::uint32_t now) = 0;
    virtual void send_bare(const char* caller, std::uint32_t seq, std::uint8_t flags) = 0;
    /// The retransmission timer's part of a wake-up. False when it closed the stream.
    virtual bool on_retransmission_timer(std::uint32_t now) = 0;
    virtual void queue(byte_view data) { m_sbuf.append(data, false); }
    /// The state as this generation's log lines number it.
    virtual int state_number() const { return static_cast<int>(m_state); }

    // Opening and closing.
    bool require_listening() const;
    void establish();
    void reset_and_close(const char* caller);
    void closedown(const char* reason);

    // Receiving.
    void handle_reset(const segment& seg);
    void note_timestamp(const segment& seg);
    reception receive_payload(const segment& seg);
    void answer(ack_urgency urgency);
    void notify_reader(const reception& received);
    void notify_writer_below(std::uint32_t mark);

    // Acknowledgements from the peer.
    void note_new_ack(const segment& seg, std::uint32_t window, std::uint32_t now);
    /// True when the segment counts as a duplicate acknowledgement.
    bool note_repeated_ack(const segment& seg, std::uint32_t window);
    /// Adjusts the congestion window, growing it as for `segments` acknowledgements. False when the stream closed.
    bool advance_congestion_window(std::uint32_t acked, std::uint32_t segments, std::uint32_t now);
    /// Sends the oldest segment again, or closes the stream and returns false.
    bool recovery_retransmit(std::uint32_t now);
    void halve_ssthresh();

    // Sending.
    /// 1 when a segment of `len` bytes may be queued, else the result for `Send`.
    int admit(std::size_t len);
    std::uint32_t congestion_window() const;
    std::uint32_t send_window() const;
    std::uint32_t usable_window() const;
    /// True when the send gate holds data back; the gate then remembers that more is waiting.
    bool held_at_gate();
    void close_gate(std::uint32_t payload_len);
    bool within_send_limit(const send_segment& seg) const;
    static std::uint8_t flags_of(const send_segment& seg);
    /// Writes the header into a packet that is about to leave.
    void stamp(std::uint8_t* packet, std::uint32_t seq, std::uint8_t flags, std::uint32_t len);
    /// Both are empty when memory is short, which the peer sees as a lost datagram.
    bq::shared_buffer data_packet(const send_segment& seg);
    bq::shared_buffer bare_packet(std::uint32_t seq, std::uint8_t flags);
    bool must_acknowledge_now(ack_urgency urgency) const;
    void acknowledge(const char* caller, ack_urgency urgency);

    // The clock.
    /// False, with the timeout to report, when the engine needs no more wake-ups.
    bool clock_runs(std::int32_t& timeout) const;
    /// The milliseconds until the nearest deadline, at most `idle_timeout` and never 0.
    std::int32_t nearest_timeout(std::uint32_t now) const;
    bool take_first_tick(std::int32_t& timeout);
    /// Counts an idle tick and probes a peer that has long been silent. False when it closed the stream.
    bool keep_alive(std::uint32_t now);
    bool retransmission_due(std::uint32_t now) const;
    /// Sends the oldest segment again, or closes the stream and returns false.
    bool timeout_retransmit(std::uint32_t now);

    engine_events& m_events;
    const ms_clock m_clock;
    const ptcp_log log_;
    const std::uint32_t m_conv;
    const std::uint32_t head_size;
    const std::uint32_t m_mss;
    const bool sd_limit;

    tcp_state m_state = tcp_state::TCP_LISTEN;
    shutdown_mode m_shutdown = shutdown_mode::SD_NONE;
    send_gate m_gate = send_gate::idle;
    bool m_bReadEnable = true;
    bool m_bWriteEnable = false;

    receive_queue m_rbuf;
    send_queue m_sbuf;
    ack_buffer m_ack_pool;

    std::uint32_t m_snd_wnd = 1;  ///< Lets one segment out before the peer has announced its window.
    std::uint32_t m_ssthresh;
    std::uint32_t m_cwnd;
    std::uint8_t m_dup_acks = 0;
    std::uint32_t m_recover = 0;

    std::uint32_t m_rx_rto;
    std::optional<std::uint32_t> m_rto_start;
    std::optional<std::uint32_t> m_ack_due;
    std::uint32_t m_lastsend;
    std::uint32_t m_lastrecv;

private:
    bool require_established() const;
    std::uint32_t accepted_length(const segment& seg) const;
    bool window_is_shut() const { return m_snd_wnd == 0 && !m_sbuf.empty(); }
    void log_overdue(std::uint32_t now) const;
    bool probe_window(std::uint32_t now);
    void send_probe(const char* caller, std::uint32_t now);

    rtt_estimate m_rtt;
    std::uint32_t m_ts_recent = 0;
    std::uint32_t m_last_ack_sent;
    std::optional<std::int32_t> m_first_tick;
    std::uint32_t m_keepalive_count = 0;
    std::uint32_t m_unanswered_probes = 0;
    bool m_window_update_owed = false;
    bool m_peer_reset = false;
    bool m_more_to_follow = false;
};

}  // namespace kx::pseudo_tcp
