#include "testbed/v1/punch_server.h"

namespace testbed::v1 {
namespace {

constexpr std::size_t verify_code_size = 17;
constexpr std::size_t addresses_ack_size = 9;

}  // namespace

punch_server::punch_server(asio::io_context& io, const site& where, witness& observer)
    : witness_(observer), port_(io, where, 0, std::bind_front(&punch_server::handle_datagram, this)) {}

std::string punch_server::device_verify_code(std::uint64_t random) {
    return message(type::verify, 'D' + little_endian(0, 8) + little_endian(random, 8));
}

void punch_server::handle_datagram(std::string_view datagram, const udp::endpoint& sender) {
    const auto payload = datagram.substr(std::min(envelope_size, datagram.size()));
    if (datagram == message(type::verify, payload) && payload.size() == verify_code_size) {
        handle_verify_code(payload, sender);
    } else if (datagram == message(type::addresses_ack, payload) && payload.size() == addresses_ack_size) {
        witness_.saw(type::addresses_ack, payload);
        pairs_[read_little_endian(payload, 1, 8)].client_informed = true;
    } else {
        // A search for the device's port may hit this one when both stand at one address.
        witness_.require(datagram.starts_with(static_cast<char>(type::syn)), "malformed datagram at a punch server");
    }
}

void punch_server::handle_verify_code(std::string_view payload, const udp::endpoint& sender) {
    const auto random = payload.substr(9);
    pair& peers = pairs_[read_little_endian(random, 0, 8)];
    if (payload.front() == 'D') {
        peers.device = sender;
    } else {
        witness_.saw(type::verify, payload);
        peers.client = sender;
        port_.send(sender, message(type::verified));
    }
    if (!peers.client || !peers.device) return;
    // One socket of a device serves many attempts, so its report says which one is meant.
    send_addresses(*peers.device, *peers.client, random);
    if (!peers.client_informed) send_addresses(*peers.client, *peers.device);
}

void punch_server::send_addresses(const udp::endpoint& own, const udp::endpoint& candidate, std::string_view suffix) {
    const std::string addresses = address_bytes(own) + address_bytes(candidate) + little_endian(own.port(), 2) +
                                  little_endian(candidate.port(), 2);
    port_.send(own, message(type::addresses, addresses + std::string(suffix)));
}

}  // namespace testbed::v1
