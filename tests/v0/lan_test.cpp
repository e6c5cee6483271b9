#include "v0/lan/client_manager_multicast.h"
#include "v0/on_worker.h"
#include "v0/session/p2p_session.h"
#include "v0/signalling/client_manager_iot.h"

namespace kx_p2p {
namespace {

using namespace std::string_literals;

class Lan : public on_worker {
protected:
    /// The signalling manager is not started, so the session's question stays unanswered until the device is `found`.
    std::shared_ptr<p2p_session> connected(p2p_notify_info found) {
        auto session =
            std::make_shared<p2p_session>(context(), std::make_shared<client_manager_iot>(context()), discovery);
        auto connecting = std::async([&] { return session->start_connect(R"({"id": "abc"})"); });
        EXPECT_TRUE(eventually([&] { return !discovery->pending().empty(); }));
        run([&] { session->connect_notify(0, call_by::CALL_BY_LAN, found); });
        EXPECT_EQ(connecting.get(), 0);
        return session;
    }

    std::shared_ptr<client_manager_multicast> discovery = std::make_shared<client_manager_multicast>(context());
};

TEST_F(Lan, ASearchIsFiledWithTheDigestOfItsIdUntilTheConnectIsStopped) {
    const auto session = connected({});
    search_request filed = run([&] { return discovery->pending().begin()->second; });
    session->stop_connect();
    EXPECT_TRUE(eventually([&] { return discovery->pending().empty(); }));

    udp::socket network(blocking, {boost::asio::ip::address_v4::loopback(), 0});
    const auto sender = std::make_shared<multicast_session>(context());
    sender->set_remote_endpoint(network.local_endpoint());
    sender->start();
    filed.number = 5;
    run([&] { sender->send_request(filed); });
    std::string sent(200, '\0');
    sent.resize(network.receive(boost::asio::buffer(sent)));
    sender->stop(call_by::CALL_BY_STOP);

    EXPECT_EQ(filed.id_digest.substr(0, 4), "\xba\x78\x16\xbf");
    EXPECT_EQ(sent.size(), 112U);
    EXPECT_EQ(sent, "\x22\xbb\x0a\x04\x05\x00\x00\x00\x0a\x20"s + filed.id_digest + "\x12\x44\x0a\x20" + filed.random +
                        "\x12\x20" + filed.id_digest);
}

TEST_F(Lan, ADeviceFoundWhileConnectingSettlesTheMappingByItsServices) {
    const auto map = [](p2p_session& session, const char* protocol, int port) {
        return session.start_port_mapping(
            fmt::format(R"({{"protocol": "{}", "local_port": {}}})", protocol, port).c_str());
    };
    const auto bare = connected({});
    EXPECT_EQ(map(*bare, "auto", 1), -18);
    bare->uninit();
    ASSERT_TRUE(eventually([&] { return discovery->pending().empty(); }));

    const auto session =
        connected({.device_ip = "192.0.2.7", .ports = {80, 443}, .protocol_names = {"http", "https", "ssh"}});
    EXPECT_EQ(map(*session, "media", 1), -19);
    EXPECT_EQ(map(*session, "ssh", 1), -19);
    // No transport is waited for: the next step is the listener, which refuses this port.
    EXPECT_EQ(map(*session, "auto", 70000), -24);
    kx_p2p_agent_status_info info{};
    EXPECT_EQ(session->status(&info), 0);
    EXPECT_THAT((std::array<int, 4>{info.first_kind, info.device_protocols, info.chosen_protocol, info.app_protocol}),
                testing::ElementsAre(2, 2 + 8 + 128, 8, 1));
    session->uninit();
}

}  // namespace
}  // namespace kx_p2p
