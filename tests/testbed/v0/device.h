#pragma once

#include "testbed/reliable_stream.h"
#include "testbed/udp_port.h"
#include "testbed/v0/wire.h"

namespace testbed::v0 {

/// Where the signalling service names the device's own address, as it does for one in the client's network.
enum class announced { never, in_answer, afterwards };

struct device_options {
    std::string id;
    /// The TCP service that every tunnel is connected to, when its first bytes come.
    tcp::endpoint service;
    /// When false, relay requests get an empty list of servers.
    bool relay = true;
    /// When false, punch requests get no answer.
    bool punch = true;
    /// Whether it sends probes of its own while punching; without them it gets through no NAT.
    bool probes = true;
    /// Whether it repeats its answer to a probe at the pace of its probes until the client acknowledges it.
    bool repeats_syn_ack = false;
    /// How many of the client's Acks are lost on the way to it, the first ones.
    std::size_t lost_acks = 0;
    /// As behind a NAT that gives each destination a port of its own: the punch servers see it at another port than
    /// the one from which it probes and answers, and what is sent to that port is dropped.
    bool port_changing_nat = false;
    announced address = announced::never;
    /// How long after it is offered an attempt it stays deaf to its clients and sends them nothing, as a device that is
    /// slow to start or whose link wakes up late. Its punch servers hear from it meanwhile.
    clock::duration late = {};
    std::vector<std::string> services = {"http", "https", "media"};
    /// Sent on a relay in one piece with the offer of services, as the first bytes for the application.
    std::string relay_greeting = {};
    /// What its streams claim when they connect. The windows that they announce are not scaled to match.
    std::uint8_t window_scale = 0;
    impairment link = {};
    site where = {};
    /// Runs with the stream's conv just before it answers a connect segment.
    std::function<void(std::uint32_t conv)> before_answering_connect = {};
};

/// What the signalling service tells a device when a client wants to punch.
struct punch_offer {
    std::string uuid;
    std::vector<udp::endpoint> servers;
    /// Where the client listens by its own word, and later also where the punch servers see it.
    std::set<udp::endpoint> client_addresses;
    std::size_t mtu = 0;
};

/// A device's UDP side: it punches toward its clients and connects each stream that they open to a real TCP service.
/// Over a relay the relay server speaks for it, from `options`.
class device {
public:
    device(asio::io_context& io, device_options initial, witness& observer);

    const udp::endpoint& endpoint() const { return port_.endpoint(); }
    void punch(const punch_offer& offer);

    /// Resets are never lost: no side repeats one, so the stream would stay open for a quarter of an hour.
    void impair(impairment link);
    /// Sends `datagram` to every client whose probe was answered.
    void send_raw(std::string_view datagram);
    std::size_t open_streams() const;
    /// The probes that came from clients, heard or not.
    std::size_t syns_received() const { return syns_received_; }
    /// The resets that came for streams it does not have.
    std::size_t stray_resets() const { return stray_resets_; }
    /// For each attempt that was acknowledged, the time from its first answer to a probe to the client's Ack.
    const std::vector<clock::duration>& ack_delays() const { return ack_delays_; }

    /// A datagram from a device with `body` in it, for the attempt `uuid`.
    static std::string datagram(const std::string& uuid, const std::string& body);

    device_options options;

private:
    struct path {
        std::string uuid;
        std::size_t mtu = 0;
        clock::time_point last_heard = clock::now();
        std::map<std::uint32_t, std::shared_ptr<reliable_stream>> streams = {};
        /// A late copy of a stream's connect segment must not open it again.
        std::set<std::uint32_t> used_convs = {};
    };

    bool probe(const std::string& uuid, clock::time_point deadline);
    bool awake(const std::string& uuid) const;
    void handle_datagram(std::string_view bytes, const udp::endpoint& sender);
    void handle_client_address(std::string_view bytes);
    void handle_message(std::string_view bytes, const frame& received, const udp::endpoint& sender);
    void handle_syn(const std::string& uuid, std::size_t datagram_size, const udp::endpoint& sender);
    void handle_segment(path& route, const frame& received, const udp::endpoint& sender);
    void accept_stream(path& route, const segment& syn, const udp::endpoint& sender);
    std::optional<tcp::endpoint> handle_service_choice(const frame& choice);
    void send_segment(const udp::endpoint& to, const segment& outgoing);
    bool tick();

    asio::io_context& io_;
    witness& witness_;
    udp_port port_;
    /// Where the punch servers see it, when that is not `port_`.
    std::optional<udp_port> servers_port_;
    std::map<std::string, punch_offer> attempts_;
    std::map<std::string, clock::time_point> awake_from_;
    std::size_t syns_received_ = 0;
    std::size_t stray_resets_ = 0;
    std::map<std::string, clock::time_point> first_syn_acks_;
    std::size_t acks_dropped_ = 0;
    std::vector<clock::duration> ack_delays_;
    std::map<udp::endpoint, path> paths_;
    std::string head_;
};

}  // namespace testbed::v0
