#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "common/log.h"
#include "platform/platform.h"

namespace kx::pseudo_tcp {

enum class generation_log { current, earlier };

/// Writes the lines of one stream or multiplexer to its generation's logger.
class ptcp_log {
public:
    explicit ptcp_log(generation_log generation, std::optional<std::uint32_t> conv = {})
        : generation_(generation), conv_(conv) {}

    generation_log generation() const { return generation_; }
    bool enabled() const { return holder().enabled(log_level::info); }

    void write(const log_site& site, const std::string& message) const {
        const std::tm now = platform::local_time(std::time(nullptr));
        holder().write(site, log_level::info, generation_ == generation_log::current ? "sdk-ptcp" : "ptcp0", "",
                       "[{}/{} {}:{}:{}]<PTCP>[{}:{}]{} {}", now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
                       now.tm_sec, site.function, site.line, conv_ ? fmt::format("[conv={}]", *conv_) : "", message);
    }

private:
    log_holder& holder() const {
        if (generation_ == generation_log::current) return kx_p2p_v1::log::instance();
        return kx_p2p::net_log::instance();
    }

    generation_log generation_;
    std::optional<std::uint32_t> conv_;
};

}  // namespace kx::pseudo_tcp

#define KX_PTCP_LOG(...)                                                                          \
    do {                                                                                          \
        if (log_.enabled()) log_.write({__FILE__, __LINE__, __func__}, fmt::format(__VA_ARGS__)); \
    } while (false)
