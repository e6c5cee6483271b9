#include "v0/common/base_client.h"

namespace kx_p2p {
namespace {

constexpr std::uint32_t fatal_unanswered_heart_beats = 3;

}  // namespace

base_client::base_client(kx::io_context& context, std::string id, const char* type)
    : socket_object(
          context, std::move(id), type,
          {"handle_async_timer time_out", net_status::net_async_timer_timeout_err, "<handle_async_timer> stopped"}) {}

void base_client::stop() {
    KX_V0_INFO("<stop> begin, force_closed_by_server:{}", force_closed_by_server_.load());
    socket_object::stop();
}

bool base_client::begin_session(bool with_first_packet) {
    lift_deadline();
    idle_ticks_ = heart_beat_ticks_ = heart_beats_unanswered_ = 0;
    set_status(net_status::net_connected);
    if (with_first_packet && !stopped()) {
        net_msg message;
        if (packer(message) != 0) handle_error({}, "packer error", net_status::net_packer_err);
        send_in_loop(std::move(message));
    }
    KX_V0_INFO("begin while, stopped:{}, socket_open:{}", stopped(), !stopped());
    if (stopped()) return false;
    if (recv_timeout_ || heart_beat_interval_) arm_tick();
    return true;
}

void base_client::arm_tick() {
    tick_.expires_after(std::chrono::seconds(1));
    tick_.async_wait(outstanding(KX_TRACKED([this](const error_code& error) {
        if (stopped()) return handle_error(error, "<handle_read_write_timer> stopped", net_status::net_closed);
        handle_read_write_timer();
        if (!stopped()) arm_tick();
    })));
}

void base_client::handle_read_write_timer() {
    if (!reading_paused_ && recv_timeout_ && ++idle_ticks_ > *recv_timeout_) {
        idle_ticks_ = 0;
        if (silence_is_fatal()) return handle_error({}, "read timer time out", net_status::net_recv_timeout_err);
    }
    on_tick();
    if (!stopped() && heart_beat_interval_ && ++heart_beat_ticks_ > *heart_beat_interval_) {
        heart_beat_ticks_ = 0;
        if (send_queue_empty()) send_heart_beat();
    }
}

bool base_client::silence_is_fatal() {
    if (heart_beats_unanswered_ == fatal_unanswered_heart_beats - 1) {
        KX_V0_WARN("<handle_read_deadline_timer>, recevie timeout:{}", heart_beats_unanswered_);
    }
    return !heart_beat_interval_ || heart_beats_unanswered_ >= fatal_unanswered_heart_beats;
}

void base_client::send_heart_beat() {
    net_msg message{.is_heart_beat = true};
    if (heart_beat_packer(message) != 0)
        return handle_error({}, "heat_beat timer packer error", net_status::net_packer_err);
    send_in_loop(std::move(message));
}

}  // namespace kx_p2p
