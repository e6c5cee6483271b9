#include "v0/ptcp/ptcp_io_v0.h"

#include <utility>

namespace kx_ptcp_v0 {

using kx::pseudo_tcp::segment;

namespace {

constexpr std::uint32_t notable_batch_gap_ms = 100;

bool is_first_connect(const segment& seg) {
    return seg.has(kx::pseudo_tcp::FLAG_CTL) && seg.len() == connect_message_size && seg.payload[0] == connect_code &&
           seg.seq == 0 && seg.ack == 0;
}

}  // namespace

ptcp_io::ptcp_io(boost::asio::io_context& io, std::int64_t mtu, send_callback send_cb, state_callback notify_cb,
                 bool sd_limit, std::uint16_t head_size)
    : multiplexer(io, kx::pseudo_tcp::generation_log::earlier, mtu, head_size, sd_limit, std::move(notify_cb)) {
    set_packet_writer(std::move(send_cb));
}

int ptcp_io::new_ptcp(std::uint32_t conv) {
    if (!may_open(conv)) return -1;
    if (conv == 0) conv = random_unused_conv();
    KX_PTCP_LOG("new ptcp conv{}", conv);
    add_stream(conv);
    return static_cast<int>(conv);
}

int ptcp_io::connect(std::uint32_t conv) {
    const auto target = require_stream(conv);
    if (!target) return -1;
    return target->get_state() == ptcp_state::INIT ? target->connect() : refuse(*target);
}

int ptcp_io::close_ptcp(std::uint32_t conv) {
    const auto target = require_stream(conv);
    if (!target) return -1;
    KX_PTCP_LOG("close{} {}", conv, "!force");
    dynamic_cast<ptcp&>(*target).close();
    return 0;
}

int ptcp_io::abort_ptcp(std::uint32_t conv) {
    const auto target = require_stream(conv);
    if (target) target->abort();
    return target ? 0 : -1;
}

std::shared_ptr<kx::pseudo_tcp::stream> ptcp_io::make_stream(const engine_settings& settings) {
    return std::make_shared<ptcp>(io_, shared_from_this(), settings);
}

void ptcp_io::on_unknown_conv(const segment& seg, byte_view datagram, std::string& trace) {
    if (accepts_peer_streams() && is_first_connect(seg) && may_open(seg.conv)) {
        if (log_.enabled()) trace += fmt::format("new{},", seg.conv);
        add_stream(seg.conv)->notify_packet(datagram);
    } else if (seg.len() == 0) {
        // Left unanswered, or two ends that have both forgotten a stream would trade resets for ever.
        KX_PTCP_LOG("no conv{}, state={}, len={}", seg.conv, 0, datagram.size());
    } else {
        if (log_.enabled()) trace += fmt::format("no{},", seg.conv);
        KX_PTCP_LOG("no conv{} to recv data", seg.conv);
        send_reset(seg.conv);
    }
}

void ptcp_io::send_reset(std::uint32_t conv) {
    const segment reset{.conv = conv, .seq = 1, .ack = 1, .flags = kx::pseudo_tcp::FLAG_RST};
    write_bare(conv != 0 ? reset : segment{});
}

void ptcp_io::on_batch_start(std::size_t /*count*/, std::uint32_t now) {
    const auto previous = std::exchange(last_batch_, now);
    if (previous && now - *previous > notable_batch_gap_ms) KX_PTCP_LOG("tm={}-{}={}", now, *previous, now - *previous);
}

void ptcp_io::log_slow_batch(std::size_t count, std::size_t groups, const std::string& trace, std::uint32_t start,
                             std::uint32_t end) const {
    KX_PTCP_LOG("({},{}){} {}, tm={}-{}={}", count, groups, trace, end - start, end, start, end - start);
}

void ptcp_io::on_stream_removed(std::uint32_t conv) {
    KX_PTCP_LOG("conv{} closed", conv);
}

}  // namespace kx_ptcp_v0
