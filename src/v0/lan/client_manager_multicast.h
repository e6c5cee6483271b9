#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "v0/lan/multicast_session.h"

namespace kx_p2p {

/// The process's searches for devices on the local network. Discovery is switched off: nothing starts this manager or
/// gives it a sender, so a search is only filed until its session withdraws it.
///
/// stop() may be called from any thread; all else runs on the worker.
class client_manager_multicast final : public worker_object {
public:
    explicit client_manager_multicast(kx::io_context& context);
    ~client_manager_multicast() override;

    void stop();

    /// A session's first search is kept.
    void search_one_id(std::weak_ptr<p2p_session_base> requester, std::uint32_t number, const std::string& device_id);
    void remove_session_base(std::uint32_t number);

    const std::map<std::uint32_t, search_request>& pending() const { return pending_; }

private:
    std::atomic<bool> running_{false};
    std::vector<std::shared_ptr<multicast_session>> senders_;
    std::map<std::uint32_t, search_request> pending_;
};

}  // namespace kx_p2p
