// What a relay server and the device behind it send to a relay connection of the current generation.
#include "v1/relay/session_turn.h"
#include "v1_tunnel.h"

namespace {

using namespace kx_p2p_v1;

struct manager final : session_turn::listener {
    int notify_net_status(const session_turn::turn_notice& notice) override {
        ++(notice.status.type == port_map_status_type::success ? readies : closes);
        return 0;
    }
    void notify_stream_timeout(object_id /*conn_id*/) override {}

    int readies = 0;
    int closes = 0;
};

}  // namespace

void fuzz::run(byte_view input) {
    static stage host;
    const auto owner = std::make_shared<manager>();
    const auto relay =
        std::make_shared<session_turn>(host.context(), "did", owner, service_request{"auto"}, attempt_clock());
    stream_peer server(host);
    host.act([&] {
        relay->set_host("127.0.0.1", stream_peer::address().port());
        relay->set_config(std::make_shared<p2p_turn_config>());
        relay->start("fuzz");
    });
    server.accept();

    bool carrying = false;
    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) {
        server.send(bytes);
        if (owner->readies == 0 || !relay->running()) return;
        host.act([&] {
            if (!std::exchange(carrying, true)) relay->start_business({std::make_shared<v1_application>(host), 1});
            if (selector == 1) relay->send_end(1, "uuid");
            if (selector == 2) relay->finish_sending();
        });
    });
    host.finish([&] { relay->stop("fuzz"); });
    require(owner->readies <= 1 && owner->closes == 1);
}
