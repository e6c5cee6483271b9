#include "v0/common/tcp_server.h"
#include "v0/common/udp_client.h"
#include "v0/on_worker.h"

namespace kx_p2p {
namespace {

using enum net_status;
using testing::ElementsAre;

/// Keeps the statuses that it is told.
template <class Base>
struct recording : Base {
    explicit recording(kx::io_context& context) : Base(context, "test", "test") {}

    int handle_connect_status(net_status status) override {
        statuses.push_back(status);
        return 0;
    }

    std::vector<net_status> statuses;
};

struct stream final : recording<tcp_client> {
    using recording::recording;
    int unpacker(byte_buffer& received) override { return received.unread()[0] == '!' ? -1 : 0; }
};

struct datagrams final : recording<udp_client> {
    using recording::recording;
    int unpacker(const datagram& /*received*/) override { return 0; }
};

struct server final : recording<tcp_server> {
    using recording::recording;
    std::shared_ptr<tcp_client> create_session() override { return std::make_shared<stream>(context_); }
};

class EarlierSockets : public on_worker {
protected:
    bool reaches(socket_object& object, net_status status) {
        return eventually([&] { return object.status() == status; });
    }

    template <class Object>
    bool closes(Object& object) {
        return eventually([&] { return !object.statuses.empty() && object.statuses.back() == net_closed; });
    }
};

TEST_F(EarlierSockets, AStopWaitsForAReadAndAWriteReportsOneCloseAndAllowsANewStart) {
    const tcp::acceptor never_reads(blocking, own_address());
    const auto client = std::make_shared<stream>(context());
    client->set_endpoint(own_address());
    for (int life = 0; life < 2; ++life) {
        client->start();
        ASSERT_TRUE(reaches(*client, net_connected));
        run([&] {
            net_msg message;
            message.buf.append(std::string(std::size_t{32} << 20U, 'x'));
            client->send_in_loop(std::move(message));
        });
        client->stop();
        client->stop_sync();
        run([&] {
            EXPECT_EQ(client->status(), net_uninitialized);
            EXPECT_EQ(std::count(client->statuses.begin(), client->statuses.end(), net_closed), 1);
            EXPECT_EQ(std::exchange(client->statuses, {}).back(), net_closed);
        });
    }
    EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
}

TEST_F(EarlierSockets, AFailureIsReportedAndThenTheClose) {
    const auto client = std::make_shared<stream>(context());
    client->set_endpoint(own_address());
    client->start();
    ASSERT_TRUE(closes(*client));
    EXPECT_THAT(run([&] { return std::exchange(client->statuses, {}); }),
                ElementsAre(net_connecting, net_connect_err, net_closed));

    tcp::acceptor listener(blocking, own_address());
    client->start();
    tcp::socket peer = listener.accept();
    peer.send(boost::asio::buffer("!", 1));
    ASSERT_TRUE(closes(*client));
    EXPECT_THAT(client->statuses, ElementsAre(net_connecting, net_connected, net_unpacker_err, net_closed));
}

TEST_F(EarlierSockets, AUdpClientKeepsItsEarlyPortUntilItStops) {
    const auto client = std::make_shared<datagrams>(context());
    const std::uint16_t port = client->sync_bind_first();
    ASSERT_NE(port, 0);
    EXPECT_EQ(client->sync_bind_first(), 0);
    client->start();
    ASSERT_TRUE(reaches(*client, net_connected));
    EXPECT_ANY_THROW(udp::socket(blocking, {udp::v4(), port}));
    client->stop_sync();
    EXPECT_EQ(client->statuses.back(), net_closed);
    EXPECT_NO_THROW(udp::socket(blocking, {udp::v4(), port}));
}

TEST_F(EarlierSockets, AServerForgetsEndedConnectionsAndEndsTheRestWithItself) {
    const auto listener = std::make_shared<server>(context());
    listener->set_host(own_address().address().to_string(), own_address().port());
    listener->start();
    ASSERT_TRUE(reaches(*listener, net_accepted));
    tcp::socket leaving(blocking);
    tcp::socket staying(blocking);
    leaving.connect(own_address());
    staying.connect(own_address());
    EXPECT_TRUE(eventually([&] { return listener->session_count() == 2; }));
    leaving.close();
    EXPECT_TRUE(eventually([&] { return listener->session_count() == 1; }));

    // No peer ended it, so it must not look ended in order.
    listener->stop_sync();
    char byte = 0;
    error_code error;
    staying.receive(boost::asio::buffer(&byte, 1), 0, error);
    EXPECT_EQ(error, boost::asio::error::connection_reset);
}

}  // namespace
}  // namespace kx_p2p
