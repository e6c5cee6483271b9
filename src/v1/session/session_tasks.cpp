// How a session places the application's connections on paths, and releases them.
#include "v1/session/session_p2p.h"

#include <algorithm>

#include "v1/common/log.h"

namespace kx_p2p_v1 {

session_p2p::task* session_p2p::find_task(object_id conn_id) {
    const auto found = tasks_.find(conn_id);
    return found == tasks_.end() ? nullptr : &found->second;
}

std::string session_p2p::describe(const task& subject) const {
    return fmt::format("net:{}, did:{}, conn_id:{}", fmt::ptr(subject.local), did(), subject.conn_id());
}

// Posted, because a connection may close in the middle of a walk over the tasks.
int session_p2p::handle_local_tcp_client_net_status(const std::shared_ptr<local_tcp_client>& client,
                                                    net_status status) {
    if (stop_requested_) return kx_p2p_app_stopped;
    post([this, client, status] {
        KX_P2P_INFO("handle_local_tcp_client_net_status, err:{}, unique_id:{}, _is_conn:{}, _is_stream:{}",
                    net_status_name(status), client->unique_id(), client->is_conn(), client->is_stream());
        if (status == net_status::close) {
            process_task_removed(client->unique_id());
        } else if (stop_requested_ || !local_server_) {
            client->stop("<unpacker> err", {}, kx_p2p_app_stopped, true);
        } else if (client->running()) {
            process_task_add(tasks_[client->unique_id()] = task{client});
        }
    });
    return kx_p2p_success;
}

void session_p2p::process_task_add(task& added) {
    if (place_on_punched_path(added)) return;
    if (added.local->is_conn() || (added.local->is_stream() && !has_path_without_streams())) {
        seek_another_path("<process_task_add>",
                          fmt::format("<process_task_add>, did:{}, [{}] add_new_stun_because_stream_too_much", did(),
                                      added.local->is_conn() ? "conn" : "stream"));
    }
    place_on_relay(added);
}

bool session_p2p::place_on_punched_path(task& added) {
    for (const auto& entry : stuns_.successed) {
        const auto& path = entry.second;
        if (added.local->is_stream()) {
            if (!path->has_room_for_stream()) continue;
            path->add_stream_count(added.conn_id(), "<process_task_add>, find_stun_success");
        }
        start_business(
            fmt::format("<process_task_add>, find_stun_success, {}, stun:{}", describe(added), fmt::ptr(path)), added,
            path, bind_kind::by_find_one_success);
        return true;
    }
    return false;
}

bool session_p2p::has_path_without_streams() const {
    return std::any_of(stuns_.successed.begin(), stuns_.successed.end(),
                       [](const auto& entry) { return !entry.second->takes_streams(); });
}

void session_p2p::place_on_relay(task& added) {
    if (turns_.successed.empty()) {
        const std::string msg = fmt::format("<process_task_add>, did:{}, {}", did(),
                                            turns_.hasten_or_add() ? "remove_turn_black_list" : "turn_not_enough");
        KX_P2P_INFO("{}", msg);
        return before_start_turn(msg);
    }

    const auto relay = turns_.successed.extract(turns_.successed.begin()).mapped();
    start_business(fmt::format("<process_task_add>, find_turn_success, {}, turn:{}", describe(added), fmt::ptr(relay)),
                   added, relay, bind_kind::by_find_one_success);

    // One relay is kept in reserve, so that the next connection need not wait.
    if (!turns_.empty() && turns_.black.empty()) {
        KX_P2P_INFO("<process_task_add>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}", did());
        return;
    }
    const char* reason = turns_.hasten_or_add() ? "remove_turn_black_list" : "because_consume_one";
    KX_P2P_INFO("<process_task_add>, add_turn_waiting_list, {}, did:{}", reason, did());
    before_start_turn("<process_task_add>, success_turn_is_poped, just_start_new_one");
}

void session_p2p::start_business(const std::string& msg, task& placed, std::shared_ptr<session_turn_mng> turn,
                                 bind_kind kind) {
    KX_P2P_INFO("{}", msg);
    placed.turn = std::move(turn);
    notify_event(placed, kx_p2p_kind_relay);
    placed.local->bind_p2p(placed.turn, kind);
    placed.turn->start_business(msg, placed.for_tunnel());
}

void session_p2p::start_business(const std::string& msg, task& placed, std::shared_ptr<session_stun_mng> stun,
                                 bind_kind kind) {
    KX_P2P_INFO("{}", msg);
    placed.stun = std::move(stun);
    notify_event(placed, kx_p2p_kind_punched);
    placed.local->bind_p2p(placed.stun, kind);
    placed.stun->start_business(msg, placed.for_tunnel());
}

int session_p2p::handle_local_tcp_client_drained(object_id conn_id) {
    task* finishing = find_task(conn_id);
    if (stop_requested_ || finishing == nullptr) return kx_p2p_app_stopped;
    finishing->drained = true;
    // The path that carried the last frame has to end the connection. After an accepted change that is the stream, but
    // only once the relay has ended too, since the device holds the stream's bytes back until then.
    if (finishing->now == task::stage::change_accepted) return kx_p2p_success;
    if (finishing->turn) {
        finishing->turn->finish_sending(conn_id);
    } else if (finishing->stun) {
        finishing->stun->finish_sending(conn_id);
    }
    return kx_p2p_success;
}

void session_p2p::process_task_removed(object_id conn_id) {
    auto removed = tasks_.extract(conn_id);
    // The connection has ended already, and cannot be shown anything more.
    if (removed) {
        stop_business("<process_task_removed>, " + describe(removed.mapped()), removed.mapped(), kx::tunnel_end::cut);
    }
}

/// Closes whatever tunnels the connection has. The connection itself ends once it has written what it holds.
void session_p2p::stop_business(const std::string& msg, task& ended, kx::tunnel_end how) {
    KX_P2P_INFO("{}", msg);
    ended.now = task::stage::ended;
    if (const auto relay = std::move(ended.turn)) relay->stop_post(msg);
    leave_punched_path(msg, ended);
    ended.local->unbind_p2p(how);
}

void session_p2p::leave_punched_path(const std::string& msg, task& leaving) {
    const auto path = std::move(leaving.stun);
    if (!path) return;
    path->del_stream_count(leaving.conn_id(), msg);
    path->stop_channel(msg, leaving.conn_id());
}

}  // namespace kx_p2p_v1
