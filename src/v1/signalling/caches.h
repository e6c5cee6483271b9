// What the signalling manager remembers across restarts of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kx_p2p_v1 {

/// When a complex punch attempt was last released. Such attempts burden NATs, so restarting must not lift their pacing.
class complex_stun_cache {
public:
    static complex_stun_cache& instance();

    std::chrono::system_clock::time_point time() const;

    void read_from_cache_file();
    /// Makes the time now.
    void write_to_cache_file();

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point time_;
};

struct region_list {
    std::vector<std::string> regions;
    /// The list should be fetched again.
    bool stale;
};

/// The regions of each router, in which a zero id is sought.
class regions_cache {
public:
    static regions_cache& instance();

    /// Stores the service's answer and, unless that came from a file, writes the file.
    void init_cache(const std::string& router, std::string_view text, bool from_file);

    /// A router without a list gets the default one.
    region_list get_regions(const std::string& router) const;

    void read_from_cache_file();

private:
    struct entry {
        /// Seconds since 1970.
        std::int64_t time;
        std::chrono::hours refresh;
        std::vector<std::string> regions;
    };

    mutable std::mutex mutex_;
    std::map<std::string, entry> entries_;
};

}  // namespace kx_p2p_v1
