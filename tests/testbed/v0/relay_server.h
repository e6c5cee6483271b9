#pragma once

#include "testbed/tcp.h"
#include "testbed/v0/device.h"

namespace testbed::v0 {

/// The devices that the signalling service has promised to clients, by token.
using relay_offers = std::map<std::string, const device*>;

/// Pairs a client with the device that its token names, and plays that device's side of the relay.
class relay_server {
public:
    relay_server(asio::io_context& io, const site& where, const relay_offers& offers, witness& observer);

    const tcp::endpoint& endpoint() const { return listener_.endpoint(); }
    /// The connections that are still open, oldest first.
    std::vector<channel_ptr> clients() const;

    /// When false, requests to be paired get no answer.
    bool pairs = true;
    /// When true, a connection is let go as soon as its last bytes are written, without waiting for the client's end.
    bool closes_hastily = false;

private:
    struct exchange {
        channel_ptr client;
        const device* target = nullptr;
        bool services_offered = false;
    };

    void serve(const channel_ptr& client);
    std::optional<tcp::endpoint> handle_frame(exchange& state, const frame& received);
    void pair(exchange& state, const fields& request);

    asio::io_context& io_;
    const relay_offers& offers_;
    witness& witness_;
    tcp_listener listener_;
    std::vector<std::weak_ptr<channel>> clients_;
};

}  // namespace testbed::v0
