#include "v0/ptcp/pseudotcp_v0.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kx_ptcp_v0 {

using kx::pseudo_tcp::FLAG_CTL;
using kx::pseudo_tcp::receive_buffer_size;

namespace {

constexpr std::uint8_t option_end = 0;
constexpr std::uint8_t option_noop = 1;
constexpr std::uint8_t option_mss = 2;
constexpr std::uint8_t option_window_scale = 3;
constexpr std::uint8_t max_window_scale = 14;

/// Our own window always fits 16 bits, so the scale it announces is 0.
constexpr std::array<std::uint8_t, connect_message_size> connect_message{connect_code, option_window_scale, 1, 0};

constexpr std::uint32_t writeable_mark = (kx::pseudo_tcp::send_buffer_size + receive_buffer_size) / 2;
constexpr std::uint32_t min_rto = 250;
constexpr std::uint32_t max_handshake_rto = 1000;

}  // namespace

PseudoTcp::PseudoTcp(IPseudoTcpNotify& notify, kx::pseudo_tcp::ms_clock clock, const engine_settings& settings)
    : engine(notify, std::move(clock), settings,
             {.log = kx::pseudo_tcp::generation_log::earlier,
              .initial_cwnd = 544,
              .initial_rto = 1000,
              .min_rto = min_rto,
              .first_idle_timeout = 500},
             settings.head_size + kx::pseudo_tcp::header_size),
      m_notify(notify) {}

PseudoTcp::~PseudoTcp() {
    KX_PTCP_LOG("s _idle_list.size:{}", m_ack_pool.idle());
    m_ack_pool.close();
    KX_PTCP_LOG("e _idle_list.size:{}", m_ack_pool.idle());
}

// Opening and closing

int PseudoTcp::Connect() {
    if (!require_listening()) return -1;
    m_state = tcp_state::TCP_SYN_SENT;
    KX_PTCP_LOG(" State: TCP_SYN_SENT");
    queue_connect();
    attemptSend("Connect", ack_urgency::none);
    return 0;
}

void PseudoTcp::queue_connect() {
    m_snd_wnd = receive_buffer_size;  // Whatever the peer has announced, this segment must leave.
    if (m_sbuf.has_room_for(connect_message.size())) {
        m_sbuf.append(connect_message, true);
    } else {
        KX_PTCP_LOG("len({}) > available_space({})", connect_message.size(), m_sbuf.space());
    }
}

bool PseudoTcp::process_control(const segment& seg) {
    if (seg.payload.empty()) {
        KX_PTCP_LOG("Missing control code");
        return false;
    }
    if (seg.payload[0] != connect_code) {
        KX_PTCP_LOG("Unknown control code:{}", seg.payload[0]);
        return false;
    }
    parseOptions(seg.payload.subspan(1));
    if (m_state == tcp_state::TCP_LISTEN) {
        KX_PTCP_LOG("State: TCP_SYN_RECEIVED");
        m_state = tcp_state::TCP_SYN_RECEIVED;
        queue_connect();
    } else if (m_state == tcp_state::TCP_SYN_RECEIVED) {
        KX_PTCP_LOG("State: TCP_SYN_RECEIVED AGAIN");
        queue_connect();
    } else if (m_state == tcp_state::TCP_SYN_SENT) {
        establish();
    }
    return true;
}

void PseudoTcp::parseOptions(byte_view options) {
    const auto take_byte = [&options] {
        const std::uint8_t byte = options.front();
        options = options.subspan(1);
        return byte;
    };
    bool scale_seen = false;
    while (!options.empty()) {
        const std::uint8_t kind = take_byte();
        if (kind == option_end) break;
        if (kind == option_noop) continue;
        const std::size_t length = options.empty() ? 0 : take_byte();
        if (length > options.size()) {
            KX_PTCP_LOG("Invalid option length received.");
            return;
        }
        applyOption(kind, options.first(length));
        scale_seen = scale_seen || kind == option_window_scale;
        options = options.subspan(length);
    }
    if (!scale_seen) KX_PTCP_LOG("Peer doesn't support window scaling");
}

void PseudoTcp::applyOption(std::uint8_t kind, byte_view value) {
    if (kind == option_mss) {
        KX_PTCP_LOG("Peer specified MSS option which is not supported.");
    } else if (kind == option_window_scale && value.size() != 1) {
        KX_PTCP_LOG("Invalid window scale option received.");
    } else if (kind == option_window_scale) {
        m_swnd_scale = std::min(value[0], max_window_scale);
    }
}

void PseudoTcp::Close(bool force) {
    KX_PTCP_LOG("close_{}", force ? "force" : "!force");
    m_shutdown = force ? shutdown_mode::SD_FORCEFUL : shutdown_mode::SD_GRACEFUL;
    if (force || m_state != tcp_state::TCP_ESTABLISHED || m_sbuf.empty()) return reset_and_close("Close");
    KX_PTCP_LOG("m_shutdown = {}, {} in buffer, {}", static_cast<int>(m_shutdown), m_sbuf.fill(), m_sbuf.front().seq);
}

// Receiving

bool PseudoTcp::process(segment seg, std::uint32_t now) {
    if (seg.has(kx::pseudo_tcp::FLAG_RST)) {
        KX_PTCP_LOG("recv FLAG_RST");
        handle_reset(seg);
        return true;
    }
    if (m_shutdown == shutdown_mode::SD_GRACEFUL && !admit_while_closing(seg)) return true;
    if (seg.has(FLAG_CTL) && !process_control(seg)) return false;
    note_timestamp(seg);
    // Only the peer's connect acknowledges ours. Taken from anything else, the acknowledgement would end the repeats of
    // our connect, and a stream whose connect was lost would never open.
    if (m_state != tcp_state::TCP_SYN_SENT && !process_ack(seg, now)) return false;
    if (m_state == tcp_state::TCP_SYN_RECEIVED && !seg.has(FLAG_CTL)) establish();
    notify_writer_below(writeable_mark);

    const reception received = receive_payload(seg);
    answer(received.urgency);
    if (m_shutdown == shutdown_mode::SD_GRACEFUL && m_sbuf.empty()) {
        KX_PTCP_LOG("SD_GRACEFUL & sbuf empty=>close");
        reset_and_close("process");
    } else {
        notify_reader(received);
    }
    return true;
}

/// A closing stream attends only to what brings its last bytes nearer to the peer, and takes no payload.
bool PseudoTcp::admit_while_closing(segment& seg) {
    if (m_sbuf.acknowledges_new_data(seg.ack)) {
        if (seg.len() > 0) KX_PTCP_LOG("seg.len {}->0", seg.len());
        seg.payload = {};
        return true;
    }
    KX_PTCP_LOG("closing, ignore seq{}({})", seg.seq, seg.len());
    // With nothing in flight no new acknowledgement can come, so this is the only word of a reopened window.
    if (seg.ack == m_sbuf.una() && m_sbuf.in_flight() == 0) {
        m_snd_wnd = peer_window(seg);
        attemptSend("process", ack_urgency::none);
    }
    return false;
}

bool PseudoTcp::process_ack(const segment& seg, std::uint32_t now) {
    if (const auto freed = m_sbuf.release(seg.ack); freed.segments > 0) {
        note_new_ack(seg, peer_window(seg), now);
        return advance_congestion_window(freed.bytes, 1, now);
    }
    if (seg.ack != m_sbuf.una() || !note_repeated_ack(seg, peer_window(seg))) return true;
    return process_duplicate_ack(now);
}

bool PseudoTcp::process_duplicate_ack(std::uint32_t now) {
    if (m_dup_acks > fast_retransmit_threshold) m_cwnd += m_mss;
    if (m_dup_acks != fast_retransmit_threshold) return true;

    if (!recovery_retransmit(now)) return false;
    if (m_cur_timeout > static_cast<std::int32_t>(2 * m_rx_rto)) {
        KX_PTCP_LOG("reset_clock m_cur_timeout={}, m_rx_rto={}", m_cur_timeout, m_rx_rto);
        m_notify.OnTcpUpClock(m_sbuf.una());
    }
    m_recover = m_sbuf.nxt();
    halve_ssthresh();
    m_cwnd = m_ssthresh + fast_retransmit_threshold * m_mss;
    return true;
}

// Sending

void PseudoTcp::attemptSend(const char* caller, ack_urgency urgency) {
    // A segment that carries an owed acknowledgement passes the send gate.
    while (urgency != ack_urgency::none || !held_at_gate()) {
        send_segment* next = m_sbuf.first_unsent();
        if (next == nullptr || !window_admits(*next)) break;
        transmit(*next, m_clock());
        urgency = ack_urgency::none;
    }
    acknowledge(caller, urgency);
}

bool PseudoTcp::window_admits(const send_segment& seg) const {
    const std::uint32_t usable = usable_window();
    if (seg.len > usable) return false;
    // Against the silly window: when more is waiting than fits, a sliver of the window is left unused.
    return std::min(m_mss, m_sbuf.unsent()) <= usable || usable >= (send_window() + 3) / 4;
}

bool PseudoTcp::transmit(send_segment& seg, std::uint32_t now) {
    if (!within_send_limit(seg)) return false;
    const bool is_syn = seg.bCtrl && m_state == tcp_state::TCP_SYN_SENT;
    if (is_syn) KX_PTCP_LOG("send SYN");
    if (seg.bCtrl && m_state == tcp_state::TCP_SYN_RECEIVED) KX_PTCP_LOG("send SYNACK");

    auto packet = data_packet(seg);
    m_notify.TcpWritePacket(packet, is_syn);
    m_sbuf.mark_sent(seg);
    if (!m_rto_start) {
        m_rto_start = now;
        if (m_cur_timeout == idle_timeout) m_notify.OnTcpUpClock(m_sbuf.una());
    }
    return true;
}

void PseudoTcp::send_bare(const char* /*caller*/, std::uint32_t seq, std::uint8_t flags) {
    if (seq == connect_message_size && m_rbuf.next() == connect_message_size) KX_PTCP_LOG("send ACK");
    auto packet = bare_packet(seq, flags);
    m_notify.TcpWritePacket(packet, false);
}

// The clock

bool PseudoTcp::clock_check(std::uint32_t now, std::int32_t& timeout) {
    if (!clock_runs(timeout)) return false;
    timeout = nearest_timeout(now);
    if (timeout == idle_timeout && !take_first_tick(timeout)) {
        if (!m_sbuf.empty()) {
            KX_PTCP_LOG("4000 {} in buffer, m_snd_una={}, m_snd_nxt={},{}, ", m_sbuf.fill(), m_sbuf.una(), m_sbuf.nxt(),
                        m_sbuf.front().seq);
        } else if (!keep_alive(now)) {
            timeout = 0;
            return true;
        }
    }
    m_cur_timeout = timeout;
    return true;
}

bool PseudoTcp::on_retransmission_timer(std::uint32_t now) {
    // The shortest timeout gets a second period before it counts.
    if (m_rx_rto == min_rto) {
        m_rx_rto = 2 * min_rto;
        return true;
    }
    if (!retransmission_due(now)) return true;
    if (!timeout_retransmit(now)) return false;
    halve_ssthresh();
    KX_PTCP_LOG("m_cwnd{}->{}", m_cwnd, m_mss);
    m_cwnd = m_mss;
    m_rx_rto =
        std::min(2 * m_rx_rto, m_state < tcp_state::TCP_ESTABLISHED ? max_handshake_rto : kx::pseudo_tcp::max_rto);
    return true;
}

}  // namespace kx_ptcp_v0
