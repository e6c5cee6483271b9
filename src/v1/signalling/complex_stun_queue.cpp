#include "v1/signalling/complex_stun_queue.h"

#include <algorithm>

namespace kx_p2p_v1 {

void complex_stun_queue::add(object_id unique_id, std::weak_ptr<subscriber> session) {
    std::erase_if(queue_, [](const auto& entry) { return entry.second.expired(); });
    if (std::none_of(queue_.begin(), queue_.end(),
                     [unique_id](const auto& entry) { return entry.first == unique_id; })) {
        queue_.emplace_back(unique_id, std::move(session));
    }
}

bool complex_stun_queue::release_one(std::chrono::system_clock::time_point last_release,
                                     std::chrono::system_clock::time_point now) {
    if (now <= last_release || now - last_release < complex_stun_interval_) return false;
    while (!queue_.empty()) {
        const auto session = queue_.front().second.lock();
        queue_.pop_front();
        if (session && session->notify_complex_stun() == 0) return true;
    }
    return false;
}

}  // namespace kx_p2p_v1
