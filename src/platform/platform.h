// Everything that the library asks of the operating system beyond what Asio and the standard library offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kx::platform {

/// Writes to the debugger output. Where there is none, standard error stands in while it is attached.
void debug_output(std::string_view text);
void attach_debug_output(bool attached);

std::uint32_t process_id();
std::uint32_t thread_id();

/// A monotonic millisecond clock that wraps at 32 bits.
std::uint32_t milliseconds();
std::tm local_time(std::time_t time);

std::optional<std::string> environment(const char* name);

/// The file that UTF-8 text names. On Windows, text that is not UTF-8 is taken to be in the system's code page.
std::filesystem::path file_path(std::string_view text);

/// Appends the bytes as they are. A file that has to be created is readable by its owner only.
void append_to_private_file(const std::string& path, std::string_view bytes);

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
