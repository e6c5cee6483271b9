// Socket set-up and teardown that both generations do alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/platform.h"

namespace kx {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using boost::system::error_code;

template <class Socket>
platform::native_socket native(Socket& socket) {
    return static_cast<platform::native_socket>(socket.native_handle());
}

/// Shuts both directions down and closes; errors are of no use to anyone by then.
template <class Socket>
void close_socket(Socket& socket) {
    error_code ignored;
    // Under Wine, closing alone never completes a write that is partly done, and its worker could never end.
    socket.cancel(ignored);
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

/// Closes with a reset, so that the peer cannot take a stream that was cut short for a complete one.
void reset_socket(tcp::socket& socket);

/// Lets the peer see the end of the stream once it has read what was written.
void end_sending(tcp::socket& socket);

void set_no_delay(tcp::socket& socket);

/// Whether the peer is known to hold every byte written. Until it does, closing is unsafe: anything that it sends to a
/// closed socket draws a reset, which discards the rest.
bool all_acknowledged(tcp::socket& socket);

/// Whether a connection whose every byte has been written may end now without losing one. A reset discards what the
/// peer has not acknowledged; where the system does not tell, nothing is taken to be left. A plain close is safe once
/// `input_ended`, or once all is acknowledged.
bool may_end(tcp::socket& socket, bool with_reset, bool input_ended);

/// How an application's connection to the mapped port ends. It is reset unless it has earned the end of the stream: the
/// device ended its side, on the tunnel that carried the connection's bytes, and every byte has reached the
/// application. Any other end may cut an answer short, and a reader shown the end of the stream would take the part for
/// the whole. The reset holds from accept on, so that the system gives it too when the process dies.
class local_end {
public:
    explicit local_end(tcp::socket& accepted);
    local_end(const local_end&) = delete;
    local_end& operator=(const local_end&) = delete;

    /// The orderly end, once every byte is written: takes the reset back and ends our sending behind the last byte.
    void end_in_order();
    /// Plainly after end_in_order(), else with a reset.
    void close();

private:
    tcp::socket& socket_;
    bool in_order_ = false;
};

/// A value for a stall_watch that changes whenever the peer takes bytes. `written` is the count written so far.
std::uint64_t delivery_gauge(tcp::socket& socket, std::uint64_t written);

/// How long the last bytes toward an application may show no progress. Where the system does not tell what a peer has
/// taken, a reader is seen to advance only when a whole buffer has drained, and so gets as long as a device does.
std::chrono::seconds patience_with_reader(tcp::socket& socket);

enum class listen_step { open, set_option, bind, listen, done };

/// Returns the step that failed with `error`, or listen_step::done.
listen_step listen_on(tcp::acceptor& acceptor, const tcp::endpoint& address, error_code& error);

/// Whether an accept failed for a passing lack of descriptors or memory, as while a punch attempt holds thousands of
/// sockets. Stopping the listener for that would end all its connections.
bool accept_may_recover(const error_code& error);
inline constexpr std::chrono::milliseconds accept_retry_delay{100};

/// Lets a listener's log tell when it cannot accept for want of descriptors or memory, once each time, and once more
/// when it accepts again, rather than leave its clients waiting without a word.
class accept_stall {
public:
    /// Whether `error`, for which the listener retries, begins such a wait.
    bool begins(const error_code& error);
    /// Whether an accept that succeeded ends one.
    bool ends() { return std::exchange(stalled_, false); }

private:
    bool stalled_ = false;
};

/// Opens and binds a socket that never blocks. Returns null, or the text of the step that failed with `error`, leaving
/// the socket closed.
const char* bind_datagram_socket(udp::socket& socket, const udp& family, const udp::endpoint& local, error_code& error);

/// Sets a bound socket up for broadcast when `host` asks for it, or for a multicast `peer`. Returns null, or the text
/// of the step that failed with `error`.
const char* prepare_group_sending(udp::socket& socket, std::string_view host, const udp::endpoint& peer,
                                  const udp::endpoint& local, error_code& error);

}  // namespace kx
