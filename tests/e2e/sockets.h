// Plain blocking sockets, as an application and a device's service would use them. No wait is without a deadline.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "testbed/bed_thread.h"
#include "testbed/private_network.h"

namespace e2e {

using namespace std::chrono_literals;
using testbed::clock;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

/// Bytes in which every position can be told from every other. The first is no letter, so that no first-bytes rule
/// holds them back.
std::string noise(std::size_t size, std::uint64_t seed);

/// Says where two long texts differ without printing them.
testing::AssertionResult same_bytes(std::string_view received, std::string_view sent);

/// Fixes the buffers of the TCP sockets made from now on, which the kernel would let grow to many megabytes.
void set_kernel_buffers(std::size_t size);
inline void shrink_kernel_buffers() {
    set_kernel_buffers(128 * KiB);
}

enum class ending { still_open, clean, reset };

class tcp_socket {
public:
    explicit tcp_socket(int descriptor) : descriptor_(descriptor) {}
    tcp_socket(tcp_socket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    ~tcp_socket() { close(); }

    /// Throws when nobody listens.
    static tcp_socket connect(std::uint16_t port);
    std::uint16_t local_port() const;

    /// Returns how much was taken before the connection broke or nothing moved for `patience`. A reset that it meets
    /// is what the connection has ended with.
    std::size_t send(std::string_view bytes, clock::duration patience = testbed::default_deadline);
    /// Returns how much of `room` one read has filled: 0 when the connection ended or nothing came until the deadline.
    std::size_t receive_some(std::span<char> room);
    /// Shorter than `size` when the connection ended or nothing came until the deadline.
    std::string receive(std::size_t size);
    std::string receive_all() { return receive(SIZE_MAX); }
    /// Reads `rate` bytes a second for as long as `go_on` says, and until the end at the latest.
    std::string receive_slowly(std::size_t rate, const std::function<bool()>& go_on);

    /// What the reads and sends so far have met first.
    ending how_it_ended() const { return ending_; }
    /// Reads to the end and forgets the bytes.
    ending wait_for_end();
    /// Waits without reading.
    bool wait_for_reset() const;
    /// Whether the peer has ended or reset the connection by now, without reading or waiting.
    bool peer_has_ended() const;
    /// True once the peer's kernel has everything sent.
    bool sent_everything() const;
    /// Lets the peer see the end of the stream, and goes on reading.
    void end_sending();

    void close();

private:
    /// Bytes that the kernel holds for the peer, sent or not; -1 when it cannot tell.
    int queued_for_peer() const;
    /// Waits until the socket takes more, for as long as its queue keeps draining.
    bool wait_for_room(clock::duration patience) const;

    int descriptor_;
    ending ending_ = ending::still_open;
};

/// Whether something listens at `port` of 127.0.0.1.
bool listening(std::uint16_t port);
/// Whether a listener could take `port` of 127.0.0.1 now, as the library's own would. Quicker than listening().
bool may_listen(std::uint16_t port);

class tcp_server {
public:
    explicit tcp_server(std::uint16_t port = 0);

    testbed::tcp::endpoint endpoint() const { return endpoint_; }
    /// Throws when nobody comes.
    tcp_socket accept();

private:
    testbed::asio::io_context io_;
    testbed::tcp::acceptor acceptor_;
    testbed::tcp::endpoint endpoint_;
};

}  // namespace e2e
