#include "v1/ptcp/ptcp.h"

#include <utility>

namespace kx_ptcp {

using kx::pseudo_tcp::now_ms;

namespace {

constexpr std::uint32_t slow_send_ms = 100;

}  // namespace

ptcp::ptcp(boost::asio::io_context& io, std::shared_ptr<kx::pseudo_tcp::stream_owner> owner,
           zero_copy_owner* batch_owner, const engine_settings& settings)
    : stream(io, std::move(owner), kx::pseudo_tcp::generation_log::current, settings.conv),
      batch_owner_(batch_owner),
      engine_(*this, now_ms, settings, batch_owner != nullptr) {
    KX_PTCP_LOG("mtu={}, sd_limit={}, head_size={}, mode={}", settings.mtu, settings.sd_limit, settings.head_size,
                batch_owner != nullptr ? "0cp" : "1cp");
}

void ptcp::abort() {
    if (begin_closing()) engine_.Close();
}

void ptcp::on_batch_sent(bool temporary) {
    if (!dead()) engine_.OnAsyncSend(temporary);
}

void ptcp::log_overdue_clock(std::int32_t last_timeout, std::uint32_t last_una) const {
    KX_PTCP_LOG("timeout = 0, last_timeout={}, last_una={}", last_timeout, last_una);
}

int ptcp::feed() {
    const std::uint32_t start = now_ms();
    const int result = stream::feed();
    if (const std::uint32_t taken = now_ms() - start; taken > slow_send_ms) KX_PTCP_LOG("t={}", taken);
    return result;
}

void ptcp::OnTcpOpen() {
    stream::OnTcpOpen();
    OnTcpNodata();
}

void ptcp::OnTcpWriteable() {
    if (batch_owner_ != nullptr && !has_pending_send()) return report_writeable();
    stream::OnTcpWriteable();
}

void ptcp::OnTcpNodata() {
    if (dead() || batch_owner_ == nullptr) return;
    // The engine raises this in place of the writeable event that a pending send is waiting for.
    if (has_pending_send()) return stream::OnTcpWriteable();
    batch_owner_->on_nodata(conv());
}

void ptcp::TcpWritePacket(const packet_batch& packets, bool temporary) {
    if (dead()) {
        KX_PTCP_LOG("dead");
    } else {
        batch_owner_->on_write_packets(conv(), packets, temporary);
    }
}

}  // namespace kx_ptcp
