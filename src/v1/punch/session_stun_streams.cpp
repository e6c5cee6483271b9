// The streams of a paired punch socket: one for each local connection.
#include "v1/punch/session_stun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

using kx_ptcp::ptcp_state;

constexpr std::array<std::uint8_t, envelope::header_size> segment_header = {
    static_cast<std::uint8_t>(message_type::segment)};
constexpr std::size_t least_read_room = 1024;
constexpr std::size_t read_growth_step = 4096;

/// Never 0, which would ask the multiplexer for a random one.
std::uint32_t next_conv() {
    static std::atomic<std::uint32_t> opened{0};
    return opened++ % std::numeric_limits<std::int32_t>::max() + 1;
}

}  // namespace

std::string session_stun::channel::label() const {
    return fmt::format("conn_id:{}, ptcp_{} {}", conn_id(), conv, util.task().text);
}

void session_stun::create_multiplexer() {
    ptcp_ = std::make_shared<kx_ptcp::ptcp_io>(
        context_, config_->mtu_size, 0, false, false,
        [self = shared(this)](std::uint32_t conv, ptcp_state state) { self->ptcp_notify_cb_type_fun(conv, state); });
    ptcp_->set_send_cb([self = shared(this)](bq::shared_buffer& packet, const kx_ptcp::send_completion&) {
        self->ptcp_send_cb_type_fun(packet);
    });
    // A stream that the device opened would be read by nobody and would hold its place in the table for good.
    ptcp_->refuse_peer_streams();
}

void session_stun::ptcp_send_cb_type_fun(const bq::shared_buffer& packet) {
    KX_NET_DEBUG("call udp::sendto, count:{}", packet.size());
    if (!packet.empty()) send_to_peer(segment_header, packet.bytes());
}

session_stun::channel* session_stun::find_channel(object_id conn_id) {
    const auto found = channels_.find(conn_id);
    return found == channels_.end() ? nullptr : &found->second;
}

void session_stun::remove_channel(const channel& stream) {
    conv_to_conn_.erase(stream.conv);
    channels_.erase(stream.conn_id());
}

int session_stun::start_channel(std::string_view msg, tunnel_task task, std::string relay_uuid) {
    if (!is_p2p_success_ || channels_.contains(task.conn_id)) return kx_p2p_fail;
    const std::uint32_t conv = next_conv();
    if (ptcp_->new_ptcp(conv) < 0) {
        KX_NET_ERROR("conn_id:{}, ptcp_{} <ptcp_io::connect> failed, {}, msg:{}", task.conn_id, conv, task.text, msg);
        return kx_p2p_fail;
    }
    KX_NET_INFO("conn_id:{}, ptcp_{} <ptcp_io::connect> success, {}, msg:{}", task.conn_id, conv, task.text, msg);

    conv_to_conn_[conv] = task.conn_id;
    channel& stream = channels_[task.conn_id];
    stream.util.init(std::move(task));
    stream.conv = conv;
    if (!relay_uuid.empty()) {
        stream.switching = std::make_unique<switch_state>();
        stream.switching->relay_uuid = std::move(relay_uuid);
        stream.switching->backlog = std::make_shared<kx::backlog>(context_, kx::connection_flow::to_app_limit);
    }
    return kx_p2p_success;
}

void session_stun::stop_channel(std::string_view msg, object_id conn_id) {
    const channel* stream = find_channel(conn_id);
    if (stream == nullptr) return;
    if (ptcp_->close_ptcp(stream->conv) == 0) {
        KX_NET_INFO("{}, <ptcp_io::close_ptcp> success, msg:{}", stream->label(), msg);
    } else {
        KX_NET_ERROR("{}, <ptcp_io::close_ptcp> failed, msg:{}", stream->label(), msg);
    }
    remove_channel(*stream);
}

void session_stun::stop_all_channels() {
    while (!channels_.empty()) {
        // What has been acknowledged to the device is ours to deliver, however the path has ended.
        channel& stream = channels_.begin()->second;
        if (stream.readable && !stream.switching) ptcp_get_app_data(stream);
        stop_channel("call <stop_private>", stream.conn_id());
    }
    if (const auto multiplexer = std::move(ptcp_)) multiplexer->stop();
}

void session_stun::finish_channel(object_id conn_id) {
    const channel* stream = find_channel(conn_id);
    if (stream == nullptr) return;
    ptcp_->when_acknowledged(stream->conv, while_running([this, conn_id, conv = stream->conv] {
                                 const std::string msg = "all_acknowledged";
                                 stop_channel(msg, conn_id);
                                 if (const auto owner = owner_.lock()) {
                                     owner->notify_stream_status({.msg = msg, .conn_id = conn_id, .ptcp_id = conv});
                                 }
                             }));
}

std::size_t session_stun::unacknowledged(object_id conn_id) {
    const channel* stream = find_channel(conn_id);
    return stream != nullptr ? ptcp_->unacknowledged(stream->conv) : 0;
}

void session_stun::ptcp_notify_cb_type_fun(std::uint32_t conv, ptcp_state state) {
    const auto conn = conv_to_conn_.find(conv);
    if (conn == conv_to_conn_.end()) {
        KX_NET_DEBUG("conn_id:0, ptcp_{} , status:{}, <notify_cb_type_fun> map_not_find", conv, state_name(state));
        return;
    }
    channel& stream = channels_.at(conn->second);
    KX_NET_DEBUG("{}, status:{}, r|w:{}|{}, call_by_self:false", stream.label(), state_name(state), stream.readable,
                 stream.writable);
    switch (state) {
    case ptcp_state::OPENED: return send_first_messages(stream);
    case ptcp_state::READABLE: stream.readable = true; return read_when_room(stream);
    case ptcp_state::WRITEABLE:
        stream.writable = true;
        stream.current_write = {};
        return ptcp_send_app_data(stream);
    case ptcp_state::CLOSED: return handle_stream_closed(stream);
    default: return;
    }
}

void session_stun::send_first_messages(channel& stream) {
    if (notify_ptcp_status(stream, port_map_status_type::success, "call because recv ptcp_state::OPENED") != 0) {
        ptcp_->close_ptcp(stream.conv);
        notify_ptcp_status(stream, port_map_status_type::fail, "because notify ptcp_state::OPENED return failed");
        return;
    }
    if (stream.switching) {
        stream.pending.push_back(session_p2p_util::build_change(stream.switching->relay_uuid));
    } else {
        stream.pending = stream.util.task().local->steal_first_cached_msg();
    }
    stream.pending.push_front(session_p2p_util::build_protocol(services_.chosen_protocol, false, service_.remote_port));
    stream.writable = true;
    ptcp_send_app_data(stream);
    use_business_timers(true);
    KX_NET_INFO("ptcp_{}, send_first_msg_success", stream.conv);
}

void session_stun::ptcp_send(object_id conn_id, net_msg_queue frames) {
    channel* stream = find_channel(conn_id);
    if (stream == nullptr) return;
    std::move(frames.begin(), frames.end(), std::back_inserter(stream->pending));
    ptcp_send_app_data(*stream);
}

void session_stun::ptcp_send_app_data(channel& stream) {
    if (!stream.writable || stream.pending.empty()) return;
    stream.writable = false;
    stream.current_write = std::move(stream.pending.front());
    stream.pending.pop_front();

    const byte_view bytes = stream.current_write.buffer.unread();
    const int result = ptcp_->send(stream.conv, bytes.data(), bytes.size());
    // Only a stream that is closing refuses. Its report follows once the device's last bytes have been read.
    if (result < 0) KX_NET_ERROR("{}, <ptcp::send> return < 0", stream.label());
    KX_NET_DEBUG("{}, <ptcp::send>, size:{}, ret:{}", stream.label(), bytes.size(), result);
}

void session_stun::read_when_room(channel& stream) {
    kx::backlog& pace = stream.switching ? *stream.switching->backlog : *stream.util.task().local->backlog_to_app();
    if (pace.full()) {
        pace.when_room([link = weak(this), conn_id = stream.conn_id()] {
            const auto self = link.lock();
            channel* paused = self ? self->find_channel(conn_id) : nullptr;
            if (paused != nullptr && paused->readable) self->read_when_room(*paused);
        });
    } else if (ptcp_get_app_data(stream) != 0) {
        abort_channel(stream);
    }
}

int session_stun::ptcp_get_app_data(channel& stream) {
    stream.readable = false;
    byte_buffer& received = stream.received;
    for (;;) {
        if (const int result = received.reserve_for_read(least_read_room, read_growth_step); result != 0) return result;
        const int count = ptcp_->get_data(stream.conv, received.room().data(), received.room().size());
        if (count <= 0) break;
        received.commit(static_cast<std::size_t>(count));
    }
    KX_NET_DEBUG("{}, <ptcp::get_data>, size:{}", stream.label(), received.size());

    const int result =
        cut_envelopes(received, [&](const envelope& message) { return notify_ptcp_data(stream, message); });
    if (result != 0) {
        KX_NET_ERROR("<unpacker> err, ret:{}, is_switching:{}", result, stream.switching != nullptr);
        KX_NET_ERROR("{}, <notify_data> failed:{}", stream.label(), result);
    }
    // A buffer that has grown for long messages would stay resident for as long as the connection idles.
    if (received.empty() && received.capacity() > read_growth_step) received = {};
    return result;
}

// The stream's bytes may overtake the relay's, so they wait until the relay has ended.
int session_stun::notify_ptcp_data(channel& stream, const envelope& message) {
    if (!stream.switching || message.type == message_type::change_ack) return dispatch_msg(stream, message);
    net_msg held{.claim = stream.switching->backlog->add(message.size())};
    if (held.buffer.reserve(message.size()) != 0) return kx_p2p_alloc_error;
    append_envelope(held.buffer, message.type, message.payload);
    stream.switching->cache.push_back(std::move(held));
    return kx_p2p_success;
}

int session_stun::dispatch_msg(channel& stream, const envelope& message) {
    switch (message.type) {
    case message_type::data: return stream.util.send_to_local_client(message);
    case message_type::change_ack: return handle_change_ack(stream);
    default:
        KX_NET_ERROR("<dispatch_msg>, recv_unknown_type:{}", static_cast<int>(message.type));
        return kx_p2p_unknown_type;
    }
}

int session_stun::handle_change_ack(channel& stream) {
    if (std::exchange(stream.change_acknowledged, true)) {
        KX_NET_WARN("<dispatch_msg> recv_change_ack_again, ptcp_{} {}", stream.conv, stream.util.task().text);
        return kx_p2p_success;
    }
    KX_NET_INFO("<dispatch_msg> recv_change_ack, ptcp_{} {}", stream.conv, stream.util.task().text);
    const int result = notify_ptcp_status(stream, port_map_status_type::change_ack, "recv_change_ack");
    if (result != 0) KX_NET_WARN("<dispatch_msg> recv_change_ack, but_notify_ptcp_status_failed, ret:{}", result);
    return result;
}

void session_stun::stop_cache_msg(object_id conn_id) {
    KX_NET_INFO("conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> begin", conn_id);
    channel* stream = find_channel(conn_id);
    if (stream == nullptr || !stream->switching) return;

    const auto held = std::move(stream->switching);
    int result = kx_p2p_success;
    std::size_t count = 0;
    std::size_t size = 0;
    for (; result == 0 && !held->cache.empty(); held->cache.pop_front(), ++count) {
        size += held->cache.front().buffer.size();
        result = cut_envelopes(held->cache.front().buffer,
                               [&](const envelope& message) { return dispatch_msg(*stream, message); });
    }
    if (result != 0) {
        abort_channel(*stream);
    } else if (!held->pending_close.empty()) {
        KX_NET_INFO("conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> <handle_recv_close_but_not_turn_end_ack>",
                    conn_id);
        notify_ptcp_status(*stream, port_map_status_type::fail, held->pending_close, held->closed_by_peer);
    }
    KX_NET_INFO("conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> end, had_err:{}, frame:0, other:{}, size:{}",
                conn_id, result != 0 ? 1 : 0, count, size);
}

void session_stun::handle_stream_closed(channel& stream) {
    const std::string reason = "call because recv ptcp_state::CLOSED";
    const bool intact = ptcp_get_app_data(stream) == 0;
    // Half a message is no end.
    const bool peer_ended = intact && stream.received.empty() && ptcp_->closed_by_peer(stream.conv);
    stream.writable = false;
    if (stream.switching && intact) {
        KX_NET_INFO("{}, <handle_recv_close_but_not_turn_end_ack>", stream.label());
        stream.switching->pending_close = reason;
        stream.switching->closed_by_peer = peer_ended;
    } else {
        notify_ptcp_status(stream, port_map_status_type::fail, reason, peer_ended);
    }
}

void session_stun::abort_channel(channel& stream) {
    const bool closed = ptcp_->close_ptcp(stream.conv) == 0;
    KX_NET_ERROR("{}, <ptcp_io::close_ptcp> call_by_self {}", stream.label(), closed ? "success" : "failed");
    notify_ptcp_status(stream, port_map_status_type::fail, "call because recv ptcp_state::CLOSING");
}

/// A failure removes the channel before the manager hears of it.
int session_stun::notify_ptcp_status(const channel& stream, port_map_status_type type, std::string text,
                                     bool peer_ended) {
    stream_notice notice{.type = type,
                         .msg = std::move(text),
                         .conn_id = stream.conn_id(),
                         .ptcp_id = stream.conv,
                         .net = stream.util.task().local.get(),
                         .peer_ended = peer_ended};
    if (type == port_map_status_type::fail) {
        remove_channel(stream);
        if (channels_.empty()) use_business_timers(false);
    }
    const auto owner = owner_.lock();
    return owner ? owner->notify_stream_status(std::move(notice)) : kx_p2p_fail;
}

void session_stun::use_business_timers(bool business) {
    if (std::exchange(business_timers_, business) == business) return;
    link_timeouts wanted = free_timeouts();
    if (business) wanted.receive = config_->work_heartbeat_timeout;
    set_timeouts(wanted);
    KX_NET_INFO("<change_timer> to_{}:{} {} {}", business ? "business" : "free", wanted.connect.count(),
                wanted.heartbeat.count(), wanted.receive.count());
}

}  // namespace kx_p2p_v1
