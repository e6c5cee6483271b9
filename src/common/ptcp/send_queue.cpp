/*
 * Tracks segments from queueing to acknowledgement: appending advances `end_`, a first
 * transmission `nxt_`, and an acknowledgement `una_`.
 */
#include "common/ptcp/send_queue.h"

namespace kx::pseudo_tcp {

void send_queue::append(byte_view payload, bool control) {
    const auto len = static_cast<std::uint32_t>(payload.size());
    segments_.push_back({.seq = end_, .len = len, .bCtrl = control});
    ring_.write_offset(payload.data(), len, 0);
    ring_.commit(len);
    end_ += len;
}

void send_queue::append(zero_copy_packet packet, std::uint32_t len) {
    segments_.push_back({.seq = end_, .len = len, .buf = std::move(packet)});
    end_ += len;
}

void send_queue::mark_sent(send_segment& seg) {
    // A retransmission was counted the first time, so it must not advance `nxt_` again.
    if (seg.xmit == 0) {
        nxt_ += seg.len;
        ++sent_;
    }
    ++seg.xmit;
    ++seg.unanswered;
}

send_queue::released send_queue::release(std::uint32_t ack) {
    released freed;
    if (!acknowledges_new_data(ack)) return freed;
    // With `una_` 100, two sent segments of 50 bytes and `ack` 170, the first is freed; then 50
    // exceeds 20 and the second stays.
    while (sent_ > 0 && front().len <= ack - una_) {
        const std::uint32_t len = front().len;
        if (!front().buf) ring_.consume(len);
        segments_.pop_front();
        --sent_;
        una_ += len;
        freed.bytes += len;
        ++freed.segments;
    }
    ring_.rewind_if_empty();
    return freed;
}

}  // namespace kx::pseudo_tcp
