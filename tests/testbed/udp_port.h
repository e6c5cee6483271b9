#pragma once

#include <random>
#include <string>
#include <vector>

#include "testbed/bed_thread.h"
#include "testbed/private_network.h"

namespace testbed {

/// How bad a link is. The rates are chances from 0 to 1 and, like the delay, hold for each direction by itself.
struct impairment {
    double loss = 0;
    double reordering = 0;
    double duplication = 0;
    std::chrono::microseconds delay{0};
    std::uint32_t seed = 1;
    /// Picks datagrams that are never lost, such as a reset, which no stream repeats.
    bool (*spared)(std::string_view) = nullptr;
};

/// A UDP socket behind a link that can be made bad. It reads and writes in batches, to keep up with a fast peer.
class udp_port {
public:
    using handler = std::function<void(std::string_view datagram, const udp::endpoint& sender)>;

    udp_port(asio::io_context& io, const site& where, std::uint16_t port, handler on_datagram);

    const udp::endpoint& endpoint() const { return endpoint_; }
    void impair(const impairment& link);

    /// Sends one datagram made of `head` and `body`.
    void send(const udp::endpoint& to, std::string_view head, std::string_view body = {});

private:
    struct datagram {
        udp::endpoint peer;
        std::string bytes;
    };

    void receive();
    void flush();
    datagram& queue_slot();
    /// Runs `arrive` once for each copy of a datagram that gets across, when it does.
    void cross_link(const datagram& sent, const std::function<void(const datagram&)>& arrive);
    bool chance(double rate) { return rate > 0 && std::bernoulli_distribution(rate)(random_); }

    asio::io_context& io_;
    udp::socket socket_;
    udp::endpoint endpoint_;
    handler on_datagram_;
    impairment link_;
    bool impaired_ = false;
    std::mt19937 random_;
    /// Only the first `queued_` are waiting; the rest keep their memory for later ones.
    std::vector<datagram> outgoing_;
    std::size_t queued_ = 0;
};

}  // namespace testbed
