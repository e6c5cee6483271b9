#include "v1/common/cache_files.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/byte_buffer.h"
#include "common/global_config.h"
#include "common/log.h"
#include "common/own_files.h"
#include "platform/platform.h"

namespace kx_p2p_v1::cache_files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view base64url_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t base64_group = 4;
constexpr std::size_t most_padding = 2;
/// Files opened at most in one listing, where a name that a cache can have costs an opening and any other name none:
/// every region of 28 routers, whose lists stay after a router is no longer used.
constexpr std::size_t most_files = 1024;

const std::string& directory() {
    return global_config::instance().cache_directory;
}

fs::path path_of(const std::string& name) {
    return kx::platform::file_path(directory() + "/") += kx::platform::file_path(name);
}

/// Empty when the file holds no bytes, or `size_limit` or more.
std::optional<std::string> read_whole(const kx::platform::own_file& file, std::size_t size_limit) {
    std::string text(size_limit, '\0');
    text.resize(file.read(text));
    if (text.empty() || text.size() == size_limit) return std::nullopt;
    return text;
}

/// How many entries of the directory are read. The cache directory is the log's unless it is set apart, so it holds
/// the rotated files that the current log keeps, of which there may be very many, and beside them both logs, the
/// earlier log's three rotated files, a key log, the application's own files and the caches of many routers. Another
/// user who made the directory first can put any number of names there: past this many, the caches are as good as
/// missing, as they may be in his directory anyway.
std::size_t most_entries() {
    constexpr std::size_t room_beside_rotated_logs = 8192;
    return global_config::instance().log_file_number + room_beside_rotated_logs;
}

std::uint32_t random_number() {
    std::uint32_t number = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number);
    return number;
}

}  // namespace

std::string name_for(std::string_view key) {
    std::vector<unsigned char> digits((key.size() + 2) / 3 * 4 + 1);
    const int count = EVP_EncodeBlock(digits.data(), kx::to_bytes(key).data(), static_cast<int>(key.size()));
    std::string name(digits.begin(), digits.begin() + count);
    std::replace(name.begin(), name.end(), '+', '-');
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".txt";
}

std::string key_of(std::string_view name) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
    if (name.find('.') == std::string_view::npos) return {};

    std::string digits(name.substr(0, name.find_first_not_of(alphabet)));
    std::replace(digits.begin(), digits.end(), '-', '+');
    std::replace(digits.begin(), digits.end(), '_', '/');
    const auto key_size = static_cast<std::ptrdiff_t>(digits.size() * 3 / 4);
    digits.resize((digits.size() + 3) / 4 * 4, 'A');

    std::vector<unsigned char> bytes(digits.size());
    EVP_DecodeBlock(bytes.data(), kx::to_bytes(digits).data(), static_cast<int>(digits.size()));
    return {bytes.begin(), bytes.begin() + key_size};
}

bool is_keyed_name(std::string_view name) {
    constexpr std::string_view extension = ".txt";
    if (!name.ends_with(extension)) return false;
    const std::string_view encoded = name.substr(0, name.size() - extension.size());
    const std::size_t digits = std::min(encoded.find_first_not_of(base64url_digits), encoded.size());
    const std::size_t padding = encoded.size() - digits;
    return digits != 0 && encoded.size() % base64_group == 0 && padding <= most_padding &&
           encoded.find_first_not_of('=', digits) == std::string_view::npos;
}

std::optional<std::string> read(const std::string& name, std::size_t size_limit) {
    if (directory().empty()) return std::nullopt;
    return read_whole(kx::open_or_skip(path_of(name), kx::platform::file_use::read).file, size_limit);
}

void read_each(bool (*wanted)(std::string_view name),
               const std::function<void(const std::string& name, const std::string& text)>& use) {
    if (directory().empty()) return;
    const fs::path where = kx::platform::file_path(directory());
    const kx::platform::opened_directory place = kx::open_or_skip(where);
    if (!place.directory.is_open()) return;
    std::size_t opened = 0;
    for (const fs::path& entry : place.directory.list(most_entries())) {
        const std::u8string bytes = entry.u8string();
        const std::string name(bytes.begin(), bytes.end());
        if (!wanted(name)) continue;
        if (++opened > most_files) return;
        const kx::platform::opened_file file =
            kx::open_or_skip(place.directory, where, entry, kx::platform::file_use::read);
        if (const auto text = read_whole(file.file, read_limit)) use(name, *text);
    }
}

// A reader, in this process or another, finds the old file or the new one, and never a part of either. All of it
// happens in the directory that was judged, and the new file takes the cache's own name: a link there is replaced,
// never followed, so that no name looked at twice can turn the write to another file.
bool write(const std::string& name, std::string_view text) {
    if (directory().empty()) return false;
    if (text.size() >= read_limit) {
        KX_LOG_WARN("<cache_files>, write_skipped, size:{}, name:{}", text.size(), name);
        return false;
    }
    const fs::path where = kx::platform::file_path(directory());
    const kx::platform::opened_directory place = kx::open_or_skip(where);
    if (!place.directory.is_open()) return false;
    // What may not be read is not replaced either: that name is another user's.
    if (!kx::open_or_skip(place.directory, where, name, kx::platform::file_use::read).refusal.empty()) return false;
    // The leading dot keeps the new file from being taken for a cache while it is written.
    const std::string fresh = fmt::format(".{}.{}.{:08x}", name, kx::platform::process_id(), random_number());
    const kx::platform::opened_file made = place.directory.open(fresh, kx::platform::file_use::create);
    if (!made.file.is_open()) return false;
    if (made.file.write(text) && place.directory.replace(fresh, name)) return true;
    place.directory.remove(fresh, made.file);
    return false;
}

}  // namespace kx_p2p_v1::cache_files
