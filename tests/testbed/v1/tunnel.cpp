/*
 * Wraps application bytes in data messages and carries them over a relay, a stream, or a relay
 * that is later replaced by a stream. After a move, writes go to the stream at once, while stream
 * input is held back until the relay's end message has been handled, which keeps the bytes in
 * order. A freeze stores outgoing relay bytes and relay events and replays them when it is lifted.
 */
#include "testbed/v1/tunnel.h"

#include <array>

namespace testbed::v1 {

tunnel::tunnel(asio::io_context& io, channel_ptr relay, channel_ptr stream,
               std::function<void(const channel_ptr&)> on_first_bytes)
    : channel(io), relay_(std::move(relay)), stream_(std::move(stream)), on_first_bytes_(std::move(on_first_bytes)) {}

void tunnel::write(std::string_view bytes) {
    if (closed()) return;
    const std::string head = envelope(type::data, bytes.size());
    const std::array<std::string_view, 2> parts = {head, bytes};
    stream_ ? stream_->write_gathered(parts) : write_to_relay(parts);
}

// Frozen bytes count as unsent, so a writer sees a frozen relay as a slow one.
std::size_t tunnel::unsent() const {
    if (stream_) return stream_->unsent();
    return relay_ ? relay_->unsent() + frozen_bytes_.size() : 0;
}

void tunnel::pause(bool paused) {
    paused_ = paused && !closed();
    apply_pause();
}

/// In a move the relay stays: the client needs its end acknowledgement to read what the stream brought.
void tunnel::close() {
    // Marked closed first, because `apply_pause` then lets the stream run even if the relay is
    // still there.
    mark_closed();
    pause(false);
    stream_ ? stream_->close() : close_relay();
}

void tunnel::abort() {
    mark_closed();
    if (relay_) std::exchange(relay_, nullptr)->abort();
    if (stream_) stream_->abort();
}

void tunnel::handle_relay_data(std::string_view bytes) {
    deliver(bytes);
}

void tunnel::handle_end_message() {
    // The relay has to be gone before the early bytes are delivered and the stream is resumed. A
    // stream that closed in the meantime is reported last, after its data.
    if (frozen_) return frozen_events_.push_back([this] { handle_end_message(); });
    write_to_relay(message(type::end_ack));
    close_relay();
    deliver(std::exchange(early_stream_bytes_, {}));
    apply_pause();
    if (stream_closed_) handle_stream_closed();
}

void tunnel::handle_relay_closed() {
    if (frozen_) return frozen_events_.push_back([this] { handle_relay_closed(); });
    // After an end message the relay is already released, so its closing means nothing more.
    // Without one, it ends the tunnel even if a stream is there.
    if (!relay_) return;
    close_relay();
    report_end();
    close();
}

void tunnel::handle_stream_data(std::string_view bytes) {
    if (relay_) {
        early_stream_bytes_.append(bytes);
    } else {
        deliver(bytes);
    }
}

void tunnel::handle_stream_closed() {
    stream_closed_ = true;
    if (relay_) return;
    report_end();
    close();
}

bool tunnel::move_to(channel_ptr stream) {
    if (closed() || stream_) return false;
    stream_ = std::move(stream);
    // Written without a data envelope and ahead of any data, since `write` chooses the stream from
    // now on.
    stream_->write(message(type::change_ack));
    apply_pause();
    return true;
}

bool tunnel::send_heartbeat() {
    write_to_relay(message(type::relay_heartbeat));
    return on_relay();
}

void tunnel::freeze_relay(bool frozen) {
    frozen_ = frozen;
    apply_pause();
    if (frozen) return;
    // Stored bytes go before stored events, as an event may close the relay. `frozen_` is already
    // false, or the events would queue themselves again.
    write_to_relay(std::exchange(frozen_bytes_, {}));
    for (const auto& event : std::exchange(frozen_events_, {})) event();
}

void tunnel::write_raw(std::string_view bytes) {
    relay_ ? relay_->write(bytes) : stream_->write(bytes);
}

void tunnel::deliver(std::string_view bytes) {
    if (bytes.empty() || closed()) return;
    // Cleared before the call, so it runs once and `in_use` is already true inside it.
    if (on_first_bytes_) std::exchange(on_first_bytes_, nullptr)(shared_from_this());
    report_data(bytes);
}

void tunnel::write_to_relay(std::string_view bytes) {
    write_to_relay({&bytes, 1});
}

void tunnel::write_to_relay(std::span<const std::string_view> parts) {
    if (frozen_) {
        for (const std::string_view part : parts) frozen_bytes_.append(part);
    } else if (relay_) {
        relay_->write_gathered(parts);
    }
}

void tunnel::close_relay() {
    if (frozen_) return frozen_events_.push_back([this] { close_relay(); });
    if (relay_) std::exchange(relay_, nullptr)->close();
}

void tunnel::apply_pause() {
    if (relay_) relay_->pause(paused_ || frozen_);
    // While both are present the stream is paused, unless the tunnel is closed.
    if (stream_) stream_->pause(paused_ || (relay_ && !closed()));
}

}  // namespace testbed::v1
