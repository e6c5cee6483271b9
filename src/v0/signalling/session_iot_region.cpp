#include "v0/signalling/session_iot_region.h"

#include <algorithm>

#include "common/build_settings.h"

namespace kx_p2p {
namespace {

constexpr std::uint16_t signalling_port = 443;
constexpr std::chrono::seconds least_retry_gap{11};
constexpr std::uint32_t fetch_patience_seconds = 10;

std::string prefix_of(const std::string& device_id) {
    return device_id.substr(0, 2);
}

}  // namespace

template <class Query>
bool session_iot_region::queue<Query>::has_work(const std::string& prefix) const {
    return std::any_of(waiting.begin(), waiting.end(),
                       [&](const auto& filed) { return prefix_of(filed.second.device_id) == prefix; });
}

template <class Query>
void session_iot_region::queue<Query>::flush(session_iot& connection) {
    for (auto filed = waiting.begin(); filed != waiting.end();) {
        const bool due = prefix_of(filed->second.device_id) == connection.prefix();
        if (due) std::invoke(send, connection, filed->second);
        filed = due ? waiting.erase(filed) : std::next(filed);
    }
}

session_iot_region::session_iot_region(kx::io_context& context, char region)
    : worker_object(context, padded(fmt::format("region_{}", region)), "sess_reg"), region_(region) {
    KX_V0_INFO("<session_iot_region> create");
}

session_iot_region::~session_iot_region() {
    KX_V0_INFO("<session_iot_region> destroy");
}

void session_iot_region::start() {
    running_ = true;
    arm_watchdog();
    start_get_iot_server_list(true);
}

void session_iot_region::stop(call_by reason) {
    KX_V0_INFO("<session_iot_region> stop {}", call_by_name(reason));
    running_ = false;
    cancel_https();
    watchdog_.cancel();
    clear_routes(reason);
}

// Requests and connections.

void session_iot_region::get_turn_server_addr(const relay_query& query) {
    // Relay requests cannot be withdrawn, and would pile up for as long as the service is out of reach.
    std::erase_if(relay_.waiting, [](const auto& filed) { return filed.second.requester.expired(); });
    route_request(relay_, query);
}

void session_iot_region::remove_session_base(std::uint32_t number, const std::string& device_id) {
    online_.waiting.erase(number);
    if (session_iot* connection = find_session_iot(device_id)) connection->remove_session_base(number);
}

void session_iot_region::remove_session_stun(std::uint32_t number, const std::string& device_id) {
    punch_.waiting.erase(number);
    if (session_iot* connection = find_session_iot(device_id)) connection->remove_session_stun(number);
}

session_iot* session_iot_region::find_session_iot(const std::string& device_id) const {
    const auto found = routes_.find(prefix_of(device_id));
    return found == routes_.end() ? nullptr : found->second.connection.get();
}

void session_iot_region::create_session_iot(const std::string& prefix, route& target) {
    auto connection =
        std::make_shared<session_iot>(context_, shared(this), padded(prefix + region_), prefix, target.sid);
    connection->set_host(target.host, signalling_port);
    connection->enable_tls();
    connection->start();
    target.connection = std::move(connection);
}

int session_iot_region::connect_notify(std::uint32_t expect_sid, bool connected, session_iot& connection) {
    if (connected) {
        online_.flush(connection);
        relay_.flush(connection);
        punch_.flush(connection);
        return kx_p2p_success;
    }
    if (expect_sid != 0) handle_refused_sid(expect_sid);
    // The route goes too, so that the next request for its prefix fetches the list again.
    std::erase_if(routes_, [&](const auto& entry) { return entry.second.connection.get() == &connection; });
    return expect_sid != 0 ? kx_p2p_sid_error : kx_p2p_fail;
}

void session_iot_region::handle_refused_sid(std::uint32_t server_sid) {
    const bool outdated = expect_sid_ < server_sid;
    KX_V0_WARN("current_sid:{} < expect_sid:{}, start new https:{}", expect_sid_, server_sid, outdated);
    if (!outdated) return;
    expect_sid_ = server_sid;
    cancel_https();
    start_get_iot_server_list(false);
    clear_routes(call_by::CALL_BY_UNKNOWN);
}

void session_iot_region::clear_routes(call_by reason) {
    for (const auto& entry : std::exchange(routes_, {})) {
        if (entry.second.connection) entry.second.connection->stop(reason);
    }
}

// The route list.

void session_iot_region::start_get_iot_server_list(bool retry) {
    if (fetch_ || !running_) return;
    const auto now = std::chrono::steady_clock::now();
    if (retry && last_fetch_start_ && now - *last_fetch_start_ < least_retry_gap) {
        if (watch_count_) KX_V0_INFO("already start https timer:{}", *watch_count_);
        watch_count_ = watch_count_.value_or(0);
        return;
    }
    last_fetch_start_ = now;
    watch_count_ = 0;
    fetch_ = std::make_shared<session_https>(context_, id_,
                                             [link = std::weak_ptr(shared(this))](int status, const std::string& text) {
                                                 if (const auto self = link.lock())
                                                     self->handle_region_server_response(status, text);
                                             });
    fetch_->request(fmt::format("iotr{}.{}", region_, kx::build_settings::service_domain()), "/route.json", "");
}

void session_iot_region::handle_region_server_response(int status, const std::string& text) {
    const std::uint32_t previous_sid = expect_sid_;
    const std::size_t previous_count = routes_.size();
    const bool answered = status == session_https::status_ok && !text.empty();
    const route_list list = answered ? parse_route_list(text) : route_list{};
    const bool accepted = list.sid != 0 && list.sid >= expect_sid_ && !list.hosts.empty();
    if (accepted) {
        cancel_https();
        replace_routes(list);
    } else if (answered) {
        KX_V0_ERROR("new sid({}) is less than expect sid({}) or list empty:{}", list.sid, expect_sid_,
                    list.hosts.empty());
    }
    KX_V0_INFO("http_code:{} err:{}, parse:{}, [{}-{}]-[{}-{}]", status, session_https::outcome_text(status, text),
               accepted, previous_sid, previous_count, list.sid, list.hosts.size());
}

void session_iot_region::replace_routes(const route_list& list) {
    expect_sid_ = list.sid;
    std::map<std::string, route> routes;
    for (const auto& [prefix, host] : list.hosts) {
        route& fresh = routes[prefix] = {host, list.sid, nullptr};
        const auto old = routes_.find(prefix);
        if (old != routes_.end() && old->second.host == host && old->second.sid == list.sid) {
            fresh.connection = std::move(old->second.connection);
        }
        if (!fresh.connection && (online_.has_work(prefix) || relay_.has_work(prefix) || punch_.has_work(prefix))) {
            create_session_iot(prefix, fresh);
        }
    }
    clear_routes(call_by::CALL_BY_UNKNOWN);
    routes_ = std::move(routes);
}

void session_iot_region::cancel_https() {
    if (const auto fetch = std::move(fetch_)) fetch->cancel();
    watch_count_.reset();
}

void session_iot_region::arm_watchdog() {
    watchdog_.expires_after(std::chrono::seconds(1));
    watchdog_.async_wait(KX_TRACKED([this](const error_code&) {
        if (!running_) return;
        arm_watchdog();
        if (watch_count_ && ++*watch_count_ >= fetch_patience_seconds) {
            cancel_https();
            start_get_iot_server_list(true);
        }
    }));
}

}  // namespace kx_p2p
