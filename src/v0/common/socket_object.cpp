#include "v0/common/socket_object.h"

#include <cassert>

namespace kx_p2p {

socket_object::socket_object(kx::io_context& context, std::string id, const char* type, deadline_texts deadline)
    : worker_object(context, std::move(id), type), deadline_texts_(deadline) {}

void socket_object::set_host(std::string host, std::int64_t port) {
    host_ = std::move(host);
    port_ = port;
}

void socket_object::start() {
    KX_V0_INFO("<start>");
    KX_POST([this] {
        if (stopped_) return;
        closed_reported_ = false;
        extend_deadline();
        wait_for_deadline();
        start_in_loop();
    });
}

void socket_object::stop() {
    stopped_ = stop_requested_ = true;
    KX_POST([this] { stop_in_loop("call <stop>"); });
}

void socket_object::stop_sync() {
    assert(!context_.on_own_thread());
    KX_V0_INFO("<stop_sync> begin");
    stopped_ = stop_requested_ = true;
    std::promise<void> completion;
    const auto completed = completion.get_future();
    KX_POST([this, completion = std::move(completion)]() mutable {
        stop_waiters_.push_back(std::move(completion));
        stop_in_loop("call <stop_sync>");
    });
    completed.wait();
    KX_V0_INFO("<stop_sync> end");
}

void socket_object::wait_for_stop() {
    assert(!context_.on_own_thread());
    std::promise<void> completion;
    const auto completed = completion.get_future();
    KX_POST([this, completion = std::move(completion)]() mutable {
        if (!stopped_) return completion.set_value();
        stop_waiters_.push_back(std::move(completion));
    });
    completed.wait();
}

void socket_object::wait_for_deadline() {
    deadline_.async_wait(outstanding(KX_TRACKED([this](const error_code& error) {
        if (stopped_) return handle_error(error, deadline_texts_.stopped, net_status::net_closed);
        if (deadline_.expiry() > std::chrono::steady_clock::now()) return wait_for_deadline();
        handle_error({}, deadline_texts_.expired, deadline_texts_.expired_status);
    })));
}

int socket_object::set_status(net_status status) {
    status_ = status;
    if (std::exchange(last_status_, status) == status) return 0;
    const int answer = handle_connect_status(status);
    if (answer != 0 && !stopped_) stop_in_loop("stop by <handle_connect_status>");
    return answer;
}

void socket_object::handle_error(const error_code& error, std::string_view message, net_status status) {
    KX_V0_ERROR("message:{}<--->{}<--->{}<--->{}", error.value(), message, net_status_name(status),
                error ? error.message() : "null");
    // Set first, so that the stop cannot complete inside the report. The close itself is left to the completion.
    stopped_ = true;
    if (status != net_status::net_closed) set_status(status);
    stop_in_loop("handle_error");
}

void socket_object::stop_in_loop(std::string_view message) {
    assert(context_.on_own_thread());
    KX_V0_INFO("<stop_in_loop>, message:{}", message);
    stopped_ = true;
    status_ = net_status::net_closed;
    close_transport();
    deadline_.cancel();
    if (outstanding_ == 0) complete_stop();
}

void socket_object::complete_stop() {
    if (!std::exchange(closed_reported_, true)) set_status(net_status::net_closed);
    status_ = last_status_ = net_status::net_uninitialized;
    reset_transport();
    stopped_ = false;
    reset();
    KX_V0_INFO("<stop_in_loop>");
    if (stop_waiters_.empty() && stop_requested_) KX_V0_INFO("<stop_async> end");
    for (auto& waiter : std::exchange(stop_waiters_, {})) waiter.set_value();
}

}  // namespace kx_p2p
