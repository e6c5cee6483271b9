#include "v1/common/net_base.h"

#include "v1/common/log.h"

namespace kx_p2p_v1 {

const char* net_status_name(net_status status) {
    switch (status) {
    case net_status::uninitialized: return "uninitialized";
    case net_status::connecting: return "connecting";
    case net_status::success: return "success";
    case net_status::send_ready: return "send_ready";
    case net_status::close: return "close";
    case net_status::http_403: return "http_403";
    }
    return "unknown";
}

net_base::net_base(io_context& context, std::string did, const char* type, object_id unique_id, bool log_lifecycle)
    : client_base(context, std::move(did), type, unique_id, log_lifecycle), delay_timer_(context) {}

void net_base::start(std::string_view msg, std::chrono::milliseconds delay_start) {
    KX_LIFECYCLE(", <start>, msg:{}, delay_start:{}, log_ip:{}", msg, delay_start.count(), log_ip_);
    post([this, delay_start] {
        if (stopped_ || running_.exchange(true)) return;
        if (delay_start.count() <= 0) return open();
        delay_timer_.expires_after(delay_start);
        delay_timer_.async_wait(while_running([this](const error_code&) { open(); }));
    });
}

void net_base::open() {
    process_net_status(net_status::connecting);
    if (running()) start_in_loop();
}

void net_base::stop(std::string_view msg, const error_code& error, int ret, bool call_by_outside) {
    KX_LIFECYCLE(", <stop>, msg:{}, ec:{}, ret:{}, running:{}, call_by_outside:{}", msg,
                 error ? error.message() : "null", ret, running(), call_by_outside);
    context_.run_and_wait([this] { stop_now(); });
}

void net_base::stop_post(std::string_view msg) {
    KX_LIFECYCLE(", <stop>, msg:{}, ec:null, running:{}, call_by_outside:{}", msg, running(), true);
    post([this] { stop_now(); });
}

void net_base::stop_now() {
    stopped_ = true;
    if (!running_.exchange(false)) return;
    // The owner is likely to drop its reference when it hears of the close.
    const auto self = shared_from_this();
    delay_timer_.cancel();
    status_ = net_status::close;
    try {
        handle_net_status(net_status::close);
    } catch (...) {
        // A socket left open would keep the worker, and so uninit, from ending.
        stop_in_loop();
        throw;
    }
    stop_in_loop();
}

int net_base::process_net_status(net_status status) {
    if (!running() || status == status_) return 0;
    status_ = status;
    const int result = handle_net_status(status);
    KX_LIFECYCLE("<process_net_status>, status:{}, <handle_net_status> err:{}", net_status_name(status), result);
    if (result != 0) stop("process_status_err", {}, 0, true);
    return result;
}

}  // namespace kx_p2p_v1
