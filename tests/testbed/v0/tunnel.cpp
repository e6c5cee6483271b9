#include "testbed/v0/tunnel.h"

#include "testbed/tcp.h"

namespace testbed::v0 {
namespace {

struct opening {
    asio::io_context& io;
    channel_ptr link;
    opening_step on_frame;
    std::string received = {};
    std::optional<tcp::endpoint> service = {};
};

/// Holds `state` by value, because bridging replaces the handler that calls this.
void feed(std::shared_ptr<opening> state, std::string_view bytes) {
    state->received.append(bytes);
    while (!state->service) {
        const auto next = frame::parse(state->received);
        if (!next) return;
        state->service = state->on_frame(*next);
        state->received.erase(0, next->whole.size());
    }
    if (state->received.empty()) return;
    const auto service = connect_tcp(state->io, *state->service);
    service->write(state->received);
    bridge(state->link, service);
}

}  // namespace

void open_tunnel(asio::io_context& io, const channel_ptr& link, opening_step on_frame) {
    link->on_data = std::bind_front(feed, std::make_shared<opening>(opening{io, link, std::move(on_frame)}));
    link->on_end = [link] { link->close(); };
}

}  // namespace testbed::v0
