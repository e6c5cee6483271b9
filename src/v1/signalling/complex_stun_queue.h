#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "v1/common/client_base.h"
#include "v1/signalling/subscriber.h"

namespace kx_p2p_v1 {

/// Sessions that wait to start a complex punch attempt; one is released in each interval.
class complex_stun_queue {
public:
    void set_interval(std::chrono::seconds interval) { complex_stun_interval_ = interval; }

    void add(object_id unique_id, std::weak_ptr<subscriber> session);

    /// Releases the first session that still wants the slot, if the interval since `last_release` has passed.
    bool release_one(std::chrono::system_clock::time_point last_release, std::chrono::system_clock::time_point now);

private:
    std::chrono::seconds complex_stun_interval_{60};
    std::deque<std::pair<object_id, std::weak_ptr<subscriber>>> queue_;
};

}  // namespace kx_p2p_v1
