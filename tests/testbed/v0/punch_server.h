#pragma once

#include "testbed/udp_port.h"
#include "testbed/v0/wire.h"

namespace testbed::v0 {

/// Tells the client and the device of one attempt at which address it sees the other.
class punch_server {
public:
    punch_server(asio::io_context& io, const site& where, witness& observer);

    const udp::endpoint& endpoint() const { return port_.endpoint(); }

    /// What the client has to present with `uuid`. It is no valid text, as a token need not be.
    static std::string token_for(const std::string& uuid) { return "\xff" + uuid; }
    /// The datagram that reports a device's addresses, each as `packed_endpoint` writes it. With `via`, its header
    /// names the client's entry for the device that the addresses are for.
    static std::string report(const std::string& uuid, const std::vector<std::string>& addresses,
                              std::optional<std::uint32_t> via = {});

    /// Sends what a test makes, from the server's own address.
    void send(const udp::endpoint& to, std::string_view datagram) { port_.send(to, datagram); }

private:
    struct meeting {
        std::optional<udp::endpoint> client;
        std::optional<udp::endpoint> device;
        bool client_informed = false;
    };

    void handle_datagram(std::string_view bytes, const udp::endpoint& sender);
    void handle_announcement(const fields& announcement, const udp::endpoint& sender);
    void introduce(const std::string& uuid);

    witness& witness_;
    udp_port port_;
    std::map<std::string, meeting> meetings_;
};

}  // namespace testbed::v0
