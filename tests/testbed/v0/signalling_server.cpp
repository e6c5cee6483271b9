#include "testbed/v0/signalling_server.h"

namespace testbed::v0 {
namespace {

constexpr std::uint16_t signalling_port = 443;

namespace header {
enum { via = 1, to = 2, type = 3, length = 4 };
}
namespace question {
enum { ids = 1, notify_ids = 2 };
}
namespace answer {
enum { online = 1, offline = 2 };
}
namespace config {
enum { connection = 1, start_punch_time = 2 };
}

}  // namespace

std::string signalling_frame(const topic& kind, const std::string& body, const std::string& via) {
    const std::string head = (via.empty() ? "" : field(header::via, via)) + field(header::to, kind.first) +
                             field(header::type, kind.second) + field(header::length, body.size());
    return framed(tag::signalling, head, body);
}

signalling_server::signalling_server(asio::io_context& io, const site& where, witness& observer)
    : witness_(observer), listener_(io, where, signalling_port, std::bind_front(&signalling_server::serve, this)) {
    route(topics::heartbeat, [](const request&, const responder& reply) { reply(topics::heartbeat, ""); });
    route(topics::config, [this](const request&, const responder& reply) {
        reply(topics::config, field(config::connection, "") + field(config::start_punch_time, start_punch_time));
    });
    route(topics::online_list, [this](const request& call, const responder& reply) {
        reply(topics::online_list, online_list(call.body.texts(question::ids)));
    });
}

void signalling_server::set_presence(const std::string& id, presence state) {
    presences_[id] = state;
    for (const auto& to : clients_) {
        if (to->subscriptions.contains(id)) to->link->write(signalling_frame(topics::online_list, online_list({id})));
    }
}

std::vector<request> signalling_server::requests(const topic& kind) const {
    std::vector<request> matching;
    std::ranges::copy_if(requests_, std::back_inserter(matching), [&](const auto& call) { return call.kind == kind; });
    return matching;
}

bool signalling_server::subscribed(const std::string& id) const {
    return std::ranges::any_of(clients_, [&](const auto& open) { return open->subscriptions.contains(id); });
}

void signalling_server::send_raw(std::string_view bytes) {
    for (const auto& to : clients_) to->link->write(bytes);
}

void signalling_server::serve(const channel_ptr& link, const tls_hello& hello) {
    witness_.require(hello.server_name.empty() && !hello.extension, "signalling connection that names a host");
    const auto from = clients_.emplace_back(std::make_shared<client>(client{link}));
    link->on_end = [this, from] {
        from->link->close();
        clients_.remove(from);
    };
    link->on_data = [this, from](std::string_view bytes) {
        from->received += bytes;
        read_frames(*from);
    };
}

void signalling_server::read_frames(client& from) {
    while (const auto next = frame::parse(from.received)) {
        witness_.require(next->kind == tag::signalling, "unknown tag at the signalling server");
        const fields head(next->head);
        const std::size_t body_size = head.value(header::length);
        if (next->rest.size() < body_size) return;
        const request call{.kind = {head.text(header::to), head.value(header::type)},
                           .bytes = from.received.substr(0, next->whole.size() + body_size),
                           .via = head.text(header::via),
                           .body = fields(next->rest.substr(0, body_size))};
        from.received.erase(0, call.bytes.size());
        requests_.push_back(call);
        if (!from.refused) dispatch(from, call);
    }
}

void signalling_server::dispatch(client& from, const request& call) {
    const responder reply = [link = from.link, via = call.via](const topic& kind, const std::string& body) {
        link->write(signalling_frame(kind, body, via));
    };
    const bool first = !std::exchange(from.greeted, true);
    witness_.require(first == (call.kind == topics::hello), "the hello is not the first frame, or repeated");
    from.refused = first && expected_sid != 0 && call.body.value(1) != expected_sid;
    if (from.refused) return reply(topics::hello, field(1, expected_sid));

    if (call.kind == topics::online_list) {
        for (const auto& id : call.body.texts(question::notify_ids)) from.subscriptions.insert(id);
    }
    if (const auto found = handlers_.find(call.kind); found != handlers_.end()) found->second(call, reply);
}

std::string signalling_server::online_list(const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) {
        const presence state = presences_.try_emplace(id, presence::offline).first->second;
        if (state != presence::unreported)
            list += field(state == presence::online ? answer::online : answer::offline, id);
    }
    return list;
}

}  // namespace testbed::v0
