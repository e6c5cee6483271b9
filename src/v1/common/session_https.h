#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/https_exchange.h"
#include "v1/common/client_base.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

inline constexpr int http_ok = 200;
inline constexpr int http_forbidden = 403;

/// One HTTPS request under one time limit. request() and close() may be called from any thread.
class session_https : public client_base {
public:
    /// Gets 200 with the body, another HTTP status with a text that names it, or 0 with the reason of a failure.
    using completion = std::function<void(const session_https* self, int code, const std::string& text)>;

    explicit session_https(io_context& context);

    /// A GET of `url`, which is a host and then a path that begins at its last '/'.
    static kx::https_request get(std::string_view url);

    /// `callback` is called once on the context's thread, unless close() comes first.
    void request(kx::https_request request, completion callback, std::chrono::milliseconds delay = {});
    void close();

private:
    void send(kx::https_request request);
    void handle_outcome(const kx::https_outcome& outcome);
    void finish(int code, const std::string& text);

    /// Runs the delay and then the time limit.
    boost::asio::steady_timer timer_{context_};
    std::shared_ptr<kx::https_exchange> exchange_;
    completion callback_;
};

}  // namespace kx_p2p_v1
