#include "v0/tunnel/protocol_choice.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/error_code.h"
#include "common/log.h"

namespace kx_p2p {

int protocol_choice::choose(std::vector<std::string> offered) {
    std::erase(offered, "");
    support_protocols_ = std::move(offered);
    if (support_protocols_.empty()) return kx_p2p_protocol_empty;

    using names = std::vector<std::string>;
    const names wanted = app_protocol_ == "auto" ? names{"https", "http", "media"} : names{app_protocol_};
    const auto found =
        std::find_first_of(wanted.begin(), wanted.end(), support_protocols_.begin(), support_protocols_.end());
    if (found == wanted.end()) return kx_p2p_protocol_not_find;
    found_protocol_ = *found;
    return kx_p2p_success;
}

std::string protocol_choice::describe() const {
    const std::string offered = fmt::to_string(fmt::join(support_protocols_, ", "));
    // The device names what it offers, in a list of any length.
    return fmt::format("support:{}, find:{}, app:{}", offered.empty() ? "empty" : kx::loggable(offered),
                       found_protocol_.empty() ? "empty" : found_protocol_, app_protocol_);
}

p2p_notify_info protocol_choice::make_notify_info(p2p_notify_info info) const {
    for (const std::string& name : support_protocols_) {
        info.offered_protocols = add_protocol_flag(name, info.offered_protocols);
    }
    info.chosen_protocol = add_protocol_flag(found_protocol_, info.chosen_protocol);
    info.requested_protocol = add_protocol_flag(app_protocol_, info.requested_protocol);
    return info;
}

}  // namespace kx_p2p
