#include "v0/ptcp/ptcp_v0.h"

#include <utility>

namespace kx_ptcp_v0 {

ptcp::ptcp(boost::asio::io_context& io, std::shared_ptr<kx::pseudo_tcp::stream_owner> owner,
           const engine_settings& settings)
    : stream(io, std::move(owner), kx::pseudo_tcp::generation_log::earlier, settings.conv),
      engine_(*this, kx::pseudo_tcp::now_ms, settings) {
    KX_PTCP_LOG("mtu={}, sd_limit={}, head_size={}", settings.mtu, settings.sd_limit, settings.head_size);
}

ptcp::~ptcp() {
    KX_PTCP_LOG("~ptcp");
}

void ptcp::close() {
    if (!begin_closing()) {
        KX_PTCP_LOG("_conn_state={}", static_cast<int>(get_state()));
        return;
    }
    keep_pending_send();
    engine_.Close(false);
}

void ptcp::abort() {
    if (dead()) return;
    begin_closing();
    engine_.Close(true);
}

void ptcp::log_overdue_clock(std::int32_t /*last_timeout*/, std::uint32_t /*last_una*/) const {
    KX_PTCP_LOG("timeout = 0 timeout = 0 timeout = 0");
}

void ptcp::OnTcpClosed() {
    stream::OnTcpClosed();
    KX_PTCP_LOG("ptcp_io close");
}

}  // namespace kx_ptcp_v0
