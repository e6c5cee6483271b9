#include "v1/punch/punch_messages.h"

#include <fmt/format.h>

namespace kx_p2p_v1 {
namespace {

using boost::asio::ip::address_v4;

net_msg addressed(message_type type, const byte_buffer& payload, const udp::endpoint& destination) {
    net_msg message = make_message(type, payload.unread());
    message.destination = destination;
    return message;
}

}  // namespace

std::optional<udp::endpoint> ipv4_endpoint(const std::string& ip, std::uint16_t port) {
    error_code invalid;
    const address_v4 address = boost::asio::ip::make_address_v4(ip, invalid);
    if (invalid || port == 0) return std::nullopt;
    return udp::endpoint(address, port);
}

std::uint64_t endpoint_key(const udp::endpoint& address) {
    if (!address.address().is_v4() || address.port() == 0) return 0;
    const std::uint32_t first_number_lowest = boost::endian::endian_reverse(address.address().to_v4().to_uint());
    return std::uint64_t{address.port()} << 32U | first_number_lowest;
}

std::string address_text(const udp::endpoint& address) {
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

net_msg build_verify_code(const p2p_stun_config& config, const udp::endpoint& server) {
    byte_buffer payload;
    payload.append(client_role);
    kx::append_little(payload, static_cast<std::uint32_t>(config.retransmit.at(0).count()));
    kx::append_little(payload, static_cast<std::uint32_t>(config.pair_timeout.count()));
    kx::append_little(payload, config.random);
    return addressed(message_type::punch_verify, payload, server);
}

net_msg build_reply(const p2p_stun_config& config, const udp::endpoint& server) {
    byte_buffer payload;
    payload.append(client_role);
    kx::append_little(payload, config.random);
    return addressed(message_type::punch_reply, payload, server);
}

net_msg build_syn(const p2p_stun_config& config, std::uint32_t socket_id, const udp::endpoint& target) {
    byte_buffer payload;
    kx::append_little(payload, socket_id);
    payload.append(target.address().to_v4().to_bytes());
    kx::append_little(payload, target.port());
    payload.append(config.uuid.value());
    return addressed(message_type::syn, payload, target);
}

std::optional<syn_ack> parse_syn_ack(byte_view payload) {
    kx::wire_reader reader(payload);
    const auto socket_id = reader.little<std::uint32_t>();
    const address_v4 address(reader.big<std::uint32_t>());
    const auto port = reader.little<std::uint16_t>();
    const auto device_protocols = reader.little<std::uint16_t>();
    if (!reader.ok()) return std::nullopt;
    return syn_ack{socket_id, {address, port}, device_protocols};
}

std::optional<address_report> parse_address_report(byte_view payload) {
    kx::wire_reader reader(payload);
    const address_v4 first(reader.big<std::uint32_t>());
    const address_v4 candidate(reader.big<std::uint32_t>());
    const auto first_port = reader.little<std::uint16_t>();
    const auto candidate_port = reader.little<std::uint16_t>();
    if (!reader.ok()) return std::nullopt;
    return address_report{{first, first_port}, {candidate, candidate_port}};
}

}  // namespace kx_p2p_v1
