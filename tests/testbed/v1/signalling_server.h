#pragma once

#include <list>
#include <set>

#include "testbed/v1/witness.h"
#include "testbed/web_server.h"

namespace testbed::v1 {

enum class presence { online, sleeping, offline, unreported };

/// A frame from the client.
struct request {
    char region = 0;
    std::string head_text;
    std::string body_text;
    Json::Value head;
    Json::Value body;
};

std::string signalling_frame(std::string_view head, std::string_view body);

/// The signalling servers of all regions, on one port; the name that a client asks for says which region it means.
/// A client that asks for the router itself is served by `web`: wake-up requests go to these servers' addresses.
class signalling_server {
public:
    using responder = std::function<void(const std::string& ret, const std::string& body)>;
    using handler = std::function<void(const request&, const responder&)>;

    signalling_server(asio::io_context& io, const site& where, std::string router, web_server& web, witness& observer);

    tls_listener& listener() { return listener_; }

    /// Pushes the state to the region's subscribers. The region is the id's third character unless given. A device of
    /// which nothing was said is offline; an unreported one is left out of every answer.
    void set_presence(const std::string& id, presence state, char region = 0);

    /// Calls without a handler are answered "ok".
    void route(const std::string& url, handler on_call);
    void answer(const std::string& url, const std::string& ret, const std::string& body);
    /// Requests for `url` wait until they are released.
    void hold(const std::string& url) { held_[url]; }
    void release(const std::string& url);

    /// The requests so far for `url`, oldest first.
    std::vector<request> requests(const std::string& url) const;
    std::size_t connections() const { return clients_.size(); }
    std::size_t heartbeats() const { return heartbeats_; }

    /// To every connection.
    void send_raw(std::string_view bytes);

    /// Members of the service's own that each pushed state carries beside the three that a client reads.
    Json::Value more_members{Json::objectValue};
    void drop_connections();

private:
    struct client {
        channel_ptr link;
        char region = 0;
        std::string received = {};
        std::set<std::string> subscriptions = {};
    };
    using client_ptr = std::shared_ptr<client>;

    void serve(const channel_ptr& link, const tls_hello& hello);
    void read_frames(const client_ptr& from);
    void handle_frame(const client_ptr& from, const std::string& head, const std::string& body);
    void dispatch(const client_ptr& from, const request& call);
    void push(client& to, const std::set<std::string>& ids);

    std::string router_;
    web_server& web_;
    witness& witness_;
    tls_listener listener_;
    std::list<client_ptr> clients_;
    std::map<std::pair<char, std::string>, presence> presences_;
    std::map<std::string, handler> handlers_;
    std::map<std::string, std::vector<std::function<void()>>> held_;
    std::vector<request> requests_;
    std::size_t heartbeats_ = 0;
};

}  // namespace testbed::v1
