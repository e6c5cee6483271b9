// What is asked of the signalling service. Each question is filed under its requester's number, which the answer
// echoes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "v0/proto/iot_punch.pb.h"
#include "v0/proto/iot_turn.pb.h"
#include "v0/tunnel/p2p_session_base.h"

namespace kx_p2p {

class relay_requester {
public:
    /// Takes the answer, which the requester keeps.
    virtual void handle_iot_response(iot_turn::TurnInfo&& answer) = 0;

protected:
    ~relay_requester() = default;
};

class punch_requester {
public:
    /// Takes the answer, which the requester keeps.
    virtual void handle_iot_response(iot_punch::PunchRep&& answer) = 0;
    virtual void handle_iot_response(const iot_punch::CandRep& answer) = 0;

protected:
    ~punch_requester() = default;
};

struct online_query {
    std::weak_ptr<p2p_session_base> requester;
    std::uint32_t number = 0;
    std::string device_id;
};

struct relay_query {
    std::weak_ptr<relay_requester> requester;
    std::uint32_t number = 0;
    std::string device_id;
};

struct punch_query {
    std::weak_ptr<punch_requester> requester;
    std::uint32_t number = 0;
    std::string device_id;
    std::uint16_t local_port = 0;
};

}  // namespace kx_p2p
