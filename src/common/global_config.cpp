#include "common/global_config.h"

#include <utility>

#include "common/immortal.h"
#include "common/log.h"

namespace kx_p2p_v1 {

global_config& global_config::instance() {
    static kx::immortal<global_config> config;
    return *config;
}

std::string global_config::local_ip() const {
    const std::lock_guard lock(config_mutex_);
    return local_ip_;
}

void global_config::set_local_ip(std::string address) {
    const std::lock_guard lock(config_mutex_);
    local_ip_ = std::move(address);
}

std::string global_config::operator_plmn() const {
    const std::lock_guard lock(plmn_mutex_);
    return operator_plmn_;
}

void global_config::set_operator_plmn(std::string code) {
    const std::lock_guard lock(plmn_mutex_);
    operator_plmn_ = std::move(code);
}

std::set<std::uint16_t> global_config::take_port_pool() {
    const std::lock_guard lock(port_mutex_);
    return std::exchange(port_pool_, {});
}

void global_config::give_port_pool(std::set<std::uint16_t> ports) {
    const std::lock_guard lock(port_mutex_);
    if (!ports.empty()) port_pool_ = std::move(ports);
}

session_version global_config::get_p2p_session_version(kx_p2p_session_handle handle) const {
    {
        const std::lock_guard lock(handles_mutex_);
        const auto found = session_versions_.find(handle);
        if (found != session_versions_.end())
            return found->second ? session_version::current : session_version::earlier;
    }
    KX_LOG_ERROR("===<get_p2p_session_version>, not_found_for_{}", handle);
    return session_version::unknown;
}

void global_config::set_session_version(kx_p2p_session_handle handle, bool is_v1) {
    const std::lock_guard lock(handles_mutex_);
    session_versions_[handle] = is_v1;
}

void global_config::erase_session_version(kx_p2p_session_handle handle) {
    const std::lock_guard lock(handles_mutex_);
    session_versions_.erase(handle);
}

generation_choice global_config::choose_version(const std::string& did) const {
    if (!did.starts_with("qd")) return {.is_v1 = true, .alternating = false};

    const std::lock_guard lock(handles_mutex_);
    if (const auto settled = settled_versions_.find(did); settled != settled_versions_.end()) {
        return {.is_v1 = settled->second, .alternating = false};
    }
    const auto last = last_versions_.find(did);
    return {.is_v1 = last == last_versions_.end() || !last->second, .alternating = true};
}

void global_config::set_last_version(const std::string& did, bool is_v1) {
    const std::lock_guard lock(handles_mutex_);
    last_versions_[did] = is_v1;
}

void global_config::settle_on_earlier_version(const std::string& did) {
    const std::lock_guard lock(handles_mutex_);
    settled_versions_[did] = false;
}

void global_config::unsettle_version(const std::string& did) {
    const std::lock_guard lock(handles_mutex_);
    if (const auto settled = settled_versions_.extract(did)) last_versions_[did] = settled.mapped();
}

}  // namespace kx_p2p_v1
