#include "e2e/process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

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

std::size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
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
