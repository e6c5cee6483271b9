/*
 * Picks a region from a device id and passes requests, withdrawals and reports on to it. A request
 * creates and starts its region if there is none yet, while the other operations only look for an
 * existing one. The region table belongs to the worker and needs no lock; the atomic running flag
 * is what start() and stop() may touch from other threads.
 */
#include "v0/signalling/client_manager_iot.h"

#include "v0/signalling/session_iot_region.h"

namespace kx_p2p {
namespace {

/// The character becomes part of a host name, so only letters and digits will do.
std::optional<char> region_of(const std::string& device_id) {
    // An id of one or two characters yields the null character, which fails the test below: "ab3x"
    // gives '3', while "ab" gives no region.
    const char region = device_id.size() > 2 ? device_id[2] : '\0';
    const bool usable =
        (region >= '0' && region <= '9') || (region >= 'a' && region <= 'z') || (region >= 'A' && region <= 'Z');
    return usable ? std::optional(region) : std::nullopt;
}

}  // namespace

client_manager_iot::client_manager_iot(kx::io_context& context) : worker_object(context, padded("empty"), "mng_iot ") {
    KX_V0_INFO("<client_manager_iot> create");
}

client_manager_iot::~client_manager_iot() {
    KX_V0_INFO("<client_manager_iot> destroy");
}

void client_manager_iot::stop() {
    KX_V0_INFO("<client_manager_iot> stop {}", call_by_name(call_by::CALL_BY_STOP));
    // Cleared before the work is posted, so that a request which runs on the worker after the
    // table is emptied cannot create a region anew.
    running_ = false;
    KX_POST([this] {
        // The table is emptied before the first region is stopped, so anything that looks a region
        // up during these calls finds none.
        for (const auto& entry : std::exchange(regions_, {})) entry.second->stop(call_by::CALL_BY_STOP);
    });
}

template <class Query>
int client_manager_iot::request(void (session_iot_region::*route)(const Query&), const Query& query) {
    const auto name = region_of(query.device_id);
    // The id is checked before the running flag, so an unusable id gives -31 even while the
    // manager is stopped.
    if (!name) return kx_p2p_id_err;
    if (!running_) return kx_p2p_success;
    if (!regions_.contains(*name)) {
        // Once made, a region stays in the table until stop(), and later requests for ids with the
        // same third character share it.
        regions_.emplace(*name, std::make_shared<session_iot_region>(context_, *name)).first->second->start();
    }
    // The route returns nothing, so 0 says only that the region was given the query; what becomes
    // of it is told to the requester.
    std::invoke(route, regions_.at(*name), query);
    return kx_p2p_success;
}

int client_manager_iot::get_id_online(const online_query& query) {
    return request(&session_iot_region::get_id_online, query);
}

int client_manager_iot::get_turn_server_addr(const relay_query& query) {
    return request(&session_iot_region::get_turn_server_addr, query);
}

int client_manager_iot::get_stun_server_addr(const punch_query& query) {
    return request(&session_iot_region::get_stun_server_addr, query);
}

void client_manager_iot::remove_session_base(std::uint32_t number, const std::string& device_id) {
    // Withdrawing does not depend on the running flag, and it never creates a region: where there
    // is none, nothing was filed.
    if (session_iot_region* region = find_region(device_id)) region->remove_session_base(number, device_id);
}

void client_manager_iot::remove_session_stun(std::uint32_t number, const std::string& device_id) {
    if (session_iot_region* region = find_region(device_id)) region->remove_session_stun(number, device_id);
}

void client_manager_iot::report_stun_log(const iot_punch::PunchState& report, const std::string& device_id) {
    if (session_iot* connection = ready_connection(device_id)) connection->report_stun_log(report);
}

void client_manager_iot::report_turn_log(const iot_turn::ReportLog& report, const std::string& device_id) {
    if (session_iot* connection = ready_connection(device_id)) connection->report_turn_log(report);
}

std::optional<std::chrono::milliseconds> client_manager_iot::start_punch_time(const std::string& device_id) const {
    const session_iot* connection = ready_connection(device_id);
    return connection != nullptr ? std::optional(connection->start_punch_time()) : std::nullopt;
}

session_iot_region* client_manager_iot::find_region(const std::string& device_id) const {
    // An id without a usable third character is treated like one whose region does not exist, and
    // both give null.
    const auto name = region_of(device_id);
    const auto found = name ? regions_.find(*name) : regions_.end();
    return found == regions_.end() ? nullptr : found->second.get();
}

session_iot* client_manager_iot::ready_connection(const std::string& device_id) const {
    const session_iot_region* region = running_ ? find_region(device_id) : nullptr;
    session_iot* connection = region != nullptr ? region->find_session_iot(device_id) : nullptr;
    // The pointer is not an owning one, so callers use it at once and do not keep it.
    return connection != nullptr && connection->is_ready() ? connection : nullptr;
}

}  // namespace kx_p2p
