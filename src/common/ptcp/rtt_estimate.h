#pragma once

#include <algorithm>
#include <cstdint>

namespace kx::pseudo_tcp {

inline constexpr std::uint32_t max_rto = 60000;

/// The smoothed round-trip time and its variation, in milliseconds.
class rtt_estimate {
public:
    explicit rtt_estimate(std::uint32_t min_rto) : min_rto_(min_rto) {}

    /// Takes one sample and returns the retransmission timeout that follows from it.
    std::uint32_t sample(std::uint32_t rtt) {
        if (srtt_ == 0) {
            srtt_ = rtt;
            rttvar_ = rtt / 2;
        } else {
            const std::uint64_t deviation = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
            rttvar_ = (3 * rttvar_ + deviation) / 4;
            srtt_ = (7 * srtt_ + rtt) / 8;
        }
        const std::uint64_t rto = srtt_ + std::max<std::uint64_t>(1, 4 * rttvar_);
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, min_rto_, max_rto));
    }

private:
    std::uint32_t min_rto_;
    std::uint64_t srtt_ = 0;
    std::uint64_t rttvar_ = 0;
};

}  // namespace kx::pseudo_tcp
