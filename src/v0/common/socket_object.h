#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "v0/common/net_msg.h"
#include "v0/common/net_status.h"
#include "v0/common/worker_object.h"

namespace kx_p2p {

/// The life cycle that the TCP client, the UDP client and the server share. Every failure ends the object. A stop
/// closes the socket at once, but completes only when the last outstanding operation has come back: then `net_closed`
/// is reported, once, and the object may be started again.
///
/// start(), stop() and stop_sync() may be called from any thread; all else runs on the worker.
class socket_object : public worker_object {
public:
    /// Names the peer, or the address to listen on. Before start().
    void set_host(std::string host, std::int64_t port);

    void start();
    virtual void stop();
    /// Returns when the stop has completed. Not on the worker.
    void stop_sync();
    /// Returns when a stop that has begun has completed, at once when none has. Not on the worker.
    void wait_for_stop();

    net_status status() const { return status_; }

protected:
    static constexpr std::chrono::seconds start_timeout{5};

    /// What ends an object whose start has taken too long, and the text for its deadline when it is stopped instead.
    struct deadline_texts {
        const char* expired;
        net_status expired_status;
        const char* stopped;
    };

    socket_object(kx::io_context& context, std::string id, const char* type, deadline_texts deadline);

    /// Hears every change of status. An answer other than 0 stops the object.
    virtual int handle_connect_status(net_status status) = 0;
    /// Runs at the end of every completed stop, and so possibly more than once.
    virtual void reset() {}

    virtual void start_in_loop() = 0;
    /// Closes the socket and cancels the operations on it.
    virtual void close_transport() = 0;
    /// Returns to the state before the start. No operation is outstanding.
    virtual void reset_transport() = 0;

    int set_status(net_status status);
    void handle_error(const error_code& error, std::string_view message, net_status status);
    void stop_in_loop(std::string_view message);
    bool stopped() const { return stopped_; }

    /// Wraps the completion of an operation that a stop has to wait for. When `handler` finds the object stopped it
    /// must end in handle_error().
    template <class Handler>
    auto outstanding(Handler handler) {
        ++outstanding_;
        return [self = shared(this), handler = std::move(handler)](auto&&... results) mutable {
            --self->outstanding_;
            handler(std::forward<decltype(results)>(results)...);
        };
    }

    void extend_deadline() { deadline_.expires_after(start_timeout); }
    /// The wait goes on until the stop, and so keeps a running object alive even while it neither reads nor writes.
    void lift_deadline() { deadline_.expires_at(boost::asio::steady_timer::time_point::max()); }

    std::string host_;
    std::int64_t port_ = 0;

private:
    void wait_for_deadline();
    void complete_stop();

    deadline_texts deadline_texts_;
    boost::asio::steady_timer deadline_{context_};

    net_status status_ = net_status::net_uninitialized;
    net_status last_status_ = net_status::net_uninitialized;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> stop_requested_{false};
    bool closed_reported_ = false;
    int outstanding_ = 0;
    std::vector<std::promise<void>> stop_waiters_;
};

}  // namespace kx_p2p
