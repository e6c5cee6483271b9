// An engine's deadlines: retransmission, window probes, the delayed acknowledgement and the keep-alive.

#include <algorithm>

#include "common/ptcp/engine.h"

namespace kx::pseudo_tcp {
namespace {

/// A probed peer counts as gone when it has been silent this long and has left this many probes unanswered. Time alone
/// proves nothing, since the probe interval grows beyond it, and neither does one lost datagram.
constexpr std::int32_t probe_silence_limit = 15000;
constexpr std::uint32_t unanswered_probe_limit = 3;

/// Two per idle tick: probes on the 226th and 227th tick, a reset on the 228th.
constexpr std::uint32_t keepalive_step = 2;
constexpr std::uint32_t keepalive_probe_from = 450;
constexpr std::uint32_t keepalive_close_above = 453;

bool due(std::uint32_t start, std::uint32_t period, std::uint32_t now) {
    return !before(now, start + period);
}

}  // namespace

bool engine::clock_runs(std::int32_t& timeout) const {
    timeout = idle_timeout;
    if (m_shutdown == shutdown_mode::SD_FORCEFUL) {
        KX_PTCP_LOG("m_shutdown == SD_FORCEFUL");
        return false;
    }
    if (m_state != tcp_state::TCP_CLOSED) return true;

    if (m_shutdown == shutdown_mode::SD_GRACEFUL) {
        KX_PTCP_LOG("closing({})", state_number());
    } else {
        timeout = closed_timeout;
        KX_PTCP_LOG("closing");
    }
    return false;
}

std::int32_t engine::nearest_timeout(std::uint32_t now) const {
    std::int32_t timeout = idle_timeout;
    if (m_ack_due) timeout = std::min(timeout, difference(*m_ack_due + ack_delay, now));
    if (m_rto_start) timeout = std::min(timeout, difference(*m_rto_start + m_rx_rto, now));
    if (window_is_shut()) timeout = std::min(timeout, difference(m_lastsend + m_rx_rto, now));
    if (timeout < 0) log_overdue(now);
    return timeout == 0 ? -1 : timeout;
}

void engine::log_overdue(std::uint32_t now) const {
    const auto log_timer = [&](const char* name, std::uint32_t start, std::uint32_t period) {
        // Only the current generation's lines say which timer they are about.
        KX_PTCP_LOG("{}{}+{}={} -{}={}", log_.generation() == generation_log::current ? name : "", start, period,
                    start + period, now, difference(start + period, now));
    };
    if (m_ack_due) log_timer("ack", *m_ack_due, ack_delay);
    if (m_rto_start) log_timer("base", *m_rto_start, m_rx_rto);
    if (window_is_shut()) log_timer("wnd", m_lastsend, m_rx_rto);
}

bool engine::take_first_tick(std::int32_t& timeout) {
    if (!m_first_tick) return false;
    timeout = *m_first_tick;
    m_first_tick.reset();
    return true;
}

bool engine::keep_alive(std::uint32_t now) {
    if (m_keepalive_count > keepalive_close_above) {
        KX_PTCP_LOG("More than 1h NODATA arrive, keepalive timeout close");
        reset_and_close("clock_check");
        return false;
    }
    if (m_keepalive_count >= keepalive_probe_from) send_probe("clock_check", now);
    m_keepalive_count += keepalive_step;
    return true;
}

void engine::NotifyClock(std::uint32_t now) {
    if (m_state == tcp_state::TCP_CLOSED) {
        KX_PTCP_LOG("m_state == TCP_CLOSED");
        return;
    }
    if (m_rto_start && !on_retransmission_timer(now)) return;
    if (!probe_window(now)) return;
    if (m_ack_due && due(*m_ack_due, ack_delay, now)) send_bare("NotifyClock", m_sbuf.nxt(), 0);
}

bool engine::retransmission_due(std::uint32_t now) const {
    return m_rto_start && due(*m_rto_start, m_rx_rto, now);
}

bool engine::timeout_retransmit(std::uint32_t now) {
    send_segment& oldest = m_sbuf.front();
    const std::uint32_t start = m_rto_start.value_or(now);
    KX_PTCP_LOG("timeout retransmit{},xmit={},rto={}, timeout={}, {}-{}={}", oldest.seq, oldest.xmit, m_rx_rto,
                difference(start + m_rx_rto, now), now, start, now - start);
    if (!transmit(oldest, now)) {
        KX_PTCP_LOG("timeout retransmit failed");
        closedown("err");
        return false;
    }
    m_rto_start = now;
    return true;
}

bool engine::probe_window(std::uint32_t now) {
    const bool no_room = !m_sbuf.empty() && m_snd_wnd < std::min(m_sbuf.front().len, m_mss);
    if (!no_room || !due(m_lastsend, m_rx_rto, now)) return true;

    if (m_unanswered_probes >= unanswered_probe_limit && difference(now, m_lastrecv) >= probe_silence_limit) {
        KX_PTCP_LOG("more than 15000(now{}, m_lastrecv{})", now, m_lastrecv);
        closedown("tmout");
        return false;
    }
    send_probe("NotifyClock", now);
    ++m_unanswered_probes;
    m_rx_rto = std::min(2 * m_rx_rto, max_rto);
    return true;
}

/// A segment with an old sequence number, which the peer answers with its current window.
void engine::send_probe(const char* caller, std::uint32_t now) {
    KX_PTCP_LOG("probe window,snd_nxt={}, m_rx_rto={}, len={}, m_snd_wnd={}", m_sbuf.nxt(), m_rx_rto,
                m_sbuf.empty() ? 0 : m_sbuf.front().len, m_snd_wnd);
    send_bare(caller, m_sbuf.nxt() - 1, 0);
    m_lastsend = now;
}

}  // namespace kx::pseudo_tcp
