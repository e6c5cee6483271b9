#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "v1/common/net_base.h"
#include "v1/signalling/iot_frame.h"
#include "v1/tunnel/attempt_config.h"
#include "v1/tunnel/outcome_log.h"
#include "v1/tunnel/port_map_status.h"

namespace kx_p2p_v1 {

/// One attempt to reach the device, over a relay or by punching. Both kinds ask the signalling service for servers,
/// wait for one of their sockets to reach the device, report to the session, and then carry its connections. Used once.
class path_mng : public net_base {
public:
    virtual bool is_turn() const = 0;

    /// The service's name for this attempt.
    const kx::outside_text& uuid() const { return config().uuid; }

    /// Frames for a connection whose tunnel has ended are dropped.
    virtual void send_app_data(net_msg_queue frames, object_id conn_id) = 0;

    /// The connection has handed over its last frame. Its tunnel reports a failure once the device has all of them.
    virtual void finish_sending(object_id conn_id) = 0;

    /// Changes whenever the connection's bytes make progress toward the device.
    virtual std::uint64_t delivery_gauge(object_id conn_id) = 0;

    /// The socket that has reached the device, for the log.
    struct winner_info {
        const void* address = nullptr;
        std::uint16_t local_port = 0;
        std::uint16_t remote_port = 0;
    };
    virtual winner_info winner() const = 0;

protected:
    /// How long the answer to the request for servers may take.
    static constexpr std::chrono::milliseconds iot_timeout{15'000};

    path_mng(io_context& context, std::string did, const char* type, object_id punch_id,
             std::weak_ptr<port_map_listener> owner, service_request service);

    virtual const attempt_config& config() const = 0;

    /// Acts on the body of an answer, and fails the attempt with refuse_answer() when that is of no use.
    virtual void handle_answer(const Json::Value& body) = 0;

    /// Sends the outcome document. Called at most once.
    virtual void send_outcome(bool success) = 0;

    /// Runs before every report, also on a manager that has stopped.
    virtual void before_report(const port_map_status& /*status*/) {}

    /// Cancels the call and stops the sockets.
    void stop_in_loop() override;
    virtual void stop_p2p() = 0;

    /// Sends the request for servers and starts to wait for its answer.
    void call_iot(std::string_view url, std::string body);
    /// Sends a message whose answer nobody waits for.
    void tell_iot(std::string_view url, const Json::Value& body);
    void refuse_answer(std::string_view reason, std::chrono::milliseconds after_try = {});

    /// Notes that servers have been named. False when that has happened before.
    bool begin_pairing();
    /// The sockets have the configured time, and `extra`, to reach the device.
    void arm_pair_timer(std::chrono::milliseconds extra = {});

    void handle_log_success() { conclude(true); }
    void handle_log_fail() { conclude(false); }
    bool log_sent() const { return log_sent_; }

    /// Hands a status to the session and returns its answer. The failure of the whole attempt stops this manager first.
    int notify_status(port_map_status status);
    void notify_failure(std::string msg) { notify_status({.msg = std::move(msg)}); }

    const std::weak_ptr<port_map_listener> owner_;
    const service_request service_;
    attempt_clock clock_;
    outcome_log outcome_;

private:
    int handle_net_status(net_status /*status*/) override { return 0; }

    void iot_sess_callback(const call_response& response);
    void read_answer(const std::string& head, const std::string& body, int seq);
    void arm_timer(boost::asio::steady_timer& timer, std::chrono::milliseconds time, void (path_mng::*expired)());
    void handle_iot_timer();
    void handle_pair_timer();
    void conclude(bool success);

    int iot_seq_ = 0;
    boost::asio::steady_timer iot_timer_{context_};
    boost::asio::steady_timer pair_timer_{context_};
    bool is_p2p_started_ = false;
    bool log_sent_ = false;
};

}  // namespace kx_p2p_v1
