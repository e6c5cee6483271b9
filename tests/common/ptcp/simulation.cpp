#include "common/ptcp/simulation.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ptcp_test {

void PrintTo(engine_kind kind, std::ostream* out) {
    *out << std::array{"Current", "ZeroCopy", "Earlier"}.at(static_cast<std::size_t>(kind));
}

endpoint::endpoint(simulation& sim, const sim_options& options) : sim_(sim), options_(options) {
    const kx::pseudo_tcp::engine_settings settings{
        .conv = 7, .head_size = options.head_size, .sd_limit = options.sd_limit, .first_seq = options.first_seq};
    const auto clock = [&sim] { return sim.clock(); };
    if (options.kind == engine_kind::earlier) {
        kx_ptcp_v0::IPseudoTcpNotify& owner = *this;
        tcp_ = std::make_unique<kx_ptcp_v0::PseudoTcp>(owner, clock, settings);
    } else {
        kx_ptcp::IPseudoTcpNotify& owner = *this;
        tcp_ = std::make_unique<kx_ptcp::PseudoTcp>(owner, clock, settings, options.kind == engine_kind::zero_copy);
    }
}

void endpoint::connect() {
    EXPECT_EQ(tcp_->Connect(), 0);
    if (!opened) arm_clock();
}

void endpoint::write(const bytes& data) {
    outgoing_.insert(outgoing_.end(), data.begin(), data.end());
    if (opened) feed();
}

void endpoint::feed() {
    while (fed_ < outgoing_.size()) {
        const int taken =
            tcp_->Send(std::span(outgoing_).subspan(fed_, std::min<std::size_t>(tcp_->mss(), outgoing_.size() - fed_)));
        if (taken <= 0) return tcp_->await_room();
        fed_ += static_cast<std::size_t>(taken);
    }
}

void endpoint::resume_reading() {
    reading = true;
    std::array<std::uint8_t, 5000> chunk{};
    for (int n = 0; (n = tcp_->Recv(chunk)) > 0;) received.insert(received.end(), chunk.begin(), chunk.begin() + n);
}

std::vector<sent_segment> endpoint::inject(const wire_segment& seg) {
    const auto before = static_cast<std::ptrdiff_t>(sent.size());
    tcp_->NotifyPacket(encode(seg));
    return {sent.begin() + before, sent.end()};
}

std::vector<sim_time> endpoint::send_times() const {
    std::vector<sim_time> times;
    for (const auto& seg : sent) times.push_back(seg.at);
    return times;
}

void endpoint::OnTcpOpen() {
    opened = true;
    arm_clock();
    sim_.after(0, [this] { feed(); });
}

void endpoint::OnTcpReadable() {
    const auto read = [this] {
        if (reading) resume_reading();
    };
    if (eager) return sim_.next(read);
    sim_.after(0, read);
}

void endpoint::OnTcpClosed() {
    EXPECT_EQ(closed_at, -1) << "closed twice";
    closed_at = sim_.now();
    ++clock_generation_;
}

void endpoint::TcpWritePacket(bq::shared_buffer& packet, bool is_syn) {
    emit(packet.bytes(), is_syn);
    if (options_.sd_limit) sim_.after(1, [this] { tcp_->on_packet_sent(); });
}

void endpoint::TcpWritePacket(const kx_ptcp::packet_batch& packets, bool temporary) {
    if (!temporary) batch_sizes.push_back(packets.size());
    for (const auto& packet : packets) emit({packet->first.data(), packet->second}, false);
    if (options_.sd_limit) sim_.after(1, [this, temporary] { as<kx_ptcp::PseudoTcp>().OnAsyncSend(temporary); });
}

void endpoint::emit(kx::pseudo_tcp::byte_view packet, bool is_syn) {
    const bytes raw(packet.begin() + options_.head_size, packet.end());
    sent.push_back({decode(raw), sim_.now(), raw, is_syn});
    sim_.carry(*this, raw);
}

void endpoint::arm_clock() {
    std::int32_t timeout = 0;
    if (!tcp_->clock_check(sim_.clock(), timeout) || timeout == 0) return;
    sim_.after(std::max(timeout, 0), [this, generation = ++clock_generation_] {
        if (generation != clock_generation_) return;
        if (++wake_ups > 100'000) throw std::runtime_error("the clock fires without pause");
        tcp_->NotifyClock(sim_.clock());
        arm_clock();
    });
}

simulation::simulation(const sim_options& options)
    : epoch_(options.epoch), random_(options.seed), client(*this, options), device(*this, options) {}

void simulation::establish() {
    client.connect();
    client.write({'!'});
    run_for(1000);
    ASSERT_EQ(device.received, bytes{'!'});
    device.received.clear();
    client.sent.clear();
    device.sent.clear();
}

bool simulation::run_until(const std::function<bool()>& done, sim_time limit) {
    const sim_time end = now_ + limit;
    while (!done()) {
        if (events_.empty() || events_.begin()->first > end) {
            now_ = end;
            return false;
        }
        const auto event = events_.extract(events_.begin());
        now_ = event.key();
        event.mapped()();
    }
    return true;
}

void simulation::carry(const endpoint& from, const bytes& datagram) {
    endpoint& to = &from == &client ? device : client;
    if (random_() % 100 < link.loss_percent) return;
    for (int copies = random_() % 100 < link.duplicate_percent ? 2 : 1; copies > 0; --copies) {
        const auto delay = static_cast<sim_time>(link.delay + random_() % (link.jitter + 1));
        after(delay, [&to, datagram] { to.tcp().NotifyPacket(datagram); });
    }
}

}  // namespace ptcp_test
