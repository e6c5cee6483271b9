// The earlier generation's signalling frames, as a connection with questions under way reads them.
#include <array>

#include "v0/proto/iot.pb.h"
#include "v0/signalling/session_iot.h"
#include "v0_tunnel.h"

namespace {

using namespace kx_p2p;

struct requester final : relay_requester, punch_requester {
    void handle_iot_response(iot_turn::TurnInfo&& /*answer*/) override { ++relay_answers; }
    void handle_iot_response(iot_punch::PunchRep&& /*answer*/) override {}
    void handle_iot_response(const iot_punch::CandRep& /*answer*/) override {}

    int relay_answers = 0;
};

std::string with_header(std::uint8_t selector, byte_view body) {
    constexpr std::array services = {"iot", "turn", "punch"};
    iot::header header;
    header.add_via(via_element(1));
    header.set_to(services.at(selector % 3));
    header.set_type(selector / 3 % 5);
    header.set_length(static_cast<std::uint32_t>(body.size()));
    return fuzz::v0_frame(1, header.SerializeAsString(), kx::to_text(body));
}

}  // namespace

void fuzz::run(byte_view input) {
    static stage host;
    const auto session = std::make_shared<v0_owner>(host);
    const auto manager = std::make_shared<requester>();
    const auto connection =
        std::make_shared<session_iot>(host.context(), std::weak_ptr<session_iot::listener>(), "qda", "qd", 1);
    stream_peer server(host);
    connection->set_endpoint(stream_peer::address());
    host.act([&] { connection->start(); });
    server.accept();
    host.act([&] {
        connection->get_id_online({session, 1, "a"});
        connection->get_turn_server_addr({manager, 1, "a"});
        connection->get_stun_server_addr({manager, 1, "a", 1});
    });

    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) {
        server.send(selector < 128 ? bytes : kx::to_bytes(with_header(selector, bytes)));
    });
    host.finish([&] { connection->stop(); });
    require(session->answers <= 1 && manager->relay_answers <= 1);
}
