// Flow control for the bytes of one local connection, on every path of both generations.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/byte_buffer.h"

namespace kx {

/// Counts one direction's undelivered bytes, or the memory that holds them, and says when their source should wait.
/// Each queued message carries a claim on the count, so the count follows the bytes through any number of queues and
/// drops when the message goes, whether it was written or discarded.
class backlog : public std::enable_shared_from_this<backlog> {
public:
    class claim {
    public:
        claim() = default;
        claim(claim&& other) noexcept = default;
        claim& operator=(claim&& other) noexcept;
        ~claim() { release(); }

    private:
        friend backlog;
        void release();

        std::shared_ptr<backlog> owner_;
        std::size_t bytes_ = 0;
    };

    backlog(boost::asio::io_context& context, std::size_t limit) : context_(context), limit_(limit) {}

    [[nodiscard]] claim add(std::size_t message_size);
    /// Charges the memory that `message` takes, which is more than its bytes when a read buffer is handed on with a
    /// part of it filled, so that the limit bounds what the queue holds whatever buffers it is given.
    [[nodiscard]] claim add(const byte_buffer& message) { return add(message.capacity()); }

    std::size_t bytes() const { return bytes_; }
    bool full() const { return bytes_ >= limit_; }
    bool empty() const { return bytes_ == 0; }

    /// Posts `resume` once, as soon as the backlog is not full. It should hold its object weakly.
    void when_room(std::function<void()> resume);
    /// Posts `done` once, as soon as the backlog is empty. It should hold its object weakly.
    void when_empty(std::function<void()> done);

private:
    void wake_waiters();

    boost::asio::io_context& context_;
    std::size_t limit_;
    std::size_t bytes_ = 0;
    std::vector<std::function<void()>> waiting_for_room_;
    std::vector<std::function<void()>> waiting_for_empty_;
};

/// Both directions of one local connection.
struct connection_flow {
    static constexpr std::size_t to_device_limit = std::size_t{1} << 20;
    /// Larger, because devices expect their client to keep reading.
    static constexpr std::size_t to_app_limit = std::size_t{16} << 20;

    /// How long the last bytes of a closed application may make no progress toward the device.
    static constexpr std::chrono::seconds device_patience{60};
    /// How long the last bytes of an ended tunnel may make no progress toward the application.
    static constexpr std::chrono::seconds app_patience{3};

    explicit connection_flow(boost::asio::io_context& context)
        : to_device(std::make_shared<backlog>(context, to_device_limit)),
          to_app(std::make_shared<backlog>(context, to_app_limit)) {}

    std::shared_ptr<backlog> to_device;
    std::shared_ptr<backlog> to_app;
};

}  // namespace kx
