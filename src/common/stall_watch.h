#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace kx {

/// Bounds the delivery of a connection's last bytes by their progress instead of by a fixed time. It polls, because
/// most of that progress happens in the system's socket buffers, which raise no event for it.
class stall_watch {
public:
    stall_watch() = default;
    stall_watch(const stall_watch&) = delete;
    stall_watch& operator=(const stall_watch&) = delete;
    ~stall_watch() { cancel(); }

    /// Calls `on_stall` once when `gauge` has given the same value for `patience`. With `done`, the watch also ends,
    /// and calls `on_done` instead, at the first poll that finds `done` true. No function is called after cancel() or
    /// destruction, so all may refer to the watch's owner.
    void start(boost::asio::io_context& context, std::chrono::milliseconds patience,
               std::function<std::uint64_t()> gauge, std::function<void()> on_stall,
               std::function<bool()> done = nullptr, std::function<void()> on_done = nullptr);
    void cancel();

private:
    struct run;
    std::shared_ptr<run> run_;
};

}  // namespace kx
