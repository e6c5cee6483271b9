#include "v1/local/local_tcp_server.h"

#include "v1/common/log.h"

namespace kx_p2p_v1 {

local_tcp_server::local_tcp_server(io_context& context, std::string did, std::weak_ptr<listener> owner,
                                   std::uint16_t port)
    : net_base(context, std::move(did), "local_tcp_server"), owner_(std::move(owner)), port_(port) {}

void local_tcp_server::start_in_loop() {
    error_code error;
    switch (kx::listen_on(acceptor_, {boost::asio::ip::address_v4::loopback(), port_}, error)) {
    case kx::listen_step::open: return stop("acceptor_open_err", error);
    case kx::listen_step::set_option: return stop("acceptor_set_option_err", error);
    case kx::listen_step::bind: return stop("acceptor_bind_err", error);
    case kx::listen_step::listen: return stop("acceptor_listen_err", error);
    case kx::listen_step::done: break;
    }
    if (const int result = process_net_status(net_status::send_ready); result != 0) {
        return stop("process_net_status_err", {}, result);
    }
    accept();
}

void local_tcp_server::stop_in_loop() {
    for (const auto& client : std::exchange(clients_, {})) client.second->stop_post("because_local_server_is_stopped");
    retry_timer_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
}

int local_tcp_server::handle_net_status(net_status status) {
    if (status != net_status::send_ready && status != net_status::close) return kx_p2p_success;
    const auto owner = owner_.lock();
    if (!owner) {
        KX_NET_ERROR("<handle_net_status>, status:{}, parent_is_null", net_status_name(status));
        return kx_p2p_fail;
    }
    const int result = owner->handle_local_tcp_server_net_status(unique_id(), status);
    KX_NET_INFO("<handle_net_status>, status:{}, ret:{}", net_status_name(status), result);
    return result;
}

void local_tcp_server::accept() {
    acceptor_.async_accept([this, self = shared_from_this()](const error_code& error, tcp::socket socket) {
        // Accepted as the server stopped: nothing will carry it, and a plain close would look like a whole answer.
        if (!running()) return kx::reset_socket(socket);
        handle_accept(error, std::move(socket));
    });
}

void local_tcp_server::handle_accept(const error_code& error, tcp::socket socket) {
    if (kx::accept_may_recover(error)) {
        if (accept_stall_.begins(error)) {
            KX_NET_WARN("<handle_accept> cannot accept, err:{}, retrying every {}ms", error.message(),
                        kx::accept_retry_delay.count());
        }
        retry_timer_.expires_after(kx::accept_retry_delay);
        return retry_timer_.async_wait(while_running([this](const error_code&) { accept(); }));
    }
    if (error) return stop("async_accept_err", error);
    if (accept_stall_.ends()) KX_NET_WARN("<handle_accept> accepting again");

    auto forget = [link = weak(this)](object_id conn_id) {
        if (const auto self = link.lock()) self->clients_.erase(conn_id);
    };
    const auto client =
        std::make_shared<local_tcp_client>(context_, did(), owner_, std::move(socket), std::move(forget));
    clients_.emplace(client->unique_id(), client);
    client->start("accept_from_server");
    accept();
}

}  // namespace kx_p2p_v1
