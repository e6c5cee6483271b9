#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "v1/signalling/session_iot.h"

namespace kx_p2p_v1 {

/// The signalling of one region: the devices watched there, the calls under way, and a connection that is renewed after
/// every close. The devices and the calls that await an answer are sent again on each new connection.
class iot_info final : public session_iot::listener, public std::enable_shared_from_this<iot_info> {
public:
    /// Outlives the iot_info.
    class observer {
    public:
        /// `changed` is the part of a push that differs from what this region said before.
        virtual void handle_push(const std::string& sub_three, const device_statuses& pushed,
                                 const device_statuses& changed) = 0;
        /// The service has refused to name a server for the region.
        virtual void handle_refusal(const std::string& sub_three) = 0;

    protected:
        ~observer() = default;
    };

    iot_info(io_context& context, std::string sub_three, const std::string& router, observer& owner);

    /// The URL of a region's address list.
    static std::string domain_of(const std::string& sub_three, const std::string& router);

    void subscribe_did(const std::set<std::string>& dids);

    /// What the region last said of the device; empty when it is not watched here.
    std::optional<int> status_of(const std::string& did) const;

    /// A call without a callback awaits no answer: it is sent once, now or on the next connection.
    void call(call_param param);
    void cancel(int seq) { calls_.erase(seq); }

    void close();

    void handle_net_status(const session_iot& connection, net_status status) override;
    int handle_session_iot_msg(const iot_frame& frame) override;

private:
    struct pending_call {
        call_param param;
        /// A punch call stays for a second answer, but is not sent again once it has had the first.
        bool answered = false;
    };

    const std::string& desc() const { return desc_; }
    bool ready() const { return connection_ && connection_->status() == net_status::send_ready; }
    void connect(const std::string& msg, std::chrono::milliseconds delay);
    void send_subscription();
    void send_everything();
    bool handle_answer(int seq, const iot_frame& frame);
    int handle_push(const iot_head& head, std::string_view body);

    io_context& context_;
    observer& owner_;
    std::string sub_three_;
    std::string domain_;
    std::string desc_;
    std::shared_ptr<session_iot> connection_;
    bool refused_ = false;
    device_statuses statuses_;
    std::map<int, pending_call> calls_;
};

}  // namespace kx_p2p_v1
