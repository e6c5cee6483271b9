#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/ptcp/shared_buffer.h"

namespace kx::pseudo_tcp {

/// Recycles the blocks of segments without payload. The pool keeps a reference to every block it has made, so a block
/// is idle again once the carrier has dropped its copies, and a lent block may outlive the pool.
class ack_buffer {
public:
    explicit ack_buffer(std::size_t block_size) : block_size_(block_size) {}

    /// Empty when memory is short.
    bq::shared_buffer get() {
        // Carriers send in order, so the block lent longest ago is the only one worth looking at.
        if (blocks_.empty() || blocks_[oldest_].shared()) {
            bq::shared_buffer fresh;
            if (fresh.allocate(block_size_) == nullptr) return fresh;
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(oldest_), std::move(fresh));
        }
        bq::shared_buffer block = blocks_[oldest_];
        oldest_ = (oldest_ + 1) % blocks_.size();
        return block;
    }

    std::size_t lent() const {
        return static_cast<std::size_t>(
            std::count_if(blocks_.begin(), blocks_.end(), [](const auto& block) { return block.shared(); }));
    }
    std::size_t idle() const { return blocks_.size() - lent(); }

    void close() {
        blocks_.clear();
        oldest_ = 0;
    }

private:
    std::size_t block_size_;
    std::vector<bq::shared_buffer> blocks_;
    std::size_t oldest_ = 0;
};

}  // namespace kx::pseudo_tcp
