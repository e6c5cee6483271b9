#include "common/worker.h"

#include <exception>

#include "common/immortal.h"
#include "common/log.h"

namespace kx {
namespace {

thread_local bool runs_a_worker = false;

}  // namespace

void io_context::sync_post(const std::function<void()>& function, const char* fun, int line) {
    KX_LOG_INFO("[this:{}] <sync_post> begin, fun:{}, line:{}", fmt::ptr(this), fun, line);
    run_and_wait(std::cref(function));
    KX_LOG_INFO("[this:{}] <sync_post> end, fun:{}, line:{}", fmt::ptr(this), fun, line);
}

worker::worker() : context_(std::in_place), work_(context_->get_executor()) {}

bool worker::is_worker_thread() {
    return runs_a_worker;
}

void worker::start() {
    const std::lock_guard lock(mutex_);
    if (abandoned_) return;
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

void worker::run() {
    runs_a_worker = true;
    while (!context_->stopped()) {
        try {
            context_->run();
        } catch (const std::exception& error) {
            KX_LOG_ERROR("===<worker>, exception:{}", error.what());
        } catch (...) {
            KX_LOG_ERROR("===<worker>, exception:unknown");
        }
    }
    finished_.set_value();
}

void worker::stop() {
    work_.reset();
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) {
        lock.unlock();
        has_finished_.wait();
        lock.lock();
        // Either may have joined it once it finished.
        if (thread_.joinable()) thread_.join();
    }
    // What is left on the context of a process that exits stays there, as if the thread had been killed.
    if (!abandoned_) context_.reset();
}

void worker::abandon(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    abandoned_ = true;
    if (!thread_.joinable()) return;
    context_->stop();
    lock.unlock();
    // The host may be exiting from inside a callback, or a callback may be waiting for the thread that exits.
    if (thread_id_ == std::this_thread::get_id() || has_finished_.wait_for(patience) != std::future_status::ready)
        return;
    lock.lock();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kx

namespace kx_p2p {

io_service& io_service_pool::instance() {
    static kx::immortal<io_service> only;
    return *only;
}

}  // namespace kx_p2p

namespace kx_p2p_v1 {

std::array<kx::worker, 2>& io_pool::workers() {
    static kx::immortal<std::array<kx::worker, 2>> pool;
    return *pool;
}

void io_pool::start() {
    for (auto& worker : workers()) worker.start();
}

void io_pool::stop() {
    for (auto& worker : workers()) worker.stop();
}

void io_pool::abandon(std::chrono::milliseconds patience) {
    for (auto& worker : workers()) worker.abandon(patience);
}

}  // namespace kx_p2p_v1
