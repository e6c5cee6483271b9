/*
 * Cuts the bytes of each accepted connection into messages and looks up the random number of the
 * verify code among the offers. A match hands the connection and the offered uuid to the device
 * that the offer names; anything else is reported to the witness and aborted. The offers are held
 * by reference, so those added after construction count too.
 */
#include "testbed/v1/relay_server.h"

namespace testbed::v1 {

constexpr std::size_t shortest_verify_code = 23;

relay_server::relay_server(asio::io_context& io, const site& where, const relay_offers& offers, witness& observer)
    : io_(io),
      offers_(offers),
      witness_(observer),
      listener_(io, where, 0, std::bind_front(&relay_server::serve, this)) {}

void relay_server::serve(const channel_ptr& client) {
    client->closes_hastily = closes_hastily;
    client->on_end = [client] { client->close(); };
    client->on_data = [this, client, reader = message_reader()](std::string_view bytes) mutable {
        reader.feed(bytes, [&](type kind, auto payload) { verify(client, kind, payload); });
    };
}

void relay_server::verify(const channel_ptr& client, type kind, std::string_view payload) {
    witness_.saw(kind, payload);
    // The size is tested first because the number fills payload bytes 9 to 16.
    const bool well_formed = kind == type::relay_verify && payload.size() >= shortest_verify_code;
    const auto offer = well_formed ? offers_.find(read_little_endian(payload, 9, 8)) : offers_.end();
    if (!witness_.require(offer != offers_.end(), "relay connection without a valid verify code")) {
        return client->abort();
    }
    if (!pairs) return;
    // Posted, because the device replaces the handler that is running.
    client->pause(true);
    // Reading stays paused until `accept_relay` has returned, so bytes that follow the verify code
    // wait for the device.
    asio::post(io_, [client, promised = offer->second] {
        promised.target->accept_relay(client, promised.uuid);
        client->pause(false);
    });
}

}  // namespace testbed::v1
