/*
 * Runs the sending and receiving halves of one stream over segments that may be lost, repeated or
 * reordered. Written bytes stay in one buffer until they are acknowledged, and `send_new` cuts
 * them into segments as the peer's window allows. `receive` takes the acknowledgement first, then
 * the payload, and then sends what the new window lets out. `tick` covers what no arriving segment
 * triggers: delayed acknowledgements, resends after a timeout and probes of a closed window. Once
 * `finished_` is set, nothing more is sent or taken in.
 */
#include "testbed/reliable_stream.h"

#include "testbed/bytes.h"

namespace testbed {
namespace {

constexpr std::size_t largest_datagram = 65507;
constexpr std::size_t usual_mtu = 1400;
constexpr auto ack_delay = 100ms;
constexpr auto shortest_timeout = 100ms;
constexpr int duplicate_acks_for_resend = 3;

std::uint32_t timestamp() {
    return static_cast<std::uint32_t>(clock::now().time_since_epoch() / 1ms);
}

/// How far the sequence number `seq` lies after `position`; negative when before.
std::int32_t distance(std::uint64_t position, std::uint32_t seq) {
    // The unsigned difference survives the wrap: from position 0x100000005 to `seq` 0xFFFFFFFE it
    // is 0xFFFFFFF9, which reads as -7.
    return static_cast<std::int32_t>(seq - static_cast<std::uint32_t>(position));
}

void append_big_endian(std::string& to, std::uint32_t value, int size) {
    while (size > 0) to += static_cast<char>(value >> 8 * --size);
}

}  // namespace

// The payload is a view into `bytes`, so the segment must not outlive them. The flags are the low
// byte of a two-byte field.
segment segment::parse(std::string_view bytes) {
    const auto word = [&](std::size_t offset) { return static_cast<std::uint32_t>(read_big_endian(bytes, offset, 4)); };
    return {.conv = word(0),
            .seq = word(4),
            .ack = word(8),
            .flags = static_cast<std::uint8_t>(bytes[13]),
            .window = static_cast<std::uint16_t>(read_big_endian(bytes, 14, 2)),
            .tsval = word(16),
            .tsecr = word(20),
            .payload = bytes.substr(header_size)};
}

void segment::append_header(std::string& to) const {
    for (const auto word : {conv, seq, ack}) append_big_endian(to, word, 4);
    append_big_endian(to, flags, 2);
    append_big_endian(to, window, 2);
    for (const auto word : {tsval, tsecr}) append_big_endian(to, word, 4);
}

std::size_t usable_mtu(std::size_t stated, std::size_t prefix_size) {
    return stated > segment::header_size && stated <= largest_datagram - prefix_size ? stated : usual_mtu;
}

// `rules.mtu` must exceed the header size, or the subtraction wraps. The peer's window starts at
// zero, so written bytes wait until a first acknowledgement states it.
reliable_stream::reliable_stream(asio::io_context& io, std::uint32_t conv, const stream_rules& rules,
                                 writer send_segment)
    : channel(io),
      conv_(conv),
      mss_(rules.mtu - segment::header_size),
      overshoots_window_(rules.overshoots_window),
      send_segment_(std::move(send_segment)),
      expected_(rules.handshake_size),
      last_ack_sent_(rules.handshake_size),
      oldest_(rules.handshake_size),
      next_(rules.handshake_size) {}

void reliable_stream::write(std::string_view bytes) {
    if (closed() || finished_) return;
    outgoing_.append(bytes);
    // Posted, so that an envelope and its payload share a segment.
    if (std::exchange(send_posted_, true)) return;
    asio::post(io(), [self = share(this)] {
        self->send_posted_ = false;
        self->send_new();
    });
}

void reliable_stream::pause(bool paused) {
    paused_ = paused && !closed();
    if (!paused_ && !unread_.empty()) asio::post(io(), [self = share(this)] { self->deliver_unread(); });
}

// Bytes still unsent keep going out after this; `receive` calls `abort` once the last of them is
// acknowledged.
void reliable_stream::close() {
    mark_closed();
    pause(false);
    if (unsent() == 0) abort();
}

void reliable_stream::abort() {
    mark_closed();
    if (!std::exchange(finished_, true)) send(next_, segment::reset_flag);
}

void reliable_stream::receive(const segment& received) {
    if (finished_) return;
    if (received.flags & segment::reset_flag) return end();
    // Only a segment that covers the last acknowledged position sets the echo: with 1000
    // acknowledged, 200 bytes from 900 give a lag of 100 and count.
    const auto lag = -std::int64_t{distance(last_ack_sent_, received.seq)};
    if (lag >= 0 && lag < std::ssize(received.payload)) timestamp_to_echo_ = received.tsval;

    handle_ack(received);
    // An empty segment at the expected position is a plain acknowledgement and gets no answer, or
    // two idle ends would answer each other forever.
    if (!received.payload.empty() || distance(expected_, received.seq) != 0) handle_payload(received);
    send_new();
    if (closed() && unsent() == 0) abort();
}

void reliable_stream::tick() {
    if (finished_ || (!ack_due_ && unsent() == 0)) return;
    const auto now = clock::now();
    if (ack_due_ && now >= *ack_due_) send(next_, 0);
    if (unsent() == 0 || now - waiting_since_ < std::max(shortest_timeout, 2 * round_trip_)) return;
    waiting_since_ = now;
    // The position before `next_` is one the peer already has, so a peer that follows the rule in
    // `receive` answers it.
    if (sizes_in_flight_.empty()) return send(next_ - 1, 0);  // Asks whether the closed window has opened.
    recovery_end_ = next_;
    resend_oldest();
}

// Unread bytes are reported even while paused, since there is no later chance.
void reliable_stream::end() {
    if (std::exchange(finished_, true)) return;
    outgoing_.clear();
    acknowledged_front_ = 0;
    report_data(std::exchange(unread_, {}));
    report_progress();
    report_end();
}

void reliable_stream::handle_ack(const segment& received) {
    const std::int64_t advance = distance(oldest_, received.ack);
    // Ignores acknowledgements older than `oldest_` or of bytes never sent.
    if (advance < 0 || static_cast<std::uint64_t>(advance) > next_ - oldest_) return;
    peer_window_ = received.window;
    if (advance == 0) {
        if (!received.payload.empty() || sizes_in_flight_.empty()) return;
        if (++duplicate_acks_ != duplicate_acks_for_resend || oldest_ < recovery_end_) return;
        recovery_end_ = next_;
        return resend_oldest();
    }

    // Frees whole segments only, so a resend keeps its old bounds: with 1376 bytes sent from 1000
    // and again from 2376, an acknowledgement of 3000 frees just the first.
    while (!sizes_in_flight_.empty() && distance(oldest_ + sizes_in_flight_.front(), received.ack) >= 0) {
        oldest_ += sizes_in_flight_.front();
        acknowledged_front_ += sizes_in_flight_.front();
        sizes_in_flight_.pop_front();
    }
    // Waiting until the dead front is at least as long as the rest means an erase never moves more
    // bytes than it removes.
    if (acknowledged_front_ >= unsent()) outgoing_.erase(0, std::exchange(acknowledged_front_, 0));
    duplicate_acks_ = 0;
    waiting_since_ = clock::now();
    if (received.tsecr != 0) round_trip_ += (std::chrono::milliseconds(timestamp() - received.tsecr) - round_trip_) / 8;
    // An advance that stops short of `recovery_end_` shows the next segment missing too, so it
    // goes out without waiting for a timeout.
    if (oldest_ < recovery_end_) resend_oldest();
    report_progress();
}

void reliable_stream::handle_payload(const segment& received) {
    const std::int32_t gap = distance(expected_, received.seq);
    // A segment must fit whole: with 61440 free, 1376 bytes at a gap of 60000 fit, at 61000 they
    // do not.
    const bool fits = gap >= 0 && static_cast<std::size_t>(gap) + received.payload.size() <= window();
    if (fits && gap == 0) {
        accept(received.payload);
        while (auto next = early_.extract(expected_)) accept(next.mapped());
    } else if (fits && !received.payload.empty()) {
        early_.emplace(expected_ + static_cast<std::uint64_t>(gap), received.payload);
    }
    acknowledge();
}

void reliable_stream::accept(std::string_view bytes) {
    expected_ += bytes.size();
    // After a resume, older bytes may still await the posted delivery, so new ones must queue
    // behind them.
    if (paused_ || !unread_.empty()) {
        unread_.append(bytes);
    } else {
        report_data(bytes);
    }
}

/// At once, unless the room is nearly used up: then after a delay, or together with the next segment.
void reliable_stream::acknowledge() {
    if (finished_) return;
    if (window() >= mss_ || ack_due_) return send(next_, 0);
    ack_due_ = clock::now() + ack_delay;
}

void reliable_stream::deliver_unread() {
    if (paused_) return;
    // Measured before the delivery empties `unread_`, because the peer must hear of the reopened
    // room.
    const bool peer_waits = window() < mss_;
    report_data(std::exchange(unread_, {}));
    if (peer_waits && !finished_) send(next_, 0);
}

void reliable_stream::send_new() {
    while (!finished_ && next_ - oldest_ < std::min(unsent(), peer_window_)) {
        const auto payload = std::string_view(outgoing_).substr(acknowledged_front_ + (next_ - oldest_), mss_);
        // With a window of 2000 and segments of 1376, the second would reach 2752: it waits here,
        // or overshoots if the rules allow.
        if (!overshoots_window_ && next_ - oldest_ + payload.size() > peer_window_) return;
        if (sizes_in_flight_.empty()) waiting_since_ = clock::now();
        send(next_, 0, payload);
        sizes_in_flight_.push_back(payload.size());
        next_ += payload.size();
    }
}

// Needs at least one segment in flight.
void reliable_stream::resend_oldest() {
    send(oldest_, segment::retransmit_flag,
         std::string_view(outgoing_).substr(acknowledged_front_, sizes_in_flight_.front()));
}

void reliable_stream::send(std::uint64_t seq, std::uint8_t flags, std::string_view payload) {
    // Each segment carries the current acknowledgement, so a delayed one is no longer due.
    ack_due_.reset();
    last_ack_sent_ = expected_;
    send_segment_({.conv = conv_,
                   .seq = static_cast<std::uint32_t>(seq),
                   .ack = static_cast<std::uint32_t>(expected_),
                   .flags = flags,
                   .window = static_cast<std::uint16_t>(window()),
                   .tsval = timestamp(),
                   .tsecr = timestamp_to_echo_,
                   .payload = payload});
}

}  // namespace testbed
