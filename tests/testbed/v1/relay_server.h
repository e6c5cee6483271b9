#pragma once

#include "testbed/tcp.h"
#include "testbed/v1/device.h"

namespace testbed::v1 {

/// A pairing that the signalling service has promised to a client.
struct relay_offer {
    device* target = nullptr;
    std::string uuid;
};
/// By their random numbers.
using relay_offers = std::map<std::uint64_t, relay_offer>;

/// Checks a client's verify code and hands its connection to the device that it was promised.
class relay_server {
public:
    relay_server(asio::io_context& io, const site& where, const relay_offers& offers, witness& observer);

    const tcp::endpoint& endpoint() const { return listener_.endpoint(); }

    /// When false, verify codes get no answer.
    bool pairs = true;
    /// When true, a connection is let go as soon as its last bytes are written, without waiting for the client's end.
    bool closes_hastily = false;

private:
    void serve(const channel_ptr& client);
    void verify(const channel_ptr& client, type kind, std::string_view payload);

    asio::io_context& io_;
    const relay_offers& offers_;
    witness& witness_;
    tcp_listener listener_;
};

}  // namespace testbed::v1
