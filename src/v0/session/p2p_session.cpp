#include "v0/session/p2p_session.h"

#include <algorithm>
#include <atomic>

#include "common/json.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/local/local_tcp_server.h"

namespace kx_p2p {
namespace {

constexpr std::chrono::milliseconds least_connect_timeout{2000};

std::atomic<std::uint32_t> last_number{0};

template <class Manager>
void stop_and_drop(std::shared_ptr<Manager>& held, call_by reason) {
    if (const auto manager = std::move(held)) manager->stop(reason);
}

}  // namespace

p2p_session::p2p_session(kx::io_context& context, std::shared_ptr<client_manager_iot> iot_manager,
                         std::shared_ptr<client_manager_multicast> multicast_manager)
    : worker_object(context, "", "ses_p2p "),
      number_(++last_number),
      iot_manager_(std::move(iot_manager)),
      multicast_manager_(std::move(multicast_manager)) {
    KX_LOG_TO(net_log, info, "v0   ", fmt::format("this:{}", fmt::ptr(this)), "<p2p_session> create");
}

p2p_session::~p2p_session() {
    KX_LOG_TO(net_log, info, "v0   ", fmt::format("this:{}", fmt::ptr(this)), "<p2p_session> destroy");
}

// The application's side.

// Whoever destroys the session may listen on its port again at once, and expects its connections to have ended.
int p2p_session::uninit() {
    std::vector<std::shared_ptr<socket_object>> closing;
    context_.run_and_wait(KX_TRACKED([this, &closing] {
        ended_ = true;
        if (local_server_) {
            closing.push_back(local_server_);
            for (auto& session : local_server_->sessions()) closing.push_back(std::move(session));
        }
        stop_port_mapping_private();
        stop_connect_private();
    }));
    // The server first: its stop is what stops the connections.
    for (const auto& stopping : closing) stopping->wait_for_stop();
    return kx_p2p_success;
}

int p2p_session::start_connect(const char* json) {
    return wait_for(&p2p_session::start_connect_private, json);
}

int p2p_session::stop_connect() {
    KX_POST([this] { stop_connect_private(); });
    return kx_p2p_success;
}

int p2p_session::start_port_mapping(const char* json) {
    return wait_for(&p2p_session::start_port_mapping_private, json);
}

int p2p_session::stop_port_mapping() {
    KX_POST([this] { stop_port_mapping_private(); });
    return kx_p2p_success;
}

int p2p_session::status(kx_p2p_agent_status_info* info) const {
    if (info == nullptr) return kx_p2p_fail;
    const std::lock_guard lock(status_mutex_);
    if (chosen_ == call_by::CALL_BY_STUN) info->first_kind = 0;
    if (chosen_ == call_by::CALL_BY_TURN) info->first_kind = 1;
    if (chosen_ == call_by::CALL_BY_LAN) info->first_kind = 2;
    info->device_protocols = notify_info_.offered_protocols;
    info->chosen_protocol = notify_info_.chosen_protocol;
    info->app_protocol = notify_info_.requested_protocol;
    return kx_p2p_success;
}

int p2p_session::wait_for(void (p2p_session::*begin)(const char*, std::promise<int>), const char* json) {
    std::promise<int> result;
    auto settled = result.get_future();
    KX_POST([this, begin, json, result = std::move(result)]() mutable {
        if (ended_) return result.set_value(kx_p2p_app_stopped);
        (this->*begin)(json, std::move(result));
    });
    return settled.get();
}

void p2p_session::settle(kx::pending_result& wait, const char* name, int err, call_by by) {
    if (!wait.waiting()) return;
    KX_V0_INFO("notify {}, is_success:{}, {}", name, err == 0, call_by_name(by));
    KX_V0_INFO("{} end wait", name);
    wait.settle(err);
}

// Connecting.

void p2p_session::start_connect_private(const char* json, std::promise<int> result) {
    const int refusal = conn_var_.waiting() ? kx_p2p_fail : ask_online(json);
    if (refusal != 0) return result.set_value(refusal);
    KX_V0_INFO("conn_var begin wait");
    conn_var_.hold(std::move(result));
}

int p2p_session::ask_online(const char* json) {
    if (json == nullptr) return kx_p2p_param_err;
    const Json::Value settings = kx::parse_json(json, kx::application_text).value_or(Json::Value());
    kx::json_reader reader(settings);
    std::string device_id = reader.text("id");
    const std::chrono::milliseconds timeout{reader.int32("timeout")};
    if (!reader.ok()) return kx_p2p_parse_json_err;
    id_ = std::move(device_id);
    if (id_.empty() || !iot_manager_ || !multicast_manager_) return kx_p2p_param_err;

    multicast_manager_->search_one_id(shared(this), number_, id_);
    if (const int refusal = iot_manager_->get_id_online({shared(this), number_, id_}); refusal != 0) return refusal;
    if (timeout.count() > 0) {
        connect_timer_ =
            std::make_shared<boost::asio::steady_timer>(context_, std::max(timeout, least_connect_timeout));
        connect_timer_->async_wait(KX_TRACKED([this, timer = std::weak_ptr(connect_timer_)](const error_code&) {
            if (!timer.expired()) connect_notify(kx_p2p_timeout, call_by::CALL_BY_TIMEOUT, {});
        }));
    }
    return kx_p2p_success;
}

void p2p_session::connect_notify(int err, call_by by, p2p_notify_info info) {
    if (!conn_var_.waiting()) {
        if (by == call_by::CALL_BY_LAN) map_notify(err, by, std::move(info));
        return;
    }
    const bool ends_wait =
        err == 0 || err == kx_p2p_id_offline || by == call_by::CALL_BY_STOP || by == call_by::CALL_BY_TIMEOUT;
    if (!ends_wait) {
        KX_V0_INFO("notify conn_var, is_success:false, {}", call_by_name(by));
        return;
    }
    end_online_question();
    if (err == 0 && by == call_by::CALL_BY_LAN) map_notify(err, by, std::move(info));
    settle(conn_var_, "conn_var", err, by);
}

// Left in place, the timer or the question could settle a later call, which may be about another device.
void p2p_session::end_online_question() {
    connect_timer_.reset();
    if (iot_manager_) iot_manager_->remove_session_base(number_, id_);
}

void p2p_session::stop_connect_private() {
    connect_notify(kx_p2p_app_stopped, call_by::CALL_BY_STOP, {});
    drop_iot_manager();
    drop_multicast_manager();
}

void p2p_session::drop_iot_manager() {
    if (const auto manager = std::move(iot_manager_)) manager->remove_session_base(number_, id_);
}

void p2p_session::drop_multicast_manager() {
    if (const auto manager = std::move(multicast_manager_)) manager->remove_session_base(number_);
}

// Mapping.

void p2p_session::start_port_mapping_private(const char* json, std::promise<int> result) {
    const int refusal = map_var_.waiting() || local_server_var_.waiting() ? kx_p2p_fail : read_mapping(json);
    if (refusal != 0) return result.set_value(refusal);
    const bool found_on_lan = multicast_manager_ && chosen_ == call_by::CALL_BY_LAN;
    if (!iot_manager_ && !found_on_lan) return result.set_value(kx_p2p_fail);

    stop_port_mapping_private();
    if (!found_on_lan) start_all_session();
    KX_V0_INFO("map_var begin wait");
    map_var_.hold(std::move(result));
    if (found_on_lan) start_local_server(call_by::CALL_BY_LAN);
}

int p2p_session::read_mapping(const char* json) {
    if (json == nullptr) return kx_p2p_param_err;
    const Json::Value settings = kx::parse_json(json, kx::application_text).value_or(Json::Value());
    kx::json_reader reader(settings);
    protocol_ = reader.text("protocol");
    local_port_ = reader.int32("local_port");
    if (!reader.ok()) return kx_p2p_parse_json_err;
    return protocol_.empty() || local_port_ <= 0 ? kx_p2p_param_err : kx_p2p_success;
}

void p2p_session::start_all_session() {
    turn_manager_ = std::make_shared<client_manager_turn>(context_, id_, iot_manager_, protocol_,
                                                          relay_user{.session = shared(this)});
    stun_manager_ = std::make_shared<client_manager_stun>(context_, id_, iot_manager_, protocol_, shared(this));
    turn_manager_->start();
    stun_manager_->start();
}

// A transport's failure ends nothing: the other may still succeed, and the wait has no time limit.
void p2p_session::map_notify(int err, call_by by, p2p_notify_info info) {
    if (!map_var_.waiting()) {
        if (err == 0 && by == call_by::CALL_BY_LAN && !chosen_) choose_transport(by, std::move(info));
        return;
    }
    KX_V0_INFO("notify map_var, is_success:{}, {}", err == 0, call_by_name(by));
    if (err != 0) return;
    choose_transport(by, std::move(info));
    start_local_server(by);
}

void p2p_session::choose_transport(call_by by, p2p_notify_info info) {
    if (by != call_by::CALL_BY_STUN) stop_and_drop(stun_manager_, by);
    if (by != call_by::CALL_BY_TURN) stop_and_drop(turn_manager_, by);
    if (by == call_by::CALL_BY_LAN) {
        drop_iot_manager();
    } else {
        drop_multicast_manager();
    }
    const std::lock_guard lock(status_mutex_);
    chosen_ = by;
    notify_info_ = std::move(info);
}

int p2p_session::select_lan_protocol() {
    const std::vector<std::string>& names = notify_info_.protocol_names;
    protocol_choice choice(protocol_);
    if (const int result = choice.choose(names); result != 0) return result;
    const auto position =
        static_cast<std::size_t>(std::find(names.begin(), names.end(), choice.found()) - names.begin());
    const std::int32_t port = position < notify_info_.ports.size() ? notify_info_.ports[position] : 0;
    if (port == 0) return kx_p2p_protocol_not_find;

    const std::lock_guard lock(status_mutex_);
    notify_info_ = choice.make_notify_info(notify_info_);
    notify_info_.remote_port = port;
    return kx_p2p_success;
}

void p2p_session::start_local_server(call_by by) {
    KX_V0_INFO("map_var end wait");
    if (const int refusal = by == call_by::CALL_BY_LAN ? select_lan_protocol() : kx_p2p_success; refusal != 0) {
        map_var_.settle(refusal);
        return;
    }
    local_server_ = std::make_shared<local_tcp_server>(
        context_, id_, iot_manager_, shared(this), by, stun_manager_,
        std::vector<lan_address>{{notify_info_.device_ip, notify_info_.remote_port}});
    local_server_->set_host("127.0.0.1", local_port_);
    local_server_->set_remote_port(protocol_);
    local_server_->start();
    KX_V0_INFO("local_server_var begin wait");
    std::swap(map_var_, local_server_var_);
}

void p2p_session::local_server_notify(int err, call_by by) {
    settle(local_server_var_, "local_server_var", err, by);
}

void p2p_session::stop_port_mapping_private() {
    if (const auto server = std::move(local_server_)) server->stop();
    stop_and_drop(turn_manager_, call_by::CALL_BY_STOP);
    stop_and_drop(stun_manager_, call_by::CALL_BY_STOP);
    settle(map_var_, "map_var", kx_p2p_app_stopped, call_by::CALL_BY_STOP);
    local_server_notify(kx_p2p_app_stopped, call_by::CALL_BY_STOP);
}

}  // namespace kx_p2p
