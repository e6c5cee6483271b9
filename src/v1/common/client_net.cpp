#include "v1/common/client_net.h"

#include <algorithm>

#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::chrono::milliseconds tick{1000};

void adopt(std::chrono::milliseconds& present, std::chrono::milliseconds wanted) {
    if (wanted.count() != 0) present = std::max(wanted, tick);
}

}  // namespace

void client_net_base::set_host(std::string host, std::uint16_t port) {
    host_ = std::move(host);
    port_ = port;
    log_ip_ = kx_p2p::make_log_ip(host_, port_);
}

void client_net_base::set_timeouts(const link_timeouts& wanted) {
    adopt(timeouts_.connect, wanted.connect);
    adopt(timeouts_.heartbeat, wanted.heartbeat);
    adopt(timeouts_.receive, wanted.receive);
    note_traffic();
}

void client_net_base::start_ticking() {
    note_traffic();
    arm_timer();
}

void client_net_base::arm_timer() {
    timer_.expires_after(tick);
    timer_.async_wait(while_running([this](const error_code& error) {
        if (error) return stop("<handle_timer> err", error);
        handle_timer();
    }));
}

void client_net_base::handle_timer() {
    age_ += tick;
    if (!reading_paused_) idle_ += tick;
    if (can_send()) {
        if (idle_ > timeouts_.receive) return stop("recv_time_out");
        if (heartbeat_due()) send_heart_beat();
        if (running()) on_timer();
    } else if (idle_ > timeouts_.connect) {
        stop("conn_time_out");
    }
    if (running()) arm_timer();
}

// Counted from the last heartbeat, an interval that is not a whole number of ticks is kept at the next tick.
bool client_net_base::heartbeat_due() const {
    const bool spaced = held_back_since_heartbeat_ && held_back_heartbeat_.count() > 0;
    return age_ - last_heartbeat_ >=
           (spaced ? std::max(held_back_heartbeat_, timeouts_.heartbeat) : timeouts_.heartbeat);
}

void client_net_base::send_heart_beat() {
    last_heartbeat_ = age_;
    held_back_since_heartbeat_ = reading_paused_;
    net_msg message;
    if (const int result = packer_heart_beat(message); result != 0) return stop("packer_heart_beat error", {}, result);
    send(std::move(message));
}

bool client_net_base::begin_session() {
    if (process_net_status(net_status::success) != 0) return false;
    net_msg message;
    if (const int result = packer_first_msg(message); result != 0) stop("buffer <packer> err", {}, result);
    send(std::move(message));
    return running();
}

}  // namespace kx_p2p_v1
