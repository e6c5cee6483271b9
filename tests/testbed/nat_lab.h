#pragma once

#include <chrono>
#include <cstdint>

#include "testbed/private_network.h"

namespace testbed {

enum class nat { keeps_ports, random_ports, blocks_udp };

/// A line of limited rate with a queue in front of it, as a mobile uplink is.
struct line_shape {
    std::uint32_t kbit_per_second = 0;
    /// How long a datagram may wait in the queue before it is dropped.
    std::chrono::milliseconds queue{};
};

/// A small internet of network namespaces, with the kernel's own address translation. The process's namespace, where
/// the library runs, becomes the client's home network:
///
///     client --- client's router --- internet (servers) --- device's router --- device
class nat_lab {
public:
    nat_lab(nat client_side, nat device_side);

    /// The addresses that follow this one belong to the same machine.
    site servers() const { return {"198.51.100.1", &internet_}; }
    site device() const { return {"10.0.2.2", &device_}; }

    /// Shapes the device's line in both directions.
    void shape_device_line(const line_shape& shape) const;
    /// Drops one datagram in `one_in` at random in each direction of the device's line.
    void lose_on_device_line(std::uint32_t one_in) const;

private:
    void connect_router(const network_namespace& router, int number, nat kind) const;

    network_namespace internet_;
    network_namespace client_router_;
    network_namespace device_router_;
    network_namespace device_;
};

}  // namespace testbed
