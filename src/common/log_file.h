// The rotating file under each logger.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "platform/platform.h"

namespace kx {

/// Writes records only through the file that it claimed for them with platform::open_own_file(), and names a file only
/// to rotate it or to claim it: a name can be swapped between a look at it and an open, an open file cannot.
///
/// When a record would take the file past `max_size`, the rotated files move up one slot ("p2p.log" becomes
/// "p2p.1.log"), the one past `count` goes, and a new file is claimed; an older file that cannot move to its slot goes
/// too. When that claim is refused, the file cannot move to the first slot, or a record cannot be written, one warning
/// goes to the end of the file at hand and to the debugger output; records are then dropped at the cost of a look at
/// the clock, and the name is claimed again a second later, and each second after that. Missing directories on the way
/// are made only inside ones that were judged.
class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using clock = std::chrono::steady_clock;
    static constexpr clock::duration claim_interval = std::chrono::seconds(1);

    /// Throws spdlog::spdlog_ex, with the reason, when the file cannot be claimed. Keeps at least one rotated file.
    /// `tag` stands in the sink's own warning as the module tag.
    log_file_sink(std::filesystem::path file, std::uint64_t max_size, std::size_t count, std::string_view tag);

    /// `file` with `index` before its extension, as in "p2p.2.log"; with a 0, `file` itself.
    static std::filesystem::path slot(const std::filesystem::path& file, std::size_t index);

private:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

    bool claim_again();
    void rotate();
    /// Lets the file go, and says why unless it has said so since the last record that it wrote.
    void stop(std::string_view why);

    const std::filesystem::path file_name_;
    const std::uint64_t max_size_;
    const std::size_t count_;
    const std::string_view tag_;
    platform::own_file file_;
    std::uint64_t size_ = 0;
    clock::time_point next_claim_{};
    bool warned_ = false;
};

}  // namespace kx
