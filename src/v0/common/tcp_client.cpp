#include "v0/common/tcp_client.h"

#include <boost/asio/connect.hpp>

#include "v0/common/resolve.h"

namespace kx_p2p {
namespace {

constexpr std::size_t least_read_room = 0x10000;

}  // namespace

void tcp_client::adopt(tcp::socket accepted, std::function<void()> on_stopped) {
    socket_ = std::move(accepted);
    local_end_.emplace(socket_);
    on_stopped_ = std::move(on_stopped);
    active_ = false;
}

void tcp_client::enable_tls() {
    ssl_ctx_.emplace(host_);
    ssl_stream_.emplace(socket_, ssl_ctx_->get());
}

void tcp_client::safe_call_stop(std::string message) {
    KX_POST([this, message = std::move(message)] {
        if (!stopped()) stop_in_loop(message);
    });
}

void tcp_client::start_in_loop() {
    if (!active_) {
        start_session();
    } else if (host_.empty()) {
        connect();
    } else {
        resolve_host();
    }
}

void tcp_client::close_transport() {
    resolver_.cancel();
    stop_ticking();
    if (local_end_) {
        local_end_->close();
    } else {
        kx::close_socket(socket_);
    }
}

void tcp_client::reset_transport() {
    ssl_stream_.reset();
    recv_buf_.release();
    send_queue_.clear();
    write_watch_.cancel();
    in_session_ = finishing_ = reading_paused_ = false;
    end_ = {};
    send_error_ = input_error_ = {};
    if (on_stopped_) std::exchange(on_stopped_, nullptr)();
}

void tcp_client::resolve_host() {
    resolve(resolver_, host_, port_, outstanding([this](const error_code& error, std::vector<tcp::endpoint> found) {
                if (error || found.empty() || stopped()) {
                    return handle_error(error, "resolve error", net_status::net_resolve_err);
                }
                endpoints_ = std::move(found);
                connect();
            }));
    set_status(net_status::net_resolveing);
}

void tcp_client::connect() {
    extend_deadline();
    auto connected = outstanding([this](const error_code& error, const tcp::endpoint&) { handle_connect(error); });
    boost::asio::async_connect(socket_, endpoints_, std::move(connected));
    set_status(net_status::net_connecting);
}

void tcp_client::handle_connect(const error_code& error) {
    if (error || stopped()) return handle_error(error, "connect error", net_status::net_connect_err);
    error_code unknown;
    const tcp::endpoint local = socket_.local_endpoint(unknown);
    local_ip_ = unknown ? "" : local.address().to_string();
    if (!ssl_stream_) return start_session();

    extend_deadline();
    ssl_stream_->async_handshake(boost::asio::ssl::stream_base::client, outstanding([this](const error_code& refused) {
                                     if (!refused && !stopped()) return start_session();
                                     handle_error(refused, "start session error", net_status::net_handshake_err);
                                 }));
    set_status(net_status::net_handshaking);
}

void tcp_client::start_session() {
    kx::set_no_delay(socket_);
    in_session_ = true;
    if (begin_session(active_)) read();
}

void tcp_client::read() {
    reading_paused_ = pace_ && pace_->full();
    if (reading_paused_) {
        return pace_->when_room([link = std::weak_ptr(shared(this))] {
            if (const auto self = link.lock(); self && self->reading_paused_ && !self->stopped()) self->read();
        });
    }
    if (recv_buf_.reserve_for_read(least_read_room) != 0) {
        return handle_error({}, "resize recv buffer error", net_status::net_resize_recv_buf_err);
    }
    const auto room = boost::asio::buffer(recv_buf_.room().data(), recv_buf_.room().size());
    auto done = outstanding([this](const error_code& error, std::size_t count) { handle_read(error, count); });
    if (ssl_stream_) {
        ssl_stream_->async_read_some(room, std::move(done));
    } else {
        socket_.async_read_some(room, std::move(done));
    }
}

void tcp_client::handle_read(const error_code& error, std::size_t count) {
    if (stopped()) return handle_error(error, "start session error", net_status::net_recv_err);
    if (error) {
        end_.note_input_end(error == boost::asio::error::eof);
        input_error_ = error;
        // A reset may have reached the write alone, whose result then tells what this end was.
        if (active_ && end_.writing()) return wait_for_the_write();
        return handle_input_end(error);
    }
    note_received();
    recv_buf_.commit(count);
    if (unpacker(recv_buf_) != 0) return handle_error({}, "unpacker error", net_status::net_unpacker_err);
    if (!stopped()) return read();
    KX_V0_INFO("end while, stopped:{}, socket_open:{}", true, socket_.is_open());
}

// A peer that has ended its sending may never take the rest of our write, whose result then never comes. Its end stays
// undecided, and so ends the connection as a cut.
void tcp_client::wait_for_the_write() {
    write_watch_.start(
        context_, kx::connection_flow::device_patience, [this] { return send_queue_.written(); },
        [this] { handle_input_end(input_error_); });
}

void tcp_client::handle_input_end(const error_code& error) {
    write_watch_.cancel();
    if (send_error_) return handle_error(send_error_, "send error", net_status::net_send_err);
    handle_error(error, "start session error", net_status::net_recv_err);
}

void tcp_client::send_in_loop(net_msg message) {
    if (!is_running() || finishing_ || send_error_ || message.buf.empty()) return;
    send_queue_.push(std::move(message));
    if (!end_.writing()) write();
}

void tcp_client::send_batch_in_loop(net_msg_queue messages) {
    for (net_msg& message : messages) send_in_loop(std::move(message));
}

void tcp_client::finish_sending() {
    finishing_ = true;
    if (!end_.writing()) end_sending();
}

void tcp_client::end_sending() {
    end_.note_sending_ended();
    if (local_end_ && !send_error_) {
        local_end_->end_in_order();
    } else {
        kx::end_sending(socket_);
    }
}

void tcp_client::write() {
    end_.note_write_started();
    auto done = outstanding([this](const error_code& error, std::size_t count) { handle_send(error, count); });
    if (ssl_stream_) {
        ssl_stream_->async_write_some(send_queue_.next(), std::move(done));
    } else {
        socket_.async_write_some(send_queue_.next(), std::move(done));
    }
}

void tcp_client::handle_send(const error_code& error, std::size_t count) {
    end_.note_write_finished(static_cast<bool>(error));
    if (stopped()) return handle_error(error, "send error", net_status::net_send_err);
    if (error) {
        // The peer's last bytes may still wait in the socket. The read that finds their end ends the client.
        send_error_ = error;
        send_queue_.clear();
    } else {
        send_queue_.advance(count, [this](const net_msg& message) { note_sent(message); });
    }
    if (active_ && end_.input_ended()) return handle_input_end(input_error_);
    if (!send_queue_.empty()) return write();
    if (finishing_) end_sending();
    handle_output_idle();
}

}  // namespace kx_p2p
