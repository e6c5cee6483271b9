#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "common/ptcp/fifo_buffer.h"
#include "common/ptcp/segment.h"

namespace kx::pseudo_tcp {

/// Puts received payload in order. Bytes that come early are written straight to their final place in the ring, and
/// only their range is remembered.
class receive_queue {
public:
    explicit receive_queue(std::uint32_t first_seq) : next_(first_seq) {}

    /// The sequence number expected next.
    std::uint32_t next() const { return next_; }
    std::uint32_t window() const { return static_cast<std::uint32_t>(ring_.space()); }
    std::size_t unread() const { return ring_.size(); }

    /// Whether a segment that does not start before `next()` ends inside the window.
    bool fits(std::uint32_t seq, std::uint32_t len) const { return std::uint64_t{seq - next_} + len <= window(); }

    /// Stores payload that fits.
    void store(std::uint32_t seq, byte_view payload);

    /// Passes over the next `len` sequence numbers, whose bytes are not for the reader.
    void skip(std::uint32_t len);

    void forget_early_bytes() { early_.clear(); }

    std::size_t read(std::span<std::uint8_t> out);

private:
    /// Every remembered sequence number lies in the window, so the wrapping order is a total one there.
    struct wrapping_order {
        bool operator()(std::uint32_t a, std::uint32_t b) const { return before(a, b); }
    };

    void remember(std::uint32_t seq, std::uint32_t end);
    void commit(std::uint32_t len);
    void commit_early_bytes();

    fifo_buffer ring_{receive_buffer_size};
    /// The early bytes as first and end sequence numbers of ranges that neither overlap nor touch, so that a segment
    /// costs about the same however many are held and in whatever order they came.
    std::map<std::uint32_t, std::uint32_t, wrapping_order> early_;
    std::uint32_t next_;
};

}  // namespace kx::pseudo_tcp
