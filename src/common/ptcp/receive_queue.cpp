#include "common/ptcp/receive_queue.h"

#include <algorithm>
#include <iterator>

namespace kx::pseudo_tcp {
namespace {

/// A full window of full segments leaves some 45 gaps. A peer that leaves more, one byte here and there, would make
/// each stream hold a node for every one of them; beyond this many its early bytes wait until it sends them again.
constexpr std::size_t most_early_ranges = 1024;

}  // namespace

void receive_queue::store(std::uint32_t seq, byte_view payload) {
    if (!ring_.write_offset(payload.data(), payload.size(), seq - next_)) return;
    const auto len = static_cast<std::uint32_t>(payload.size());
    if (seq != next_) return remember(seq, seq + len);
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

void receive_queue::remember(std::uint32_t seq, std::uint32_t end) {
    const auto later_of = [](std::uint32_t a, std::uint32_t b) { return before(a, b) ? b : a; };
    auto joined = early_.upper_bound(seq);
    if (joined != early_.begin() && !before(std::prev(joined)->second, seq)) {
        --joined;
        joined->second = later_of(joined->second, end);
    } else if (early_.size() < most_early_ranges) {
        joined = early_.emplace_hint(joined, seq, end);
    } else {
        return;
    }
    // Each range is taken in once and given up once, so joining costs nothing in the long run.
    for (auto next = std::next(joined); next != early_.end() && !before(joined->second, next->first);) {
        joined->second = later_of(joined->second, next->second);
        next = early_.erase(next);
    }
}

void receive_queue::commit(std::uint32_t len) {
    ring_.commit(len);
    next_ += len;
}

void receive_queue::commit_early_bytes() {
    while (!early_.empty() && !before(next_, early_.begin()->first)) {
        const std::uint32_t end = early_.begin()->second;
        if (before(next_, end)) commit(end - next_);
        early_.erase(early_.begin());
    }
}

}  // namespace kx::pseudo_tcp
