#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "v1/common/session_https.h"

namespace kx_p2p_v1 {

/// The router of one device-id prefix, and the fetching of its region list.
class session_iot_prefix {
public:
    session_iot_prefix(io_context& context, std::string router);
    session_iot_prefix(const session_iot_prefix&) = delete;
    session_iot_prefix& operator=(const session_iot_prefix&) = delete;

    const std::string& router() const { return router_; }

    /// Calls `proceed` with the router's regions, at once or after a stale list has been fetched again. A failed fetch
    /// goes on with the old or the default list.
    void start_get_area_list(std::function<void(const std::vector<std::string>& regions)> proceed);

    /// Ends a fetch and forgets those who wait for it.
    void clear();

private:
    const std::string& desc() const { return desc_; }
    void handle_answer(const std::string& url, int code, const std::string& text);

    io_context& context_;
    std::string router_;
    std::string desc_;
    std::shared_ptr<session_https> request_;
    std::vector<std::function<void(const std::vector<std::string>&)>> waiting_;
};

}  // namespace kx_p2p_v1
