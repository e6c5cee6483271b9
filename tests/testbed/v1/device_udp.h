#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>

#include "testbed/reliable_stream.h"
#include "testbed/udp_port.h"
#include "testbed/v1/witness.h"

namespace testbed::v1 {

/// What the signalling service tells a device when a client wants to punch.
struct punch_offer {
    std::string uuid;
    std::uint64_t random = 0;
    std::vector<udp::endpoint> servers;
    std::size_t mtu = 0;
    std::uint16_t services = 0;
};

/// A device's UDP side: it punches toward its clients and takes the streams that they open.
class device_udp {
public:
    using stream_handler = std::function<void(const std::shared_ptr<reliable_stream>&)>;

    device_udp(asio::io_context& io, site where, witness& observer, stream_handler on_stream);

    const udp::endpoint& endpoint() const { return ports_.front().endpoint(); }
    void punch(const punch_offer& offer);

    /// Resets are never lost: no side repeats one, so the stream would stay open for a quarter of an hour.
    void impair(impairment link);
    /// Makes the device come up `late` after the first punch offer, as a slow device or a link that wakes up: until
    /// then it takes nothing from the clients and sends them nothing, and the punch servers hear from it only if
    /// `heard_by_servers`.
    void come_up_late(clock::duration late, bool heard_by_servers);
    /// A device that does not probe the clients that the punch servers report only answers their syns.
    void set_probing(bool probing) { probing_ = probing; }
    /// When each syn came that found the device not yet up.
    const std::vector<clock::time_point>& syns_while_down() const { return syns_while_down_; }
    /// Sends `datagram` on every punched path.
    void send_raw(std::string_view datagram);
    /// The addresses of the clients with a punched path.
    std::vector<udp::endpoint> clients() const;
    std::vector<std::shared_ptr<reliable_stream>> streams() const;
    /// The segments that came for streams it does not have, and how many of them were resets.
    std::size_t stray_segments() const { return stray_segments_; }
    std::size_t stray_resets() const { return stray_resets_; }

private:
    struct attempt {
        punch_offer offer;
        clock::time_point deadline;
        std::set<udp::endpoint> own_addresses = {};
        std::set<udp::endpoint> client_addresses = {};
        std::size_t swept_ports = 0;
    };
    struct path {
        std::uint64_t random = 0;
        std::size_t mtu = 0;
        bool chosen = false;
        clock::time_point last_heard;
        std::map<std::uint32_t, std::shared_ptr<reliable_stream>> streams;
        /// A late copy of a stream's first segment must not open it again.
        std::set<std::uint32_t> used_convs;
    };
    using path_key = std::pair<udp_port*, udp::endpoint>;

    void open_port();
    void handle_datagram(udp_port& port, std::string_view datagram, const udp::endpoint& sender);
    void handle_addresses(std::string_view payload);
    void handle_syn(const path_key& from, std::string_view payload);
    void handle_segment(const path_key& from, path& route, std::string_view bytes);
    void send_segment(const path_key& to, const segment& outgoing);
    bool up() const { return !up_at_ || clock::now() >= *up_at_; }
    void probe(attempt& search);
    void probe_clients(attempt& search);
    void tick();

    asio::io_context& io_;
    site where_;
    witness& witness_;
    stream_handler on_stream_;
    /// The first talks to the punch servers; the others are opened behind a NAT that picks its ports at random.
    std::deque<udp_port> ports_;
    std::map<std::uint64_t, attempt> attempts_;
    std::map<path_key, path> paths_;
    std::string head_;
    std::size_t stray_segments_ = 0;
    std::size_t stray_resets_ = 0;
    clock::duration late_{0};
    /// Set by the first punch offer when the device comes up late.
    std::optional<clock::time_point> up_at_;
    bool heard_by_servers_while_down_ = true;
    bool probing_ = true;
    std::vector<clock::time_point> syns_while_down_;
};

}  // namespace testbed::v1
