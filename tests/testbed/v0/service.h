#pragma once

#include <deque>

#include "testbed/bed.h"
#include "testbed/v0/punch_server.h"
#include "testbed/v0/relay_server.h"
#include "testbed/v0/signalling_server.h"

namespace testbed::v0 {

/// A server as an answer lists it.
struct listed_server {
    std::string host;
    std::uint16_t port = 0;
    /// Relay servers only: the seconds until the next one is tried.
    std::uint32_t delay = 0;
};

struct relay_settings {
    std::vector<listed_server> servers;
    bool report_log = false;
};

struct punch_settings {
    std::vector<listed_server> servers;
    /// Milliseconds between the client's announcements to silent punch servers; the last one repeats.
    std::vector<std::uint32_t> resend_delays = {100, 300};
    std::uint32_t heartbeat_interval = 0;
    std::uint32_t mtu = 0;
    bool report_log = false;
};

/// Everything that the earlier generation talks to: route lists, signalling, two relay servers, two punch servers and
/// the devices. Make it with `bed::add`, and touch it on the bed's thread.
///
/// The n-th answer, counted from 1 for each kind, has the token "relay-n" or the uuid "punch-n".
class service {
public:
    /// The regions "a" to "j" have a route list. At first each has the id 5 and leads "qd" and "wv" to this host.
    static constexpr const char* signalling_host = "iot.service.test";
    static std::string route_list_url(char region);

    explicit service(bed& host);

    /// The device is online from now on.
    device& add_device(device_options options);
    void publish_routes(char region, std::uint32_t sid, const std::map<std::string, std::string>& hosts_by_prefix);

    /// The answers as they are at first, for a test that has routed the requests elsewhere meanwhile.
    void answer_relay_request(const request& call, const signalling_server::responder& reply);
    void answer_punch_request(const request& call, const signalling_server::responder& reply);

    /// The two that every punch answer lists at first.
    punch_server& punch_server_at(std::size_t index) { return punch_servers_.at(index); }

    witness seen;
    signalling_server signalling;
    std::deque<relay_server> relay_servers;
    relay_settings relay_answer;
    punch_settings punch_answer;

private:
    device* find_device(const request& call);
    std::string punch_answer_body(const std::string& uuid) const;

    bed& bed_;
    relay_offers relay_offers_;
    std::deque<punch_server> punch_servers_;
    std::map<std::string, device> devices_;
    std::uint64_t punch_requests_ = 0;
};

}  // namespace testbed::v0
