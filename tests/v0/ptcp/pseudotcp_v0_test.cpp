#include <gmock/gmock.h>

#include "common/ptcp/simulation.h"

namespace ptcp_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

class EarlierEngine : public testing::Test {
protected:
    /// Plays the listener's half of the handshake, with this connect message and no round-trip sample.
    void open_alone(const bytes& message = {0, 3, 1, 0}, std::uint32_t wnd = 61440) {
        sim.cut_link();
        self.connect();
        self.inject({.ack = 4, .flags = control, .wnd = wnd, .payload = message});
        self.sent.clear();
    }

    simulation sim{{.kind = engine_kind::earlier, .epoch = 0x100}};
    endpoint& self = sim.client;
};

TEST_F(EarlierEngine, TheHandshakeMatchesItsLiteralBytes) {
    self.connect();
    sim.run_for(29);
    EXPECT_TRUE(self.opened);
    EXPECT_FALSE(sim.device.opened);
    sim.run_for(1);
    EXPECT_TRUE(sim.device.opened);

    ASSERT_THAT(self.sent, SizeIs(2));
    ASSERT_THAT(sim.device.sent, SizeIs(1));
    const auto &syn = self.sent[0], &syn_ack = sim.device.sent[0], &ack = self.sent[1];
    // clang-format off
    //                            conv     seq      ack      flags window  tsval     tsecr     message
    EXPECT_EQ(syn.raw,     (bytes{0,0,0,7, 0,0,0,0, 0,0,0,0, 0,2,  0xf0,0, 0,0,1,0,  0,0,0,0,  0,3,1,0}));
    EXPECT_EQ(syn_ack.raw, (bytes{0,0,0,7, 0,0,0,0, 0,0,0,4, 0,2,  0xf0,0, 0,0,1,10, 0,0,1,0,  0,3,1,0}));
    EXPECT_EQ(ack.raw,     (bytes{0,0,0,7, 0,0,0,4, 0,0,0,4, 0,0,  0xf0,0, 0,0,1,20, 0,0,1,10}));
    // clang-format on
    EXPECT_THAT((std::vector{syn.is_syn, syn_ack.is_syn, ack.is_syn}), ElementsAre(true, false, false));
}

TEST_F(EarlierEngine, TakesNothingButAnAnswerFromSegmentsAheadOfThePeersConnect) {
    sim.cut_link();
    self.connect();
    self.sent.clear();
    for (const std::uint32_t seq : {0U, 4U}) {
        const auto answers = self.inject({.seq = seq, .ack = 4, .payload = {9, 9, 9}});
        ASSERT_THAT(answers, SizeIs(1)) << seq;
        EXPECT_EQ(answers[0].ack, 0U);
        EXPECT_EQ(answers[0].wnd, 61440U);
        EXPECT_THAT(answers[0].payload, IsEmpty());
    }
    sim.run_for(1000);
    EXPECT_TRUE(self.sent.back().is_syn) << "only the peer's connect acknowledges ours";

    self.inject({.ack = 4, .flags = control, .payload = {0, 3, 1, 0}});
    self.inject({.seq = 4, .ack = 4, .payload = {1, 2}});
    sim.run_for(1);
    EXPECT_THAT(self.received, ElementsAre(1, 2));
}

TEST_F(EarlierEngine, AnUnansweredSynGoesOutEverySecond30Times) {
    sim.cut_link();
    self.connect();
    sim.run_for(minute);
    ASSERT_THAT(self.sent, SizeIs(30));
    EXPECT_EQ(self.sent.back().at, 29'000);
    EXPECT_EQ(self.sent.back().flags, 0x42);
    EXPECT_TRUE(self.sent.back().is_syn);
    EXPECT_EQ(self.closed_at, 30'000);
}

TEST_F(EarlierEngine, TheShortestTimeoutActsAs500AndDoublesUpToAMinute) {
    sim.establish();
    sim.cut_link();
    self.write({1});
    sim.run_for(20 * minute);
    EXPECT_THAT(self.send_times(), ElementsAre(1000, 1500, 2500, 4500, 8500, 16500, 32500, 64500, 124500, 184500,
                                               244500, 304500, 364500, 424500, 484500));
    EXPECT_EQ(self.closed_at, 544500);
}

TEST_F(EarlierEngine, CongestionWindowThroughSlowStartRecoveryAndATimeout) {
    open_alone();
    self.write(bytes(60 * mss));
    ASSERT_THAT(self.sent, SizeIs(2));
    const auto answers_to = [&](std::uint32_t segments) {
        return self.inject({.seq = 4, .ack = 4 + segments * mss}).size();
    };
    for (std::uint32_t acknowledged = 1; acknowledged <= 6; ++acknowledged) EXPECT_EQ(answers_to(acknowledged), 2U);

    // Two limited transmits, the retransmission with a window of 5 + 3 and 10 in flight, then one more per duplicate.
    for (const std::size_t expected : {1U, 1U, 1U, 0U, 0U, 1U}) EXPECT_EQ(answers_to(6), expected);
    EXPECT_EQ(answers_to(16), 1U) << "recovery ends with room for one segment";
    EXPECT_EQ(answers_to(17), 2U);

    sim.run_for(1000);
    EXPECT_EQ(self.sent.back().flags, resent);
    EXPECT_EQ(answers_to(20), 2U) << "slow start from one segment";
}

TEST_F(EarlierEngine, ASegmentThatDoesNotFitWaitsWithoutHoldingBackAcknowledgements) {
    open_alone({0, 3, 1, 0}, 1000);
    self.write(bytes(mss));
    EXPECT_THAT(self.sent, IsEmpty());
    const auto answers = self.inject({.seq = 4, .ack = 4, .wnd = 1000, .payload = {1}});
    ASSERT_THAT(answers, SizeIs(1));
    EXPECT_EQ(answers[0].ack, 5U);
    EXPECT_THAT(answers[0].payload, IsEmpty());
}

TEST(EarlierEngineOptions, TheWindowScaleIsReadWithCareAndCappedAt14) {
    const struct {
        bytes message;
        std::uint32_t wnd;
        std::size_t segments_sent;
    } cases[] = {
        {{0}, 1376, 1},
        {{0, 3, 1, 1}, 1376, 2},
        {{0, 1, 2, 2, 5, 0, 9, 0, 3, 1, 1}, 1376, 2},  // behind a no-op, an MSS option and an unknown one
        {{0, 0, 3, 1, 1}, 1376, 1},                    // behind the end of the list
        {{0, 3, 2, 1, 1}, 1376, 1},
        {{0, 3, 9, 1}, 1376, 1},
        {{0, 3}, 1376, 1},
        {{0, 3, 1, 31}, 2, 2},
        {{0, 3, 1, 224}, 1, 2},
    };
    for (const auto& option : cases) {
        simulation sim({.kind = engine_kind::earlier});
        sim.cut_link();
        sim.client.connect();
        sim.client.inject({.ack = 4, .flags = control, .wnd = option.wnd, .payload = option.message});
        sim.client.sent.clear();
        sim.client.write(bytes(2 * mss));
        EXPECT_THAT(sim.client.sent, SizeIs(option.segments_sent)) << testing::PrintToString(option.message);
    }
}

TEST_F(EarlierEngine, RefusesControlSegmentsItDoesNotKnow) {
    EXPECT_FALSE(self.tcp().NotifyPacket(encode({.flags = control})));
    EXPECT_FALSE(self.tcp().NotifyPacket(encode({.flags = control, .payload = {1}})));
    EXPECT_THAT(self.sent, IsEmpty());
}

TEST_F(EarlierEngine, AGracefulCloseOutlastsAPausedReaderAndThenResets) {
    sim.establish();
    const bytes data = random_bytes(80'000);
    sim.device.reading = false;
    self.write(data);
    self.as<kx_ptcp_v0::PseudoTcp>().Close(false);
    sim.run_for(3 * minute);
    EXPECT_EQ(self.closed_at, -1);

    sim.device.resume_reading();
    sim.run_for(1000);
    EXPECT_TRUE(sim.device.received == data);
    EXPECT_EQ(self.sent.back().flags, reset);
    EXPECT_NE(sim.device.closed_at, -1);
}

TEST_F(EarlierEngine, AResetEndsAGracefulCloseEvenWithBytesUnread) {
    open_alone();
    self.inject({.seq = 4, .ack = 4, .payload = {1}});
    self.write({2});
    self.as<kx_ptcp_v0::PseudoTcp>().Close(false);
    self.inject({.flags = reset});
    EXPECT_EQ(self.closed_at, 0);
}

}  // namespace
}  // namespace ptcp_test
