/*
 * Runs work in forked children and reads their results or first output through a pipe. start_child
 * does the forking for both uses: in_fresh_process has the child write its numbers as raw doubles,
 * and program replaces the child with another executable. The parent keeps only the read end, so
 * the end of the child shows as the end of the data.
 */
#include "bench/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <system_error>

namespace bench {
namespace {

constexpr unsigned longest_job_seconds = 120;

int checked(int result, const char* what) {
    if (result < 0) throw std::system_error(errno, std::generic_category(), what);
    return result;
}

struct child {
    pid_t id;
    int output;
};

/// `body` is given the descriptor whose other end is `output`.
child start_child(const std::function<void(int)>& body) {
    std::array<int, 2> ends{};
    // A program started from within a job must not inherit the job's pipe, because an open write
    // end would keep the reader in in_fresh_process waiting.
    checked(pipe2(ends.data(), O_CLOEXEC), "pipe");
    // The child gets a copy of what stdio has buffered, and a start_child inside that child would
    // flush the copy and print it twice.
    std::fflush(nullptr);
    const pid_t id = checked(fork(), "fork");
    if (id != 0) {
        close(ends[1]);
        return {id, ends[0]};
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        body(ends[1]);
        std::_Exit(EXIT_SUCCESS);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        std::_Exit(EXIT_FAILURE);
    }
}

double status_bytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;) {
        if (double kibibytes = 0; word == key && status >> kibibytes) return kibibytes * 1024;
    }
    throw std::runtime_error("the system does not tell the resident memory");
}

}  // namespace

std::vector<double> in_fresh_process(const std::function<std::vector<double>()>& job) {
    const child worker = start_child([&](int output) {
        alarm(longest_job_seconds);
        for (const double number : job()) checked(static_cast<int>(write(output, &number, sizeof number)), "write");
    });
    std::vector<double> numbers;
    // The pipe is drained before the wait, since a child blocked on a full pipe would not end.
    for (double number = 0; read(worker.output, &number, sizeof number) == sizeof number;) numbers.push_back(number);
    close(worker.output);
    int status = 0;
    waitpid(worker.id, &status, 0);
    // An exception in the job gives exit code 1 and so wait status 256; the alarm gives 14.
    if (status != 0) throw std::runtime_error("a run ended with wait status " + std::to_string(status));
    return numbers;
}

program::program(std::vector<std::string> command) {
    std::vector<char*> arguments;
    for (std::string& argument : command) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const child started = start_child([&](int output) {
        dup2(output, STDOUT_FILENO);
        checked(execvp(arguments[0], arguments.data()), arguments[0]);
    });
    id_ = started.id;
    output_ = started.output;
}

program::~program() {
    kill(id_, SIGKILL);
    waitpid(id_, nullptr, 0);
    close(output_);
}

void program::wait_for_output() const {
    if (char first = 0; read(output_, &first, 1) != 1) throw std::runtime_error("a program ended before it was ready");
}

double resident_memory() {
    return status_bytes("VmRSS:");
}

double peak_resident_memory() {
    return status_bytes("VmHWM:");
}

}  // namespace bench
