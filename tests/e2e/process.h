// What this process holds, and a host of the library in a process of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

std::ptrdiff_t count_threads();
std::ptrdiff_t count_descriptors();
std::ptrdiff_t count_sockets();
/// UDP sockets in this process's network, where the library's host runs, under Wine too. The bed's may be elsewhere.
std::ptrdiff_t count_udp_sockets_in_network();
std::size_t heap_in_use();
/// The UDP datagrams sent so far from this process's network.
std::uint64_t datagrams_sent();
/// Of all threads so far, the bed's included.
std::chrono::microseconds cpu_time();

/// The most that this process has held in memory so far, a sanitizer's shadow of it included.
std::size_t peak_resident();

/// The example program, mapping `mapped_port` to the service "http" of a device, with its logs and caches in a
/// directory. Its memory and its descriptors are its own, and so can be measured and limited.
class host_process {
public:
    host_process(const std::string& directory, const std::string& id);
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;
    ~host_process() { kill(); }

    /// As a crash would, so that none of the library's code runs.
    void kill();
    /// Lets it unmap, uninit and exit, which completes its logs. Returns whether it did so in time.
    bool finish();

    /// The most memory that it has held at once since it started or since forget_peak(). Under a sanitizer, whose
    /// shadow grows with every byte touched, it is no measure of the library's.
    std::size_t peak_memory() const;
    static bool memory_is_shadowed();
    void forget_peak() const;

    /// The descriptors that it holds below `limit`.
    std::size_t descriptors_below(std::size_t limit) const;
    /// Returns how many it may still open once it may hold `room` descriptors more than now.
    std::size_t limit_descriptors(std::size_t room) const;

private:
    pid_t child_ = 0;
    int input_ = -1;
};

}  // namespace e2e
