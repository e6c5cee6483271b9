#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kx_p2p_v1 {

/// The batch sockets that the punch attempts of the process hold together, which the system bounds for the process
/// as a whole: attempts that run at once share one budget.
class socket_budget {
public:
    /// Places taken from the budget, given back as the sockets close, and all when the share ends.
    class share {
    public:
        share() = default;
        share(share&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), size_(std::exchange(other.size_, 0)) {}
        share& operator=(share&& other) noexcept {
            std::swap(budget_, other.budget_);
            std::swap(size_, other.size_);
            return *this;
        }
        ~share() { shrink_to(0); }

        std::uint32_t size() const { return size_; }
        /// Gives back the places beyond `size`.
        void shrink_to(std::uint32_t size);

    private:
        friend class socket_budget;
        share(socket_budget& budget, std::uint32_t size) : budget_(&budget), size_(size) {}

        socket_budget* budget_ = nullptr;
        std::uint32_t size_ = 0;
    };

    /// The budget of the process, as the system bounds it.
    static socket_budget& process();

    /// `capacity` tells how many places there are; it is asked at each take, since a host may change its limits.
    explicit socket_budget(std::uint32_t (*capacity)()) : capacity_(capacity) {}

    /// Up to `wanted` places, as many as the other shares leave free.
    share take(std::uint32_t wanted);

private:
    void give_back(std::uint32_t count);

    std::uint32_t (*capacity_)();
    /// Atomic rather than locked, so that a share that ends while the process exits finds it whole.
    std::atomic<std::uint32_t> held_ = 0;
};

}  // namespace kx_p2p_v1
