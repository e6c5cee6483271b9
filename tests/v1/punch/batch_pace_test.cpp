#include "v1/punch/batch_pace.h"

#include <gtest/gtest.h>

namespace kx_p2p_v1 {
namespace {

using namespace std::chrono_literals;

/// The probes sent over `span` by a timer that fires every `tick`.
std::uint64_t probes_over(std::chrono::microseconds spacing, std::chrono::microseconds tick,
                          std::chrono::microseconds span) {
    const batch_pace::clock::time_point start{1h};
    batch_pace pace(spacing, start);
    std::uint64_t sent = 0;
    for (auto now = start + tick; now <= start + span; now += tick) sent += pace.due(now);
    return sent;
}

TEST(BatchPace, ACoarseOrLateTimerSendsAsManyProbesAsAPreciseOne) {
    struct row {
        std::chrono::microseconds spacing;
        std::chrono::microseconds tick;
    };
    // The usual pace and the fastest, at a Windows tick and at ticks that a loaded worker makes late; then a pace
    // slower than the tick.
    const row rows[] = {{200us, 15'600us}, {100us, 15'600us}, {200us, 1'300us}, {200us, 31'200us}, {2'000us, 15'600us}};
    // A whole number of each tick, and of milliseconds.
    constexpr auto span = 1'560'000us;
    for (const row& row : rows) {
        const std::uint64_t precise = probes_over(row.spacing, 1ms, span);
        EXPECT_EQ(precise, span / row.spacing) << row.spacing.count() << " us";
        EXPECT_EQ(probes_over(row.spacing, row.tick, span), precise)
            << row.spacing.count() << " us at ticks of " << row.tick.count() << " us";
    }
}

TEST(BatchPace, AWorkerHeldUpMakesUpForAShortWhileOnly) {
    const batch_pace::clock::time_point start{1h};
    batch_pace pace(200us, start);
    EXPECT_EQ(pace.due(start + 10s), batch_pace::catch_up / 200us);
    EXPECT_EQ(pace.due(start + 10s), 0u);
    EXPECT_EQ(pace.due(start + 10s + 1ms), 5u);

    // A spacing longer than that window still sends one probe each time that it has passed.
    batch_pace slow(1s, start);
    EXPECT_EQ(slow.due(start + 999ms), 0u);
    EXPECT_EQ(slow.due(start + 1s), 1u);
    EXPECT_EQ(slow.due(start + 1h), 1u);
}

}  // namespace
}  // namespace kx_p2p_v1
