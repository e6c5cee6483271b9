#include "v0/common/net_status.h"

#include <array>
#include <cstddef>

namespace kx_p2p {

const char* net_status_name(net_status status) {
    constexpr std::array names = {
        "net_uninitialized",
        "net_unknown",
        "net_resolveing",
        "net_connecting",
        "net_handshaking",
        "net_accepted",
        "net_connected",
        "net_send_ready",
        "net_closed",
        "net_resolve_err",
        "net_set_option_err",
        "net_bind_err",
        "net_listen_err",
        "net_accept_err",
        "net_handshake_err",
        "net_connect_err",
        "net_send_err",
        "net_recv_err",
        "net_async_timer_timeout_err",
        "net_send_timeout_err",
        "net_recv_timeout_err",
        "net_heart_beat_timeout_err",
        "net_packer_err",
        "net_unpacker_err",
        "net_create_tcp_session_err",
        "net_buf_append_err",
        "net_resize_recv_buf_err",
        "net_sid_err",
    };
    const auto index = static_cast<std::size_t>(status);
    return index < names.size() ? names[index] : "net_unknown";
}

}  // namespace kx_p2p
