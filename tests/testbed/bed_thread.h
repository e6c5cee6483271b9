#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace testbed {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

/// Long enough for a loaded machine under a sanitizer; only a failing test ever waits it out.
inline constexpr clock::duration default_deadline = 30s;

/// Polls `condition` on the calling thread. False when the deadline passed first.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition, clock::duration deadline = default_deadline);

/// Runs `job` once on `io` after `delay`.
void after(asio::io_context& io, clock::duration delay, std::function<void()> job);

/// Runs `job` on `io` every `period` until it returns false.
void every(asio::io_context& io, clock::duration period, std::function<bool()> job);

/// The one thread on which all servers live. Their state has no locks: other threads reach it through `call`.
class bed_thread {
public:
    bed_thread();
    ~bed_thread();

    asio::io_context& io() { return io_; }

    /// Runs `job` on the thread and hands back its result or exception.
    template <class Job>
    auto call(Job job) -> decltype(job()) {
        if (io_.get_executor().running_in_this_thread()) return job();
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        asio::post(io_, [task = std::move(task)]() mutable { task(); });
        return result.get();
    }

    /// Polls `condition` on the thread. False when the deadline passed first.
    [[nodiscard]] bool wait_until(const std::function<bool()>& condition, clock::duration deadline = default_deadline);

    /// No handler runs after this, so that the servers can be destroyed in any order.
    void stop();

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

}  // namespace testbed
