#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/sockets.h"

namespace kx_p2p {

/// Calls `done` with an error code and the endpoints of `host`, never inside this call.
template <class Resolver, class Handler>
void resolve(Resolver& resolver, const std::string& host, std::int64_t port, Handler done) {
    using endpoints = std::vector<typename Resolver::endpoint_type>;
    const auto answer = [&](kx::error_code error, endpoints found) {
        boost::asio::post(resolver.get_executor(),
                          [done = std::move(done), error, found = std::move(found)]() mutable { done(error, found); });
    };
    // The system's resolver would wrap such a port, and would take an empty name for this machine.
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max())
        return answer(boost::asio::error::service_not_found, {});
    if (host.empty()) return answer(boost::asio::error::host_not_found, {});

    // Look-ups queue on one thread, so a literal address must not wait behind one that hangs.
    kx::error_code not_literal;
    const auto address = boost::asio::ip::make_address(host, not_literal);
    if (!not_literal) return answer({}, {{address, static_cast<std::uint16_t>(port)}});

    resolver.async_resolve(host, std::to_string(port),
                           [done = std::move(done)](const kx::error_code& error, const auto& found) mutable {
                               done(error, endpoints(found.begin(), found.end()));
                           });
}

}  // namespace kx_p2p
