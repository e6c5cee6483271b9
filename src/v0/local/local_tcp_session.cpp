#include "v0/local/local_tcp_session.h"

#include "common/first_msg.h"

namespace kx_p2p {

local_tcp_session::local_tcp_session(kx::io_context& context, std::string device_id, const char* type)
    : tcp_client(context, std::move(device_id), type) {
    recv_timeout_.reset();
    pace_reading_by(flow_.to_device);
}

int local_tcp_session::handle_connect_status(net_status status) {
    if (status == net_status::net_connected) return connect_transport();
    if (has_ended(status)) {
        stall_watch_.cancel();
        detach();
    }
    return kx_p2p_success;
}

bool local_tcp_session::detach() {
    if (std::exchange(detached_, true)) return false;
    pending_.clear();
    leave_transport();
    return true;
}

// From the application to the device.

int local_tcp_session::unpacker(byte_buffer& received) {
    if (detached_) received.clear();
    if (!classified_ && !received.empty()) {
        const kx::first_msg verdict = parse_first_msg(received, first_text_);
        if (verdict == kx::first_msg::too_long) return kx_p2p_body_size_bigger_than_16m;
        if (verdict == kx::first_msg::need_more && !input_ended_) return kx_p2p_success;
        classified_ = true;
        if (!first_text_.shown.empty()) log_first_msg(first_text_.shown);
    }
    if (!received.empty()) {
        net_msg message{.claim = flow_.to_device->add(received.size())};
        if (const int result = take_unread(received, message.buf); result != 0) return result;
        pending_.push_back(std::move(message));
        has_data_ = true;
    }
    return flush_pending();
}

void local_tcp_session::log_first_msg(const std::string& text) const {
    KX_V0_INFO("dbg_msg:{}", text);
}

int local_tcp_session::flush_pending() {
    return status() == net_status::net_send_ready && !pending_.empty() ? send_to_transport(pending_) : kx_p2p_success;
}

void local_tcp_session::trigger_send_local_session_frame_data() {
    KX_POST([this] {
        if (!is_running() || set_status(net_status::net_send_ready) != 0 || flush_pending() == 0) return;
        safe_call_stop("<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
    });
}

// Also after a reset: a closed application answers the device's next bytes with one, and what it wrote is still due.
void local_tcp_session::handle_input_end(const error_code& error) {
    input_ended_ = true;
    if (detached_) return handle_output_idle();
    if (unpacker(recv_buf()) != 0 || !has_data_) return tcp_client::handle_input_end(error);
    drain_to_device();
}

void local_tcp_session::drain_to_device() {
    stall_watch_.start(
        context_, kx::connection_flow::device_patience,
        [this] { return (std::uint64_t{flow_.to_device->bytes()} << 32U) + transport_gauge(); },
        // Whatever the device has answered so far is no whole answer, and the application is reset.
        [this] { safe_call_stop("60s_timeout_for_last_bytes"); });
    flow_.to_device->when_empty([link = std::weak_ptr(shared(this))] {
        if (const auto self = link.lock(); self && !self->detached_) self->finish_transport();
    });
}

// From the device to the application.

void local_tcp_session::send_to_app(byte_buffer bytes) {
    auto claim = flow_.to_app->add(bytes);
    send_in_loop({.buf = std::move(bytes), .claim = std::move(claim)});
}

// While the application may still write, closing would answer it with a reset that discards our last bytes. So it is
// shown the end of the stream, and its own close, or the stall watch, ends the connection. One whose transport was cut
// is reset instead, once the application's system has acknowledged its bytes.
void local_tcp_session::handle_transport_end(std::string_view reason, kx::tunnel_end how) {
    if (!is_running() || !detach()) return;
    cut_ = how == kx::tunnel_end::cut;
    if (!cut_) finish_sending();
    if (delivered()) return safe_call_stop(std::string(reason));
    // A reset discards what the application's system has not acknowledged, so it waits for that too.
    auto acknowledged = cut_ ? std::function<bool()>([this] { return delivered(); }) : nullptr;
    stall_watch_.start(
        context_, patience_with_reader(), [this] { return delivery_gauge(); },
        [this] { safe_call_stop("3s_timeout_for_delay_stop"); }, std::move(acknowledged),
        [this] { safe_call_stop("last_bytes_delivered"); });
}

bool local_tcp_session::delivered() {
    return send_queue_empty() && may_end(cut_, input_ended_);
}

void local_tcp_session::handle_output_idle() {
    if (detached_ && (cut_ ? delivered() : input_ended_ && send_queue_empty())) safe_call_stop("last_bytes_delivered");
}

}  // namespace kx_p2p
