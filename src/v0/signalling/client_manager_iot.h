#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "v0/common/worker_object.h"
#include "v0/signalling/queries.h"

namespace kx_p2p {

class session_iot;
class session_iot_region;

/// Routes the process's requests to the region that a device id's third character names. Answers go from the signalling
/// connection straight to the requester.
///
/// start() and stop() may be called from any thread; all else runs on the worker.
class client_manager_iot final : public worker_object {
public:
    explicit client_manager_iot(kx::io_context& context);
    ~client_manager_iot() override;

    void start() { running_ = true; }
    void stop();

    // Each returns 0, or -31 for an id that names no region. While the manager is stopped, requests are dropped.
    int get_id_online(const online_query& query);
    int get_turn_server_addr(const relay_query& query);
    int get_stun_server_addr(const punch_query& query);

    void remove_session_base(std::uint32_t number, const std::string& device_id);
    void remove_session_stun(std::uint32_t number, const std::string& device_id);

    // Dropped unless the device's connection is ready.
    void report_stun_log(const iot_punch::PunchState& report, const std::string& device_id);
    void report_turn_log(const iot_turn::ReportLog& report, const std::string& device_id);

    /// Empty unless the device's connection is ready.
    std::optional<std::chrono::milliseconds> start_punch_time(const std::string& device_id) const;

private:
    template <class Query>
    int request(void (session_iot_region::*route)(const Query&), const Query& query);
    session_iot_region* find_region(const std::string& device_id) const;
    session_iot* ready_connection(const std::string& device_id) const;

    std::atomic<bool> running_{false};
    std::map<char, std::shared_ptr<session_iot_region>> regions_;
};

}  // namespace kx_p2p
