/*
 * Plays a device that reaches clients over punched UDP paths and carries their streams to a TCP
 * service. punch() starts rounds of probe(), which announce the attempt to the servers and probe
 * the client addresses that are known by then. A client's syn turns its sender address into an
 * entry of `paths_`, and its ack ends the attempt. From then on segments are matched to a path by
 * sender and to a stream by conv, while tick() drives the streams and clears away finished ones
 * and silent paths. What clients send is checked through `witness_` on the way.
 */
#include "testbed/v0/device.h"

#include "testbed/v0/tunnel.h"

namespace testbed::v0 {
namespace {

using namespace std::string_literals;

constexpr auto tick_period = 10ms;
constexpr auto probe_period = 50ms;
constexpr auto attempt_limit = 30s;
constexpr auto silence_limit = 60s;

namespace header {
enum { uuid = 2, length = 3 };
}
namespace from_client {
enum { syn = 1, ack = 2, heartbeat = 3, service = 4 };
}
namespace to_client {
enum { probe = 1, syn_ack = 2, heartbeat = 3 };
}

/// The connect code and the window-scale option, whose value follows.
const std::string connect_prefix = "\0\x03\x01"s;
// Three bytes of prefix and one for the option's value, 3 + 1 = 4. The prefix needs its `s`
// suffix, since it begins with a zero byte that would end a C string.
constexpr std::uint32_t connect_size = 4;

bool is_reset(std::string_view datagram) {
    const auto carried = frame::parse(datagram);
    return carried && (carried->kind == tag::segment_to_device || carried->kind == tag::segment_from_device) &&
           carried->rest.size() >= segment::header_size && (segment::parse(carried->rest).flags & segment::reset_flag);
}

}  // namespace

device::device(asio::io_context& io, device_options initial, witness& observer)
    : options(std::move(initial)),
      io_(io),
      witness_(observer),
      port_(io, options.where, 0, std::bind_front(&device::handle_datagram, this)) {
    if (options.port_changing_nat) {
        servers_port_.emplace(io, options.where, 0,
                              [this](std::string_view bytes, const udp::endpoint&) { handle_client_address(bytes); });
    }
    impair(options.link);
    every(io_, tick_period, std::bind_front(&device::tick, this));
}

void device::punch(const punch_offer& offer) {
    attempts_[offer.uuid] = offer;
    awake_from_[offer.uuid] = clock::now() + options.late;
    // The deadline is bound once, so all rounds share it: one at once, then one every 50 ms for up
    // to 30 s.
    const auto round = std::bind_front(&device::probe, this, offer.uuid, clock::now() + attempt_limit);
    round();
    every(io_, probe_period, round);
}

// Resets are spared as long as the loss is below 1; at 1 the link is meant to be dead and they are
// lost as well. Only `port_` is impaired, not the separate port for the servers.
void device::impair(impairment link) {
    if (link.loss < 1) link.spared = is_reset;
    port_.impair(link);
}

void device::send_raw(std::string_view datagram) {
    for (const auto& [client, route] : paths_) port_.send(client, datagram);
}

// Streams that have finished still count until the next tick removes them.
std::size_t device::open_streams() const {
    std::size_t count = 0;
    for (const auto& [client, route] : paths_) count += route.streams.size();
    return count;
}

std::string device::datagram(const std::string& uuid, const std::string& body) {
    return framed(tag::from_device, field(header::uuid, uuid) + field(header::length, body.size()), body);
}

/// One round of an attempt; false when the attempt is over.
bool device::probe(const std::string& uuid, clock::time_point deadline) {
    // Expiry and an ack both end an attempt by erasing it, so the one lookup below notices either
    // and stops the rounds.
    if (clock::now() > deadline) attempts_.erase(uuid);
    const auto found = attempts_.find(uuid);
    if (found == attempts_.end()) return false;
    // With a separate port the servers see another source port than the one the probes leave from,
    // as behind a NAT that changes ports.
    udp_port& to_servers = servers_port_ ? *servers_port_ : port_;
    for (const auto& server : found->second.servers) to_servers.send(server, framed(tag::device_announcement, uuid));
    // A device that is still asleep goes on announcing itself to the servers, but neither probes
    // clients nor answers their syns.
    if (!options.probes || !awake(uuid)) return true;
    for (const auto& client : found->second.client_addresses) {
        port_.send(client, datagram(uuid, field(to_client::probe, field(1, client.address().to_string()))));
    }
    return true;
}

bool device::awake(const std::string& uuid) const {
    const auto found = awake_from_.find(uuid);
    return found == awake_from_.end() || clock::now() >= found->second;
}

void device::handle_datagram(std::string_view bytes, const udp::endpoint& sender) {
    const auto received = frame::parse(bytes);
    if (!witness_.require(received.has_value(), "datagram shorter than its head")) return;
    const auto route = paths_.find(sender);
    if (route != paths_.end()) route->second.last_heard = clock::now();

    if (received->kind == tag::segment_to_device) {
        if (route != paths_.end()) handle_segment(route->second, *received, sender);
    } else if (received->kind == tag::client_address) {
        handle_client_address(bytes);
    } else if (witness_.require(received->kind == tag::to_device, "unknown tag at a device")) {
        handle_message(bytes, *received, sender);
    }
}

// Behind a NAT that changes ports, the only datagrams that reach the servers' port are their answers.
void device::handle_client_address(std::string_view bytes) {
    const auto received = frame::parse(bytes);
    if (!received || received->kind != tag::client_address) return;
    const auto attempt = attempts_.find(std::string(received->head));
    if (attempt != attempts_.end()) attempt->second.client_addresses.insert(read_endpoint(received->rest, 0, 4));
}

void device::handle_message(std::string_view bytes, const frame& received, const udp::endpoint& sender) {
    const fields head(received.head);
    const std::string uuid = head.text(header::uuid);
    const std::size_t length = head.value(header::length);
    // The head states the body's length, and what follows may only be zero bytes. With a length of
    // 40 in 1200 bytes, bytes 40 to 1199 must be zero. The size is compared first, and the substr
    // below stops at the end if the length is too large.
    witness_.require(length <= received.rest.size() && received.rest.find_first_not_of('\0', length) == bytes.npos,
                     "datagram whose body is cut short or followed by more than padding");

    const fields body(received.rest.substr(0, length));
    if (body.has(from_client::syn)) {
        witness_.keep(sent::syn, bytes);
        ++syns_received_;
        if (awake(uuid)) handle_syn(uuid, bytes.size(), sender);
    } else if (body.has(from_client::ack)) {
        witness_.keep(sent::ack, bytes);
        // With `lost_acks` at 2, the first two acks are recorded but have no effect, and the third
        // ends the attempt.
        if (acks_dropped_ < options.lost_acks) {
            ++acks_dropped_;
            return;
        }
        const auto answered = first_syn_acks_.find(uuid);
        // Only the ack that removes the attempt adds a delay, measured from the first syn-ack; a
        // repeated one erases nothing. An ack without an earlier syn-ack ends the attempt but adds
        // no delay.
        if (attempts_.erase(uuid) > 0 && answered != first_syn_acks_.end())
            ack_delays_.push_back(clock::now() - answered->second);
    } else if (witness_.require(body.has(from_client::heartbeat), "unknown message at a device")) {
        witness_.keep(sent::heartbeat, bytes);
        port_.send(sender, datagram(uuid, field(to_client::heartbeat, "")));
    }
}

void device::handle_syn(const std::string& uuid, std::size_t datagram_size, const udp::endpoint& sender) {
    const auto attempt = attempts_.find(uuid);
    // Once an ack or the deadline has ended the attempt, late syns get no answer.
    if (attempt == attempts_.end()) return;
    witness_.require(datagram_size >= attempt->second.mtu, "probe that is not padded to the MTU");
    // The port may have been another attempt's, even another process's, whose stream numbers begin at 1 too.
    if (path& route = paths_[sender]; route.uuid != uuid) {
        // The old streams are ended before the assignment drops them. A repeated syn with the same
        // uuid does not come here and leaves its streams alone.
        for (const auto& [conv, stream] : route.streams) stream->end();
        route = {.uuid = uuid, .mtu = attempt->second.mtu};
    }
    const std::string syn_ack = datagram(uuid, field(to_client::syn_ack, service_offer(options.services)));
    port_.send(sender, syn_ack);
    // Every syn is answered directly above, but try_emplace succeeds only for the first of a uuid.
    // So the time of the first answer is kept and at most one repetition runs, until the attempt
    // is gone.
    if (!first_syn_acks_.try_emplace(uuid, clock::now()).second || !options.repeats_syn_ack) return;
    every(io_, probe_period, [this, uuid, sender, syn_ack] {
        if (!attempts_.contains(uuid)) return false;
        port_.send(sender, syn_ack);
        return true;
    });
}

void device::handle_segment(path& route, const frame& received, const udp::endpoint& sender) {
    const std::size_t size = received.rest.size();
    if (!witness_.require(size >= segment::header_size && size <= route.mtu, "segment of a wrong size")) return;
    witness_.largest_segment = std::max(witness_.largest_segment, size);

    const auto incoming = segment::parse(received.rest);
    if (incoming.flags & segment::control_flag) {
        witness_.keep(sent::stream_syn, std::string(received.whole).append(received.rest));
        const bool named = fields(received.head).text(1) == route.uuid;
        if (witness_.require(named, "connect segment without the attempt's uuid"))
            accept_stream(route, incoming, sender);
        return;
    }
    witness_.require(received.head.empty(), "ordinary segment with a head");
    if (const auto found = route.streams.find(incoming.conv); found != route.streams.end()) {
        found->second->receive(incoming);
    } else if (incoming.flags & segment::reset_flag) {
        ++stray_resets_;
    } else if (!incoming.payload.empty()) {
        // Data for an unknown stream is answered with a reset, so that the client stops repeating
        // it. Bare acks are ignored and resets only counted, so a reset is never answered with
        // another.
        send_segment(sender, {.conv = incoming.conv, .seq = 1, .ack = 1, .flags = segment::reset_flag});
    }
}

/// The client speaks first on every stream and repeats its connect segment until it is answered, so the answer needs no
/// timer.
void device::accept_stream(path& route, const segment& syn, const udp::endpoint& sender) {
    const bool well_formed = syn.seq == 0 && syn.ack == 0 && syn.payload == connect_prefix + '\0';
    if (!witness_.require(well_formed, "malformed connect segment")) return;
    // `used_convs` remembers numbers even after their streams are removed. A repeated connect
    // segment therefore gets the answer below again, but opens no second stream or tunnel, and a
    // late one does not revive a finished stream.
    if (route.used_convs.insert(syn.conv).second) {
        const stream_rules rules{.mtu = route.mtu, .handshake_size = connect_size, .overshoots_window = false};
        const auto send = std::bind_front(&device::send_segment, this, sender);
        route.streams[syn.conv] = channel::make<reliable_stream>(io_, syn.conv, rules, send);
        open_tunnel(io_, route.streams[syn.conv], std::bind_front(&device::handle_service_choice, this));
    }
    if (options.before_answering_connect) options.before_answering_connect(syn.conv);
    // The ack of 4 covers the client's whole connect payload, and `tsecr` returns its timestamp.
    send_segment(sender, {.conv = syn.conv,
                          .ack = connect_size,
                          .flags = segment::control_flag,
                          .window = reliable_stream::receive_room,
                          .tsecr = syn.tsval,
                          .payload = connect_prefix + static_cast<char>(options.window_scale)});
}

std::optional<tcp::endpoint> device::handle_service_choice(const frame& choice) {
    witness_.keep(sent::stream_service, choice.whole);
    const std::string name = fields(choice.head).nested(from_client::service).text(1);
    // The name is only checked against the offered ones; it does not choose the target, which is
    // `options.service` for all of them.
    witness_.require(choice.kind == tag::stream_service && std::ranges::count(options.services, name) > 0,
                     "stream that does not begin with an offered service");
    return options.service;
}

void device::send_segment(const udp::endpoint& to, const segment& outgoing) {
    head_.assign(framed(tag::segment_from_device, ""));
    outgoing.append_header(head_);
    // The port copies head and payload before it returns, so `head_` can be reused for the next
    // segment and the payload need not live longer.
    port_.send(to, head_, outgoing.payload);
}

bool device::tick() {
    // Both passes use this one moment, so exactly the paths whose streams are ended in the loop
    // are erased after it. A path last heard 61 s ago goes, one heard 59 s ago stays.
    const auto heard_since = clock::now() - silence_limit;
    for (auto& [client, route] : paths_) {
        for (const auto& [conv, stream] : route.streams)
            route.last_heard < heard_since ? stream->end() : stream->tick();
        std::erase_if(route.streams, [](const auto& entry) { return entry.second->finished(); });
    }
    std::erase_if(paths_, [&](const auto& entry) { return entry.second.last_heard < heard_since; });
    return true;
}

}  // namespace testbed::v0
