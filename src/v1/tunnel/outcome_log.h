// The history of a relay or punch attempt, which goes to the signalling service when the attempt is decided.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/attempt_clock.h"

namespace kx_p2p_v1 {

/// How an attempt came by an address.
enum class addr_kind {
    unknown,
    turn_server,
    stun_server,
    turn_candidate,
    local_candidate,
    stun_candidate,
    fd0_null_addr,
    fd0_synack_addr,
    fdx_null_addr,
    fdx_synack_addr,
    batch_port_addr,
    batch_fd_addr,
};

const char* addr_type_name(addr_kind kind);

using kx::attempt_clock;

/// What happened between one socket and each address, by "ip:port".
class address_states {
public:
    /// Begins an address's entry, or sets it back to waiting.
    Json::Value& open(const std::string& address, addr_kind kind);

    /// Records when `event` first happened at an address that has an entry. Returns the entry if this was that time.
    Json::Value* stamp(const std::string& address, const char* event, std::uint32_t time);

    void mark_paired(const std::string& address);

private:
    friend class outcome_log;

    struct entry {
        addr_kind kind;
        Json::Value state;
    };
    std::map<std::string, entry> entries_;
};

class outcome_log {
public:
    void add_event(const char* msg, std::uint32_t time);
    void add_server_list(const std::string& servers);

    /// Takes the states over, which leaves `states` empty.
    void snapshot(address_states& states);
    bool snapshot_taken() const { return snapshot_taken_; }

    Json::Value relay_document(bool success, const std::string& uuid) const;
    Json::Value punch_document(bool success, const std::string& uuid, const Json::Value& summary) const;

private:
    Json::Value document(bool success, const std::string& uuid) const;

    Json::Value iot_events_{Json::arrayValue};
    /// The states of relay and punch servers, and of every other address.
    Json::Value servers_{Json::arrayValue};
    Json::Value candidates_{Json::arrayValue};
    bool snapshot_taken_ = false;
};

}  // namespace kx_p2p_v1
