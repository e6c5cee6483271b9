#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct unit {
    const char* name;
    /// In bytes and seconds.
    double size;
};

/// One row of the table. The limits hold for the ratio to the reference, or without one for the figure in its unit.
struct row {
    std::string work;
    unit shown_in;
    /// Null when the figure stands alone.
    const char* reference = nullptr;
    std::optional<double> at_least = {};
    std::optional<double> at_most = {};
};

/// Something to run several times, and the rows that it fills.
struct trial {
    std::vector<row> rows;
    /// For each row in turn its figure and then, if it has one, its reference.
    std::function<std::vector<double>()> run;
    int runs;
};

void print_heading();

/// Runs the trial and prints its rows with the medians. Returns how many miss their targets.
int run_and_print(const trial& work);

}  // namespace bench
