/*
 * Turns the command line into a list of trials, runs them one after another and makes the exit
 * status out of the missed targets. The trials come from all_trials, and run_and_print runs and
 * prints each one that the pattern leaves. Whatever throws, from a bad argument to a failed run,
 * ends in the handler of main, which prints the message and reports failure.
 */
#include <fmt/format.h>

#include <iostream>
#include <regex>

#include "bench/trials.h"

namespace {

using namespace bench;

constexpr const char* usage = R"(usage: kx_bench [--short] [PATTERN]

Measures the library through its exports against the test bed, and fails when a target is missed. "Up" is from the
application to the device.

  --short  runs everything once and briefly, only to show that it works; no target counts
  PATTERN  runs only the work whose name matches this regular expression
)";

constexpr effort full{.runs = 5, .slow_runs = 3, .time = 500ms, .connections = 1000, .sessions = 200};
constexpr effort brief{.runs = 1, .slow_runs = 1, .time = 50ms, .connections = 20, .sessions = 10};

}  // namespace

int main(int argc, char** argv) try {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool is_short = std::erase(arguments, "--short") > 0;
    const std::string pattern = arguments.empty() ? "" : arguments.front();
    if (arguments.size() > 1 || pattern.starts_with('-')) throw std::invalid_argument(usage);
    std::vector<trial> trials = all_trials(is_short ? brief : full);
    // Only the name in a trial's first row is searched, so a word from a later row, such as
    // "slowest", selects nothing.
    std::erase_if(trials, [wanted = std::regex(pattern)](const trial& work) {
        return !std::regex_search(work.rows.front().work, wanted);
    });
    if (trials.empty()) throw std::invalid_argument("no work matches " + pattern);

    testbed::enter_private_network(argv);
    // Without a key-log file the library says so on standard output, once for each TLS secret.
    setenv("VTSSLKEYLOGFILE", "/dev/null", 1);

    print_heading();
    int missed = 0;
    for (const trial& work : trials) missed += run_and_print(work);
    // Missed targets are not looked at here, but a run that throws still fails.
    if (is_short) {
        fmt::print("\nThese runs are too short to judge by.\n");
        return EXIT_SUCCESS;
    }
    fmt::print("\nTargets missed: {}\n", missed);
    return missed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
} catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return EXIT_FAILURE;
}
