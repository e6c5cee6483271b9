#include "v1/punch/socket_budget.h"

#include <algorithm>

#include "platform/platform.h"

namespace kx_p2p_v1 {

socket_budget& socket_budget::process() {
    static socket_budget budget(kx::platform::spare_socket_limit);
    return budget;
}

socket_budget::share socket_budget::take(std::uint32_t wanted) {
    const std::lock_guard lock(mutex_);
    const std::uint32_t capacity = capacity_();
    const std::uint32_t taken = std::min(wanted, capacity - std::min(held_, capacity));
    held_ += taken;
    return {*this, taken};
}

void socket_budget::give_back(std::uint32_t count) {
    const std::lock_guard lock(mutex_);
    held_ -= count;
}

void socket_budget::share::shrink_to(std::uint32_t size) {
    if (size >= size_) return;
    budget_->give_back(size_ - size);
    size_ = size;
}

}  // namespace kx_p2p_v1
