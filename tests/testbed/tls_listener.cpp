/*
 * Accepts TLS connections and records what each client's hello contained and how its handshake
 * ended. Every accepted socket gets an entry in `hellos` before its handshake starts; OpenSSL then
 * calls handle_hello, which fills that entry and presents a certificate, and the end of the
 * handshake sets the outcome. Only after a success does the connection go to `on_connection_`, and
 * its reading starts after that.
 */
#include "testbed/tls_listener.h"

#include <algorithm>
#include <boost/asio/ssl/stream.hpp>

#include "testbed/socket_channel.h"
#include "testbed/tcp.h"

namespace testbed {
namespace {

constexpr unsigned marker_extension = 65330;
/// The list's length, the name's type and the name's length stand before the one name of an SNI extension.
constexpr std::size_t server_name_offset = 5;

/// The slot in which a connection keeps its `tls_hello`; Asio uses the default one.
int hello_slot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// An absent extension gives nullopt, while one that is present without data gives an empty string.
std::optional<std::string> extension_data(SSL* connection, unsigned type) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!SSL_client_hello_get0_ext(connection, type, &data, &size)) return std::nullopt;
    return std::string(data, data + size);
}

}  // namespace

tls_listener::tls_listener(asio::io_context& io, const site& where, std::uint16_t port, handler on_connection)
    : default_host(where.address),
      io_(io),
      acceptor_(where.listen(io, port)),
      endpoint_(acceptor_.local_endpoint()),
      on_connection_(std::move(on_connection)) {
    // OpenSSL shows only extensions that it has been told of.
    SSL_CTX_add_custom_ext(context_.native_handle(), marker_extension, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
    SSL_CTX_set_client_hello_cb(context_.native_handle(), handle_hello, this);
    accept_forever(acceptor_, [this](tcp::socket socket) { shake_hands(std::move(socket)); });
}

std::size_t tls_listener::handshakes(tls_hello::outcome outcome) const {
    return static_cast<std::size_t>(std::count_if(hellos.begin(), hellos.end(),
                                                  [&](const tls_hello& hello) { return hello.handshake == outcome; }));
}

int tls_listener::handle_hello(SSL* connection, int*, void* listener) {
    const auto& self = *static_cast<tls_listener*>(listener);
    auto& hello = *static_cast<tls_hello*>(SSL_get_ex_data(connection, hello_slot()));
    const std::string names = extension_data(connection, TLSEXT_TYPE_server_name).value_or("");
    // For the name a.test the extension holds 11 bytes, 5 in front and 6 of name, so the cut
    // leaves "a.test". Without the extension `names` is empty and the minimum is 0; a plain
    // substr(5) would throw there.
    hello.server_name = names.substr(std::min(server_name_offset, names.size()));
    hello.extension = extension_data(connection, marker_extension);
    present_certificate(connection, hello.server_name.empty() ? self.default_host : hello.server_name, self.flaw);
    return SSL_CLIENT_HELLO_SUCCESS;
}

void tls_listener::shake_hands(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = channel::make<socket_channel<asio::ssl::stream<tcp::socket>>>(io_, std::move(socket), context_);
    // The address of this entry is kept in the SSL object and in the completion handler. That
    // works because a deque leaves its entries in place when others are added at the end. It must
    // be stored before the handshake, in which handle_hello reads it.
    tls_hello& hello = hellos.emplace_back();
    SSL_set_ex_data(connection->stream().native_handle(), hello_slot(), &hello);
    connection->stream().async_handshake(asio::ssl::stream_base::server, [this, connection, &hello](auto error) {
        hello.handshake = error ? tls_hello::outcome::failed : tls_hello::outcome::established;
        if (error) return connection->abort();
        on_connection_(connection, hello);
        connection->start();
    });
}

}  // namespace testbed
