#include <gmock/gmock.h>

#include "common/ptcp/ack_buffer.h"
#include "common/ptcp/rtt_estimate.h"

namespace kx::pseudo_tcp {
namespace {

TEST(SharedBuffer, CopiesTheBytesOrStaysEmpty) {
    bq::shared_buffer buffer;
    buffer.assign("ab", 2);
    const bq::shared_buffer copy = buffer;
    buffer.assign(nullptr, 2);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.allocate(0), nullptr);
    EXPECT_EQ(std::string(copy.bytes().begin(), copy.bytes().end()), "ab");
}

TEST(AckBuffer, ReusesOnlyBlocksThatHaveComeBack) {
    ack_buffer pool(24);
    auto first = pool.get();
    const auto second = pool.get();
    const auto* returned = std::exchange(first, {}).data();
    const auto third = pool.get();
    const auto fourth = pool.get();
    EXPECT_EQ(third.data(), returned);
    EXPECT_THAT(fourth.data(), testing::Not(testing::AnyOf(second.data(), third.data())));
}

TEST(RttEstimate, SmoothsSamplesAndClampsTheTimeout) {
    rtt_estimate estimate(100);
    EXPECT_EQ(estimate.sample(0), 100U);
    EXPECT_EQ(estimate.sample(50), 150U);
    EXPECT_EQ(estimate.sample(70), 144U);
    EXPECT_EQ(estimate.sample(0x7fff'ffff), 60000U);
}

}  // namespace
}  // namespace kx::pseudo_tcp
