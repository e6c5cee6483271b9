#include "v1/signalling/id_status_table.h"

#include <algorithm>

#include "common/error_code.h"
#include "common/json.h"
#include "v1/signalling/device_id.h"

namespace kx_p2p_v1 {

device_statuses id_status_table::register_ids(std::set<std::string> ids) {
    const std::lock_guard lock(mutex_);
    registered_ = std::move(ids);
    device_statuses known;
    for (const std::string& did : registered_) {
        const auto found = entries_.find(did);
        if (found == entries_.end()) break;
        known.emplace(did, found->second.status);
    }
    return known;
}

std::set<std::string> id_status_table::registered() const {
    const std::lock_guard lock(mutex_);
    return registered_;
}

void id_status_table::watch(const std::set<std::string>& dids, const std::vector<std::string>& sub_threes) {
    const std::lock_guard lock(mutex_);
    for (const std::string& did : dids) {
        const auto [added, is_new] = entries_.try_emplace(did, entry{kx_p2p_uninitialized});
        if (!is_new || !is_zero_id(did)) continue;
        for (const std::string& sub_three : sub_threes) added->second.regions.emplace(sub_three, kx_p2p_uninitialized);
    }
}

// A zero id is offline only while every region says so. An ordinary id has no regions, so one report is enough.
bool id_status_table::entry::update(int reported, const std::string& sub_three) {
    if (const auto region = regions.find(sub_three); region != regions.end()) region->second = reported;
    const auto is_offline = [](const auto& region) { return region.second == kx_p2p_id_offline; };
    if (reported == kx_p2p_id_offline && !std::all_of(regions.begin(), regions.end(), is_offline)) return false;
    return std::exchange(status, reported) != reported;
}

std::optional<id_status_table::change> id_status_table::handle_ids_status(const device_statuses& pushed,
                                                                          const std::string& sub_three) {
    const std::lock_guard lock(mutex_);
    bool changed = false;
    for (const auto& [did, status] : pushed) {
        if (const auto found = entries_.find(did); found != entries_.end()) {
            changed |= found->second.update(status, sub_three);
        }
    }
    if (!changed) return std::nullopt;

    change result;
    for (const auto& [did, known] : entries_) {
        result.all.emplace(did, known.status);
        if (registered_.contains(did)) result.registered.emplace(did, known.status);
    }
    return result;
}

std::string status_json(const device_statuses& statuses) {
    Json::Value root;
    for (const auto& [did, status] : statuses) root["status"][did] = status;
    return kx::compact_json(root);
}

}  // namespace kx_p2p_v1
