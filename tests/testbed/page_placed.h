// Buffers that lie at the same place in a page in every build and every run, for the bytes that the bench and the bed
// move in bulk.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

namespace testbed {

/// Where a buffer happens to lie, after whatever was allocated before it, moves the kernel's copies into and out of it
/// by a fifth and more, so builds whose strings differ in length measured differently. These bytes begin 16 bytes into
/// a page, where the system's allocator puts a large buffer of its own; at the very start of a page, where the
/// kernel's buffers begin too, every copy between the two is slower still.
class page_placed {
public:
    explicit page_placed(std::size_t size)
        : page_(static_cast<char*>(::operator new[](offset + size, page_size))), size_(size) {}

    explicit page_placed(std::string_view bytes) : page_placed(bytes.size()) {
        std::memcpy(data(), bytes.data(), bytes.size());
    }

    char* data() const { return page_.get() + offset; }
    std::size_t size() const { return size_; }
    std::span<char> room() const { return {data(), size_}; }
    std::string_view bytes() const { return {data(), size_}; }

private:
    static constexpr std::align_val_t page_size{4096};
    static constexpr std::size_t offset = 16;

    struct release {
        void operator()(char* page) const { ::operator delete[](page, page_size); }
    };

    std::unique_ptr<char[], release> page_;
    std::size_t size_;
};

}  // namespace testbed
