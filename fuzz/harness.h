// What the fuzzers share. Each defines fuzz::run(), which gets one input.
#pragma once

#include <cstdint>
#include <functional>

#include "common/byte_buffer.h"
#include "common/sockets.h"
#include "common/worker.h"

namespace fuzz {

using kx::byte_view;
using kx::tcp;
using kx::udp;

void run(byte_view input);

/// Ends the run as a finding unless `holds`.
void require(bool holds);

/// Reads the input as records: a byte whose meaning is the fuzzer's own, a byte of length, and that many bytes. The
/// bytes are handed over in a block of exactly their size, so that the sanitizer sees a read past their end.
void for_each_record(byte_view input, const std::function<void(std::uint8_t selector, byte_view bytes)>& handle);

/// A context that the fuzzer's own thread drives.
class stage {
public:
    kx::io_context& context() { return context_; }

    /// Runs `job` as a handler, and then every handler that is ready.
    void act(const std::function<void()>& job = [] {});
    /// After the stop, nothing may be left that would keep a worker from ending.
    void finish(const std::function<void()>& stop);

private:
    kx::io_context context_;
};

/// The far end of a datagram path, on loopback.
class datagram_peer {
public:
    explicit datagram_peer(stage& host);

    udp::endpoint address() const { return socket_.local_endpoint(); }
    void send(byte_view bytes, std::uint16_t port);
    /// The next datagram that waits, or nothing.
    std::string receive();

private:
    udp::socket socket_;
};

/// The far end of one TCP connection, on loopback.
class stream_peer {
public:
    explicit stream_peer(stage& host) : host_(host), socket_(host.context()) {}
    ~stream_peer() { kx::reset_socket(socket_); }

    static tcp::endpoint address();
    /// Waits for the client that has been started.
    void accept();
    void send(byte_view bytes);

private:
    stage& host_;
    tcp::socket socket_;
};

}  // namespace fuzz
