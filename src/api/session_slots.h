#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "KXP2PLibrary.h"

namespace kx_p2p_v1 {
class session_p2p;
}

namespace kx::api {

/// The current generation's sessions by handle. Handles count up from far above the earlier generation's and are not
/// used again, so a call that races with a destroy cannot reach another device's session.
class session_slots {
public:
    using session = std::shared_ptr<kx_p2p_v1::session_p2p>;

    kx_p2p_session_handle add(session added) {
        const std::lock_guard lock(mutex_);
        slots_.emplace(++last_handle_, std::move(added));
        return last_handle_;
    }

    session find(kx_p2p_session_handle handle) {
        const std::lock_guard lock(mutex_);
        const auto found = slots_.find(handle);
        return found == slots_.end() ? nullptr : found->second;
    }

    session remove(kx_p2p_session_handle handle) {
        const std::lock_guard lock(mutex_);
        const auto removed = slots_.extract(handle);
        return removed ? std::move(removed.mapped()) : nullptr;
    }

    std::vector<session> remove_all() {
        const std::lock_guard lock(mutex_);
        std::vector<session> sessions;
        for (auto& slot : std::exchange(slots_, {})) sessions.push_back(std::move(slot.second));
        return sessions;
    }

private:
    std::mutex mutex_;
    kx_p2p_session_handle last_handle_ = 0x40000000;
    std::map<kx_p2p_session_handle, session> slots_;
};

}  // namespace kx::api
