#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace testbed {

/// Ordered bytes in both directions: a TCP or TLS connection, a reliable stream, or a tunnel inside one of them.
///
/// A channel lives until it is closed or the bed ends, and then drops its handlers, so a handler may hold its own
/// channel. No handler runs inside a call of one of the operations below.
class channel : public std::enable_shared_from_this<channel> {
public:
    template <class Channel, class... Arguments>
    static std::shared_ptr<Channel> make(Arguments&&... arguments) {
        auto made = std::make_shared<Channel>(std::forward<Arguments>(arguments)...);
        made->live_until_closed();
        return made;
    }

    virtual ~channel() = default;

    /// Queues `bytes`. They are dropped when the channel is closed or broken.
    virtual void write(std::string_view bytes) = 0;
    /// Queues `parts` one after the other, as one write where the channel can.
    virtual void write_gathered(std::span<const std::string_view> parts) {
        for (const std::string_view part : parts) write(part);
    }
    /// Bytes queued and not yet passed on.
    virtual std::size_t unsent() const = 0;
    /// While paused the channel stops taking bytes from its peer; those it has taken may still be reported.
    virtual void pause(bool paused) = 0;
    /// Ends the channel once the peer has everything written. No handler runs after this.
    virtual void close() = 0;
    /// Ends the channel at once with a reset. No handler runs after this.
    virtual void abort() = 0;

    std::function<void(std::string_view)> on_data;
    /// `unsent` has gone down.
    std::function<void()> on_progress;
    /// The peer sends no more. The channel still has to be closed.
    std::function<void()> on_end;
    /// Makes close() let go of the socket as soon as the peer has been given everything, without reading on until the
    /// peer's end, as many servers do. Whatever the peer sends after that is answered with a reset, which discards what
    /// it has not yet taken.
    bool closes_hastily = false;

protected:
    explicit channel(boost::asio::io_context& io) : io_(io), life_(io, std::chrono::steady_clock::time_point::max()) {}

    boost::asio::io_context& io() { return io_; }
    bool closed() const { return closed_; }
    /// False when it was closed already.
    bool mark_closed();

    void report_data(std::string_view bytes);
    void report_progress();
    void report_end();

    template <class Channel>
    std::shared_ptr<Channel> share(Channel* self) {
        return {shared_from_this(), self};
    }

private:
    void live_until_closed();

    boost::asio::io_context& io_;
    boost::asio::steady_timer life_;
    bool closed_ = false;
};

using channel_ptr = std::shared_ptr<channel>;

/// Carries bytes between two channels until one ends, then closes both. A slow side holds the other back, and all that
/// one side sent before its end reaches the other.
void bridge(const channel_ptr& left, const channel_ptr& right);

/// Sends every byte back.
void echo(const channel_ptr& client);

}  // namespace testbed
