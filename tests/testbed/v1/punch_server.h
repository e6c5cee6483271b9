#pragma once

#include <map>
#include <optional>

#include "testbed/udp_port.h"
#include "testbed/v1/witness.h"

namespace testbed::v1 {

/// Tells the client and the device that bring the same random number at which addresses it sees the two.
class punch_server {
public:
    punch_server(asio::io_context& io, const site& where, witness& observer);

    const udp::endpoint& endpoint() const { return port_.endpoint(); }

    /// What a device sends, again and again, to be paired and to learn its client's address.
    static std::string device_verify_code(std::uint64_t random);

    /// Whether the client of the attempt with this number has acknowledged where this server sees the device.
    bool has_informed(std::uint64_t random) const {
        const auto found = pairs_.find(random);
        return found != pairs_.end() && found->second.client_informed;
    }

private:
    struct pair {
        std::optional<udp::endpoint> client;
        std::optional<udp::endpoint> device;
        bool client_informed = false;
    };

    void handle_datagram(std::string_view datagram, const udp::endpoint& sender);
    void handle_verify_code(std::string_view payload, const udp::endpoint& sender);
    void send_addresses(const udp::endpoint& own, const udp::endpoint& candidate, std::string_view suffix = {});

    witness& witness_;
    udp_port port_;
    std::map<std::uint64_t, pair> pairs_;
};

}  // namespace testbed::v1
