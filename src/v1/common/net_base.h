#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "v1/common/client_base.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

enum class net_status { uninitialized, connecting, success, send_ready, close, http_403 };

const char* net_status_name(net_status status);

/// The life cycle of everything that opens a transport: started once, stopped once, never reconnected. start(), stop()
/// and stop_post() may be called from any thread; all else runs on the context's.
class net_base : public client_base {
public:
    void start(std::string_view msg, std::chrono::milliseconds delay_start = {});

    /// Stops before it returns, reporting close if the object was running. The arguments are for the log.
    void stop(std::string_view msg, const error_code& error = {}, int ret = 0, bool call_by_outside = false);

    /// Stops from a fresh handler, which is safe in the middle of one of the object's own reports.
    void stop_post(std::string_view msg);

    net_status status() const { return status_; }

protected:
    net_base(io_context& context, std::string did, const char* type, object_id unique_id = 0,
             bool log_lifecycle = true);

    virtual void start_in_loop() = 0;
    virtual void stop_in_loop() = 0;
    /// Tells the owner. An answer other than 0 stops the object.
    virtual int handle_net_status(net_status status) = 0;

    /// Reports a changed status of a running object and returns the owner's answer.
    int process_net_status(net_status status);

    bool can_send() const { return running() && (status_ == net_status::success || status_ == net_status::send_ready); }

    std::string log_ip_;

private:
    void open();
    void stop_now();

    net_status status_ = net_status::uninitialized;
    boost::asio::steady_timer delay_timer_;
};

}  // namespace kx_p2p_v1
