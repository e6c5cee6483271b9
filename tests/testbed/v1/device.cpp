#include "testbed/v1/device.h"

#include "testbed/tcp.h"

namespace testbed::v1 {

constexpr auto relay_heartbeat_period = 500ms;

/// A relay connection or a stream, and the tunnel that it feeds.
struct device::inlet {
    explicit inlet(channel_ptr source) : link(std::move(source)) {}

    channel_ptr link;
    message_reader reader;
    std::shared_ptr<tunnel> carried;
    bool service_chosen = false;
    bool end_received = false;
    bool closed = false;
};

device::device(asio::io_context& io, device_options initial, witness& observer)
    : options(std::move(initial)),
      io_(io),
      witness_(observer),
      udp_(io, options.where, observer, std::bind_front(&device::accept_stream, this)) {
    udp_.impair(options.link);
}

void device::accept_relay(const channel_ptr& relay, const std::string& uuid) {
    const auto from = std::make_shared<inlet>(relay);
    from->carried = open_tunnel(relay, nullptr);
    relay->on_data = [this, from, uuid](std::string_view bytes) {
        from->reader.feed(bytes, [&](type kind, auto payload) { handle_relay_message(*from, uuid, kind, payload); });
    };
    relay->on_progress = [from] { from->carried->handle_progress(); };
    relay->on_end = [from] { from->carried->handle_relay_closed(); };
    relay->write(message(type::relay_paired, little_endian(options.services, 2)));
    every(io_, relay_heartbeat_period,
          [carried = std::weak_ptr(from->carried)] { return !carried.expired() && carried.lock()->send_heartbeat(); });
}

void device::hold_changes(bool held) {
    changes_held_ = held;
    for (const auto& waiting : std::exchange(held_changes_, {})) waiting();
}

std::vector<std::shared_ptr<tunnel>> device::tunnels() const {
    std::vector<std::shared_ptr<tunnel>> open;
    for (const auto& known : tunnels_) {
        if (auto alive = known.lock(); alive && alive->in_use()) open.push_back(std::move(alive));
    }
    return open;
}

/// A client names its service as soon as a relay is paired, also on one that it only keeps in reserve. Hence the
/// service is connected at the first bytes.
std::shared_ptr<tunnel> device::open_tunnel(channel_ptr relay, channel_ptr stream) {
    const bool relayed = relay != nullptr;
    auto opened =
        channel::make<tunnel>(io_, std::move(relay), std::move(stream), [this, relayed](const channel_ptr& used) {
            if (relayed && options.lets_relays_go_unused) return used->close();
            bridge(used, connect_tcp(io_, options.service));
        });
    std::erase_if(tunnels_, [](const auto& known) { return known.expired(); });
    tunnels_.push_back(opened);
    return opened;
}

void device::accept_stream(const std::shared_ptr<reliable_stream>& stream) {
    const auto from = std::make_shared<inlet>(stream);
    stream->on_data = [this, from](std::string_view bytes) {
        from->reader.feed(bytes, [&](type kind, auto payload) { handle_stream_message(from, kind, payload); });
    };
    stream->on_progress = [from] {
        if (from->carried) from->carried->handle_progress();
    };
    stream->on_end = [from] {
        from->closed = true;
        from->carried ? from->carried->handle_stream_closed() : from->link->close();
    };
}

/// True for a message that follows the choice of service, which must come first and once.
bool device::check_message(inlet& from, type kind, std::string_view payload, type service_message) {
    if (kind == type::data) {
        witness_.require(!payload.empty(), "empty data message");
        witness_.require(!from.end_received, "data on a relay after its end message");
    } else {
        witness_.saw(kind, payload);
    }
    const bool first = !std::exchange(from.service_chosen, true);
    witness_.require(first == (kind == service_message), "the choice of service is not the first message, or repeated");
    return kind != service_message;
}

void device::handle_relay_message(inlet& from, const std::string& uuid, type kind, std::string_view payload) {
    if (!check_message(from, kind, payload, type::relay_service)) {
        relayed_[uuid] = from.carried;
    } else if (kind == type::data) {
        from.carried->handle_relay_data(payload);
    } else if (kind == type::end) {
        from.end_received = true;
        // Else the connection's bytes would have nowhere to go.
        witness_.require(from.carried->moved(), "end message on a relay whose connection has not moved");
        from.carried->handle_end_message();
    } else {
        witness_.require(kind == type::relay_heartbeat, "unknown message on a relay");
    }
}

void device::handle_stream_message(const std::shared_ptr<inlet>& from, type kind, std::string_view payload) {
    if (!check_message(*from, kind, payload, type::stream_service)) return;
    if (kind == type::data) {
        if (!from->carried) from->carried = open_tunnel(nullptr, from->link);
        from->carried->handle_stream_data(payload);
    } else if (witness_.require(kind == type::change && !from->carried, "unknown message on a stream")) {
        change(from, parse_json(payload)["uuid"].asString());
    }
}

void device::change(const std::shared_ptr<inlet>& from, const std::string& relay_uuid) {
    if (changes_held_) return held_changes_.push_back([=, this] { change(from, relay_uuid); });
    if (from->closed) return;
    const auto moving = relayed_[relay_uuid].lock();
    if (!moving || !moving->move_to(from->link)) return from->link->abort();
    from->carried = moving;
    moving->handle_progress();
}

}  // namespace testbed::v1
