#include "testbed/v0/punch_server.h"

namespace testbed::v0 {
namespace {

namespace header {
enum { via = 1, length = 2 };
}
namespace member {
enum { candidate = 1, ack = 2 };
}
/// Both members begin with the uuid; the rest is a token from the client and addresses to it.
constexpr int uuid_field = 1;
constexpr int token_field = 2;
constexpr int address_field = 2;

}  // namespace

punch_server::punch_server(asio::io_context& io, const site& where, witness& observer)
    : witness_(observer), port_(io, where, 0, std::bind_front(&punch_server::handle_datagram, this)) {}

std::string punch_server::report(const std::string& uuid, const std::vector<std::string>& addresses,
                                 std::optional<std::uint32_t> via) {
    std::string candidate = field(uuid_field, uuid);
    for (const auto& address : addresses) candidate += field(address_field, address);
    const std::string body = field(member::candidate, candidate);
    const std::string named = via ? field(header::via, little_endian(*via, 4)) : "";
    return framed(tag::from_punch_server, named + field(header::length, body.size()), body);
}

void punch_server::handle_datagram(std::string_view bytes, const udp::endpoint& sender) {
    const auto received = frame::parse(bytes);
    if (received && received->kind == tag::device_announcement) {
        const std::string uuid(received->head);
        meetings_[uuid].device = sender;
        return introduce(uuid);
    }
    const bool well_formed = received && received->kind == tag::to_punch_server &&
                             fields(received->head).value(header::length) == received->rest.size();
    if (!witness_.require(well_formed, "malformed datagram at a punch server")) return;

    const fields body(received->rest);
    if (body.has(member::candidate)) {
        witness_.keep(sent::announcement, bytes);
        handle_announcement(body.nested(member::candidate), sender);
    } else if (witness_.require(body.has(member::ack), "unknown message at a punch server")) {
        witness_.keep(sent::punch_server_ack, bytes);
        meetings_[body.nested(member::ack).text(uuid_field)].client_informed = true;
    }
}

void punch_server::handle_announcement(const fields& announcement, const udp::endpoint& sender) {
    const std::string uuid = announcement.text(uuid_field);
    if (!witness_.require(announcement.text(token_field) == token_for(uuid), "wrong punch token")) return;
    meetings_[uuid].client = sender;
    introduce(uuid);
}

void punch_server::introduce(const std::string& uuid) {
    const meeting& peers = meetings_[uuid];
    if (!peers.client || !peers.device) return;
    port_.send(*peers.device, framed(tag::client_address, uuid, packed_endpoint(*peers.client)));
    if (!peers.client_informed) port_.send(*peers.client, report(uuid, {packed_endpoint(*peers.device)}));
}

}  // namespace testbed::v0
