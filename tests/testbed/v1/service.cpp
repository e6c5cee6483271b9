/*
 * Plays the whole service side of a test bed: it publishes the address and region lists, starts
 * the relay and punch servers, and answers the signalling calls that pair a client with a device.
 * A relay call files an offer under a random number, by which the relay servers later find the
 * device. A punch call instead passes its offer straight to the device's UDP side and may be
 * answered twice. Answer bodies are copied from public templates for each call, so a test can
 * change a template between calls.
 */
#include "testbed/v1/service.h"

namespace testbed::v1 {
namespace {

constexpr std::string_view regions = "macx";
constexpr int servers_of_each_kind = 2;
// Multiplied by the server's index: the first relay states a time of 0, the second 2000.
constexpr int second_relay_delay_ms = 2000;

constexpr const char* relay_settings = R"({
    "create_time": 15000, "free_heartbeat_time": 40000, "free_heartbeat_timeout": 60000,
    "work_heartbeat_time": 1000, "work_heartbeat_timeout": 5000, "report_log": false, "id": "relay-client"})";

constexpr const char* punch_settings = R"({
    "retransmit": [100, 200], "mtu_size": 1400, "create_time": 15000, "pair_timeout": 5000, "heartbeat_time": 1000,
    "dev_heartbeat_timeout": 60000, "client_heartbeat_timeout": 15000, "work_heartbeat_timeout": 5000,
    "send_packet_us": 200, "times_per_ip": 2000, "socket_number": 0, "report_log": false, "max_punch_same": 2,
    "max_stream_per_stun": -1, "easy_punch_count_same_time": 32, "batch_punch_interval_time": 60,
    "recv_buf_per_stream": 2097152})";

template <class Endpoint>
Json::Value address_json(const Endpoint& endpoint) {
    Json::Value address;
    address["ip"] = endpoint.address().to_string();
    address["port"] = endpoint.port();
    return address;
}

/// The client reads the low 32 bits of the number, so -1 is a large one.
std::size_t stated_mtu(const Json::Value& answer) {
    const Json::Value& stated = answer["mtu_size"];
    // A size of -1 becomes 4294967295; one that is missing or has a fraction counts as 0.
    return stated.isIntegral() ? static_cast<std::uint32_t>(stated.asLargestInt()) : 0;
}

/// Gives the body of the n-th answer of a kind the uuid of a session of its own, and returns the uuid that a peer
/// compares. A peer finds a session by its uuid, so a text that the body names already is only the form that every
/// answer's uuid takes, followed by n as "relay-" and "punch-" are.
std::string name_session(Json::Value& body, const std::string& kind, std::uint64_t number) {
    // For the third relay answer, a body without a uuid gets "relay-3" and one that names "abc"
    // gets "abc3". An empty text is left and returned as it is; a uuid that is no text is left
    // too, but the peer then compares "relay-3".
    const std::string usual = kind + "-" + std::to_string(number);
    Json::Value& uuid = body["uuid"];
    if (uuid.isNull()) {
        uuid = usual;
    } else if (uuid.isString() && !uuid.asString().empty()) {
        uuid = uuid.asString() + std::to_string(number);
    }
    return uuid.isString() ? uuid.asString() : usual;
}

// A random number that the body names already is kept. The offer is still filed under
// `random_base` + n, so the two then differ.
std::string answer_body(Json::Value body, std::uint64_t random) {
    if (!body.isMember("random")) body["random"] = Json::UInt64{random};
    return json_text(body);
}

}  // namespace

// `seen` is declared before `signalling` and the server deques, so it exists when they take their
// reference to it.
service::service(bed& host)
    : signalling(host.io(), host.where(), router, host.web(), seen),
      relay_answer(parse_json(relay_settings)),
      punch_answer(parse_json(punch_settings)),
      punch_refusal(parse_json(R"({"after_try": 3600000})")),
      bed_(host) {
    // A deque leaves its elements in place as it grows, which the relay servers need: their
    // listeners call back through `this`.
    for (int i = 0; i < servers_of_each_kind; ++i) {
        const auto& relay = relay_servers.emplace_back(bed_.io(), bed_.where(), relay_offers_, seen);
        relay_answer["server_list"].append(address_json(relay.endpoint()))["time"] = i * second_relay_delay_ms;
        const auto& punch = punch_servers_.emplace_back(bed_.io(), bed_.where(), seen);
        punch_answer["server_list"].append(address_json(punch.endpoint()));
    }
    // Comes after the signalling server is up, because the lists state its port.
    publish_lists();
    bed_.web().route(router + "/usr/wake_up", std::bind_front(&service::wake, this));
    signalling.route("/iot/p2p/relay", std::bind_front(&service::answer_relay_call, this));
    signalling.route("/iot/p2p/punch", std::bind_front(&service::answer_punch_call, this));
    // Reports await no answer, and a service may give none.
    for (const char* report : {"/iot/p2p/relay/log", "/iot/p2p/punch/log", "/iot/p2p/punch/result"}) {
        signalling.route(report, [](const request&, const signalling_server::responder&) {});
    }
}

// The id is copied before `options` is moved from. Adding an id twice returns the first device and
// drops the new options. An id of fewer than three characters throws in `set_presence`, before a
// device is made.
device& service::add_device(device_options options) {
    const std::string id = options.id;
    signalling.set_presence(id, presence::online);
    return devices_.try_emplace(id, bed_.io(), std::move(options), seen).first->second;
}

void service::answer_relay_call(const request& call, const signalling_server::responder& reply) {
    device* target = find_device(call.head["did"].asString());
    if (!target || !target->options.relay) return reply("no_relay", "");
    // Offers are never removed, so the map's size counts the answers given; the first has the
    // number `random_base` + 1. A refused call uses up no number.
    const std::uint64_t number = relay_offers_.size() + 1;
    Json::Value body = relay_answer;
    // Filed before the reply goes out, so that a client which connects at once finds its offer.
    relay_offers_[random_base + number] = {target, name_session(body, "relay", number)};
    reply("ok", answer_body(std::move(body), random_base + number));
}

void service::answer_punch_call(const request& call, const signalling_server::responder& reply) {
    device* target = find_device(call.head["did"].asString());
    if (!target || !target->options.punch) return reply("ok", json_text(punch_refusal));
    // The answer's number is taken after the delay, so punch answers are numbered in the order in
    // which they are made, not in which the calls came.
    after(bed_.io(), target->options.punch_delay, [=, this] { offer_punch(*target, reply); });
}

void service::offer_punch(device& target, const signalling_server::responder& reply) {
    // Unlike relay offers, punch offers are not kept here, hence a counter of their own.
    const std::uint64_t number = ++punch_calls_;
    Json::Value body = punch_answer;
    punch_offer offer{.uuid = name_session(body, "punch", number),
                      .random = random_base + number,
                      .servers = {},
                      .mtu = usable_mtu(stated_mtu(punch_answer), envelope_size),
                      .services = target.options.services};
    for (const auto& server : punch_servers_) offer.servers.push_back(server.endpoint());
    // The device is told first, so it knows the session before the client can act on the answer.
    target.udp_side().punch(offer);
    reply("ok", answer_body(std::move(body), offer.random));
    if (!candidate_answer.isNull()) return reply("ok", json_text(candidate_answer));

    // Stays null unless an address is appended, and then no second answer is sent.
    Json::Value candidates;
    for (const auto& other : target.options.other_addresses) candidates["candidate"].append(address_json(other));
    if (target.options.announces_address) candidates["candidate"].append(address_json(target.udp_side().endpoint()));
    if (!candidates.isNull()) reply("ok", json_text(candidates));
}

void service::publish_lists() {
    Json::Value addresses;
    addresses["ip_list"].append(bed_.where().address);
    addresses["port"] = signalling.listener().endpoint().port();
    // All regions share one address and port and differ by name alone: for 'm' the host is
    // "p2pm.router.test", whose fourth character the signalling server reads back as the region.
    for (const char region : regions) {
        const std::string host = std::string("p2p") + region + "." + router;
        add_host(host, bed_.where().address);
        bed_.web().answer(host + "/out", {200, json_text(addresses)});
    }
    add_host("info." + router, bed_.where().address);
    bed_.web().answer("info." + router + "/platform/regions.json",
                      {200, R"({"refresh_hours": 24, "regions": ["a", "c", "m"]})"});
}

// An unknown device also gets status 200, with the failure in the body, and its presence stays as
// it was. For a known one the reply is handed over before the new presence is pushed.
void service::wake(const http_request& wake_up, const web_server::responder& reply) {
    const std::string id = wake_up.header("x-did");
    if (!find_device(id)) return reply({200, R"({"result": "unknown_device"})"});
    reply({200, R"({"result": "success"})"});
    signalling.set_presence(id, presence::online);
}

// The pointer outlives later additions, since a map does not move its elements; offers and delayed
// punch answers rely on that.
device* service::find_device(const std::string& id) {
    const auto found = devices_.find(id);
    return found == devices_.end() ? nullptr : &found->second;
}

}  // namespace testbed::v1
