#include "v1/relay/session_turn_mng.h"

#include "v1/common/log.h"

namespace kx_p2p_v1 {

session_turn_mng::session_turn_mng(io_context& context, std::string did, std::weak_ptr<port_map_listener> owner,
                                   object_id punch_id, service_request service)
    : path_mng(context, std::move(did), "session_turn_mng", punch_id, std::move(owner), std::move(service)) {}

void session_turn_mng::start_in_loop() {
    clock_ = {};
    KX_NET_INFO("<start_iot>, msg:{}", "start_in_loop");
    call_iot("/iot/p2p/relay", {});
}

void session_turn_mng::handle_answer(const Json::Value& body) {
    if (!config_->init_iot_config(desc(), body)) return refuse_answer("<init_turn_info> failed");
    if (begin_pairing()) start_p2p();
}

void session_turn_mng::start_p2p() {
    for (const server_info& server : config_->server_list) {
        const auto turn = std::make_shared<session_turn>(context_, did(), weak(this), service_, clock_);
        turn->set_host(server.ip.value(), server.port);
        turn->set_config(config_);
        turn->start("start_pair", server.time);
        turns_.push_back(turn);
    }
    arm_pair_timer(config_->server_list.back().time);
}

void session_turn_mng::stop_p2p() {
    if (const auto turn = std::move(win_turn_)) turn->stop_post("stop_in_loop");
    stop_contenders("stop_in_loop");
}

void session_turn_mng::stop_contenders(std::string_view msg) {
    for (const auto& turn : std::exchange(turns_, {})) turn->stop_post(msg);
}

int session_turn_mng::notify_net_status(const session_turn::turn_notice& notice) {
    if (!running()) return kx_p2p_app_stopped;
    if (notice.status.type == port_map_status_type::success) return handle_ready(notice);
    handle_closed(notice);
    return kx_p2p_success;
}

int session_turn_mng::handle_ready(const session_turn::turn_notice& notice) {
    if (win_turn_) return kx_p2p_already_success;
    const auto turn = shared(&notice.source);
    handle_log_success();
    if (std::erase(turns_, turn) == 0) return kx_p2p_not_found;

    port_map_status status = notice.status;
    status.msg = fmt::format("other_one:{} =is_win=, {}", fmt::ptr(turn), addr_type_name(addr_kind::turn_server));
    win_turn_ = turn;
    stop_contenders(status.msg);
    const int result = notify_status(std::move(status));
    if (result != 0) win_turn_.reset();
    return result;
}

void session_turn_mng::handle_closed(const session_turn::turn_notice& notice) {
    const auto turn = shared(&notice.source);
    if (!win_turn_) outcome_.snapshot(turn->addr_states());
    std::erase(turns_, turn);
    if (turn == win_turn_) win_turn_.reset();
    if (win_turn_ || !turns_.empty()) return;

    handle_log_fail();
    port_map_status status = notice.status;
    status.msg = "all_turns_failed";
    notify_status(std::move(status));
}

void session_turn_mng::send_outcome(bool success) {
    if (success || !outcome_.snapshot_taken()) {
        for (const auto& turn : turns_) outcome_.snapshot(turn->addr_states());
    }
    if (config_->report_log) tell_iot("/iot/p2p/relay/log", outcome_.relay_document(success, uuid().value()));
    KX_NET_INFO("<handle_log_{}>, uuid:{}, rand:{}", success ? "success" : "fail", uuid(), config_->random);
}

void session_turn_mng::start_business(std::string_view msg, tunnel_task task) {
    KX_NET_INFO("<start_business>, msg:{}", msg);
    post(while_running([this, task = std::move(task)] {
        if (!win_turn_) return notify_failure("<start_business>, but_turn_is_null");
        win_turn_->start_business(task);
    }));
}

void session_turn_mng::send_app_data(net_msg_queue frames, object_id /*conn_id*/) {
    if (win_turn_) win_turn_->send_app_data(std::move(frames));
}

void session_turn_mng::send_end(std::uint32_t conv, const std::string& punch_uuid) {
    if (win_turn_) win_turn_->send_end(conv, punch_uuid);
}

void session_turn_mng::finish_sending(object_id /*conn_id*/) {
    if (win_turn_) win_turn_->finish_sending();
}

std::uint64_t session_turn_mng::delivery_gauge(object_id /*conn_id*/) {
    return win_turn_ ? win_turn_->delivery_gauge() : 0;
}

path_mng::winner_info session_turn_mng::winner() const {
    if (!win_turn_) return {};
    return {win_turn_.get(), win_turn_->local_port(), win_turn_->remote_port()};
}

void session_turn_mng::notify_stream_timeout(object_id conn_id) {
    if (const auto session = owner_.lock()) session->handle_stream_timeout_notification(conn_id);
}

}  // namespace kx_p2p_v1
