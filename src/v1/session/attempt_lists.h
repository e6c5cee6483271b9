#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "v1/common/client_base.h"

namespace kx_p2p_v1 {

/// Marks a black-list entry that waits for the slot of a complex punch attempt and not for a time.
inline constexpr std::uint32_t awaits_complex_slot = 0xfffffffe;

/// A session's attempts of one kind, relay or punch, by the stage that they are in and by their punch ids.
template <class Manager>
struct attempt_lists {
    using managers = std::map<object_id, std::shared_ptr<Manager>>;

    /// "turn" or "stun", for the log.
    std::string_view kind;
    std::size_t parallel_count;

    /// Attempts that are to start.
    std::size_t waiting = 0;
    /// Attempts under way.
    managers punching;
    /// Relays that are free, or paths that streams share.
    managers successed;
    /// Failed attempts with the tick from which they wait again.
    std::map<object_id, std::uint32_t> black;

    bool seeking() const { return waiting != 0 || !punching.empty() || !black.empty(); }
    bool empty() const { return !seeking() && successed.empty(); }

    void add_black(std::uint32_t after_time) { black.emplace(client_base::next_unique_id(), after_time); }

    /// Makes the first failed attempt wait again ahead of its time, or adds a new one. Returns whether it was the
    /// former.
    bool hasten_or_add() {
        ++waiting;
        if (black.empty()) return false;
        black.erase(black.begin());
        return true;
    }

    /// Makes the failed attempts whose time has come wait again, and returns their ids.
    std::vector<object_id> revive(std::uint32_t tick) {
        std::vector<object_id> due;
        for (const auto& [id, after_time] : black) {
            if (after_time <= tick) due.push_back(id);
        }
        for (const object_id id : due) black.erase(id);
        waiting += due.size();
        return due;
    }

    /// Stops every manager and forgets every attempt.
    void stop_all(std::string_view msg) {
        for (const auto& entry : std::exchange(punching, {})) entry.second->stop(msg, {}, 0, true);
        for (const auto& entry : std::exchange(successed, {})) entry.second->stop(msg, {}, 0, true);
        waiting = 0;
        black.clear();
    }
};

}  // namespace kx_p2p_v1
