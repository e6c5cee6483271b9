#include "v1/ptcp/pseudotcp.h"

#include <algorithm>
#include <utility>

namespace kx_ptcp {

using kx::pseudo_tcp::before;
using kx::pseudo_tcp::header_size;
using kx::pseudo_tcp::receive_buffer_size;
using kx::pseudo_tcp::send_buffer_size;

namespace {

constexpr std::uint32_t copy_writeable_mark = (send_buffer_size + receive_buffer_size) / 2;
constexpr std::uint32_t zero_copy_writeable_mark = send_buffer_size / 2;
constexpr std::uint32_t max_recovery_segments = 30;
constexpr std::uint32_t max_batch = 40;

/// The timeout doubles only while it is below this, and only once a segment has been sent more than so often.
constexpr std::uint32_t back_off_below_rto = 300;
constexpr std::uint32_t back_off_after_sends = 3;

/// A retransmission may come this much late, which spares the owner re-arming its timer for every segment.
constexpr std::uint32_t clock_margin = 100;

/// Stray segments up to this length are not worth a log line.
constexpr std::uint32_t unremarkable_length = 4;

}  // namespace

PseudoTcp::PseudoTcp(IPseudoTcpNotify& notify, kx::pseudo_tcp::ms_clock clock, const engine_settings& settings,
                     bool zero_copy)
    : engine(notify, std::move(clock), settings,
             {.log = kx::pseudo_tcp::generation_log::current,
              .initial_cwnd = 8160,
              .initial_rto = 100,
              .min_rto = 100,
              .first_idle_timeout = 100},
             zero_copy ? 0 : settings.head_size + header_size),
      m_notify(notify),
      m_zero_copy(zero_copy),
      m_clock_deadline(m_clock()) {}

PseudoTcp::~PseudoTcp() {
    if (m_ack_pool.lent() > 0) KX_PTCP_LOG("!!!omg{}, {}", m_ack_pool.idle(), m_ack_pool.lent());
}

int PseudoTcp::state_number() const {
    if (m_state == tcp_state::TCP_LISTEN) return 0;
    return m_state == tcp_state::TCP_ESTABLISHED ? 1 : 2;
}

int PseudoTcp::Connect() {
    if (!require_listening()) return -1;
    m_state = tcp_state::TCP_ESTABLISHED;
    m_notify.OnTcpOpen();
    return 0;
}

void PseudoTcp::Close() {
    KX_PTCP_LOG("close_{}", "force");
    m_shutdown = shutdown_mode::SD_FORCEFUL;
    reset_and_close("Close");
}

// Receiving

bool PseudoTcp::process(segment seg, std::uint32_t now) {
    if (seg.has(kx::pseudo_tcp::FLAG_RST)) {
        handle_reset(seg);
        return true;
    }
    note_timestamp(seg);
    if (!process_ack(seg, now)) return false;
    if (m_state == tcp_state::TCP_LISTEN) establish();
    if (!m_zero_copy) notify_writer_below(copy_writeable_mark);

    const reception received = receive_payload(seg);
    answer(received.urgency);
    notify_reader(received);
    if (!received.new_data && received.accepted > unremarkable_length && !m_bReadEnable) {
        KX_PTCP_LOG("recv pack{}, ack={}, len={}, {} in buff, !new & !rd", seg.seq, seg.ack, received.accepted,
                    m_rbuf.unread());
    }
    return true;
}

bool PseudoTcp::process_ack(const segment& seg, std::uint32_t now) {
    const auto freed = m_sbuf.release(seg.ack);
    if (freed.segments == 0) {
        const bool duplicate = seg.ack == m_sbuf.una() && note_repeated_ack(seg, seg.wnd);
        return !duplicate || process_duplicate_ack(now);
    }
    note_new_ack(seg, seg.wnd, now);
    wake_in_time_to_retransmit();
    if (m_zero_copy) notify_zero_copy_writer();

    const std::uint32_t segments = m_zero_copy ? freed.segments : 1;
    if (segments > 1 && m_dup_acks < fast_retransmit_threshold && m_cwnd < m_ssthresh) {
        KX_PTCP_LOG("ack_pack={}", segments);
    }
    return advance_congestion_window(freed.bytes, segments, now);
}

bool PseudoTcp::process_duplicate_ack(std::uint32_t now) {
    if (m_dup_acks == fast_retransmit_threshold) {
        if (!recovery_retransmit(now)) return false;
        m_recover = m_sbuf.nxt();
        halve_ssthresh();
        m_cwnd = std::min(m_ssthresh, max_recovery_segments * m_mss) + fast_retransmit_threshold * m_mss;
        m_ts_last_fast_retrans = now;
        return true;
    }
    m_cwnd += m_mss;
    if (m_dup_acks % fast_retransmit_threshold == 0 && now - m_ts_last_fast_retrans > m_rx_rto) {
        if (!recovery_retransmit(now)) return false;
        KX_PTCP_LOG(
            "repeat retransmit m_dup_acks={},now={},m_ts_last_fast_retrans={},m_rx_rto={},m_snd_una={}, m_snd_nxt={}",
            m_dup_acks, now, m_ts_last_fast_retrans, m_rx_rto, m_sbuf.una(), m_sbuf.nxt());
        m_ts_last_fast_retrans = now;
    }
    return true;
}

void PseudoTcp::notify_zero_copy_writer() {
    if (m_sbuf.empty()) {
        KX_PTCP_LOG("m_buffered_len == 0 call nodata_cb");
        m_zero_copy_writer_notified = true;
        m_bWriteEnable = false;
        m_notify.OnTcpNodata();
    } else if (m_bWriteEnable && m_sbuf.fill() < zero_copy_writeable_mark) {
        m_zero_copy_writer_notified = true;
        m_bWriteEnable = false;
        m_notify.OnTcpWriteable();
    }
}

// Sending

int PseudoTcp::Send(zero_copy_packet packet) {
    const std::size_t room = head_size + header_size;
    if (!m_zero_copy || packet->second < room || packet->second > packet->first.size()) return -1;
    const auto len = static_cast<std::uint32_t>(packet->second - room);
    if (const int verdict = admit(len); verdict <= 0) return verdict;
    m_sbuf.append(std::move(packet), len);
    attemptSend("Send", ack_urgency::none);
    return static_cast<int>(len);
}

void PseudoTcp::queue(byte_view data) {
    if (!m_zero_copy) return engine::queue(data);
    m_sbuf.append(make_packet(data), static_cast<std::uint32_t>(data.size()));
}

zero_copy_packet PseudoTcp::make_packet(byte_view payload) const {
    auto packet = std::make_shared<zero_copy_packet::element_type>();
    packet->first.resize(head_size + header_size + payload.size());
    std::copy(payload.begin(), payload.end(), packet->first.begin() + head_size + header_size);
    packet->second = static_cast<std::uint16_t>(packet->first.size());
    return packet;
}

void PseudoTcp::attemptSend(const char* caller, ack_urgency urgency) {
    // A segment leaves whole as soon as the window has any room at all.
    while (!held_at_gate() && usable_window() > 0) {
        send_segment* next = m_sbuf.first_unsent();
        if (next == nullptr) break;
        transmit(*next, m_clock(), batch_continues());
        urgency = ack_urgency::none;
    }
    if (m_rbuf.next() == 0 && must_acknowledge_now(urgency)) {
        KX_PTCP_LOG("[{}] send ack nWindow={},nInFlight={}, nUseable={}, nAvailable={}, m_mss={}", caller,
                    send_window(), m_sbuf.in_flight(), usable_window(), m_sbuf.unsent(), m_mss);
    }
    acknowledge(caller, urgency);
}

/// True only when another segment is sure to follow the next one, so that no batch is ever left unsent.
bool PseudoTcp::batch_continues() const {
    return m_zero_copy && usable_window() >= 2 * m_mss && m_sbuf.unsent() > m_mss &&
           m_batch.size() + 1 < std::min(congestion_window() / m_mss, max_batch);
}

bool PseudoTcp::transmit(send_segment& seg, std::uint32_t now, bool more_to_batch) {
    if (held_at_gate()) {
        m_deferred_seq = seg.seq;
        return true;
    }
    if (!within_send_limit(seg)) return false;

    if (m_zero_copy) {
        add_to_batch(seg, more_to_batch);
    } else {
        auto packet = data_packet(seg);
        m_notify.TcpWritePacket(packet);
    }
    m_sbuf.mark_sent(seg);
    if (!m_rto_start) m_rto_start = now;
    if (!more_to_batch) wake_in_time_to_retransmit();
    return true;
}

void PseudoTcp::add_to_batch(const send_segment& seg, bool more_to_batch) {
    stamp(seg.buf->first.data(), seg.seq, flags_of(seg), seg.len);
    if (m_batch.empty()) m_batch_seq = seg.seq;
    m_batch.push_back(seg.buf);
    if (more_to_batch) return;

    close_gate(seg.len);
    m_notify.TcpWritePacket(m_batch, false);
    m_rto_start = m_clock();
    if (!sd_limit) m_batch.clear();
}

void PseudoTcp::send_bare(const char* caller, std::uint32_t seq, std::uint8_t flags) {
    if (m_zero_copy) {
        const packet_batch one{make_packet({})};
        stamp(one.front()->first.data(), seq, flags, 0);
        m_notify.TcpWritePacket(one, true);
        return;
    }
    if (m_rbuf.next() == 0 && seq != 0) {
        KX_PTCP_LOG("[{}]ack0 mslist{}, wait={}-({}-{})={}", caller, m_sbuf.count(), m_sbuf.fill(), m_sbuf.nxt(),
                    m_sbuf.una(), m_sbuf.fill() - m_sbuf.in_flight());
    }
    auto packet = bare_packet(seq, flags);
    m_notify.TcpWritePacket(packet);
}

void PseudoTcp::OnAsyncSend(bool resume_only) {
    if (!resume_only) {
        m_batch.clear();
        m_gate = send_gate::idle;
        // Only retransmissions of the oldest segment are ever deferred.
        const auto deferred = std::exchange(m_deferred_seq, std::nullopt);
        if (!m_sbuf.empty() && deferred == m_sbuf.front().seq) transmit(m_sbuf.front(), m_clock());
    }
    if (m_gate == send_gate::idle) attemptSend("OnAsyncSend", ack_urgency::none);
}

// The clock

void PseudoTcp::wake_in_time_to_retransmit() {
    if (m_rto_start && before(*m_rto_start + m_rx_rto + clock_margin, m_clock_deadline)) {
        m_notify.OnTcpUpClock(m_sbuf.una());
    }
}

bool PseudoTcp::clock_check(std::uint32_t now, std::int32_t& timeout) {
    if (!clock_runs(timeout)) return false;
    timeout = nearest_timeout(now);
    if (timeout == idle_timeout && !take_first_tick(timeout) && !idle_tick(now, timeout)) {
        timeout = 0;
        return true;
    }
    m_clock_deadline = now + static_cast<std::uint32_t>(timeout);
    return true;
}

/// False when the keep-alive has closed the stream.
bool PseudoTcp::idle_tick(std::uint32_t now, std::int32_t& timeout) {
    const int gate = static_cast<int>(m_gate);
    if (m_sbuf.empty()) {
        if (!keep_alive(now)) return false;
        if (!m_zero_copy_writer_notified) {
            KX_PTCP_LOG("no data,m_bWriteEnable={}, m_cwnd={}, m_snd_wnd={}, bat={}, state={}, buff={}", m_bWriteEnable,
                        m_cwnd, m_snd_wnd, m_batch.size(), gate, m_rbuf.unread());
        }
        return true;
    }
    KX_PTCP_LOG(
        "4000 {} in buffer, m_snd_una={}, m_snd_nxt={},{}, m_cwnd={}, m_snd_wnd={}, bat={}, state={}, buff={}, "
        "time={}-{}={}, lock={}",
        m_sbuf.fill(), m_sbuf.una(), m_sbuf.nxt(), m_sbuf.front().seq, m_cwnd, m_snd_wnd, m_batch.size(), gate,
        m_rbuf.unread(), now, m_lastsend, now - m_lastsend, sd_limit);
    if (m_sbuf.fill() > m_sbuf.in_flight() && m_gate == send_gate::idle) {
        attemptSend("clock_check", ack_urgency::none);
        KX_PTCP_LOG("call send");
        timeout = nearest_timeout(now);  // What has just left may need a retransmission.
    }
    return true;
}

bool PseudoTcp::on_retransmission_timer(std::uint32_t now) {
    if (!retransmission_due(now)) return true;
    if (!m_batch.empty() && m_batch_seq == m_sbuf.front().seq) {
        m_rto_start = now;  // The carrier has not even finished sending it.
        return true;
    }
    if (!timeout_retransmit(now)) return false;
    if (m_rx_rto < back_off_below_rto && m_sbuf.front().xmit > back_off_after_sends) m_rx_rto *= 2;
    return true;
}

}  // namespace kx_ptcp
