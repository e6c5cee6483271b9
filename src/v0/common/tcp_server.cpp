#include "v0/common/tcp_server.h"

#include <atomic>

#include "v0/common/resolve.h"

namespace kx_p2p {

tcp_server::tcp_server(kx::io_context& context, std::string id, const char* type)
    : socket_object(context, std::move(id), type,
                    {"read timer time out", net_status::net_recv_timeout_err, "<handle_read_deadline_timer> stopped"}) {
}

void tcp_server::stop() {
    KX_V0_INFO("<stop> begin");
    socket_object::stop();
}

std::vector<std::shared_ptr<tcp_client>> tcp_server::sessions() const {
    std::vector<std::shared_ptr<tcp_client>> open;
    for (const auto& entry : sessions_) {
        if (auto session = entry.second.lock()) open.push_back(std::move(session));
    }
    return open;
}

void tcp_server::start_in_loop() {
    resolve(resolver_, host_, port_,
            outstanding([this](const error_code& error, const std::vector<tcp::endpoint>& found) {
                if (!error && !found.empty() && !stopped()) return listen(found.front());
                handle_error(error, "resolve error", net_status::net_resolve_err);
            }));
    set_status(net_status::net_resolveing);
}

void tcp_server::close_transport() {
    for (const auto& entry : std::exchange(sessions_, {})) {
        if (const auto session = entry.second.lock()) {
            session->mark_closed_by_server();
            session->stop();
        }
    }
    resolver_.cancel();
    retry_timer_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
}

void tcp_server::listen(const tcp::endpoint& address) {
    error_code error;
    switch (kx::listen_on(acceptor_, address, error)) {
    case kx::listen_step::open: return handle_error(error, "open error", net_status::net_bind_err);
    case kx::listen_step::set_option: return handle_error(error, "set_option error", net_status::net_bind_err);
    case kx::listen_step::bind: return handle_error(error, "bind error", net_status::net_bind_err);
    case kx::listen_step::listen: return handle_error(error, "listen error", net_status::net_listen_err);
    case kx::listen_step::done: break;
    }
    lift_deadline();
    accept();
    set_status(net_status::net_accepted);
}

void tcp_server::accept() {
    acceptor_.async_accept(
        outstanding([this](const error_code& error, tcp::socket socket) { on_accept(error, std::move(socket)); }));
}

void tcp_server::on_accept(const error_code& error, tcp::socket socket) {
    // A connection that nothing will carry is reset, as a plain close would look like a whole answer.
    if (stopped()) {
        kx::reset_socket(socket);
        return handle_error(error, "<on_accept> stopped", net_status::net_closed);
    }
    if (kx::accept_may_recover(error)) {
        if (accept_stall_.begins(error)) {
            KX_V0_WARN("<on_accept> cannot accept, err:{}, retrying every {}ms", error.message(),
                       kx::accept_retry_delay.count());
        }
        retry_timer_.expires_after(kx::accept_retry_delay);
        return retry_timer_.async_wait(outstanding([this](const error_code&) { accept(); }));
    }
    if (error) return handle_error(error, "accept error", net_status::net_accept_err);
    if (accept_stall_.ends()) KX_V0_WARN("<on_accept> accepting again");

    const auto session = create_session();
    if (!session) {
        kx::reset_socket(socket);
        return handle_error({}, "start_session call create_client err", net_status::net_create_tcp_session_err);
    }
    static std::atomic<std::uint32_t> last_session_id{0};
    const std::uint32_t session_id = ++last_session_id;
    sessions_.emplace(session_id, session);
    session->adopt(std::move(socket), [link = std::weak_ptr(shared(this)), session_id] {
        if (const auto self = link.lock()) self->sessions_.erase(session_id);
    });
    session->start();
    accept();
}

}  // namespace kx_p2p
