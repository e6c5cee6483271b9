// The history of a relay or punch attempt, which goes to the signalling service once.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>
#include <boost/asio/ip/address.hpp>

#include "common/attempt_clock.h"
#include "v0/tunnel/p2p_session_base.h"

namespace kx_p2p {

enum class endpoint_status { wait_pair, wait_syn_ack, wait_candidate_or_ack, recv_candidate, recv_ack, recv_syn_ack };

/// How far an attempt has come with one address. Times are the trace's milliseconds.
struct endpoint_progress {
    endpoint_status status = endpoint_status::wait_pair;
    std::uint32_t start_time = 0;
    /// When the status last changed; 0 until then.
    std::uint32_t end_time = 0;
};

class attempt_trace {
public:
    /// The address of `owner` tells the records of one attempt apart.
    explicit attempt_trace(const void* owner);

    void restart_clock() { clock_ = {}; }
    std::uint32_t now() const { return clock_.elapsed_ms(); }
    void advance(endpoint_progress& progress, endpoint_status status) const;

    void add_event(const std::string& state);
    void add_stop(call_by reason);
    void add_endpoint(const char* key, const boost::asio::ip::address& address, const endpoint_progress& progress);
    void clear() { records_.clear(); }

    std::string text() const;

private:
    std::string owner_;
    kx::attempt_clock clock_;
    Json::Value records_{Json::arrayValue};
};

}  // namespace kx_p2p
