// The rules that both engines share, with the test playing the peer segment by segment.

#include <gmock/gmock.h>

#include "common/ptcp/simulation.h"

namespace ptcp_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

class Engine : public testing::TestWithParam<engine_kind> {
protected:
    Engine() {
        sim.establish();
        sim.cut_link();
    }

    /// A segment from the peer whose payload starts `offset` bytes into its stream.
    wire_segment data(std::uint32_t offset, bytes payload, std::uint8_t flags = 0) const {
        return {.seq = peer_start + offset, .ack = own_start, .flags = flags, .payload = std::move(payload)};
    }
    wire_segment ack(std::uint32_t offset, std::uint32_t wnd = 61440) const {
        return {.seq = peer_start, .ack = own_start + offset, .wnd = wnd};
    }

    simulation sim{{.kind = GetParam()}};
    endpoint& self = sim.client;
    const std::uint32_t peer_start = GetParam() == engine_kind::earlier ? 4 : 0;
    const std::uint32_t own_start = peer_start + 1;
};
INSTANTIATE_TEST_SUITE_P(Generations, Engine, testing::Values(engine_kind::current, engine_kind::earlier),
                         testing::PrintToStringParamName());

TEST_P(Engine, RefusesWhatIsNoSegmentOrDoesNotFitOne) {
    bytes datagram = encode(ack(0));
    for (const auto& [size, taken] : {std::pair{24U, true}, {23U, false}, {65535U, true}, {65536U, false}}) {
        datagram.resize(size);
        EXPECT_EQ(self.tcp().NotifyPacket(datagram), taken) << size;
    }
    EXPECT_EQ(self.tcp().Connect(), -1);
    EXPECT_EQ(self.tcp().Send(bytes(mss + 1)), -1);

    // Each segment takes 24 bytes of the 92160 beside its payload.
    for (int i = 0; i < 65; ++i) ASSERT_EQ(self.tcp().Send(bytes(mss)), 1376);
    EXPECT_EQ(self.tcp().Send(bytes(1137)), 0);
    EXPECT_EQ(self.tcp().Send(bytes(1136)), 1136);
}

TEST_P(Engine, AnswersEverySegmentWithItsPlaceAndWindowAndTrimsNone) {
    const struct {
        const char* what;
        wire_segment in;
        std::uint32_t acknowledged;
    } steps[] = {
        {"early", data(4, {5, 6}), 0},
        {"early", data(2, {3, 4}), 0},
        {"fills the gap", data(0, {1, 2}), 6},
        {"partly old", data(5, {6, 7}), 6},
        {"a probe", data(5, {}), 6},
        {"one byte too many", data(6, bytes(61435)), 6},
        {"half the sequence space ahead", data(0x7fff'ffff, bytes(100)), 6},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto answers = self.inject(step.in);
        ASSERT_THAT(answers, SizeIs(1));
        EXPECT_EQ(answers[0].ack, peer_start + step.acknowledged);
        EXPECT_EQ(answers[0].wnd, 61440 - step.acknowledged);
    }
    self.resume_reading();
    EXPECT_THAT(self.received, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_P(Engine, DelaysTheAcknowledgementOfAFullBufferAndAnnouncesTheReopenedWindow) {
    self.reading = false;
    const sim_time start = sim.now();
    EXPECT_THAT(self.inject(data(0, bytes(61000))), IsEmpty());
    sim.run_for(minute);
    ASSERT_THAT(self.send_times(), ElementsAre(start + 100));
    EXPECT_EQ(self.sent[0].wnd, 440U);

    self.resume_reading();
    ASSERT_THAT(self.sent, SizeIs(2));
    EXPECT_EQ(self.sent[1].wnd, 61440U);
}

TEST_P(Engine, ShowsTheReaderNothingThatLiesBehindAGap) {
    self.reading = false;
    self.inject(data(0, {1, 2}));
    self.inject(data(4, {5, 6}));
    self.inject(data(6, {}, reset));
    self.inject(data(2, {3, 4}));
    EXPECT_EQ(self.closed_at, -1);
    self.resume_reading();
    EXPECT_THAT(self.received, ElementsAre(1, 2));
    EXPECT_NE(self.closed_at, -1);
}

TEST_P(Engine, FreesOnlyTheWholeSegmentsThatAnAcknowledgementCovers) {
    for (int i = 0; i < 3; ++i) self.write(bytes(10, static_cast<std::uint8_t>(i)));
    for (const auto& [offset, left] : {std::pair{5U, 30U}, {31U, 30U}, {15U, 20U}}) {
        self.inject(ack(offset));
        EXPECT_EQ(self.tcp().unacknowledged(), left) << offset;
    }
    sim.run_for(1000);
    EXPECT_EQ(self.sent.back().seq, own_start + 10);
    EXPECT_EQ(self.sent.back().payload, bytes(10, 1));
}

TEST_P(Engine, RetransmitsOnTheThirdBareDuplicateAndOnEachPartialAcknowledgement) {
    for (int i = 0; i < 5; ++i) self.write(bytes(10));
    EXPECT_THAT(self.inject(ack(0)), IsEmpty());
    EXPECT_THAT(self.inject(ack(0)), IsEmpty());
    EXPECT_EQ(self.inject(data(0, {1})).at(0).flags, 0) << "a segment with payload is no duplicate";

    for (const std::uint32_t offset : {0U, 20U}) {
        const auto answers = self.inject(ack(offset));
        ASSERT_THAT(answers, testing::Not(IsEmpty()));
        EXPECT_EQ(answers[0].seq, own_start + offset);
        EXPECT_EQ(answers[0].flags, resent);
    }
}

TEST_P(Engine, LeavesSendingToTheLastSegmentOfARun) {
    self.inject(ack(0, 0));
    self.write({1});
    self.tcp().set_more_to_follow(true);
    EXPECT_THAT(self.inject(ack(0)), IsEmpty());
    self.tcp().set_more_to_follow(false);
    EXPECT_THAT(self.inject(ack(0)), SizeIs(1));
}

TEST_P(Engine, AClosedWindowWithNothingQueuedLeavesTheClockIdle) {
    self.inject(ack(0, 0));
    self.wake_ups = 0;
    sim.run_for(minute);
    EXPECT_EQ(self.wake_ups, 15);
}

TEST_P(Engine, ProbesASilentPeerOnThe226thAnd227thIdleTickAndResetsOnThe228th) {
    sim.run_until([&, seen = self.wake_ups] { return self.wake_ups > seen; }, minute);
    self.inject(ack(0));
    const sim_time start = sim.now();
    sim.run_for(20 * minute);
    ASSERT_THAT(self.send_times(), ElementsAre(start + 226 * 4000, start + 227 * 4000, start + 228 * 4000));
    EXPECT_EQ(self.sent[0].seq, own_start - 1);
    EXPECT_EQ(self.sent[2].flags, reset);
    EXPECT_EQ(self.closed_at, start + 228 * 4000);
}

TEST_P(Engine, TheSendGateLetsOneSegmentOutPerCompletion) {
    simulation gated({.kind = GetParam(), .sd_limit = true});
    gated.establish();
    for (int i = 0; i < 3; ++i) gated.client.write({1});
    gated.run_for(5);
    EXPECT_THAT(gated.client.send_times(), ElementsAre(1000, 1001, 1002));
}

}  // namespace
}  // namespace ptcp_test
