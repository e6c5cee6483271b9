/*
 * Drives a byte count with its waiters, and a timer that watches for progress, on a local
 * io_context without any network. The backlog tests run handlers by hand with poll, while the
 * stall tests let run return once the watch has nothing left to do.
 */
#include "common/backlog.h"

#include <gtest/gtest.h>

#include "common/stall_watch.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(Backlog, CountFollowsItsClaimsAndWakesWaitersFromAFreshHandler) {
    boost::asio::io_context context;
    // Without this guard a poll that finds no work would stop the context, and the later polls
    // would run nothing.
    const auto busy = boost::asio::make_work_guard(context);
    const auto count = std::make_shared<backlog>(context, 10'000);
    auto first = count->add(6000);
    auto second = count->add(6000);
    int resumed = 0;
    int drained = 0;
    count->when_room([&] { ++resumed; });
    count->when_empty([&] { ++drained; });

    // Moving a claim releases nothing: 12,000 of 10,000 bytes stay counted until the new holder is
    // cleared.
    backlog::claim moved = std::move(first);
    context.poll();
    EXPECT_TRUE(count->full());
    EXPECT_EQ(resumed, 0);

    moved = {};
    EXPECT_EQ(resumed, 0);
    context.poll();
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(drained, 0);

    second = {};
    context.poll();
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(drained, 1);
}

TEST(Backlog, TinyMessagesFillItByWhatTheyCost) {
    boost::asio::io_context context;
    const connection_flow flow(context);
    // The claims must be kept, since dropping one gives its bytes back.
    std::vector<backlog::claim> queued;
    while (!flow.to_app->full()) queued.push_back(flow.to_app->add(1));
    EXPECT_LT(queued.size(), 100'000U);
}

TEST(StallWatch, PatienceCountsFromTheLastProgress) {
    boost::asio::io_context context;
    std::uint64_t polls = 0;
    std::uint64_t stalled_at_poll = 0;
    stall_watch watch;
    // The polls yield 1, 2, 3, 4, 4, so the fifth is the first to see no progress.
    watch.start(
        context, 100ms, [&] { return std::min<std::uint64_t>(++polls, 4); }, [&] { stalled_at_poll = polls; });
    context.run();
    EXPECT_EQ(stalled_at_poll, 5U);
}

TEST(StallWatch, EndsWithoutAStallOnceItsWaitIsOver) {
    boost::asio::io_context context;
    int polls = 0;
    bool stalled = false;
    int done_at_poll = 0;
    stall_watch watch;
    watch.start(
        context, 1s, [] { return 0; }, [&] { stalled = true; }, [&] { return ++polls == 2; },
        [&] { done_at_poll = polls; });
    context.run();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(done_at_poll, 2);
}

}  // namespace
}  // namespace kx
