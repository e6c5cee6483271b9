// The manager's watch over devices: subscriptions, zero ids, pushes and registered ids.
#include "v1/signalling/session_iot_mng.h"

#include <algorithm>
#include <cassert>

#include "common/callback.h"
#include "common/error_code.h"
#include "common/json.h"
#include "v1/common/log.h"
#include "v1/signalling/caches.h"
#include "v1/signalling/device_id.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::size_t registered_id_length = 18;

bool is_reachable(std::optional<int> status) {
    return status && (*status == kx_p2p_success || *status == kx_p2p_id_sleep_online);
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

int session_iot_mng::subscribe_did(const std::string& did, object_id unique_id, std::weak_ptr<subscriber> session) {
    if (!running_) return kx_p2p_app_stopped;
    assert(context_->on_own_thread());
    if (!timer_) {
        timer_.emplace(*context_, std::chrono::seconds(0));
        arm_timer();
    }
    subscriptions_[did][unique_id] = {std::move(session)};

    const subscription_task task{{did}, unique_id};
    if (const std::string sub_three = get_sub_three(did); !sub_three.empty()) {
        start_check_online(task, {sub_three});
    } else {
        start_get_area_list(task);
    }
    return kx_p2p_success;
}

// The device stays in its regions' lists: the service has no message that takes one out.
void session_iot_mng::unsubscribe_did(const std::string& did, object_id unique_id) {
    const auto watchers = subscriptions_.find(did);
    if (watchers == subscriptions_.end()) return;
    watchers->second.erase(unique_id);
    if (watchers->second.empty()) subscriptions_.erase(watchers);
}

void session_iot_mng::start_get_area_list(const subscription_task& task) {
    const std::string prefix = task.dids.begin()->substr(0, 2);
    session_iot_prefix* entry = find_prefix(prefix);
    if (entry == nullptr || entry->router().empty()) {
        KX_NET_ERROR(", start_get_area_list_but_router_error, id:{}", *task.dids.begin());
        return refuse(task, kx_p2p_iot_router_empty);
    }
    entry->start_get_area_list([this, task, prefix](std::vector<std::string> regions) {
        for (std::string& region : regions) region.insert(0, prefix);
        start_check_online(task, regions);
    });
}

void session_iot_mng::start_check_online(const subscription_task& task, const std::vector<std::string>& sub_threes) {
    const std::string& first = *task.dids.begin();
    const session_iot_prefix* entry = find_prefix(first.substr(0, 2));
    if (entry == nullptr) {
        KX_NET_ERROR(", start_check_online_but_router_error, id:{}", first);
        return refuse(task, kx_p2p_iot_router_empty);
    }
    if (entry->router().empty()) {
        KX_NET_ERROR(", subscribe_did_but_not_found_domain_from_iot, id:{}", first);
        return refuse(task, kx_p2p_iot_router_empty);
    }

    id_statuses_.watch(task.dids, sub_threes);
    for (const std::string& sub_three : sub_threes) {
        if (!iot_infos_.contains(sub_three)) {
            iot_info::observer& self = *this;
            iot_infos_.emplace(sub_three, std::make_shared<iot_info>(*context_, sub_three, entry->router(), self));
        }
        iot_infos_.at(sub_three)->subscribe_did(task.dids);
    }
    if (subscription* watcher = find_subscription(task)) {
        watcher->sub_threes = sub_threes;
        notify_present_status(first, *watcher);
    }
}

session_iot_mng::subscription* session_iot_mng::find_subscription(const subscription_task& task) {
    const auto watchers = subscriptions_.find(*task.dids.begin());
    if (watchers == subscriptions_.end()) return nullptr;
    const auto found = watchers->second.find(task.unique_id);
    return found == watchers->second.end() ? nullptr : &found->second;
}

void session_iot_mng::refuse(const subscription_task& task, int reason) {
    const subscription* watcher = find_subscription(task);
    if (const auto session = watcher != nullptr ? watcher->session.lock() : nullptr) {
        session->handle_id_online_status(reason);
    }
}

/// The device is reachable as soon as one region says so, and offline only while all of the watcher's regions say so.
int session_iot_mng::present_status(const std::string& did, const subscription& watcher) const {
    if (const auto learned = zero_id_regions_.find(did); learned != zero_id_regions_.end()) {
        const iot_info* latest = find_iot_info(learned->second);
        if (latest != nullptr && is_reachable(latest->status_of(did))) return *latest->status_of(did);
    }
    int verdict = watcher.sub_threes.empty() ? kx_p2p_uninitialized : kx_p2p_id_offline;
    for (const auto& [sub_three, region] : iot_infos_) {
        const bool awaited = contains(watcher.sub_threes, sub_three);
        const std::optional<int> status = region->status_of(did);
        if (is_reachable(status) && (awaited || is_zero_id(did))) return *status;
        if (awaited && status != kx_p2p_id_offline) verdict = kx_p2p_uninitialized;
    }
    return verdict;
}

void session_iot_mng::notify_present_status(const std::string& did, const subscription& watcher) const {
    const int status = present_status(did, watcher);
    const auto session = watcher.session.lock();
    if (session && status != kx_p2p_uninitialized) session->handle_id_online_status(status);
}

void session_iot_mng::handle_push(const std::string& sub_three, const device_statuses& pushed,
                                  const device_statuses& changed) {
    for (const auto& [did, status] : pushed) {
        if (is_zero_id(did) && is_reachable(status)) set_sub_three(did, sub_three);
    }
    if (const auto change = id_statuses_.handle_ids_status(pushed, sub_three)) {
        KX_NET_INFO(", id_status:{}", status_json(change->all));
        report_statuses(2, change->registered);
    }
    for (const auto& device : changed) {
        const auto watchers = subscriptions_.find(device.first);
        if (watchers == subscriptions_.end()) continue;
        for (const auto& watcher : watchers->second) notify_present_status(device.first, watcher.second);
    }
}

void session_iot_mng::handle_refusal(const std::string& sub_three) {
    for (const auto& [did, watchers] : subscriptions_) {
        for (const auto& watcher : watchers) {
            if (contains(watcher.second.sub_threes, sub_three)) notify_present_status(did, watcher.second);
        }
    }
}

std::string session_iot_mng::get_sub_three(const std::string& did) const {
    if (!is_zero_id(did)) return did.substr(0, 3);
    const auto learned = zero_id_regions_.find(did);
    if (learned == zero_id_regions_.end()) {
        KX_NET_ERROR(", zero_id, did:{}, get_sub_three_empty", did);
        return {};
    }
    KX_NET_INFO(", zero_id, did:{}, get_{}", did, learned->second);
    return learned->second;
}

void session_iot_mng::set_sub_three(const std::string& did, const std::string& sub_three) {
    const std::string before = std::exchange(zero_id_regions_[did], sub_three);
    if (before.empty()) {
        KX_NET_INFO(", zero_id, did:{}, set_{}", did, sub_three);
    } else if (before != sub_three) {
        KX_NET_INFO(", zero_id, did:{}, set_change_from_{}to_{}", did, before, sub_three);
    }
}

std::optional<region_texts> session_iot_mng::get_regions_list_and_current_region(const std::string& did) {
    const session_iot_prefix* entry = find_prefix(did);
    if (entry == nullptr) {
        KX_NET_ERROR(", get_regions_list_and_current_region_but_router_error, id:{}", did);
        return std::nullopt;
    }
    const std::string sub_three = get_sub_three(did);
    if (sub_three.size() <= 2) return std::nullopt;
    const region_list known = regions_cache::instance().get_regions(entry->router());
    return region_texts{fmt::format("[{}]", fmt::join(known.regions, ", ")), sub_three.substr(2, 1)};
}

void session_iot_mng::register_id(const char* json) {
    const Json::Value request =
        kx::parse_json(json != nullptr ? json : "", kx::application_text).value_or(Json::Value());
    const Json::Value& ids = kx::json_reader(request).value("ids");
    if (!ids.isArray()) {
        KX_NET_ERROR(", register_id, but_parse_id_json_array_failed");
        return;
    }
    std::set<std::string> dids;
    for (const Json::Value& id : ids) {
        if (id.isString() && id.asString().size() == registered_id_length) dids.insert(id.asString());
    }
    if (dids.empty()) return;

    const device_statuses known = id_statuses_.register_ids(dids);
    // Once stopped for good the manager reports nothing: the states are stale, and the callback may be gone.
    if (running_) report_statuses(1, known);
    post([this, dids] { subscribe_registered(dids); });
}

void session_iot_mng::subscribe_registered(const std::set<std::string>& dids) {
    std::map<std::string, subscription_task> groups;
    for (const std::string& did : dids) {
        const std::string sub_three = get_sub_three(did);
        groups[sub_three.empty() ? did.substr(0, 3) : sub_three].dids.insert(did);
    }
    for (const auto& [key, task] : groups) {
        if (is_zero_id(key)) {
            start_get_area_list(task);
        } else {
            start_check_online(task, {key});
        }
    }
}

void session_iot_mng::report_statuses(int occasion, const device_statuses& statuses) {
    if (statuses.empty()) return;
    const std::string text = status_json(statuses);
    KX_NET_INFO(", callback_status {}:{}", occasion, text);
    kx::call_application(status_callback_, text.c_str(), static_cast<int>(text.size()), user_);
}

}  // namespace kx_p2p_v1
