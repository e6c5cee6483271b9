#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace bq {

/// A packet on its way from a stream engine to its carrier. Copies share the bytes and may be dropped on any thread.
class shared_buffer {
public:
    /// Holds a private copy of the bytes, or nothing when there are none or memory is short.
    void assign(const void* data, std::size_t len) {
        if (auto* copy = allocate(data != nullptr ? len : 0)) std::memcpy(copy, data, len);
    }

    /// Holds a new uninitialised block and returns it, or nothing and null when `n` is 0 or memory is short.
    std::uint8_t* allocate(std::size_t n) {
        *this = {};
        if (n == 0) return nullptr;
        try {
            block_ = std::make_shared_for_overwrite<std::uint8_t[]>(n);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        size_ = n;
        return data();
    }

    std::uint8_t* data() const { return block_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

    /// Whether another copy holds the same block.
    bool shared() const { return block_.use_count() > 1; }

private:
    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t size_ = 0;
};

}  // namespace bq
