#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "common/pending_result.h"
#include "v0/common/worker_object.h"
#include "v0/tunnel/p2p_session_base.h"

namespace kx_p2p {

class client_manager_iot;
class client_manager_multicast;
class client_manager_stun;
class client_manager_turn;
class local_tcp_server;

/// What stands behind an earlier-generation handle. It learns whether its device is online, and maps a local port to it
/// over the relay or the punched path, whichever succeeds first.
///
/// The operations are for the application's threads. The two starts wait for their result, and each is refused with -1
/// while another of its kind waits; the others return at once. All state but the status lives on the worker.
class p2p_session final : public worker_object, public p2p_session_base {
public:
    p2p_session(kx::io_context& context, std::shared_ptr<client_manager_iot> iot_manager,
                std::shared_ptr<client_manager_multicast> multicast_manager);
    ~p2p_session() override;

    /// Stops both the mapping and the connect, and returns once the port and its connections are closed. A start that
    /// waits, or that comes just too late, returns -23. Not on the worker.
    int uninit();

    int start_connect(const char* json);
    /// For good: the session cannot connect or map again.
    int stop_connect();

    int start_port_mapping(const char* json);
    int stop_port_mapping();

    int status(kx_p2p_agent_status_info* info) const;

    void connect_notify(int err, call_by by, p2p_notify_info info) override;
    void map_notify(int err, call_by by, p2p_notify_info info) override;
    void local_server_notify(int err, call_by by) override;

private:
    int wait_for(void (p2p_session::*begin)(const char*, std::promise<int>), const char* json);
    void settle(kx::pending_result& wait, const char* name, int err, call_by by);

    void start_connect_private(const char* json, std::promise<int> result);
    int ask_online(const char* json);
    void end_online_question();
    void stop_connect_private();
    void drop_iot_manager();
    void drop_multicast_manager();

    void start_port_mapping_private(const char* json, std::promise<int> result);
    int read_mapping(const char* json);
    void start_all_session();
    void choose_transport(call_by by, p2p_notify_info info);
    int select_lan_protocol();
    void start_local_server(call_by by);
    void stop_port_mapping_private();

    /// The managers file this session's requests under it.
    std::uint32_t number_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    std::shared_ptr<client_manager_multicast> multicast_manager_;
    bool ended_ = false;

    kx::pending_result conn_var_;
    /// A fresh one for each call, so that an expiry can tell whether it is still due.
    std::shared_ptr<boost::asio::steady_timer> connect_timer_;

    std::string protocol_;
    std::int32_t local_port_ = 0;
    // A mapping's caller waits in the first until a transport has won, then in the second.
    kx::pending_result map_var_;
    kx::pending_result local_server_var_;
    std::shared_ptr<client_manager_turn> turn_manager_;
    std::shared_ptr<client_manager_stun> stun_manager_;
    std::shared_ptr<local_tcp_server> local_server_;

    /// Held by the worker while it writes the two members below, and by other threads while they read them.
    mutable std::mutex status_mutex_;
    std::optional<call_by> chosen_;
    p2p_notify_info notify_info_;
};

}  // namespace kx_p2p
