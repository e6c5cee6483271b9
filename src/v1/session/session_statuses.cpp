// What a session does about the reports of its attempts, and the move of a connection from a relay to a punched path.
#include "v1/session/session_p2p.h"

#include <algorithm>

#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

/// Only the device's own end of a connection's tunnel lets the application see a clean end. Once the device has agreed
/// to a move, its bytes are on both paths, and the end of one says nothing of the whole.
kx::tunnel_end how_it_ended(const port_map_status& status, bool on_both_paths) {
    return status.peer_ended && !on_both_paths ? kx::tunnel_end::orderly : kx::tunnel_end::cut;
}

}  // namespace

int session_p2p::handle_port_map_status(const port_map_status& status) {
    if (stop_requested_) return kx_p2p_app_stopped;
    const bool is_turn = status.manager->is_turn();
    const bool success = status.type == port_map_status_type::success;
    KX_P2P_INFO("<notify_status>, begin, is_turn:{}, net:{}, did:{}, conn_id:{}, ptcp_{}, status:{}, msg:{}", is_turn,
                status.net, did(), status.conn_id, status.ptcp_id, port_map_status_name(status.type), status.msg);

    if (success && status.ptcp_id == 0 && status_info_.first_kind == kx_p2p_kind_none) record_first_success(status);
    if (int& first_result = is_turn ? turn_result_ : stun_result_; first_result == kx_p2p_uninitialized) {
        first_result = success ? kx_p2p_success : kx_p2p_fail;
        check_need_notify_promise_port_map();
    }

    switch (status.type) {
    case port_map_status_type::success:
        if (is_turn) return handle_turn_success(status);
        return status.conn_id == 0 ? handle_stun_success(status) : handle_stream_success(status);
    case port_map_status_type::change_ack: return handle_change_ack(status);
    case port_map_status_type::fail:
    case port_map_status_type::end_ack:
        if (is_turn) {
            handle_turn_end(status);
        } else if (status.conn_id == 0) {
            handle_stun_end(status);
        } else {
            handle_stream_end(status);
        }
        break;
    case port_map_status_type::all_end: break;
    }
    return kx_p2p_success;
}

int session_p2p::handle_turn_success(const port_map_status& status) {
    auto entry = turns_.punching.extract(status.manager->unique_id());
    if (!entry) {
        KX_P2P_WARN("<notify_status>, but_not_find_in_turn_punching_list");
        return kx_p2p_fail;
    }
    const auto waiting = std::find_if(tasks_.begin(), tasks_.end(), [](const auto& open) {
        return open.second.can_be_placed() && !open.second.turn && !open.second.stun;
    });
    if (waiting == tasks_.end()) {
        KX_P2P_INFO("<notify_status>, add_turn_successed_list, because_no_task, did:{}", did());
        turns_.successed.insert(std::move(entry));
    } else {
        start_business(fmt::format("<notify_status>, find_turn_success, {}, ptcp_0, turn:{}", describe(waiting->second),
                                   fmt::ptr(status.manager)),
                       waiting->second, entry.mapped(), bind_kind::by_wait_one_success);
        if (turns_.empty()) {
            KX_P2P_INFO("<notify_status>, add_turn_waiting_list, because_consume_one, did:{}", did());
            ++turns_.waiting;
        } else {
            KX_P2P_INFO("<notify_status>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}", did());
        }
    }
    before_start_turn("<notify_status>, turn_success, turn_waiting_list_is_not_empty");
    return kx_p2p_success;
}

int session_p2p::handle_stun_success(const port_map_status& status) {
    auto entry = stuns_.punching.extract(status.manager->unique_id());
    if (!entry) {
        KX_P2P_WARN("<notify_status>, but_not_find_in_stun_punching_list");
        return kx_p2p_fail;
    }
    const auto path = entry.mapped();
    stuns_.successed.insert(std::move(entry));
    KX_P2P_INFO("<notify_status>, add_stun_successed_list, did:{}", did());

    bool stream_left_over = false;
    for (auto& open : tasks_) {
        task& offered = open.second;
        if (offered.stun || !offered.can_be_placed()) continue;
        offer_path(offered, path);
        stream_left_over |= !offered.stun && offered.local->is_stream();
    }
    if (stream_left_over && has_path_without_streams()) {
        KX_P2P_INFO("<notify_status>, still_have_stream, but_stun_takes_no_stream, did:{}", did());
    } else if (stream_left_over) {
        seek_another_path(
            "<notify_status>, still_have_stream",
            fmt::format("<notify_status>, still_have_stream, did:{}, [stream] add_new_stun_because_stream_too_much",
                        did()));
    }
    before_start_stun("<notify_status>, stun_success, stun_waiting_list_is_not_empty");
    return kx_p2p_success;
}

void session_p2p::offer_path(task& offered, const std::shared_ptr<session_stun_mng>& path) {
    if (offered.turn && offered.turn->uuid().empty()) {
        KX_P2P_WARN("<turn_switch_to_stun>, start_stun_failed_because_uuid_is_empty, {}", describe(offered));
        return;
    }
    if (offered.local->is_stream()) {
        if (!path->has_room_for_stream()) return;
        path->add_stream_count(offered.conn_id(), "stun_success");
    }
    if (offered.turn) {
        offered.now = task::stage::change_requested;
        offered.stun = path;
        path->start_business("<turn_switch_to_stun>", offered.for_tunnel(), offered.turn->uuid().value());
    } else {
        start_business(
            fmt::format("<notify_status>, find_stun_success, {}, ptcp_0, stun:{}", describe(offered), fmt::ptr(path)),
            offered, path, bind_kind::by_wait_one_success);
    }
}

session_p2p::task* session_p2p::find_stream_task(const port_map_status& status) {
    task* found = find_task(status.conn_id);
    if (found != nullptr && found->stun.get() == status.manager) return found;
    KX_P2P_WARN("<notify_status>, but_not_found_in_all_tasks, conn_id:{}, ptcp_{}", status.conn_id, status.ptcp_id);
    return nullptr;
}

int session_p2p::handle_stream_success(const port_map_status& status) {
    const task* opened = find_stream_task(status);
    if (opened == nullptr) return kx_p2p_fail;
    KX_P2P_INFO("<notify_status>, find_ptcp_success, {}, ptcp_{}, stun:{}, is_switching:{}", describe(*opened),
                status.ptcp_id, fmt::ptr(status.manager), opened->is_switching());
    return kx_p2p_success;
}

int session_p2p::handle_change_ack(const port_map_status& status) {
    task* moving = find_stream_task(status);
    if (moving == nullptr) return kx_p2p_fail;
    KX_P2P_INFO("<notify_status>, recv_change_ack, {}, ptcp_{}, stun:{}, is_switching:{}", describe(*moving),
                status.ptcp_id, fmt::ptr(status.manager), moving->is_switching());
    // A drained connection is already ending on its relay, which can take no more messages.
    if (moving->now != task::stage::change_requested || moving->drained) return kx_p2p_success;

    moving->now = task::stage::change_accepted;
    moving->turn->send_end(status.ptcp_id, status.manager->uuid().value());
    notify_event(*moving, kx_p2p_kind_punched);
    moving->local->bind_p2p(moving->stun, bind_kind::turn_switch_to_stun);
    return kx_p2p_success;
}

void session_p2p::complete_change(task& moved) {
    moved.now = task::stage::steady;
    std::exchange(moved.turn, nullptr)->stop_post("turn_switch_to_stun");
    moved.local->turn_switch_to_stun();
    moved.stun->stop_cache_msg(moved.conn_id());
    if (moved.drained) moved.stun->finish_sending(moved.conn_id());
}

std::string session_p2p::reset_text(const port_map_status& status) const {
    return fmt::format("<notify_status>, reset_all_tasks_to_nullptr, dids:{}, conn_id:{}, ptcp_{}", did(),
                       status.conn_id, status.ptcp_id);
}

void session_p2p::handle_turn_end(const port_map_status& status) {
    forget_attempt(turns_, status.manager->unique_id());

    // By its manager, since a relay that dies just as it is handed a connection does not know that connection yet.
    const auto carried = std::find_if(tasks_.begin(), tasks_.end(),
                                      [&status](const auto& open) { return open.second.turn.get() == status.manager; });
    if (carried != tasks_.end()) {
        if (status.type == port_map_status_type::end_ack && carried->second.now == task::stage::change_accepted) {
            complete_change(carried->second);
        } else {
            stop_business(reset_text(status), carried->second,
                          how_it_ended(status, carried->second.now == task::stage::change_accepted));
        }
    }

    if (turns_.empty()) {
        KX_P2P_INFO("<notify_status>, add_turn_black_list, did:{}", did());
        turns_.add_black(tick_ + 1);
    } else {
        KX_P2P_INFO("<notify_status>, no_need_to_add_turn_waiting_list_because_exist_one, did:{}", did());
    }
    before_start_turn("<notify_status>, turn_failed, turn_waiting_list_is_not_empty");
}

void session_p2p::handle_stream_end(const port_map_status& status) {
    task* carried = find_task(status.conn_id);
    if (carried != nullptr && carried->stun.get() == status.manager) lose_stream(status, *carried);
}

// Until the device has accepted the change, every byte travels on the relay. If the device was never asked, because no
// stream could be opened, the connection simply stays there.
void session_p2p::lose_stream(const port_map_status& status, task& carried) {
    const bool never_asked = status.conn_id != 0 && status.ptcp_id == 0;
    if (carried.now == task::stage::change_requested && (never_asked || carried.drained)) {
        carried.now = task::stage::steady;
        leave_punched_path("turn_switch_to_stun_failed_because_stun_is_failed", carried);
    } else {
        stop_business(reset_text(status), carried, how_it_ended(status, carried.now == task::stage::change_accepted));
    }
}

void session_p2p::handle_stun_end(const port_map_status& status) {
    forget_attempt(stuns_, status.manager->unique_id());
    // An attempt that never punched says nothing of the NAT, and is simply made again.
    if (!status.not_begun && static_cast<const session_stun_mng*>(status.manager)->is_easy_stun()) {
        KX_P2P_INFO("<notify_status>, did:{}, is_easy_stun_failed, now_complex_stun", did());
        is_easy_stun_ = false;
    }
    for (auto& open : tasks_) {
        if (open.second.stun.get() == status.manager) lose_stream(status, open.second);
    }

    stuns_.waiting = 0;
    if (!stuns_.black.empty()) return;
    if (status.after_try.count() == 0 && !status.not_begun) {
        await_complex_slot();
        KX_P2P_INFO("<notify_status>, add_stun_black_list, did:{}, after_time:uint32_max_1", did());
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(status.after_try);
    const std::uint32_t after_time = tick_ + (status.not_begun ? 1 : static_cast<std::uint32_t>(wait.count()));
    stuns_.add_black(after_time);
    KX_P2P_INFO("<notify_status>, add_stun_black_list, did:{}, after_time:{}", did(), after_time);
}

template <class Manager>
void session_p2p::forget_attempt(attempt_lists<Manager>& lists, object_id punch_id) {
    if (lists.punching.erase(punch_id) != 0) {
        KX_P2P_INFO("<notify_status>, remove_from_{}_punching_list, did:{}", lists.kind, did());
    }
    if (lists.successed.erase(punch_id) != 0) {
        KX_P2P_INFO("<notify_status>, remove_from_{}_successed_list, did:{}", lists.kind, did());
    }
}

}  // namespace kx_p2p_v1
