#include "v0/relay/session_turn.h"

namespace kx_p2p {
namespace {

/// About fifty days: a relay may be as silent as the application likes.
constexpr std::uint32_t recv_timeout_seconds = 4294967;
/// A relay pairs us within seconds of the device's coming; one that has not in a minute never will.
constexpr std::uint32_t pairing_seconds = 60;

}  // namespace

session_turn::session_turn(kx::io_context& context, std::string device_id, std::weak_ptr<listener> manager,
                           std::size_t index, relay_user user, std::string token, std::string app_protocol)
    : tcp_client(context, std::move(device_id), "turn_cli"),
      manager_(std::move(manager)),
      index_(index),
      user_(std::move(user)),
      token_(std::move(token)),
      protocols_(std::move(app_protocol)) {
    recv_timeout_ = recv_timeout_seconds;
    KX_V0_INFO("<session_turn> create");
}

session_turn::~session_turn() {
    KX_V0_INFO("<session_turn> destroy");
}

void session_turn::on_tick() {
    if (!paired_ && ++unpaired_ticks_ > pairing_seconds) {
        handle_error({}, "pair timer time out", net_status::net_recv_timeout_err);
    }
}

int session_turn::packer(net_msg& message) {
    client_turn::Client2Turn request;
    request.mutable_pair()->set_p2pid(id_);
    request.mutable_pair()->set_token(token_);
    return packer_msg(message.buf, frame_tag::relay, request);
}

int session_turn::send_message(const client_turn::Client2Turn& message) {
    net_msg framed;
    const int result = packer_msg(framed.buf, frame_tag::relay, message);
    if (result == 0) send_in_loop(std::move(framed));
    return result;
}

int session_turn::unpacker(byte_buffer& received) {
    while (!paired_) {
        const auto next = read_frame(received.unread());
        if (!next) return kx_p2p_success;
        received.consume(frame::prefix_size + next->header.size());
        if (const int result = dispatch_msg(next->header); result != 0) {
            KX_V0_ERROR("<unpacker> err");
            return result;
        }
    }
    return received.empty() || stopped() ? kx_p2p_success : forward_raw(received);
}

int session_turn::dispatch_msg(byte_view bytes) {
    if (bytes.empty()) return kx_p2p_frame_head_size_incorrect;
    client_turn::Turn2Client message;
    if (!parse_message(message, bytes)) return kx_p2p_proto_parse_fail;
    if (message.has_pair()) return handle_pair();
    if (message.has_syn_ack()) return handle_syn_ack(message.syn_ack());
    KX_V0_WARN("recv unknown_msg");
    return kx_p2p_success;
}

int session_turn::handle_pair() {
    KX_V0_INFO("recv pair");
    client_turn::Client2Turn syn;
    syn.mutable_syn();
    const int result = send_message(syn);
    if (const auto manager = manager_.lock()) manager->notify_pair(index_);
    return result;
}

int session_turn::handle_syn_ack(const client_turn::Turn2Client::SynAck& syn_ack) {
    const int result = protocols_.choose({syn_ack.support_protocol().begin(), syn_ack.support_protocol().end()});
    KX_V0_INFO("recv syn_ack, {}", protocols_.describe());
    if (result != 0) return result;

    if (const auto manager = manager_.lock()) manager->notify_syn_ack(index_);
    paired_ = true;
    // The application's bytes follow from a fresh handler, and so after the acknowledgement.
    if (set_status(net_status::net_send_ready) != 0) return kx_p2p_success;
    client_turn::Client2Turn ack;
    ack.mutable_ack()->set_protocol(protocols_.found());
    return send_message(ack);
}

int session_turn::forward_raw(byte_buffer& received) {
    if (!std::exchange(data_logged_, true)) KX_V0_INFO("recv data");
    const auto local = user_.local_session.lock();
    if (!local) return kx_p2p_fail;
    byte_buffer bytes;
    const int result = take_unread(received, bytes);
    if (result == 0) local->send_to_app(std::move(bytes));
    return result;
}

int session_turn::handle_connect_status(net_status status) {
    const bool success = status == net_status::net_send_ready;
    if (!success && !has_ended(status)) return kx_p2p_success;
    if (const auto manager = std::exchange(manager_, {}).lock()) {
        if (const int answer = manager->connect_notify(success, index_); answer != 0) {
            user_ = {};
            return answer;
        }
    }
    report_to_user(success);
    return kx_p2p_success;
}

void session_turn::report_to_user(bool success) {
    if (const auto local = user_.local_session.lock()) {
        if (success) {
            pace_reading_by(local->backlog_to_app());
            local->trigger_send_local_session_frame_data();
        } else {
            user_ = {};
            const auto how = peer_ended_first() ? kx::tunnel_end::orderly : kx::tunnel_end::cut;
            local->handle_transport_end(call_by_name(call_by::CALL_BY_TURN_ERROR), how);
        }
    } else if (const auto session = std::exchange(user_.session, {}).lock()) {
        session->map_notify(success ? kx_p2p_success : kx_p2p_fail, call_by::CALL_BY_TURN,
                            protocols_.make_notify_info());
        KX_V0_INFO("notify map_var to p2p_session");
    } else {
        KX_V0_TRACE("p2p_session.lock() empty");
    }
}

}  // namespace kx_p2p
