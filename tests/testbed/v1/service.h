#pragma once

#include <algorithm>

#include "testbed/bed.h"
#include "testbed/v1/punch_server.h"
#include "testbed/v1/relay_server.h"
#include "testbed/v1/signalling_server.h"

namespace testbed::v1 {

/// The value for the library's "kx iot router".
inline const std::string router = "router.test";

/// Everything that the current generation talks to: address and region lists, signalling, wake-up, two relay servers,
/// two punch servers and the devices. Make it with `bed::add`, and touch it on the bed's thread.
///
/// The n-th answer, counted from 1 for each kind, has the uuid "relay-n" or "punch-n", or the text that its body names
/// followed by n, and the number `random_base` + n unless its body names another. A uuid that is empty or no text goes
/// out as the body names it.
class service {
public:
    static constexpr std::uint64_t random_base = 0x1122334455667700;

    explicit service(bed& host);

    /// The device is online from now on.
    device& add_device(device_options options);
    /// Whether every punch server has told the client of the n-th punch answer where it sees the device, and heard
    /// back.
    bool punch_servers_informed(std::uint64_t n) const {
        return std::ranges::all_of(punch_servers_,
                                   [n](const punch_server& server) { return server.has_informed(random_base + n); });
    }

    witness seen;
    signalling_server signalling;
    std::deque<relay_server> relay_servers;
    /// The bodies of the answers, but for the uuid's number and the random number.
    Json::Value relay_answer;
    Json::Value punch_answer;
    /// The answer to a punch request for a device that does not punch.
    Json::Value punch_refusal;
    /// When not null, the second answer to a punch request, in place of the one that names the device's addresses.
    Json::Value candidate_answer;

private:
    void answer_relay_call(const request& call, const signalling_server::responder& reply);
    void answer_punch_call(const request& call, const signalling_server::responder& reply);
    void offer_punch(device& target, const signalling_server::responder& reply);
    void publish_lists();
    void wake(const http_request& wake_up, const web_server::responder& reply);
    device* find_device(const std::string& id);

    bed& bed_;
    relay_offers relay_offers_;
    std::deque<punch_server> punch_servers_;
    std::map<std::string, device> devices_;
    std::uint64_t punch_calls_ = 0;
};

}  // namespace testbed::v1
