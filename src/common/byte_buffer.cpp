#include "common/byte_buffer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "common/error_code.h"

namespace kx {
namespace {

constexpr std::array<std::size_t, 24> size_classes = {
    128,   192,   256,   384,   512,   1024,   2048,   3072,   4096,   8192,   12288,  16384,
    24576, 32768, 49152, 65536, 98304, 131072, 196608, 262144, 393216, 524288, 786432, 1048576,
};

std::size_t capacity_for(std::size_t needed) {
    const auto fitting = std::lower_bound(size_classes.begin(), size_classes.end(), needed);
    return fitting == size_classes.end() ? needed : *fitting;
}

}  // namespace

byte_buffer::byte_buffer(byte_buffer&& other) noexcept {
    *this = std::move(other);
}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
    data_ = std::move(other.data_);
    read_pos_ = std::exchange(other.read_pos_, 0);
    write_pos_ = std::exchange(other.write_pos_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
}

void byte_buffer::commit(std::size_t count) {
    assert(count <= capacity_ - write_pos_);
    write_pos_ += count;
}

void byte_buffer::consume(std::size_t count) {
    assert(count <= size());
    read_pos_ += count;
    if (empty()) clear();
}

int byte_buffer::reserve(std::size_t count) {
    if (data_ && capacity_ - write_pos_ >= count) return kx_p2p_success;

    const std::size_t kept = size();
    if (count > max_capacity - kept) return kx_p2p_alloc_error;
    if (data_ && capacity_ - kept >= count) {
        std::memmove(data_.get(), data_.get() + read_pos_, kept);
    } else {
        const std::size_t capacity = capacity_for(kept + count);
        try {
            auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            std::copy_n(data_.get() + read_pos_, kept, larger.get());
            data_ = std::move(larger);
        } catch (const std::bad_alloc&) {
            return kx_p2p_alloc_error;
        }
        capacity_ = capacity;
    }
    read_pos_ = 0;
    write_pos_ = kept;
    return kx_p2p_success;
}

int byte_buffer::reserve_for_read(std::size_t least, std::size_t step) {
    return room().size() >= least ? kx_p2p_success : reserve(std::max(step, size()));
}

void byte_buffer::append(byte_view bytes) {
    if (bytes.empty()) return;
    if (reserve(bytes.size()) != kx_p2p_success) throw std::bad_alloc();
    std::memcpy(data_.get() + write_pos_, bytes.data(), bytes.size());
    write_pos_ += bytes.size();
}

}  // namespace kx
