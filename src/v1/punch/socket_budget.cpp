#include "v1/punch/socket_budget.h"

#include <algorithm>

#include "platform/platform.h"

namespace kx_p2p_v1 {

socket_budget& socket_budget::process() {
    static socket_budget budget(kx::platform::spare_socket_limit);
    return budget;
}

socket_budget::share socket_budget::take(std::uint32_t wanted) {
    std::uint32_t held = held_.load();
    std::uint32_t taken = 0;
    do {
        const std::uint32_t capacity = capacity_();
        taken = std::min(wanted, capacity - std::min(held, capacity));
    } while (!held_.compare_exchange_weak(held, held + taken));
    return {*this, taken};
}

void socket_budget::give_back(std::uint32_t count) {
    held_ -= count;
}

void socket_budget::share::shrink_to(std::uint32_t size) {
    if (size >= size_) return;
    budget_->give_back(size_ - size);
    size_ = size;
}

}  // namespace kx_p2p_v1
