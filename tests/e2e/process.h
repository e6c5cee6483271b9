// What this process holds.
#pragma once

#include <cstddef>

namespace e2e {

std::ptrdiff_t count_threads();
std::ptrdiff_t count_descriptors();
std::ptrdiff_t count_sockets();
std::size_t heap_in_use();

}  // namespace e2e
