#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "common/ptcp/receive_queue.h"
#include "common/ptcp/wire.h"

namespace kx::pseudo_tcp {
namespace {

using ptcp_test::bytes;

struct piece {
    std::uint32_t offset;
    std::uint32_t len;
};

/// Pieces of `len` bytes, one starting every `step` bytes up to `total`: they overlap when the step is the shorter.
std::vector<piece> cut(std::uint32_t total, std::uint32_t len, std::uint32_t step) {
    std::vector<piece> pieces;
    for (std::uint32_t offset = 0; offset < total; offset += step)
        pieces.push_back({offset, std::min(len, total - offset)});
    return pieces;
}

std::vector<piece> shuffled(std::vector<piece> pieces) {
    std::shuffle(pieces.begin(), pieces.end(), std::mt19937(7));
    return pieces;
}

std::vector<piece> joined(std::vector<piece> first, const std::vector<piece>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

constexpr std::uint32_t total = 6000;

struct arrival {
    const char* order;
    std::vector<piece> pieces;
};

std::vector<arrival> arrivals() {
    const std::vector<piece> ascending = cut(total, 100, 100);
    std::vector<piece> descending(ascending.rbegin(), ascending.rend());
    std::vector<piece> interleaved;
    for (std::size_t i = 0; i < ascending.size(); i += 2) interleaved.push_back(ascending[i]);
    for (std::size_t i = ascending.size(); i >= 2; i -= 2) interleaved.push_back(ascending[i - 1]);
    return {
        {"ascending", ascending},
        {"descending", descending},
        {"interleaved", interleaved},
        {"shuffled", shuffled(ascending)},
        {"each_twice", shuffled(joined(ascending, ascending))},
        // Then byte by byte, since a piece that starts among bytes already taken is discarded whole.
        {"overlapping", joined(shuffled(cut(total, 150, 100)), cut(total, 1, 1))},
        {"cut_two_ways", joined(shuffled(joined(ascending, cut(total, 37, 37))), cut(total, 1, 1))},
        {"descending_bytes",
         [] {
             std::vector<piece> bytewise = cut(total, 1, 1);
             std::reverse(bytewise.begin(), bytewise.end());
             return bytewise;
         }()},
    };
}

class ReceiveQueue : public testing::TestWithParam<std::uint32_t> {};
INSTANTIATE_TEST_SUITE_P(FirstSeq, ReceiveQueue, testing::Values(0U, 0xffff'ff00U));

TEST_P(ReceiveQueue, DeliversExactlyInOrderWhateverTheOrderOfArrival) {
    const bytes data = ptcp_test::random_bytes(total);
    for (const auto& [order, pieces] : arrivals()) {
        SCOPED_TRACE(order);
        receive_queue queue(GetParam());
        std::vector<bool> held(total);
        std::uint32_t in_order = 0;
        for (const piece& next : pieces) {
            // Like the engine, which discards a segment that starts among bytes already taken.
            if (next.offset < in_order) continue;
            queue.store(GetParam() + next.offset, byte_view(data).subspan(next.offset, next.len));
            std::fill_n(held.begin() + next.offset, next.len, true);
            while (in_order < total && held[in_order]) ++in_order;
            ASSERT_EQ(queue.next(), GetParam() + in_order) << next.offset << "+" << next.len;
            ASSERT_EQ(queue.unread(), in_order);
        }
        ASSERT_EQ(in_order, total);
        bytes out(total + 1);
        out.resize(queue.read(out));
        EXPECT_TRUE(out == data);
    }
}

TEST_P(ReceiveQueue, HoldsAThousandGapsAtMostAndTakesTheRestWhenTheyComeAgain) {
    // One byte in every second place, as no honest peer sends: what lies beyond the 1,024th gap is not kept.
    constexpr std::uint32_t length = 4000;
    const bytes data = ptcp_test::random_bytes(length);
    const auto send = [&](receive_queue& queue, std::uint32_t offset) {
        queue.store(GetParam() + offset, byte_view(data).subspan(offset, 1));
    };
    receive_queue queue(GetParam());
    for (std::uint32_t offset = 1; offset < length; offset += 2) send(queue, offset);
    for (std::uint32_t offset = 0; offset < length; offset += 2) send(queue, offset);
    EXPECT_EQ(queue.next(), GetParam() + 2 * 1024 + 1);
    for (std::uint32_t offset = 0; offset < length; ++offset) {
        if (before(GetParam() + offset, queue.next())) continue;
        send(queue, offset);
    }
    ASSERT_EQ(queue.next(), GetParam() + length);
    bytes out(length + 1);
    out.resize(queue.read(out));
    EXPECT_TRUE(out == data);
}

TEST(ReceiveQueueCost, AnEarlySegmentCostsTheSameInEveryOrder) {
    // One byte in every second place, so that no two ranges touch: as many as one window can hold.
    constexpr std::uint32_t ranges = receive_buffer_size / 2 - 1;
    const auto cost = [](bool descending) {
        receive_queue queue(0);
        const std::uint8_t byte = 1;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < ranges; ++i) queue.store(2 * (descending ? ranges - i : i + 1), {&byte, 1});
        return std::chrono::steady_clock::now() - start;
    };
    // The least of several runs taken in turns is what the queue costs, rather than what else the machine did.
    auto ascending = std::chrono::steady_clock::duration::max();
    auto descending = ascending;
    for (int run = 0; run < 5; ++run) {
        ascending = std::min(ascending, cost(false));
        descending = std::min(descending, cost(true));
    }
    EXPECT_LT(descending, 3 * ascending) << std::chrono::duration<double, std::micro>(descending).count() / ranges
                                         << " µs a segment descending against "
                                         << std::chrono::duration<double, std::micro>(ascending).count() / ranges
                                         << " ascending";
}

}  // namespace
}  // namespace kx::pseudo_tcp
