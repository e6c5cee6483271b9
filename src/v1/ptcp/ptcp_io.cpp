#include "v1/ptcp/ptcp_io.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace kx_ptcp {

using kx::pseudo_tcp::stream;

namespace {

constexpr std::size_t large_batch = 50;

}  // namespace

ptcp_io::ptcp_io(boost::asio::io_context& io, std::int64_t mtu, std::uint16_t head_size, bool sd_limit, bool zero_copy,
                 state_callback on_state)
    : multiplexer(io, kx::pseudo_tcp::generation_log::current, mtu, head_size, sd_limit, std::move(on_state)),
      zero_copy_(zero_copy) {}

void ptcp_io::set_send_cb(send_callback callback) {
    if (!callback) return set_packet_writer(nullptr);
    set_packet_writer([callback = std::move(callback)](bq::shared_buffer& packet, const send_completion& done, bool) {
        callback(packet, done);
    });
}

void ptcp_io::set_batch_send_cb(batch_send_callback callback) {
    batch_send_cb_ = callback ? std::make_shared<const batch_send_callback>(std::move(callback)) : nullptr;
}

void ptcp_io::set_nodata_cb(nodata_callback callback) {
    nodata_cb_ = callback ? std::make_shared<const nodata_callback>(std::move(callback)) : nullptr;
}

void ptcp_io::drop_callbacks() {
    batch_send_cb_.reset();
    nodata_cb_.reset();
    multiplexer::drop_callbacks();
}

int ptcp_io::new_ptcp(std::uint32_t conv) {
    if (!may_open(conv)) return -1;
    if (conv == 0) {
        conv = random_unused_conv();
    } else if (contains(conv)) {
        KX_PTCP_LOG("conv{} has been started", conv);
        return -1;
    }
    KX_PTCP_LOG("new ptcp conv{}", conv);
    add_stream(conv)->connect();
    return static_cast<int>(conv);
}

int ptcp_io::send(std::uint32_t conv, const void* data, std::size_t length) {
    if (zero_copy_) KX_PTCP_LOG("Send(char*) is for 1cp only");
    return multiplexer::send(conv, data, length);
}

int ptcp_io::get_data(std::uint32_t conv, void* buffer, std::size_t length) {
    if (length > 0 || !running()) return multiplexer::get_data(conv, buffer, length);
    KX_PTCP_LOG("conv{}, ack read size==0", conv);
    return -2;
}

int ptcp_io::close_ptcp(std::uint32_t conv) {
    const auto target = require_stream(conv);
    if (!target) return -1;
    KX_PTCP_LOG("close{} {}", conv, "force");
    target->abort();
    return 0;
}

std::shared_ptr<stream> ptcp_io::make_stream(const engine_settings& settings) {
    zero_copy_owner* batch_owner = this;
    return std::make_shared<ptcp>(io_, shared_from_this(), zero_copy_ ? batch_owner : nullptr, settings);
}

void ptcp_io::on_unknown_conv(const kx::pseudo_tcp::segment& seg, byte_view datagram, std::string& trace) {
    if (log_.enabled()) trace += fmt::format("new{},", seg.conv);
    const bool opens_stream = seg.len() > 0 && seg.seq == 0 && seg.ack == 0;
    if (!opens_stream) return;
    if (accepts_peer_streams()) {
        if (may_open(seg.conv)) add_stream(seg.conv)->notify_packet(datagram);
    } else if (!seg.has(kx::pseudo_tcp::FLAG_RST)) {
        // Without payload, so that it opens nothing at the peer; and never for a reset, or two ends could trade them.
        write_bare({.conv = seg.conv, .flags = kx::pseudo_tcp::FLAG_RST});
    }
}

void ptcp_io::on_batch_start(std::size_t count, std::uint32_t /*now*/) {
    if (count > large_batch) KX_PTCP_LOG("recv{}", count);
}

void ptcp_io::log_slow_batch(std::size_t count, std::size_t groups, const std::string& trace, std::uint32_t start,
                             std::uint32_t end) const {
    KX_PTCP_LOG("({},{}){} {}", count, groups, trace, end - start);
}

void ptcp_io::on_write_packets(std::uint32_t conv, const packet_batch& packets, bool temporary) {
    const auto callback = batch_send_cb_;
    if (!callback) return;
    (*callback)(packets, gate_completion(conv, [temporary](stream& sender) {
                    dynamic_cast<ptcp&>(sender).on_batch_sent(temporary);
                }));
}

void ptcp_io::on_nodata(std::uint32_t conv) {
    if (!nodata_cb_) return;
    boost::asio::post(io_, [this, self = shared_from_this(), conv] {
        if (const auto callback = nodata_cb_) (*callback)(conv);
    });
}

}  // namespace kx_ptcp
