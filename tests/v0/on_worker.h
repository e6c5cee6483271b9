#pragma once

#include <gmock/gmock.h>

#include "common/sockets.h"
#include "common/worker.h"

namespace kx_p2p {

/// A worker for the objects under test, and a context for the test's own blocking sockets. An object that leaves an
/// operation outstanding keeps the worker, and so the test, from ending.
class on_worker : public testing::Test {
protected:
    on_worker() { worker_.start(); }

    kx::io_context& context() { return worker_.context(); }

    template <class Job>
    auto run(Job job) {
        return context().run_and_wait(job);
    }

    /// Asks on the worker until `condition` holds, for ten seconds at most.
    bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!run(condition)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /// A loopback address that no other process uses, so that a fixed port is free on it.
    static kx::tcp::endpoint own_address() {
        return {boost::asio::ip::address_v4(0x7f800000U + static_cast<std::uint32_t>(getpid())), 18080};
    }

    boost::asio::io_context blocking;

private:
    kx::worker worker_;
};

}  // namespace kx_p2p
