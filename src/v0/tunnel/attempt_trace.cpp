#include "v0/tunnel/attempt_trace.h"

#include <array>

#include <fmt/format.h>

#include "common/json.h"

namespace kx_p2p {

attempt_trace::attempt_trace(const void* owner) : owner_(fmt::format("{}", owner)) {}

void attempt_trace::advance(endpoint_progress& progress, endpoint_status status) const {
    progress.status = status;
    progress.end_time = now();
}

void attempt_trace::add_event(const std::string& state) {
    Json::Value& record = records_.append({});
    record["start_time"] = now();
    record["state"] = state;
    record["this"] = owner_;
}

void attempt_trace::add_stop(call_by reason) {
    Json::Value& record = records_.append({});
    record["start_time"] = 0;
    record["end_time"] = now();
    record["state"] = fmt::format("call <stop>:{}", call_by_name(reason));
    record["this"] = owner_;
}

void attempt_trace::add_endpoint(const char* key, const boost::asio::ip::address& address,
                                 const endpoint_progress& progress) {
    constexpr std::array names = {"wait_pair",      "wait_syn_ack", "wait_candidate_or_ack",
                                  "recv_candidate", "recv_ack",     "recv_syn_ack"};
    Json::Value& record = records_.append({});
    if (progress.start_time != 0) record["start_time"] = progress.start_time;
    if (progress.end_time != 0) record["end_time"] = progress.end_time;
    record[key] = address.to_string();
    record["state"] = names.at(static_cast<std::size_t>(progress.status));
}

std::string attempt_trace::text() const {
    return kx::styled_json(records_);
}

}  // namespace kx_p2p
