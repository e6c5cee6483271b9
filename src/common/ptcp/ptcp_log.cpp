/*
 * Formats one log line from the local time, the call site, an optional conv and the caller's text,
 * and hands it to the log holder picked by generation at construction.
 */
#include "common/ptcp/ptcp_log.h"

#include <ctime>
#include <exception>
#include <string>

#include "platform/platform.h"

namespace kx::pseudo_tcp {
namespace {

log_holder& holder_of(generation_log generation) {
    if (generation == generation_log::current) return kx_p2p_v1::log::instance();
    return kx_p2p::net_log::instance();
}

}  // namespace

ptcp_log::ptcp_log(generation_log generation, std::optional<std::uint32_t> conv)
    : generation_(generation), holder_(&holder_of(generation)), conv_(conv) {}

// The caller's text is formatted first and passed on as an argument, so braces in the result are
// not parsed again. A formatting error must be caught here, since an exception leaving a noexcept
// function ends the process.
void ptcp_log::write_line(const log_site& site, fmt::string_view format, fmt::format_args args) const noexcept {
    try {
        const std::tm now = platform::local_time(std::time(nullptr));
        const std::string conv = conv_ ? fmt::format("[conv={}]", *conv_) : "";
        holder_->write(site, log_level::info, generation_ == generation_log::current ? "sdk-ptcp" : "ptcp0", "",
                       "[{}/{} {}:{}:{}]<PTCP>[{}:{}]{} {}", now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
                       now.tm_sec, site.function, site.line, conv, fmt::vformat(format, args));
    } catch (const std::exception& error) {
        log_holder::write_spdlog_failed(error);
    }
}

}  // namespace kx::pseudo_tcp
