#include "common/stall_watch.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace kx {

struct stall_watch::run : std::enable_shared_from_this<run> {
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds poll_interval{250};

    explicit run(boost::asio::io_context& context) : timer(context) {}

    void wait() {
        timer.expires_after(poll_interval);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
            if (const auto self = weak.lock()) self->poll();
        });
    }

    void poll() {
        if (done && done()) return on_done();
        const auto now = clock::now();
        if (const std::uint64_t value = gauge(); value != last_value) {
            last_value = value;
            last_progress = now;
        }
        if (now - last_progress >= patience) {
            on_stall();
        } else {
            wait();
        }
    }

    boost::asio::steady_timer timer;
    std::chrono::milliseconds patience{};
    std::function<std::uint64_t()> gauge;
    std::function<void()> on_stall;
    std::function<bool()> done;
    std::function<void()> on_done;
    std::uint64_t last_value = 0;
    clock::time_point last_progress = clock::now();
};

void stall_watch::start(boost::asio::io_context& context, std::chrono::milliseconds patience,
                        std::function<std::uint64_t()> gauge, std::function<void()> on_stall,
                        std::function<bool()> done, std::function<void()> on_done) {
    run_ = std::make_shared<run>(context);
    run_->patience = patience;
    run_->last_value = gauge();
    run_->gauge = std::move(gauge);
    run_->on_stall = std::move(on_stall);
    run_->done = std::move(done);
    run_->on_done = std::move(on_done);
    run_->wait();
}

void stall_watch::cancel() {
    run_.reset();
}

}  // namespace kx
