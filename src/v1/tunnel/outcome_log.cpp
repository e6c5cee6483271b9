#include "v1/tunnel/outcome_log.h"

#include <array>

namespace kx_p2p_v1 {

const char* addr_type_name(addr_kind kind) {
    constexpr std::array names = {"unknown",         "turn_server",     "stun_server",     "turn_candidate",
                                  "local_candidate", "stun_candidate",  "fd0_null_addr",   "fd0_synack_addr",
                                  "fdx_null_addr",   "fdx_synack_addr", "batch_port_addr", "batch_fd_addr"};
    return names.at(static_cast<std::size_t>(kind));
}

Json::Value& address_states::open(const std::string& address, addr_kind kind) {
    Json::Value& state = entries_.try_emplace(address, entry{kind}).first->second.state;
    state["host"] = address;
    state["state"] = "pair wait";
    return state;
}

Json::Value* address_states::stamp(const std::string& address, const char* event, std::uint32_t time) {
    const auto found = entries_.find(address);
    if (found == entries_.end() || found->second.state.isMember(event)) return nullptr;
    found->second.state[event] = time;
    return &found->second.state;
}

void address_states::mark_paired(const std::string& address) {
    if (const auto found = entries_.find(address); found != entries_.end()) found->second.state["state"] = "pair ok";
}

void outcome_log::add_event(const char* msg, std::uint32_t time) {
    Json::Value& event = iot_events_.append({});
    event["msg"] = msg;
    event["time"] = time;
}

void outcome_log::add_server_list(const std::string& servers) {
    iot_events_.append({})["server_list"] = servers;
}

void outcome_log::snapshot(address_states& states) {
    snapshot_taken_ = true;
    for (auto& [address, entry] : states.entries_) {
        const bool is_server = entry.kind == addr_kind::turn_server || entry.kind == addr_kind::stun_server;
        (is_server ? servers_ : candidates_).append(std::move(entry.state));
    }
    states.entries_.clear();
}

Json::Value outcome_log::document(bool success, const std::string& uuid) const {
    Json::Value root;
    root["result"] = success ? "ok" : "fail";
    root["uuid"] = uuid;
    root["status"]["uuid"] = uuid;
    root["status"]["iot"] = iot_events_;
    return root;
}

Json::Value outcome_log::relay_document(bool success, const std::string& uuid) const {
    Json::Value root = document(success, uuid);
    root["status"]["turn"] = servers_;
    return root;
}

Json::Value outcome_log::punch_document(bool success, const std::string& uuid, const Json::Value& summary) const {
    Json::Value root = document(success, uuid);
    root["status"]["stun"] = servers_;
    root["status"]["p2p"]["summary"] = summary;
    root["status"]["p2p"]["resend_list"] = candidates_;
    return root;
}

}  // namespace kx_p2p_v1
