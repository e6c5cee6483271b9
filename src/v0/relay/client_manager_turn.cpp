#include "v0/relay/client_manager_turn.h"

#include <algorithm>
#include <atomic>

#include "v0/common/resolve.h"

namespace kx_p2p {
namespace {

/// Punching's head start while the service has not named one.
constexpr std::chrono::milliseconds default_start_delay{2000};

std::atomic<std::uint32_t> last_number{0};

/// A service names a few relays. Each costs a connection, and each name a lookup, so a longer list is cut; the names
/// after the first ones are not looked up, even where the first ones add no attempt.
constexpr std::size_t max_attempts = 32;
/// Sound services wait a minute at most before the next relay. A longer wait after a relay that stays silent would
/// keep the later ones from being tried.
constexpr std::chrono::seconds longest_relay_delay{64};

}  // namespace

client_manager_turn::client_manager_turn(kx::io_context& context, std::string device_id,
                                         std::shared_ptr<client_manager_iot> iot_manager, std::string app_protocol,
                                         relay_user user)
    : worker_object(context, std::move(device_id), "mng_turn"),
      number_(++last_number),
      iot_manager_(std::move(iot_manager)),
      app_protocol_(std::move(app_protocol)),
      user_(std::move(user)),
      per_session_(!user_.session.expired()) {
    KX_V0_INFO("<client_manager_turn> create");
}

client_manager_turn::~client_manager_turn() {
    KX_V0_INFO("<client_manager_turn> destroy");
}

void client_manager_turn::start() {
    running_ = true;
    if (!per_session_) {
        KX_POST([this] { start_get_turn_server_addr(); });
        return;
    }
    const auto from_service = iot_manager_ ? iot_manager_->start_punch_time(id_) : std::nullopt;
    const std::chrono::milliseconds delay = from_service.value_or(default_start_delay);
    KX_V0_INFO("<client_manager_turn> start_punch_time_from_iot:{}", delay.count());
    timer_.expires_after(delay);
    timer_.async_wait(KX_TRACKED([this](const error_code&) { start_get_turn_server_addr(); }));
}

void client_manager_turn::stop(call_by reason) {
    KX_V0_INFO("<client_manager_turn> stop {}", call_by_name(reason));
    if (!std::exchange(running_, false)) return;
    resolver_.cancel();
    timer_.cancel();
    if (!reported_) {
        trace_.add_stop(reason);
        report(false);
    }
    chosen_turn_.reset();
    for (attempt& tried : attempts_) {
        if (const auto session = std::move(tried.session)) session->stop();
    }
}

// A session is not told: it may still be served by the punched path.
void client_manager_turn::give_up(call_by reason) {
    stop(reason);
    if (const auto local = user_.local_session.lock())
        local->handle_transport_end(call_by_name(reason), kx::tunnel_end::cut);
}

void client_manager_turn::start_get_turn_server_addr() {
    if (!running_) return;
    const int result = iot_manager_ ? iot_manager_->get_turn_server_addr({shared(this), number_, id_}) : kx_p2p_fail;
    if (result == 0) return;
    KX_V0_ERROR("<get_turn_server_addr> call failed:{}", kx::error_text(result));
    give_up(call_by::CALL_BY_GET_TURN_ADDR_FAIL);
}

void client_manager_turn::handle_iot_response(iot_turn::TurnInfo&& answer) {
    if (!running_) {
        KX_V0_ERROR("<dispatch_msg> is_running_:false");
    } else if (answer.server_list().empty()) {
        KX_V0_ERROR("turn_server_info empty");
        give_up(call_by::CALL_BY_TURN_SERVER_LIST_EMPTY);
    } else {
        turn_info_ = std::move(answer);
        trace_.restart_clock();
        KX_V0_INFO("<handle_iot_response>");
        trace_.add_event("recv <ServerList>");
        resolve_server(0);
    }
}

void client_manager_turn::resolve_server(int index) {
    if (index == std::min<int>(turn_info_.server_list_size(), max_attempts)) {
        if (!attempts_.empty()) return start_one_by_one(0);
        if (!per_session_) give_up(call_by::CALL_BY_TURN_ERROR);
        return;
    }
    const iot_turn::TurnInfo::ServerList& server = turn_info_.server_list(index);
    resolve(resolver_, server.ip(), server.port(),
            KX_TRACKED([this, index, delay = std::min(std::chrono::seconds(server.delay()), longest_relay_delay)](
                           const error_code&, const std::vector<tcp::endpoint>& found) {
                if (!running_) return;
                for (const tcp::endpoint& address : found) add_attempt(address, delay);
                resolve_server(index + 1);
            }));
}

void client_manager_turn::add_attempt(const tcp::endpoint& address, std::chrono::seconds delay) {
    const bool known = std::any_of(attempts_.begin(), attempts_.end(),
                                   [&address](const attempt& listed) { return listed.endpoint == address; });
    if (!known && attempts_.size() < max_attempts) attempts_.push_back({address, delay, {.start_time = trace_.now()}});
}

// Attempts overlap: a later one does not stop an earlier one, and a failure does not bring the next one forward.
void client_manager_turn::start_one_by_one(std::size_t index) {
    if (!running_ || chosen_turn_) return;
    attempt& next = attempts_[index];
    next.progress.start_time = trace_.now();
    next.session =
        std::make_shared<session_turn>(context_, id_, shared(this), index, user_, turn_info_.token(), app_protocol_);
    next.session->set_endpoint(next.endpoint);
    next.session->start();
    if (index + 1 < attempts_.size()) {
        timer_.expires_after(next.delay);
        timer_.async_wait(KX_TRACKED([this, index](const error_code&) { start_one_by_one(index + 1); }));
    }
    KX_V0_INFO("<start_one_by_one>");
    trace_.add_event("start_one_by_one");
}

void client_manager_turn::notify_pair(std::size_t index) {
    attempt& paired = attempts_.at(index);
    trace_.advance(paired.progress, endpoint_status::wait_syn_ack);
    KX_V0_INFO("<notify_pair> {}", paired.endpoint.address().to_string());
}

void client_manager_turn::notify_syn_ack(std::size_t index) {
    if (reported_) return;
    attempt& answered = attempts_.at(index);
    trace_.advance(answered.progress, endpoint_status::recv_syn_ack);
    KX_V0_INFO("<notify_syn_ack> {}", answered.endpoint.address().to_string());
    trace_.add_event("recv <SynAck>");
    report(true);
}

int client_manager_turn::connect_notify(bool success, std::size_t index) {
    if (!running_) return kx_p2p_app_stopped;
    if (chosen_turn_) return kx_p2p_already_success;
    if (!success) {
        if (++failures_ == attempts_.size() && !per_session_) give_up(call_by::CALL_BY_TURN_ERROR);
        return kx_p2p_fail;
    }
    KX_V0_TRACE("<connect_notify> index:{} is success", index);
    chosen_turn_ = attempts_.at(index).session;
    return kx_p2p_success;
}

void client_manager_turn::report(bool success) {
    reported_ = true;
    if (!per_session_ || !turn_info_.report_log()) return;
    for (const attempt& tried : attempts_) trace_.add_endpoint("turn_ip", tried.endpoint.address(), tried.progress);
    iot_turn::ReportLog outcome;
    outcome.set_token(turn_info_.token());
    outcome.set_success(success);
    outcome.set_log(trace_.text());
    outcome.set_iotid(id_);
    iot_manager_->report_turn_log(outcome, id_);
}

int client_manager_turn::send_from_outside(net_msg_queue& messages) {
    if (!chosen_turn_) return kx_p2p_fail;
    chosen_turn_->send_batch_in_loop(std::exchange(messages, {}));
    return kx_p2p_success;
}

void client_manager_turn::finish_sending() {
    if (chosen_turn_) chosen_turn_->finish_sending();
}

}  // namespace kx_p2p
