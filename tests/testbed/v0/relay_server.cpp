#include "testbed/v0/relay_server.h"

#include "testbed/v0/tunnel.h"

namespace testbed::v0 {
namespace {

namespace from_client {
enum { pair = 2, syn = 3, ack = 4 };
}
namespace to_client {
enum { pair = 2, syn_ack = 3 };
}
namespace pair_request {
enum { device_id = 1, token = 2 };
}

}  // namespace

relay_server::relay_server(asio::io_context& io, const site& where, const relay_offers& offers, witness& observer)
    : io_(io),
      offers_(offers),
      witness_(observer),
      listener_(io, where, 0, std::bind_front(&relay_server::serve, this)) {}

std::vector<channel_ptr> relay_server::clients() const {
    std::vector<channel_ptr> open;
    for (const auto& known : clients_) {
        if (auto client = known.lock()) open.push_back(std::move(client));
    }
    return open;
}

void relay_server::serve(const channel_ptr& client) {
    client->closes_hastily = closes_hastily;
    std::erase_if(clients_, [](const auto& known) { return known.expired(); });
    clients_.push_back(client);
    open_tunnel(io_, client,
                [this, state = exchange{client}](const frame& next) mutable { return handle_frame(state, next); });
}

std::optional<tcp::endpoint> relay_server::handle_frame(exchange& state, const frame& received) {
    witness_.require(received.kind == tag::to_relay, "unknown tag at a relay server");
    const fields message(received.head);
    if (!state.target) {
        witness_.keep(sent::relay_pair, received.whole);
        pair(state, message.nested(from_client::pair));
        return std::nullopt;
    }

    const device_options& target = state.target->options;
    if (!std::exchange(state.services_offered, true)) {
        witness_.keep(sent::relay_syn, received.whole);
        witness_.require(message.has(from_client::syn), "paired relay that does not ask for the services");
        const std::string offer = field(to_client::syn_ack, service_offer(target.services));
        state.client->write(framed(tag::from_relay, offer, target.relay_greeting));
        return std::nullopt;
    }
    witness_.keep(sent::relay_ack, received.whole);
    witness_.require(std::ranges::count(target.services, message.nested(from_client::ack).text(1)) > 0,
                     "relay that does not choose an offered service");
    return target.service;
}

void relay_server::pair(exchange& state, const fields& request) {
    const auto offer = offers_.find(request.text(pair_request::token));
    const bool promised = offer != offers_.end() && offer->second->options.id == request.text(pair_request::device_id);
    if (!witness_.require(promised, "relay connection without a valid token")) return state.client->abort();
    if (!pairs) return;
    state.target = offer->second;
    state.client->write(framed(tag::from_relay, field(to_client::pair, "")));
}

}  // namespace testbed::v0
