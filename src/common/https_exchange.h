#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/sockets.h"

namespace kx {

struct https_request {
    std::string host;
    std::string target;
    /// Sent as "x-did" unless empty.
    std::string did;
    /// A body makes the request a POST.
    std::string body;
    /// Sent in the ClientHello unless empty.
    std::string extension;
    /// Tried in order. Without any, the host is resolved and reached on port 443.
    std::vector<tcp::endpoint> endpoints;
    bool ipv4_only = false;
    /// Applies anew to connecting with the handshake, to writing and to reading.
    std::optional<std::chrono::seconds> step_timeout;
};

struct https_outcome {
    error_code error;
    /// With an error: "resolve_err", "connect_err", "add_sni_err", "handshake_err", "write_err" or "read_err".
    const char* failed_step = "";
    int status = 0;
    std::string body;
};

/// One HTTP/1.1 request over a verified TLS connection of its own, which is closed as soon as the answer is in. All of
/// it runs on the thread of its io context. Interim answers (1xx, but 101) ahead of the answer are passed over. The
/// answer fails with "read_err" when its head is longer than 8 KiB or its body than 8 MiB, when a chunk's size line or
/// the trailer does not fit in 64 KiB, or when more than 8 interim answers come ahead of it.
class https_exchange {
public:
    using completion = std::function<void(https_outcome)>;

    /// `done` is called once, never inside this call. A request whose head would hold a control character is not sent
    /// and fails with "write_err".
    static std::shared_ptr<https_exchange> start(boost::asio::io_context& context, https_request request,
                                                 completion done);

    virtual ~https_exchange() = default;

    /// Closes the connection and drops the completion.
    virtual void cancel() = 0;
};

}  // namespace kx
