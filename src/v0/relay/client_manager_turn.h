#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "v0/relay/session_turn.h"
#include "v0/signalling/client_manager_iot.h"
#include "v0/tunnel/attempt_trace.h"

namespace kx_p2p {

/// Asks for relay servers, tries their addresses one after the other with the delays that the service gives, and keeps
/// the first that pairs with the device. Runs on the worker, and only once.
class client_manager_turn final : public worker_object, public relay_requester, public session_turn::listener {
public:
    /// Without `iot_manager` it stops as soon as it would ask.
    client_manager_turn(kx::io_context& context, std::string device_id, std::shared_ptr<client_manager_iot> iot_manager,
                        std::string app_protocol, relay_user user);
    ~client_manager_turn() override;

    void start();
    void stop(call_by reason);

    /// Takes all of `messages` and returns 0, or leaves them and returns -1.
    int send_from_outside(net_msg_queue& messages);
    /// No more bytes follow. The relay ends when its other side has read them.
    void finish_sending();
    /// Changes whenever the relay takes bytes.
    std::uint64_t delivery_gauge() const { return chosen_turn_ ? chosen_turn_->delivery_gauge() : 0; }

    void handle_iot_response(iot_turn::TurnInfo&& answer) override;

private:
    struct attempt {
        tcp::endpoint endpoint;
        /// Until the next attempt starts.
        std::chrono::seconds delay;
        endpoint_progress progress;
        std::shared_ptr<session_turn> session;
    };

    void start_get_turn_server_addr();
    void resolve_server(int index);
    /// Once for each address, and no more than a few.
    void add_attempt(const tcp::endpoint& address, std::chrono::seconds delay);
    void start_one_by_one(std::size_t index);
    void give_up(call_by reason);
    void report(bool success);

    void notify_pair(std::size_t index) override;
    void notify_syn_ack(std::size_t index) override;
    int connect_notify(bool success, std::size_t index) override;

    std::uint32_t number_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    std::string app_protocol_;
    relay_user user_;
    bool per_session_;
    bool running_ = false;

    tcp::resolver resolver_{context_};
    boost::asio::steady_timer timer_{context_};
    iot_turn::TurnInfo turn_info_;
    std::vector<attempt> attempts_;
    std::size_t failures_ = 0;
    std::shared_ptr<session_turn> chosen_turn_;

    attempt_trace trace_{this};
    bool reported_ = false;
};

}  // namespace kx_p2p
