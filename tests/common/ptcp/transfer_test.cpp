// Whole conversations between two engines.

#include <gmock/gmock.h>

#include "common/ptcp/simulation.h"

namespace ptcp_test {
namespace {

using Transfer = testing::TestWithParam<engine_kind>;
INSTANTIATE_TEST_SUITE_P(Engines, Transfer,
                         testing::Values(engine_kind::current, engine_kind::zero_copy, engine_kind::earlier),
                         testing::PrintToStringParamName());

TEST_P(Transfer, EveryByteArrivesInOrderOverAFaultyLinkAndAcrossBothWraps) {
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        simulation sim({.kind = GetParam(),
                        .seed = seed,
                        .first_seq = 0 - seed * 1499,
                        .epoch = 0 - seed * 10,
                        .head_size = static_cast<std::uint16_t>(seed % 3 * 5),
                        .sd_limit = seed % 4 == 0});
        sim.link = {.loss_percent = seed % 13, .duplicate_percent = seed % 7, .delay = 10, .jitter = seed % 5 * 8};
        const bytes up = random_bytes(200'000 + seed, seed);
        const bytes down = random_bytes(160'000, seed + 1000);
        sim.client.connect();
        sim.client.write(up);
        sim.device.write(down);

        ASSERT_TRUE(sim.run_until(
            [&] {
                return sim.device.received.size() >= up.size() && sim.client.received.size() >= down.size() &&
                       sim.client.tcp().unacknowledged() + sim.device.tcp().unacknowledged() == 0;
            },
            15 * minute));
        ASSERT_TRUE(sim.device.received == up);
        ASSERT_TRUE(sim.client.received == down);
    }
}

TEST_P(Transfer, FillsTheWindowOnEveryRoundTripOfACleanLink) {
    simulation sim({.kind = GetParam()});
    sim.establish();
    sim.device.eager = true;
    constexpr std::size_t windows = 200;
    sim.client.write(bytes(windows * 61440));
    const sim_time round_trip = 2 * sim.link.delay;
    EXPECT_TRUE(sim.run_until([&] { return sim.device.received.size() == windows * 61440; },
                              sim_time{windows} * round_trip * 11 / 10));
}

TEST_P(Transfer, AReaderMayPauseForMinutesWhileItGoesOnSending) {
    // The first write decides whether the window ends at exactly 0 or a little above it.
    for (const std::size_t first_write : {61440U % mss, 100U}) {
        SCOPED_TRACE(first_write);
        simulation sim({.kind = GetParam()});
        sim.establish();
        const bytes data = random_bytes(200'000);
        const auto split = data.begin() + static_cast<std::ptrdiff_t>(first_write);
        sim.device.reading = false;
        sim.client.write({data.begin(), split});
        sim.client.write({split, data.end()});
        sim.run_for(10 * minute);

        sim.device.write(data);
        sim.run_for(1000);
        EXPECT_TRUE(sim.client.received == data);
        sim.run_for(10 * minute);
        EXPECT_EQ(sim.client.closed_at, -1);

        sim.device.resume_reading();
        sim.run_for(2000);
        EXPECT_TRUE(sim.device.received == data);
    }
}

TEST_P(Transfer, APeerWithoutRoomIsGivenUpOnceItFallsSilent) {
    for (const std::size_t first_write : {61440U % mss, 100U}) {
        SCOPED_TRACE(first_write);
        simulation sim({.kind = GetParam()});
        sim.establish();
        sim.device.reading = false;
        sim.client.write(bytes(first_write));
        sim.client.write(bytes(100'000));
        sim.run_for(5 * minute);
        ASSERT_EQ(sim.client.closed_at, -1);
        sim.cut_link();
        sim.run_for(5 * minute);
        EXPECT_NE(sim.client.closed_at, -1);
    }
}

TEST_P(Transfer, AnIdleStreamLivesAsLongAsItsPeerAnswers) {
    simulation sim({.kind = GetParam()});
    sim.establish();
    sim.run_for(60 * minute);
    sim.client.write({1});
    sim.run_for(100);
    EXPECT_EQ(sim.device.received, bytes{1});
}

}  // namespace
}  // namespace ptcp_test
