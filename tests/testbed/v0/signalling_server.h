#pragma once

#include <list>

#include "testbed/tls_listener.h"
#include "testbed/v0/wire.h"

namespace testbed::v0 {

enum class presence { online, offline, unreported };

/// A kind of frame: the service that it is for or comes from, and its number there.
using topic = std::pair<std::string, std::uint64_t>;

namespace topics {
inline const topic heartbeat{"iot", 0};
inline const topic online_list{"iot", 1};
inline const topic config{"iot", 3};
inline const topic hello{"iot", 4};
inline const topic relay{"turn", 0};
inline const topic relay_report{"turn", 1};
inline const topic punch{"punch", 1};
inline const topic punch_report{"punch", 2};  ///< From the client.
inline const topic candidates{"punch", 2};    ///< To the client.
}  // namespace topics

/// A frame from the client.
struct request {
    topic kind;
    std::string bytes;
    /// The request's number; empty when it expects no answer.
    std::string via;
    fields body;
};

std::string signalling_frame(const topic& kind, const std::string& body = "", const std::string& via = "");

/// One signalling server for all regions and prefixes. Its clients name no host, so it needs an address of its own.
class signalling_server {
public:
    /// Sends a frame with the number of the request.
    using responder = std::function<void(const topic&, const std::string& body)>;
    using handler = std::function<void(const request&, const responder&)>;

    signalling_server(asio::io_context& io, const site& where, witness& observer);

    tls_listener& listener() { return listener_; }

    /// Pushes the state to the device's subscribers. A device of which nothing was said is offline; an unreported one
    /// is left out of every answer.
    void set_presence(const std::string& id, presence state);

    /// Requests without a handler get no answer.
    void route(const topic& kind, handler on_request) { handlers_[kind] = std::move(on_request); }

    /// The requests so far of one kind, oldest first.
    std::vector<request> requests(const topic& kind) const;
    std::size_t connections() const { return clients_.size(); }
    /// Whether a connection that asked about `id` is still open.
    bool subscribed(const std::string& id) const;

    /// To every connection.
    void send_raw(std::string_view bytes);

    /// A client whose route list has another id is told this one and gets nothing else. With 0 all are served.
    std::uint32_t expected_sid = 0;
    /// How many milliseconds punching is to start ahead of the relay.
    std::uint32_t start_punch_time = 0;

private:
    struct client {
        channel_ptr link;
        std::string received = {};
        bool greeted = false;
        bool refused = false;
        std::set<std::string> subscriptions = {};
    };
    using client_ptr = std::shared_ptr<client>;

    void serve(const channel_ptr& link, const tls_hello& hello);
    void read_frames(client& from);
    void dispatch(client& from, const request& call);
    std::string online_list(const std::vector<std::string>& ids);

    witness& witness_;
    tls_listener listener_;
    std::list<client_ptr> clients_;
    std::map<std::string, presence> presences_;
    std::map<topic, handler> handlers_;
    std::vector<request> requests_;
};

}  // namespace testbed::v0
