#pragma once

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"

namespace kx::pseudo_tcp {

enum class generation_log { current, earlier };

/// Where the lines of an engine, a stream or a multiplexer go, and the conv they carry.
class ptcp_log {
public:
    explicit ptcp_log(generation_log generation, std::optional<std::uint32_t> conv = std::nullopt);

    generation_log generation() const { return generation_; }
    bool enabled() const { return holder_->enabled(log_level::info); }

    template <class... Args>
    void write(const log_site& site, fmt::format_string<const Args&...> format, const Args&... args) const noexcept {
        write_line(site, format, fmt::make_format_args(args...));
    }

private:
    void write_line(const log_site& site, fmt::string_view format, fmt::format_args args) const noexcept;

    generation_log generation_;
    log_holder* holder_;
    std::optional<std::uint32_t> conv_;
};

}  // namespace kx::pseudo_tcp

/// Logs through the `log_` in scope, and evaluates no argument while the level is off.
#define KX_PTCP_LOG(...)                                                             \
    do {                                                                             \
        if (log_.enabled()) log_.write({__FILE__, __LINE__, __func__}, __VA_ARGS__); \
    } while (false)
