#pragma once

#include <cstdint>

namespace kx::pseudo_tcp {

/// Where a stream stands. Its owner is told only `OPENED`, `READABLE`, `WRITEABLE` and `CLOSED`.
enum class ptcp_state : std::uint8_t {
    INIT,
    CONNECTING,
    OPENED,
    WRITING,      ///< A send is pending.
    WRITEABLE,    ///< The last send has been taken whole.
    READABLE,     ///< Received bytes wait to be read.
    READWRITING,  ///< Received bytes wait and a send is pending.
    READWRITE,    ///< Received bytes wait and no send is pending.
    CLOSING,
    CLOSED,
};

/// For the states that an owner is told.
constexpr const char* state_name(ptcp_state state) {
    switch (state) {
    case ptcp_state::OPENED: return "OPENED";
    case ptcp_state::WRITEABLE: return "WRITEABLE";
    case ptcp_state::READABLE: return "READABLE";
    case ptcp_state::CLOSED: return "CLOSED";
    default: return "UNKNOWN";
    }
}

}  // namespace kx::pseudo_tcp
