// The small files in the cache directory. Without that directory nothing is listed, read or written; a failure to read
// or write is as if there were no cache.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kx_p2p_v1::cache_files {

/// The base64url form of the key with ".txt", which is a safe file name whatever the key holds.
std::string name_for(std::string_view key);

/// The key of a name that name_for() made; empty for a name without one.
std::string key_of(std::string_view name);

/// Whether name_for() can have made `name`: base64url digits in groups of four, the last padded, and ".txt". Neither
/// the complex punch's file nor a log has such a name.
bool is_keyed_name(std::string_view name);

/// A file of this many bytes or more is not read back.
inline constexpr std::size_t read_limit = 4096;

/// Hands `use` the name and the text of each file in the cache directory whose name `wanted` takes, as read() would
/// give it. The directory is judged once and each file opened in it; a bounded number of its entries is read, and of
/// files opened.
void read_each(bool (*wanted)(std::string_view name),
               const std::function<void(const std::string& name, const std::string& text)>& use);

/// Empty when the file is missing or holds no bytes, or `size_limit` or more.
std::optional<std::string> read(const std::string& name, std::size_t size_limit = read_limit);

/// Replaces the file whole. A text that `read` would not take back is not written, so the file keeps what it held.
bool write(const std::string& name, std::string_view text);

}  // namespace kx_p2p_v1::cache_files
