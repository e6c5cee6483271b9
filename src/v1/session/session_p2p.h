#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "KXP2PLibrary.h"
#include "common/pending_result.h"
#include "common/tunnel_end.h"
#include "v1/common/session_https.h"
#include "v1/local/local_tcp_server.h"
#include "v1/punch/session_stun_mng.h"
#include "v1/relay/session_turn_mng.h"
#include "v1/session/attempt_lists.h"
#include "v1/signalling/device_id.h"
#include "v1/signalling/subscriber.h"

namespace kx_p2p_v1 {

/// The current generation's session with one device: it learns whether the device is online, wakes it, keeps relay and
/// punch attempts going, and places each of the application's connections on a path.
class session_p2p final : public client_base,
                          public subscriber,
                          public port_map_listener,
                          public local_tcp_server::listener {
public:
    /// `param` may be null.
    session_p2p(io_context& context, std::string did, const kx_p2p_agent_session_param* param);

    // For the application's threads; the public header gives the results. All but the two stops wait for the worker.
    int init(const Json::Value& settings);
    int uninit();
    int start_connect();
    int stop_connect();
    int start_port_mapping(const char* json);
    int stop_port_mapping();
    int status(kx_p2p_agent_status_info* info);

    void handle_id_online_status(int status) override;
    void handle_subscription_dropped() override;
    int notify_complex_stun() override;

    int handle_port_map_status(const port_map_status& status) override;
    void handle_stream_timeout_notification(object_id conn_id) override;

    int handle_local_tcp_server_net_status(object_id unique_id, net_status status) override;
    int handle_local_tcp_client_net_status(const std::shared_ptr<local_tcp_client>& client, net_status status) override;
    int handle_local_tcp_client_drained(object_id conn_id) override;

private:
    /// One of the application's connections, from its first bytes to its close.
    struct task {
        enum class stage {
            /// On one path, or waiting for one.
            steady,
            /// On a relay, and the device has been asked to change to a stream.
            change_requested,
            /// Sending on the stream, and waiting for the relay to end.
            change_accepted,
            /// Has lost its path and is writing out its last bytes.
            ended,
        };

        std::shared_ptr<local_tcp_client> local;
        std::shared_ptr<session_turn_mng> turn;
        std::shared_ptr<session_stun_mng> stun;
        stage now = stage::steady;
        /// The application has ended, and its last frame is with the path.
        bool drained = false;

        object_id conn_id() const { return local->unique_id(); }
        bool is_switching() const { return now == stage::change_requested || now == stage::change_accepted; }
        /// A move could only put the last bytes of a closed application at risk.
        bool can_be_placed() const {
            return now == stage::steady && !drained && local->running() && !(turn && local->input_ended());
        }
        tunnel_task for_tunnel() const { return {local, conn_id(), local->is_stream(), local->desc_suffix()}; }
    };

    // session_p2p.cpp: the life cycle, the device's status, and the records for the application.
    int wait_on_worker(kx::pending_result& result, std::string_view name, std::function<void()> body);
    void request_stop(void (session_p2p::*stop_inloop)());
    void settle_connect(int result, std::string_view by);
    void settle_port_map(int result, std::string_view by);
    void start_connect_inloop();
    void stop_connect_inloop();
    void arm_timer();
    void record_first_success(const port_map_status& status);
    std::optional<region_texts> record_regions();
    void notify_event(const task& placed, std::uint8_t kind);
    void call_event_callback(kx_p2p_agent_event event) const;

    // session_mapping.cpp: waking, the listener, and the scheduling of attempts.
    void start_wakeup_sleep_online();
    bool send_wakeup_request();
    void handle_wakeup_answer(int code, const std::string& body);
    void fail_wakeup(int occasion);
    void end_wakeup();
    void start_port_mapping_inloop();
    void stop_port_mapping_inloop();
    void release_mapping();
    void check_need_notify_promise_port_map();
    void handle_timer();
    template <class Manager, class... Extra>
    void start_p2p(attempt_lists<Manager>& lists, std::string_view msg, Extra... extra);
    void before_start_turn(std::string_view msg);
    void before_start_stun(std::string_view msg);
    void seek_another_path(std::string_view step, const std::string& msg);
    void await_complex_slot();

    // session_tasks.cpp: placing and releasing connections.
    task* find_task(object_id conn_id);
    std::string describe(const task& subject) const;
    void process_task_add(task& added);
    bool place_on_punched_path(task& added);
    /// Another punch attempt would find no room for a "[stream]" connection either.
    bool has_path_without_streams() const;
    void place_on_relay(task& added);
    void process_task_removed(object_id conn_id);
    void start_business(const std::string& msg, task& placed, std::shared_ptr<session_turn_mng> turn, bind_kind kind);
    void start_business(const std::string& msg, task& placed, std::shared_ptr<session_stun_mng> stun, bind_kind kind);
    void stop_business(const std::string& msg, task& ended, kx::tunnel_end how);
    void leave_punched_path(const std::string& msg, task& leaving);

    // session_statuses.cpp: what the attempts report.
    int handle_turn_success(const port_map_status& status);
    int handle_stun_success(const port_map_status& status);
    void offer_path(task& offered, const std::shared_ptr<session_stun_mng>& path);
    task* find_stream_task(const port_map_status& status);
    int handle_stream_success(const port_map_status& status);
    int handle_change_ack(const port_map_status& status);
    void handle_turn_end(const port_map_status& status);
    void complete_change(task& moved);
    void handle_stream_end(const port_map_status& status);
    void lose_stream(const port_map_status& status, task& carried);
    void handle_stun_end(const port_map_status& status);
    template <class Manager>
    void forget_attempt(attempt_lists<Manager>& lists, object_id punch_id);
    std::string reset_text(const port_map_status& status) const;

    std::int32_t tag_ = 0;
    kx_p2p_event_callback event_callback_ = nullptr;
    void* user_ = nullptr;
    std::string credential_;
    kx_p2p_agent_status_info status_info_{};

    /// Never cleared. From then on the session takes no more reports.
    bool stop_requested_ = false;
    boost::asio::steady_timer timer_{context_};
    /// Seconds since init.
    std::uint32_t tick_ = 0;

    kx::pending_result promise_conn_;
    int last_did_status_ = kx_p2p_uninitialized;

    kx::pending_result promise_port_map_;
    service_request service_;
    std::uint16_t local_port_ = 0;
    /// A mapping waits for the push that says that the device has woken.
    bool in_wakeup_sleep_online_ = false;
    std::shared_ptr<session_https> wakeup_request_;

    std::shared_ptr<local_tcp_server> local_server_;
    // How the listener and the first attempt of each kind came out; -37 while that is open.
    int local_result_ = kx_p2p_uninitialized;
    int turn_result_ = kx_p2p_uninitialized;
    int stun_result_ = kx_p2p_uninitialized;

    attempt_lists<session_turn_mng> turns_{.kind = "turn", .parallel_count = 65536};
    attempt_lists<session_stun_mng> stuns_{.kind = "stun", .parallel_count = 1};
    /// Cleared by the first easy attempt that fails; later attempts are complex, and rationed.
    bool is_easy_stun_ = true;
    bool complex_stun_released_ = false;

    std::map<object_id, task> tasks_;
};

}  // namespace kx_p2p_v1
