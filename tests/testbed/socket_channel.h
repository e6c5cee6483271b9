#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "testbed/channel.h"
#include "testbed/private_network.h"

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
        started_ = true;
        read();
        flush_soon();
    }

    void write(std::string_view bytes) override {
        if (closed() || broken_) return;
        queued_.append(bytes);
        flush_soon();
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
        stream_.async_read_some(asio::buffer(room_.get(), read_size),
                                [self = share(this)](auto error, std::size_t size) { self->handle_read(error, size); });
    }

    void handle_read(const boost::system::error_code& error, std::size_t size) {
        report_data({room_.get(), size});
        reading_ = false;
        if (!error) return read();
        ended_ = true;
        report_end();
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
            stream_, asio::buffer(in_flight_), [](auto error, std::size_t) { return error ? 0 : SIZE_MAX; },
            [self = share(this)](auto error, std::size_t) { self->handle_written(error); });
    }

    void handle_written(const boost::system::error_code& error) {
        in_flight_.clear();
        if (error) {
            broken_ = true;
            queued_.clear();
        }
        report_progress();
        flush();
    }

    Stream stream_;
    std::unique_ptr<char[]> room_ = std::make_unique_for_overwrite<char[]>(read_size);
    std::string queued_;
    std::string in_flight_;
    bool started_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool paused_ = false;
    bool ended_ = false;
    bool broken_ = false;
};

}  // namespace testbed
