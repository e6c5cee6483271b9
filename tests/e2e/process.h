// What this process holds.
#pragma once

#include <cstddef>

namespace e2e {

std::ptrdiff_t count_threads();
std::ptrdiff_t count_descriptors();
std::ptrdiff_t count_sockets();
std::size_t heap_in_use();
/// The most that this process has held in memory so far, a sanitizer's shadow of it included.
std::size_t peak_resident();

}  // namespace e2e
