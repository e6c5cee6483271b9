#include <gmock/gmock.h>

#include "common/ptcp/simulation.h"

namespace ptcp_test {
namespace {

using testing::ElementsAre;
using testing::SizeIs;

class CurrentEngine : public testing::Test {
protected:
    CurrentEngine() {
        sim.cut_link();
        self.connect();
    }

    // The clock starts at 0, which must not be taken for a timer that is off.
    simulation sim{{.epoch = 0}};
    endpoint& self = sim.client;
};

TEST(CurrentEngineWire, SegmentsMatchTheirLiteralBytes) {
    simulation sim({.epoch = 0x11223344});
    sim.cut_link();
    endpoint& self = sim.client;
    const bytes first{0,    0, 0,    7,    0,    0,    0, 0, 0, 0, 0,   0,   0,  0,
                      0xf0, 0, 0xa1, 0xa2, 0xa3, 0xa4, 0, 0, 0, 0, 'a', 'b', 'c'};
    ASSERT_TRUE(self.tcp().NotifyPacket(first));
    EXPECT_TRUE(self.opened);
    self.write({'h', 'i'});
    self.as<kx_ptcp::PseudoTcp>().Close();

    // clang-format off
    ASSERT_THAT(self.sent, SizeIs(3));
    //                                 conv     seq      ack      flags window     tsval                tsecr
    EXPECT_EQ(self.sent[0].raw, (bytes{0,0,0,7, 0,0,0,0, 0,0,0,3, 0,0,  0xef,0xfd, 0x11,0x22,0x33,0x44, 0xa1,0xa2,0xa3,0xa4}));
    EXPECT_EQ(self.sent[1].raw, (bytes{0,0,0,7, 0,0,0,0, 0,0,0,3, 0,0,  0xef,0xfd, 0x11,0x22,0x33,0x44, 0xa1,0xa2,0xa3,0xa4,
                                       'h','i'}));
    EXPECT_EQ(self.sent[2].raw, (bytes{0,0,0,7, 0,0,0,2, 0,0,0,3, 0,4,  0xef,0xfd, 0x11,0x22,0x33,0x44, 0xa1,0xa2,0xa3,0xa4}));
    // clang-format on
}

TEST_F(CurrentEngine, SendsAnUnansweredSegment15TimesAndKeepsWhatItHadReceived) {
    self.reading = false;
    self.inject({.wnd = 1, .payload = {42}});
    self.sent.clear();
    self.write(bytes(2 * mss));
    sim.run_for(minute);
    EXPECT_THAT(self.send_times(),
                ElementsAre(0, 100, 200, 300, 500, 900, 1300, 1700, 2100, 2500, 2900, 3300, 3700, 4100, 4500));
    EXPECT_EQ(self.sent.back().flags, resent);
    EXPECT_EQ(self.closed_at, 4900);

    bytes tail(1);
    EXPECT_EQ(self.tcp().read_remaining(tail), 1U);
    EXPECT_EQ(tail, bytes{42});
}

TEST_F(CurrentEngine, ProbesAClosedWindowUntilThePeerHasBeenSilentFor15Seconds) {
    self.inject({.wnd = 0});
    self.write({1});
    sim.run_for(minute);
    EXPECT_THAT(self.send_times(), ElementsAre(100, 300, 700, 1500, 3100, 6300, 12700));
    EXPECT_EQ(self.sent[0].seq, 0xffff'ffffU);
    EXPECT_EQ(self.closed_at, 25500);
}

TEST_F(CurrentEngine, CongestionWindowThroughSlowStartLimitedTransmitAndRecovery) {
    self.write(bytes(60 * mss));
    ASSERT_THAT(self.sent, SizeIs(1)) << "one segment before the peer's first window";
    const struct {
        sim_time wait;
        std::uint32_t acknowledged;
        std::size_t segments;
        std::uint8_t first_flags;
    } steps[] = {
        {0, 1, 7, 0},         // 8160 + 1376 bytes, the last segment overhanging
        {0, 1, 2, 0},         // the first two duplicates are each worth two segments
        {0, 1, 2, 0},         //
        {0, 1, 1, resent},    // the window becomes 5.5 + 3 segments, with 11 in flight
        {0, 1, 0, 0},         //
        {0, 1, 0, 0},         //
        {0, 1, 1, 0},         // too soon to repeat the retransmission
        {0, 1, 1, 0},         //
        {0, 1, 1, 0},         //
        {101, 1, 2, resent},  // a timeout later it is not
        {0, 16, 1, 0},        // recovery ends with room for one segment
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(&step - steps);
        sim.run_for(step.wait);
        const auto answers = self.inject({.ack = step.acknowledged * mss});
        ASSERT_THAT(answers, SizeIs(step.segments));
        EXPECT_EQ(answers.empty() ? 0 : answers[0].flags, step.first_flags);
    }
}

TEST_F(CurrentEngine, WakesItsOwnerForARetransmissionDuringAnIdlePeriod) {
    sim.run_for(1000);
    self.write({1});
    sim.run_for(100);
    EXPECT_THAT(self.send_times(), ElementsAre(1000, 1100));
}

TEST(ZeroCopyEngine, SendsTheCallersOwnPacketAndBatchesUpTo40) {
    simulation sim({.kind = engine_kind::zero_copy, .sd_limit = true});
    sim.establish();
    const auto packet = std::make_shared<kx_ptcp::zero_copy_packet::element_type>(bytes(26, 9), 26);
    EXPECT_EQ(sim.client.as<kx_ptcp::PseudoTcp>().Send(packet), 2);
    EXPECT_EQ(packet->first, sim.client.sent.at(0).raw);

    sim.client.write(bytes(1'000'000));
    sim.run_for(minute);
    EXPECT_THAT(sim.device.received, SizeIs(1'000'002));
    EXPECT_EQ(packet.use_count(), 1);

    // A window that opens all at once is the only way to a full batch.
    sim.cut_link();
    sim.client.inject({.ack = 1'000'003, .wnd = 0});
    sim.client.write(bytes(44 * mss));
    sim.client.batch_sizes.clear();
    sim.client.inject({.ack = 1'000'003});
    EXPECT_THAT(sim.client.batch_sizes, ElementsAre(40));
    sim.run_for(2);
    EXPECT_THAT(sim.client.batch_sizes, ElementsAre(40, 4));
}

}  // namespace
}  // namespace ptcp_test
