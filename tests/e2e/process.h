// What this process holds.
#pragma once

#include <chrono>
#include <cstddef>

namespace e2e {

std::ptrdiff_t count_threads();
std::ptrdiff_t count_descriptors();
std::ptrdiff_t count_sockets();
std::size_t heap_in_use();
/// Of all threads so far, the bed's included.
std::chrono::microseconds cpu_time();

}  // namespace e2e
