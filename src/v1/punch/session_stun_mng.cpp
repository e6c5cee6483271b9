// A punch attempt from its token to its winner, and the winner's streams.
#include "v1/punch/session_stun_mng.h"

#include <algorithm>
#include <limits>

#include "common/global_config.h"
#include "v1/common/log.h"
#include "v1/signalling/session_iot_mng.h"

namespace kx_p2p_v1 {

session_stun_mng::session_stun_mng(io_context& context, std::string did, std::weak_ptr<port_map_listener> owner,
                                   object_id punch_id, service_request service, bool is_easy_stun)
    : path_mng(context, std::move(did), "session_stun_mng", punch_id, std::move(owner), std::move(service)),
      is_easy_stun_(is_easy_stun) {}

std::shared_ptr<session_stun> session_stun_mng::make_socket(bool is_fd0) {
    return std::make_shared<session_stun>(context_, did(), weak(this), service_, clock_, is_fd0);
}

void session_stun_mng::start_in_loop() {
    if (global_config::instance().only_relay_mode) return;
    auto granted = [link = weak(this)]() -> int {
        const auto self = link.lock();
        return self ? self->iot_token_callback() : kx_p2p_fail;
    };
    const int result = session_iot_mng::instance().borrow_token({std::move(granted), unique_id()}, is_easy_stun_);
    KX_NET_INFO("token, borrow, ret:{}", result);
    if (result != 0) return stop("borrow_token_err", {}, result);
    token_ = token_state::waiting;
    // The service sets how many easy attempts run at once. The one complex token is rationed by the pacing, and a
    // session that gave up its complex attempt while it waited would not get another.
    if (!is_easy_stun_) return;
    token_timer_.expires_after(iot_timeout);
    token_timer_.async_wait(while_running([this](const error_code& cancelled) { handle_token_timer(cancelled); }));
}

int session_stun_mng::iot_token_callback() {
    if (!running()) return kx_p2p_app_stopped;
    token_ = token_state::held;
    token_timer_.cancel();
    port_set_ = global_config::instance().take_port_pool();
    KX_NET_INFO("token, callback, port_num:{}, is_easy_stun:{}", port_set_.size(), is_easy_stun_);
    post(while_running([this] { start_iot(); }));
    return kx_p2p_success;
}

// Looks again at the token: a timer that has already expired cannot be cancelled any more.
void session_stun_mng::handle_token_timer(const error_code& cancelled) {
    if (cancelled || token_ != token_state::waiting) return;
    notify_status({.msg = fmt::format("timer_wait_token_timeout:{}", iot_timeout.count()), .not_begun = true});
}

// A request that still waits is withdrawn, so that it holds no place in the queue.
void session_stun_mng::hand_back_token() {
    const token_state before = std::exchange(token_, token_state::returned);
    if (before == token_state::waiting) session_iot_mng::instance().return_token(unique_id(), is_easy_stun_);
    if (before != token_state::held) return;
    for (const auto& extra : fdx_) extra.second->force_close_socket();
    KX_NET_INFO("token, return, port_num:{}", port_set_.size());
    global_config::instance().give_port_pool(std::exchange(port_set_, {}));
    session_iot_mng::instance().return_token(unique_id(), is_easy_stun_);
}

void session_stun_mng::before_report(const port_map_status& /*status*/) {
    hand_back_token();
}

void session_stun_mng::start_iot() {
    clock_ = {};
    const std::string plmn = global_config::instance().operator_plmn();
    KX_NET_INFO("<start_iot>, msg:{}, plmn:{}", "start_in_loop", plmn);
    fd0_ = make_socket(true);
    const std::uint16_t port = fd0_->sync_bind(0);
    if (port == 0) {
        KX_NET_ERROR("<start_iot>, udp_bind_first_failed");
        return notify_failure("<start_iot>, udp_bind_first_failed");
    }

    Json::Value body;
    body["candidate"][0]["ip"] = global_config::instance().local_ip();
    body["candidate"][0]["port"] = port;
    if (!plmn.empty()) body["operatorCode"] = plmn;
    body["is_easy_punch"] = is_easy_stun_;
    call_iot(punch_url, kx::styled_json(body));
}

void session_stun_mng::handle_answer(const Json::Value& body) {
    kx::json_reader answer(body);
    if (answer.has("server_list")) {
        handle_server_list(body);
    } else if (answer.has("candidate")) {
        if (!still_searching("recv_candidate")) return;
        outcome_.add_event("recv_lan_list", clock_.elapsed_ms());
        if (!fd0_->set_local_candidate(body)) refuse_answer("<init_stun_info> failed");
    } else if (answer.has("after_try")) {
        if (!still_searching("recv_after_try")) return;
        const std::chrono::milliseconds delay = p2p_stun_config::read_after_try(answer);
        if (!answer.ok()) return refuse_answer("<init_stun_info> failed");
        refuse_answer(fmt::format("recv_after_try:{}", delay.count()), delay);
    } else {
        refuse_answer("no_server_list_or_candidate_in_callback_info");
    }
}

bool session_stun_mng::still_searching(std::string_view answer_kind) {
    if (fd0_) return true;
    refuse_answer(fmt::format("{}_{}", answer_kind, win_stun_ ? "again" : "but_stun_is_null"));
    return false;
}

void session_stun_mng::handle_server_list(const Json::Value& body) {
    // Read into a copy, so that a malformed second answer leaves the settings of a working path alone.
    p2p_stun_config updated = *config_;
    if (!updated.init_iot_config(desc(), body)) return refuse_answer("<init_stun_info> failed");
    *config_ = std::move(updated);
    session_iot_mng::instance().update_punch_limits(config_->easy_punch_count_same_time,
                                                    config_->batch_punch_interval_time);
    if (!begin_pairing()) return;
    fd0_->set_config(config_);
    fd0_->start("start_pair");
    arm_pair_timer();
}

void session_stun_mng::stop_p2p() {
    token_timer_.cancel();
    batch_timer_.cancel();
    if (const auto socket = std::move(win_stun_)) socket->stop_post("stop_in_loop");
    if (const auto socket = std::move(fd0_)) socket->stop_post("stop_in_loop");
    stop_all_fdx("stop_in_loop");
    hand_back_token();
}

// Closed at once and not when the stop has run, so that the next attempt can bind the same ports.
void session_stun_mng::stop_all_fdx(std::string_view msg) {
    for (const auto& extra : std::exchange(fdx_, {})) {
        extra.second->force_close_socket();
        extra.second->stop_post(msg);
    }
    give_back_batch_places();
}

void session_stun_mng::give_back_batch_places() {
    const bool batch_winner = win_stun_ && !win_stun_->is_fd0();
    batch_places_.shrink_to(static_cast<std::uint32_t>(fdx_.size()) + (batch_winner ? 1 : 0));
}

bool session_stun_mng::remove_fdx(const session_stun& socket) {
    return std::erase_if(fdx_, [&socket](const auto& extra) { return extra.second.get() == &socket; }) != 0;
}

int session_stun_mng::notify_net_status(const session_stun::stun_notice& notice) {
    if (!running()) return kx_p2p_app_stopped;
    if (notice.type == port_map_status_type::success) return handle_paired(notice);
    handle_closed(notice);
    return kx_p2p_success;
}

int session_stun_mng::handle_paired(const session_stun::stun_notice& notice) {
    if (win_stun_) return kx_p2p_already_success;
    const auto socket = shared(&notice.source);
    const bool is_fd0 = socket == fd0_;
    handle_log_success();
    if (!is_fd0 && !remove_fdx(*socket)) return kx_p2p_not_found;

    const std::string msg =
        fmt::format("{}:{} =is_win=, {}", is_fd0 ? "fd0" : "fdx", fmt::ptr(socket), addr_type_name(notice.kind));
    win_stun_ = socket;
    port_set_.erase(socket->local_port());
    batch_ = batch_state::stopped;
    stop_all_fdx(msg);
    if (const auto first = std::move(fd0_); first && !is_fd0) first->stop_post(msg);

    const int result = notify_status({.type = port_map_status_type::success, .msg = msg, .services = notice.services});
    if (result != 0) {
        win_stun_.reset();
        give_back_batch_places();
    }
    return result;
}

void session_stun_mng::handle_closed(const session_stun::stun_notice& notice) {
    if (!win_stun_ && fd0_) outcome_.snapshot(fd0_->addr_states());
    remove_fdx(notice.source);
    if (fd0_.get() == &notice.source) fd0_.reset();
    if (win_stun_.get() == &notice.source) win_stun_.reset();
    give_back_batch_places();
    if (win_stun_ || fd0_ || !fdx_.empty()) return;
    handle_log_fail();
    notify_failure("all_stuns_failed");
}

void session_stun_mng::send_outcome(bool success) {
    Json::Value summary;
    const auto collect = [&](session_stun& socket) {
        outcome_.snapshot(socket.addr_states());
        if (!socket.pair_summary().empty()) summary = socket.pair_summary();
    };
    if (success) {
        for (const auto& extra : fdx_) collect(*extra.second);
    }
    if (fd0_ && (success || !outcome_.snapshot_taken())) collect(*fd0_);

    if (config_->report_log) tell_iot("/iot/p2p/punch/log", outcome_.punch_document(success, uuid().value(), summary));
    if (success || !is_easy_stun_) {
        Json::Value result;
        result["result"] = success;
        tell_iot("/iot/p2p/punch/result", result);
    }
    KX_NET_INFO("<handle_log_{}>, uuid:{}, rand:{}, is_easy_stun:{}", success ? "success" : "fail", uuid(),
                config_->random, is_easy_stun_);
}

void session_stun_mng::start_business(std::string msg, tunnel_task task, std::string relay_uuid) {
    KX_NET_INFO("<start_business>, msg:{}", msg);
    post(while_running([this, msg = std::move(msg), task = std::move(task), relay_uuid = std::move(relay_uuid)] {
        if (!win_stun_) return notify_failure("<start_business>, but_stun_is_null");
        if (win_stun_->start_channel(msg, task, relay_uuid) == 0) return;
        // One stream too many is that connection's failure, not the failure of the thousand others on the path.
        notify_status({.msg = "<start_business>, but_start_channel_failed", .conn_id = task.conn_id});
    }));
}

void session_stun_mng::stop_channel(std::string msg, object_id conn_id) {
    post([this, msg = std::move(msg), conn_id] {
        if (win_stun_) win_stun_->stop_channel(msg, conn_id);
    });
}

void session_stun_mng::stop_cache_msg(object_id conn_id) {
    post([this, conn_id] {
        if (win_stun_) win_stun_->stop_cache_msg(conn_id);
    });
}

void session_stun_mng::send_app_data(net_msg_queue frames, object_id conn_id) {
    if (win_stun_) win_stun_->ptcp_send(conn_id, std::move(frames));
}

// Posted like stop_cache_msg(), which must have run by then.
void session_stun_mng::finish_sending(object_id conn_id) {
    post([this, conn_id] {
        if (win_stun_) win_stun_->finish_channel(conn_id);
    });
}

std::uint64_t session_stun_mng::delivery_gauge(object_id conn_id) {
    return win_stun_ ? win_stun_->unacknowledged(conn_id) : 0;
}

path_mng::winner_info session_stun_mng::winner() const {
    if (!win_stun_) return {};
    return {win_stun_.get(), win_stun_->local_port(), win_stun_->remote_port()};
}

void session_stun_mng::add_stream_count(object_id conn_id, std::string_view msg) {
    stream_ids_.insert(conn_id);
    KX_NET_INFO("<add_stream_count>, id:{}, count:{}, msg:{}", conn_id, stream_ids_.size(), msg);
    resize_recv_buf(conn_id);
}

void session_stun_mng::del_stream_count(object_id conn_id, std::string_view msg) {
    if (stream_ids_.erase(conn_id) == 0) return;
    KX_NET_INFO("<del_stream_count>, id:{}, count:{}, msg:{}", conn_id, stream_ids_.size(), msg);
    resize_recv_buf(conn_id);
}

void session_stun_mng::resize_recv_buf(object_id conn_id) {
    if (!win_stun_ || stream_ids_.empty()) return;
    const std::uint64_t size = std::uint64_t{config_->recv_buf_per_stream} * stream_ids_.size();
    win_stun_->set_recv_buf_size(size);
    KX_NET_INFO("<add_stream_count>, id:{}, count:{}, set:{}-get:{}", conn_id, stream_ids_.size(), size,
                win_stun_->get_recv_buf_size());
}

}  // namespace kx_p2p_v1
