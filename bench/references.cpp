/*
 * Measures what the machine itself achieves, for the library's figures to be divided by. forwarder
 * puts socat between an application socket and a service in this process, while bare_udp_rate
 * sends datagrams between two sockets of its own, with a thread at each.
 */
#include "bench/references.h"

#include <fmt/format.h>

#include <thread>

#include "testbed/page_placed.h"

namespace bench {
namespace {

namespace asio = testbed::asio;
using testbed::udp;

constexpr std::uint16_t forwarder_port = 18079;

constexpr std::size_t datagrams_in_flight = 44;
constexpr std::size_t datagram_size = 1405;
constexpr std::size_t acknowledgement_size = 29;

/// Until an empty datagram comes.
void acknowledge_each(udp::socket& socket) {
    const testbed::page_placed room(datagram_size);
    while (socket.receive(asio::buffer(room.data(), datagram_size)) > 0) {
        socket.send(asio::buffer(room.data(), acknowledgement_size));
    }
}

}  // namespace

// The command line of socat needs the port of service_, so service_ has to stay declared before
// socat_.
forwarder::forwarder()
    : socat_({"socat", "-lf/dev/null", "-b", "131072",
              fmt::format("TCP4-LISTEN:{},bind=127.0.0.1,reuseaddr,nodelay", forwarder_port),
              fmt::format("TCP4:127.0.0.1:{},nodelay", service_.endpoint().port())}) {}

connection forwarder::open() {
    // Probing with a real connection would use up the only one that socat accepts.
    if (!testbed::wait_until([] { return e2e::listening(forwarder_port); })) {
        throw std::runtime_error("socat does not listen");
    }
    return connection::open(forwarder_port, service_);
}

double bare_udp_rate(clock::duration time) {
    asio::io_context io;
    udp::socket sender = testbed::site{}.bind(io, 0);
    udp::socket receiver = testbed::site{}.bind(io, 0);
    sender.connect(receiver.local_endpoint());
    receiver.connect(sender.local_endpoint());
    const std::jthread acknowledger([&] { acknowledge_each(receiver); });

    const testbed::page_placed room(datagram_size);
    const auto datagram = asio::buffer(room.data(), datagram_size);
    // These 44 datagrams fill the window; from then on each acknowledgement lets one more out, so
    // the number in flight stays the same.
    for (std::size_t i = 0; i < datagrams_in_flight; ++i) sender.send(datagram);
    std::size_t total = 0;
    const auto start = clock::now();
    for (; clock::now() - start < time; total += datagram_size) {
        sender.receive(datagram);
        sender.send(datagram);
    }
    const double rate = static_cast<double>(total) / seconds_since(start);
    // The empty datagram ends acknowledge_each, which the jthread joins on return. The rate is
    // already taken, so this does not count.
    sender.send(asio::buffer(room.data(), 0));
    return rate;
}

}  // namespace bench
