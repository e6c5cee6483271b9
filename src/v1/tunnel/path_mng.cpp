#include "v1/tunnel/path_mng.h"

#include "common/json.h"
#include "v1/common/log.h"
#include "v1/signalling/session_iot_mng.h"

namespace kx_p2p_v1 {

path_mng::path_mng(io_context& context, std::string did, const char* type, object_id punch_id,
                   std::weak_ptr<port_map_listener> owner, service_request service)
    : net_base(context, std::move(did), type, punch_id), owner_(std::move(owner)), service_(std::move(service)) {}

void path_mng::stop_in_loop() {
    iot_timer_.cancel();
    pair_timer_.cancel();
    KX_NET_INFO("<stop_iot>, msg:{}", "stop_in_loop");
    if (iot_seq_ != 0) session_iot_mng::instance().cancel(did(), std::exchange(iot_seq_, 0));
    KX_NET_INFO("<stop_p2p>, msg:{}", "stop_in_loop");
    stop_p2p();
}

void path_mng::call_iot(std::string_view url, std::string body) {
    auto callback = [link = weak(this)](const call_response& response) {
        if (const auto self = link.lock(); self && self->running()) self->iot_sess_callback(response);
    };
    iot_seq_ = session_iot_mng::instance().call(
        {.url = std::string(url), .body = std::move(body), .did = did(), .callback = std::move(callback)});
    if (iot_seq_ != 0) return arm_timer(iot_timer_, iot_timeout, &path_mng::handle_iot_timer);
    KX_NET_ERROR("<start_iot>, msg:{}, buf_operate_id_is_0", "start_in_loop");
    notify_failure("<start_iot>, buf_operate_id_is_0");
}

void path_mng::tell_iot(std::string_view url, const Json::Value& body) {
    session_iot_mng::instance().call({.url = std::string(url), .body = kx::styled_json(body), .did = did()});
}

void path_mng::iot_sess_callback(const call_response& response) {
    if (response.err_text != nullptr) {
        return post(while_running(
            [this, error = response.err_text] { refuse_answer(fmt::format("json_head_is_0, error_code:{}", error)); }));
    }
    post(while_running([this, head = std::string(response.head), body = std::string(response.body),
                        seq = response.seq] { read_answer(head, body, seq); }));
}

void path_mng::read_answer(const std::string& head, const std::string& body, int seq) {
    const auto fields = parse_iot_head(head);
    if (!fields) return refuse_answer("parse_json_head_error");
    if (fields->ret != "ok") return refuse_answer(fmt::format("get_iot_list_cb_ret_error:{}", fields->ret));
    if (seq != iot_seq_ || body.empty()) {
        return refuse_answer(fmt::format("seq_is_not_equal:{}-{}, json_body_len:{}", seq, iot_seq_, body.size()));
    }
    const auto parsed = parse_attempt_answer(body);
    if (!parsed) return refuse_answer("parse_json_body_error");
    handle_answer(*parsed);
}

void path_mng::refuse_answer(std::string_view reason, std::chrono::milliseconds after_try) {
    std::string msg = fmt::format("<iot_sess_callback>, {}", reason);
    // A punch request is answered twice. Once the device has been reached, the second answer must not end the path.
    if (winner().address != nullptr) {
        KX_NET_WARN("{}", msg);
        return;
    }
    notify_status({.msg = std::move(msg), .after_try = after_try});
}

bool path_mng::begin_pairing() {
    constexpr std::string_view msg = "<iot_sess_callback>, sucess";
    outcome_.add_event("recv_iot_list", clock_.elapsed_ms());
    if (std::exchange(is_p2p_started_, true)) {
        KX_NET_WARN("call <start_p2p> again, msg:{}", msg);
        return false;
    }
    KX_NET_INFO("<start_p2p>, msg:{}", msg);
    iot_timer_.cancel();
    return true;
}

void path_mng::arm_pair_timer(std::chrono::milliseconds extra) {
    arm_timer(pair_timer_, config().create_time + extra, &path_mng::handle_pair_timer);
}

void path_mng::arm_timer(boost::asio::steady_timer& timer, std::chrono::milliseconds time,
                         void (path_mng::*expired)()) {
    timer.expires_after(time);
    timer.async_wait(while_running([this, expired](const error_code& cancelled) {
        if (!cancelled) (this->*expired)();
    }));
}

// Both timers look again at what they wait for: a timer that has already expired cannot be cancelled any more.
void path_mng::handle_iot_timer() {
    if (is_p2p_started_) return;
    outcome_.add_event("iot_timeout", clock_.elapsed_ms());
    handle_log_fail();
    notify_failure(fmt::format("timer_get_list_time_timeout:{}", iot_timeout.count()));
}

void path_mng::handle_pair_timer() {
    if (winner().address != nullptr) return;
    outcome_.add_event("pair_timeout", clock_.elapsed_ms());
    std::string servers;
    for (const server_info& server : config().server_list) servers += server.text() + " ";
    outcome_.add_server_list(servers);
    handle_log_fail();
    notify_failure(fmt::format("timer_create_time_timeout:{}", config().create_time.count()));
}

void path_mng::conclude(bool success) {
    if (running() && !std::exchange(log_sent_, true)) send_outcome(success);
}

int path_mng::notify_status(port_map_status status) {
    const auto self = shared_from_this();
    before_report(status);
    KX_NET_INFO("<notify_status>, status:{}, msg:{}", port_map_status_name(status.type), status.msg);
    if (!running()) return kx_p2p_fail;

    if (status.type == port_map_status_type::success) pair_timer_.cancel();
    // A relay carries one connection and ends with it, whereas a punched path outlives its streams.
    if (status.type == port_map_status_type::fail && (is_turn() || status.conn_id == 0)) stop(status.msg, {}, 0, true);

    const auto session = owner_.lock();
    if (!session) return kx_p2p_session_err;
    status.manager = this;
    return session->handle_port_map_status(status);
}

}  // namespace kx_p2p_v1
