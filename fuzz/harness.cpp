#include "harness.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/write.hpp>

#include "common/log.h"
#include "common/wire.h"

namespace fuzz {
namespace {

const auto loopback = boost::asio::ip::address_v4::loopback();

/// An input can name any address as a candidate, and the library would send to it.
void leave_the_network() {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        std::perror("The fuzzers need a network namespace of their own");
        std::exit(EXIT_FAILURE);
    }
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    request.ifr_flags = IFF_UP;
    const int any_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    require(::ioctl(any_socket, SIOCSIFFLAGS, &request) == 0);
    ::close(any_socket);
}

tcp::acceptor& acceptor() {
    static boost::asio::io_context context;
    static tcp::acceptor listening(context, {loopback, 0});
    return listening;
}

}  // namespace

void require(bool holds) {
    if (!holds) std::abort();
}

void for_each_record(byte_view input, const std::function<void(std::uint8_t, byte_view)>& handle) {
    for (kx::wire_reader reader(input); !reader.rest().empty();) {
        const auto selector = reader.little<std::uint8_t>();
        const std::size_t length = reader.little<std::uint8_t>();
        const byte_view bytes = reader.take(std::min(length, reader.rest().size()));
        handle(selector, std::vector(bytes.begin(), bytes.end()));
    }
}

void stage::act(const std::function<void()>& job) {
    context_.restart();
    boost::asio::post(context_, job);
    context_.poll();
}

void stage::finish(const std::function<void()>& stop) {
    act(stop);
    context_.run_for(std::chrono::seconds(30));
    require(context_.stopped());
}

datagram_peer::datagram_peer(stage& host) : socket_(host.context(), {loopback, 0}) {
    socket_.non_blocking(true);
}

void datagram_peer::send(byte_view bytes, std::uint16_t port) {
    socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), {loopback, port});
}

std::string datagram_peer::receive() {
    std::array<char, 2048> room{};
    kx::error_code none_waits;
    return {room.data(), socket_.receive(boost::asio::buffer(room), 0, none_waits)};
}

tcp::endpoint stream_peer::address() {
    return acceptor().local_endpoint();
}

void stream_peer::accept() {
    acceptor().accept(socket_);
    kx::set_no_delay(socket_);
    host_.act();
}

void stream_peer::send(byte_view bytes) {
    kx::error_code closed;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), closed);
    host_.act();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::leave_the_network();
    // Log lines read outside bytes too. Both loggers format them, and write them nowhere.
    kx_p2p::net_log::instance().start("");
    kx_p2p_v1::log::instance().start("", 1, 1);
    kx_p2p::net_log::instance().enable_console(false);
    kx_p2p_v1::log::instance().enable_console(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run({data, size});
    return 0;
}
