// The batch phases, which get through a NAT that changes ports by trying many: many of the device's ports from our
// first socket, or the device's one port from many sockets of ours.
#include "v1/punch/session_stun_mng.h"

#include <algorithm>
#include <numeric>
#include <random>

#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::uint16_t lowest_port = 1024;
constexpr std::size_t port_count = 65536 - lowest_port;
/// The timer asks for no finer tick; the pace makes up for a coarser one.
constexpr std::chrono::microseconds shortest_tick{1000};

std::vector<std::uint16_t> draw_distinct_ports(std::size_t count) {
    std::vector<std::uint16_t> ports(port_count);
    std::iota(ports.begin(), ports.end(), lowest_port);
    std::shuffle(ports.begin(), ports.end(), std::mt19937(std::random_device()()));
    ports.resize(std::min(count, port_count));
    return ports;
}

/// Returns whether the position has wrapped.
bool advance(std::size_t& position, std::size_t length) {
    position = (position + 1) % length;
    return position == 0;
}

}  // namespace

void session_stun_mng::notify_start_batch_port() {
    KX_NET_INFO("<notify_start_batch_port>, win_stun:{}, had_batch_port_started:{}, batch_port_empty:{}, size:{}",
                fmt::ptr(win_stun_), !batch_ports_.empty(), config_->batch_port_targets.empty(), config_->times_per_ip);
    if (!running() || win_stun_ || !batch_ports_.empty() || config_->times_per_ip == 0) return;
    batch_ports_ = draw_distinct_ports(config_->times_per_ip);
    start_batch_timer();
}

void session_stun_mng::notify_start_batch_fd() {
    KX_NET_INFO("<notify_start_batch_fd>, win_stun:{}, had_batch_fd_started:{}, batch_fd_empty:{}, size:{}",
                fmt::ptr(win_stun_), had_batch_fd_started_, config_->batch_fd_targets.empty(), config_->socket_number);
    if (!running() || win_stun_ || std::exchange(had_batch_fd_started_, true)) return;
    open_batch_sockets();
    start_batch_timer();
}

void session_stun_mng::open_batch_sockets() {
    // Attempts at once share what the process may hold, so that together they leave the host its part.
    batch_places_ = socket_budget::process().take(config_->socket_number);
    if (batch_places_.size() < config_->socket_number) {
        KX_NET_WARN("notify_start_batch_fd, socket_number_cut_from_{}_to_{}", config_->socket_number,
                    batch_places_.size());
    }
    const std::set<std::uint16_t> inherited = port_set_;
    auto next_port = inherited.begin();
    std::size_t fresh = 0;
    while (fdx_.size() < batch_places_.size()) {
        const auto socket = make_socket(false);
        std::uint16_t port = 0;
        for (; port == 0 && next_port != inherited.end(); ++next_port) {
            port = socket->sync_bind(*next_port);
            if (port == 0) port_set_.erase(*next_port);
        }
        if (port == 0) {
            port = socket->sync_bind(0);
            // Out of descriptors or of ports, which the remaining sockets would be too.
            if (port == 0) break;
            port_set_.insert(port);
            ++fresh;
        }
        socket->set_config(config_);
        socket->start("fdx start", std::chrono::milliseconds(1));
        fdx_.emplace(static_cast<std::uint32_t>(fdx_.size() + 1), socket);
    }
    KX_NET_INFO("notify_start_batch_fd, origin_size:{}, bind_success_size:{}, new_size:{}", inherited.size(),
                fdx_.size() - fresh, fresh);
    give_back_batch_places();
}

void session_stun_mng::notify_stop_batch() {
    KX_NET_INFO("<notify_stop_batch>");
    batch_ = batch_state::stopped;
    stop_all_fdx("<notify_stop_batch>");
}

void session_stun_mng::start_batch_timer() {
    if (batch_ != batch_state::idle) return;
    batch_ = batch_state::running;
    pace_.emplace(std::chrono::microseconds(config_->send_packet_us), batch_pace::clock::now());
    arm_batch_timer();
}

void session_stun_mng::arm_batch_timer() {
    batch_timer_.expires_after(std::max(std::chrono::microseconds(config_->send_packet_us), shortest_tick));
    batch_timer_.async_wait(while_running([this](const error_code&) {
        if (batch_ != batch_state::running) return;
        const std::uint32_t probes = pace_->due(batch_pace::clock::now());
        for (std::uint32_t sent = 0; sent < probes; ++sent) probe_next_port();
        for (std::uint32_t sent = 0; sent < probes; ++sent) probe_from_next_socket();
        arm_batch_timer();
    }));
}

void session_stun_mng::probe_next_port() {
    if (batch_ports_.empty() || !fd0_) return;
    const auto& targets = config_->batch_port_targets;
    if (advance(batch_port_cursor_, targets.size())) advance(batch_port_pos_, batch_ports_.size());
    fd0_->send_batch_syn({targets[batch_port_cursor_].address(), batch_ports_[batch_port_pos_]},
                         addr_kind::batch_port_addr, static_cast<std::uint32_t>(batch_port_pos_));
}

void session_stun_mng::probe_from_next_socket() {
    if (fdx_.empty() || batch_fd_number_ > fdx_.rbegin()->first) return;
    // The sockets start a moment after they are made, and each is visited only once.
    if (batch_fd_number_ == 0 && !fdx_.rbegin()->second->can_send()) return;

    const auto& targets = config_->batch_fd_targets;
    if (advance(batch_fd_cursor_, targets.size()) || batch_fd_number_ == 0) ++batch_fd_number_;
    const auto socket = fdx_.lower_bound(batch_fd_number_);
    if (socket == fdx_.end()) return;
    batch_fd_number_ = socket->first;
    socket->second->send_batch_syn(targets[batch_fd_cursor_], addr_kind::batch_fd_addr, socket->first);
}

}  // namespace kx_p2p_v1
