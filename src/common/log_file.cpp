#include "common/log_file.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace kx {
namespace {

std::string shown(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return loggable({reinterpret_cast<const char*>(name.data()), name.size()});
}

/// The directory `path`, judged, with what is missing of it made a name at a time inside what was judged before, so
/// that no link on the way is followed unjudged.
platform::opened_directory make_directories(const std::filesystem::path& path) {
    platform::opened_directory opened = platform::open_own_directory(path);
    if (opened.directory.is_open() || !path.has_parent_path() || !path.has_filename()) return opened;
    platform::opened_directory above = make_directories(path.parent_path());
    if (!above.directory.is_open()) return above;
    above.directory.make_directory(path.filename());
    return platform::open_own_directory(path);
}

/// The directory of the log file `path`, made when it is missing.
platform::opened_directory directory_of(const std::filesystem::path& path) {
    platform::opened_directory opened = make_directories(path.has_parent_path() ? path.parent_path() : ".");
    if (!opened.directory.is_open() && opened.refusal.empty()) opened.refusal = "its directory cannot be opened";
    return opened;
}

/// The file at `path` as this user's own to append to, or why not.
platform::opened_file claim(const platform::opened_directory& place, const std::filesystem::path& path) {
    if (!place.directory.is_open()) return {{}, place.refusal};
    platform::opened_file opened = place.directory.open(path.filename(), platform::file_use::append);
    if (opened.refusal.empty() && !opened.file.is_open()) opened.refusal = "cannot be opened";
    return opened;
}

}  // namespace

log_file_sink::log_file_sink(std::filesystem::path file, std::uint64_t max_size, std::size_t count,
                             std::string_view tag)
    : file_name_(std::move(file)), max_size_(max_size), count_(std::max<std::size_t>(count, 1)), tag_(tag) {
    platform::opened_file opened = claim(directory_of(file_name_), file_name_);
    if (!opened.refusal.empty()) throw spdlog::spdlog_ex(fmt::format("{}, {}", shown(file_name_), opened.refusal));
    file_ = std::move(opened.file);
    size_ = file_.size();
}

std::filesystem::path log_file_sink::slot(const std::filesystem::path& file, std::size_t index) {
    if (index == 0) return file;
    using native = std::filesystem::path::string_type;
    static const native separators{std::filesystem::path::preferred_separator, '/'};
    const native& name = file.native();
    native stem = name;
    native extension;
    // A dot that starts a name, or ends the text, begins no extension.
    const std::size_t dot = name.rfind('.');
    const std::size_t separator = name.find_last_of(separators);
    if (dot != native::npos && dot != 0 && dot + 1 != name.size() &&
        (separator == native::npos || separator + 1 < dot)) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    return stem + std::filesystem::path("." + std::to_string(index)).native() + extension;
}

void log_file_sink::sink_it_(const spdlog::details::log_msg& record) {
    if (!file_.is_open() && !claim_again()) return;
    spdlog::memory_buf_t line;
    formatter_->format(record, line);
    // Only a file that holds something is rotated, so that a full disk does not rotate on every record.
    if (size_ + line.size() > max_size_ && file_.size() > 0) {
        rotate();
        if (!file_.is_open()) return;
    }
    // A full disk, say: the file is let go, as a refused one is, rather than failing on every record.
    if (!file_.write({line.data(), line.size()})) return stop("cannot be written");
    size_ += line.size();
    warned_ = false;
}

bool log_file_sink::claim_again() {
    const clock::time_point now = clock::now();
    if (now < next_claim_) return false;
    platform::opened_file opened = claim(directory_of(file_name_), file_name_);
    if (!opened.refusal.empty()) {
        next_claim_ = now + claim_interval;
        return false;
    }
    file_ = std::move(opened.file);
    size_ = file_.size();
    return true;
}

void log_file_sink::rotate() {
    // The slots are moved inside the directory that was judged, so that no name there can steer a rename elsewhere.
    const platform::opened_directory place = directory_of(file_name_);
    if (!place.directory.is_open()) return stop(place.refusal);
    const std::filesystem::path parent = file_name_.has_parent_path() ? file_name_.parent_path() : ".";
    for (std::size_t index = count_; index > 0; --index) {
        const std::filesystem::path from = slot(file_name_, index - 1).filename();
        const std::filesystem::path to = slot(file_name_, index).filename();
        if (!place.directory.holds(from)) continue;
        {
            // A second name of the same file at `to` would make the rename do nothing.
            const platform::opened_file old = place.directory.open(to, platform::file_use::read);
            place.directory.remove(to, old.file);
        }
        if (place.directory.replace(from, to)) continue;
        if (index == 1) return stop(fmt::format("cannot rename it to {}", shown(parent / to)));
        // Whatever holds a later slot, an older file of ours that cannot move there is given up, rather than the log.
        const platform::opened_file older = place.directory.open(from, platform::file_use::read);
        place.directory.remove(from, older.file);
    }
    platform::opened_file opened = claim(place, file_name_);
    if (!opened.refusal.empty()) return stop(opened.refusal);
    file_ = std::move(opened.file);
    size_ = file_.size();
}

void log_file_sink::stop(std::string_view why) {
    if (!warned_) {
        warned_ = true;
        const std::string text =
            fmt::format("[{} {} {}] [warn ] <log_file>, {}, file:{}, records are dropped until it can be claimed again",
                        tag_, platform::process_id(), platform::thread_id(), why, shown(file_name_));
        const spdlog::details::log_msg warning(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::warn,
                                               spdlog::string_view_t(text.data(), text.size()));
        spdlog::memory_buf_t line;
        formatter_->format(warning, line);
        // The file at hand is the one that was just rotated, where a reader looks for what came next.
        file_.write({line.data(), line.size()});
        platform::debug_output({line.data(), line.size()});
    }
    file_ = {};
    next_claim_ = clock::now() + claim_interval;
}

}  // namespace kx
