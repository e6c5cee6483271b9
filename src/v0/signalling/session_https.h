#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/https_exchange.h"
#include "v0/common/worker_object.h"

namespace kx_p2p {

/// One fetch over HTTPS.
class session_https final : public worker_object {
public:
    /// Takes the HTTP status and the body, or 0 and the word for the step that failed.
    using completion = std::function<void(int status, const std::string& text)>;

    session_https(kx::io_context& context, std::string id, completion done);
    ~session_https() override;

    /// A body makes the request a POST.
    void request(std::string host, std::string target, std::string body);

    /// No completion follows.
    void cancel();

    /// "success", or what went wrong, fit for a log line.
    static std::string outcome_text(int status, std::string_view text);

    static constexpr int status_ok = 200;

private:
    void handle_response(const kx::error_code& error, int status, const std::string& text);

    completion done_;
    std::shared_ptr<kx::https_exchange> exchange_;
};

}  // namespace kx_p2p
