#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "common/ptcp/fifo_buffer.h"
#include "common/ptcp/segment.h"

namespace kx::pseudo_tcp {

/// A packet that is sent from where it lies: room for the carrier's prefix and the header, then the payload, and
/// beside it the length of the whole.
using zero_copy_packet = std::shared_ptr<std::pair<std::vector<std::uint8_t>, std::uint16_t>>;

/// A queued segment. It is never split or merged.
struct send_segment {
    std::uint32_t seq = 0;
    std::uint32_t len = 0;
    std::uint32_t xmit = 0;        ///< Transmissions so far.
    std::uint32_t unanswered = 0;  ///< Transmissions since the peer last said that it had no room for this segment.
    bool bCtrl = false;
    zero_copy_packet buf = {};  ///< Empty when the payload is in the queue's ring.
};

/// Every segment that the peer has not acknowledged, sent or not, in order. Each operation takes constant time per
/// segment it touches.
class send_queue {
public:
    struct released {
        std::uint32_t bytes = 0;
        std::uint32_t segments = 0;
    };

    /// Each segment is charged `overhead` bytes of the capacity on top of its payload.
    send_queue(std::uint32_t first_seq, std::uint32_t overhead)
        : overhead_(overhead), una_(first_seq), nxt_(first_seq), end_(first_seq) {}

    /// The oldest unacknowledged sequence number.
    std::uint32_t una() const { return una_; }
    /// The first sequence number never sent.
    std::uint32_t nxt() const { return nxt_; }
    std::uint32_t in_flight() const { return nxt_ - una_; }
    std::uint32_t payload_bytes() const { return end_ - una_; }

    /// These three count the overhead.
    std::uint32_t fill() const { return payload_bytes() + overhead_ * count(); }
    std::uint32_t unsent() const { return end_ - nxt_ + overhead_ * (count() - sent_); }
    std::uint32_t space() const { return send_buffer_size - fill(); }

    std::uint32_t count() const { return static_cast<std::uint32_t>(segments_.size()); }
    bool empty() const { return segments_.empty(); }
    bool has_room_for(std::size_t len) const { return len + overhead_ <= space(); }
    bool acknowledges_new_data(std::uint32_t ack) const { return before(una_, ack) && !before(nxt_, ack); }

    send_segment& front() { return segments_.front(); }
    const send_segment& front() const { return segments_.front(); }
    /// Null when everything has been sent.
    send_segment* first_unsent() { return sent_ < count() ? &segments_[sent_] : nullptr; }

    /// Both need `has_room_for` the payload.
    void append(byte_view payload, bool control);
    void append(zero_copy_packet packet, std::uint32_t len);

    void copy_payload(const send_segment& seg, std::uint8_t* out) const {
        ring_.read_offset(out, seg.len, seg.seq - una_);
    }

    void mark_sent(send_segment& seg);

    /// Frees the whole segments that `ack` covers. One that it ends inside stays queued.
    released release(std::uint32_t ack);

private:
    fifo_buffer ring_{send_buffer_size};
    std::deque<send_segment> segments_;
    std::uint32_t sent_ = 0;  ///< How many segments at the front have been sent.
    std::uint32_t overhead_;
    std::uint32_t una_;
    std::uint32_t nxt_;
    std::uint32_t end_;
};

}  // namespace kx::pseudo_tcp
