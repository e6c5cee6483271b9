#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <string>

namespace testbed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

/// Moves the program into a network and mount namespace of its own, with loopback up and a private hosts file as the
/// only source of names. Call it first in `main`: it starts the program again under unshare(1), because a process that
/// has threads, as any has under the thread sanitizer, cannot make a user namespace. Programs started from there share
/// the namespace. Exits with advice when the machine allows none.
void enter_private_network(char** argv);

/// Makes `name` resolve to `address`.
void add_host(const std::string& name, const std::string& address);

/// Runs a shell command in the calling thread's network namespace; throws when it fails.
void run_command(const std::string& command);

/// A further network namespace: one machine of a simulated internet.
class network_namespace {
public:
    network_namespace();
    ~network_namespace();
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    /// Runs `job` inside. Sockets that it opens stay there, whichever thread uses them afterwards.
    void enter(const std::function<void()>& job) const;
    void run_command(const std::string& command) const;

    /// The name by which `ip link ... netns` finds it.
    std::string path() const;

private:
    int descriptor_ = -1;
};

/// Where a server or a device has its sockets.
struct site {
    std::string address = "127.0.0.1";
    const network_namespace* network = nullptr;  ///< Null for the process's own.

    /// Port 0 takes any free port.
    tcp::acceptor listen(asio::io_context& io, std::uint16_t port) const;
    udp::socket bind(asio::io_context& io, std::uint16_t port) const;
};

}  // namespace testbed
