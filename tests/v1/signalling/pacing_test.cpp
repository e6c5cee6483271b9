#include <gmock/gmock.h>

#include "v1/signalling/complex_stun_queue.h"
#include "v1/signalling/token_pool.h"

namespace kx_p2p_v1 {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(TokenPool, ServesInOrderAndTakesBackWhatIsRefusedOrReturned) {
    token_pool pool(1);
    std::vector<object_id> granted;
    for (const object_id id : {1U, 2U, 3U, 4U, 5U}) {
        pool.borrow({[&granted, id] { return granted.push_back(id), id == 1 ? -1 : 0; }, id});
    }
    pool.give_back(1);
    EXPECT_THAT(granted, ElementsAre(1, 2));

    pool.set_limit(2);
    pool.give_back(2);
    EXPECT_THAT(granted, ElementsAre(1, 2, 3, 4));
}

TEST(TokenPool, ALoweredLimitCountsTheTokensThatAreHeld) {
    token_pool pool(32);
    std::vector<object_id> granted;
    const auto borrow = [&](object_id id) { pool.borrow({[&granted, id] { return granted.push_back(id), 0; }, id}); };
    for (object_id id = 1; id <= 40; ++id) borrow(id);
    ASSERT_EQ(granted.size(), 32u);

    pool.set_limit(1);
    for (object_id id = 1; id < 32; ++id) pool.give_back(id);
    EXPECT_EQ(granted.size(), 32u) << "one is still held";
    pool.give_back(32);
    EXPECT_THAT(granted.back(), 33);
    EXPECT_EQ(granted.size(), 33u);
}

// A limit of 0 would leave no token for the attempt that could raise it again.
TEST(TokenPool, KeepsItsLimitWhenToldZeroAndForgetsAWithdrawnRequest) {
    token_pool pool(1);
    std::vector<object_id> granted;
    const auto borrow = [&](object_id id) { pool.borrow({[&granted, id] { return granted.push_back(id), 0; }, id}); };
    pool.set_limit(0);
    for (object_id id = 1; id <= 3; ++id) borrow(id);
    pool.give_back(2);
    pool.give_back(1);
    EXPECT_THAT(granted, ElementsAre(1, 3));
}

struct waiting_session final : subscriber {
    void handle_id_online_status(int /*status*/) override {}
    void handle_subscription_dropped() override {}
    int notify_complex_stun() override { return ++offers, answer; }

    int answer = 0;
    int offers = 0;
};

TEST(ComplexStunQueue, ReleasesOneWillingSessionInEachInterval) {
    const auto declining = std::make_shared<waiting_session>();
    const auto first = std::make_shared<waiting_session>();
    const auto second = std::make_shared<waiting_session>();
    declining->answer = -1;
    complex_stun_queue queue;
    queue.add(1, declining);
    queue.add(2, first);
    queue.add(2, first);
    queue.add(3, second);

    const auto last = std::chrono::system_clock::now();
    EXPECT_FALSE(queue.release_one(last, last + 59s));
    EXPECT_FALSE(queue.release_one(last, last - 1h));
    EXPECT_TRUE(queue.release_one(last, last + 60s));
    EXPECT_THAT((std::vector{declining->offers, first->offers, second->offers}), ElementsAre(1, 1, 0));
    EXPECT_TRUE(queue.release_one(last, last + 60s));
    EXPECT_THAT((std::vector{declining->offers, first->offers, second->offers}), ElementsAre(1, 1, 1));
}

}  // namespace
}  // namespace kx_p2p_v1
