#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kx_p2p {

/// A region's signalling servers.
struct route_list {
    /// Rises with every change of the list. 0 makes it unusable.
    std::uint32_t sid = 0;
    /// By device-id prefix.
    std::map<std::string, std::string> hosts;
};

/// A text that is not a route list gives one with the sid 0.
route_list parse_route_list(std::string_view text);

}  // namespace kx_p2p
