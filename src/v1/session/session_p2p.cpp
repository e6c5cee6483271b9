// A session's life cycle, its device's status, and the records that it hands to the application.
#include "v1/session/session_p2p.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/callback.h"
#include "common/json.h"
#include "common/service_bits.h"
#include "v1/common/log.h"
#include "v1/session/credential.h"
#include "v1/signalling/device_id.h"
#include "v1/signalling/session_iot_mng.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::size_t shortest_device_id = 4;

void fill_field(std::span<char> field, std::string_view text) {
    std::fill(field.begin(), field.end(), '\0');
    text.copy(field.data(), field.size());
}

}  // namespace

session_p2p::session_p2p(io_context& context, std::string did, const kx_p2p_agent_session_param* param)
    : client_base(context, std::move(did), "session_p2p") {
    status_info_.size = sizeof status_info_;
    status_info_.first_kind = kx_p2p_kind_none;
    if (param == nullptr) return;
    tag_ = param->tag;
    event_callback_ = param->event_callback;
    user_ = param->user;
}

int session_p2p::init(const Json::Value& settings) {
    kx::json_reader reader(settings);
    const auto given = [&reader](std::string_view key) {
        return reader.has(key) ? std::optional(reader.text(key)) : std::nullopt;
    };
    credential_ = make_credential(given("user"), given("password"));
    if (!reader.ok()) return kx_p2p_parse_json_err;
    if (did().size() < shortest_device_id) return kx_p2p_wrong_id;

    return context_.run_and_wait([this]() -> int {
        if (stopped_) return kx_p2p_app_stopped;
        if (!running_.exchange(true)) arm_timer();
        return kx_p2p_success;
    });
}

// The caller waits for all of it, so that the port is free and no event follows once the session has been destroyed.
int session_p2p::uninit() {
    context_.run_and_wait([this] {
        stopped_ = stop_requested_ = true;
        if (!running_.exchange(false)) return;
        timer_.cancel();
        stop_connect_inloop();
        stop_port_mapping_inloop();
    });
    return kx_p2p_success;
}

void session_p2p::arm_timer() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait(while_running([this](const error_code&) {
        if (stop_requested_) return;
        handle_timer();
        arm_timer();
    }));
}

/// Runs `body` on the worker with `result` waiting, and blocks until something has settled that.
int session_p2p::wait_on_worker(kx::pending_result& result, std::string_view name, std::function<void()> body) {
    std::promise<int> promise;
    auto answer = promise.get_future();
    post([this, &result, promise = std::move(promise), body = std::move(body)]() mutable {
        if (!running() || stop_requested_) return promise.set_value(kx_p2p_app_stopped);
        if (result.waiting()) return promise.set_value(kx_p2p_fail);
        result.hold(std::move(promise));
        body();
    });
    KX_P2P_INFO("{}, begin_wait", name);
    const int value = answer.get();
    KX_P2P_INFO("{}, end_wait, ret:{}", name, value);
    return value;
}

void session_p2p::settle_connect(int result, std::string_view by) {
    if (promise_conn_.settle(result)) KX_P2P_INFO("promise_conn, set_value, by_{}, ret:{}", by, result);
}

void session_p2p::settle_port_map(int result, std::string_view by) {
    if (promise_port_map_.settle(result)) KX_P2P_INFO("promise_port_map, set_value, by_{}, ret:{}", by, result);
}

void session_p2p::request_stop(void (session_p2p::*stop_inloop)()) {
    post(while_running([this, stop_inloop] {
        stop_requested_ = true;
        (this->*stop_inloop)();
        // Either stop makes the session deaf, so nothing else would ever answer the other kind of call.
        settle_connect(kx_p2p_app_stopped, "stop_requested");
        settle_port_map(kx_p2p_app_stopped, "stop_requested");
    }));
}

int session_p2p::start_connect() {
    return wait_on_worker(promise_conn_, "promise_conn", [this] { start_connect_inloop(); });
}

void session_p2p::start_connect_inloop() {
    const int result = session_iot_mng::instance().subscribe_did(did(), unique_id(), weak(this));
    if (result != 0) settle_connect(result, "start_connnect");
}

int session_p2p::stop_connect() {
    request_stop(&session_p2p::stop_connect_inloop);
    return kx_p2p_success;
}

void session_p2p::stop_connect_inloop() {
    settle_connect(kx_p2p_app_stopped, "stop_connect_inloop");
    session_iot_mng::instance().unsubscribe_did(did(), unique_id());
}

void session_p2p::handle_id_online_status(int status) {
    if (stop_requested_) return;
    KX_P2P_INFO("handle_id_online_status, did_status:{}, unique_id:{}, in_wakeup_sleep_online:{}",
                kx::error_text(status), unique_id(), in_wakeup_sleep_online_);
    last_did_status_ = status;
    if (in_wakeup_sleep_online_ && status == kx_p2p_success) start_port_mapping_inloop();
    if (promise_conn_.settle(status)) {
        KX_P2P_INFO("handle_id_online_status, set_value, ret:{}, unique_id:{}", status, unique_id());
    }
}

void session_p2p::handle_subscription_dropped() {
    settle_connect(kx_p2p_app_stopped, "subscription_dropped");
    // Nothing could report the device awake any more, so a mapping must not wake it and wait.
    if (last_did_status_ == kx_p2p_id_sleep_online) last_did_status_ = kx_p2p_uninitialized;
    if (!in_wakeup_sleep_online_) return;
    end_wakeup();
    settle_port_map(kx_p2p_app_stopped, "subscription_dropped");
}

int session_p2p::status(kx_p2p_agent_status_info* info) {
    if (info == nullptr) return kx_p2p_app_stopped;
    return context_.run_and_wait([this, info]() -> int {
        if (!running() || stop_requested_) return kx_p2p_app_stopped;
        // As bytes, since the caller's record may be shorter than ours.
        std::int32_t size = 0;
        std::memcpy(&size, info, sizeof size);
        if (size < 0) return kx_p2p_param_err;
        std::memcpy(info, &status_info_, std::min(static_cast<std::size_t>(size), sizeof status_info_));
        std::memcpy(info, &size, sizeof size);
        return kx_p2p_success;
    });
}

void session_p2p::record_first_success(const port_map_status& status) {
    status_info_.first_kind = status.manager->is_turn() ? kx_p2p_kind_relay : kx_p2p_kind_punched;
    status_info_.device_protocols = kx::device_bits_to_app_bits(status.services.device_protocols);
    status_info_.chosen_protocol = kx::device_bits_to_app_bits(status.services.chosen_protocol);
    status_info_.app_protocol = kx::find_service(service_.protocol).app_bit;
    record_regions();
}

std::optional<region_texts> session_p2p::record_regions() {
    if (!is_zero_id(did())) return std::nullopt;
    auto texts = session_iot_mng::instance().get_regions_list_and_current_region(did());
    if (texts) {
        fill_field(status_info_.regions, texts->list);
        fill_field(status_info_.current_region, texts->current);
    }
    return texts;
}

void session_p2p::notify_event(const task& placed, std::uint8_t kind) {
    if (placed.local->app_port() == 0 || event_callback_ == nullptr) return;
    const auto texts = record_regions();
    call_event_callback({.kind = kind,
                         .port = placed.local->app_port(),
                         .regions = texts ? texts->list.c_str() : nullptr,
                         .current_region = texts ? texts->current.c_str() : nullptr});
}

void session_p2p::handle_stream_timeout_notification(object_id conn_id) {
    const task* timed_out = find_task(conn_id);
    if (timed_out == nullptr || event_callback_ == nullptr) return;
    KX_P2P_INFO("<stream_relay_timeout>, callback_notification, conn_id:{}", conn_id);
    call_event_callback({.kind = kx_p2p_kind_relay_timeout, .port = timed_out->local->app_port()});
}

void session_p2p::call_event_callback(kx_p2p_agent_event event) const {
    event.tag = tag_;
    event.user = user_;
    kx::call_application(event_callback_, &event);
}

}  // namespace kx_p2p_v1
