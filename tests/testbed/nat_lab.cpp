#include "testbed/nat_lab.h"

#include <fmt/format.h>

#include <algorithm>

namespace testbed {
namespace {

constexpr const char* enable_forwarding = "echo 1 > /proc/sys/net/ipv4/ip_forward";

/// Commands for a machine whose network lies behind router `number`.
std::string plug_into(const network_namespace& router, int number) {
    return fmt::format(R"(ip link add home type veth peer name lan netns {0}
                          ip address add 10.0.{1}.2/24 dev home
                          ip link set home up
                          ip route add default via 10.0.{1}.1)",
                       router.path(), number);
}

/// The input rule matters: an unsolicited datagram that the router took for itself would be tracked, and its port
/// would then be unavailable to the machine inside that is about to use it.
std::string firewall(nat kind) {
    return fmt::format(R"(nft 'table ip router {{
        chain translate {{ type nat hook postrouting priority 100; oifname "wan" masquerade {}; }}
        chain own {{ type filter hook input priority 0; iifname "wan" drop; }}
        chain pass {{ type filter hook forward priority 0; {} }}
    }}')",
                       kind == nat::random_ports ? "fully-random" : "",
                       kind == nat::blocks_udp ? "ip protocol udp drop;" : "");
}

/// The token bucket must hold at least what the line carries in one tick of the kernel's timer, or the rate falls
/// short of the one asked for.
std::uint32_t burst_kbit(const line_shape& shape) {
    constexpr std::uint32_t least_burst_kbit = 32;
    constexpr std::uint32_t ticks_per_second = 100;
    return std::max(least_burst_kbit, shape.kbit_per_second / ticks_per_second);
}

std::string shaping(const std::string& interface, const line_shape& shape) {
    return fmt::format("tc qdisc add dev {} root tbf rate {}kbit burst {}kbit latency {}ms", interface,
                       shape.kbit_per_second, burst_kbit(shape), shape.queue.count());
}

}  // namespace

nat_lab::nat_lab(nat client_side, nat device_side) {
    internet_.run_command(fmt::format("{}; ip address add {}/24 dev lo", enable_forwarding, servers().address));
    run_command(plug_into(client_router_, 1));
    device_.run_command(plug_into(device_router_, 2));
    connect_router(client_router_, 1, client_side);
    connect_router(device_router_, 2, device_side);
}

void nat_lab::connect_router(const network_namespace& router, int number, nat kind) const {
    const std::string provider = fmt::format("203.0.113.{}", 4 * number + 1);
    const std::string customer = fmt::format("203.0.113.{}", 4 * number + 2);
    internet_.run_command(fmt::format(R"(ip link add line{0} type veth peer name wan netns {1}
                                         ip address add {2}/30 dev line{0}
                                         ip link set line{0} up)",
                                      number, router.path(), provider));
    router.run_command(fmt::format(R"(ip address add 10.0.{}.1/24 dev lan
                                      ip address add {}/30 dev wan
                                      ip link set lan up
                                      ip link set wan up
                                      ip route add default via {}
                                      {}
                                      {})",
                                   number, customer, provider, enable_forwarding, firewall(kind)));
}

void nat_lab::shape_device_line(const line_shape& shape) const {
    device_.run_command(shaping("home", shape));
    internet_.run_command(shaping("line2", shape));
}

void nat_lab::lose_on_device_line(std::uint32_t one_in) const {
    internet_.run_command(fmt::format(R"(nft 'table ip lossy {{
        chain line {{ type filter hook forward priority -10;
                      iifname "line2" numgen random mod {0} == 0 drop;
                      oifname "line2" numgen random mod {0} == 0 drop; }}
    }}')",
                                      one_in));
}

}  // namespace testbed
