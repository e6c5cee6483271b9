#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "KXP2PLibrary.h"

namespace kx_p2p_v1 {

enum class session_version { earlier = 0, current = 1, unknown = 2 };

struct generation_choice {
    bool is_v1;
    /// The id has not settled: the choice is to be recorded with set_last_version(), so that the next one differs.
    bool alternating;
};

/// The process-wide settings and tables. Any thread may call any operation.
class global_config {
public:
    static global_config& instance();

    // Written by init before the workers start, and only read afterwards.
    std::uint32_t max_fd_number = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t relay_mode_timeout_seconds = 900;
    bool only_relay_mode = false;
    /// Empty when no cache file is to be read or written.
    std::string cache_directory;
    /// Rotated files that the current log keeps, which share the cache directory unless that is set apart.
    std::size_t log_file_number = 0;

    /// The local address of the latest signalling connection, which punch requests offer as a candidate.
    std::string local_ip() const;
    void set_local_ip(std::string address);

    std::string operator_plmn() const;
    void set_operator_plmn(std::string code);

    /// UDP ports that one punch attempt leaves to the next, whose NAT bindings may still be open.
    std::set<std::uint16_t> take_port_pool();
    void give_port_pool(std::set<std::uint16_t> ports);

    session_version get_p2p_session_version(kx_p2p_session_handle handle) const;
    void set_session_version(kx_p2p_session_handle handle, bool is_v1);
    void erase_session_version(kx_p2p_session_handle handle);

    generation_choice choose_version(const std::string& did) const;
    void set_last_version(const std::string& did, bool is_v1);
    /// The earlier service has reported the device online.
    void settle_on_earlier_version(const std::string& did);
    /// The earlier service has reported the device offline.
    void unsettle_version(const std::string& did);

private:
    mutable std::mutex config_mutex_;
    std::string local_ip_;

    mutable std::mutex plmn_mutex_;
    std::string operator_plmn_;

    std::mutex port_mutex_;
    std::set<std::uint16_t> port_pool_;

    mutable std::mutex handles_mutex_;
    std::map<kx_p2p_session_handle, bool> session_versions_;
    std::map<std::string, bool> settled_versions_;
    std::map<std::string, bool> last_versions_;
};

}  // namespace kx_p2p_v1
