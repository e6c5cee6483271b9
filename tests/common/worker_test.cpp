#include "common/worker.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/handler_tracker.h"

namespace kx {
namespace {

TEST(Worker, OutlivesExceptionsAndHandsAWaitingCallerItsOwn) {
    worker thread;
    thread.start();
    io_context& context = thread.context();
    boost::asio::post(context, [] { throw std::runtime_error("from a handler"); });
    boost::asio::post(context, [] { throw 1; });
    EXPECT_THROW(context.sync_post([] { throw std::range_error("to the caller"); }, "test", 1), std::range_error);

    EXPECT_FALSE(worker::is_worker_thread());
    EXPECT_TRUE(context.run_and_wait([&] { return context.run_and_wait(worker::is_worker_thread); }));
}

TEST(HandlerTracker, KeepsTheFirstRecordOfAnIdUntilItEnds) {
    kx_p2p::handler_tracker tracker;
    tracker.begin(7, "first", 1, nullptr);
    tracker.begin(7, "second", 2, nullptr);
    tracker.end(8);
    EXPECT_EQ(tracker.describe(7), "fun:first, line:1");
    tracker.end(7);
    EXPECT_EQ(tracker.describe(7), std::nullopt);
}

}  // namespace
}  // namespace kx
