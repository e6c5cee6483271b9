#include "common/ptcp/receive_queue.h"

#include <algorithm>

namespace kx::pseudo_tcp {

void receive_queue::store(std::uint32_t seq, byte_view payload) {
    if (!ring_.write_offset(payload.data(), payload.size(), seq - next_)) return;
    const auto len = static_cast<std::uint32_t>(payload.size());
    if (seq != next_) return remember({seq, len});
    commit(len);
    commit_early_bytes();
}

void receive_queue::skip(std::uint32_t len) {
    if (ring_.empty()) {
        commit(len);
        ring_.consume(len);
        commit_early_bytes();
    } else {
        // Unread bytes pin the write position, so early bytes now lie in the wrong place. The peer sends them again.
        next_ += len;
        forget_early_bytes();
    }
}

std::size_t receive_queue::read(std::span<std::uint8_t> out) {
    const std::size_t len = std::min(out.size(), ring_.size());
    ring_.read_offset(out.data(), len, 0);
    ring_.consume(len);
    if (early_.empty()) ring_.rewind_if_empty();
    return len;
}

void receive_queue::remember(range early) {
    const auto place = std::partition_point(early_.begin(), early_.end(),
                                            [&](const range& other) { return before(other.seq, early.seq); });
    if (place != early_.end() && place->seq == early.seq) {
        place->len = std::max(place->len, early.len);
    } else {
        early_.insert(place, early);
    }
}

void receive_queue::commit(std::uint32_t len) {
    ring_.commit(len);
    next_ += len;
}

void receive_queue::commit_early_bytes() {
    auto early = early_.begin();
    for (; early != early_.end() && !before(next_, early->seq); ++early) {
        const std::uint32_t end = early->seq + early->len;
        if (before(next_, end)) commit(end - next_);
    }
    early_.erase(early_.begin(), early);
}

}  // namespace kx::pseudo_tcp
