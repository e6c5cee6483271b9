#include "testbed/v0/service.h"

#include <fmt/format.h>

namespace testbed::v0 {
namespace {

constexpr std::string_view regions = "abcdefghij";
constexpr std::uint32_t first_sid = 5;
constexpr int servers_of_each_kind = 2;
constexpr std::uint32_t relay_delay_seconds = 60;

namespace address {
enum { ip = 1, port = 2, delay = 3 };
}
namespace turn_info {
enum { servers = 1, token = 2, report_log = 4 };
}
namespace punch_req {
enum { candidate = 2 };
}
namespace punch_rep {
enum { candidate = 1, uuid = 2, heartbeat_interval = 4, fast_syn = 5, stun = 6, report_log = 7, mtu = 8, token = 9 };
}
namespace stun {
enum { hosts = 1, resend_delays = 2 };
}

std::string route_host(char region) {
    return fmt::format("iotr{}.service.test", region);
}

/// The site's next address, where port 443 is still free.
site neighbour_of(const site& where) {
    return {asio::ip::address_v4(asio::ip::make_address_v4(where.address).to_uint() + 1).to_string(), where.network};
}

std::string server_list(int number, const std::vector<listed_server>& servers) {
    std::string list;
    for (const auto& server : servers) {
        list += field(number, field(address::ip, server.host) + field(address::port, server.port) +
                                  field(address::delay, server.delay));
    }
    return list;
}

std::string candidate_field(const udp::endpoint& endpoint) {
    return field(punch_rep::candidate, server_list(1, {{endpoint.address().to_string(), endpoint.port()}}));
}

std::set<udp::endpoint> read_candidate(const fields& candidate) {
    std::set<udp::endpoint> endpoints;
    for (const auto& element : candidate.texts(1)) {
        const fields endpoint(element);
        endpoints.emplace(asio::ip::make_address(endpoint.text(address::ip)),
                          static_cast<std::uint16_t>(endpoint.value(address::port)));
    }
    return endpoints;
}

}  // namespace

std::string service::route_list_url(char region) {
    return route_host(region) + "/route.json";
}

service::service(bed& host) : signalling(host.io(), neighbour_of(host.where()), seen), bed_(host) {
    const site& where = bed_.where();
    for (int i = 0; i < servers_of_each_kind; ++i) {
        const auto& relay = relay_servers.emplace_back(bed_.io(), where, relay_offers_, seen);
        relay_answer.servers.push_back({where.address, relay.endpoint().port(), relay_delay_seconds});
        const auto& punch = punch_servers_.emplace_back(bed_.io(), where, seen);
        punch_answer.servers.push_back({where.address, punch.endpoint().port()});
    }
    for (const char region : regions) {
        add_host(route_host(region), where.address);
        publish_routes(region, first_sid, {{"qd", signalling_host}, {"wv", signalling_host}});
    }
    add_host(signalling_host, neighbour_of(where).address);
    signalling.listener().default_host = signalling_host;
    signalling.route(topics::relay, std::bind_front(&service::answer_relay_request, this));
    signalling.route(topics::punch, std::bind_front(&service::answer_punch_request, this));
}

device& service::add_device(device_options options) {
    signalling.set_presence(options.id, presence::online);
    return devices_.try_emplace(options.id, bed_.io(), options, seen).first->second;
}

void service::publish_routes(char region, std::uint32_t sid,
                             const std::map<std::string, std::string>& hosts_by_prefix) {
    Json::Value list;
    list["id"] = sid;
    for (const auto& [prefix, host] : hosts_by_prefix) list[prefix] = host;
    bed_.web().answer(route_list_url(region), {200, json_text(list)});
}

void service::answer_relay_request(const request& call, const signalling_server::responder& reply) {
    const device* target = find_device(call);
    if (!target || !target->options.relay) return reply(topics::relay, field(turn_info::token, "none"));
    const std::string token = "relay-" + std::to_string(relay_offers_.size() + 1);
    relay_offers_[token] = target;
    reply(topics::relay, server_list(turn_info::servers, relay_answer.servers) + field(turn_info::token, token) +
                             field(turn_info::report_log, relay_answer.report_log));
}

void service::answer_punch_request(const request& call, const signalling_server::responder& reply) {
    device* target = find_device(call);
    if (!target || !target->options.punch) return;
    punch_offer offer{.uuid = "punch-" + std::to_string(++punch_requests_),
                      .servers = {},
                      .client_addresses = read_candidate(call.body.nested(punch_req::candidate)),
                      .mtu = usable_mtu(punch_answer.mtu, frame::prefix_size)};
    for (const auto& server : punch_servers_) offer.servers.push_back(server.endpoint());
    target->punch(offer);

    const announced when = target->options.address;
    const std::string candidate = candidate_field(target->endpoint());
    reply(topics::punch, (when == announced::in_answer ? candidate : "") + punch_answer_body(offer.uuid));
    if (when == announced::afterwards) reply(topics::candidates, candidate + field(punch_rep::uuid, offer.uuid));
}

device* service::find_device(const request& call) {
    const auto found = devices_.find(call.body.text(1));
    return found == devices_.end() ? nullptr : &found->second;
}

std::string service::punch_answer_body(const std::string& uuid) const {
    std::string delays;
    for (const auto delay : punch_answer.resend_delays) delays += varint(delay);
    return field(punch_rep::uuid, uuid) + field(punch_rep::heartbeat_interval, punch_answer.heartbeat_interval) +
           field(punch_rep::fast_syn, 1) +
           field(punch_rep::stun, server_list(stun::hosts, punch_answer.servers) + field(stun::resend_delays, delays)) +
           field(punch_rep::report_log, punch_answer.report_log) + field(punch_rep::mtu, punch_answer.mtu) +
           field(punch_rep::token, punch_server::token_for(uuid));
}

}  // namespace testbed::v0
