// Streams on punched paths whose device sits behind a slow line with a queue in front of it, as a mobile uplink is.
// The line is shaped both ways, and every connection carries its bytes both ways at once.

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "e2e/library_test.h"
#include "testbed/nat_lab.h"

namespace e2e {
namespace {

using testbed::line_shape;
using testbed::nat;

struct slow_line {
    const char* name;
    line_shape shape;
    std::size_t bytes_each_way;
    /// One datagram in this many is lost each way once the path stands; 0 loses none.
    std::uint32_t loss_one_in = 0;
};

void PrintTo(const slow_line& printed, std::ostream* out) {
    *out << printed.name;
}

/// A base class, so that the networks stand before the bed's servers are placed in them.
struct with_slow_line : testing::WithParamInterface<slow_line> {
    testbed::nat_lab lab{nat::keeps_ports, nat::keeps_ports};
};

class slow_lines : public with_slow_line, public library_test {
protected:
    slow_lines() : library_test(lab.servers()) { lab.shape_device_line(GetParam().shape); }

    void lose_some() const {
        if (GetParam().loss_one_in > 0) lab.lose_on_device_line(GetParam().loss_one_in);
    }

    /// Carries the row's bytes both ways at once and tells how fast they went against the line's rate.
    testing::AssertionResult carries_and_reports(connection& link) {
        const std::size_t size = GetParam().bytes_each_way;
        const auto start = std::chrono::steady_clock::now();
        auto result = link.carries(size);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double kbit_per_second = static_cast<double>(size) * 8 / took.count() / 1000;
        const std::string line =
            fmt::format("{}: {} bytes each way in {:.1f} s, {:.0f} kbit/s each way, {:.0f}% of {} kbit/s",
                        GetParam().name, size, took.count(), kbit_per_second,
                        100 * kbit_per_second / GetParam().shape.kbit_per_second, GetParam().shape.kbit_per_second);
        std::cout << line << '\n';
        RecordProperty("throughput", line);
        return result;
    }
};

class current_slow_lines : public slow_lines {};
class earlier_slow_lines : public slow_lines {};

TEST_P(current_slow_lines, carry_every_byte_both_ways_on_the_punched_path) {
    add_device({.relay = false, .where = lab.device()});
    const auto device = mapped_session();
    lose_some();
    auto link = open();
    EXPECT_TRUE(carries_and_reports(link));
    EXPECT_THAT(device->kinds(link.application.local_port()), testing::ElementsAre(0));
}

TEST_P(earlier_slow_lines, carry_every_byte_both_ways_on_the_punched_path) {
    add_earlier_device({.relay = false, .address = v0::announced::in_answer, .where = lab.device()});
    ON_BED(earlier.signalling.start_punch_time = 30'000);
    const auto device = mapped_earlier_session();
    EXPECT_EQ(device->status().first_kind, kx_p2p_kind_punched);
    lose_some();
    auto link = open();
    EXPECT_TRUE(carries_and_reports(link));
}

using namespace std::chrono_literals;

/// Each row carries enough to fill the line's queue many times over, and takes well under a minute.
const slow_line lines[] = {
    {"kbit256_queue50ms", {256, 50ms}, 256 * KiB},
    {"kbit256_queue400ms", {256, 400ms}, 256 * KiB},
    // Behind this queue most of a window is lost, which makes it the slowest row for its size.
    {"mbit1_queue50ms", {1000, 50ms}, 512 * KiB},
    {"mbit1_queue400ms", {1000, 400ms}, MiB},
    {"mbit10_queue50ms", {10'000, 50ms}, 8 * MiB},
    {"mbit10_queue400ms", {10'000, 400ms}, 8 * MiB},
    {"mbit1_queue50ms_lose2percent", {1000, 50ms}, MiB, 50},
    // A mobile uplink under a long transfer: the queue stays full for minutes.
    {"mbit1_queue400ms_long", {1000, 400ms}, 10 * MiB},
};

INSTANTIATE_TEST_SUITE_P(, current_slow_lines, testing::ValuesIn(lines), testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(, earlier_slow_lines, testing::ValuesIn(lines), testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
