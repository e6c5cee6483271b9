#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "KXP2PLibrary.h"
#include "v1/signalling/complex_stun_queue.h"
#include "v1/signalling/device_id.h"
#include "v1/signalling/id_status_table.h"
#include "v1/signalling/iot_info.h"
#include "v1/signalling/session_iot_prefix.h"
#include "v1/signalling/subscriber.h"
#include "v1/signalling/token_pool.h"

namespace kx_p2p_v1 {

/// The process-wide signalling manager: one iot_info for each region in use, the sessions' subscriptions, and the
/// limits on punching. start(), stop() and register_id() are for the application's threads; all else is for the worker.
class session_iot_mng final : private iot_info::observer {
public:
    static session_iot_mng& instance();
    session_iot_mng();

    /// `routers` maps device-id prefixes to router addresses.
    void start(const std::map<std::string, std::string>& routers, kx_p2p_status_callback callback, void* user);

    /// Drops every connection, subscription and call. With `keep_running` the next subscription builds them anew.
    void stop(std::string_view msg, bool keep_running);

    void register_id(const char* json);

    /// The session hears the device's status as soon as it is known, and every change after that. 0 or -23.
    int subscribe_did(const std::string& did, object_id unique_id, std::weak_ptr<subscriber> session);
    void unsubscribe_did(const std::string& did, object_id unique_id);

    /// The key of the device's region; empty for a zero id that no region has reported yet.
    std::string get_sub_three(const std::string& did) const;
    /// Empty when the id's prefix has no router.
    std::string router_of(const std::string& did);

    std::optional<region_texts> get_regions_list_and_current_region(const std::string& did);

    /// Sends a request on the connection of the device's region. Returns its number, or 0 when the manager has stopped.
    /// The callback never runs inside this call.
    int call(call_param param);
    void cancel(const std::string& did, int seq);

    /// 0 or -23. The task never runs inside this call.
    int borrow_token(token_task task, bool easy_pool);
    void return_token(object_id unique_id, bool easy_pool);
    void update_punch_limits(std::uint32_t easy_count, std::chrono::seconds complex_interval);
    void add_complex_stun(object_id unique_id, std::weak_ptr<subscriber> session);

private:
    struct subscription {
        std::weak_ptr<subscriber> session;
        /// The regions whose answers it waits for; none while the region list is being fetched.
        std::vector<std::string> sub_threes;
    };

    /// Devices that are to be watched together, for one session or, with id 0, for the registration.
    struct subscription_task {
        std::set<std::string> dids;
        object_id unique_id = 0;
    };

    const std::string& desc() const { return desc_; }

    /// Runs `job` from a fresh handler, unless the manager has stopped now or by then.
    template <class Job>
    bool post(Job job) {
        if (!running_) return false;
        boost::asio::post(*context_, [this, job = std::move(job)]() mutable {
            if (running_) job();
        });
        return true;
    }

    void clear();
    void arm_timer();
    iot_info* find_iot_info(const std::string& sub_three) const;
    session_iot_prefix* find_prefix(std::string_view text);
    void call_inloop(call_param param);
    void report_statuses(int occasion, const device_statuses& statuses);

    void subscribe_registered(const std::set<std::string>& dids);
    void start_get_area_list(const subscription_task& task);
    void start_check_online(const subscription_task& task, const std::vector<std::string>& sub_threes);
    subscription* find_subscription(const subscription_task& task);
    void refuse(const subscription_task& task, int reason);
    void set_sub_three(const std::string& did, const std::string& sub_three);
    int present_status(const std::string& did, const subscription& watcher) const;
    void notify_present_status(const std::string& did, const subscription& watcher) const;

    void handle_push(const std::string& sub_three, const device_statuses& pushed,
                     const device_statuses& changed) override;
    void handle_refusal(const std::string& sub_three) override;

    const std::string desc_;
    /// Publishes the members that start() sets.
    std::atomic<bool> running_{false};
    io_context* context_ = nullptr;
    kx_p2p_status_callback status_callback_ = nullptr;
    void* user_ = nullptr;

    std::map<std::string, session_iot_prefix> prefixes_;
    std::map<std::string, std::shared_ptr<iot_info>> iot_infos_;
    std::map<std::string, std::map<object_id, subscription>> subscriptions_;
    std::map<std::string, std::string> zero_id_regions_;
    id_status_table id_statuses_;

    int last_seq_ = 0;
    token_pool easy_tokens_{32};
    token_pool complex_tokens_{1};
    complex_stun_queue complex_stuns_;
    std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace kx_p2p_v1
