// A session's port mapping: waking the device, the listener, and the scheduling of relay and punch attempts.
#include "v1/session/session_p2p.h"

#include <algorithm>
#include <limits>

#include "common/global_config.h"
#include "common/json.h"
#include "v1/common/domain_search.h"
#include "v1/common/log.h"
#include "v1/signalling/session_iot_mng.h"

namespace kx_p2p_v1 {
namespace {

/// The answer says whether the device is being woken; a sound service's few more keys fit many times over.
constexpr kx::json_bound wakeup_answer_bound{256};

}  // namespace

int session_p2p::start_port_mapping(const char* json) {
    if (json == nullptr) return kx_p2p_param_err;
    const Json::Value request = kx::parse_json(json, kx::application_text).value_or(Json::Value());
    kx::json_reader reader(request);
    const service_request service{reader.text("protocol"), reader.int32("remote_port")};
    const std::int64_t local_port = reader.int64("local_port");
    if (!reader.ok()) return kx_p2p_parse_json_err;
    if (local_port < 1 || local_port > std::numeric_limits<std::uint16_t>::max()) return kx_p2p_param_err;

    return wait_on_worker(promise_port_map_, "promise_port_map", [this, service, local_port] {
        // The paths of an earlier mapping go with its listener: they are tied to the service that it asked for.
        if (local_server_) release_mapping();
        service_ = service;
        local_port_ = static_cast<std::uint16_t>(local_port);
        start_wakeup_sleep_online();
    });
}

int session_p2p::stop_port_mapping() {
    request_stop(&session_p2p::stop_port_mapping_inloop);
    return kx_p2p_success;
}

void session_p2p::start_wakeup_sleep_online() {
    if (last_did_status_ == kx_p2p_success) return start_port_mapping_inloop();
    in_wakeup_sleep_online_ = last_did_status_ == kx_p2p_id_sleep_online && send_wakeup_request();
    if (!in_wakeup_sleep_online_) fail_wakeup(2);
}

bool session_p2p::send_wakeup_request() {
    const std::string sub_three = session_iot_mng::instance().get_sub_three(did());
    const std::string router = session_iot_mng::instance().router_of(did());
    if (sub_three.empty() || router.empty()) {
        KX_P2P_ERROR("wakeup_sleep_online, get_sub_three_empty_or_router_empty");
        return false;
    }
    auto endpoints = domain_search::instance().get_for_region(iot_info::domain_of(sub_three, router), sub_three.at(2));
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());

    wakeup_request_ = std::make_shared<session_https>(context_);
    wakeup_request_->request({.host = router,
                              .target = "/usr/wake_up",
                              .did = did(),
                              .body = credential_,
                              .extension = "C",
                              .endpoints = std::move(endpoints)},
                             [link = weak(this)](const session_https*, int code, const std::string& body) {
                                 if (const auto self = link.lock()) self->handle_wakeup_answer(code, body);
                             });
    return true;
}

// Only a refusal ends the wait. After any other answer the device may still come online.
void session_p2p::handle_wakeup_answer(int code, const std::string& body) {
    KX_P2P_INFO("wakeup_sleep_online, equal:true, http_code:{}, body:{}", code, kx::loggable(body));
    if (code != http_ok || stop_requested_) return;
    const Json::Value answer = kx::parse_json(body, wakeup_answer_bound).value_or(Json::Value());
    kx::json_reader reader(answer);
    if (!reader.has("result") || reader.text("result") == "success") return;

    call_event_callback({.text = body.c_str()});
    fail_wakeup(1);
}

void session_p2p::fail_wakeup(int occasion) {
    end_wakeup();
    promise_port_map_.settle(kx_p2p_wakeup_error);
    KX_P2P_INFO("wakeup_sleep_online, ret:{}, status {}:{}", int{kx_p2p_wakeup_error}, occasion,
                kx::error_text(last_did_status_));
}

void session_p2p::end_wakeup() {
    in_wakeup_sleep_online_ = false;
    if (const auto request = std::move(wakeup_request_)) request->close();
}

void session_p2p::start_port_mapping_inloop() {
    constexpr std::string_view msg = "start_port_mapping_inloop";
    end_wakeup();
    local_result_ = turn_result_ = kx_p2p_uninitialized;
    stun_result_ = global_config::instance().only_relay_mode ? kx_p2p_fail : kx_p2p_uninitialized;

    ++turns_.waiting;
    ++stuns_.waiting;
    before_start_turn(msg);
    before_start_stun(msg);
    local_server_ = std::make_shared<local_tcp_server>(context_, did(), weak(this), local_port_);
    local_server_->start(msg);
}

void session_p2p::stop_port_mapping_inloop() {
    end_wakeup();
    release_mapping();
    settle_port_map(kx_p2p_app_stopped, "stop_port_mapping_inloop");
}

void session_p2p::release_mapping() {
    constexpr std::string_view msg = "stop_port_mapping_inloop";
    KX_P2P_INFO("<stop_port_mapping_inloop>, stop_local_server");
    if (const auto server = std::move(local_server_)) server->stop(msg, {}, 0, true);

    KX_P2P_INFO("<stop_port_mapping_inloop>, stop_all_tasks");
    for (const auto& entry : std::exchange(tasks_, {})) {
        const task& open = entry.second;
        open.local->stop(msg, {}, 0, true);
        if (open.turn) open.turn->stop(msg, {}, 0, true);
    }

    KX_P2P_INFO("<stop_port_mapping_inloop>, stop_all_turn_and_stun");
    turns_.stop_all(msg);
    stuns_.stop_all(msg);
}

int session_p2p::handle_local_tcp_server_net_status(object_id unique_id, net_status status) {
    if (stop_requested_ || !local_server_ || local_server_->unique_id() != unique_id) return kx_p2p_app_stopped;
    KX_P2P_INFO("handle_local_tcp_server_net_status, err:{}, unique_id:{}", net_status_name(status), unique_id);
    local_result_ = status == net_status::send_ready ? kx_p2p_success : kx_p2p_fail;
    check_need_notify_promise_port_map();
    return kx_p2p_success;
}

void session_p2p::check_need_notify_promise_port_map() {
    int result = local_result_;
    if (result == kx_p2p_success && turn_result_ != kx_p2p_success && stun_result_ != kx_p2p_success) {
        const bool one_is_open = turn_result_ == kx_p2p_uninitialized || stun_result_ == kx_p2p_uninitialized;
        result = one_is_open ? kx_p2p_uninitialized : kx_p2p_fail;
    }
    if (result == kx_p2p_uninitialized || !promise_port_map_.settle(result)) return;
    KX_P2P_INFO(
        "promise_port_map, set_value, by_check_need_notify_promise_port_map, ret:{}, local:{}, turn:{}, stun:{}",
        result, local_result_, turn_result_, stun_result_);
}

template <class Manager, class... Extra>
void session_p2p::start_p2p(attempt_lists<Manager>& lists, std::string_view msg, Extra... extra) {
    if (lists.punching.size() >= lists.parallel_count) {
        KX_P2P_INFO("<before_start_{0}>, {0}_punching_list_size:{1} > {0}_parallel_count:{2}, msg:{3}", lists.kind,
                    lists.punching.size(), lists.parallel_count, msg);
    }
    for (; lists.waiting != 0 && lists.punching.size() < lists.parallel_count; --lists.waiting) {
        KX_P2P_INFO("<before_start_{0}>, need_start_{0}, dids:[{1} null 0]", lists.kind, did());
        const auto manager =
            std::make_shared<Manager>(context_, did(), weak(this), next_unique_id(), service_, extra...);
        lists.punching.emplace(manager->unique_id(), manager);
        manager->start(msg);
    }
}

void session_p2p::before_start_turn(std::string_view msg) {
    if (turns_.waiting != 0) start_p2p(turns_, msg);
}

void session_p2p::before_start_stun(std::string_view msg) {
    if (stuns_.waiting != 0) start_p2p(stuns_, msg, is_easy_stun_);
}

void session_p2p::seek_another_path(std::string_view step, const std::string& msg) {
    if (stuns_.seeking()) return;
    if (is_easy_stun_) {
        KX_P2P_INFO("{}", msg);
        ++stuns_.waiting;
        return before_start_stun(msg);
    }
    KX_P2P_INFO("{}, add_stun_black_list, did:{}, after_time:uint32_max_1", step, did());
    await_complex_slot();
}

void session_p2p::await_complex_slot() {
    KX_P2P_INFO("<add_complex_stun>");
    session_iot_mng::instance().add_complex_stun(unique_id(), weak(this));
    stuns_.add_black(awaits_complex_slot);
}

// A session is granted one complex attempt in its life.
int session_p2p::notify_complex_stun() {
    const auto entry = std::find_if(stuns_.black.begin(), stuns_.black.end(),
                                    [](const auto& failed) { return failed.second == awaits_complex_slot; });
    const bool granted = !stop_requested_ && !complex_stun_released_ && entry != stuns_.black.end();
    if (granted) {
        complex_stun_released_ = true;
        entry->second = tick_;
    }
    const int result = granted ? kx_p2p_success : kx_p2p_fail;
    KX_P2P_INFO("<notify_complex_stun>, ret:{}", result);
    return result;
}

void session_p2p::handle_timer() {
    ++tick_;
    for (const object_id id : turns_.revive(tick_)) KX_P2P_INFO("<p2p_util_timer>, remove_turn_black_list, did:{}", id);
    before_start_turn("remove_turn_black_list");
    for (const object_id id : stuns_.revive(tick_)) KX_P2P_INFO("<p2p_util_timer>, remove_stun_black_list, did:{}", id);
    before_start_stun("remove_stun_black_list");
}

}  // namespace kx_p2p_v1
