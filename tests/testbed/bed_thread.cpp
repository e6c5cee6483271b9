/*
 * Runs one io_context on one thread until it is stopped, with polling and timers built on it.
 */
#include "testbed/bed_thread.h"

#include <boost/asio/steady_timer.hpp>

namespace testbed {

bool wait_until(const std::function<bool()>& condition, clock::duration deadline) {
    const auto end = clock::now() + deadline;
    // Tested before the clock, so even a zero deadline gets one try.
    while (!condition()) {
        if (clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void after(asio::io_context& io, clock::duration delay, std::function<void()> job) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    // The handler owns the timer, which would otherwise be destroyed on return and cancel the
    // wait.
    timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
}

void every(asio::io_context& io, clock::duration period, std::function<bool()> job) {
    after(io, period, [&io, period, job = std::move(job)] {
        if (job()) every(io, period, job);
    });
}

bed_thread::bed_thread() : thread_([this] { io_.run(); }) {}

bed_thread::~bed_thread() {
    stop();
}

bool bed_thread::wait_until(const std::function<bool()>& condition, clock::duration deadline) {
    return testbed::wait_until([&] { return call(condition); }, deadline);
}

void bed_thread::stop() {
    // The work guard keeps run() from returning by itself. A second call finds the thread joined
    // and does nothing more.
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace testbed
