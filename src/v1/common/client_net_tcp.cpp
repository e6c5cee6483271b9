#include "v1/common/client_net_tcp.h"

#include <cassert>

#include <boost/asio/connect.hpp>

#include "common/global_config.h"
#include "v1/common/log.h"

namespace kx_p2p_v1 {

client_net<tcp>::client_net(io_context& context, std::string did, const char* type)
    : client_net_base(context, std::move(did), type) {}

void client_net<tcp>::set_endpoints(std::vector<tcp::endpoint> endpoints) {
    endpoints_ = std::move(endpoints);
    log_ip_ = kx_p2p::make_log_ip(endpoints_.at(0).address().to_string(), endpoints_.at(0).port());
}

void client_net<tcp>::enable_tls(std::string ext_data) {
    if (tls_) return;
    tls_context_.emplace(host_, std::move(ext_data));
    tls_.emplace(socket_, tls_context_->get());
    kx::set_server_name(tls_->native_handle(), host_);
}

std::uint16_t client_net<tcp>::local_port() const {
    error_code ignored;
    return socket_.local_endpoint(ignored).port();
}

std::uint16_t client_net<tcp>::remote_port() const {
    error_code ignored;
    return socket_.remote_endpoint(ignored).port();
}

std::uint64_t client_net<tcp>::delivery_gauge() {
    return kx::delivery_gauge(socket_, send_queue_.written());
}

void client_net<tcp>::start_in_loop() {
    start_ticking();
    if (endpoints_.empty()) {
        // Look-ups queue on one thread, so a literal address must not wait behind one that hangs.
        error_code not_literal;
        const auto address = boost::asio::ip::make_address(host_, not_literal);
        if (!not_literal) endpoints_.emplace_back(address, port_);
    }
    if (!endpoints_.empty()) {
        connect();
    } else if (!host_.empty()) {
        resolve();
    }
}

void client_net<tcp>::stop_in_loop() {
    resolver_.cancel();
    kx::close_socket(socket_);
    stop_ticking();
}

void client_net<tcp>::resolve() {
    resolver_.async_resolve(host_, std::to_string(port_),
                            while_running([this](const error_code& error, const tcp::resolver::results_type& found) {
                                if (error || found.empty()) return stop("<async_resolve> err", error);
                                note_traffic();
                                endpoints_.assign(found.begin(), found.end());
                                connect();
                            }));
}

void client_net<tcp>::connect() {
    auto connected = while_running([this](const error_code& error, const tcp::endpoint&) { handle_connect(error); });
    boost::asio::async_connect(socket_, endpoints_, std::move(connected));
}

void client_net<tcp>::handle_connect(const error_code& error) {
    if (error) return stop("<async_connect> err", error);
    note_traffic();
    kx::set_no_delay(socket_);
    if (record_local_ip_) {
        error_code unknown;
        const tcp::endpoint local = socket_.local_endpoint(unknown);
        if (!unknown) global_config::instance().set_local_ip(local.address().to_string());
    }
    if (!tls_) return start_session();
    tls_->async_handshake(boost::asio::ssl::stream_base::client, while_running([this](const error_code& refused) {
                              if (refused) return stop("<handle_handshake> err", refused);
                              start_session();
                          }));
}

void client_net<tcp>::start_session() {
    if (begin_session()) read();
}

void client_net<tcp>::read() {
    pause_reading(pace_ && pace_->full());
    if (reading_paused()) {
        return pace_->when_room([link = weak(this)] {
            if (const auto self = link.lock(); self && self->running()) self->read();
        });
    }
    if (const int result = received_.reserve_for_read(); result != 0) return stop("buffer <resize> err", {}, result);

    const auto room = boost::asio::buffer(received_.room().data(), received_.room().size());
    auto done = while_running([this](const error_code& error, std::size_t count) { handle_read(error, count); });
    if (tls_) {
        tls_->async_read_some(room, std::move(done));
    } else {
        socket_.async_read_some(room, std::move(done));
    }
}

void client_net<tcp>::handle_read(const error_code& error, std::size_t count) {
    if (error) {
        end_.note_input_end(error == boost::asio::error::eof && received_.empty() && !within_message());
        input_error_ = error;
        // A reset may have reached the write alone, whose result then tells what this end was.
        if (!end_.writing()) end_session();
        return;
    }
    received_.commit(count);
    bool got = false;
    if (const int result = unpacker(received_, got); result != 0) return stop("<unpacker> err", {}, result);
    if (got) note_traffic();
    if (running()) read();
}

void client_net<tcp>::send(net_msg message) {
    assert(context_.on_own_thread());
    if (!can_send() || finishing_ || send_error_ || message.buffer.empty()) return;
    send_queue_.push(std::move(message));
    if (!end_.writing()) write();
}

void client_net<tcp>::finish_sending() {
    finishing_ = true;
    if (!end_.writing()) write();
}

void client_net<tcp>::write() {
    if (send_queue_.empty()) {
        if (finishing_ && !end_.sending_ended()) {
            end_.note_sending_ended();
            kx::end_sending(socket_);
        }
        return;
    }
    end_.note_write_started();
    auto done = while_running([this](const error_code& error, std::size_t count) { handle_send(error, count); });
    if (tls_) {
        tls_->async_write_some(send_queue_.next(), std::move(done));
    } else {
        socket_.async_write_some(send_queue_.next(), std::move(done));
    }
}

void client_net<tcp>::handle_send(const error_code& error, std::size_t count) {
    end_.note_write_finished(static_cast<bool>(error));
    if (error) {
        // The peer's last bytes may still wait in the socket. The read that finds their end stops the client.
        send_error_ = error;
        send_queue_.clear();
    } else {
        send_queue_.advance(count, [this](const net_msg& message) {
            if (!message.description.empty()) KX_LIFECYCLE("async_write:{}", message.description);
        });
    }
    if (end_.input_ended()) return end_session();
    if (!error) write();
}

void client_net<tcp>::end_session() {
    if (send_error_) return stop("<handle_send> err", send_error_);
    stop("<start_session> err", input_error_);
}

}  // namespace kx_p2p_v1
