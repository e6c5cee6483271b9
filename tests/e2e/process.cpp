#include "e2e/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "e2e/session.h"
#include "testbed/bed_thread.h"
#include "testbed/v1/service.h"

// Present when a sanitizer has replaced the allocator.
extern "C" [[gnu::weak]] std::size_t __sanitizer_get_current_allocated_bytes();

namespace e2e {

namespace fs = std::filesystem;

std::ptrdiff_t count_threads() {
    return std::distance(fs::directory_iterator("/proc/self/task"), {});
}

std::ptrdiff_t count_descriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), {});
}

std::ptrdiff_t count_sockets() {
    return std::count_if(fs::directory_iterator("/proc/self/fd"), {}, [](const fs::directory_entry& descriptor) {
        std::error_code closed_meanwhile;
        return fs::read_symlink(descriptor, closed_meanwhile).string().starts_with("socket:");
    });
}

std::ptrdiff_t count_udp_sockets_in_network() {
    std::ptrdiff_t sockets = 0;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream lines(table);
        std::string line;
        // Below a line of column names.
        for (std::getline(lines, line); std::getline(lines, line);) ++sockets;
    }
    return sockets;
}

std::size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

host_process::host_process(const std::string& directory, const std::string& id) {
    std::array<int, 2> input{};
    if (pipe2(input.data(), O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    input_ = input[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::string program = KX_EXAMPLE_WITH_TEST_CA;
    std::string router = testbed::v1::router;
    std::string device = id;
    std::string service = "http";
    std::string port = std::to_string(mapped_port);
    std::array arguments = {program.data(), router.data(), device.data(),
                            service.data(), port.data(),   static_cast<char*>(nullptr)};
    const int failed = posix_spawn(&child_, program.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (failed != 0) throw std::runtime_error("the example did not start");
}

void host_process::kill() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        waitpid(std::exchange(child_, 0), nullptr, 0);
    }
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

bool host_process::finish() {
    if (child_ <= 0 || write(input_, "\n", 1) != 1) return false;
    const bool exited = testbed::wait_until([this] { return waitpid(child_, nullptr, WNOHANG) == child_; });
    if (exited) child_ = 0;
    kill();
    return exited;
}

std::size_t host_process::peak_memory() const {
    std::ifstream status(fmt::format("/proc/{}/status", child_));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    throw std::runtime_error("no peak of memory");
}

bool host_process::memory_is_shadowed() {
    return __sanitizer_get_current_allocated_bytes != nullptr;
}

void host_process::forget_peak() const {
    std::ofstream(fmt::format("/proc/{}/clear_refs", child_)) << "5";
}

std::size_t host_process::descriptors_below(std::size_t limit) const {
    return std::count_if(fs::directory_iterator(fmt::format("/proc/{}/fd", child_)), {},
                         [limit](const fs::directory_entry& descriptor) {
                             return std::stoull(descriptor.path().filename().string()) < limit;
                         });
}

std::size_t host_process::limit_descriptors(std::size_t room) const {
    std::size_t highest = 0;
    for (const auto& descriptor : fs::directory_iterator(fmt::format("/proc/{}/fd", child_))) {
        highest = std::max<std::size_t>(highest, std::stoull(descriptor.path().filename().string()));
    }
    // A new descriptor takes the lowest free number, and none may be at the limit or beyond.
    const std::size_t limit = highest + 1 + room;
    rlimit wanted{};
    if (prlimit(child_, RLIMIT_NOFILE, nullptr, &wanted) != 0) throw std::runtime_error("no limit");
    wanted.rlim_cur = limit;
    if (prlimit(child_, RLIMIT_NOFILE, &wanted, nullptr) != 0) throw std::runtime_error("no limit");
    return limit - descriptors_below(limit);
}

std::size_t peak_resident() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

std::uint64_t datagrams_sent() {
    std::ifstream snmp("/proc/self/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (!names.starts_with("Udp:")) continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        for (std::string name, value; name_words >> name && value_words >> value;) {
            if (name == "OutDatagrams") return std::stoull(value);
        }
    }
    return 0;
}

std::chrono::microseconds cpu_time() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const auto microseconds = [](const timeval& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
    };
    return microseconds(used.ru_utime) + microseconds(used.ru_stime);
}

}  // namespace e2e
