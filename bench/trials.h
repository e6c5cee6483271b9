#pragma once

#include "bench/table.h"
#include "bench/traffic.h"

namespace bench {

struct effort {
    int runs;
    /// For the trials that take long and vary little.
    int slow_runs;
    /// Of one measurement on loopback.
    clock::duration time;
    std::size_t connections;
    std::size_t sessions;
};

/// Everything that is measured, in the order of the table.
std::vector<trial> all_trials(const effort& plan);

}  // namespace bench
