#include "v1/relay/session_turn.h"

#include "common/global_config.h"
#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

/// Between telling the application of a stream's time-out and ending the relay.
constexpr std::chrono::milliseconds stream_close_delay{2000};

std::uint32_t wire_time(std::chrono::milliseconds time) {
    return static_cast<std::uint32_t>(time.count());
}

net_msg build_verify_code(const p2p_turn_config& config) {
    byte_buffer payload;
    payload.append(client_role);
    kx::append_little(payload, wire_time(config.work_heartbeat_timeout));
    kx::append_little(payload, wire_time(config.create_time));
    kx::append_little(payload, config.random);
    kx::append_little(payload, wire_time(config.free_heartbeat_timeout));
    kx::append_little<std::uint16_t>(payload, 0);
    payload.append(config.id.value());
    return make_message(message_type::relay_verify, payload.unread());
}

}  // namespace

session_turn::session_turn(io_context& context, std::string did, std::weak_ptr<listener> owner, service_request service,
                           attempt_clock clock)
    : client_net(context, std::move(did), "session_turn"),
      owner_(std::move(owner)),
      service_(std::move(service)),
      clock_(clock) {}

void session_turn::set_config(std::shared_ptr<const p2p_turn_config> config) {
    config_ = std::move(config);
    addr_states_.open(server_text(), addr_kind::turn_server)["connect"] = clock_.elapsed_ms();
    set_timeouts({config_->create_time, config_->free_heartbeat_time, config_->free_heartbeat_timeout});
}

int session_turn::packer_first_msg(net_msg& message) {
    message = build_verify_code(*config_);
    const std::uint32_t now = clock_.elapsed_ms();
    addr_states_.stamp(server_text(), "connect_ok", now);
    addr_states_.stamp(server_text(), "send_verify_code", now);
    return kx_p2p_success;
}

int session_turn::packer_heart_beat(net_msg& message) {
    if (status() == net_status::send_ready) message = make_message(message_type::relay_heartbeat);
    return kx_p2p_success;
}

int session_turn::unpacker(byte_buffer& received, bool& got) {
    // A message, or a buffer of data that goes on as it is.
    const int result = cutter_.cut(received, [this, &got](auto&& message) -> int {
        if (!running()) return kx_p2p_app_stopped;
        // After the end message only its acknowledgement is awaited, and the time-out bounds that wait.
        got = !end_sent_;
        return dispatch_msg(std::forward<decltype(message)>(message));
    });
    if (result != 0) KX_NET_ERROR("<unpacker> err, ret:{}", result);
    return result;
}

int session_turn::dispatch_msg(byte_buffer data) {
    last_message_ = message_type::data;
    carried_ = true;
    return util_.send_to_local_client(std::move(data));
}

int session_turn::dispatch_msg(const envelope& message) {
    // Ends the connection on purpose: its close report tells the session that the move is complete.
    if (message.type == message_type::end_ack) return handle_end_ack();

    last_message_ = message.type;
    carried_ = carried_ || message.type == message_type::data;
    switch (message.type) {
    case message_type::data: return util_.send_to_local_client(message);
    case message_type::relay_paired: return handle_paired(message.payload);
    case message_type::relay_heartbeat:
        if (heartbeat_log_.due()) KX_NET_INFO("<dispatch_msg> recv_heartbeat");
        return kx_p2p_success;
    default:
        KX_NET_ERROR("<dispatch_msg>, recv_unknown_type:{}", static_cast<int>(message.type));
        return kx_p2p_unknown_type;
    }
}

int session_turn::handle_paired(byte_view payload) {
    services_.device_protocols = kx::wire_reader(payload).little<std::uint16_t>();
    if (handle_protocol(services_.device_protocols, service_.protocol, services_.chosen_protocol) != 0) {
        KX_NET_ERROR("<handle_synack>, but_protocol_is_0");
        return kx_p2p_fail;
    }
    addr_states_.stamp(server_text(), "recv_ok", clock_.elapsed_ms());
    addr_states_.mark_paired(server_text());
    const int result = process_net_status(net_status::send_ready);
    KX_NET_INFO("<dispatch_msg> recv_ok, ret:{}", result);
    return kx_p2p_success;
}

int session_turn::handle_end_ack() {
    KX_NET_ERROR(
        "<dispatch_msg>, <turn_switch_to_stun>, recv_end_ack, last_msg:{}, last_frame:0, last_v_no:0, last_a_no:0",
        static_cast<int>(last_message_));
    close_status_ = port_map_status_type::end_ack;
    return kx_p2p_end_ack;
}

int session_turn::handle_net_status(net_status status) {
    if (status == net_status::close) report(close_status_);
    if (status != net_status::send_ready) return kx_p2p_success;

    const int result = report(port_map_status_type::success);
    if (result == 0) send(session_p2p_util::build_protocol(services_.chosen_protocol, true, service_.remote_port));
    return result;
}

int session_turn::report(port_map_status_type type) {
    const auto owner = owner_.lock();
    if (!owner) return kx_p2p_fail;
    const tunnel_task& task = util_.task();
    return owner->notify_net_status(
        {*this,
         {.type = type,
          .conn_id = task.conn_id,
          .net = task.local.get(),
          .services = services_,
          .peer_ended = type == port_map_status_type::fail && carried_ && peer_ended_first()}});
}

void session_turn::start_business(tunnel_task task) {
    set_desc_suffix(task.text);
    pace_reading_by(task.local->backlog_to_app());
    send_app_data(task.local->steal_first_cached_msg());
    util_.init(std::move(task));

    const link_timeouts work{config_->create_time, config_->work_heartbeat_time, config_->work_heartbeat_timeout};
    set_timeouts(work);
    // A relay that we hold back may finish its writing meanwhile and let the connection go. Whatever we then send it
    // draws a reset, which discards what it still had for us, so it gets no more heartbeats than the time-out that it
    // was told needs.
    space_heartbeats_while_held_back(config_->work_heartbeat_timeout / 2);
    KX_NET_INFO("<change_timer> to_business:{} {} {}", work.connect.count(), work.heartbeat.count(),
                work.receive.count());
    if (util_.task().is_stream) track_stream_timeout();
}

void session_turn::send_app_data(net_msg_queue frames) {
    for (net_msg& frame : frames) send(std::move(frame));
}

void session_turn::send_end(std::uint32_t conv, const std::string& punch_uuid) {
    KX_NET_INFO("<turn_switch_to_stun>, <send_end> net_status:{}, ptcp_id:{}", net_status_name(status()), conv);
    send(session_p2p_util::build_end(conv, punch_uuid));
    end_sent_ = true;
}

void session_turn::track_stream_timeout() {
    stream_timeout_ = age() + std::chrono::seconds(global_config::instance().relay_mode_timeout_seconds);
    KX_NET_INFO(
        "<start_business>, stream_relay_timeout_tracking_started, start_tick:{}, timeout_tick:{}, close_tick:{}",
        age().count(), stream_timeout_->count(), (*stream_timeout_ + stream_close_delay).count());
}

void session_turn::on_timer() {
    if (!stream_timeout_ || age() < *stream_timeout_) return;
    const object_id conn_id = util_.task().conn_id;
    if (age() >= *stream_timeout_ + stream_close_delay) {
        KX_NET_INFO("<stream_relay_timeout>, closing_connection, conn_id:{}, tick:{}", conn_id, age().count());
        stop_post("stream_relay_timeout");
    } else if (!std::exchange(stream_timeout_notified_, true)) {
        KX_NET_INFO("<stream_relay_timeout>, notifying_external_callback, conn_id:{}, tick:{}", conn_id, age().count());
        if (const auto owner = owner_.lock()) owner->notify_stream_timeout(conn_id);
    }
}

}  // namespace kx_p2p_v1
