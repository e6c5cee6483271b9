#pragma once

#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <optional>

#include "testbed/certificates.h"
#include "testbed/channel.h"
#include "testbed/private_network.h"

namespace testbed {

/// What a client said in its ClientHello, and what came of it.
struct tls_hello {
    enum class outcome { pending, established, failed };

    std::string server_name;               ///< Empty without SNI.
    std::optional<std::string> extension;  ///< The data of extension 65330.
    outcome handshake = outcome::pending;
};

/// Hands every connection whose handshake succeeded to `on_connection`, which sets its handlers.
class tls_listener {
public:
    using handler = std::function<void(const channel_ptr&, const tls_hello&)>;

    tls_listener(asio::io_context& io, const site& where, std::uint16_t port, handler on_connection);

    const tcp::endpoint& endpoint() const { return endpoint_; }
    std::size_t handshakes(tls_hello::outcome outcome) const;

    /// The certificate names the host that the client asked for, or else this one; at first the listener's address.
    std::string default_host;
    tls_flaw flaw = tls_flaw::none;
    /// One for each TCP connection, oldest first.
    std::deque<tls_hello> hellos;

private:
    static int handle_hello(SSL* connection, int* alert, void* listener);
    void shake_hands(tcp::socket socket);

    asio::io_context& io_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_;
    tcp::endpoint endpoint_;
    handler on_connection_;
};

}  // namespace testbed
