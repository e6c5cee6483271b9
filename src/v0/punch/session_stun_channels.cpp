// The streams of a paired punch socket: one for each local connection.
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace kx_p2p {
namespace {

using kx_ptcp_v0::ptcp_state;

constexpr std::size_t least_read_room = 1024;
constexpr std::size_t read_growth_step = 0x10000;
/// Most of one step, so that the buffers that wait for the application are nearly full.
constexpr std::size_t worthwhile_write = 0xe000;
/// The turns of the worker in which a waiting batch of datagrams is received and then reported readable.
constexpr int quiet_turns = 2;

}  // namespace

void session_stun::create_ptcp_io() {
    // Without the send gate there is never a completion to call.
    ptcp_ = std::make_shared<kx_ptcp_v0::ptcp_io>(
        context_, mtu_,
        [self = shared(this)](bq::shared_buffer& packet, const kx_ptcp_v0::send_completion&, bool is_syn) {
            self->send_cb_type_fun(packet.bytes(), is_syn);
        },
        [self = shared(this)](std::uint32_t conv, ptcp_state state) { self->notify_cb_type_fun(conv, state); }, false,
        0);
    // A stream that the device opened would be read by nobody and would hold its place in the table for good.
    ptcp_->refuse_peer_streams();
}

void session_stun::send_cb_type_fun(byte_view segment, bool is_syn) {
    static constexpr std::array<std::uint8_t, frame::prefix_size> bare_head = {
        static_cast<std::uint8_t>(frame_tag::segment_to_device)};
    KX_V0_DEBUG("call udp::sendto, count:{}", segment.size());
    if (!is_syn) return send_to_peer(bare_head, segment);

    client_device::Client2Device::PtcpSyn attempt;
    attempt.set_uuid(punch_rep_.uuid());
    byte_buffer head;
    if (packer_msg(head, frame_tag::segment_to_device, attempt) == 0) send_to_peer(head.unread(), segment);
}

int session_stun::channel_connect_in_loop(const std::shared_ptr<local_connection>& local, std::uint32_t conv) {
    if (!ptcp_ || !had_recv_syn_ack_) return kx_p2p_fail;
    if (static_cast<std::uint32_t>(ptcp_->new_ptcp(conv)) != conv) {
        KX_V0_ERROR("ptcp_{}, <ptcp_io::new_ptcp> failed", conv);
        return kx_p2p_fail;
    }
    if (ptcp_->connect(conv) != 0) {
        KX_V0_ERROR("ptcp_{}, <ptcp_io::connect> failed", conv);
        ptcp_->abort_ptcp(conv);
        return kx_p2p_fail;
    }
    channels_[conv].local = local;
    KX_V0_INFO("ptcp_{}, <ptcp_io::connect> success", conv);
    return kx_p2p_success;
}

int session_stun::channel_send_in_loop(net_msg_queue& messages, std::uint32_t conv) {
    const auto found = channels_.find(conv);
    if (found == channels_.end()) {
        KX_V0_ERROR("ptcp_{}, <channel_send_in_loop> map_not_find", conv);
        return kx_p2p_fail;
    }
    channel& stream = found->second;
    if (stream.first_msg_pending) {
        client_device::Client2Device first;
        first.mutable_protocol()->set_protocol(protocols_.found());
        net_msg framed;
        if (packer_msg(framed.buf, frame_tag::channel_protocol, first) != 0) {
            KX_V0_ERROR("ptcp_{}, <channel_send_in_loop> packet_first_msg failed", conv);
            return kx_p2p_fail;
        }
        stream.pending.push_back(std::move(framed));
        stream.first_msg_pending = false;
    }
    std::move(messages.begin(), messages.end(), std::back_inserter(stream.pending));
    messages.clear();
    send_app_data_in_loop(conv, stream);
    return kx_p2p_success;
}

void session_stun::channel_finish_in_loop(std::uint32_t conv) {
    if (!ptcp_) return;
    ptcp_->when_acknowledged(
        conv, [self = shared(this), conv] { self->end_channel(conv, "all_acknowledged", kx::tunnel_end::cut); });
}

int session_stun::channel_close_in_loop(std::uint32_t conv) {
    // Taken out but kept, because the stream reads from its buffer until it is closed.
    const auto closing = channels_.extract(conv);
    if (closing.empty()) {
        KX_V0_DEBUG("ptcp_{}, <channel_close_in_loop> map_not_find", conv);
        return kx_p2p_fail;
    }
    // Bytes are left only when the connection has given up on them; a graceful close would wait for good.
    const int result = ptcp_->unacknowledged(conv) == 0 ? ptcp_->close_ptcp(conv) : ptcp_->abort_ptcp(conv);
    // It fails only for a stream that has closed already.
    if (result == 0) KX_V0_INFO("ptcp_{}, <ptcp_io::close_ptcp> success", conv);
    return result;
}

void session_stun::notify_cb_type_fun(std::uint32_t conv, ptcp_state state) {
    const auto found = channels_.find(conv);
    if (found == channels_.end()) {
        KX_V0_DEBUG("ptcp_{}, status:{}, <notify_cb_type_fun> map_not_find", conv, state_name(state));
        return;
    }
    channel& stream = found->second;
    stream.readable = stream.readable || state == ptcp_state::READABLE;
    stream.writeable = stream.writeable || state == ptcp_state::OPENED || state == ptcp_state::WRITEABLE;
    if (state == ptcp_state::CLOSED) {
        KX_V0_ERROR("ptcp_{}, status:{}, r|w:false|false, call_by_self:false", conv, state_name(state));
        const auto how = ptcp_->closed_by_peer(conv) ? kx::tunnel_end::orderly : kx::tunnel_end::cut;
        return end_channel(conv, "call because recv ptcp_state::CLOSED", how);
    }
    KX_V0_DEBUG("ptcp_{}, status:{}, r|w:{}|{}, call_by_self:false", conv, state_name(state), stream.readable,
                stream.writeable);
    switch (state) {
    case ptcp_state::OPENED:
        if (const auto local = stream.local.lock()) local->trigger_send_local_session_frame_data();
        return;
    case ptcp_state::WRITEABLE: stream.in_flight = {}; return send_app_data_in_loop(conv, stream);
    case ptcp_state::READABLE: return read_when_room(conv);
    default: return;
    }
}

void session_stun::send_app_data_in_loop(std::uint32_t conv, channel& stream) {
    if (!stream.writeable || stream.pending.empty()) return;
    stream.writeable = false;
    stream.in_flight = std::move(stream.pending.front());
    stream.pending.pop_front();

    const byte_view bytes = stream.in_flight.buf.unread();
    const int result = ptcp_->send(conv, bytes.data(), bytes.size());
    // Only a stream that is closing refuses. Its report follows once the device's last bytes have been read.
    if (result < 0) KX_V0_ERROR("ptcp_{}, <ptcp::send> return < 0", conv);
    KX_V0_DEBUG("ptcp_{}, <ptcp::send>, size:{}, ret:{}", conv, bytes.size(), result);
}

void session_stun::read_when_room(std::uint32_t conv) {
    const auto found = channels_.find(conv);
    if (found == channels_.end() || !found->second.readable) return;
    if (const auto local = found->second.local.lock(); local && local->backlog_to_app()->full()) {
        local->backlog_to_app()->when_room([link = std::weak_ptr(shared(this)), conv] {
            if (const auto self = link.lock()) self->read_when_room(conv);
        });
    } else if (const int result = get_app_data_in_loop(conv, found->second); result != 0) {
        abort_channel(conv, result);
    }
}

int session_stun::get_app_data_in_loop(std::uint32_t conv, channel& stream) {
    stream.readable = false;
    byte_buffer& gathered = stream.gathered;
    const std::size_t size_before = gathered.size();
    for (;;) {
        if (const int result = gathered.reserve_for_read(least_read_room, read_growth_step); result != 0) return result;
        const int count = ptcp_->get_data(conv, gathered.room().data(), gathered.room().size());
        if (count <= 0) break;
        gathered.commit(static_cast<std::size_t>(count));
    }
    KX_V0_DEBUG("ptcp_{}, <ptcp::get_data>, size:{}", conv, gathered.size() - size_before);
    if (gathered.size() >= worthwhile_write) return deliver(stream);
    deliver_when_quiet(conv, gathered.size(), quiet_turns);
    return kx_p2p_success;
}

// A write for every few datagrams would cost more than receiving them, so bytes are gathered while more keep coming.
void session_stun::deliver_when_quiet(std::uint32_t conv, std::size_t size_before, int turns_left) {
    boost::asio::post(context_, [this, self = shared(this), conv, size_before, turns_left] {
        const auto found = channels_.find(conv);
        // A later read has taken the bytes over.
        if (found == channels_.end() || found->second.gathered.size() != size_before) return;
        if (turns_left > 1) return deliver_when_quiet(conv, size_before, turns_left - 1);
        if (const int result = deliver(found->second); result != 0) abort_channel(conv, result);
    });
}

int session_stun::deliver(channel& stream) {
    byte_buffer gathered = std::move(stream.gathered);
    const auto local = stream.local.lock();
    if (!local || gathered.empty()) return kx_p2p_success;
    byte_buffer bytes;
    const int result = take_unread(gathered, bytes);
    if (result == 0) local->send_to_app(std::move(bytes));
    return result;
}

void session_stun::abort_channel(std::uint32_t conv, int error) {
    KX_V0_ERROR("ptcp_{}, send data to local_stun failed:{}", conv, kx::error_text(error));
    end_channel(conv, "call because recv ptcp_state::CLOSING", kx::tunnel_end::cut);
}

void session_stun::end_channel(std::uint32_t conv, std::string_view reason, kx::tunnel_end how) {
    const auto found = channels_.find(conv);
    if (found == channels_.end()) return;
    // What has been acknowledged to the device is ours to deliver, however the channel has ended.
    const bool read = !found->second.readable || get_app_data_in_loop(conv, found->second) == 0;
    if (deliver(found->second) != 0 || !read) how = kx::tunnel_end::cut;
    const auto local = found->second.local.lock();
    channel_close_in_loop(conv);
    if (local) local->handle_transport_end(reason, how);
}

void session_stun::end_all_channels() {
    while (!channels_.empty()) {
        end_channel(channels_.begin()->first, "call because recv ptcp_state::CLOSED", kx::tunnel_end::cut);
    }
    if (const auto multiplexer = std::move(ptcp_)) multiplexer->stop();
}

}  // namespace kx_p2p
