#include "testbed/v1/device_udp.h"

#include "testbed/v1/punch_server.h"

namespace testbed::v1 {
namespace {

constexpr auto tick_period = 10ms;
constexpr auto probe_period = 50ms;
constexpr auto attempt_limit = 30s;
constexpr auto silence_limit = 60s;

/// The socket id, the address and the port, which the answer to a syn repeats.
constexpr std::size_t syn_echo_size = 10;

// Against a NAT with random ports one side opens many mappings and the other tries many ports. With 256 and 8000 of
// 64512, the chance that none meet is about 1 in 10^14.
constexpr std::size_t extra_sockets = 256;
constexpr std::size_t ports_to_sweep = 8000;
constexpr std::size_t ports_per_probe = 200;
constexpr std::size_t lowest_mapped_port = 1024;

bool is_reset(std::string_view datagram) {
    return datagram.size() >= envelope_size + segment::header_size && type_of(datagram) == type::segment &&
           (segment::parse(datagram.substr(envelope_size)).flags & segment::reset_flag);
}

}  // namespace

device_udp::device_udp(asio::io_context& io, site where, witness& observer, stream_handler on_stream)
    : io_(io), where_(std::move(where)), witness_(observer), on_stream_(std::move(on_stream)) {
    open_port();
    every(io_, tick_period, [this] {
        tick();
        return true;
    });
}

void device_udp::punch(const punch_offer& offer) {
    if (late_ > 0s && !up_at_) up_at_ = clock::now() + late_;
    probe(attempts_[offer.random] = {offer, clock::now() + attempt_limit});
    every(io_, probe_period, [this, random = offer.random] {
        const auto found = attempts_.find(random);
        if (found != attempts_.end() && clock::now() < found->second.deadline) {
            probe(found->second);
            return true;
        }
        attempts_.erase(random);
        return false;
    });
}

void device_udp::impair(impairment link) {
    if (link.loss < 1) link.spared = is_reset;
    ports_.front().impair(link);
}

void device_udp::come_up_late(clock::duration late, bool heard_by_servers) {
    late_ = late;
    heard_by_servers_while_down_ = heard_by_servers;
}

void device_udp::send_raw(std::string_view datagram) {
    for (const auto& [key, route] : paths_) {
        if (route.chosen) key.first->send(key.second, datagram);
    }
}

std::vector<udp::endpoint> device_udp::clients() const {
    std::vector<udp::endpoint> addresses;
    for (const auto& [key, route] : paths_) {
        if (route.chosen) addresses.push_back(key.second);
    }
    return addresses;
}

std::vector<std::shared_ptr<reliable_stream>> device_udp::streams() const {
    std::vector<std::shared_ptr<reliable_stream>> open;
    for (const auto& [key, route] : paths_) {
        for (const auto& [conv, stream] : route.streams) open.push_back(stream);
    }
    return open;
}

void device_udp::open_port() {
    ports_.emplace_back(io_, where_, 0, [this, index = ports_.size()](auto datagram, const auto& sender) {
        handle_datagram(ports_[index], datagram, sender);
    });
}

void device_udp::handle_datagram(udp_port& port, std::string_view datagram, const udp::endpoint& sender) {
    if (!witness_.require(datagram.size() >= envelope_size, "datagram shorter than an envelope")) return;
    const type kind = type_of(datagram);
    if (!up()) {
        if (kind == type::syn) syns_while_down_.push_back(clock::now());
        if (!heard_by_servers_while_down_ || kind != type::addresses) return;
    }
    const auto payload = datagram.substr(envelope_size);
    const std::size_t stated_size = read_little_endian(datagram, 1, 4);
    if (!witness_.require(stated_size == (kind == type::segment ? 0 : payload.size()), "wrong datagram length")) return;

    const path_key from{&port, sender};
    if (kind == type::addresses) return handle_addresses(payload);
    if (kind == type::syn) return handle_syn(from, payload);
    if (!witness_.require(kind == type::heartbeat || kind == type::segment, "unknown datagram type")) return;

    const auto found = paths_.find(from);
    if (found == paths_.end()) return;
    path& route = found->second;
    route.last_heard = clock::now();
    if (!std::exchange(route.chosen, true)) attempts_.erase(route.random);
    if (kind == type::segment) return handle_segment(from, route, payload);
    witness_.saw(kind, payload);
    port.send(sender, message(type::heartbeat));
}

void device_udp::handle_addresses(std::string_view payload) {
    const auto found = attempts_.find(read_little_endian(payload, 12, 8));
    if (found == attempts_.end()) return;
    found->second.own_addresses.insert(read_endpoint(payload, 0, 8));
    found->second.client_addresses.insert(read_endpoint(payload, 4, 10));
}

void device_udp::handle_syn(const path_key& from, std::string_view payload) {
    if (!witness_.require(payload.size() > syn_echo_size, "syn without a uuid")) return;
    witness_.saw(type::syn, payload);
    for (const auto& [random, search] : attempts_) {
        if (search.offer.uuid != payload.substr(syn_echo_size)) continue;
        path& route = paths_[from];
        route.chosen = route.chosen && route.random == random;
        route.random = random;
        route.mtu = search.offer.mtu;
        route.last_heard = clock::now();
        const std::string echoed(payload.substr(0, syn_echo_size));
        from.first->send(from.second, message(type::syn_ack, echoed + little_endian(search.offer.services, 2)));
    }
}

void device_udp::handle_segment(const path_key& from, path& route, std::string_view bytes) {
    if (!witness_.require(bytes.size() >= segment::header_size, "segment shorter than its header")) return;
    witness_.require(bytes.size() <= route.mtu, "segment longer than the MTU");
    witness_.largest_segment = std::max(witness_.largest_segment, bytes.size());

    const auto received = segment::parse(bytes);
    const bool opens = received.seq == 0 && received.ack == 0 && !received.payload.empty();
    if (opens && route.used_convs.insert(received.conv).second) {
        witness_.saw(type::segment, bytes);
        const auto send = std::bind_front(&device_udp::send_segment, this, from);
        on_stream_(route.streams[received.conv] =
                       channel::make<reliable_stream>(io_, received.conv, stream_rules{route.mtu}, send));
    }
    if (const auto found = route.streams.find(received.conv); found != route.streams.end()) {
        found->second->receive(received);
    } else {
        ++stray_segments_;
        if (received.flags & segment::reset_flag) ++stray_resets_;
    }
}

void device_udp::send_segment(const path_key& to, const segment& outgoing) {
    head_.assign(envelope(type::segment, 0));
    outgoing.append_header(head_);
    to.first->send(to.second, head_, outgoing.payload);
}

void device_udp::probe(attempt& search) {
    if (up() || heard_by_servers_while_down_) {
        for (const auto& server : search.offer.servers) {
            ports_.front().send(server, punch_server::device_verify_code(search.offer.random));
        }
    }
    if (up() && probing_) probe_clients(search);
}

void device_udp::probe_clients(attempt& search) {
    udp_port& main_port = ports_.front();
    const bool own_ports_random = search.own_addresses.size() > 1;
    const bool client_ports_random = search.client_addresses.size() > 1;
    if (own_ports_random && !client_ports_random) {
        while (ports_.size() <= extra_sockets) open_port();
    }
    for (const auto& client : search.client_addresses) {
        for (udp_port& port : ports_) port.send(client, message(type::probe));
    }
    if (client_ports_random && !own_ports_random) {
        for (std::size_t i = 0; i < ports_per_probe; ++i) {
            const auto port = static_cast<std::uint16_t>(lowest_mapped_port + search.swept_ports++ % ports_to_sweep);
            main_port.send({search.client_addresses.begin()->address(), port}, message(type::probe));
        }
    }
}

void device_udp::tick() {
    const auto silent = [now = clock::now()](const auto& entry) {
        return now - entry.second.last_heard > silence_limit;
    };
    for (auto& entry : paths_) {
        auto& streams = entry.second.streams;
        for (const auto& [conv, stream] : streams) silent(entry) ? stream->end() : stream->tick();
        std::erase_if(streams, [](const auto& stream) { return stream.second->finished(); });
    }
    std::erase_if(paths_, silent);
}

}  // namespace testbed::v1
