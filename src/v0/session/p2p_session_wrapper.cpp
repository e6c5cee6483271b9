/*
 * Creates earlier-generation sessions and finds them again by handle until they are removed or
 * everything is shut down. init() builds the two managers, and make_session() passes both to each
 * new session, so before init() and after uninit() none can be made. One mutex guards the tables
 * and the managers; check_device_online() releases it while it waits.
 */
#include "v0/session/p2p_session_wrapper.h"

#include "common/immortal.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/signalling/client_manager_iot.h"

namespace kx_p2p {

p2p_session_wrapper& p2p_session_wrapper::instance() {
    static kx::immortal<p2p_session_wrapper> only;
    return *only;
}

p2p_session_wrapper::p2p_session_wrapper() {
    KX_LOG_TO(net_log, info, "v0   ", fmt::format("this:{}", fmt::ptr(this)), "<p2p_session_wrapper> create");
}

void p2p_session_wrapper::init() {
    kx::io_context& context = io_service_pool::instance().context();
    const std::lock_guard lock(mutex_);
    multicast_manager_ = std::make_shared<client_manager_multicast>(context);
    iot_manager_ = std::make_shared<client_manager_iot>(context);
    iot_manager_->start();
}

void p2p_session_wrapper::uninit() {
    const std::lock_guard lock(mutex_);
    for (const auto& entry : std::exchange(sessions_, {})) entry.second->uninit();
    for (const auto& session : std::exchange(temporaries_, {})) session->uninit();
    if (const auto manager = std::move(iot_manager_)) manager->stop();
    if (const auto manager = std::move(multicast_manager_)) manager->stop();
}

std::shared_ptr<p2p_session> p2p_session_wrapper::make_session() const {
    if (!iot_manager_) return nullptr;
    return std::make_shared<p2p_session>(io_service_pool::instance().context(), iot_manager_, multicast_manager_);
}

kx_p2p_session_handle p2p_session_wrapper::create_session() {
    const std::lock_guard lock(mutex_);
    auto session = make_session();
    // The counter starts at 1 and is raised first, so the first handle is 2, and 0 is left to mean
    // that no session was made.
    return session ? sessions_.emplace(++last_handle_, std::move(session)).first->first : 0;
}

std::shared_ptr<p2p_session> p2p_session_wrapper::get_session(kx_p2p_session_handle handle, bool remove) {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) return nullptr;
    // Removal takes the session out of the table without stopping it; the returned pointer keeps
    // it alive.
    return remove ? sessions_.extract(found).mapped() : found->second;
}

int p2p_session_wrapper::check_device_online(const char* json) {
    std::unique_lock lock(mutex_);
    const auto session = make_session();
    if (!session) return kx_p2p_app_stopped;
    // No handle leads to this session, so the set is how uninit() finds it and ends the wait
    // below.
    temporaries_.insert(session);
    // start_connect() blocks, and uninit() needs this mutex to reach the session, so holding it
    // would make a shutdown wait for the answer.
    lock.unlock();

    const int result = session->start_connect(json);
    session->stop_connect();
    lock.lock();
    // uninit() may have emptied the set meanwhile; erasing an absent entry does nothing.
    temporaries_.erase(session);
    return result;
}

}  // namespace kx_p2p
