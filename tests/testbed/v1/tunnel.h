#pragma once

#include "testbed/channel.h"
#include "testbed/v1/wire.h"

namespace testbed::v1 {

/// The device's end of one application connection: the bytes inside the data messages of a relay, of a stream, or of
/// first one and then the other.
///
/// In a move the device writes to the stream from its change acknowledgement on, and reads the stream only after the
/// relay's end message.
class tunnel : public channel {
public:
    /// One of `relay` and `stream` is null. `on_first_bytes` runs before the first `on_data`.
    tunnel(asio::io_context& io, channel_ptr relay, channel_ptr stream,
           std::function<void(const channel_ptr&)> on_first_bytes);

    void write(std::string_view bytes) override;
    std::size_t unsent() const override;
    void pause(bool paused) override;
    void close() override;
    void abort() override;

    void handle_relay_data(std::string_view bytes);
    void handle_end_message();
    void handle_relay_closed();
    void handle_stream_data(std::string_view bytes);
    void handle_stream_closed();
    void handle_progress() { report_progress(); }

    /// False when the tunnel has ended or moved already.
    bool move_to(channel_ptr stream);
    /// False once the relay is gone.
    bool send_heartbeat();

    /// A frozen relay carries nothing in either direction and loses nothing, like one whose route is congested.
    void freeze_relay(bool frozen);
    /// Puts `bytes` on the relay, or else the stream, as they are.
    void write_raw(std::string_view bytes);

    bool in_use() const { return !on_first_bytes_ && !closed(); }
    bool on_relay() const { return relay_ != nullptr; }
    /// True once the tunnel has a stream, from the start or since a move.
    bool moved() const { return stream_ != nullptr; }

private:
    void deliver(std::string_view bytes);
    void write_to_relay(std::string_view bytes);
    void write_to_relay(std::span<const std::string_view> parts);
    void close_relay();
    void apply_pause();

    channel_ptr relay_;
    channel_ptr stream_;
    std::function<void(const channel_ptr&)> on_first_bytes_;
    bool paused_ = false;
    bool stream_closed_ = false;
    /// What overtook the relay's end message.
    std::string early_stream_bytes_;
    bool frozen_ = false;
    std::string frozen_bytes_;
    std::vector<std::function<void()>> frozen_events_;
};

}  // namespace testbed::v1
