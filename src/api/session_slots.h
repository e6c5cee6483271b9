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

/// The current generation's sessions by handle. A handle is the address of its slot, which keeps it apart from the
/// earlier generation's small numbers, but it is only ever looked up: a stale handle cannot reach freed memory.
class session_slots {
public:
    using session = std::shared_ptr<kx_p2p_v1::session_p2p>;

    kx_p2p_session_handle add(session added) {
        auto slot = std::make_unique<kx_p2p_v1_session_slot>(std::move(added));
        const auto handle = reinterpret_cast<kx_p2p_session_handle>(slot.get());
        const std::lock_guard lock(mutex_);
        slots_.emplace(handle, std::move(slot));
        return handle;
    }

    session find(kx_p2p_session_handle handle) {
        const std::lock_guard lock(mutex_);
        const auto found = slots_.find(handle);
        return found == slots_.end() ? nullptr : *found->second;
    }

    /// Frees the slot and returns what it held.
    session remove(kx_p2p_session_handle handle) {
        const std::lock_guard lock(mutex_);
        const auto removed = slots_.extract(handle);
        return removed ? std::move(*removed.mapped()) : nullptr;
    }

    std::vector<session> remove_all() {
        const std::lock_guard lock(mutex_);
        std::vector<session> sessions;
        for (const auto& slot : std::exchange(slots_, {})) sessions.push_back(std::move(*slot.second));
        return sessions;
    }

private:
    using kx_p2p_v1_session_slot = session;

    std::mutex mutex_;
    std::map<kx_p2p_session_handle, std::unique_ptr<kx_p2p_v1_session_slot>> slots_;
};

}  // namespace kx::api
