#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ptcp/multiplexer.h"
#include "v0/ptcp/ptcp_v0.h"

namespace kx_ptcp_v0 {

using kx::pseudo_tcp::send_completion;
using kx::pseudo_tcp::state_callback;

/// The streams of one punched path of the earlier generation. See the base class for sending, reading and the reports.
class ptcp_io final : public kx::pseudo_tcp::multiplexer {
public:
    /// Takes the packet, a completion to call unless it is empty, and whether the packet is an opener's SYN.
    using send_callback = packet_writer;

    /// `mtu` is the configured value, which goes through `usable_mtu`.
    ptcp_io(boost::asio::io_context& io, std::int64_t mtu, send_callback send_cb, state_callback notify_cb,
            bool sd_limit, std::uint16_t head_size);

    /// Creates a stream without connecting it, under a random conv when `conv` is 0. One that had this conv is dropped
    /// without a reset or a report. Returns the conv, or -1 when the multiplexer has stopped or is full.
    int new_ptcp(std::uint32_t conv);

    /// Starts the handshake of a new stream. 0 or -1.
    int connect(std::uint32_t conv);

    /// Closes gracefully: the stream takes no more bytes, delivers all it was given and then sends its reset. The bytes
    /// of a pending send are copied, so the caller may free them. 0, or -1 for an unknown conv.
    int close_ptcp(std::uint32_t conv);

    /// Resets the stream at once, also one that is closing gracefully toward a peer that has stopped reading. 0, or -1
    /// for an unknown conv.
    int abort_ptcp(std::uint32_t conv);

private:
    std::shared_ptr<kx::pseudo_tcp::stream> make_stream(const engine_settings& settings) override;
    void on_unknown_conv(const kx::pseudo_tcp::segment& seg, byte_view datagram, std::string& trace) override;
    void on_batch_start(std::size_t count, std::uint32_t now) override;
    void log_slow_batch(std::size_t count, std::size_t groups, const std::string& trace, std::uint32_t start,
                        std::uint32_t end) const override;
    void on_stream_removed(std::uint32_t conv) override;
    void send_reset(std::uint32_t conv);

    std::optional<std::uint32_t> last_batch_;
};

}  // namespace kx_ptcp_v0
