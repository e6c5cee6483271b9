#include "common/log_file.h"

#include <algorithm>
#include <iterator>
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
/// that no link on the way is followed unjudged. A relative path is made from the working directory, as an absolute
/// one is from the root.
platform::opened_directory make_directories(const std::filesystem::path& path) {
    platform::opened_directory opened = platform::open_own_directory(path);
    if (opened.directory.is_open() || path == "." || path == path.root_path()) return opened;
    platform::opened_directory above = make_directories(path.has_parent_path() ? path.parent_path() : ".");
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

/// The file `name` in `place` as this user's own to append to, or why not.
platform::opened_file claim_in(const platform::own_directory& place, const std::filesystem::path& name) {
    platform::opened_file opened = place.open(name, platform::file_use::append);
    if (opened.refusal.empty() && !opened.file.is_open()) opened.refusal = "cannot be opened";
    return opened;
}

/// The bytes that end the record `line`.
std::string_view line_end(std::string_view line) {
    const std::size_t last = line.find_last_not_of("\r\n");
    return line.substr(last == std::string_view::npos ? 0 : last + 1);
}

}  // namespace

log_file_sink::log_file_sink(std::filesystem::path file, std::uint64_t max_size, std::size_t count,
                             std::string_view tag)
    : file_name_(std::move(file)),
      name_(file_name_.filename()),
      max_size_(max_size),
      count_(std::max<std::size_t>(count, 1)),
      tag_(tag) {
    platform::opened_directory place = directory_of(file_name_);
    platform::opened_file opened =
        place.refusal.empty() ? claim_in(place.directory, name_) : platform::opened_file{{}, std::move(place.refusal)};
    if (!opened.refusal.empty()) throw spdlog::spdlog_ex(fmt::format("{}, {}", shown(file_name_), opened.refusal));
    directory_ = std::move(place.directory);
    take(std::move(opened.file));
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
    if (!ready() || !keep_name()) {
        ++dropped_;
        return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(record, line);
    std::uint64_t end = make_room(line.size());
    if (!file_.is_open()) {
        ++dropped_;
        return;
    }
    if (dropped_ > 0) {
        const spdlog::memory_buf_t notice = warning(fmt::format("{} records were dropped", dropped_), {});
        if (!put({notice.data(), notice.size()}, end)) return drop("cannot be written");
        dropped_ = 0;
        end += notice.size();
    }
    if (!put({line.data(), line.size()}, end)) return drop("cannot be written");
    warned_ = false;
}

bool log_file_sink::ready() {
    if (!retry_at_) return true;
    if (clock::now() < *retry_at_) return false;
    retry_at_.reset();
    return file_.is_open() || claim();
}

bool log_file_sink::keep_name() {
    // A link at the name is looked through again only each second, since that takes a walk.
    const bool kept = named_directly_ ? directory_.names(name_, file_) : clock::now() < next_look_;
    return kept || claim();
}

std::uint64_t log_file_sink::make_room(std::uint64_t size) {
    const std::uint64_t held = file_.size();
    // Only a file that holds something is rotated, so that a record larger than a file rotates no empty one.
    if (held + size <= max_size_ || held == 0) return held;
    if (clock::now() >= next_rotation_ && rotate()) return file_.size();
    // What the log's files may take on the disk together, in the one file that there is.
    if (held + size > max_size_ * (count_ + 1) && file_.truncate(0)) {
        torn_ = false;
        const spdlog::memory_buf_t cut = warning("cut short in place", "since it could not rotate");
        put({cut.data(), cut.size()});
        platform::debug_output({cut.data(), cut.size()});
    }
    return file_.size();
}

bool log_file_sink::rotate() {
    // Processes that share the log rotate it one at a time: the lock, and the name looked at again under it, keep a
    // second one from moving the files on again once the first has moved them. A lock that another process holds
    // meanwhile means that it is rotating.
    if (!file_.try_lock()) return false;
    if (named_directly_ && !directory_.names(name_, file_)) {
        file_.unlock();
        claim();
        return true;
    }
    if (!move_slots()) {
        file_.unlock();
        next_rotation_ = clock::now() + claim_interval;
        if (!stuck_) {
            stuck_ = true;
            const spdlog::memory_buf_t stuck =
                warning(fmt::format("cannot rename it to {}", shown(slot(file_name_, 1))), "it grows on until it can");
            put({stuck.data(), stuck.size()});
            platform::debug_output({stuck.data(), stuck.size()});
        }
        return false;
    }
    stuck_ = false;
    // The file that moved, and its lock with it, goes once the new one is claimed.
    claim();
    return true;
}

bool log_file_sink::move_slots() const {
    // The slots are moved inside the directory that was judged, so that no name there can steer a rename elsewhere.
    for (std::size_t index = count_; index > 0; --index) {
        const std::filesystem::path from = slot(name_, index - 1);
        const std::filesystem::path to = slot(name_, index);
        if (!directory_.holds(from)) continue;
        {
            // A second name of the same file at `to` would make the rename do nothing.
            const platform::opened_file old = directory_.open(to, platform::file_use::read);
            directory_.remove(to, old.file);
        }
        if (directory_.replace(from, to)) continue;
        if (index == 1) return false;
        // Whatever holds a later slot, an older file of ours that cannot move there is given up, rather than the log.
        const platform::opened_file older = directory_.open(from, platform::file_use::read);
        directory_.remove(from, older.file);
    }
    return true;
}

bool log_file_sink::claim() {
    platform::opened_file opened = claim_in(directory_, name_);
    if (!opened.refusal.empty()) {
        stop(opened.refusal);
        return false;
    }
    take(std::move(opened.file));
    return true;
}

void log_file_sink::take(platform::own_file file) {
    file_ = std::move(file);
    torn_ = false;
    named_directly_ = directory_.names(name_, file_);
    next_look_ = clock::now() + claim_interval;
}

bool log_file_sink::put(std::string_view bytes) {
    return put(bytes, file_.size());
}

bool log_file_sink::put(std::string_view bytes, std::uint64_t start) {
    const std::string_view end = line_end(bytes);
    if (torn_) {
        if (file_.append(end) != end.size()) return false;
        start += end.size();
        torn_ = false;
    }
    const std::size_t written = file_.append(bytes);
    if (written == bytes.size()) return true;
    // What another process appended since `start` is not cut with it: the torn line is ended instead.
    const bool alone = file_.size() == start + written;
    if (written > 0 && !(alone && file_.truncate(start))) torn_ = file_.append(end) != end.size();
    return false;
}

void log_file_sink::drop(std::string_view why) {
    ++dropped_;
    if (!warned_) {
        warned_ = true;
        const spdlog::memory_buf_t line = warning(why, "records are dropped and counted until it can be");
        platform::debug_output({line.data(), line.size()});
    }
    retry_at_ = clock::now() + claim_interval;
}

void log_file_sink::stop(std::string_view why) {
    if (!warned_) {
        warned_ = true;
        const spdlog::memory_buf_t line = warning(why, "records are dropped until it can be claimed again");
        // The file at hand is the one that was just rotated, where a reader looks for what came next.
        put({line.data(), line.size()});
        platform::debug_output({line.data(), line.size()});
    }
    file_ = {};
    retry_at_ = clock::now() + claim_interval;
}

spdlog::memory_buf_t log_file_sink::warning(std::string_view what, std::string_view then) const {
    std::string text = fmt::format("[{} {} {}] [warn ] <log_file>, {}, file:{}", tag_, platform::process_id(),
                                   platform::thread_id(), what, shown(file_name_));
    if (!then.empty()) fmt::format_to(std::back_inserter(text), ", {}", then);
    const spdlog::details::log_msg record(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::warn,
                                          spdlog::string_view_t(text.data(), text.size()));
    spdlog::memory_buf_t line;
    formatter_->format(record, line);
    return line;
}

}  // namespace kx
