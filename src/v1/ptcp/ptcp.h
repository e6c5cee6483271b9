#pragma once

#include <cstdint>
#include <memory>

#include "common/ptcp/stream.h"
#include "v1/ptcp/pseudotcp.h"

namespace kx_ptcp {

using kx::pseudo_tcp::ptcp_state;

/// What a stream in zero-copy mode needs of its multiplexer, beyond what every stream does.
class zero_copy_owner {
public:
    virtual ~zero_copy_owner() = default;
    virtual void on_write_packets(std::uint32_t conv, const packet_batch& packets, bool temporary) = 0;
    virtual void on_nodata(std::uint32_t conv) = 0;
};

/// One stream of the current generation.
class ptcp final : public kx::pseudo_tcp::stream, private IPseudoTcpNotify {
public:
    /// `batch_owner` selects the zero-copy mode. It is null for copy mode, and otherwise lives as long as `owner`.
    ptcp(boost::asio::io_context& io, std::shared_ptr<kx::pseudo_tcp::stream_owner> owner, zero_copy_owner* batch_owner,
         const engine_settings& settings);

    void abort() override;

    /// The carrier has sent a batch that was handed over with this `temporary` flag.
    void on_batch_sent(bool temporary);

private:
    kx::pseudo_tcp::engine& core() override { return engine_; }
    void log_overdue_clock(std::int32_t last_timeout, std::uint32_t last_una) const override;
    int feed() override;

    void OnTcpOpen() override;
    void OnTcpWriteable() override;
    void OnTcpNodata() override;
    void TcpWritePacket(bq::shared_buffer& packet) override { write_packet(packet, false); }
    void TcpWritePacket(const packet_batch& packets, bool temporary) override;

    zero_copy_owner* batch_owner_;
    PseudoTcp engine_;
};

}  // namespace kx_ptcp
