/*
 * Serves the signalling connections of all regions through one listener, taking the region from
 * the TLS server name. Received bytes gather per client until a frame is whole; the frame is then
 * counted as a heartbeat or recorded as a request and dispatched. Dispatching queues the call if
 * its URL is held, answers a subscription, or runs the handler routed for the URL. Presence is
 * kept per region and id, and is pushed both on subscription and on each change.
 */
#include "testbed/v1/signalling_server.h"

namespace testbed::v1 {
namespace {

constexpr std::size_t frame_header_size = 8;
constexpr const char* subscription_url = "/usr/sub_dev_state";

Json::Value answer_head(const std::string& url, const std::string& ret) {
    Json::Value head;
    head["act"] = "res";
    head["msg"] = url;
    head["ret"] = ret;
    return head;
}

}  // namespace

// The header is two zero bytes, the head's size in two bytes and the body's in four. A head of 2
// bytes with an empty body gives 00 00 02 00 00 00 00 00.
std::string signalling_frame(std::string_view head, std::string_view body) {
    return (little_endian(0, 2) + little_endian(head.size(), 2) + little_endian(body.size(), 4))
        .append(head)
        .append(body);
}

signalling_server::signalling_server(asio::io_context& io, const site& where, std::string router, web_server& web,
                                     witness& observer)
    : router_(std::move(router)),
      web_(web),
      witness_(observer),
      listener_(io, where, 0, std::bind_front(&signalling_server::serve, this)) {}

void signalling_server::set_presence(const std::string& id, presence state, char region) {
    // The id "abm1" belongs to region 'm'. An id of fewer than three characters throws here unless
    // a region is given.
    if (region == 0) region = id.at(2);
    // Stored before the push, which reads the state back from this map.
    presences_[{region, id}] = state;
    for (const auto& to : clients_) {
        if (to->region == region && to->subscriptions.contains(id)) push(*to, {id});
    }
}

void signalling_server::route(const std::string& url, handler on_call) {
    handlers_[url] = std::move(on_call);
}

void signalling_server::answer(const std::string& url, const std::string& ret, const std::string& body) {
    route(url, [=](const request&, const responder& reply) { reply(ret, body); });
}

void signalling_server::release(const std::string& url) {
    // Taking the entry out ends the hold before the calls run; otherwise `dispatch` would find the
    // URL still held and queue them again.
    if (const auto waiting = held_.extract(url)) {
        for (const auto& call : waiting.mapped()) call();
    }
}

std::vector<request> signalling_server::requests(const std::string& url) const {
    std::vector<request> matching;
    for (const auto& call : requests_) {
        if (call.head["msg"] == url) matching.push_back(call);
    }
    return matching;
}

void signalling_server::send_raw(std::string_view bytes) {
    for (const auto& to : clients_) to->link->write(bytes);
}

void signalling_server::drop_connections() {
    // The list is emptied first, so an `on_end` that runs during an abort cannot remove an element
    // from the list being walked.
    for (const auto& dropped : std::exchange(clients_, {})) dropped->link->abort();
}

void signalling_server::serve(const channel_ptr& link, const tls_hello& hello) {
    const std::string& host = hello.server_name;
    if (host == router_) return web_.serve(link, hello);
    // "p2pm.router.test" passes: from index 4 on it equals ".router.test", and index 3 holds the
    // region 'm'. The size test keeps both accesses within the name.
    const bool regional = host.starts_with("p2p") && host.size() > 4 && host.substr(4) == "." + router_;
    if (!witness_.require(regional, "signalling connection for an unknown host")) return link->abort();

    const auto from = clients_.emplace_back(std::make_shared<client>(client{link, host[3]}));
    link->on_data = [this, from](std::string_view bytes) {
        from->received.append(bytes);
        read_frames(from);
    };
    link->on_end = [this, from] {
        clients_.remove(from);
        from->link->close();
    };
}

void signalling_server::read_frames(const client_ptr& from) {
    std::string& received = from->received;
    // One read may bring several frames or part of one, so whole frames are consumed in turn and
    // the rest waits for more bytes. Reserved bytes other than 0 are reported, but the frame is
    // still read.
    while (received.size() >= frame_header_size) {
        witness_.require(read_little_endian(received, 0, 2) == 0, "reserved bytes of a signalling frame are not 0");
        const std::size_t head_size = read_little_endian(received, 2, 2);
        const std::size_t body_size = read_little_endian(received, 4, 4);
        const std::size_t total = frame_header_size + head_size + body_size;
        if (received.size() < total) return;
        handle_frame(from, received.substr(frame_header_size, head_size),
                     received.substr(total - body_size, body_size));
        received.erase(0, total);
    }
}

void signalling_server::handle_frame(const client_ptr& from, const std::string& head, const std::string& body) {
    // A frame with neither head nor body is a heartbeat. It is echoed and counted but does not
    // appear in `requests`.
    if (head.empty() && body.empty()) {
        ++heartbeats_;
        return from->link->write(signalling_frame("", ""));
    }
    const request call{from->region, head, body, parse_json(head), parse_json(body)};
    if (!witness_.require(call.head.isObject() && call.head["act"] == "req", "malformed signalling head")) return;
    // Recorded before dispatch, so a held request is visible at once and is not recorded again on
    // release.
    requests_.push_back(call);
    dispatch(from, call);
}

void signalling_server::dispatch(const client_ptr& from, const request& call) {
    const std::string url = call.head["msg"].asString();
    // Tested before anything else, so subscriptions can be held as well.
    if (held_.contains(url)) return held_[url].push_back([=, this] { dispatch(from, call); });
    if (url == subscription_url) {
        for (const auto& id : call.body["did"]) from->subscriptions.insert(id.asString());
        // The answer covers all that the client has subscribed to so far, not just the ids of this
        // call.
        return push(*from, from->subscriptions);
    }

    // Owns all it needs, so a handler may keep it, answer later, or answer more than once as punch
    // calls do. `via` is returned because it comes from the caller's head.
    const responder reply = [from, url, via = call.head["via"]](const std::string& ret, const std::string& body) {
        Json::Value head = answer_head(url, ret);
        head["via"] = via;
        from->link->write(signalling_frame(json_text(head), body));
    };
    handlers_.contains(url) ? handlers_[url](call, reply) : reply("ok", "");
}

void signalling_server::push(client& to, const std::set<std::string>& ids) {
    // Made an array from the start, so that a push with only unreported devices sends an empty
    // list and not null.
    Json::Value states(Json::arrayValue);
    for (const auto& id : ids) {
        const presence state = presences_.try_emplace({to.region, id}, presence::offline).first->second;
        if (state == presence::unreported) continue;
        // The extra members go in first, so they cannot override the three set below.
        Json::Value& entry = states.append(more_members);
        entry["did"] = id;
        entry["online"] = state == presence::online ? 1 : 0;
        entry["sleep_online"] = state == presence::sleeping;
    }
    to.link->write(signalling_frame(json_text(answer_head(subscription_url, "ok")), json_text(states)));
}

}  // namespace testbed::v1
