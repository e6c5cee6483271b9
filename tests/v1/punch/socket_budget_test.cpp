#include "v1/punch/socket_budget.h"

#include <gtest/gtest.h>

namespace kx_p2p_v1 {
namespace {

std::uint32_t capacity = 0;

std::uint32_t current_capacity() {
    return capacity;
}

TEST(SocketBudget, AttemptsAtOnceShareOnePlaceForEachSocket) {
    capacity = 512;
    socket_budget budget(current_capacity);
    auto first = budget.take(2000);
    EXPECT_EQ(first.size(), 512u);
    EXPECT_EQ(budget.take(2000).size(), 0u);

    first.shrink_to(500);
    auto second = budget.take(2000);
    EXPECT_EQ(second.size(), 12u);
    second = {};
    EXPECT_EQ(budget.take(5).size(), 5u);

    // A host that lowers its limit below what is held leaves nothing to take until enough is given back.
    capacity = 100;
    EXPECT_EQ(budget.take(1).size(), 0u);
    first.shrink_to(99);
    EXPECT_EQ(budget.take(2).size(), 1u);
    first = {};
    EXPECT_EQ(budget.take(200).size(), 100u);
}

}  // namespace
}  // namespace kx_p2p_v1
