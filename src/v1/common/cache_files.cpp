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

const std::string& directory() {
    return global_config::instance().cache_directory;
}

fs::path path_of(const std::string& name) {
    return kx::platform::file_path(directory() + "/") += kx::platform::file_path(name);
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

std::vector<std::string> list() {
    std::vector<std::string> names;
    if (directory().empty()) return names;
    std::error_code error;
    for (fs::directory_iterator entry(path_of(""), error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        std::error_code unknown;
        const std::u8string name = entry->path().filename().u8string();
        if (!entry->is_directory(unknown)) names.emplace_back(name.begin(), name.end());
    }
    return names;
}

std::optional<std::string> read(const std::string& name, std::size_t size_limit) {
    if (directory().empty()) return std::nullopt;
    const kx::platform::opened_file opened = kx::open_or_skip(path_of(name), kx::platform::file_use::read);
    std::string text(size_limit, '\0');
    text.resize(opened.file.read(text));
    if (text.empty() || text.size() == size_limit) return std::nullopt;
    return text;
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
