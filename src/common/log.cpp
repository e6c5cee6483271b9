#include "common/log.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include <openssl/rand.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "common/immortal.h"
#include "common/log_file.h"
#include "platform/platform.h"

namespace kx {
namespace {

constexpr std::size_t queued_records = 2048;
constexpr std::size_t mebibyte = std::size_t{1} << 20;

constexpr std::array<std::string_view, 7> shown_levels = {"trace", "debug", "info ", "warn ",
                                                          "error", "criti", "off  "};
constexpr std::array<std::string_view, 5> settable_levels = {"trace", "debug", "info", "warn", "error"};

class debugger_sink final : public spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& record) override {
        spdlog::memory_buf_t line;
        formatter_->format(record, line);
        platform::debug_output({line.data(), line.size()});
    }
    void flush_() override {}
};

}  // namespace

std::string loggable(std::string_view text, std::size_t limit) {
    return loggable_start(text, text.size(), limit);
}

std::string loggable_start(std::string_view start, std::size_t size, std::size_t limit) {
    constexpr std::size_t escaped_size = 4;
    std::string line;
    line.reserve(std::min(start.size(), limit) + 24);
    std::size_t taken = 0;
    for (; taken < start.size(); ++taken) {
        const auto byte = static_cast<unsigned char>(start[taken]);
        const bool escaped = byte < 0x20 || byte >= 0x7f || byte == '\\';
        if (line.size() + (escaped ? escaped_size : 1) > limit) break;
        if (escaped) {
            fmt::format_to(std::back_inserter(line), "\\x{:02x}", byte);
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
    if (taken < size) fmt::format_to(std::back_inserter(line), "...({} bytes)", size);
    return line;
}

/// Nothing here enters spdlog's registry: the holder alone owns the logger and its thread.
struct log_holder::backend {
    std::shared_ptr<debugger_sink> console = std::make_shared<debugger_sink>();
    std::shared_ptr<spdlog::details::thread_pool> writer;
    std::shared_ptr<spdlog::logger> logger;
};

log_holder::log_holder() = default;
log_holder::~log_holder() = default;

void log_holder::open(const settings& wanted) {
    auto made = std::make_unique<backend>();
    std::vector<spdlog::sink_ptr> sinks{made->console};
    std::string failure;
    try {
        if (!wanted.file.empty()) {
            sinks.push_back(std::make_shared<log_file_sink>(platform::file_path(wanted.file),
                                                            wanted.file_size_mb * mebibyte, wanted.file_count,
                                                            wanted.failure_tag));
        }
    } catch (const spdlog::spdlog_ex& error) {
        failure = error.what();
    }

    if (wanted.asynchronous) {
        made->writer = std::make_shared<spdlog::details::thread_pool>(queued_records, 1);
        made->logger = std::make_shared<spdlog::async_logger>(wanted.name, sinks.begin(), sinks.end(), made->writer,
                                                              spdlog::async_overflow_policy::block);
        made->logger->flush_on(spdlog::level::info);
    } else {
        made->logger = std::make_shared<spdlog::logger>(wanted.name, sinks.begin(), sinks.end());
    }
    made->logger->set_level(spdlog::level::trace);
    made->logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S.%e] %v",
                                                                            spdlog::pattern_time_type::local, "\r\n"));
    made->logger->set_error_handler([](const std::string& text) { write_spdlog_failed(spdlog::spdlog_ex(text)); });
    {
        const std::lock_guard lock(mutex_);
        backend_ = std::move(made);
        level_ = log_level::info;
    }
    if (!failure.empty()) {
        write({__FILE__, __LINE__, __func__}, log_level::error, wanted.failure_tag, "",
              "error: init spdlog failed:{}\n", failure);
    }
}

void log_holder::set_level(std::string_view name) {
    const auto found = std::find(settable_levels.begin(), settable_levels.end(), name);
    const std::shared_lock lock(mutex_);
    if (backend_ && found != settable_levels.end()) level_ = static_cast<log_level>(found - settable_levels.begin());
}

void log_holder::enable_console(bool enable) {
    const std::shared_lock lock(mutex_);
    if (backend_) backend_->console->set_level(enable ? spdlog::level::info : spdlog::level::off);
}

void log_holder::release() {
    level_ = log_level::off;
    const std::lock_guard lock(mutex_);
    backend_.reset();
}

void log_holder::write_record(const log_site& site, log_level level, std::string_view tag, std::string_view prefix,
                              fmt::string_view format, fmt::format_args args) noexcept {
    try {
        fmt::memory_buffer text;
        const auto out = fmt::appender(text);
        if (!tag.empty()) fmt::format_to(out, "[{} {} {}] ", tag, platform::process_id(), platform::thread_id());
        fmt::format_to(out, "[{}] ", shown_levels[static_cast<std::size_t>(level)]);
        if (!prefix.empty()) fmt::format_to(out, "[{}]{}", prefix, format.size() > 0 && format[0] == ',' ? "" : " ");
        fmt::vformat_to(out, format, args);

        const std::shared_lock lock(mutex_);
        if (!backend_) return;
        backend_->logger->log({site.file, site.line, site.function}, static_cast<spdlog::level::level_enum>(level),
                              spdlog::string_view_t(text.data(), text.size()));
    } catch (const std::exception& error) {
        write_spdlog_failed(error);
    }
}

void log_holder::write_spdlog_failed(const std::exception& error) noexcept {
    // The failure may have been a lack of memory, so this takes none.
    std::array<char, 512> line{};
    const auto written = fmt::format_to_n(line.data(), line.size(), "error: write spdlog failed:{}\n", error.what());
    platform::debug_output({line.data(), std::min(written.size, line.size())});
}

}  // namespace kx

namespace kx_p2p {

net_log& net_log::instance() {
    static kx::immortal<net_log> holder;
    return *holder;
}

net_log::net_log() {
    std::array<unsigned char, 32> random{};
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    id_ = fmt::format("{:02X}", fmt::join(random, ""));
}

void net_log::start(const std::string& file) {
    open({.name = "p2pv0", .failure_tag = "p2pv0", .file = file, .file_size_mb = 20, .file_count = 3});
}

std::string get_time_string() {
    const std::tm now = kx::platform::local_time(std::time(nullptr));
    return fmt::format("{:02}:{:02}:{:02}", now.tm_hour, now.tm_min, now.tm_sec);
}

std::string make_log_ip(std::string_view address, std::uint16_t port) {
    const std::size_t first = address.find('.');
    const std::size_t last = address.rfind('.');
    if (first == last) return fmt::format("null_{}", port);
    // The address may be a host name that a service named, so what is kept of it is shown as any outside text.
    return fmt::format("{}***{}_{}", kx::loggable(address.substr(0, first)), kx::loggable(address.substr(last + 1)),
                       port);
}

}  // namespace kx_p2p

namespace kx_p2p_v1 {

log& log::instance() {
    static kx::immortal<log> holder;
    return *holder;
}

void log::start(const std::string& file, std::size_t size_mb, std::size_t count) {
    open({.name = "p2pv1",
          .failure_tag = "none",
          .file = file,
          .file_size_mb = size_mb,
          .file_count = count,
          .asynchronous = true});
}

}  // namespace kx_p2p_v1
