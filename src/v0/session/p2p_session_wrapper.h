#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "v0/session/p2p_session.h"

namespace kx_p2p {

/// The process's earlier-generation sessions, and the two managers that they share. Any thread may call any operation.
class p2p_session_wrapper {
public:
    static p2p_session_wrapper& instance();
    p2p_session_wrapper();

    /// The worker must be running from here until after uninit().
    void init();
    /// Stops and forgets every session, so that no call is left waiting, and then the managers.
    void uninit();

    /// Returns the handle, or 0 unless initialised.
    kx_p2p_session_handle create_session();
    /// Empty for an unknown handle.
    std::shared_ptr<p2p_session> get_session(kx_p2p_session_handle handle, bool remove);

    /// Waits for the connect result of a session that lives only for this call.
    int check_device_online(const char* json);

private:
    /// The mutex is held.
    std::shared_ptr<p2p_session> make_session() const;

    std::mutex mutex_;
    kx_p2p_session_handle last_handle_ = 1;
    std::map<kx_p2p_session_handle, std::shared_ptr<p2p_session>> sessions_;
    std::set<std::shared_ptr<p2p_session>> temporaries_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    std::shared_ptr<client_manager_multicast> multicast_manager_;
};

}  // namespace kx_p2p
