#include "v0/common/udp_client.h"

#include "v0/common/resolve.h"

namespace kx_p2p {
namespace {

constexpr std::uint32_t send_timeout_seconds = 15;

}  // namespace

std::uint16_t udp_client::sync_bind_first() {
    return context_.run_and_wait([this]() -> std::uint16_t {
        error_code error;
        if (socket_.is_open() || kx::bind_datagram_socket(socket_, udp::v4(), {udp::v4(), 0}, error) != nullptr)
            return 0;
        return socket_.local_endpoint(error).port();
    });
}

void udp_client::start_in_loop() {
    if (host_.empty()) return set_up();
    resolve(resolver_, host_, port_,
            outstanding([this](const error_code& error, const std::vector<udp::endpoint>& found) {
                if (error || found.empty() || stopped()) {
                    return handle_error(error, "resolve error", net_status::net_resolve_err);
                }
                remote_endpoint_ = found.front();
                set_up();
            }));
    set_status(net_status::net_resolveing);
}

void udp_client::close_transport() {
    resolver_.cancel();
    stop_ticking();
    kx::close_socket(socket_);
}

void udp_client::set_up() {
    const udp::endpoint local(remote_endpoint_.protocol(), 0);
    error_code error;
    const char* failed_step =
        socket_.is_open() ? nullptr : kx::bind_datagram_socket(socket_, local.protocol(), local, error);
    if (failed_step == nullptr) failed_step = kx::prepare_group_sending(socket_, host_, remote_endpoint_, local, error);
    if (failed_step != nullptr) return handle_error(error, failed_step, net_status::net_bind_err);
    if (begin_session(true)) receive();
}

void udp_client::receive() {
    if (inbox_.prepare() != 0) return handle_error({}, "resize recv buffer error", net_status::net_resize_recv_buf_err);
    socket_.async_receive_from(
        inbox_.room(), inbox_.sender(),
        outstanding([this](const error_code& error, std::size_t count) { handle_receive(error, count); }));
}

void udp_client::handle_receive(const error_code& error, std::size_t count) {
    if (stopped() || kx::is_socket_failure(error))
        return handle_error(error, "start session error", net_status::net_recv_err);
    const auto batch = inbox_.collect(socket_, error, count);
    if (unpacker_buffers(batch) != 0) return handle_error({}, "unpacker error", net_status::net_unpacker_err);
    if (!stopped()) return receive();
    KX_V0_INFO("end while, stopped:{}, socket_open:{}", true, socket_.is_open());
}

int udp_client::unpacker_buffers(std::span<const datagram> batch) {
    for (const datagram& received : batch) {
        if (const int result = unpacker(received); result != 0) return result;
    }
    return 0;
}

void udp_client::send_in_loop(net_msg message) {
    if (message.buf.empty() || stopped()) return;
    transmit({}, message.buf.unread(), message.dest.port() != 0 ? message.dest : remote_endpoint_);
    note_sent(message);
}

// Failures end the client from a fresh handler, because this runs inside the subclass's own steps.
void udp_client::transmit(byte_view head, byte_view body, const udp::endpoint& destination) {
    if (!socket_.is_open()) return;
    if (destination.port() == 0) {
        return KX_POST(outstanding([this] { handle_error({}, "send addr empty", net_status::net_send_err); }));
    }
    const error_code error = outbox_.send(socket_, head, body, destination);
    // Among many candidate addresses some cannot be reached, which says nothing about the others.
    if (kx::is_socket_failure(error) && destination == remote_endpoint_) {
        KX_POST(outstanding([this, error] { handle_error(error, "send error", net_status::net_send_err); }));
    }
    wait_for_room();
}

void udp_client::wait_for_room() {
    if (outbox_.empty() || std::exchange(writing_, true)) return;
    socket_.async_wait(udp::socket::wait_write, outstanding([this](const error_code& error) {
                           writing_ = false;
                           send_ticks_ = 0;
                           if (error || stopped()) return handle_error(error, "send error", net_status::net_send_err);
                           outbox_.flush(socket_);
                           wait_for_room();
                       }));
}

void udp_client::on_tick() {
    if (writing_ && ++send_ticks_ > send_timeout_seconds) {
        handle_error({}, "write timer time out", net_status::net_send_timeout_err);
    }
}

}  // namespace kx_p2p
