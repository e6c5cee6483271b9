// An engine's send side: windows, acknowledgements in both directions, and packets.

#include <algorithm>
#include <utility>

#include "common/ptcp/engine.h"

namespace kx::pseudo_tcp {
namespace {

constexpr std::uint32_t established_send_limit = 15;
constexpr std::uint32_t opening_send_limit = 30;
constexpr std::uint32_t notable_window_shrink = 1284;

}  // namespace

int engine::Send(byte_view data) {
    if (const int verdict = admit(data.size()); verdict <= 0) return verdict;
    queue(data);
    attemptSend("Send", ack_urgency::none);
    return static_cast<int>(data.size());
}

int engine::admit(std::size_t len) {
    if (len > m_mss) {
        KX_PTCP_LOG("pack length more than mss");
        return -1;
    }
    if (!require_established()) return -1;
    if (m_sbuf.space() == 0) {
        m_bWriteEnable = true;
        KX_PTCP_LOG("m_sbuf full");
        return 0;
    }
    if (!m_sbuf.has_room_for(len)) {
        KX_PTCP_LOG("len({}) > available_space({})", len, m_sbuf.space());
        return 0;
    }
    return len > 0 ? 1 : 0;
}

void engine::note_new_ack(const segment& seg, std::uint32_t window, std::uint32_t now) {
    if (seg.tsecr != 0 && !before(now, seg.tsecr)) m_rx_rto = m_rtt.sample(now - seg.tsecr);
    m_snd_wnd = window;
    m_rto_start = m_sbuf.in_flight() > 0 ? std::optional(now) : std::nullopt;
}

bool engine::note_repeated_ack(const segment& seg, std::uint32_t window) {
    if (window + notable_window_shrink < m_snd_wnd) {
        KX_PTCP_LOG("m_snd_wnd change({}->{}, {})", m_snd_wnd, window, m_snd_wnd - window);
    }
    m_snd_wnd = window;
    // A peer that answers "no room" is alive, however long its reader pauses.
    if (!m_sbuf.empty() && window < m_sbuf.front().len) m_sbuf.front().unanswered = 0;

    if (seg.len() > 0) return false;
    if (m_sbuf.in_flight() == 0) {
        m_dup_acks = 0;
        return false;
    }
    ++m_dup_acks;
    return true;
}

bool engine::advance_congestion_window(std::uint32_t acked, std::uint32_t segments, std::uint32_t now) {
    if (m_dup_acks < fast_retransmit_threshold) {
        const std::uint64_t growth = std::uint64_t{segments} * m_mss;
        m_cwnd += static_cast<std::uint32_t>(m_cwnd < m_ssthresh ? growth
                                                                 : std::max<std::uint64_t>(1, growth * m_mss / m_cwnd));
        m_dup_acks = 0;
    } else if (before(m_sbuf.una(), m_recover)) {
        if (!recovery_retransmit(now)) return false;
        m_cwnd += m_mss - std::min(acked, m_cwnd);
    } else {
        m_cwnd = std::min(m_ssthresh, m_sbuf.in_flight() + m_mss);
        m_dup_acks = 0;
    }
    return true;
}

bool engine::recovery_retransmit(std::uint32_t now) {
    if (transmit(m_sbuf.front(), now)) return true;
    closedown("err");
    KX_PTCP_LOG("recovery retransmit failed");
    return false;
}

void engine::halve_ssthresh() {
    m_ssthresh = std::max(m_sbuf.in_flight() / 2, 2 * m_mss);
}

std::uint32_t engine::congestion_window() const {
    // Limited transmit: each of the first duplicates stands for a segment that has left the network.
    return m_dup_acks < fast_retransmit_threshold ? m_cwnd + m_dup_acks * m_mss : m_cwnd;
}

std::uint32_t engine::send_window() const {
    return std::min(m_snd_wnd, congestion_window());
}

std::uint32_t engine::usable_window() const {
    const std::uint32_t window = send_window();
    return window - std::min(window, m_sbuf.in_flight());
}

bool engine::held_at_gate() {
    if (m_gate == send_gate::idle) return false;
    m_gate = send_gate::more_waiting;
    return true;
}

void engine::close_gate(std::uint32_t payload_len) {
    if (sd_limit) m_gate = payload_len < m_sbuf.fill() ? send_gate::more_waiting : send_gate::busy;
}

void engine::on_packet_sent() {
    if (std::exchange(m_gate, send_gate::idle) == send_gate::more_waiting) {
        attemptSend("OnAsyncSend", ack_urgency::none);
    }
}

bool engine::within_send_limit(const send_segment& seg) const {
    if (seg.unanswered < (m_state == tcp_state::TCP_ESTABLISHED ? established_send_limit : opening_send_limit)) {
        return true;
    }
    KX_PTCP_LOG("too many retransmits({})", seg.xmit);
    return false;
}

std::uint8_t engine::flags_of(const send_segment& seg) {
    return static_cast<std::uint8_t>((seg.bCtrl ? FLAG_CTL : 0) | (seg.xmit > 0 ? FLAG_RETRANSMIT : 0));
}

void engine::stamp(std::uint8_t* packet, std::uint32_t seq, std::uint8_t flags, std::uint32_t len) {
    const std::uint32_t now = m_clock();
    write_header({.conv = m_conv,
                  .seq = seq,
                  .ack = m_rbuf.next(),
                  .flags = flags,
                  .wnd = static_cast<std::uint16_t>(m_rbuf.window()),
                  .tsval = now,
                  .tsecr = m_ts_recent},
                 packet + head_size);
    m_last_ack_sent = m_rbuf.next();
    m_ack_due.reset();
    if (len > 0) m_lastsend = now;
}

bq::shared_buffer engine::data_packet(const send_segment& seg) {
    bq::shared_buffer packet;
    if (packet.allocate(head_size + header_size + seg.len) == nullptr) return packet;
    m_sbuf.copy_payload(seg, packet.data() + head_size + header_size);
    stamp(packet.data(), seg.seq, flags_of(seg), seg.len);
    close_gate(seg.len);
    return packet;
}

bq::shared_buffer engine::bare_packet(std::uint32_t seq, std::uint8_t flags) {
    bq::shared_buffer packet = m_ack_pool.get();
    if (packet.empty()) return packet;
    stamp(packet.data(), seq, flags, 0);
    close_gate(0);
    return packet;
}

bool engine::must_acknowledge_now(ack_urgency urgency) const {
    return urgency == ack_urgency::immediate || (urgency == ack_urgency::delayed && m_ack_due);
}

void engine::acknowledge(const char* caller, ack_urgency urgency) {
    if (must_acknowledge_now(urgency)) {
        send_bare(caller, m_sbuf.nxt(), 0);
    } else if (urgency == ack_urgency::delayed) {
        m_ack_due = m_clock();
        // With no other timer running, the owner's wake-up may be a whole idle period away.
        if (!m_rto_start && !window_is_shut()) m_events.OnTcpUpClock(m_sbuf.una());
    }
}

}  // namespace kx::pseudo_tcp
