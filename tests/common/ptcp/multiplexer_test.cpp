#include <algorithm>

#include "common/ptcp/linked_multiplexers.h"

namespace ptcp_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

template <class Generation>
using Multiplexer = linked_multiplexers<Generation>;
using generations = testing::Types<current_mux, earlier_mux>;
TYPED_TEST_SUITE(Multiplexer, generations, );

TYPED_TEST(Multiplexer, ReportsAStreamsLifeInOrderAndNeverFromInsideACall) {
    auto& client = this->client_;
    auto& device = this->device_;
    ASSERT_EQ(TypeParam::open(*client.mux, 5), 5);
    EXPECT_THAT(client.reports, IsEmpty());
    this->settle();
    EXPECT_EQ(client.send(5, random_bytes(3000)), 1);
    EXPECT_THAT(client.reports[5], ElementsAre(ptcp_state::OPENED));
    this->settle();
    EXPECT_EQ(device.received[5], random_bytes(3000));

    EXPECT_EQ(client.mux->close_ptcp(5), 0);
    EXPECT_EQ(client.send(5, {1}), -1);
    this->settle();
    EXPECT_THAT(client.reports[5], ElementsAre(ptcp_state::OPENED, ptcp_state::WRITEABLE, ptcp_state::CLOSED));
    EXPECT_EQ(device.reports[5].front(), ptcp_state::OPENED);
    EXPECT_EQ(device.reports[5].back(), ptcp_state::CLOSED);
    EXPECT_TRUE(device.closed_by_peer[5]);
    EXPECT_FALSE(client.closed_by_peer[5]);
    EXPECT_EQ(client.mux->close_ptcp(5), -1);
    device.received.clear();
    this->establish(5);
}

TYPED_TEST(Multiplexer, CarriesLongSendsOfSeveralStreamsBothWays) {
    auto& client = this->client_;
    auto& device = this->device_;
    const bytes up = random_bytes(400'000, 1);
    const bytes down = random_bytes(300'000, 2);
    for (const bool sd_limit : {false, true}) {
        this->link({.sd_limit = sd_limit});
        const std::uint32_t a = sd_limit ? 1 : 3;
        const std::uint32_t b = a + 1;
        this->establish(a);
        this->establish(b);

        EXPECT_EQ(client.send(a, up), 0);
        EXPECT_EQ(client.send(a, down), -1) << "one send at a time";
        EXPECT_EQ(client.send(b, down), 0);
        EXPECT_EQ(device.send(a, down), 0);
        ASSERT_TRUE(this->run_until(
            [&] { return device.received[a] == up && device.received[b] == down && client.received[a] == down; }));
        EXPECT_THAT(client.reports[b], ElementsAre(ptcp_state::WRITEABLE));
    }
}

TYPED_TEST(Multiplexer, APausedReaderGoesOnSendingAndItsPeerLearnsWhenAllHasArrived) {
    auto& client = this->client_;
    auto& device = this->device_;
    this->establish(1);
    device.reading = false;
    const bytes data = random_bytes(200'000);
    bool acknowledged = false;
    ASSERT_EQ(client.send(1, data), 0);
    EXPECT_EQ(client.mux->unacknowledged(1), data.size());
    EXPECT_TRUE(client.mux->when_acknowledged(1, [&] { acknowledged = true; }));
    ASSERT_TRUE(this->run_until([&] { return client.mux->unacknowledged(1) == data.size() - 44 * mss; }));

    EXPECT_EQ(device.send(1, {'h', 'i'}), 1);
    this->settle();
    EXPECT_EQ(client.received[1], (bytes{'h', 'i'}));
    EXPECT_EQ(device.mux->unacknowledged(1), 0U);
    EXPECT_FALSE(acknowledged);

    device.reading = true;
    device.drain(1);
    ASSERT_TRUE(this->run_until([&] { return acknowledged; }));
    client.mux->close_ptcp(1);
    this->settle();
    EXPECT_EQ(device.received[1], data);
    EXPECT_TRUE(device.saw(1, ptcp_state::CLOSED));
}

TYPED_TEST(Multiplexer, AResetWaitsUntilTheBytesBeforeItHaveBeenRead) {
    auto& device = this->device_;
    this->establish(1);
    device.reading = false;
    this->client_.send(1, random_bytes(500));
    this->settle();
    this->client_.mux->close_ptcp(1);
    this->settle();
    EXPECT_THAT(device.reports[1], ElementsAre(ptcp_state::READABLE));

    device.drain(1);
    this->settle();
    EXPECT_EQ(device.received[1], random_bytes(500));
    EXPECT_THAT(device.reports[1], ElementsAre(ptcp_state::READABLE, ptcp_state::CLOSED));
    EXPECT_TRUE(device.closed_by_peer[1]);
}

TYPED_TEST(Multiplexer, AResetThatLeavesAGapIsNoEndOfTheStream) {
    auto& client = this->client_;
    auto& device = this->device_;
    this->establish(1);
    client.connected = false;
    client.send(1, random_bytes(500));
    this->settle();
    client.connected = true;
    TypeParam::reset(*client.mux, 1);
    this->settle();
    EXPECT_TRUE(device.saw(1, ptcp_state::CLOSED));
    EXPECT_FALSE(device.closed_by_peer[1]);
}

TYPED_TEST(Multiplexer, AStreamThatFailsStillGivesUpItsBytesInTheClosedReport) {
    auto& device = this->device_;
    this->link({.sd_limit = true});
    this->establish(1);
    device.reading = false;
    this->client_.send(1, random_bytes(500));
    this->settle();

    device.sends_succeed = false;
    device.connected = false;
    device.send(1, {1});
    device.mux->when_acknowledged(1, [] { ADD_FAILURE() << "nothing was acknowledged"; });
    this->settle();
    EXPECT_TRUE(device.saw(1, ptcp_state::CLOSED));
    EXPECT_FALSE(device.closed_by_peer[1]);
    EXPECT_EQ(device.received[1], random_bytes(500));
    std::uint8_t byte = 0;
    EXPECT_EQ(device.mux->get_data(1, &byte, 1), -1);
}

TYPED_TEST(Multiplexer, ItsTimerMakesGoodALostSegment) {
    this->establish(1);
    this->client_.connected = false;
    this->client_.send(1, {9});
    this->client_.connected = true;
    ASSERT_TRUE(this->run_until([&] { return this->device_.received[1] == bytes{9}; }));
    EXPECT_EQ(this->client_.sent.back().flags, resent);
}

TYPED_TEST(Multiplexer, HoldsBothSidesTo1024Streams) {
    auto& device = this->device_;
    device.connected = false;
    for (std::uint32_t conv = 1; conv <= 1025; ++conv) device.inject(TypeParam::opening(conv));
    EXPECT_TRUE(device.mux->when_acknowledged(1024, [] {}));
    EXPECT_FALSE(device.mux->when_acknowledged(1025, [] {}));
    EXPECT_EQ(TypeParam::open(*device.mux, 2000), -1);

    device.mux->close_ptcp(1);
    this->settle();
    EXPECT_GT(TypeParam::open(*device.mux, 0), 0);
}

TYPED_TEST(Multiplexer, DeliversABatchByConvAndSkipsWhatIsShorterThanAHeader) {
    auto& client = this->client_;
    auto& device = this->device_;
    this->establish(7);
    this->establish(3);
    client.connected = false;
    client.sent.clear();
    for (const std::uint32_t conv : {7U, 7U, 3U, 7U})
        client.send(conv, {static_cast<std::uint8_t>(client.sent.size())});

    std::vector<bytes> datagrams{{}, {0, 0, 0}, encode(client.sent[0])};
    datagrams.back().resize(23);
    for (const auto& seg : client.sent) datagrams.push_back(encode(seg));
    device.sent.clear();
    device.mux->notify_packet(std::vector<kx::pseudo_tcp::byte_view>(datagrams.begin(), datagrams.end()));
    this->settle();

    ASSERT_EQ(device.sent.size(), 4U);
    EXPECT_EQ(device.sent[0].conv, 3U);
    EXPECT_EQ(device.received[7], (bytes{0, 1, 3}));
    EXPECT_EQ(device.received[3], bytes{2});
}

TYPED_TEST(Multiplexer, AnUnusableMtuCountsAs1400) {
    const std::pair<std::int64_t, std::uint16_t> cases[] = {{-1, 1400}, {0, 1400},      {24, 1400},    {25, 25},
                                                            {576, 576}, {61464, 61464}, {65508, 1400}, {66000, 1400}};
    const bytes data = random_bytes(62'000);
    std::uint32_t conv = 0;
    for (const auto& [configured, used] : cases) {
        SCOPED_TRACE(configured);
        EXPECT_EQ(TypeParam::type::usable_mtu(configured), used);
        this->link({.mtu = configured});
        this->establish(++conv);
        this->client_.sent.clear();
        this->client_.send(conv, data);
        EXPECT_TRUE(this->run_until([&] { return this->device_.received[conv].size() == data.size(); }));
        EXPECT_EQ(this->client_.sent.at(0).payload.size(), used - 24U);
    }
}

TYPED_TEST(Multiplexer, StopResetsEveryStreamAndLeavesNothingBehindEvenFromInsideTheSendCallback) {
    auto& client = this->client_;
    this->establish(1);
    this->establish(2);
    this->device_.send(2, {1});
    client.sent.clear();
    client.on_write = [&] { client.mux->stop(); };
    this->settle();

    EXPECT_EQ(std::count_if(client.sent.begin(), client.sent.end(), [](const auto& seg) { return seg.flags == reset; }),
              2);
    EXPECT_THAT(client.reports[1], IsEmpty());
    EXPECT_THAT(client.reports[2], IsEmpty());
    EXPECT_EQ(client.send(1, {1}), -1);
    EXPECT_EQ(TypeParam::open(*client.mux, 3), -1);
    EXPECT_EQ(client.mux.use_count(), 1);
    EXPECT_TRUE(this->io.stopped()) << "a timer is still waiting";
}

}  // namespace
}  // namespace ptcp_test
