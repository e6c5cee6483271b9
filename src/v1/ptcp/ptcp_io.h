#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ptcp/multiplexer.h"
#include "v1/ptcp/ptcp.h"

namespace kx_ptcp {

using kx::pseudo_tcp::send_completion;
using kx::pseudo_tcp::state_callback;

/// The streams of one punched path of the current generation. See the base class for sending, reading and the reports.
class ptcp_io final : public kx::pseudo_tcp::multiplexer, private zero_copy_owner {
public:
    /// `done` is empty unless `sd_limit` is on.
    using send_callback = std::function<void(bq::shared_buffer& packet, const send_completion& done)>;
    using batch_send_callback = std::function<void(const packet_batch& packets, const send_completion& done)>;
    using nodata_callback = std::function<void(std::uint32_t conv)>;

    /// `mtu` is the configured value, which goes through `usable_mtu`.
    ptcp_io(boost::asio::io_context& io, std::int64_t mtu, std::uint16_t head_size, bool sd_limit, bool zero_copy,
            state_callback on_state);

    /// Copy mode.
    void set_send_cb(send_callback callback);
    /// Zero-copy mode.
    void set_batch_send_cb(batch_send_callback callback);
    /// Zero-copy mode: posted when a stream opens and whenever all it had queued has been acknowledged.
    void set_nodata_cb(nodata_callback callback);

    /// Opens a stream, under a random conv when `conv` is 0. Returns its conv, or -1 when the multiplexer has stopped
    /// or is full or the conv is taken. The peer learns of the stream from its first data.
    int new_ptcp(std::uint32_t conv);

    int send(std::uint32_t conv, const void* data, std::size_t length) override;

    /// As in the base class, but -2 for a `length` of 0.
    int get_data(std::uint32_t conv, void* buffer, std::size_t length) override;

    /// Resets the stream at once and drops whatever is unacknowledged; an orderly close waits for `when_acknowledged`
    /// first. 0, or -1 for an unknown conv.
    int close_ptcp(std::uint32_t conv);

private:
    std::shared_ptr<kx::pseudo_tcp::stream> make_stream(const engine_settings& settings) override;
    void on_unknown_conv(const kx::pseudo_tcp::segment& seg, byte_view datagram, std::string& trace) override;
    void on_batch_start(std::size_t count, std::uint32_t now) override;
    void log_slow_batch(std::size_t count, std::size_t groups, const std::string& trace, std::uint32_t start,
                        std::uint32_t end) const override;
    void drop_callbacks() override;

    void on_write_packets(std::uint32_t conv, const packet_batch& packets, bool temporary) override;
    void on_nodata(std::uint32_t conv) override;

    bool zero_copy_;
    std::shared_ptr<const batch_send_callback> batch_send_cb_;
    std::shared_ptr<const nodata_callback> nodata_cb_;
};

}  // namespace kx_ptcp
