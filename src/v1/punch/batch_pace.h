#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kx_p2p_v1 {

/// How many probes each batch phase sends when its timer fires: as many as the time since the last firing holds at the
/// spacing that the service set. A timer fires late under load, and on some systems only at their tick of some 15.6 ms,
/// so that a fixed number for each firing would slow the phase down as much.
class batch_pace {
public:
    using clock = std::chrono::steady_clock;

    /// The time that a late timer is made up for. Longer than a system's tick, and short enough that a worker that was
    /// held up does not send a flood at once.
    static constexpr std::chrono::milliseconds catch_up{32};

    batch_pace(std::chrono::microseconds spacing, clock::time_point start) : spacing_(spacing), counted_(start) {}

    /// The probes due at `now`, which does not go back.
    std::uint32_t due(clock::time_point now) {
        const clock::duration window = std::max<clock::duration>(catch_up, spacing_);
        if (now - counted_ > window) counted_ = now - window;
        const auto probes = (now - counted_) / spacing_;
        counted_ += probes * spacing_;
        return static_cast<std::uint32_t>(probes);
    }

private:
    std::chrono::microseconds spacing_;
    /// The time that the probes sent so far account for, less than one spacing behind the last firing.
    clock::time_point counted_;
};

}  // namespace kx_p2p_v1
