#pragma once

#include <cstdint>
#include <memory>

#include "common/ptcp/stream.h"
#include "v0/ptcp/pseudotcp_v0.h"

namespace kx_ptcp_v0 {

using kx::pseudo_tcp::ptcp_state;

/// One stream of the earlier generation.
class ptcp final : public kx::pseudo_tcp::stream, private IPseudoTcpNotify {
public:
    ptcp(boost::asio::io_context& io, std::shared_ptr<kx::pseudo_tcp::stream_owner> owner,
         const engine_settings& settings);
    ~ptcp() override;

    /// Closes once the peer has acknowledged everything, a pending send included.
    void close();

    /// Also cuts short a graceful close.
    void abort() override;

private:
    kx::pseudo_tcp::engine& core() override { return engine_; }
    void log_overdue_clock(std::int32_t last_timeout, std::uint32_t last_una) const override;

    void OnTcpClosed() override;
    void TcpWritePacket(bq::shared_buffer& packet, bool is_syn) override { write_packet(packet, is_syn); }

    PseudoTcp engine_;
};

}  // namespace kx_ptcp_v0
