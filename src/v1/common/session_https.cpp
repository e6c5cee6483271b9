#include "v1/common/session_https.h"

#include <algorithm>

#include <fmt/format.h>

namespace kx_p2p_v1 {
namespace {

constexpr std::chrono::seconds time_limit{15};

}  // namespace

session_https::session_https(io_context& context) : client_base(context, "", "domain_search") {}

kx::https_request session_https::get(std::string_view url) {
    const std::size_t path = std::min(url.rfind('/'), url.size());
    return {.host = std::string(url.substr(0, path)), .target = std::string(url.substr(path))};
}

void session_https::request(kx::https_request request, completion callback, std::chrono::milliseconds delay) {
    running_ = true;
    post(while_running([this, request = std::move(request), callback = std::move(callback), delay]() mutable {
        callback_ = std::move(callback);
        timer_.expires_after(delay);
        timer_.async_wait(while_running([this, request = std::move(request)](const error_code&) { send(request); }));
    }));
}

void session_https::send(kx::https_request request) {
    timer_.expires_after(time_limit);
    timer_.async_wait(while_running([this](const error_code&) { finish(0, "timeout"); }));
    request.ipv4_only = true;
    exchange_ = kx::https_exchange::start(context_, std::move(request),
                                          while_running([this](const auto& outcome) { handle_outcome(outcome); }));
}

void session_https::handle_outcome(const kx::https_outcome& outcome) {
    if (outcome.error) {
        finish(0, fmt::format("ec:{}, msg:{}", outcome.error.message(), outcome.failed_step));
    } else if (outcome.status == http_ok) {
        finish(http_ok, outcome.body);
    } else {
        finish(outcome.status, fmt::format("http_res_not_200, code:{}", outcome.status));
    }
}

void session_https::finish(int code, const std::string& text) {
    close();
    std::exchange(callback_, nullptr)(this, code, text);
}

void session_https::close() {
    if (!running_.exchange(false)) return;
    post([this] {
        timer_.cancel();
        callback_ = nullptr;
        if (const auto exchange = std::move(exchange_)) exchange->cancel();
    });
}

}  // namespace kx_p2p_v1
