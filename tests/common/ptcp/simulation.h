// Two engines of either generation on a simulated clock and a seeded, faulty link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "common/ptcp/wire.h"
#include "v0/ptcp/pseudotcp_v0.h"
#include "v1/ptcp/pseudotcp.h"

namespace ptcp_test {

/// Milliseconds since the simulation began.
using sim_time = std::int64_t;
constexpr sim_time minute = 60'000;

enum class engine_kind { current, zero_copy, earlier };
void PrintTo(engine_kind kind, std::ostream* out);

struct sim_options {
    engine_kind kind = engine_kind::current;
    std::uint32_t seed = 1;
    std::uint32_t first_seq = 0;
    std::uint32_t epoch = 1000;  ///< What the engines' clock reads at the start.
    std::uint16_t head_size = 0;
    bool sd_limit = false;
};

struct link_faults {
    unsigned loss_percent = 0;
    unsigned duplicate_percent = 0;
    unsigned delay = 10;
    unsigned jitter = 0;  ///< Reorders.
};

struct sent_segment : wire_segment {
    sim_time at = 0;
    bytes raw;
    bool is_syn = false;
};

class simulation;

/// An engine with an owner that drives its clock, feeds it `write`'s bytes and reads unless told not to.
class endpoint : private kx_ptcp::IPseudoTcpNotify, private kx_ptcp_v0::IPseudoTcpNotify {
public:
    endpoint(simulation& sim, const sim_options& options);

    kx::pseudo_tcp::engine& tcp() { return *tcp_; }
    template <class Engine>
    Engine& as() {
        return dynamic_cast<Engine&>(*tcp_);
    }

    void connect();
    void write(const bytes& data);
    /// Reads what there is, and from then on whatever comes.
    void resume_reading();
    /// Hands the engine a segment, and returns those it sends in answer.
    std::vector<sent_segment> inject(const wire_segment& seg);
    std::vector<sim_time> send_times() const;

    bool reading = true;
    /// Reads between two datagrams that arrive in the same millisecond, not after the last of them.
    bool eager = false;
    bytes received;
    std::vector<sent_segment> sent;
    std::vector<std::size_t> batch_sizes;
    bool opened = false;
    sim_time closed_at = -1;
    int wake_ups = 0;

private:
    void OnTcpOpen() override;
    void OnTcpReadable() override;
    void OnTcpWriteable() override { feed(); }
    void OnTcpNodata() override { feed(); }
    void OnTcpClosed() override;
    void OnTcpUpClock(std::uint32_t) override { arm_clock(); }
    void TcpWritePacket(bq::shared_buffer& packet) override { TcpWritePacket(packet, false); }
    void TcpWritePacket(bq::shared_buffer& packet, bool is_syn) override;
    void TcpWritePacket(const kx_ptcp::packet_batch& packets, bool temporary) override;

    void emit(kx::pseudo_tcp::byte_view packet, bool is_syn);
    void feed();
    void arm_clock();

    simulation& sim_;
    sim_options options_;
    std::unique_ptr<kx::pseudo_tcp::engine> tcp_;
    bytes outgoing_;
    std::size_t fed_ = 0;
    int clock_generation_ = 0;
};

class simulation {
public:
    explicit simulation(const sim_options& options);

    /// Opens both ends over a faultless link, which takes one byte, and forgets what was sent and received.
    void establish();

    sim_time now() const { return now_; }
    std::uint32_t clock() const { return epoch_ + static_cast<std::uint32_t>(now_); }
    void after(sim_time delay, std::function<void()> event) { events_.emplace(now_ + delay, std::move(event)); }
    void next(std::function<void()> event) { events_.emplace_hint(events_.begin(), now_, std::move(event)); }
    bool run_until(const std::function<bool()>& done, sim_time limit);
    void run_for(sim_time span) {
        run_until([] { return false; }, span);
    }

    void carry(const endpoint& from, const bytes& datagram);
    void cut_link() { link.loss_percent = 100; }

private:
    sim_time now_ = 0;
    std::uint32_t epoch_;
    std::mt19937 random_;
    std::multimap<sim_time, std::function<void()>> events_;

public:
    link_faults link;
    endpoint client;
    endpoint device;
};

}  // namespace ptcp_test
