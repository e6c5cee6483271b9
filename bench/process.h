#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

/// Runs `job` in a child process and hands back its numbers; throws when it fails or hangs. The library starts only
/// once in a process, and a heap that an earlier job has grown would hide the growth of a later one. The caller must
/// have no threads.
std::vector<double> in_fresh_process(const std::function<std::vector<double>()>& job);

/// Another program, which lives as long as this object and never longer than this process.
class program {
public:
    explicit program(std::vector<std::string> command);
    program(const program&) = delete;
    program& operator=(const program&) = delete;
    ~program();

    /// Waits until it has written something; throws when it ends instead.
    void wait_for_output() const;

private:
    pid_t id_ = 0;
    int output_ = -1;
};

/// The resident memory of this process in bytes: now, and the most that it has been.
double resident_memory();
double peak_resident_memory();

}  // namespace bench
