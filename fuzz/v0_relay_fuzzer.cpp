// What a relay server and the device behind it send to a relay connection of the earlier generation.
#include "v0/relay/session_turn.h"
#include "v0_tunnel.h"

void fuzz::run(byte_view input) {
    using namespace kx_p2p;
    static stage host;
    const auto owner = std::make_shared<v0_owner>(host);
    const auto relay = std::make_shared<session_turn>(host.context(), "did", std::weak_ptr<session_turn::listener>(), 0,
                                                      relay_user{.local_session = owner}, "token", "auto");
    stream_peer server(host);
    relay->set_endpoint(stream_peer::address());
    host.act([&] { relay->start(); });
    server.accept();

    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) {
        if (selector == 2) host.act([&] { relay->finish_sending(); });
        server.send(selector % 2 == 0 ? bytes : kx::to_bytes(v0_frame(5, kx::to_text(bytes))));
    });
    host.finish([&] { relay->stop(); });
    require(owner->readies <= 1 && owner->ends == 1);
}
