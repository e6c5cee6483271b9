/*
 * Runs a trial several times, each time in a fresh process, and prints one line for each of its
 * rows. run_and_print gathers the numbers by position and takes medians, and print_row sets them
 * against the limits.
 */
#include "bench/table.h"

#include <fmt/format.h>

#include "bench/process.h"
#include "bench/traffic.h"

namespace bench {
namespace {

constexpr const char* columns = "{:<58} {:>12} {:>12} {:<12} {:>5}  {}\n";

std::string amount(double value, const unit& shown_in) {
    // Large values get fewer decimals: 12,340,000 in MB/s is 12.34 and prints as 12.3.
    const double scaled = value / shown_in.size;
    return fmt::format("{:.{}f} {:<4}", scaled, scaled < 10 ? 2 : scaled < 100 ? 1 : 0, shown_in.name);
}

/// False when the row misses its target.
bool print_row(const row& line, double figure, double reference) {
    // With a reference, 90 MB/s against 100 MB/s is judged as 0.9; without one, 0.035 s shown in
    // ms is judged as 35.
    const double judged = figure / (line.reference ? reference : line.shown_in.size);
    // An absent limit is replaced by the judged value itself, so it holds.
    const bool met = judged >= line.at_least.value_or(judged) && judged <= line.at_most.value_or(judged);
    std::string target;
    if (line.at_least) target = fmt::format(">= {}", *line.at_least);
    if (line.at_most) target = fmt::format("<= {}", *line.at_most);
    if (!target.empty() && !line.reference) target += fmt::format(" {}", line.shown_in.name);
    if (!target.empty()) target = fmt::format("{:<11} {}", target, met ? "met" : "MISSED");
    fmt::print(columns, line.work, amount(figure, line.shown_in),
               line.reference ? amount(reference, line.shown_in) : "", line.reference ? line.reference : "",
               line.reference ? fmt::format("{:.2f}", judged) : "", target);
    return met;
}

}  // namespace

void print_heading() {
    fmt::print(columns, "Work", "Figure     ", "Reference   ", "", "Ratio", "Target");
}

int run_and_print(const trial& work) {
    std::vector<std::vector<double>> samples;
    for (int run = 0; run < work.runs; ++run) {
        const std::vector<double> numbers = in_fresh_process(work.run);
        samples.resize(numbers.size());
        for (std::size_t i = 0; i < numbers.size(); ++i) samples[i].push_back(numbers[i]);
    }

    int missed = 0;
    std::size_t next = 0;
    for (const row& line : work.rows) {
        // A row takes one position, or two with a reference. at() throws when the job gave fewer
        // numbers than its rows need.
        const double figure = median(samples.at(next++));
        const double reference = line.reference ? median(samples.at(next++)) : 0;
        if (!print_row(line, figure, reference)) ++missed;
    }
    return missed;
}

}  // namespace bench
