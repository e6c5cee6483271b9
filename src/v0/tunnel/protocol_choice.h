#pragma once

#include <string>
#include <vector>

#include "v0/tunnel/p2p_session_base.h"

namespace kx_p2p {

/// The choice of a service among those that a device offers by name.
class protocol_choice {
public:
    explicit protocol_choice(std::string app_protocol) : app_protocol_(std::move(app_protocol)) {}

    /// Returns 0, -18 when nothing is offered, or -19 when the wanted service is not.
    int choose(std::vector<std::string> offered);

    /// Empty until a choice has succeeded.
    const std::string& found() const { return found_protocol_; }

    /// For the log.
    std::string describe() const;

    /// Adds the offered, the chosen and the requested service to `info`.
    p2p_notify_info make_notify_info(p2p_notify_info info = {}) const;

private:
    std::string app_protocol_;
    std::string found_protocol_;
    std::vector<std::string> support_protocols_;
};

}  // namespace kx_p2p
