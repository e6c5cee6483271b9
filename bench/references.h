// What this machine does without the library.
#pragma once

#include "bench/process.h"
#include "bench/traffic.h"

namespace bench {

/// A plain TCP forwarder with one hop, good for one connection.
class forwarder {
public:
    forwarder();

    connection open();

private:
    e2e::tcp_server service_;
    program socat_;
};

/// Bytes per second between two threads that keep a stream's window of datagrams in flight and acknowledge each.
double bare_udp_rate(clock::duration time);

}  // namespace bench
