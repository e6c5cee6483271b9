// The two process-wide loggers, and the macros through which everything logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kx {

/// Makes text that a peer, a service or a local process sent fit for one log line: its start, each byte outside
/// printable ASCII and each backslash written as `\xNN`, in at most `limit` bytes, then the whole length if it was
/// cut. Whatever the text holds, it can neither end the line, nor steer a terminal, nor fill the log.
std::string loggable(std::string_view text, std::size_t limit = 255);
/// The same for a text of `size` bytes of which `start` is at hand.
std::string loggable_start(std::string_view start, std::size_t size, std::size_t limit = 255);

enum class log_level { trace, debug, info, warn, error, critical, off };

struct log_site {
    const char* file;
    int line;
    const char* function;
};

/// Holds one logger from its start to its release. Any thread may log at any time; without a logger nothing is written.
class log_holder {
public:
    log_holder();
    log_holder(const log_holder&) = delete;
    log_holder& operator=(const log_holder&) = delete;
    ~log_holder();

    bool enabled(log_level level) const noexcept { return level >= level_.load(std::memory_order_relaxed); }

    /// Takes "trace", "debug", "info", "warn" or "error"; any other name changes nothing.
    void set_level(std::string_view name);
    void enable_console(bool enable);
    /// Writes what is queued and closes the file.
    void release();

    /// A `prefix` that is not empty goes in square brackets before the message.
    template <class... Args>
    void write(const log_site& site, log_level level, std::string_view tag, std::string_view prefix,
               fmt::format_string<const Args&...> format, const Args&... args) noexcept {
        write_record(site, level, tag, prefix, format, fmt::make_format_args(args...));
    }

    static void write_spdlog_failed(const std::exception& error) noexcept;

protected:
    struct settings {
        std::string name;
        std::string_view failure_tag;
        std::string file;
        std::size_t file_size_mb;
        std::size_t file_count;
        bool asynchronous;
    };
    void open(const settings& wanted);

private:
    struct backend;

    void write_record(const log_site& site, log_level level, std::string_view tag, std::string_view prefix,
                      fmt::string_view format, fmt::format_args args) noexcept;

    std::atomic<log_level> level_{log_level::off};
    std::shared_mutex mutex_;
    std::unique_ptr<backend> backend_;
};

}  // namespace kx

namespace kx_p2p {

/// The earlier generation's logger "p2pv0", which writes on the calling thread.
class net_log : public kx::log_holder {
public:
    static net_log& instance();
    net_log();

    void start(const std::string& file);

    /// 64 random hexadecimal digits that name this process to the earlier signalling service.
    const std::string& id() const { return id_; }

private:
    std::string id_;
};

/// The local time as "hh:mm:ss".
std::string get_time_string();

/// An address with its middle masked, as logs show it: "192***20_443".
std::string make_log_ip(std::string_view address, std::uint16_t port);

}  // namespace kx_p2p

namespace kx_p2p_v1 {

/// The logger "p2pv1" of the current generation and of the exports, which writes on a thread of its own.
class log : public kx::log_holder {
public:
    static log& instance();

    void start(const std::string& file, std::size_t size_mb, std::size_t count);
};

}  // namespace kx_p2p_v1

/// Evaluates neither `prefix` nor the arguments while `level` is switched off.
#define KX_LOG_TO(holder, level, tag, prefix, ...)                                                             \
    do {                                                                                                       \
        if (auto& kx_holder = holder::instance(); kx_holder.enabled(::kx::log_level::level)) {                 \
            kx_holder.write({__FILE__, __LINE__, __func__}, ::kx::log_level::level, tag, prefix, __VA_ARGS__); \
        }                                                                                                      \
    } while (false)

// Lines that belong to no object: the exports, the configuration, the workers and the caches.
#define KX_LOG_INFO(...) KX_LOG_TO(::kx_p2p_v1::log, info, "sdk-none", "", __VA_ARGS__)
#define KX_LOG_WARN(...) KX_LOG_TO(::kx_p2p_v1::log, warn, "sdk-none", "", __VA_ARGS__)
#define KX_LOG_ERROR(...) KX_LOG_TO(::kx_p2p_v1::log, error, "sdk-none", "", __VA_ARGS__)
