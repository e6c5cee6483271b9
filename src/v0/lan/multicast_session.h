#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "v0/common/udp_client.h"
#include "v0/tunnel/p2p_session_base.h"

namespace kx_p2p {

/// A session's search for its device on the local network.
struct search_request {
    std::weak_ptr<p2p_session_base> requester;
    std::uint32_t number = 0;
    std::string device_id;
    std::string id_digest;
    std::string random;
};

/// Sends searches to its remote endpoint. Replies are not read.
class multicast_session final : public udp_client {
public:
    explicit multicast_session(kx::io_context& context) : udp_client(context, padded("empty"), "cast_cli") {}

    using udp_client::stop;
    void stop(call_by reason);

    void send_request(const search_request& request);
    void remove_session_base(std::uint32_t number) { sent_.erase(number); }

    /// Appends the search datagram. Returns 0, -5 or -14.
    static int build_request(byte_buffer& out, std::uint32_t number, const std::string& id_digest,
                             const std::string& random);

private:
    int unpacker(const datagram& /*received*/) override {
        note_received();
        return kx_p2p_success;
    }
    int handle_connect_status(net_status /*status*/) override { return kx_p2p_success; }

    std::map<std::uint32_t, search_request> sent_;
};

}  // namespace kx_p2p
