#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "v1/punch/batch_pace.h"
#include "v1/punch/session_stun.h"
#include "v1/punch/socket_budget.h"
#include "v1/tunnel/path_mng.h"

namespace kx_p2p_v1 {

/// One punch attempt. It waits for a token, announces its first socket to the service, runs the batch phases that the
/// NATs call for, and keeps the first socket that reaches the device.
class session_stun_mng final : public path_mng, public session_stun::listener {
public:
    session_stun_mng(io_context& context, std::string did, std::weak_ptr<port_map_listener> owner, object_id punch_id,
                     service_request service, bool is_easy_stun);

    bool is_turn() const override { return false; }
    bool is_easy_stun() const { return is_easy_stun_; }

    // Each of these acts from a fresh handler.
    void start_business(std::string msg, tunnel_task task, std::string relay_uuid = {});
    void stop_channel(std::string msg, object_id conn_id);
    void stop_cache_msg(object_id conn_id);

    /// "[stream]" connections are counted: a path takes only so many, and its receive buffer grows with them.
    bool has_room_for_stream() const { return stream_ids_.size() < config_->max_stream_per_stun; }
    /// A path that is full may be joined by another, whereas one that takes none says that another would be no better.
    bool takes_streams() const { return config_->max_stream_per_stun != 0; }
    void add_stream_count(object_id conn_id, std::string_view msg);
    void del_stream_count(object_id conn_id, std::string_view msg);

    void send_app_data(net_msg_queue frames, object_id conn_id) override;
    void finish_sending(object_id conn_id) override;
    std::uint64_t delivery_gauge(object_id conn_id) override;
    winner_info winner() const override;

    int notify_net_status(const session_stun::stun_notice& notice) override;
    int notify_stream_status(session_stun::stream_notice notice) override { return notify_status(std::move(notice)); }
    void notify_start_batch_port() override;
    void notify_start_batch_fd() override;
    void notify_stop_batch() override;

private:
    const attempt_config& config() const override { return *config_; }
    void start_in_loop() override;
    void handle_answer(const Json::Value& body) override;
    void send_outcome(bool success) override;
    void before_report(const port_map_status& status) override;
    void stop_p2p() override;

    std::shared_ptr<session_stun> make_socket(bool is_fd0);
    int iot_token_callback();
    void handle_token_timer(const error_code& cancelled);
    void hand_back_token();
    void start_iot();
    void handle_server_list(const Json::Value& body);
    bool still_searching(std::string_view answer_kind);
    int handle_paired(const session_stun::stun_notice& notice);
    void handle_closed(const session_stun::stun_notice& notice);
    bool remove_fdx(const session_stun& socket);
    void stop_all_fdx(std::string_view msg);
    /// Keeps the places of the batch sockets that are still open.
    void give_back_batch_places();
    void resize_recv_buf(object_id conn_id);

    void open_batch_sockets();
    void start_batch_timer();
    void arm_batch_timer();
    void probe_next_port();
    void probe_from_next_socket();

    bool is_easy_stun_;
    enum class token_state { none, waiting, held, returned } token_ = token_state::none;
    /// Bounds the wait for an easy token as the wait for the answer is bounded, since a token may be long in coming.
    boost::asio::steady_timer token_timer_{context_};
    std::shared_ptr<p2p_stun_config> config_ = std::make_shared<p2p_stun_config>();

    std::shared_ptr<session_stun> fd0_;
    /// By their position in the batch, from 1.
    std::map<std::uint32_t, std::shared_ptr<session_stun>> fdx_;
    std::shared_ptr<session_stun> win_stun_;
    /// One for each batch socket that is open, the winner included.
    socket_budget::share batch_places_;
    /// The ports of batch sockets, ours and those inherited from the previous attempt.
    std::set<std::uint16_t> port_set_;

    boost::asio::steady_timer batch_timer_{context_};
    enum class batch_state { idle, running, stopped } batch_ = batch_state::idle;
    /// Set when the first phase starts; both phases keep one pace.
    std::optional<batch_pace> pace_;
    /// The device's ports to try; empty until the batch-port phase starts.
    std::vector<std::uint16_t> batch_ports_;
    std::size_t batch_port_pos_ = 0;
    std::size_t batch_port_cursor_ = 0;
    bool had_batch_fd_started_ = false;
    /// The socket whose turn it is, by number, since sockets leave `fdx_` during the walk; 0 before the first.
    std::uint32_t batch_fd_number_ = 0;
    std::size_t batch_fd_cursor_ = 0;

    std::set<object_id> stream_ids_;
};

}  // namespace kx_p2p_v1
