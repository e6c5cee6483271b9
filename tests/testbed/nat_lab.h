#pragma once

#include "testbed/private_network.h"

namespace testbed {

enum class nat { keeps_ports, random_ports, blocks_udp };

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

private:
    void connect_router(const network_namespace& router, int number, nat kind) const;

    network_namespace internet_;
    network_namespace client_router_;
    network_namespace device_router_;
    network_namespace device_;
};

}  // namespace testbed
