#include "v1/signalling/iot_info.h"

#include "common/error_code.h"
#include "common/json.h"
#include "v1/common/domain_search.h"
#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::chrono::milliseconds reconnect_delay{1000};

}  // namespace

iot_info::iot_info(io_context& context, std::string sub_three, const std::string& router, observer& owner)
    : context_(context),
      owner_(owner),
      sub_three_(std::move(sub_three)),
      domain_(domain_of(sub_three_, router)),
      desc_(fmt::format("this:{}, did:{}, type:iot_info", fmt::ptr(this), sub_three_)) {
    domain_search::instance().add_domain(domain_);
}

std::string iot_info::domain_of(const std::string& sub_three, const std::string& router) {
    return fmt::format("p2p{}.{}/out", sub_three.at(2), router);
}

void iot_info::subscribe_did(const std::set<std::string>& dids) {
    if (refused_) return;
    for (const std::string& did : dids) statuses_.emplace(did, kx_p2p_uninitialized);
    if (dids.size() == 1 && statuses_[*dids.begin()] != kx_p2p_uninitialized) return;

    if (!connection_) connect("subscribe_did_start", {});
    if (ready()) send_subscription();
}

std::optional<int> iot_info::status_of(const std::string& did) const {
    if (refused_) return kx_p2p_id_offline;
    const auto found = statuses_.find(did);
    if (found == statuses_.end()) return std::nullopt;
    return found->second;
}

// A message that awaits no answer goes out once: the service need never answer it, so it would never leave the list.
void iot_info::call(call_param param) {
    const bool awaited = static_cast<bool>(param.callback);
    if (ready()) {
        connection_->send(param.packer_msg());
        if (!awaited) return;
    }
    const int seq = param.seq;
    calls_.emplace(seq, pending_call{std::move(param)});
}

void iot_info::close() {
    if (const auto connection = std::move(connection_)) connection->close("because_iot_info_clear");
}

void iot_info::connect(const std::string& msg, std::chrono::milliseconds delay) {
    connection_ = std::make_shared<session_iot>(context_, sub_three_, domain_, weak_from_this());
    connection_->start_private(msg, delay);
}

void iot_info::send_subscription() {
    Json::Value body;
    for (const auto& device : statuses_) body["did"].append(device.first);
    connection_->send(call_param{.url = std::string(subscription_url), .body = kx::styled_json(body)}.packer_msg());
}

void iot_info::send_everything() {
    send_subscription();
    for (const auto& [seq, pending] : calls_) {
        if (!pending.answered) connection_->send(pending.param.packer_msg());
    }
    std::erase_if(calls_, [](const auto& pending) { return !pending.second.param.callback; });
}

void iot_info::handle_net_status(const session_iot& connection, net_status status) {
    if (&connection != connection_.get()) return;
    KX_NET_INFO("handle_session_iot_net_status, err:{}, _did:{}", net_status_name(status), sub_three_);
    if (status == net_status::send_ready) {
        send_everything();
    } else if (status == net_status::close) {
        connect("call_param_start", reconnect_delay);
    } else {
        refused_ = true;
        owner_.handle_refusal(sub_three_);
    }
}

int iot_info::handle_session_iot_msg(const iot_frame& frame) {
    if (frame.head.empty()) {
        if (frame.body.empty()) KX_NET_INFO("<dispatch_msg>, recv_heart_beat");
        return kx_p2p_success;
    }
    const auto head = parse_iot_head(frame.head);
    if (!head) return kx_p2p_parse_json_err;
    if (head->url.empty() || head->act.empty() || head->ret.empty()) {
        KX_NET_ERROR("<dispatch_msg>, json_head_param_error, url:{}, act:{}, ret:{}, seq_{}", head->url, head->act,
                     head->ret, head->seq);
        return kx_p2p_json_head_param_error;
    }
    KX_NET_INFO("<dispatch_msg>, recv_success, url:{}, act:{}, ret:{}, seq_{}", head->url, head->act, head->ret,
                head->seq);
    if (handle_answer(head->seq, frame) || head->url != subscription_url) return kx_p2p_success;
    return handle_push(*head, frame.body);
}

bool iot_info::handle_answer(int seq, const iot_frame& frame) {
    const auto found = calls_.find(seq);
    if (found == calls_.end()) return false;

    const auto callback = found->second.param.callback;
    if (found->second.param.url != punch_url || std::exchange(found->second.answered, true)) calls_.erase(found);
    if (callback) {
        callback({.head = frame.head, .body = frame.body, .seq = seq});
    } else {
        KX_NET_WARN("<dispatch_msg>, call_param.cb_is_null");
    }
    return true;
}

int iot_info::handle_push(const iot_head& head, std::string_view body) {
    if (head.ret != "ok") {
        KX_NET_WARN("<dispatch_msg>, sub_dev_state_ret_is_not_ok");
        return kx_p2p_success;
    }
    device_statuses pushed;
    // Only devices that were asked for here are kept: each is subscribed again on every new connection.
    if (const push_body verdict = parse_device_statuses(body, statuses_, pushed); verdict != push_body::valid) {
        KX_NET_WARN("<dispatch_msg>, parse_sub_dev_state_json_body_failed");
        return verdict == push_body::malformed ? kx_p2p_parse_json_err : kx_p2p_success;
    }

    device_statuses changed;
    std::string listing;
    for (const auto& [did, status] : pushed) {
        if (std::exchange(statuses_.at(did), status) == status) continue;
        changed.emplace(did, status);
        listing += fmt::format("[{}, {}] ", did, status);
    }
    if (!listing.empty()) KX_NET_INFO("dids:{}", listing);
    owner_.handle_push(sub_three_, pushed, changed);
    return kx_p2p_success;
}

}  // namespace kx_p2p_v1
