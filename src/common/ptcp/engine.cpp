// An engine's life and its receive side.

#include "common/ptcp/engine.h"

#include <algorithm>
#include <utility>

namespace kx::pseudo_tcp {

engine::engine(engine_events& events, ms_clock clock, const engine_settings& settings, const profile& figures,
               std::uint32_t segment_overhead)
    : m_events(events),
      m_clock(std::move(clock)),
      log_(figures.log, settings.conv),
      m_conv(settings.conv),
      head_size(settings.head_size),
      m_mss(settings.mtu - head_size - header_size),
      sd_limit(settings.sd_limit),
      m_rbuf(settings.first_seq),
      m_sbuf(settings.first_seq, segment_overhead),
      m_ack_pool(head_size + header_size),
      m_ssthresh(std::max(receive_buffer_size, 2 * m_mss)),
      m_cwnd(std::max(figures.initial_cwnd, m_mss)),
      m_rx_rto(figures.initial_rto),
      m_lastsend(m_clock()),
      m_lastrecv(m_lastsend),
      m_rtt(figures.min_rto),
      m_last_ack_sent(settings.first_seq),
      m_first_tick(figures.first_idle_timeout) {}

engine::~engine() {
    KX_PTCP_LOG("~PseudoTcp");
}

bool engine::require_listening() const {
    if (m_state == tcp_state::TCP_LISTEN) return true;
    KX_PTCP_LOG("conn fail: m_state({}) != TCP_LISTEN", state_number());
    return false;
}

bool engine::require_established() const {
    if (m_state == tcp_state::TCP_ESTABLISHED) return true;
    KX_PTCP_LOG("conn fail: m_state({}) != TCP_ESTABLISHED", state_number());
    return false;
}

void engine::establish() {
    m_state = tcp_state::TCP_ESTABLISHED;
    KX_PTCP_LOG("State: TCP_ESTABLISHED");
    m_events.OnTcpOpen();
}

void engine::reset_and_close(const char* caller) {
    send_bare(caller, m_sbuf.nxt(), FLAG_RST);
    closedown("rst");
    KX_PTCP_LOG("closedown");
}

void engine::closedown(const char* reason) {
    if (m_state == tcp_state::TCP_CLOSED) return;
    KX_PTCP_LOG("State: TCP_CLOSED({})", reason);
    m_state = tcp_state::TCP_CLOSED;
    m_events.OnTcpClosed();
}

int engine::Recv(std::span<std::uint8_t> buffer) {
    if (!require_established()) return -1;
    if (buffer.empty() || m_rbuf.unread() > 0) return static_cast<int>(m_rbuf.read(buffer));

    if (m_shutdown == shutdown_mode::SD_PASSIVE) {
        closedown("pcls");
        KX_PTCP_LOG("SD_PASSIVE & rbuf empty=>close");
        return 0;
    }
    if (std::exchange(m_window_update_owed, false)) attemptSend("Recv", ack_urgency::immediate);
    m_bReadEnable = true;
    return 0;
}

bool engine::NotifyPacket(byte_view datagram) {
    if (m_state == tcp_state::TCP_CLOSED) {
        KX_PTCP_LOG("m_state == TCP_CLOSED");
        return false;
    }
    if (datagram.size() > MAX_PACKET) {
        KX_PTCP_LOG("len({}) > MAX_PACKET({})", datagram.size(), MAX_PACKET);
        return false;
    }
    const auto seg = read_segment(datagram);
    if (!seg) {
        KX_PTCP_LOG("size({})<head-24", datagram.size());
        return false;
    }
    m_keepalive_count = 0;
    m_unanswered_probes = 0;
    m_lastrecv = m_clock();
    return process(*seg, m_lastrecv);
}

void engine::handle_reset(const segment& seg) {
    // A reset that leaves a gap, or refuses a stream that never opened, cuts the stream short.
    m_peer_reset = m_state == tcp_state::TCP_ESTABLISHED && seg.seq == m_rbuf.next();
    // An owner that has asked to close reads no more, so nothing would ever drain the buffer.
    if (m_rbuf.unread() == 0 || m_shutdown == shutdown_mode::SD_GRACEFUL) return closedown("rcvrst");
    m_shutdown = shutdown_mode::SD_PASSIVE;
}

void engine::note_timestamp(const segment& seg) {
    if (m_last_ack_sent - seg.seq < seg.len()) m_ts_recent = seg.tsval;
}

std::uint32_t engine::accepted_length(const segment& seg) const {
    // Only the peer's opening tells where its bytes start, so whatever comes ahead of it is not the peer's.
    if (m_state != tcp_state::TCP_ESTABLISHED && !seg.has(FLAG_CTL) && seg.len() > 0) {
        KX_PTCP_LOG("not open, drop{}-{}", seg.seq, seg.len());
        return 0;
    }
    if (before(seg.seq, m_rbuf.next())) {
        KX_PTCP_LOG("dup recv {}, m_rcv_nxt={}", seg.seq, m_rbuf.next());
        return 0;
    }
    if (!m_rbuf.fits(seg.seq, seg.len())) {
        KX_PTCP_LOG("drop{}-{}", seg.seq, seg.len());
        return 0;
    }
    return seg.len();
}

engine::reception engine::receive_payload(const segment& seg) {
    const bool in_order = seg.seq == m_rbuf.next();
    const std::size_t unread = m_rbuf.unread();
    reception received;
    if (!in_order || seg.len() > 0) received.urgency = ack_urgency::immediate;
    received.accepted = accepted_length(seg);

    if (received.accepted > 0) {
        const bool shut_down = m_shutdown != shutdown_mode::SD_NONE;
        // Data skipped after a shutdown leaves a gap, and the reader must never see what lies behind a gap.
        if (shut_down) m_rbuf.forget_early_bytes();
        if (!shut_down && !seg.has(FLAG_CTL)) {
            m_rbuf.store(seg.seq, seg.payload);
        } else if (in_order) {
            m_rbuf.skip(seg.len());
        }
    }
    received.new_data = m_rbuf.unread() > unread;

    if (m_rbuf.window() < m_mss) {
        // The reader may well make room before the delay is over, and the peer must hear when it has.
        received.urgency = ack_urgency::delayed;
        m_window_update_owed = true;
    }
    return received;
}

void engine::answer(ack_urgency urgency) {
    if (!m_more_to_follow || urgency != ack_urgency::none) attemptSend("process", urgency);
}

void engine::notify_reader(const reception& received) {
    if (received.new_data && std::exchange(m_bReadEnable, false)) m_events.OnTcpReadable();
}

void engine::notify_writer_below(std::uint32_t mark) {
    if (m_sbuf.fill() < mark && std::exchange(m_bWriteEnable, false)) m_events.OnTcpWriteable();
}

}  // namespace kx::pseudo_tcp
