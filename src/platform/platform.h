// Everything that the library asks of the operating system beyond what Asio and the standard library offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kx::platform {

/// Writes to the debugger output. Where there is none, standard error stands in while it is attached.
void debug_output(std::string_view text);
void attach_debug_output(bool attached);

std::uint32_t process_id();
std::uint32_t thread_id();
/// How many descriptors this process may hold at once, as far as the system sets a number.
std::uint32_t descriptor_limit();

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
    bool write(std::string_view bytes) const;
    /// How many bytes the file holds; 0 when the system does not tell.
    std::uint64_t size() const;

private:
    static void close(std::intptr_t handle);

    static constexpr std::intptr_t closed = -1;
    std::intptr_t handle_ = closed;
};

struct opened_file {
    own_file file;
    /// Why the file that has this name may not be used: empty when it was opened, and when it is missing or could not
    /// be opened.
    std::string refusal;
};

/// Opens `path` for `use` without ever waiting, and only what no other user can have put there to steer the library:
/// anything but a regular file is refused (a pipe would hold the library, and a device is no place for its files); and
/// in a directory that all users may write and that has the sticky bit, a link is followed only when it belongs to
/// this process's user or to the directory's owner. That is the kernel's own rule for such directories, which many
/// machines leave switched off.
opened_file open_own_file(const std::filesystem::path& path, file_use use);

/// Puts the file `from` in the place of `to` in one step, whatever `to` was; false when it cannot.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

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
