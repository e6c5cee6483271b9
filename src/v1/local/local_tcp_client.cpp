#include "v1/local/local_tcp_client.h"

#include <array>

#include "common/first_msg.h"
#include "v1/common/log.h"
#include "v1/tunnel/envelope.h"

// The life of a connection, under a tag of its own so that it can be picked out of the log.
#define KX_IMPORTANT(...) KX_LOG_TO(log, info, "important", conn_desc(), __VA_ARGS__)

namespace kx_p2p_v1 {
namespace {

/// The most that one frame carries, whatever a long first message has left in the receive buffer.
constexpr std::size_t largest_payload = 0x20000;

const char* bind_kind_name(bind_kind kind) {
    constexpr std::array names = {"by_find_one_success", "by_wait_one_success", "turn_switch_to_stun"};
    return names.at(static_cast<std::size_t>(kind));
}

}  // namespace

local_tcp_client::local_tcp_client(io_context& context, std::string did, std::weak_ptr<listener> owner,
                                   tcp::socket socket, std::function<void(object_id)> on_close)
    : net_base(context, std::move(did), "local_tcp_client"),
      owner_(std::move(owner)),
      on_close_(std::move(on_close)),
      socket_(std::move(socket)) {}

std::string local_tcp_client::conn_desc() const {
    return fmt::format("this:{}, did:{}, msg:{}", fmt::ptr(this), did(), desc_suffix());
}

void local_tcp_client::start_in_loop() {
    error_code unknown;
    app_port_ = socket_.remote_endpoint(unknown).port();
    kx::set_no_delay(socket_);
    process_net_status(net_status::send_ready);
    read();
}

void local_tcp_client::stop_in_loop() {
    stall_watch_.cancel();
    turn_.reset();
    stun_.reset();
    cache_.clear();
    end_.close();
    on_close_(unique_id());
}

int local_tcp_client::handle_net_status(net_status status) {
    if (status != net_status::close) return kx_p2p_success;
    KX_IMPORTANT(", call close");
    return report(status, "<handle_net_status>");
}

int local_tcp_client::report(net_status status, std::string_view step) {
    const auto owner = owner_.lock();
    if (!owner) {
        KX_NET_ERROR("{}, status:{}, parent_is_null", step, net_status_name(status));
        return kx_p2p_fail;
    }
    const int result = owner->handle_local_tcp_client_net_status(shared(this), status);
    KX_NET_INFO("{}, status:{}, ret:{}", step, net_status_name(status), result);
    return result;
}

void local_tcp_client::bind_p2p(std::shared_ptr<path_mng> manager, bind_kind kind) {
    if (!running()) return;
    const char* path = manager->is_turn() ? "turn" : "stun";
    const path_mng::winner_info winner = manager->winner();
    KX_IMPORTANT(", bind {0}:{1}, {0}-local-remote:[{2}-{3}]", path, winner.address, winner.local_port,
                 winner.remote_port);
    KX_P2P_INFO("<bind_p2p>, type:{0}, {1}_mng:{2}, {1}:{3}", bind_kind_name(kind), path, fmt::ptr(manager),
                winner.address);
    std::shared_ptr<path_mng>& binding = manager->is_turn() ? turn_ : stun_;
    binding = std::move(manager);
}

void local_tcp_client::turn_switch_to_stun() {
    KX_IMPORTANT(", turn_switch_to_stun");
    turn_.reset();
    KX_P2P_INFO("<turn_switch_to_stun>");
}

void local_tcp_client::unbind_p2p(kx::tunnel_end how) {
    if (std::exchange(unbound_, true)) return;
    KX_IMPORTANT(", unbind turn and stun");
    turn_.reset();
    stun_.reset();
    cache_.clear();
    tunnel_end_ = how;
    if (running()) delay_stop("unbind_p2p");
    KX_P2P_INFO("<unbind_p2p>");
}

// From the application to the device.

void local_tcp_client::read() {
    if (flow_.to_device->full()) {
        return flow_.to_device->when_room([link = weak(this)] {
            if (const auto self = link.lock(); self && self->running()) self->read();
        });
    }
    if (const int result = received_.reserve_for_read(); result != 0) return stop("buffer <resize> err", {}, result);
    socket_.async_read_some(boost::asio::buffer(received_.room().data(), received_.room().size()),
                            while_running([this](const error_code& error, std::size_t count) {
                                if (error) return handle_input_end(error);
                                received_.commit(count);
                                if (const int result = unpacker(); result != 0)
                                    return stop("<unpacker> err", {}, result);
                                read();
                            }));
}

int local_tcp_client::unpacker() {
    if (header_done_) return frame_received();

    const kx::first_msg verdict = kx::parse_first_msg(received_, first_text_);
    if (verdict == kx::first_msg::too_long) return kx_p2p_body_size_bigger_than_16m;
    if (verdict == kx::first_msg::need_more && !input_ended_) return kx_p2p_success;

    header_done_ = true;
    if (const int result = frame_received(); result != 0) return result;
    is_conn_ = first_text_.conn;
    is_stream_ = first_text_.stream;
    set_desc_suffix(first_text_.shown);
    KX_IMPORTANT(", user call connect, is_conn:{}, is_stream:{}, remote_port:{}", is_conn(), is_stream(), app_port_);
    return report(net_status::send_ready, "<unpacker>");
}

int local_tcp_client::frame_received() {
    if (unbound_) received_.clear();
    while (!received_.empty()) {
        const byte_view payload = received_.unread().first(std::min(received_.size(), largest_payload));
        net_msg frame{.claim = flow_.to_device->add(payload.size())};
        if (const int result = frame.buffer.reserve(envelope::header_size + payload.size()); result != 0) return result;
        append_envelope(frame.buffer, message_type::data, payload);
        cache_.push_back(std::move(frame));
        received_.consume(payload.size());
        has_data_ = true;
    }
    if (const auto& path = stun_ ? stun_ : turn_; path && cache_taken_) {
        path->send_app_data(std::exchange(cache_, {}), unique_id());
    }
    return kx_p2p_success;
}

net_msg_queue local_tcp_client::steal_first_cached_msg() {
    KX_IMPORTANT(", steal first cached msg");
    cache_taken_ = true;
    return std::exchange(cache_, {});
}

// Also after a reset: a closed application answers the device's next bytes with one, and what it wrote is still due.
void local_tcp_client::handle_input_end(const error_code& error) {
    input_ended_ = true;
    if (unbound_) return stop_when_delivered();
    if (!received_.empty()) {
        if (const int result = unpacker(); result != 0) return stop("<unpacker> err", {}, result);
    }
    if (!has_data_) return stop("<start_session> err", error);
    drain_to_device();
}

void local_tcp_client::drain_to_device() {
    stall_watch_.start(
        context_, kx::connection_flow::device_patience, [this] { return device_gauge(); },
        // Whatever the device has answered so far is no whole answer, and the application is reset.
        [this] { stop("60s_timeout_for_last_bytes"); });
    flow_.to_device->when_empty([link = weak(this)] {
        const auto self = link.lock();
        if (!self || !self->running() || self->unbound_) return;
        const auto owner = self->owner_.lock();
        const int result = owner ? owner->handle_local_tcp_client_drained(self->unique_id()) : kx_p2p_fail;
        if (result != 0) self->stop("<start_session> err", {}, result);
    });
}

std::uint64_t local_tcp_client::device_gauge() const {
    std::uint64_t gauge = std::uint64_t{flow_.to_device->bytes()} << 32U;
    for (const auto& path : {turn_, stun_}) {
        if (path) gauge += path->delivery_gauge(unique_id());
    }
    return gauge;
}

// From the device to the application.

int local_tcp_client::send_to_app(byte_buffer bytes) {
    if (!running() || output_failed_ || unbound_) return kx_p2p_success;
    auto claim = flow_.to_app->add(bytes);
    send_queue_.push({.buffer = std::move(bytes), .claim = std::move(claim)});
    if (!writing_) write();
    return kx_p2p_success;
}

void local_tcp_client::write() {
    writing_ = true;
    socket_.async_write_some(send_queue_.next(), while_running([this](const error_code& error, std::size_t count) {
                                 handle_send(error, count);
                             }));
}

void local_tcp_client::handle_send(const error_code& error, std::size_t count) {
    writing_ = false;
    if (error) {
        // The application has gone, but what it wrote before may still be unread or on its way to the device.
        output_failed_ = true;
        send_queue_.clear();
        if (unbound_) stop("<handle_send> err", error);
        return;
    }
    send_queue_.advance(count, [](const net_msg&) {});
    if (!send_queue_.empty()) return write();
    if (unbound_) stop_when_delivered();
}

void local_tcp_client::delay_stop(std::string_view msg) {
    if (output_failed_) return stop(msg);
    if (delivered()) {
        if (!cut()) end_.end_in_order();
        return stop(msg);
    }
    KX_IMPORTANT(", delay_stop, msg:{}, send_buf_size:{}", msg, send_queue_.size());
    // A reset discards what the application's system has not acknowledged, so it waits for that too.
    auto acknowledged = cut() ? std::function<bool()>([this] { return delivered(); }) : nullptr;
    stall_watch_.start(
        context_, kx::patience_with_reader(socket_),
        [this] { return kx::delivery_gauge(socket_, send_queue_.written()); },
        [this] { stop("3s_timeout_for_delay_stop"); }, std::move(acknowledged),
        [this] { stop("mark_delay_stop, but_send_buf_is_empty"); });
    stop_when_delivered();
}

/// Whether the connection may end now without losing a byte that the application has been given.
bool local_tcp_client::delivered() {
    return send_queue_.empty() && kx::may_end(socket_, cut(), input_ended_);
}

// While the application may still write, closing would answer it with a reset that discards our last bytes. So it is
// shown the end of the stream, and its own close, or the stall watch, ends the connection. One that is to be reset
// waits for the stall watch to find its bytes acknowledged.
void local_tcp_client::stop_when_delivered() {
    if (!send_queue_.empty()) return;
    if (cut()) {
        if (delivered()) stop("mark_delay_stop, but_send_buf_is_empty");
        return;
    }
    end_.end_in_order();
    if (input_ended_) stop("mark_delay_stop, but_send_buf_is_empty");
}

}  // namespace kx_p2p_v1
