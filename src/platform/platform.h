// Everything that the library asks of the operating system beyond what Asio and the standard library offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::platform {

/// Writes to the debugger output. Where there is none, standard error stands in while it is attached.
void debug_output(std::string_view text);
void attach_debug_output(bool attached);

std::uint32_t process_id();
std::uint32_t thread_id();
/// How many descriptors this process may hold at once, as far as the system sets a number.
std::uint32_t descriptor_limit();
/// How many sockets the library may hold beyond its few usual ones, all of them together: half of the descriptors that
/// this process may hold, so that its host keeps the other half, and an eighth of the ports that the system hands out
/// to sockets, which every program of the machine draws from, since each socket takes one. Windows sets no number of
/// descriptors, and has 16,384 such ports.
std::uint32_t spare_socket_limit();

/// A monotonic millisecond clock that wraps at 32 bits.
std::uint32_t milliseconds();
std::tm local_time(std::time_t time);

std::optional<std::string> environment(const char* name);

/// The file that UTF-8 text names. On Windows, text that is not UTF-8 is taken to be in the system's code page.
std::filesystem::path file_path(std::string_view text);

/// How the library means to use a file that it names by itself.
enum class file_use {
    /// Reads a file that is there.
    read,
    /// Appends, and creates the file when it is missing.
    append,
    /// Appends what others must not see: a file that has to be created is readable by its owner only, and one that
    /// belongs to another user or that others may read is refused.
    append_private,
    /// Writes a new file; fails when anything has that name.
    create,
};

/// A file that the library opened for itself; closed with this object.
class own_file {
public:
    own_file() = default;
    explicit own_file(std::intptr_t handle) : handle_(handle) {}
    own_file(own_file&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}
    own_file& operator=(own_file&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~own_file() {
        if (is_open()) close(handle_);
    }

    bool is_open() const { return handle_ != closed; }
    /// Fills `buffer` as far as the file goes; returns how many bytes it read.
    std::size_t read(std::span<char> buffer) const;
    bool write(std::string_view bytes) const { return append(bytes) == bytes.size(); }
    /// Writes `bytes` at the end of the file; returns how many of them went in before the system took no more.
    std::size_t append(std::string_view bytes) const;
    /// Cuts the file to its first `size` bytes. False when it cannot.
    bool truncate(std::uint64_t size) const;
    /// How many bytes the file holds; 0 when the system does not tell.
    std::uint64_t size() const;
    /// Takes the file's lock, which processes that share the file take one at a time, without waiting for it. False
    /// only when another holds it; true also where the system has none to take.
    bool try_lock() const;
    void unlock() const;

private:
    friend class own_directory;
    static void close(std::intptr_t handle);

    static constexpr std::intptr_t closed = -1;
    std::intptr_t handle_ = closed;
};

struct opened_file {
    own_file file;
    /// Why the file that has this name may not be used: empty when it was opened, and when a file to read is missing.
    std::string refusal;
};

/// Opens `path` for `use` without ever waiting, and only what no other user can have put there to steer the library.
/// The path is walked a name at a time and each step is judged on what was opened, never on a name looked up again.
/// A directory that only this user or root owns and no one else may write is trusted; any other is shared. In a shared
/// directory a link is followed only when this user or root made it, and a file is used only when it is this user's,
/// and, to be written, has no second name. Anything but a regular file is refused: a pipe would hold the library, and
/// a device is no place for its files. That is stricter than the kernel's own rule for sticky directories, which many
/// machines leave switched off anyway.
opened_file open_own_file(const std::filesystem::path& path, file_use use);

struct opened_directory;
opened_directory open_own_directory(const std::filesystem::path& path);

/// A directory that the library opened for itself by the rule of open_own_file(). What it does there happens in that
/// directory, whatever its name comes to lead to meanwhile.
class own_directory {
public:
    own_directory();
    own_directory(own_directory&& other) noexcept;
    own_directory& operator=(own_directory&& other) noexcept;
    ~own_directory();

    bool is_open() const { return state_ != nullptr; }
    /// Opens `name`, one name in this directory, as open_own_file() would.
    opened_file open(const std::filesystem::path& name, file_use use) const;
    /// Puts the file named `from` in the place of the name `to` in one step, whatever `to` was: a link there is
    /// replaced, not followed. False when it cannot.
    bool replace(const std::filesystem::path& from, const std::filesystem::path& to) const;
    /// Removes the name `name` only while it still names `file`.
    void remove(const std::filesystem::path& name, const own_file& file) const;
    /// Whether anything has the name `name` here, a link or whatever else.
    bool holds(const std::filesystem::path& name) const;
    /// Makes the directory `name` here, unless something has that name already; to be opened and judged after.
    void make_directory(const std::filesystem::path& name) const;
    /// Whether `name` here is `file` itself, not a link to it, nor another file that took the name.
    bool names(const std::filesystem::path& name, const own_file& file) const;
    /// The names of what this directory holds but its subdirectories, as far as the first `most` entries that the
    /// system gives go; in the system's order.
    std::vector<std::filesystem::path> list(std::size_t most) const;

private:
    struct state;
    friend opened_directory open_own_directory(const std::filesystem::path& path);
    std::unique_ptr<state> state_;
};

struct opened_directory {
    own_directory directory;
    /// Why it may not be used: empty when it was opened.
    std::string refusal;
};

/// From now on the library stays in memory when its host unloads it: its threads and thread-local storage need its
/// code.
void stay_loaded();

/// Runs `handler` when this process exits, on systems that leave other threads running meanwhile.
void at_exit(void (*handler)());

/// Whether this process is exiting on a system that kills the other threads first, and has done so.
bool other_threads_killed();

using native_socket = std::uintptr_t;

/// Lets a listener take a port that has only just been released, and never one that is in use.
bool prepare_listener(native_socket socket);

/// Keeps an ICMP "port unreachable" from surfacing as a receive error.
void prepare_datagram_socket(native_socket socket);

/// Bytes written to a TCP socket that its peer has not acknowledged; empty where the system does not tell.
std::optional<std::size_t> unacknowledged_bytes(native_socket socket);

/// Bytes that a TCP peer on this machine has acknowledged and not yet read; 0 where the system does not tell.
std::size_t unread_by_local_peer(native_socket socket);

}  // namespace kx::platform
