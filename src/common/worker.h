// The library's threads. Each runs one io context, and the objects of a context are touched only on its thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kx {

class io_context : public boost::asio::io_context {
public:
    io_context() : boost::asio::io_context(1) {}

    bool on_own_thread() { return get_executor().running_in_this_thread(); }

    /// Runs `function` on this context's thread, at once when called there, and returns or throws what it did.
    template <class Function>
    auto run_and_wait(Function function) {
        if (on_own_thread()) return function();
        std::packaged_task<decltype(function())()> job(std::ref(function));
        auto result = job.get_future();
        boost::asio::post(*this, [job = std::move(job)]() mutable { job(); });
        return result.get();
    }

    /// run_and_wait() between two log lines that name the caller.
    void sync_post(const std::function<void()>& function, const char* fun, int line);
};

/// One io context and its thread. An exception that leaves a handler is logged, and the thread goes on.
class worker {
public:
    worker();
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;
    ~worker() { stop(); }

    /// Whether the calling thread is any of the library's workers.
    static bool is_worker_thread();

    /// Valid until stop().
    io_context& context() { return *context_; }

    /// Does nothing once abandoned.
    void start();

    /// Waits until no work is left, then destroys the context with its descriptors and its resolver thread, unless the
    /// worker has been abandoned meanwhile.
    void stop();

    /// For a process that is exiting, from any thread and also while another stops the worker: ends the thread after
    /// its running handler, for which it waits up to `patience`, and leaves everything else as it is.
    void abandon(std::chrono::milliseconds patience);

private:
    void run();

    std::optional<io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::promise<void> finished_;
    const std::shared_future<void> has_finished_ = finished_.get_future().share();

    /// Guards the three below against stop() and abandon() at once.
    std::mutex mutex_;
    std::thread thread_;
    std::thread::id thread_id_;
    bool abandoned_ = false;
};

}  // namespace kx

namespace kx_p2p {

using io_service = kx::worker;

class io_service_pool {
public:
    /// The earlier generation's only worker.
    static io_service& instance();
};

}  // namespace kx_p2p

namespace kx_p2p_v1 {

using kx::io_context;

/// The current generation's two workers.
class io_pool {
public:
    /// The first context, on which every current-generation object lives.
    static io_context& instance() { return workers().front().context(); }

    static void start();
    static void stop();
    static void abandon(std::chrono::milliseconds patience);

private:
    static std::array<kx::worker, 2>& workers();
};

}  // namespace kx_p2p_v1
