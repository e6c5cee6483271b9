// The rotating file under each logger.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "platform/platform.h"

namespace kx {

/// Writes records only through the file that it claimed for them with platform::open_own_file(), and names a file only
/// to rotate it or to claim it: a name can be swapped between a look at it and an open, an open file cannot. The
/// directory is resolved once, with what is missing of it made a name at a time inside ones that were judged, and held
/// open, so that a host that changes its working directory neither moves nor splits the log.
///
/// When a record would take the file past `max_size`, the rotated files move up one slot ("p2p.log" becomes
/// "p2p.1.log"), the one past `count` goes, and a new file is claimed; an older file that cannot move to its slot goes
/// too. The size is the file's own, and before each record the name is looked at again, so that processes that share
/// the log rotate it in turn and each claims the name again once another has moved it away.
///
/// While the file cannot move to the first slot it grows on, with one warning, as far as the log's files may take
/// together, and is then cut short in place. When a claim is refused, one warning goes to the end of the file at hand
/// and to the debugger output. What a failed write put in of its record is taken back, or, where another process
/// appended meanwhile, its line is ended, so that no record continues a torn one. Records are then dropped at the cost
/// of a look at the clock and counted; a second later, and each second after that, the file is tried again, and the
/// first record that goes in says how many were dropped.
class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using clock = std::chrono::steady_clock;
    static constexpr clock::duration claim_interval = std::chrono::seconds(1);

    /// Throws spdlog::spdlog_ex, with the reason, when the file cannot be claimed. Keeps at least one rotated file.
    /// `tag` stands in the sink's own warnings as the module tag.
    log_file_sink(std::filesystem::path file, std::uint64_t max_size, std::size_t count, std::string_view tag);

    /// `file` with `index` before its extension, as in "p2p.2.log"; with a 0, `file` itself.
    static std::filesystem::path slot(const std::filesystem::path& file, std::size_t index);

private:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

    /// Whether records may go to the file now; tries it again once a second has passed since it failed.
    bool ready();
    /// Claims the name again when it no longer leads to the file at hand.
    bool keep_name();
    /// Makes room for `size` more bytes: rotates, or, while the log cannot rotate, grows on as far as it may. Returns
    /// the size of the file at hand.
    std::uint64_t make_room(std::uint64_t size);
    /// False when the file could not move away now.
    bool rotate();
    bool move_slots() const;
    bool claim();
    void take(platform::own_file file);
    /// Writes `bytes` whole, or takes back what went in of them; false when they did not go in. `start` is the file's
    /// size not long before, as far as this sink knows.
    bool put(std::string_view bytes, std::uint64_t start);
    bool put(std::string_view bytes);
    /// Drops the record at hand and those of the next second, and says why unless it has said so since the last record
    /// that it wrote.
    void drop(std::string_view why);
    /// Lets the file go, and says why as drop() does, in the file at hand as well.
    void stop(std::string_view why);
    /// The sink's own record "<log_file>, `what`, file:..., `then`".
    spdlog::memory_buf_t warning(std::string_view what, std::string_view then) const;

    const std::filesystem::path file_name_;
    /// The file's name in `directory_`.
    const std::filesystem::path name_;
    const std::uint64_t max_size_;
    const std::size_t count_;
    const std::string_view tag_;
    platform::own_directory directory_;
    platform::own_file file_;
    /// Whether the name was the file itself when it was claimed, rather than a link to it.
    bool named_directly_ = false;
    /// While the file is not to be written: when to try it again.
    std::optional<clock::time_point> retry_at_;
    /// When to look through a link at the name again.
    clock::time_point next_look_{};
    /// While the first slot is held: when to try to rotate again.
    clock::time_point next_rotation_{};
    std::uint64_t dropped_ = 0;
    /// What a write cut short left at the end of the file: the start of a line that no line end closes.
    bool torn_ = false;
    bool warned_ = false;
    /// Whether it has said that the file cannot move to its first slot since the file last moved.
    bool stuck_ = false;
};

}  // namespace kx
