#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace kx::api {

/// What the JSON text of init asks for, with the defaults filled in.
struct init_config {
    /// Both empty when there are to be no log files.
    std::string earlier_log_file;
    std::string current_log_file;
    std::string log_level = "info";
    std::size_t log_file_size_mb = 20;
    std::size_t log_file_number = 3;

    std::string cache_directory;
    std::uint32_t max_fd_number = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t relay_mode_timeout_seconds = 900;
    bool only_relay_mode = false;

    /// Device-id prefix to router address.
    std::map<std::string, std::string> routers;
};

/// A null text gives the defaults. Empty for a text that does not parse or has the wrong shape.
std::optional<init_config> parse_init_config(const char* json);

}  // namespace kx::api
