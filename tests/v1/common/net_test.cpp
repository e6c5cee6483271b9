#include <gmock/gmock.h>

#include "v1/common/client_net_tcp.h"
#include "v1/common/client_net_udp.h"

namespace kx_p2p_v1 {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

const auto loopback = boost::asio::ip::address_v4::loopback();

/// Records what a client hears.
template <class Protocol>
class recorder : public client_net<Protocol> {
public:
    using client_net<Protocol>::client_net;
    using client_net<Protocol>::set_timeouts;

    std::vector<net_status> statuses;
    std::vector<std::chrono::milliseconds> heartbeats;
    net_status refused = net_status::uninitialized;

private:
    int handle_net_status(net_status status) override {
        statuses.push_back(status);
        return status == refused ? 1 : 0;
    }
    int packer_first_msg(net_msg& /*message*/) override { return 0; }
    int packer_heart_beat(net_msg& /*message*/) override {
        heartbeats.push_back(this->age());
        return 0;
    }
};

class tcp_recorder final : public recorder<tcp> {
public:
    explicit tcp_recorder(io_context& context) : recorder(context, "", "test") {}
    using recorder::age;
    using recorder::pace_reading_by;
    using recorder::reading_paused;
    using recorder::space_heartbeats_while_held_back;

private:
    int unpacker(byte_buffer& /*received*/, bool& /*got*/) override { return 0; }
};

class udp_recorder final : public recorder<udp> {
public:
    explicit udp_recorder(io_context& context) : recorder(context, "", true) {}
    using recorder::receive_in_batches;

    std::vector<std::size_t> sizes;

private:
    int unpacker_with_endpoint(const datagram& received, bool& /*got*/) override {
        sizes.push_back(received.bytes.size());
        return 0;
    }
};

class Net : public testing::Test {
protected:
    std::shared_ptr<tcp_recorder> tcp_client() {
        auto client = std::make_shared<tcp_recorder>(context);
        client->set_endpoints({server.local_endpoint()});
        return client;
    }

    template <class Condition>
    bool run_until(Condition condition) {
        while (!condition() && context.run_one_for(30s) != 0) {
        }
        return condition();
    }

    io_context context;
    tcp::acceptor server{context, {loopback, 0}};
};

TEST_F(Net, AStopDuringTheStartDelayReportsOneCloseAndLeavesNoWork) {
    const auto client = tcp_client();
    client->start("first", 1h);
    client->stop_post("stop");
    client->start("again");
    client->stop_post("again");
    context.run();
    EXPECT_THAT(client->statuses, ElementsAre(net_status::close));
}

TEST_F(Net, AnOwnerThatRefusesAStatusStopsTheClient) {
    const auto client = tcp_client();
    client->refused = net_status::success;
    client->start("start");
    context.run();
    EXPECT_THAT(client->statuses, ElementsAre(net_status::connecting, net_status::success, net_status::close));
}

TEST_F(Net, SilenceEndsAClientOnlyWhileItReads) {
    const auto client = tcp_client();
    const auto backlog = std::make_shared<kx::backlog>(context, 1);
    auto claim = backlog->add(1);
    client->pace_reading_by(backlog);
    client->set_timeouts({.receive = 1ms});
    client->start("start");
    ASSERT_TRUE(run_until([&] { return client->age() == 3s; }));
    EXPECT_TRUE(client->running());

    claim = {};
    context.run();
    EXPECT_EQ(client->age(), 5s);
}

// A relay that finished writing while it was held back may have let go, so the heartbeat that follows the hold is as
// late as one during it would be.
TEST_F(Net, HeartbeatsStaySpacedFromAHoldUntilTheNextOne) {
    const auto client = tcp_client();
    const auto backlog = std::make_shared<kx::backlog>(context, 1);
    client->pace_reading_by(backlog);
    client->set_timeouts({.heartbeat = 1s, .receive = 1h});
    client->space_heartbeats_while_held_back(2500ms);
    tcp::socket peer(context);
    server.async_accept(peer, [](const error_code& error) { ASSERT_FALSE(error); });
    client->start("start");
    ASSERT_TRUE(run_until([&] { return client->age() == 2s && peer.is_open(); }));

    // Held back right after the heartbeat of the second tick, and let go again after the third.
    auto claim = backlog->add(1);
    boost::asio::write(peer, boost::asio::buffer("x", 1));
    ASSERT_TRUE(run_until([&] { return client->reading_paused(); }));
    ASSERT_TRUE(run_until([&] { return client->age() == 3s; }));
    claim = {};
    ASSERT_TRUE(run_until([&] { return client->age() == 6s; }));
    EXPECT_FALSE(client->reading_paused());
    EXPECT_THAT(client->heartbeats, ElementsAre(1s, 2s, 5s, 6s));
    client->stop_post("done");
    context.run();
}

TEST_F(Net, ADatagramBeyondTheRoomIsDroppedAndTheRestOfItsBatchIsNot) {
    const auto client = std::make_shared<udp_recorder>(context);
    client->receive_in_batches(2000);
    std::uint16_t port = 0;
    boost::asio::post(context, [&] {
        port = client->sync_bind(0);
        EXPECT_EQ(client->sync_bind(0), 0);
        udp::socket sender(context, udp::v4());
        for (const std::size_t size : {10U, 2001U, 0U, 2000U}) {
            sender.send_to(boost::asio::buffer(std::string(size, 'x')), {loopback, port});
        }
    });
    client->start("start");
    ASSERT_TRUE(run_until([&] { return client->sizes.size() == 3; }));
    EXPECT_THAT(client->sizes, ElementsAre(10, 0, 2000));

    boost::asio::post(context, [&] { EXPECT_EQ(client->force_close_socket(), port); });
    context.run();
    EXPECT_EQ(client->statuses.back(), net_status::close);
}

}  // namespace
}  // namespace kx_p2p_v1
