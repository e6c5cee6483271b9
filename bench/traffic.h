// What is sent through a connection, whether the library or a reference carries it.
#pragma once

#include <vector>

#include "e2e/sockets.h"

namespace bench {

using namespace std::chrono_literals;
using e2e::KiB;
using e2e::MiB;
using e2e::tcp_socket;
using testbed::clock;

constexpr std::size_t message_size = 100;

enum class direction { to_device, to_application };

/// Both ends of one connection.
struct connection {
    /// Connects to `port` of 127.0.0.1, and returns when a first message has come out at `far_end`.
    static connection open(std::uint16_t port, e2e::tcp_server& far_end);

    tcp_socket& source(direction way) { return way == direction::to_device ? application : service; }
    tcp_socket& sink(direction way) { return way == direction::to_device ? service : application; }

    tcp_socket application;
    tcp_socket service;
};

inline double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

double median(std::vector<double> values);

/// Sends `size` bytes and waits until they have arrived.
void carry(connection& through, direction way, std::size_t size);

/// Bytes per second during `time`, after a warm-up. Bytes are left on their way, so the connection is used up.
double bulk_rate(connection through, direction way, clock::duration time);

/// The seconds that each message and its echo took during `time`.
std::vector<double> round_trips(connection& through, clock::duration time);

/// Sends up to `size` bytes that nobody reads, and returns once they have stopped moving.
void offer(tcp_socket& source, std::size_t size);

}  // namespace bench
