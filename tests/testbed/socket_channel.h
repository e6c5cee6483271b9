#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <span>
#include <string>
#include <type_traits>

#include "testbed/channel.h"
#include "testbed/page_placed.h"
#include "testbed/private_network.h"
#include "testbed/send_queue.h"

namespace testbed {

/// A channel over a TCP socket or a TLS stream.
template <class Stream>
class socket_channel : public channel {
public:
    template <class... Arguments>
    explicit socket_channel(asio::io_context& io, Arguments&&... arguments)
        : channel(io), stream_(std::forward<Arguments>(arguments)...) {}

    Stream& stream() { return stream_; }

    /// Call when the stream is connected, or has failed to connect; until then writes wait.
    void start() {
        boost::system::error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Stream, tcp::socket>) socket().non_blocking(true, ignored);
        started_ = true;
        read();
        flush_soon();
    }

    void write(std::string_view bytes) override { write_gathered({&bytes, 1}); }

    void write_gathered(std::span<const std::string_view> parts) override {
        if (closed() || broken_) return;
        std::size_t sent = send_at_once(parts);
        for (const std::string_view part : parts) {
            const std::size_t skipped = std::min(sent, part.size());
            sent -= skipped;
            queued_.append(part.substr(skipped));
        }
        if (!queued_.empty()) flush_soon();
    }

    std::size_t unsent() const override { return queued_.size() + in_flight_.size(); }

    void pause(bool paused) override {
        paused_ = paused && !closed();
        read();
    }

    /// Reads on until the peer closes too: closing a socket with unread bytes would reset it and lose our tail.
    void close() override {
        if (!mark_closed()) return;
        pause(false);
        flush_soon();
    }

    /// Ends its sending and takes no more bytes, as a peer that is done with the connection but never reads it again.
    void end_sending_unread() {
        paused_ = true;
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void abort() override {
        boost::system::error_code ignored;
        socket().set_option(tcp::socket::linger(true, 0), ignored);
        socket().close(ignored);
        close();
    }

private:
    static constexpr std::size_t read_size = 128 * 1024;

    auto& socket() { return stream_.lowest_layer(); }

    void read() {
        if (!started_ || reading_ || paused_ || ended_) return;
        reading_ = true;
        stream_.async_read_some(asio::buffer(room_.data(), room_.size()),
                                [self = share(this)](auto error, std::size_t size) { self->handle_read(error, size); });
    }

    void handle_read(const boost::system::error_code& error, std::size_t size) {
        report_data({room_.data(), size});
        reading_ = false;
        if (!error) return read();
        ended_ = true;
        report_end();
    }

    static constexpr std::size_t least_sent_at_once = 16 * 1024;

    /// What the socket takes of `parts` straight from the caller's memory, while nothing waits before them. The bed
    /// forwards every byte of a bulk transfer, and copying each into the queue would cost it more than its system
    /// calls. Over TLS the record layer must own what it has begun to send, so it takes the queue.
    std::size_t send_at_once(std::span<const std::string_view> parts) {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            return 0;
        } else {
            if (!started_ || writing_ || !queued_.empty()) return 0;
            boost::container::small_vector<asio::const_buffer, 2> gathered;
            std::size_t size = 0;
            for (const std::string_view part : parts) {
                gathered.emplace_back(part.data(), part.size());
                size += part.size();
            }
            // Small pieces, such as a stream's segments, are gathered in the queue into one system call.
            if (size < least_sent_at_once) return 0;
            boost::system::error_code error;
            const std::size_t sent = stream_.write_some(gathered, error);
            // The queued rest meets a failure again, and reports it where every write's result is handled.
            return error ? 0 : sent;
        }
    }

    /// Posted, so that a header and its payload leave in one write.
    void flush_soon() {
        if (!started_ || std::exchange(writing_, true)) return;
        asio::post(io(), [self = share(this)] { self->flush(); });
    }

    void flush() {
        if (queued_.empty()) {
            writing_ = false;
            boost::system::error_code ignored;
            if (closed() && closes_hastily) {
                socket().close(ignored);
            } else if (closed()) {
                socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        in_flight_.swap(queued_);
        asio::async_write(
            stream_, in_flight_.buffers(), [](auto error, std::size_t) { return error ? 0 : SIZE_MAX; },
            [self = share(this)](auto error, std::size_t) { self->handle_written(error); });
    }

    void handle_written(const boost::system::error_code& error) {
        queued_.recycle(in_flight_);
        if (error) {
            broken_ = true;
            queued_.clear();
        }
        report_progress();
        flush();
    }

    Stream stream_;
    page_placed room_{read_size};
    send_queue queued_;
    send_queue in_flight_;
    bool started_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool paused_ = false;
    bool ended_ = false;
    bool broken_ = false;
};

}  // namespace testbed
