#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "v1/signalling/iot_frame.h"

namespace kx_p2p_v1 {

/// The state of every device ever watched, and the ids that the application follows. Any thread may use it.
class id_status_table {
public:
    /// Replaces the registered ids. Returns their statuses up to the first id that has never been watched.
    device_statuses register_ids(std::set<std::string> ids);
    std::set<std::string> registered() const;

    void watch(const std::set<std::string>& dids, const std::vector<std::string>& sub_threes);

    struct change {
        device_statuses registered;
        device_statuses all;
    };

    /// Takes the push of one region. Empty when no device's status has changed.
    std::optional<change> handle_ids_status(const device_statuses& pushed, const std::string& sub_three);

private:
    struct entry {
        bool update(int reported, const std::string& sub_three);

        int status;
        /// For a zero id, what each region in which it is watched has said.
        std::map<std::string, int> regions;
    };

    mutable std::mutex mutex_;
    std::set<std::string> registered_;
    std::map<std::string, entry> entries_;
};

/// The text that the status callback receives.
std::string status_json(const device_statuses& statuses);

}  // namespace kx_p2p_v1
