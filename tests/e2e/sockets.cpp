/*
 * Blocking TCP over the loopback, in which reads, full send buffers and accepts wait in ready(), a
 * poll with a deadline. Sends and reads share `ending_`: once it has left `still_open`,
 * receive_some() returns 0 without touching the socket, and the longer reads built on it stop
 * there. A deadline that passes leaves it `still_open`, which tells silence from an ended stream.
 * Beside the sockets stand helpers that make and compare test bytes, fix kernel buffer sizes and
 * probe ports.
 */
#include "e2e/sockets.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <fstream>
#include <random>

namespace e2e {
namespace {

using testbed::tcp;

/// With no `events` it waits for an error or a hang-up.
bool ready(int descriptor, short events, clock::duration patience = testbed::default_deadline) {
    pollfd watched{descriptor, events, 0};
    int result = 0;
    // A signal restarts the wait with the full patience.
    do result = poll(&watched, 1, static_cast<int>(patience / 1ms));
    while (result < 0 && errno == EINTR);
    // Poll also reports errors and hang-ups nobody asked for, so true may mean that the next call
    // on the socket will fail.
    return result > 0;
}

}  // namespace

std::string noise(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    // The extra word covers the remainder: 10 bytes need 10 / 8 + 1 = 2 words.
    std::vector<std::uint64_t> words(size / sizeof(std::uint64_t) + 1);
    for (auto& word : words) word = random();
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), words.data(), size);
    // The first byte is the same for every seed, so two noises can differ from the second byte on.
    if (size > 0) bytes.front() = '\x16';
    return bytes;
}

testing::AssertionResult same_bytes(std::string_view received, std::string_view sent) {
    if (received == sent) return testing::AssertionSuccess();
    // Stops at the shorter end: "abc" received of "abcd" gives 3.
    const auto alike =
        std::mismatch(received.begin(), received.end(), sent.begin(), sent.end()).first - received.begin();
    return testing::AssertionFailure() << "received " << received.size() << " of " << sent.size()
                                       << " bytes, of which the first " << alike << " are right";
}

void set_kernel_buffers(std::size_t size) {
    testbed::run_command(
        fmt::format("for f in tcp_rmem tcp_wmem; do echo 4096 {0} {0} >/proc/sys/net/ipv4/$f; done", size));
}

tcp_socket tcp_socket::connect(std::uint16_t port) {
    const tcp::endpoint server(testbed::asio::ip::address_v4::loopback(), port);
    // Owned before connecting, so that the throw below closes the descriptor.
    tcp_socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.descriptor_, server.data(), static_cast<socklen_t>(server.size())) < 0) {
        throw std::system_error(errno, std::generic_category(), "connect");
    }
    return client;
}

std::uint16_t tcp_socket::local_port() const {
    tcp::endpoint local;
    auto size = static_cast<socklen_t>(local.capacity());
    getsockname(descriptor_, local.data(), &size);
    return local.port();
}

std::size_t tcp_socket::send(std::string_view bytes, clock::duration patience) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const std::size_t piece = std::min(bytes.size() - taken, MiB);
        // Without MSG_DONTWAIT a full buffer would block here past any patience; without
        // MSG_NOSIGNAL a broken connection would raise SIGPIPE and end the process.
        const ssize_t sent = ::send(descriptor_, &bytes[taken], piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            taken += static_cast<std::size_t>(sent);
        } else if (errno != EAGAIN || !wait_for_room(patience)) {
            // The system reports a reset once: the reads after it would meet only an end of the stream.
            if (errno == ECONNRESET && ending_ == ending::still_open) ending_ = ending::reset;
            break;
        }
    }
    return taken;
}

int tcp_socket::queued_for_peer() const {
    int queued = 0;
    return ioctl(descriptor_, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

/// Behind a slow path the kernel may have buffered megabytes, and takes more only once a good part of them has gone:
/// that can take longer than `patience` while every byte moves.
bool tcp_socket::wait_for_room(clock::duration patience) const {
    // Each round must shrink the queue: 900 kB, then 600 kB earns another wait, and 600 kB again
    // gives up. An unknown size at the start, -1, allows one wait.
    for (int queued = queued_for_peer();;) {
        if (ready(descriptor_, POLLOUT, patience)) return true;
        const int still_queued = queued_for_peer();
        if (still_queued < 0 || still_queued >= queued) return false;
        queued = still_queued;
    }
}

std::size_t tcp_socket::receive_some(std::span<char> room) {
    if (ending_ != ending::still_open || !ready(descriptor_, POLLIN)) return 0;
    const ssize_t received = recv(descriptor_, room.data(), room.size(), 0);
    if (received > 0) return static_cast<std::size_t>(received);
    ending_ = received == 0 ? ending::clean : ending::reset;
    return 0;
}

std::string tcp_socket::receive(std::size_t size) {
    std::string bytes;
    // Capped because receive_all() asks for SIZE_MAX.
    std::vector<char> room(std::min(size, 256 * KiB));
    while (bytes.size() < size) {
        // Asks for no more than is missing, so later bytes stay in the kernel for the next read.
        const std::size_t received = receive_some({room.data(), std::min(room.size(), size - bytes.size())});
        if (received == 0) break;
        bytes.append(room.data(), received);
    }
    return bytes;
}

std::string tcp_socket::receive_slowly(std::size_t rate, const std::function<bool()>& go_on) {
    constexpr int reads_per_second = 20;
    std::string bytes;
    // Due times advance by a fixed 50 ms, so a late read is followed by quicker ones and the rate
    // holds.
    for (auto due = clock::now(); go_on(); due += 1000ms / reads_per_second) {
        std::this_thread::sleep_until(due);
        // A rate below 20 rounds down to an empty read, which ends the loop.
        const std::string piece = receive(rate / reads_per_second);
        if (piece.empty()) break;
        bytes += piece;
    }
    return bytes;
}

ending tcp_socket::wait_for_end() {
    receive_all();
    return ending_;
}

bool tcp_socket::wait_for_reset() const {
    // Unread bytes or the peer's end of stream alone do not wake this poll.
    return ready(descriptor_, 0);
}

bool tcp_socket::peer_has_ended() const {
    return ready(descriptor_, POLLRDHUP, 0s);
}

bool tcp_socket::sent_everything() const {
    // Counts unacknowledged bytes too; an unknown queue, -1, gives false.
    return queued_for_peer() == 0;
}

void tcp_socket::end_sending() {
    shutdown(descriptor_, SHUT_WR);
}

void tcp_socket::close() {
    // The exchange makes a second close, such as the destructor's, do nothing.
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

bool listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    const std::string sockets(std::istreambuf_iterator<char>(table), {});
    return sockets.find(fmt::format("0100007F:{:04X} 00000000:0000 0A", port)) != std::string::npos;
}

bool may_listen(std::uint16_t port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets the bind pass over old connections in TIME_WAIT, while a live listener still makes it
    // fail.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const bool free = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(listener);
    return free;
}

tcp_server::tcp_server(std::uint16_t port)
    : acceptor_(testbed::site{}.listen(io_, port)), endpoint_(acceptor_.local_endpoint()) {}

tcp_socket tcp_server::accept() {
    // Polls first, since accept4 on a blocking listener has no deadline.
    if (!ready(acceptor_.native_handle(), POLLIN)) throw std::runtime_error("no connection reached the service");
    return tcp_socket(accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace e2e
